// Fuzz target: the reader of the WAV files a scenario's `speak` plays, on
// the bytes of a file (read_wav_bytes: the same reading as read_wav, through
// libsndfile's virtual I/O). It may not crash, hang or read past a buffer;
// a refusal names the file and says why; samples come only with a yes, and
// never more than the bytes could hold.
//
// Input: the file's bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/audio/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const sim::audio::wav_read r = sim::audio::read_wav_bytes(bytes, "fuzz.wav");
    const bool sound =
        r.ok ? r.error.empty() && r.samples.size() <= size / 2
             : r.samples.empty() && r.error.rfind("fuzz.wav: ", 0) == 0 && r.error.size() > 10;
    if (!sound) {
        std::fprintf(stderr, "wav_reader: ok %d, %zu samples, error '%s'\n", r.ok ? 1 : 0,
                     r.samples.size(), r.error.c_str());
        std::abort();
    }
    return 0;
}
