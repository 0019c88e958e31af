// The card's voice coding: 8 kHz G.711, 160 samples (20 ms) per voice record.
// µ-law is the card's default, A-law a card setting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim::audio {

inline constexpr int sample_rate = 8000;
inline constexpr int frame_samples = 160;  // one voice record
inline constexpr int frame_ms = 20;

using frame = std::array<std::int16_t, frame_samples>;
using coded_frame = std::array<std::uint8_t, frame_samples>;

enum class law { ulaw, alaw };

const char* law_name(law l);  // "ulaw" / "alaw"

std::uint8_t encode(law l, std::int16_t sample);
std::int16_t decode(law l, std::uint8_t code);
void encode(law l, const std::int16_t* in, std::uint8_t* out, std::size_t n);
void decode(law l, const std::uint8_t* in, std::int16_t* out, std::size_t n);

// The code of a silent sample (what an idle line carries).
std::uint8_t silence_code(law l);

}  // namespace sim::audio
