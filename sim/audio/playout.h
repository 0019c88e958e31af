// The card's playout of what the program transmits to one port: a small
// jitter buffer on the card's clock, as a card's driver has one.
//
// Frames are played in the order they came, one per 20 ms slot (slot k covers
// the card's time [20k, 20k + 20) ms). A frame can be played in a slot that
// starts at or after its arrival. While nothing plays, the first frame to come
// is held for `hold` slots before it plays, so that later frames may come up
// to hold x 20 ms late without a gap; from then on one frame plays per slot,
// at one steady delay. Nothing is dropped for being early or late:
//   - a frame that comes too late for its slot leaves a gap (filled with
//     silence) and is played in the next slot, so the delay grows by one
//     frame;
//   - when nothing has come for hold + 1 slots in a row the stream has ended
//     (the call was torn down), and the next frame is held again.
// Only a buffer holding `limit` frames drops: the oldest, counted, so that a
// program sending far faster than the clock cannot grow it without bound.
//
// Arrival times are the card's own time, given by the caller (card_audio
// gives a voice record's arrival as the time it was said plus the time the
// program took to send it back, so that the card's own threads running late
// never count as the program's). Not thread-safe (one owner).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/audio/g711.h"

namespace sim::audio {

struct playout_frame {
    coded_frame samples{};
    int from = -1;            // the port that said it (-1: not a voice record of this card)
    std::uint32_t frame = 0;  // the frame it was said in
    std::uint64_t arrival_ms = 0;
};

class playout_buffer {
  public:
    playout_buffer(std::size_t hold, std::size_t limit);

    // A frame the program transmitted.
    void push(const playout_frame& f);
    // What plays in slot `slot` (nullptr: a gap, silence). Slots are taken in
    // increasing order. The frame stays valid until the next push or take.
    const playout_frame* take(std::uint64_t slot);

    std::size_t depth() const { return count_; }
    bool playing() const { return playing_; }
    std::uint64_t dropped() const { return dropped_; }  // frames dropped by a full buffer
    std::uint64_t gaps() const { return gaps_; }        // slots left silent while playing

  private:
    const std::size_t hold_;
    std::vector<playout_frame> ring_;  // `count_` frames from `head_`
    std::size_t head_ = 0, count_ = 0;
    playout_frame playing_frame_;
    bool playing_ = false;
    std::uint64_t empty_slots_ = 0;  // slots in a row with nothing to play
    std::uint64_t dropped_ = 0, gaps_ = 0;
};

}  // namespace sim::audio
