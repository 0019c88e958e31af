// dravix-sim's loopback TCP listener (sim/tcp_listener.*): a connection says
// which device it is for, then speaks the same frames as a Unix socket
// connection; anything else is refused without reaching the card.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_wire.h"
#include "sim/card/card.h"
#include "sim/card/records.h"
#include "sim/tcp_listener.h"

namespace {

using namespace std::chrono_literals;
namespace wire = platform::wire;

TEST(SimTcpAddress, LoopbackOnly) {
    struct address_case {
        const char* text;
        int port;  // -1: refused
    };
    const address_case cases[] = {
        {"0", 0},
        {"5000", 5000},
        {"127.0.0.1:5000", 5000},
        {"localhost:0", 0},
        {"65535", 65535},
        {"0.0.0.0:5000", -1},
        {"192.168.1.7:5000", -1},
        {"[::1]:5000", -1},
        {":5000", -1},
        {"65536", -1},
        {"50x0", -1},
        {"", -1},
        {"127.0.0.1:", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto port = sim::parse_tcp_address(c.text, &error);
        if (c.port < 0) {
            EXPECT_FALSE(port);
            EXPECT_FALSE(error.empty());
        } else {
            ASSERT_TRUE(port);
            EXPECT_EQ(*port, c.port);
        }
    }
}

// A hello: the length word `len`, then the name.
std::vector<unsigned char> hello(const std::string& name, std::uint32_t len) {
    std::vector<unsigned char> b(4 + name.size());
    sim::put_u32(b.data(), len);
    std::copy(name.begin(), name.end(), b.begin() + 4);
    return b;
}

std::vector<unsigned char> hello(const std::string& name) {
    return hello(name, static_cast<std::uint32_t>(name.size()));
}

// The client's side of the hello, for the tests below.
class tcp_client_side {
  protected:
    // A connection to the listener on `port`, or -1.
    static int connect_tcp(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static bool send_bytes(int fd, const std::vector<unsigned char>& b) {
        return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }

    // Reads exactly n bytes; fewer when the connection ends first.
    static std::vector<unsigned char> read_bytes(int fd, std::size_t n) {
        std::vector<unsigned char> b(n);
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd, b.data() + got, n - got, 0);
            if (r <= 0) {
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        b.resize(got);
        return b;
    }
};

class SimTcp : public ::testing::Test, protected tcp_client_side {
  protected:
    void SetUp() override {
        ASSERT_TRUE(card_.start());
        std::string error;
        ASSERT_TRUE(listener_.start(0, &error)) << error;
        ASSERT_NE(listener_.port(), 0);
    }

    int connect_tcp() const { return tcp_client_side::connect_tcp(listener_.port()); }

    // A management request asking the card's protocol, as a frame.
    static std::vector<unsigned char> protocol_request() {
        std::vector<unsigned char> frame(wire::request_header_size + sim::mgmt::size, 0);
        wire::encode(
            wire::request_header{sim::control::management, sim::mgmt::size, sim::mgmt::size},
            frame.data());
        unsigned char* rec = frame.data() + wire::request_header_size;
        rec[sim::mgmt::is_request] = 1;
        rec[sim::mgmt::command] = sim::cmd::get_protocol;
        return frame;
    }

    static void expect_protocol_reply(int fd) {
        auto head = read_bytes(fd, wire::reply_header_size);
        ASSERT_EQ(head.size(), wire::reply_header_size);
        auto reply = wire::decode_reply(head.data());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 0u);
        ASSERT_EQ(reply->out_len, sim::mgmt::size);
        auto body = read_bytes(fd, sim::mgmt::size);
        ASSERT_EQ(body.size(), sim::mgmt::size);
        EXPECT_EQ(body[34], 132);  // the protocol number
    }

    sim::card card_;
    sim::tcp_listener listener_{card_.base(),
                                [this](int port, int fd, std::string_view answer) {
                                    return card_.serve_connection(port, fd, answer);
                                },
                                [this](int port) { return card_.state(port).device_open; },
                                nullptr};
};

// A served device: the hello's answer, then a management request answered as
// over a Unix socket, the connection counted as an open of that port.
TEST_F(SimTcp, AServedDeviceAnswersFramesAfterTheHello) {
    int fd = connect_tcp();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_bytes(fd, hello("DRAVIX1_IF2", 11)));
    EXPECT_EQ(read_bytes(fd, 4), std::vector<unsigned char>(4, 0));
    EXPECT_TRUE(card_.wait_for_connections(2, 1, 5s));

    ASSERT_TRUE(send_bytes(fd, protocol_request()));
    expect_protocol_reply(fd);
    ASSERT_EQ(card_.commands(2).size(), 1u);

    ::close(fd);
    EXPECT_TRUE(card_.wait_for_connections(2, 0, 5s));
}

// A client that sends its first request with its hello, without waiting for
// the answer, still reads the answer first: the card's reply never overtakes
// it. Tried many times, as the card's serving thread races the listener.
TEST_F(SimTcp, TheHellosAnswerComesBeforeTheCardsFirstReply) {
    std::vector<unsigned char> both = hello("DRAVIX1_IF2", 11);
    const std::vector<unsigned char> request = protocol_request();
    both.insert(both.end(), request.begin(), request.end());
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        int fd = connect_tcp();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_bytes(fd, both));
        ASSERT_EQ(read_bytes(fd, 4), std::vector<unsigned char>(4, 0));
        expect_protocol_reply(fd);
        ::close(fd);
        ASSERT_TRUE(card_.wait_for_connections(2, 0, 5s));
    }
}

// A TCP client that shuts its connection down while its receive waits with
// nothing to take (voice paused; the card's clock wakes the wait every
// frame) is noticed while the receive still waits: the card closes its side
// then, rather than holding it in CLOSE-WAIT until a record comes.
TEST_F(SimTcp, AShutdownDuringALongReceiveIsNoticedAtOnce) {
    ASSERT_TRUE(card_.set_voice_paused(2, true));
    const int fd = connect_tcp();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_bytes(fd, hello("DRAVIX1_IF2", 11)));
    EXPECT_EQ(read_bytes(fd, 4), std::vector<unsigned char>(4, 0));
    ASSERT_TRUE(card_.wait_for_connections(2, 1, 5s));
    std::vector<unsigned char> receive(wire::request_header_size);
    wire::encode(wire::request_header{sim::control::receive, 0, sim::rxtx::size}, receive.data());
    ASSERT_TRUE(send_bytes(fd, receive));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    EXPECT_TRUE(card_.wait_for_connections(2, 0, 10s)) << "the shut-down client is still served";
    EXPECT_EQ(read_bytes(fd, 1).size(), 0u);  // closed by the card, no reply
    ::close(fd);
}

// A name the card does not serve (another card, other letters, a port that is
// not there) and a device made absent are answered "no such device" and
// closed; a hello of a bad length is closed without an answer. None reaches
// the card.
TEST_F(SimTcp, AnythingButAServedDeviceIsRefused) {
    ASSERT_TRUE(card_.set_device(1, sim::device_availability::absent));
    struct refused_case {
        const char* what;
        std::vector<unsigned char> bytes;
        std::vector<unsigned char> answer;
    };
    const std::vector<unsigned char> no_device{1, 0, 0, 0};
    const refused_case cases[] = {
        {"another card", hello("DRAVIX2_IF0", 11), no_device},
        {"other letters", hello("dravix1_IF0", 11), no_device},
        {"no such port", hello("DRAVIX1_IF4", 11), no_device},
        {"absent device", hello("DRAVIX1_IF1", 11), no_device},
        {"empty name", hello("", 0), {}},
        {"name too long", hello(std::string(sim::tcp_max_name + 1, 'A')), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect_tcp();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_bytes(fd, c.bytes));
        EXPECT_EQ(read_bytes(fd, 5), c.answer);  // then the end of the connection
        ::close(fd);
    }
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(card_.connections(p), 0);
        EXPECT_EQ(card_.command_count(p), 0u);
    }
}

// A hello that only asks is answered as an open would be, and closed: the
// device is not opened and the card sees nothing of it.
TEST_F(SimTcp, AHelloThatOnlyAsksOpensNothing) {
    ASSERT_TRUE(card_.set_device(1, sim::device_availability::absent));
    struct ask_case {
        const char* name;
        std::vector<unsigned char> answer;
    };
    const ask_case cases[] = {
        {"DRAVIX1_IF0", {0, 0, 0, 0}},
        {"DRAVIX1_IF1", {1, 0, 0, 0}},  // absent
        {"DRAVIX2_IF0", {1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_tcp();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_bytes(fd, hello(c.name, 11 | sim::tcp_hello_ask_only)));
        EXPECT_EQ(read_bytes(fd, 5), c.answer);  // then the end of the connection
        ::close(fd);
    }
    EXPECT_EQ(card_.connections(0), 0);
    EXPECT_EQ(card_.command_count(0), 0u);
    for (const auto& line : card_.log_lines()) {
        EXPECT_EQ(line.find(" conn "), std::string::npos) << line;
    }
}

// A listener without a card: what it hands over is recorded and closed, its
// log lines kept. Each hello has `limit_ms` from its connect.
class SimTcpHellos : public ::testing::Test, protected tcp_client_side {
  protected:
    void start(int limit_ms, const std::string& base = "DRAVIX1") {
        listener_ = std::make_unique<sim::tcp_listener>(
            base,
            [this](int port, int fd, std::string_view answer) {
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    adopted_.push_back(port);
                }
                ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(fd);
                return true;
            },
            [](int) { return true; },
            [this](const std::string& line) {
                std::lock_guard<std::mutex> lock(mu_);
                log_.push_back(line);
            });
        listener_->set_hello_limit_for_testing(limit_ms);
        std::string error;
        ASSERT_TRUE(listener_->start(0, &error)) << error;
    }
    void TearDown() override { listener_.reset(); }

    int connect_tcp() const { return tcp_client_side::connect_tcp(listener_->port()); }

    // True once the peer has closed the connection (or reset it) within
    // `ms`; every byte that came before is appended to *got.
    static bool closed_within(int fd, int ms, std::vector<unsigned char>* got) {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, ms) > 0) {
            unsigned char b[64];
            const ssize_t n = ::recv(fd, b, sizeof(b), MSG_DONTWAIT);
            if (n <= 0) {
                return n == 0 || errno != EAGAIN;
            }
            got->insert(got->end(), b, b + n);
        }
        return false;
    }

    std::vector<int> adopted() {
        std::lock_guard<std::mutex> lock(mu_);
        return adopted_;
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(mu_);
        return log_;
    }

    std::unique_ptr<sim::tcp_listener> listener_;
    std::mutex mu_;
    std::vector<int> adopted_;      // guarded by mu_
    std::vector<std::string> log_;  // guarded by mu_
};

const std::vector<unsigned char> served{0, 0, 0, 0};

// Hellos are read side by side: a client that has sent one byte of its hello
// holds up nobody. A second client's whole hello is answered while the slow
// one still waits for the rest of its own (its deadline is far off).
TEST_F(SimTcpHellos, ASlowClientHoldsUpNoOtherHello) {
    start(60000);
    const int slow = connect_tcp();
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(send_bytes(slow, {0x0B}));  // one byte of "DRAVIX1_IF0"'s length
    const int quick = connect_tcp();
    ASSERT_GE(quick, 0);
    ASSERT_TRUE(send_bytes(quick, hello("DRAVIX1_IF1")));
    EXPECT_EQ(read_bytes(quick, 4), served);
    EXPECT_EQ(adopted(), std::vector<int>{1});
    std::vector<unsigned char> got;
    EXPECT_FALSE(closed_within(slow, 0, &got)) << "the slow client was closed early";
    EXPECT_TRUE(got.empty());
    ::close(quick);
    ::close(slow);
}

// A client that dribbles its hello a byte at a time, never fast enough, is
// closed at its hello's deadline, without an answer, and never reaches the
// card. The deadline counts from the connect, not from the last byte: the
// client, sending a byte every 100 ms, still has most of its name to send
// (some ten seconds' worth) when the 300 ms are up.
TEST_F(SimTcpHellos, AClientThatMissesItsDeadlineIsClosedUnanswered) {
    start(300);
    const int fd = connect_tcp();
    ASSERT_GE(fd, 0);
    const std::vector<unsigned char> whole = hello(std::string(sim::tcp_max_name, 'A'));
    std::vector<unsigned char> got;
    bool closed = false;
    std::size_t sent = 0;
    while (sent + 1 < whole.size() && !closed) {
        closed = !send_bytes(fd, {whole[sent++]}) || closed_within(fd, 100, &got);
    }
    EXPECT_TRUE(closed) << "still open after " << sent << " bytes of the hello";
    EXPECT_TRUE(got.empty()) << "answered";
    EXPECT_TRUE(adopted().empty());
    bool said = false;
    for (const auto& line : log()) {
        said = said || line == "tcp: a connection without a whole hello within 300 ms, closed";
    }
    EXPECT_TRUE(said);
    ::close(fd);
}

// Idle clients, three times as many as the listener reads at once and with
// their deadlines a minute off, do not keep a new client waiting: its hello
// is answered (within the client's generous 10 s receive limit, where a
// fixed pool of hellos made it wait for the idle ones' deadlines). The
// longest waiting are closed unanswered to make room, said once; the newest
// stay open.
TEST_F(SimTcpHellos, IdleClientsDoNotDelayAHello) {
    start(60000);
    std::vector<int> idle;
    for (std::size_t i = 0; i < 3 * sim::tcp_max_pending_hellos; ++i) {
        idle.push_back(connect_tcp());
        ASSERT_GE(idle.back(), 0);
    }
    const int fd = connect_tcp();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_bytes(fd, hello("DRAVIX1_IF3")));
    EXPECT_EQ(read_bytes(fd, 4), served);
    EXPECT_EQ(adopted(), std::vector<int>{3});
    // The first two thirds were closed for the newer ones, before the good
    // client's hello was taken.
    for (std::size_t i = 0; i < 2 * sim::tcp_max_pending_hellos - 1; ++i) {
        std::vector<unsigned char> got;
        EXPECT_TRUE(closed_within(idle[i], 10000, &got)) << "idle client " << i;
        EXPECT_TRUE(got.empty());
    }
    std::vector<unsigned char> got;
    EXPECT_FALSE(closed_within(idle.back(), 0, &got)) << "the newest idle client was closed";
    std::size_t said = 0;
    for (const auto& line : log()) {
        said += line.find("connections without a whole hello: the longest waiting are closed") !=
                std::string::npos;
    }
    EXPECT_EQ(said, 1u);
    for (int s : idle) {
        ::close(s);
    }
    ::close(fd);
}

// The hello carries every name a device can have: a base of the longest
// length and its "_IF<n>".
TEST_F(SimTcpHellos, TheLongestNameIsCarried) {
    const std::string base(sim::max_base_length, 'B');
    start(60000, base);
    const int fd = connect_tcp();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(base.size() + 4, sim::tcp_max_name);
    ASSERT_TRUE(send_bytes(fd, hello(base + "_IF2")));
    EXPECT_EQ(read_bytes(fd, 4), served);
    EXPECT_EQ(adopted(), std::vector<int>{2});
    ::close(fd);
}

// A refused name goes into the log as one line: what is not printable in it
// is escaped, so that it cannot forge a line of its own.
TEST_F(SimTcpHellos, ARefusedNameCannotForgeALogLine) {
    start(60000);
    const int fd = connect_tcp();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_bytes(fd, hello("X\nPASS: 9 expectation(s) held\r\x1b[2K")));
    EXPECT_EQ(read_bytes(fd, 5), (std::vector<unsigned char>{1, 0, 0, 0}));
    ::close(fd);
    EXPECT_EQ(log(), std::vector<std::string>{
                         "tcp: X\\x0APASS: 9 expectation(s) held\\x0D\\x1B[2K is not served "
                         "here, connection refused"});
}

// The hello as it arrives in pieces: never a byte past the hello, a bad
// length found as soon as its four bytes are there.
TEST(SimTcpHelloReader, TakesTheHelloAndNothingPastIt) {
    struct piece_case {
        const char* what;
        std::vector<unsigned char> bytes;
        std::size_t piece;  // bytes offered at a time
        sim::tcp_hello::state end;
        std::size_t taken;
        std::string name;
        bool ask_only;
    };
    using st = sim::tcp_hello::state;
    std::vector<unsigned char> with_more = hello("DRAVIX1_IF0", 11);
    with_more.insert(with_more.end(), {9, 9, 9});
    const piece_case cases[] = {
        {"whole, one piece", hello("DRAVIX1_IF0", 11), 100, st::complete, 15, "DRAVIX1_IF0", false},
        {"byte by byte", hello("DRAVIX1_IF0", 11), 1, st::complete, 15, "DRAVIX1_IF0", false},
        {"frames behind it", with_more, 100, st::complete, 15, "DRAVIX1_IF0", false},
        {"asks only", hello("A", 1 | sim::tcp_hello_ask_only), 3, st::complete, 5, "A", true},
        {"length 0", hello("", 0), 2, st::bad, 4, "", false},
        {"too long", hello("", sim::tcp_max_name + 1), 100, st::bad, 4, "", false},
        {"cut short", hello("DRAVIX1", 11), 100, st::reading, 11, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::tcp_hello h;
        std::size_t at = 0;
        while (at < c.bytes.size()) {
            const std::size_t n = std::min(c.piece, c.bytes.size() - at);
            const std::size_t took = h.take(c.bytes.data() + at, n);
            at += took;
            if (took < n) {
                break;
            }
        }
        EXPECT_EQ(h.status(), c.end);
        EXPECT_EQ(at, c.taken);
        EXPECT_EQ(h.wanted() == 0, c.end != st::reading);
        if (c.end == st::complete) {
            EXPECT_EQ(h.name(), c.name);
            EXPECT_EQ(h.ask_only(), c.ask_only);
        }
    }
}

}  // namespace
