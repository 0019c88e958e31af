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

// The card's DTMF receiver. The limits it judges by are dtmf.cpp's
// constants; what it hears and what it does not (frequency, twist, level,
// noise, tone and pause lengths) and when it reports are measured once, in
// the emulator's documents ("The DTMF detector"), each figure a case of its
// test. The card stamps each report with the end of the 20 ms frame it fed
// in.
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
