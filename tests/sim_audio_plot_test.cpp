// The picture the card's audio draws of a call whose voice comes back in a
// burst: the ledger's bursts and dropped frames are marked in the listener's
// lane where they happened, and the delay of the voice heard is traced.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/audio/card_audio.h"
#include "support/temp_dir.h"

namespace {

using namespace sim::audio;

// The SVG text of lane `lane` ("row-0-IF1").
std::string lane_of(const std::string& svg, const std::string& lane) {
    const std::size_t from = svg.find("id=\"" + lane + "\"");
    if (from == std::string::npos) {
        return {};
    }
    return svg.substr(from, svg.find("<g class=\"lane\"", from + 1) - from);
}

// The titles of the elements of class `cls` in `text`, in order.
std::vector<std::string> titles(const std::string& text, const std::string& cls) {
    std::vector<std::string> out;
    for (std::size_t at = text.find("class=\"" + cls + "\""); at != std::string::npos;
         at = text.find("class=\"" + cls + "\"", at + 1)) {
        const std::size_t t = text.find("<title>", at) + 7;
        out.push_back(text.substr(t, text.find("</title>", t) - t));
    }
    return out;
}

// The time in a title's "at 1.62 s".
double seconds_in(const std::string& title) {
    return std::stod(title.substr(title.find(" at ") + 4));
}

TEST(AudioCardPlot, ABurstAndItsDropsAreMarkedWhereTheyHappened) {
    test_support::temp_dir dir("k716-plot");
    audio_config cfg;
    cfg.plot_path = dir.file("call.svg");
    cfg.clock_thread = false;
    card_audio audio(cfg);
    std::atomic<std::uint64_t> clock{0};
    ASSERT_TRUE(audio.start([&] { return clock.load(); }, [](const said_frames&) {}));
    audio.set_talking(0, true);
    // IF0's voice goes to IF1 frame by frame, except that from 1 s to 1.6 s
    // it is held back and then comes all at once: a burst beyond what the
    // playout keeps.
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> held;
    for (std::uint64_t t = 0; t <= 3000; t += frame_ms) {
        clock = t;
        audio.advance();
        std::vector<std::uint8_t> samples(frame_samples);
        const std::uint32_t f = audio.said_frame(0, samples.data());
        if (t >= 1000 && t < 1600) {
            held.emplace_back(f, std::move(samples));
            continue;
        }
        for (const auto& [frame, s] : held) {
            audio.transmitted(1, 0, frame, s.data());
        }
        held.clear();
        audio.transmitted(1, 0, f, samples.data());
    }
    audio.stop();
    const voice_pair_stats s = audio.voice_report().at(0);
    ASSERT_EQ(s.from, 0);
    ASSERT_EQ(s.to, 1);
    ASSERT_EQ(s.bursts, 1u);
    ASSERT_GT(s.dropped_late, 0u);
    EXPECT_EQ(s.lost, 0u);

    std::ifstream in(cfg.plot_path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string svg = text.str();
    const std::string if1 = lane_of(svg, "row-0-IF1");
    ASSERT_FALSE(if1.empty());

    const auto bursts = titles(if1, "burst");
    ASSERT_EQ(bursts.size(), 1u);
    EXPECT_EQ(bursts[0].rfind("burst of ", 0), 0u) << bursts[0];
    EXPECT_NE(bursts[0].find(" from IF0 at "), std::string::npos) << bursts[0];
    EXPECT_GE(seconds_in(bursts[0]), 1.6) << bursts[0];
    EXPECT_LE(seconds_in(bursts[0]), 1.7) << bursts[0];
    // "...: 30 dropped, delay back in 20 ms"
    const std::uint64_t cost = std::stoull(bursts[0].substr(bursts[0].find(": ") + 2));
    EXPECT_GT(cost, 0u) << bursts[0];

    // Every frame dropped is marked as dropped where its gap was heard; the
    // burst's cost among them, after it came and before the delay was back
    // (the playout may later drop a spare frame of its own).
    std::uint64_t marked = 0, by_burst = 0;
    for (const std::string& t : titles(if1, "frame-mark dropped")) {
        EXPECT_NE(t.find(" from IF0 dropped late at "), std::string::npos) << t;
        EXPECT_GE(seconds_in(t), seconds_in(bursts[0])) << t;
        const std::uint64_t n = t.rfind("frame ", 0) == 0 ? 1 : std::stoull(t);
        marked += n;
        by_burst += seconds_in(t) < 2.0 ? n : 0;
    }
    EXPECT_EQ(marked, s.dropped_late);
    EXPECT_EQ(by_burst, cost);
    EXPECT_TRUE(titles(svg, "frame-mark lost").empty());

    // The delay is traced where voice was heard: IF1, and no other port.
    EXPECT_NE(if1.find("class=\"delay\""), std::string::npos);
    for (const char* lane : {"row-0-IF0", "row-0-IF2", "row-0-IF3"}) {
        EXPECT_EQ(lane_of(svg, lane).find("class=\"delay\""), std::string::npos) << lane;
    }
}

}  // namespace
