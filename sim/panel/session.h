// Private to the panel's server (server.cpp, session.cpp): the networking
// core on Boost.Asio and Boost.Beast, and one page's WebSocket session.
//
// Threads: the core's thread runs the io_context, and everything below is
// touched on it alone, except where a member says otherwise. The card's
// frame listener only posts a wake-up to it (through the hub).
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "sim/panel/guard.h"
#include "sim/panel/messages.h"
#include "sim/panel/server.h"

namespace sim::panel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

class ws_session;
class http_session;

struct server::core {
    core(card& c, hub& h, runner& r, server_config cfg, print_fn print);

    card& card_;
    hub& hub_;
    runner& runner_;
    const server_config cfg;
    const print_fn print;
    host_check hosts{"", 0, true};  // written by server::start() before the thread runs
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;            // started by server::start(), joined by stop()
    std::uint16_t bound_port = 0;  // written by server::start() before the thread runs

    // The server thread's alone from here on.
    quiet_log quiet{std::chrono::seconds(5)};
    rate_limit http_rate{max_requests_per_second};     // requests that showed the token
    rate_limit refusal_rate{max_refusals_per_second};  // refusals answered
    // HTTP connections open (not yet upgraded) that have not shown the
    // token, by id (ids grow with time: the first is the oldest), and the
    // number of those that have.
    std::set<std::uint64_t> strangers;
    int known_connections = 0;
    std::map<std::uint64_t, std::weak_ptr<http_session>> http_sessions;  // to close at stop
    std::uint64_t next_http = 0;
    std::map<int, std::shared_ptr<ws_session>> clients;
    int next_client = 1;
    int frame_listener = 0;  // the card's frame listener while pages are open (0: none)
    // What a page opened later is shown first: the newest log lines (with
    // where each came from) and console lines.
    std::deque<std::pair<std::string, std::string_view>> log_backlog;
    std::deque<std::string> console_backlog;
    std::deque<card_event> event_backlog;  // at most backlog_lines
    std::size_t log_backlog_bytes = 0;     // of the lines' text
    std::size_t console_backlog_bytes = 0;
    std::optional<panel_state> last_state;  // the last state broadcast
    bool stopped = false;

    void accept();
    // Takes the hub's news and hands it to every page.
    void pump();
    void broadcast(const std::string& text);
    // One line for the emulator's output, at most one per `kind` every few
    // seconds (quiet_log), and on every page's log.
    void note(const std::string& kind, const std::string& line);
    // A page's session, upgraded (true), or refused as one too many (false).
    bool add_client(const std::shared_ptr<ws_session>& s);
    void remove_client(int id, const std::string& why);
};

// Serves an accepted HTTP connection (http_session.cpp): it enters
// core.http_sessions, and leaves it when it closes or is upgraded.
void serve_http(server::core& core, tcp::socket&& socket);
// Closes an HTTP connection at once (at stop, or to make room).
void close_http(http_session& h);
// Whether a new connection may close this stranger to take its place.
bool evictable(const http_session& h, std::chrono::steady_clock::time_point now);

// One open page: its WebSocket, what it listens to, what waits to be sent.
class ws_session : public std::enable_shared_from_this<ws_session> {
  public:
    ws_session(server::core& core, int id, beast::tcp_stream&& stream);

    // Completes the upgrade `req` asked for, then reads the page's messages.
    void start(http::request<http::empty_body> req);
    // Text waits its turn; more than max_text_waiting waiting closes the page.
    void send_text(std::shared_ptr<const std::string> m);
    // A frame is dropped when max_frames_waiting wait already.
    void send_frame(std::shared_ptr<const std::string> m);
    // Closes the connection at once; its pending operations end.
    void close_now();

    int id() const { return id_; }
    int listen_port() const { return listen_port_; }
    std::string peer() const { return peer_; }
    std::uint64_t frames_dropped() const { return frames_dropped_; }

  private:
    void on_accept(beast::error_code ec);
    void read();
    void on_read(beast::error_code ec);
    void write_next();
    void on_write(beast::error_code ec);
    void handle_text(std::string_view text);
    void handle_binary(std::string_view bytes);
    // One overload per request a page may make, called through std::visit:
    // a request added to messages.h without its handling here does not
    // compile.
    void handle(const run_statement& run);
    void handle(const cancel_statement& cancel);
    void handle(const listen_to& listen);
    // The page is told what was wrong; one line goes to the log (the same
    // line again only after a while: quiet_log).
    void refuse(const std::string& what);

    struct out_message {
        std::shared_ptr<const std::string> data;
        bool binary = false;
    };
    server::core& core_;
    const int id_;
    const std::string peer_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer in_;
    std::deque<out_message> out_;
    std::size_t text_waiting_ = 0;    // bytes of text in out_
    std::size_t frames_waiting_ = 0;  // frames in out_
    std::uint64_t frames_dropped_ = 0;
    bool writing_ = false;
    bool open_ = false;  // upgraded and not yet gone
    int listen_port_ = -1;
    rate_limit text_rate_{max_texts_per_second};  // statements, keys, listen
    rate_limit mic_rate_{max_mic_per_second};
    // When the page was last told its microphone packets were dropped.
    std::optional<rate_limit::clock::time_point> mic_told_;
};

}  // namespace sim::panel
