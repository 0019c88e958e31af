// The (state, event, port) combinations the model can reach: a breadth-first
// walk over the model's states under every action the explorer can draw.

#include <deque>
#include <map>
#include <set>
#include <string>

#include "explore/explorer.h"

namespace explore {

namespace {

// What decides which events come next and how the switch takes them; tones,
// voice and the command logs don't.
std::string key(const model& m) {
    std::string k;
    k += static_cast<char>('0' + static_cast<int>(m.state));
    for (int h : m.hook_state) {
        k += static_cast<char>('0' + h);
    }
    for (const port_model& p : m.ports) {
        k += static_cast<char>('0' + p.ringing);
        k += static_cast<char>('0' + p.off_hook);
        k += static_cast<char>('0' + static_cast<int>(p.ln));
        k += static_cast<char>('0' + p.ring_phase_on);
        k += static_cast<char>('0' + static_cast<int>(p.pending));
    }
    return k;
}

}  // namespace

std::set<combination> reachable(const table& t, bool faults) {
    std::vector<action> moves;
    for (int p = 0; p < port_count; ++p) {
        for (act a : {act::lift, act::replace, act::ring, act::ring_pause, act::ring_resume,
                      act::abandon, act::hang_up}) {
            moves.push_back({a, p});
        }
        for (char d : {'3', '9', '5'}) {
            moves.push_back({act::dial, p, d});
            moves.push_back({act::far_dial, p, d});
        }
        if (faults) {
            // A command taken by a fault leaves the equipment as it was; the
            // other command faults do the same to the model's equipment.
            moves.push_back({act::fault_rc, p});
        }
    }
    std::set<combination> found;
    std::set<std::string> seen;
    std::deque<model> todo;
    model start(t);
    seen.insert(key(start));
    todo.push_back(start);
    while (!todo.empty()) {
        model m = std::move(todo.front());
        todo.pop_front();
        for (const action& a : moves) {
            if (!applicable(m, a)) {
                continue;
            }
            model next = m;
            next.sent.clear();
            for (auto& p : next.ports) {
                p.commands.clear();
            }
            for (const event& e : world_events(next, a)) {
                found.emplace(static_cast<int>(next.state), static_cast<int>(e.kind), e.port);
                next.handle(e);
            }
            if (seen.insert(key(next)).second) {
                todo.push_back(std::move(next));
            }
        }
    }
    return found;
}

}  // namespace explore
