// The scenario language of dravix-sim (docs/scenario-language.md): a script
// of settings, actions on the card's equipment, fault injections and
// expectations with time limits, run against a live card while the program
// under test talks to it.
//
// A script is parsed completely before anything runs; a syntax error names its
// line. Each line is a setting, applied to the card's configuration before
// the card starts, or a step: an action or an expectation, run in order (one
// struct per statement, below). Running prints a timeline through the `out`
// callback, one line per call, and stops at the first expectation that does
// not hold.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sim/audio/wav_library.h"
#include "sim/card/card.h"

namespace sim::scenario {

// ---- Settings (only before the first action; applied when the card is made) ----

struct set_base {
    std::string name;
};
struct set_ports {
    std::array<port_kind, port_count> kinds{};
};
struct set_protocol {
    int port = 0;
    std::uint32_t number = 0;
};
struct set_front_end {
    int port = 0;
    std::uint8_t type = 0;
};
struct set_config {  // only the fields the line names
    int port = 0;
    std::optional<std::string> mode;
    std::optional<std::uint32_t> channels;
    std::optional<std::uint8_t> media;
    std::optional<std::int64_t> number;
    std::optional<std::uint32_t> subtype;
};
struct set_ring_cadence {
    std::uint64_t on_ms = 0, off_ms = 0;
};
struct set_dtmf_timing {
    std::uint64_t on_ms = 0, gap_ms = 0;
};
struct set_voice_interval {
    std::uint64_t ms = 0;
};
struct set_voice_queue {
    std::size_t frames = 50;
};
struct set_law {
    audio::law law = audio::law::ulaw;
};
struct set_tone_plan {
    std::string name;  // audio::find_plan() knows it
};
struct set_test_signal {
    bool on = true;
};
struct set_record {
    std::string dir;
};
struct set_plot {
    std::string file;
};

using setting = std::variant<set_base, set_ports, set_protocol, set_front_end, set_config,
                             set_ring_cadence, set_dtmf_timing, set_voice_interval, set_voice_queue,
                             set_law, set_tone_plan, set_test_signal, set_record, set_plot>;

// ---- Actions -------------------------------------------------------------------

struct lift {
    int port = 0;
};
struct replace {
    int port = 0;
};
struct dial {
    int port = 0;
    std::string digits;
};
struct ring {
    int port = 0;
};
struct abandon {
    int port = 0;
};
struct hang_up {
    int port = 0;
};
struct talk {
    int port = 0;
    bool on = true;
};
struct far_dial {
    int port = 0;
    std::string digits;
};
struct speak {
    int port = 0;
    // The file's, read when the script is parsed: one copy per file,
    // shared by every line of the script that names it.
    audio::shared_samples samples;
};
struct wait {
    std::uint64_t ms = 0;
};
struct inject_event {
    int port = 0;
    event ev;
};
struct inject_record {
    int port = 0;
    std::vector<unsigned char> record;  // 8209 bytes
};
// A flood holds at most this many events: the receive queue's default depth.
inline constexpr std::size_t max_flood = 4096;
struct flood {
    int port = 0;
    int count = 0;
    event ev;
};
struct voice_pause {
    int port = 0;
    bool paused = true;
};
struct add_fault {
    fault f;  // f.port -1: any port
};
struct clear_faults {};
struct device {
    int port = 0;
    device_availability availability = device_availability::present;
};
struct drop_all {
    bool devices_gone = false;
};
struct alarms {
    int port = 0;
    std::uint32_t flags = 0;
};
struct say {
    std::string text;
};
struct show {};

// ---- Expectations ----------------------------------------------------------------

// Every expectation is an `expectation` (is_expectation()). `within_ms`: how
// long an expectation may take to hold; `for_ms`: how long a negative one
// watches.
struct expectation {};

struct expect_tone : expectation {
    int port = 0;
    tone t = tone::none;
    std::uint64_t within_ms = 5000;
};
struct expect_ringing : expectation {
    int port = 0;
    bool ringing = true;
    std::uint64_t within_ms = 5000;
};
struct expect_hook : expectation {
    int port = 0;
    bool off_hook = true;
    std::uint64_t within_ms = 5000;
};
struct expect_line : expectation {
    int port = 0;
    line_state state = line_state::idle;
    std::uint64_t within_ms = 5000;
};
struct expect_events : expectation {
    int port = 0;
    unsigned mask = 0;  // events:: bits, exactly these
    std::uint64_t within_ms = 5000;
};
struct expect_connections : expectation {
    int port = 0;
    int count = 0;
    std::uint64_t within_ms = 5000;
};
struct expect_command : expectation {
    int port = 0;
    command_match match;
    bool anywhere = false;  // the whole log, not only after the last action
    std::uint64_t within_ms = 5000;
};
struct expect_no_command : expectation {
    int port = 0;
    command_match match;
    std::uint64_t for_ms = 0;
};
struct expect_voice : expectation {
    int from = 0, to = 0;
    std::size_t count = 20;
    std::uint64_t within_ms = 5000;
};
struct expect_no_voice : expectation {
    int from = 0, to = 0;
    std::uint64_t for_ms = 0;
};
// What a port hears, judged from its audio (not from the command log).
struct expect_hears_tone : expectation {
    int port = 0;
    tone t = tone::none;
    std::uint64_t within_ms = 5000;
};
struct expect_hears_silence : expectation {
    int port = 0;
    std::uint64_t for_ms = 1000;  // silent this long in a row
    std::uint64_t within_ms = 5000;
};
struct expect_hears_voice : expectation {
    int port = 0;
    int from = 0;  // whose voice, sample for sample after G.711
    // The call as a card carries it: every frame of the talker's current
    // stretch heard once and in order (a second of it at least), none lost
    // and none dropped by the card. `intact`: the same, but frames the card
    // dropped itself to keep its delay short may be missing (what the program
    // relayed, it relayed whole).
    bool lossless = false;
    bool intact = false;
    // Every frame of the talker heard after the expectation starts (a second
    // of them at least) was heard less than this long after it was said.
    std::optional<std::uint64_t> delay_below_ms;
    std::uint64_t within_ms = 5000;
};

// A step: an action or an expectation.
using statement = std::variant<lift, replace, dial, ring, abandon, hang_up, talk, far_dial, speak,
                               wait, inject_event, inject_record, flood, voice_pause, add_fault,
                               clear_faults, device, drop_all, alarms, say, show,  // actions
                               expect_tone, expect_ringing, expect_hook, expect_line, expect_events,
                               expect_connections, expect_command, expect_no_command, expect_voice,
                               expect_no_voice, expect_hears_tone, expect_hears_silence,
                               expect_hears_voice>;  // expectations

bool is_expectation(const statement& s);

// A line of the script as written (trimmed), with its number and what it says.
template <class What>
struct line_of {
    int line = 0;
    std::string source;
    What what;
};
using setting_line = line_of<setting>;
using step = line_of<statement>;

struct script {
    std::vector<setting_line> settings;
    std::vector<step> steps;
};

// What a script may hold: a longer text, or a longer line, is refused as a
// syntax error (the whole of a raw record in hex fits a line).
constexpr std::size_t max_script_bytes = std::size_t{1} << 20;
constexpr std::size_t max_line_bytes = 32768;

// Parses a whole script. On a syntax error: nothing, and *error holds
// "line N: what is wrong" (or what is wrong with the whole text).
std::optional<script> parse(std::string_view text, std::string* error);

// Reads a script file of at most max_script_bytes: its text, or nothing and
// *error saying why (missing, unreadable, a directory, too long).
std::optional<std::string> read_script(const std::string& file, std::string* error);

// Parses one line (interactive use). Settings are refused: *error says so.
// A blank or comment line: nothing, and *error is empty.
std::optional<step> parse_line(std::string_view line, int line_number, std::string* error);

// The forms of the statements, one a line as the statement table writes them
// ("dial IFn DIGITS"), for help: settings, actions, expectations.
struct statement_forms {
    std::vector<std::string> settings, actions, expectations;
    std::string match;  // what MATCH in `expect command` stands for
};
statement_forms forms();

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
