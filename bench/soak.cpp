// The switch left running: voice on all four ports of the emulated card and
// calls of every kind (internal, outgoing on 9, incoming) one after another,
// for a set time. The switch is the real one in this process (discovery,
// ports, receive threads, event dispatch, state machine, voice bridge); the
// card's phones and line make the calls.
//
// While each call talks, every voice record either party's port produces must
// reach the other party unchanged: records produced and not bridged are lost.
// At the end it reports the records sent (produced by the card on all four
// ports) and bridged (transmitted by the switch), the records lost, changed or
// bridged to a port outside the call, and the process's memory (VmRSS, peak
// VmHWM) and thread count once the first calls (two of each kind) are over,
// at each quarter of the run and at the end. It exits with status 1 when a record was lost, changed
// or misrouted, a call did not go as it should, the thread count grew after the first calls, the
// resident memory grew by more than half, or the heap in use rose steadily: the bytes allocated
// (malloc's own count, free of page noise) are taken at the end of every call, when the switch is
// idle again, and a straight line fitted through them must not climb more than 4 MiB an hour
// (a rise of more than 64 KiB in all), however small the rise of a short run.
//
//   k716_soak [--seconds N | --minutes N] [--talk-ms N] [--voice-interval-ms N]
//             [--pause-ms N]
//
// Defaults: 10 minutes; each call talks for 2000 ms; the card produces a voice
// record per port every 20 ms; the pause after each command is 0 (the program
// pauses 1000 ms; --pause-ms 1000 runs it so).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/app.h"
#include "base/console_log.h"
#include "process_memory.h"
#include "sim/card/card.h"
#include "support/bench_options.h"
#include "support/running_switch.h"
#include "switch/event_dispatch.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

using test_support::FXO0;
using test_support::FXS0;
using test_support::FXS1;
constexpr milliseconds step_limit = 20s;

struct options {
    long seconds = 600;
    long talk_ms = 2000;
    long voice_interval_ms = 20;
    long pause_ms = 0;
};

std::atomic<std::uint64_t> output_lines{0};
std::atomic<std::uint64_t> error_lines{0};

void count_output(const char* data, std::size_t len) {
    ++output_lines;
    if (len >= 5 && std::memcmp(data, "Error", 5) == 0) {
        ++error_lines;
    }
}

using bench::heap_kib;
using bench::mib;
using bench::process_status;
using bench::read_status;
using bench::slope;

class soak {
  public:
    explicit soak(const options& o) : opt_(o), sw_(switch_options(o)), card_(sw_.card()) {}

    bool start() {
        std::string error;
        if (!sw_.start(&error)) {
            std::fprintf(stderr, "k716_soak: the switch did not start: %s\n", error.c_str());
            return false;
        }
        // The card keeps its last 2000 lines of log whatever happens; filled
        // now, they take the same memory from the first call on.
        for (int i = 0; i < 2000; ++i) {
            card_.set_alarms(3, 0);
        }
        return true;
    }

    void stop() { sw_.stop(); }

    // One call of each kind in turn until the time is up.
    int run() {
        const auto end = clock_type::now() + std::chrono::seconds(opt_.seconds);
        const auto started = clock_type::now();
        auto next_checkpoint = started + std::chrono::seconds(opt_.seconds) / 4;
        for (int n = 0; clock_type::now() < end || n < 6; ++n) {
            const int kind = n % 3;
            bool ok = kind == 0 ? internal_call() : kind == 1 ? outgoing_call() : incoming_call();
            ++calls_[kind];
            if (!ok) {
                ++failed_calls_;
                if (!recover()) {
                    std::fprintf(stderr, "k716_soak: the switch did not return to idle\n");
                    break;
                }
            }
            if (n == 5) {
                settled_threads();
                first_ = read_status();
                first_at_ = clock_type::now();
            }
            if (n >= 5 && ok) {
                // The call is over and the switch idle: the heap as it stands
                // between calls.
                heap_.emplace_back(
                    std::chrono::duration<double>(clock_type::now() - first_at_).count(),
                    heap_kib());
            }
            if (n > 5 && clock_type::now() >= next_checkpoint) {
                rss_checkpoints_.push_back(read_status().rss_kb);
                next_checkpoint += std::chrono::seconds(opt_.seconds) / 4;
            }
        }
        const int threads_end = settled_threads();
        const process_status last = read_status();
        const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
        return report(last, threads_end, seconds);
    }

  private:
    static test_support::running_switch::options switch_options(const options& o) {
        test_support::running_switch::options s;
        s.card = card_config(o);
        // The one-second pauses (after a command, after a line-disconnected
        // record) take --pause-ms; stop()'s waits stay real.
        s.command_pause_ms = static_cast<std::uint32_t>(o.pause_ms);
        s.stop_wait_ms = 500;
        s.console = count_output;
        s.start_limit = 60s;
        return s;
    }

    static sim::card_config card_config(const options& o) {
        sim::card_config c;
        c.voice_interval_ms = static_cast<std::uint32_t>(o.voice_interval_ms);
        // The card's logs are big enough for one call's voice and commands,
        // and no bigger: they are full after the first calls, and what the
        // card keeps stops growing there.
        const long per_call = o.talk_ms / std::max(1L, o.voice_interval_ms) + 1;
        c.transmit_log_limit = static_cast<std::size_t>(per_call + 64);
        c.transmit_bytes_limit = 0;
        c.command_log_limit = 16;
        return c;
    }

    bool step(const char* what, const std::function<bool()>& done) {
        if (card_.wait_until(done, step_limit)) {
            return true;
        }
        std::fprintf(stderr, "k716_soak: call %llu: not so after %lld s: %s (state %d)\n",
                     static_cast<unsigned long long>(calls_[0] + calls_[1] + calls_[2] + 1),
                     static_cast<long long>(step_limit.count() / 1000), what, switch_state.load());
        return false;
    }

    bool state_is(int s) const { return switch_state.load() == s; }

    // Every event handed off has been handled and none is queued.
    bool quiet() const {
        for (int p = 0; p < 4; ++p) {
            if (card_.state(p).pending_records != 0) {
                return false;
            }
        }
        return outstanding_event_handlers() == 0;
    }

    bool internal_call() {
        return card_.lift(FXS0) &&
               step("FXS0 hears dial tone",
                    [&] { return card_.playing(FXS0) == sim::tone::dial; }) &&
               card_.dial(FXS0, "3") &&
               step("FXS1 rings, FXS0 hears ring-back",
                    [&] {
                        return card_.ringing(FXS1) && card_.playing(FXS0) == sim::tone::ringback;
                    }) &&
               card_.lift(FXS1) &&
               step("connected",
                    [&] {
                        return state_is(SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED) &&
                               !card_.ringing(FXS1) && card_.playing(FXS0) == sim::tone::none;
                    }) &&
               talk(FXS0, FXS1, SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED) && card_.replace(FXS0) &&
               step("FXS1 hears congestion",
                    [&] {
                        return state_is(SW_ST_RESET) &&
                               card_.playing(FXS1) == sim::tone::congestion;
                    }) &&
               card_.replace(FXS1) &&
               step("idle", [&] { return card_.playing(FXS1) == sim::tone::none && quiet(); });
    }

    bool outgoing_call() {
        return card_.lift(FXS0) &&
               step("FXS0 hears dial tone",
                    [&] { return card_.playing(FXS0) == sim::tone::dial; }) &&
               card_.dial(FXS0, "9") &&
               step("on the line",
                    [&] {
                        return state_is(SW_ST_FXS_PORT0_TO_FXO_PORT0) &&
                               card_.line(FXO0) == sim::line_state::connected &&
                               card_.playing(FXS0) == sim::tone::none;
                    }) &&
               talk(FXS0, FXO0, SW_ST_FXS_PORT0_TO_FXO_PORT0) && card_.replace(FXS0) &&
               step("idle", [&] {
                   return state_is(SW_ST_RESET) && card_.line(FXO0) == sim::line_state::idle &&
                          quiet();
               });
    }

    bool incoming_call() {
        return card_.line_ring(FXO0) &&
               step("FXS0 rings",
                    [&] { return state_is(SW_ST_PSTN_IS_RINGING) && card_.ringing(FXS0); }) &&
               card_.lift(FXS0) &&
               step("answered",
                    [&] {
                        return state_is(SW_ST_FXS_PORT0_TO_FXO_PORT0) &&
                               card_.line(FXO0) == sim::line_state::connected &&
                               !card_.ringing(FXS0);
                    }) &&
               talk(FXS0, FXO0, SW_ST_FXS_PORT0_TO_FXO_PORT0) && card_.replace(FXS0) &&
               step("idle", [&] {
                   return state_is(SW_ST_RESET) && card_.line(FXO0) == sim::line_state::idle &&
                          quiet();
               });
    }

    // After a call that went wrong: every phone down, the line free, the
    // switch idle.
    bool recover() {
        for (int p : {FXS0, FXS1}) {
            if (card_.off_hook(p)) {
                card_.replace(p);
            }
        }
        card_.line_abandon(FXO0);
        return card_.wait_until(
            [&] {
                return state_is(SW_ST_RESET) && quiet() &&
                       card_.line(FXO0) == sim::line_state::idle && !card_.ringing(FXS0) &&
                       !card_.ringing(FXS1);
            },
            step_limit);
    }

    // The call's parties talk for the set time: every voice record each port
    // produces meanwhile must reach the other one, unchanged, and nothing
    // may reach a port outside the call.
    bool talk(int a, int b, int call_state) {
        const std::uint64_t mark = card_.last_transmit_order();
        std::size_t outside_before = 0;
        for (int p = 0; p < 4; ++p) {
            if (p != a && p != b) {
                outside_before += card_.transmit_count(p);
            }
        }
        const std::uint64_t from_a = card_.state(a).voice_sequence;
        const std::uint64_t from_b = card_.state(b).voice_sequence;
        std::this_thread::sleep_for(milliseconds(opt_.talk_ms));
        const std::uint64_t to_a = card_.state(a).voice_sequence;
        const std::uint64_t to_b = card_.state(b).voice_sequence;
        // Records produced up to now may still be on their way.
        card_.wait_until([&] { return reached(a, b, to_a, mark) && reached(b, a, to_b, mark); },
                         5s);
        if (!state_is(call_state)) {
            std::fprintf(stderr, "k716_soak: the call ended while it talked (state %d)\n",
                         switch_state.load());
            return false;
        }
        check_window(a, b, from_a, to_a, mark);
        check_window(b, a, from_b, to_b, mark);
        std::size_t outside_after = 0;
        for (int p = 0; p < 4; ++p) {
            if (p != a && p != b) {
                outside_after += card_.transmit_count(p);
            }
        }
        misrouted_ += outside_after - outside_before;
        return true;
    }

    // Whether voice from `from` with sequence `seq` or later has reached `to`
    // after transmit order `mark`.
    bool reached(int from, int to, std::uint64_t seq, std::uint64_t mark) const {
        const auto log = card_.transmits(to);
        for (auto it = log.rbegin(); it != log.rend() && it->order > mark; ++it) {
            if (it->voice && it->voice->port == from && it->voice->sequence >= seq) {
                return true;
            }
        }
        return false;
    }

    // The records `from` produced with sequences (first, last] and what of
    // them reached `to` after transmit order `mark`.
    void check_window(int from, int to, std::uint64_t first, std::uint64_t last,
                      std::uint64_t mark) {
        std::set<std::uint64_t> seen;
        for (const auto& t : card_.transmits(to)) {
            if (t.order <= mark) {
                continue;
            }
            if (!t.voice || t.voice->port != from) {
                ++misrouted_;
                continue;
            }
            if (!t.voice->intact) {
                ++changed_;
            }
            if (t.voice->sequence > first && t.voice->sequence <= last) {
                seen.insert(t.voice->sequence);
            }
        }
        expected_ += last - first;
        bridged_in_calls_ += seen.size();
        lost_ += (last - first) - seen.size();
    }

    // The thread count once the handler threads that finished have gone.
    int settled_threads() const {
        int threads = read_status().threads;
        for (int i = 0; i < 40 && first_.threads >= 0 && threads > first_.threads; ++i) {
            std::this_thread::sleep_for(50ms);
            threads = read_status().threads;
        }
        return threads;
    }

    int report(const process_status& last, int threads_end, double seconds) {
        std::uint64_t sent = 0;
        std::uint64_t bridged = 0;
        for (int p = 0; p < 4; ++p) {
            sent += card_.state(p).voice_sequence;
            bridged += card_.transmit_count(p);
        }
        const double growth = static_cast<double>(last.rss_kb) / static_cast<double>(first_.rss_kb);
        const unsigned long long total = calls_[0] + calls_[1] + calls_[2];
        std::printf(
            "k716 soak: %.0f s, %llu calls (%llu internal, %llu outgoing, %llu incoming), "
            "%llu failed\n",
            seconds, total, static_cast<unsigned long long>(calls_[0]),
            static_cast<unsigned long long>(calls_[1]), static_cast<unsigned long long>(calls_[2]),
            static_cast<unsigned long long>(failed_calls_));
        std::printf("voice records: sent %llu (all four ports), bridged %llu\n",
                    static_cast<unsigned long long>(sent),
                    static_cast<unsigned long long>(bridged));
        std::printf(
            "while calls talked: produced %llu, bridged %llu, lost %llu, changed %llu, "
            "misrouted %llu\n",
            static_cast<unsigned long long>(expected_),
            static_cast<unsigned long long>(bridged_in_calls_),
            static_cast<unsigned long long>(lost_), static_cast<unsigned long long>(changed_),
            static_cast<unsigned long long>(misrouted_));
        std::printf(
            "memory: VmRSS %.1f MiB after the first calls (%.0f s in), %.1f MiB at the end "
            "(x%.3f); peak VmHWM %.1f MiB\n",
            mib(first_.rss_kb), std::chrono::duration<double>(first_at_ - start_time_).count(),
            mib(last.rss_kb), growth, mib(last.hwm_kb));
        std::printf("VmRSS at each quarter of the run:");
        for (long kb : rss_checkpoints_) {
            std::printf(" %.1f", mib(kb));
        }
        std::printf(" MiB\n");
        const double heap_per_hour = slope(heap_) * 3600.0;
        const double heap_rise = heap_.empty() ? 0.0 : heap_.back().second - heap_.front().second;
        const bool heap_steady_rise = heap_per_hour > 4096.0 && heap_rise > 64.0;
        std::printf(
            "heap in use between calls: %.0f KiB after the first calls, %.0f KiB at the end; "
            "trend %+.0f KiB per hour over %zu calls%s\n",
            heap_.empty() ? 0.0 : heap_.front().second, heap_.empty() ? 0.0 : heap_.back().second,
            heap_per_hour, heap_.size(), heap_steady_rise ? " (a steady rise)" : "");
        std::printf("threads: %d after the first calls, %d at the end\n", first_.threads,
                    threads_end);
        std::printf("program output: %llu lines, %llu errors\n",
                    static_cast<unsigned long long>(output_lines.load()),
                    static_cast<unsigned long long>(error_lines.load()));
        const bool ok = failed_calls_ == 0 && lost_ == 0 && changed_ == 0 && misrouted_ == 0 &&
                        expected_ > 0 && threads_end == first_.threads && growth <= 1.5 &&
                        !heap_steady_rise && error_lines.load() == 0;
        std::printf("%s\n", ok ? "PASS" : "FAIL");
        return ok ? 0 : 1;
    }

    const options opt_;
    test_support::running_switch sw_;
    sim::card& card_;
    const clock_type::time_point start_time_ = clock_type::now();
    std::uint64_t calls_[3] = {0, 0, 0};
    std::uint64_t failed_calls_ = 0;
    std::uint64_t expected_ = 0;
    std::uint64_t bridged_in_calls_ = 0;
    std::uint64_t lost_ = 0;
    std::uint64_t changed_ = 0;
    std::uint64_t misrouted_ = 0;
    process_status first_;  // after the first two calls of each kind
    clock_type::time_point first_at_;
    std::vector<long> rss_checkpoints_;
    std::vector<std::pair<double, double>> heap_;  // (seconds after the first calls, KiB)
};

bool parse(int argc, char** argv, options* o) {
    return test_support::parse_bench_options(argc, argv,
                                             {
                                                 {"--seconds", &o->seconds},
                                                 {"--minutes", &o->seconds, 60},
                                                 {"--talk-ms", &o->talk_ms},
                                                 {"--voice-interval-ms", &o->voice_interval_ms},
                                                 {"--pause-ms", &o->pause_ms},
                                             }) &&
           o->talk_ms > 0;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: k716_soak [--seconds N | --minutes N] [--talk-ms N] "
                     "[--voice-interval-ms N] [--pause-ms N]\n");
        return 2;
    }
    soak s(o);
    if (!s.start()) {
        return 1;
    }
    const int status = s.run();
    s.stop();
    return status;
}
