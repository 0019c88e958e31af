// The fixture of the panel's tests on a live card: a card with its panel on
// 127.0.0.1 (any port), what the panel printed, a page's socket opened past
// its first messages, and a statement run from it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/card/card.h"
#include "sim/panel/panel.h"
#include "support/panel_client.h"

namespace panel_test {

using namespace std::chrono_literals;
using test_support::panel_http;
using test_support::panel_socket;

// What the panel printed, waited for line by line.
class printed {
  public:
    void operator()(const std::string& line) {
        std::lock_guard<std::mutex> l(mu_);
        lines_.push_back(line);
        cv_.notify_all();
    }
    bool wait_for(const std::string& part, std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, limit, [&] { return count_locked(part) > 0; });
    }
    std::size_t count(const std::string& part) {
        std::lock_guard<std::mutex> l(mu_);
        return count_locked(part);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> l(mu_);
        return lines_;
    }

  private:
    std::size_t count_locked(const std::string& part) {
        std::size_t n = 0;
        for (const auto& line : lines_) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// A card with its panel on 127.0.0.1, any port.
class PanelTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(card_.start()); }
    void TearDown() override {
        if (panel_) {
            panel_->stop();
        }
        card_.stop();
    }

    bool start_panel(std::string* error = nullptr, const std::string& console = "",
                     const std::string& record_dir = "", sim::panel::record_limits limits = {}) {
        sim::panel::panel_config c;
        c.where.address = "127.0.0.1";
        c.console_path = console;
        c.record_dir = record_dir;
        c.record = limits;
        c.print = [this](const std::string& line) { printed_(line); };
        panel_ = std::make_unique<sim::panel::panel>(card_, c);
        std::string why;
        if (!panel_->start(&why)) {
            if (error) {
                *error = why;
            }
            return false;
        }
        const std::string url = panel_->url();  // http://127.0.0.1:PORT/TOKEN/
        const std::size_t colon = url.find(':', 7), slash = url.find('/', colon);
        port_ = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
        token_ = url.substr(slash + 1, url.size() - slash - 2);
        return true;
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string ws_target() const { return "/" + token_ + "/ws"; }

    // A page's socket, open, past its first messages (hello and state).
    std::unique_ptr<panel_socket> page() {
        auto s = std::make_unique<panel_socket>();
        EXPECT_EQ(s->open(port_, ws_target(), origin()), 101);
        EXPECT_TRUE(s->read_text(has("\"t\":\"hello\"")));
        EXPECT_TRUE(s->read_text(has("\"t\":\"state\"")));
        return s;
    }

    // Runs a statement from the page; the result message.
    std::string run(panel_socket& s, const std::string& statement, int id) {
        s.send_text(R"({"op":"run","text":")" + statement + R"(","id":)" + std::to_string(id) +
                    "}");
        return s.read_text(has("\"id\":" + std::to_string(id) + ",")).value_or("(none)");
    }

    static std::function<bool(const std::string&)> has(const std::string& part) {
        return [part](const std::string& m) { return m.find(part) != std::string::npos; };
    }

    sim::card card_;
    printed printed_;
    std::unique_ptr<sim::panel::panel> panel_;
    std::uint16_t port_ = 0;
    std::string token_;
};

}  // namespace panel_test
