// What the panel and its pages say to each other over the WebSocket
// (docs/emulator.md, "The front panel"): JSON text messages for everything
// but audio, binary messages for audio.
//
// From a page (text): one flat JSON object, "op" naming what it asks:
//   {"op":"run","text":"lift IF0","id":7}   run a statement (its result names id)
//   {"op":"cancel"}                          cancel the statement running
//   {"op":"listen","port":1}                 hear what IF1 hears (null: nothing)
// From a page (binary): microphone audio for what a port says:
//   byte 0 'M', byte 1 the port (0-3), bytes 2-3 zero, then 8 kHz 16-bit
//   little-endian samples, at most max_mic_samples.
//
// To a page (text): {"t":"hello",...}, {"t":"state",...}, {"t":"log",...},
// {"t":"events",...}, {"t":"console",...}, {"t":"result",...},
// {"t":"error",...}; their members are in messages.json, the one schema
// that the panel's tests and the browser test hold both sides to.
// To a page (binary), every 20 ms frame of the card:
//   byte 0 frame_message_type, byte 1 the port whose audio follows (255:
//   none), bytes 2-3 the sample count (u16), bytes 4-7 the frame's number
//   (u32), bytes 8-15 the card's time when it was sent (f64, ms), then per
//   port 0-3 eight bytes: tone bits, level heard (i8, dBm0), level said (i8),
//   the tone generator's tone, voice from (i8, -1 none), voice exact (0/1),
//   what the talker said in it (the hello's said_kinds names each number:
//   its test signal, live audio, a file, keys, silence), a zero byte; then
//   the samples (i16).
// Everything is little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sim/audio/card_audio.h"
#include "sim/card/card.h"

namespace sim::panel {

// ---- From a page -----------------------------------------------------------------

struct run_statement {
    std::string text;
    double id = 0;
};
struct cancel_statement {};
struct listen_to {
    int port = -1;  // -1: nothing
};
using request = std::variant<run_statement, cancel_statement, listen_to>;

// A text message read: the request, or nothing with what is wrong in *error.
std::optional<request> read_request(std::string_view text, std::string* error);

inline constexpr std::uint8_t mic_message_type = 'M';
inline constexpr std::size_t max_mic_samples = 4000;  // half a second

struct mic_audio {
    int port = 0;
    std::vector<std::int16_t> samples;
};
std::optional<mic_audio> read_mic(std::string_view bytes, std::string* error);

// ---- To a page -----------------------------------------------------------------

inline constexpr std::uint8_t frame_message_type = 1;
inline constexpr std::size_t frame_notes_at = 16;
inline constexpr std::size_t frame_note_bytes = 8;
inline constexpr std::size_t frame_header_bytes =
    frame_notes_at + frame_note_bytes * audio::port_count;

// What the page is told first: the card's ports and settings, the frames'
// time and layout, and this client's number.
struct hello_facts {
    int client = 0;
    bool console = false;  // the switch's console is shown (--panel-console)
    std::string record_dir;
};
std::string hello_message(const card& c, const hello_facts& facts);

// The state of every port, the statement running and the recording.
struct state_facts {
    std::string running;  // the statement running ("" when none)
    std::size_t queued = 0;
    std::uint64_t recorded_bytes = 0;  // in the record switch's recordings
    std::uint64_t max_recorded_bytes = 0;
    bool operator==(const state_facts&) const = default;
};

// What a page is shown of one port.
struct port_view {
    port_kind kind = port_kind::fxs;
    bool off_hook = false;
    bool ringing = false;
    tone playing = tone::none;
    line_state line = line_state::idle;
    bool far_end_talking = true;
    unsigned events_enabled = 0;
    int connections = 0;
    bool device_open = true;
    bool operator==(const port_view&) const = default;
};

// What a state message says but the card's time: two are equal when a page
// would be told nothing new.
struct panel_state {
    std::array<port_view, audio::port_count> ports{};
    state_facts facts;
    std::string recording;  // the recording's own name ("" when none)
    bool operator==(const panel_state&) const = default;
};
panel_state read_state(const card& c, const state_facts& facts);
std::string state_message(const panel_state& s, std::uint64_t card_ms);

// {"t":KIND,"lines":[...]}; `from` per line for the log ("card", "timeline",
// "panel").
std::string lines_message(std::string_view kind, const std::vector<std::string>& lines,
                          const std::vector<std::string_view>& from = {});
// {"t":"events","commands":[...],"digits":[...]}: the management commands
// the card served and the DTMF it heard, each with its port and the card's
// time, for the page's time line.
std::string events_message(const std::deque<card_event>& events);
std::string result_message(double id, bool ok, std::string_view text);
std::string error_message(std::string_view text);

// One frame for a page that hears `port` (-1: notes alone).
std::string frame_message(const audio::frame_audio& f, int port, double card_ms);

}  // namespace sim::panel
