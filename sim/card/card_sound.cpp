// The virtual card's facade for sound: what a port says (a file, or live
// samples), the recordings switched while it runs, what a port heard and how
// voice crossed, and the listeners of the card's news and frames.

#include "sim/card/card.h"

#include "sim/card/card_impl.h"

namespace sim {

// ---- audio ---------------------------------------------------------------------

bool card::speak(int port, audio::shared_samples samples) {
    impl& m = *impl_;
    if (!card_model::valid(port)) {
        return false;
    }
    {
        card_lock lock(m);
        m.model.log("IF%d %s speaks %.1f s of audio", port,
                    m.model.is_fxs(port) ? "phone" : "line: far end",
                    static_cast<double>(samples ? samples->size() : 0) / audio::sample_rate);
    }
    m.audio.speak(port, std::move(samples));
    return true;
}

bool card::say_live(int port, const std::int16_t* samples, std::size_t n) {
    if (!card_model::valid(port)) {
        return false;
    }
    impl_->audio.say_live(port, samples, n);
    return true;
}

bool card::record(const std::string& dir, std::string* error) {
    impl& m = *impl_;
    std::string why;
    if (dir.empty()) {
        m.audio.stop_recording();
    } else if (!m.audio.start_recording(dir, &why)) {
        if (error) {
            *error = why;
        }
        return false;
    }
    card_lock lock(m);
    if (dir.empty()) {
        m.model.log("recording ends");
    } else {
        m.model.log("recording every port into %s", printable(dir).c_str());
    }
    return true;
}

std::string card::recording_dir() const {
    return impl_->audio.recording_dir();
}

audio::heard_notes card::heard(int port, std::uint64_t from) const {
    if (!card_model::valid(port)) {
        return {};
    }
    return impl_->audio.notes(port, from);
}

std::vector<std::uint32_t> card::source_drops(int port) const {
    if (!card_model::valid(port)) {
        return {};
    }
    return impl_->audio.source_drops(port);
}

std::vector<audio::voice_pair_stats> card::voice_report() const {
    return impl_->audio.voice_report();
}

// ---- listening -------------------------------------------------------------------

int card::listen(listener l) {
    impl& m = *impl_;
    const int audio_id = l.frame ? m.audio.add_listener(l.frame) : 0;
    card_lock lock(m);
    const int id = m.next_listener++;
    m.listeners.push_back({id, std::move(l), audio_id});
    return id;
}

void card::unlisten(int id) {
    impl& m = *impl_;
    int audio_id = 0;
    {
        card_lock lock(m);
        auto& v = m.listeners;
        const auto it =
            std::find_if(v.begin(), v.end(), [id](const impl::listening& x) { return x.id == id; });
        if (it == v.end()) {
            return;
        }
        audio_id = it->audio_id;
        v.erase(it);
    }
    // A line being sent may still be on its way to the listener: once this
    // returns, none is.
    { platform::mutex_lock wait_for_lines(m.log_mu); }
    if (audio_id != 0) {
        m.audio.remove_listener(audio_id);
    }
}

const audio::tone_plan& card::tone_plan() const {
    return *impl_->audio.config().plan;
}

std::uint64_t card::audio_frames() const {
    return impl_->audio.frames();
}

std::string card::audio_error() const {
    card_lock lock(*impl_);
    return impl_->audio_error;
}

}  // namespace sim
