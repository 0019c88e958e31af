// The driver's record layouts as the emulator sees them, and the layout of the
// voice records it produces. The emulator deliberately keeps its own offsets
// instead of sharing the program's record code (port/): a mistake in one must
// not be hidden by the same mistake in the other. Everything is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_wire.h"
#include "sim/sys/ports.h"
#include "sim/sys/text.h"

namespace sim {

// The driver's control codes (device type 0x22, any access), the requests the
// emulator serves.
namespace control {
inline constexpr std::uint32_t transmit = 0x220006;    // function 1, direct out
inline constexpr std::uint32_t receive = 0x220009;     // function 2, direct in
inline constexpr std::uint32_t management = 0x22000C;  // function 3, buffered
}  // namespace control

namespace mgmt {
inline constexpr std::size_t size = 2066;
inline constexpr std::size_t is_request = 8;
inline constexpr std::size_t id = 9;
inline constexpr std::size_t command = 17;
inline constexpr std::size_t data_len = 18;  // u16
inline constexpr std::size_t return_code = 20;
inline constexpr std::size_t data = 34;
inline constexpr std::size_t data_size = 2032;
}  // namespace mgmt

// Management command codes the emulator answers.
namespace cmd {
inline constexpr std::uint8_t tdm_api = 9;
inline constexpr std::uint8_t port_api = 10;
inline constexpr std::uint8_t get_open_handles = 11;
inline constexpr std::uint8_t flush_stats = 85;
inline constexpr std::uint8_t read_stats = 87;
inline constexpr std::uint8_t read_configuration = 88;
inline constexpr std::uint8_t set_rbs = 94;
inline constexpr std::uint8_t get_rbs = 95;
inline constexpr std::uint8_t get_protocol = 96;
inline constexpr std::uint8_t get_media_type = 98;
inline constexpr std::uint8_t read_alarms = 176;
inline constexpr std::uint8_t set_loopback = 177;
}  // namespace cmd

// TDM API command codes (tdm_api_cmd bytes 0-3).
namespace tdm {
inline constexpr std::size_t size = 144;
inline constexpr std::uint32_t dtmf_on = 24, dtmf_off = 25;
inline constexpr std::uint32_t hook_on = 26, hook_off = 27;
inline constexpr std::uint32_t line_on = 28, line_off = 29;
inline constexpr std::uint32_t ring_trip_on = 30, ring_trip_off = 31;
inline constexpr std::uint32_t off_hook = 34, on_hook = 35;
}  // namespace tdm

// Port API command (port_api_cmd).
namespace port_api {
inline constexpr std::size_t size = 2044;
inline constexpr std::size_t op = 10;      // 3 ring, 4 tone
inline constexpr std::size_t action = 11;  // 1 start, 2 stop
inline constexpr std::size_t tone = 12;    // 1 dial, 2 busy, 3 ring-back, 4 congestion
inline constexpr std::uint8_t op_ring = 3, op_tone = 4;
inline constexpr std::uint8_t action_start = 1, action_stop = 2;
}  // namespace port_api

namespace if_config {
inline constexpr std::size_t size = 144;
// 128 bytes of text, NUL-terminated when shorter. A mode of 128 characters
// or more is sent as its first 128 bytes with no NUL, as a driver may: on
// purpose, so that the program's handling of such a field can be tried.
inline constexpr std::size_t operational_mode = 0;
inline constexpr std::size_t active_channels = 128;
inline constexpr std::size_t media_type = 132;
inline constexpr std::size_t interface_number = 136;
inline constexpr std::size_t media_sub_type = 140;
}  // namespace if_config

// rxtx_record and the tdm_api_event inside it.
namespace rxtx {
inline constexpr std::size_t size = 8209;
inline constexpr std::size_t status = 0;
inline constexpr std::size_t event = 21;
inline constexpr std::size_t event_type = 21;
inline constexpr std::size_t event_channel = 29;  // u16
inline constexpr std::size_t event_value = 31;
inline constexpr std::size_t event_dtmf_port = 32;
inline constexpr std::size_t event_dtmf_type = 33;

inline constexpr std::uint8_t status_voice = 10;
inline constexpr std::uint8_t status_line_disconnected = 15;
inline constexpr std::uint8_t status_event = 27;
}  // namespace rxtx

namespace event_type {
inline constexpr std::uint8_t dtmf = 1;
inline constexpr std::uint8_t rxhook = 3;
inline constexpr std::uint8_t ring = 6;
inline constexpr std::uint8_t ring_trip = 7;
}  // namespace event_type

// Return codes the emulator writes into mgmt_cmd byte 20 (docs/emulator.md).
namespace rc {
inline constexpr std::uint8_t ok = 0;
inline constexpr std::uint8_t unknown_command = 0x01;    // management code not known
inline constexpr std::uint8_t wrong_port_kind = 0x02;    // not valid for this port / front end
inline constexpr std::uint8_t unknown_operation = 0x03;  // TDM cmd, port-API op/action/tone unknown
inline constexpr std::uint8_t short_data = 0x04;         // data_len too small for the command
}  // namespace rc

// The protocol's data offset inside mgmt data, or nothing when
// the protocol has no row (the emulator then uses offset 0).
std::optional<std::size_t> protocol_data_offset(std::uint32_t protocol);

// ---------------------------------------------------------------------------
// Voice records. Every voice record the emulator produces (status 10) carries
// 20 ms of what the port says as G.711 and a header that lets a test prove
// the record crossed the bridge unchanged and in order:
//
//   byte 0          status 10
//   bytes 1-20      zero
//   bytes 21-24     magic "DVOX"
//   byte 25         sending port, 0-3
//   byte 26         flags: bit 0 "talking" (FXS: phone off-hook; FXO: far end
//                   connected and talking), bit 1 A-law (else µ-law)
//   bytes 27-28     sample count, u16: 160
//   bytes 29-32     card id (u32, random per emulator instance)
//   bytes 33-40     sequence number (u64, per port, from 1, +1 per voice record)
//   bytes 41-44     frame (u32): the card's 20 ms frame the samples were said
//                   in, counted from the card's start
//   bytes 45-48     checksum (u32): CRC-32 of bytes 0-44 and 64-223
//   bytes 49-63     zero
//   bytes 64-223    samples: 160 G.711 bytes, 8 kHz
//   bytes 224-8208  zero
namespace voice {
inline constexpr std::size_t magic = 21;
inline constexpr std::size_t port = 25;
inline constexpr std::size_t flags = 26;
inline constexpr std::size_t sample_count = 27;
inline constexpr std::size_t card_id = 29;
inline constexpr std::size_t sequence = 33;
inline constexpr std::size_t frame = 41;
inline constexpr std::size_t checksum = 45;
inline constexpr std::size_t samples = 64;
inline constexpr std::size_t samples_size = 160;
inline constexpr std::uint8_t flag_talking = 1;
inline constexpr std::uint8_t flag_alaw = 2;
}  // namespace voice

struct voice_info {
    int port = -1;
    std::uint64_t sequence = 0;
    std::uint32_t card_id = 0;
    std::uint32_t frame = 0;
    bool talking = false;
    bool alaw = false;
    bool intact = false;  // checksum right and every unused byte zero
};

// Writes a voice record into `out` (rxtx::size bytes). `samples`: 160 G.711
// bytes, or nullptr for silence in the record's law.
void make_voice(unsigned char* out, int port, std::uint64_t sequence, std::uint32_t card_id,
                bool talking, std::uint32_t frame = 0, const unsigned char* samples = nullptr,
                bool alaw = false);

// Decodes a record. Nothing when it is not an emulator voice record (wrong
// size, status or magic, port out of range); otherwise its fields, with
// `intact` telling whether it is exactly as produced.
std::optional<voice_info> decode_voice(const unsigned char* rec, std::size_t len);
inline std::optional<voice_info> decode_voice(const std::vector<unsigned char>& rec) {
    return decode_voice(rec.data(), rec.size());
}

// CRC-32 (the common reflected polynomial 0xEDB88320) of a voice record's
// header and samples, as stored at voice::checksum.
std::uint32_t voice_checksum(const unsigned char* rec);

// An event record (status 27) with the tdm_api_event fields set.
struct event {
    event() = default;
    event(std::uint8_t t, std::uint8_t v, std::uint16_t ch = 1, std::uint8_t dport = 0,
          std::uint8_t dtype = 0)
        : type(t), value(v), channel(ch), dtmf_port(dport), dtmf_type(dtype) {}
    std::uint8_t type = 0;
    std::uint8_t value = 0;
    std::uint16_t channel = 1;
    std::uint8_t dtmf_port = 0;
    std::uint8_t dtmf_type = 0;
};
std::vector<unsigned char> make_event_record(const event& e);

// Little-endian fields: the platform layer's one set (platform/device_wire.h).
using platform::wire::get_u16;
using platform::wire::get_u32;
using platform::wire::get_u64;
using platform::wire::put_u16;
using platform::wire::put_u32;
using platform::wire::put_u64;

// Short human names used in logs and the scenario language.
const char* tone_word(int tone);            // "none", "dial", "busy", "ringback", "congestion"
const char* mgmt_name(std::uint8_t code);   // "TDM_API", "PORT_API", "WAN_GET_PROTOCOL", ... or "?"
const char* tdm_name(std::uint32_t code);   // "hook-events-on", ... or "?"
const char* port_op_name(std::uint8_t op);  // "ring", "tone" or "?"
const char* port_action_name(std::uint8_t action);  // "start", "stop" or "?"

}  // namespace sim
