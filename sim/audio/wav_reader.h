// WAV files into the card: what `speak` plays into a mouthpiece (mono 8 kHz
// 16-bit PCM only, checked before anything is played). Through libsndfile.
// Only the scenario language reads files; the card itself takes samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::audio {

struct wav_read {
    bool ok = false;
    std::vector<std::int16_t> samples;
    std::string error;  // "<path>: <what is wrong>" when !ok
};

// Reads a whole WAV file. Refused (ok false, the reason in `error`): a file
// that is missing or unreadable, not a WAV, truncated (its header promises
// more than it holds), or not mono, 8000 Hz, 16-bit PCM.
wav_read read_wav(const std::string& path);

}  // namespace sim::audio
