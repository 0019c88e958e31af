// A reproduction run against the k716 binary on dravix-sim (the end-to-end
// harness): its scenario must pass, k716 must end with status 0, and k716's
// console must be the "#>" lines in order, with the "#~" lines anywhere.

#include <sstream>

#include "explore/console.h"
#include "explore/explorer.h"
#include "support/duet.h"

namespace explore {

std::string check_reproduction(const std::string& text, const std::string& k716,
                               const std::string& dravix_sim) {
    std::vector<std::string> ordered, receive;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#> ", 0) == 0) {
            ordered.push_back(line.substr(3));
        } else if (line.rfind("#~ ", 0) == 0) {
            receive.push_back(line.substr(3));
        }
    }
    if (ordered.empty()) {
        return "not a reproduction: no \"#>\" lines";
    }
    test_support::duet_options d;
    d.script = text;
    d.timeout = std::chrono::seconds(300);
    d.steps.push_back({test_support::side::emulator, std::string(quit_marker) + "\n", "sq"});
    const test_support::duet_result r = test_support::run_duet(k716, dravix_sim, d);
    if (!r.failure.empty()) {
        return "the run failed: " + r.failure + "\n" + r.report();
    }
    const std::string& timeline = r.emulator.output;
    if (r.emulator.exit_status != 0 || timeline.find("\nPASS: ") == std::string::npos) {
        const std::size_t fail = timeline.find("\nFAIL: ");
        return "the scenario failed" +
               (fail == std::string::npos
                    ? std::string()
                    : ": " + timeline.substr(fail + 1, timeline.find('\n', fail + 1) - fail - 1)) +
               "\n" + r.report();
    }
    if (r.program.exit_status != 0) {
        return "k716 ended with status " + std::to_string(r.program.exit_status) + "\n" +
               r.report();
    }
    // Once the switch runs: after discovery, its receive threads' start lines aside.
    const std::string running = "main::init:: init_status: 0\n";
    const std::size_t at = r.program.output.find(running);
    if (at == std::string::npos) {
        return "k716 did not start its switch\n" + r.report();
    }
    std::vector<std::string> lines;
    for (const std::string& l : console_split(r.program.output.substr(at + running.size()))) {
        if (l.size() < 24 || l.compare(l.size() - 24, 24, ": RxThreadFunc() - start") != 0) {
            lines.push_back(l);
        }
    }
    const std::string d2 = compare_console(lines, ordered, receive, {2, 3});
    return d2.empty() ? "" : "k716's console: " + d2 + "\n" + r.report();
}

}  // namespace explore
