// The panel's HTTP and WebSocket server, on Boost.Beast (one port for both):
// it serves the page (embedded in the program) and one WebSocket per open
// page, on a thread of its own that does all the networking. Every request
// passes the guards of guard.h first; docs/emulator.md, "The front panel",
// tells what is refused and how.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/card/card.h"
#include "sim/panel/hub.h"
#include "sim/panel/runner.h"

namespace sim::panel {

// Pages open at once; another is refused (503).
inline constexpr int max_clients = 8;
// HTTP connections open at once (pages loading, sockets being upgraded).
// A connection is a stranger until a request on it shows the token:
// strangers hold at most max_strangers of them, and a new connection that
// finds them all taken closes the oldest, so that connections held open
// half-sent by someone without the token never keep a page from loading (a
// browser sends its request as soon as it connects). The rest are for
// connections that showed the token; a new one that finds those all taken
// is closed at once.
inline constexpr int max_connections = 32;
inline constexpr int max_strangers = 16;
// A stranger's request head must come whole within this; a connection that
// showed the token may wait this long for its next request (keep-alive).
inline constexpr std::chrono::seconds stranger_head_time{5};
inline constexpr std::chrono::seconds known_idle_time{30};
// The longest message a page may send (64 KiB; a statement line is at most
// 32 KiB); a longer one closes its socket (close code 1009, "too big").
inline constexpr std::size_t max_message_bytes = 64 * 1024;
// Text a slow page may have waiting to be sent before it is closed (its
// frames are dropped long before: at most max_frames_waiting wait).
inline constexpr std::size_t max_text_waiting = 1024 * 1024;
inline constexpr std::size_t max_frames_waiting = 4;
// Rates, each at most so many in any one second (rate_limit): a page's text
// messages (statements, keys) and microphone packets, and HTTP requests.
// Every message that refuses one is written from these.
inline constexpr std::size_t max_texts_per_second = 20;
inline constexpr std::size_t max_mic_per_second = 100;
inline constexpr std::size_t max_requests_per_second = 50;
// Refusals answered in any one second (a 403 to a request without the
// token, a 400, ...); past it such a request is closed unanswered. Requests
// with the token have their own rate (max_requests_per_second), which what
// lacks the token never spends.
inline constexpr std::size_t max_refusals_per_second = 50;

struct listen_address {
    std::string address;  // as the URL writes it: 127.0.0.1, [::1], 192.0.2.7
    std::uint16_t port = 0;
    bool given = false;    // ADDRESS was written (not the loopback default)
    bool loopback = true;  // only this machine reaches it
};
// "[ADDRESS:]PORT": PORT decimal (0: any free port); ADDRESS an IPv4 or
// [IPv6] literal or "localhost"; 127.0.0.1 when left out. Nothing, with why
// in *error, for anything else.
std::optional<listen_address> parse_listen_address(std::string_view text, std::string* error);

struct server_config {
    listen_address where;
    std::string token;
    bool console = false;  // the switch's console is fed to the pages
};

class server {
  public:
    using print_fn = std::function<void(const std::string&)>;
    server(card& c, hub& h, runner& r, server_config cfg, print_fn print);
    ~server();  // stop()
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Binds and listens, then serves on a thread of its own. False (why in
    // *error) when the address cannot be had.
    bool start(std::string* error);
    // Closes every connection and ends the thread. Idempotent.
    void stop();
    std::uint16_t port() const;  // the port bound (after start)

    struct core;

  private:
    std::unique_ptr<core> core_;
};

}  // namespace sim::panel
