// The card's devices on loopback TCP (dravix-sim --tcp), beside its Unix
// sockets: for a client that has no Unix sockets, such as the test driver that
// Wine hosts. A connection first says which device it is for (the hello, see
// docs/wire-protocol.md); from then on it is one open of that device, in the
// same framing as a Unix socket connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace sim {

// The hello: the client sends `name_len` (4 bytes, little-endian, 1 ..
// tcp_max_name, possibly with tcp_hello_ask_only) and the device name
// ("DRAVIX1_IF0"); the server answers with 4 bytes, tcp_hello_served or
// tcp_hello_no_device (then it closes). A hello that only asks is answered
// and closed without opening the device.
inline constexpr std::uint32_t tcp_max_name = 64;
inline constexpr std::uint32_t tcp_hello_ask_only = 0x80000000u;
inline constexpr std::uint32_t tcp_hello_served = 0;
inline constexpr std::uint32_t tcp_hello_no_device = 1;
// A client has this long to say its hello.
inline constexpr int tcp_hello_limit_ms = 5000;

// The value of --tcp: "PORT", "127.0.0.1:PORT" or "localhost:PORT" (PORT 0:
// any free port). Every other address is refused: the card is served on the
// loopback interface only.
std::optional<std::uint16_t> parse_tcp_address(const std::string& text, std::string* error);

class tcp_listener {
  public:
    // Hands a connection that named port `port` to the card, which owns the
    // descriptor from then on (card::serve_connection); false when the card
    // did not serve it (and has closed it).
    using adopt_fn = std::function<bool(int port, int fd)>;
    // Whether port `port` is served now (opens of it would succeed).
    using served_fn = std::function<bool(int port)>;
    using log_fn = std::function<void(const std::string&)>;

    // `base`: the card's base name; connections name `<base>_IF0` .. `_IF3`.
    tcp_listener(std::string base, adopt_fn adopt, served_fn served, log_fn log);
    ~tcp_listener();  // stop()
    tcp_listener(const tcp_listener&) = delete;
    tcp_listener& operator=(const tcp_listener&) = delete;

    // Listens on 127.0.0.1:`port` and starts accepting. False (with a reason
    // in *error) when the port cannot be had.
    bool start(std::uint16_t port, std::string* error);
    std::uint16_t port() const { return port_; }
    // Stops accepting; connections already handed to the card stay its own.
    void stop();

    // The port a hello names (0..3), or none.
    std::optional<int> port_named(const std::string& name) const;

  private:
    void accept_loop();
    void greet(int fd);

    const std::string base_;
    const adopt_fn adopt_;
    const served_fn served_;
    const log_fn log_;
    // Written by start() before the thread starts, closed by stop() after it ends.
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;  // owner's thread only
};

// dravix-sim --tcp: starts `listener` on `port`, says so through `print`, and
// writes the port chosen to `port_file` (when not empty; whole or not at all).
// False, said through `print`, when either fails.
bool serve_tcp(tcp_listener& listener, std::uint16_t port, const std::string& port_file,
               const tcp_listener::log_fn& print);

}  // namespace sim
