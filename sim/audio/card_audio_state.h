// Private to the card's audio (card_audio.cpp, card_audio_render.cpp): the
// state behind card_audio, one lock for all of it, and each port's part.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "sim/audio/card_audio.h"
#include "sim/audio/dtmf.h"
#include "sim/audio/history.h"
#include "sim/audio/playout.h"
#include "sim/audio/wav.h"

namespace sim::audio::detail {

// What each port said, by frame number % said_ring: about 5 s back. What a
// port hears never lags what it says by more than said_margin frames less.
inline constexpr std::size_t said_ring = 256;
inline constexpr std::size_t said_margin = 16;
// Live audio waiting to be said: a second at most.
inline constexpr std::size_t live_limit = sample_rate;
// Frame j is heard once the frame said this many frames before it has had
// its chance to come back and play in it (playout.h: a frame plays at the
// earliest in the slot after the one it came in).
inline constexpr std::uint64_t hear_lag = 2;
// Marks and spans kept for the picture before the oldest half goes.
inline constexpr std::size_t mark_limit = 20000;

// A short stretch of speech per port: the port's tone, swelling and fading
// like syllables at a per-port rate, about -17 dBm0 at its loudest.
inline constexpr int signal_hz[port_count] = {1000, 1400, 1800, 2200};
inline constexpr double syllable_hz[port_count] = {2.0, 3.0, 4.0, 5.0};

// A port number out of range is a programming error, never outside input:
// it stops the program at once instead of reaching another port's state.
inline std::size_t port_index(int p) {
    if (p < 0 || p >= port_count) {
        std::fprintf(stderr, "card_audio: port %d out of range 0..%d\n", p, port_count - 1);
        std::abort();
    }
    return static_cast<std::size_t>(p);
}

struct audio_port {
    audio_port(const audio_port&) = delete;
    audio_port& operator=(const audio_port&) = delete;
    audio_port(const tone_plan& plan, const audio_config& cfg)
        : playout(cfg.playout), analyser(plan), notes(cfg.history_frames) {}

    // ---- What the port says ----
    bool talking = false;
    dtmf_keypad keypad;
    dtmf_detector detector;
    shared_samples speech;  // what it speaks (null: nothing), shared with the script
    std::size_t speech_at = 0;
    // What frame k (at k % said_ring) was: keys, live audio, the file, the
    // test signal or silence, for the notes of the ports that hear it.
    std::array<said_kind, said_ring> said_what{};
    // Live audio: `live_count` samples from `live_head` in a ring of
    // live_limit; it stands in for the test signal until frame `live_until`.
    std::vector<std::int16_t> live = std::vector<std::int16_t>(live_limit);
    std::size_t live_head = 0, live_count = 0;
    std::uint64_t live_until = 0;
    // Frame k at k % said_ring: coded, linear, its level, whether a key
    // sounded in it, and when (card time) it was handed to the card.
    std::array<coded_frame, said_ring> said{};
    std::array<frame, said_ring> said_linear{};
    std::array<std::int8_t, said_ring> said_db{};
    std::array<bool, said_ring> said_key{};
    std::array<std::uint64_t, said_ring> said_at{};

    // ---- What the port hears ----
    playout_buffer playout;
    tone_player tone;
    int tone_number = 0;
    tone_analyser analyser;
    history<frame_note> notes;
    std::array<std::int64_t, 5> open_span{-1, -1, -1, -1, -1};  // by plot_span::kind
};

struct listener {
    int id = 0;
    std::function<void(const frame_audio&)> fn;
};

// A recording of every port on one timeline: what each port says and hears
// in frames [from, until), so that the eight files line up sample for sample.
// Its files are opened before it is handed to the clock and closed when its
// last holder lets go of it (never under the audio lock); in between they are
// written by whoever rendered the frames, after letting go of the audio lock
// (card_audio::state::write_mu).
struct recording {
    std::string dir;
    std::uint64_t from = 0;
    std::uint64_t until = UINT64_MAX;
    std::array<wav_writer, port_count> says, hears;
};

// One frame rendered for one of a recording's files, waiting to be written;
// it holds the recording open until then.
struct recorded_frame {
    std::shared_ptr<recording> owner;
    wav_writer* file = nullptr;  // one of owner's
    frame samples{};
};

// Makes DIR when missing and opens the eight files. Nothing on failure
// (*error says why; the files opened so far are closed).
std::unique_ptr<recording> open_recording(const std::string& dir, std::string* error);

}  // namespace sim::audio::detail

namespace sim::audio {

struct card_audio::state {
    explicit state(const audio_config& c) : cfg(c) {}
    const audio_config& cfg;

    // Written by start() before the clock thread runs.
    std::function<std::uint64_t()> clock;
    std::function<void(const said_frames&)> said_sink;

    mutable platform::mutex mu;
    std::condition_variable_any cv;  // wakes the clock thread at stop()
    bool running GUARDED_BY(mu) = false;
    bool stopping GUARDED_BY(mu) = false;
    bool stopped GUARDED_BY(mu) = false;
    std::uint64_t said_count GUARDED_BY(mu) = 0;   // frames said (every port)
    std::uint64_t heard_count GUARDED_BY(mu) = 0;  // frames heard (every port)
    std::vector<std::unique_ptr<detail::audio_port>> ports GUARDED_BY(mu);
    std::vector<plot_span> spans GUARDED_BY(mu);
    std::vector<plot_mark> marks GUARDED_BY(mu);
    voice_ledger ledger GUARDED_BY(mu);
    int listener_count GUARDED_BY(mu) = 0;
    // Recordings being written: the newest one is under way (until is
    // UINT64_MAX); an older one still waits for its last frames heard. Those
    // done move to `finished`, whose files the clock closes without the lock.
    std::vector<std::shared_ptr<detail::recording>> recordings GUARDED_BY(mu);
    std::vector<std::shared_ptr<detail::recording>> finished GUARDED_BY(mu);
    // Frames rendered for the recordings, in order: whoever rendered them
    // takes them, and takes `write_mu` before it lets go of `mu`, then writes
    // them without `mu` (so that a transmit never waits for a file) and in
    // the order they were rendered.
    std::vector<detail::recorded_frame> to_record GUARDED_BY(mu);
    platform::mutex write_mu ACQUIRED_AFTER(mu);
    std::thread thread;  // started by start(), joined by stop()

    // Listeners are called holding `listeners_mu` alone (never with `mu`).
    platform::mutex listeners_mu;
    std::vector<detail::listener> listeners GUARDED_BY(listeners_mu);
    int next_listener GUARDED_BY(listeners_mu) = 1;

    detail::audio_port& port(int p) REQUIRES(mu) { return *ports[detail::port_index(p)]; }
    const detail::audio_port& port(int p) const REQUIRES(mu) {
        return *ports[detail::port_index(p)];
    }

    // Renders what the clock has reached at card time `now`: frames said go
    // into `said`, frames heard (when someone listens) into `heard`. With
    // `all`, every frame said is also heard (stop: nothing more will come).
    void render(std::uint64_t now, bool all, said_frames& said, std::vector<frame_audio>& heard)
        REQUIRES(mu);
    // Writes frames rendered for the recordings (without mu, but at stop()).
    void record(std::vector<detail::recorded_frame>& frames) REQUIRES(write_mu);
    bool hear_ready(std::uint64_t now) const REQUIRES(mu);
    // When the clock thread has something to render next (card time).
    std::uint64_t next_due(std::uint64_t now) const REQUIRES(mu);
    void say(std::uint64_t k, std::uint64_t now, said_frames& said) REQUIRES(mu);
    // What port p says in frame k; true when a key sounded in it.
    bool say_port(std::size_t p, std::uint64_t k, frame& says, std::vector<dtmf_event>& heard)
        REQUIRES(mu);
    // Renders what every port hears in frame j; bursts of the playouts that
    // ended go into `bursts`.
    void hear(std::uint64_t j, std::vector<voice_burst>& bursts, std::vector<frame_audio>& heard)
        REQUIRES(mu);
    frame_note hear_port(std::size_t p, std::uint64_t j, frame& hears,
                         std::vector<voice_burst>& bursts) REQUIRES(mu);
    void trim_marks() REQUIRES(mu);

    // Hands a pass's frames to the card and the listeners (no lock held).
    void deliver(const said_frames& said, const std::vector<frame_audio>& heard)
        EXCLUDES(mu, listeners_mu);
};

}  // namespace sim::audio
