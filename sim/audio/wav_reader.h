// WAV files into the card: what `speak` plays into a mouthpiece (mono 8 kHz
// 16-bit PCM only, checked before anything is played). Through libsndfile.
// Only the scenario language reads files; the card itself takes samples.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim::audio {

struct wav_read {
    bool ok = false;
    std::vector<std::int16_t> samples;
    std::string error;  // "<path>: <what is wrong>" when !ok
};

// The largest WAV file read: 16 MiB, about 17 minutes at 8 kHz. The samples
// are held whole until they are played.
inline constexpr std::uintmax_t max_wav_bytes = std::uintmax_t{16} << 20;

// Reads a whole WAV file, plain or WAVE_FORMAT_EXTENSIBLE. Refused (ok
// false, the reason in `error`): a file that is missing or unreadable, not a
// regular file, larger than max_wav_bytes, not a WAV, truncated (its header
// promises more than it holds), malformed (a LIST chunk's sub-chunk that does
// not lie inside it), or not mono, 8000 Hz, 16-bit PCM.
wav_read read_wav(const std::string& path);

// The same for a file's bytes already in memory; `name` stands for the file
// in `error`.
wav_read read_wav_bytes(std::string_view bytes, const std::string& name);

}  // namespace sim::audio
