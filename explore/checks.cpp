// The comparisons of the running switch with the model.

#include <array>
#include <chrono>
#include <cstdint>
#include <sstream>

#include "explore/checks.h"
#include "explore/console.h"

namespace explore {

namespace {

using namespace std::chrono_literals;

// The index is not checked: port must be 0 to 3.
std::string port_text(int port) {
    static const char* const names[] = {"FXS0 (IF0)", "FXS1 (IF1)", "FXO0 (IF2)", "FXO1 (IF3)"};
    return names[port];
}

std::string join(const std::vector<std::string>& words) {
    std::string s = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        s += (i ? ", " : "") + words[i];
    }
    return s + "]";
}

// Picks one port's commands and keeps their order, so two ports' interleaving has no effect on the
// result.
std::vector<std::string> port_words(const std::vector<std::pair<int, std::string>>& sent,
                                    int port) {
    std::vector<std::string> out;
    for (const auto& [p, w] : sent) {
        if (p == port) {
            out.push_back(w);
        }
    }
    return out;
}

std::vector<std::string> global_words(const std::vector<std::pair<int, std::string>>& sent) {
    std::vector<std::string> out;
    for (const auto& [p, w] : sent) {
        out.push_back("IF" + std::to_string(p) + " " + w);
    }
    return out;
}

// Converts by number, not by name, so both enums must give each tone the same value; reordering
// one of them would make equal tones compare as different. sim_line relies on the same for line
// states.
sim::tone sim_tone(tone t) {
    return static_cast<sim::tone>(static_cast<int>(t));
}

sim::line_state sim_line(line l) {
    return static_cast<sim::line_state>(static_cast<int>(l));
}

}  // namespace

// The state and every port's equipment, as the model has them.
finding compare_equipment(switch_host& h, const model& m) {
    // A wrong state is reported alone, without looking at the ports.
    if (h.state() != static_cast<int>(m.state)) {
        return {"state", "switch state " + std::to_string(h.state()) + ", model " +
                             std::to_string(static_cast<int>(m.state)) + " (" +
                             state_name(m.state) + ")\n"};
    }
    std::ostringstream d;
    for (int p = 0; p < port_count; ++p) {
        const port_model& want = m.ports[static_cast<std::size_t>(p)];
        // One reading per port serves all the checks below, so they judge the same moment even
        // while the switch is running.
        const sim::port_state got = h.card().state(p);
        if (got.playing != sim_tone(want.playing)) {
            d << port_text(p) << " plays " << sim::tone_word(static_cast<int>(got.playing))
              << ", model " << tone_name(want.playing) << "\n";
        }
        // Ringing is compared on FXS ports only, and the line state further down on FXO ports
        // only; tone and hook are compared on all.
        if (is_fxs(p) && got.ringing != want.ringing) {
            d << port_text(p) << (got.ringing ? " rings" : " does not ring") << ", model "
              << (want.ringing ? "rings" : "silent") << "\n";
        }
        if (got.off_hook != want.off_hook) {
            d << port_text(p) << (got.off_hook ? " off-hook" : " on-hook") << ", model "
              << (want.off_hook ? "off-hook" : "on-hook") << "\n";
        }
        if (!is_fxs(p) && got.line != sim_line(want.ln)) {
            d << port_text(p) << " line " << sim::line_name(got.line) << ", model "
              << line_name(want.ln) << "\n";
        }
    }
    // The kind is empty exactly when the text is, which is how a finding says that nothing
    // differs.
    return {d.str().empty() ? "" : "equipment", d.str()};
}

// Every command the card got since the switch started, in the order it got
// them across ports, as the model has them.
finding compare_commands(const std::vector<std::pair<int, std::string>>& got,
                         const std::vector<std::pair<int, std::string>>& want,
                         const std::string& when) {
    if (got == want) {
        return {};
    }
    std::ostringstream d;
    for (int p = 0; p < port_count; ++p) {
        // Ports are compared one by one first, so a lost or extra command is reported against its
        // own port. Only when each port's own list agrees can the difference lie in the order
        // across ports.
        const auto g = port_words(got, p), w = port_words(want, p);
        if (g != w) {
            d << port_text(p) << " received " << join(g) << when << "\n   model " << join(w)
              << "\n";
        }
    }
    if (!d.str().empty()) {
        return {"commands", d.str()};
    }
    // From a little before the first difference.
    std::size_t first = 0;
    // Needs no bounds check: the lists differ, yet each port's share is equal, so both have the
    // same length and some index must differ. Dropping the per-port check above would let this run
    // past the end.
    while (got[first] == want[first]) {
        ++first;
    }
    // Shows two commands of context: a first difference at 5 starts the text at 3, marked with
    // "... ". The test also keeps the unsigned subtraction from wrapping when the difference is at
    // 0 or 1.
    const std::size_t from = first > 2 ? first - 2 : 0;
    auto tail = [&](const std::vector<std::pair<int, std::string>>& sent) {
        std::vector<std::pair<int, std::string>> rest(sent.begin() + static_cast<long>(from),
                                                      sent.end());
        return (from > 0 ? "... " : "") + join(global_words(rest));
    };
    return {"command order", "the ports received their commands in another order across ports" +
                                 when + ":\n   card  " + tail(got) + "\n   model " + tail(want) +
                                 "\n"};
}

// Puts the result of compare_console into a finding, with `when` telling at which point of the
// episode the lines were taken.
finding console_finding(const std::vector<std::string>& lines,
                        const std::vector<std::string>& ordered,
                        const std::vector<std::string>& receive, const std::set<int>& disconnected,
                        const std::string& when) {
    const std::string d = compare_console(lines, ordered, receive, disconnected);
    return {d.empty() ? "" : "console", d.empty() ? "" : "console" + when + ": " + d + "\n"};
}

std::set<int> disconnected_lines(const model& m) {
    std::set<int> out;
    for (int p : {FXO0, FXO1}) {
        const port_model& pm = m.ports[static_cast<std::size_t>(p)];
        if (pm.off_hook && pm.ln == line::disconnected && pm.rx_alive) {
            out.insert(p);
        }
    }
    return out;
}

std::string state_line(sw s) {
    return std::string("Current Switch State: ") + program_state_name(s) + " (" +
           std::to_string(static_cast<int>(s)) + ")";
}

// Which ports' voice crosses to which, from records made after this point;
// and only voice records cross.
finding compare_voice(switch_host& h, const model& m) {
    sim::card& c = h.card();
    std::array<std::uint64_t, port_count> from{};
    for (int p = 0; p < port_count; ++p) {
        // The newest voice record each port had made when the check began; together with `after`
        // it separates old traffic from new.
        from[static_cast<std::size_t>(p)] = c.state(p).voice_sequence;
    }
    const std::uint64_t after = c.last_transmit_order();
    const auto want = m.voice_pairs();
    std::string other;
    // Runs again at each poll and rebuilds the pairs from the whole transmit list. `other` lives
    // outside it, so a wrong record seen in one poll is still reported at the end.
    auto crossed = [&] {
        std::set<std::pair<int, int>> seen;
        for (int to = 0; to < port_count; ++to) {
            for (const auto& t : c.transmits(to)) {
                if (t.order <= after) {
                    continue;
                }
                // A record without voice is accepted only with status 10.
                if (!t.voice && t.status != 10) {
                    other = "a record of status " + std::to_string(t.status) + " went to IF" +
                            std::to_string(to) + "\n";
                }
                // A new transmit may still carry an old record, made under the bridge that was
                // there before. If port 1 stood at 70, record 70 sent late is ignored and record
                // 71 counts as a crossing.
                if (t.voice && t.voice->sequence > from[t.voice->port]) {
                    seen.emplace(t.voice->port, to);
                }
            }
        }
        return seen;
    };
    // Every port that gives voice has had two records through its receive
    // thread, and every pair the model bridges has carried one.
    c.wait_until(
        [&] {
            // Starting from 70, the port must reach 73. This holds even when the model bridges
            // nothing, which gives an unwanted crossing time to show. Ports that give no voice are
            // skipped, or the wait would always run to its limit.
            for (int p = 0; p < port_count; ++p) {
                if (m.produces_voice(p) && c.state(p).voice_sequence < from[p] + 3) {
                    return false;
                }
            }
            auto seen = crossed();
            for (const auto& w : want) {
                if (!seen.count(w)) {
                    return false;
                }
            }
            return true;
        },
        3s);
    // The result of the wait is not looked at: after a timeout, a pair that never carried voice is
    // simply absent here and is reported as a difference. Extra pairs fail the comparison too.
    auto seen = crossed();
    std::set<std::pair<int, int>> expected(want.begin(), want.end());
    if (seen == expected && other.empty()) {
        return {};
    }
    auto text = [](const std::set<std::pair<int, int>>& s) {
        std::string t = "{";
        for (const auto& [a, b] : s) {
            t += " IF" + std::to_string(a) + "->IF" + std::to_string(b);
        }
        return t + " }";
    };
    return {"voice", other + "voice crosses " + text(seen) + ", model " + text(expected) + "\n"};
}

// Matches on text alone. 22 is the length of ": RxThreadFunc() - end", and the size must exceed
// it, so a port name has to come first. That line also counts as a receive line in
// is_receive_line, since a thread can end before 'q' as well.
bool is_stop_line(const std::string& l) {
    auto starts = [&](const char* head) { return l.rfind(head, 0) == 0; };
    return l == "Stopping." || l == "main::cleanup::" || l == "velkor_interface::cleanup()" ||
           starts("There are ") || starts("Closing h") ||
           l == "Error:Error: command GET_OPEN_HANDLES_COUNTER failed!" ||
           (l.size() > 22 && l.compare(l.size() - 22, 22, ": RxThreadFunc() - end") == 0);
}

// Only the word before the first space is compared, so arguments don't matter; a command without a
// space is taken whole.
bool is_stop_command(const std::string& w) {
    const std::string word = w.substr(0, w.find(' '));
    return word == "tdm27" || word == "tdm25" || word == "tdm31" || word == "tdm29" ||
           word == "mgmt11";
}

}  // namespace explore
