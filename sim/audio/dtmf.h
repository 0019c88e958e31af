// DTMF on the card: a keypad that turns dialled digits into tones in what a
// phone (or a line's far end) says, and the detector that listens to what a
// port says and reports each tone's start and end, as the card's DSP does.
// Neither is thread-safe (one owner each).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace sim::audio {

// True for the keys a keypad has: 0-9 * # A-D.
bool is_dtmf_digit(char c);

class dtmf_keypad {
  public:
    dtmf_keypad();
    ~dtmf_keypad();
    dtmf_keypad(const dtmf_keypad&) = delete;
    dtmf_keypad& operator=(const dtmf_keypad&) = delete;

    // Each digit sounds for on_ms, then off_ms of silence before the next.
    void set_timing(int on_ms, int off_ms);
    // Queues digits (bad keys are the caller's to refuse), any number of
    // them: they sound one after another.
    void press(std::string_view digits);
    // Forgets the keys still to sound: silent from the next sample.
    void clear();
    bool busy() const;  // digits or their gaps still to sound
    // Writes n samples of what the keypad sounds; false (and nothing written)
    // when idle, so the caller's own signal goes on.
    bool render(std::int16_t* out, int n);

  private:
    struct state;
    std::unique_ptr<state> s_;
};

struct dtmf_report {
    char digit = 0;       // the key heard
    bool present = true;  // true: the tone started; false: it ended
};

// The card's DTMF receiver, measured on every key with generated tones:
//   - frequency: heard within ±2.25 % of both nominal frequencies, never
//     beyond ±2.75 % (its limit is ±2.5 %);
//   - twist: heard up to 9 dB reverse (the low group louder) and 5 dB forward
//     (the high group louder), never beyond 11 and 7 dB;
//   - level: each tone at -34 dBm0 or more is heard, at -38 dBm0 never; 40 ms
//     keys at -25 dBm0 are heard in white noise down to about 9 dB SNR;
//   - length: tones of 36 ms or more are heard, of 30 ms or less never; a
//     pause (or a break inside a tone) of 7 ms or more parts two presses of
//     one key, one of 4 ms or less does not;
//   - speech and noise, which spread their power, are no key.
// Timing: a key's start is decided about 32 ms after its tone starts, its end
// about 12 ms after the tone ends, at the 5 ms step that decides it. The card
// stamps each report with the end of the 20 ms frame it fed in: 32-52 ms after
// the tone's start and 12-33 ms after its end, exactly 40 and 20 ms for tones
// that start at a frame boundary (the emulated keypad's).
class dtmf_detector {
  public:
    dtmf_detector();
    ~dtmf_detector();
    dtmf_detector(const dtmf_detector&) = delete;
    dtmf_detector& operator=(const dtmf_detector&) = delete;

    // Feeds n samples; returns the starts and ends heard in them, in order.
    std::vector<dtmf_report> listen(const std::int16_t* in, int n);

  private:
    struct state;
    std::unique_ptr<state> s_;
};

}  // namespace sim::audio
