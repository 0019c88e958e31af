// Mouth-to-ear delay through the switch: said at one port, heard at the other
// (from the start of the 20 ms frame said to the start of the frame heard,
// as the card's voice ledger counts it), in an internal call and in a line
// call, each with events all through it, against a floor measured in the same
// run: a relay of this program's own that takes every voice record from the
// card and sends it straight back to the other port, on the same card and the
// same transport.
//
//   k716_voice_delay [--seconds N] [--pause-ms N] [--ordinary-class]
//
// The process is made real-time first, as the program's entry makes it, and
// the card's audio clock and device threads run real-time, as its driver's
// do; --ordinary-class runs all of it at ordinary priority instead, to weigh
// what the real-time class buys on a busy machine.
// Defaults: 600 s per call (ten minutes), the program's own pause of 1000 ms
// after each command, so that an answer holds the answering port's receive
// thread as long as the program does (the backlog the card's playout must
// drop). Prints, per call and direction, the median, 99th percentile and
// longest delay, frames lost and dropped late, the playout's bursts and the
// longest time its delay took to come back, when the voice began after the
// answer (the program's own doing) and how soon after that its delay
// settled (every later frame heard within 80 ms); then whether the goals
// held (median 60 ms, p99 80 ms, settled within 1 s of the voice's start and
// of every burst, nothing lost) and exits 1 when they did not.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/app.h"
#include "platform/platform.h"
#include "sim/card/card.h"
#include "support/bench_options.h"
#include "support/running_switch.h"
#include "support/sim_client.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using test_support::FXO0;
using test_support::FXO1;
using test_support::FXS0;
using test_support::FXS1;

constexpr std::int64_t goal_median_ms = 60, goal_p99_ms = 80, goal_back_ms = 1000;

struct options {
    long seconds = 600;
    long pause_ms = 1000;
    bool ordinary = false;  // --ordinary-class
};

void quiet(const char*, std::size_t) {}

bool parse(int argc, char** argv, options* o) {
    return test_support::parse_bench_options(
        argc, argv,
        {
            {"--seconds", &o->seconds, 1, 86400},
            {"--pause-ms", &o->pause_ms, 1, 86400},
            {"--ordinary-class", nullptr, 1, 0, &o->ordinary, true},
        });
}

// After the answer: when the voice from `from` to `to` began (the first
// frame heard), and how long after that the delay was back: the end of the
// last frame, in the ten seconds after the voice began, heard more than the
// p99 goal late (0 when none was).
struct since_answer {
    std::int64_t began_ms = -1;
    std::int64_t back_ms = -1;
};
since_answer after_answer(const sim::card& card, int from, int to, std::uint64_t answer_ms) {
    const sim::audio::heard_notes h = card.heard(to, answer_ms / sim::audio::frame_ms);
    since_answer a;
    std::uint64_t began = 0;
    for (std::size_t i = 0; i < h.notes.size(); ++i) {
        const auto& n = h.notes[i];
        if (n.voice_from != from) {
            continue;
        }
        const std::uint64_t slot = h.first + i;
        if (a.began_ms < 0) {
            began = slot;
            a.began_ms = static_cast<std::int64_t>(slot * sim::audio::frame_ms) -
                         static_cast<std::int64_t>(answer_ms);
            a.back_ms = 0;
        }
        if (slot > began + 500) {
            break;
        }
        const auto delay_ms =
            (static_cast<std::int64_t>(slot) - n.voice_frame) * sim::audio::frame_ms;
        if (delay_ms > goal_p99_ms) {
            a.back_ms = static_cast<std::int64_t>((slot + 1 - began) * sim::audio::frame_ms);
        }
    }
    return a;
}

struct figures {
    sim::audio::voice_pair_stats stats;
    since_answer answer;  // -1: not measured
};

bool report(const char* call, const std::vector<figures>& dirs, double floor_median_ms) {
    bool ok = !dirs.empty();
    for (const figures& f : dirs) {
        const auto& s = f.stats;
        const std::int64_t median = s.delay_median * sim::audio::frame_ms;
        const std::int64_t p99 = s.delay_p99 * sim::audio::frame_ms;
        std::printf(
            "%s IF%d -> IF%d: delay median %lld ms, p99 %lld ms, longest %lld ms; heard %llu, "
            "lost %llu, dropped late %llu; bursts %llu (back in %llu ms at most)",
            call, s.from, s.to, static_cast<long long>(median), static_cast<long long>(p99),
            static_cast<long long>(s.delay_max * sim::audio::frame_ms),
            static_cast<unsigned long long>(s.heard), static_cast<unsigned long long>(s.lost),
            static_cast<unsigned long long>(s.dropped_late),
            static_cast<unsigned long long>(s.bursts),
            static_cast<unsigned long long>(s.longest_recovery_ms));
        if (f.answer.began_ms >= 0) {
            std::printf("; voice %lld ms after the answer, its delay settled in %lld ms",
                        static_cast<long long>(f.answer.began_ms),
                        static_cast<long long>(f.answer.back_ms));
        }
        if (floor_median_ms > 0) {
            std::printf("; median %.2f x the floor's",
                        static_cast<double>(median) / floor_median_ms);
        }
        std::printf("\n");
        ok = ok && s.lost == 0 && s.repeated == 0 && s.out_of_order == 0 &&
             median <= goal_median_ms && p99 <= goal_p99_ms &&
             s.longest_recovery_ms <= static_cast<std::uint64_t>(goal_back_ms) &&
             f.answer.back_ms <= goal_back_ms && (s.dropped_late == 0 || s.bursts > 0);
    }
    return ok;
}

// The floor: IF0 and IF1 lifted on a card of their own, and a relay of this
// program's own carrying each one's voice records to the other.
std::vector<figures> floor_relay(long seconds, bool realtime) {
    sim::card_config cfg;
    cfg.realtime = realtime;
    sim::card card(cfg);
    std::string error;
    if (!card.start(&error)) {
        std::fprintf(stderr, "k716_voice_delay: the card did not start: %s\n", error.c_str());
        return {};
    }
    card.export_env();
    card.lift(FXS0);
    card.lift(FXS1);
    std::atomic<bool> stop{false};
    auto relay = [&](int from, int to) {
        test_support::client in(card.device_path(from)), out(card.device_path(to));
        while (!stop.load() && in.ok() && out.ok()) {
            auto r = in.receive();
            if (!r) {
                return;
            }
            if ((*r)[0] == sim::rxtx::status_voice) {
                out.transmit(*r);
            }
        }
    };
    std::thread a(relay, FXS0, FXS1), b(relay, FXS1, FXS0);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    std::this_thread::sleep_for(100ms);  // the last frames relayed play
    std::vector<figures> out;
    for (const auto& s : card.voice_report()) {
        out.push_back({s, {}});
    }
    card.stop();  // ends both relays' receives
    a.join();
    b.join();
    return out;
}

// One call through the running switch: `connect` sets it up and returns the
// card's time of the answer; `events` is one round of what happens beside it.
template <class Connect, class Events>
std::vector<figures> call(const options& o, const char* name, int a, int b, Connect connect,
                          Events events) {
    test_support::running_switch::options so;
    so.command_pause_ms = static_cast<std::uint32_t>(o.pause_ms);
    so.card.realtime = !o.ordinary;
    so.console = quiet;
    test_support::running_switch sw(so);
    std::string error;
    if (!sw.start(&error)) {
        std::fprintf(stderr, "k716_voice_delay: the switch did not start: %s\n", error.c_str());
        return {};
    }
    const std::uint64_t answer_ms = connect(sw);
    if (answer_ms == 0) {
        std::fprintf(stderr, "k716_voice_delay: the %s did not connect\n", name);
        return {};
    }
    const auto end = clock_type::now() + std::chrono::seconds(o.seconds);
    for (int n = 0; clock_type::now() < end; ++n) {
        if (!events(sw, n) || !sw.settle(60s)) {
            std::fprintf(stderr, "k716_voice_delay: the %s's events went wrong\n", name);
            return {};
        }
        std::this_thread::sleep_until(std::min(end, clock_type::now() + 2s));
    }
    std::this_thread::sleep_for(200ms);
    std::vector<figures> out;
    for (const auto& s : sw.card().voice_report()) {
        if ((s.from == a && s.to == b) || (s.from == b && s.to == a)) {
            out.push_back({s, after_answer(sw.card(), s.from, s.to, answer_ms)});
        }
    }
    sw.stop();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: k716_voice_delay [--seconds N] [--pause-ms N] [--ordinary-class]\n");
        return 2;
    }
    if (!o.ordinary && !platform::process_set_realtime()) {
        std::fprintf(stderr, "k716_voice_delay: the process's class could not be set\n");
        return 2;
    }
    std::printf(
        "k716 voice delay: %ld s per call, events all through it, the program's pause %ld ms, "
        "%s\n",
        o.seconds, o.pause_ms, o.ordinary ? "ordinary class" : "real-time class");
    const auto floor = floor_relay(std::min<long>(o.seconds, 60), !o.ordinary);
    double floor_median = 0;
    for (const auto& f : floor) {
        floor_median = std::max(floor_median,
                                static_cast<double>(f.stats.delay_median * sim::audio::frame_ms));
    }
    report("floor (a relay of its own)", floor, 0);

    auto internal = call(
        o, "internal call", FXS0, FXS1,
        [](test_support::running_switch& sw) -> std::uint64_t {
            sim::card& c = sw.card();
            if (!sw.lift(FXS0) || !c.wait_for_tone(FXS0, sim::tone::dial, 30s) ||
                !sw.dial(FXS0, "3") || !c.wait_until([&] { return c.ringing(FXS1); }, 30s)) {
                return 0;
            }
            const std::uint64_t answer = c.now_ms();
            const bool up =
                sw.lift(FXS1) &&
                c.wait_until(
                    [] { return switch_state.load() == SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED; },
                    30s);
            return up ? std::max<std::uint64_t>(answer, 1) : 0;
        },
        [](test_support::running_switch& sw, int n) {
            sim::card& c = sw.card();
            switch (n % 3) {
                case 0:
                    return c.line_ring(FXO0) && c.line_abandon(FXO0);
                case 1:
                    return c.line_ring(FXO1) && c.line_abandon(FXO1);
                default:
                    return sw.dial(FXS0, "5");
            }
        });
    auto line = call(
        o, "line call", FXS0, FXO0,
        [](test_support::running_switch& sw) -> std::uint64_t {
            sim::card& c = sw.card();
            if (!sw.lift(FXS0) || !c.wait_for_tone(FXS0, sim::tone::dial, 30s)) {
                return 0;
            }
            const std::uint64_t answer = c.now_ms();
            const bool up = sw.dial(FXS0, "9") &&
                            c.wait_until(
                                [&] {
                                    return switch_state.load() == SW_ST_FXS_PORT0_TO_FXO_PORT0 &&
                                           c.line(FXO0) == sim::line_state::connected;
                                },
                                30s);
            return up ? std::max<std::uint64_t>(answer, 1) : 0;
        },
        [](test_support::running_switch& sw, int n) {
            sim::card& c = sw.card();
            switch (n % 3) {
                case 0:
                    return sw.lift(FXS1) && sw.dial(FXS1, "3") && sw.replace(FXS1);
                case 1:
                    sw.expect_events(2);
                    return c.line_dial(FXO0, "7");
                default:
                    return c.line_ring(FXO1) && c.line_abandon(FXO1);
            }
        });
    bool ok = report("internal call", internal, floor_median);
    ok = report("line call", line, floor_median) && ok;
    std::printf(
        "goals: median %lld ms, p99 %lld ms, back within %lld ms of the answer and of every "
        "burst, nothing lost: %s\n",
        static_cast<long long>(goal_median_ms), static_cast<long long>(goal_p99_ms),
        static_cast<long long>(goal_back_ms), ok ? "met" : "MISSED");
    return ok ? 0 : 1;
}
