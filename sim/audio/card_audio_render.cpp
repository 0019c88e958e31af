// The card's audio, frame by frame: what each port says and hears, when a
// frame is due, and what each rendering pass hands the card and the listeners.

#include <algorithm>
#include <cmath>

#include "sim/audio/card_audio_state.h"

namespace sim::audio {

using namespace detail;

// ---- the clock ---------------------------------------------------------------

// Frame j is heard once its own slot is over and every voice record that may
// play in it has had its chance: the record of the frame said hear_lag slots
// earlier (the newest that can play in slot j) may take hear_lag slots from
// the moment the card handed it over, however late the card itself was.
bool card_audio::state::hear_ready(std::uint64_t now) const {
    const std::uint64_t j = heard_count;
    if (j >= said_count || now < (j + 1) * frame_ms) {
        return false;
    }
    const std::uint64_t h = hear_lag;
    if (j < h) {
        return true;
    }
    const std::uint64_t k = j - h;
    return now >= ports[0]->said_at[k % said_ring] + h * frame_ms;
}

std::uint64_t card_audio::state::next_due(std::uint64_t now) const {
    std::uint64_t due = (now / frame_ms + 1) * frame_ms;  // the next frame said
    const std::uint64_t j = heard_count;
    const std::uint64_t h = hear_lag;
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
            hear(heard_count++, said.bursts, heard);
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
    said.keyed.emplace_back();
    for (std::size_t p = 0; p < port_count; ++p) {
        audio_port& ap = *ports[p];
        frame& says = ap.said_linear[k % said_ring];
        const bool keyed = say_port(p, k, says, said.heard);
        ap.said_key[k % said_ring] = keyed;
        said.keyed.back()[p] = keyed;
        coded_frame& coded = ap.said[k % said_ring];
        encode(cfg.coding, says.data(), coded.data(), frame_samples);
        ap.said_db[k % said_ring] =
            static_cast<std::int8_t>(level_dbm0(says.data(), frame_samples));
        ap.said_at[k % said_ring] = now;
        for (const auto& r : recordings) {
            if (k >= r->from && k < r->until) {
                to_record.push_back({r, &r->says[p], says});
            }
        }
        said.frames.back()[p] = coded;
    }
}

bool card_audio::state::say_port(std::size_t p, std::uint64_t k, frame& says,
                                 std::vector<dtmf_event>& heard) {
    audio_port& ap = *ports[p];
    says.fill(0);
    // What the port says: keys first (a phone mutes its microphone while a
    // key sounds), then live audio, then a file being spoken, then the test
    // signal.
    const bool keypad = ap.keypad.render(says.data(), frame_samples);
    said_kind what = keypad ? said_kind::keys : said_kind::silence;
    if (!keypad && ap.talking) {
        if (ap.live_count > 0 || k < ap.live_until) {
            what = said_kind::live;
            const std::size_t n = std::min<std::size_t>(frame_samples, ap.live_count);
            for (std::size_t i = 0; i < n; ++i) {
                says[i] = ap.live[(ap.live_head + i) % live_limit];
            }
            ap.live_head = (ap.live_head + n) % live_limit;
            ap.live_count -= n;
        } else if (ap.speech && ap.speech_at < ap.speech->size()) {
            const std::size_t n =
                std::min<std::size_t>(frame_samples, ap.speech->size() - ap.speech_at);
            std::copy_n(ap.speech->begin() + static_cast<std::ptrdiff_t>(ap.speech_at), n,
                        says.begin());
            ap.speech_at += n;
            what = said_kind::speech;
        } else if (cfg.test_signal) {
            what = said_kind::test_signal;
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
    ap.said_what[k % said_ring] = what;
    for (const dtmf_report& r : ap.detector.listen(says.data(), frame_samples)) {
        heard.push_back({static_cast<int>(p), r.digit, r.present, k});
        if (r.present && !cfg.plot_path.empty()) {
            marks.push_back({static_cast<int>(p), plot_mark::kind::digit, (k + 1) * frame_ms,
                             std::string(1, r.digit)});
        }
    }
    // A key sounded: the keypad's frame holds some of its tone (the silence
    // between two keys is not a key's).
    return keypad && std::any_of(says.begin(), says.end(), [](std::int16_t s) { return s != 0; });
}

void card_audio::state::hear(std::uint64_t j, std::vector<voice_burst>& bursts,
                             std::vector<frame_audio>& heard) {
    frame_audio* out = nullptr;
    if (listener_count > 0) {
        heard.emplace_back();
        out = &heard.back();
        out->index = j;
    }
    for (std::size_t p = 0; p < port_count; ++p) {
        frame hears{};
        const frame_note note = hear_port(p, j, hears, bursts);
        if (out != nullptr) {
            out->hears[p] = hears;
            out->says[p] = ports[p]->said_linear[j % said_ring];
            out->notes[p] = note;
        }
        for (const auto& r : recordings) {
            if (j >= r->from && j < r->until) {
                to_record.push_back({r, &r->hears[p], hears});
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

frame_note card_audio::state::hear_port(std::size_t p, std::uint64_t j, frame& hears,
                                        std::vector<voice_burst>& bursts) {
    audio_port& ap = *ports[p];
    // What the port hears: the tone generator and the voice played to it.
    ap.tone.render(hears.data(), frame_samples);
    const bool tone_silent =
        std::all_of(hears.begin(), hears.end(), [](std::int16_t s) { return s == 0; });
    frame_note note;
    const playout_slot& slot = ap.playout.take(j);
    std::uint32_t most = 0;
    for (std::size_t from = 0; from < slot.dropped.size(); ++from) {
        if (slot.dropped[from] == 0) {
            continue;
        }
        ledger.dropped(static_cast<int>(p), j, static_cast<int>(from), slot.dropped[from]);
        note.dropped = static_cast<std::uint16_t>(
            std::min<std::uint32_t>(note.dropped + slot.dropped[from], UINT16_MAX));
        if (slot.dropped[from] > most) {
            most = slot.dropped[from];
            note.dropped_from = static_cast<std::int8_t>(from);
        }
    }
    for (const playout_burst& b : slot.bursts) {
        if (b.from >= 0 && b.from < port_count) {
            ledger.burst(static_cast<int>(p), b.from, b.slot, b.size, b.dropped, b.recovery_ms);
        }
        bursts.push_back({b.from, static_cast<int>(p), b.slot, b.size, b.dropped, b.recovery_ms});
    }
    if (const playout_frame* v = slot.frame) {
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
            const bool kept = v->frame + said_ring >= said_count && v->frame < said_count;
            note.voice_exact =
                tone_silent && kept && talker.said[v->frame % said_ring] == v->samples;
            if (kept) {
                note.voice_said = talker.said_what[v->frame % said_ring];
            }
        }
    }
    note.tone_bits = ap.analyser.classify(hears);
    note.heard_db = static_cast<std::int8_t>(level_dbm0(hears.data(), frame_samples));
    note.said_db = ap.said_db[j % said_ring];
    note.generator = static_cast<std::uint8_t>(ap.tone.playing() ? ap.tone_number : 0);
    ap.notes.push(note);
    return note;
}

}  // namespace sim::audio
