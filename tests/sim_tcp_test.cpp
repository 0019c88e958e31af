// dravix-sim's loopback TCP listener (sim/tcp_listener.*): a connection says
// which device it is for, then speaks the same frames as a Unix socket
// connection; anything else is refused without reaching the card.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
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

class SimTcp : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(card_.start());
        std::string error;
        ASSERT_TRUE(listener_.start(0, &error)) << error;
        ASSERT_NE(listener_.port(), 0);
    }

    // A connection to the listener, or -1.
    int connect_tcp() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(listener_.port());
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

    static std::vector<unsigned char> hello(const std::string& name, std::uint32_t len) {
        std::vector<unsigned char> b(4);
        sim::put_u32(b.data(), len);
        b.insert(b.end(), name.begin(), name.end());
        return b;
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

    sim::card card_;
    sim::tcp_listener listener_{
        card_.base(), [this](int port, int fd) { return card_.serve_connection(port, fd); },
        [this](int port) { return card_.state(port).device_open; }, nullptr};
};

// A served device: the hello's answer, then a management request answered as
// over a Unix socket, the connection counted as an open of that port.
TEST_F(SimTcp, AServedDeviceAnswersFramesAfterTheHello) {
    int fd = connect_tcp();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_bytes(fd, hello("DRAVIX1_IF2", 11)));
    EXPECT_EQ(read_bytes(fd, 4), std::vector<unsigned char>(4, 0));
    EXPECT_TRUE(card_.wait_for_connections(2, 1, 5s));

    std::vector<unsigned char> frame(wire::request_header_size + sim::mgmt::size, 0);
    wire::encode(wire::request_header{sim::control::management, sim::mgmt::size, sim::mgmt::size},
                 frame.data());
    unsigned char* rec = frame.data() + wire::request_header_size;
    rec[sim::mgmt::is_request] = 1;
    rec[sim::mgmt::command] = sim::cmd::get_protocol;
    ASSERT_TRUE(send_bytes(fd, frame));
    auto head = read_bytes(fd, wire::reply_header_size);
    ASSERT_EQ(head.size(), wire::reply_header_size);
    auto reply = wire::decode_reply(head.data());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 0u);
    ASSERT_EQ(reply->out_len, sim::mgmt::size);
    auto body = read_bytes(fd, sim::mgmt::size);
    ASSERT_EQ(body.size(), sim::mgmt::size);
    EXPECT_EQ(body[34], 132);  // the protocol number
    ASSERT_EQ(card_.commands(2).size(), 1u);

    ::close(fd);
    EXPECT_TRUE(card_.wait_for_connections(2, 0, 5s));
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
        {"name too long", hello(std::string(65, 'A'), 65), {}},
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

}  // namespace
