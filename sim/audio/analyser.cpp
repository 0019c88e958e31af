/*
 * Judges audio by its samples alone, in two stages. Frame by frame it takes a level in dBm0 and,
 * with Goertzel filters over the last two frames, sets a bit for each plan tone whose frequencies
 * carry enough of the energy. Over a series of frame notes it then searches for a cadence, a
 * silence or a talker's voice, and returns the index of the frame at which the evidence was
 * complete.
 */
#include "sim/audio/analyser.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <spandsp.h>

namespace sim::audio {

int level_dbm0(const std::int16_t* in, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += static_cast<double>(in[i]) * in[i];
    }
    if (n == 0 || sum <= 0) {
        return -99;
    }
    const double rms = std::sqrt(sum / static_cast<double>(n));
    // A full-scale sine is +3.14 dBm0 (G.711's reference).
    const double db = 20.0 * std::log10(rms / 32768.0 * std::sqrt(2.0)) + 3.14;
    // A full-scale square wave has an rms near 32768 and comes to 3.01 + 3.14 = 6.15, which the
    // clamp brings down to 4.
    return std::clamp(static_cast<int>(std::lround(db)), -99, 4);
}

// Gives each distinct frequency one place in freqs_, so that a frequency shared by several tones
// is filtered once per frame. An index of -1 marks a frequency the tone does not have.
tone_analyser::tone_analyser(const tone_plan& plan) {
    for (int t = 1; t < tone_count; ++t) {
        const tone_definition& s = plan.tones[static_cast<std::size_t>(t)];
        for (int k = 0; k < 2; ++k) {
            const int f = k == 0 ? s.f1 : s.f2;
            int idx = -1;
            if (f > 0) {
                auto it = std::find(freqs_.begin(), freqs_.end(), f);
                idx = static_cast<int>(it - freqs_.begin());
                if (it == freqs_.end()) {
                    freqs_.push_back(f);
                }
            }
            index_[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)] = idx;
        }
    }
}

// Needs every frame of one port in order, since each call slides the window along by one. A steady
// tone starting at a frame boundary after silence fills only half the window at first: its share
// is about 0.5, under the 0.6 needed, so it is reported from its second frame.
std::uint8_t tone_analyser::classify(const frame& f) {
    std::memmove(window_.data(), window_.data() + frame_samples,
                 frame_samples * sizeof(std::int16_t));
    std::memcpy(window_.data() + frame_samples, f.data(), frame_samples * sizeof(std::int16_t));
    const int n = static_cast<int>(window_.size());
    double energy = 0;
    for (std::int16_t s : window_) {
        energy += static_cast<double>(s) * s;
    }
    // Stricter than silence_dbm0: a window at -43 is not silence, yet no tone is looked for in it.
    // This also keeps a zero energy out of the division below.
    if (level_dbm0(window_.data(), window_.size()) < -40) {
        return 0;
    }
    // Share of the window's energy at each frequency: 1.0 for a pure tone
    // at the centre of the filter.
    std::vector<double> share(freqs_.size());
    for (std::size_t i = 0; i < freqs_.size(); ++i) {
        goertzel_descriptor_t d;
        make_goertzel_descriptor(&d, static_cast<float>(freqs_[i]), n);
        goertzel_state_t g;
        goertzel_init(&g, &d);
        goertzel_update(&g, window_.data(), n);
        share[i] = static_cast<double>(goertzel_result(&g)) / (static_cast<double>(n) * energy);
    }
    std::uint8_t bits = 0;
    for (int t = 1; t < tone_count; ++t) {
        const auto& ix = index_[static_cast<std::size_t>(t)];
        if (ix[0] < 0) {
            continue;
        }
        const double a = share[static_cast<std::size_t>(ix[0])];
        const double b = ix[1] >= 0 ? share[static_cast<std::size_t>(ix[1])] : -1;
        // Two equal tones have about 0.5 each and pass. A split of 0.85 and 0.15 fails although it
        // adds up to 1.0, because both frequencies must be present.
        const bool heard = b < 0 ? a >= 0.6 : (a >= 0.2 && b >= 0.2 && a + b >= 0.6);
        if (heard) {
            bits = static_cast<std::uint8_t>(bits | 1u << t);
        }
    }
    return bits;
}

namespace {

struct run {
    bool on;
    std::size_t start, len;
};

// Runs of `present` over notes[from..), a lone frame that differs from both
// neighbours taken as a glitch.
template <class Pred>
std::vector<run> runs_of(const std::vector<frame_note>& notes, std::size_t from, Pred present) {
    std::vector<run> out;
    if (from >= notes.size()) {
        return out;
    }
    std::vector<bool> v(notes.size() - from);
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = present(notes[from + i]);
    }
    // Works in place from left to right, so on off on off on becomes one unbroken on. The first
    // and last frames lack a neighbour and stay as they are.
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i - 1] == v[i + 1] && v[i] != v[i - 1]) {
            v[i] = v[i - 1];
        }
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (out.empty() || out.back().on != v[i]) {
            out.push_back({v[i], from + i, 0});
        }
        ++out.back().len;
    }
    return out;
}

std::size_t frames_of(double ms) {
    return static_cast<std::size_t>(std::ceil(ms / frame_ms));
}

}  // namespace

std::optional<std::size_t> find_tone(const tone_plan& plan, int tone,
                                     const std::vector<frame_note>& notes, std::size_t from) {
    if (tone < 1 || tone >= tone_count) {
        return std::nullopt;
    }
    const tone_definition& def = plan.tones[static_cast<std::size_t>(tone)];
    const unsigned bit = 1u << tone;
    auto rs = runs_of(notes, from, [bit](const frame_note& n) { return (n.tone_bits & bit) != 0; });
    if (def.continuous()) {
        // Longer than any cadenced "on" of the same frequencies could be.
        double need_ms = 500;
        for (int t = 1; t < tone_count; ++t) {
            const tone_definition& o = plan.tones[static_cast<std::size_t>(t)];
            if (t != tone && !o.continuous() && o.f1 == def.f1 && o.f2 == def.f2) {
                need_ms = std::max(need_ms, 1.25 * o.on_ms + 40);
            }
        }
        // If a cadenced tone of the same frequencies is on for 500 ms, this is 1.25 * 500 + 40 =
        // 665 ms, or 34 frames of 20 ms.
        const std::size_t need = frames_of(need_ms);
        for (const run& r : rs) {
            if (r.on && r.len >= need) {
                return r.start + need - 1;
            }
        }
        return std::nullopt;
    }
    // For 500 ms on and 500 ms off, the on must last 18 to 32 frames and the off at least 20. The
    // off is capped at 1000 ms, so a 4000 ms pause is accepted after 40 frames.
    const std::size_t on_min = frames_of(0.8 * def.on_ms - 40);
    const std::size_t on_max = frames_of(1.2 * def.on_ms + 40);
    const std::size_t off_need = frames_of(0.8 * std::min(def.off_ms, 1000));
    for (std::size_t i = 0; i + 1 < rs.size(); ++i) {
        const run& on = rs[i];
        const run& off = rs[i + 1];
        // A whole "on": it must start inside what we look at (or at the card's start).
        if (!on.on || (on.start == from && from != 0)) {
            continue;
        }
        if (on.len < on_min || on.len > on_max) {
            continue;
        }
        if (off.len >= off_need) {
            return off.start + off_need - 1;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> find_silence(const std::vector<frame_note>& notes, std::size_t from,
                                        std::size_t frames) {
    std::size_t quiet = 0;
    for (std::size_t i = from; i < notes.size(); ++i) {
        quiet = notes[i].heard_db < silence_dbm0 ? quiet + 1 : 0;
        if (quiet >= std::max<std::size_t>(frames, 1)) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> find_voice(const std::vector<frame_note>& notes, std::size_t from,
                                      int talker, std::size_t frames) {
    // Not reset by a frame that fails the test, unlike the count in find_silence: the frames need
    // not be consecutive.
    std::size_t seen = 0;
    for (std::size_t i = from; i < notes.size(); ++i) {
        if (notes[i].voice_exact && notes[i].voice_from == talker &&
            notes[i].heard_db >= silence_dbm0) {
            if (++seen >= std::max<std::size_t>(frames, 1)) {
                return i;
            }
        }
    }
    return std::nullopt;
}

}  // namespace sim::audio
