// The panel's server: the listening socket, the address it is told, and the
// hand-out of the card's news to the open pages. Each HTTP connection is
// http_session.cpp's, each page's socket session.cpp's.

#include "sim/panel/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>

#include "sim/panel/messages.h"
#include "sim/panel/session.h"

namespace sim::panel {

namespace {

// Lines of the log and of the console a page opened later is shown first:
// so many at most, and so many bytes, well within what a page may have
// waiting (max_text_waiting), so that long lines never shut a new page out.
constexpr std::size_t backlog_lines = 500;
// A quarter of 1 MiB is 256 KiB, so the log and the console together bring at most 512 KiB of line
// text to a new page, which leaves room for the messages around it.
constexpr std::size_t backlog_bytes = max_text_waiting / 4;

// The views point at string literals, which live as long as the program, so the backlog can keep
// them without a copy.
std::string_view from_name(log_item::kind k) {
    switch (k) {
        case log_item::kind::timeline:
            return "timeline";
        case log_item::kind::panel:
            return "panel";
        case log_item::kind::card:
            break;
    }
    return "card";
}

}  // namespace

// ---- the address ---------------------------------------------------------------

std::optional<listen_address> parse_listen_address(std::string_view text, std::string* error) {
    listen_address a;
    std::string_view port = text;
    std::string host = "127.0.0.1";
    // The last colon separates the port, because an IPv6 address has colons of its own:
    // "[::1]:8080" gives "[::1]" and "8080". A bare "::1" gives ":" and "1", and is refused below
    // for its missing brackets.
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
        a.given = true;
    }
    unsigned long p = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars stops at the first character that is no digit, so the end pointer is checked as
    // well: "80x" is refused, as are "-1", an empty port and 65536.
    if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535) {
        *error = "the port '" + printable(port) + "' is not a number from 0 to 65535";
        return std::nullopt;
    }
    a.port = static_cast<std::uint16_t>(p);
    std::string literal = host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        literal = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        *error = "an IPv6 address is written in brackets: [::1]:PORT";
        return std::nullopt;
    }
    if (literal == "localhost") {
        literal = "127.0.0.1";
    }
    beast::error_code ec;
    const net::ip::address ip = net::ip::make_address(literal, ec);
    // An empty host, as in ":8080", is refused; it does not stand for every address.
    if (ec || host.empty()) {
        *error = "'" + printable(host) + "' is not an IP address (or localhost)";
        return std::nullopt;
    }
    a.loopback = ip.is_loopback();
    a.address = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    return a;
}

// ---- the core ----------------------------------------------------------------------

server::core::core(card& c, hub& h, runner& r, server_config config, print_fn p)
    : card_(c), hub_(h), runner_(r), cfg(std::move(config)), print(std::move(p)) {}

// One accept is pending at a time, and its handler starts the next, after an error too. Only a
// stopped server or a closed acceptor ends the chain.
void server::core::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
        if (stopped || !acceptor.is_open()) {
            return;
        }
        if (!ec) {
            if (static_cast<int>(strangers.size()) >= max_strangers) {
                // The oldest that may be closed (evictable()), else the oldest.
                const auto now = std::chrono::steady_clock::now();
                // Stays the choice when no entry in the walk may be evicted.
                auto victim = strangers.begin();
                for (auto it = strangers.begin(); it != strangers.end(); ++it) {
                    const auto s_it = http_sessions.find(*it);
                    const auto h = s_it == http_sessions.end() ? nullptr : s_it->second.lock();
                    // An entry whose session is already gone holds no connection worth keeping, so
                    // it is taken like an evictable one.
                    if (h == nullptr || evictable(*h, now)) {
                        victim = it;
                        break;
                    }
                }
                // Copied out because erasing the entry makes the iterator invalid.
                const std::uint64_t id = *victim;
                strangers.erase(victim);
                if (const auto it = http_sessions.find(id); it != http_sessions.end()) {
                    if (const std::shared_ptr<http_session> h = it->second.lock()) {
                        close_http(*h);
                    }
                }
                note("strangers", "panel: " + std::to_string(max_strangers) +
                                      " connections showed no token: the oldest closed for a "
                                      "new one");
            }
            // 32 - 16 leaves 16 places for connections that showed the token. The new one is
            // closed even though it is itself a stranger, since it would have no place to move to.
            if (known_connections >= max_connections - max_strangers) {
                note("connections",
                     "panel: a connection closed at once: " + std::to_string(known_connections) +
                         " that showed the token are open already");
                s.close(ec);
            } else {
                serve_http(*this, std::move(s));
            }
        }
        accept();
    });
}

// quiet decides by kind whether a line is told now; with no line back, nothing is printed or
// logged. Callers that pass the line itself as its kind have it limited apart from other lines.
void server::core::note(const std::string& kind, const std::string& line) {
    if (std::optional<std::string> l = quiet.line(kind, line, rate_limit::clock::now())) {
        print(*l);
        hub_.log_line(log_item::kind::panel, *l);
    }
}

// All pages share one string, which lives until the last of them has sent it. The copied pointers
// also keep a session alive when send_text() removes it from clients.
void server::core::broadcast(const std::string& text) {
    auto m = std::make_shared<const std::string>(text);
    // A page may close while it is sent to (too slow): walk a copy.
    std::vector<std::shared_ptr<ws_session>> all;
    for (const auto& [id, s] : clients) {
        all.push_back(s);
    }
    for (const auto& s : all) {
        s->send_text(m);
    }
}

// Registers a page whose socket has just opened and sends it, in this order, the hello, the state
// and the backlogs of log, events and console. All of it runs in one go on the networking thread,
// so no broadcast gets between them.
bool server::core::add_client(const std::shared_ptr<ws_session>& s) {
    if (stopped || static_cast<int>(clients.size()) >= max_clients) {
        s->close_now();
        return false;
    }
    // Must come before the page joins clients: news pumped afterwards would reach it twice, once
    // as a broadcast and once in the backlog.
    pump();  // what waits goes to the pages open already, and to the backlog
    clients.emplace(s->id(), s);
    // The card is listened to only while a page is open, and 0 means not at all. The callback
    // holds just the hub, so it touches none of the core's state, which belongs to the networking
    // thread.
    if (frame_listener == 0) {
        card::listener l;
        hub* h = &hub_;
        l.frame = [h](const audio::frame_audio& f) { h->frame(f); };
        frame_listener = card_.listen(std::move(l));
    }
    const std::string line =
        "panel: client " + std::to_string(s->id()) + " opened from " + s->peer();
    note(line, line);
    hello_facts facts;
    facts.client = s->id();
    facts.console = cfg.console;
    s->send_text(std::make_shared<const std::string>(hello_message(card_, facts)));
    const runner::status st = runner_.now();
    // Sent to this page alone and not stored in last_state, which stands for what was last
    // broadcast to all.
    s->send_text(std::make_shared<const std::string>(state_message(
        read_state(card_, {st.running, st.queued, st.recorded_bytes, st.max_recorded_bytes}),
        card_.now_ms())));
    std::vector<std::string> lines;
    std::vector<std::string_view> from;
    for (const auto& [text, f] : log_backlog) {
        lines.push_back(text);
        from.push_back(f);
    }
    s->send_text(std::make_shared<const std::string>(lines_message("log", lines, from)));
    s->send_text(std::make_shared<const std::string>(events_message(event_backlog)));
    lines.assign(console_backlog.begin(), console_backlog.end());
    s->send_text(std::make_shared<const std::string>(lines_message("console", lines)));
    return true;
}

// An id that is no longer there is ignored, so a page can be removed from more than one path.
// `why` completes the sentence in the log, as in "client 3 closed".
void server::core::remove_client(int id, const std::string& why) {
    const auto it = clients.find(id);
    if (it == clients.end()) {
        return;
    }
    // Holds the session past the erase, as the map may have had the last pointer to it.
    const std::shared_ptr<ws_session> s = it->second;
    clients.erase(it);
    s->close_now();
    std::string line = "panel: client " + std::to_string(id) + " " + why;
    if (s->frames_dropped() > 0) {
        line += " (" + std::to_string(s->frames_dropped()) + " frames dropped: it read slowly)";
    }
    note(line, line);
    if (clients.empty() && frame_listener != 0) {
        card_.unlisten(frame_listener);
        frame_listener = 0;
    }
}

// Hands the hub's collected news to the pages: log, events, console, replies, state, then audio
// frames. It has to run on the networking thread, because clients and the backlogs have no lock.
// News taken after the stop is dropped.
void server::core::pump() {
    news n = hub_.take();
    if (stopped) {
        return;
    }
    if (!n.log.empty()) {
        std::vector<std::string> lines;
        std::vector<std::string_view> from;
        for (log_item& l : n.log) {
            from.push_back(from_name(l.from));
            lines.push_back(std::move(l.text));
            log_backlog.emplace_back(lines.back(), from.back());
            log_backlog_bytes += lines.back().size();
            // Trims from the oldest until both limits hold. A single line longer than
            // backlog_bytes removes itself as well, leaving the backlog empty and its byte count
            // at 0; the open pages still get that line.
            while (log_backlog.size() > backlog_lines || log_backlog_bytes > backlog_bytes) {
                log_backlog_bytes -= log_backlog.front().first.size();
                log_backlog.pop_front();
            }
        }
        broadcast(lines_message("log", lines, from));
    }
    if (!n.events.empty()) {
        for (const card_event& e : n.events) {
            event_backlog.push_back(e);
            // Events are limited by number alone; one goes in at a time, so at most one has to go
            // out.
            if (event_backlog.size() > backlog_lines) {
                event_backlog.pop_front();
            }
        }
        broadcast(events_message(n.events));
    }
    if (!n.console.empty()) {
        std::vector<std::string> lines(n.console.begin(), n.console.end());
        for (const std::string& l : lines) {
            console_backlog.push_back(l);
            console_backlog_bytes += l.size();
            while (console_backlog.size() > backlog_lines ||
                   console_backlog_bytes > backlog_bytes) {
                console_backlog_bytes -= console_backlog.front().size();
                console_backlog.pop_front();
            }
        }
        broadcast(lines_message("console", lines));
    }
    // A reply is for one page, so its text can be moved; if that page has left, the reply is
    // dropped.
    for (auto& [client, message] : n.replies) {
        const auto it = clients.find(client);
        if (it != clients.end()) {
            it->second->send_text(std::make_shared<const std::string>(std::move(message)));
        }
    }
    // Without a last_state the first open page brings about a broadcast even when nothing is
    // marked as changed. With no page open last_state stays as it was.
    if ((n.changed || !last_state) && !clients.empty()) {
        const runner::status st = runner_.now();
        panel_state now =
            read_state(card_, {st.running, st.queued, st.recorded_bytes, st.max_recorded_bytes});
        // The card's time changes with every message: a page is told a state
        // when what it shows of it has changed.
        if (!last_state || now != *last_state) {
            broadcast(state_message(now, card_.now_ms()));
            last_state = std::move(now);
        }
    }
    if (n.frames.empty() || clients.empty()) {
        return;
    }
    const double now = static_cast<double>(card_.now_ms());
    std::vector<std::shared_ptr<ws_session>> all;
    for (const auto& [id, s] : clients) {
        all.push_back(s);
    }
    for (const audio::frame_audio& f : n.frames) {
        // One slot for each port and one for a listen_port() of -1, shifted by one: port 2 uses
        // slot 3. A message is built when the first page needs it and shared by the others on that
        // port. The index is not checked here, so listen_port() has to lie between -1 and
        // port_count - 1.
        std::array<std::shared_ptr<const std::string>, audio::port_count + 1> made;
        for (const auto& s : all) {
            const int p = s->listen_port();
            auto& m = made[static_cast<std::size_t>(p + 1)];
            if (!m) {
                m = std::make_shared<const std::string>(frame_message(f, p, now));
            }
            s->send_frame(m);
        }
    }
}

// ---- the server ----------------------------------------------------------------------

server::server(card& c, hub& h, runner& r, server_config cfg, print_fn print)
    : core_(std::make_unique<core>(c, h, r, std::move(cfg), std::move(print))) {}

server::~server() {
    stop();
}

// Each step runs only while ec is clear, so the error told is that of the first step that failed.
bool server::start(std::string* error) {
    core& k = *core_;
    std::string literal = k.cfg.where.address;
    // make_address() takes an IPv6 address without the brackets a URL needs: "[::1]" is passed as
    // "::1".
    if (literal.size() >= 2 && literal.front() == '[') {
        literal = literal.substr(1, literal.size() - 2);
    }
    beast::error_code ec;
    const tcp::endpoint at(net::ip::make_address(literal, ec), k.cfg.where.port);
    if (!ec) {
        k.acceptor.open(at.protocol(), ec);
    }
    if (!ec) {
        // On POSIX systems this lets a restarted emulator bind a port that still has old
        // connections in TIME_WAIT.
        k.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        k.acceptor.bind(at, ec);
    }
    if (!ec) {
        k.acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        *error = k.cfg.where.address + ":" + std::to_string(k.cfg.where.port) + ": " + ec.message();
        return false;
    }
    // Read back because port 0 lets the system choose. The host check needs the real number, and
    // has to be in place before the first connection is served.
    k.bound_port = k.acceptor.local_endpoint().port();
    k.hosts = host_check(k.cfg.where.address, k.bound_port, k.cfg.where.loopback);
    // The hub may wake from another thread, so the wake only posts, and pump() runs on the
    // networking thread.
    k.hub_.set_wake([&k] { net::post(k.io, [&k] { k.pump(); }); });
    // Comes before the thread starts: run() returns at once when the io_context has no work, and
    // the pending accept is that work.
    k.accept();
    k.thread = std::thread([&k] { k.io.run(); });
    return true;
}

void server::stop() {
    core& k = *core_;
    // Not joinable means that start() never succeeded or that the server has been stopped already.
    if (!k.thread.joinable()) {
        return;
    }
    // The sessions belong to the networking thread, so the closing is posted to it rather than
    // done here.
    net::post(k.io, [&k] {
        k.stopped = true;
        beast::error_code ec;
        k.acceptor.close(ec);
        // close_now() does not erase from clients, so the map can be walked directly and cleared
        // afterwards.
        for (auto& [id, s] : k.clients) {
            s->close_now();
        }
        k.clients.clear();
        // Collected first, so that the map is not being walked while its sessions are closed.
        std::vector<std::shared_ptr<http_session>> open;
        for (auto& [id, h] : k.http_sessions) {
            if (auto p = h.lock()) {
                open.push_back(std::move(p));
            }
        }
        for (const auto& h : open) {
            close_http(*h);
        }
        if (k.frame_listener != 0) {
            k.card_.unlisten(k.frame_listener);
            k.frame_listener = 0;
        }
        k.io.stop();
    });
    k.thread.join();
    // What the closing left to do (operations ended by it) is done here, so
    // that no session outlives the core.
    k.io.restart();
    // poll() runs the handlers that are ready and does not wait for more; without the restart a
    // stopped io_context would run none.
    k.io.poll();
}

std::uint16_t server::port() const {
    return core_->bound_port;
}

}  // namespace sim::panel
