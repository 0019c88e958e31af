#include "sim/audio/dtmf.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>

#include <spandsp.h>

#include "sim/audio/g711.h"

namespace sim::audio {

bool is_dtmf_digit(char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

struct dtmf_keypad::state {
    dtmf_tx_state_t* tx = nullptr;
    bool busy = false;
    // Keys not yet handed to the generator: its queue holds a few (and
    // refuses a whole string that does not fit), so long strings go in
    // pieces as it makes room.
    std::string pending;
    int on_ms = -1, off_ms = -1;  // the timing set (-1: the generator's own)

    void top_up() {
        while (!pending.empty()) {
            const int n = static_cast<int>(std::min<std::size_t>(pending.size(), 32));
            // The number of keys that would not fit (nothing is queued then).
            const int over = dtmf_tx_put(tx, pending.data(), n);
            const int fits = over == 0 ? n : n - over;
            if (over < 0 || fits <= 0) {
                return;
            }
            if (over > 0 && dtmf_tx_put(tx, pending.data(), fits) != 0) {
                return;
            }
            pending.erase(0, static_cast<std::size_t>(fits));
        }
    }
};

dtmf_keypad::dtmf_keypad() : s_(std::make_unique<state>()) {
    s_->tx = dtmf_tx_init(nullptr);
}

dtmf_keypad::~dtmf_keypad() {
    dtmf_tx_free(s_->tx);
}

void dtmf_keypad::set_timing(int on_ms, int off_ms) {
    s_->on_ms = on_ms;
    s_->off_ms = off_ms;
    dtmf_tx_set_timing(s_->tx, on_ms, off_ms);
}

void dtmf_keypad::press(std::string_view digits) {
    if (digits.empty()) {
        return;
    }
    s_->pending.append(digits);
    s_->top_up();
    s_->busy = true;
}

void dtmf_keypad::clear() {
    s_->pending.clear();
    dtmf_tx_free(s_->tx);
    s_->tx = dtmf_tx_init(nullptr);
    if (s_->on_ms >= 0) {
        dtmf_tx_set_timing(s_->tx, s_->on_ms, s_->off_ms);
    }
    s_->busy = false;
}

bool dtmf_keypad::busy() const {
    return s_->busy;
}

bool dtmf_keypad::render(std::int16_t* out, int n) {
    if (!s_->busy) {
        return false;
    }
    int done = 0;
    while (done < n) {
        s_->top_up();
        const int got = dtmf_tx(s_->tx, out + done, n - done);
        done += got;
        if (got == 0) {
            break;
        }
    }
    std::fill(out + done, out + n, std::int16_t{0});
    if (done < n && s_->pending.empty()) {
        s_->busy = false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The detector.
//
// Every 5 ms (a "step" of 40 samples) it judges the last 25 ms (the "span",
// five steps). The span holds a key when all of these hold:
//   - the strongest row tone and the strongest column tone (Hann-windowed DFTs
//     at the eight nominal frequencies) are each within max_deviation of
//     their nominal frequency, measured from the phase the tone gains between the
//     first and the last 20 ms of the span;
//   - each tone, measured at its own frequency, is at least min_tone_dbm0;
//   - the twist is at most max_reverse_twist_db (low group louder) or
//     max_forward_twist_db (high group louder);
//   - the two tones carry at least min_pair_share of the span's power (speech
//     and noise spread theirs);
//   - the span is steady: no step's power is under half or over twice the
//     span's mean (so the tone fills the whole 25 ms).
// A key starts after on_steps spans in a row hold it, and ends after
// off_steps spans in a row do not.
//
// Why not spandsp's receiver: it judges a pair by the share of the block's
// energy its filters at the nominal frequencies catch, so the same absolute
// offset costs every key alike and a 1633 Hz tone 1.5 % off (25 Hz) is lost.
// Measuring each tone's own frequency keeps the tolerance relative, as a
// keypad's is; the keypad above still sounds its keys with spandsp.

namespace {

constexpr int step = 40;       // samples, 5 ms
constexpr int span_steps = 5;  // 25 ms judged at every step
constexpr int span = step * span_steps;
constexpr int sub = span - step;  // the two 20 ms windows the phase is taken over
constexpr int on_steps = 3;       // spans in a row holding a key before it starts
constexpr int off_steps = 3;      // spans in a row without it before it ends
constexpr double max_deviation = 0.025;
constexpr double min_tone_dbm0 = -36;
constexpr double max_reverse_twist_db = 10;  // low group louder
constexpr double max_forward_twist_db = 6;   // high group louder
constexpr double min_pair_share = 0.8;
constexpr double max_step_ratio = 2.0;

constexpr std::array<double, 4> row_hz = {697, 770, 852, 941};
constexpr std::array<double, 4> col_hz = {1209, 1336, 1477, 1633};
constexpr char keys[4][5] = {"123A", "456B", "789C", "*0#D"};

// The power (mean square) of a sine at min_tone_dbm0 (a full-scale sine is
// +3.14 dBm0).
const double floor_power = std::pow(32768.0 * std::pow(10.0, (min_tone_dbm0 - 3.14) / 20), 2) / 2;

using cplx = std::complex<double>;

// Hann window of n points with no zero ends (its sum is n/2).
std::vector<double> hann(int n) {
    std::vector<double> w(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        w[static_cast<std::size_t>(i)] = 0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / n);
    }
    return w;
}

// A windowed DFT at one frequency over samples [from, from + w.size()) of
// the span, phase counted from the span's first sample.
cplx dft(const double* x, int from, const std::vector<double>& w, double hz) {
    const double omega = 2 * M_PI * hz / sample_rate;
    const cplx turn = std::polar(1.0, -omega);
    cplx z = std::polar(1.0, -omega * from);
    cplx sum = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        sum += w[i] * x[static_cast<std::size_t>(from) + i] * z;
        z *= turn;
    }
    return sum;
}

// The same DFT at a fixed frequency, its window and turns worked out once.
struct fixed_dft {
    fixed_dft(const std::vector<double>& w, int from, double hz) : from(from) {
        const double omega = 2 * M_PI * hz / sample_rate;
        for (std::size_t i = 0; i < w.size(); ++i) {
            re.push_back(w[i] * std::cos(omega * (static_cast<double>(i) + from)));
            im.push_back(-w[i] * std::sin(omega * (static_cast<double>(i) + from)));
        }
    }
    cplx operator()(const double* x) const {
        double r = 0, m = 0;
        for (std::size_t i = 0; i < re.size(); ++i) {
            r += re[i] * x[static_cast<std::size_t>(from) + i];
            m += im[i] * x[static_cast<std::size_t>(from) + i];
        }
        return {r, m};
    }
    int from;
    std::vector<double> re, im;
};

// Per nominal frequency (the rows, then the columns): the DFT over the whole
// span, and over its first and last `sub` samples.
struct analysis {
    std::vector<double> whole_window = hann(span), part_window = hann(sub);
    std::vector<fixed_dft> whole, first, last;
    analysis() {
        for (const auto* group : {&row_hz, &col_hz}) {
            for (double hz : *group) {
                whole.emplace_back(whole_window, 0, hz);
                first.emplace_back(part_window, 0, hz);
                last.emplace_back(part_window, step, hz);
            }
        }
    }
};

const analysis& dtmf_analysis() {
    // Built once, read only after, and never destroyed: a card's audio thread
    // may still be listening while the process runs its exit handlers.
    static const analysis& a = *new analysis();
    return a;
}

// Tone `t` (0-3 the rows, 4-7 the columns) in the span: its frequency from
// the phase it gains between the span's first and last `sub` samples.
double measure_hz(const double* x, std::size_t t, double nominal) {
    const analysis& a = dtmf_analysis();
    const double turned = std::arg(a.last[t](x) * std::conj(a.first[t](x)));  // 2π·Δf·step/rate
    return nominal + turned * sample_rate / (2 * M_PI * step);
}

// The mean square of the tone at `hz` in the span.
double tone_power(const double* x, double hz) {
    const double amplitude =
        2 * std::abs(dft(x, 0, dtmf_analysis().whole_window, hz)) / (span / 2.0);
    return amplitude * amplitude / 2;
}

}  // namespace

struct dtmf_detector::state {
    std::array<double, span> x{};  // the span, oldest first
    int filled = 0;                // samples of the current step received
    int steps_seen = 0;            // up to span_steps
    std::array<double, span_steps> step_power{};
    char current = 0;  // the key being heard (0 none)
    char candidate = 0;
    int candidate_steps = 0;
    int missing_steps = 0;

    char judge() const;
    void decide(char hit, std::vector<dtmf_report>& heard);
};

char dtmf_detector::state::judge() const {
    if (steps_seen < span_steps) {
        return 0;
    }
    double mean = 0, least = step_power[0], most = step_power[0];
    for (double p : step_power) {
        mean += p;
        least = std::min(least, p);
        most = std::max(most, p);
    }
    mean /= span_steps;
    if (mean < floor_power || least * max_step_ratio < mean || most > mean * max_step_ratio) {
        return 0;
    }
    const analysis& a = dtmf_analysis();
    // The strongest of a group: its index into a's DFTs (rows 0-3, columns 4-7).
    auto strongest = [&](std::size_t first) {
        std::size_t best = first;
        double best_norm = -1;
        for (std::size_t t = first; t < first + 4; ++t) {
            const double n = std::norm(a.whole[t](x.data()));
            if (n > best_norm) {
                best_norm = n;
                best = t;
            }
        }
        return best;
    };
    const std::size_t r = strongest(0), c = strongest(4);
    const double row = row_hz[r], col = col_hz[c - 4];
    const double row_heard = measure_hz(x.data(), r, row);
    const double col_heard = measure_hz(x.data(), c, col);
    if (std::abs(row_heard / row - 1) > max_deviation ||
        std::abs(col_heard / col - 1) > max_deviation) {
        return 0;
    }
    const double low = tone_power(x.data(), row_heard), high = tone_power(x.data(), col_heard);
    if (low < floor_power || high < floor_power) {
        return 0;
    }
    const double twist_db = 10 * std::log10(low / high);
    if (twist_db > max_reverse_twist_db || -twist_db > max_forward_twist_db) {
        return 0;
    }
    double weighted = 0;  // the span's power, weighted as the tones' is
    for (std::size_t i = 0; i < x.size(); ++i) {
        weighted += a.whole_window[i] * x[i] * x[i];
    }
    weighted /= span / 2.0;
    if (low + high < min_pair_share * weighted) {
        return 0;
    }
    return keys[r][c - 4];
}

void dtmf_detector::state::decide(char hit, std::vector<dtmf_report>& heard) {
    if (hit != 0 && hit == candidate) {
        ++candidate_steps;
    } else {
        candidate = hit;
        candidate_steps = hit != 0 ? 1 : 0;
    }
    if (current != 0) {
        missing_steps = hit == current ? 0 : missing_steps + 1;
        if (missing_steps < off_steps) {
            return;
        }
        heard.push_back({current, false});
        current = 0;
    }
    if (candidate != 0 && candidate_steps >= on_steps) {
        current = candidate;
        missing_steps = 0;
        heard.push_back({current, true});
    }
}

dtmf_detector::dtmf_detector() : s_(std::make_unique<state>()) {}

dtmf_detector::~dtmf_detector() = default;

std::vector<dtmf_report> dtmf_detector::listen(const std::int16_t* in, int n) {
    std::vector<dtmf_report> heard;
    state& s = *s_;
    for (int i = 0; i < n; ++i) {
        s.x[static_cast<std::size_t>(span - step + s.filled)] = in[i];
        if (++s.filled < step) {
            continue;
        }
        double p = 0;
        for (int k = span - step; k < span; ++k) {
            p += s.x[static_cast<std::size_t>(k)] * s.x[static_cast<std::size_t>(k)];
        }
        std::rotate(s.step_power.begin(), s.step_power.begin() + 1, s.step_power.end());
        s.step_power.back() = p / step;
        s.steps_seen = std::min(s.steps_seen + 1, span_steps);
        s.decide(s.judge(), heard);
        // The next step goes at the end of the span.
        std::copy(s.x.begin() + step, s.x.end(), s.x.begin());
        s.filled = 0;
    }
    return heard;
}

}  // namespace sim::audio
