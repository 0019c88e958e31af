/*
 * Accepts loopback TCP connections, reads from each the name of the device it wants, and hands it
 * to the card or turns it away. start() opens the listening socket and a wake pipe, then runs
 * accept_loop() on its own thread. That loop feeds the bytes of each connection to its tcp_hello,
 * and a completed one goes to answer(), which looks up the port and calls the adopt callback. The
 * callbacks therefore run on the accept thread, and a slow one delays every waiting hello. stop()
 * wakes the thread through the pipe and joins it before closing what it used.
 */
#include "sim/tcp_listener.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/device_wire.h"
#include "sim/card/sys.h"

namespace sim {

namespace wire = platform::wire;

// The last colon splits host from port, and text without a colon is the port alone, so "7000" and
// "localhost:7000" both give 7000. `error` may be null, and it is written only on a refusal.
std::optional<std::uint16_t> parse_tcp_address(const std::string& text, std::string* error) {
    std::string port = text;
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        const std::string host = text.substr(0, colon);
        if (host != "127.0.0.1" && host != "localhost") {
            if (error) {
                *error = "the card is served on 127.0.0.1 only, not on '" + host + "'";
            }
            return std::nullopt;
        }
        port = text.substr(colon + 1);
    }
    unsigned long v = 0;
    // Five digits at most keep the number at 99999 or less, so it cannot overflow before the range
    // check: "70000" passes here and is refused below as above 65535.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
        digits = digits && c >= '0' && c <= '9';
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!digits || v > 65535) {
        if (error) {
            *error = "'" + port +
                     "' is not a port 0..65535 (0: any); PORT, 127.0.0.1:PORT or "
                     "localhost:PORT";
        }
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

// The reader asks for no more than this, so bytes sent after the hello stay in the socket for
// whoever takes the connection over. For "DRAVIX1_IF0" it is 4 at first, 11 once the length word
// is in, and 0 at the end.
std::size_t tcp_hello::wanted() const {
    if (state_ != state::reading) {
        return 0;
    }
    return head_got_ < sizeof(head_) ? sizeof(head_) - head_got_ : name_len_ - name_.size();
}

// Each round fills either the length word or the name, never both. Given 20 bytes that start with
// a hello for an 11-byte name, it takes 4, then 11, and returns 15.
std::size_t tcp_hello::take(const unsigned char* p, std::size_t n) {
    std::size_t took = 0;
    while (took < n && state_ == state::reading) {
        const std::size_t k = std::min(n - took, wanted());
        if (head_got_ < sizeof(head_)) {
            std::copy(p + took, p + took + k, head_ + head_got_);
            head_got_ += k;
            if (head_got_ == sizeof(head_)) {
                const std::uint32_t v = wire::get_u32(head_);
                // The top bit is a flag and the rest is the length: 0x8000000B asks only, about a
                // name of 11 bytes.
                ask_only_ = (v & tcp_hello_ask_only) != 0;
                name_len_ = v & ~tcp_hello_ask_only;
                // Checked before any name byte is stored, so name_ never grows past tcp_max_name
                // whatever length a client claims.
                if (name_len_ < 1 || name_len_ > tcp_max_name) {
                    state_ = state::bad;
                }
            }
        } else {
            name_.append(reinterpret_cast<const char*>(p + took), k);
            if (name_.size() == name_len_) {
                state_ = state::complete;
            }
        }
        took += k;
    }
    return took;
}

tcp_listener::tcp_listener(std::string base, adopt_fn adopt, served_fn served, log_fn log)
    : base_(std::move(base)),
      adopt_(std::move(adopt)),
      served_(std::move(served)),
      log_(std::move(log)) {}

tcp_listener::~tcp_listener() {
    stop();
}

bool tcp_listener::start(std::uint16_t port, std::string* error) {
    // A joinable thread marks the listener as started; stop() joins it, after which start() may be
    // called again.
    if (thread_.joinable()) {
        if (error) {
            *error = "already started";
        }
        return false;
    }
    listen_fd_ = sys::listen_loopback_tcp(port, &port_, error);
    if (listen_fd_ < 0) {
        return false;
    }
    if (!sys::make_pipe(wake_)) {
        if (error) {
            *error = "cannot make a pipe";
        }
        // The socket is given back here because stop() does nothing without a running thread.
        sys::close_fd(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // Started last, since the loop reads listen_fd_ and wake_ without a lock.
    thread_ = std::thread([this] { accept_loop(); });
    return true;
}

void tcp_listener::stop() {
    if (!thread_.joinable()) {
        return;
    }
    // The order matters: the loop may be waiting on these descriptors, so they are closed only
    // after the join. Closed earlier, their numbers could be reused while the thread still polls
    // them.
    sys::poke(wake_[1]);
    thread_.join();
    sys::close_fd(listen_fd_);
    sys::close_fd(wake_[0]);
    sys::close_fd(wake_[1]);
    listen_fd_ = wake_[0] = wake_[1] = -1;
}

// The match is exact, case included: with base "DRAVIX1", "DRAVIX1_IF2" gives 2, while
// "DRAVIX1_IF4" and "dravix1_IF2" give none.
std::optional<int> tcp_listener::port_named(const std::string& name) const {
    for (int p = 0; p < port_count; ++p) {
        if (name == base_ + "_IF" + std::to_string(p)) {
            return p;
        }
    }
    return std::nullopt;
}

void tcp_listener::log(const std::string& line) const {
    if (log_) {
        log_(line);
    }
}

// It has no destructor to close `fd`: whoever drops an entry must first close the descriptor or
// pass it on.
struct tcp_listener::pending {
    int fd = -1;
    std::uint64_t deadline_ms = 0;  // the whole hello by then
    tcp_hello hello;
};

// Every connection's hello is read side by side, as its bytes come, so one
// slow client holds up nobody else; each has its own deadline for the whole
// hello, counted from its accept. A client that misses it is closed, never
// served. New connections are always taken: at tcp_max_pending_hellos, the
// one that has waited longest (oldest first in `hellos`) is closed to make
// room. An accept that fails for want of descriptors leaves the listening
// socket alone for tcp_accept_pause_ms, said once, rather than spinning on it.
void tcp_listener::accept_loop() {
    std::vector<std::unique_ptr<pending>> hellos;
    std::vector<int> fds;
    std::vector<bool> ready;
    const auto limit = static_cast<std::uint64_t>(hello_limit_ms_ > 0 ? hello_limit_ms_ : 0);
    std::uint64_t paused_until = 0;
    bool pause_said = false;
    bool crowd_said = false;  // the oldest closed to make room, said once while crowded
    for (;;) {
        // Read once per pass: every hello left after the expiry check has a deadline later than
        // `now`, so the unsigned subtraction below cannot wrap.
        const std::uint64_t now = sys::monotonic_ms();
        // Those past their deadline are closed, unanswered.
        for (auto& h : hellos) {
            if (now >= h->deadline_ms) {
                log("tcp: a connection without a whole hello within " + std::to_string(limit) +
                    " ms, closed");
                sys::close_fd(h->fd);
                h.reset();
            }
        }
        // std::remove keeps the order of those that stay, so the front of `hellos` is still the
        // oldest.
        hellos.erase(std::remove(hellos.begin(), hellos.end(), nullptr), hellos.end());

        // The wait ends at the nearest deadline or the end of the pause; -1, with neither pending,
        // sets no limit. The cap of 60000 keeps the cast within int, and waking early merely runs
        // another pass.
        int timeout = -1;
        for (const auto& h : hellos) {
            const auto left =
                static_cast<int>(std::min<std::uint64_t>(h->deadline_ms - now, 60000));
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        const bool accepting = now >= paused_until;
        if (!accepting) {
            const auto left = static_cast<int>(paused_until - now);
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        // The position in `fds` is the position in `ready`: the wake pipe at 0, the listening
        // socket at 1 when it is watched, then the hellos in order.
        fds.assign({wake_[0]});
        if (accepting) {
            fds.push_back(listen_fd_);
        }
        for (const auto& h : hellos) {
            fds.push_back(h->fd);
        }
        sys::wait_any_readable(fds, timeout, &ready);
        // Only the unfinished hellos are closed here; stop() closes the pipe and the listening
        // socket after the join.
        if (ready[0]) {
            for (auto& h : hellos) {
                sys::close_fd(h->fd);
            }
            return;
        }
        const std::size_t first = accepting ? 2 : 1;
        for (std::size_t i = 0; i < hellos.size(); ++i) {
            if (!ready[first + i]) {
                continue;
            }
            pending& h = *hellos[i];
            unsigned char buf[4 + tcp_max_name];
            const long got = sys::read_some(h.fd, buf, std::min(sizeof(buf), h.hello.wanted()));
            // On -2 the connection stays for a later pass. Any other result without bytes leaves
            // the hello short of complete, so it is closed below.
            if (got == -2) {
                continue;
            }
            if (got > 0) {
                h.hello.take(buf, static_cast<std::size_t>(got));
            }
            if (got > 0 && h.hello.status() == tcp_hello::state::reading) {
                continue;
            }
            if (h.hello.status() == tcp_hello::state::complete) {
                answer(h.fd, h.hello);
            } else {
                log("tcp: a connection without a proper hello, closed");
                sys::close_fd(h.fd);
            }
            // The entry is emptied but not erased yet, so later indexes still match `ready`. The
            // descriptor has already been closed or handed over by now.
            hellos[i].reset();
        }
        hellos.erase(std::remove(hellos.begin(), hellos.end(), nullptr), hellos.end());
        // The notice is armed again only below half the limit (under 32 of 64), so a count
        // hovering near the limit does not repeat it.
        if (hellos.size() < tcp_max_pending_hellos / 2) {
            crowd_said = false;
        }
        if (accepting && ready[1]) {
            // Takes every connection already queued; their sockets are first polled on the next
            // pass, as `ready` has no entry for them.
            for (;;) {
                bool out_of_descriptors = false;
                const int fd = sys::accept_from(listen_fd_, &out_of_descriptors);
                if (fd < 0) {
                    if (out_of_descriptors) {
                        // Fetched before any other call can replace the error.
                        const int err = sys::last_error();
                        paused_until = sys::monotonic_ms() + tcp_accept_pause_ms;
                        if (!pause_said) {
                            log("tcp: cannot accept a connection (" +
                                printable(sys::error_text(err)) + "): tried again every " +
                                std::to_string(tcp_accept_pause_ms) +
                                " ms until a descriptor is free");
                        }
                        pause_said = true;
                    }
                    break;
                }
                pause_said = false;
                if (hellos.size() >= tcp_max_pending_hellos) {
                    if (!crowd_said) {
                        log("tcp: " + std::to_string(hellos.size()) +
                            " connections without a whole hello: the longest waiting are "
                            "closed to make room");
                        crowd_said = true;
                    }
                    sys::close_fd(hellos.front()->fd);
                    hellos.erase(hellos.begin());
                }
                sys::set_no_delay(fd);
                auto h = std::make_unique<pending>();
                h->fd = fd;
                h->deadline_ms = sys::monotonic_ms() + limit;
                hellos.push_back(std::move(h));
            }
        }
    }
}

// Every path either closes `fd` or gives it to the card. An ask-only hello learns whether the port
// is served without the adopt callback being called.
void tcp_listener::answer(int fd, const tcp_hello& hello) {
    unsigned char answer[4];
    const std::optional<int> port = port_named(hello.name());
    const bool served = port && served_ && served_(*port);
    if (hello.ask_only()) {
        wire::put_u32(answer, served ? tcp_hello_served : tcp_hello_no_device);
        sys::write_all(fd, answer, sizeof(answer));
        sys::close_fd(fd);
        return;
    }
    if (served) {
        // The card writes the answer itself before its connection's thread
        // starts: a client that sends a request with its hello must not read
        // the card's reply first. A refusal goes out on a duplicate, as the
        // card closes the descriptor it refuses. Four bytes fit a fresh
        // socket's buffer: neither write blocks.
        const int answer_fd = sys::dup_fd(fd);
        // Without a duplicate there would be no way to answer after a refusal, so the card is not
        // asked and the client is turned away below, with `fd` still owned here.
        if (answer_fd >= 0) {
            wire::put_u32(answer, tcp_hello_served);
            // From this call on `fd` belongs to the card, even when it refuses, so only
            // `answer_fd` may be used afterwards.
            const bool taken = adopt_(
                *port, fd, std::string_view(reinterpret_cast<const char*>(answer), sizeof(answer)));
            if (!taken) {
                wire::put_u32(answer, tcp_hello_no_device);
                sys::write_all(answer_fd, answer, sizeof(answer));
                log("tcp: " + printable(hello.name()) + " is not served here, connection refused");
            }
            sys::close_fd(answer_fd);
            return;
        }
    }
    log("tcp: " + printable(hello.name()) + " is not served here, connection refused");
    wire::put_u32(answer, tcp_hello_no_device);
    sys::write_all(fd, answer, sizeof(answer));
    sys::close_fd(fd);
}

// The port is read back from the listener because a request for 0 leaves the choice to the system.
// When only the port file fails, the listener is already running and goes on until stop() or its
// destructor.
bool serve_tcp(tcp_listener& listener, std::uint16_t port, const std::string& port_file,
               const tcp_listener::log_fn& print) {
    std::string error;
    if (!listener.start(port, &error)) {
        print("dravix-sim: cannot serve on tcp: " + printable(error));
        return false;
    }
    const std::string chosen = std::to_string(listener.port());
    print("dravix-sim: serving on tcp 127.0.0.1:" + chosen);
    // Written beside and renamed: a reader never sees half a number.
    if (!port_file.empty() && !sys::write_file_whole(port_file, chosen + "\n", &error)) {
        print("dravix-sim: " + printable(error));
        return false;
    }
    return true;
}

}  // namespace sim
