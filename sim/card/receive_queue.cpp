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
// The records dropped are the oldest voice records waiting (events keep
// their places), told to the card's audio (dropped at the source: a gap they
// leave in what a listener hears is dropped late, never lost) and logged
// once per catch-up.

#include <algorithm>
#include <limits>

#include "sim/card/model.h"

namespace sim {

namespace {
constexpr std::size_t none_yet = std::numeric_limits<std::size_t>::max();
}

// One frame a port said, while the port's device is open: its voice record
// joins the receive queue behind what came before it. The queue holds at
// most voice_queue_frames voice records (as a driver's ring does): a program
// that falls further behind loses the oldest, counted and logged (the first
// and then every 50th). Before the program's first receive on the port
// (while it starts) they are only counted, and told in one line then.
void card_model::queue_voice(int p, std::uint64_t frame, const audio::coded_frame& samples) {
    port& pt = ports_[idx(p)];
    const bool line_gone = !is_fxs(p) && pt.off_hook && pt.line == line_state::disconnected;
    if (pt.connections == 0 || pt.voice_paused || line_gone) {
        return;
    }
    if (pt.queue.size() - pt.records >= std::max<std::size_t>(cfg_.voice_queue_frames, 1)) {
        auto oldest = std::find_if(pt.queue.begin(), pt.queue.end(),
                                   [](const queued_record& r) { return r.voice.has_value(); });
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
}

void card_model::drop_voice(int p, std::size_t n) {
    port& pt = ports_[idx(p)];
    for (auto it = pt.queue.begin(); n > 0 && it != pt.queue.end();) {
        if (!it->voice) {
            ++it;
            continue;
        }
        audio_->dropped_at_source(p, it->voice->frame);
        it = pt.queue.erase(it);
        --n;
        if (pt.received) {
            ++pt.voice_dropped_late;
        } else {
            ++pt.voice_untaken;
        }
    }
    pt.behind_run = pt.spare_run = 0;
    pt.behind_least = none_yet;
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
    drop_voice(p, waiting - keep);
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
        const std::size_t n = pt.behind_least - 1;
        drop_voice(p, n);
        log("IF%d: the program stayed %zu voice records behind; %zu dropped to catch up", p, n + 1,
            n);
    } else if (pt.spare_run >= rule.shrink_after) {
        drop_voice(p, 1);
    }
}

}  // namespace sim
