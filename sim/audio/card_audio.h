// The card's audio: what each port says (a phone's mouthpiece, a line's far
// end) and hears (the card's tone generator mixed with the voice the program
// transmits to it), rendered on the card's clock in 20 ms frames from the
// card's start. Frame k covers the card's time [20k, 20k + 20) ms.
//
// What a port says in frame k is rendered once the clock has passed the
// frame's end and handed to the card (the `said` sink) together with the DTMF
// the card's detector heard in it: the card queues it as that port's voice
// record k, so every frame reaches the program exactly once, in order, at 50
// per second. What the program transmits to a port goes into that port's
// playout buffer (playout.h) and is played on the same clock; what a port
// hears in frame k is rendered once every voice record that could play in it
// has had its chance to come. The card records per-port WAV files (from its
// start, or from when a recording is switched on), keeps per-frame notes for
// the audio expectations and the picture (the newest `history_frames` of
// them), keeps a ledger of how voice crossed the switch (voice_stats.h),
// draws the call, and hands every frame to its listeners.
//
// The card model owns one, tells it what the equipment and the program do
// (talking, tones, digits, states, commands) and takes the frames said.
//
// Threads: every member function is thread-safe; one lock inside guards all
// state. It may be called with the card's lock held (the card's lock is taken
// first, never the other way round): the sinks and the listeners run on the
// audio clock thread (or advance()'s caller) without the audio lock held.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/audio/analyser.h"
#include "sim/audio/g711.h"
#include "sim/audio/playout.h"
#include "sim/audio/plot.h"
#include "sim/audio/tone_plan.h"
#include "sim/audio/voice_stats.h"
#include "sim/sys/ports.h"

namespace sim::audio {

using shared_samples = std::shared_ptr<const std::vector<std::int16_t>>;

// The card's ports, IF0 .. IF3 (sim/sys/ports.h).
using sim::port_count;

struct audio_config {
    law coding = law::ulaw;
    const tone_plan* plan = &default_plan();
    std::string record_dir;  // empty: no recordings
    std::string plot_path;   // empty: no picture
    std::string plot_title = "dravix-sim call";
    std::array<std::string, port_count> lane_names = {"IF0", "IF1", "IF2", "IF3"};
    int dtmf_on_ms = 40, dtmf_off_ms = 40;
    // Off-hook phones and talking far ends say a per-port test signal unless
    // they speak a file or live audio; false: silence instead.
    bool test_signal = true;
    // Playout of what the program transmits (playout.h): how long a new
    // stream waits, how many frames may wait, how soon spare ones go.
    playout_config playout;
    // Per-frame notes kept per port (10 minutes); older ones are forgotten.
    std::size_t history_frames = 30000;
    // True: a thread of its own renders each frame as the clock reaches it.
    // False: the owner calls advance() (tests and benchmarks with a clock of
    // their own).
    bool clock_thread = true;
    // Called first on the clock thread (the card gives it its priority).
    std::function<void()> on_clock_thread;
};

struct dtmf_event {
    int port = 0;
    char digit = 0;
    bool present = true;      // start of the tone; false: its end
    std::uint64_t frame = 0;  // heard in this frame (at its end)
};

// What ports said, handed to the card in frame order: frame `first + i` of
// port p is frames[i][p], G.711-coded, and keyed[i][p] says whether a key
// sounded in it; `heard` is the DTMF heard in them, in order; `bursts` are
// the playout's bursts that ended meanwhile (for the card's log).
struct said_frames {
    std::uint64_t first = 0;
    std::vector<std::array<coded_frame, port_count>> frames;
    std::vector<std::array<bool, port_count>> keyed;
    std::vector<dtmf_event> heard;
    std::vector<voice_burst> bursts;
};

// One frame of every port, as heard and said (8 kHz linear), for listeners.
struct frame_audio {
    std::uint64_t index = 0;
    std::array<frame, port_count> hears{}, says{};
    std::array<frame_note, port_count> notes{};
};

// Notes of what a port heard: notes[i] is frame first + i.
struct heard_notes {
    std::uint64_t first = 0;
    std::vector<frame_note> notes;
};

// The per-port test signal's frequency (Hz), tells the ports apart by ear.
int test_signal_hz(int port);

class card_audio {
  public:
    explicit card_audio(audio_config cfg);
    ~card_audio();  // stop()
    card_audio(const card_audio&) = delete;
    card_audio& operator=(const card_audio&) = delete;

    // Starts the audio clock: `clock_ms` is the card's time since its start,
    // `said` takes every frame said (and the DTMF heard in it) in order. Opens
    // the recordings. False (reason in *error) when a recording cannot be
    // created.
    bool start(std::function<std::uint64_t()> clock_ms,
               std::function<void(const said_frames&)> said, std::string* error = nullptr);
    // Renders up to now, stops the clock, closes the recordings and writes
    // the picture. Idempotent; also what every exit path of the program calls.
    void stop(std::string* error = nullptr);

    const audio_config& config() const { return cfg_; }

    // Renders every frame the clock has reached, on the caller's thread, and
    // hands what was said to the sink before returning.
    void advance();

    // ---- What the equipment and the program do --------------------------------
    // Whether what the port says reaches the card: FXS handset lifted, FXO far
    // end connected and talking.
    void set_talking(int port, bool talking);
    void set_tone(int port, int tone);  // 0: none; from the start of its cadence
    void set_state(int port, plot_span::kind what, bool on);
    void note_command(int port, std::string label);
    // Keys pressed on the phone (or by the far end): DTMF in what the port says.
    void press(int port, std::string_view digits);
    void clear_keys(int port);  // the keys still to sound are forgotten
    bool keypad_busy(int port) const;
    // Plays samples into what the port says (replaces anything still
    // playing). They are shared, not copied: every `speak` of one file plays
    // the one copy the script holds. Null: nothing.
    void speak(int port, shared_samples samples);
    bool speaking(int port) const;
    // Live audio (a microphone): samples appended to what the port says, in
    // place of its test signal while they come. At most a second waits; more
    // pushes out the oldest.
    void say_live(int port, const std::int16_t* samples, std::size_t n);

    // ---- Recordings --------------------------------------------------------------
    // Records every port into DIR (made when missing): IFn-hears.wav and
    // IFn-says.wav from the next frame said on, the eight files lined up
    // sample for sample; a recording under way ends where this one starts.
    // The files are opened before the audio lock is taken. False (why in
    // *error) when one cannot be made or the clock is not running.
    bool start_recording(const std::string& dir, std::string* error = nullptr);
    // Ends the recording under way at the next frame said; its files are
    // closed once every port has heard that far (without the audio lock).
    void stop_recording();
    // The directory being recorded into (empty: none).
    std::string recording_dir() const;

    // ---- Voice records ----------------------------------------------------------
    // The newest frame the port said, G.711-coded, and its frame number (a
    // voice record on demand, for cards not on the clock).
    std::uint32_t said_frame(int port, std::uint8_t* out) const;
    // A voice record transmitted to `port`: its samples go to the port's
    // playout. `from`/`frame` name what was said (from -1: not a voice record
    // of this card).
    void transmitted(int port, int from, std::uint32_t frame, const std::uint8_t* samples);
    // The port's frame `frame` was dropped from its receive queue before the
    // program took it (to keep the delay short): the ledger counts the gap it
    // leaves as dropped late. Told in the order the frames were said.
    void dropped_at_source(int port, std::uint32_t frame);
    // The port's frames dropped so, oldest first (the newest 4096).
    std::vector<std::uint32_t> source_drops(int port) const;

    // ---- What was heard ------------------------------------------------------------
    heard_notes notes(int port, std::uint64_t from = 0) const;
    std::uint64_t frames() const;  // frames heard (rendered) so far
    std::uint64_t now_ms() const;  // the card's clock
    // How voice crossed the switch so far, per pair of ports.
    std::vector<voice_pair_stats> voice_report() const;

    // ---- Listeners ---------------------------------------------------------------
    // `f` is called with every frame once every port has heard it, on the
    // audio thread; it must return at once and never call the card. After
    // remove_listener() returns, it is not called again.
    int add_listener(std::function<void(const frame_audio&)> f);
    void remove_listener(int id);

  private:
    void run();
    struct state;

    const audio_config cfg_;
    std::unique_ptr<state> s_;
};

}  // namespace sim::audio
