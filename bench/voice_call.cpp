// One long call through the running switch on the emulated card, with voice
// on all four ports and events all through it, judged by what the ports hear
// (the card's voice ledger): every frame each side of the call says must reach
// the other side once and in order, at a short delay (median 60 ms at most,
// 99th percentile 80 ms, back within a second after any burst, frames
// dropped only in bursts the ledger names), and nothing may reach a port
// outside the call.
//
// FXS0 lifts and dials 9, and talks with the line of FXO0 for the set time.
// Meanwhile, every few seconds in turn: FXS1 is lifted, dials and is
// replaced; FXS0 dials digits through the call and the line's far end dials
// back (each side's hearing is run through a DTMF detector: every digit must
// come through whole, in order); FXO1's line rings and the caller gives up.
// The switch is the real one in this process; the card is on its own clock
// (a voice record per port every 20 ms).
//
//   k716_voice_call [--seconds N] [--pause-ms N] [--lossless-only]
//
// Defaults: 600 s (ten minutes); pause after each command 0 (--pause-ms 1000
// runs the program's own pauses). Prints one line per pair of ports that
// heard each other, the digits sent and heard, the process's memory (the
// card and the switch both live in it) once the call has settled (after its
// first minute, or half of a shorter call) and at its end, and PASS or FAIL
// (status 1). A call's memory must stay flat once settled: the resident size
// at most 1 MiB above its settled size at the end, and no steady rise of the
// heap in use (a line fitted through a sample every two seconds).
// --lossless-only passes whatever the delay did (the figures still show it):
// how short the delay stays depends on how busy the machine is, so the test
// suite's run asks only what does not: nothing lost.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/app.h"
#include "process_memory.h"
#include "sim/card/card.h"
#include "support/bench_options.h"
#include "support/keys_heard.h"
#include "support/running_switch.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using test_support::FXO0;
using test_support::FXO1;
using test_support::FXS0;
using test_support::FXS1;
using test_support::keys_heard;

struct options {
    long seconds = 600;
    long pause_ms = 0;
    bool delay_goals = true;  // the delay must meet its goals
};

void quiet(const char*, std::size_t) {}

bool parse(int argc, char** argv, options* o) {
    return test_support::parse_bench_options(
        argc, argv,
        {
            {"--seconds", &o->seconds, 1, 86400},
            {"--pause-ms", &o->pause_ms, 1, 86400},
            {"--lossless-only", nullptr, 1, 0, &o->delay_goals, false},
        });
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: k716_voice_call [--seconds N] [--pause-ms N] [--lossless-only]\n");
        return 2;
    }
    test_support::running_switch::options so;
    so.command_pause_ms = static_cast<std::uint32_t>(o.pause_ms);
    so.console = quiet;
    test_support::running_switch sw(so);
    std::string error;
    if (!sw.start(&error)) {
        std::fprintf(stderr, "k716_voice_call: the switch did not start: %s\n", error.c_str());
        return 1;
    }
    sim::card& card = sw.card();
    keys_heard at_line(FXO0), at_phone(FXS0);
    sim::card::listener heard;
    heard.frame = [&](const sim::audio::frame_audio& f) {
        at_line.frame(f);
        at_phone.frame(f);
    };
    const int listener = card.listen(std::move(heard));
    bool ok = sw.lift(FXS0) && card.wait_for_tone(FXS0, sim::tone::dial, 30s) &&
              sw.dial(FXS0, "9") &&
              card.wait_until(
                  [&] {
                      return switch_state.load() == SW_ST_FXS_PORT0_TO_FXO_PORT0 &&
                             card.line(FXO0) == sim::line_state::connected;
                  },
                  30s);
    if (!ok) {
        std::fprintf(stderr, "k716_voice_call: the call did not connect\n");
    }
    const std::string keypad = "0123456789*#ABCD";
    std::string sent_line, sent_phone;
    const auto start = clock_type::now();
    const auto end = start + std::chrono::seconds(o.seconds);
    const double settled_after = std::min(60.0, static_cast<double>(o.seconds) / 2);
    long settled_kb = -1;
    std::vector<std::pair<double, double>> heap;  // (seconds, KiB) once settled
    for (int n = 0; ok && clock_type::now() < end; ++n) {
        const double at = std::chrono::duration<double>(clock_type::now() - start).count();
        if (at >= settled_after) {
            if (settled_kb < 0) {
                settled_kb = bench::read_status().rss_kb;
            }
            heap.emplace_back(at, bench::heap_kib());
        }
        switch (n % 4) {
            case 0:
                ok = sw.lift(FXS1) && sw.dial(FXS1, "3") && sw.replace(FXS1);
                break;
            case 1: {
                const std::string d = keypad.substr(static_cast<std::size_t>(n) % 12, 4);
                ok = sw.dial(FXS0, d);
                sent_line += d;
                break;
            }
            case 2: {
                const std::string d = keypad.substr(static_cast<std::size_t>(n) % 13, 3);
                sw.expect_events(2 * d.size());
                ok = card.line_dial(FXO0, d);
                sent_phone += d;
                break;
            }
            default:
                ok = card.line_ring(FXO1) && card.line_abandon(FXO1);
        }
        ok = ok && sw.settle(30s);
        std::this_thread::sleep_until(std::min(end, clock_type::now() + 2s));
    }
    // What was said last has had its time to be heard.
    std::this_thread::sleep_for(500ms);
    const bool still_in_call = switch_state.load() == SW_ST_FXS_PORT0_TO_FXO_PORT0;
    const long end_kb = bench::read_status().rss_kb;
    heap.emplace_back(std::chrono::duration<double>(clock_type::now() - start).count(),
                      bench::heap_kib());
    const auto report = card.voice_report();
    card.unlisten(listener);
    sw.stop();

    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    std::printf("k716 voice call: %.0f s on the line, events all through it\n", seconds);
    int pairs_in_call = 0;
    for (const auto& s : report) {
        std::printf("voice %s\n", sim::audio::describe(s).c_str());
        const bool in_call = (s.from == FXS0 && s.to == FXO0) || (s.from == FXO0 && s.to == FXS0);
        if (!in_call) {
            std::printf("  voice reached a port outside the call\n");
            ok = false;
            continue;
        }
        ++pairs_in_call;
        const bool short_delay = s.delay_median * sim::audio::frame_ms <= 60 &&
                                 s.delay_p99 * sim::audio::frame_ms <= 80 &&
                                 s.longest_recovery_ms <= 1000 &&
                                 (s.dropped_late == 0 || s.bursts > 0);
        if (!short_delay) {
            std::printf(
                "  the delay missed its goals (median 60 ms, p99 80 ms, back within 1 s)\n");
        }
        ok = ok && s.clean() && s.stretches == 1 && (!o.delay_goals || short_delay);
    }
    const std::string heard_line = at_line.keys(), heard_phone = at_phone.keys();
    std::printf(
        "digits: the line heard %zu of %zu sent by the phone%s; the phone heard %zu of %zu "
        "sent by the far end%s\n",
        heard_line.size(), sent_line.size(), heard_line == sent_line ? ", in order" : "",
        heard_phone.size(), sent_phone.size(), heard_phone == sent_phone ? ", in order" : "");
    // Keys missing or out of order: both sides whole, to find where.
    if (heard_line != sent_line) {
        std::printf("  the phone sent \"%s\", the line heard \"%s\"\n", sent_line.c_str(),
                    heard_line.c_str());
    }
    if (heard_phone != sent_phone) {
        std::printf("  the far end sent \"%s\", the phone heard \"%s\"\n", sent_phone.c_str(),
                    heard_phone.c_str());
    }
    const double heap_per_hour = bench::slope(heap) * 3600.0;
    const double heap_rise = heap.back().second - heap.front().second;
    const bool heap_rises = heap_per_hour > 4096.0 && heap_rise > 64.0;
    const bool rss_flat = settled_kb > 0 && end_kb - settled_kb <= 1024;
    std::printf(
        "memory: VmRSS %.1f MiB once settled (%.0f s in), %.1f MiB at the end; heap in use "
        "%.0f KiB then, %.0f KiB at the end, %+.0f KiB an hour over %zu samples%s%s\n",
        bench::mib(settled_kb), settled_after, bench::mib(end_kb), heap.front().second,
        heap.back().second, heap_per_hour, heap.size(), rss_flat ? "" : " (the resident size grew)",
        heap_rises ? " (a steady rise)" : "");
    ok = ok && still_in_call && pairs_in_call == 2 && heard_line == sent_line &&
         heard_phone == sent_phone && rss_flat && !heap_rises;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
