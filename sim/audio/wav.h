// WAV files in and out of the card: what `speak` plays into a mouthpiece
// (mono 8 kHz 16-bit PCM only, checked before anything is played) and the
// per-port recordings. Through libsndfile.
#pragma once

#include <cstdint>
#include <memory>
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

// A recording: mono 8 kHz 16-bit PCM. The header is brought up to date with
// every write, so the file is whole and playable at any moment, whatever ends
// the process later. Not thread-safe (one owner).
class wav_writer {
  public:
    wav_writer();
    ~wav_writer();  // close()
    wav_writer(const wav_writer&) = delete;
    wav_writer& operator=(const wav_writer&) = delete;

    bool open(const std::string& path, std::string* error = nullptr);
    bool is_open() const;
    void write(const std::int16_t* in, std::size_t n);
    void close();

  private:
    struct state;
    std::unique_ptr<state> s_;
};

// Writes samples as a mono 8 kHz 16-bit WAV (tests and tools).
bool write_wav(const std::string& path, const std::vector<std::int16_t>& samples);

}  // namespace sim::audio
