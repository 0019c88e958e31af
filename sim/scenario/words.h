// Private to the scenario parser: the words of one line, with the first
// error found in it, and the readers of the language's values (ports,
// numbers, durations, tones, events, command matches). A reader that fails
// records its error on the words and returns a harmless value; the line's
// result is then thrown away.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario/numbers.h"
#include "sim/scenario/scenario.h"
#include "sim/sys/text.h"

namespace sim::scenario::detail {

// The words of one line and the first thing wrong with it. Once something is
// wrong every read gives an empty word and the line's result is thrown away.
class words {
  public:
    // Splits on blanks; "double quotes" keep blanks (such a word starts with
    // '"' as a mark); '#' at the line's start or after a blank, outside
    // quotes, starts a comment (so "8*#" is one word). A line longer than
    // max_line_bytes, or holding a NUL byte, is wrong as a whole.
    // `wavs` reads the WAVs that `speak` names: the whole parse's, so that
    // its lines share one copy of a file.
    words(std::string_view line, audio::wav_library& wavs) : words(line) { wavs_ = &wavs; }
    explicit words(std::string_view line);

    audio::wav_library& wavs() { return wavs_ != nullptr ? *wavs_ : own_wavs_; }

    bool empty() const { return w_.empty() && ok(); }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The first error is kept. It often quotes words of the line (or a WAV's
    // chunk name), which come from outside: it is kept printable, so that it
    // can neither end its line nor pass for another one wherever it is shown.
    void fail(const std::string& what) {
        if (ok()) {
            error_ = printable(what);
        }
    }

    bool done() const { return !ok() || i_ >= w_.size(); }
    std::string peek() const { return done() ? std::string() : to_lower(w_[i_]); }
    std::string next(const char* what) {
        if (done()) {
            fail(std::string("missing ") + what);
            return std::string();
        }
        return w_[i_++];
    }
    std::string next_lower(const char* what) { return to_lower(next(what)); }
    // Quoted text loses its mark.
    std::string next_text(const char* what) {
        std::string t = next(what);
        return !t.empty() && t[0] == '"' ? t.substr(1) : t;
    }
    bool accept(const char* word) {
        if (!done() && to_lower(w_[i_]) == word) {
            ++i_;
            return true;
        }
        return false;
    }
    void expect(const char* word) {
        if (!accept(word)) {
            fail(std::string("expected '") + word + "'");
        }
    }
    void end() {
        if (!done()) {
            fail("unexpected '" + w_[i_] + "'");
        }
    }

  private:
    std::vector<std::string> w_;
    std::size_t i_ = 0;
    std::string error_;
    audio::wav_library* wavs_ = nullptr;  // the parse's, or own_wavs_
    audio::wav_library own_wavs_;         // a line on its own
};

template <class T>
struct named {
    const char* word;
    T value;
};

// The value named by `s` (case-insensitive) in `table`, or `error` on `w`.
template <class T, std::size_t N>
T lookup(words& w, const std::string& s, const named<T> (&table)[N], const std::string& error) {
    const std::string l = to_lower(s);
    for (const auto& n : table) {
        if (l == n.word) {
            return n.value;
        }
    }
    w.fail(error);
    return table[0].value;
}

// A port IF0..IF3 (with `allow_any`, also "any": -1).
int parse_port(words& w, const std::string& s, bool allow_any);
int port(words& w);  // the next word as a port
// `s`, all of it, as a number from lo (0 or more) to hi: read_number()'s
// digits (numbers.h), decimal unless `d` also takes hex (bit masks).
std::int64_t number(words& w, const std::string& s, std::int64_t lo, std::int64_t hi,
                    digits_of d = digits_of::decimal);
template <class T>
T number_as(words& w, const char* what, std::int64_t lo, std::int64_t hi,
            digits_of d = digits_of::decimal) {
    return static_cast<T>(number(w, w.next(what), lo, hi, d));
}
std::uint64_t duration(words& w, const char* what);  // read_duration_ms(): "500ms", "1.5s"
std::uint64_t within(words& w);                      // "[within T]": 5000 without
tone parse_tone(words& w);
// One of two words: true for `yes`, false for `no`.
bool either(words& w, const char* what, const char* yes, const char* no);
std::string digits(words& w);  // DTMF digits, bare or quoted
std::vector<unsigned char> hex_bytes_of(words& w, const std::string& s);
// "TYPE VALUE [channel N] [dtmf-port N] [dtmf-type N]" after "event".
event parse_event(words& w);
command_match parse_match(words& w);
// What parse_match() reads, for help.
inline constexpr const char* match_forms =
    "mgmt CODE | tdm CMD | offhook | onhook | tone start|stop TONE | ring start|stop";

}  // namespace sim::scenario::detail
