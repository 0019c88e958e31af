// The card model: what each port of the card and its driver do, the equipment
// on the ports, the records a pending receive gets, the per-port logs and the
// fault list. No sockets, no threads, no lock: the owner (card::impl) holds
// its lock around every call, and the server turns wire requests into calls.
// Tests can drive it directly (tests/sim_model_test.cpp).
//
// Where things live:
//   management()/transmit()      a request from the program, answered here
//   frames_said()                the card's clock: every 20 ms frame each port said
//                                becomes a voice record in that port's receive queue
//                                (with the DTMF heard in it, as events after it)
//   next()                       what a pending receive gets now (or how long to wait)
//   render_voice()               the bytes of one voice record: what a port says.
//                                A queued voice record is a voice_frame, rendered
//                                into its 8209 bytes without the owner's lock.
//   transmit()                   what the program sends to a port: what the phone or
//                                the far end hears (DTMF detection, recording go here)
//   lift() … line_dial_*()       the equipment: a telephone per FXS port, a public
//                                line per FXO port
//   tick()                       the ring cadence, driven by the owner's cadence thread
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/card/card.h"

namespace sim {

// What the owner is told while a call runs (called inside the call, so with
// the owner's lock held): something changed, records were queued on a port
// (-1: on every port), the ring cadence has a new deadline, a log line.
struct model_hooks {
    std::function<void()> changed;
    std::function<void(int port)> queued;
    std::function<void()> cadence;
    std::function<void(const std::string& line)> line;
    std::function<void(const card_event& e)> event;
};

// One voice record to render: everything about the sending port that the
// record's bytes depend on, taken under the lock.
struct voice_frame {
    int port = 0;
    std::uint32_t card_id = 0;
    std::uint64_t sequence = 0;
    bool talking = false;  // FXS: handset lifted; FXO: far end present and talking
    tone playing = tone::none;
    // What the port said: the audio's newest frame, G.711-coded.
    std::uint32_t frame = 0;
    audio::coded_frame samples{};
    bool alaw = false;
    bool key = false;  // a key sounded in it: a shrink of the queue never drops it
};

// What a pending receive gets now.
struct next_record {
    enum class what {
        record,  // `out` holds a queued record (event, injected, line disconnected)
        voice,   // render `voice` into `out`
        wait,    // nothing yet: wait at most `wait_ms` (or until records are queued)
    } kind = what::wait;
    voice_frame voice;
    std::uint64_t wait_ms = 0;
    bool queued = false;  // taken from the receive queue (give_back() returns it there)
};

// What a management or transmit request comes to.
enum class request_outcome { answer, fail, drop };

class card_model {
  public:
    // `clock` gives milliseconds since the card started (log stamps, order
    // entries, cadence); `card_id` is in every voice record.
    card_model(card_config config, std::uint32_t card_id, std::function<std::uint64_t()> clock,
               model_hooks hooks = {});

    const card_config& config() const { return cfg_; }
    std::uint32_t card_id() const { return card_id_; }
    std::uint64_t now() const { return clock_(); }
    static bool valid(int p) { return p >= 0 && p < port_count; }
    // Voice records come from the card's 20 ms clock (voice_interval_ms 20),
    // not on demand.
    bool on_clock() const { return cfg_.voice_interval_ms == audio::frame_ms; }
    bool is_fxs(int p) const;

    // One log line (timestamped, kept, passed to the config's sink).
    void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void log_line(std::string_view text);
    static constexpr std::size_t line_limit = 2000;  // lines kept

    // ---- Requests from the program --------------------------------------------
    // A management record (in/out, 2066 bytes) from connection `conn`: logged,
    // matched against the faults, applied, the return code written into it.
    request_outcome management(int p, std::uint64_t conn, std::vector<unsigned char>& rec);
    // A record the program sends to port p (8209 bytes); `voice` is
    // decode_voice() of it, done by the caller without the lock.
    request_outcome transmit(int p, const std::vector<unsigned char>& rec,
                             const std::optional<voice_info>& voice);
    // A receive: checked against the faults (fail or drop), else nullopt.
    std::optional<request_outcome> receive_fault(int p);
    // What a pending receive gets now. `last_record_ms` is the connection's
    // time of its last record (0: none yet); updated when a record is given.
    next_record next(int p, std::uint64_t& last_record_ms, std::vector<unsigned char>& out);
    // A record next() took from the queue that never reached the program (its
    // connection went away): back to the front of the queue, for the next
    // receive. `out` holds it when it is not a voice record.
    void give_back(int p, const next_record& n, std::vector<unsigned char>& out);
    // Fills `out` (8209 bytes) with the voice record for `f`. Touches no model
    // state, so the owner runs it without its lock.
    static void render_voice(const voice_frame& f, std::vector<unsigned char>& out);
    // A request with bad sizes: counted where the driver counts it.
    void count_bad_transmit(int p) { ++ports_[idx(p)].stats.tx_dropped; }
    void count_bad_receive(int p) { ++ports_[idx(p)].stats.rx_errors; }

    // ---- Equipment -------------------------------------------------------------
    bool lift(int p);
    bool replace(int p);
    bool line_ring(int p);
    bool line_abandon(int p);
    bool line_hang_up(int p);
    bool line_talk(int p, bool talking);
    // The ring cadence at time `t`: emits due ring events, returns the next deadline.
    std::uint64_t tick(std::uint64_t t);

    // ---- Audio ---------------------------------------------------------------------
    // The card's audio (sim/audio/card_audio.h): its own lock and clock thread,
    // started and stopped by the owner. The model tells it what the equipment
    // and the program do at every change.
    audio::card_audio& audio() const { return *audio_; }
    // Keys pressed on a phone (fxs) or by the far end: they sound in what the
    // port says. False when the phone is on-hook / the line not connected.
    bool press_keys(int p, std::string_view digits, bool fxs);
    // Digits pressed whose end the detector has not heard yet.
    int digits_unheard(int p) const { return ports_[idx(p)].digits_unheard; }
    void forget_digits(int p) { ports_[idx(p)].digits_unheard = 0; }
    // The card's clock: the frames every port said (audio's said sink, in
    // order). On the clock, each becomes that port's next voice record while
    // the port's device is open (its receive queue holds at most
    // voice_queue_frames of them: more push out the oldest, counted); the DTMF
    // the card's detectors heard in a frame follows it as DTMF events (FXS) or
    // line events (FXO), as a real card's DSP gives them.
    void frames_said(const audio::said_frames& said);

    // ---- Injection ---------------------------------------------------------------
    bool inject_record(int p, std::vector<unsigned char> record);
    bool inject_event(int p, const event& e);
    bool flood_events(int p, const event& e, int count);
    // A backlog of this many records or more, once drained, hands its memory
    // back (take_memory_to_give_back).
    static constexpr std::size_t big_backlog = 256;
    // True once after a receive queue that held big_backlog records or more
    // has drained: the caller hands the heap's free memory back, outside the
    // card's lock (sys::release_free_memory).
    bool take_memory_to_give_back() {
        return give_back_memory_.load(std::memory_order_relaxed) &&
               give_back_memory_.exchange(false, std::memory_order_relaxed);
    }
    bool set_voice_paused(int p, bool paused);
    bool set_alarms(int p, std::uint32_t flags);

    // ---- Faults ------------------------------------------------------------------
    int add_fault(const fault& f);
    void remove_fault(int id);
    void clear_faults();
    int fault_hits(int id) const;

    // ---- Devices (the server applies them to the sockets) ---------------------------
    void set_wanted(int p, device_availability a) { ports_[idx(p)].wanted = a; }
    device_availability wanted(int p) const { return ports_[idx(p)].wanted; }
    void set_actual(int p, device_availability a);
    device_availability actual(int p) const { return ports_[idx(p)].actual; }
    void connection_opened(int p, std::uint64_t conn);
    void connection_closed(int p, std::uint64_t conn);

    // ---- State and logs --------------------------------------------------------------
    port_state state(int p) const;
    std::optional<std::uint8_t> rbs_bits(int p, std::uint32_t channel) const;
    const std::deque<command_entry>& commands(int p) const { return ports_[idx(p)].commands; }
    std::size_t command_count(int p) const { return ports_[idx(p)].command_total; }
    const std::deque<transmit_entry>& transmits(int p) const { return ports_[idx(p)].transmits; }
    std::size_t transmit_count(int p) const { return ports_[idx(p)].transmit_total; }
    const std::deque<std::string>& log_lines() const { return lines_; }
    std::uint64_t last_command_order() const { return command_order_; }
    std::uint64_t last_transmit_order() const { return transmit_order_; }

  private:
    struct queued_record {
        std::vector<unsigned char> bytes;  // a record, when not voice, without its trailing zeros
        std::optional<voice_frame> voice;
        std::uint64_t at_ms = 0;  // when it was queued (voice)
    };
    struct port {
        tone playing = tone::none;
        bool ringing = false;
        bool off_hook = false;
        line_state line = line_state::idle;
        bool far_end_talking = true;
        bool ring_phase_on = false;
        std::uint64_t next_ring_toggle = 0;
        unsigned enabled = 0;
        std::uint8_t loopback_type = 0, loopback_mode = 0;
        std::uint32_t alarms = 0;
        std::map<std::uint32_t, std::uint8_t> rbs;
        op_stats stats;
        std::uint64_t voice_sequence = 0;
        bool voice_paused = false;
        // The receive queue: records (events, injected, ...) and voice
        // frames in the order they came; `records` of them not voice.
        std::deque<queued_record> queue;
        std::size_t records = 0;
        std::size_t records_most = 0;     // the most `records` held since the queue was last empty
        std::uint64_t voice_dropped = 0;  // voice frames pushed out of a full queue
        // Pushed out before the program first received on the port: told in
        // one line at that first receive.
        std::uint64_t voice_untaken = 0;
        std::uint64_t voice_overflows = 0;  // pushed out once it received (logged)
        bool received = false;              // a receive has taken a record
        // A program that stays behind (receive_queue.cpp): voice records
        // taken in a row with a backlog left waiting (and its least), and
        // with one or more left waiting, since the last drop.
        std::uint64_t behind_run = 0, spare_run = 0;
        std::size_t behind_least = std::numeric_limits<std::size_t>::max();
        // Voice records taken since a due drop began to wait for records
        // that carry nothing; how loud the last one taken was (dBm0).
        std::uint64_t postponed = 0;
        int taken_db = -99;
        std::uint64_t voice_dropped_late = 0;  // dropped to catch up
        device_availability wanted = device_availability::present;
        device_availability actual = device_availability::present;
        int connections = 0;
        std::deque<command_entry> commands;
        std::size_t command_total = 0;
        std::deque<transmit_entry> transmits;
        std::size_t transmit_total = 0;
        std::map<int, std::uint64_t> voice_seen;  // source port -> records (timeline only)
        int digits_unheard = 0;
    };

    // What the audio was last told per port (sync_audio()).
    struct audio_seen {
        bool talking = false, off_hook = false, ringing = false;
        line_state line = line_state::idle;
        tone playing = tone::none;
        std::size_t commands = 0;
    };
    // Tells the audio what changed on the ports since it was last told.
    void sync_audio() const;

    struct fault_slot {
        int id = 0;
        fault f;
        int hits = 0;
    };

    struct fault_hit {
        fault::effect what = fault::effect::return_code;
        std::uint8_t return_code = 0;
        int id = 0;
    };

    static std::size_t idx(int p) { return static_cast<std::size_t>(p); }
    // Port `p` when it is a port of kind `k` (the phone of an FXS port, the
    // public line of an FXO port); nullptr otherwise.
    port* equipment(int p, port_kind k);
    void changed() const;
    bool queue_record(int p, std::vector<unsigned char> rec);
    // Queues a record without a log line or a change told; false (counted)
    // when the queue is full.
    bool enqueue(int p, std::vector<unsigned char> rec);
    void queue_voice(int p, std::uint64_t frame, const audio::coded_frame& samples, bool key);
    // Before a receive takes a voice record: a program that was away joins at
    // the newest voice. After it took one: a program that has stayed behind
    // is brought back. Both drop the oldest voice records waiting.
    void rejoin(int p);
    void keep_up(int p);
    void drop_voice(int p, const std::vector<std::size_t>& which);
    std::size_t drop_spare_voice(int p, std::size_t n);
    int voice_level(const voice_frame& v) const;
    voice_frame make_frame(int p, std::uint64_t frame, const audio::coded_frame& samples);
    void dtmf_heard(const audio::dtmf_event& d);
    // An event the equipment causes: delivered only while `kind` is enabled.
    void emit(int p, const event& e, unsigned kind);
    std::optional<fault_hit> match_fault(int p, std::uint32_t request,
                                         const unsigned char* mgmt_rec);
    void record_command(int p, command_entry e, const std::optional<fault_hit>& hit);
    void write_if_config(int p, unsigned char* d) const;
    std::uint8_t apply_tdm(int p, std::uint32_t c);
    std::uint8_t apply_port_api(int p, std::uint8_t op, std::uint8_t action, std::uint8_t t);
    std::uint8_t apply_mgmt(int p, unsigned char* r, std::uint16_t data_len);
    std::uint8_t read_stats(int p, unsigned char* d) const;

    const card_config cfg_;
    // Set under the card's lock, taken without it: take_memory_to_give_back().
    std::atomic<bool> give_back_memory_{false};
    const std::uint32_t card_id_;
    const std::function<std::uint64_t()> clock_;
    const model_hooks hooks_;
    std::array<port, port_count> ports_;
    std::vector<fault_slot> faults_;
    int next_fault_id_ = 1;
    std::uint64_t command_order_ = 0;
    std::uint64_t transmit_order_ = 0;
    std::deque<std::string> lines_;
    const std::unique_ptr<audio::card_audio> audio_;  // made by the constructor
    // changed() (const) keeps the audio up to date: what it was told.
    mutable std::array<audio_seen, port_count> audio_seen_;
};

// "DTMF '5' present", "hook off-hook", ... (log lines).
const char* event_words(const event& e, char* buf, std::size_t n);

}  // namespace sim
