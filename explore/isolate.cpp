// Each episode in a child process of its own: the switch's globals start
// afresh, and a crash, a sanitizer's report (which ends the process) or a
// hang is the episode's divergence instead of the explorer's end. The child
// reports its progress and outcome as lines on a pipe.

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "explore/explorer.h"
#include "support/forked.h"

namespace explore {

namespace {

using namespace std::chrono_literals;

std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescaped(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            out += s[i + 1] == 'n' ? '\n' : s[i + 1];
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The child's side: the episode, its progress and its outcome.
int child_body(const table& t, const episode& e, const options& o, int fd) {
    auto note = [fd](const std::string& line) { test_support::write_report(fd, line + "\n"); };
    outcome r = run_episode_here(t, e, o, note);
    std::ostringstream s;
    for (const auto& [st, ev, port] : r.covered) {
        s << "covered " << st << " " << ev << " " << port << "\n";
    }
    s << "events " << r.events << "\n";
    s << "kind " << escaped(r.kind) << "\n";
    s << "found " << escaped(r.found) << "\n";
    s << "fatal " << escaped(r.fatal) << "\n";
    s << "end\n";
    test_support::write_report(fd, s.str());
    return 0;
}

std::string signal_text(int sig) {
    const char* name = strsignal(sig);
    return "signal " + std::to_string(sig) +
           (name != nullptr ? std::string(" (") + name + ")" : "");
}

}  // namespace

outcome run_episode(const table& t, const episode& e, const options& o) {
    // The child ends an action that hangs itself (20 s) and 'q' (30 s); this
    // is for what it cannot notice.
    const auto limit = 120s + std::chrono::seconds(20) * e.actions.size();
    const test_support::forked_result child =
        test_support::run_forked([&](int fd) { return child_body(t, e, o, fd); },
                                 std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    outcome r;
    if (!child.started) {
        r.fatal = "no child process for the episode";
        return r;
    }
    bool ended = false;
    std::string dir;
    int last_action = -1;
    std::istringstream in(child.report);
    for (std::string line; std::getline(in, line);) {
        const std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "dir") {
            dir = value;
        } else if (key == "action") {
            last_action = std::stoi(value);
            r.ran.push_back(e.actions[static_cast<std::size_t>(last_action)]);
        } else if (key == "covered") {
            std::istringstream v(value);
            int st = 0, ev = 0, port = 0;
            v >> st >> ev >> port;
            r.covered.emplace(st, ev, port);
        } else if (key == "events") {
            r.events = std::stoull(value);
        } else if (key == "kind") {
            r.kind = unescaped(value);
        } else if (key == "found") {
            r.found = unescaped(value);
        } else if (key == "fatal") {
            r.fatal = unescaped(value);
        } else if (key == "end") {
            ended = true;
        }
    }
    if (ended && child.exit_status == 0) {
        return r;
    }
    // The switch's process ended without its outcome: where it was, and how.
    std::string where = last_action < 0
                            ? "before the first action"
                            : "in or after action " + std::to_string(r.ran.size()) + " (" +
                                  statement(e.actions[static_cast<std::size_t>(last_action)]) + ")";
    std::string how;
    if (child.timed_out) {
        r.kind = "hang";
        how = "hung and was killed after " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
              " s";
    } else if (child.signal != 0) {
        r.kind = "crash";
        how = "ended by " + signal_text(child.signal) + " (a report, if any, on standard error)";
    } else if (child.exit_status == 3) {
        r.kind = "hang";
        how = "ended because 'q' did not end";
    } else {
        r.kind = "crash";
        how = "ended with status " + std::to_string(child.exit_status) +
              " (a sanitizer's report, if any, on standard error)";
    }
    r.found = "the switch's process " + how + ", " + where + "\n";
    if (!dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    return r;
}

}  // namespace explore
