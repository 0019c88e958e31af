#include "sim/audio/wav.h"

#include <cstdio>
#include <cstring>

#include <sndfile.h>

#include "sim/sys/out_files.h"

namespace sim::audio {

struct wav_writer::state {
    SNDFILE* f = nullptr;
};

wav_writer::wav_writer() : s_(std::make_unique<state>()) {}
wav_writer::~wav_writer() {
    close();
}

bool wav_writer::open(const std::string& path, std::string* error) {
    close();
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // Made fresh by the system layer (never through a symbolic link, never
    // into a FIFO or a device). The descriptor is libsndfile's from here on:
    // it closes it, also when the open fails.
    const int fd = sys::create_output(path, error);
    if (fd < 0) {
        return false;
    }
    s_->f = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (s_->f == nullptr) {
        if (error) {
            *error = path + ": " + sf_strerror(nullptr);
        }
        return false;
    }
    sf_command(s_->f, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return true;
}

bool wav_writer::is_open() const {
    return s_->f != nullptr;
}

void wav_writer::write(const std::int16_t* in, std::size_t n) {
    if (s_->f != nullptr) {
        sf_write_short(s_->f, in, static_cast<sf_count_t>(n));
    }
}

void wav_writer::close() {
    if (s_->f != nullptr) {
        sf_close(s_->f);
        s_->f = nullptr;
    }
}

bool write_wav(const std::string& path, const std::vector<std::int16_t>& samples) {
    wav_writer w;
    if (!w.open(path)) {
        return false;
    }
    w.write(samples.data(), samples.size());
    w.close();
    return true;
}

}  // namespace sim::audio
