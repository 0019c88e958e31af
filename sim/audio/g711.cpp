/*
 * Converts samples to and from G.711 through spandsp; the block forms and the silence code reuse
 * the single-sample calls, where any law but alaw means µ-law.
 */
#include "sim/audio/g711.h"

#include <spandsp.h>

namespace sim::audio {

const char* law_name(law l) {
    return l == law::alaw ? "alaw" : "ulaw";
}

std::uint8_t encode(law l, std::int16_t sample) {
    return l == law::alaw ? linear_to_alaw(sample) : linear_to_ulaw(sample);
}

std::int16_t decode(law l, std::uint8_t code) {
    return l == law::alaw ? alaw_to_linear(code) : ulaw_to_linear(code);
}

void encode(law l, const std::int16_t* in, std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = encode(l, in[i]);
    }
}

// out must have room for n samples.
void decode(law l, const std::uint8_t* in, std::int16_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = decode(l, in[i]);
    }
}

// Sample 0 does not encode to a zero byte: it gives 0xFF in µ-law, 0xD5 in A-law.
std::uint8_t silence_code(law l) {
    return encode(l, 0);
}

}  // namespace sim::audio
