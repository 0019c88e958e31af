// The (state, event, port) combinations the model can reach: a breadth-first
// walk over the model's states under every action the explorer can draw; and
// the shortest way from where an episode stands to combinations it has not
// reached yet.

#include <deque>
#include <map>
#include <set>
#include <string>

#include "explore/explorer.h"

namespace explore {

namespace {

// What decides which events come next and how the switch takes them; tones,
// voice and the logs don't.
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
        k += static_cast<char>('0' + p.rx_alive + 2 * p.mgmt_alive);
    }
    return k;
}

// The moves of the walks: every action that changes what comes next, with
// the digits that matter and one that does not.
std::vector<action> moves(bool faults) {
    std::vector<action> out;
    for (int p = 0; p < port_count; ++p) {
        for (act a : {act::lift, act::replace, act::ring, act::ring_pause, act::ring_resume,
                      act::abandon, act::hang_up}) {
            out.push_back({a, p});
        }
        for (char d : {'3', '9', '5'}) {
            out.push_back({act::dial, p, d});
            out.push_back({act::far_dial, p, d});
        }
        if (faults) {
            // A command taken by a fault leaves the equipment as it was; the
            // other command faults do the same to the model's equipment.
            out.push_back({act::fault_rc, p});
        }
    }
    return out;
}

// A model with its logs emptied: only its state matters to the walks.
model bare(model m) {
    m.sent.clear();
    m.console.clear();
    m.rx_console.clear();
    for (port_model& p : m.ports) {
        p.commands.clear();
    }
    return m;
}

}  // namespace

std::set<combination> reachable(const table& t, bool faults) {
    const std::vector<action> all = moves(faults);
    std::set<combination> found;
    std::set<std::string> seen;
    std::deque<model> todo;
    model start(t);
    seen.insert(key(start));
    todo.push_back(start);
    while (!todo.empty()) {
        model m = std::move(todo.front());
        todo.pop_front();
        for (const action& a : all) {
            if (!applicable(m, a)) {
                continue;
            }
            model next = m;
            for (const event& e : world_events(next, a)) {
                found.emplace(static_cast<int>(next.state), static_cast<int>(e.kind), e.port);
                next.handle(e);
            }
            next = bare(std::move(next));
            if (seen.insert(key(next)).second) {
                todo.push_back(std::move(next));
            }
        }
    }
    return found;
}

std::vector<action> path_to_any(const model& m, const std::set<combination>& targets, bool faults) {
    // Plain actions first; faults only where they alone lead there.
    for (bool with_faults : {false, true}) {
        if (with_faults && !faults) {
            break;
        }
        const std::vector<action> all = moves(with_faults);
        struct node {
            model m;
            int parent;
            action via;
        };
        std::vector<node> nodes;
        std::set<std::string> seen;
        nodes.push_back({bare(m), -1, {act::wait}});
        seen.insert(key(nodes.front().m));
        constexpr std::size_t node_limit = 20000;
        for (std::size_t i = 0; i < nodes.size() && nodes.size() < node_limit; ++i) {
            for (const action& a : all) {
                if (!applicable(nodes[i].m, a)) {
                    continue;
                }
                model next = nodes[i].m;
                bool hit = false;
                for (const event& e : world_events(next, a)) {
                    if (!next.ports[static_cast<std::size_t>(e.port)].rx_alive) {
                        continue;
                    }
                    hit = hit || targets.count({static_cast<int>(next.state),
                                                static_cast<int>(e.kind), e.port}) > 0;
                    next.handle(e);
                }
                if (hit) {
                    std::vector<action> path{a};
                    for (int at = static_cast<int>(i);
                         nodes[static_cast<std::size_t>(at)].parent >= 0;
                         at = nodes[static_cast<std::size_t>(at)].parent) {
                        path.insert(path.begin(), nodes[static_cast<std::size_t>(at)].via);
                    }
                    return path;
                }
                next = bare(std::move(next));
                if (seen.insert(key(next)).second) {
                    nodes.push_back({std::move(next), static_cast<int>(i), a});
                }
            }
        }
    }
    return {};
}

}  // namespace explore
