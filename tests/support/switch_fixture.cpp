/*
 * Runs the switch around a test and lets the test act on its ports and read back the outcome. Each
 * action goes through sw and then waits in settle(), so later reads see its events handled. State
 * and hook values come from the program's own globals, while the commands come from the emulated
 * card's record.
 */
#include "support/switch_fixture.h"

#include "base/app.h"
#include "port/velkor_interface.h"

namespace test_support {

namespace {

using namespace std::chrono_literals;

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

// card refers to what sw owns, so sw must stay declared before it.
switch_fixture::switch_fixture(running_switch::options options)
    : sw(std::move(options)), card(sw.card()) {}

void switch_fixture::SetUp() {
    std::string error;
    ASSERT_TRUE(sw.start(&error)) << error << "\n" << capture.text();
}

void switch_fixture::TearDown() {
    settle();
    sw.stop();
}

std::vector<std::string> switch_fixture::commands(int port) const {
    std::vector<std::string> words;
    for (const auto& c : card.commands(port)) {
        // Leaves out the commands the switch sent while starting up, and those of other kinds.
        if (c.order > sw.started_after() &&
            (c.code == sim::cmd::tdm_api || c.code == sim::cmd::port_api)) {
            words.push_back(command_word(c));
        }
    }
    return words;
}

void switch_fixture::lift(int port) {
    ASSERT_TRUE(sw.lift(port));
    settle();
}

void switch_fixture::replace(int port) {
    ASSERT_TRUE(sw.replace(port));
    settle();
}

void switch_fixture::dial(int port, const std::string& digits) {
    ASSERT_TRUE(sw.dial(port, digits));
    settle();
}

void switch_fixture::inject(int port, const sim::event& e) {
    ASSERT_TRUE(sw.inject(port, e));
    settle();
}

void switch_fixture::settle() {
    // The counts show whether events were still unhandled when the 20 seconds ran out.
    if (!sw.settle(20s)) {
        FAIL() << "events counted: " << sw.events_counted() << ", handled " << sw.events_handled()
               << "\n"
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
