// The panel's server: the listening socket, each HTTP connection (the page's
// files, the WebSocket upgrade) and the hand-out of the card's news to the
// open pages. Every request is checked before anything else: the rate, the
// Host, the token in the path; an upgrade also its Origin and the number of
// pages open.

#include "sim/panel/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>

#include "sim/panel/messages.h"
#include "sim/panel/page.h"
#include "sim/panel/session.h"

namespace sim::panel {

namespace {

// Lines of the log and of the console a page opened later is shown first.
constexpr std::size_t backlog_lines = 500;
constexpr std::size_t max_header_bytes = 8192;

// The page's own files only, run and styled from the panel alone; nothing
// from elsewhere, no framing by another site, no referrer with the token.
constexpr const char* content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; media-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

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

// One HTTP connection: requests in turn until it closes, or its upgrade
// hands the socket to a ws_session.
class http_session : public std::enable_shared_from_this<http_session> {
  public:
    http_session(server::core& core, tcp::socket&& socket)
        : core_(core), id_(core.next_http++), stream_(std::move(socket)) {
        ++core_.connections;
    }
    ~http_session() {
        --core_.connections;
        core_.http_sessions.erase(id_);
    }
    http_session(const http_session&) = delete;
    http_session& operator=(const http_session&) = delete;

    std::uint64_t id() const { return id_; }
    void close_now() {
        beast::error_code ec;
        stream_.socket().close(ec);
    }

    void read() {
        parser_.emplace();
        parser_->header_limit(max_header_bytes);
        stream_.expires_after(std::chrono::seconds(30));
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

  private:
    using response = http::response<http::string_body>;

    void on_read(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == net::error::operation_aborted || ec == net::error::connection_reset) {
            return close();
        }
        if (ec == http::error::header_limit) {
            return refuse_unread(
                http::status::request_header_fields_too_large,
                "a request's head is at most " + std::to_string(max_header_bytes) + " bytes");
        }
        if (ec) {
            return refuse_unread(http::status::bad_request,
                                 "not an HTTP/1.1 request (" + ec.message() + ")");
        }
        if (!parser_->is_done()) {  // a body follows: the panel takes none
            return refuse_unread(http::status::payload_too_large, "a request has no body here");
        }
        handle(parser_->release());
    }

    // A request that could not be read as one the panel answers: told with
    // `status` and closed, since what follows it on the connection cannot be
    // trusted to start a request.
    void refuse_unread(http::status status, const std::string& why) {
        core_.note(
            "http-" + std::to_string(static_cast<int>(status)),
            "panel: a request refused (" + std::to_string(static_cast<int>(status)) + "): " + why);
        auto res = std::make_shared<response>(plain(11, false, status, why + "\n"));
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                              if (ec) {
                                  return self->close();
                              }
                              self->linger();
                          });
    }

    // Ends sending, then reads and drops what the client still sends for a
    // moment (a little at most): closed with unread bytes, the connection
    // would be reset, and the client could lose the answer before reading it.
    void linger() {
        close();
        buffer_.consume(buffer_.size());
        stream_.expires_after(std::chrono::seconds(2));
        drain(0);
    }
    void drain(std::size_t dropped) {
        if (dropped > 64 * 1024) {
            return;
        }
        stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this(), dropped](
                                                           beast::error_code ec, std::size_t n) {
            if (!ec) {
                self->drain(dropped + n);
            }
        });
    }

    void handle(http::request<http::empty_body> req) {
        const auto now = rate_limit::clock::now();
        if (!core_.http_rate.take(now)) {
            core_.note("http-rate", "panel: more than " + std::to_string(max_requests_per_second) +
                                        " requests a second: refused (429)");
            return send(plain(req, http::status::too_many_requests, "too many requests\n"));
        }
        // HTTP/1.0 and 1.1 only, and (RFC 9112) exactly one Host in 1.1, at
        // most one in 1.0.
        const std::size_t hosts = req.count(http::field::host);
        if ((req.version() != 10 && req.version() != 11) || hosts > 1 ||
            (req.version() == 11 && hosts == 0)) {
            core_.note("http-400",
                       "panel: a request refused (400): not HTTP/1.0 or 1.1 with one "
                       "Host header");
            return send(plain(req, http::status::bad_request,
                              "400 Bad Request: HTTP/1.1 with one Host header\n"));
        }
        const std::string host(req[http::field::host]);
        if (!core_.hosts.allowed(host)) {
            core_.note("host", "panel: a request for host '" + printable(host) +
                                   "' refused (403): the panel answers to its own address only");
            return send(plain(req, http::status::forbidden, "403 Forbidden: not this host\n"));
        }
        const target t = split_target(req.target(), core_.cfg.token);
        if (!t.token_ok) {
            core_.note("token", "panel: a request without the panel's token refused (403)");
            return send(plain(req, http::status::forbidden,
                              "403 Forbidden: open the URL dravix-sim printed, with its token\n"));
        }
        if (websocket::is_upgrade(req)) {
            return upgrade(std::move(req), t, host);
        }
        if (!t.rest) {  // "/TOKEN": the page's files are relative to "/TOKEN/"
            response r = plain(req, http::status::permanent_redirect, "");
            r.set(http::field::location, "/" + core_.cfg.token + "/");
            return send(std::move(r));
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            response r = plain(req, http::status::method_not_allowed, "GET or HEAD only\n");
            r.set(http::field::allow, "GET, HEAD");
            return send(std::move(r));
        }
        if (*t.rest == "ws") {
            // What a page asks when its socket would not open (a browser does
            // not show a refused upgrade's answer): whether there is room.
            if (const std::optional<std::string> full = room_refusal()) {
                return send(head_only(req, plain(req, http::status::service_unavailable, *full)));
            }
            return send(head_only(req, plain(req, http::status::upgrade_required,
                                             "the socket opens with a WebSocket upgrade\n")));
        }
        const std::string name = t.rest->empty() ? "index.html" : *t.rest;
        const page_file* f = find_page_file(name);
        if (f == nullptr) {
            return send(head_only(req, plain(req, http::status::not_found, "not found\n")));
        }
        response r = plain(req, http::status::ok, "");
        r.set(http::field::content_type, content_type(name));
        r.body().assign(reinterpret_cast<const char*>(f->data), f->size);
        r.prepare_payload();
        return send(head_only(req, std::move(r)));
    }

    // The refusal of another page when max_clients are open; nothing when
    // there is room.
    std::optional<std::string> room_refusal() const {
        if (static_cast<int>(core_.clients.size()) < max_clients) {
            return std::nullopt;
        }
        return std::to_string(max_clients) + " panels are open already; close one\n";
    }

    // A HEAD request's answer: the GET's head, with its Content-Length, and
    // no body.
    static response head_only(const http::request<http::empty_body>& req, response r) {
        if (req.method() == http::verb::head) {
            r.body().clear();
        }
        return r;
    }

    void upgrade(http::request<http::empty_body> req, const target& t, const std::string& host) {
        if (t.rest != "ws") {
            return send(plain(req, http::status::not_found, "not found\n"));
        }
        const std::string origin(req[http::field::origin]);
        if (!host_check::origin_matches(origin, host)) {
            core_.note("origin", "panel: a socket opened from '" + printable(origin) +
                                     "' refused (403): only the panel's own page may open it");
            return send(plain(req, http::status::forbidden,
                              "403 Forbidden: the socket is for the panel's own page\n"));
        }
        if (const std::optional<std::string> full = room_refusal()) {
            core_.note("clients", "panel: a page refused (503): " + std::to_string(max_clients) +
                                      " are open already");
            return send(plain(req, http::status::service_unavailable, *full));
        }
        const int id = core_.next_client++;
        std::make_shared<ws_session>(core_, id, std::move(stream_))->start(std::move(req));
    }

    static response plain(const http::request<http::empty_body>& req, http::status status,
                          std::string body) {
        return plain(req.version(), req.keep_alive() && status == http::status::ok, status,
                     std::move(body));
    }
    static response plain(unsigned version, bool keep_alive, http::status status,
                          std::string body) {
        response r{status, version};
        r.set(http::field::server, "dravix-sim panel");
        r.set(http::field::content_type, "text/plain; charset=utf-8");
        r.set(http::field::cache_control, "no-store");
        r.set("Referrer-Policy", "no-referrer");
        r.set("X-Content-Type-Options", "nosniff");
        r.set("X-Frame-Options", "DENY");
        r.set("Content-Security-Policy", content_security_policy);
        r.set("Cross-Origin-Resource-Policy", "same-origin");
        r.keep_alive(keep_alive);
        r.body() = std::move(body);
        r.prepare_payload();
        return r;
    }

    void send(response r) {
        auto res = std::make_shared<response>(std::move(r));
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                              if (ec || res->need_eof()) {
                                  return self->close();
                              }
                              self->read();
                          });
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    server::core& core_;
    const std::uint64_t id_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
};

// ---- the address ---------------------------------------------------------------

std::optional<listen_address> parse_listen_address(std::string_view text, std::string* error) {
    listen_address a;
    std::string_view port = text;
    std::string host = "127.0.0.1";
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
        a.given = true;
    }
    unsigned long p = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), p);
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

void server::core::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
        if (stopped || !acceptor.is_open()) {
            return;
        }
        if (!ec) {
            if (connections >= max_connections) {
                note("connections", "panel: a connection closed at once: " +
                                        std::to_string(max_connections) + " are open already");
                s.close(ec);
            } else {
                auto h = std::make_shared<http_session>(*this, std::move(s));
                http_sessions.emplace(h->id(), h);
                h->read();
            }
        }
        accept();
    });
}

void server::core::note(const std::string& kind, const std::string& line) {
    if (std::optional<std::string> l = quiet.line(kind, line, rate_limit::clock::now())) {
        print(*l);
        hub_.log_line(log_item::kind::panel, *l);
    }
}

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

bool server::core::add_client(const std::shared_ptr<ws_session>& s) {
    if (stopped || static_cast<int>(clients.size()) >= max_clients) {
        s->close_now();
        return false;
    }
    pump();  // what waits goes to the pages open already, and to the backlog
    clients.emplace(s->id(), s);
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
    s->send_text(std::make_shared<const std::string>(state_message(card_, st.running, st.queued)));
    std::vector<std::string> lines;
    std::vector<std::string_view> from;
    for (const auto& [text, f] : log_backlog) {
        lines.push_back(text);
        from.push_back(f);
    }
    s->send_text(std::make_shared<const std::string>(lines_message("log", lines, from)));
    lines.assign(console_backlog.begin(), console_backlog.end());
    s->send_text(std::make_shared<const std::string>(lines_message("console", lines)));
    return true;
}

void server::core::remove_client(int id, const std::string& why) {
    const auto it = clients.find(id);
    if (it == clients.end()) {
        return;
    }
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
            if (log_backlog.size() > backlog_lines) {
                log_backlog.pop_front();
            }
        }
        broadcast(lines_message("log", lines, from));
    }
    if (!n.console.empty()) {
        std::vector<std::string> lines(n.console.begin(), n.console.end());
        for (const std::string& l : lines) {
            console_backlog.push_back(l);
            if (console_backlog.size() > backlog_lines) {
                console_backlog.pop_front();
            }
        }
        broadcast(lines_message("console", lines));
    }
    for (auto& [client, message] : n.replies) {
        const auto it = clients.find(client);
        if (it != clients.end()) {
            it->second->send_text(std::make_shared<const std::string>(std::move(message)));
        }
    }
    if ((n.changed || last_state.empty()) && !clients.empty()) {
        const runner::status st = runner_.now();
        std::string s = state_message(card_, st.running, st.queued);
        // The card's time changes with every message: compare what follows it.
        const auto body = [](const std::string& m) { return m.substr(m.find(",\"ports\"")); };
        if (last_state.empty() || body(s) != body(last_state)) {
            broadcast(s);
            last_state = std::move(s);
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

bool server::start(std::string* error) {
    core& k = *core_;
    std::string literal = k.cfg.where.address;
    if (literal.size() >= 2 && literal.front() == '[') {
        literal = literal.substr(1, literal.size() - 2);
    }
    beast::error_code ec;
    const tcp::endpoint at(net::ip::make_address(literal, ec), k.cfg.where.port);
    if (!ec) {
        k.acceptor.open(at.protocol(), ec);
    }
    if (!ec) {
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
    k.bound_port = k.acceptor.local_endpoint().port();
    k.hosts = host_check(k.cfg.where.address, k.bound_port, k.cfg.where.loopback);
    k.hub_.set_wake([&k] { net::post(k.io, [&k] { k.pump(); }); });
    k.accept();
    k.thread = std::thread([&k] { k.io.run(); });
    return true;
}

void server::stop() {
    core& k = *core_;
    if (!k.thread.joinable()) {
        return;
    }
    net::post(k.io, [&k] {
        k.stopped = true;
        beast::error_code ec;
        k.acceptor.close(ec);
        for (auto& [id, s] : k.clients) {
            s->close_now();
        }
        k.clients.clear();
        std::vector<std::shared_ptr<http_session>> open;
        for (auto& [id, h] : k.http_sessions) {
            if (auto p = h.lock()) {
                open.push_back(std::move(p));
            }
        }
        for (const auto& h : open) {
            h->close_now();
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
    k.io.poll();
}

std::uint16_t server::port() const {
    return core_->bound_port;
}

}  // namespace sim::panel
