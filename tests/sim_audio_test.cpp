// The emulated card's audio modules on their own: the tone plans heard back
// from the rendered audio, G.711, DTMF from keys and from a WAV of keys, and
// the card's audio clock (voice from one port heard sample for sample at
// another, recordings). The WAV reader's refusals are sim_wav_reader_test.cpp.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/audio/analyser.h"
#include "sim/audio/card_audio.h"
#include "sim/audio/dtmf.h"
#include "sim/audio/g711.h"
#include "sim/audio/plot.h"
#include "sim/audio/tone_plan.h"
#include "sim/audio/wav.h"
#include "sim/audio/wav_reader.h"
#include "sim/card/records.h"
#include "support/temp_dir.h"

namespace {

using namespace sim::audio;

using test_support::temp_dir;

// Notes of `ms` of a tone (after 200 ms of silence), as a port hearing it.
std::vector<frame_note> hear(const tone_plan& plan, int tone, int ms) {
    tone_analyser a(plan);
    tone_player player;
    std::vector<frame_note> notes;
    for (int t = 0; t < 200 + ms; t += frame_ms) {
        if (t == 200 && tone > 0) {
            player.start(plan.tones[static_cast<std::size_t>(tone)]);
        }
        frame f{};
        player.render(f.data(), frame_samples);
        frame_note n;
        n.tone_bits = a.classify(f);
        n.heard_db = static_cast<std::int8_t>(level_dbm0(f.data(), f.size()));
        notes.push_back(n);
    }
    return notes;
}

// Each tone of each plan is recognised from its audio within its cadence, and
// no other tone of the plan is; silence is no tone.
TEST(AudioTones, EachPlanToneIsHeardByFrequencyAndCadence) {
    for (const std::string& name : plan_names()) {
        const tone_plan& plan = *find_plan(name);
        for (int played = 0; played < tone_count; ++played) {
            const tone_definition& def = plan.tones[static_cast<std::size_t>(played)];
            const int ms = played == 0 ? 8000 : def.on_ms + std::min(def.off_ms, 1000) + 1600;
            const auto notes = hear(plan, played, ms);
            for (int asked = 1; asked < tone_count; ++asked) {
                const auto found = find_tone(plan, asked, notes, 0);
                EXPECT_EQ(found.has_value(), asked == played)
                    << plan.name << ": played " << played << ", asked " << asked;
            }
            // A second of silence: only without a tone, or in a ring-back's long "off".
            EXPECT_EQ(find_silence(notes, 0, 50).has_value(), played == 0 || def.off_ms >= 1000)
                << plan.name << " " << played;
        }
    }
}

TEST(AudioTones, DefaultPlanIsNorthAmericanAndNamesAreKnown) {
    EXPECT_EQ(default_plan().name, "north-american");
    const tone_definition& ringback = default_plan().tones[3];
    EXPECT_EQ(ringback.f1, 440);
    EXPECT_EQ(ringback.f2, 480);
    EXPECT_EQ(ringback.on_ms, 2000);
    EXPECT_EQ(ringback.off_ms, 4000);
    ASSERT_NE(find_plan("europe-425"), nullptr);
    EXPECT_EQ(find_plan("europe-425")->tones[1].f1, 425);
    EXPECT_EQ(find_plan("nowhere"), nullptr);
}

// A cadenced tone whose first "on" began before what is looked at needs a
// whole "on" later: half a burst is not taken for a shorter tone.
TEST(AudioTones, AHalfBurstAtTheStartIsNotACadence) {
    const tone_plan& plan = default_plan();
    const auto notes = hear(plan, 2, 1200);  // busy: on 0.5 s from frame 10
    // Looking from the middle of the first burst, congestion (0.25 s on) must
    // not be seen in its tail.
    EXPECT_FALSE(find_tone(plan, 4, notes, 25).has_value());
}

TEST(AudioG711, RoundTripKeepsCodesAndSignal) {
    for (law l : {law::ulaw, law::alaw}) {
        for (int c = 0; c < 256; ++c) {
            const auto code = static_cast<std::uint8_t>(c);
            EXPECT_EQ(decode(l, encode(l, decode(l, code))), decode(l, code)) << law_name(l) << c;
        }
        // A sine survives with G.711's signal-to-noise ratio (above 30 dB).
        double sig = 0, err = 0;
        for (int i = 0; i < 8000; ++i) {
            const auto s = static_cast<std::int16_t>(std::lround(8000 * std::sin(i * 0.37)));
            const int d = decode(l, encode(l, s)) - s;
            sig += static_cast<double>(s) * s;
            err += static_cast<double>(d) * d;
        }
        EXPECT_GT(10 * std::log10(sig / err), 30.0) << law_name(l);
        EXPECT_EQ(decode(l, silence_code(l)) / 16, 0) << law_name(l);
    }
}

// A voice record carries its samples at the documented offset and is
// "intact" only as produced: any byte changed anywhere is caught.
TEST(AudioVoiceRecord, SamplesAtTheirOffsetAndAnyChangeIsCaught) {
    coded_frame said;
    for (std::size_t i = 0; i < said.size(); ++i) {
        said[i] = encode(law::alaw, static_cast<std::int16_t>(i * 97));
    }
    std::vector<unsigned char> rec(sim::rxtx::size);
    sim::make_voice(rec.data(), 2, 77, 0xC0FFEE, true, 1234, said.data(), true);
    auto v = sim::decode_voice(rec);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->intact);
    EXPECT_EQ(v->port, 2);
    EXPECT_EQ(v->sequence, 77u);
    EXPECT_EQ(v->frame, 1234u);
    EXPECT_TRUE(v->alaw);
    EXPECT_TRUE(std::equal(said.begin(), said.end(), rec.begin() + 64));
    for (std::size_t at :
         {1u, 26u, 27u, 30u, 35u, 41u, 46u, 50u, 64u, 150u, 223u, 224u, 5000u, 8208u}) {
        auto changed = rec;
        changed[at] ^= 0x04;
        auto c = sim::decode_voice(changed);
        ASSERT_TRUE(c) << at;
        EXPECT_FALSE(c->intact) << "byte " << at;
    }
}

std::vector<std::int16_t> keys(const std::string& digits, int on_ms, int off_ms) {
    dtmf_keypad k;
    k.set_timing(on_ms, off_ms);
    k.press(digits);
    std::vector<std::int16_t> out;
    frame f{};
    while (k.render(f.data(), frame_samples)) {
        out.insert(out.end(), f.begin(), f.end());
    }
    out.resize(out.size() + 8 * frame_samples, 0);  // the last stop is heard after the tone
    return out;
}

std::string heard(const std::vector<std::int16_t>& samples) {
    dtmf_detector d;
    std::string out;
    for (std::size_t i = 0; i + frame_samples <= samples.size(); i += frame_samples) {
        for (const dtmf_report& r : d.listen(&samples[i], frame_samples)) {
            out += r.digit;
            out += r.present ? '+' : '-';
        }
    }
    return out;
}

// Every key at the documented timing is heard once, start then end; the same
// tones read back from a WAV file give the same reports.
TEST(AudioDtmf, KeysAreHeardStartAndEndAlsoFromAWav) {
    const std::string all = "0123456789*#ABCD";
    std::string expected;
    for (char c : all) {
        expected += std::string(1, c) + "+" + std::string(1, c) + "-";
    }
    const auto samples = keys(all, 40, 40);
    EXPECT_EQ(heard(samples), expected);

    temp_dir dir("k716-audio");
    ASSERT_TRUE(write_wav(dir.file("keys.wav"), samples));
    const wav_read r = read_wav(dir.file("keys.wav"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.samples, samples);
    EXPECT_EQ(heard(r.samples), expected);
}

TEST(AudioDtmf, SpeechLikeTestSignalsAreNoDigits) {
    std::vector<std::int16_t> s(8000);
    for (int p = 0; p < 4; ++p) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i] = static_cast<std::int16_t>(
                3200 * std::sin(2 * M_PI * test_signal_hz(p) * static_cast<double>(i) / 8000));
        }
        EXPECT_EQ(heard(s), "") << p;
    }
}

// The card's audio on a clock the test moves (with a clock thread, see the
// card's own tests): IF0 off-hook says its signal and
// dials; IF1 hears IF0's voice (as transmitted records) sample for sample, and
// a tone; the recordings hold the whole timeline.
TEST(AudioCard, VoiceDigitsTonesAndRecordingsOnOneClock) {
    temp_dir dir("k716-audio");
    audio_config cfg;
    cfg.record_dir = dir.file("rec");
    cfg.plot_path = dir.file("call.svg");
    cfg.clock_thread = false;
    card_audio audio(cfg);
    std::atomic<std::uint64_t> clock{0};
    std::mutex mu;
    std::string digits;
    ASSERT_TRUE(audio.start([&] { return clock.load(); },
                            [&](const said_frames& said) {
                                std::lock_guard<std::mutex> l(mu);
                                for (const auto& e : said.heard) {
                                    digits += std::string(1, e.digit) + (e.present ? "+" : "-");
                                }
                            }));
    auto advance_to = [&](std::uint64_t ms) {
        clock = ms;
        audio.advance();
    };
    audio.set_talking(0, true);
    audio.press(0, "39");
    advance_to(1000);
    EXPECT_FALSE(audio.keypad_busy(0));
    {
        std::lock_guard<std::mutex> l(mu);
        EXPECT_EQ(digits, "3+3-9+9-");
    }
    // Voice "received" from IF0 and transmitted to IF1 frame by frame.
    for (std::uint64_t t = 1000; t < 2000; t += frame_ms) {
        advance_to(t);
        std::uint8_t samples[frame_samples];
        const std::uint32_t f = audio.said_frame(0, samples);
        audio.transmitted(1, 0, f, samples);
    }
    advance_to(2100);
    const auto notes1 = audio.notes(1).notes;
    EXPECT_TRUE(find_voice(notes1, 50, 0, 40).has_value());
    EXPECT_FALSE(find_voice(notes1, 50, 2, 1).has_value());
    // A sample changed on the way is no longer the talker's voice.
    std::uint8_t samples[frame_samples];
    const std::uint32_t f = audio.said_frame(0, samples);
    samples[7] ^= 0x10;
    audio.transmitted(1, 0, f, samples);
    advance_to(2400);
    bool found = false;
    for (const frame_note& n : audio.notes(1, 100).notes) {
        if (n.voice_from == 0 && n.voice_frame == f) {
            found = true;
            EXPECT_FALSE(n.voice_exact);
        }
    }
    EXPECT_TRUE(found);

    audio.set_tone(2, 1);
    // A port hears a frame once the records that may play in it had their
    // time (the playout's hold) after the frame was said, so the clock moves
    // frame by frame, as the card's own does.
    for (std::uint64_t t = 2400; t <= 3600; t += frame_ms) {
        advance_to(t);
    }
    EXPECT_TRUE(find_tone(default_plan(), 1, audio.notes(2).notes, 120).has_value());
    EXPECT_TRUE(find_silence(audio.notes(3).notes, 0, 100).has_value());
    audio.stop();

    for (int p = 0; p < 4; ++p) {
        for (const char* what : {"-says.wav", "-hears.wav"}) {
            const wav_read r = read_wav(cfg.record_dir + "/IF" + std::to_string(p) + what);
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.samples.size(), 3600u / frame_ms * frame_samples) << p << what;
        }
    }
    std::ifstream svg(cfg.plot_path);
    EXPECT_TRUE(svg.good());
}

// A recording switched on and off while the card runs (the panel's record
// switch): the pieces, laid end to end, are sample for sample the recording
// of the whole run, for every port heard and said; each piece's eight files
// line up (the same length), though a port hears a frame some frames after
// it is said.
TEST(AudioCard, RecordingsSwitchedWhileRunningLineUpWithTheWhole) {
    temp_dir dir("k716-audio");
    // One run on a clock the test moves: IF0 talks, its voice is transmitted
    // to IF1, IF2 hears dial tone; `at(ms)` is called as the clock reaches
    // each 100 ms.
    auto play = [](card_audio& audio, const std::function<void(std::uint64_t)>& at) {
        std::atomic<std::uint64_t> clock{0};
        EXPECT_TRUE(audio.start([&] { return clock.load(); }, [](const said_frames&) {}));
        audio.set_talking(0, true);
        audio.set_tone(2, 1);
        for (std::uint64_t t = 0; t <= 2400; t += frame_ms) {
            clock = t;
            audio.advance();
            std::uint8_t samples[frame_samples];
            const std::uint32_t f = audio.said_frame(0, samples);
            audio.transmitted(1, 0, f, samples);
            if (t % 100 == 0) {
                at(t);
            }
        }
        audio.stop();
    };
    audio_config whole_cfg;
    whole_cfg.clock_thread = false;
    whole_cfg.record_dir = dir.file("whole");
    card_audio whole(whole_cfg);
    play(whole, [](std::uint64_t) {});

    audio_config cfg;
    cfg.clock_thread = false;
    cfg.record_dir = dir.file("0");
    card_audio audio(cfg);
    play(audio, [&](std::uint64_t t) {
        if (t == 600) {
            EXPECT_TRUE(audio.start_recording(dir.file("1")));  // ends "0"
            EXPECT_EQ(audio.recording_dir(), dir.file("1"));
        } else if (t == 1000) {
            EXPECT_TRUE(audio.start_recording(dir.file("2")));
        } else if (t == 1500) {
            audio.stop_recording();
            EXPECT_EQ(audio.recording_dir(), "");
        }
    });
    std::string error;
    EXPECT_FALSE(audio.start_recording(dir.file("3"), &error));  // stopped
    EXPECT_EQ(error, "the card is not running");

    for (int p = 0; p < 4; ++p) {
        for (const char* what : {"-says.wav", "-hears.wav"}) {
            const std::string name = "/IF" + std::to_string(p) + what;
            std::vector<std::int16_t> pieces;
            std::vector<std::size_t> sizes;
            for (const char* piece : {"0", "1", "2"}) {
                const wav_read r = read_wav(dir.file(piece) + name);
                ASSERT_TRUE(r.ok) << r.error;
                sizes.push_back(r.samples.size());
                pieces.insert(pieces.end(), r.samples.begin(), r.samples.end());
            }
            // The switch takes effect at the next frame said: 0..600 ms,
            // 600..1000 ms, 1000..1500 ms.
            EXPECT_EQ(sizes, (std::vector<std::size_t>{30 * 160, 20 * 160, 25 * 160})) << name;
            const wav_read w = read_wav(dir.file("whole") + name);
            ASSERT_TRUE(w.ok) << w.error;
            ASSERT_GE(w.samples.size(), pieces.size());
            EXPECT_TRUE(std::equal(pieces.begin(), pieces.end(), w.samples.begin())) << name;
        }
    }
}

// Whoever hears a port's voice is told what it said in each frame: its
// test signal when nobody speaks there, live audio or a file spoken as
// soon as they come, its keys, silence when it says nothing.
TEST(AudioCard, TheNotesSayWhatTheTalkerSaid) {
    const auto speech = std::make_shared<const std::vector<std::int16_t>>(8000, 1000);
    const std::vector<std::int16_t> live(3200, 2000);  // 20 frames
    struct said_case {
        const char* what;
        bool test_signal;
        bool talking;
        std::function<void(card_audio&)> act;
        said_kind heard;
    };
    const std::vector<said_case> cases = {
        {"nobody speaks", true, true, [](card_audio&) {}, said_kind::test_signal},
        {"no test signal", false, true, [](card_audio&) {}, said_kind::silence},
        {"on-hook", true, false, [](card_audio&) {}, said_kind::silence},
        {"a file spoken", true, true, [&](card_audio& a) { a.speak(0, speech); },
         said_kind::speech},
        {"a microphone", true, true,
         [&](card_audio& a) { a.say_live(0, live.data(), live.size()); }, said_kind::live},
        {"keys", true, true, [](card_audio& a) { a.press(0, "55555555"); }, said_kind::keys},
    };
    for (const said_case& c : cases) {
        SCOPED_TRACE(c.what);
        audio_config cfg;
        cfg.clock_thread = false;
        cfg.test_signal = c.test_signal;
        card_audio audio(cfg);
        std::atomic<std::uint64_t> clock{0};
        ASSERT_TRUE(audio.start([&] { return clock.load(); }, [](const said_frames&) {}));
        audio.set_talking(0, c.talking);
        c.act(audio);
        // IF0's first 20 frames, transmitted to IF1 as the switch does, and
        // heard there.
        for (std::uint64_t t = frame_ms; t <= 40 * frame_ms; t += frame_ms) {
            clock = t;
            audio.advance();
            std::uint8_t samples[frame_samples];
            const std::uint32_t f = audio.said_frame(0, samples);
            if (t <= 20 * frame_ms) {
                audio.transmitted(1, 0, f, samples);
            }
        }
        std::vector<said_kind> heard;
        for (const frame_note& n : audio.notes(1).notes) {
            if (n.voice_from == 0) {
                heard.push_back(n.voice_said);
            }
        }
        EXPECT_GE(heard.size(), 15u);
        EXPECT_EQ(heard, std::vector<said_kind>(heard.size(), c.heard));
        audio.stop();
    }
}

}  // namespace

namespace {

// A port number out of range is a programming error: every entry that takes
// a port stops the program, instead of quietly reaching another port (5 was
// taken as 1).
TEST(AudioCardDeathTest, APortOutOfRangeStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::pair<const char*, std::function<void(sim::audio::card_audio&)>>> calls =
        {
            {"set_talking", [](auto& a) { a.set_talking(5, true); }},
            {"set_tone", [](auto& a) { a.set_tone(4, 1); }},
            {"press", [](auto& a) { a.press(-1, "1"); }},
            {"speak", [](auto& a) { a.speak(7, {}); }},
            {"transmitted",
             [](auto& a) {
                 std::uint8_t samples[sim::audio::frame_samples] = {};
                 a.transmitted(5, 0, 0, samples);
             }},
            {"notes", [](auto& a) { a.notes(9); }},
            {"test_signal_hz", [](auto&) { sim::audio::test_signal_hz(5); }},
        };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        sim::audio::audio_config cfg;
        cfg.clock_thread = false;
        sim::audio::card_audio audio(cfg);
        EXPECT_DEATH(call(audio), "out of range");
    }
}

}  // namespace
