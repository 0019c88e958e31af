// How voice crossed the switch, frame by frame: for each pair of ports (a
// talker and a listener), which of the talker's frames the listener heard,
// and when. Every voice record names the frame it was said in, so the card can
// tell, for what a port heard from another:
//   said          the talker's frames from the first to the last one heard,
//                 in each stretch of the call (a stretch ends after a second
//                 in which the listener heard nothing of the talker);
//   heard         frames of the talker played to the listener;
//   lost          said in a stretch, never sent back by the program and never
//                 heard;
//   dropped late  said in a stretch, sent back, and dropped by the card's
//                 playout to keep its delay short (playout.h); frames dropped
//                 as a stream joins at its newest are before its stretch;
//   repeated      heard more than once;
//   out of order  heard after a frame the talker said later;
//   delay         from the frame's own slot to the slot it was heard in: the
//                 lowest and highest, the median and the 99th percentile;
//   bursts        the playout's bursts (frames that came at once, beyond what
//                 the delay needs): how many, the frames they cost, and the
//                 longest time the delay took to come back after one;
//   longest gap   the longest run of slots, inside a stretch, in which the
//                 listener heard nothing of the talker.
// The card keeps a ledger of the whole run (what dravix-sim prints at the end
// of a recorded run); a scenario's `expect hears ... lossless` judges the
// frames heard since its action with a ledger of its own.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/sys/ports.h"

namespace sim::audio {

// How many heard frames had each delay, in frames (the last bin holds every
// longer one).
struct delay_histogram {
    static constexpr std::size_t bins = 256;
    std::array<std::uint64_t, bins> count{};
    std::uint64_t total = 0;
    void add(std::int64_t frames);
    // The delay (frames) that `share` (0..1) of the frames heard did not exceed.
    std::int64_t quantile(double share) const;
};

struct voice_pair_stats {
    int from = 0, to = 0;
    std::uint64_t said = 0, heard = 0, lost = 0, repeated = 0, out_of_order = 0;
    std::uint64_t dropped_late = 0;
    std::int64_t delay_min = 0, delay_max = 0;  // frames (20 ms each)
    std::int64_t delay_median = 0, delay_p99 = 0;
    std::uint64_t longest_gap = 0;  // frames
    std::uint64_t stretches = 0;
    std::uint64_t bursts = 0;               // the playout's bursts in what was heard
    std::uint64_t longest_recovery_ms = 0;  // after a burst, until the delay was back
    // Nothing lost, repeated or out of order (frames dropped late were sent
    // back, and are the card's own doing).
    bool clean() const { return heard > 0 && lost == 0 && repeated == 0 && out_of_order == 0; }
    // Clean, and nothing dropped either.
    bool lossless() const { return clean() && dropped_late == 0; }
    bool steady() const { return delay_min == delay_max; }
};

// "IF0 -> IF2: said 1500, heard 1500, lost 0, dropped late 0, repeated 0,
// out of order 0, delay 40-60 ms (median 40, p99 60), bursts 0, longest gap 0 ms"
// (bursts with the frames they cost and the longest time the delay took to
// come back: "bursts 1 (41 frames dropped, delay back in 200 ms)").
std::string describe(const voice_pair_stats& s);

// Where a frame went wrong, for the picture.
struct voice_flaw {
    enum class kind { lost, repeated, out_of_order, dropped };
    int from = 0, to = 0;
    kind what = kind::lost;
    std::uint64_t slot = 0;    // the slot in which the listener noticed
    std::uint32_t frames = 1;  // lost, dropped: how many in a row
};

// A burst of the playout, as the ledger keeps it.
struct voice_burst {
    int from = 0, to = 0;
    std::uint64_t slot = 0;  // where it began
    std::uint64_t size = 0, dropped = 0, recovery_ms = 0;
};

class voice_ledger {
  public:
    // Slots without the talker's voice after which a new stretch begins.
    static constexpr std::uint64_t stretch_gap = 50;
    // Flaws kept for the picture (the counts go on past it).
    static constexpr std::size_t flaw_limit = 2000;

    // Bursts kept for the picture and the reports (the counts go on past it).
    static constexpr std::size_t burst_limit = 2000;

    // Listener `to` heard, in slot `slot`, frame `frame` said by `from`.
    // Slots come in increasing order per listener.
    void heard(int to, std::uint64_t slot, int from, std::uint32_t frame);
    // `n` frames of `from` that would have reached `to` were dropped by its
    // playout to keep the delay short; told in slot `slot` before what plays
    // in it, and in the order they came (older than anything heard later).
    void dropped(int to, std::uint64_t slot, int from, std::uint32_t n);
    // Frame `frame` of `from` was dropped by the card before the program took
    // it (the receive queue keeping the delay short): a gap it leaves in what
    // any listener hears is dropped late, not lost. Told in the order the
    // frames were said, before a listener could hear a later frame.
    void dropped_at_source(int from, std::uint32_t frame);
    // A burst of `to`'s playout, of `from`'s frames, has ended.
    void burst(int to, int from, std::uint64_t slot, std::uint64_t size, std::uint64_t dropped,
               std::uint64_t recovery_ms);

    // The pairs that were heard, talker-major.
    std::vector<voice_pair_stats> pairs() const;
    voice_pair_stats pair(int from, int to) const;
    const std::vector<voice_flaw>& flaws() const { return flaws_; }
    const std::vector<voice_burst>& bursts() const { return bursts_; }
    // The talker's frames dropped at the source, oldest first.
    const std::deque<std::uint32_t>& source_dropped(int from) const {
        return source_[static_cast<std::size_t>(from)];
    }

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
        std::uint64_t unplaced_drops = 0;  // dropped, not yet matched to the gap they leave
        delay_histogram delays;
    };
    void flaw(const track& t, voice_flaw::kind k, std::uint64_t slot, std::uint32_t n);

    // Frames in (after, before) dropped at the source, of talker `from`.
    std::uint64_t source_drops(int from, std::uint64_t after, std::uint64_t before) const;

    // Source drops kept per talker (older ones fall out of every gap).
    static constexpr std::size_t source_limit = 4096;

    std::array<std::array<track, port_count>, port_count> tracks_{};  // [from][to]
    std::array<std::deque<std::uint32_t>, port_count> source_{};      // frames dropped, increasing
    std::vector<voice_flaw> flaws_;
    std::vector<voice_burst> bursts_;
};

}  // namespace sim::audio
