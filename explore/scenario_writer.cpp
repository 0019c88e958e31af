// A diverging episode as a reproduction for the k716 binary: a dravix-sim
// scenario with the actions, and after each the model's expectations (the
// commands in the order the card must get them, the equipment, the voice),
// then 's' and 'q' and the commands 'q' sends; and, in comment lines, the
// console lines k716 must write. Running it against the real k716 fails where
// the switch and the model part, on the card or on the console. The steps
// are built as statements and written by the scenario language's writer.

#include <sstream>

#include "explore/explorer.h"
#include "sim/scenario/writer.h"

namespace explore {

namespace {

namespace sc = sim::scenario;

// A command the model sent ("tdm30", "mgmt9", "offhook", "dial+", "ring-")
// as a command the card must get.
sim::command_match match_of(const std::string& word) {
    using what = sim::command_match::what;
    sim::command_match m;
    std::string w = word.substr(0, word.find(' '));
    if (w == "offhook" || w == "onhook") {
        m.w = what::tdm;
        m.code = w == "offhook" ? sim::tdm::off_hook : sim::tdm::on_hook;
        return m;
    }
    if (w.rfind("tdm", 0) == 0) {
        m.w = what::tdm;
        m.code = static_cast<std::uint32_t>(std::stoul(w.substr(3)));
        return m;
    }
    if (w.rfind("mgmt", 0) == 0) {
        m.code = static_cast<std::uint32_t>(std::stoul(w.substr(4)));
        return m;
    }
    m.start = w.back() == '+';
    w.pop_back();
    if (w == "ring") {
        m.w = what::ring;
        return m;
    }
    m.w = what::tone;
    const std::pair<const char*, sim::tone> tones[] = {{"dial", sim::tone::dial},
                                                       {"busy", sim::tone::busy},
                                                       {"ringback", sim::tone::ringback},
                                                       {"congestion", sim::tone::congestion}};
    for (const auto& [name, t] : tones) {
        if (w == name) {
            m.t = t;
        }
    }
    return m;
}

sc::expect_command expect_sent(const std::pair<int, std::string>& sent, std::uint64_t within_ms) {
    sc::expect_command e;
    e.port = sent.first;
    e.match = match_of(sent.second);
    e.within_ms = within_ms;
    return e;
}

sc::expect_no_command expect_no_mgmt(int port, std::uint32_t code, std::uint64_t for_ms) {
    sc::expect_no_command e;
    e.port = port;
    e.match.code = code;
    e.for_ms = for_ms;
    return e;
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

// What the model says a port's equipment shows: its tone, its ringing (a
// phone) or its line (a line), and its hook.
void expect_equipment(std::ostringstream& s, int p, const port_model& pm) {
    sc::expect_tone t;
    t.port = p;
    t.t = static_cast<sim::tone>(static_cast<int>(pm.playing));
    s << sc::to_text(t) << "\n";
    if (is_fxs(p)) {
        sc::expect_ringing r;
        r.port = p;
        r.ringing = pm.ringing;
        s << sc::to_text(r) << "\n";
    } else {
        sc::expect_line l;
        l.port = p;
        l.state = static_cast<sim::line_state>(static_cast<int>(pm.ln));
        s << sc::to_text(l) << "\n";
    }
    sc::expect_hook h;
    h.port = p;
    h.off_hook = pm.off_hook;
    s << sc::to_text(h) << "\n";
}

void write_header(std::ostringstream& s, const episode& e, const std::string& what) {
    s << "# Episode " << e.number << " of a k716-explore run: " << e.actions.size()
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
         "\n";
    sc::expect_command fxs1, fxo1;
    fxs1.port = FXS1;
    fxs1.match = match_of("tdm30");
    fxs1.anywhere = true;
    fxs1.within_ms = 30000;
    fxo1 = fxs1;
    fxo1.port = FXO1;
    fxo1.match = match_of("tdm28");
    s << "ring-cadence 3600s 3600s   # every ring event comes from the script\n"
      << sc::to_text(fxs1) << "   # FXS1's last enable\n"
      << sc::to_text(fxo1) << "   # FXO1's enable\n";
}

// One action, and after it the model's expectations.
void write_action(std::ostringstream& s, model& m, const action& a, bool last) {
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
        s << sc::to_text(expect_sent(m.sent[k], 10000)) << "\n";
    }
    if (last) {
        // Nothing more: the switch is done with the action (the pause
        // after its last command included) and sent nothing else.
        std::uint64_t window = 3000;
        for (int p = 0; p < port_count; ++p) {
            for (std::uint32_t code : {9u, 10u}) {
                s << sc::to_text(expect_no_mgmt(p, code, window)) << "\n";
                window = 1;
            }
        }
    } else if (any_event && m.sent.size() == sent_before) {
        s << sc::to_text(sc::wait{1500}) << "   # the program hands the event(s) off\n";
    }
    if (a.what == act::rx_fail || a.what == act::rx_drop || a.what == act::drop_all) {
        s << sc::to_text(sc::wait{500}) << "   # the next receive fails\n";
    }
    for (int p = 0; p < port_count; ++p) {
        const port_model& pm = m.ports[static_cast<std::size_t>(p)];
        if (last || !(view_of(pm) == before[static_cast<std::size_t>(p)])) {
            expect_equipment(s, p, pm);
        }
    }
    const bool bridged = m.state == sw::connected || m.state == sw::on_line;
    const bool was_bridged = state_before == sw::connected || state_before == sw::on_line;
    if (was_bridged && !bridged && !last) {
        // A record the bridge took before it ended may wait for its
        // target's connection until the handler's commands and their
        // pauses are done: it crosses before the next action, whose
        // "expect no voice" it is not.
        s << sc::to_text(sc::wait{1000 * (m.sent.size() - sent_before) + 500})
          << "   # a record taken before the bridge ended crosses\n";
    }
    if (bridged && (last || m.state != state_before)) {
        for (const auto& [from, to] : m.voice_pairs()) {
            sc::expect_voice v;
            v.from = from;
            v.to = to;
            v.count = 5;
            v.within_ms = 10000;
            s << sc::to_text(v) << "\n";
        }
    }
    if (last && !bridged && !was_bridged) {
        for (const auto& [from, to] :
             {std::pair{0, 1}, std::pair{1, 0}, std::pair{0, 2}, std::pair{2, 0}}) {
            sc::expect_no_voice v;
            v.from = from;
            v.to = to;
            v.for_ms = 1000;
            s << sc::to_text(v) << "\n";
        }
    }
}

// 's' and 'q': the state line, then every port stopped and closed; then the
// console lines k716 must write.
void write_quit(std::ostringstream& s, model& m) {
    const std::size_t lines_before_quit = m.console.size();
    const std::size_t sent_before_quit = m.sent.size();
    const sw state_at_quit = m.state;
    m.quit();
    s << "\n" << sc::to_text(sc::say{quit_marker}) << "\n";
    for (std::size_t k = sent_before_quit; k < m.sent.size(); ++k) {
        s << sc::to_text(expect_sent(m.sent[k], 30000)) << "\n";
    }
    for (int p : {FXO0, FXS0, FXO1, FXS1}) {
        sc::expect_connections c;
        c.port = p;
        c.count = 0;
        c.within_ms = 30000;
        s << sc::to_text(c) << "\n";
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
}

}  // namespace

std::string scenario_text(const table& t, const episode& e, const std::string& what) {
    std::ostringstream s;
    write_header(s, e, what);
    model m(t);
    for (std::size_t i = 0; i < e.actions.size(); ++i) {
        const action& a = e.actions[i];
        if (applicable(m, a)) {
            write_action(s, m, a, i + 1 == e.actions.size());
        }
    }
    write_quit(s, m);
    return s.str();
}

}  // namespace explore
