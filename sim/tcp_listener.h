// The card's devices on loopback TCP (dravix-sim --tcp), beside its Unix
// sockets: for a client that has no Unix sockets, such as the test driver that
// Wine hosts. A connection first says which device it is for (the hello, see
// docs/wire-protocol.md); from then on it is one open of that device, in the
// same framing as a Unix socket connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sim/card/card.h"

namespace sim {

// The hello: the client sends `name_len` (4 bytes, little-endian, 1 ..
// tcp_max_name, possibly with tcp_hello_ask_only) and the device name
// ("DRAVIX1_IF0"); the server answers with 4 bytes, tcp_hello_served or
// tcp_hello_no_device (then it closes). A hello that only asks is answered
// and closed without opening the device. The longest name is that of a
// device of the longest base name: "<base>_IF<n>".
inline constexpr std::uint32_t tcp_max_name = max_base_length + 4;
inline constexpr std::uint32_t tcp_hello_ask_only = 0x80000000u;
inline constexpr std::uint32_t tcp_hello_served = 0;
inline constexpr std::uint32_t tcp_hello_no_device = 1;
// A client has this long from its connect to say its whole hello.
inline constexpr int tcp_hello_limit_ms = 5000;
// At most this many connections say their hellos at once: a new connection
// past that closes the one that has waited longest without a whole hello, so
// idle connections never keep a new client waiting.
inline constexpr std::size_t tcp_max_pending_hellos = 64;
// After an accept failed for want of descriptors, the listening socket is
// left alone this long (the connection stays in its queue).
inline constexpr int tcp_accept_pause_ms = 100;

// The value of --tcp: "PORT", "127.0.0.1:PORT" or "localhost:PORT" (PORT 0:
// any free port). Every other address is refused: the card is served on the
// loopback interface only.
std::optional<std::uint16_t> parse_tcp_address(const std::string& text, std::string* error);

// One hello as its bytes arrive, in pieces of any size.
class tcp_hello {
  public:
    enum class state {
        reading,   // more bytes are wanted
        complete,  // name() and ask_only() are known
        bad,       // a name length out of range: the connection is closed unanswered
    };
    // How many more bytes the hello takes at least (0 once it is complete or
    // bad): the rest of the length word, then the rest of the name.
    std::size_t wanted() const;
    // Takes from the n bytes at `p` what the hello still needs, never a byte
    // past its end (a bad length ends it after the length word); returns how
    // many it took.
    std::size_t take(const unsigned char* p, std::size_t n);
    state status() const { return state_; }
    const std::string& name() const { return name_; }
    bool ask_only() const { return ask_only_; }

  private:
    unsigned char head_[4] = {};
    std::size_t head_got_ = 0;
    std::size_t name_len_ = 0;
    std::string name_;
    bool ask_only_ = false;
    state state_ = state::reading;
};

class tcp_listener {
  public:
    // Hands a connection that named port `port` to the card, which owns the
    // descriptor from then on (card::serve_connection) and writes `answer`
    // on it before anything of its own; false when the card did not serve it
    // (and has closed it).
    using adopt_fn = std::function<bool(int port, int fd, std::string_view answer)>;
    // Whether port `port` is served now (opens of it would succeed).
    using served_fn = std::function<bool(int port)>;
    using log_fn = std::function<void(const std::string&)>;

    // `base`: the card's base name; connections name `<base>_IF0` .. `_IF3`.
    tcp_listener(std::string base, adopt_fn adopt, served_fn served, log_fn log);
    ~tcp_listener();  // stop()
    tcp_listener(const tcp_listener&) = delete;
    tcp_listener& operator=(const tcp_listener&) = delete;

    // Tests only, before start(): each hello's limit instead of tcp_hello_limit_ms.
    void set_hello_limit_for_testing(int ms) { hello_limit_ms_ = ms; }

    // Listens on 127.0.0.1:`port` and starts accepting. False (with a reason
    // in *error) when the port cannot be had.
    bool start(std::uint16_t port, std::string* error);
    std::uint16_t port() const { return port_; }
    // Stops accepting and closes the connections still saying their hellos;
    // connections already handed to the card stay its own.
    void stop();

    // The port a hello names (0..3), or none.
    std::optional<int> port_named(const std::string& name) const;

  private:
    struct pending;  // a connection saying its hello
    void accept_loop();
    // A whole hello: answered, and the connection handed to the card or closed.
    void answer(int fd, const tcp_hello& hello);
    void log(const std::string& line) const;

    const std::string base_;
    const adopt_fn adopt_;
    const served_fn served_;
    const log_fn log_;
    int hello_limit_ms_ = tcp_hello_limit_ms;  // written before start()
    // Written by start() before the thread starts, closed by stop() after it ends.
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;  // owner's thread only
};

// dravix-sim --tcp: starts `listener` on `port`, says so through `print`, and
// writes the port chosen to `port_file` (when not empty; whole or not at all,
// and nothing is left behind when it cannot be written). False, said through
// `print`, when either fails.
bool serve_tcp(tcp_listener& listener, std::uint16_t port, const std::string& port_file,
               const tcp_listener::log_fn& print);

}  // namespace sim
