// The scenario language of dravix-sim (docs/scenario-language.md): a script
// of settings, actions on the card's equipment, fault injections and
// expectations with time limits, run against a live card while the program
// under test talks to it.
//
// A script is parsed completely before anything runs; a syntax error names its
// line. Running prints a timeline through the `out` callback, one line per
// call, and stops at the first expectation that does not hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/card.h"

namespace sim::scenario {

enum class kind {
    // settings (only before the first action; applied when the card is made)
    set_base,
    set_ports,
    set_protocol,
    set_front_end,
    set_config,
    set_alarms_initial,
    set_ring_cadence,
    set_dtmf_timing,
    set_voice_interval,
    // actions
    lift,
    replace,
    dial,
    ring,
    abandon,
    hang_up,
    talk,
    far_dial,
    wait,
    inject_event,
    inject_record,
    flood,
    voice_pause,
    fault_add,
    faults_clear,
    device,
    drop_all,
    alarms,
    say,
    show,
    // expectations
    expect_tone,
    expect_ringing,
    expect_hook,
    expect_line,
    expect_events,
    expect_connections,
    expect_command,
    expect_no_command,
    expect_voice,
    expect_no_voice,
};

struct command_match {
    enum class what { mgmt, tdm, tone, ring } w = what::mgmt;
    std::uint32_t code = 0;  // mgmt code or tdm command
    tone t = tone::none;     // tone
    bool start = true;       // tone, ring
    bool matches(const command_entry& e) const;
    std::string text() const;
};

struct step {
    int line = 0;
    std::string source;  // the line as written (trimmed)
    kind k = kind::say;
    int port = -1;          // -1: any (faults)
    int port2 = -1;         // voice: destination
    std::string text;       // digits, base name, message, config text
    std::uint64_t ms = 0;   // wait / within / for
    std::uint64_t ms2 = 0;  // second duration (cadence, dtmf timing)
    std::int64_t n = 0;     // counts, numbers
    bool flag = false;      // on/off, yes/no, absent/present...
    bool anywhere = false;  // expect command: the whole log
    tone t = tone::none;
    line_state ls = line_state::idle;
    unsigned mask = 0;
    std::array<port_kind, 4> kinds{};
    device_availability avail = device_availability::present;
    command_match match;
    fault f;
    event ev;
    std::vector<unsigned char> record;
    port_config cfg_fields;  // set_config: which fields are given is in `mask`
};

struct script {
    std::vector<step> settings;
    std::vector<step> steps;
};

// Parses a whole script. On a syntax error: nothing, and *error holds
// "line N: what is wrong".
std::optional<script> parse(std::string_view text, std::string* error);

// Parses one line (interactive use). Settings are refused: *error says so.
std::optional<step> parse_line(std::string_view line, int line_number, std::string* error);

// Applies the script's settings to a card configuration.
void apply_settings(const script& s, card_config& config);

// Runs steps in order on a started card. `out` gets the timeline lines.
// Returns true when every expectation held. Stops at the first failure, or
// when *cancel becomes true (then false).
struct result {
    bool passed = true;
    int failed_line = 0;
    std::string failure;  // "line N: expect ...: what was found"
    int expectations = 0;
};
// Where "expect command" and the voice expectations start looking (see the
// language's order rule); kept across calls by interactive use.
struct cursors {
    std::uint64_t command = 0;
    std::uint64_t transmit = 0;
};
result run(const std::vector<step>& steps, card& c,
           const std::function<void(const std::string&)>& out,
           const std::atomic<bool>* cancel = nullptr, cursors* keep = nullptr);

// The state of every port as readable lines (the "show" step, interactive status).
std::vector<std::string> describe(const card& c);

}  // namespace sim::scenario
