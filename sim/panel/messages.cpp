#include "sim/panel/messages.h"

#include <cmath>
#include <cstring>
#include <filesystem>

#include "platform/device_wire.h"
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
    return "none";
}

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.17g", v);
    return buf;
}

// The byte at `at` of `s`, for the platform layer's little-endian writers.
unsigned char* at_byte(std::string& s, std::size_t at) {
    return reinterpret_cast<unsigned char*>(s.data() + at);
}

const unsigned char* at_byte(std::string_view s, std::size_t at) {
    return reinterpret_cast<const unsigned char*>(s.data() + at);
}

}  // namespace

// ---- from a page -----------------------------------------------------------------

std::optional<request> read_request(std::string_view text, std::string* error) {
    std::optional<json_object> o = read_flat_object(text, error);
    if (!o) {
        *error = "malformed message: " + *error;
        return std::nullopt;
    }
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
        if (p != nullptr && std::holds_alternative<std::nullptr_t>(*p)) {
            return request(listen_to{-1});
        }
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
    if (bytes / 2 > max_mic_samples) {
        *error = "microphone audio of " + std::to_string(bytes) + " bytes: at most " +
                 std::to_string(max_mic_samples) + " 16-bit samples";
        return std::nullopt;
    }
    mic_audio m;
    m.port = port;
    m.samples.resize(bytes / 2);
    for (std::size_t i = 0; i < m.samples.size(); ++i) {
        m.samples[i] = static_cast<std::int16_t>(platform::wire::get_u16(at_byte(b, 4 + 2 * i)));
    }
    return m;
}

// ---- to a page -----------------------------------------------------------------

std::string hello_message(const card& c, const hello_facts& f) {
    std::string s = "{\"t\":\"hello\",\"client\":" + std::to_string(f.client) + ",\"ports\":[";
    for (int p = 0; p < audio::port_count; ++p) {
        s += (p ? "," : "") + json_text(kind_name(c.state(p).kind));
    }
    s += "],\"plan\":" + json_text(c.tone_plan().name);
    s += ",\"tones\":[";
    for (int t = 0; t < audio::tone_count; ++t) {
        s += (t ? "," : "") + json_text(tone_word(static_cast<tone>(t)));
    }
    s += "],\"frame_ms\":" + std::to_string(audio::frame_ms);
    s += ",\"rate\":" + std::to_string(audio::sample_rate);
    s += ",\"max_mic_samples\":" + std::to_string(max_mic_samples);
    s += ",\"console\":" + std::string(f.console ? "true" : "false");
    s += ",\"card_ms\":" + std::to_string(c.now_ms()) + "}";
    return s;
}

std::string state_message(const card& c, const state_facts& f) {
    std::string s = "{\"t\":\"state\",\"card_ms\":" + std::to_string(c.now_ms()) + ",\"ports\":[";
    for (int p = 0; p < audio::port_count; ++p) {
        const port_state st = c.state(p);
        s += p ? ",{" : "{";
        s += "\"kind\":" + json_text(kind_name(st.kind));
        s += ",\"off_hook\":" + std::string(st.off_hook ? "true" : "false");
        s += ",\"ringing\":" + std::string(st.ringing ? "true" : "false");
        s += ",\"tone\":" + json_text(tone_word(st.playing));
        s += ",\"line\":" + json_text(line_name(st.line));
        s += ",\"far_end_talking\":" + std::string(st.far_end_talking ? "true" : "false");
        s += ",\"events\":" + std::to_string(st.events_enabled);
        s += ",\"connections\":" + std::to_string(st.connections);
        s += ",\"device_open\":" + std::string(st.device_open ? "true" : "false") + "}";
    }
    s += "],\"running\":" + json_text(printable(f.running));
    s += ",\"queued\":" + std::to_string(f.queued);
    s += ",\"recorded_bytes\":" + std::to_string(f.recorded_bytes);
    s += ",\"max_recorded_bytes\":" + std::to_string(f.max_recorded_bytes);
    // The recording's own name (take-2), not where it is on the emulator's
    // machine: the page has no use for the host's paths.
    const std::string dir = c.recording_dir();
    const std::string name = dir.empty() ? "" : std::filesystem::path(dir).filename().string();
    s += ",\"recording\":" + json_text(printable(name)) + "}";
    return s;
}

std::string lines_message(std::string_view kind, const std::vector<std::string>& lines,
                          const std::vector<std::string_view>& from) {
    std::string s = "{\"t\":" + json_text(kind) + ",\"lines\":[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        s += (i ? "," : "") + json_text(lines[i]);
    }
    s += "]";
    if (!from.empty()) {
        s += ",\"from\":[";
        for (std::size_t i = 0; i < from.size(); ++i) {
            s += (i ? "," : "") + json_text(from[i]);
        }
        s += "]";
    }
    return s + "}";
}

std::string result_message(double id, bool ok, std::string_view text) {
    return "{\"t\":\"result\",\"id\":" + number(id) + ",\"ok\":" + (ok ? "true" : "false") +
           ",\"text\":" + json_text(text) + "}";
}

std::string error_message(std::string_view text) {
    return "{\"t\":\"error\",\"text\":" + json_text(text) + "}";
}

std::string frame_message(const audio::frame_audio& f, int port, double card_ms) {
    const bool audio = port >= 0 && port < audio::port_count;
    const std::size_t samples = audio ? audio::frame_samples : 0;
    std::string s(frame_header_bytes + 2 * samples, '\0');
    s[0] = static_cast<char>(frame_message_type);
    s[1] = static_cast<char>(audio ? port : 255);
    platform::wire::put_u16(at_byte(s, 2), static_cast<std::uint16_t>(samples));
    platform::wire::put_u32(at_byte(s, 4), static_cast<std::uint32_t>(f.index));
    static_assert(sizeof(double) == 8);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &card_ms, 8);
    platform::wire::put_u64(at_byte(s, 8), bits);
    for (std::size_t p = 0; p < audio::port_count; ++p) {
        const audio::frame_note& n = f.notes[p];
        const std::size_t at = 16 + 8 * p;
        s[at] = static_cast<char>(n.tone_bits);
        s[at + 1] = static_cast<char>(n.heard_db);
        s[at + 2] = static_cast<char>(n.said_db);
        s[at + 3] = static_cast<char>(n.generator);
        s[at + 4] = static_cast<char>(n.voice_from);
        s[at + 5] = static_cast<char>(n.voice_exact ? 1 : 0);
    }
    if (audio) {
        const audio::frame& a = f.hears[static_cast<std::size_t>(port)];
        for (std::size_t i = 0; i < samples; ++i) {
            platform::wire::put_u16(at_byte(s, frame_header_bytes + 2 * i),
                                    static_cast<std::uint16_t>(a[i]));
        }
    }
    return s;
}

}  // namespace sim::panel
