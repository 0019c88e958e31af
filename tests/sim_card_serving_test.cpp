// The card emulator's device server through the real transport: faults and
// floods, raw frames, clients that go away, limits and waits. Every other
// connection is served whatever one client sends.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "sim/card/card.h"
#include "sim_card_fixture.h"
#include "support/sim_client.h"

namespace {

using namespace std::chrono_literals;
using sim::card;
using sim_card_tests::fast_config;
using sim_card_tests::SimCard;
using test_support::bytes;
using test_support::client;
using test_support::data_of;
using test_support::rc_of;

TEST_F(SimCard, RawRecordsAndEventFloodsArriveInOrder) {
    client rx(path(1));
    bytes raw(20, 0);
    raw[0] = 9;
    raw[5] = 0x5A;
    ASSERT_TRUE(card_.inject_record(1, raw));
    auto r = rx.receive_non_voice();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), sim::rxtx::size);
    EXPECT_EQ((*r)[0], 9);
    EXPECT_EQ((*r)[5], 0x5A);

    ASSERT_TRUE(card_.inject_event(1, sim::event(2, 0x44, 9, 3, 1)));  // ignores enables
    auto e = next_event(rx);
    EXPECT_EQ(e.type, 2);
    EXPECT_EQ(e.value, 0x44);
    EXPECT_EQ(e.channel, 9);
    EXPECT_EQ(e.dtmf_port, 3);
    EXPECT_EQ(e.dtmf_type, 1);

    ASSERT_TRUE(card_.flood_events(1, sim::event(3, 1), 200));
    for (int i = 0; i < 200; ++i) {
        auto f = rx.receive_non_voice();  // voice said meanwhile may come between
        ASSERT_TRUE(f);
        ASSERT_EQ((*f)[0], 27) << i;
    }
}

TEST(SimCardLimits, AFullReceiveQueueDiscardsAndCounts) {
    sim::card_config c;
    c.event_queue_limit = 10;
    sim::card card(c);
    ASSERT_TRUE(card.start());
    EXPECT_FALSE(card.flood_events(0, sim::event(3, 1), 15));
    EXPECT_EQ(card.state(0).pending_records, 10u);
    EXPECT_EQ(card.state(0).stats.rx_discarded_queue_full, 5u);
    // One line for the flood, none for each record it lost.
    int flood_lines = 0;
    for (const std::string& line : card.log_lines()) {
        EXPECT_EQ(line.find("record discarded"), std::string::npos) << line;
        flood_lines += line.find("flood of 15 events") != std::string::npos ? 1 : 0;
        if (line.find("flood of 15 events") != std::string::npos) {
            EXPECT_NE(line.find("10 queued, 5 discarded"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(flood_lines, 1);
}

TEST_F(SimCard, TransmittedRecordsAreCapturedAndVoiceCheckedAcrossPorts) {
    client from(path(0));
    client to(path(1));
    for (int i = 0; i < 5; ++i) {
        auto r = from.receive();
        ASSERT_TRUE(r);
        ASSERT_TRUE(to.transmit(*r));
    }
    EXPECT_TRUE(card_.wait_for_voice(0, 1, 5, 1s));
    auto tx = card_.transmits(1);
    ASSERT_EQ(tx.size(), 5u);
    EXPECT_EQ(tx[0].voice->port, 0);
    EXPECT_TRUE(tx[0].voice->intact);
    // A changed record is told apart.
    auto r = from.receive();
    (*r)[5000] ^= 0xFF;
    ASSERT_TRUE(to.transmit(*r));
    EXPECT_FALSE(card_.wait_for_voice(0, 1, 6, 200ms));
}

// The server keeps serving every other connection whatever one client sends.
int raw_connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A raw connection to port 0 of `c` with one receive request sent, voice
// paused so that only what the test injects will come (-1: not connected or
// not sent).
int send_receive(card& c) {
    if (!c.set_voice_paused(0, true)) {
        return -1;
    }
    const int fd = raw_connect(c.socket_path(0));
    unsigned char hdr[platform::wire::request_header_size];
    platform::wire::encode(
        platform::wire::request_header{sim::control::receive, 0, sim::rxtx::size}, hdr);
    if (fd >= 0 && ::write(fd, hdr, sizeof(hdr)) != static_cast<ssize_t>(sizeof(hdr))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A client gone while its receive waits takes nothing with it: the record
// that came for that receive stays for the next one.
TEST_F(SimCard, ARecordForAReceiveWhoseClientWentAwayStaysForTheNext) {
    const int fd = send_receive(card_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(card_.wait_until([&] { return card_.state(0).receives_waiting == 1; }, 5s));
    ::close(fd);
    ASSERT_TRUE(card_.inject_event(0, sim::event(3, 1)));
    ASSERT_TRUE(card_.set_voice_paused(0, false));  // a lost event is not waited for forever
    client next(path(0));
    auto r = next.receive_non_voice(100);
    ASSERT_TRUE(r) << "the event went with the client";
    EXPECT_EQ((*r)[0], sim::rxtx::status_event);
    EXPECT_EQ((*r)[31], 1);
}

// A client that has sent its last request and shut down its sending side is
// still there to read the answer: its record is its own, not the next one's.
TEST_F(SimCard, AReceiveFromAClientThatStoppedSendingIsAnswered) {
    const int fd = send_receive(card_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    ASSERT_TRUE(card_.wait_until([&] { return card_.state(0).receives_waiting == 1; }, 5s));
    ASSERT_TRUE(card_.inject_event(0, sim::event(3, 1)));
    constexpr std::size_t at = platform::wire::reply_header_size;
    std::vector<unsigned char> back(at + sim::rxtx::size);
    std::size_t got = 0;
    while (got < back.size()) {
        const ssize_t n = ::read(fd, back.data() + got, back.size() - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    ASSERT_EQ(got, back.size()) << "no answer for a half-closed client";
    EXPECT_EQ(back[at], sim::rxtx::status_event);
    EXPECT_EQ(back[at + 31], 1);
}

TEST_F(SimCard, BadFramesAreRefusedAndEveryoneElseIsServed) {
    client good(path(0));
    // Wrong sizes: the request fails, the connection goes on.
    auto h = good.handle();
    bytes small(100, 0);
    EXPECT_FALSE(platform::device_control(h, sim::control::management, small.data(), 100,
                                          small.data(), 100, nullptr));
    bytes rec(sim::rxtx::size, 0);
    EXPECT_FALSE(platform::device_control(h, sim::control::transmit, rec.data(), 100, rec.data(),
                                          static_cast<std::uint32_t>(rec.size()), nullptr));
    EXPECT_FALSE(
        platform::device_control(h, sim::control::receive, nullptr, 0, rec.data(), 8000, nullptr));
    EXPECT_FALSE(platform::device_control(h, 0x220099, nullptr, 0, rec.data(), 16, nullptr));
    EXPECT_TRUE(good.mgmt(sim::cmd::get_protocol, 0));

    // A frame whose length is above 64 KiB: that connection is closed.
    int fd = raw_connect(card_.socket_path(0));
    ASSERT_GE(fd, 0);
    unsigned char hdr[12];
    platform::wire::encode(platform::wire::request_header{0x22000C, 70000, 2066}, hdr);
    ASSERT_EQ(::write(fd, hdr, 12), 12);
    char buf[8];
    EXPECT_EQ(::read(fd, buf, sizeof(buf)), 0);  // closed without a reply
    ::close(fd);

    // A client that vanishes in the middle of a request.
    fd = raw_connect(card_.socket_path(0));
    platform::wire::encode(platform::wire::request_header{0x22000C, 2066, 2066}, hdr);
    ASSERT_EQ(::write(fd, hdr, 12), 12);
    ASSERT_EQ(::write(fd, hdr, 5), 5);
    ::close(fd);

    EXPECT_TRUE(card_.wait_for_connections(0, 1, 2s));
    EXPECT_TRUE(good.mgmt(sim::cmd::get_protocol, 0));
    bool logged = false;
    for (const auto& l : card_.log_lines()) {
        if (l.find("malformed frame") != std::string::npos) {
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
}

// A connection that arrived some other way (a TCP listener) is handed over
// already connected and served like one on the port's socket.
TEST_F(SimCard, AnAdoptedConnectionIsServedAsAnOpenOfThatPort) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_TRUE(card_.serve_connection(1, sv[0]));
    ASSERT_TRUE(card_.wait_for_connections(1, 1, 5s));

    bytes req(sim::mgmt::size, 0);
    req[sim::mgmt::is_request] = 1;
    req[sim::mgmt::command] = sim::cmd::get_protocol;
    unsigned char hdr[12];
    platform::wire::encode(platform::wire::request_header{sim::control::management, 2066, 2066},
                           hdr);
    ASSERT_EQ(::write(sv[1], hdr, 12), 12);
    ASSERT_EQ(::write(sv[1], req.data(), req.size()), static_cast<ssize_t>(req.size()));
    unsigned char rh[8];
    ASSERT_EQ(::recv(sv[1], rh, 8, MSG_WAITALL), 8);
    auto reply = platform::wire::decode_reply(rh);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 0u);
    ASSERT_EQ(reply->out_len, 2066u);
    bytes rec(2066);
    ASSERT_EQ(::recv(sv[1], rec.data(), rec.size(), MSG_WAITALL), 2066);
    EXPECT_EQ(rec[sim::mgmt::data], 132);
    ASSERT_EQ(card_.commands(1).size(), 1u);
    EXPECT_EQ(card_.commands(1)[0].code, sim::cmd::get_protocol);

    ::close(sv[1]);
    EXPECT_TRUE(card_.wait_for_connections(1, 0, 5s));

    // A port that does not exist: refused, and the socket closed.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_FALSE(card_.serve_connection(4, sv[0]));
    char b;
    EXPECT_EQ(::read(sv[1], &b, 1), 0);
    ::close(sv[1]);
}

// How many of the card's log lines hold `text`.
std::size_t log_count(const card& c, const std::string& text) {
    const auto lines = c.log_lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// True once a log line holds `text`, within 10 s.
bool logged(const card& c, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log_count(c, text) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// At the limit of descriptors (EMFILE on accept, the connection left queued)
// the acceptor waits instead of spinning on the readable listening socket,
// and says so once; once descriptors are free it takes the queued
// connections and says so. The limit is lowered in this process just above
// the descriptors it has, and every slot below it filled with clients whose
// connections wait in the queue (accepts held), then restored.
TEST_F(SimCard, AtTheDescriptorLimitAcceptsWaitAndAreSaidOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own at the limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own at the limit";
#endif
#endif
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    struct restore {
        rlimit limit;
        std::vector<int> fds;
        ~restore() {
            for (int fd : fds) {
                ::close(fd);
            }
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    } guard{was, {}};
    card_.hold_accepts_for_testing(true);
    rlimit low = was;
    low.rlim_cur = static_cast<rlim_t>(probe + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, card_.socket_path(0).c_str(), sizeof(addr.sun_path) - 1);
    for (;;) {  // every free descriptor a client of IF0 waiting to be accepted
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        guard.fds.push_back(fd);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    }
    ASSERT_FALSE(guard.fds.empty());
    card_.hold_accepts_for_testing(false);
    ASSERT_TRUE(logged(card_, "IF0 cannot accept a connection (")) << "no word of the limit";

    // A second at the limit: the acceptor tries ten times or so, not a
    // million. A spinning acceptor takes a core; this allows half of one.
    const double cpu = cpu_seconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_seconds() - cpu, 0.5) << "the acceptor spins at the limit";
    EXPECT_EQ(log_count(card_, "IF0 cannot accept a connection ("), 1u);

    // Half the clients go away: the others are accepted, and that is said.
    const std::size_t keep = guard.fds.size() / 2;
    for (std::size_t i = keep; i < guard.fds.size(); ++i) {
        ::close(guard.fds[i]);
    }
    guard.fds.resize(keep);
    EXPECT_TRUE(logged(card_, "IF0 accepts connections again"));
    EXPECT_TRUE(card_.wait_for_connections(0, static_cast<int>(keep), 10s));
}

// A client that goes away while its receive waits with nothing to take
// (voice paused, so no voice record ends the wait, while the card's clock
// wakes the waiters every frame) is noticed while the receive still waits:
// its connection is closed, not left half-closed until a record comes.
TEST_F(SimCard, AClientGoneDuringALongReceiveIsNoticedWhileItWaits) {
    ASSERT_TRUE(card_.set_voice_paused(0, true));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, card_.socket_path(0).c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_TRUE(card_.wait_for_connections(0, 1, 10s));
    unsigned char hdr[12];
    platform::wire::encode(
        platform::wire::request_header{sim::control::receive, 0, sim::rxtx::size}, hdr);
    ASSERT_EQ(::write(fd, hdr, sizeof(hdr)), static_cast<ssize_t>(sizeof(hdr)));
    ::close(fd);
    EXPECT_TRUE(card_.wait_for_connections(0, 0, 10s)) << "the gone client is still served";
    EXPECT_TRUE(logged(card_, "client gone during a receive"));
}

// The card's log lines reach its console outside its lock: a console that
// takes no output (a terminal held by Ctrl-S, a full pipe) holds up the
// caller that is printing, never a device's open or request; the lines come
// out whole and in the order written once it takes output again.
TEST(SimCardLog, AStuckConsoleHoldsUpNoDevice) {
    std::mutex mu;
    std::vector<std::string> printed;
    std::atomic<bool> stuck{false};
    std::promise<void> entered, released;
    std::shared_future<void> release = released.get_future().share();
    sim::card_config cfg = fast_config();
    cfg.log = [&](const std::string& line) {
        if (line.find("IF0 phone lifted") != std::string::npos) {
            stuck = true;
            entered.set_value();
            release.wait_for(20s);  // the test's own bound: never hangs the suite
            stuck = false;
        }
        std::lock_guard<std::mutex> lock(mu);
        printed.push_back(line);
    };
    card c(cfg);
    ASSERT_TRUE(c.start());
    c.export_env();
    client rx(c.device_path(0));
    ASSERT_TRUE(rx.tdm(sim::tdm::hook_on).has_value());  // the lift queues an event

    auto lifting = std::async(std::launch::async, [&] { return c.lift(0); });
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

    client other(c.device_path(1));  // an open while the console is stuck
    ASSERT_TRUE(other.ok());
    auto r = other.mgmt(96, 0);  // and a request
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(stuck) << "the device waited for the console";
    auto e = rx.receive_non_voice();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)[0], sim::rxtx::status_event);
    EXPECT_TRUE(stuck) << "the lift's event waited for the console";

    released.set_value();
    EXPECT_TRUE(lifting.get());
    c.stop();
    std::lock_guard<std::mutex> lock(mu);
    const std::vector<std::string> kept = c.log_lines();
    ASSERT_FALSE(printed.empty());
    ASSERT_GE(kept.size(), printed.size());
    EXPECT_TRUE(std::equal(printed.begin(), printed.end(), kept.end() - printed.size(), kept.end()))
        << "lines printed out of order, twice or not at all";
}

TEST_F(SimCard, WaitsAnswerWithinTheirLimits) {
    EXPECT_FALSE(card_.wait_for_tone(0, sim::tone::dial, 50ms));
    EXPECT_FALSE(card_.wait_for_command(0, card::is_mgmt(96), 50ms).has_value());
    client mg(path(0));
    std::thread t([&] {
        std::this_thread::sleep_for(30ms);
        mg.port_api(4, 1, 2);
        mg.tdm(sim::tdm::hook_on);
    });
    EXPECT_TRUE(card_.wait_for_tone(0, sim::tone::busy, 5s));
    EXPECT_TRUE(card_.wait_for_events_enabled(0, sim::events::hook, 5s));
    auto e = card_.wait_for_command(0, card::is_tdm(26), 5s);
    ASSERT_TRUE(e);
    EXPECT_TRUE(card_.wait_for_command_count(0, 2, 1s));
    EXPECT_FALSE(card_.wait_for_command(0, card::is_tdm(26), 50ms, e->order).has_value());
    t.join();
    EXPECT_EQ(card_.last_command_order(), e->order);
    EXPECT_EQ(card_.last_transmit_order(), 0u);
}

}  // namespace
