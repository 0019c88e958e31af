/*
 * Turns the panel's WebSocket messages into the program's types and back. Incoming data goes
 * through read_request or read_mic, which check it before filling a struct and otherwise return
 * nothing with a reason in *error. Outgoing JSON is built as an ordered_json, whose members keep
 * the order they were added in, and leaves through text(). Port state takes two steps, a snapshot
 * by read_state and its rendering by state_message, so that snapshots can be compared without the
 * card's time. Audio frames are laid out byte by byte with the same constants that the hello
 * announces. Nothing is kept between calls.
 */
#include "sim/panel/messages.h"

#include <cmath>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/device_wire.h"
#include "sim/card/records.h"
#include "sim/panel/json.h"

namespace sim::panel {

namespace {

const char* tone_word(tone t) {
    switch (t) {
        case tone::dial:
            return "dial";
        case tone::busy:
            return "busy";
        case tone::ringback:
            return "ringback";
        case tone::congestion:
            return "congestion";
        case tone::none:
            break;
    }
    // Reached for tone::none and for a number outside the enumeration, so callers that cast an
    // integer still get a word and not a null pointer.
    return "none";
}

// What a talker said, as the hello names it for the frames' notes.
const char* said_word(audio::said_kind k) {
    switch (k) {
        case audio::said_kind::silence:
            return "silence";
        case audio::said_kind::keys:
            return "keys";
        case audio::said_kind::live:
            return "live";
        case audio::said_kind::speech:
            return "speech";
        case audio::said_kind::test_signal:
            return "test_signal";
        case audio::said_kind::unknown:
            break;
    }
    return "unknown";
}

using nlohmann::ordered_json;

// A page's number as it sent it: a whole number without a fraction (7, not
// 7.0), anything else as the double it is.
ordered_json number(double v) {
    constexpr double whole_limit = 9007199254740992.0;  // 2^53: every integer below is exact
    // NaN fails the equality and infinity fails the limit, so neither reaches the integer cast.
    // 7.0 becomes 7, while 7.5 and 1e300 stay doubles.
    if (v == std::floor(v) && std::fabs(v) < whole_limit) {
        return static_cast<std::int64_t>(v);
    }
    return v;
}

// The message as text: ASCII alone, characters past it as \u escapes and
// bytes that are not UTF-8 as U+FFFD, so that it is always valid JSON.
std::string text(const ordered_json& m) {
    return m.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

// The byte at `at` of `s`, for the platform layer's little-endian writers.
unsigned char* at_byte(std::string& s, std::size_t at) {
    // No bounds check: the caller sizes the string first, and the pointer holds only until the
    // string reallocates.
    return reinterpret_cast<unsigned char*>(s.data() + at);
}

const unsigned char* at_byte(std::string_view s, std::size_t at) {
    return reinterpret_cast<const unsigned char*>(s.data() + at);
}

}  // namespace

// ---- from a page -----------------------------------------------------------------

std::optional<request> read_request(std::string_view text, std::string* error) {
    // On failure the reader leaves its reason in *error, which is then prefixed in place.
    std::optional<json_object> o = read_flat_object(text, error);
    if (!o) {
        *error = "malformed message: " + *error;
        return std::nullopt;
    }
    // Gives a pointer into *o, valid as long as o is unchanged. nullptr means the member is
    // absent, which is not the same as a member present with the value null.
    const auto member = [&](const char* name) -> const json_value* {
        const auto it = o->find(name);
        return it == o->end() ? nullptr : &it->second;
    };
    const json_value* op = member("op");
    if (op == nullptr || !std::holds_alternative<std::string>(*op)) {
        *error = "a message needs \"op\", a string";
        return std::nullopt;
    }
    const std::string& what = std::get<std::string>(*op);
    if (what == "run") {
        const json_value* t = member("text");
        const json_value* id = member("id");
        if (t == nullptr || !std::holds_alternative<std::string>(*t)) {
            *error = "\"run\" needs \"text\", a string";
            return std::nullopt;
        }
        run_statement r;
        r.text = std::get<std::string>(*t);
        // The id is optional: when it is missing or not a number, such as "7" in quotes, the
        // statement is still accepted and carries id 0.
        if (id != nullptr && std::holds_alternative<double>(*id)) {
            r.id = std::get<double>(*id);
        }
        return request(std::move(r));
    }
    if (what == "cancel") {
        return request(cancel_statement{});
    }
    if (what == "listen") {
        const json_value* p = member("port");
        // An explicit null asks to hear nothing and becomes -1; leaving "port" out is refused
        // below.
        if (p != nullptr && std::holds_alternative<std::nullptr_t>(*p)) {
            return request(listen_to{-1});
        }
        // The first two tests must come before any std::get, which would throw on another type.
        // Every JSON number arrives as a double, so 1.5 has to be refused here, or the cast below
        // would cut it to port 1.
        if (p == nullptr || !std::holds_alternative<double>(*p) ||
            std::get<double>(*p) != std::floor(std::get<double>(*p)) || std::get<double>(*p) < 0 ||
            std::get<double>(*p) >= audio::port_count) {
            *error = "\"listen\" needs \"port\", 0 to 3 or null";
            return std::nullopt;
        }
        return request(listen_to{static_cast<int>(std::get<double>(*p))});
    }
    *error = "unknown \"op\": " + json_text(what);
    return std::nullopt;
}

std::optional<mic_audio> read_mic(std::string_view b, std::string* error) {
    // The size test comes first: it guards the reads of b[0] to b[3] and keeps the subtraction of
    // 4 below from wrapping. A message of exactly 4 bytes passes and yields no samples.
    if (b.size() < 4 || static_cast<std::uint8_t>(b[0]) != mic_message_type || b[2] != 0 ||
        b[3] != 0) {
        *error = "an unknown binary message";
        return std::nullopt;
    }
    const auto port = static_cast<std::uint8_t>(b[1]);
    const std::size_t bytes = b.size() - 4;
    if (port >= audio::port_count) {
        *error = "microphone audio for port " + std::to_string(port) + ": ports are 0 to 3";
        return std::nullopt;
    }
    if (bytes % 2 != 0) {
        *error = "microphone audio of " + std::to_string(bytes) +
                 " bytes: not a whole number of 16-bit samples";
        return std::nullopt;
    }
    // With a limit of 4000 samples the longest message accepted is 4 + 2 * 4000 = 8004 bytes.
    if (bytes / 2 > max_mic_samples) {
        *error = "microphone audio of " + std::to_string(bytes) + " bytes: at most " +
                 std::to_string(max_mic_samples) + " 16-bit samples";
        return std::nullopt;
    }
    mic_audio m;
    m.port = port;
    m.samples.resize(bytes / 2);
    for (std::size_t i = 0; i < m.samples.size(); ++i) {
        // Sample i starts at byte 4 + 2i. The cast reads the 16 bits as signed, so 0xFFFF becomes
        // -1.
        m.samples[i] = static_cast<std::int16_t>(platform::wire::get_u16(at_byte(b, 4 + 2 * i)));
    }
    return m;
}

// ---- to a page -----------------------------------------------------------------

std::string hello_message(const card& c, const hello_facts& f) {
    ordered_json ports = ordered_json::array();
    for (int p = 0; p < audio::port_count; ++p) {
        ports.push_back(kind_name(c.state(p).kind));
    }
    ordered_json tones = ordered_json::array();
    // A word's place in the array is the tone's numeric value, so the loop has to run in numeric
    // order.
    for (int t = 0; t < audio::tone_count; ++t) {
        tones.push_back(tone_word(static_cast<tone>(t)));
    }
    ordered_json m;
    m["t"] = "hello";
    m["client"] = f.client;
    m["ports"] = std::move(ports);
    m["plan"] = c.tone_plan().name;
    m["tones"] = std::move(tones);
    m["frame_ms"] = audio::frame_ms;
    m["rate"] = audio::sample_rate;
    m["frame_type"] = frame_message_type;
    m["frame_header_bytes"] = frame_header_bytes;
    m["frame_notes_at"] = frame_notes_at;
    m["frame_note_bytes"] = frame_note_bytes;
    ordered_json said = ordered_json::array();
    // As with the tones, the index is the number: the page looks up a frame's said byte in this
    // array.
    for (int k = 0; k < audio::said_kind_count; ++k) {
        said.push_back(said_word(static_cast<audio::said_kind>(k)));
    }
    m["said_kinds"] = std::move(said);
    m["max_mic_samples"] = max_mic_samples;
    m["console"] = f.console;
    m["card_ms"] = c.now_ms();
    return text(m);
}

panel_state read_state(const card& c, const state_facts& f) {
    panel_state s;
    for (int p = 0; p < audio::port_count; ++p) {
        // One copy per port, so all the fields of its view come from the same call to the card.
        const port_state st = c.state(p);
        port_view& v = s.ports[static_cast<std::size_t>(p)];
        v.kind = st.kind;
        v.off_hook = st.off_hook;
        v.ringing = st.ringing;
        v.playing = st.playing;
        v.line = st.line;
        v.far_end_talking = st.far_end_talking;
        v.events_enabled = st.events_enabled;
        v.connections = st.connections;
        v.device_open = st.device_open;
    }
    s.facts = f;
    // The recording's own name (take-2), not where it is on the emulator's
    // machine: the page has no use for the host's paths.
    const std::string dir = c.recording_dir();
    s.recording = dir.empty() ? "" : std::filesystem::path(dir).filename().string();
    return s;
}

// Works from the snapshot and the given time alone, without asking the card again, so what is sent
// is exactly what the caller compared.
std::string state_message(const panel_state& s, std::uint64_t card_ms) {
    ordered_json ports = ordered_json::array();
    for (const port_view& v : s.ports) {
        ordered_json p;
        p["kind"] = kind_name(v.kind);
        p["off_hook"] = v.off_hook;
        p["ringing"] = v.ringing;
        p["tone"] = tone_word(v.playing);
        p["line"] = line_name(v.line);
        p["far_end_talking"] = v.far_end_talking;
        p["events"] = v.events_enabled;
        p["connections"] = v.connections;
        p["device_open"] = v.device_open;
        ports.push_back(std::move(p));
    }
    ordered_json m;
    m["t"] = "state";
    m["card_ms"] = card_ms;
    m["ports"] = std::move(ports);
    m["running"] = printable(s.facts.running);
    m["queued"] = s.facts.queued;
    m["recorded_bytes"] = s.facts.recorded_bytes;
    m["max_recorded_bytes"] = s.facts.max_recorded_bytes;
    m["recording"] = printable(s.recording);
    return text(m);
}

std::string lines_message(std::string_view kind, const std::vector<std::string>& lines,
                          const std::vector<std::string_view>& from) {
    ordered_json m;
    m["t"] = kind;
    m["lines"] = lines;
    // `from` runs parallel to `lines`, entry by entry; the lengths are not compared here, so the
    // caller must pass one per line or none at all.
    if (!from.empty()) {
        m["from"] = from;
    }
    return text(m);
}

// Splits one queue into two arrays. Each keeps the queue's order, but how a digit and a command
// lie relative to each other can only be told from card_ms.
std::string events_message(const std::deque<card_event>& events) {
    ordered_json commands = ordered_json::array();
    ordered_json digits = ordered_json::array();
    // `name` is called only when there is a value, so an empty optional becomes null without being
    // dereferenced.
    const auto or_null = [](const auto& v, auto name) -> ordered_json {
        return v ? ordered_json(name(*v)) : ordered_json(nullptr);
    };
    const auto as_is = [](auto v) { return v; };
    for (const card_event& e : events) {
        ordered_json o;
        o["port"] = e.port;
        o["card_ms"] = e.time_ms;
        if (!e.command) {
            // A bare char would be written as a number, '5' as 53, so the digit is wrapped in a
            // string of one character.
            o["digit"] = std::string(1, e.digit);
            o["start"] = e.start;
            digits.push_back(std::move(o));
            continue;
        }
        const command_entry& c = *e.command;
        o["code"] = c.code;
        o["mgmt"] = mgmt_name(c.code);
        o["tdm_cmd"] = or_null(c.tdm_cmd, as_is);
        o["tdm"] = or_null(c.tdm_cmd, tdm_name);
        o["op"] = or_null(c.op, port_op_name);
        o["action"] = or_null(c.action, port_action_name);
        // An empty op compares unequal to op_tone, so it gives null too. The sim:: is needed
        // because this file's own tone_word, which takes a tone, hides the one for the raw number.
        o["tone"] = c.op == port_api::op_tone
                        ? or_null(c.tone, [](std::uint8_t t) { return sim::tone_word(t); })
                        : ordered_json(nullptr);
        // The card's answer; nothing when a fault failed the request outright.
        o["rc"] = c.request_failed ? ordered_json(nullptr) : ordered_json(c.return_code);
        commands.push_back(std::move(o));
    }
    ordered_json m;
    m["t"] = "events";
    m["commands"] = std::move(commands);
    m["digits"] = std::move(digits);
    return text(m);
}

std::string result_message(double id, bool ok, std::string_view what) {
    ordered_json m;
    m["t"] = "result";
    // A page that sent 7 gets 7 back, though the id was held as a double.
    m["id"] = number(id);
    m["ok"] = ok;
    m["text"] = what;
    return text(m);
}

// Carries no id, so a page cannot tie it to a particular statement.
std::string error_message(std::string_view what) {
    ordered_json m;
    m["t"] = "error";
    m["text"] = what;
    return text(m);
}

std::string frame_message(const audio::frame_audio& f, int port, double card_ms) {
    // Any port outside the range, not just -1, selects notes alone: byte 1 is then 255, the sample
    // count 0 and the message ends with the header.
    const bool audio = port >= 0 && port < audio::port_count;
    const std::size_t samples = audio ? audio::frame_samples : 0;
    // Filled with zeros, so bytes not written below, such as the eighth of each port's note, go
    // out as zero.
    std::string s(frame_header_bytes + 2 * samples, '\0');
    s[0] = static_cast<char>(frame_message_type);
    s[1] = static_cast<char>(audio ? port : 255);
    platform::wire::put_u16(at_byte(s, 2), static_cast<std::uint16_t>(samples));
    // Only the low 32 bits of the frame's number travel.
    platform::wire::put_u32(at_byte(s, 4), static_cast<std::uint32_t>(f.index));
    static_assert(sizeof(double) == 8);
    std::uint64_t bits = 0;
    // Copies the double's bit pattern into an integer, so that put_u64 can write it little-endian
    // whatever the host's byte order.
    std::memcpy(&bits, &card_ms, 8);
    platform::wire::put_u64(at_byte(s, 8), bits);
    for (std::size_t p = 0; p < audio::port_count; ++p) {
        const audio::frame_note& n = f.notes[p];
        // Port 2's note starts at 16 + 8 * 2 = 32.
        const std::size_t at = frame_notes_at + frame_note_bytes * p;
        s[at] = static_cast<char>(n.tone_bits);
        // Levels are signed and travel as one byte: -20 goes out as 0xEC.
        s[at + 1] = static_cast<char>(n.heard_db);
        s[at + 2] = static_cast<char>(n.said_db);
        s[at + 3] = static_cast<char>(n.generator);
        s[at + 4] = static_cast<char>(n.voice_from);
        s[at + 5] = static_cast<char>(n.voice_exact ? 1 : 0);
        s[at + 6] = static_cast<char>(n.voice_said);
    }
    if (audio) {
        const audio::frame& a = f.hears[static_cast<std::size_t>(port)];
        for (std::size_t i = 0; i < samples; ++i) {
            // With four ports the header is 16 + 8 * 4 = 48 bytes, so sample i lies at 48 + 2i.
            platform::wire::put_u16(at_byte(s, frame_header_bytes + 2 * i),
                                    static_cast<std::uint16_t>(a[i]));
        }
    }
    return s;
}

}  // namespace sim::panel
