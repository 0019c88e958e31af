// The call as a picture: a self-contained SVG (no script, no outside
// reference) with one lane per port — hook or line state, ringing, the tone
// heard coloured per tone, the levels heard and said, the digits dialled and
// the program's commands as ticks — over a time axis in seconds, with a legend.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/audio/analyser.h"
#include "sim/audio/tone_plan.h"

namespace sim::audio {

struct plot_span {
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

struct plot_data {
    std::string title;
    std::array<std::string, 4> lane_names;         // "IF0 FXS", ...
    std::array<std::vector<frame_note>, 4> notes;  // per port, one per 20 ms from the start
    std::vector<plot_span> spans;
    std::vector<plot_mark> marks;
    const tone_plan* plan = &default_plan();
    std::uint64_t end_ms = 0;
};

std::string render_svg(const plot_data& d);
bool write_svg(const std::string& path, const plot_data& d, std::string* error = nullptr);

}  // namespace sim::audio
