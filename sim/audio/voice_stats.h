// How voice crossed the switch, frame by frame: for each pair of ports (a
// talker and a listener), which of the talker's frames the listener heard,
// and when. Every voice record names the frame it was said in, so the card can
// tell, for what a port heard from another:
//   said          the talker's frames from the first to the last one heard,
//                 in each stretch of the call (a stretch ends after a second
//                 in which the listener heard nothing of the talker);
//   heard         frames of the talker played to the listener;
//   lost          said in a stretch and never heard;
//   repeated      heard more than once;
//   out of order  heard after a frame the talker said later;
//   delay         from the frame's own slot to the slot it was heard in (the
//                 lowest and highest: one figure when the delay is steady);
//   longest gap   the longest run of slots, inside a stretch, in which the
//                 listener heard nothing of the talker.
// The card keeps a ledger of the whole run (what dravix-sim prints at the end
// of a recorded run); a scenario's `expect hears ... lossless` judges the
// frames heard since its action with a ledger of its own.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::audio {

struct voice_pair_stats {
    int from = 0, to = 0;
    std::uint64_t said = 0, heard = 0, lost = 0, repeated = 0, out_of_order = 0;
    std::int64_t delay_min = 0, delay_max = 0;  // frames (20 ms each)
    std::uint64_t longest_gap = 0;              // frames
    std::uint64_t stretches = 0;
    bool clean() const { return heard > 0 && lost == 0 && repeated == 0 && out_of_order == 0; }
    bool steady() const { return delay_min == delay_max; }
};

// "IF0 -> IF2: said 1500, heard 1500, lost 0, repeated 0, out of order 0,
// delay 100 ms (steady), longest gap 0 ms"
std::string describe(const voice_pair_stats& s);

// Where a frame went wrong, for the picture.
struct voice_flaw {
    enum class kind { lost, repeated, out_of_order };
    int from = 0, to = 0;
    kind what = kind::lost;
    std::uint64_t slot = 0;    // the slot in which the listener noticed
    std::uint32_t frames = 1;  // lost: how many in a row
};

class voice_ledger {
  public:
    // Slots without the talker's voice after which a new stretch begins.
    static constexpr std::uint64_t stretch_gap = 50;
    // Flaws kept for the picture (the counts go on past it).
    static constexpr std::size_t flaw_limit = 2000;

    // Listener `to` heard, in slot `slot`, frame `frame` said by `from`.
    // Slots come in increasing order per listener.
    void heard(int to, std::uint64_t slot, int from, std::uint32_t frame);

    // The pairs that were heard, talker-major.
    std::vector<voice_pair_stats> pairs() const;
    voice_pair_stats pair(int from, int to) const;
    const std::vector<voice_flaw>& flaws() const { return flaws_; }

  private:
    // Duplicates and late frames are told apart within this many frames
    // below the newest one heard.
    static constexpr std::size_t window = 512;

    struct track {
        voice_pair_stats stats;
        bool any = false;
        std::uint64_t first = 0, newest = 0;  // frames of the current stretch
        std::uint64_t last_slot = 0;
        std::bitset<window> seen;  // frame f at f % window, for f in (newest - window, newest]
    };
    void flaw(const track& t, voice_flaw::kind k, std::uint64_t slot, std::uint32_t n);

    std::array<std::array<track, 4>, 4> tracks_{};  // [from][to]
    std::vector<voice_flaw> flaws_;
};

}  // namespace sim::audio
