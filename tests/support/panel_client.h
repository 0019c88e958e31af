// A client of the front panel for its tests, on Boost.Beast: one HTTP
// request at a time, and a WebSocket that says what a page would (or what
// a page would not). Every wait has a deadline; nothing here sleeps.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace test_support {

struct http_reply {
    int status = 0;  // 0: no answer
    std::map<std::string, std::string> headers;
    std::string body;
};

// One request to 127.0.0.1:port; `host` empty: "127.0.0.1:port".
http_reply panel_http(std::uint16_t port, const std::string& target, const std::string& host = "",
                      boost::beast::http::verb method = boost::beast::http::verb::get);

// Sends `bytes` as they are to 127.0.0.1:port and reads the answer's head
// (headers only, no body): what a browser would not send.
http_reply panel_raw(std::uint16_t port, const std::string& bytes);

class panel_socket {
  public:
    using clock = std::chrono::steady_clock;
    panel_socket();
    ~panel_socket();
    panel_socket(const panel_socket&) = delete;
    panel_socket& operator=(const panel_socket&) = delete;

    // Opens the socket at `target` with this Origin (none when empty). The
    // upgrade's HTTP status: 101 when it opened.
    int open(std::uint16_t port, const std::string& target, const std::string& origin);
    // Reads messages until a text one for which `match` holds (returned),
    // or the deadline; binary frames go to `on_frame` meanwhile.
    std::optional<std::string> read_text(
        const std::function<bool(const std::string&)>& match,
        std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads until a binary frame comes (returned).
    std::optional<std::string> read_frame(
        std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool send_text(const std::string& text);
    bool send_binary(const std::string& bytes);
    // The close code the panel sent when the socket ended (0: none).
    int close_code() const { return close_code_; }
    bool closed() const { return closed_; }
    // Drops the connection without a word (a page that vanishes).
    void vanish();

  private:
    std::optional<std::pair<bool, std::string>> read_one(clock::time_point deadline);
    bool run_until(const bool& done, clock::time_point deadline);

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buffer_;
    bool closed_ = false;
    int close_code_ = 0;
};

}  // namespace test_support
