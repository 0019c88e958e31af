// The front panel against what someone would do to it on purpose: requests
// that do not read as HTTP/1.x, a flood by someone on this machine without
// the token, a page's text made to forge a line or drive the terminal, and
// lines long enough to shut later pages out.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "panel_fixture.h"
#include "support/panel_client.h"

namespace {

using namespace panel_test;

// What does not read as a request the panel answers gets a status, never a
// silent close; HEAD is answered as GET is, without the body.
TEST_F(PanelTest, MalformedRequestsGetAStatus) {
    ASSERT_TRUE(start_panel());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string get = "GET /" + token_ + "/ HTTP/1.1\r\n";
    struct row {
        const char* what;
        std::string bytes;
        int status;
    };
    for (const row& r : std::vector<row>{
             {"a head over 8 KiB", get + host + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n",
              431},
             {"a body",
              "POST /" + token_ + "/ HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", 413},
             {"a chunked body",
              "POST /" + token_ + "/ HTTP/1.1\r\n" + host +
                  "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
              413},
             {"HTTP/0.9", "GET /" + token_ + "/\r\n\r\n", 400},
             {"HTTP/2.0", "GET /" + token_ + "/ HTTP/2.0\r\n" + host + "\r\n", 400},
             {"two Hosts", get + host + host + "\r\n", 400},
             {"no Host", get + "\r\n", 400},
             {"a line that is not a request", "\x16\x03\x01\x02\x00\x01\x00\r\n\r\n", 400},
             {"HEAD", "HEAD /" + token_ + "/ HTTP/1.1\r\n" + host + "\r\n", 200},
         }) {
        const auto got = test_support::panel_raw(port_, r.bytes);
        EXPECT_EQ(got.status, r.status) << r.what;
    }
    auto head =
        test_support::panel_raw(port_, "HEAD /" + token_ + "/main.js HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(head.headers["Content-Length"],
              std::to_string(panel_http(port_, "/" + token_ + "/main.js").body.size()));
    EXPECT_TRUE(printed_.wait_for("panel: a request refused (431)"));
    EXPECT_TRUE(card_.lift(0));  // the card goes on
}

// Someone on this machine without the token: connections held open with a
// request half-sent (reopened as soon as the panel closes one), and requests
// without the token as fast as they go. Runs until destroyed.
class flood {
  public:
    explicit flood(std::uint16_t port) {
        threads_.emplace_back([this, port] { hold_half_sent(port); });
        threads_.emplace_back([this, port] {
            while (!stop_) {
                panel_http(port, "/");
                ++tokenless_;
            }
        });
    }
    ~flood() {
        stop_ = true;
        for (auto& t : threads_) {
            t.join();
        }
    }
    flood(const flood&) = delete;
    flood& operator=(const flood&) = delete;
    // Whether it is in force: every connection held once, many requests made.
    bool in_force() const { return held_ >= 48 && tokenless_ >= 100; }

  private:
    void hold_half_sent(std::uint16_t port) {
        std::vector<int> open;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string half = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        while (!stop_) {
            while (open.size() < 48) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
                    ::send(fd, half.data(), half.size(), MSG_NOSIGNAL) < 0) {
                    ::close(fd);
                    break;
                }
                open.push_back(fd);
                ++held_;
            }
            // Waits (a little) for the panel to close some, then reopens them.
            std::vector<pollfd> fds;
            for (const int fd : open) {
                fds.push_back({fd, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), 50);
            std::vector<int> still;
            for (const pollfd& p : fds) {
                char c;
                if (p.revents != 0 && ::recv(p.fd, &c, 1, MSG_DONTWAIT) <= 0) {
                    ::close(p.fd);
                } else {
                    still.push_back(p.fd);
                }
            }
            open.swap(still);
        }
        for (const int fd : open) {
            ::close(fd);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> held_{0}, tokenless_{0};
    std::vector<std::thread> threads_;
};

// Under that flood the page still loads, every file of it, and its socket
// opens: what lacks the token holds no slot for long and spends no budget
// of the token's requests. (The goal is within 2 s; the time is printed.)
TEST_F(PanelTest, APageLoadsWhileSomeoneWithoutTheTokenFloodsThePanel) {
    ASSERT_TRUE(start_panel());
    flood f(port_);
    ASSERT_TRUE(card_.wait_until([&] { return f.in_force(); }, 20s));
    const auto t0 = std::chrono::steady_clock::now();
    for (const char* file : {"", "panel.css", "main.js", "connection.js", "ports.js", "lanes.js",
                             "calls.js", "logs.js", "listen.js", "talk.js", "resample.js"}) {
        EXPECT_EQ(panel_http(port_, "/" + token_ + "/" + file).status, 200) << file;
    }
    auto s = page();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(run(*s, "lift IF0", 1).find("\"ok\":true"), std::string::npos);
    std::printf("the page loaded and its socket opened in %.0f ms under the flood\n",
                std::chrono::duration<double, std::milli>(took).count());
}

// A page's text (a statement's comment may hold a line break, a say's text
// escape sequences) reaches the emulator's output and the timeline escaped:
// it cannot forge a line or drive the operator's terminal.
TEST_F(PanelTest, APagesTextCannotForgeALineOrReachTheTerminal) {
    ASSERT_TRUE(start_panel());
    auto s = page();
    struct row {
        std::string statement;  // as JSON writes it
        std::string shown;      // escaped, in the output
    };
    const std::vector<row> rows = {
        {R"(show # x\nFAIL: line 1: forged by a page)", R"(show # x\x0AFAIL: line 1: forged)"},
        {R"(say \"\u001b]2;title\u0007\u001b[31mred\u001b[0m\r\")",
         R"(\x1B]2;title\x07\x1B[31mred\x1B[0m\x0D)"},
        {R"(lift IF3 # \u001b[2J)", R"(\x1B[2J)"},  // refused: its error is escaped
    };
    int id = 0;
    for (const row& r : rows) {
        run(*s, r.statement, ++id);
        EXPECT_TRUE(printed_.wait_for(r.shown)) << r.statement;
    }
    for (const std::string& line : printed_.all()) {
        EXPECT_NE(line.rfind("FAIL:", 0), 0u) << line;
        for (const char c : line) {
            const auto b = static_cast<unsigned char>(c);
            ASSERT_TRUE(b >= 0x20 && b < 0x7f) << "byte " << int(b) << " in " << line;
        }
    }
}

// Long lines from one page (the timeline of 40 say statements of 32,000
// characters, over the 1 MiB a page may have waiting) never shut a later
// page out: what it is shown first is bounded in bytes.
TEST_F(PanelTest, LongLinesNeverShutALaterPageOut) {
    ASSERT_TRUE(start_panel());
    auto s = page();
    const std::string say = "say \\\"" + std::string(32000, 'x') + "\\\"";
    for (int i = 1; i <= 40; ++i) {
        // Sent again while refused for the rate (20 messages a second).
        for (;;) {
            s->send_text(R"({"op":"run","text":")" + say + R"(","id":)" + std::to_string(i) + "}");
            const auto got = s->read_text([&](const std::string& m) {
                return m.find("\"id\":" + std::to_string(i) + ",") != std::string::npos ||
                       m.find("too many messages") != std::string::npos;
            });
            ASSERT_TRUE(got);
            if (got->find("too many messages") == std::string::npos) {
                break;
            }
        }
    }
    auto later = page();
    EXPECT_TRUE(later->read_text(has("\"t\":\"log\"")));
    EXPECT_NE(run(*later, "show", 100).find("\"ok\":true"), std::string::npos);
    EXPECT_FALSE(later->closed());
}

}  // namespace
