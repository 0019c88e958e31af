// The device transport (platform device client + emulator server) against a
// floor: the same bytes exchanged over a plain socketpair between two threads,
// measured in the same run. Each benchmark reports
//   transport_us  one operation through the transport
//   floor_us      the same exchange over a socketpair with a bare echo thread
//                 in the class the card's device threads serve in
//   ratio         transport_us / floor_us (target: at most 2)
// and mgmt_round_trip also
//   plain_floor_us  the floor with the echo on an ordinary thread
//   plain_ratio     transport_us / plain_floor_us
//
//   mgmt_round_trip  one management request (2066 bytes each way)
//   voice_relay      receive a voice record on one port (8209 bytes back) and
//                    transmit it on another (8209 bytes each way), as the
//                    program's voice bridge does

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/device_wire.h"
#include "platform/platform.h"
#include "sim/card/card.h"
#include "support/socket_floor.h"

namespace {

namespace wire = platform::wire;
using clock_type = std::chrono::steady_clock;

using test_support::floor_server;

sim::card_config bench_config() {
    sim::card_config c;
    c.voice_interval_ms = 0;  // a voice record at once for every receive
    c.command_log_limit = 64;
    c.transmit_log_limit = 64;
    c.transmit_bytes_limit = 8;
    return c;
}

// The floor is measured in two halves, before and after the transport loop,
// so that a change of load on the machine during the run weighs on both.
constexpr int floor_rounds = 4000;

void report(benchmark::State& state, clock_type::duration transport, clock_type::duration floor) {
    double t = std::chrono::duration<double, std::micro>(transport).count() /
               static_cast<double>(state.iterations());
    double f = std::chrono::duration<double, std::micro>(floor).count() / floor_rounds;
    state.counters["transport_us"] = t;
    state.counters["floor_us"] = f;
    state.counters["ratio"] = t / f;
}

// The same floor with the echo on an ordinary thread: what the exchange costs
// between two ordinary programs, which the card's class may not match on an
// idle machine (a real-time thread is woken where it last ran, often another
// core, while an ordinary one is woken beside its waker). Reported beside the
// ratio, which weighs the card's class.
void report_plain_floor(benchmark::State& state, clock_type::duration transport,
                        clock_type::duration plain) {
    double t = std::chrono::duration<double, std::micro>(transport).count() /
               static_cast<double>(state.iterations());
    double f = std::chrono::duration<double, std::micro>(plain).count() / floor_rounds;
    state.counters["plain_floor_us"] = f;
    state.counters["plain_ratio"] = t / f;
}

void mgmt_round_trip(benchmark::State& state) {
    sim::card card(bench_config());
    if (!card.start()) {
        state.SkipWithError("card did not start");
        return;
    }
    card.export_env();
    auto h = platform::device_open(card.device_path(0).c_str());
    std::vector<unsigned char> rec(2066, 0);
    rec[17] = 96;  // WAN_GET_PROTOCOL

    floor_server fs, plain(floor_server::scheduling::ordinary);
    std::vector<unsigned char> out(2066);
    auto half_of = [&](floor_server& f) {
        for (int i = 0; i < 200; ++i) {
            f.exchange(sim::control::management, rec.data(), 2066, out.data(), 2066);
        }
        auto t0 = clock_type::now();
        for (int i = 0; i < floor_rounds / 2; ++i) {
            f.exchange(sim::control::management, rec.data(), 2066, out.data(), 2066);
        }
        return clock_type::now() - t0;
    };
    clock_type::duration plain_floor{};
    auto floor_half = [&] {
        plain_floor += half_of(plain);
        return half_of(fs);
    };
    clock_type::duration floor = floor_half();

    auto t0 = clock_type::now();
    for (auto _ : state) {
        std::uint32_t got = 0;
        if (!platform::device_control(h, sim::control::management, rec.data(), 2066, rec.data(),
                                      2066, &got)) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(rec[34]);
    }
    auto transport = clock_type::now() - t0;
    floor += floor_half();
    report(state, transport, floor);
    report_plain_floor(state, transport, plain_floor);
    platform::device_close(h);
}

void voice_relay(benchmark::State& state) {
    sim::card card(bench_config());
    if (!card.start()) {
        state.SkipWithError("card did not start");
        return;
    }
    card.export_env();
    auto rx = platform::device_open(card.device_path(0).c_str());
    auto tx = platform::device_open(card.device_path(1).c_str());
    std::vector<unsigned char> rec(8209, 0);

    floor_server a, b;
    auto round = [&] {
        a.exchange(sim::control::receive, nullptr, 0, rec.data(), 8209);
        b.exchange(sim::control::transmit, rec.data(), 8209, rec.data(), 8209);
    };
    auto floor_half = [&] {
        for (int i = 0; i < 200; ++i) {
            round();
        }
        auto t0 = clock_type::now();
        for (int i = 0; i < floor_rounds / 2; ++i) {
            round();
        }
        return clock_type::now() - t0;
    };
    clock_type::duration floor = floor_half();

    auto t0 = clock_type::now();
    for (auto _ : state) {
        std::uint32_t got = 0;
        if (!platform::device_control(rx, sim::control::receive, nullptr, 0, rec.data(), 8209,
                                      &got) ||
            !platform::device_control(tx, sim::control::transmit, rec.data(), 8209, rec.data(),
                                      8209, &got)) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(rec[0]);
    }
    auto transport = clock_type::now() - t0;
    floor += floor_half();
    report(state, transport, floor);
    platform::device_close(rx);
    platform::device_close(tx);
}

BENCHMARK(mgmt_round_trip)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(voice_relay)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
