// The virtual card: four port devices served over the POSIX device namespace
// (docs/wire-protocol.md), a model of what the card and its driver do, the
// equipment on the ports (a telephone on each FXS port, a public line on each
// FXO port), per-port logs and fault injection. docs/emulator.md describes the
// behaviour; this header is the API that tests use.
//
// Why it exists: the program reaches the card only through device requests, so
// every test of the port class and the switch runs against this card, through
// the real transport, exactly as the program runs against the real driver.
//
// Typical use in a test:
//
//   sim::card card;                       // FXS, FXS, FXO, FXO; base DRAVIX1
//   ASSERT_TRUE(card.start());            // fresh temporary directory
//   card.export_env();                    // DRAVIX_DEVICE_DIR=card.dir()
//   ... start the code under test on "\\.\DRAVIX1_IF0" ...
//   ASSERT_TRUE(card.wait_for_events_enabled(0, sim::events::hook, 5s));
//   card.lift(0);
//   ASSERT_TRUE(card.wait_for_tone(0, sim::tone::dial, 5s));
//   auto cmds = card.commands(0);         // everything port 0 received, in order
//
// Threads: every public member function is safe to call from any thread. All
// model state is guarded by one lock inside the card; no member function holds
// it while it blocks (waits, dial timing), and the log sink and listeners are
// the only code called with it held. Ports are numbered 0-3 (the _IF0.._IF3
// devices); an out-of-range port makes actions return false and queries
// return defaults.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/audio/card_audio.h"
#include "sim/card/records.h"
#include "sim/sys/ports.h"
#include "sim/sys/text.h"

namespace sim {

using std::chrono::milliseconds;

// The card's DTMF detector hears a digit reliably when its tone and the
// silence after it last this long; dial timings below it are raised to it.
inline constexpr std::uint32_t dtmf_min_ms = 40;

enum class port_kind { fxs, fxo };

// Call-progress tones, numbered as port_api_cmd byte 12.
enum class tone { none = 0, dial = 1, busy = 2, ringback = 3, congestion = 4 };

// The public line on an FXO port.
//   idle: nothing on the line, port on-hook
//   ringing: an incoming call rings in cadence, port on-hook
//   connected: port off-hook, far end present (answered, or seized by the program)
//   disconnected: port off-hook, far end hung up (line-disconnected records)
enum class line_state { idle, ringing, connected, disconnected };

// Driver event kinds a port can have enabled (bit mask).
namespace events {
inline constexpr unsigned hook = 1;       // FXS: TDM 26/27
inline constexpr unsigned dtmf = 2;       // FXS: TDM 24/25
inline constexpr unsigned ring_trip = 4;  // FXS: TDM 30/31
inline constexpr unsigned line = 8;       // FXO: TDM 28/29 (ring and DTMF)
}  // namespace events

struct port_config {
    port_kind kind = port_kind::fxs;
    std::uint32_t protocol = 132;     // WAN_GET_PROTOCOL reply (one byte is sent)
    std::uint8_t front_end_type = 8;  // WAN_GET_MEDIA_TYPE reply
    // if_config fields. media_sub_type 0 means "from the kind" (1 FXS, 2 FXO);
    // interface_number -1 means the port's index.
    std::string operational_mode;  // empty: "Analog FXS" / "Analog FXO"
    std::uint32_t active_channels = 0x1;
    std::uint8_t media_type = 8;
    std::int64_t interface_number = -1;
    std::uint32_t media_sub_type = 0;
    std::uint32_t alarms = 0;  // READ_ALARMS reply (front ends 1, 2, 3)

    static port_config of(port_kind k) {
        port_config c;
        c.kind = k;
        return c;
    }
};

// The card's audio (docs/emulator.md, "The audio").
struct audio_settings {
    audio::law law = audio::law::ulaw;
    std::string tone_plan = "north-american";  // audio::find_plan()
    std::string record_dir;                    // empty: no recordings
    std::string plot_path;                     // empty: no picture
    bool test_signal = true;  // off-hook phones / talking far ends say their test signal
    // The playout of what the program transmits to each port: its start,
    // its limit, how soon spare frames go (docs/emulator.md, "What a port
    // hears").
    audio::playout_config playout;
};

// The longest base name: the program holds its base name in 100 bytes, NUL
// included, so a longer one names devices it cannot open.
inline constexpr std::size_t max_base_length = 99;

// Why `base` cannot be a card's base name, or empty when it can. The devices
// are files <dir>/<base>_IF0 .. _IF3, so a base is one path component: not
// empty, no '/' or NUL, not "." or "..", and at most max_base_length bytes.
// card::start() also refuses a base whose socket paths do not fit a Unix
// socket address in its directory. The one check for --base and the
// scenario's `base` statement.
std::string base_name_problem(std::string_view base);

struct card_config {
    // Directory of the device sockets. Empty: start() makes a fresh one under
    // $TMPDIR (or /tmp) and stop() removes it. Otherwise start() makes it
    // (and missing parents, mode 0700) when missing, and refuses an existing
    // one that is a symbolic link, not a directory, not the user's own, or
    // writable by others; an existing directory's mode is never changed.
    std::string dir;
    std::string base = "DRAVIX1";  // base_name_problem() says what is refused
    std::array<port_config, port_count> ports = {
        port_config::of(port_kind::fxs), port_config::of(port_kind::fxs),
        port_config::of(port_kind::fxo), port_config::of(port_kind::fxo)};
    // 20: the card's clock. Every port says one 20 ms frame of voice every
    // 20 ms, and each becomes one voice record in the port's receive queue
    // while its device is open: exactly 50 per second, in order, whatever the
    // program does (docs/emulator.md, "The card's clock"). Any other value is
    // a test pace instead: a pending receive gets a voice record (the newest
    // frame said) when nothing else came for this long; 0: at once.
    std::uint32_t voice_interval_ms = 20;
    // On the clock: voice records the receive queue holds for a program that
    // does not receive (1 s: as long as the program may hold a receive
    // thread waiting for its event lock); more push out the oldest, counted.
    // Those pushed out before the program's first receive on the port are
    // told in one line when it comes.
    std::size_t voice_queue_frames = 50;
    // The card's audio clock and the threads serving its devices run
    // real-time where the host permits it, above ordinary programs, as a
    // driver's do; false: at ordinary priority (to weigh what the class buys).
    bool realtime = true;
    std::uint32_t ring_on_ms = 2000;  // FXO ring cadence
    std::uint32_t ring_off_ms = 4000;
    // dial(): how long each digit's DTMF tone sounds, and the silence after
    // it. The card's detector needs 40 ms of each: shorter values are raised
    // to 40 ms.
    std::uint32_t dtmf_on_ms = 40;
    std::uint32_t dtmf_off_ms = 40;
    audio_settings audio;
    std::size_t event_queue_limit = 4096;  // per port, records other than voice; more
                                           // are discarded and counted
    // The logs kept per port (oldest dropped first): what tests, scenarios and
    // the explorer read back. A voice call transmits 50 records a second to
    // each port, so the transmit log holds the last 20 s of a call (the last
    // 5 s of them whole): the card's memory is flat from then on, however
    // long the call.
    std::size_t command_log_limit = 10000;
    std::size_t transmit_log_limit = 1000;
    std::size_t transmit_bytes_limit = 256;  // per port: newest records kept whole
    // Called with one line for everything that happens (commands, events,
    // equipment, faults, bad frames). Called with the card's lock held: it must
    // not call the card. Empty: lines are dropped.
    std::function<void(const std::string&)> log;
};

// One management command as received, with the reply the card gave.
struct command_entry {
    std::uint64_t order = 0;    // card-wide arrival order, from 1
    std::uint64_t time_ms = 0;  // since start()
    // When the card served it, to the clock's resolution (latency figures).
    std::chrono::steady_clock::time_point served{};
    int port = -1;
    std::uint64_t connection = 0;          // the connection it came on (card-wide id)
    std::vector<unsigned char> bytes;      // the request, exactly as received (2066 bytes)
    std::uint8_t code = 0;                 // mgmt byte 17
    std::uint16_t data_len = 0;            // bytes 18-19
    std::optional<std::uint32_t> tdm_cmd;  // code 9: tdm_api_cmd bytes 0-3
    std::optional<std::uint8_t> op;        // code 10: port_api_cmd byte 10
    std::optional<std::uint8_t> action;    // code 10: byte 11
    std::optional<std::uint8_t> tone;      // code 10: byte 12
    std::uint8_t return_code = 0;          // what the card answered (byte 20)
    bool request_failed = false;           // a fault failed the request outright
    std::string text() const;              // one readable line
};

// What the card did or heard that a live view marks on its time line: a
// management command served (its entry, without the request's bytes), or
// the start or end of a DTMF digit as the card's detector heard it.
struct card_event {
    int port = 0;
    std::uint64_t time_ms = 0;             // since start()
    std::optional<command_entry> command;  // a command served; nothing: a digit
    char digit = 0;                        // the digit heard
    bool start = false;                    // its start (true) or its end
};

// Which management commands count: by management code, TDM command, or a
// port-API tone or ring start/stop. The matchers below and the scenario
// language's `expect command` both use it.
struct command_match {
    enum class what { mgmt, tdm, tone, ring } w = what::mgmt;
    std::uint32_t code = 0;  // mgmt code or tdm command
    tone t = tone::none;     // tone
    bool start = true;       // tone, ring
    bool matches(const command_entry& e) const;
    std::string text() const;  // "mgmt 96", "tone start dial", ...
};

// One record transmitted to a port.
struct transmit_entry {
    std::uint64_t order = 0;  // card-wide order of transmits, from 1
    std::uint64_t time_ms = 0;
    int port = -1;
    std::uint8_t status = 0;           // record byte 0
    std::optional<voice_info> voice;   // decoded when it is an emulator voice record
    std::vector<unsigned char> bytes;  // whole record; empty once older than transmit_bytes_limit
};

struct op_stats {
    std::uint32_t tx_dropped = 0, tx_packets = 0, tx_bytes = 0;
    std::uint32_t rx_packets = 0, rx_bytes = 0, rx_errors = 0, rx_frame_errors = 0;
    std::uint32_t rx_discarded_queue_full = 0;
};

// A snapshot of one port.
struct port_state {
    port_kind kind = port_kind::fxs;
    tone playing = tone::none;
    bool ringing = false;                // FXS: the phone is being rung
    bool off_hook = false;               // FXS: handset lifted; FXO: port seized (off-hook)
    line_state line = line_state::idle;  // FXO only
    bool far_end_talking = true;         // FXO: voice flag while connected
    unsigned events_enabled = 0;         // events:: bits
    std::uint8_t loopback_type = 0, loopback_mode = 0;
    std::uint32_t alarms = 0;
    int connections = 0;      // open connections to the device
    bool device_open = true;  // opens succeed
    bool voice_paused = false;
    std::uint64_t voice_sequence = 0;      // last voice sequence produced
    std::size_t pending_records = 0;       // queued, not yet received: events, injected, ...
    std::size_t pending_voice = 0;         // voice records queued, not yet received
    std::uint64_t voice_dropped = 0;       // voice records pushed out of a full queue
    std::uint64_t voice_dropped_late = 0;  // dropped to keep the delay short (a program behind)
    int receives_waiting = 0;              // receives waiting for a record now
    op_stats stats;
};

// Fault injection: the next matching request(s) misbehave.
struct fault {
    enum class effect {
        return_code,   // management: answered with `return_code` (no effect on the model)
        fail_request,  // the request fails outright (reply status 1, nothing returned)
        drop,          // the connection is closed instead of answering
    };
    int port = -1;                                // -1: any port
    std::uint32_t request = control::management;  // control code: management, transmit, receive
    std::optional<std::uint8_t> mgmt_code;        // management: only this command code
    std::optional<std::uint32_t> tdm_cmd;         // code 9: only this TDM command
    std::optional<std::uint8_t> port_api_op;      // code 10: only this op (3 ring, 4 tone)
    std::optional<std::uint8_t> port_api_action;  // code 10: only this action
    effect what = effect::return_code;
    std::uint8_t return_code = 0x7F;
    int times = -1;  // -1: always
};

enum class device_availability {
    present,   // socket listening
    absent,    // no socket file: opens fail (ENOENT)
    refusing,  // socket file that accepts no connection: opens fail (ECONNREFUSED)
};

class card {
  public:
    explicit card(card_config config = {});
    ~card();  // stop()
    card(const card&) = delete;
    card& operator=(const card&) = delete;

    // Prepares the directory (card_config::dir), takes the card's lock
    // (<dir>/<base>.lock: one card per directory and base name, so a second
    // one refuses to start) and binds the four listening sockets, then starts
    // serving. A stale socket at a device's path (nothing answers it) is
    // replaced; anything else standing there is refused and left as it is.
    // False (with a reason in *error) when any of that fails.
    bool start(std::string* error = nullptr);
    // Closes every connection and socket, removes the socket files the card
    // made (never a file put there since), the lock, and the directory when
    // start() made a temporary one. Idempotent.
    void stop();
    // Serves an already-connected stream socket (a TCP connection, say) as one
    // open of port's device, exactly like a connection to its Unix socket.
    // The card owns `fd` from here on: it is closed when the connection ends,
    // or at once when this returns false (bad port, card not running).
    // `greeting` (a handshake's answer, say) goes out on the connection before
    // anything the card sends, even when the client has already sent a request.
    bool serve_connection(int port, int fd, std::string_view greeting = {});
    // Tests only: while held, connections wait in the listening sockets'
    // queues (their connects have returned) until a request that must count
    // them makes the card take them.
    void hold_accepts_for_testing(bool hold);

    const std::string& dir() const;
    std::string base() const;
    std::string device_path(int port) const;  // "\\.\<base>_IF<port>"
    std::string socket_path(int port) const;  // "<dir>/<base>_IF<port>"
    // setenv("DRAVIX_DEVICE_DIR", dir()). Call before threads that open devices run.
    void export_env() const;
    std::uint32_t card_id() const;  // in every voice record
    std::uint64_t now_ms() const;   // since start()

    // ---- Telephone on an FXS port ------------------------------------------
    // Lift the handset: a ringing phone first gives a ring trip (type 7, value
    // 1; ringing stops), then the hook event (type 3, value 1). False if not
    // FXS or already off-hook.
    bool lift(int port);
    // Replace the handset: hook event value 2. False if not FXS or on-hook.
    bool replace(int port);
    // Dial digits (0-9 * # A-D): the keypad sounds each digit's DTMF tone
    // for dtmf_on_ms, then dtmf_off_ms of silence; the card's detector hears
    // them in what the phone says and queues a DTMF event (type 1, value the
    // character, DTMF type 1 present) at each tone's start and the stop (type
    // 2) at its end. Returns once the last stop was heard. False if not FXS,
    // on-hook, a bad digit, or the detector did not hear every digit. Any
    // number of digits; the wait ends within 50 ms of *cancel becoming true
    // (nullptr: none) or of stop(), the keys still to sound forgotten (false).
    bool dial(int port, std::string_view digits, const std::atomic<bool>* cancel = nullptr);

    // ---- Public line on an FXO port ----------------------------------------
    // An incoming call: ring present (type 6, value 1), ring_on_ms later ring
    // stop (value 2), ring_off_ms later present again ... until the port goes
    // off-hook (TDM 34: the call is answered, line connected) or abandon().
    bool line_ring(int port);
    // The caller gives up before the answer (a ring stop if mid-ring).
    bool line_abandon(int port);
    // The far end hangs up: while the port stays off-hook, receives get
    // line-disconnected records (status 15) instead of voice. Until on-hook.
    bool line_hang_up(int port);
    // The far end talks (voice flag) or falls silent.
    bool line_talk(int port, bool talking);
    // The far end sends DTMF digits (line events, same timing as dial()).
    bool line_dial(int port, std::string_view digits, const std::atomic<bool>* cancel = nullptr);

    // ---- Audio -------------------------------------------------------------------
    // Plays samples (8 kHz) into what the port says instead of its test
    // signal: a phone's mouthpiece, a line's far end. The samples are
    // shared, not copied (see card_audio::speak). False for a bad port.
    bool speak(int port, audio::shared_samples samples);
    // Live audio (a microphone) into what the port says, in place of its
    // test signal: at most a second waits. False for a bad port.
    bool say_live(int port, const std::int16_t* samples, std::size_t n);
    // Records every port into `dir` (made when missing) from the next frame
    // on, as card_config::audio.record_dir does from the start: IFn-hears.wav
    // and IFn-says.wav, lined up; a recording under way ends there. An empty
    // `dir` ends the recording under way. A log line says so. False (why in
    // *error) when the files cannot be made or the card is not running.
    bool record(const std::string& dir, std::string* error = nullptr);
    std::string recording_dir() const;  // empty: not recording
    // Per 20 ms frame: what the port heard (tones, levels, voice from which
    // port and which frame), from frame `from` on. The card keeps the newest
    // ten minutes (audio_config::history_frames); `first` says where the
    // notes returned start.
    audio::heard_notes heard(int port, std::uint64_t from = 0) const;
    // The port's voice frames the receive queue dropped to keep the delay
    // short (the newest 4096, oldest first): their gaps are dropped late.
    std::vector<std::uint32_t> source_drops(int port) const;
    const audio::tone_plan& tone_plan() const;
    std::uint64_t audio_frames() const;  // frames heard so far
    // How voice crossed the switch, per pair of ports (audio/voice_stats.h).
    std::vector<audio::voice_pair_stats> voice_report() const;
    // Why the recordings or the picture could not be written (empty: fine).
    std::string audio_error() const;

    // ---- Injection -----------------------------------------------------------
    // Queue a record of any status and bytes (padded or cut to 8209 bytes),
    // delivered whatever the event enables say.
    bool inject_record(int port, std::vector<unsigned char> record);
    bool inject_event(int port, const event& e);  // raw, ignores the enables
    // `count` copies of an event queued at once, each counted against the queue limit.
    bool flood_events(int port, const event& e, int count);
    // Stop / resume voice records on a port (a pending receive then waits for events).
    bool set_voice_paused(int port, bool paused);
    bool set_alarms(int port, std::uint32_t flags);

    // ---- Faults ----------------------------------------------------------------
    int add_fault(const fault& f);  // returns an id
    void remove_fault(int id);
    void clear_faults();
    int fault_hits(int id) const;  // how often it struck
    bool set_device(int port, device_availability a);
    // The driver went away: every connection is closed (pending requests fail).
    // With `devices_gone` every device also becomes absent until set_device().
    void drop_all_connections(bool devices_gone = false);

    // ---- State -------------------------------------------------------------------
    port_state state(int port) const;
    tone playing(int port) const;
    bool ringing(int port) const;
    bool off_hook(int port) const;
    line_state line(int port) const;
    unsigned events_enabled(int port) const;
    int connections(int port) const;
    std::optional<std::uint8_t> rbs_bits(int port, std::uint32_t channel) const;

    // ---- Logs --------------------------------------------------------------------
    std::vector<command_entry> commands(int port) const;  // in arrival order
    std::vector<command_entry> all_commands() const;      // every port, in arrival order
    std::size_t command_count(int port) const;  // ever received (incl. dropped from the log)
    std::vector<transmit_entry> transmits(int port) const;
    std::size_t transmit_count(int port) const;
    std::vector<std::string> log_lines() const;  // the last 2000 log lines
    // The order number of the last command / transmit received so far (0: none):
    // snapshot it before acting, then wait for what comes `after` it.
    std::uint64_t last_command_order() const;
    std::uint64_t last_transmit_order() const;

    // ---- Listening ---------------------------------------------------------------
    // A listener (the front panel) is told what happens as it happens. It is
    // called on the card's own threads (`log`, `event` and `changed` with the card's
    // lock held, `frame` on the audio clock's thread): it must return at once
    // and never call the card; it reads the card later, from a thread of its
    // own. Members left empty are not called. After unlisten() returns, none
    // is called again.
    // `changed` and `event` are called under the card's lock (note them and
    // return; never call the card); `log` is called outside it, in order,
    // from whichever thread sends the lines; none is called once unlisten()
    // has returned.
    struct listener {
        std::function<void(const std::string& line)> log;      // every log line
        std::function<void()> changed;                         // the card's state changed
        std::function<void(const audio::frame_audio&)> frame;  // every frame, all ports
        std::function<void(const card_event&)> event;          // every command and digit
    };
    int listen(listener l);  // returns an id for unlisten()
    void unlisten(int id);

    // ---- Waiting -------------------------------------------------------------------
    // Calls `pred` (without the card's lock held; it may call the card) until
    // it returns true or `timeout` passes; re-checks at every change of the
    // card and at least every 10 ms. Returns the last result.
    bool wait_until(const std::function<bool()>& pred, milliseconds timeout) const;
    bool wait_for_tone(int port, tone t, milliseconds timeout) const;
    bool wait_for_ringing(int port, bool ringing, milliseconds timeout) const;
    bool wait_for_hook(int port, bool off_hook, milliseconds timeout) const;
    bool wait_for_line(int port, line_state s, milliseconds timeout) const;
    // All of `mask` enabled (mask 0: wait until none is enabled).
    bool wait_for_events_enabled(int port, unsigned mask, milliseconds timeout) const;
    bool wait_for_connections(int port, int count, milliseconds timeout) const;
    // Until port has received at least `count` management commands in all.
    bool wait_for_command_count(int port, std::size_t count, milliseconds timeout) const;
    // Until a command satisfying `match` with order > `after` has arrived on
    // `port` (-1: any). Returns it.
    std::optional<command_entry> wait_for_command(
        int port, const std::function<bool(const command_entry&)>& match, milliseconds timeout,
        std::uint64_t after = 0) const;
    // Until `count` intact voice records from port `from`, in increasing
    // sequence order, have been transmitted to port `to` (after transmit order
    // `after`).
    bool wait_for_voice(int from, int to, std::size_t count, milliseconds timeout,
                        std::uint64_t after = 0) const;
    // The voice records from port `from` transmitted to port `to` after
    // transmit order `after`, counted up to `enough`, each intact and in
    // increasing sequence; `problem` says what broke that order ("" when
    // nothing did: then `good` is how many came).
    struct voice_tally {
        std::size_t good = 0;
        std::string problem;
    };
    voice_tally count_voice(int from, int to, std::uint64_t after,
                            std::size_t enough = SIZE_MAX) const;

    // Command matchers for wait_for_command (command_match's).
    static std::function<bool(const command_entry&)> is_mgmt(std::uint8_t code);
    static std::function<bool(const command_entry&)> is_tdm(std::uint32_t tdm_cmd);
    static std::function<bool(const command_entry&)> is_tone(tone t, bool start);
    static std::function<bool(const command_entry&)> is_ring(bool start);

    struct impl;

  private:
    std::unique_ptr<impl> impl_;
};

const char* kind_name(port_kind k);   // "FXS" / "FXO"
const char* line_name(line_state s);  // "idle", "ringing", "connected", "disconnected"

}  // namespace sim
