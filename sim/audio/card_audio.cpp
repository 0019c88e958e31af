/*
 * Drives the audio of the card's ports against a clock. Each pass, made by advance() or by the
 * clock thread in run(), renders what is due under `mu`, writes the recorded frames under
 * `write_mu`, and then calls the sink and the listeners with `mu` released. The other calls change
 * or read the shared state under `mu` between passes. stop() renders the remainder, closes the
 * recordings and draws the picture if one is wanted. A card runs once: after stop(), start()
 * refuses.
 */
#include "sim/audio/card_audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "sim/audio/card_audio_state.h"
#include "sim/sys/out_files.h"

namespace sim::audio {

using namespace detail;

int test_signal_hz(int port) {
    return signal_hz[port_index(port)];
}

// The state is built from cfg_, not from the moved-from parameter, so cfg_ has to be declared
// ahead of s_ in the class. The plan pointer is dereferenced for each port and must not be null.
card_audio::card_audio(audio_config cfg) : cfg_(std::move(cfg)), s_(std::make_unique<state>(cfg_)) {
    platform::mutex_lock lock(s_->mu);
    for (int p = 0; p < port_count; ++p) {
        s_->ports.push_back(std::make_unique<audio_port>(*cfg_.plan, cfg_));
        s_->ports.back()->keypad.set_timing(cfg_.dtmf_on_ms, cfg_.dtmf_off_ms);
    }
}

// Joins the clock thread if it still runs, as destroying a joinable std::thread would end the
// program. After an explicit stop() this does nothing more.
card_audio::~card_audio() {
    stop();
}

bool card_audio::start(std::function<std::uint64_t()> clock_ms,
                       std::function<void(const said_frames&)> said, std::string* error) {
    platform::mutex_lock lock(s_->mu);
    // This refusal leaves *error untouched; only a recording that cannot be opened may fill it.
    if (s_->running || s_->stopped) {
        return false;
    }
    // Opened before anything else is set, so that a failure leaves the card unstarted and start()
    // can be tried again.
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
    // Without the clock thread, time moves on only when the owner calls advance(). With it, the
    // first pass waits for `mu` until start() returns.
    if (cfg_.clock_thread) {
        s_->thread = std::thread([this] { run(); });
    }
    return true;
}

void card_audio::state::deliver(const said_frames& said, const std::vector<frame_audio>& heard) {
    if ((!said.frames.empty() || !said.bursts.empty()) && said_sink) {
        said_sink(said);
    }
    if (!heard.empty()) {
        // Held for the whole batch, so once remove_listener() has returned, that listener is not
        // called again. A listener must not add or remove listeners from its callback, since the
        // loop is walking that very list.
        platform::mutex_lock lock(listeners_mu);
        for (const frame_audio& f : heard) {
            for (const listener& l : listeners) {
                l.fn(f);
            }
        }
    }
}

// Writes what was rendered for the recordings, in the order it was rendered.
void card_audio::state::record(std::vector<detail::recorded_frame>& frames) {
    for (detail::recorded_frame& f : frames) {
        f.file->write(f.samples.data(), frame_samples);
    }
    // Keeps the allocation. run() swaps this vector with to_record on its next pass, so two
    // buffers take turns.
    frames.clear();
}

void card_audio::advance() {
    said_frames said;
    std::vector<frame_audio> heard;
    std::vector<std::shared_ptr<recording>> done;  // closed when this returns
    std::vector<recorded_frame> frames;
    {
        platform::mutex_lock lock(s_->mu);
        if (!s_->running) {
            return;
        }
        s_->render(s_->clock(), false, said, heard);
        // Taken out under `mu` but let go only when this function returns, after the frames are
        // written, so the files are not closed while other callers wait for the lock.
        done.swap(s_->finished);
        frames.swap(s_->to_record);
        // Taken while `mu` is still held because another thread could otherwise render later
        // frames and write them first. The order is `mu`, then `write_mu`, here, in run() and in
        // stop().
        s_->write_mu.lock();  // before mu goes: the frames are written in order
    }
    s_->record(frames);
    s_->write_mu.unlock();
    s_->deliver(said, heard);
}

void card_audio::run() {
    if (cfg_.on_clock_thread) {
        // Called once, on the new thread and without a lock, before the first pass.
        cfg_.on_clock_thread();
    }
    std::vector<recorded_frame> frames;  // kept for its capacity
    for (;;) {
        said_frames said;
        std::vector<frame_audio> heard;
        std::vector<std::shared_ptr<recording>> done;  // closed at the end of the pass
        {
            platform::mutex_lock lock(s_->mu);
            if (s_->stopping) {
                return;
            }
            s_->render(s_->clock(), false, said, heard);
            done.swap(s_->finished);
            frames.swap(s_->to_record);
            s_->write_mu.lock();  // before mu goes: the frames are written in order
        }
        s_->record(frames);
        s_->write_mu.unlock();
        s_->deliver(said, heard);
        // Left to the end of the pass, the finished files would stay open through the wait below.
        done.clear();
        platform::mutex_lock lock(s_->mu);
        // stop() may have set the flag and notified while `mu` was free for writing and callbacks.
        // Without this second test that notification would be lost and the thread would sleep out
        // its full wait.
        if (s_->stopping) {
            return;
        }
        const std::uint64_t now = s_->clock();
        const std::uint64_t due = s_->next_due(now);
        // With now at 1003 and the next frame due at 1020 the wait is at most 17 ms. When the card
        // is behind, the next pass starts at once. An early wake does no harm, since the clock is
        // read anew each time.
        if (due > now) {
            s_->cv.wait_for(s_->mu, std::chrono::milliseconds(due - now));
        }
    }
}

// Must not be called from a sink or listener running on the clock thread, which would then be
// joining itself. A second call returns at once.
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
    // Joined with `mu` released, because run() needs it to see the flag and leave.
    if (s_->thread.joinable()) {
        s_->thread.join();
    }
    platform::mutex_lock lock(s_->mu);
    // The card was never started, so there is nothing to render or close. `stopped` stays set and
    // a later start() fails.
    if (!s_->running) {
        return;
    }
    s_->running = false;
    said_frames ignored;
    std::vector<frame_audio> unheard;
    // The last frames reach the recordings and the notes' picture, but neither the sink nor the
    // listeners: both outputs are dropped.
    s_->render(s_->clock(), true, ignored, unheard);
    {
        // The last frames, under the lock: the clock has stopped, and the
        // files close just after.
        std::vector<recorded_frame> frames;
        frames.swap(s_->to_record);
        // Waits for an advance() on another thread that has released `mu` but is still writing
        // earlier frames.
        platform::mutex_lock write(s_->write_mu);
        s_->record(frames);
    }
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
    // Where a frame went wrong, as the listener noticed it, and the
    // playout's bursts where they began.
    for (const voice_flaw& f : s_->ledger.flaws()) {
        frame_mark::kind k = frame_mark::kind::lost;
        switch (f.what) {
            case voice_flaw::kind::lost:
                break;
            case voice_flaw::kind::repeated:
                k = frame_mark::kind::repeated;
                break;
            case voice_flaw::kind::out_of_order:
                k = frame_mark::kind::out_of_order;
                break;
            case voice_flaw::kind::dropped:
                k = frame_mark::kind::dropped;
                break;
        }
        // The ledger counts in slots and the picture in milliseconds: slot 150 is drawn at 3000
        // ms.
        d.frame_marks.push_back({f.to, f.slot * frame_ms, k, f.from, f.frames});
    }
    for (const voice_burst& b : s_->ledger.bursts()) {
        d.bursts.push_back({b.to, b.slot * frame_ms, b.from, b.size, b.dropped, b.recovery_ms});
    }
    d.marks = s_->marks;
    d.spans = s_->spans;
    for (std::size_t p = 0; p < port_count; ++p) {
        d.notes[p] = s_->ports[p]->notes.since(0, &d.first_frame[p]);
        // One turn for each plot_span::kind that open_span holds; a further kind needs a higher
        // limit. A state still on at the end has no closing call, so its span is ended at end_ms
        // here.
        for (std::size_t k = 0; k < 5; ++k) {
            if (s_->ports[p]->open_span[k] >= 0) {
                d.spans.push_back({static_cast<int>(p), static_cast<plot_span::kind>(k),
                                   static_cast<std::uint64_t>(s_->ports[p]->open_span[k]), end_ms});
            }
        }
    }
    write_svg(cfg_.plot_path, d, error);
}

// ---- what the equipment and the program do ---------------------------------

void card_audio::set_talking(int p, bool talking) {
    platform::mutex_lock lock(s_->mu);
    s_->port(p).talking = talking;
}

void card_audio::set_tone(int p, int tone) {
    platform::mutex_lock lock(s_->mu);
    audio_port& ap = s_->port(p);
    // Zero, a negative number and a number past the plan all mean no tone.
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
    // Only changes count: on at 1000, on again at 1500 and off at 3000 give one span from 1000 to
    // 3000. An off with no span open is ignored. Before start() there is no clock and the time is
    // 0.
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
    // The result is dropped; the call puts `p` through the same lookup whether or not a picture is
    // wanted.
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

void card_audio::clear_keys(int p) {
    platform::mutex_lock lock(s_->mu);
    s_->port(p).keypad.clear();
}

bool card_audio::keypad_busy(int p) const {
    platform::mutex_lock lock(s_->mu);
    return s_->port(p).keypad.busy();
}

// Replaces whatever the port is still speaking and begins at the first sample. With a null pointer
// speaking() is false at once.
void card_audio::speak(int p, shared_samples samples) {
    platform::mutex_lock lock(s_->mu);
    audio_port& ap = s_->port(p);
    ap.speech = std::move(samples);
    ap.speech_at = 0;
}

bool card_audio::speaking(int p) const {
    platform::mutex_lock lock(s_->mu);
    const audio_port& ap = s_->port(p);
    return ap.speech && ap.speech_at < ap.speech->size();
}

void card_audio::say_live(int p, const std::int16_t* samples, std::size_t n) {
    platform::mutex_lock lock(s_->mu);
    audio_port& ap = s_->port(p);
    // A ring that keeps the newest live_limit samples. When it is full, the head moves on by one
    // and the new sample lands in the place just freed, so the oldest audio is lost and not the
    // latest.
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

std::unique_ptr<recording> detail::open_recording(const std::string& dir, std::string* error) {
    auto r = std::make_unique<recording>();
    r->dir = dir;
    // The device directory's rules: made 0700, or the user's own and private.
    if (!sys::prepare_private_dir(dir, error)) {
        return nullptr;
    }
    // Two files for each port, such as IF0-says.wav and IF0-hears.wav. The first that cannot be
    // opened ends the attempt, and those already open are closed with `r`.
    for (std::size_t p = 0; p < port_count; ++p) {
        const std::string base = dir + "/IF" + std::to_string(p);
        if (!r->says[p].open(base + "-says.wav", error) ||
            !r->hears[p].open(base + "-hears.wav", error)) {
            return nullptr;
        }
    }
    return r;
}

bool card_audio::start_recording(const std::string& dir, std::string* error) {
    // Done before `mu` is taken, so that creating the files does not hold up rendering.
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
    // The new recording takes over at the next frame to be said: with said_count at 400 it starts
    // at 400 and the older ones end there. An older one that was due to end sooner keeps its
    // earlier limit.
    r->from = s_->said_count;
    for (const auto& older : s_->recordings) {
        older->until = std::min(older->until, r->from);
    }
    s_->recordings.push_back(std::move(r));
    return true;
}

void card_audio::stop_recording() {
    // Declared ahead of the lock, and so destroyed after it: files are not closed under `mu`.
    std::vector<std::shared_ptr<recording>> done;  // closed when this returns, or once written
    platform::mutex_lock lock(s_->mu);
    for (auto it = s_->recordings.begin(); it != s_->recordings.end();) {
        (*it)->until = std::min((*it)->until, s_->said_count);
        // Hearing can lag behind saying. With 410 frames said and 405 heard, the recording ends at
        // 410 but stays listed for the five still to be heard; with 410 heard it is taken out now.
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
        // The maximum marks a recording with no end set. One that is only waiting for its last
        // heard frames is passed over.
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
    // The newest complete frame: with said_count at 151 it is number 150, found in the ring at 150
    // % said_ring.
    const std::uint64_t k = s_->said_count - 1;
    std::memcpy(out, ap.said[k % said_ring].data(), frame_samples);
    return static_cast<std::uint32_t>(k);
}

void card_audio::transmitted(int p, int from, std::uint32_t frame, const std::uint8_t* samples) {
    // How loud it is, for the playout to drop the quietest first.
    sim::audio::frame linear;
    // Decoded and measured before `mu` is taken, to keep the locked part short.
    decode(cfg_.coding, samples, linear.data(), frame_samples);
    const int level = level_dbm0(linear.data(), frame_samples);
    platform::mutex_lock lock(s_->mu);
    audio_port& ap = s_->port(p);
    const std::uint64_t now = s_->clock ? s_->clock() : 0;
    playout_frame f;
    std::memcpy(f.samples.data(), samples, frame_samples);
    f.from = from >= 0 && from < port_count ? from : -1;
    f.frame = frame;
    f.arrival_ms = now;
    f.level_db = level;
    // A frame this card said arrives, on the card's clock, as long after the
    // end of its slot as the program took from being handed it to sending it
    // back: the card's own threads running late are not the program's delay.
    if (f.from >= 0 && frame < s_->said_count && s_->said_count - frame <= said_ring) {
        // Reached only for a frame that has been said and is still in the ring; for an older one
        // the slot would hold another frame's key and time.
        const audio_port& talker = s_->port(f.from);
        f.key = talker.said_key[frame % said_ring];
        const std::uint64_t handed = talker.said_at[frame % said_ring];
        if (now >= handed) {
            // Frame 100 ends its slot at 101 * 20 = 2020 ms. Handed out at 2027 and sent back at
            // 2032, it counts as arriving at 2025. The test above keeps the unsigned difference
            // from wrapping.
            f.arrival_ms = (static_cast<std::uint64_t>(frame) + 1) * frame_ms + (now - handed);
        }
    }
    ap.playout.push(f);
}

void card_audio::dropped_at_source(int p, std::uint32_t frame) {
    platform::mutex_lock lock(s_->mu);
    s_->ledger.dropped_at_source(static_cast<int>(port_index(p)), frame);
}

std::vector<std::uint32_t> card_audio::source_drops(int p) const {
    platform::mutex_lock lock(s_->mu);
    const auto& d = s_->ledger.source_dropped(static_cast<int>(port_index(p)));
    // Copied while `mu` is held, since `d` refers to the ledger's own data.
    return {d.begin(), d.end()};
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
    // The two mutexes are taken in turn, never together. deliver() holds listeners_mu while
    // callbacks run, and a callback may call a method that needs `mu`; taking them here in the
    // opposite order could deadlock.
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
    // An unknown id, or one already removed, leaves the count as it was.
    if (removed) {
        platform::mutex_lock lock(s_->mu);
        --s_->listener_count;
    }
}

}  // namespace sim::audio
