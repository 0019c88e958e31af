// The WAV files one script speaks: each file is read once and its samples
// are shared by every `speak` line that names it, with a cap on the samples
// held in all, so that many lines naming a large file cost one copy of it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim::audio {

using shared_samples = std::shared_ptr<const std::vector<std::int16_t>>;

// The most samples a script's WAVs may hold in all: 64 MiB, four files of
// the largest size (max_wav_bytes).
inline constexpr std::uintmax_t max_held_wav_bytes = std::uintmax_t{64} << 20;

// Used by one parse at a time, on its thread: nothing in it is shared
// between threads, so it has no lock.
class wav_library {
  public:
    explicit wav_library(std::uintmax_t max_held = max_held_wav_bytes) : max_held_(max_held) {}

    // The samples of the WAV at `path` (read_wav's reading), read at the
    // first asking and shared after; two names of one file (a link, a
    // relative and an absolute path) are one file. nullptr with *error
    // ("<path>: what is wrong") when read_wav refuses the file, or when its
    // samples would take what is held past the cap.
    shared_samples get(const std::string& path, std::string* error);

    // The bytes of samples held, two a sample.
    std::uintmax_t held_bytes() const { return held_; }

  private:
    std::map<std::string, shared_samples> files_;  // by the file's canonical path
    std::uintmax_t held_ = 0;
    std::uintmax_t max_held_;
};

}  // namespace sim::audio
