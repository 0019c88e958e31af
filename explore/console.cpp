/*
 * Turns raw console text into lines and checks them against expected ones, allowing for threads
 * that write at unpredictable moments. console_split does the cutting; compare_console then sets
 * aside the line-disconnected lines, strikes off the receive threads' lines wherever they stand,
 * and leaves the remainder to compare_in_order. compare_as_sets ignores order altogether and lists
 * every difference, where the others stop at the first. In all the comparisons an empty string
 * means a match, and nothing is kept between calls.
 */
#include "explore/console.h"

#include <algorithm>

namespace explore {

namespace {

const std::string stopping = "Stopping.";

std::string quoted(const std::string& line) {
    return "'" + line + "'";
}

}  // namespace

// "Stopping....\n..foo\n" gives "Stopping." and "foo": the dots after the word gather in a line
// that strips down to nothing, and those before foo are removed. Any line loses its leading dots
// this way, so an expected line must not begin with one.
std::vector<std::string> console_split(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    auto end_line = [&] {
        // A dot of stop()'s wait can fall at the start of another thread's line.
        std::size_t dots = 0;
        while (dots < line.size() && line[dots] == '.') {
            ++dots;
        }
        line.erase(0, dots);
        if (!line.empty() && line != "Press 'q' to quit the program." &&
            line != "Press 's' to read switch state.") {
            lines.push_back(line);
        }
        line.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Looked for at every position, not just at a line's start: text already gathered from
        // another thread is ended as a line of its own first.
        if (text.compare(i, stopping.size(), stopping) == 0) {
            end_line();
            lines.push_back(stopping);
            // One less than the length, because the loop's own increment adds the last step.
            i += stopping.size() - 1;
            continue;
        }
        if (text[i] == '\n') {
            end_line();
        } else {
            line += text[i];
        }
    }
    // Keeps a last line that has no newline yet.
    end_line();
    return lines;
}

bool is_receive_line(const std::string& line) {
    auto ends_with = [&](const std::string& tail) {
        return line.size() >= tail.size() &&
               line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    return line == "Error:receive() failed!! Check messages log." ||
           line == "Error:Received data longer than buffer passed to API." ||
           ends_with(": RxThreadFunc() - end") ||
           line.find(": Rx: Unknown Operation Status: ") != std::string::npos;
}

int disconnected_port(const std::string& line) {
    const std::string head = "\\\\.\\DRAVIX1_IF";
    const std::string tail = ": VELKOR_STATUS_LINE_DISCONNECTED";
    // The length is checked first, which leaves room for exactly one character as the port and
    // keeps both compares within the string. "IF2" gives 2; "IF12" is too long and gives -1.
    if (line.size() != head.size() + 1 + tail.size() || line.compare(0, head.size(), head) != 0 ||
        line.compare(head.size() + 1, tail.size(), tail) != 0) {
        return -1;
    }
    const char n = line[head.size()];
    return n >= '0' && n <= '3' ? n - '0' : -1;
}

std::string compare_in_order(const std::vector<std::string>& got,
                             const std::vector<std::string>& want) {
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) {
        ++i;
    }
    if (i == got.size() && i == want.size()) {
        return "";
    }
    if (i == got.size()) {
        return "missing line " + quoted(want[i]);
    }
    if (i == want.size()) {
        return "unexpected line " + quoted(got[i]);
    }
    // Looks ahead to tell an insertion from a loss. With got a, x, b and wanted a, b, x is never
    // wanted later but b still comes, so x is unexpected. If both or neither turn up later, the
    // lines were swapped or replaced and the neutral wording is used.
    const bool wanted_later =
        std::find(want.begin() + static_cast<long>(i) + 1, want.end(), got[i]) != want.end();
    const bool got_later =
        std::find(got.begin() + static_cast<long>(i) + 1, got.end(), want[i]) != got.end();
    if (got_later && !wanted_later) {
        return "unexpected line " + quoted(got[i]) + " before " + quoted(want[i]);
    }
    if (wanted_later && !got_later) {
        return "missing line " + quoted(want[i]) + " before " + quoted(got[i]);
    }
    return "line " + quoted(got[i]) + " where the model has " + quoted(want[i]);
}

// Takes copies because it sorts them. Duplicates count: two of a line against one wanted leaves
// one unexpected.
std::string compare_as_sets(std::vector<std::string> got, std::vector<std::string> want) {
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    std::vector<std::string> extra, missing;
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                        std::back_inserter(extra));
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                        std::back_inserter(missing));
    std::string d;
    for (const auto& l : extra) {
        d += (d.empty() ? "" : "; ") + std::string("unexpected line ") + quoted(l);
    }
    for (const auto& l : missing) {
        d += (d.empty() ? "" : "; ") + std::string("missing line ") + quoted(l);
    }
    return d;
}

std::string compare_console(const std::vector<std::string>& lines,
                            const std::vector<std::string>& ordered,
                            const std::vector<std::string>& receive,
                            const std::set<int>& disconnected) {
    std::vector<std::string> rest;
    for (const std::string& l : lines) {
        const int p = disconnected_port(l);
        if (p < 0) {
            rest.push_back(l);
        } else if (!disconnected.count(p)) {
            // From a listed port these lines are dropped uncounted, so none at all is accepted
            // too.
            return "unexpected line " + quoted(l);
        }
    }
    for (const std::string& l : receive) {
        auto at = std::find(rest.begin(), rest.end(), l);
        if (at == rest.end()) {
            return "missing line " + quoted(l);
        }
        // Removes one occurrence per expected line, so two equal expected lines need two written.
        // A surplus one stays in the rest and fails the ordered comparison.
        rest.erase(at);
    }
    return compare_in_order(rest, ordered);
}

}  // namespace explore
