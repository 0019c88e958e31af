#include "sim/audio/playout.h"

#include <algorithm>

namespace sim::audio {

playout_buffer::playout_buffer(std::size_t hold, std::size_t limit)
    : hold_(hold), ring_(std::max<std::size_t>(limit, 1)) {}

void playout_buffer::push(const playout_frame& f) {
    if (count_ == ring_.size()) {
        head_ = (head_ + 1) % ring_.size();
        --count_;
        ++dropped_;
    }
    ring_[(head_ + count_) % ring_.size()] = f;
    ++count_;
}

const playout_frame* playout_buffer::take(std::uint64_t slot) {
    const std::uint64_t start = slot * frame_ms;
    if (count_ > 0) {
        const playout_frame& h = ring_[head_];
        // While nothing plays, the first frame waits `hold` slots after the
        // one it came in; once playing, a frame that has come plays.
        const std::uint64_t ready = playing_ ? h.arrival_ms : h.arrival_ms + hold_ * frame_ms;
        if (ready <= start) {
            playing_frame_ = h;
            head_ = (head_ + 1) % ring_.size();
            --count_;
            playing_ = true;
            empty_slots_ = 0;
            return &playing_frame_;
        }
    }
    if (playing_) {
        ++gaps_;
        if (count_ == 0 && ++empty_slots_ > hold_) {
            playing_ = false;  // the stream has ended: the next one is held again
            gaps_ -= empty_slots_;
        }
    }
    return nullptr;
}

}  // namespace sim::audio
