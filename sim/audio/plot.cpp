// The picture's page: which rows it has, its header and legend, each row's
// lanes (plot_lane.cpp) and time axis, and writing it to a file.

#include "sim/audio/plot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "sim/audio/plot_layout.h"
#include "sim/sys/out_files.h"

namespace sim::audio {

namespace plot_detail {

// Leaves text fit for element content and double-quoted attributes; a single quote passes
// unchanged, so don't put the result in a single-quoted attribute.
std::string esc(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '&':
                o += "&amp;";
                break;
            case '<':
                o += "&lt;";
                break;
            case '>':
                o += "&gt;";
                break;
            case '"':
                o += "&quot;";
                break;
            default:
                // Control bytes, tab and newline included, are dropped because XML 1.0 forbids
                // most of them. The cast keeps UTF-8 bytes of 0x80 and up, which would be negative
                // where char is signed.
                if (static_cast<unsigned char>(c) >= 0x20) {
                    o += c;
                }
        }
    }
    return o;
}

// Coordinates are rounded to 0.1 px here; draw_digits rounds its label positions up to the same
// step so that printed labels don't overlap.
std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof(b), "%.1f", v);
    return b;
}

const char* law_title(law l) {
    // The escapes are the two UTF-8 bytes of the micro sign, matching the encoding render_svg
    // declares.
    return l == law::alaw ? "A-law" : "\xC2\xB5-law";
}

// The generator's tone wins if its bit is also set; otherwise the lowest set bit from 1 up is
// taken. With bits 1 and 2 set, generator 2 gives 2, but generator 0 gives 1. Bit 0 is not looked
// at, since 0 means no tone and draw_runs draws nothing for it.
int heard_tone(const frame_note& n) {
    if (n.generator > 0 && n.generator < tone_count && (n.tone_bits & (1u << n.generator)) != 0) {
        return n.generator;
    }
    for (int t = 1; t < tone_count; ++t) {
        if ((n.tone_bits & (1u << t)) != 0) {
            return t;
        }
    }
    return 0;
}

}  // namespace plot_detail

namespace {

using namespace plot_detail;

// Start value for a minimum: if it is still there after the scan in rows_of, nothing was found to
// draw.
constexpr std::uint64_t no_time = std::numeric_limits<std::uint64_t>::max();
// Times past this (some 35,000 years) are not drawn: row arithmetic stays
// far from overflowing.
constexpr std::uint64_t last_ms = std::uint64_t{1} << 50;

// ms of frame `first` + `count`, saturating at last_ms.
std::uint64_t frame_start_ms(std::uint64_t first, std::uint64_t count) {
    const std::uint64_t last_frame = last_ms / frame_ms;
    // Compares by subtraction because first + count could wrap. The first test must come first, as
    // it keeps last_frame - first from going below zero.
    if (first >= last_frame || count >= last_frame - first) {
        return last_ms;
    }
    return (first + count) * frame_ms;
}

// The rows: from the row of the first thing drawn to the row holding end_ms
// (or the last thing drawn), at most max_plot_rows of them (the last ones).
layout rows_of(const plot_data& d, bool* cut) {
    std::uint64_t begin = no_time, end = d.end_ms;
    auto extend = [&](std::uint64_t from, std::uint64_t to) {
        begin = std::min(begin, from);
        end = std::max(end, to);
    };
    for (std::size_t p = 0; p < port_count; ++p) {
        // A port without notes is skipped, or its default first_frame of 0 would pull the
        // picture's start back to 0.
        if (!d.notes[p].empty()) {
            extend(frame_start_ms(d.first_frame[p], 0),
                   frame_start_ms(d.first_frame[p], d.notes[p].size()));
        }
    }
    for (const plot_span& s : d.spans) {
        // A span that ends before it starts counts as an instant at from_ms, so it can't move the
        // end backwards.
        extend(s.from_ms, std::max(s.from_ms, s.to_ms));
    }
    for (const plot_mark& m : d.marks) {
        extend(m.ms, m.ms);
    }
    for (const frame_mark& m : d.frame_marks) {
        extend(m.ms, m.ms);
    }
    for (const burst_mark& m : d.bursts) {
        extend(m.ms, m.ms);
    }
    if (begin == no_time) {
        begin = 0;
    }
    // Frame times are already held to last_ms, but spans, marks and end_ms come in raw and need
    // the limit here.
    begin = std::min(begin, last_ms);
    end = std::min(end, last_ms);
    layout lay;
    // The clamp also keeps row_ms from being zero, which matters for the divisions below.
    lay.row_ms = static_cast<std::uint64_t>(std::clamp(d.seconds_per_row, 5, 600)) * 1000;
    const std::uint64_t first_row = begin / lay.row_ms;
    // The end is exclusive: with 30 s rows, an end of 60000 ms gives row 59999 / 30000 = 1, not an
    // empty row 2. When end is not past begin, as with a single mark, the row holding begin is
    // used.
    const std::uint64_t last_row = (end > begin ? end - 1 : begin) / lay.row_ms;
    std::uint64_t rows = last_row - first_row + 1;
    *cut = rows > max_plot_rows;
    rows = std::min<std::uint64_t>(rows, max_plot_rows);
    lay.rows = static_cast<std::size_t>(rows);
    // Counts back from the last row, so a cut drops the oldest ones. With last_row 299 and 240
    // rows kept, the picture starts at row 60, which is 30 minutes in at 30 s per row. Rows stay
    // aligned to multiples of row_ms.
    lay.begin_ms = (last_row + 1 - rows) * lay.row_ms;
    return lay;
}

// The legend: entries laid out in lines across the page.
struct legend {
    std::ostringstream body;
    double x = 10, y = 0;
    double top = 0;
    int lines = 1;

    explicit legend(double at) : y(at), top(at) {}
    // Room for an entry of `text`; returns the x of its symbol.
    double place(const std::string& text) {
        // An estimate, not a measured width: 26 px for symbol and gaps plus 6.2 px per byte. "line
        // ringing" has 12 bytes and takes 100.4 px.
        const double w = 26 + 6.2 * static_cast<double>(text.size());
        if (x + w > page_w - 10) {
            x = 10;
            y += 16;
            ++lines;
        }
        const double at = x;
        x += w;
        return at;
    }
    void label(double at, const std::string& text) {
        body << "<text x=\"" << num(at + 18) << "\" y=\"" << num(y + 9) << "\">" << esc(text)
             << "</text>\n";
    }
    void box(const char* colour, const std::string& text, double h = 10) {
        const double at = place(text);
        // Centred on y + 5 whatever the height: h = 10 covers y to y + 10, h = 5 covers y + 2.5 to
        // y + 7.5.
        body << "<rect x=\"" << num(at) << "\" y=\"" << num(y + 5 - h / 2)
             << "\" width=\"14\" height=\"" << num(h) << "\" fill=\"" << colour << "\"/>";
        label(at, text);
    }
    // `extra` goes into the tag unescaped and must bring its own leading space.
    void line(const char* colour, const std::string& text, const char* extra) {
        const double at = place(text);
        body << "<line x1=\"" << num(at) << "\" y1=\"" << num(y + 5) << "\" x2=\"" << num(at + 14)
             << "\" y2=\"" << num(y + 5) << "\" stroke=\"" << colour << "\" stroke-width=\"1.5\""
             << extra << "/>";
        label(at, text);
    }
    // A glyph drawn from (0, 0) at the top of the entry's symbol.
    void glyph(const char* colour, const std::string& path, const std::string& text,
               bool stroked = false) {
        const double at = place(text);
        // The path strings have no starting move of their own; "M0 0" supplies it here, as the
        // lanes put their own position before the same strings.
        body << "<path transform=\"translate(" << num(at + 7) << ' ' << num(y + 1) << ")\" d=\"M0 0"
             << path << "\" fill=\"" << colour << '"';
        if (stroked) {
            body << " stroke=\"" << colour << '"';
        }
        body << "/>";
        label(at, text);
    }
    double bottom() const { return y + 16; }
};

// The state and ringing colours are literals repeated in draw_states; change both together or the
// legend no longer matches the lanes.
void fill_legend(legend& l) {
    l.box("#8fb3d9", "off-hook / line connected");
    l.box("#f8d7a8", "line ringing");
    l.box("#f2a33a", "ringing (a phone's, or a line's ring burst)", 5);
    l.box("#b0b0b0", "line disconnected");
    // Starts at 1 because 0 stands for no tone.
    for (int t = 1; t < tone_count; ++t) {
        l.box(tone_colour[t], std::string(tone_label[t]) + " tone heard");
    }
    for (int p = 0; p < port_count; ++p) {
        l.box(port_colour[p], "hears IF" + std::to_string(p), 8);
    }
    l.glyph(lost_colour, lost_glyph, "frame lost");
    l.glyph(repeated_colour, repeated_glyph, "frame repeated");
    l.glyph(out_of_order_colour, out_of_order_glyph, "frame out of order");
    l.glyph(dropped_colour, dropped_glyph, "frames dropped late (to keep the delay short)");
    l.line(level_heard_colour, "level heard", "");
    l.line(level_said_colour, "level said", " stroke-dasharray=\"4 2\"");
    l.line(delay_colour, "delay of the voice heard", "");
    l.box(delay_over_colour, "delay beyond " + std::to_string(delay_top_ms) + " ms (hover for it)",
          3);
    // The added "M0 10V4" draws the arrow's shaft in the glyph's shifted coordinates; it is a bare
    // line, so it needs the stroke to show.
    l.glyph(burst_colour, std::string(burst_glyph) + "M0 10V4",
            "playout burst (hover for its size and cost)", true);
    l.line("#444444", "command (hover for it)", "");
    l.box("#000000", "digit heard (tick at its time)", 2);
}

// Hours appear only from 3600 s: 65000 ms gives 1:05, 3725000 ms gives 1:02:05. Row starts are
// whole seconds, so the division loses nothing for them.
std::string clock_text(std::uint64_t ms) {
    const std::uint64_t s = ms / 1000;
    char b[48];
    if (s >= 3600) {
        std::snprintf(b, sizeof(b), "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60),
                      static_cast<unsigned long long>(s % 60));
    } else {
        std::snprintf(b, sizeof(b), "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    }
    return b;
}

// The title, the line under it and the legend; returns where the rows start.
double draw_header(std::ostringstream& o, const plot_data& d, const layout& lay, bool cut,
                   legend& l) {
    o << "<text class=\"title\" x=\"10\" y=\"20\" font-size=\"15\" font-weight=\"bold\">"
      << esc(d.title) << " \xE2\x80\x94 ";
    if (d.coding) {
        o << law_title(*d.coding) << ", ";
    }
    o << "tone plan " << esc(d.plan != nullptr ? d.plan->name : std::string("?")) << "</text>\n";
    o << "<text x=\"10\" y=\"38\" fill=\"#555555\">" << lay.row_ms / 1000
      << " s per row, times in seconds since the card started; levels in dBm0, the loudest of "
         "every 100 ms; the delay of the voice heard in ms, the highest of every 100 ms, up to "
      << delay_top_ms << "; digits as the card's DTMF detector heard them";
    if (cut) {
        o << "; only the last " << lay.rows << " rows are drawn";
    }
    // Copies the legend's body as it stands, so the legend must be filled before this call.
    o << "</text>\n<g class=\"legend\">\n" << l.body.str() << "</g>\n";
    return l.bottom() + 8;
}

// Row r's time axis: a tick every second (or more, for long rows), a label
// every few, and the row's start as m:ss in the label column.
void draw_axis(std::ostringstream& o, const layout& lay, std::size_t r, bool last) {
    const double ay = lay.row_top(r) + port_count * (lane_h + lane_gap);
    const double px_per_s = plot_w * 1000.0 / static_cast<double>(lay.row_ms);
    // Ticks at least 8 px apart, labels at least 60 px, on multiples of the ticks.
    std::uint64_t minor = 60, major = 300;
    // At 1200 px for 30 s a second is 40 px, giving ticks every 1 s and labels every 2 s. At 600 s
    // per row it is 2 px, giving ticks every 5 s and labels every 30 s.
    for (std::uint64_t s : {1, 5, 10, 60}) {
        if (static_cast<double>(s) * px_per_s >= 8) {
            minor = s;
            break;
        }
    }
    for (std::uint64_t s : {1, 2, 5, 10, 30, 60, 300}) {
        // Without the multiple test a label could fall on a second that has no tick and would
        // never be drawn.
        if (s % minor == 0 && static_cast<double>(s) * px_per_s >= 60) {
            major = s;
            break;
        }
    }
    o << "<g class=\"axis\">\n<line x1=\"" << num(left) << "\" y1=\"" << num(ay) << "\" x2=\""
      << num(left + plot_w) << "\" y2=\"" << num(ay) << "\" stroke=\"#000000\"/>\n";
    const std::uint64_t from_s = lay.row_start(r) / 1000, to_s = lay.row_end(r) / 1000;
    // Rounds the start up to a multiple of minor: from 157 s with ticks every 5 s, the first is at
    // 160. The end is included, so a tick on a row boundary shows in both rows.
    for (std::uint64_t s = (from_s + minor - 1) / minor * minor; s <= to_s; s += minor) {
        const bool labelled = s % major == 0;
        const double x = lay.x_of(r, static_cast<double>(s) * 1000);
        o << "<line x1=\"" << num(x) << "\" y1=\"" << num(ay) << "\" x2=\"" << num(x) << "\" y2=\""
          << num(ay + (labelled ? 6 : 3)) << "\" stroke=\"#000000\"/>";
        if (labelled) {
            o << "<text x=\"" << num(x) << "\" y=\"" << num(ay + 17) << "\" text-anchor=\"middle\">"
              << s << "</text>";
        }
        o << '\n';
    }
    o << "<text class=\"row-start\" x=\"8\" y=\"" << num(ay + 17)
      << "\" font-weight=\"bold\" fill=\"#555555\">" << clock_text(lay.row_start(r)) << "</text>\n";
    if (last) {
        o << "<text x=\"" << num(left + plot_w) << "\" y=\"" << num(ay + 30)
          << "\" text-anchor=\"end\" fill=\"#555555\">seconds since the card started</text>\n";
    }
    o << "</g>\n";
}

// Each port's marks, sorted by time.
std::array<lane_marks, port_count> marks_by_port(const plot_data& d) {
    // The lists hold pointers into d's vectors, so d must stay alive and unchanged while they are
    // used.
    std::array<lane_marks, port_count> m;
    for (const plot_mark& k : d.marks) {
        // Must precede the cast below, which would turn a negative port into a huge index.
        if (k.port < 0 || k.port > 3) {
            continue;
        }
        auto& lane = m[static_cast<std::size_t>(k.port)];
        (k.what == plot_mark::kind::digit ? lane.digits : lane.commands).push_back(&k);
    }
    for (const frame_mark& f : d.frame_marks) {
        if (f.port >= 0 && f.port <= 3) {
            m[static_cast<std::size_t>(f.port)].frames.push_back(&f);
        }
    }
    for (const burst_mark& b : d.bursts) {
        if (b.port >= 0 && b.port <= 3) {
            m[static_cast<std::size_t>(b.port)].bursts.push_back(&b);
        }
    }
    auto by_time = [](const auto* a, const auto* b) { return a->ms < b->ms; };
    // in_row finds a row's marks by binary search and needs this order. The sort is stable so that
    // marks of the same ms keep the order they were given in, such as two digits.
    for (auto& lane : m) {
        std::stable_sort(lane.commands.begin(), lane.commands.end(), by_time);
        std::stable_sort(lane.digits.begin(), lane.digits.end(), by_time);
        std::stable_sort(lane.frames.begin(), lane.frames.end(), by_time);
        std::stable_sort(lane.bursts.begin(), lane.bursts.end(), by_time);
    }
    return m;
}

}  // namespace

// The order matters: the header needs the row count and the filled legend, and only its return
// value gives lay.top, which the height and the lanes build on. The header gets its own stream
// because the svg tag before it states the height.
std::string render_svg(const plot_data& d) {
    bool cut = false;
    layout lay = rows_of(d, &cut);
    legend l(48);
    fill_legend(l);
    std::ostringstream head;
    lay.top = draw_header(head, d, lay, cut, l);
    const double height = lay.top + static_cast<double>(lay.rows) * row_h + 20;

    std::ostringstream o;
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(page_w) << "\" height=\""
      << num(height) << "\" viewBox=\"0 0 " << num(page_w) << ' ' << num(height)
      << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
      << head.str();
    const std::array<lane_marks, port_count> marks = marks_by_port(d);
    for (std::size_t r = 0; r < lay.rows; ++r) {
        o << "<g class=\"row\" id=\"row-" << r << "\">\n";
        for (int p = 0; p < port_count; ++p) {
            draw_lane(o, d, lay, r, p, marks[static_cast<std::size_t>(p)]);
        }
        draw_axis(o, lay, r, r + 1 == lay.rows);
        o << "</g>\n";
    }
    o << "</svg>\n";
    return o.str();
}

bool write_svg(const std::string& path, const plot_data& d, std::string* error) {
    // The whole picture is built in memory before the file is touched; the result and error text
    // are those of write_file_whole.
    return sys::write_file_whole(path, render_svg(d), error);
}

}  // namespace sim::audio
