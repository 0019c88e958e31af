// What the switch should do, written down independently of switch/: a table of
// (state, event, port) -> (next state, port operations in order), and a model
// of the card's equipment (phones, lines, tones, ringing, the commands each
// port received) and of the console lines the program writes, that the
// explorer holds the real switch against.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace explore {

// Ports as discovery files them on the default card.
inline constexpr int FXS0 = 0, FXS1 = 1, FXO0 = 2, FXO1 = 3;
inline constexpr int port_count = 4;
inline bool is_fxs(int port) {
    return port == FXS0 || port == FXS1;
}

// The switch's five states, numbered as the program numbers them.
enum class sw : int { reset = 1, dialing = 2, connected = 3, pstn_ringing = 4, on_line = 5 };
inline constexpr int state_count = 5;
const char* state_name(sw s);          // "RESET", "DIALING", ...
const char* program_state_name(sw s);  // as the program prints it: "SW_ST_RESET", ...

// A driver event as the switch sees it, by kind.
enum class ev : int {
    dtmf3,         // digit "3"
    dtmf9,         // digit "9"
    dtmf_other,    // any other digit
    hook_off,      // hook value 1
    hook_on,       // hook value 2
    ring_present,  // ring value 1
    ring_stop,     // ring value 2
    ring_trip,     // ring trip, any value
    other_type,    // an event type the switch does not know (no combination of its own)
};
inline constexpr int event_kind_count = 8;  // the kinds combinations are made of
const char* event_name(ev e);

// One driver event: its kind, the digit or value, and the port it comes from.
struct event {
    ev kind;
    int port;
    std::uint8_t type;           // 1 DTMF, 3 hook, 6 ring, 7 ring trip, or another
    std::uint8_t value;          // digit character or 1/2
    std::uint8_t dtmf_type = 0;  // DTMF: 1 present, 2 stop
};
event dtmf_event(int port, char digit, std::uint8_t dtmf_type);

// A telephony operation of the port class.
enum class op : int {
    dial_start,
    dial_stop,
    busy_start,
    busy_stop,
    ringback_start,
    ringback_stop,
    congestion_start,
    congestion_stop,
    ring_start,
    ring_stop,
    off_hook,
    on_hook,
    reset,  // FXS: the five stops; FXO: on-hook
};

// Which port an operation goes to, relative to the reporting port.
enum class who : int { self, other_fxs, fxs0, fxs1, fxo0 };

struct port_op {
    who target;
    op what;
};

// A condition on the switch's hook states, looked at after a hook event has
// stored its value (and before anything else for other events).
enum class guard : int {
    none,
    other_fxs_on,  // the other FXS port's hook state is on-hook (2)
    other_fxs_not_on,
    both_fxs_on,   // both FXS ports on-hook
    both_fxs_off,  // both FXS ports off-hook (1)
    not_both_fxs_on,
};

// Any port, or one of them.
inline constexpr int any_port = -1;

struct row {
    sw from;
    ev event;
    int port;  // any_port or one port
    guard when;
    sw to;
    std::vector<port_op> ops;
};

// The switch's behaviour. Events without a matching row change nothing and send
// nothing. The first matching row wins.
using table = std::vector<row>;
const table& switch_table();

// ---- The equipment --------------------------------------------------------

enum class tone : int { none = 0, dial = 1, busy = 2, ringback = 3, congestion = 4 };
enum class line : int { idle, ringing, connected, disconnected };
const char* tone_name(tone t);
const char* line_name(line l);

// Faults armed on a port's management channel: the next command of the
// port's telephony code (port API to phones, TDM API to lines) is answered
// with a failing return code, failed, or its connection dropped (every later
// command then fails before reaching the card).
enum class cmd_fault : int { none, return_code, fail, drop };

// Management codes: the two command senders' and the handle count of cleanup.
inline constexpr std::uint8_t tdm_api_code = 9;
inline constexpr std::uint8_t port_api_code = 10;
inline constexpr std::uint8_t handles_code = 11;

// The management code a command fault on this port waits for: the switch
// sends port API commands (10) to phones and TDM API commands (9) to lines.
inline std::uint8_t fault_code(int port) {
    return is_fxs(port) ? port_api_code : tdm_api_code;
}

struct port_model {
    tone playing = tone::none;
    bool ringing = false;        // FXS
    bool off_hook = false;       // FXS handset lifted; FXO port seized
    line ln = line::idle;        // FXO
    bool ring_phase_on = false;  // FXO ringing: between a ring present and its stop
    bool rx_alive = true;        // the receive thread runs
    bool tx_alive = true;        // the data connection is open: transmits reach the port
    bool mgmt_alive = true;      // the management connection is open: commands reach the card
    cmd_fault pending = cmd_fault::none;  // on commands of fault_code(port)
    std::vector<std::string> commands;    // as words, since the switch started
};

// The switch and the card together, as they should be.
class model {
  public:
    explicit model(const table& t = switch_table()) : table_(&t) {}

    sw state = sw::reset;
    std::array<int, port_count> hook_state = {2, 2, 2, 2};  // the switch's view
    std::array<port_model, port_count> ports;
    // Every command the card received, in the order it received them.
    std::vector<std::pair<int, std::string>> sent;
    // The console lines of the event handlers (and of 'q'), in order.
    std::vector<std::string> console;
    // Console lines of the receive threads (a failing receive, a record of
    // another status), which come in no fixed order with the others.
    std::vector<std::string> rx_console;

    // The switch handles one event. Callers give it only events that reach
    // the switch (an event on a port whose receive thread has ended is lost
    // with it). Returns the row used, if any.
    const row* handle(const event& e);
    // The operation as the card sees it: words appended to the port's log,
    // effects on the equipment unless a fault takes the command, error lines.
    void send(int port, op what);
    // 'q': every port stopped (receive thread ended, events disabled) in the
    // order FXO0, FXS0, FXO1, FXS1, then each closed, with the console lines
    // and commands of both.
    void quit();

    // Voice crossing between ports in the current state: (from, to) pairs
    // whose source produces voice and whose target takes it.
    std::vector<std::pair<int, int>> voice_pairs() const;
    bool produces_voice(int port) const;

    const table& rules() const { return *table_; }

  private:
    int resolve(who w, int reporting) const;
    bool holds(guard g, int reporting) const;
    // One management command as the card and the console see it; false when
    // it did not reach the card or failed there.
    bool command(int port, std::uint8_t code, const std::string& word);
    void log(int port, const std::string& word);

    const table* table_;
};

// A command as the explorer writes it: "dial+", "ring-", "offhook", "onhook",
// "tdm27", "mgmt11"; a failing return code appends " rc", a failed or dropped
// request " fail".
std::string op_word(op what);

// "\\.\DRAVIX1_IF<port>": the device name the program prints.
std::string device_name(int port);

// The console lines of a receive thread whose receive fails.
std::vector<std::string> receive_failed_lines(int port);

}  // namespace explore
