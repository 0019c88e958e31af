#include "sim/audio/card_audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "sim/audio/dtmf.h"
#include "sim/audio/history.h"
#include "sim/audio/playout.h"
#include "sim/audio/wav.h"

namespace sim::audio {

namespace {

// What each port said, by frame number % said_ring: about 5 s back. What a
// port hears never lags what it says by more than said_margin frames less.
constexpr std::size_t said_ring = 256;
constexpr std::size_t said_margin = 16;
// Live audio waiting to be said: a second at most.
constexpr std::size_t live_limit = sample_rate;
// Marks and spans kept for the picture before the oldest half goes.
constexpr std::size_t mark_limit = 20000;

// A short stretch of speech per port: the port's tone, swelling and fading
// like syllables at a per-port rate, about -17 dBm0 at its loudest.
constexpr int signal_hz[port_count] = {1000, 1400, 1800, 2200};
constexpr double syllable_hz[port_count] = {2.0, 3.0, 4.0, 5.0};

// A port number out of range is a programming error, never outside input:
// it stops the program at once instead of reaching another port's state.
std::size_t port_index(int p) {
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
        : playout(cfg.playout_hold_frames, cfg.playout_limit_frames),
          analyser(plan),
          notes(cfg.history_frames) {}

    // ---- What the port says ----
    bool talking = false;
    dtmf_keypad keypad;
    dtmf_detector detector;
    std::vector<std::int16_t> speech;
    std::size_t speech_at = 0;
    // Live audio: `live_count` samples from `live_head` in a ring of
    // live_limit; it stands in for the test signal until frame `live_until`.
    std::vector<std::int16_t> live = std::vector<std::int16_t>(live_limit);
    std::size_t live_head = 0, live_count = 0;
    std::uint64_t live_until = 0;
    // Frame k at k % said_ring: coded, linear, its level, and when (card
    // time) it was handed to the card.
    std::array<coded_frame, said_ring> said{};
    std::array<frame, said_ring> said_linear{};
    std::array<std::int8_t, said_ring> said_db{};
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
// Its files are opened before it is handed to the clock and closed after it
// is taken back (never under the audio lock); in between the clock writes
// them under the lock.
struct recording {
    std::string dir;
    std::uint64_t from = 0;
    std::uint64_t until = UINT64_MAX;
    std::array<wav_writer, port_count> says, hears;
};

// Makes DIR when missing and opens the eight files. Nothing on failure
// (*error says why; the files opened so far are closed).
std::unique_ptr<recording> open_recording(const std::string& dir, std::string* error) {
    auto r = std::make_unique<recording>();
    r->dir = dir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (std::size_t p = 0; p < port_count; ++p) {
        const std::string base = dir + "/IF" + std::to_string(p);
        if (!r->says[p].open(base + "-says.wav", error) ||
            !r->hears[p].open(base + "-hears.wav", error)) {
            return nullptr;
        }
    }
    return r;
}

}  // namespace

int test_signal_hz(int port) {
    return signal_hz[port_index(port)];
}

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
    std::vector<std::unique_ptr<audio_port>> ports GUARDED_BY(mu);
    std::vector<plot_span> spans GUARDED_BY(mu);
    std::vector<plot_mark> marks GUARDED_BY(mu);
    voice_ledger ledger GUARDED_BY(mu);
    int listener_count GUARDED_BY(mu) = 0;
    // Recordings being written: the newest one is under way (until is
    // UINT64_MAX); an older one still waits for its last frames heard. Those
    // done move to `finished`, whose files the clock closes without the lock.
    std::vector<std::unique_ptr<recording>> recordings GUARDED_BY(mu);
    std::vector<std::unique_ptr<recording>> finished GUARDED_BY(mu);
    std::thread thread;  // started by start(), joined by stop()

    // Listeners are called holding `listeners_mu` alone (never with `mu`).
    platform::mutex listeners_mu;
    std::vector<listener> listeners GUARDED_BY(listeners_mu);
    int next_listener GUARDED_BY(listeners_mu) = 1;

    audio_port& port(int p) REQUIRES(mu) { return *ports[port_index(p)]; }
    const audio_port& port(int p) const REQUIRES(mu) { return *ports[port_index(p)]; }

    // Renders what the clock has reached at card time `now`: frames said go
    // into `said`, frames heard (when someone listens) into `heard`. With
    // `all`, every frame said is also heard (stop: nothing more will come).
    void render(std::uint64_t now, bool all, said_frames& said, std::vector<frame_audio>& heard)
        REQUIRES(mu);
    bool hear_ready(std::uint64_t now) const REQUIRES(mu);
    // When the clock thread has something to render next (card time).
    std::uint64_t next_due(std::uint64_t now) const REQUIRES(mu);
    void say(std::uint64_t k, std::uint64_t now, said_frames& said) REQUIRES(mu);
    void say_port(std::size_t p, std::uint64_t k, frame& says, std::vector<dtmf_event>& heard)
        REQUIRES(mu);
    void hear(std::uint64_t j, std::vector<frame_audio>& heard) REQUIRES(mu);
    frame_note hear_port(std::size_t p, std::uint64_t j, frame& hears) REQUIRES(mu);
    void trim_marks() REQUIRES(mu);

    // Hands a pass's frames to the card and the listeners (no lock held).
    void deliver(const said_frames& said, const std::vector<frame_audio>& heard)
        EXCLUDES(mu, listeners_mu);
};

card_audio::card_audio(audio_config cfg) : cfg_(std::move(cfg)), s_(std::make_unique<state>(cfg_)) {
    platform::mutex_lock lock(s_->mu);
    for (int p = 0; p < port_count; ++p) {
        s_->ports.push_back(std::make_unique<audio_port>(*cfg_.plan, cfg_));
        s_->ports.back()->keypad.set_timing(cfg_.dtmf_on_ms, cfg_.dtmf_off_ms);
    }
}

card_audio::~card_audio() {
    stop();
}

bool card_audio::start(std::function<std::uint64_t()> clock_ms,
                       std::function<void(const said_frames&)> said, std::string* error) {
    platform::mutex_lock lock(s_->mu);
    if (s_->running || s_->stopped) {
        return false;
    }
    if (!cfg_.record_dir.empty()) {
        auto r = open_recording(cfg_.record_dir, error);
        if (!r) {
            return false;
        }
        s_->recordings.push_back(std::move(r));
    }
    s_->clock = std::move(clock_ms);
    s_->said_sink = std::move(said);
    s_->running = true;
    if (cfg_.clock_thread) {
        s_->thread = std::thread([this] { run(); });
    }
    return true;
}

void card_audio::state::deliver(const said_frames& said, const std::vector<frame_audio>& heard) {
    if (!said.frames.empty() && said_sink) {
        said_sink(said);
    }
    if (!heard.empty()) {
        platform::mutex_lock lock(listeners_mu);
        for (const frame_audio& f : heard) {
            for (const listener& l : listeners) {
                l.fn(f);
            }
        }
    }
}

void card_audio::advance() {
    said_frames said;
    std::vector<frame_audio> heard;
    std::vector<std::unique_ptr<recording>> done;  // closed when this returns
    {
        platform::mutex_lock lock(s_->mu);
        if (!s_->running) {
            return;
        }
        s_->render(s_->clock(), false, said, heard);
        done.swap(s_->finished);
    }
    s_->deliver(said, heard);
}

void card_audio::run() {
    if (cfg_.on_clock_thread) {
        cfg_.on_clock_thread();
    }
    for (;;) {
        said_frames said;
        std::vector<frame_audio> heard;
        std::vector<std::unique_ptr<recording>> done;  // closed at the end of the pass
        {
            platform::mutex_lock lock(s_->mu);
            if (s_->stopping) {
                return;
            }
            s_->render(s_->clock(), false, said, heard);
            done.swap(s_->finished);
        }
        s_->deliver(said, heard);
        done.clear();
        platform::mutex_lock lock(s_->mu);
        if (s_->stopping) {
            return;
        }
        const std::uint64_t now = s_->clock();
        const std::uint64_t due = s_->next_due(now);
        if (due > now) {
            s_->cv.wait_for(s_->mu, std::chrono::milliseconds(due - now));
        }
    }
}

void card_audio::stop(std::string* error) {
    {
        platform::mutex_lock lock(s_->mu);
        if (s_->stopped) {
            return;
        }
        s_->stopped = true;
        s_->stopping = true;
        s_->cv.notify_all();
    }
    if (s_->thread.joinable()) {
        s_->thread.join();
    }
    platform::mutex_lock lock(s_->mu);
    if (!s_->running) {
        return;
    }
    s_->running = false;
    said_frames ignored;
    std::vector<frame_audio> unheard;
    s_->render(s_->clock(), true, ignored, unheard);
    const std::uint64_t end_ms = s_->heard_count * frame_ms;
    s_->recordings.clear();  // closes them: nothing more will be heard
    s_->finished.clear();
    if (cfg_.plot_path.empty()) {
        return;
    }
    plot_data d;
    d.title = cfg_.plot_title;
    d.lane_names = cfg_.lane_names;
    d.plan = cfg_.plan;
    d.coding = cfg_.coding;
    d.end_ms = end_ms;
    // Where a frame went wrong, as the listener noticed it.
    for (const voice_flaw& f : s_->ledger.flaws()) {
        const frame_mark::kind k = f.what == voice_flaw::kind::lost ? frame_mark::kind::lost
                                   : f.what == voice_flaw::kind::repeated
                                       ? frame_mark::kind::repeated
                                       : frame_mark::kind::out_of_order;
        d.frame_marks.push_back({f.to, f.slot * frame_ms, k, f.from});
    }
    d.marks = s_->marks;
    d.spans = s_->spans;
    for (std::size_t p = 0; p < port_count; ++p) {
        d.notes[p] = s_->ports[p]->notes.since(0, &d.first_frame[p]);
        for (std::size_t k = 0; k < 5; ++k) {
            if (s_->ports[p]->open_span[k] >= 0) {
                d.spans.push_back({static_cast<int>(p), static_cast<plot_span::kind>(k),
                                   static_cast<std::uint64_t>(s_->ports[p]->open_span[k]), end_ms});
            }
        }
    }
    write_svg(cfg_.plot_path, d, error);
}

// ---- the clock ---------------------------------------------------------------

// Frame j is heard once its own slot is over and every voice record that may
// play in it has had its chance: the record of the frame said hold + 1 slots
// earlier (the one a steady stream plays in slot j) may take hold + 1 slots
// from the moment the card handed it over, however late the card itself was.
bool card_audio::state::hear_ready(std::uint64_t now) const {
    const std::uint64_t j = heard_count;
    if (j >= said_count || now < (j + 1) * frame_ms) {
        return false;
    }
    const std::uint64_t h = cfg.playout_hold_frames + 1;
    if (j < h) {
        return true;
    }
    const std::uint64_t k = j - h;
    return now >= ports[0]->said_at[k % said_ring] + h * frame_ms;
}

std::uint64_t card_audio::state::next_due(std::uint64_t now) const {
    std::uint64_t due = (now / frame_ms + 1) * frame_ms;  // the next frame said
    const std::uint64_t j = heard_count;
    const std::uint64_t h = cfg.playout_hold_frames + 1;
    if (j < said_count && j >= h) {
        due = std::min(due, std::max((j + 1) * frame_ms,
                                     ports[0]->said_at[(j - h) % said_ring] + h * frame_ms));
    }
    return std::max(due, now + 1);
}

void card_audio::state::render(std::uint64_t now, bool all, said_frames& said,
                               std::vector<frame_audio>& heard) {
    said.first = said_count;
    const std::uint64_t target = now / frame_ms;
    for (;;) {
        const bool behind = said_count - heard_count >= said_ring - said_margin;
        if (heard_count < said_count && (all || behind || hear_ready(now))) {
            hear(heard_count++, heard);
        } else if (said_count < target) {
            say(said_count++, now, said);
        } else {
            break;
        }
    }
    trim_marks();
}

void card_audio::state::trim_marks() {
    if (marks.size() > mark_limit) {
        marks.erase(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(mark_limit / 2));
    }
    if (spans.size() > mark_limit) {
        spans.erase(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(mark_limit / 2));
    }
}

void card_audio::state::say(std::uint64_t k, std::uint64_t now, said_frames& said) {
    said.frames.emplace_back();
    for (std::size_t p = 0; p < port_count; ++p) {
        audio_port& ap = *ports[p];
        frame& says = ap.said_linear[k % said_ring];
        say_port(p, k, says, said.heard);
        coded_frame& coded = ap.said[k % said_ring];
        encode(cfg.coding, says.data(), coded.data(), frame_samples);
        ap.said_db[k % said_ring] =
            static_cast<std::int8_t>(level_dbm0(says.data(), frame_samples));
        ap.said_at[k % said_ring] = now;
        for (const auto& r : recordings) {
            if (k >= r->from && k < r->until) {
                r->says[p].write(says.data(), frame_samples);
            }
        }
        said.frames.back()[p] = coded;
    }
}

void card_audio::state::say_port(std::size_t p, std::uint64_t k, frame& says,
                                 std::vector<dtmf_event>& heard) {
    audio_port& ap = *ports[p];
    says.fill(0);
    // What the port says: keys first (a phone mutes its microphone while a
    // key sounds), then live audio, then a file being spoken, then the test
    // signal.
    if (!ap.keypad.render(says.data(), frame_samples) && ap.talking) {
        if (ap.live_count > 0 || k < ap.live_until) {
            const std::size_t n = std::min<std::size_t>(frame_samples, ap.live_count);
            for (std::size_t i = 0; i < n; ++i) {
                says[i] = ap.live[(ap.live_head + i) % live_limit];
            }
            ap.live_head = (ap.live_head + n) % live_limit;
            ap.live_count -= n;
        } else if (ap.speech_at < ap.speech.size()) {
            const std::size_t n =
                std::min<std::size_t>(frame_samples, ap.speech.size() - ap.speech_at);
            std::copy_n(ap.speech.begin() + static_cast<std::ptrdiff_t>(ap.speech_at), n,
                        says.begin());
            ap.speech_at += n;
        } else if (cfg.test_signal) {
            const double f = signal_hz[p], r = syllable_hz[p];
            for (int i = 0; i < frame_samples; ++i) {
                const double t =
                    static_cast<double>(k * frame_samples + static_cast<unsigned>(i)) / sample_rate;
                const double env = 0.65 + 0.35 * std::sin(2 * M_PI * r * t);
                says[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
                    std::lround(3200.0 * env * std::sin(2 * M_PI * f * t)));
            }
        }
    } else if (!ap.talking) {
        ap.live_count = 0;  // nobody is at the microphone's end
    }
    for (const dtmf_report& r : ap.detector.listen(says.data(), frame_samples)) {
        heard.push_back({static_cast<int>(p), r.digit, r.present, k});
        if (r.present && !cfg.plot_path.empty()) {
            marks.push_back({static_cast<int>(p), plot_mark::kind::digit, (k + 1) * frame_ms,
                             std::string(1, r.digit)});
        }
    }
}

void card_audio::state::hear(std::uint64_t j, std::vector<frame_audio>& heard) {
    frame_audio* out = nullptr;
    if (listener_count > 0) {
        heard.emplace_back();
        out = &heard.back();
        out->index = j;
    }
    for (std::size_t p = 0; p < port_count; ++p) {
        frame hears{};
        const frame_note note = hear_port(p, j, hears);
        if (out != nullptr) {
            out->hears[p] = hears;
            out->says[p] = ports[p]->said_linear[j % said_ring];
            out->notes[p] = note;
        }
        for (const auto& r : recordings) {
            if (j >= r->from && j < r->until) {
                r->hears[p].write(hears.data(), frame_samples);
            }
        }
    }
    // A recording that has ended is done once every port heard its last frame.
    for (auto it = recordings.begin(); it != recordings.end();) {
        if (j + 1 >= (*it)->until) {
            finished.push_back(std::move(*it));
            it = recordings.erase(it);
        } else {
            ++it;
        }
    }
}

frame_note card_audio::state::hear_port(std::size_t p, std::uint64_t j, frame& hears) {
    audio_port& ap = *ports[p];
    // What the port hears: the tone generator and the voice played to it.
    ap.tone.render(hears.data(), frame_samples);
    const bool tone_silent =
        std::all_of(hears.begin(), hears.end(), [](std::int16_t s) { return s == 0; });
    frame_note note;
    if (const playout_frame* v = ap.playout.take(j)) {
        frame voice;
        decode(cfg.coding, v->samples.data(), voice.data(), frame_samples);
        for (std::size_t i = 0; i < frame_samples; ++i) {
            hears[i] = static_cast<std::int16_t>(std::clamp(hears[i] + voice[i], -32768, 32767));
        }
        note.voice_from = static_cast<std::int8_t>(v->from);
        note.voice_frame = v->frame;
        if (v->from >= 0) {
            ledger.heard(static_cast<int>(p), j, v->from, v->frame);
            // Sample for sample what the talker said, after the G.711 round
            // trip, and nothing mixed into it.
            const audio_port& talker = *ports[port_index(v->from)];
            note.voice_exact = tone_silent && v->frame + said_ring >= said_count &&
                               v->frame < said_count &&
                               talker.said[v->frame % said_ring] == v->samples;
        }
    }
    note.tone_bits = ap.analyser.classify(hears);
    note.heard_db = static_cast<std::int8_t>(level_dbm0(hears.data(), frame_samples));
    note.said_db = ap.said_db[j % said_ring];
    note.generator = static_cast<std::uint8_t>(ap.tone.playing() ? ap.tone_number : 0);
    ap.notes.push(note);
    return note;
}

// ---- what the equipment and the program do ---------------------------------

void card_audio::set_talking(int p, bool talking) {
    platform::mutex_lock lock(s_->mu);
    s_->port(p).talking = talking;
}

void card_audio::set_tone(int p, int tone) {
    platform::mutex_lock lock(s_->mu);
    audio_port& ap = s_->port(p);
    if (tone <= 0 || tone >= tone_count) {
        ap.tone.stop();
        ap.tone_number = 0;
        return;
    }
    ap.tone.start(cfg_.plan->tones[static_cast<std::size_t>(tone)]);
    ap.tone_number = tone;
}

// Spans and marks are kept only for a picture to draw.
void card_audio::set_state(int p, plot_span::kind what, bool on) {
    platform::mutex_lock lock(s_->mu);
    std::int64_t& open = s_->port(p).open_span[static_cast<std::size_t>(what)];
    if (cfg_.plot_path.empty()) {
        return;
    }
    const auto now = static_cast<std::int64_t>(s_->clock ? s_->clock() : 0);
    if (on && open < 0) {
        open = now;
    } else if (!on && open >= 0) {
        s_->spans.push_back(
            {p, what, static_cast<std::uint64_t>(open), static_cast<std::uint64_t>(now)});
        open = -1;
    }
}

void card_audio::note_command(int p, std::string label) {
    platform::mutex_lock lock(s_->mu);
    port_index(p);
    if (cfg_.plot_path.empty()) {
        return;
    }
    s_->marks.push_back(
        {p, plot_mark::kind::command, s_->clock ? s_->clock() : 0, std::move(label)});
}

void card_audio::press(int p, std::string_view digits) {
    platform::mutex_lock lock(s_->mu);
    s_->port(p).keypad.press(digits);
}

bool card_audio::keypad_busy(int p) const {
    platform::mutex_lock lock(s_->mu);
    return s_->port(p).keypad.busy();
}

void card_audio::speak(int p, std::vector<std::int16_t> samples) {
    platform::mutex_lock lock(s_->mu);
    audio_port& ap = s_->port(p);
    ap.speech = std::move(samples);
    ap.speech_at = 0;
}

bool card_audio::speaking(int p) const {
    platform::mutex_lock lock(s_->mu);
    const audio_port& ap = s_->port(p);
    return ap.speech_at < ap.speech.size();
}

void card_audio::say_live(int p, const std::int16_t* samples, std::size_t n) {
    platform::mutex_lock lock(s_->mu);
    audio_port& ap = s_->port(p);
    for (std::size_t i = 0; i < n; ++i) {
        if (ap.live_count == live_limit) {
            ap.live_head = (ap.live_head + 1) % live_limit;
            --ap.live_count;
        }
        ap.live[(ap.live_head + ap.live_count) % live_limit] = samples[i];
        ++ap.live_count;
    }
    // Live audio keeps the test signal quiet for a moment after it stops
    // coming, so that pauses between words are silence.
    ap.live_until = s_->said_count + 10;
}

// ---- recordings --------------------------------------------------------------------

bool card_audio::start_recording(const std::string& dir, std::string* error) {
    std::unique_ptr<recording> r = open_recording(dir, error);
    if (!r) {
        return false;
    }
    platform::mutex_lock lock(s_->mu);
    if (!s_->running) {
        if (error) {
            *error = "the card is not running";
        }
        return false;  // r's files are closed as it goes (they stay empty)
    }
    r->from = s_->said_count;
    for (const auto& older : s_->recordings) {
        older->until = std::min(older->until, r->from);
    }
    s_->recordings.push_back(std::move(r));
    return true;
}

void card_audio::stop_recording() {
    std::vector<std::unique_ptr<recording>> done;  // closed when this returns
    platform::mutex_lock lock(s_->mu);
    for (auto it = s_->recordings.begin(); it != s_->recordings.end();) {
        (*it)->until = std::min((*it)->until, s_->said_count);
        if (s_->heard_count >= (*it)->until) {
            done.push_back(std::move(*it));
            it = s_->recordings.erase(it);
        } else {
            ++it;
        }
    }
}

std::string card_audio::recording_dir() const {
    platform::mutex_lock lock(s_->mu);
    for (const auto& r : s_->recordings) {
        if (r->until == UINT64_MAX) {
            return r->dir;
        }
    }
    return {};
}

// ---- voice records ---------------------------------------------------------------

std::uint32_t card_audio::said_frame(int p, std::uint8_t* out) const {
    platform::mutex_lock lock(s_->mu);
    const audio_port& ap = s_->port(p);
    if (s_->said_count == 0) {
        std::fill_n(out, frame_samples, silence_code(cfg_.coding));
        return 0;
    }
    const std::uint64_t k = s_->said_count - 1;
    std::memcpy(out, ap.said[k % said_ring].data(), frame_samples);
    return static_cast<std::uint32_t>(k);
}

void card_audio::transmitted(int p, int from, std::uint32_t frame, const std::uint8_t* samples) {
    platform::mutex_lock lock(s_->mu);
    audio_port& ap = s_->port(p);
    const std::uint64_t now = s_->clock ? s_->clock() : 0;
    playout_frame f;
    std::memcpy(f.samples.data(), samples, frame_samples);
    f.from = from >= 0 && from < port_count ? from : -1;
    f.frame = frame;
    f.arrival_ms = now;
    // A frame this card said arrives, on the card's clock, as long after the
    // end of its slot as the program took from being handed it to sending it
    // back: the card's own threads running late are not the program's delay.
    if (f.from >= 0 && frame < s_->said_count && s_->said_count - frame <= said_ring) {
        const std::uint64_t handed = s_->port(f.from).said_at[frame % said_ring];
        if (now >= handed) {
            f.arrival_ms = (static_cast<std::uint64_t>(frame) + 1) * frame_ms + (now - handed);
        }
    }
    ap.playout.push(f);
}

// ---- what was heard ----------------------------------------------------------------

heard_notes card_audio::notes(int p, std::uint64_t from) const {
    platform::mutex_lock lock(s_->mu);
    heard_notes h;
    h.notes = s_->port(p).notes.since(from, &h.first);
    return h;
}

std::uint64_t card_audio::frames() const {
    platform::mutex_lock lock(s_->mu);
    return s_->heard_count;
}

std::uint64_t card_audio::now_ms() const {
    return s_->clock ? s_->clock() : 0;
}

std::vector<voice_pair_stats> card_audio::voice_report() const {
    platform::mutex_lock lock(s_->mu);
    return s_->ledger.pairs();
}

// ---- listeners -------------------------------------------------------------------

int card_audio::add_listener(std::function<void(const frame_audio&)> f) {
    int id = 0;
    {
        platform::mutex_lock lock(s_->listeners_mu);
        id = s_->next_listener++;
        s_->listeners.push_back({id, std::move(f)});
    }
    platform::mutex_lock lock(s_->mu);
    ++s_->listener_count;
    return id;
}

void card_audio::remove_listener(int id) {
    bool removed = false;
    {
        platform::mutex_lock lock(s_->listeners_mu);
        auto& l = s_->listeners;
        const auto it =
            std::find_if(l.begin(), l.end(), [id](const listener& x) { return x.id == id; });
        if (it != l.end()) {
            l.erase(it);
            removed = true;
        }
    }
    if (removed) {
        platform::mutex_lock lock(s_->mu);
        --s_->listener_count;
    }
}

}  // namespace sim::audio
