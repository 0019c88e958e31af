/*
 * Builds and decodes the fixed 8209-byte records that carry voice and events, and turns command
 * codes into words for logs. make_voice fills the header and samples and then seals them with
 * voice_checksum; decode_voice reads them back and recomputes the same checksum to tell whether
 * anything changed. Both checksum ranges run through crc_update, which reads a lookup table built
 * on first use. The functions keep no other state, so calls do not depend on one another.
 */
#include "sim/card/records.h"

#include <array>
#include <cstring>

namespace sim {

// Offsets move the payload inside the management data area: protocol 104 gives 2, so a field that
// honours the offset starts at record byte 34 + 2 = 36. An empty result keeps an unlisted protocol
// distinct from a listed one whose offset is 0.
std::optional<std::size_t> protocol_data_offset(std::uint32_t protocol) {
    struct row {
        std::uint32_t protocol;
        std::size_t offset;
    };
    static constexpr row rows[] = {{102, 0}, {112, 0}, {103, 0}, {104, 2}, {115, 2},
                                   {117, 0}, {128, 0}, {132, 0}, {113, 2}, {110, 2},
                                   {101, 0}, {108, 0}, {105, 0}, {106, 0}};
    for (const row& r : rows) {
        if (r.protocol == protocol) {
            return r.offset;
        }
    }
    return std::nullopt;
}

namespace {

// Entry i is the CRC effect of one byte, worked out bit by bit. For i = 128, seven shifts bring c
// down to 1, and the eighth step sees the low bit set and yields 0xEDB88320.
struct crc_table {
    std::array<std::uint32_t, 256> t{};
    crc_table() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
    }
};

// Takes and returns the raw running value, without the inversions at start and end, so that
// separate ranges can be chained as if their bytes were adjacent.
std::uint32_t crc_update(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    static const crc_table table;
    for (std::size_t i = 0; i < n; ++i) {
        crc = table.t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

// An n of 0 counts as zero, and an n above the record size gives false rather than reading past
// the comparison buffer.
bool all_zero(const unsigned char* p, std::size_t n) {
    static const unsigned char zeros[rxtx::size] = {};
    return n <= sizeof(zeros) && std::memcmp(p, zeros, n) == 0;
}

}  // namespace

// Stops just before its own field, so the result is the same before and after the checksum is
// stored. Bytes 49-63 and the tail are not covered, which is why decode_voice tests them
// separately. `rec` must have at least 224 readable bytes.
std::uint32_t voice_checksum(const unsigned char* rec) {
    std::uint32_t crc = crc_update(0xFFFFFFFFu, rec, voice::checksum);
    crc = crc_update(crc, rec + voice::samples, voice::samples_size);
    return crc ^ 0xFFFFFFFFu;
}

void make_voice(unsigned char* out, int port, std::uint64_t sequence, std::uint32_t card_id,
                bool talking, std::uint32_t frame, const unsigned char* samples, bool alaw) {
    // Clearing first matters: decode_voice reports a record as intact only if the unused bytes are
    // zero.
    std::memset(out, 0, rxtx::size);
    out[rxtx::status] = rxtx::status_voice;
    std::memcpy(out + voice::magic, "DVOX", 4);
    out[voice::port] = static_cast<unsigned char>(port);
    out[voice::flags] = static_cast<unsigned char>((talking ? voice::flag_talking : 0) |
                                                   (alaw ? voice::flag_alaw : 0));
    put_u16(out + voice::sample_count, static_cast<std::uint16_t>(voice::samples_size));
    put_u32(out + voice::card_id, card_id);
    put_u64(out + voice::sequence, sequence);
    put_u32(out + voice::frame, frame);
    if (samples != nullptr) {
        std::memcpy(out + voice::samples, samples, voice::samples_size);
    } else {
        // G.711 silence: 0xFF in µ-law, 0xD5 in A-law.
        std::memset(out + voice::samples, alaw ? 0xD5 : 0xFF, voice::samples_size);
    }
    // Has to be the last write, because the checksum covers the header fields and the samples set
    // above.
    put_u32(out + voice::checksum, voice_checksum(out));
}

std::optional<voice_info> decode_voice(const unsigned char* rec, std::size_t len) {
    // The pointer and length tests come first, so no byte is read from a null or short buffer.
    if (rec == nullptr || len != rxtx::size || rec[rxtx::status] != rxtx::status_voice ||
        std::memcmp(rec + voice::magic, "DVOX", 4) != 0 || rec[voice::port] >= port_count) {
        return std::nullopt;
    }
    voice_info v;
    v.port = rec[voice::port];
    v.talking = (rec[voice::flags] & voice::flag_talking) != 0;
    v.alaw = (rec[voice::flags] & voice::flag_alaw) != 0;
    v.card_id = get_u32(rec + voice::card_id);
    v.frame = get_u32(rec + voice::frame);
    v.sequence = get_u64(rec + voice::sequence);
    const std::size_t tail = voice::samples + voice::samples_size;
    // A mismatch here does not reject the record; the caller still gets its fields and can tell a
    // damaged voice record from a foreign one. The zero checks cover 20 bytes after the status, 15
    // after the checksum and 7985 after the samples.
    v.intact = get_u32(rec + voice::checksum) == voice_checksum(rec) &&
               get_u16(rec + voice::sample_count) == voice::samples_size &&
               (rec[voice::flags] & ~(voice::flag_talking | voice::flag_alaw)) == 0 &&
               all_zero(rec + 1, voice::magic - 1) &&
               all_zero(rec + voice::checksum + 4, voice::samples - voice::checksum - 4) &&
               all_zero(rec + tail, rxtx::size - tail);
    return v;
}

// Bytes that no event field covers stay zero from the vector's fill. The channel takes bytes 29
// and 30, just below the value at 31.
std::vector<unsigned char> make_event_record(const event& e) {
    std::vector<unsigned char> r(rxtx::size, 0);
    r[rxtx::status] = rxtx::status_event;
    r[rxtx::event_type] = e.type;
    put_u16(&r[rxtx::event_channel], e.channel);
    r[rxtx::event_value] = e.value;
    r[rxtx::event_dtmf_port] = e.dtmf_port;
    r[rxtx::event_dtmf_type] = e.dtmf_type;
    return r;
}

const char* tone_word(int tone) {
    switch (tone) {
        case 0:
            return "none";
        case 1:
            return "dial";
        case 2:
            return "busy";
        case 3:
            return "ringback";
        case 4:
            return "congestion";
        default:
            return "?";
    }
}

// Lists the same codes that card_model::apply_mgmt handles; a command added there without a case
// here shows up as "?".
const char* mgmt_name(std::uint8_t code) {
    switch (code) {
        case cmd::tdm_api:
            return "TDM_API";
        case cmd::port_api:
            return "PORT_API";
        case cmd::get_open_handles:
            return "GET_OPEN_HANDLES_COUNTER";
        case cmd::flush_stats:
            return "FLUSH_OPERATIONAL_STATS";
        case cmd::read_stats:
            return "READ_OPERATIONAL_STATS";
        case cmd::read_configuration:
            return "READ_CONFIGURATION";
        case cmd::set_rbs:
            return "WAN_SET_RBS_BITS";
        case cmd::get_rbs:
            return "WAN_GET_RBS_BITS";
        case cmd::get_protocol:
            return "WAN_GET_PROTOCOL";
        case cmd::get_media_type:
            return "WAN_GET_MEDIA_TYPE";
        case cmd::read_alarms:
            return "READ_ALARMS";
        case cmd::set_loopback:
            return "SET_LINE_LOOPBACK";
        default:
            return "?";
    }
}

const char* port_op_name(std::uint8_t op) {
    return op == port_api::op_ring ? "ring" : op == port_api::op_tone ? "tone" : "?";
}

const char* port_action_name(std::uint8_t action) {
    return action == port_api::action_start  ? "start"
           : action == port_api::action_stop ? "stop"
                                             : "?";
}

// Covers the codes that card_model::apply_tdm accepts, and should grow together with it. Like the
// other name functions it returns a string literal and never null, so the caller has nothing to
// free.
const char* tdm_name(std::uint32_t code) {
    switch (code) {
        case tdm::dtmf_on:
            return "dtmf-events-on";
        case tdm::dtmf_off:
            return "dtmf-events-off";
        case tdm::hook_on:
            return "hook-events-on";
        case tdm::hook_off:
            return "hook-events-off";
        case tdm::line_on:
            return "line-events-on";
        case tdm::line_off:
            return "line-events-off";
        case tdm::ring_trip_on:
            return "ring-trip-events-on";
        case tdm::ring_trip_off:
            return "ring-trip-events-off";
        case tdm::off_hook:
            return "off-hook";
        case tdm::on_hook:
            return "on-hook";
        default:
            return "?";
    }
}

}  // namespace sim
