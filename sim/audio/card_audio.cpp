#include "sim/audio/card_audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/platform.h"
#include "sim/audio/dtmf.h"
#include "sim/audio/wav.h"

namespace sim::audio {

namespace {

constexpr std::size_t ring_frames = 256;  // what each port said, ~5 s back

// A short stretch of speech per port: the port's tone, swelling and fading
// like syllables at a per-port rate, about -20 dBm0 at its loudest.
constexpr int signal_hz[4] = {1000, 1400, 1800, 2200};
constexpr double syllable_hz[4] = {2.0, 3.0, 4.0, 5.0};

struct voice_in {
    coded_frame samples{};
    int from = -1;
    std::uint32_t frame = 0;
};

struct audio_port {
    audio_port(const audio_port&) = delete;
    audio_port& operator=(const audio_port&) = delete;
    explicit audio_port(const tone_plan& plan) : analyser(plan) {}
    bool talking = false;
    dtmf_keypad keypad;
    dtmf_detector detector;
    std::vector<std::int16_t> speech;
    std::size_t speech_at = 0;
    tone_player tone;
    int tone_number = 0;
    tone_analyser analyser;
    std::array<coded_frame, ring_frames> said{};  // by frame number % ring_frames
    std::uint64_t said_newest = 0;                // frames said so far
    // Voice transmitted to the port, waiting to be played: a ring of
    // transmit_fifo_frames entries, `fifo_count` of them from `fifo_head`.
    std::vector<voice_in> fifo;
    std::size_t fifo_head = 0, fifo_count = 0;
    std::vector<frame_note> notes;
    wav_writer says_wav, hears_wav;
    std::array<std::int64_t, 5> open_span{-1, -1, -1, -1, -1};  // by plot_span::kind
};

}  // namespace

int test_signal_hz(int port) {
    return signal_hz[port & 3];
}

struct card_audio::state {
    // Written by start() before the clock thread runs.
    std::function<std::uint64_t()> clock;
    std::function<void(const std::vector<dtmf_event>&)> sink;

    mutable platform::mutex mu;
    std::condition_variable_any cv;  // wakes the clock thread at stop()
    bool running GUARDED_BY(mu) = false;
    bool stopping GUARDED_BY(mu) = false;
    bool stopped GUARDED_BY(mu) = false;
    std::uint64_t rendered GUARDED_BY(mu) = 0;  // frames rendered
    std::vector<std::unique_ptr<audio_port>> ports GUARDED_BY(mu);
    std::vector<plot_span> spans GUARDED_BY(mu);
    std::vector<plot_mark> marks GUARDED_BY(mu);
    std::thread thread;  // started by start(), joined by stop()

    explicit state(const audio_config& c) : cfg(c) {}
    const audio_config& cfg;
    void render_until(std::uint64_t frame, std::vector<dtmf_event>& heard) REQUIRES(mu);
    void render_frame(std::size_t p, std::uint64_t k, std::vector<dtmf_event>& heard) REQUIRES(mu);
};

card_audio::card_audio(audio_config cfg) : cfg_(std::move(cfg)), s_(std::make_unique<state>(cfg_)) {
    platform::mutex_lock lock(s_->mu);
    for (int p = 0; p < 4; ++p) {
        s_->ports.push_back(std::make_unique<audio_port>(*cfg_.plan));
        s_->ports.back()->fifo.resize(std::max<std::size_t>(cfg_.transmit_fifo_frames, 1));
        s_->ports.back()->keypad.set_timing(cfg_.dtmf_on_ms, cfg_.dtmf_off_ms);
    }
}

card_audio::~card_audio() {
    stop();
}

bool card_audio::start(std::function<std::uint64_t()> clock_ms,
                       std::function<void(const std::vector<dtmf_event>&)> sink,
                       std::string* error) {
    platform::mutex_lock lock(s_->mu);
    if (s_->running || s_->stopped) {
        return false;
    }
    if (!cfg_.record_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(cfg_.record_dir, ec);
        for (int p = 0; p < 4; ++p) {
            audio_port& ap = *s_->ports[static_cast<std::size_t>(p)];
            const std::string base = cfg_.record_dir + "/IF" + std::to_string(p);
            if (!ap.says_wav.open(base + "-says.wav", error) ||
                !ap.hears_wav.open(base + "-hears.wav", error)) {
                for (auto& q : s_->ports) {
                    q->says_wav.close();
                    q->hears_wav.close();
                }
                return false;
            }
        }
    }
    s_->clock = std::move(clock_ms);
    s_->sink = std::move(sink);
    s_->running = true;
    if (cfg_.clock_thread) {
        s_->thread = std::thread([this] { run(); });
    }
    return true;
}

void card_audio::advance() {
    std::vector<dtmf_event> heard;
    {
        platform::mutex_lock lock(s_->mu);
        if (!s_->running) {
            return;
        }
        s_->render_until(s_->clock() / frame_ms, heard);
    }
    if (!heard.empty() && s_->sink) {
        s_->sink(heard);
    }
}

void card_audio::run() {
    std::vector<dtmf_event> heard;
    for (;;) {
        heard.clear();
        {
            platform::mutex_lock lock(s_->mu);
            if (s_->stopping) {
                return;
            }
            s_->render_until(s_->clock() / frame_ms, heard);
        }
        if (!heard.empty() && s_->sink) {
            s_->sink(heard);
        }
        platform::mutex_lock lock(s_->mu);
        if (s_->stopping) {
            return;
        }
        // Wake at the end of the frame being played.
        const std::uint64_t now = s_->clock();
        const std::uint64_t next = (now / frame_ms + 1) * frame_ms;
        s_->cv.wait_for(s_->mu, std::chrono::milliseconds(next - now));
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
    std::vector<dtmf_event> ignored;
    s_->render_until(s_->clock() / frame_ms, ignored);
    const std::uint64_t end_ms = s_->rendered * frame_ms;
    for (auto& p : s_->ports) {
        p->says_wav.close();
        p->hears_wav.close();
    }
    if (cfg_.plot_path.empty()) {
        return;
    }
    plot_data d;
    d.title = cfg_.plot_title;
    d.lane_names = cfg_.lane_names;
    d.plan = cfg_.plan;
    d.end_ms = end_ms;
    d.marks = s_->marks;
    d.spans = s_->spans;
    for (std::size_t p = 0; p < 4; ++p) {
        d.notes[p] = s_->ports[p]->notes;
        for (std::size_t k = 0; k < 5; ++k) {
            if (s_->ports[p]->open_span[k] >= 0) {
                d.spans.push_back({static_cast<int>(p), static_cast<plot_span::kind>(k),
                                   static_cast<std::uint64_t>(s_->ports[p]->open_span[k]), end_ms});
            }
        }
    }
    write_svg(cfg_.plot_path, d, error);
}

void card_audio::state::render_until(std::uint64_t frame, std::vector<dtmf_event>& heard) {
    while (rendered < frame) {
        for (std::size_t p = 0; p < 4; ++p) {
            render_frame(p, rendered, heard);
        }
        ++rendered;
    }
}

void card_audio::state::render_frame(std::size_t p, std::uint64_t k,
                                     std::vector<dtmf_event>& heard) {
    audio_port& ap = *ports[p];
    frame says{};
    // What the port says: keys first (a phone mutes its microphone while a
    // key sounds), then a file being spoken, then the test signal.
    if (!ap.keypad.render(says.data(), frame_samples) && ap.talking) {
        if (ap.speech_at < ap.speech.size()) {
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
    }
    for (const dtmf_report& r : ap.detector.listen(says.data(), frame_samples)) {
        const std::uint64_t ms = (k + 1) * frame_ms;
        heard.push_back({static_cast<int>(p), r.digit, r.present, ms});
        if (r.present) {
            marks.push_back(
                {static_cast<int>(p), plot_mark::kind::digit, ms, std::string(1, r.digit)});
        }
    }
    coded_frame& coded = ap.said[k % ring_frames];
    encode(cfg.coding, says.data(), coded.data(), frame_samples);
    ap.said_newest = k + 1;

    // What the port hears: the tone generator and the voice sent to it.
    frame hears{};
    ap.tone.render(hears.data(), frame_samples);
    const bool tone_silent =
        std::all_of(hears.begin(), hears.end(), [](std::int16_t s) { return s == 0; });
    frame_note note;
    if (ap.fifo_count > 0) {
        const voice_in& v = ap.fifo[ap.fifo_head];
        ap.fifo_head = (ap.fifo_head + 1) % ap.fifo.size();
        --ap.fifo_count;
        frame voice;
        decode(cfg.coding, v.samples.data(), voice.data(), frame_samples);
        for (int i = 0; i < frame_samples; ++i) {
            const int sum = hears[static_cast<std::size_t>(i)] + voice[static_cast<std::size_t>(i)];
            hears[static_cast<std::size_t>(i)] =
                static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
        }
        note.voice_from = static_cast<std::int8_t>(v.from);
        // Sample for sample what the talker said, after the G.711 round trip,
        // and nothing mixed into it.
        if (v.from >= 0 && v.from < 4 && tone_silent) {
            const audio_port& talker = *ports[static_cast<std::size_t>(v.from)];
            note.voice_exact = v.frame + ring_frames >= talker.said_newest &&
                               v.frame < talker.said_newest &&
                               talker.said[v.frame % ring_frames] == v.samples;
        }
    }
    note.tone_bits = ap.analyser.classify(hears);
    note.heard_db = static_cast<std::int8_t>(level_dbm0(hears.data(), frame_samples));
    note.said_db = static_cast<std::int8_t>(level_dbm0(says.data(), frame_samples));
    note.generator = static_cast<std::uint8_t>(ap.tone.playing() ? ap.tone_number : 0);
    ap.notes.push_back(note);
    ap.says_wav.write(says.data(), frame_samples);
    ap.hears_wav.write(hears.data(), frame_samples);
}

void card_audio::set_talking(int p, bool talking) {
    platform::mutex_lock lock(s_->mu);
    s_->ports[static_cast<std::size_t>(p & 3)]->talking = talking;
}

void card_audio::set_tone(int p, int tone) {
    platform::mutex_lock lock(s_->mu);
    audio_port& ap = *s_->ports[static_cast<std::size_t>(p & 3)];
    if (tone <= 0 || tone >= tone_count) {
        ap.tone.stop();
        ap.tone_number = 0;
        return;
    }
    ap.tone.start(cfg_.plan->tones[static_cast<std::size_t>(tone)]);
    ap.tone_number = tone;
}

void card_audio::set_state(int p, plot_span::kind what, bool on) {
    platform::mutex_lock lock(s_->mu);
    audio_port& ap = *s_->ports[static_cast<std::size_t>(p & 3)];
    std::int64_t& open = ap.open_span[static_cast<std::size_t>(what)];
    const auto now = static_cast<std::int64_t>(s_->clock ? s_->clock() : 0);
    if (on && open < 0) {
        open = now;
    } else if (!on && open >= 0) {
        s_->spans.push_back(
            {p & 3, what, static_cast<std::uint64_t>(open), static_cast<std::uint64_t>(now)});
        open = -1;
    }
}

void card_audio::note_command(int p, std::string label) {
    platform::mutex_lock lock(s_->mu);
    s_->marks.push_back(
        {p & 3, plot_mark::kind::command, s_->clock ? s_->clock() : 0, std::move(label)});
}

void card_audio::press(int p, std::string_view digits) {
    platform::mutex_lock lock(s_->mu);
    s_->ports[static_cast<std::size_t>(p & 3)]->keypad.press(digits);
}

bool card_audio::keypad_busy(int p) const {
    platform::mutex_lock lock(s_->mu);
    return s_->ports[static_cast<std::size_t>(p & 3)]->keypad.busy();
}

void card_audio::speak(int p, std::vector<std::int16_t> samples) {
    platform::mutex_lock lock(s_->mu);
    audio_port& ap = *s_->ports[static_cast<std::size_t>(p & 3)];
    ap.speech = std::move(samples);
    ap.speech_at = 0;
}

bool card_audio::speaking(int p) const {
    platform::mutex_lock lock(s_->mu);
    const audio_port& ap = *s_->ports[static_cast<std::size_t>(p & 3)];
    return ap.speech_at < ap.speech.size();
}

std::uint32_t card_audio::said_frame(int p, std::uint8_t* out) const {
    platform::mutex_lock lock(s_->mu);
    const audio_port& ap = *s_->ports[static_cast<std::size_t>(p & 3)];
    if (ap.said_newest == 0) {
        std::fill_n(out, frame_samples, silence_code(cfg_.coding));
        return 0;
    }
    const std::uint64_t k = ap.said_newest - 1;
    std::memcpy(out, ap.said[k % ring_frames].data(), frame_samples);
    return static_cast<std::uint32_t>(k);
}

void card_audio::transmitted(int p, int from, std::uint32_t frame, const std::uint8_t* samples) {
    platform::mutex_lock lock(s_->mu);
    audio_port& ap = *s_->ports[static_cast<std::size_t>(p & 3)];
    if (ap.fifo_count == ap.fifo.size()) {  // full: the oldest is dropped
        ap.fifo_head = (ap.fifo_head + 1) % ap.fifo.size();
        --ap.fifo_count;
    }
    voice_in& v = ap.fifo[(ap.fifo_head + ap.fifo_count) % ap.fifo.size()];
    std::memcpy(v.samples.data(), samples, frame_samples);
    v.from = from;
    v.frame = frame;
    ++ap.fifo_count;
}

std::vector<frame_note> card_audio::notes(int p) const {
    platform::mutex_lock lock(s_->mu);
    return s_->ports[static_cast<std::size_t>(p & 3)]->notes;
}

std::uint64_t card_audio::frames() const {
    platform::mutex_lock lock(s_->mu);
    return s_->rendered;
}

std::uint64_t card_audio::now_ms() const {
    return s_->clock ? s_->clock() : 0;
}

}  // namespace sim::audio
