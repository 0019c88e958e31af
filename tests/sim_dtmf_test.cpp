// The card's DTMF detector against keypad acceptance figures, on generated
// tone pairs: twist, frequency deviation, level and noise, tone and pause
// lengths that it must hear, and deviations, short tones, weak tones and
// speech-like sounds that it must not; and when its reports come.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "sim/audio/card_audio.h"
#include "sim/audio/dtmf.h"
#include "sim/audio/g711.h"

namespace {

using namespace sim::audio;

constexpr const char* all_keys = "123A456B789C*0#D";

// The amplitude of a sine at `dbm0` (a full-scale sine is +3.14 dBm0).
double amplitude(double dbm0) {
    return 32768.0 * std::pow(10.0, (dbm0 - 3.14) / 20);
}

double row_of(char k) {
    static const double rows[4] = {697, 770, 852, 941};
    return rows[std::string(all_keys).find(k) / 4];
}

double col_of(char k) {
    static const double cols[4] = {1209, 1336, 1477, 1633};
    return cols[std::string(all_keys).find(k) % 4];
}

// How a keypad (or a line) sounds its keys. Levels are per tone.
struct key_sound {
    double low_dbm0 = -10;                         // the low-group (row) tone
    double high_dbm0 = -10;                        // the high-group (column) tone
    double low_deviation = 0, high_deviation = 0;  // fractions of the nominal frequency
    int on_ms = 40, off_ms = 40;
    double snr_db = 99;  // white noise this far below the pair's power, throughout
};

// Key presses as samples, from a seeded generator: random tone phases, a
// random start within the first frame, Gaussian noise.
class key_signal {
  public:
    explicit key_signal(std::uint32_t seed) : rng_(seed) {}

    // The samples of `keys` pressed one after another; `starts`/`ends` (when
    // given) receive each tone's first and one-past-last sample.
    std::vector<std::int16_t> press(const std::string& keys, const key_sound& s,
                                    std::vector<std::size_t>* starts = nullptr,
                                    std::vector<std::size_t>* ends = nullptr) {
        const double a_low = amplitude(s.low_dbm0), a_high = amplitude(s.high_dbm0);
        const double noise_rms =
            std::sqrt((a_low * a_low + a_high * a_high) / 2 / std::pow(10.0, s.snr_db / 10));
        std::vector<double> x(uniform(0, frame_samples - 1), 0.0);
        for (char k : keys) {
            const double f1 = row_of(k) * (1 + s.low_deviation);
            const double f2 = col_of(k) * (1 + s.high_deviation);
            const double p1 = uniform(0, 999) * 2 * M_PI / 1000;
            const double p2 = uniform(0, 999) * 2 * M_PI / 1000;
            if (starts != nullptr) {
                starts->push_back(x.size());
            }
            for (int i = 0; i < s.on_ms * sample_rate / 1000; ++i) {
                const double t = static_cast<double>(i) / sample_rate;
                x.push_back(a_low * std::sin(2 * M_PI * f1 * t + p1) +
                            a_high * std::sin(2 * M_PI * f2 * t + p2));
            }
            if (ends != nullptr) {
                ends->push_back(x.size());
            }
            x.resize(x.size() + static_cast<std::size_t>(s.off_ms * sample_rate / 1000), 0.0);
        }
        x.resize(x.size() + 200 * sample_rate / 1000, 0.0);  // the last end is heard
        std::vector<std::int16_t> out(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double v = x[i] + (s.snr_db < 99 ? noise_rms * gauss() : 0.0);
            out[i] = static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
        }
        return out;
    }

    int uniform(int lo, int hi) {
        return lo + static_cast<int>(rng_() % static_cast<std::uint32_t>(hi - lo + 1));
    }

    // A standard normal sample (Box-Muller on the seeded generator, so every
    // standard library gives the same noise).
    double gauss() {
        const double u1 = (static_cast<double>(rng_()) + 1) / 4294967297.0;
        const double u2 = static_cast<double>(rng_()) / 4294967296.0;
        return std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
    }

  private:
    std::mt19937 rng_;
};

struct report_at {
    char digit;
    bool present;
    std::size_t sample;  // the end of the frame it was reported in, as the card stamps it
};

// What the detector reports, fed frame by frame as the card feeds it.
std::vector<report_at> detect(const std::vector<std::int16_t>& samples) {
    dtmf_detector d;
    std::vector<report_at> out;
    for (std::size_t i = 0; i + frame_samples <= samples.size(); i += frame_samples) {
        for (const dtmf_report& r : d.listen(&samples[i], frame_samples)) {
            out.push_back({r.digit, r.present, i + frame_samples});
        }
    }
    return out;
}

std::string as_text(const std::vector<report_at>& reports) {
    std::string out;
    for (const report_at& r : reports) {
        out += r.digit;
        out += r.present ? '+' : '-';
    }
    return out;
}

// Every key twice in a row, so that a pause not heard shows too.
std::string every_key_twice() {
    std::string out;
    for (const char* k = all_keys; *k != 0; ++k) {
        out += std::string(2, *k);
    }
    return out;
}

std::string heard_once_each(const std::string& keys) {
    std::string out;
    for (char k : keys) {
        out += std::string(1, k) + "+" + std::string(1, k) + "-";
    }
    return out;
}

struct acceptance_row {
    const char* what;
    key_sound sound;
    bool heard;  // true: every key press once, in order; false: nothing at all
};

key_sound sound(double low, double high, double low_dev, double high_dev, int on_ms, int off_ms,
                double snr_db) {
    return {low, high, low_dev, high_dev, on_ms, off_ms, snr_db};
}

// Every key of the keypad, pressed twice, under each condition, with several
// seeds (tone phases, alignment to the card's frames, noise). The figures
// of the emulator's documents (its DTMF table) are rows here: each limit
// heard on one side and not on the other.
TEST(AudioDtmfAcceptance, KeypadFiguresOnEveryKey) {
    const acceptance_row rows[] = {
        {"nominal -10 dBm0", sound(-10, -10, 0, 0, 40, 40, 99), true},
        {"loud -3 dBm0", sound(-3, -3, 0, 0, 40, 40, 99), true},
        {"reverse twist 9 dB", sound(-8, -17, 0, 0, 40, 40, 99), true},
        {"forward twist 5 dB", sound(-13, -8, 0, 0, 40, 40, 99), true},
        {"+2.25 %", sound(-10, -10, 0.0225, 0.0225, 40, 40, 99), true},
        {"-2.25 %", sound(-10, -10, -0.0225, -0.0225, 40, 40, 99), true},
        {"+2.25 % low, -2.25 % high", sound(-10, -10, 0.0225, -0.0225, 40, 40, 99), true},
        {"-2.25 % low, +2.25 % high", sound(-10, -10, -0.0225, 0.0225, 40, 40, 99), true},
        {"-34 dBm0", sound(-34, -34, 0, 0, 40, 40, 99), true},
        {"-25 dBm0 at 15 dB SNR", sound(-25, -25, 0, 0, 40, 40, 15), true},
        {"-25 dBm0 at 9 dB SNR", sound(-25, -25, 0, 0, 40, 40, 9), true},
        {"-25 dBm0, 15 dB SNR, reverse twist 8 dB, +1.5 %",
         sound(-17, -25, 0.015, 0.015, 40, 40, 15), true},
        {"-25 dBm0, 15 dB SNR, forward twist 4 dB, -1.5 %",
         sound(-25, -21, -0.015, -0.015, 40, 40, 15), true},
        {"7 ms pauses", sound(-10, -10, 0, 0, 40, 7, 99), true},
        {"reverse twist 11 dB", sound(-8, -19, 0, 0, 40, 40, 99), false},
        {"forward twist 7 dB", sound(-15, -8, 0, 0, 40, 40, 99), false},
        {"+2.75 %", sound(-10, -10, 0.0275, 0.0275, 40, 40, 99), false},
        {"-2.75 %", sound(-10, -10, -0.0275, -0.0275, 40, 40, 99), false},
        {"low group +2.75 %", sound(-10, -10, 0.0275, 0, 40, 40, 99), false},
        {"high group -2.75 %", sound(-10, -10, 0, -0.0275, 40, 40, 99), false},
        {"22 ms tones", sound(-10, -10, 0, 0, 22, 40, 99), false},
        {"20 ms tones at 15 dB SNR", sound(-10, -10, 0, 0, 20, 60, 15), false},
        {"-38 dBm0", sound(-38, -38, 0, 0, 40, 40, 99), false},
    };
    for (const acceptance_row& row : rows) {
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            key_signal gen(seed);
            const std::string keys = every_key_twice();
            const std::string got = as_text(detect(gen.press(keys, row.sound)));
            EXPECT_EQ(got, row.heard ? heard_once_each(keys) : "") << row.what << ", seed " << seed;
        }
    }
}

// Tones between the lengths always heard and never heard: each of the 16
// keys pressed once (40 ms apart) with 32 seeds, the share heard printed
// for the emulator's documents (its DTMF table). 28 ms and shorter is never
// heard, 36 ms and longer always; between, some presses are.
TEST(AudioDtmfAcceptance, ShortTonesAreHeardOnlyFromTheirDocumentedLength) {
    const std::string keys = all_keys;
    for (int on_ms = 22; on_ms <= 38; on_ms += 2) {
        int heard = 0, presses = 0;
        for (std::uint32_t seed = 1; seed <= 32; ++seed) {
            key_signal gen(seed);
            const std::string got =
                as_text(detect(gen.press(keys, sound(-10, -10, 0, 0, on_ms, 40, 99))));
            presses += static_cast<int>(keys.size());
            heard += static_cast<int>(std::count(got.begin(), got.end(), '+'));
        }
        std::printf("%d ms tones: %d of %d presses heard\n", on_ms, heard, presses);
        if (on_ms <= 28) {
            EXPECT_EQ(heard, 0) << on_ms << " ms";
        } else if (on_ms >= 36) {
            EXPECT_EQ(heard, presses) << on_ms << " ms";
        }
    }
}

// Vowel-like sounds: a glottal pulse train whose pitch glides through the
// voice's range, shaped by three formant resonances that move from vowel to
// vowel, in syllables, with breath noise between them.
std::vector<std::int16_t> speech_like(std::uint32_t seed, int seconds) {
    key_signal gen(seed);
    const int n = seconds * sample_rate;
    std::vector<double> x(static_cast<std::size_t>(n));
    struct resonator {
        double y1 = 0, y2 = 0;
        double run(double in, double hz, double bw) {
            const double r = std::exp(-M_PI * bw / sample_rate);
            const double a1 = 2 * r * std::cos(2 * M_PI * hz / sample_rate), a2 = -r * r;
            const double y = (1 - r) * in + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            return y;
        }
    } f1, f2, f3;
    const double vowels[][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240},
                                {530, 1840, 2480}, {570, 840, 2410},  {660, 1720, 2410}};
    double phase = 0;
    int vowel = 0;
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / sample_rate;
        if (i % 1600 == 0) {
            vowel = gen.uniform(0, 5);
        }
        const double pitch = 90 + 140 * (0.5 + 0.5 * std::sin(2 * M_PI * 0.37 * t + seed));
        phase += pitch / sample_rate;
        const double pulse = phase >= 1 ? 1.0 : 0.0;
        phase -= std::floor(phase);
        const double syllable = std::max(0.0, std::sin(2 * M_PI * 3.1 * t));
        const double* v = vowels[vowel];
        const double source = syllable * pulse * 60000 + (1 - syllable) * 300 * gen.gauss();
        x[static_cast<std::size_t>(i)] = f1.run(source, v[0], 90) +
                                         0.6 * f2.run(source, v[1], 110) +
                                         0.3 * f3.run(source, v[2], 160);
    }
    double peak = 1;
    for (double v : x) {
        peak = std::max(peak, std::abs(v));
    }
    std::vector<std::int16_t> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        out[i] = static_cast<std::int16_t>(std::lround(x[i] / peak * 20000));
    }
    return out;
}

TEST(AudioDtmfAcceptance, SpeechLikeSoundsAndTestSignalsAreNoKeys) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        EXPECT_EQ(as_text(detect(speech_like(seed, 10))), "") << "speech-like, seed " << seed;
    }
    // The card's own test signals (a port's tone in syllables) and noise.
    std::vector<std::int16_t> s(8000 * 4);
    for (int p = 0; p < 4; ++p) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            const double t = static_cast<double>(i) / 8000;
            s[i] = static_cast<std::int16_t>(3200 * (0.65 + 0.35 * std::sin(2 * M_PI * 2 * t)) *
                                             std::sin(2 * M_PI * test_signal_hz(p) * t));
        }
        EXPECT_EQ(as_text(detect(s)), "") << "test signal " << p;
    }
    key_signal gen(9);
    for (auto& v : s) {
        v = static_cast<std::int16_t>(std::lround(3000 * gen.gauss()));
    }
    EXPECT_EQ(as_text(detect(s)), "") << "noise";
}

// Each report comes a bounded time after what it reports, wherever the tone
// falls in the card's 20 ms frames (the card stamps a report with the end of
// the frame it was heard in): the start 32-52 ms after the tone starts, the
// end 12-33 ms after it ends; 40 and 20 ms when the tones are aligned to the
// frames, as the emulated keypad's are. docs/emulator.md states these.
TEST(AudioDtmfAcceptance, ReportsComeABoundedTimeAfterTheTone) {
    std::size_t start_min = SIZE_MAX, start_max = 0, end_min = SIZE_MAX, end_max = 0;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        key_signal gen(seed);
        std::vector<std::size_t> starts, ends;
        const auto samples = gen.press("5D#", key_sound{}, &starts, &ends);
        const auto reports = detect(samples);
        ASSERT_EQ(as_text(reports), "5+5-D+D-#+#-") << seed;
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t on = reports[2 * k].sample - starts[k];
            const std::size_t off = reports[2 * k + 1].sample - ends[k];
            start_min = std::min(start_min, on);
            start_max = std::max(start_max, on);
            end_min = std::min(end_min, off);
            end_max = std::max(end_max, off);
        }
    }
    const std::size_t ms = sample_rate / 1000;
    EXPECT_GE(start_min, 30 * ms);
    EXPECT_LE(start_max, 55 * ms);
    EXPECT_GE(end_min, 10 * ms);
    EXPECT_LE(end_max, 35 * ms);
    std::printf("start reported %zu-%zu ms after the tone starts, end %zu-%zu ms after it ends\n",
                start_min / ms, start_max / ms, end_min / ms, end_max / ms);

    // Aligned to the frames, as the card's keypad sounds its keys.
    dtmf_keypad keypad;
    keypad.set_timing(40, 40);
    keypad.press("7");
    std::vector<std::int16_t> aligned;
    frame f{};
    while (keypad.render(f.data(), frame_samples)) {
        aligned.insert(aligned.end(), f.begin(), f.end());
    }
    aligned.resize(aligned.size() + 10 * frame_samples, 0);
    const auto r = detect(aligned);
    ASSERT_EQ(as_text(r), "7+7-");
    EXPECT_EQ(r[0].sample, 40 * ms);
    EXPECT_EQ(r[1].sample, (40 + 20) * ms);
}

}  // namespace
