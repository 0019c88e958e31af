#include "sim/audio/playout.h"

#include <algorithm>
#include <limits>

namespace sim::audio {

namespace {
constexpr std::size_t none_yet = std::numeric_limits<std::size_t>::max();
}

playout_buffer::playout_buffer(playout_config cfg) : cfg_(cfg) {
    cfg_.limit = std::max<std::size_t>(cfg_.limit, 1);
}

void playout_buffer::drop(entry& e) {
    e.gone = true;
    --live_;
    ++dropped_;
    if (in_burst_) {
        ++burst_.dropped;
    }
}

// Dropped entries at the head are told now, in the order they came.
void playout_buffer::pop_gone() {
    while (!queue_.empty() && queue_.front().gone) {
        const int from = queue_.front().f.from;
        if (from >= 0 && from < static_cast<int>(pending_.size())) {
            ++pending_[static_cast<std::size_t>(from)];
        }
        queue_.pop_front();
    }
}

void playout_buffer::push(const playout_frame& f) {
    // Beyond the limit the oldest waiting frames go: a burst. Frames in which
    // a key sounded go only when nothing else is left to drop, so that a key
    // in a burst is still heard whole.
    if (live_ + 1 > cfg_.limit) {
        if (!in_burst_) {
            begin_burst(f.arrival_ms / frame_ms, live_);
        }
        for (const bool keys_too : {false, true}) {
            for (entry& e : queue_) {
                if (live_ + 1 <= cfg_.limit) {
                    break;
                }
                if (!e.gone && (keys_too || !e.f.key)) {
                    drop(e);
                }
            }
        }
        pop_gone();
    }
    queue_.push_back(entry{f, false});
    ++live_;
    if (in_burst_) {
        burst_.size = std::max(burst_.size, live_ + burst_.dropped);
    }
}

void playout_buffer::new_spell() {
    backlog_run_ = spare_run_ = 0;
    backlog_least_ = none_yet;
    postponed_ = 0;
}

// A due drop that took all it wanted starts a new spell; one that took less
// (too few frames carried nothing) waits for more, the spell going on.
void playout_buffer::settle_drop(std::size_t want, std::size_t gone) {
    if (gone >= want) {
        new_spell();
        postponed_ = 0;
        return;
    }
    ++postponed_;
    backlog_least_ -= std::min(backlog_least_, gone);
}

void playout_buffer::begin_burst(std::uint64_t slot, std::size_t size) {
    in_burst_ = true;
    burst_ = playout_burst{};
    burst_.from = last_from_;
    burst_.slot = slot;
    burst_.size = size;
}

void playout_buffer::end_burst(std::uint64_t slot) {
    if (!in_burst_) {
        return;
    }
    in_burst_ = false;
    burst_.recovery_ms = (slot > burst_.slot ? slot - burst_.slot : 0) * frame_ms;
    ++burst_count_;
    out_.bursts.push_back(burst_);
}

std::vector<std::size_t> drop_choice(const std::vector<int>& levels, int before_db, std::size_t n,
                                     int quiet_db, bool any, const std::vector<bool>& keys) {
    std::vector<std::size_t> order(levels.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    auto empty = [&](std::size_t i) {
        const int before = i == 0 ? before_db : levels[i - 1];
        return levels[i] < quiet_db && before < quiet_db;
    };
    // Frames that carry nothing first, then (if any may go) the quietest;
    // among equals the oldest.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const bool ea = empty(a), eb = empty(b);
        if (ea != eb) {
            return ea;
        }
        return levels[a] < levels[b];
    });
    std::vector<std::size_t> out;
    for (std::size_t i : order) {
        if (out.size() == n || (!any && !empty(i))) {
            break;
        }
        if (i < keys.size() && keys[i]) {
            continue;
        }
        out.push_back(i);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Drops up to `n` of the frames waiting that have come by `start`, by
// drop_choice; any frame once the drop has waited its patience.
std::size_t playout_buffer::drop_quietest(std::size_t n, std::uint64_t start) {
    std::vector<entry*> waiting;
    std::vector<int> levels;
    std::vector<bool> keys;
    for (entry& e : queue_) {
        if (e.gone) {
            continue;
        }
        if (e.f.arrival_ms > start) {
            break;
        }
        waiting.push_back(&e);
        levels.push_back(e.f.level_db);
        keys.push_back(e.f.key);
    }
    const auto chosen = drop_choice(levels, playing_frame_.level_db, n, cfg_.quiet_db,
                                    postponed_ >= cfg_.patience, keys);
    for (std::size_t i : chosen) {
        drop(*waiting[i]);
    }
    return chosen.size();
}

std::size_t playout_buffer::arrived(std::uint64_t start) const {
    std::size_t n = 0;
    for (const entry& e : queue_) {
        if (e.gone) {
            continue;
        }
        if (e.f.arrival_ms > start) {
            break;
        }
        ++n;
    }
    return n;
}

const playout_slot& playout_buffer::take(std::uint64_t slot) {
    // What has come by the time the card fetches the slot's frame.
    const std::uint64_t start = slot * frame_ms + cfg_.fetch_ms;
    out_.frame = nullptr;
    out_.underrun = false;
    out_.bursts.clear();
    pop_gone();
    bool joined = false;
    if (!playing_ && !queue_.empty() &&
        queue_.front().f.arrival_ms + cfg_.start_hold * frame_ms <= start) {
        // A stream begins. One that begins with a backlog (the program sent
        // what it had held back) joins at its newest frames.
        const std::size_t n = arrived(start);
        if (n > cfg_.start_hold + 1) {
            if (!in_burst_) {
                begin_burst(slot, n);
            }
            std::size_t extra = n - cfg_.start_hold - 1;
            for (entry& e : queue_) {
                if (extra == 0) {
                    break;
                }
                if (!e.gone) {
                    drop(e);
                    --extra;
                }
            }
            pop_gone();
            joined = true;
        }
        playing_ = true;
        new_spell();
        empty_slots_ = 0;
    }
    if (playing_ && !queue_.empty() && queue_.front().f.arrival_ms <= start) {
        playing_frame_ = queue_.front().f;
        out_.frame = &playing_frame_;
        last_from_ = playing_frame_.from;
        queue_.pop_front();
        --live_;
        empty_slots_ = 0;
    }
    if (joined) {
        burst_.from = last_from_;
        end_burst(slot);
    }
    if (out_.frame == nullptr && playing_) {
        ++gaps_;
        out_.underrun = true;
        new_spell();
        if (queue_.empty() && ++empty_slots_ >= cfg_.end_after) {
            // The stream has ended: the next one is held again.
            playing_ = false;
            out_.underrun = false;
            gaps_ -= empty_slots_;
            end_burst(slot);
        }
    }
    if (playing_ && !out_.underrun) {
        // Frames waiting that have come by now: what the delay could give.
        std::size_t waiting = arrived(start);
        backlog_least_ = waiting >= cfg_.excess ? std::min(backlog_least_, waiting) : none_yet;
        backlog_run_ = waiting >= cfg_.excess ? backlog_run_ + 1 : 0;
        spare_run_ = waiting >= 1 ? spare_run_ + 1 : 0;
        if (backlog_run_ >= cfg_.catch_up_after) {
            // A backlog: all but one of the frames that waited all along go.
            if (!in_burst_) {
                begin_burst(slot - std::min<std::uint64_t>(slot, backlog_run_), backlog_least_);
            }
            const std::size_t want = backlog_least_ - 1;
            const std::size_t gone = drop_quietest(want, start);
            waiting -= gone;
            settle_drop(want, gone);
        } else if (spare_run_ >= cfg_.shrink_after) {
            // A quiet spell with a frame to spare all through it.
            const std::size_t gone = drop_quietest(1, start);
            waiting -= gone;
            settle_drop(1, gone);
        } else {
            postponed_ = 0;
        }
        if (in_burst_ && waiting <= 1) {
            end_burst(slot);
        }
    }
    out_.dropped = pending_;
    pending_ = {};
    return out_;
}

}  // namespace sim::audio
