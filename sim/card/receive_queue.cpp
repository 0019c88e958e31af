// The receive queue's voice: what each port says joins it on the card's
// clock, and the card keeps the delay it adds short.
//
// A program relays a voice record to the port it is bridged to with a
// transmit on that port's device, and a transmit waits while a receive is
// pending on the same handle (a synchronous handle): the relay goes at the
// pace of the other port's voice, one record per 20 ms frame. A program that
// fell behind (a receive thread held up, say, waiting for an event lock) so
// stays behind for the rest of the call: what it has not taken stays queued
// at a steady delay. A card's driver keeps that delay short by the same rule
// as its playout (playout.h, figures from audio_settings::playout):
//   - a program that was away (the oldest voice record waiting has waited
//     longer than the playout's end of a stream) joins at the newest: all
//     but the newest voice record waiting are dropped before the receive
//     takes one (a program needs no cushion: it takes what has come);
//   - a program that has stayed `excess` records or more behind after every
//     voice record it took for `catch_up_after` of them catches up: all but
//     one of those waiting go;
//   - a program that has stayed a record behind for `shrink_after` of them
//     loses one.
// A catch-up or a shrink takes only voice records that carry nothing (a
// pause's, never a key's or a word's: audio::drop_choice), waiting for them
// up to the playout's `patience` records; only then the quietest of any but
// those in which a key sounded. Joining at the newest takes what it must.
// Events keep their places. The records dropped are told to the card's audio
// (dropped at the source: a gap they leave in what a listener hears is
// dropped late, never lost) and a catch-up is logged once.

#include <algorithm>
#include <limits>

#include "sim/audio/analyser.h"
#include "sim/card/model.h"

namespace sim {

namespace {
constexpr std::size_t none_yet = std::numeric_limits<std::size_t>::max();
}

int card_model::voice_level(const voice_frame& v) const {
    audio::frame linear;
    audio::decode(cfg_.audio.law, v.samples.data(), linear.data(), audio::frame_samples);
    return audio::level_dbm0(linear.data(), audio::frame_samples);
}

// One frame a port said, while the port's device is open: its voice record
// joins the receive queue behind what came before it. The queue holds at
// most voice_queue_frames voice records (as a driver's ring does): a program
// that falls further behind loses the oldest, counted and logged (the first
// and then every 50th). Before the program's first receive on the port
// (while it starts) they are only counted, and told in one line then.
void card_model::queue_voice(int p, std::uint64_t frame, const audio::coded_frame& samples,
                             bool key) {
    port& pt = ports_[idx(p)];
    const bool line_gone = !is_fxs(p) && pt.off_hook && pt.line == line_state::disconnected;
    if (pt.connections == 0 || pt.voice_paused || line_gone) {
        return;
    }
    if (pt.queue.size() - pt.records >= std::max<std::size_t>(cfg_.voice_queue_frames, 1)) {
        // The oldest voice record goes; one in which a key sounded only when
        // every record waiting holds a key.
        auto oldest = std::find_if(pt.queue.begin(), pt.queue.end(), [](const queued_record& r) {
            return r.voice.has_value() && !r.voice->key;
        });
        if (oldest == pt.queue.end()) {
            oldest = std::find_if(pt.queue.begin(), pt.queue.end(),
                                  [](const queued_record& r) { return r.voice.has_value(); });
        }
        pt.queue.erase(oldest);
        ++pt.voice_dropped;
        if (!pt.received) {
            ++pt.voice_untaken;
        } else if (pt.voice_overflows++ % 50 == 0) {
            log("IF%d voice record dropped: the program took none for %zu ms (%llu so far)", p,
                cfg_.voice_queue_frames * audio::frame_ms,
                static_cast<unsigned long long>(pt.voice_overflows));
        }
    }
    pt.queue.push_back(queued_record{{}, make_frame(p, frame, samples), now()});
    pt.queue.back().voice->key = key;
}

// Drops the voice records at `which` (indices among the voice records
// waiting, in increasing order).
void card_model::drop_voice(int p, const std::vector<std::size_t>& which) {
    port& pt = ports_[idx(p)];
    std::size_t voice_at = 0, next = 0;
    for (auto it = pt.queue.begin(); next < which.size() && it != pt.queue.end();) {
        if (!it->voice) {
            ++it;
            continue;
        }
        if (voice_at++ != which[next]) {
            ++it;
            continue;
        }
        ++next;
        audio_->dropped_at_source(p, it->voice->frame);
        it = pt.queue.erase(it);
        if (pt.received) {
            ++pt.voice_dropped_late;
        } else {
            ++pt.voice_untaken;
        }
    }
}

// Drops up to `n` of the voice records waiting, by audio::drop_choice. A
// drop that took all it wanted starts a new spell; one that took less waits
// for more, the spell going on. Returns how many went.
std::size_t card_model::drop_spare_voice(int p, std::size_t n) {
    port& pt = ports_[idx(p)];
    const audio::playout_config& rule = cfg_.audio.playout;
    std::vector<int> levels;
    std::vector<bool> keys;
    for (const queued_record& q : pt.queue) {
        if (q.voice) {
            levels.push_back(voice_level(*q.voice));
            keys.push_back(q.voice->key);
        }
    }
    const auto chosen = audio::drop_choice(levels, pt.taken_db, n, rule.quiet_db,
                                           pt.postponed >= rule.patience, keys);
    drop_voice(p, chosen);
    if (chosen.size() >= n) {
        pt.behind_run = pt.spare_run = pt.postponed = 0;
        pt.behind_least = none_yet;
    } else {
        ++pt.postponed;
        pt.behind_least -= std::min(pt.behind_least, chosen.size());
    }
    return chosen.size();
}

void card_model::rejoin(int p) {
    port& pt = ports_[idx(p)];
    const audio::playout_config& rule = cfg_.audio.playout;
    const std::uint64_t waited = now() - std::min(now(), pt.queue.front().at_ms);
    if (waited <= rule.end_after * audio::frame_ms) {
        return;
    }
    const std::size_t waiting = pt.queue.size() - pt.records;
    const std::size_t keep = 1;
    if (waiting <= keep) {
        return;
    }
    std::vector<std::size_t> oldest(waiting - keep);
    for (std::size_t i = 0; i < oldest.size(); ++i) {
        oldest[i] = i;
    }
    drop_voice(p, oldest);
    pt.behind_run = pt.spare_run = pt.postponed = 0;
    pt.behind_least = none_yet;
    if (pt.received) {
        log("IF%d: the program took no voice for %llu ms; %zu voice records dropped to join at "
            "the newest",
            p, static_cast<unsigned long long>(waited), waiting - keep);
    }
}

void card_model::keep_up(int p) {
    port& pt = ports_[idx(p)];
    const audio::playout_config& rule = cfg_.audio.playout;
    const std::size_t waiting = pt.queue.size() - pt.records;
    const bool backlog = waiting >= std::max<std::size_t>(rule.excess, 2);
    pt.behind_least = backlog ? std::min(pt.behind_least, waiting) : none_yet;
    pt.behind_run = backlog ? pt.behind_run + 1 : 0;
    pt.spare_run = waiting >= 1 ? pt.spare_run + 1 : 0;
    if (pt.behind_run >= rule.catch_up_after) {
        const std::size_t behind = pt.behind_least;
        const std::size_t gone = drop_spare_voice(p, behind - 1);
        if (gone > 0) {
            log("IF%d: the program stayed %zu voice records behind; %zu dropped to catch up", p,
                behind, gone);
        }
    } else if (pt.spare_run >= rule.shrink_after) {
        drop_spare_voice(p, 1);
    } else {
        pt.postponed = 0;
    }
}

}  // namespace sim
