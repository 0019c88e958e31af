#include "support/switch_fixture.h"

#include <thread>

#include "app/app.h"
#include "app/lifecycle.h"
#include "port/velkor_interface.h"
#include "switch/event_dispatch.h"

namespace test_support {

namespace {

using namespace std::chrono_literals;

void short_sleep(std::uint32_t ms) {
    // The command pauses are skipped; stop()'s waits stay short but real.
    if (ms < 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms / 25));
    }
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

velkor_interface* port_object(int port) {
    switch (port) {
        case FXS0:
            return fxs_ports[0];
        case FXS1:
            return fxs_ports[1];
        case FXO0:
            return fxo_ports[0];
        default:
            return fxo_ports[1];
    }
}

}  // namespace

std::string command_word(const sim::command_entry& c) {
    if (c.tdm_cmd) {
        if (*c.tdm_cmd == 34) {
            return "offhook";
        }
        if (*c.tdm_cmd == 35) {
            return "onhook";
        }
        return "tdm" + std::to_string(*c.tdm_cmd);
    }
    if (c.op && c.action) {
        std::string sign = *c.action == 1 ? "+" : "-";
        if (*c.op == 3) {
            return "ring" + sign;
        }
        return std::string(sim::tone_word(c.tone.value_or(0))) + sign;
    }
    return sim::mgmt_name(c.code);
}

void switch_fixture::SetUp() {
    print_mutex.create();
    rx_mutex.create();
    tdm_event_mutex.create();
    port_testing::set_sleep(short_sleep);
    switch_state.store(SW_ST_RESET);
    ASSERT_TRUE(card.start());
    card.export_env();
    std::snprintf(dravix_name, sizeof(dravix_name), "%s", "DRAVIX1");
    ASSERT_EQ(init(), 0) << capture.text();
    ASSERT_EQ(start_all_ports(), 0);
    for (int port : {FXS0, FXS1}) {
        ASSERT_TRUE(card.wait_for_events_enabled(
            port, sim::events::hook | sim::events::dtmf | sim::events::ring_trip, 10s));
    }
    for (int port : {FXO0, FXO1}) {
        ASSERT_TRUE(card.wait_for_events_enabled(port, sim::events::line, 10s));
    }
    // Every receive thread is in its loop before the test starts.
    ASSERT_TRUE(card.wait_until(
        [&] { return count_of(capture.text(), ": RxThreadFunc() - start\n") == 4; }, 10s));
    handled_before = finished_event_handlers();
    auto all = card.all_commands();
    started_after = all.empty() ? 0 : all.back().order;
}

void switch_fixture::TearDown() {
    settle();
    stop_all_ports();
    cleanup();
    port_testing::set_sleep(nullptr);
    switch_state.store(SW_ST_RESET);
}

std::vector<std::string> switch_fixture::commands(int port) const {
    std::vector<std::string> words;
    for (const auto& c : card.commands(port)) {
        if (c.order > started_after && (c.code == 9 || c.code == 10)) {
            words.push_back(command_word(c));
        }
    }
    return words;
}

void switch_fixture::lift(int port) {
    events_sent += card.ringing(port) ? 2 : 1;
    ASSERT_TRUE(card.lift(port));
    settle();
}

void switch_fixture::replace(int port) {
    ++events_sent;
    ASSERT_TRUE(card.replace(port));
    settle();
}

void switch_fixture::dial(int port, const std::string& digits) {
    events_sent += 2 * digits.size();
    ASSERT_TRUE(card.dial(port, digits));
    settle();
}

void switch_fixture::inject(int port, const sim::event& e) {
    ++events_sent;
    ASSERT_TRUE(card.inject_event(port, e));
    settle();
}

void switch_fixture::settle() {
    bool done = card.wait_until(
        [&] {
            return finished_event_handlers() >= handled_before + events_sent &&
                   outstanding_event_handlers() == 0;
        },
        20s);
    if (!done) {
        FAIL() << "events sent: " << events_sent << ", finished "
               << finished_event_handlers() - handled_before << "\n"
               << capture.text();
    }
}

int switch_fixture::state() const {
    return switch_state.load();
}

int switch_fixture::hook(int port) const {
    return port_object(port)->hook_state.load();
}

}  // namespace test_support
