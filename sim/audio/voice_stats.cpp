#include "sim/audio/voice_stats.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "sim/audio/g711.h"

namespace sim::audio {

std::string describe(const voice_pair_stats& s) {
    char buf[256];
    char delay[64];
    if (s.steady()) {
        std::snprintf(delay, sizeof(delay), "%lld ms (steady)",
                      static_cast<long long>(s.delay_min * frame_ms));
    } else {
        std::snprintf(delay, sizeof(delay), "%lld-%lld ms",
                      static_cast<long long>(s.delay_min * frame_ms),
                      static_cast<long long>(s.delay_max * frame_ms));
    }
    std::snprintf(buf, sizeof(buf),
                  "IF%d -> IF%d: said %llu, heard %llu, lost %llu, repeated %llu, out of order "
                  "%llu, delay %s, longest gap %llu ms",
                  s.from, s.to, static_cast<unsigned long long>(s.said),
                  static_cast<unsigned long long>(s.heard), static_cast<unsigned long long>(s.lost),
                  static_cast<unsigned long long>(s.repeated),
                  static_cast<unsigned long long>(s.out_of_order), delay,
                  static_cast<unsigned long long>(s.longest_gap * frame_ms));
    return buf;
}

void voice_ledger::flaw(const track& t, voice_flaw::kind k, std::uint64_t slot, std::uint32_t n) {
    if (flaws_.size() < flaw_limit) {
        flaws_.push_back({t.stats.from, t.stats.to, k, slot, n});
    }
}

void voice_ledger::heard(int to, std::uint64_t slot, int from, std::uint32_t frame) {
    assert(from >= 0 && from < 4 && to >= 0 && to < 4);
    track& t = tracks_[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
    voice_pair_stats& s = t.stats;
    const std::uint64_t f = frame;
    const auto delay = static_cast<std::int64_t>(slot) - static_cast<std::int64_t>(f);
    if (!t.any || slot > t.last_slot + stretch_gap) {
        // A new stretch: the talker's frames are counted from this one.
        if (!t.any) {
            s.from = from;
            s.to = to;
            s.delay_min = s.delay_max = delay;
        }
        t.any = true;
        ++s.stretches;
        t.first = t.newest = f;
        t.seen.reset();
        t.seen.set(f % window);
        ++s.said;
    } else {
        s.longest_gap = std::max(s.longest_gap, slot - t.last_slot - 1);
        if (f > t.newest) {
            if (f - t.newest > 1) {
                flaw(t, voice_flaw::kind::lost, slot, static_cast<std::uint32_t>(f - t.newest - 1));
            }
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
            ++s.repeated;
            flaw(t, voice_flaw::kind::repeated, slot, 1);
        } else {
            ++s.out_of_order;
            flaw(t, voice_flaw::kind::out_of_order, slot, 1);
            if (t.newest - f < window) {
                t.seen.set(f % window);
            }
            if (f < t.first) {
                s.said += t.first - f;
                t.first = f;
            }
        }
    }
    ++s.heard;
    s.delay_min = std::min(s.delay_min, delay);
    s.delay_max = std::max(s.delay_max, delay);
    t.last_slot = slot;
}

voice_pair_stats voice_ledger::pair(int from, int to) const {
    assert(from >= 0 && from < 4 && to >= 0 && to < 4);
    const track& t = tracks_[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
    voice_pair_stats s = t.stats;
    s.from = from;
    s.to = to;
    const std::uint64_t distinct = s.heard - s.repeated;
    s.lost = s.said > distinct ? s.said - distinct : 0;
    return s;
}

std::vector<voice_pair_stats> voice_ledger::pairs() const {
    std::vector<voice_pair_stats> out;
    for (int from = 0; from < 4; ++from) {
        for (int to = 0; to < 4; ++to) {
            if (tracks_[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)].any) {
                out.push_back(pair(from, to));
            }
        }
    }
    return out;
}

}  // namespace sim::audio
