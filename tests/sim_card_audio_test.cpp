// The emulated card's audio through the real transport: DTMF events come
// from the detector (dialling and a WAV of keypad tones give the same
// events), tones heard on each port by frequency and cadence, a call's
// recordings (each side's voice in the other's ear, sample for sample after
// G.711, in µ-law and A-law), and `speak` refusing a bad file before
// anything runs.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "sim/audio/analyser.h"
#include "sim/audio/dtmf.h"
#include "sim/audio/g711.h"
#include "sim/audio/wav.h"
#include "sim/audio/wav_library.h"
#include "sim/audio/wav_reader.h"
#include "sim/card/card.h"
#include "sim/scenario/scenario.h"
#include "support/launcher.h"
#include "support/process.h"
#include "support/sim_client.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace audio = sim::audio;
using test_support::client;

using test_support::temp_dir;

// The next `n` DTMF events on the port, as "digit+" (present) / "digit-" (stop).
std::string dtmf_events(client& c, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        auto r = c.receive_non_voice();
        if (!r) {
            return out + "<no event>";
        }
        if ((*r)[sim::rxtx::event_type] != sim::event_type::dtmf) {
            return out + "<event type " + std::to_string((*r)[sim::rxtx::event_type]) + ">";
        }
        out += static_cast<char>((*r)[sim::rxtx::event_value]);
        out += (*r)[sim::rxtx::event_dtmf_type] == 1 ? '+' : '-';
    }
    return out;
}

TEST(SimCardAudio, DialAndAWavOfKeypadTonesGiveTheSameEvents) {
    sim::card card;
    ASSERT_TRUE(card.start());
    card.export_env();
    client mg(card.device_path(0));
    client rx(card.device_path(0));
    ASSERT_TRUE(mg.tdm(sim::tdm::dtmf_on));
    ASSERT_TRUE(card.lift(0));
    ASSERT_TRUE(card.dial(0, "159#"));
    const std::string dialled = dtmf_events(rx, 8);
    EXPECT_EQ(dialled, "1+1-5+5-9+9-#+#-");

    audio::dtmf_keypad keys;
    keys.set_timing(40, 40);
    keys.press("159#");
    std::vector<std::int16_t> samples;
    audio::frame f{};
    while (keys.render(f.data(), audio::frame_samples)) {
        samples.insert(samples.end(), f.begin(), f.end());
    }
    temp_dir dir("k716-card-audio");
    ASSERT_TRUE(audio::write_wav(dir.file("keys.wav"), samples));
    auto wav = audio::read_wav(dir.file("keys.wav"));
    ASSERT_TRUE(wav.ok) << wav.error;
    ASSERT_TRUE(card.speak(0, std::make_shared<const std::vector<std::int16_t>>(wav.samples)));
    EXPECT_EQ(dtmf_events(rx, 8), dialled);
}

// A phone on-hook dials nothing; a line that is not connected neither.
TEST(SimCardAudio, NoKeysWithoutAConnection) {
    sim::card card;
    ASSERT_TRUE(card.start());
    card.export_env();
    EXPECT_FALSE(card.dial(0, "1"));
    EXPECT_FALSE(card.line_dial(2, "1"));
}

// Each tone the program starts is heard on its port as that tone of the plan
// (frequencies and cadence), and as no other.
TEST(SimCardAudio, EachPortHearsTheToneTheProgramStarted) {
    sim::card card;
    ASSERT_TRUE(card.start());
    card.export_env();
    const std::uint64_t from = card.now_ms() / audio::frame_ms;
    for (int p = 0; p < 4; ++p) {
        client mg(card.device_path(p));
        auto r = mg.port_api(sim::port_api::op_tone, sim::port_api::action_start,
                             static_cast<std::uint8_t>(p + 1));
        ASSERT_TRUE(r);
        ASSERT_EQ(test_support::rc_of(*r), 0);
    }
    const audio::tone_plan& plan = card.tone_plan();
    for (int p = 0; p < 4; ++p) {
        EXPECT_TRUE(card.wait_until(
            [&] { return audio::find_tone(plan, p + 1, card.heard(p).notes, from).has_value(); },
            10s))
            << "IF" << p;
    }
    for (int p = 0; p < 4; ++p) {
        const auto notes = card.heard(p).notes;
        for (int t = 1; t < audio::tone_count; ++t) {
            if (t == p + 1) {
                continue;
            }
            EXPECT_FALSE(audio::find_tone(plan, t, notes, from).has_value())
                << "IF" << p << " heard tone " << t;
        }
    }
}

// Receives voice on one port and transmits it to another, as the switch's
// bridge does, `count` records.
void bridge(const std::string& from, const std::string& to, int count) {
    client rx(from), tx(to);
    for (int i = 0; i < count;) {
        auto r = rx.receive();
        if (!r) {
            return;
        }
        if ((*r)[0] != sim::rxtx::status_voice) {
            continue;
        }
        tx.transmit(*r);
        ++i;
    }
}

// The frames of `hears` that are, sample for sample, a G.711 round trip of a
// frame of `says` a little earlier (the bridge's delay, and the card's clock
// thread catching up on a loaded machine: up to a second); and the loud
// frames that are not.
std::pair<int, int> frames_heard_from(const std::vector<std::int16_t>& hears,
                                      const std::vector<std::int16_t>& says, audio::law l) {
    const std::size_t n = audio::frame_samples;
    const std::size_t max_lag = 1000 / audio::frame_ms;
    int matched = 0, foreign = 0;
    for (std::size_t k = 0; (k + 1) * n <= hears.size(); ++k) {
        const std::int16_t* h = &hears[k * n];
        if (audio::level_dbm0(h, n) < audio::silence_dbm0) {
            continue;
        }
        bool found = false;
        for (std::size_t lag = 0; lag <= max_lag && lag <= k && !found; ++lag) {
            const std::int16_t* s = &says[(k - lag) * n];
            found = true;
            for (std::size_t i = 0; i < n && found; ++i) {
                found = h[i] == audio::decode(l, audio::encode(l, s[i]));
            }
        }
        if (found) {
            ++matched;
        } else {
            ++foreign;
            ADD_FAILURE() << "frame " << k << " heard is nothing said up to a second before";
        }
    }
    return {matched, foreign};
}

class SimCardRecording : public ::testing::TestWithParam<audio::law> {};

// Two phones talk through a bridge: the recordings line up from the card's
// start and each phone's ear holds the other's voice.
TEST_P(SimCardRecording, EachPhoneHearsTheOtherInTheRecordings) {
    temp_dir dir("k716-card-audio");
    sim::card_config cfg;
    cfg.audio.law = GetParam();
    cfg.audio.record_dir = dir.file("rec");
    sim::card card(cfg);
    ASSERT_TRUE(card.start());
    card.export_env();
    ASSERT_TRUE(card.lift(0));
    ASSERT_TRUE(card.lift(1));
    std::thread a(bridge, card.device_path(0), card.device_path(1), 100);
    std::thread b(bridge, card.device_path(1), card.device_path(0), 100);
    a.join();
    b.join();
    // Voice records say which coding they carry.
    client rx(card.device_path(0));
    auto r = rx.receive();
    ASSERT_TRUE(r);
    auto v = sim::decode_voice(*r);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->alaw, GetParam() == audio::law::alaw);
    EXPECT_TRUE(v->intact);
    EXPECT_TRUE(audio::find_voice(card.heard(1).notes, 0, 0, 25).has_value());
    EXPECT_TRUE(audio::find_voice(card.heard(0).notes, 0, 1, 25).has_value());
    // Every frame relayed has played (the playout holds the last ones back a
    // little, at most its limit) before the recordings end.
    const std::uint64_t played_by =
        card.now_ms() / audio::frame_ms + sim::audio::playout_config{}.limit + 2;
    EXPECT_TRUE(card.wait_until([&] { return card.audio_frames() >= played_by; }, 10s));
    card.stop();

    std::vector<std::vector<std::int16_t>> says(4), hears(4);
    for (int p = 0; p < 4; ++p) {
        const std::string base = cfg.audio.record_dir + "/IF" + std::to_string(p);
        auto s = audio::read_wav(base + "-says.wav");
        auto h = audio::read_wav(base + "-hears.wav");
        ASSERT_TRUE(s.ok) << s.error;
        ASSERT_TRUE(h.ok) << h.error;
        says[static_cast<std::size_t>(p)] = s.samples;
        hears[static_cast<std::size_t>(p)] = h.samples;
        EXPECT_EQ(s.samples.size(), says[0].size()) << "one timeline";
        EXPECT_EQ(h.samples.size(), says[0].size()) << "one timeline";
    }
    for (auto [talker, listener] : {std::pair{0, 1}, std::pair{1, 0}}) {
        auto [matched, foreign] =
            frames_heard_from(hears[static_cast<std::size_t>(listener)],
                              says[static_cast<std::size_t>(talker)], GetParam());
        EXPECT_GE(matched, 90) << "IF" << listener << " hearing IF" << talker;
        EXPECT_EQ(foreign, 0) << "IF" << listener << " hearing IF" << talker;
    }
    // On-hook phones on the other ports said nothing; nothing reached them.
    for (std::size_t p = 2; p < 4; ++p) {
        EXPECT_EQ(audio::level_dbm0(says[p].data(), says[p].size()), -99);
        EXPECT_EQ(audio::level_dbm0(hears[p].data(), hears[p].size()), -99);
    }
}

INSTANTIATE_TEST_SUITE_P(Laws, SimCardRecording,
                         ::testing::Values(audio::law::ulaw, audio::law::alaw),
                         [](const auto& i) { return std::string(audio::law_name(i.param)); });

// `speak` reads its file when the script is read: a bad one is a syntax
// error naming the file and what is wrong, before the card exists.
TEST(SimCardAudio, SpeakRefusesABadFileWhenTheScriptIsRead) {
    temp_dir dir("k716-card-audio");
    const std::string stereo = dir.file("stereo.wav");
    {
        audio::wav_writer w;  // mono; rewrite the header's channel count
        ASSERT_TRUE(w.open(stereo));
        std::vector<std::int16_t> s(800, 0);
        w.write(s.data(), s.size());
    }
    std::FILE* f = std::fopen(stereo.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 22, SEEK_SET);
    std::fputc(2, f);
    std::fclose(f);
    struct row {
        std::string file, reason;
    } rows[] = {
        {dir.file("none.wav"), "cannot open"},
        {stereo, "2 channels (stereo), mono needed"},
    };
    for (const row& r : rows) {
        std::string err;
        auto s = sim::scenario::parse("lift IF0\nspeak IF0 " + r.file + "\n", &err);
        EXPECT_FALSE(s.has_value());
        EXPECT_EQ(err.rfind("line 2: speak: " + r.file + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(r.reason), std::string::npos) << err;
    }
    std::vector<std::int16_t> good(800, 0);
    ASSERT_TRUE(audio::write_wav(dir.file("good.wav"), good));
    std::string err;
    auto s = sim::scenario::parse("speak IF0 " + dir.file("good.wav") + "\n", &err);
    ASSERT_TRUE(s.has_value()) << err;
    const auto* spoken = std::get_if<sim::scenario::speak>(&s->steps.front().what);
    ASSERT_NE(spoken, nullptr);
    ASSERT_NE(spoken->samples, nullptr);
    EXPECT_EQ(spoken->samples->size(), 800u);
}

// A script's `speak` lines share one copy of each file, by whichever name
// they give it (here 60 lines, a link and a second spelling among them); the
// samples held in all are capped, a file past the cap refused by name.
TEST(SimCardAudio, SpeakLinesShareOneCopyOfAFileUnderACap) {
    temp_dir dir("k716-card-audio");
    ASSERT_TRUE(audio::write_wav(dir.file("a.wav"), std::vector<std::int16_t>(800, 7)));
    ASSERT_TRUE(audio::write_wav(dir.file("b.wav"), std::vector<std::int16_t>(400, 9)));
    std::filesystem::create_symlink(dir.file("a.wav"), dir.file("link.wav"));
    std::string text =
        "speak IF1 " + dir.file("link.wav") + "\nspeak IF2 " + dir.path.string() + "/./a.wav\n";
    for (int i = 0; i < 60; ++i) {
        text +=
            "speak IF" + std::to_string(i % 4) + " " + dir.file(i % 2 ? "a.wav" : "b.wav") + "\n";
    }
    std::string err;
    auto s = sim::scenario::parse(text, &err);
    ASSERT_TRUE(s.has_value()) << err;
    ASSERT_EQ(s->steps.size(), 62u);
    std::set<const std::vector<std::int16_t>*> copies;
    for (const auto& step : s->steps) {
        const auto* spoken = std::get_if<sim::scenario::speak>(&step.what);
        ASSERT_NE(spoken, nullptr);
        ASSERT_NE(spoken->samples, nullptr);
        copies.insert(spoken->samples.get());
    }
    EXPECT_EQ(copies.size(), 2u);

    audio::wav_library wavs(2000);  // bytes: a.wav's 1600 and no more
    std::string why;
    const audio::shared_samples a = wavs.get(dir.file("a.wav"), &why);
    ASSERT_NE(a, nullptr) << why;
    EXPECT_EQ(wavs.get(dir.file("link.wav"), &why), a);
    EXPECT_EQ(wavs.held_bytes(), 1600u);
    EXPECT_EQ(wavs.get(dir.file("b.wav"), &why), nullptr);
    EXPECT_EQ(why, dir.file("b.wav") +
                       ": its 800 bytes of samples would make 2400 held, more than the 2000 "
                       "bytes a script's WAVs may hold in all");
    EXPECT_EQ(wavs.held_bytes(), 1600u);
    EXPECT_EQ(wavs.get(dir.file("none.wav"), &why), nullptr);
    EXPECT_EQ(why.rfind(dir.file("none.wav") + ": cannot open", 0), 0u) << why;
}

// However dravix-sim ends, its eight recordings are whole, playable and on
// one timeline, and the picture is drawn.
struct exit_case {
    const char* name;
    const char* script;  // run with --script; empty: interactive, input `input`
    const char* input;
    int signal;  // sent once recording has begun (0: none)
    int status;  // exit status (-1: not checked here)
};

void PrintTo(const exit_case& e, std::ostream* os) {
    *os << e.name;
}

class SimAudioExit : public ::testing::TestWithParam<exit_case> {};

TEST_P(SimAudioExit, RecordingsAndPictureAreWhole) {
    const exit_case& e = GetParam();
    temp_dir dir("k716-card-audio");
    const std::string rec = dir.file("rec"), svg = dir.file("call.svg");
    std::vector<std::string> argv = {DRAVIX_SIM_BINARY, "--dir", dir.file("dev"), "--record", rec,
                                     "--plot",          svg};
    int status = -1;
    if (e.signal == 0) {
        if (*e.script != '\0') {
            std::ofstream(dir.file("s.dvs")) << e.script;
            argv.insert(argv.end(), {"--script", dir.file("s.dvs")});
        } else {
            argv.push_back("--interactive");
        }
        test_support::process_options o;
        o.input = e.input;
        status = test_support::run_process(argv, o).exit_status;
    } else {
        std::ofstream(dir.file("s.dvs")) << e.script;
        argv.insert(argv.end(), {"--script", dir.file("s.dvs")});
        test_support::launch_options o;
        o.argv = argv;
        o.out = test_support::stream::null();
        test_support::child_process sim;
        std::string error;
        ASSERT_TRUE(test_support::launch(o, &sim, &error)) << error;
        // Recording has begun once a few frames are in the file.
        const std::string first = rec + "/IF0-says.wav";
        std::error_code ec;
        for (int i = 0;
             i < 1000 && !(fs::exists(first, ec) && fs::file_size(first, ec) > 44 + 3200); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(sim.send_signal(e.signal));
        sim.wait();
        status = sim.exit_status();
    }
    if (e.status >= 0) {
        EXPECT_EQ(status, e.status);
    }
    std::size_t length = 0;
    for (int p = 0; p < 4; ++p) {
        for (const char* what : {"-says.wav", "-hears.wav"}) {
            auto r = audio::read_wav(rec + "/IF" + std::to_string(p) + what);
            ASSERT_TRUE(r.ok) << r.error;
            if (length == 0) {
                length = r.samples.size();
            }
            EXPECT_EQ(r.samples.size(), length) << "IF" << p << what;
        }
    }
    EXPECT_GT(length, 0u);
    std::ifstream in(svg);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("</svg>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Exits, SimAudioExit,
    ::testing::Values(exit_case{"end_of_script", "lift IF0\nwait 300ms\n", "", 0, 0},
                      exit_case{"failed_expectation",
                                "lift IF0\nexpect tone IF0 busy within 200ms\n", "", 0, 1},
                      exit_case{"sigint", "lift IF0\nwait 60s\n", "", SIGINT, 1},
                      exit_case{"sigterm", "lift IF0\nwait 60s\n", "", SIGTERM, 1},
                      exit_case{"end_of_input", "", "lift IF0\nwait 300ms\n", 0, 0}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
