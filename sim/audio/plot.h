// The call as a picture: a self-contained SVG (no script, no outside
// reference). Time runs at a fixed scale (`seconds_per_row` across a plot of
// a fixed width) and wraps into rows, so a call of any length keeps the same
// width; each row has one lane per port — hook or line state, ring bursts,
// the tone heard coloured per tone, whose voice the port hears, frames lost,
// repeated or dropped late and the playout's bursts, the levels heard and
// said on a dBm0 scale, the delay of the voice heard on a scale in ms, the
// digits the card's detector heard, and the program's commands as ticks —
// and a time axis in seconds since the card started. The title names the
// G.711 law and the tone plan; a legend explains the colours.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/audio/analyser.h"
#include "sim/audio/g711.h"
#include "sim/audio/tone_plan.h"
#include "sim/sys/ports.h"

namespace sim::audio {

struct plot_span {
    // ringing: a phone rings (while the program rings it), or a line's ring
    // burst (one span per burst; line_ringing spans the bursts and pauses).
    enum class kind { off_hook, ringing, line_ringing, line_connected, line_disconnected };
    int port = 0;
    kind what = kind::off_hook;
    std::uint64_t from_ms = 0, to_ms = 0;
};

struct plot_mark {
    enum class kind { command, digit };
    int port = 0;
    kind what = kind::command;
    std::uint64_t ms = 0;
    std::string label;  // the command's text, or the digit
};

// A voice frame that did not reach a port as said: lost (never heard),
// repeated (heard again), out of order, or dropped late (by the card, to
// keep its delay short).
struct frame_mark {
    enum class kind { lost, repeated, out_of_order, dropped };
    int port = 0;          // the port that hears
    std::uint64_t ms = 0;  // when it was (or should have been) heard
    kind what = kind::lost;
    int from = -1;             // the port that said it
    std::uint32_t frames = 1;  // lost, dropped: how many in a row
};

// A burst of the playout: frames of `from` that came to `port` at once,
// beyond what the delay needs, at `ms` where it began.
struct burst_mark {
    int port = 0;
    std::uint64_t ms = 0;
    int from = -1;
    std::uint64_t size = 0;         // frames in the burst
    std::uint64_t dropped = 0;      // of them, dropped to keep the delay short
    std::uint64_t recovery_ms = 0;  // until the delay was back
};

struct plot_data {
    std::string title;
    std::array<std::string, port_count> lane_names;  // "IF0 FXS", ...
    // Per port, one note per 20 ms frame: notes[p][i] is frame first_frame[p] + i
    // (frame k covers [20k, 20k + 20) ms since the card started).
    std::array<std::vector<frame_note>, port_count> notes;
    std::array<std::uint64_t, port_count> first_frame{};
    std::vector<plot_span> spans;
    std::vector<plot_mark> marks;
    std::vector<frame_mark> frame_marks;
    std::vector<burst_mark> bursts;
    const tone_plan* plan = &default_plan();
    std::optional<law> coding;  // named in the title when given
    std::uint64_t end_ms = 0;   // at least this long (the card's stop)
    int seconds_per_row = 30;   // the time scale: 1200 px per row (5-600 s)
};

// The picture covers every row from the first that holds anything to end_ms;
// a run longer than max_plot_rows rows is drawn for its last max_plot_rows.
inline constexpr std::size_t max_plot_rows = 240;

std::string render_svg(const plot_data& d);
// Written whole or not at all, only where a regular file or nothing stands
// (out_files.h).
bool write_svg(const std::string& path, const plot_data& d, std::string* error = nullptr);

}  // namespace sim::audio
