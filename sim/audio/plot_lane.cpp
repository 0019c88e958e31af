// One port's lane in one row of the picture: its frame and scales, then each
// kind of thing drawn in it (states, tones, voice heard, frame marks, levels,
// the delay and the playout's bursts, digits, commands), each by a function of
// its own.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "sim/audio/plot_layout.h"

namespace sim::audio::plot_detail {

namespace {

// The notes of port p that fall in row r: indices [from, to) into notes[p].
struct note_range {
    std::size_t from = 0, to = 0;
};

note_range notes_in_row(const plot_data& d, const layout& lay, std::size_t r, int p) {
    const auto& notes = d.notes[static_cast<std::size_t>(p)];
    const std::uint64_t first = d.first_frame[static_cast<std::size_t>(p)];
    const std::uint64_t f0 = lay.row_start(r) / frame_ms, f1 = lay.row_end(r) / frame_ms;
    note_range n;
    n.from = static_cast<std::size_t>(
        std::min<std::uint64_t>(f0 > first ? f0 - first : 0, notes.size()));
    n.to = static_cast<std::size_t>(
        std::min<std::uint64_t>(f1 > first ? f1 - first : 0, notes.size()));
    return n;
}

// The start of note i of port p, in ms since the card started.
double note_ms(const plot_data& d, int p, std::size_t i) {
    return (static_cast<double>(d.first_frame[static_cast<std::size_t>(p)]) +
            static_cast<double>(i)) *
           frame_ms;
}

// The marks of `v` (sorted by time) that fall in row r.
template <typename T>
std::pair<typename std::vector<const T*>::const_iterator,
          typename std::vector<const T*>::const_iterator>
in_row(const std::vector<const T*>& v, const layout& lay, std::size_t r) {
    auto before = [](const T* m, std::uint64_t ms) { return m->ms < ms; };
    return {std::lower_bound(v.begin(), v.end(), lay.row_start(r), before),
            std::lower_bound(v.begin(), v.end(), lay.row_end(r), before)};
}

std::string seconds_text(std::uint64_t ms) {
    char b[32];
    std::snprintf(b, sizeof(b), "%.2f s", static_cast<double>(ms) / 1000.0);
    return b;
}

void rect(std::ostringstream& o, const char* cls, double x1, double x2, double y, double h,
          const char* fill, const std::string& title = {}) {
    o << "<rect class=\"" << cls << "\" x=\"" << num(x1) << "\" y=\"" << num(y) << "\" width=\""
      << num(std::max(0.5, x2 - x1)) << "\" height=\"" << num(h) << "\" fill=\"" << fill << '"';
    if (title.empty()) {
        o << "/>\n";
    } else {
        o << "><title>" << esc(title) << "</title></rect>\n";
    }
}

// The lane's background, its name and row labels, and the dBm0 scale.
void draw_frame(std::ostringstream& o, const plot_data& d, int p, double y0) {
    o << "<rect class=\"lane-bg\" x=\"" << num(left) << "\" y=\"" << num(y0) << "\" width=\""
      << num(plot_w) << "\" height=\"" << num(lane_h)
      << "\" fill=\"#f7f7f7\" stroke=\"#cccccc\"/>\n";
    o << "<text class=\"lane-name\" x=\"8\" y=\"" << num(y0 + 13)
      << "\" font-size=\"13\" font-weight=\"bold\">"
      << esc(d.lane_names[static_cast<std::size_t>(p)]) << "</text>\n";
    const struct {
        const char* text;
        double y;
    } labels[] = {{"state", state_y + 8},
                  {"ring", ring_y + 6},
                  {"tone", tone_y + 8},
                  {"hears", hears_y + 8},
                  {"digits", digit_line_y}};
    for (const auto& l : labels) {
        o << "<text x=\"" << num(left - 6) << "\" y=\"" << num(y0 + l.y)
          << "\" font-size=\"9\" fill=\"#555555\" text-anchor=\"end\">" << l.text << "</text>\n";
    }
    o << "<g class=\"db-scale\">";
    for (int db = 0; db >= -60; db -= 20) {
        const double y = y0 + level_y + (-db) / 60.0 * level_h;
        o << "<line x1=\"" << num(left) << "\" y1=\"" << num(y) << "\" x2=\"" << num(left + plot_w)
          << "\" y2=\"" << num(y) << "\" stroke=\"" << (db == -60 ? "#cccccc" : "#e4e4e4")
          << "\"/><text x=\"" << num(left - 6) << "\" y=\"" << num(y + 3)
          << "\" font-size=\"9\" fill=\"#555555\" text-anchor=\"end\">" << db << "</text>";
    }
    o << "<text x=\"" << num(left - 30) << "\" y=\"" << num(y0 + level_y + level_h / 2 + 3)
      << "\" font-size=\"9\" fill=\"#555555\" text-anchor=\"end\">dBm0</text></g>\n";
    o << "<g class=\"delay-scale\">";
    for (int ms = delay_top_ms; ms >= 0; ms -= delay_top_ms / 2) {
        const double y = y0 + delay_y + delay_h - ms * delay_h / delay_top_ms;
        o << "<line class=\"delay-grid\" x1=\"" << num(left) << "\" y1=\"" << num(y) << "\" x2=\""
          << num(left + plot_w) << "\" y2=\"" << num(y) << "\" stroke=\""
          << (ms == 0 ? "#cccccc" : "#e4e4e4") << "\"/><text x=\"" << num(left - 6) << "\" y=\""
          << num(y + 3) << "\" font-size=\"9\" fill=\"#555555\" text-anchor=\"end\">" << ms
          << "</text>";
    }
    o << "<text x=\"" << num(left - 30) << "\" y=\"" << num(y0 + delay_y + delay_h / 2 - 2)
      << "\" font-size=\"9\" fill=\"#555555\" text-anchor=\"end\">delay</text><text x=\""
      << num(left - 30) << "\" y=\"" << num(y0 + delay_y + delay_h / 2 + 8)
      << "\" font-size=\"9\" fill=\"#555555\" text-anchor=\"end\">ms</text></g>\n";
}

// Hook or line state on the state row, ringing (a phone's, or a line's
// bursts) on the ring row.
void draw_states(std::ostringstream& o, const plot_data& d, const layout& lay, std::size_t r, int p,
                 double y0) {
    for (const plot_span& s : d.spans) {
        double x1 = 0, x2 = 0;
        if (s.port != p || !lay.clip(r, s.from_ms, std::max(s.to_ms, s.from_ms + 1), &x1, &x2)) {
            continue;
        }
        switch (s.what) {
            case plot_span::kind::off_hook:
                rect(o, "state off-hook", x1, x2, y0 + state_y, state_h, "#8fb3d9", "off-hook");
                break;
            case plot_span::kind::line_connected:
                rect(o, "state line-connected", x1, x2, y0 + state_y, state_h, "#8fb3d9",
                     "line connected");
                break;
            case plot_span::kind::line_ringing:
                rect(o, "state line-ringing", x1, x2, y0 + state_y, state_h, "#f8d7a8",
                     "line ringing");
                break;
            case plot_span::kind::line_disconnected:
                rect(o, "state line-disconnected", x1, x2, y0 + state_y, state_h, "#b0b0b0",
                     "line disconnected");
                break;
            case plot_span::kind::ringing:
                rect(o, "ring", x1, x2, y0 + ring_y, ring_h, "#f2a33a",
                     "ringing " + seconds_text(s.from_ms) + " - " + seconds_text(s.to_ms));
                break;
        }
    }
}

// Runs of notes in [n.from, n.to) with the same value of `key` (0 or less:
// nothing drawn) become rectangles drawn by `draw`.
template <typename Key, typename Draw>
void draw_runs(const plot_data& d, const layout& lay, std::size_t r, int p, note_range n, Key key,
               Draw draw) {
    const auto& notes = d.notes[static_cast<std::size_t>(p)];
    for (std::size_t i = n.from; i < n.to;) {
        const int k = key(notes[i]);
        std::size_t j = i + 1;
        while (j < n.to && key(notes[j]) == k) {
            ++j;
        }
        if (k > 0) {
            draw(k, lay.x_of(r, note_ms(d, p, i)), lay.x_of(r, note_ms(d, p, j)));
        }
        i = j;
    }
}

// The tone heard, coloured per tone.
void draw_tones(std::ostringstream& o, const plot_data& d, const layout& lay, std::size_t r, int p,
                note_range n, double y0) {
    draw_runs(d, lay, r, p, n, heard_tone, [&](int t, double x1, double x2) {
        rect(o, "tone", x1, x2, y0 + tone_y, tone_h, tone_colour[t],
             std::string(tone_label[t]) + " tone heard");
    });
}

// Whose voice the port hears, coloured per talking port and named where
// there is room.
void draw_voice(std::ostringstream& o, const plot_data& d, const layout& lay, std::size_t r, int p,
                note_range n, double y0) {
    auto from = [](const frame_note& f) {
        return f.voice_from >= 0 && f.voice_from < port_count ? f.voice_from + 1 : 0;
    };
    int named = 0;  // the talker last named, and where
    double named_x = 0;
    draw_runs(d, lay, r, p, n, from, [&](int k, double x1, double x2) {
        const std::string name = "IF" + std::to_string(k - 1);
        rect(o, "hears", x1, x2, y0 + hears_y, hears_h, port_colour[k - 1], "hears " + name);
        if (x2 - x1 >= 24 && (k != named || x1 - named_x >= 200)) {
            named = k;
            named_x = x1;
            o << "<text x=\"" << num(x1 + 2) << "\" y=\"" << num(y0 + hears_y + hears_h - 1)
              << "\" font-size=\"8\" fill=\"#ffffff\">" << name << "</text>\n";
        }
    });
}

// Frames lost, repeated, out of order or dropped late, where they happened,
// over the voice-heard row.
void draw_frame_marks(std::ostringstream& o, const layout& lay, std::size_t r, const lane_marks& m,
                      double y0) {
    struct look {
        const char* cls;
        const char* colour;
        const char* glyph;
        const char* what;
    };
    auto look_of = [](frame_mark::kind k) -> look {
        switch (k) {
            case frame_mark::kind::repeated:
                return {"repeated", repeated_colour, repeated_glyph, "repeated"};
            case frame_mark::kind::out_of_order:
                return {"out-of-order", out_of_order_colour, out_of_order_glyph, "out of order"};
            case frame_mark::kind::dropped:
                return {"dropped", dropped_colour, dropped_glyph, "dropped late"};
            case frame_mark::kind::lost:
                break;
        }
        return {"lost", lost_colour, lost_glyph, "lost"};
    };
    const double y = y0 + hears_y - 1;
    const auto [begin, end] = in_row(m.frames, lay, r);
    for (auto it = begin; it != end; ++it) {
        const frame_mark* f = *it;
        const look l = look_of(f->what);
        const double x = lay.x_of(r, static_cast<double>(f->ms));
        const std::string from =
            f->from >= 0 && f->from < port_count ? " from IF" + std::to_string(f->from) : "";
        const std::string count =
            f->frames > 1 ? std::to_string(f->frames) + " frames" : std::string("frame");
        o << "<path class=\"frame-mark " << l.cls << "\" d=\"M" << num(x) << ' ' << num(y)
          << l.glyph << "\" fill=\"" << l.colour
          << "\" stroke=\"#ffffff\" stroke-width=\"0.5\"><title>" << count << from << ' ' << l.what
          << " at " << seconds_text(f->ms) << "</title></path>\n";
    }
}

// The playout's bursts where they began: an arrow up the delay scale, with
// the burst's size beside it where there is room (hover for what it cost).
void draw_bursts(std::ostringstream& o, const layout& lay, std::size_t r, const lane_marks& m,
                 double y0) {
    double labelled_to = -std::numeric_limits<double>::infinity();
    const auto [begin, end] = in_row(m.bursts, lay, r);
    for (auto it = begin; it != end; ++it) {
        const burst_mark* b = *it;
        const double x = lay.x_of(r, static_cast<double>(b->ms));
        const std::string from =
            b->from >= 0 && b->from < port_count ? " from IF" + std::to_string(b->from) : "";
        o << "<path class=\"burst\" d=\"M" << num(x) << ' ' << num(y0 + delay_y + delay_h) << "V"
          << num(y0 + delay_y + 4) << "M" << num(x) << ' ' << num(y0 + delay_y - 1) << burst_glyph
          << "\" fill=\"" << burst_colour << "\" stroke=\"" << burst_colour
          << "\" stroke-width=\"1\"><title>burst of " << b->size << " frames" << from << " at "
          << seconds_text(b->ms) << ": " << b->dropped << " dropped, delay back in "
          << b->recovery_ms << " ms</title></path>\n";
        const std::string size = std::to_string(b->size);
        if (x + 3 >= labelled_to &&
            x + 3 + 5.0 * static_cast<double>(size.size()) <= left + plot_w) {
            labelled_to = x + 3 + 5.0 * static_cast<double>(size.size()) + 4;
            o << "<text class=\"burst-size\" x=\"" << num(x + 3) << "\" y=\""
              << num(y0 + delay_y + 12) << "\" font-size=\"8\">" << size << "</text>\n";
        }
    }
}

// The delay of the voice heard, in slots (20 ms): from the frame's own slot
// to the slot it was heard in; nothing when no voice was heard.
std::optional<std::int64_t> delay_of(const frame_note& n, std::uint64_t slot) {
    if (n.voice_from < 0 || n.voice_from >= port_count) {
        return std::nullopt;
    }
    // Frames are counted in 32 bits; the difference is taken in them.
    const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(slot) - n.voice_frame);
    return std::max<std::int64_t>(d, 0);
}

// The highest delay of the voice heard in every 100 ms, from 0 to
// delay_top_ms; a run of voice heard is one trace. Beyond the scale the trace
// stays at its top, under a mark that tells how high the delay went.
void draw_delay(std::ostringstream& o, const plot_data& d, const layout& lay, std::size_t r, int p,
                note_range n, double y0) {
    const auto& notes = d.notes[static_cast<std::size_t>(p)];
    const std::uint64_t first = d.first_frame[static_cast<std::size_t>(p)];
    std::string trace;                // the points of the current run
    double over_x1 = 0, over_x2 = 0;  // the current run beyond the scale
    std::int64_t over_ms = -1;        // its highest delay (-1: none)
    std::uint64_t over_from = 0, over_to = 0;
    auto end_over = [&] {
        if (over_ms >= 0) {
            rect(o, "delay-over", over_x1, over_x2, y0 + delay_y - 2, 3, delay_over_colour,
                 "delay beyond " + std::to_string(delay_top_ms) + " ms, up to " +
                     std::to_string(over_ms) + " ms, " + seconds_text(over_from) + " - " +
                     seconds_text(over_to));
            over_ms = -1;
        }
    };
    auto end_trace = [&] {
        if (!trace.empty()) {
            o << "<polyline class=\"delay\" fill=\"none\" stroke=\"" << delay_colour
              << "\" stroke-width=\"1.2\" points=\"" << trace << "\"/>\n";
            trace.clear();
        }
        end_over();
    };
    for (std::size_t i = n.from; i < n.to;) {
        // Groups of five frames, counted from the card's start.
        const std::uint64_t group = (first + i) / 5;
        std::optional<std::int64_t> highest;
        std::size_t j = i;
        for (; j < n.to && (first + j) / 5 == group; ++j) {
            if (const auto delay = delay_of(notes[j], first + j)) {
                highest = std::max(highest.value_or(0), *delay);
            }
        }
        if (!highest) {
            end_trace();
            i = j;
            continue;
        }
        const std::int64_t ms = *highest * static_cast<std::int64_t>(frame_ms);
        const double x1 = lay.x_of(r, note_ms(d, p, i)), x2 = lay.x_of(r, note_ms(d, p, j));
        const double v = std::min(static_cast<double>(ms) / delay_top_ms, 1.0);
        const double y = y0 + delay_y + delay_h - v * delay_h;
        trace += num(x1) + ',' + num(y) + ' ' + num(x2) + ',' + num(y) + ' ';
        if (ms > delay_top_ms) {
            if (over_ms < 0) {
                over_x1 = x1;
                over_from = static_cast<std::uint64_t>(note_ms(d, p, i));
            }
            over_x2 = x2;
            over_to = static_cast<std::uint64_t>(note_ms(d, p, j));
            over_ms = std::max(over_ms, ms);
        } else {
            end_over();
        }
        i = j;
    }
    end_trace();
}

// The loudest of every 100 ms heard and said, from -60 to 0 dBm0.
void draw_levels(std::ostringstream& o, const plot_data& d, const layout& lay, std::size_t r, int p,
                 note_range n, double y0) {
    if (n.from >= n.to) {
        return;
    }
    const auto& notes = d.notes[static_cast<std::size_t>(p)];
    const std::uint64_t first = d.first_frame[static_cast<std::size_t>(p)];
    for (const bool heard : {true, false}) {
        o << "<polyline class=\"" << (heard ? "level-heard" : "level-said")
          << "\" fill=\"none\" stroke=\"" << (heard ? level_heard_colour : level_said_colour)
          << "\" stroke-width=\"1.2\"" << (heard ? "" : " stroke-dasharray=\"4 2\"")
          << " points=\"";
        for (std::size_t i = n.from; i < n.to;) {
            // Groups of five frames, counted from the card's start.
            const std::uint64_t group = (first + i) / 5;
            int db = -99;
            std::size_t j = i;
            for (; j < n.to && (first + j) / 5 == group; ++j) {
                db = std::max<int>(db, heard ? notes[j].heard_db : notes[j].said_db);
            }
            const double v = std::clamp((db + 60) / 60.0, 0.0, 1.0);
            const double ly = y0 + level_y + level_h - v * level_h;
            o << num(lay.x_of(r, note_ms(d, p, i))) << ',' << num(ly) << ' '
              << num(lay.x_of(r, note_ms(d, p, j))) << ',' << num(ly) << ' ';
            i = j;
        }
        o << "\"/>\n";
    }
}

// The digits heard: a tick at each one's time, its label on the first of
// digit_lines lines where it fits without overlapping another label, moved
// right as little as it must (with a leader when it moved). Those that fit
// nowhere are counted beside the lane's name.
void draw_digits(std::ostringstream& o, const layout& lay, std::size_t r, const lane_marks& m,
                 double y0) {
    constexpr double max_shift = 150;  // px a label may move before the next line is tried
    const double right_edge = left + plot_w + right_margin - 2;
    std::array<double, digit_lines> line_end;
    line_end.fill(-std::numeric_limits<double>::infinity());
    std::string left_out;
    const auto [begin, end] = in_row(m.digits, lay, r);
    for (auto it = begin; it != end; ++it) {
        const plot_mark* d = *it;
        const double xt = lay.x_of(r, static_cast<double>(d->ms));
        o << "<line class=\"digit-tick\" x1=\"" << num(xt) << "\" y1=\"" << num(y0 + digit_tick_y)
          << "\" x2=\"" << num(xt) << "\" y2=\"" << num(y0 + digit_tick_y + digit_tick_h)
          << "\" stroke=\"#000000\"/>\n";
        int line = -1;
        double x = 0;
        for (int k = 0; k < digit_lines; ++k) {
            // On the 0.1 px the SVG gives, so that drawn labels keep their slot.
            const double at =
                std::ceil(std::max(xt, line_end[static_cast<std::size_t>(k)]) * 10) / 10;
            if (at + digit_slot > right_edge) {
                continue;
            }
            if (line < 0 || at < x) {
                line = k;
                x = at;
            }
            if (at - xt <= max_shift) {
                line = k;
                x = at;
                break;
            }
        }
        if (line < 0) {
            left_out += d->label;
            continue;
        }
        line_end[static_cast<std::size_t>(line)] = x + digit_slot;
        const double base = y0 + digit_line_y + line * digit_line_gap;
        if (x - xt > digit_slot / 2) {
            o << "<line class=\"digit-leader\" x1=\"" << num(xt) << "\" y1=\""
              << num(y0 + digit_tick_y + digit_tick_h) << "\" x2=\"" << num(x + 3) << "\" y2=\""
              << num(base - 9) << "\" stroke=\"#bbbbbb\" stroke-width=\"0.6\"/>\n";
        }
        o << "<text class=\"digit\" x=\"" << num(x) << "\" y=\"" << num(base)
          << "\" font-size=\"11\" font-weight=\"bold\"><title>" << esc(d->label) << " at "
          << seconds_text(d->ms) << "</title>" << esc(d->label) << "</text>\n";
    }
    if (!left_out.empty()) {
        o << "<text class=\"digits-left-out\" x=\"8\" y=\"" << num(y0 + digit_line_y)
          << "\" font-size=\"9\" fill=\"#d62728\">+" << left_out.size()
          << " digits<title>not drawn for want of room: " << esc(left_out) << "</title></text>\n";
    }
}

// The program's commands as ticks along the lane's top (hover for the text).
void draw_commands(std::ostringstream& o, const layout& lay, std::size_t r, const lane_marks& m,
                   double y0) {
    const auto [begin, end] = in_row(m.commands, lay, r);
    for (auto it = begin; it != end; ++it) {
        const plot_mark* c = *it;
        const double x = lay.x_of(r, static_cast<double>(c->ms));
        o << "<line class=\"command\" x1=\"" << num(x) << "\" y1=\"" << num(y0 + command_y)
          << "\" x2=\"" << num(x) << "\" y2=\"" << num(y0 + command_y + command_h)
          << "\" stroke=\"#444444\"><title>" << esc(c->label) << " at " << seconds_text(c->ms)
          << "</title></line>\n";
    }
}

}  // namespace

void draw_lane(std::ostringstream& o, const plot_data& d, const layout& lay, std::size_t r, int p,
               const lane_marks& marks) {
    const double y0 = lay.lane_top(r, p);
    const note_range n = notes_in_row(d, lay, r, p);
    o << "<g class=\"lane\" id=\"row-" << r << "-IF" << p << "\">\n";
    draw_frame(o, d, p, y0);
    draw_states(o, d, lay, r, p, y0);
    draw_tones(o, d, lay, r, p, n, y0);
    draw_voice(o, d, lay, r, p, n, y0);
    draw_frame_marks(o, lay, r, marks, y0);
    draw_levels(o, d, lay, r, p, n, y0);
    draw_delay(o, d, lay, r, p, n, y0);
    draw_bursts(o, lay, r, marks, y0);
    draw_digits(o, lay, r, marks, y0);
    draw_commands(o, lay, r, marks, y0);
    o << "</g>\n";
}

}  // namespace sim::audio::plot_detail
