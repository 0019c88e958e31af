// The card's audio: what each port says (a phone's mouthpiece, a line's far
// end) and hears (the card's tone generator mixed with the voice the program
// transmits to it), rendered on one clock in 20 ms frames from the card's
// start. It feeds the voice records (G.711), detects the DTMF in what ports
// say (the card's DTMF events come from it), records per-port WAV files,
// keeps per-frame notes for the audio expectations, and draws the call.
//
// The card model owns one, tells it what the equipment and the program do
// (talking, tones, digits, states, commands) and asks it for voice samples.
//
// Threads: every member function is thread-safe; one lock inside guards all
// state. It may be called with the card's lock held (the card's lock is taken
// first, never the other way round): the DTMF sink runs on the audio clock
// thread without the audio lock held.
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
#include "sim/audio/plot.h"
#include "sim/audio/tone_plan.h"

namespace sim::audio {

struct audio_config {
    law coding = law::ulaw;
    const tone_plan* plan = &default_plan();
    std::string record_dir;  // empty: no recordings
    std::string plot_path;   // empty: no picture
    std::string plot_title = "dravix-sim call";
    std::array<std::string, 4> lane_names = {"IF0", "IF1", "IF2", "IF3"};
    int dtmf_on_ms = 40, dtmf_off_ms = 40;
    // Off-hook phones and talking far ends say a per-port test signal unless
    // they speak a file; false: silence instead.
    bool test_signal = true;
    // Voice transmitted to a port waits at most this many frames to be played.
    std::size_t transmit_fifo_frames = 10;
    // True: a thread of its own renders each frame as the clock reaches it.
    // False: the owner calls advance() (tests and benchmarks with a clock of
    // their own).
    bool clock_thread = true;
};

struct dtmf_event {
    int port = 0;
    char digit = 0;
    bool present = true;  // start of the tone; false: its end
    std::uint64_t ms = 0;
};

// The per-port test signal's frequency (Hz), tells the ports apart by ear.
int test_signal_hz(int port);

class card_audio {
  public:
    explicit card_audio(audio_config cfg);
    ~card_audio();  // stop()
    card_audio(const card_audio&) = delete;
    card_audio& operator=(const card_audio&) = delete;

    // Starts the audio clock: `clock_ms` is the card's time since its start
    // (frame k covers [20k, 20k+20) ms), `sink` receives the DTMF the
    // detectors hear. Opens the recordings. False (reason in *error) when a
    // recording cannot be created.
    bool start(std::function<std::uint64_t()> clock_ms,
               std::function<void(const std::vector<dtmf_event>&)> sink,
               std::string* error = nullptr);
    // Renders up to now, stops the clock, closes the recordings and writes
    // the picture. Idempotent; also what every exit path of the program calls.
    void stop(std::string* error = nullptr);

    const audio_config& config() const { return cfg_; }

    // Renders every frame the clock has reached, on the caller's thread, and
    // hands the DTMF heard to the sink before returning.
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
    bool keypad_busy(int port) const;
    // Plays samples into what the port says (replaces anything still playing).
    void speak(int port, std::vector<std::int16_t> samples);
    bool speaking(int port) const;

    // ---- Voice records ----------------------------------------------------------
    // The newest frame the port said, G.711-coded, and its frame number.
    std::uint32_t said_frame(int port, std::uint8_t* out) const;
    // A voice record transmitted to `port`: its samples are played in what the
    // port hears (through a short FIFO), `from`/`frame` name what was said.
    void transmitted(int port, int from, std::uint32_t frame, const std::uint8_t* samples);

    // ---- What was heard ------------------------------------------------------------
    std::vector<frame_note> notes(int port) const;  // one per frame rendered
    std::uint64_t frames() const;                   // frames rendered so far
    std::uint64_t now_ms() const;                   // the card's clock

  private:
    void run();

    const audio_config cfg_;
    struct state;
    std::unique_ptr<state> s_;
};

}  // namespace sim::audio
