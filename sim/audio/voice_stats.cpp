/*
 * Follows voice between ports frame by frame and turns what was heard into counts, delays and
 * flaws. For a talker and listener, heard() compares the frame's number with the newest one heard
 * in the current stretch: a jump ahead leaves a gap, a step back is a repeat or a late arrival.
 * Drops must be reported before the later frame that exposes their gap, since heard() settles the
 * gap at once. Losses are worked out when pair() is called, and describe() puts the result into
 * words.
 */
#include "sim/audio/voice_stats.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>

#include "sim/audio/g711.h"

namespace sim::audio {

void delay_histogram::add(std::int64_t frames) {
    // Negative delays go to bin 0 and those above 255 frames to bin 255, so quantiles are bounded
    // while delay_min and delay_max are not.
    const auto bin = static_cast<std::size_t>(std::clamp<std::int64_t>(frames, 0, bins - 1));
    ++count[bin];
    ++total;
}

std::int64_t delay_histogram::quantile(double share) const {
    if (total == 0) {
        return 0;
    }
    // The smallest delay with at least `share` of the frames at or below it.
    const auto want = static_cast<std::uint64_t>(std::ceil(share * static_cast<double>(total)));
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < bins; ++b) {
        seen += count[b];
        // At least one frame is required, or a share of 0 would stop at bin 0 even when it is
        // empty. With delays 2, 2, 3 and 7, a share of 0.5 wants 2 frames and gives 2; 0.99 wants
        // 4 and gives 7.
        if (seen >= std::max<std::uint64_t>(want, 1)) {
            return static_cast<std::int64_t>(b);
        }
    }
    return bins - 1;
}

std::string describe(const voice_pair_stats& s) {
    auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    auto ms = [](std::int64_t frames) { return static_cast<long long>(frames * frame_ms); };
    char delay[96];
    if (s.steady()) {
        std::snprintf(delay, sizeof(delay), "%lld ms (steady)", ms(s.delay_min));
    } else {
        std::snprintf(delay, sizeof(delay), "%lld-%lld ms (median %lld, p99 %lld)", ms(s.delay_min),
                      ms(s.delay_max), ms(s.delay_median), ms(s.delay_p99));
    }
    char bursts[96] = "0";
    if (s.bursts > 0) {
        std::snprintf(bursts, sizeof(bursts), "%llu (delay back in %llu ms at most)", u(s.bursts),
                      u(s.longest_recovery_ms));
    }
    char buf[384];
    std::snprintf(buf, sizeof(buf),
                  "IF%d -> IF%d: said %llu, heard %llu, lost %llu, dropped late %llu, repeated "
                  "%llu, out of order %llu, delay %s, bursts %s, longest gap %llu ms",
                  s.from, s.to, u(s.said), u(s.heard), u(s.lost), u(s.dropped_late), u(s.repeated),
                  u(s.out_of_order), delay, bursts, u(s.longest_gap * frame_ms));
    return buf;
}

void voice_ledger::flaw(const track& t, voice_flaw::kind k, std::uint64_t slot, std::uint32_t n) {
    // Past the limit new flaws are discarded, so the list covers the beginning of a run.
    if (flaws_.size() < flaw_limit) {
        flaws_.push_back({t.stats.from, t.stats.to, k, slot, n});
    }
}

void voice_ledger::heard(int to, std::uint64_t slot, int from, std::uint32_t frame) {
    assert(from >= 0 && from < port_count && to >= 0 && to < port_count);
    track& t = tracks_[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
    voice_pair_stats& s = t.stats;
    const std::uint64_t f = frame;
    const auto delay = static_cast<std::int64_t>(slot) - static_cast<std::int64_t>(f);
    // With last_slot 100, slot 150 continues the stretch and slot 151, after 50 empty slots,
    // begins another.
    if (!t.any || slot > t.last_slot + stretch_gap) {
        // A new stretch: the talker's frames are counted from this one.
        if (!t.any) {
            s.from = from;
            s.to = to;
            // Seeded from the first delay; otherwise the initial 0 would stay as the minimum.
            s.delay_min = s.delay_max = delay;
        }
        t.any = true;
        ++s.stretches;
        t.unplaced_drops = 0;  // dropped before the stretch: none of its frames
        t.first = t.newest = f;
        t.seen.reset();
        t.seen.set(f % window);
        ++s.said;
    } else {
        // Counts the empty slots between: 100 then 103 gives 2. The subtraction is unsigned and
        // relies on slot being above last_slot.
        s.longest_gap = std::max(s.longest_gap, slot - t.last_slot - 1);
        if (f > t.newest) {
            const std::uint64_t gap = f - t.newest - 1;
            // The gap's frames dropped by the card, at the source or by the
            // playout, are dropped late; the rest are lost.
            const std::uint64_t at_source = std::min(gap, source_drops(from, t.newest, f));
            // Source drops are matched by frame number, playout drops by count alone, so these
            // take what remains of the gap and any excess waits for a later one. From newest 10 to
            // frame 15 the gap is 4; with 1 source drop and 2 playout drops, 3 are placed and 1 is
            // lost.
            const std::uint64_t in_playout = std::min(gap - at_source, t.unplaced_drops);
            t.unplaced_drops -= in_playout;
            const std::uint64_t placed = at_source + in_playout;
            s.dropped_late += placed;
            if (placed > 0) {
                flaw(t, voice_flaw::kind::dropped, slot, static_cast<std::uint32_t>(placed));
            }
            if (gap > placed) {
                flaw(t, voice_flaw::kind::lost, slot, static_cast<std::uint32_t>(gap - placed));
            }
            // Bits are reused every 512 frames, so those of skipped frames must be cleared or an
            // old frame's bit would make a late arrival look like a repeat. A jump of a whole
            // window clears them all.
            if (f - t.newest >= window) {
                t.seen.reset();
            } else {
                for (std::uint64_t g = t.newest + 1; g <= f; ++g) {
                    t.seen.reset(g % window);
                }
            }
            s.said += f - t.newest;
            t.newest = f;
            t.seen.set(f % window);
        } else if (t.newest - f < window && f >= t.first && t.seen.test(f % window)) {
            // Also reached when the newest frame itself comes again.
            ++s.repeated;
            flaw(t, voice_flaw::kind::repeated, slot, 1);
        } else {
            // Not known to have been heard in this stretch. A frame too old for the window lands
            // here too, even if it was heard before.
            ++s.out_of_order;
            flaw(t, voice_flaw::kind::out_of_order, slot, 1);
            // Outside the window the bit belongs to a newer frame: with newest 600, frame 50 would
            // mark frame 562.
            if (t.newest - f < window) {
                t.seen.set(f % window);
            }
            if (f < t.first) {
                // The stretch now begins earlier, so the frames between count as said. If first
                // was 10 and frame 8 arrives, said grows by 2, and frame 9 counts as lost unless
                // it is heard too.
                s.said += t.first - f;
                t.first = f;
            }
        }
    }
    ++s.heard;
    s.delay_min = std::min(s.delay_min, delay);
    s.delay_max = std::max(s.delay_max, delay);
    t.delays.add(delay);
    t.last_slot = slot;
}

void voice_ledger::dropped(int to, std::uint64_t /*slot*/, int from, std::uint32_t n) {
    assert(from >= 0 && from < port_count && to >= 0 && to < port_count);
    track& t = tracks_[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
    // Held until heard() meets a gap to charge them to; a new stretch discards them.
    t.unplaced_drops += n;
}

void voice_ledger::dropped_at_source(int from, std::uint32_t frame) {
    assert(from >= 0 && from < port_count);
    auto& d = source_[static_cast<std::size_t>(from)];
    // Keeps the deque strictly increasing, which the binary searches in source_drops() depend on.
    if (!d.empty() && frame <= d.back()) {
        return;  // told already
    }
    d.push_back(frame);
    if (d.size() > source_limit) {
        d.pop_front();
    }
}

std::uint64_t voice_ledger::source_drops(int from, std::uint64_t after,
                                         std::uint64_t before) const {
    const auto& d = source_[static_cast<std::size_t>(from)];
    if (d.empty() || before <= after + 1) {
        return 0;
    }
    // Both ends are excluded: with drops 5, 7 and 9, after 5 and before 9, the answer is 1.
    const auto lo = std::upper_bound(d.begin(), d.end(), after);
    const auto hi = std::lower_bound(d.begin(), d.end(), before);
    return lo < hi ? static_cast<std::uint64_t>(hi - lo) : 0;
}

void voice_ledger::burst(int to, int from, std::uint64_t slot, std::uint64_t size,
                         std::uint64_t dropped, std::uint64_t recovery_ms) {
    assert(from >= 0 && from < port_count && to >= 0 && to < port_count);
    track& t = tracks_[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
    // Counted even once the list below is full.
    ++t.stats.bursts;
    t.stats.longest_recovery_ms = std::max(t.stats.longest_recovery_ms, recovery_ms);
    if (bursts_.size() < burst_limit) {
        bursts_.push_back({from, to, slot, size, dropped, recovery_ms});
    }
}

voice_pair_stats voice_ledger::pair(int from, int to) const {
    assert(from >= 0 && from < port_count && to >= 0 && to < port_count);
    const track& t = tracks_[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
    voice_pair_stats s = t.stats;
    s.from = from;
    s.to = to;
    // Derived here because a late frame can fill a gap already noted as lost; the flaw stays
    // listed, but the count falls. Hearing 10, 11 and 14 gives said 5, heard 3, lost 2; when 12
    // arrives late, lost becomes 1. Repeats are taken off so that they cannot hide a loss.
    const std::uint64_t accounted = s.heard - s.repeated + s.dropped_late;
    s.lost = s.said > accounted ? s.said - accounted : 0;
    s.delay_median = t.delays.quantile(0.5);
    s.delay_p99 = t.delays.quantile(0.99);
    return s;
}

std::vector<voice_pair_stats> voice_ledger::pairs() const {
    std::vector<voice_pair_stats> out;
    for (int from = 0; from < port_count; ++from) {
        for (int to = 0; to < port_count; ++to) {
            // A pair with drops or bursts but no frame heard is left out.
            if (tracks_[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)].any) {
                out.push_back(pair(from, to));
            }
        }
    }
    return out;
}

}  // namespace sim::audio
