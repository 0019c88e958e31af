// What a port hears, judged from the audio itself: per 20 ms frame, which of
// the plan's tones have their frequencies present and how loud it is; over
// frames, whether a tone's cadence or a silence was heard. The scenario's
// `expect hears` statements and the call's picture use these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/audio/g711.h"
#include "sim/audio/tone_plan.h"

namespace sim::audio {

// Below this a frame counts as silence.
inline constexpr int silence_dbm0 = -45;

// What a port said in a frame: nothing at all, its keypad's keys, live audio
// (a microphone), a file it speaks, or its test signal in their place.
// `unknown`: not known (no voice heard, or the talker's frame is long gone).
enum class said_kind : std::uint8_t { unknown, silence, keys, live, speech, test_signal };
inline constexpr int said_kind_count = 6;

// One 20 ms frame of a port's audio, as noted by the card.
struct frame_note {
    std::uint8_t tone_bits = 0;     // bit t: the frequencies of plan tone t are heard
    std::int8_t heard_db = -99;     // level of what the port hears (dBm0)
    std::int8_t said_db = -99;      // level of what the port says (dBm0)
    std::uint8_t generator = 0;     // the tone the card's generator plays (0 none)
    std::int8_t voice_from = -1;    // the port whose voice was played in it (-1 none)
    bool voice_exact = false;       // what it heard is that port's speech, sample for sample
    std::uint32_t voice_frame = 0;  // the frame that port said it in (voice_from >= 0)
    // Voice frames the playout dropped to keep its delay short, told in this
    // frame before what played in it, and whose most of them were.
    std::uint16_t dropped = 0;
    std::int8_t dropped_from = -1;
    said_kind voice_said = said_kind::unknown;  // what the talker said in voice_frame
};

// Level of n samples in dBm0 (-99 for digital silence).
int level_dbm0(const std::int16_t* in, std::size_t n);

class tone_analyser {
  public:
    explicit tone_analyser(const tone_plan& plan);
    // The plan tones whose frequencies are heard in this frame (judged over it
    // and the frame before, 40 ms), as tone_bits.
    std::uint8_t classify(const frame& f);

  private:
    std::vector<int> freqs_;                              // the plan's distinct frequencies
    std::array<std::array<int, 2>, tone_count> index_{};  // tone -> freqs_ indices (-1)
    std::array<std::int16_t, 2 * frame_samples> window_{};
};

// The frame at which plan tone `tone` is known to be heard in notes[from..):
// a continuous tone held long enough that no cadenced tone of the same
// frequencies could be it; a cadenced tone as one whole "on" of its length
// (±20%) followed by enough of its "off". Nothing when not (yet) heard.
std::optional<std::size_t> find_tone(const tone_plan& plan, int tone,
                                     const std::vector<frame_note>& notes, std::size_t from);

// The frame at which `frames` silent frames in a row have been heard in
// notes[from..).
std::optional<std::size_t> find_silence(const std::vector<frame_note>& notes, std::size_t from,
                                        std::size_t frames);

// The frame at which `frames` frames of port `talker`'s speech, sample for
// sample, have been heard in notes[from..).
std::optional<std::size_t> find_voice(const std::vector<frame_note>& notes, std::size_t from,
                                      int talker, std::size_t frames);

}  // namespace sim::audio
