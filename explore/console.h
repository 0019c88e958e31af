// The program's console output as the explorer compares it with the model's
// lines: the same for the switch running in the explorer and for the k716
// binary of a reproduction.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace explore {

// Raw console text as lines: "Stopping." with its dots is a line of its own
// ("Stopping.", however many dots, and wherever other threads' lines fell
// among the dots); empty lines and the console loop's prompts are left out.
std::vector<std::string> console_split(const std::string& text);

// A line a receive thread writes on its own time (a failing receive, its end,
// a record of another status), and so in no fixed place among the event
// handlers' lines.
bool is_receive_line(const std::string& line);
// "\\.\DRAVIX1_IFn: VELKOR_STATUS_LINE_DISCONNECTED": written for every such
// record, so their number depends on time. The port, or -1.
int disconnected_port(const std::string& line);

// Lines in order: "" when `got` is `want`, else what differs first ("missing
// line 'X'", "unexpected line 'X'", "line 'X' where the model has 'Y'").
std::string compare_in_order(const std::vector<std::string>& got,
                             const std::vector<std::string>& want);
// The same lines in any order: "" or the unexpected and missing ones.
std::string compare_as_sets(std::vector<std::string> got, std::vector<std::string> want);

// What the program wrote against what it should have: the receive threads'
// `receive` lines anywhere, the other lines as `ordered`; line-disconnected
// lines only from the ports in `disconnected`, as many as there are. "" or
// the first difference.
std::string compare_console(const std::vector<std::string>& lines,
                            const std::vector<std::string>& ordered,
                            const std::vector<std::string>& receive,
                            const std::set<int>& disconnected);

}  // namespace explore
