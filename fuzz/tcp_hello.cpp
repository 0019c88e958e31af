// Fuzz target: the TCP listener's reading of a hello (dravix-sim --tcp). The
// fuzzer's bytes go to the listener of a running card as one connection's
// stream, after which the client closes its side and reads what came back;
// the same bytes go to the hello reader in pieces of the size byte 0 picks.
// The listener must never read past a buffer, crash or hang; it must answer
// exactly as the hello asks (nothing for a bad or unfinished one, "no such
// device" for a name not served, "served" and then the card's replies for a
// served one), and every log line it writes must be one printable line.
// Bytes after the hello reach the card as frames when the device is served.
//
// Input: byte 0 picks the reader's piece size (1 + byte 0 % 16); the rest is
// the stream.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_card.h"
#include "fuzz_exchange.h"
#include "platform/device_wire.h"
#include "sim/card/card.h"
#include "sim/tcp_listener.h"

namespace {

namespace wire = platform::wire;

sim::card* card = nullptr;              // made by the initializer, never destroyed
sim::tcp_listener* listener = nullptr;  // likewise

void stop_all() {
    listener->stop();
    card->stop();
}

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "tcp_hello: %s\n", what);
    std::abort();
}

// Called on the listener's thread: each line must be one printable line.
void check_line(const std::string& line) {
    for (char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F) {
            broken("a log line holds a byte that is not printable");
        }
    }
}

int connect_tcp() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(listener->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 &&
                   errno != EINPROGRESS)) {
        broken("cannot connect to the listener");
    }
    // Closed with a reset: thousands of runs leave no connections waiting.
    linger abort_on_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
    return fd;
}

// What the hello in `stream` is, by the rules of docs/wire-protocol.md.
struct expected_hello {
    bool whole = false;  // a whole hello of a good length
    std::size_t size = 0;
    std::string name;
    bool ask_only = false;
};

expected_hello expect(const std::uint8_t* stream, std::size_t len) {
    expected_hello e;
    if (len < 4) {
        return e;
    }
    const std::uint32_t v = wire::get_u32(stream);
    const std::uint32_t name_len = v & ~sim::tcp_hello_ask_only;
    if (name_len < 1 || name_len > sim::tcp_max_name || len - 4 < name_len) {
        return e;
    }
    e.whole = true;
    e.size = 4 + name_len;
    e.name.assign(reinterpret_cast<const char*>(stream + 4), name_len);
    e.ask_only = (v & sim::tcp_hello_ask_only) != 0;
    return e;
}

// The reader, given the stream in pieces of `piece` bytes.
void check_reader(const std::uint8_t* stream, std::size_t len, std::size_t piece,
                  const expected_hello& e) {
    sim::tcp_hello h;
    std::size_t at = 0;
    while (at < len && h.status() == sim::tcp_hello::state::reading) {
        const std::size_t n = std::min(piece, len - at);
        const std::size_t took = h.take(stream + at, n);
        if (took > n || (took < n && h.status() == sim::tcp_hello::state::reading)) {
            broken("the reader took more than it was given, or stopped short");
        }
        at += took;
    }
    if (h.status() == sim::tcp_hello::state::bad && at != 4) {
        broken("the reader read past a bad length word");
    }
    if (e.whole != (h.status() == sim::tcp_hello::state::complete)) {
        broken("the reader judged the hello wrongly");
    }
    if (e.whole && (at != e.size || h.name() != e.name || h.ask_only() != e.ask_only)) {
        broken("the reader read another hello");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    card = new sim::card(fuzz_support::small_card());
    if (!card->start()) {
        broken("cannot start the card");
    }
    listener = new sim::tcp_listener(
        card->base(),
        [](int port, int fd, std::string_view answer) {
            return card->serve_connection(port, fd, answer);
        },
        [](int port) { return card->state(port).device_open; }, check_line);
    std::string error;
    if (!listener->start(0, &error)) {
        broken("cannot start the listener");
    }
    std::atexit(stop_all);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t* stream = data + 1;
    const std::size_t len = size - 1;
    const expected_hello e = expect(stream, len);
    check_reader(stream, len, 1 + data[0] % 16, e);

    const int fd = connect_tcp();
    const std::vector<unsigned char> back = fuzz_support::exchange(fd, stream, len, broken);
    ::close(fd);
    const std::optional<int> port = e.whole ? listener->port_named(e.name) : std::nullopt;
    // Closing a connection with bytes unread resets it, and a reset may
    // overtake the answer: bytes sent past a hello that opens nothing.
    const bool may_be_reset = e.whole && (e.ask_only || !port) && len > e.size;
    if (!e.whole || (may_be_reset && back.empty())) {
        if (!back.empty()) {
            broken("a bad or unfinished hello was answered");
        }
    } else if (back.size() < 4) {
        broken("a whole hello got no answer");
    } else if (wire::get_u32(back.data()) !=
               (port ? sim::tcp_hello_served : sim::tcp_hello_no_device)) {
        broken("a hello got the wrong answer");
    } else if ((e.ask_only || !port) && back.size() != 4) {
        broken("more than the answer to a hello that opens nothing");
    }
    return 0;
}
