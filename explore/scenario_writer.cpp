// A diverging episode as a reproduction for the k716 binary: a dravix-sim
// scenario with the actions, and after each the model's expectations (the
// commands in the order the card must get them, the equipment, the voice),
// then 's' and 'q' and the commands 'q' sends; and, in comment lines, the
// console lines k716 must write. Running it against the real k716 fails where
// the switch and the model part, on the card or on the console.

#include <sstream>

#include "explore/explorer.h"

namespace explore {

namespace {

std::string match_of(const std::string& word) {
    std::string w = word.substr(0, word.find(' '));
    if (w == "offhook" || w == "onhook") {
        return w;
    }
    if (w.rfind("tdm", 0) == 0) {
        return "tdm " + w.substr(3);
    }
    if (w.rfind("mgmt", 0) == 0) {
        return "mgmt " + w.substr(4);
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

std::string scenario_text(const table& t, const episode& e, const std::string& what) {
    const std::vector<action>& actions = e.actions;
    std::ostringstream s;
    s << "# Episode " << e.number << " of a k716-explore run: " << actions.size()
      << " action(s), the command pause " << e.pause_ms << " ms.\n#\n"
      << "# The explorer saw:\n";
    std::istringstream w(what);
    for (std::string line; std::getline(w, line);) {
        s << "#   " << line << "\n";
    }
    if (e.quit_ms >= 0) {
        s << "#\n# There 'q' came " << e.quit_ms
          << " ms after the last action, while the switch may still have been\n"
             "# handling its events; here it comes once the switch is quiet.\n";
    }
    s << "#\n"
         "# After each action come the model's expectations; the first one that does not\n"
         "# hold is the divergence. At \""
      << quit_marker
      << "\" press 's' and 'q'; the\n"
         "# commands of 'q' follow. The \"#>\" lines at the end are what k716 writes once\n"
         "# it runs, in order (its prompts and line-disconnected lines aside), and the\n"
         "# \"#~\" lines what its receive threads write, anywhere among them. Against the\n"
         "# real program, both checked:\n"
         "#   k716-explore --check THIS_FILE [--k716 PATH] [--dravix-sim PATH]\n"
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
        if (was_bridged && !bridged && !last) {
            // A record the bridge took before it ended may wait for its
            // target's connection until the handler's commands and their
            // pauses are done: it crosses before the next action, whose
            // "expect no voice" it is not.
            s << "wait " << 1000 * (m.sent.size() - sent_before) + 500
              << "ms   # a record taken before the bridge ended crosses\n";
        }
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
    // 's' and 'q': the state line, then every port stopped and closed.
    const std::size_t lines_before_quit = m.console.size();
    const std::size_t sent_before_quit = m.sent.size();
    const sw state_at_quit = m.state;
    m.quit();
    s << "\nsay \"" << quit_marker << "\"\n";
    for (std::size_t k = sent_before_quit; k < m.sent.size(); ++k) {
        s << "expect command IF" << m.sent[k].first << " " << match_of(m.sent[k].second)
          << " within 30s\n";
    }
    for (int p : {FXO0, FXS0, FXO1, FXS1}) {
        s << "expect connections IF" << p << " 0 within 30s\n";
    }
    s << "\n";
    for (std::size_t k = 0; k < m.console.size(); ++k) {
        if (k == lines_before_quit) {
            s << "#> Current Switch State: " << program_state_name(state_at_quit) << " ("
              << static_cast<int>(state_at_quit) << ")\n";
        }
        s << "#> " << m.console[k] << "\n";
    }
    for (const std::string& l : m.rx_console) {
        s << "#~ " << l << "\n";
    }
    return s.str();
}

}  // namespace explore
