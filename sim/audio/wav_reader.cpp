#include "sim/audio/wav_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <sndfile.h>

#include "platform/device_wire.h"

namespace sim::audio {

namespace {

// What the reader reads from, a file or bytes in memory: libsndfile reads it
// through its virtual I/O, and the chunk walk below through the same calls.
class byte_source {
  public:
    virtual ~byte_source() = default;
    virtual sf_count_t size() const = 0;
    // Whence as fseek's; returns the new position, or -1.
    virtual sf_count_t seek(sf_count_t offset, int whence) = 0;
    virtual sf_count_t read(void* out, sf_count_t n) = 0;
    virtual sf_count_t tell() const = 0;

  protected:
    // The position `offset` from `whence`, or -1 outside 0 .. size().
    sf_count_t target(sf_count_t offset, int whence) const {
        const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? tell() : size();
        if ((offset < 0 && -offset > base) || (offset > 0 && offset > size() - base)) {
            return -1;
        }
        return base + offset;
    }
};

class memory_source final : public byte_source {
  public:
    explicit memory_source(std::string_view bytes) : bytes_(bytes) {}
    sf_count_t size() const override { return static_cast<sf_count_t>(bytes_.size()); }
    sf_count_t seek(sf_count_t offset, int whence) override {
        const sf_count_t to = target(offset, whence);
        if (to >= 0) {
            pos_ = to;
        }
        return to;
    }
    sf_count_t read(void* out, sf_count_t n) override {
        const sf_count_t got = std::max<sf_count_t>(0, std::min(n, size() - pos_));
        std::memcpy(out, bytes_.data() + pos_, static_cast<std::size_t>(got));
        pos_ += got;
        return got;
    }
    sf_count_t tell() const override { return pos_; }

  private:
    std::string_view bytes_;
    sf_count_t pos_ = 0;
};

class file_source final : public byte_source {
  public:
    file_source(std::FILE* f, sf_count_t size) : f_(f), size_(size) {}
    ~file_source() override { std::fclose(f_); }
    file_source(const file_source&) = delete;
    file_source& operator=(const file_source&) = delete;
    sf_count_t size() const override { return size_; }
    sf_count_t seek(sf_count_t offset, int whence) override {
        const sf_count_t to = target(offset, whence);
        if (to < 0 || std::fseek(f_, static_cast<long>(to), SEEK_SET) != 0) {
            return -1;
        }
        return to;
    }
    sf_count_t read(void* out, sf_count_t n) override {
        return static_cast<sf_count_t>(
            std::fread(out, 1, static_cast<std::size_t>(std::max<sf_count_t>(0, n)), f_));
    }
    sf_count_t tell() const override { return static_cast<sf_count_t>(std::ftell(f_)); }

  private:
    std::FILE* f_;
    sf_count_t size_;
};

byte_source& source_of(void* user) {
    return *static_cast<byte_source*>(user);
}

SF_VIRTUAL_IO virtual_io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* u) { return source_of(u).size(); };
    io.seek = [](sf_count_t offset, int whence, void* u) {
        return source_of(u).seek(offset, whence);
    };
    io.read = [](void* out, sf_count_t n, void* u) { return source_of(u).read(out, n); };
    io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
    io.tell = [](void* u) { return source_of(u).tell(); };
    return io;
}

// A chunk's four-character name, as the file has it: whoever prints a
// message escapes it (printable()), as every text from outside.
std::string chunk_name(const unsigned char* id) {
    return std::string(reinterpret_cast<const char*>(id), 4);
}

// The sub-chunks of a LIST chunk (its payload, `len` bytes from `at`): empty
// when each lies whole inside it, otherwise what is wrong. libsndfile walks
// them by their own sizes, and one that reaches past its LIST (a size of
// 0xFFFFFFF8, say) can send its walk back over the same bytes for ever.
std::string list_fault(byte_source& in, sf_count_t at, sf_count_t len) {
    if (len < 4) {
        return "LIST chunk of " + std::to_string(len) + " bytes, too short for its type";
    }
    const sf_count_t end = at + len;
    sf_count_t sub = at + 4;
    while (sub < end) {
        unsigned char head[8];
        if (end - sub < 8) {
            return "LIST chunk ends inside a sub-chunk's header (" + std::to_string(end - sub) +
                   " bytes left at " + std::to_string(sub) + ")";
        }
        if (in.seek(sub, SEEK_SET) != sub || in.read(head, 8) != 8) {
            return "sub-chunk header at " + std::to_string(sub) + " unreadable";
        }
        const sf_count_t sub_len = platform::wire::get_u32(&head[4]);
        if (sub_len > end - sub - 8) {
            return "LIST sub-chunk '" + chunk_name(head) + "' declares " + std::to_string(sub_len) +
                   " bytes, its LIST has " + std::to_string(end - sub - 8) + " left";
        }
        sub += 8 + sub_len + (sub_len & 1);  // a last odd one may lack its pad byte
    }
    return {};
}

// Walks the RIFF chunks: empty when every chunk the header declares is in the
// file and every LIST's sub-chunks lie inside it, otherwise what is wrong.
// libsndfile quietly plays what is there of a cut file; a card must not play
// half a prompt without saying so.
std::string chunk_fault(byte_source& in) {
    const sf_count_t size = in.size();
    unsigned char head[12];
    if (size < 12 || in.seek(0, SEEK_SET) != 0 || in.read(head, 12) != 12) {
        return "truncated (no complete RIFF header)";
    }
    const sf_count_t riff_end = 8 + static_cast<sf_count_t>(platform::wire::get_u32(&head[4]));
    if (riff_end > size) {
        return "truncated (the header declares " + std::to_string(riff_end) +
               " bytes, the file has " + std::to_string(size) + ")";
    }
    sf_count_t at = 12;
    bool data = false;
    // libsndfile reads chunks past the RIFF's declared end too, and walks a
    // LIST (or a bare INFO) there by its sizes: every chunk in the file is
    // held to the same rules.
    while (at + 8 <= size) {
        unsigned char chunk[8];
        if (in.seek(at, SEEK_SET) != at || in.read(chunk, 8) != 8) {
            return "truncated (chunk header at " + std::to_string(at) + " unreadable)";
        }
        const sf_count_t len = platform::wire::get_u32(&chunk[4]);
        if (at + 8 + len > size) {
            return "truncated (chunk '" + chunk_name(chunk) + "' declares " + std::to_string(len) +
                   " bytes, " + std::to_string(size - at - 8) + " are there)";
        }
        if (std::memcmp(chunk, "data", 4) == 0) {
            data = true;
        } else if (std::memcmp(chunk, "LIST", 4) == 0) {
            if (std::string why = list_fault(in, at + 8, len); !why.empty()) {
                return "malformed (" + why + ")";
            }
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

// Why the bytes are not a WAV `speak` can play, or "" with the samples in
// *out. The caller has bounded their size.
std::string read_from(byte_source& in, std::vector<std::int16_t>* out) {
    unsigned char head[12] = {};
    if (in.read(head, 12) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        return "not a WAV file (no RIFF/WAVE header)";
    }
    if (std::string t = chunk_fault(in); !t.empty()) {
        return t;
    }
    if (in.seek(0, SEEK_SET) != 0) {
        return "cannot read it again from its start";
    }
    SF_VIRTUAL_IO io = virtual_io();
    SF_INFO info{};
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> f(sf_open_virtual(&io, SFM_READ, &info, &in),
                                                  sf_close);
    if (!f) {
        return std::string("not a readable WAV file (") + sf_strerror(nullptr) + ")";
    }
    // WAVE_FORMAT_EXTENSIBLE names its encoding by a sub-format, which
    // libsndfile reads into the subtype as for a plain WAV.
    const int type = info.format & SF_FORMAT_TYPEMASK;
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    std::string why;
    if (type != SF_FORMAT_WAV && type != SF_FORMAT_WAVEX) {
        why = "not a WAV file";
    } else if (info.channels != 1) {
        why = std::to_string(info.channels) + " channels" +
              (info.channels == 2 ? " (stereo)" : "") + ", mono needed";
    } else if (info.samplerate != 8000) {
        why = "sample rate " + std::to_string(info.samplerate) + " Hz, 8000 Hz needed";
    } else if (subtype != SF_FORMAT_PCM_16) {
        why = encoding_name(subtype) + ", 16-bit PCM needed";
    } else if (info.frames < 0 || info.frames > in.size() / 2) {  // 2 bytes a sample
        why = "truncated (" + std::to_string(info.frames) + " samples declared)";
    } else {
        out->resize(static_cast<std::size_t>(info.frames));
        const sf_count_t n = sf_read_short(f.get(), out->data(), info.frames);
        if (n != info.frames) {
            why = "truncated (read " + std::to_string(n) + " of " + std::to_string(info.frames) +
                  " samples)";
        }
    }
    return why.empty() ? why : why + "; mono 8 kHz 16-bit PCM WAV needed";
}

wav_read result(const std::string& name, const std::string& why,
                std::vector<std::int16_t> samples) {
    wav_read r;
    r.ok = why.empty();
    if (r.ok) {
        r.samples = std::move(samples);
    } else {
        r.error = name + ": " + why;
    }
    return r;
}

std::string too_large(std::uintmax_t size) {
    return std::to_string(size) + " bytes, larger than the " + std::to_string(max_wav_bytes) +
           " bytes a WAV to speak may have";
}

}  // namespace

wav_read read_wav(const std::string& path) {
    // Not opened unless it is a regular file: opening a FIFO would wait.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        return result(path, "not a regular file", {});
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return result(path, std::string("cannot open (") + std::strerror(errno) + ")", {});
    }
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > max_wav_bytes) {
        std::fclose(f);
        return result(path, ec ? "cannot tell its size (" + ec.message() + ")" : too_large(size),
                      {});
    }
    file_source in(f, static_cast<sf_count_t>(size));
    std::vector<std::int16_t> samples;
    const std::string why = read_from(in, &samples);
    return result(path, why, std::move(samples));
}

wav_read read_wav_bytes(std::string_view bytes, const std::string& name) {
    if (bytes.size() > max_wav_bytes) {
        return result(name, too_large(bytes.size()), {});
    }
    memory_source in(bytes);
    std::vector<std::int16_t> samples;
    const std::string why = read_from(in, &samples);
    return result(name, why, std::move(samples));
}

}  // namespace sim::audio
