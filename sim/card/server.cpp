// The device server: sockets, connections, framing and pending receives.

#include "sim/card/server.h"

#include <algorithm>

#include "platform/device_wire.h"
#include "sim/card/sys.h"

namespace sim {

namespace wire = platform::wire;

namespace {

// The status sent for a request that fails. A failed request still gets a reply and keeps its
// connection; a dropped one gets no reply and ends it (see serve).
constexpr std::uint32_t fail_status = 1;

// For "%llu" in the log lines: std::uint64_t may be unsigned long on a 64-bit host, which does not
// match that format.
unsigned long long ull(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}

}  // namespace

// Either all the listening sockets and the pipe exist afterwards, or none do. When port p fails,
// only the ports below it are undone, since listen_at() leaves nothing behind for the one that
// failed; when the pipe fails, every port is undone.
bool server::open(std::string* error) {
    for (std::size_t p = 0; p < port_count; ++p) {
        listen_fd_[p] = sys::listen_at(card_.socket_path(static_cast<int>(p)), &bound_[p], error);
        if (listen_fd_[p] < 0) {
            for (std::size_t q = 0; q < p; ++q) {
                unbind(q);
            }
            return false;
        }
    }
    if (!sys::make_pipe(wake_)) {
        if (error) {
            *error = "cannot make a pipe";
        }
        for (std::size_t p = 0; p < port_count; ++p) {
            unbind(p);
        }
        return false;
    }
    return true;
}

// May be called for a port that has nothing bound. The descriptors go back to -1, which close_fd()
// ignores, and the identity goes back to unknown, which remove_socket() ignores, so a second call
// neither closes a reused descriptor number nor removes a file somebody else put there.
void server::unbind(std::size_t p) {
    sys::close_fd(listen_fd_[p]);
    sys::close_fd(refuse_fd_[p]);
    listen_fd_[p] = refuse_fd_[p] = -1;
    sys::remove_socket(card_.socket_path(static_cast<int>(p)), bound_[p]);
    bound_[p] = sys::file_id{};
}

void server::start() {
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Only shuts the sockets down: each connection's own thread sees its read end and closes the
// descriptor. A finished connection is skipped because its descriptor is already closed and the
// number may belong to something else by now. The last call wakes the receives that wait on a
// condition variable, not on their socket.
void server::close_all() {
    for (auto& c : conns_) {
        if (!c->finished) {
            c->closing = true;
            sys::shutdown_fd(c->fd);
        }
    }
    card_.wake_receivers(-1);
}

// The order matters. With the card marked stopping, serve_connection() takes nothing new, so once
// the acceptor is joined the list is final. The sockets and the pipe go last, because the acceptor
// uses the sockets and connection threads may still poke the pipe until they are joined.
void server::stop() {
    {
        card_lock lock(card_);
        close_all();
    }
    if (acceptor_.joinable()) {
        sys::poke(wake_[1]);
        acceptor_.join();
    }
    std::vector<std::unique_ptr<connection>> all;
    {
        card_lock lock(card_);
        // The list is taken out under the lock and joined without it: each thread needs the lock
        // for its last steps in serve(), so joining while holding it would deadlock.
        all.swap(conns_);
    }
    for (auto& c : all) {
        c->thread.join();
    }
    for (std::size_t p = 0; p < port_count; ++p) {
        unbind(p);
    }
    sys::close_fd(wake_[0]);
    sys::close_fd(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

// The lock is held from the check for stopping until the connection is in the list, so stop()
// either finds it there or it is refused here. The new thread's first step under the lock also
// waits until then, so nobody sees it finished before its thread member is set.
bool server::serve_connection(int port, int fd, bool local, std::string_view greeting) {
    card_lock lock(card_);
    if (!card_model::valid(port) || !card_.started || card_.stopping ||
        (!greeting.empty() && !sys::write_all(fd, greeting.data(), greeting.size()))) {
        sys::close_fd(fd);
        return false;
    }
    auto c = std::make_unique<connection>();
    c->id = next_conn_id_++;
    c->port = port;
    c->fd = fd;
    c->local = local;
    // The list holds pointers, so this address stays good for the thread when the vector grows or
    // is compacted; the object itself goes only after its thread has been joined.
    connection* raw = c.get();
    card_.model.connection_opened(port, raw->id);
    c->thread = std::thread([this, raw] { serve(raw); });
    conns_.push_back(std::move(c));
    return true;
}

// ---- one connection ------------------------------------------------------------

// A management or transmit request the model has judged: answered with the
// request's own (possibly rewritten) record, failed, or dropped unanswered.
server::reply server::outcome_reply(request_outcome o, const std::vector<unsigned char>& in) {
    switch (o) {
        case request_outcome::answer:
            return reply{0, in.data(), in.size(), false};
        case request_outcome::fail:
            return reply{fail_status};
        case request_outcome::drop:
            break;
    }
    return reply{0, nullptr, 0, true};
}

server::reply server::handle_management(connection* c, std::uint32_t in_len, std::uint32_t out_len,
                                        std::vector<unsigned char>& in) {
    card_lock lock(card_);
    card_model& m = card_.model;
    // Both lengths must match exactly before the model sees the record, which it may then read and
    // rewrite in place.
    if (in_len != mgmt::size || out_len != mgmt::size) {
        m.log(
            "IF%d conn %llu: management request with wrong sizes (in %u, out %u; 2066 "
            "expected): failed",
            c->port, ull(c->id), in_len, out_len);
        card_.bump();
        return reply{fail_status};
    }
    return outcome_reply(m.management(c->port, c->id, in), in);
}

// A program's open is done once its connect returns, which can be before the
// acceptor has taken the connection from the listening socket's queue. The
// driver counts every open handle, so before the card answers how many are
// open, every connection already made is taken.
void server::wait_accepts_taken() {
    std::uint64_t req;
    {
        card_lock lock(card_);
        req = ++accept_request_;
    }
    sys::poke(wake_[1]);
    card_lock lock(card_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (accept_taken_ < req && !card_.stopping) {
        if (card_.api_wait(deadline) == std::cv_status::timeout) {
            break;
        }
    }
}

// `v` stays empty when the size is wrong, and the request is then counted as a bad transmit and
// failed before the model's transmit() is reached.
server::reply server::handle_transmit(connection* c, std::uint32_t in_len, std::uint32_t out_len,
                                      std::vector<unsigned char>& in) {
    std::optional<voice_info> v;
    if (in_len == rxtx::size) {
        v = decode_voice(in.data(), in.size());  // outside the lock: it reads the whole record
    }
    card_lock lock(card_);
    card_model& m = card_.model;
    if (in_len != rxtx::size || out_len != rxtx::size) {
        m.log("IF%d conn %llu: transmit with wrong sizes (in %u, out %u; 8209 expected): failed",
              c->port, ull(c->id), in_len, out_len);
        m.count_bad_transmit(c->port);
        card_.bump();
        return reply{fail_status};
    }
    return outcome_reply(m.transmit(c->port, in, v), in);
}

// Runs until there is a record to hand over, a fault to report, or a reason to end the connection.
// The lock is held throughout, except while a voice frame is rendered and while the wait sleeps,
// so the state is looked at afresh on each turn.
server::reply server::handle_receive(connection* c, std::uint32_t out_len,
                                     std::vector<unsigned char>& out, next_record* taken) {
    const int p = c->port;
    const auto at = static_cast<std::size_t>(p);
    card_lock lock(card_);
    card_model& m = card_.model;
    if (out_len != rxtx::size) {
        m.log("IF%d conn %llu: receive with wrong size (out %u; 8209 expected): failed", p,
              ull(c->id), out_len);
        m.count_bad_receive(p);
        card_.bump();
        return reply{fail_status};
    }
    // Asked once, before the loop: a fault decides the request at once, whether or not a record is
    // ready.
    if (auto fault = m.receive_fault(p)) {
        return *fault == request_outcome::drop ? reply{0, nullptr, 0, true} : reply{fail_status};
    }
    for (;;) {
        if (card_.stopping || c->closing) {
            return reply{0, nullptr, 0, true};
        }
        next_record n = m.next(p, c->last_record_ms, out);
        // Looked at before the record is handed over, while the lock is still held, so that a
        // record given back is not overtaken by another receive on the same port.
        if (n.kind != next_record::what::wait && sys::peer_gone(c->fd, !c->local)) {
            // The program went away while its receive waited: what it would
            // have got stays for the next receive.
            m.give_back(p, n, out);
            m.log("IF%d conn %llu: client gone during a receive", p, ull(c->id));
            card_.bump();
            return reply{0, nullptr, 0, true};
        }
        if (n.kind == next_record::what::record) {
            *taken = n;
            return reply{0, out.data(), out.size(), false};
        }
        if (n.kind == next_record::what::voice) {
            *taken = n;
            // Rendering needs only the frame: the lock is free meanwhile.
            card_.mu.unlock();
            card_model::render_voice(n.voice, out);
            card_.mu.lock();
            return reply{0, out.data(), out.size(), false};
        }
        // The client's socket is looked at after every wake, not only when a
        // wait runs out: on the clock every frame wakes the waiters, so a
        // receive with nothing to take (voice paused) may never run out, and
        // a client gone meanwhile would hold its socket half-closed.
        ++card_.rx_waiters[at];
        (void)card_.rx_cv[at].wait_for(card_.mu, std::chrono::milliseconds(n.wait_ms));
        --card_.rx_waiters[at];
        if (sys::peer_gone(c->fd, !c->local)) {
            m.log("IF%d conn %llu: client gone during a receive", p, ull(c->id));
            card_.bump();
            return reply{0, nullptr, 0, true};
        }
    }
}

// The life of one connection thread: read a header, read the body, let a handler decide, write the
// reply, repeat. Requests on a connection are therefore answered strictly in order, one at a time.
// Leaving the loop by any path reaches the clean-up at the end.
void server::serve(connection* c) {
    if (c->local && card_.cfg.realtime) {
        sys::raise_thread_priority();
    }
    // The lines a request writes go out after its reply, and only when no
    // other thread is sending lines: a slow console never holds up the
    // program's requests.
    card::impl::defer_log = true;
    std::vector<unsigned char> in;
    std::vector<unsigned char> out;
    // Both buffers are reused for each request, so records of the usual size need no new
    // allocation once the connection runs.
    in.reserve(rxtx::size);
    out.reserve(rxtx::size);
    const int p = c->port;
    const char* why = nullptr;
    for (;;) {
        unsigned char hb[wire::request_header_size];
        sys::io r = sys::read_exact(c->fd, hb, sizeof(hb));
        // The peer closed between two requests, which is the normal end: `why` stays null and
        // nothing is logged. A close in the middle of a header or body comes back as an error
        // instead.
        if (r == sys::io::closed) {
            break;
        }
        if (r == sys::io::error) {
            why = "client vanished mid-request";
            break;
        }
        // The lengths are checked here, before the resize below allocates what the client asked
        // for.
        auto h = wire::decode_request(hb);
        if (!h) {
            why = "malformed frame (length above 64 KiB)";
            break;
        }
        in.resize(h->in_len);
        if (h->in_len > 0 && sys::read_exact(c->fd, in.data(), in.size()) != sys::io::ok) {
            why = "client vanished mid-request";
            break;
        }
        // Fresh for each request: a `taken` left from an earlier receive would be given back a
        // second time if a later reply failed.
        reply rep;
        next_record taken;
        switch (h->code) {
            case control::management:
                // The size test keeps a short body from being indexed past its end;
                // handle_management() fails such a request afterwards. The wait comes before that
                // call because it needs the lock free for the acceptor.
                if (in.size() > mgmt::command && in[mgmt::command] == cmd::get_open_handles) {
                    wait_accepts_taken();
                }
                rep = handle_management(c, h->in_len, h->out_len, in);
                break;
            case control::transmit:
                rep = handle_transmit(c, h->in_len, h->out_len, in);
                break;
            case control::receive:
                rep = handle_receive(c, h->out_len, out, &taken);
                break;
            // An unknown code fails only this request: its body has been read in full, so the next
            // header starts at the right byte.
            default: {
                card_lock lock(card_);
                card_.model.log("IF%d conn %llu: unknown request code 0x%X: failed", p, ull(c->id),
                                h->code);
                rep = reply{fail_status};
            }
        }
        if (rep.drop) {
            why = nullptr;
            break;
        }
        if (rep.len > h->out_len) {
            rep = reply{fail_status};  // never more than the caller asked for
        }
        unsigned char rb[wire::reply_header_size];
        wire::encode(wire::reply_header{rep.status, static_cast<std::uint32_t>(rep.len)}, rb);
        // Header and body go out in one call. A failed write means the reply was not delivered
        // whole, so the connection ends here.
        if (!sys::write_two(c->fd, rb, sizeof(rb), rep.body, rep.len)) {
            why = "client vanished before the reply";
            if (taken.kind != next_record::what::wait) {
                // A record is not lost with the connection: the next receive
                // on the port gets it.
                card_lock lock(card_);
                card_.model.give_back(p, taken, out);
            }
            break;
        }
        // Two atomic loads tell whether lines are waiting, so a request that logged nothing does
        // not enter flush_log().
        if (card_.lines_out.load(std::memory_order_acquire) <
            card_.lines_written.load(std::memory_order_acquire)) {
            card_.flush_log(false);
        }
        // Done here because no lock is held and the reply has already gone out, so the slow walk
        // over the heap does not delay this answer.
        if (h->code == control::receive && card_.memory_to_give_back()) {
            sys::release_free_memory();
        }
    }
    card_lock lock(card_);
    // When the card closed the connection itself, the failed read or write is its own doing and is
    // not reported as the client's.
    if (why != nullptr && !c->closing && !card_.stopping) {
        card_.model.log("IF%d conn %llu: %s; connection closed", p, ull(c->id), why);
    }
    // Set under the same lock as the close below. close_all() tests it under that lock, so it does
    // not shut down a descriptor number that has been closed and given out again.
    c->finished = true;
    card_.model.connection_closed(p, c->id);
    sys::close_fd(c->fd);
}

// ---- acceptor ---------------------------------------------------------------------

void server::reap() {
    std::vector<std::unique_ptr<connection>> done;
    {
        card_lock lock(card_);
        for (auto& c : conns_) {
            if (c->finished) {
                done.push_back(std::move(c));
            }
        }
        conns_.erase(std::remove(conns_.begin(), conns_.end(), nullptr), conns_.end());
    }
    for (auto& c : done) {
        c->thread.join();
    }
}

// Brings the sockets in line with what the model wants. The wishes are copied together with their
// request number, and the sockets are then made without the lock. If a request 8 arrives while 7
// is being applied, device_applied_ becomes 7, the two numbers still differ, and the next pass
// handles 8.
void server::apply_devices() {
    std::array<device_availability, port_count> want;
    std::uint64_t req;
    {
        card_lock lock(card_);
        if (device_request_ == device_applied_) {
            return;
        }
        req = device_request_;
        for (int p = 0; p < 4; ++p) {
            want[static_cast<std::size_t>(p)] = card_.model.wanted(p);
        }
    }
    std::array<device_availability, port_count> got;
    std::array<std::string, port_count> why;
    for (std::size_t p = 0; p < port_count; ++p) {
        const std::string path = card_.socket_path(static_cast<int>(p));
        // Every port is unbound and made anew, also one whose state did not change. Connections
        // already accepted have their own descriptors and go on.
        unbind(p);
        got[p] = want[p];
        if (want[p] == device_availability::present) {
            listen_fd_[p] = sys::listen_at(path, &bound_[p], &why[p]);
            if (listen_fd_[p] < 0) {
                got[p] = device_availability::absent;
            }
        } else if (want[p] == device_availability::refusing) {
            refuse_fd_[p] = sys::bind_refusing(path, &bound_[p], &why[p]);
            if (refuse_fd_[p] < 0) {
                got[p] = device_availability::absent;
            }
        }
    }
    card_lock lock(card_);
    for (std::size_t p = 0; p < port_count; ++p) {
        // They differ only when a socket could not be made; the device then counts as absent, and
        // set_device() sees that in its answer.
        if (got[p] != want[p]) {
            card_.model.log("IF%d device cannot be %s: %s", static_cast<int>(p),
                            want[p] == device_availability::present ? "served" : "made refusing",
                            printable(why[p]).c_str());
        }
        card_.model.set_actual(static_cast<int>(p), got[p]);
    }
    device_applied_ = req;
    card_.bump();
}

void server::hold_accepts_for_testing(bool hold) {
    {
        card_lock lock(card_);
        hold_accepts_ = hold;
    }
    // Wakes the acceptor so that it reads the flag now and not at the end of its current wait.
    sys::poke(wake_[1]);
}

void server::accept_loop() {
    card::impl::defer_log = true;  // a slow console never holds up an open
    for (;;) {
        // Connections are taken when a listening socket has one, and at once
        // when a connection thread asks (wait_accepts_taken); a test may hold
        // the first kind back.
        // After an accept that failed for want of descriptors, the listening
        // sockets (readable all along) are left alone for a while.
        bool asked = false;
        bool hold = false;
        {
            card_lock lock(card_);
            // An asking thread goes before both a test's hold and a pause: it would otherwise wait
            // out its five seconds.
            asked = accept_taken_ < accept_request_;
            hold = hold_accepts_ && !asked;
        }
        const std::uint64_t now = sys::monotonic_ms();
        const bool paused = now < accepts_paused_until_ms_;
        int fds[5];
        int n = 0;
        // The wake pipe is always first, so a result of 0 below means a poke. One place for it and
        // one for each port fill the array exactly.
        fds[n++] = wake_[0];
        for (int p = 0; p < port_count && !hold && !paused; ++p) {
            if (listen_fd_[static_cast<std::size_t>(p)] >= 0) {
                fds[n++] = listen_fd_[static_cast<std::size_t>(p)];
            }
        }
        // In milliseconds. A pause ending at 1100 seen at 1040 gives 60. The 200 bounds how long
        // finished threads stay unjoined when nothing else wakes the loop.
        const int timeout = asked    ? 0
                            : paused ? static_cast<int>(accepts_paused_until_ms_ - now)
                                     : 200;
        const int ready = sys::wait_readable(fds, n, timeout);
        if (ready == 0) {
            // Without this the pipe would stay readable and the loop would spin.
            sys::drain(wake_[0]);
        }
        {
            card_lock lock(card_);
            if (card_.stopping) {
                return;
            }
        }
        apply_devices();
        // A poke also leads to a look at the sockets, since a request may have come in after
        // `asked` was read. During a pause it does not, but the next turn then finds `asked` set.
        if (ready > 0 || asked || (ready == 0 && !paused)) {
            accept_waiting();
        }
        reap();
    }
}

// Takes every connection waiting on a listening socket, then tells the
// connection threads that asked before it began (wait_accepts_taken).
void server::accept_waiting() {
    std::uint64_t req;
    {
        card_lock lock(card_);
        // Read before the sockets are looked at: whoever asked by now had its connections queued
        // already. A later request gets a higher number and its own pass.
        req = accept_request_;
        if (hold_accepts_ && accept_taken_ == req) {
            return;  // a test holds them back, and nobody asked
        }
    }
    for (;;) {
        int fds[port_count];
        int idx[port_count];
        int n = 0;
        for (int p = 0; p < port_count; ++p) {
            if (listen_fd_[static_cast<std::size_t>(p)] >= 0) {
                fds[n] = listen_fd_[static_cast<std::size_t>(p)];
                // Ports without a listening socket are left out, so the position in `fds` is not
                // the port. With only ports 1 and 3 present, position 1 stands for port 3.
                idx[n++] = p;
            }
        }
        // Asked with no wait before every accept, because these listening sockets are blocking and
        // an accept on an empty queue would hang the acceptor.
        const int ready = n > 0 ? sys::wait_readable(fds, n, 0) : -1;
        if (ready < 0) {
            break;
        }
        const int p = idx[ready];
        bool out_of_descriptors = false;
        int fd = sys::accept_from(listen_fd_[static_cast<std::size_t>(p)], &out_of_descriptors);
        if (fd < 0) {
            if (out_of_descriptors) {
                pause_accepts(p, sys::last_error());
            }
            break;
        }
        // The first accept that works after a pause ends it, and the next shortage is logged
        // again.
        if (accepts_paused_said_) {
            accepts_paused_said_ = false;
            card_lock lock(card_);
            card_.model.log("IF%d accepts connections again", p);
        }
        if (!serve_connection(p, fd, true)) {
            break;  // stopping
        }
    }
    card_lock lock(card_);
    // Reached after a failed accept as well, so those who asked are released and do not sit out
    // their time limit.
    if (accept_taken_ < req) {
        accept_taken_ = req;
        card_.bump();
    }
}

void server::pause_accepts(int port, int err) {
    // Each failure moves the end of the pause on, but only the first of a row is logged.
    accepts_paused_until_ms_ = sys::monotonic_ms() + accept_pause_ms;
    if (accepts_paused_said_) {
        return;
    }
    accepts_paused_said_ = true;
    card_lock lock(card_);
    card_.model.log(
        "IF%d cannot accept a connection (%s): connections wait in the queue, "
        "tried again every %d ms until a descriptor is free",
        port, printable(sys::error_text(err)).c_str(), static_cast<int>(accept_pause_ms));
}

// ---- driver going away, devices ------------------------------------------------------

void server::wait_devices_applied(std::uint64_t req) {
    sys::poke(wake_[1]);
    card_lock lock(card_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (device_applied_ < req && !card_.stopping) {
        if (card_.api_wait(deadline) == std::cv_status::timeout) {
            break;
        }
    }
}

void server::drop_all(bool devices_gone) {
    std::uint64_t req = 0;
    {
        card_lock lock(card_);
        if (!card_.started || card_.stopping) {
            return;
        }
        card_.model.log("the driver goes away: every connection dropped%s",
                        devices_gone ? ", devices gone" : "");
        close_all();
        if (devices_gone) {
            for (int p = 0; p < port_count; ++p) {
                card_.model.set_wanted(p, device_availability::absent);
            }
            // Taken under the same lock as the wishes it stands for, so a pass that reads this
            // number has also read them.
            req = ++device_request_;
        }
        card_.bump();
    }
    if (devices_gone) {
        wait_devices_applied(req);
    }
}

bool server::set_device(int port, device_availability a) {
    if (!card_model::valid(port)) {
        return false;
    }
    std::uint64_t req;
    {
        card_lock lock(card_);
        if (!card_.started || card_.stopping) {
            return false;
        }
        card_.model.set_wanted(port, a);
        req = ++device_request_;
    }
    wait_devices_applied(req);
    card_lock lock(card_);
    // Compares what the acceptor really achieved: false when the socket could not be made, or when
    // the wait ran out with the device still in another state.
    return card_.model.actual(port) == a;
}

}  // namespace sim
