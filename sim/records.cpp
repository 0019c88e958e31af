/*
 * Builds and decodes the simulated card's fixed-size records, and turns numeric codes into words
 * for people to read. make_voice and decode_voice form a pair: decoding reads the header, has
 * make_voice build the record afresh from it and compares the two, so a change to one must be
 * matched in the other. Both rest on a table of sample patterns that is built at first use and
 * only read afterwards.
 */
#include "sim/records.h"

#include <array>
#include <cstring>

namespace sim {

// nullopt means the protocol is not in the table, which a caller must keep apart from a listed one
// whose offset is 0: 104 gives 2, 102 gives 0, 1 gives nullopt.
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

// Per port: the sample pattern plus 256 bytes, so that a rotation by the
// sequence number is one memcpy.
struct patterns {
    std::array<std::array<unsigned char, voice::samples_size + 256>, 4> port;
    patterns() {
        for (std::size_t p = 0; p < port.size(); ++p) {
            // A zero seed would make this generator yield zeros for ever, so p + 1 keeps port 0
            // away from it. The seeds are fixed, hence the same bytes in any run.
            std::uint32_t x = 0x9E3779B9u * static_cast<std::uint32_t>(p + 1);
            for (auto& b : port[p]) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                b = static_cast<unsigned char>(x >> 24);
            }
        }
    }
};

const patterns& the_patterns() {
    static const patterns p;
    return p;
}

}  // namespace

// out needs room up to voice::samples + voice::samples_size: the memset clears just the bytes
// before the samples, and the copy at the end fills the samples.
void make_voice(unsigned char* out, int port, std::uint64_t sequence, std::uint32_t card_id,
                bool talking) {
    std::memset(out, 0, voice::samples);
    out[rxtx::status] = rxtx::status_voice;
    std::memcpy(out + voice::magic, "DVOX", 4);
    out[voice::port] = static_cast<unsigned char>(port);
    out[voice::flags] = talking ? voice::flag_talking : 0;
    put_u32(out + voice::card_id, card_id);
    for (int i = 0; i < 8; ++i) {
        // Lowest byte first: sequence 0x1234 is stored as 34 12 and six zeros.
        out[voice::sequence + static_cast<std::size_t>(i)] =
            static_cast<unsigned char>(sequence >> (8 * i));
    }
    // The low byte of the sequence picks the starting point, so sequence 0x1FF copies from byte
    // 255 on, still inside the 256 spare bytes. The mask keeps the table index within 0 to 3 for
    // any port value.
    std::memcpy(out + voice::samples,
                the_patterns().port[static_cast<std::size_t>(port & 3)].data() + (sequence & 0xFF),
                voice::samples_size);
}

// nullopt means this is no voice record at all; a voice record with altered bytes is returned with
// intact false. The length is tested before any byte is read.
std::optional<voice_info> decode_voice(const unsigned char* rec, std::size_t len) {
    if (rec == nullptr || len != rxtx::size || rec[rxtx::status] != rxtx::status_voice ||
        std::memcmp(rec + voice::magic, "DVOX", 4) != 0 || rec[voice::port] > 3) {
        return std::nullopt;
    }
    voice_info v;
    v.port = rec[voice::port];
    v.talking = (rec[voice::flags] & voice::flag_talking) != 0;
    v.card_id = get_u32(rec + voice::card_id);
    for (int i = 7; i >= 0; --i) {
        v.sequence = v.sequence << 8 | rec[voice::sequence + static_cast<std::size_t>(i)];
    }
    // The rebuilt record holds no flag but the talking one, so a stray flag bit counts as damage
    // just as a changed sample does.
    unsigned char expect[rxtx::size];
    make_voice(expect, v.port, v.sequence, v.card_id, v.talking);
    v.intact = std::memcmp(expect, rec, rxtx::size) == 0;
    return v;
}

std::vector<unsigned char> make_event_record(const event& e) {
    // Starting from zeros leaves the bytes not set below at 0.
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

// High digit first and no separators: the bytes 0x0A 0xFF give "0aff".
std::string hex_bytes(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

}  // namespace sim
