// The card's playout (sim/audio/playout.h) and the voice ledger's reading of
// it (voice_stats.h): a short delay that grows on an underrun and shrinks after
// a quiet spell, a backlog dropped, and every drop told in the order the
// frames came, so that a ledger names it dropped and never lost.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sim/audio/playout.h"
#include "sim/audio/voice_stats.h"

namespace {

using sim::audio::frame_ms;
using sim::audio::playout_buffer;
using sim::audio::playout_config;
using sim::audio::playout_frame;
using sim::audio::voice_ledger;

// Frames said by IF1 (one a slot), sent back by the program `late_ms` after
// the end of their slot, except where a stall holds them back; heard by IF0.
struct run {
    playout_buffer buffer;
    voice_ledger ledger;
    std::vector<std::int64_t> delays;  // per slot played: slot - frame
    std::vector<std::uint32_t> played;
    std::uint64_t drops = 0, underruns = 0;
    std::vector<sim::audio::playout_burst> bursts;
    std::size_t most_waiting = 0;

    explicit run(playout_config c = {}) : buffer(c) {}

    void send(std::uint32_t frame, std::uint64_t arrival_ms, int level = -20, bool key = false) {
        playout_frame f;
        f.from = 1;
        f.frame = frame;
        f.arrival_ms = arrival_ms;
        f.level_db = level;
        f.key = key;
        buffer.push(f);
        most_waiting = std::max(most_waiting, buffer.depth());
    }
    void take(std::uint64_t slot) {
        const auto& s = buffer.take(slot);
        if (s.dropped[1] > 0) {
            drops += s.dropped[1];
            ledger.dropped(0, slot, 1, s.dropped[1]);
        }
        if (s.frame != nullptr) {
            played.push_back(s.frame->frame);
            delays.push_back(static_cast<std::int64_t>(slot) - s.frame->frame);
            ledger.heard(0, slot, 1, s.frame->frame);
        }
        underruns += s.underrun ? 1 : 0;
        bursts.insert(bursts.end(), s.bursts.begin(), s.bursts.end());
    }
    // Slots [from, to): frame k said in slot k comes back at the end of its
    // slot plus `late_ms`, unless it is held until `stall_until_ms`.
    void talk(std::uint32_t from, std::uint32_t to, std::uint64_t late_ms,
              std::uint64_t stall_from_ms = 0, std::uint64_t stall_until_ms = 0) {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> due;  // arrival, frame
        for (std::uint32_t k = from; k < to; ++k) {
            std::uint64_t at = (k + 1) * frame_ms + late_ms;
            if (at >= stall_from_ms && at < stall_until_ms) {
                at = stall_until_ms;
            }
            due.emplace_back(at, k);
        }
        std::size_t next = 0;
        for (std::uint64_t slot = from; slot < to + 40; ++slot) {
            // Everything that arrives before this slot's rendering (a slot is
            // rendered two slots later: hear_lag) is pushed first.
            while (next < due.size() && due[next].first <= (slot + 1) * frame_ms) {
                send(due[next].second, due[next].first);
                ++next;
            }
            take(slot);
        }
    }
    sim::audio::voice_pair_stats stats() const { return ledger.pair(1, 0); }
    std::int64_t delay_at_end() const { return delays.empty() ? -1 : delays.back(); }
};

TEST(Playout, ASteadyStreamPlaysAtTheFloorAndShrinksToIt) {
    struct row {
        const char* what;
        std::uint64_t late_ms;
        std::int64_t delay;  // frames, once settled
    } rows[] = {
        {"sent back at once", 1, 1},      // in time for the next slot's fetch
        {"sent back 15 ms late", 15, 2},  // after it: the slot after
        {"sent back 30 ms late", 30, 3},  // one slot more
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        run t;
        t.talk(0, 500, r.late_ms);
        const auto s = t.stats();
        EXPECT_EQ(s.heard + s.dropped_late, 500u);
        EXPECT_LE(s.dropped_late, 1u) << "the start's spare frame, once";
        EXPECT_EQ(s.lost, 0u);
        EXPECT_EQ(s.repeated + s.out_of_order, 0u);
        EXPECT_EQ(t.delay_at_end(), r.delay);
        EXPECT_LE(s.delay_median, r.delay + 1);  // it starts a frame deeper
        EXPECT_EQ(t.buffer.gaps(), 0u);
    }
}

TEST(Playout, AnUnderrunGrowsTheDelayAndAQuietSpellTakesItBack) {
    run t;
    // A frame comes 50 ms late: a gap, and the stream is two frames later.
    t.talk(0, 100, 1);
    const std::int64_t before = t.delays.back();
    for (std::uint32_t k = 100; k < 103; ++k) {
        t.send(k, (k + 1) * frame_ms + 1);
    }
    t.send(103, 104 * frame_ms + 50);
    for (std::uint64_t slot = 100; slot < 105; ++slot) {
        t.take(slot);
    }
    EXPECT_GE(t.underruns, 1u);
    // Frames in time again, each sent back just after its slot.
    for (std::uint64_t slot = 105; slot < 305; ++slot) {
        const auto k = static_cast<std::uint32_t>(slot - 1);
        t.send(k, slot * frame_ms + 1);
        t.take(slot);
    }
    EXPECT_EQ(t.delays.back(), before) << "quiet spells took the delay back to where it was";
    const auto s = t.stats();
    EXPECT_EQ(s.lost, 0u) << "frames dropped to shrink are dropped, not lost";
    EXPECT_EQ(s.dropped_late, t.drops);
    EXPECT_GE(s.dropped_late, 1u);
    EXPECT_EQ(s.repeated + s.out_of_order, 0u);
}

TEST(Playout, ABacklogIsDroppedAndTheDelayComesBackQuickly) {
    struct row {
        const char* what;
        std::uint64_t stall_from_ms, stall_until_ms;
        bool new_stretch;  // the stall was long enough (1 s) to end the talker's stretch
    } rows[] = {
        {"a backlog at the start of a stream (the answer)", 0, 1020, true},
        {"a 120 ms stall mid-call", 2000, 2120, false},
        {"a 500 ms stall mid-call", 2000, 2500, false},
        {"a 1 s stall mid-call", 2000, 3000, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        run t;
        t.talk(0, 400, 1, r.stall_from_ms, r.stall_until_ms);
        EXPECT_LE(t.most_waiting, t.buffer.config().limit);
        ASSERT_FALSE(t.bursts.empty());
        const auto& b = t.bursts.front();
        EXPECT_EQ(b.from, 1);
        EXPECT_GE(b.dropped, 1u);
        EXPECT_LE(b.recovery_ms, 1000u) << "the delay is back within a second";
        EXPECT_LE(t.delay_at_end(), 3);
        const auto s = t.stats();
        EXPECT_EQ(s.lost, 0u);
        EXPECT_EQ(s.repeated + s.out_of_order, 0u) << "drops are told in the order frames came";
        EXPECT_EQ(s.said, s.heard + s.dropped_late);
        if (r.new_stretch) {
            EXPECT_LT(s.dropped_late, t.drops)
                << "what a stream drops as it joins is before its stretch";
        }
    }
}

TEST(Playout, NeverHoldsMoreThanItsLimit) {
    // A program that sends far faster than the clock.
    run t;
    for (std::uint32_t k = 0; k < 1000; ++k) {
        t.send(k, 100);
    }
    EXPECT_EQ(t.buffer.depth(), t.buffer.config().limit);
    EXPECT_EQ(t.buffer.dropped(), 1000u - t.buffer.config().limit);
    for (std::uint64_t slot = 6; slot < 30; ++slot) {
        t.take(slot);
    }
    EXPECT_EQ(t.drops + t.played.size(), 1000u) << "every frame is played or told dropped";
    EXPECT_TRUE(std::is_sorted(t.played.begin(), t.played.end()));
}

TEST(Playout, AnEndedStreamIsHeldAgain) {
    playout_config c;
    run t(c);
    t.talk(0, 50, 1);
    ASSERT_FALSE(t.buffer.playing()) << "nothing came for end_after slots";
    EXPECT_EQ(t.buffer.gaps(), 0u) << "the end of a stream is no underrun";
    // A new stream's first frame waits start_hold slots after the one it came
    // in (it came after that slot's fetch).
    t.send(500, 501 * frame_ms + c.fetch_ms + 1);
    t.take(501 + c.start_hold);
    EXPECT_EQ(t.played.back(), 49u);
    t.take(502 + c.start_hold);
    EXPECT_EQ(t.played.back(), 500u);
}

// A drop takes frames that carry nothing first (quiet, after a quiet frame),
// the quietest of them first; any others only once it has waited its
// patience, the quietest first, but never a frame a key sounded in; never
// more than asked.
TEST(Playout, ADropTakesFramesThatCarryNothing) {
    struct choice {
        std::vector<int> levels;
        int before;
        std::size_t n;
        bool any;
        std::vector<std::size_t> dropped;
        std::vector<bool> keys = {};  // frames a key sounded in
    };
    const int key = -7, word = -20, hush = -60, zero = -99, shout = -3;
    const choice cases[] = {
        {{hush, hush, key, key}, hush, 2, false, {0, 1}},    // a pause goes, oldest first
        {{hush, hush, key, key}, key, 2, false, {1}},        // its first frame parts the keys
        {{key, hush, key, hush}, key, 2, false, {}},         // every pause one frame long
        {{word, word, word}, word, 1, false, {}},            // a word waits
        {{word, -25, word}, word, 1, true, {1}},             // ... then its quietest goes
        {{zero, hush, zero, hush}, zero, 2, false, {0, 2}},  // the quietest pause first
        {{hush, hush, hush}, hush, 5, false, {0, 1, 2}},     // no more than wait
        {{}, hush, 1, true, {}},
        // Loud speech around a key: its tone is the quietest, yet it stays.
        {{shout, key, key, shout}, shout, 1, true, {0}, {false, true, true, false}},
        {{key, key}, shout, 1, true, {}, {true, true}},   // only keys: nothing goes
        {{shout, key, key, shout}, shout, 1, true, {1}},  // unmarked, a key's frame went
    };
    for (const choice& c : cases) {
        EXPECT_EQ(sim::audio::drop_choice(c.levels, c.before, c.n, -40, c.any, c.keys), c.dropped)
            << testing::PrintToString(c.levels) << " after " << c.before << ", " << c.n
            << (c.any ? " any" : "");
    }
}

// Shrinking the delay under a stream of keys (40 ms of tone, 40 ms of pause)
// takes the second frame of a pause, never a key's; under one long word it
// waits its patience before it takes the quietest frame; in loud speech
// around keys it then takes speech, never a key's quieter tone.
TEST(Playout, AShrinkSparesKeys) {
    struct shape {
        const char* what;
        int (*level)(std::uint32_t);
        std::uint64_t first_drop_after;        // slots of spare frames, at the latest
        bool (*key)(std::uint32_t) = nullptr;  // frames a key sounded in
    };
    const playout_config c;
    const shape shapes[] = {
        {"keys", [](std::uint32_t k) { return k % 4 < 2 ? -7 : -99; }, c.shrink_after + 4},
        {"a word", [](std::uint32_t k) { return k == 90 ? -30 : -20; },
         c.shrink_after + c.patience},
        {"keys in loud speech", [](std::uint32_t k) { return k % 8 != 0 ? -7 : -3; },
         c.shrink_after + c.patience + 8, [](std::uint32_t k) { return k % 8 != 0; }},
    };
    for (const shape& sh : shapes) {
        SCOPED_TRACE(sh.what);
        run t;
        // One frame spare all along: two come before the stream starts.
        auto key = [&](std::uint32_t k) { return sh.key != nullptr && sh.key(k); };
        for (std::uint32_t k = 0; k < 2; ++k) {
            t.send(k, frame_ms, sh.level(k), key(k));
        }
        std::uint64_t slot = 2;
        for (; slot < 300 && t.drops == 0; ++slot) {
            t.take(slot);
            const auto k = static_cast<std::uint32_t>(slot);
            t.send(k, slot * frame_ms + 1, sh.level(k), key(k));
        }
        ASSERT_EQ(t.drops, 1u);
        EXPECT_LE(slot - 2, sh.first_drop_after + 1);
        // The frame dropped is told as it would have reached the head: play
        // on until the gap it left shows.
        for (const std::uint64_t last = slot + 3; slot < last; ++slot) {
            t.take(slot);
            const auto k = static_cast<std::uint32_t>(slot);
            t.send(k, slot * frame_ms + 1, sh.level(k), key(k));
        }
        int gaps = 0;
        for (std::uint32_t k = 0; k + 1 < t.played.size(); ++k) {
            if (t.played[k + 1] != t.played[k] + 1) {
                ++gaps;
                const std::uint32_t gone = t.played[k] + 1;
                EXPECT_FALSE(key(gone)) << "frame " << gone << " sounded a key";
                if (sh.first_drop_after < c.shrink_after + c.patience) {
                    EXPECT_LT(sh.level(gone), -40) << "frame " << gone << " carried something";
                    EXPECT_LT(sh.level(gone - 1), -40) << "frame " << gone << " began a pause";
                }
            }
        }
        EXPECT_EQ(gaps, 1) << testing::PrintToString(t.played);
    }
}

// A burst beyond the limit drops the oldest frames, but those in which a key
// sounded only when nothing else waits.
TEST(Playout, ABurstBeyondTheLimitKeepsKeys) {
    struct burst_case {
        const char* what;
        std::vector<std::uint32_t> keyed;
        std::vector<std::uint32_t> played;  // the first six
    };
    const playout_config c;
    const burst_case cases[] = {
        {"voice", {}, {0, 4, 5, 6, 7, 8}},
        {"a key's two frames first", {1, 2}, {0, 1, 2, 6, 7, 8}},
        {"keys only", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {0, 4, 5, 6, 7, 8}},
    };
    for (const burst_case& bc : cases) {
        SCOPED_TRACE(bc.what);
        auto key = [&](std::uint32_t k) {
            return std::find(bc.keyed.begin(), bc.keyed.end(), k) != bc.keyed.end();
        };
        run t;
        t.send(0, frame_ms, -20, key(0));
        t.take(2);  // the stream plays
        // Three frames more than the limit come at once.
        for (std::uint32_t k = 1; k <= c.limit + 3; ++k) {
            t.send(k, 2 * frame_ms + 10, -20, key(k));
        }
        for (std::uint64_t slot = 3; slot < 8; ++slot) {
            t.take(slot);
        }
        EXPECT_EQ(t.played, bc.played);
    }
}

TEST(VoiceLedger, DelayFiguresAndBursts) {
    voice_ledger l;
    for (std::uint32_t k = 0; k < 100; ++k) {
        l.heard(0, k + (k < 98 ? 2 : 10), 1, k);
    }
    l.burst(0, 1, 50, 12, 10, 180);
    const auto s = l.pair(1, 0);
    EXPECT_EQ(s.delay_min, 2);
    EXPECT_EQ(s.delay_median, 2);
    EXPECT_EQ(s.delay_p99, 10);
    EXPECT_EQ(s.delay_max, 10);
    EXPECT_EQ(s.bursts, 1u);
    EXPECT_EQ(s.longest_recovery_ms, 180u);
    EXPECT_NE(sim::audio::describe(s).find("median 40, p99 200"), std::string::npos)
        << sim::audio::describe(s);
}

}  // namespace
