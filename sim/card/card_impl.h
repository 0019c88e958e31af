// Private to the emulator: what a card is made of. The facade (card.cpp)
// owns one impl: the card model under one lock, the condition variables that
// waiters sleep on, the server (sockets and connections) and the cadence
// thread (ring cadence). Only card.cpp and server.cpp include this header.
//
// Threads inside a card:
//   acceptor   - the server's: accepts connections on the listening sockets and
//                applies device availability changes (it alone touches listening fds)
//   connection - the server's, one per open connection: reads requests, answers them
//   cadence    - ring cadence of the FXO lines (card_model::tick)
//   audio      - the card's audio clock (sim/audio/card_audio.h; its own lock,
//                taken after `mu` when both are held); every frame said (and
//                the DTMF heard in it) comes back through frames_said() under
//                `mu`, and frames heard go to the listeners' `frame`
// All model state lives in `model` under `mu`; a change bumps `generation` and
// wakes the threads that may care. Nothing leaves the card for outside code
// while `mu` is held but its news (`changed`, `event`: a listener only notes
// them, and must not call the card): the model's log lines wait in
// `outbox` and go out to cfg.log and the listeners when the lock is let go
// (card_lock), in the order they were written, so that a slow console or
// page never holds up the card's devices.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "sim/card/card.h"
#include "sim/card/model.h"

namespace sim {

class server;

struct card::impl {
    explicit impl(card_config c);
    ~impl();

    std::uint64_t now() const;
    std::string socket_path(int p) const;

    void bump() REQUIRES(mu);
    void tell_line(const std::string& line) REQUIRES(mu);
    // Sends the log lines waiting in `outbox` to cfg.log and the listeners'
    // `log`, in order, until none is left. With `wait`, returns once every
    // line written before the call is out; without, returns at once when
    // another thread is sending (it sends these lines too).
    void flush_log(bool wait) EXCLUDES(mu, log_mu);
    // The model's flag is an atomic of its own, taken without `mu`.
    bool memory_to_give_back() NO_THREAD_SAFETY_ANALYSIS {
        return model.take_memory_to_give_back();
    }
    void tell_event(const card_event& e) REQUIRES(mu);
    // Wakes the receives pending on port p (-1: every port).
    void wake_receivers(int p) REQUIRES(mu);
    // Waits on `cv` until `deadline`, counted as one of its waiters.
    std::cv_status api_wait(std::chrono::steady_clock::time_point deadline) const REQUIRES(mu);
    void cadence_loop() EXCLUDES(mu);
    // Digits (dial, line_dial): the keys sound in what the port says; returns
    // once the detector heard each digit end (false when it did not).
    // Its wait ends early (false) on *cancel or stop().
    bool send_digits(int p, std::string_view digits, bool fxs, const std::atomic<bool>* cancel)
        EXCLUDES(mu);

    const card_config cfg;        // written by the constructor
    const std::uint32_t card_id;  // written by the constructor
    std::string dir;              // set by start() before any thread runs
    bool made_dir = false;        // set by start() before any thread runs
    // The card's lock (<dir>/<base>.lock), held from start() to stop(): set
    // by start() before any thread runs, released by stop() after they end.
    int lock_fd = -1;
    std::string lock_path;       // as lock_fd
    std::uint64_t start_ms = 0;  // set by start() before any thread runs

    mutable platform::mutex mu;
    card_model model GUARDED_BY(mu);
    // The model's audio, bound by the constructor: it has its own lock and
    // audio clock thread (sim/audio/card_audio.h), so it is used without `mu`.
    audio::card_audio& audio;
    // Waiters sleep on one of three kinds of condition variable, so that a
    // change wakes only threads that may care: `cv` for API waits (wait_until,
    // set_device), `cadence_cv` for the ring cadence, each port's `rx_cv` for
    // receives pending on that port. Notifications go out only to waiters.
    mutable std::condition_variable_any cv;
    std::condition_variable_any cadence_cv;
    std::array<std::condition_variable_any, port_count> rx_cv;
    std::array<int, port_count> rx_waiters GUARDED_BY(mu) = {0, 0, 0, 0};
    mutable int cv_waiters GUARDED_BY(mu) = 0;
    std::uint64_t generation GUARDED_BY(mu) = 0;
    std::string audio_error GUARDED_BY(mu);  // why the picture was not drawn
    // Listeners (card::listen): `event` and `changed` are called under `mu`,
    // `log` outside it (flush_log); each `frame` is registered with the
    // audio, under audio_ids.
    struct listening {
        int id = 0;
        card::listener l;
        int audio_id = 0;  // 0: no frame listener
    };
    std::vector<listening> listeners GUARDED_BY(mu);
    int next_listener GUARDED_BY(mu) = 1;
    bool started GUARDED_BY(mu) = false;
    bool stopping GUARDED_BY(mu) = false;

    // Log lines written under `mu` and not yet sent (flush_log); how many
    // were ever written, and how many are out.
    std::vector<std::string> outbox GUARDED_BY(mu);
    std::atomic<std::uint64_t> lines_written{0};  // written under `mu`
    std::atomic<std::uint64_t> lines_out{0};      // written under `log_mu`
    // Held while lines go out, so that they reach the sinks in the order
    // written; taken before `mu`, never while holding it. unlisten() takes it
    // after removing a listener, so that its `log` is never called after.
    platform::mutex log_mu;
    // The cadence hook's count of changes (under `mu`): the cadence thread,
    // which lets go of `mu` to send its lines, sees a change it missed.
    std::uint64_t cadence_changes GUARDED_BY(mu) = 0;
    // Set on a thread whose work must not wait for a slow console: a
    // connection thread (it sends its lines after its reply), the acceptor
    // and the audio clock. Their card_lock sends the lines only when no other
    // thread is sending (flush_log without waiting).
    static thread_local bool defer_log;

    std::unique_ptr<server> srv;  // made by the constructor; its own threads (server.h)
    std::thread cadence;          // started by start(), joined by stop()
};

// The card's lock in the facade and the server: holds `mu`, and when it lets
// go sends the log lines written meanwhile (flush_log).
class SCOPED_CAPABILITY card_lock {
  public:
    explicit card_lock(card::impl& m) ACQUIRE(m.mu) : m_(m) { m_.mu.lock(); }
    ~card_lock() RELEASE() {
        const std::uint64_t written = m_.lines_written.load(std::memory_order_relaxed);
        m_.mu.unlock();
        if (m_.lines_out.load(std::memory_order_acquire) < written) {
            m_.flush_log(!card::impl::defer_log);
        }
    }
    card_lock(const card_lock&) = delete;
    card_lock& operator=(const card_lock&) = delete;

  private:
    card::impl& m_;
};

}  // namespace sim
