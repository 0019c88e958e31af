// The card's playout of what the program transmits to one port: a small
// jitter buffer on the card's clock, as a card's transmit buffer is, with a
// short delay that stays short.
//
// Frames are played in the order they came, one per 20 ms slot (slot k covers
// the card's time [20k, 20k + 20) ms). The card fetches a slot's frame
// `fetch_ms` into the slot (its transmit side runs that far behind its
// receive side, as a card's two DMA directions do): a frame plays in a slot
// whose fetch comes at or after its arrival. While nothing plays, the first
// frame to come waits `start_hold` slots after the one it came in, so that
// the next ones may come a little late without a gap; from then on one frame
// plays per slot. A
// stream that begins with a backlog (frames the program held back and sent
// at once) joins at its newest frames: the older ones are dropped.
//
// The delay adapts, and is bounded:
//   - grows: a frame that comes too late for its slot (an underrun) leaves a
//     gap, filled with silence, and plays in the next slot, so the delay grows
//     by one frame. Nothing is dropped for being late;
//   - shrinks: after a quiet spell (`shrink_after` slots with no underrun) in
//     which at least one frame was always waiting, one frame was never needed:
//     the quietest waiting frame is dropped and the delay shrinks by a frame;
//   - catches up: when `excess` or more frames have waited all through a
//     spell of `catch_up_after` slots (a backlog the program sent in a
//     burst), the quietest of them are dropped at once, down to one waiting;
//   - never holds more than `limit` frames: a burst beyond it drops the
//     oldest at once, but those in which a key sounded only when nothing
//     else waits.
// A shrink or a catch-up takes only frames that carry nothing (drop_choice:
// a pause's frames, never a key's or a word's), and waits for them up to
// `patience` slots; only then does it take the quietest of any but a key's
// (the card knows the frames in which its keypads sounded a key, as a card's
// DSP knows those its DTMF receiver heard one in).
// Every drop is counted, and told in the slot in which the frame would have
// reached the head of the queue (take()'s `dropped`), so that a listener's
// ledger sees drops and frames played in the order they came, and never calls
// a frame dropped for being late lost. A burst (the buffer over `excess`
// frames, or over its limit) is told once, when the delay is back (one
// frame or none waiting) or the stream ends, with its size, the frames it
// cost and how long the delay took to come back.
// When nothing has come for `end_after` slots in a row the stream has ended
// (the call was torn down), and the next frame is held again.
//
// Arrival times are the card's own time, given by the caller (card_audio
// gives a voice record's arrival as the time it was said plus the time the
// program took to send it back, so that the card's own threads running late
// never count as the program's). Not thread-safe (one owner).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/audio/g711.h"
#include "sim/sys/ports.h"

namespace sim::audio {

struct playout_frame {
    coded_frame samples{};
    int from = -1;            // the port that said it (-1: not a voice record of this card)
    std::uint32_t frame = 0;  // the frame it was said in
    std::uint64_t arrival_ms = 0;
    int level_db = -99;  // how loud it is (dBm0): the quietest is dropped first
    bool key = false;    // a key sounded in it: never dropped to shrink the delay
};

struct playout_config {
    std::uint64_t fetch_ms = 5;      // how far into its slot a slot's frame is fetched
    std::size_t start_hold = 1;      // slots a new stream's first frame waits
    std::size_t limit = 8;           // frames waiting at most
    std::size_t shrink_after = 50;   // quiet slots before one spare frame goes
    std::size_t excess = 3;          // frames waiting all through a spell: a backlog
    std::size_t catch_up_after = 5;  // slots a backlog may wait before it goes
    std::size_t end_after = 10;      // slots without a frame: the stream has ended
    int quiet_db = -40;              // a frame quieter than this carries nothing
    std::size_t patience = 25;       // slots a due drop waits for frames that carry nothing
};

// Which of the frames waiting a drop takes, at most `n` of them, given their
// levels (dBm0) in the order they came and the level of the frame played (or
// taken) just before the first. A frame that carries nothing goes first: one
// quieter than `quiet_db` that follows a frame as quiet, so that a pause
// between two keys keeps a frame of it (a key is heard from 36 ms of tone,
// and two presses of one key are parted by a 7 ms pause), and no key or word
// loses a frame. The others go only when `any` is set (the drop has waited
// its patience): the quietest first; but never a frame `keys` marks (a key
// sounded in it; `keys` is empty or as long as `levels`), for continuous
// speech around a key makes its tone the quietest there. Indices in
// increasing order.
std::vector<std::size_t> drop_choice(const std::vector<int>& levels, int before_db, std::size_t n,
                                     int quiet_db, bool any, const std::vector<bool>& keys = {});

// A burst, told once when the delay is back.
struct playout_burst {
    int from = -1;                  // whose frames (the most recent talker)
    std::uint64_t slot = 0;         // the slot it began in
    std::size_t size = 0;           // the most frames waiting at once, dropped ones too
    std::size_t dropped = 0;        // frames it cost
    std::uint64_t recovery_ms = 0;  // from its start until one frame or none waited
};

// What plays in one slot.
struct playout_slot {
    const playout_frame* frame = nullptr;  // nullptr: a gap (silence)
    // Frames dropped before it, by talker (index: port; frames of no port of
    // this card are not counted here).
    std::array<std::uint32_t, port_count> dropped{};
    bool underrun = false;              // a gap while the stream plays
    std::vector<playout_burst> bursts;  // bursts that ended by this slot
};

class playout_buffer {
  public:
    explicit playout_buffer(playout_config cfg = {});

    // A frame the program transmitted.
    void push(const playout_frame& f);
    // What plays in slot `slot`. Slots are taken in increasing order. The
    // frame stays valid until the next push or take.
    const playout_slot& take(std::uint64_t slot);

    const playout_config& config() const { return cfg_; }
    std::size_t depth() const { return live_; }  // frames waiting
    bool playing() const { return playing_; }
    std::uint64_t dropped() const { return dropped_; }  // frames dropped, every cause
    std::uint64_t gaps() const { return gaps_; }        // slots left silent while playing
    std::uint64_t bursts() const { return burst_count_; }

  private:
    struct entry {
        playout_frame f;
        bool gone = false;  // dropped while waiting: told when it reaches the head
    };
    void drop(entry& e);
    void pop_gone();
    std::size_t arrived(std::uint64_t start) const;  // frames waiting that came by `start`
    std::size_t drop_quietest(std::size_t n, std::uint64_t start);  // how many went
    void new_spell();
    void settle_drop(std::size_t want, std::size_t gone);
    void begin_burst(std::uint64_t slot, std::size_t size);
    void end_burst(std::uint64_t slot);

    playout_config cfg_;       // limit at least 1
    std::deque<entry> queue_;  // in the order they came; `live_` of them not gone
    std::size_t live_ = 0;
    playout_frame playing_frame_;
    playout_slot out_;
    std::array<std::uint32_t, port_count> pending_{};  // dropped since the last take, by talker
    bool playing_ = false;
    std::uint64_t empty_slots_ = 0;  // slots in a row with nothing to play
    // Since the last underrun or drop: slots in a row with a frame to spare,
    // and with `excess` or more waiting (the fewest of those).
    std::uint64_t spare_run_ = 0, backlog_run_ = 0;
    std::size_t backlog_least_ = 0;
    std::uint64_t postponed_ = 0;  // slots a due drop has waited for frames that carry nothing
    int last_from_ = -1;
    bool in_burst_ = false;
    playout_burst burst_;
    std::uint64_t dropped_ = 0, gaps_ = 0, burst_count_ = 0;
};

}  // namespace sim::audio
