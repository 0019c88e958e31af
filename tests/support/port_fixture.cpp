/*
 * Gives port tests an emulated card, the ports opened on it, and two recorders that are global
 * because the driver takes plain functions. One recorder replaces the port's sleep and logs the
 * requested pauses; the other supplies the receive callbacks and logs what they are handed. SetUp
 * resets both, start_card must come before make_port, and TearDown destroys the ports before the
 * card. Log entries are appended on whichever thread calls in, so the logs are guarded by mutexes
 * and read as copies.
 */
#include "support/port_fixture.h"

#include <algorithm>
#include <cstring>

namespace test_support {

namespace {

// The pause recorder's state, guarded by pause_mutex.
std::mutex pause_mutex;
std::vector<pause_entry> pause_log;
std::function<void(std::uint32_t)> pause_hook;

// Stands in for the port's sleep: apart from the case below and whatever the hook does, a pause
// takes no real time. The hook is copied under the lock and called outside it, so it may block or
// use the pauses functions without deadlocking.
void recorded_sleep(std::uint32_t ms) {
    std::function<void(std::uint32_t)> hook;
    {
        std::lock_guard<std::mutex> lock(pause_mutex);
        pause_log.push_back({ms, std::this_thread::get_id()});
        hook = pause_hook;
    }
    if (hook) {
        hook(ms);
    }
    if (ms == 500) {
        // stop()'s wait between two dots: long enough for a receive thread to
        // get its next record, short enough to keep the suite fast.
        std::this_thread::sleep_for(20ms);
    }
}

// The delivery recorder's state, guarded by delivery_mutex.
std::mutex delivery_mutex;
std::condition_variable delivery_changed;
std::vector<delivery> delivery_log;
std::function<void(const delivery&)> delivery_hook;

void note_delivery(delivery::kind what, velkor_interface* port, rxtx_record* record) {
    delivery d;
    d.what = what;
    d.port = port;
    d.thread = std::this_thread::get_id();
    const auto* bytes = reinterpret_cast<const unsigned char*>(record);
    // The bytes are copied, so the log does not depend on how long the caller's record lives.
    d.record.assign(bytes, bytes + sizeof(rxtx_record));
    std::function<void(const delivery&)> hook;
    {
        std::lock_guard<std::mutex> lock(delivery_mutex);
        delivery_log.push_back(d);
        hook = delivery_hook;
    }
    // The entry is in the log before waiters wake and before the hook runs, so both can find it
    // there.
    delivery_changed.notify_all();
    if (hook) {
        hook(d);
    }
}

void on_rx_data(velkor_interface* port, rxtx_record* record) {
    note_delivery(delivery::kind::data, port, record);
}

void on_tdm_event(velkor_interface* port, rxtx_record* record) {
    note_delivery(delivery::kind::event, port, record);
}

}  // namespace

namespace pauses {
void install() {
    clear();
    set_hook(nullptr);
    set_port_sleep_for_testing(recorded_sleep);
}
void uninstall() {
    // The sleep function goes first, so later pauses no longer reach the recorder.
    set_port_sleep_for_testing(nullptr);
    set_hook(nullptr);
}
void clear() {
    std::lock_guard<std::mutex> lock(pause_mutex);
    pause_log.clear();
}
std::vector<pause_entry> taken() {
    std::lock_guard<std::mutex> lock(pause_mutex);
    return pause_log;
}
std::vector<std::uint32_t> lengths() {
    std::vector<std::uint32_t> out;
    for (const pause_entry& p : taken()) {
        out.push_back(p.ms);
    }
    return out;
}
void set_hook(std::function<void(std::uint32_t)> hook) {
    std::lock_guard<std::mutex> lock(pause_mutex);
    pause_hook = std::move(hook);
}
}  // namespace pauses

namespace deliveries {
port_callbacks callbacks() {
    port_callbacks cb;
    cb.on_rx_data = on_rx_data;
    cb.on_tdm_event = on_tdm_event;
    return cb;
}
void clear() {
    std::lock_guard<std::mutex> lock(delivery_mutex);
    delivery_log.clear();
}
std::vector<delivery> taken() {
    std::lock_guard<std::mutex> lock(delivery_mutex);
    return delivery_log;
}
// Looks at the whole log since the last clear(), so a delivery that came before the call satisfies
// it at once. `match` runs with delivery_mutex held and must not call the deliveries functions,
// which lock it too.
bool wait_for(const std::function<bool(const delivery&)>& match,
              std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(delivery_mutex);
    return delivery_changed.wait_for(lock, timeout, [&] {
        return std::any_of(delivery_log.begin(), delivery_log.end(), match);
    });
}
void set_hook(std::function<void(const delivery&)> hook) {
    std::lock_guard<std::mutex> lock(delivery_mutex);
    delivery_hook = std::move(hook);
}
}  // namespace deliveries

// Both flags stay set once raised, so the order of calls does not matter: after open(), an arrival
// passes straight through. The ten-second bound frees the waiting thread if a test fails before
// opening the gate.
void gate::arrive_and_wait() {
    std::unique_lock<std::mutex> lock(m_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [this] { return opened_; });
}

bool gate::wait_arrived(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [this] { return arrived_; });
}

void gate::open() {
    std::lock_guard<std::mutex> lock(m_);
    opened_ = true;
    cv_.notify_all();
}

// Builds a zeroed record with `status` in its first byte and `marker` at the start of `data`. The
// marker must fit in what remains of the record from there.
std::vector<unsigned char> make_record(std::uint8_t status, const std::string& marker) {
    std::vector<unsigned char> r(sizeof(rxtx_record), 0);
    r[0] = status;
    std::memcpy(r.data() + offsetof(rxtx_record, data), marker.data(), marker.size());
    return r;
}

// For 3 this gives \\.\DRAVIX1_IF3.
std::string device_name(int n) {
    return "\\\\.\\DRAVIX1_IF" + std::to_string(n);
}

void PortTest::SetUpTestSuite() {
    // The entry creates these before anything runs; they live until exit.
    ASSERT_TRUE(create_named_locks());
}

void PortTest::SetUp() {
    pauses::install();
    deliveries::clear();
    deliveries::set_hook(nullptr);
    set_rx_priority_for_testing(nullptr);
}

void PortTest::TearDown() {
    // The ports go while the card and the recorded sleep are still in place, so whatever a port
    // does as it ends still finds both.
    ports_.clear();
    card_.reset();
    pauses::uninstall();
    deliveries::set_hook(nullptr);
    set_rx_priority_for_testing(nullptr);
}

void PortTest::start_card(sim::card_config config) {
    ports_.clear();
    card_.reset();
    card_ = std::make_unique<sim::card>(std::move(config));
    std::string error;
    ASSERT_TRUE(card_->start(&error)) << error;
    card_->export_env();
}

// Needs a card from start_card. The reference stays valid as more ports are added, because the
// vector holds pointers; it ends with destroy_port, start_card or TearDown.
velkor_interface& PortTest::make_port(int n) {
    std::string name = card_->base() + "_IF" + std::to_string(n);
    ports_.push_back(std::make_unique<velkor_interface>(name.c_str()));
    return *ports_.back();
}

velkor_interface* PortTest::ready_port(int n) {
    velkor_interface& port = make_port(n);
    if (port.init(deliveries::callbacks()) != 0) {
        // A non-fatal failure, since the fatal kind cannot return a value; the caller must check
        // for null.
        ADD_FAILURE() << "init failed on port " << n << ":\n" << capture.text();
        return nullptr;
    }
    // The second open is accepted by the emulator on its own thread; wait so
    // that the handle count the port may ask for is settled.
    EXPECT_TRUE(card_->wait_for_connections(n, 2, 5s));
    capture.take();
    // Drops the pauses init() made, so a test sees those that follow.
    pauses::clear();
    return &port;
}

void PortTest::destroy_port(velkor_interface& port) {
    auto it =
        std::find_if(ports_.begin(), ports_.end(), [&](const auto& p) { return p.get() == &port; });
    ASSERT_NE(it, ports_.end());
    ports_.erase(it);
}

// `from` is a count of commands noted earlier: with five logged, 3 gives the last two, and 5 or
// more gives none.
std::vector<sim::command_entry> PortTest::commands_since(int n, std::size_t from) {
    std::vector<sim::command_entry> all = card_->commands(n);
    if (from >= all.size()) {
        return {};
    }
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

std::string PortTest::stop_port(velkor_interface& port, int n) {
    card_->set_voice_paused(n, false);
    // This result is dropped, so that the text returned is what is taken after stop().
    capture.take();
    EXPECT_EQ(port.stop(), 0);
    return capture.take();
}

}  // namespace test_support
