// WAV files out of the card: the per-port recordings. Through libsndfile.
// Reading a file that a port speaks is wav_reader.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim::audio {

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
