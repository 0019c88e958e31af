// Private to the emulator: what a card is made of. The facade (card.cpp)
// owns one impl: the card model under one lock, the condition variables that
// waiters sleep on, the server (sockets and connections) and the clock thread
// (ring cadence). Only card.cpp and server.cpp include this header.
//
// Threads inside a card:
//   acceptor   - the server's: accepts connections on the listening sockets and
//                applies device availability changes (it alone touches listening fds)
//   connection - the server's, one per open connection: reads requests, answers them
//   clock      - ring cadence of the FXO lines (card_model::tick)
//   audio      - the card's audio clock (sim/audio/card_audio.h; its own lock,
//                taken after `mu` when both are held); every frame said (and
//                the DTMF heard in it) comes back through frames_said() under
//                `mu`, and frames heard go to the listeners' `frame`
// All model state lives in `model` under `mu`; a change bumps `generation` and
// wakes the threads that may care.
#pragma once

#include <array>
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
    void tell_event(const card_event& e) REQUIRES(mu);
    // Wakes the receives pending on port p (-1: every port).
    void wake_receivers(int p) REQUIRES(mu);
    // Waits on `cv` until `deadline`, counted as one of its waiters.
    std::cv_status api_wait(std::chrono::steady_clock::time_point deadline) const REQUIRES(mu);
    void clock_loop() EXCLUDES(mu);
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
    // clock thread (sim/audio/card_audio.h), so it is used without `mu`.
    audio::card_audio& audio;
    // Waiters sleep on one of three kinds of condition variable, so that a
    // change wakes only threads that may care: `cv` for API waits (wait_until,
    // set_device), `clock_cv` for the ring cadence, each port's `rx_cv` for
    // receives pending on that port. Notifications go out only to waiters.
    mutable std::condition_variable_any cv;
    std::condition_variable_any clock_cv;
    std::array<std::condition_variable_any, 4> rx_cv;
    std::array<int, 4> rx_waiters GUARDED_BY(mu) = {0, 0, 0, 0};
    mutable int cv_waiters GUARDED_BY(mu) = 0;
    std::uint64_t generation GUARDED_BY(mu) = 0;
    std::string audio_error GUARDED_BY(mu);  // why the picture was not drawn
    // Listeners (card::listen): `log`, `event` and `changed` are called under `mu`;
    // each `frame` is registered with the audio, under audio_ids.
    struct listening {
        int id = 0;
        card::listener l;
        int audio_id = 0;  // 0: no frame listener
    };
    std::vector<listening> listeners GUARDED_BY(mu);
    int next_listener GUARDED_BY(mu) = 1;
    bool started GUARDED_BY(mu) = false;
    bool stopping GUARDED_BY(mu) = false;

    std::unique_ptr<server> srv;  // made by the constructor; its own threads (server.h)
    std::thread clock;            // started by start(), joined by stop()
};

}  // namespace sim
