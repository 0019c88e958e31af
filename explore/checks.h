// What one episode does on the card and how it holds the running switch
// against the model: the actions as the card does them, and the comparisons
// (state and equipment, commands in their order across ports, console lines,
// voice) that episode.cpp makes after each action and at 'q'.
#pragma once

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "explore/actions.h"
#include "explore/model.h"
#include "explore/switch_host.h"

namespace explore {

// A difference found: its kind ("state", "commands", "console", ...) and
// what differs; both empty when none.
struct finding {
    std::string kind;
    std::string text;
};

// Does the action on the card. Returns "" or why it could not be done.
std::string act_on(switch_host& h, const action& a);

// The state and every port's equipment, as the model has them.
finding compare_equipment(switch_host& h, const model& m);

// Every command the card got since the switch started, in the order it got
// them across ports, as the model has them; `when` is said after "received".
finding compare_commands(const std::vector<std::pair<int, std::string>>& got,
                         const std::vector<std::pair<int, std::string>>& want,
                         const std::string& when);

// The console lines against the model's (see compare_console).
finding console_finding(const std::vector<std::string>& lines,
                        const std::vector<std::string>& ordered,
                        const std::vector<std::string>& receive, const std::set<int>& disconnected,
                        const std::string& when);

// Which ports' voice crosses to which, from records made after this point;
// and only voice records cross.
finding compare_voice(switch_host& h, const model& m);

// The FXO ports off-hook on a disconnected line whose receive thread runs:
// those that write line-disconnected lines.
std::set<int> disconnected_lines(const model& m);

// What 's' prints for the state.
std::string state_line(sw s);

// A console line that 'q' writes, and a command that 'q' sends.
bool is_stop_line(const std::string& l);
bool is_stop_command(const std::string& w);

template <class T, class Pred>
std::vector<T> only(const std::vector<T>& v, Pred keep) {
    std::vector<T> out;
    std::copy_if(v.begin(), v.end(), std::back_inserter(out), keep);
    return out;
}

}  // namespace explore
