/*
 * Turns a path into shared samples: a canonical key finds a file already held, and a new one is
 * read, measured against the cap and only then counted and stored, so a refused file changes
 * nothing.
 */
#include "sim/audio/wav_library.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "sim/audio/wav_reader.h"

namespace sim::audio {

shared_samples wav_library::get(const std::string& path, std::string* error) {
    std::error_code ec;
    std::string key = std::filesystem::weakly_canonical(path, ec).string();
    if (ec || key.empty()) {
        key = path;
    }
    if (const auto it = files_.find(key); it != files_.end()) {
        return it->second;
    }
    wav_read r = read_wav(path);
    if (!r.ok) {
        *error = std::move(r.error);
        return nullptr;
    }
    const std::uintmax_t bytes = std::uintmax_t{2} * r.samples.size();
    // Compared with the room left instead of a sum, which could wrap; the min keeps that room from
    // going below zero.
    if (bytes > max_held_ - std::min(held_, max_held_)) {
        *error = path + ": its " + std::to_string(bytes) + " bytes of samples would make " +
                 std::to_string(held_ + bytes) + " held, more than the " +
                 std::to_string(max_held_) + " bytes a script's WAVs may hold in all";
        return nullptr;
    }
    held_ += bytes;
    auto samples = std::make_shared<const std::vector<std::int16_t>>(std::move(r.samples));
    files_.emplace(std::move(key), samples);
    return samples;
}

}  // namespace sim::audio
