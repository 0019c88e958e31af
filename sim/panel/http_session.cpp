// One HTTP connection of the panel's server: its requests in turn, each
// checked (the rate, the Host, the token) before it is answered with one of
// the page's files, or its socket's upgrade hands the connection to a
// ws_session.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "sim/panel/messages.h"
#include "sim/panel/page.h"
#include "sim/panel/session.h"

namespace sim::panel {

namespace {

constexpr std::size_t max_header_bytes = 8192;

// The page's own files only, run and styled from the panel alone; nothing
// from elsewhere, no framing by another site, no referrer with the token.
constexpr const char* content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; media-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace

// One HTTP connection: requests in turn until it closes, or its upgrade
// hands the socket to a ws_session.
class http_session : public std::enable_shared_from_this<http_session> {
  public:
    http_session(server::core& core, tcp::socket&& socket)
        : core_(core),
          id_(core.next_http++),
          stream_(std::move(socket)),
          opened_(std::chrono::steady_clock::now()),
          silence_(stream_.get_executor()) {
        core_.strangers.insert(id_);
    }
    ~http_session() {
        if (known_) {
            --core_.known_connections;
        }
        core_.strangers.erase(id_);
        core_.http_sessions.erase(id_);
    }
    http_session(const http_session&) = delete;
    http_session& operator=(const http_session&) = delete;

    std::uint64_t id() const { return id_; }
    void close_now() {
        beast::error_code ec;
        stream_.socket().close(ec);
    }

    // A new connection: its request is read once its first bytes come, and
    // it is closed when none come within stranger_head_time.
    void start() {
        stream_.socket().async_wait(tcp::socket::wait_read,
                                    [self = shared_from_this()](beast::error_code ec) {
                                        self->silence_.cancel();
                                        if (ec) {
                                            return self->close();
                                        }
                                        self->heard_ = true;
                                        self->read();
                                    });
        silence_.expires_after(stranger_head_time);
        silence_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            const auto self = weak.lock();
            if (!ec && self && !self->heard_) {
                self->close_now();
            }
        });
    }

    // Whether a new connection may close this stranger to take its place:
    // one that has sent something (and so had time to send its whole
    // head), or that has been silent for a second, before one that has only
    // just connected (a browser's request is on its way).
    bool evictable(std::chrono::steady_clock::time_point now) const {
        return heard_ || now - opened_ >= std::chrono::seconds(1);
    }

    void read() {
        parser_.emplace();
        parser_->header_limit(max_header_bytes);
        stream_.expires_after(known_ ? known_idle_time : stranger_head_time);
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
        if (!core_.refusal_rate.take(rate_limit::clock::now())) {
            return close_now();
        }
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

    // The checks, in this order: what needs no token (the version, the
    // Host) and the token, each refusal charged to the refusals' budget;
    // then, for a request with the token, its own rate.
    void handle(http::request<http::empty_body> req) {
        const auto now = rate_limit::clock::now();
        // HTTP/1.0 and 1.1 only, and (RFC 9112) exactly one Host in 1.1, at
        // most one in 1.0.
        const std::size_t hosts = req.count(http::field::host);
        if ((req.version() != 10 && req.version() != 11) || hosts > 1 ||
            (req.version() == 11 && hosts == 0)) {
            return refuse(req, http::status::bad_request,
                          "400 Bad Request: HTTP/1.1 with one Host header\n", "http-400",
                          "panel: a request refused (400): not HTTP/1.0 or 1.1 with one Host "
                          "header");
        }
        const std::string host(req[http::field::host]);
        if (!core_.hosts.allowed(host)) {
            return refuse(req, http::status::forbidden, "403 Forbidden: not this host\n", "host",
                          "panel: a request for host '" + printable(host) +
                              "' refused (403): the panel answers to its own address only");
        }
        const target t = split_target(req.target(), core_.cfg.token);
        if (!t.token_ok) {
            return refuse(req, http::status::forbidden,
                          "403 Forbidden: open the URL dravix-sim printed, with its token\n",
                          "token", "panel: a request without the panel's token refused (403)");
        }
        if (!known_) {
            known_ = true;
            core_.strangers.erase(id_);
            ++core_.known_connections;
        }
        if (!core_.http_rate.take(now)) {
            core_.note("http-rate", "panel: more than " + std::to_string(max_requests_per_second) +
                                        " requests a second: refused (429)");
            return send(plain(req, http::status::too_many_requests, "too many requests\n"));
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

    // A request refused before its token is known good: answered (and
    // logged once a while, under `kind`) within the refusals' budget, closed
    // unanswered past it.
    void refuse(const http::request<http::empty_body>& req, http::status status, std::string body,
                const std::string& kind, const std::string& line) {
        if (!core_.refusal_rate.take(rate_limit::clock::now())) {
            core_.note("refusal-rate", "panel: more than " +
                                           std::to_string(max_refusals_per_second) +
                                           " requests a second refused: closed unanswered");
            return close_now();
        }
        core_.note(kind, line);
        return send(plain(req, status, std::move(body)));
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
    bool known_ = false;  // a request on it showed the token
    bool heard_ = false;  // its first bytes came
    const std::chrono::steady_clock::time_point opened_;
    net::steady_timer silence_;  // ends a connection that sends nothing
};

void serve_http(server::core& core, tcp::socket&& socket) {
    auto h = std::make_shared<http_session>(core, std::move(socket));
    core.http_sessions.emplace(h->id(), h);
    h->start();
}

bool evictable(const http_session& h, std::chrono::steady_clock::time_point now) {
    return h.evictable(now);
}

void close_http(http_session& h) {
    h.close_now();
}

}  // namespace sim::panel
