// The call's picture, judged from the SVG's structure: self-contained and
// well-formed, a fixed width at any length with time wrapping into rows,
// digits that never overlap, a dBm0 and a delay scale on every lane, ring
// bursts as they happen, whose voice each port hears, lost, repeated and
// dropped frames and the playout's bursts where they happened, the delay of
// the voice heard, the law and tone plan in the title, and notes that do not
// start at the card's first frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/audio/plot.h"
#include "support/svg_read.h"

namespace {

using namespace sim::audio;
using test_support::element;
using test_support::parse;
using test_support::well_formed;
using test_support::with_class;

// The picture's fixed geometry, as documented in plot_layout.h.
constexpr double left = 120, plot_w = 1200, page_w = 1344, digit_slot = 10;

frame_note tone_note(int tone) {
    frame_note n;
    n.tone_bits = static_cast<std::uint8_t>(1u << tone);
    n.generator = static_cast<std::uint8_t>(tone);
    n.heard_db = -13;
    return n;
}

// A call of `seconds` on the card: IF0 off-hook hearing dial tone, then IF1's
// voice; IF1 hearing IF0.
plot_data call_of(int seconds) {
    plot_data d;
    d.title = "call";
    d.lane_names = {"IF0 FXS", "IF1 FXS", "IF2 FXO", "IF3 FXO"};
    const std::size_t frames = static_cast<std::size_t>(seconds) * 50;
    for (std::size_t k = 0; k < frames; ++k) {
        frame_note n0 = k < 100 ? tone_note(1) : frame_note{};
        if (k >= 100) {
            n0.voice_from = 1;
            n0.heard_db = -20;
        }
        d.notes[0].push_back(n0);
        frame_note n1;
        n1.voice_from = k >= 100 ? 0 : -1;
        d.notes[1].push_back(n1);
    }
    d.spans.push_back({0, plot_span::kind::off_hook, 0, frames * 20});
    d.end_ms = frames * 20;
    return d;
}

TEST(AudioPlot, SvgIsSelfContainedXmlWithALanePerPortInEveryRow) {
    plot_data d = call_of(40);
    d.title = "a <call> & more";
    d.notes[1].assign(100, tone_note(4));
    d.spans.push_back({1, plot_span::kind::ringing, 500, 1500});
    d.marks.push_back({0, plot_mark::kind::digit, 700, "3"});
    d.marks.push_back({0, plot_mark::kind::command, 800, "tone start \"dial\" <1>"});
    const std::string svg = render_svg(d);
    std::vector<std::string> names;
    std::string why;
    ASSERT_TRUE(well_formed(svg, &names, &why)) << why;
    EXPECT_EQ(names.front(), "svg");
    for (int r = 0; r < 2; ++r) {
        for (int p = 0; p < 4; ++p) {
            const std::string id = "row-" + std::to_string(r) + "-IF" + std::to_string(p);
            EXPECT_NE(svg.find("id=\"" + id + "\""), std::string::npos) << id;
        }
    }
    for (const char* outside : {"<script", "href", "url(", "<image", "@import"}) {
        EXPECT_EQ(svg.find(outside), std::string::npos) << outside;
    }
    EXPECT_NE(svg.find("#2e9d3a"), std::string::npos);  // dial tone heard on IF0
    EXPECT_NE(svg.find("#9b30b8"), std::string::npos);  // congestion heard on IF1
    EXPECT_NE(svg.find("seconds since the card started"), std::string::npos);
}

// Any length keeps the page's width: time wraps into rows of 30 s at a
// fixed scale, each thing in the row and at the x of its time; a run longer
// than max_plot_rows rows keeps its last rows.
TEST(AudioPlot, FixedWidthAtAnyLengthTimeWrapsIntoRows) {
    struct row {
        int seconds;
        std::size_t rows;
    } rows[] = {{10, 1}, {30, 1}, {31, 2}, {300, 10}, {3000, 100}};
    for (const row& want : rows) {
        const std::vector<element> svg = parse(render_svg(call_of(want.seconds)));
        ASSERT_FALSE(svg.empty());
        EXPECT_EQ(svg[0].num("width"), page_w) << want.seconds;
        std::size_t groups = 0;
        for (const element& e : svg) {
            groups += e.has_class("row") ? 1 : 0;
            // Nothing drawn outside the page.
            if (e.attr.count("x") != 0 && e.name != "text") {
                EXPECT_GE(e.num("x"), 0) << e.name;
                EXPECT_LE(e.num("x") + e.num("width"), page_w) << e.name;
            }
        }
        EXPECT_EQ(groups, want.rows) << want.seconds << " s";
    }
    // IF1's voice starts at 2 s; in a 300 s call the voice heard by IF0 runs
    // through every row, from the plot's left to its right.
    const std::vector<element> svg = parse(render_svg(call_of(300)));
    std::map<std::string, std::pair<double, double>> voice_by_row;  // lane id -> x extent
    for (const element* e : with_class(svg, "hears")) {
        if (!e->in("row-0-IF0") && !e->in("row-5-IF0")) {
            continue;
        }
        const std::string lane = e->in("row-0-IF0") ? "row 0" : "row 5";
        voice_by_row[lane] = {e->num("x"), e->num("x") + e->num("width")};
        EXPECT_EQ(e->title, "hears IF1");
    }
    EXPECT_DOUBLE_EQ(voice_by_row["row 0"].first, left + 2 * 40);  // 40 px per second
    EXPECT_DOUBLE_EQ(voice_by_row["row 0"].second, left + plot_w);
    EXPECT_DOUBLE_EQ(voice_by_row["row 5"].first, left);

    plot_data hours = call_of(10);
    hours.end_ms = 10ull * 3600 * 1000;  // the card served ten hours
    const std::string cut = render_svg(hours);
    const std::vector<element> cut_svg = parse(cut);
    EXPECT_EQ(with_class(cut_svg, "row").size(), max_plot_rows);
    EXPECT_NE(cut.find("only the last 240 rows"), std::string::npos);
}

// However dense, digit labels never overlap one another and stay on the
// page; every digit has a tick at its own time; those that find no room are
// counted, never dropped silently.
TEST(AudioPlot, DigitsNeverOverlap) {
    struct row {
        const char* what;
        std::vector<std::uint64_t> times;
    };
    std::vector<row> rows;
    std::mt19937 rng(5);
    row spread{"40 digits over 300 s", {}};
    for (int i = 0; i < 40; ++i) {
        spread.times.push_back(rng() % 300000);
    }
    rows.push_back(spread);
    row keypad{"16 keys at 40/40 ms, five times, and at a row's end", {}};
    for (int burst = 0; burst < 5; ++burst) {
        for (int k = 0; k < 16; ++k) {
            keypad.times.push_back(static_cast<std::uint64_t>(burst * 47000 + k * 80));
        }
    }
    for (int k = 0; k < 16; ++k) {
        keypad.times.push_back(static_cast<std::uint64_t>(29700 + k * 80));
    }
    rows.push_back(keypad);
    row flood{"2000 digits in one second", {}};
    for (int k = 0; k < 2000; ++k) {
        flood.times.push_back(static_cast<std::uint64_t>(100000 + k / 2));
    }
    rows.push_back(flood);

    for (const row& r : rows) {
        plot_data d = call_of(300);
        const std::string keys = "0123456789*#ABCD";
        for (std::size_t i = 0; i < r.times.size(); ++i) {
            d.marks.push_back(
                {0, plot_mark::kind::digit, r.times[i], std::string(1, keys[i % keys.size()])});
        }
        const std::vector<element> svg = parse(render_svg(d));
        const auto digits = with_class(svg, "digit");
        const auto ticks = with_class(svg, "digit-tick");
        EXPECT_EQ(ticks.size(), r.times.size()) << r.what;
        std::size_t left_out = 0;
        for (const element* e : with_class(svg, "digits-left-out")) {
            left_out += static_cast<std::size_t>(std::stoul(e->text.substr(1)));
        }
        EXPECT_EQ(digits.size() + left_out, r.times.size()) << r.what;
        for (std::size_t a = 0; a < digits.size(); ++a) {
            EXPECT_GE(digits[a]->num("x"), left) << r.what;
            EXPECT_LE(digits[a]->num("x") + digit_slot, page_w) << r.what;
            for (std::size_t b = a + 1; b < digits.size(); ++b) {
                if (digits[a]->within == digits[b]->within &&
                    digits[a]->num("y") == digits[b]->num("y")) {
                    EXPECT_GE(std::abs(digits[a]->num("x") - digits[b]->num("x")),
                              digit_slot - 1e-9)
                        << r.what << ": " << digits[a]->text << " and " << digits[b]->text;
                }
            }
        }
    }
}

// Every lane has its dBm0 scale and its delay scale, labelled.
TEST(AudioPlot, EveryLaneHasADbm0AndADelayScale) {
    const std::vector<element> svg = parse(render_svg(call_of(45)));
    EXPECT_EQ(with_class(svg, "db-scale").size(), 8u);  // 4 lanes in 2 rows
    EXPECT_EQ(with_class(svg, "delay-scale").size(), 8u);
    std::map<std::string, int> labels;
    for (const element& e : svg) {
        if (e.name == "text" && !e.within.empty() &&
            e.within.back().find("-IF") != std::string::npos) {
            ++labels[e.text];
        }
    }
    const struct {
        const char* text;
        int per_lane;
    } wants[] = {{"0", 2},  // 0 dBm0 and 0 ms
                 {"-20", 1}, {"-40", 1}, {"-60", 1},   {"dBm0", 1},
                 {"200", 1}, {"400", 1}, {"delay", 1}, {"ms", 1}};
    for (const auto& w : wants) {
        EXPECT_EQ(labels[w.text], 8 * w.per_lane) << w.text;
    }
}

// A line's ring bursts are drawn one by one, with their pauses empty, under
// the line's ringing state; a phone's ringing is one bar.
TEST(AudioPlot, RingBurstsAsTheyHappen) {
    plot_data d = call_of(40);
    d.spans.push_back({2, plot_span::kind::line_ringing, 1000, 20000});
    for (std::uint64_t at = 1000; at < 20000; at += 6000) {
        d.spans.push_back({2, plot_span::kind::ringing, at, at + 2000});
    }
    d.spans.push_back({1, plot_span::kind::ringing, 3000, 9000});
    const std::vector<element> svg = parse(render_svg(d));
    std::vector<std::pair<double, double>> line_bursts, phone;
    for (const element* e : with_class(svg, "ring")) {
        (e->in("row-0-IF2") ? line_bursts : phone).push_back({e->num("x"), e->num("width")});
    }
    ASSERT_EQ(line_bursts.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(line_bursts[i].first, left + (1 + 6.0 * static_cast<double>(i)) * 40);
        EXPECT_DOUBLE_EQ(line_bursts[i].second, 2 * 40);
    }
    ASSERT_EQ(phone.size(), 1u);
    EXPECT_DOUBLE_EQ(phone[0].second, 6 * 40);
    const auto state = with_class(svg, "line-ringing");
    ASSERT_EQ(state.size(), 1u);
    EXPECT_DOUBLE_EQ(state[0]->num("width"), 19 * 40);
}

// The x at which a mark's path is anchored (its d begins "M x y").
double anchor_x(const element& e) {
    return std::stod(e.attr.at("d").substr(1));
}

// Lost, repeated, out-of-order and dropped frames, and the playout's bursts,
// are marked in the lane of the port that heard them, at their time, naming
// the talker, how many frames and (a burst) what it cost.
TEST(AudioPlot, FrameMarksAndBurstsWhereTheyHappened) {
    plot_data d = call_of(60);
    d.frame_marks.push_back({1, 2500, frame_mark::kind::lost, 0});
    d.frame_marks.push_back({1, 33000, frame_mark::kind::repeated, 0});
    d.frame_marks.push_back({0, 45020, frame_mark::kind::out_of_order, 1});
    d.frame_marks.push_back({0, 12000, frame_mark::kind::dropped, 1, 3});
    d.frame_marks.push_back({1, 14000, frame_mark::kind::lost, 0, 2});
    d.bursts.push_back({0, 11500, 1, 41, 30, 200});
    d.bursts.push_back({1, 50000, 0, 9, 1, 60});
    const std::vector<element> svg = parse(render_svg(d));
    EXPECT_EQ(with_class(svg, "frame-mark").size(), 5u);
    EXPECT_EQ(with_class(svg, "burst").size(), 2u);
    struct want {
        const char* cls;
        const char* lane;
        std::uint64_t ms;
        const char* title;
    } wants[] = {
        {"lost", "row-0-IF1", 2500, "frame from IF0 lost at 2.50 s"},
        {"repeated", "row-1-IF1", 33000, "frame from IF0 repeated at 33.00 s"},
        {"out-of-order", "row-1-IF0", 45020, "frame from IF1 out of order at 45.02 s"},
        {"dropped", "row-0-IF0", 12000, "3 frames from IF1 dropped late at 12.00 s"},
        {"lost", "row-0-IF1", 14000, "2 frames from IF0 lost at 14.00 s"},
        {"burst", "row-0-IF0", 11500,
         "burst of 41 frames from IF1 at 11.50 s: 30 dropped, delay back in 200 ms"},
        {"burst", "row-1-IF1", 50000,
         "burst of 9 frames from IF0 at 50.00 s: 1 dropped, delay back in 60 ms"},
    };
    for (const want& w : wants) {
        const auto marks = with_class(svg, w.cls);
        const auto it = std::find_if(marks.begin(), marks.end(),
                                     [&](const element* e) { return e->title == w.title; });
        ASSERT_NE(it, marks.end()) << w.title;
        EXPECT_TRUE((*it)->in(w.lane)) << w.title;
        const double row_start = w.ms >= 30000 ? 30000 : 0;
        EXPECT_DOUBLE_EQ(anchor_x(**it), left + (static_cast<double>(w.ms) - row_start) / 25)
            << w.title;
    }
    // Each burst's size beside it.
    const auto sizes = with_class(svg, "burst-size");
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[0]->text, "41");
    EXPECT_TRUE(sizes[0]->in("row-0-IF0"));
    EXPECT_EQ(sizes[1]->text, "9");
    // Dropped frames and bursts are explained in the legend, apart from lost.
    const std::string text = render_svg(d);
    for (const char* entry : {">frame lost<", ">frames dropped late", ">playout burst"}) {
        EXPECT_NE(text.find(entry), std::string::npos) << entry;
    }
}

// The delay of the voice heard is traced where voice was heard, one trace per
// run of it, at the height of the highest delay of every 100 ms on the
// lane's delay scale (0 at its bottom line, 400 ms at its top); beyond
// 400 ms the trace stays at the top under a mark telling how high it went.
TEST(AudioPlot, DelayTracedWhereVoiceWasHeardAtItsHeight) {
    const struct {
        std::uint32_t frames;  // the highest delay in each 100 ms, in frames
        double drawn_ms;       // where it is drawn
        const char* over;      // the mark beyond the scale, if any
    } cases[] = {
        {0, 0, nullptr},
        {5, 100, nullptr},
        {10, 200, nullptr},
        {20, 400, nullptr},
        {56, 400, "delay beyond 400 ms, up to 1120 ms, 9.00 s - 10.00 s"},
    };
    // IF0 hears IF1 for one second in every two, from 1 s: case k from
    // 2k + 1 s; in each 100 ms one frame has the case's delay, the others
    // less.
    plot_data d;
    const std::size_t n_cases = std::size(cases);
    for (std::size_t k = 0; k < n_cases; ++k) {
        for (std::uint64_t i = 0; i < 100; ++i) {
            const std::uint64_t slot = k * 100 + i;
            frame_note n;
            if (i >= 50) {
                const std::uint32_t delay = slot % 5 == 2 ? cases[k].frames : cases[k].frames / 2;
                n.voice_from = 1;
                n.voice_frame = static_cast<std::uint32_t>(slot) - delay;
            }
            d.notes[0].push_back(n);
        }
    }
    d.notes[2].assign(d.notes[0].size(), tone_note(1));  // a tone, no voice
    d.end_ms = 30000;
    const std::vector<element> svg = parse(render_svg(d));

    std::vector<double> grid;  // IF0's delay scale, top to bottom
    for (const element* e : with_class(svg, "delay-grid")) {
        if (e->in("row-0-IF0")) {
            grid.push_back(e->num("y1"));
        }
    }
    ASSERT_EQ(grid.size(), 3u);
    std::sort(grid.begin(), grid.end());
    const double y400 = grid.front(), y0 = grid.back();
    ASSERT_LT(y400, y0);

    std::vector<const element*> traces;
    for (const element* e : with_class(svg, "delay")) {
        EXPECT_TRUE(e->in("row-0-IF0")) << "a trace where no voice was heard";
        traces.push_back(e);
    }
    ASSERT_EQ(traces.size(), n_cases);
    const auto over = with_class(svg, "delay-over");
    for (std::size_t k = 0; k < n_cases; ++k) {
        std::istringstream points(traces[k]->attr.at("points"));
        double x_min = 1e9, x_max = -1e9;
        std::string point;
        while (points >> point) {
            const double x = std::stod(point), y = std::stod(point.substr(point.find(',') + 1));
            x_min = std::min(x_min, x);
            x_max = std::max(x_max, x);
            EXPECT_NEAR(y, y0 - cases[k].drawn_ms / 400 * (y0 - y400), 0.05) << cases[k].frames;
        }
        EXPECT_DOUBLE_EQ(x_min, left + (2.0 * static_cast<double>(k) + 1) * 40) << k;
        EXPECT_DOUBLE_EQ(x_max, left + (2.0 * static_cast<double>(k) + 2) * 40) << k;
        const auto mark = std::find_if(over.begin(), over.end(), [&](const element* e) {
            return std::abs(e->num("x") - x_min) < 0.05;
        });
        if (cases[k].over == nullptr) {
            EXPECT_EQ(mark, over.end()) << cases[k].frames;
        } else {
            ASSERT_NE(mark, over.end()) << cases[k].frames;
            EXPECT_EQ((*mark)->title, cases[k].over);
            EXPECT_DOUBLE_EQ((*mark)->num("width"), 40);
        }
    }
    EXPECT_EQ(over.size(), 1u);
}

// The title names the law (when the picture is told it) and the tone plan.
TEST(AudioPlot, TitleNamesTheLawAndTheTonePlan) {
    plot_data d = call_of(5);
    d.title = "dravix-sim: DRAVIX1";
    for (law l : {law::ulaw, law::alaw}) {
        for (const std::string& plan : plan_names()) {
            d.coding = l;
            d.plan = find_plan(plan);
            const std::vector<element> svg = parse(render_svg(d));
            const auto title = with_class(svg, "title");
            ASSERT_EQ(title.size(), 1u);
            EXPECT_EQ(title[0]->text, std::string("dravix-sim: DRAVIX1 \xE2\x80\x94 ") +
                                          (l == law::alaw ? "A-law" : "\xC2\xB5-law") +
                                          ", tone plan " + plan);
        }
    }
    // A picture not told the law names none.
    d.coding.reset();
    d.plan = &default_plan();
    const std::vector<element> svg = parse(render_svg(d));
    const auto title = with_class(svg, "title");
    ASSERT_EQ(title.size(), 1u);
    EXPECT_EQ(title[0]->text, "dravix-sim: DRAVIX1 \xE2\x80\x94 tone plan north-american");
}

// Notes that start later than the card's first frame are drawn at their own
// time, and the picture starts at the row of the first thing in it.
TEST(AudioPlot, NotesFromALaterFrameAreDrawnAtTheirTime) {
    plot_data d;
    d.notes[0].assign(100, tone_note(2));  // busy heard from 95 s to 97 s
    d.first_frame[0] = 95 * 50;
    d.notes[1].assign(50, tone_note(3));  // ring-back from 125 s
    d.first_frame[1] = 125 * 50;
    d.end_ms = 130000;
    const std::vector<element> svg = parse(render_svg(d));
    EXPECT_EQ(with_class(svg, "row").size(), 2u);  // 90-120 s and 120-150 s
    const auto tones = with_class(svg, "tone");
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_TRUE(tones[0]->in("row-0-IF0"));
    EXPECT_DOUBLE_EQ(tones[0]->num("x"), left + 5 * 40);
    EXPECT_DOUBLE_EQ(tones[0]->num("width"), 2 * 40);
    EXPECT_TRUE(tones[1]->in("row-1-IF1"));
    EXPECT_DOUBLE_EQ(tones[1]->num("x"), left + 5 * 40);
    const auto starts = with_class(svg, "row-start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]->text, "1:30");
    EXPECT_EQ(starts[1]->text, "2:00");
}

// Data no card would produce still gives a picture, and a bounded one.
TEST(AudioPlot, OddDataIsDrawnWithinBounds) {
    plot_data d;
    frame_note odd;
    odd.generator = 200;
    odd.tone_bits = 0xff;
    odd.voice_from = 100;
    odd.heard_db = 127;
    d.notes[2].assign(10, odd);
    d.first_frame[2] = ~std::uint64_t{0} - 3;
    d.spans.push_back({7, plot_span::kind::ringing, 5, 1});
    d.marks.push_back({-1, plot_mark::kind::digit, 0, "\x01<"});
    d.frame_marks.push_back({9, ~std::uint64_t{0}, frame_mark::kind::lost, 77});
    d.bursts.push_back({-4, ~std::uint64_t{0} - 1, 12, 5, 9, 1});
    d.end_ms = ~std::uint64_t{0};
    d.seconds_per_row = 0;
    d.plan = nullptr;
    const std::string svg = render_svg(d);
    std::vector<std::string> names;
    std::string why;
    EXPECT_TRUE(well_formed(svg, &names, &why)) << why;
    EXPECT_LE(with_class(parse(svg), "row").size(), max_plot_rows);
}

}  // namespace
