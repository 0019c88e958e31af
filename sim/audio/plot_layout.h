// The picture's geometry and SVG text helpers, shared by plot.cpp (the page:
// header, legend, rows, time axes) and plot_lane.cpp (one port's lane in one
// row). Internal to the picture.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "sim/audio/plot.h"

namespace sim::audio::plot_detail {

// Horizontal: the lane labels, then the plot, then a margin digits may use.
inline constexpr double left = 120, plot_w = 1200, right_margin = 24;
inline constexpr double page_w = left + plot_w + right_margin;
// Vertical: a row is four lanes and a time axis.
inline constexpr double lane_h = 184, lane_gap = 8, axis_h = 34;
inline constexpr double row_h = port_count * (lane_h + lane_gap) + axis_h;

// Within a lane, from its top.
inline constexpr double command_y = 0, command_h = 7;
inline constexpr double state_y = 9, state_h = 10;
inline constexpr double ring_y = 21, ring_h = 5;
inline constexpr double tone_y = 28, tone_h = 8;
inline constexpr double hears_y = 38, hears_h = 8;
inline constexpr double level_y = 56, level_h = 40;  // 0 dBm0 at the top, -60 at the bottom
// The delay of the voice heard: 0 ms at the bottom, delay_top_ms at the top.
inline constexpr double delay_y = 108, delay_h = 28;
inline constexpr int delay_top_ms = 400;
inline constexpr double digit_tick_y = 140, digit_tick_h = 4;
inline constexpr double digit_line_y = 155, digit_line_gap = 12;  // text baselines
inline constexpr int digit_lines = 3;
inline constexpr double digit_slot = 10;  // px a digit's label takes (11 px bold)

inline constexpr const char* tone_colour[tone_count] = {"#000000", "#2e9d3a", "#d62728", "#1f63c6",
                                                        "#9b30b8"};
inline constexpr const char* tone_label[tone_count] = {"", "dial", "busy", "ring-back",
                                                       "congestion"};
inline constexpr const char* port_colour[port_count] = {"#17a2a2", "#c79a00", "#e06fb8", "#8c564b"};
inline constexpr const char* level_heard_colour = "#1f63c6";
inline constexpr const char* level_said_colour = "#e07b00";
inline constexpr const char* lost_colour = "#d62728";
inline constexpr const char* repeated_colour = "#ff7f0e";
inline constexpr const char* out_of_order_colour = "#6a3d9a";
inline constexpr const char* dropped_colour = "#4d4d4d";
inline constexpr const char* burst_colour = "#000000";
inline constexpr const char* delay_colour = "#0b7a3e";
inline constexpr const char* delay_over_colour = "#d62728";

// The marks' glyphs, relative to their anchor (the mark's time, at the top
// of the glyph): a path's d is "M x y" and the glyph. Lost is a triangle
// pointing down, repeated a diamond, out of order a square, dropped late a
// triangle pointing up; a burst's head is a smaller one (its shaft runs down
// the delay scale).
inline constexpr const char* lost_glyph = "m-3.5 0h7l-3.5 7z";
inline constexpr const char* repeated_glyph = "m0 0l3.5 4-3.5 4-3.5-4z";
inline constexpr const char* out_of_order_glyph = "m-3 1h6v6h-6z";
inline constexpr const char* dropped_glyph = "m-3.5 7h7l-3.5-7z";
inline constexpr const char* burst_glyph = "m0 0l3 5h-6z";

// Where time goes: rows of row_ms from begin_ms (a multiple of row_ms).
struct layout {
    std::uint64_t row_ms = 30000;
    std::uint64_t begin_ms = 0;
    std::size_t rows = 1;
    double top = 0;  // y of the first row

    std::uint64_t row_start(std::size_t r) const { return begin_ms + r * row_ms; }
    std::uint64_t row_end(std::size_t r) const { return row_start(r) + row_ms; }
    double row_top(std::size_t r) const { return top + static_cast<double>(r) * row_h; }
    double lane_top(std::size_t r, int port) const {
        return row_top(r) + port * (lane_h + lane_gap);
    }
    // x of a time in row r (the time need not lie in it).
    double x_of(std::size_t r, double ms) const {
        return left +
               (ms - static_cast<double>(row_start(r))) * plot_w / static_cast<double>(row_ms);
    }
    // x of [from, to) clipped to row r; false when they do not meet.
    bool clip(std::size_t r, std::uint64_t from, std::uint64_t to, double* x1, double* x2) const {
        const std::uint64_t a = from > row_start(r) ? from : row_start(r);
        const std::uint64_t b = to < row_end(r) ? to : row_end(r);
        if (a >= b) {
            return false;
        }
        *x1 = x_of(r, static_cast<double>(a));
        *x2 = x_of(r, static_cast<double>(b));
        return true;
    }
};

// Text for SVG: &, <, >, " escaped; control characters left out.
std::string esc(const std::string& s);
// A coordinate with one decimal.
std::string num(double v);
// "µ-law" / "A-law".
const char* law_title(law l);

// The tone a frame is heard to carry: the generator's when its frequencies
// are heard (plans may share frequencies between tones), otherwise the first
// plan tone whose frequencies are heard.
int heard_tone(const frame_note& n);

// The marks of one port, sorted by time, for one lane's rows.
struct lane_marks {
    std::vector<const plot_mark*> commands, digits;
    std::vector<const frame_mark*> frames;
    std::vector<const burst_mark*> bursts;
};

// Draws port p's lane in row r.
void draw_lane(std::ostringstream& o, const plot_data& d, const layout& lay, std::size_t r, int p,
               const lane_marks& marks);

}  // namespace sim::audio::plot_detail
