// The card's picture drawn from what the card does: a line's incoming call
// rings in bursts, and the picture shows each burst where it happened, with
// the pauses between them empty.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/card/card.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The x and width of every `<rect class="ring"` in lane `lane` of the SVG.
std::vector<std::pair<double, double>> ring_rects(const std::string& svg, const std::string& lane) {
    std::vector<std::pair<double, double>> out;
    const std::size_t from = svg.find("id=\"" + lane + "\"");
    const std::size_t to = svg.find("<g class=\"lane\"", from + 1);
    for (std::size_t at = svg.find("<rect class=\"ring\"", from); at < to;
         at = svg.find("<rect class=\"ring\"", at + 1)) {
        const double x = std::stod(svg.substr(svg.find("x=\"", at) + 3));
        const double w = std::stod(svg.substr(svg.find("width=\"", at) + 7));
        out.push_back({x, w});
    }
    return out;
}

TEST(SimCardPlot, ALinesRingBurstsAreDrawnOneByOne) {
    test_support::temp_dir dir("k716-plot");
    std::atomic<int> presents{0}, stops{0};
    sim::card_config cfg;
    cfg.ring_on_ms = 200;
    cfg.ring_off_ms = 300;
    cfg.audio.plot_path = dir.file("call.svg");
    cfg.log = [&](const std::string& line) {
        if (line.find("IF2 event ring present") != std::string::npos) {
            ++presents;
        }
        if (line.find("IF2 event ring stop") != std::string::npos) {
            ++stops;
        }
    };
    sim::card card(cfg);
    ASSERT_TRUE(card.start());
    ASSERT_TRUE(card.line_ring(2));
    ASSERT_TRUE(card.wait_until([&] { return stops.load() >= 2; }, 30s));
    ASSERT_TRUE(card.line_abandon(2));
    card.stop();

    std::ifstream in(cfg.audio.plot_path);
    std::stringstream svg;
    svg << in.rdbuf();
    const auto bursts = ring_rects(svg.str(), "row-0-IF2");
    ASSERT_EQ(static_cast<int>(bursts.size()), presents.load());
    ASSERT_GE(bursts.size(), 2u);
    for (std::size_t i = 1; i < bursts.size(); ++i) {
        // A pause between each burst and the next.
        EXPECT_GT(bursts[i].first, bursts[i - 1].first + bursts[i - 1].second) << i;
    }
    EXPECT_TRUE(ring_rects(svg.str(), "row-0-IF0").empty());
}

}  // namespace
