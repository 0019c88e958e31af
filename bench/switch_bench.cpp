// The program's own work per voice record and per event, on the emulated card,
// each against the transport floor (the same bytes over a bare socketpair,
// tests/support/socket_floor.h) measured in the same run.
//
//   rx_voice          a port's receive thread taking voice records: receive,
//                     sort by status, call back. Counters: per_record_us,
//                     floor_us (one bare 8209-byte receive), ratio.
//   bridge/<interval> voice on all four ports, the switch connected FXS0-FXS1;
//                     interval 20 ms is 50 records/s per port, 0 the highest
//                     rate the transport takes. Counters: bridged per second,
//                     bridge_us (mean time in on_rx_data for a bridged record:
//                     the lock, the transmit, including its wait for the other
//                     port's pending receive), p50_us and p99_us of it,
//                     floor_us (one bare 8209-byte transmit), ratio (mean/floor).
//   event_to_command  an off-hook event queued by the card until the card
//                     serves the dial-tone command (pauses after commands at 0),
//                     100 events. Counters: mean_us, p50_us, p99_us and max_us
//                     of the events' latencies, floor_us (one bare management
//                     round trip, the echo in the card's class), ratio
//                     (p50/floor), plain_floor_us (the echo on an ordinary
//                     thread).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/app.h"
#include "base/console_log.h"
#include "platform/device_wire.h"
#include "platform/platform.h"
#include "port/velkor_interface.h"
#include "sim/card/card.h"
#include "support/running_switch.h"
#include "support/socket_floor.h"
#include "switch/event_dispatch.h"
#include "switch/voice_bridge.h"

namespace {

namespace wire = platform::wire;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

void discard_output(const char*, std::size_t) {}
void no_pause(std::uint32_t) {}

// For the benchmarks that run ports by hand: the entry's locks, no output,
// no pauses.
void quiet_program() {
    create_named_locks();
    set_console_sink_for_testing(discard_output);
    set_port_sleep_for_testing(no_pause);
}

double micros(clock_type::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// The mean time of one floor exchange, over `rounds` after a warm-up.
template <typename F>
double floor_us(F exchange, int rounds = 2000) {
    for (int i = 0; i < 200; ++i) {
        exchange();
    }
    auto t0 = clock_type::now();
    for (int i = 0; i < rounds; ++i) {
        exchange();
    }
    return micros(clock_type::now() - t0) / rounds;
}

// The p-th percentile of sorted samples (nearest rank); 0 for none.
double percentile(const std::vector<double>& sorted, int p) {
    if (sorted.empty()) {
        return 0;
    }
    const std::size_t rank = (sorted.size() * static_cast<std::size_t>(p) + 99) / 100;
    return sorted[std::max<std::size_t>(rank, 1) - 1];
}

sim::card_config card_config(std::uint32_t voice_interval_ms) {
    sim::card_config c;
    c.voice_interval_ms = voice_interval_ms;
    c.command_log_limit = 256;
    c.transmit_log_limit = 64;
    c.transmit_bytes_limit = 8;
    return c;
}

// ---------------------------------------------------------------------------

// Records counted by the receive thread's callback.
std::mutex voice_mutex;
std::condition_variable voice_arrived;
std::uint64_t voice_records = 0;  // guarded by voice_mutex

void count_voice(velkor_interface*, rxtx_record*) {
    std::lock_guard<std::mutex> lock(voice_mutex);
    ++voice_records;
    voice_arrived.notify_all();
}

void rx_voice(benchmark::State& state) {
    quiet_program();
    sim::card card(card_config(0));
    if (!card.start()) {
        state.SkipWithError("card did not start");
        return;
    }
    card.export_env();
    velkor_interface port(card.device_path(0).substr(4).c_str());
    if (port.init(port_callbacks{count_voice, nullptr}) != 0 || port.run() != 0) {
        state.SkipWithError("port did not start");
        return;
    }

    test_support::floor_server fs;
    std::vector<unsigned char> buf(sizeof(rxtx_record));
    double floor = floor_us([&] { fs.exchange(ioctl_receive, nullptr, 0, buf.data(), 8209); });

    constexpr std::uint64_t batch = 500;
    std::uint64_t records = 0;
    auto t0 = clock_type::now();
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(voice_mutex);
        std::uint64_t target = voice_records + batch;
        voice_arrived.wait(lock, [&] { return voice_records >= target; });
        records += batch;
    }
    double per_record = micros(clock_type::now() - t0) / static_cast<double>(records);
    port.stop();
    floor =
        (floor + floor_us([&] { fs.exchange(ioctl_receive, nullptr, 0, buf.data(), 8209); })) / 2;
    state.counters["per_record_us"] = per_record;
    state.counters["floor_us"] = floor;
    state.counters["ratio"] = per_record / floor;
}

// ---------------------------------------------------------------------------

// Time spent in the bridge for records it transmitted.
std::mutex bridge_mutex;
std::condition_variable bridge_progress;
std::vector<double> bridge_samples_us;  // guarded by bridge_mutex

void timed_bridge(velkor_interface* port, rxtx_record* record) {
    bool carried = port == fxs_ports[0] || port == fxs_ports[1];
    auto t0 = clock_type::now();
    on_rx_data(port, record);
    auto dt = clock_type::now() - t0;
    if (carried) {
        std::lock_guard<std::mutex> lock(bridge_mutex);
        bridge_samples_us.push_back(micros(dt));
        bridge_progress.notify_all();
    }
}

void bridge(benchmark::State& state) {
    quiet_program();
    sim::card card(card_config(static_cast<std::uint32_t>(state.range(0))));
    if (!card.start()) {
        state.SkipWithError("card did not start");
        return;
    }
    card.export_env();
    std::vector<velkor_interface*> ports;
    for (int i = 0; i < 4; ++i) {
        auto* p = new velkor_interface(card.device_path(i).substr(4).c_str());
        if (p->init(port_callbacks{timed_bridge, nullptr}) != 0) {
            state.SkipWithError("port did not start");
            return;
        }
        ports.push_back(p);
    }
    fxs_ports[0] = ports[0];
    fxs_ports[1] = ports[1];
    fxo_ports[0] = ports[2];
    fxo_ports[1] = ports[3];
    switch_state.store(SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED);
    {
        std::lock_guard<std::mutex> lock(bridge_mutex);
        bridge_samples_us.clear();
    }
    for (auto* p : ports) {
        p->run();
    }

    test_support::floor_server fs;
    std::vector<unsigned char> buf(sizeof(rxtx_record));
    double floor =
        floor_us([&] { fs.exchange(ioctl_transmit, buf.data(), 8209, buf.data(), 8209); });

    constexpr std::size_t batch = 50;
    auto t0 = clock_type::now();
    std::size_t first = 0;
    {
        std::lock_guard<std::mutex> lock(bridge_mutex);
        first = bridge_samples_us.size();
    }
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(bridge_mutex);
        std::size_t target = bridge_samples_us.size() + batch;
        bridge_progress.wait(lock, [&] { return bridge_samples_us.size() >= target; });
    }
    auto elapsed = clock_type::now() - t0;
    switch_state.store(SW_ST_RESET);
    for (auto* p : ports) {
        p->stop();
    }
    for (auto* p : ports) {
        delete p;
    }
    for (auto& p : fxs_ports) {
        p = nullptr;
    }
    for (auto& p : fxo_ports) {
        p = nullptr;
    }
    floor = (floor +
             floor_us([&] { fs.exchange(ioctl_transmit, buf.data(), 8209, buf.data(), 8209); })) /
            2;

    std::vector<double> samples;
    {
        std::lock_guard<std::mutex> lock(bridge_mutex);
        samples.assign(bridge_samples_us.begin() + static_cast<std::ptrdiff_t>(first),
                       bridge_samples_us.end());
    }
    std::sort(samples.begin(), samples.end());
    double mean = 0;
    for (double s : samples) {
        mean += s;
    }
    mean /= static_cast<double>(samples.size());
    state.counters["bridged_per_s"] =
        static_cast<double>(samples.size()) / std::chrono::duration<double>(elapsed).count();
    state.counters["bridge_us"] = mean;
    state.counters["p50_us"] = percentile(samples, 50);
    state.counters["p99_us"] = percentile(samples, 99);
    state.counters["floor_us"] = floor;
    state.counters["ratio"] = mean / floor;
}

// ---------------------------------------------------------------------------

void event_to_command(benchmark::State& state) {
    // The program makes its process real-time before anything else (its
    // entry); the switch here is started without its entry, so this does it,
    // for the rest of this process (the benchmarks after it run real-time too).
    if (!platform::process_set_realtime()) {
        state.SkipWithError("the process's class could not be set");
        return;
    }
    test_support::running_switch::options o;
    o.card = card_config(20);
    o.stop_wait_ms = 0;
    o.console = discard_output;
    test_support::running_switch sw(std::move(o));
    std::string error;
    if (!sw.start(&error)) {
        state.SkipWithError(("switch did not start: " + error).c_str());
        return;
    }
    sim::card& card = sw.card();

    test_support::floor_server fs, plain(test_support::floor_server::scheduling::ordinary);
    std::vector<unsigned char> buf(sizeof(mgmt_cmd));
    double floor =
        floor_us([&] { fs.exchange(ioctl_management, buf.data(), 2066, buf.data(), 2066); });
    double plain_floor =
        floor_us([&] { plain.exchange(ioctl_management, buf.data(), 2066, buf.data(), 2066); });

    std::vector<double> latencies;
    std::uint64_t after = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        card.inject_event(0, sim::event(3, 1));
        auto seen = card.wait_for_command(0, sim::card::is_tone(sim::tone::dial, true), 10s, after);
        // Until the card served the command, not until this thread woke to
        // see it: a waiter's wake-up is no part of the switch's reaction.
        auto dt = seen ? seen->served - t0 : clock_type::duration{};
        if (!seen) {
            state.SkipWithError("no dial tone");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(dt).count());
        latencies.push_back(micros(dt));
        // Back to on-hook: the reset's last command is the ringing stop.
        card.inject_event(0, sim::event(3, 2));
        auto reset = card.wait_for_command(0, sim::card::is_ring(false), 10s, seen->order);
        after = reset ? reset->order : seen->order;
        card.wait_until([] { return outstanding_event_handlers() == 0; }, 10s);
    }
    sw.stop();
    floor = (floor +
             floor_us([&] { fs.exchange(ioctl_management, buf.data(), 2066, buf.data(), 2066); })) /
            2;
    plain_floor = (plain_floor + floor_us([&] {
                       plain.exchange(ioctl_management, buf.data(), 2066, buf.data(), 2066);
                   })) /
                  2;
    if (latencies.empty()) {
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    double mean = 0;
    for (double l : latencies) {
        mean += l;
    }
    mean /= static_cast<double>(latencies.size());
    const double p50 = percentile(latencies, 50);
    state.counters["mean_us"] = mean;
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = percentile(latencies, 99);
    state.counters["max_us"] = latencies.back();
    state.counters["floor_us"] = floor;
    state.counters["ratio"] = p50 / floor;
    state.counters["plain_floor_us"] = plain_floor;
}

BENCHMARK(rx_voice)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(bridge)->Arg(20)->Arg(0)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(event_to_command)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
