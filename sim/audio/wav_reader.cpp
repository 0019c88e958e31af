#include "sim/audio/wav_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <sndfile.h>

#include "platform/device_wire.h"

namespace sim::audio {

namespace {

// Walks the RIFF chunks: empty when every chunk the header declares is in the
// file, otherwise what is missing. libsndfile quietly plays what is there of a
// cut file; a card must not play half a prompt without saying so.
std::string truncation(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    if (b.size() < 12) {
        return "truncated (no complete RIFF header)";
    }
    const std::size_t riff_end = 8 + static_cast<std::size_t>(platform::wire::get_u32(&b[4]));
    if (riff_end > b.size()) {
        return "truncated (the header declares " + std::to_string(riff_end) +
               " bytes, the file has " + std::to_string(b.size()) + ")";
    }
    std::size_t at = 12;
    bool data = false;
    while (at + 8 <= riff_end) {
        const std::size_t len = platform::wire::get_u32(&b[at + 4]);
        if (at + 8 + len > b.size()) {
            return "truncated (chunk '" + std::string(reinterpret_cast<const char*>(&b[at]), 4) +
                   "' declares " + std::to_string(len) + " bytes, " +
                   std::to_string(b.size() - at - 8) + " are there)";
        }
        if (std::memcmp(&b[at], "data", 4) == 0) {
            data = true;
        }
        at += 8 + len + (len & 1);
    }
    if (!data) {
        return "truncated (no data chunk)";
    }
    return {};
}

std::string encoding_name(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return "8-bit PCM";
        case SF_FORMAT_PCM_24:
            return "24-bit PCM";
        case SF_FORMAT_PCM_32:
            return "32-bit PCM";
        case SF_FORMAT_FLOAT:
            return "32-bit float";
        case SF_FORMAT_DOUBLE:
            return "64-bit float";
        case SF_FORMAT_ULAW:
            return "G.711 u-law";
        case SF_FORMAT_ALAW:
            return "G.711 A-law";
        case SF_FORMAT_IMA_ADPCM:
        case SF_FORMAT_MS_ADPCM:
            return "ADPCM";
        case SF_FORMAT_GSM610:
            return "GSM 6.10";
        default:
            return "an encoding other than PCM";
    }
}

}  // namespace

wav_read read_wav(const std::string& path) {
    wav_read r;
    auto fail = [&](const std::string& why) {
        r.ok = false;
        r.samples.clear();
        r.error = path + ": " + why;
        return r;
    };
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr) {
        return fail(std::string("cannot open (") + std::strerror(errno) + ")");
    }
    unsigned char head[12] = {};
    const std::size_t got = std::fread(head, 1, sizeof(head), probe);
    std::fclose(probe);
    if (got < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
        return fail("not a WAV file (no RIFF/WAVE header)");
    }
    if (std::string t = truncation(path); !t.empty()) {
        return fail(t);
    }
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        return fail(std::string("not a readable WAV file (") + sf_strerror(nullptr) + ")");
    }
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    std::string why;
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV) {
        why = "not a WAV file";
    } else if (info.channels != 1) {
        why = std::to_string(info.channels) + " channels" +
              (info.channels == 2 ? " (stereo)" : "") + ", mono needed";
    } else if (info.samplerate != 8000) {
        why = "sample rate " + std::to_string(info.samplerate) + " Hz, 8000 Hz needed";
    } else if (subtype != SF_FORMAT_PCM_16) {
        why = encoding_name(subtype) + ", 16-bit PCM needed";
    }
    if (why.empty()) {
        r.samples.resize(static_cast<std::size_t>(info.frames));
        const sf_count_t n = sf_read_short(f, r.samples.data(), info.frames);
        if (n != info.frames) {
            why = "truncated (read " + std::to_string(n) + " of " + std::to_string(info.frames) +
                  " samples)";
        }
    }
    sf_close(f);
    if (!why.empty()) {
        return fail(why + "; mono 8 kHz 16-bit PCM WAV needed");
    }
    r.ok = true;
    return r;
}

}  // namespace sim::audio
