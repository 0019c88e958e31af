#include "sim/audio/plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim::audio {

namespace {

constexpr double left = 110, right_margin = 20, top = 70, lane_h = 120, lane_gap = 16;
constexpr const char* tone_colour[tone_count] = {"#000000", "#2e9d3a", "#d62728", "#1f63c6",
                                                 "#9b30b8"};
constexpr const char* tone_label[tone_count] = {"", "dial", "busy", "ring-back", "congestion"};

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
                if (static_cast<unsigned char>(c) >= 0x20) {
                    o += c;
                }
        }
    }
    return o;
}

std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof(b), "%.1f", v);
    return b;
}

const char* span_colour(plot_span::kind k) {
    switch (k) {
        case plot_span::kind::off_hook:
            return "#8fb3d9";
        case plot_span::kind::ringing:
            return "#f2a33a";
        case plot_span::kind::line_ringing:
            return "#f2a33a";
        case plot_span::kind::line_connected:
            return "#8fb3d9";
        case plot_span::kind::line_disconnected:
            return "#b0b0b0";
    }
    return "#cccccc";
}

// The tone a frame is heard to carry: the generator's when its frequencies
// are heard (plans may share frequencies between tones), otherwise the first
// plan tone whose frequencies are heard.
int heard_tone(const frame_note& n) {
    if (n.generator > 0 && (n.tone_bits & (1u << n.generator)) != 0) {
        return n.generator;
    }
    for (int t = 1; t < tone_count; ++t) {
        if ((n.tone_bits & (1u << t)) != 0) {
            return t;
        }
    }
    return 0;
}

}  // namespace

std::string render_svg(const plot_data& d) {
    std::uint64_t end_ms = d.end_ms;
    for (const auto& n : d.notes) {
        end_ms = std::max<std::uint64_t>(end_ms, n.size() * frame_ms);
    }
    const double seconds = std::max(1.0, static_cast<double>(end_ms) / 1000.0);
    const double px_per_s = std::clamp(1600.0 / seconds, 20.0, 200.0);
    const double plot_w = seconds * px_per_s;
    const double width = left + plot_w + right_margin;
    const double height = top + 4 * (lane_h + lane_gap) + 40;
    auto x_of = [&](double ms) { return left + ms / 1000.0 * px_per_s; };

    std::ostringstream o;
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(width) << "\" height=\""
      << num(height) << "\" viewBox=\"0 0 " << num(width) << ' ' << num(height)
      << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
      << "<text x=\"10\" y=\"18\" font-size=\"14\" font-weight=\"bold\">" << esc(d.title)
      << "</text>\n";

    // Legend.
    double lx = 10;
    auto legend_box = [&](const char* colour, const std::string& text) {
        o << "<rect x=\"" << num(lx) << "\" y=\"30\" width=\"14\" height=\"10\" fill=\"" << colour
          << "\"/><text x=\"" << num(lx + 18) << "\" y=\"39\">" << esc(text) << "</text>\n";
        lx += 26 + 6.5 * static_cast<double>(text.size());
    };
    auto legend_line = [&](const char* colour, const std::string& text, const char* dash) {
        o << "<line x1=\"" << num(lx) << "\" y1=\"35\" x2=\"" << num(lx + 14)
          << "\" y2=\"35\" stroke=\"" << colour << "\" stroke-width=\"2\"" << dash << "/><text x=\""
          << num(lx + 18) << "\" y=\"39\">" << esc(text) << "</text>\n";
        lx += 26 + 6.5 * static_cast<double>(text.size());
    };
    legend_box("#8fb3d9", "off-hook / line connected");
    legend_box("#f2a33a", "ringing");
    legend_box("#b0b0b0", "line disconnected");
    for (int t = 1; t < tone_count; ++t) {
        legend_box(tone_colour[t], std::string(tone_label[t]) + " tone heard");
    }
    legend_line("#1f63c6", "level heard", "");
    legend_line("#e07b00", "level said", " stroke-dasharray=\"4 2\"");
    legend_line("#444444", "command", "");
    o << "<text x=\"10\" y=\"56\" fill=\"#555555\">tone plan " << esc(d.plan->name)
      << "; levels from -60 to 0 dBm0; digits as heard by the card's DTMF detector</text>\n";

    for (int p = 0; p < 4; ++p) {
        const double y0 = top + p * (lane_h + lane_gap);
        const auto& notes = d.notes[static_cast<std::size_t>(p)];
        o << "<g id=\"lane-IF" << p << "\" class=\"lane\">\n";
        o << "<rect x=\"" << num(left) << "\" y=\"" << num(y0) << "\" width=\"" << num(plot_w)
          << "\" height=\"" << num(lane_h) << "\" fill=\"#f7f7f7\" stroke=\"#cccccc\"/>\n";
        o << "<text x=\"10\" y=\"" << num(y0 + 16) << "\" font-size=\"13\" font-weight=\"bold\">"
          << esc(d.lane_names[static_cast<std::size_t>(p)]) << "</text>\n";
        o << "<text x=\"10\" y=\"" << num(y0 + 34) << "\" fill=\"#555555\">state</text>"
          << "<text x=\"10\" y=\"" << num(y0 + 50) << "\" fill=\"#555555\">tone heard</text>"
          << "<text x=\"10\" y=\"" << num(y0 + 80) << "\" fill=\"#555555\">levels</text>\n";
        // State: hook / line (row 1), ringing (row 2).
        for (const plot_span& s : d.spans) {
            if (s.port != p) {
                continue;
            }
            const bool ring_row = s.what == plot_span::kind::ringing;
            const double y = y0 + (ring_row ? 38 : 24);
            const double h = ring_row ? 5 : 12;
            const double x1 = x_of(static_cast<double>(s.from_ms));
            const double x2 = x_of(static_cast<double>(std::max(s.to_ms, s.from_ms)));
            o << "<rect x=\"" << num(x1) << "\" y=\"" << num(y) << "\" width=\""
              << num(std::max(1.0, x2 - x1)) << "\" height=\"" << num(h) << "\" fill=\""
              << span_colour(s.what) << "\"/>\n";
        }
        // Tone heard: runs of frames with the same tone.
        for (std::size_t i = 0; i < notes.size();) {
            const int t = heard_tone(notes[i]);
            std::size_t j = i + 1;
            while (j < notes.size() && heard_tone(notes[j]) == t) {
                ++j;
            }
            if (t > 0) {
                const double x1 = x_of(static_cast<double>(i * frame_ms));
                const double x2 = x_of(static_cast<double>(j * frame_ms));
                o << "<rect x=\"" << num(x1) << "\" y=\"" << num(y0 + 44) << "\" width=\""
                  << num(std::max(0.5, x2 - x1)) << "\" height=\"10\" fill=\"" << tone_colour[t]
                  << "\"><title>" << tone_label[t] << "</title></rect>\n";
            }
            i = j;
        }
        // Levels: the loudest of every 100 ms, -60..0 dBm0 over 50 px.
        const double ly0 = y0 + 60, lh = 50;
        auto level_line = [&](bool heard, const char* colour, const char* dash) {
            o << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"1.2\"" << dash
              << " points=\"";
            for (std::size_t i = 0; i < notes.size(); i += 5) {
                int db = -99;
                for (std::size_t k = i; k < std::min(notes.size(), i + 5); ++k) {
                    db = std::max<int>(db, heard ? notes[k].heard_db : notes[k].said_db);
                }
                const double v = std::clamp((db + 60) / 60.0, 0.0, 1.0);
                o << num(x_of(static_cast<double>(i * frame_ms))) << ',' << num(ly0 + lh - v * lh)
                  << ' ';
            }
            o << "\"/>\n";
        };
        o << "<line x1=\"" << num(left) << "\" y1=\"" << num(ly0 + lh) << "\" x2=\""
          << num(left + plot_w) << "\" y2=\"" << num(ly0 + lh) << "\" stroke=\"#dddddd\"/>\n";
        level_line(true, "#1f63c6", "");
        level_line(false, "#e07b00", " stroke-dasharray=\"4 2\"");
        // Commands and digits.
        for (const plot_mark& m : d.marks) {
            if (m.port != p) {
                continue;
            }
            const double x = x_of(static_cast<double>(m.ms));
            if (m.what == plot_mark::kind::command) {
                o << "<line x1=\"" << num(x) << "\" y1=\"" << num(y0) << "\" x2=\"" << num(x)
                  << "\" y2=\"" << num(y0 + 8) << "\" stroke=\"#444444\" stroke-width=\"1\"><title>"
                  << esc(m.label) << "</title></line>\n";
            } else {
                o << "<text x=\"" << num(x) << "\" y=\"" << num(y0 + 72)
                  << "\" font-size=\"13\" font-weight=\"bold\" fill=\"#000000\">" << esc(m.label)
                  << "</text>\n";
            }
        }
        o << "</g>\n";
    }

    // Time axis.
    const double ay = top + 4 * (lane_h + lane_gap);
    o << "<line x1=\"" << num(left) << "\" y1=\"" << num(ay) << "\" x2=\"" << num(left + plot_w)
      << "\" y2=\"" << num(ay) << "\" stroke=\"#000000\"/>\n";
    double step = 1;
    for (double s : {1.0, 2.0, 5.0, 10.0, 30.0, 60.0}) {
        step = s;
        if (s * px_per_s >= 40) {
            break;
        }
    }
    for (double s = 0; s <= seconds + 1e-9; s += step) {
        const double x = x_of(s * 1000);
        o << "<line x1=\"" << num(x) << "\" y1=\"" << num(ay) << "\" x2=\"" << num(x) << "\" y2=\""
          << num(ay + 5) << "\" stroke=\"#000000\"/><text x=\"" << num(x) << "\" y=\""
          << num(ay + 17) << "\" text-anchor=\"middle\">" << static_cast<int>(s) << "</text>\n";
    }
    o << "<text x=\"" << num(left + plot_w / 2) << "\" y=\"" << num(ay + 32)
      << "\" text-anchor=\"middle\">seconds since the card started</text>\n";
    o << "</svg>\n";
    return o.str();
}

bool write_svg(const std::string& path, const plot_data& d, std::string* error) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            if (error) {
                *error = path + ": " + std::strerror(errno);
            }
            return false;
        }
        out << render_svg(d);
        if (!out.flush()) {
            if (error) {
                *error = path + ": write failed";
            }
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        if (error) {
            *error = path + ": " + std::strerror(errno);
        }
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace sim::audio
