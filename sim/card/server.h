// The emulator's device server: the listening Unix sockets of the four port
// devices, one thread per open connection, per-request framing
// (docs/wire-protocol.md) and receives that wait for a record. Every request
// is answered by the card model (model.h) under the card's lock.
//
// Connections that arrive some other way (a TCP listener) are handed over
// already connected with serve_connection(); the Unix-socket acceptor uses the
// same path.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/card/card_impl.h"
#include "sim/card/sys.h"

namespace sim {

class server {
  public:
    explicit server(card::impl& card) : card_(card) {}
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Binds the four listening sockets (card.socket_path) and makes the wake
    // pipe. False (with a reason in *error) when that fails; nothing is left
    // open, and no file but those it made is removed.
    bool open(std::string* error);
    void start();  // the acceptor thread
    // Closes every connection and socket, joins every thread and removes the
    // socket files it made (a file put in their place since stays). The card
    // must already be marked stopping.
    void stop();

    // Serves the connected stream socket `fd` as one open of port `port`'s
    // device, on a thread of its own, until either side closes it. The server
    // owns `fd` from here on (it is closed also when this returns false:
    // bad port, or the server stopping). A `local` connection (the device's
    // own Unix socket) is served at real-time priority where permitted, as a
    // driver serves its devices; one handed over from elsewhere (the TCP
    // listener, for the Wine-hosted test driver) at ordinary priority: at
    // real-time priority that driver's requests failed under K716.EXE.
    // `greeting` is written before the connection's thread starts, so nothing
    // the card sends can overtake it; it is written under the card's lock, so
    // it must fit a fresh socket's buffer (a handshake's few bytes).
    bool serve_connection(int port, int fd, bool local = false, std::string_view greeting = {})
        EXCLUDES(card_.mu);
    void hold_accepts_for_testing(bool hold) EXCLUDES(card_.mu);

    // Every connection is shut down (pending requests end); with `devices_gone`
    // every device also becomes absent. Returns when the devices are applied.
    void drop_all(bool devices_gone) EXCLUDES(card_.mu);
    // Makes port's device present, absent or refusing; true when it is.
    bool set_device(int port, device_availability a) EXCLUDES(card_.mu);

  private:
    struct connection {
        std::uint64_t id = 0;              // written before its thread starts
        int port = 0;                      // written before its thread starts
        int fd = -1;                       // fixed at creation; closed by its own thread at the end
        bool local = false;                // written before its thread starts
        std::thread thread;                // joined by whoever removes it from `conns_`
        bool finished = false;             // guarded by card_.mu
        bool closing = false;              // guarded by card_.mu: the card dropped it
        std::uint64_t last_record_ms = 0;  // its own thread only
    };

    struct reply {
        std::uint32_t status = 0;
        const unsigned char* body = nullptr;
        std::size_t len = 0;
        bool drop = false;
    };

    void serve(connection* c) EXCLUDES(card_.mu);
    static reply outcome_reply(request_outcome o, const std::vector<unsigned char>& in);
    reply handle_management(connection* c, std::uint32_t in_len, std::uint32_t out_len,
                            std::vector<unsigned char>& in) EXCLUDES(card_.mu);
    reply handle_transmit(connection* c, std::uint32_t in_len, std::uint32_t out_len,
                          std::vector<unsigned char>& in) EXCLUDES(card_.mu);
    // *taken: what the receive took from the card (kind `wait` when nothing),
    // for give_back() when the reply cannot be delivered.
    reply handle_receive(connection* c, std::uint32_t out_len, std::vector<unsigned char>& out,
                         next_record* taken) EXCLUDES(card_.mu);
    void close_all() REQUIRES(card_.mu);
    void wait_devices_applied(std::uint64_t req) EXCLUDES(card_.mu);
    void wait_accepts_taken() EXCLUDES(card_.mu);
    void accept_loop() EXCLUDES(card_.mu);
    void accept_waiting() EXCLUDES(card_.mu);
    // After an accept on port's socket failed for want of descriptors
    // (error number `err`): no accept for accept_pause_ms, said once.
    void pause_accepts(int port, int err) EXCLUDES(card_.mu);
    void apply_devices() EXCLUDES(card_.mu);
    // Closes port p's sockets and removes the file the card bound there.
    void unbind(std::size_t p);
    void reap() EXCLUDES(card_.mu);

    card::impl& card_;
    std::vector<std::unique_ptr<connection>> conns_ GUARDED_BY(card_.mu);
    std::uint64_t next_conn_id_ GUARDED_BY(card_.mu) = 1;
    std::uint64_t device_request_ GUARDED_BY(card_.mu) = 0;
    std::uint64_t device_applied_ GUARDED_BY(card_.mu) = 0;
    // A connection thread asks the acceptor to take every connection still
    // waiting in a listening socket's queue (accept_request_), and waits until
    // it has (accept_taken_).
    std::uint64_t accept_request_ GUARDED_BY(card_.mu) = 0;
    std::uint64_t accept_taken_ GUARDED_BY(card_.mu) = 0;
    bool hold_accepts_ GUARDED_BY(card_.mu) = false;  // tests only
    // Accepts that fail for want of descriptors leave the connection queued
    // and the listening socket readable: the acceptor then leaves the
    // listening sockets alone until this time, and says so once (acceptor
    // thread only).
    static constexpr std::uint64_t accept_pause_ms = 100;
    std::uint64_t accepts_paused_until_ms_ = 0;
    bool accepts_paused_said_ = false;
    // Acceptor thread only (and open()/stop() while it does not run).
    std::array<int, port_count> listen_fd_{-1, -1, -1, -1};
    std::array<int, port_count> refuse_fd_{-1, -1, -1, -1};
    std::array<sys::file_id, port_count> bound_{};  // the socket file each port's socket made
    // Written by open() before any thread runs, closed by stop() after every
    // thread has been joined.
    int wake_[2] = {-1, -1};
    std::thread acceptor_;  // started by start(), joined by stop()
};

}  // namespace sim
