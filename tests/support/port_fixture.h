// What the port tests share: a card emulator reached over the real device
// transport, port objects on it, a recorder for the pauses the port takes and
// a recorder for what its receive thread hands to the application.
//
// The pause recorder replaces the port's sleep: it notes every pause asked
// for (so a test can say "a 1000 ms pause followed this command and none
// followed that one") and really sleeps only briefly, for stop()'s 500 ms
// waits between dots. A test may also hook the pauses to act at that exact
// moment (hold the receive thread inside its pause, wake a waiting stop()).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/app.h"
#include "port/velkor_interface.h"
#include "sim/card/card.h"
#include "support/console_capture.h"

namespace test_support {

using namespace std::chrono_literals;

// One pause the port asked for.
struct pause_entry {
    std::uint32_t ms = 0;
    std::thread::id thread;
};

// Installs itself as the port's sleep. Every member is safe from any thread.
namespace pauses {
void install();
void uninstall();
void clear();
std::vector<pause_entry> taken();
// The lengths only, in order.
std::vector<std::uint32_t> lengths();
// Called on the pausing thread for every pause, before the (short) sleep.
// Null removes the hook.
void set_hook(std::function<void(std::uint32_t ms)> hook);
}  // namespace pauses

// What the receive thread handed to the application's callbacks.
struct delivery {
    enum class kind { data, event };
    kind what = kind::data;
    velkor_interface* port = nullptr;
    std::thread::id thread;
    std::vector<unsigned char> record;  // the whole 8209 bytes as handed over
};

// The port callbacks the tests give to init(): plain functions that note what
// they got. Every member is safe from any thread.
namespace deliveries {
port_callbacks callbacks();
void clear();
std::vector<delivery> taken();
// Waits until a delivery satisfying `match` has been noted.
bool wait_for(const std::function<bool(const delivery&)>& match, std::chrono::milliseconds timeout);
// Called on the receive thread inside the callback, after the delivery is
// noted. Null removes the hook.
void set_hook(std::function<void(const delivery&)> hook);
}  // namespace deliveries

// A one-shot meeting point between two threads: one arrives and waits until
// the other opens it. Generous limits keep a broken test from hanging.
class gate {
  public:
    // Notes the arrival, then waits (at most 10 s) for open().
    void arrive_and_wait();
    bool wait_arrived(std::chrono::milliseconds timeout);
    void open();

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool arrived_ = false;  // guarded by m_
    bool opened_ = false;   // guarded by m_
};

// An rxtx_record as the emulator delivers it: `status` in byte 0, `marker`
// in byte 21 onward (to recognise it in a delivery), zeros elsewhere.
std::vector<unsigned char> make_record(std::uint8_t status, const std::string& marker = "");

// The device name a port on the default card is known by: "\\.\DRAVIX1_IF<n>".
std::string device_name(int n);

class PortTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Starts a fresh emulator with `config` and points the device namespace
    // at it. Ports made before are destroyed first.
    void start_card(sim::card_config config = {});
    sim::card& card() { return *card_; }

    // A port object on the card's port `n`, constructed but not initialised.
    // The fixture owns it; destroy_port() ends it early.
    velkor_interface& make_port(int n);
    // A port object whose init() succeeded (with the recording callbacks),
    // its output taken; null (and a test failure) otherwise.
    velkor_interface* ready_port(int n);
    void destroy_port(velkor_interface& port);

    // The commands port `n` received from position `from` of its log on.
    std::vector<sim::command_entry> commands_since(int n, std::size_t from);

    // Stops a running port whose receive thread is still receiving; returns
    // what stop() printed. Voice on the port is resumed so that the thread's
    // pending receive completes.
    std::string stop_port(velkor_interface& port, int n);

    test_support::console_capture capture;

  private:
    std::unique_ptr<sim::card> card_;
    std::vector<std::unique_ptr<velkor_interface>> ports_;
};

}  // namespace test_support
