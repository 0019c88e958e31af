// The POSIX device client (platform/platform_posix.cpp): given the emulator or
// a hand-made misbehaving server, every request should succeed or fail as a
// whole, one at a time per handle, in parallel across handles, and never hang
// once the connection is gone.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/device_wire.h"
#include "platform/platform.h"
#include "sim/card/card.h"
#include "support/fake_device.h"
#include "support/port_fixture.h"
#include "support/sim_client.h"

namespace {

using namespace std::chrono_literals;
namespace wire = platform::wire;
using test_support::bytes;
using test_support::client;

class TransportCard : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(card_.start());
        card_.export_env();
    }
    sim::card card_;
};

TEST_F(TransportCard, ManagementReceiveAndTransmitRoundTrip) {
    client c(card_.device_path(0));
    ASSERT_TRUE(c.ok());
    auto r = c.mgmt(sim::cmd::get_protocol, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[34], 132);

    auto rec = c.receive();
    ASSERT_TRUE(rec);
    ASSERT_TRUE(sim::decode_voice(*rec));
    bytes sent = *rec;
    ASSERT_TRUE(c.transmit(*rec));
    EXPECT_EQ(*rec, sent);  // the reply is the record itself
    auto tx = card_.transmits(0);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].bytes, sent);
}

TEST_F(TransportCard, DifferentHandlesRunInParallel) {
    card_.set_voice_paused(0, true);
    client rxh(card_.device_path(0));
    client mg(card_.device_path(0));
    auto rx = std::async(std::launch::async, [&] { return rxh.receive().ok; });
    // While the receive waits, management requests on the other handle complete.
    for (int i = 0; i < 20; ++i) {
        auto r = mg.mgmt(sim::cmd::get_protocol, 0);
        ASSERT_TRUE(r);
    }
    EXPECT_EQ(rx.wait_for(0ms), std::future_status::timeout);
    card_.inject_event(0, sim::event(1, '5'));
    EXPECT_TRUE(rx.get());
}

TEST_F(TransportCard, AServerThatGoesAwayFailsRequestsWithoutHanging) {
    card_.set_voice_paused(2, true);
    client c(card_.device_path(2));
    ASSERT_TRUE(c.ok());
    auto rx = std::async(std::launch::async, [&] { return c.receive().ok; });
    ASSERT_TRUE(card_.wait_for_connections(2, 1, 2s));
    card_.stop();
    EXPECT_FALSE(rx.get());
    EXPECT_FALSE(c.mgmt(sim::cmd::get_protocol, 0));
    client again(card_.device_path(2));
    EXPECT_FALSE(again.ok());
}

TEST(Transport, ANameThatIsNotOnePathComponentOpensNothing) {
    for (const char* p : {"\\\\.\\", "\\\\.\\.", "\\\\.\\..", "\\\\.\\a/b", "\\\\.\\../x",
                          "DRAVIX1_IF0", "\\\\?\\DRAVIX1_IF0"}) {
        auto h = platform::device_open(p);
        EXPECT_FALSE(h.valid()) << p;
    }
    EXPECT_FALSE(platform::device_open(nullptr).valid());
}

TEST(Transport, ADeviceWithoutASocketDoesNotOpen) {
    ::setenv("DRAVIX_DEVICE_DIR", "/nonexistent-dravix-dir", 1);
    EXPECT_FALSE(platform::device_open("\\\\.\\DRAVIX1_IF0").valid());
}

// Device names ignore ASCII case, as on Windows; the device of exactly the
// name asked for comes first, else the first in name order.
TEST(Transport, DeviceNamesIgnoreCaseTheExactNameFirst) {
    sim::card_config upper_config;
    upper_config.base = "DRAVIX1";
    sim::card upper(upper_config);
    ASSERT_TRUE(upper.start());
    // The other spelling beside it: an emulator refuses a second base that
    // differs only in case, so a card of its own serves it from elsewhere,
    // through links of that spelling beside the first card's sockets.
    sim::card_config lower_config;
    lower_config.base = "dravix1";
    auto lower = std::make_unique<sim::card>(lower_config);
    ASSERT_TRUE(lower->start());
    for (int p = 0; p < 4; ++p) {
        const std::string name = "/dravix1_IF" + std::to_string(p);
        ASSERT_EQ(::symlink((lower->dir() + name).c_str(), (upper.dir() + name).c_str()), 0);
    }
    upper.export_env();

    struct open_case {
        const char* path;
        sim::card* reached;  // null: nothing opens
    };
    const open_case cases[] = {
        {"\\\\.\\dravix1_IF0", lower.get()}, {"\\\\.\\DRAVIX1_IF0", &upper},
        {"\\\\.\\Dravix1_if0", &upper},      {"\\\\.\\DRAVIX2_IF0", nullptr},
        {"\\\\.\\DRAVIX1_IF", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto h = platform::device_open(c.path);
        EXPECT_EQ(h.valid(), c.reached != nullptr);
        if (c.reached != nullptr) {
            EXPECT_TRUE(c.reached->wait_for_connections(0, 1, 5s));
            EXPECT_EQ((c.reached == &upper ? lower.get() : &upper)->connections(0), 0);
            platform::device_close(h);
            EXPECT_TRUE(c.reached->wait_for_connections(0, 0, 5s));
        }
    }
    // With only the other spelling there, that one opens.
    lower.reset();
    for (int p = 0; p < 4; ++p) {
        ::unlink((upper.dir() + "/dravix1_IF" + std::to_string(p)).c_str());
    }
    auto h = platform::device_open("\\\\.\\dravix1_IF3");
    ASSERT_TRUE(h.valid());
    EXPECT_TRUE(upper.wait_for_connections(3, 1, 5s));
    platform::device_close(h);
}

TEST(Transport, RequestsAboveTheLengthLimitFailWithoutBeingSent) {
    sim::card card;
    ASSERT_TRUE(card.start());
    card.export_env();
    client c(card.device_path(0));
    std::vector<unsigned char> big(wire::max_len + 1);
    EXPECT_FALSE(platform::device_control(c.handle(), sim::control::management, big.data(),
                                          static_cast<std::uint32_t>(big.size()), big.data(),
                                          static_cast<std::uint32_t>(big.size()), nullptr));
    EXPECT_EQ(card.command_count(0), 0u);
    EXPECT_TRUE(c.mgmt(sim::cmd::get_protocol, 0));  // the handle still works
}

// ---------------------------------------------------------------------------
// A server that answers with whatever bytes a test gives.

class fake_server {
  public:
    // `answer` gets the connected fd after the request has been read.
    explicit fake_server(std::function<void(int fd, const wire::request_header&)> answer)
        : answer_(std::move(answer)), device_("FAKE", [this](int fd) { serve(fd); }) {}
    int requests() const { return requests_.load(); }

  private:
    void serve(int fd) {
        for (;;) {
            unsigned char hb[wire::request_header_size];
            if (!test_support::read_exact(fd, hb, sizeof(hb))) {
                return;
            }
            wire::request_header h{wire::get_u32(hb), wire::get_u32(hb + 4), wire::get_u32(hb + 8)};
            std::vector<unsigned char> in(h.in_len);
            if (h.in_len > 0 && !test_support::read_exact(fd, in.data(), in.size())) {
                return;
            }
            ++requests_;
            answer_(fd, h);
        }
    }

    const std::function<void(int, const wire::request_header&)> answer_;
    std::atomic<int> requests_{0};
    test_support::fake_device device_;  // last: stopped before the rest goes
};

void send_bytes(int fd, const std::vector<unsigned char>& b) {
    ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

std::vector<unsigned char> reply_header(std::uint32_t status, std::uint32_t len) {
    std::vector<unsigned char> b(8);
    wire::put_u32(b.data(), status);
    wire::put_u32(b.data() + 4, len);
    return b;
}

struct outcome {
    bool ok;
    std::vector<unsigned char> out;
    std::uint32_t returned;
};

outcome request(platform::device_handle h, std::uint32_t out_len = 16) {
    outcome o{false, std::vector<unsigned char>(out_len, 0xEE), 12345};
    unsigned char in[4] = {1, 2, 3, 4};
    o.ok = platform::device_control(h, sim::control::management, in, 4, o.out.data(), out_len,
                                    &o.returned);
    return o;
}

TEST(TransportBadFrames, AShortReplyFailsTheRequest) {
    fake_server s([](int fd, const wire::request_header&) {
        send_bytes(fd, {0, 0, 0});  // three bytes of an eight-byte header, then gone
        ::shutdown(fd, SHUT_RDWR);
    });
    auto h = platform::device_open("\\\\.\\FAKE");
    ASSERT_TRUE(h.valid());
    auto o = request(h);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.out, std::vector<unsigned char>(16, 0xEE));  // left as it was
    EXPECT_FALSE(request(h).ok);                             // the connection is gone: no hang
    platform::device_close(h);
}

TEST(TransportBadFrames, AReplyCutShortInItsBodyFailsTheRequest) {
    fake_server s([](int fd, const wire::request_header&) {
        auto b = reply_header(0, 16);
        b.insert(b.end(), 5, 0x11);
        send_bytes(fd, b);
        ::shutdown(fd, SHUT_RDWR);
    });
    auto h = platform::device_open("\\\\.\\FAKE");
    auto o = request(h);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.out, std::vector<unsigned char>(16, 0xEE));
    platform::device_close(h);
}

TEST(TransportBadFrames, AnOversizedReplyLengthFailsAndBreaksTheConnection) {
    fake_server s([](int fd, const wire::request_header&) {
        send_bytes(fd, reply_header(0, wire::max_len + 1));
    });
    auto h = platform::device_open("\\\\.\\FAKE");
    EXPECT_FALSE(request(h).ok);
    EXPECT_FALSE(request(h).ok);  // the stream cannot be trusted any more
    EXPECT_EQ(s.requests(), 1);
    platform::device_close(h);
}

TEST(TransportBadFrames, AReplyLongerThanTheBufferFailsAndTheNextRequestWorks) {
    std::atomic<int> n{0};
    fake_server s([&n](int fd, const wire::request_header& h) {
        std::uint32_t len = n++ == 0 ? h.out_len + 10 : h.out_len;
        auto b = reply_header(0, len);
        b.insert(b.end(), len, 0x22);
        send_bytes(fd, b);
    });
    auto h = platform::device_open("\\\\.\\FAKE");
    auto o = request(h);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.out, std::vector<unsigned char>(16, 0xEE));
    o = request(h);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.returned, 16u);
    EXPECT_EQ(o.out, std::vector<unsigned char>(16, 0x22));
    platform::device_close(h);
}

TEST(TransportBadFrames, AFailedStatusFailsTheRequestAndLeavesTheBuffer) {
    fake_server s([](int fd, const wire::request_header&) {
        auto b = reply_header(7, 4);
        b.insert(b.end(), 4, 0x33);
        send_bytes(fd, b);
    });
    auto h = platform::device_open("\\\\.\\FAKE");
    auto o = request(h);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.out, std::vector<unsigned char>(16, 0xEE));
    EXPECT_EQ(o.returned, 12345u);
    EXPECT_FALSE(request(h).ok);  // in step: the next reply is read correctly (status 7 again)
    EXPECT_EQ(s.requests(), 2);
    platform::device_close(h);
}

TEST(TransportBadFrames, AConnectionDroppedBeforeTheReplyFailsTheRequest) {
    fake_server s([](int fd, const wire::request_header&) { ::shutdown(fd, SHUT_RDWR); });
    auto h = platform::device_open("\\\\.\\FAKE");
    EXPECT_FALSE(request(h).ok);
    EXPECT_FALSE(request(h).ok);
    platform::device_close(h);
}

TEST(TransportBadFrames, AShorterReplyReportsItsLength) {
    fake_server s([](int fd, const wire::request_header&) {
        auto b = reply_header(0, 3);
        b.insert(b.end(), {9, 8, 7});
        send_bytes(fd, b);
    });
    auto h = platform::device_open("\\\\.\\FAKE");
    auto o = request(h);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.returned, 3u);
    EXPECT_EQ(o.out[0], 9);
    EXPECT_EQ(o.out[3], 0xEE);
    platform::device_close(h);
}

// ---------------------------------------------------------------------------
// A receive held by the server: the server has read it and answers only when
// the test opens the gate, so the test knows the receive is pending instead
// of hoping that a pause was long enough.

TEST(TransportOrder, ATransmitWaitsWhileAReceiveIsPendingOnTheSameHandle) {
    test_support::gate receive_held;
    std::atomic<bool> sent_while_held{false};
    // The order the server took them in.
    std::mutex answered_mu;
    std::vector<std::uint32_t> answered;  // guarded by answered_mu
    fake_server s([&](int fd, const wire::request_header& h) {
        const bool receive = h.code == sim::control::receive;
        {
            std::lock_guard<std::mutex> lock(answered_mu);
            answered.push_back(h.code);
        }
        if (receive) {
            receive_held.arrive_and_wait();
            // Bytes of another request already here: the client sent it
            // while this one was still waiting for its reply.
            unsigned char byte;
            sent_while_held = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        }
        auto b = reply_header(0, h.out_len);
        b.insert(b.end(), h.out_len, receive ? 0x44 : 0x55);
        send_bytes(fd, b);
    });
    auto h = platform::device_open("\\\\.\\FAKE");
    ASSERT_TRUE(h.valid());
    bytes received(sim::rxtx::size, 0);
    bytes transmitted(sim::rxtx::size, 0);
    auto rx = std::async(std::launch::async, [&] {
        return platform::device_control(h, sim::control::receive, nullptr, 0, received.data(),
                                        static_cast<std::uint32_t>(received.size()), nullptr);
    });
    ASSERT_TRUE(receive_held.wait_arrived(10s));
    auto tx = std::async(std::launch::async, [&] {
        transmitted[0] = 10;
        return platform::device_control(h, sim::control::transmit, transmitted.data(),
                                        static_cast<std::uint32_t>(transmitted.size()),
                                        transmitted.data(),
                                        static_cast<std::uint32_t>(transmitted.size()), nullptr);
    });
    // A working client keeps the transmit back however long this lasts; the
    // wait only gives a broken one the time to send it.
    EXPECT_EQ(tx.wait_for(100ms), std::future_status::timeout)
        << "the transmit returned while the receive was pending";
    receive_held.open();
    EXPECT_TRUE(rx.get());
    EXPECT_TRUE(tx.get());
    EXPECT_FALSE(sent_while_held.load()) << "the transmit overtook the pending receive";
    // Which of the two callers notices first that its call returned is the
    // scheduler's choice; the order the server answered them in is not.
    std::lock_guard<std::mutex> lock(answered_mu);
    EXPECT_EQ(answered,
              (std::vector<std::uint32_t>{sim::control::receive, sim::control::transmit}));
    EXPECT_EQ(received, bytes(sim::rxtx::size, 0x44));  // each got its own reply
    EXPECT_EQ(transmitted, bytes(sim::rxtx::size, 0x55));
    EXPECT_EQ(s.requests(), 2);
    platform::device_close(h);
}

TEST(TransportOrder, ClosingAHandleFailsItsPendingReceive) {
    test_support::gate receive_held;
    fake_server s([&](int, const wire::request_header&) { receive_held.arrive_and_wait(); });
    auto h = platform::device_open("\\\\.\\FAKE");
    ASSERT_TRUE(h.valid());
    auto rx = std::async(std::launch::async, [&] {
        bytes r(sim::rxtx::size);
        return platform::device_control(h, sim::control::receive, nullptr, 0, r.data(),
                                        static_cast<std::uint32_t>(r.size()), nullptr);
    });
    ASSERT_TRUE(receive_held.wait_arrived(10s));
    platform::device_close(h);  // waits for the receive to leave
    EXPECT_FALSE(rx.get());
    receive_held.open();  // the server never answers it
}

}  // namespace
