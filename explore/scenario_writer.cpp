// A diverging action sequence as a dravix-sim scenario: the actions, and after
// each the model's expectations (the commands in the order the card must get
// them, the equipment, the voice), so that running it against the real k716
// fails where the switch and the model part.

#include <sstream>

#include "explore/explorer.h"

namespace explore {

namespace {

std::string match_of(const std::string& word) {
    std::string w = word.substr(0, word.find(' '));
    if (w == "offhook" || w == "onhook") {
        return w;
    }
    const char sign = w.back();
    w.pop_back();
    const std::string start = sign == '+' ? "start" : "stop";
    if (w == "ring") {
        return "ring " + start;
    }
    return "tone " + start + " " + w;
}

struct view {
    tone playing;
    bool ringing, off_hook;
    line ln;
    bool operator==(const view&) const = default;
};

view view_of(const port_model& p) {
    return {p.playing, p.ringing, p.off_hook, p.ln};
}

}  // namespace

std::string scenario_text(const table& t, const std::vector<action>& actions, std::uint64_t seed,
                          const std::string& what) {
    std::ostringstream s;
    s << "# Found by k716-explore (episode seed " << seed << "), shrunk to " << actions.size()
      << " action(s).\n#\n# The explorer saw:\n";
    std::istringstream w(what);
    for (std::string line; std::getline(w, line);) {
        s << "#   " << line << "\n";
    }
    s << "#\n"
         "# After each action come the model's expectations; the first one that does not\n"
         "# hold is the divergence. Against the real program (keep its input open):\n"
         "#   dravix-sim --dir DIR --script THIS_FILE &\n"
         "#   sleep 3600 | DRAVIX_DEVICE_DIR=DIR k716\n"
         "\n"
         "ring-cadence 3600s 3600s   # every ring event comes from the script\n"
         "expect command IF1 tdm 30 anywhere within 30s   # FXS1's last enable\n"
         "expect command IF3 tdm 28 anywhere within 30s   # FXO1's enable\n";
    model m(t);
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const action& a = actions[i];
        const bool last = i + 1 == actions.size();
        if (!applicable(m, a)) {
            continue;
        }
        std::array<view, port_count> before;
        for (int p = 0; p < port_count; ++p) {
            before[static_cast<std::size_t>(p)] = view_of(m.ports[static_cast<std::size_t>(p)]);
        }
        const sw state_before = m.state;
        const std::size_t sent_before = m.sent.size();
        s << "\n" << statement(a) << "\n";
        bool any_event = false;
        for (const event& e : world_events(m, a)) {
            if (m.ports[static_cast<std::size_t>(e.port)].rx_alive) {
                any_event = true;
                m.handle(e);
            }
        }
        for (std::size_t k = sent_before; k < m.sent.size(); ++k) {
            s << "expect command IF" << m.sent[k].first << " " << match_of(m.sent[k].second)
              << " within 10s\n";
        }
        if (last) {
            // Nothing more: the switch is done with the action (the pause
            // after its last command included) and sent nothing else.
            const char* window = "3s";
            for (int p = 0; p < port_count; ++p) {
                for (const char* code : {"9", "10"}) {
                    s << "expect no command IF" << p << " mgmt " << code << " for " << window
                      << "\n";
                    window = "1ms";
                }
            }
        } else if (any_event && m.sent.size() == sent_before) {
            s << "wait 1500ms   # the program hands the event(s) off\n";
        }
        if (a.what == act::rx_fail || a.what == act::rx_drop || a.what == act::drop_all) {
            s << "wait 500ms   # the next receive fails\n";
        }
        for (int p = 0; p < port_count; ++p) {
            const port_model& pm = m.ports[static_cast<std::size_t>(p)];
            if (!last && view_of(pm) == before[static_cast<std::size_t>(p)]) {
                continue;
            }
            const std::string n = "IF" + std::to_string(p);
            s << "expect tone " << n << " " << tone_name(pm.playing) << " within 5s\n";
            if (is_fxs(p)) {
                s << "expect ringing " << n << (pm.ringing ? " yes" : " no") << " within 5s\n";
            } else {
                s << "expect line " << n << " " << line_name(pm.ln) << " within 5s\n";
            }
            s << "expect hook " << n << (pm.off_hook ? " off" : " on") << " within 5s\n";
        }
        const bool bridged = m.state == sw::connected || m.state == sw::on_line;
        const bool was_bridged = state_before == sw::connected || state_before == sw::on_line;
        if (bridged && (last || m.state != state_before)) {
            for (const auto& [from, to] : m.voice_pairs()) {
                s << "expect voice IF" << from << " -> IF" << to << " count 5 within 10s\n";
            }
        }
        if (last && !bridged && !was_bridged) {
            for (const auto& [from, to] :
                 {std::pair{0, 1}, std::pair{1, 0}, std::pair{0, 2}, std::pair{2, 0}}) {
                s << "expect no voice IF" << from << " -> IF" << to << " for 1s\n";
            }
        }
    }
    return s.str();
}

}  // namespace explore
