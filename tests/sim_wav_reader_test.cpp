// The reader of the WAV files `speak` plays (sim/audio/wav_reader.h): the
// files it refuses, each with the file named and the reason, malformed LIST
// chunks among them; WAVE_FORMAT_EXTENSIBLE as libsndfile writes it; and the
// size limit.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/audio/wav_reader.h"
#include "support/temp_dir.h"

namespace {

using namespace sim::audio;

using test_support::temp_dir;

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string wav_with(int rate, int channels, int format) {
    // A minimal RIFF/WAVE with a fmt chunk and 0.1 s of zero data.
    const int bits = format == 3 ? 32 : (format == 1 ? 16 : 8);
    const int block = channels * bits / 8;
    const int data = rate / 10 * block;
    std::string b;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b += static_cast<char>(v >> (8 * i));
        }
    };
    auto u16 = [&](std::uint16_t v) {
        for (int i = 0; i < 2; ++i) {
            b += static_cast<char>(v >> (8 * i));
        }
    };
    b += "RIFF";
    u32(static_cast<std::uint32_t>(36 + data));
    b += "WAVEfmt ";
    u32(16);
    u16(static_cast<std::uint16_t>(format));
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * block));
    u16(static_cast<std::uint16_t>(block));
    u16(static_cast<std::uint16_t>(bits));
    b += "data";
    u32(static_cast<std::uint32_t>(data));
    b += std::string(static_cast<std::size_t>(data), '\0');
    return b;
}

// Each kind of file `speak` must refuse, with the file named and the reason.
TEST(AudioWav, BadFilesAreRefusedWithTheirReason) {
    temp_dir dir("k716-audio");
    const std::string good = wav_with(8000, 1, 1);
    struct row {
        const char* name;
        std::string bytes;  // empty: no file at all
        const char* reason;
    } rows[] = {
        {"missing.wav", "", "cannot open"},
        {"text.wav", "this is not audio\n", "not a WAV file"},
        {"cd.wav", wav_with(44100, 1, 1), "sample rate 44100 Hz, 8000 Hz needed"},
        {"stereo.wav", wav_with(8000, 2, 1), "2 channels (stereo), mono needed"},
        {"float.wav", wav_with(8000, 1, 3), "32-bit float, 16-bit PCM needed"},
        {"ulaw.wav", wav_with(8000, 1, 7), "G.711 u-law, 16-bit PCM needed"},
        {"cut.wav", good.substr(0, good.size() - 100), "truncated"},
        {"empty.wav", std::string(), "cannot open"},
    };
    for (const row& r : rows) {
        const std::string path = dir.file(r.name);
        if (!r.bytes.empty()) {
            write_bytes(path, r.bytes);
        }
        const wav_read got = read_wav(path);
        EXPECT_FALSE(got.ok) << r.name;
        EXPECT_EQ(got.error.rfind(path + ": ", 0), 0u) << got.error;
        EXPECT_NE(got.error.find(r.reason), std::string::npos) << r.name << ": " << got.error;
        EXPECT_TRUE(got.samples.empty());
        if (!r.bytes.empty()) {  // the same bytes in memory, the same verdict
            const wav_read mem = read_wav_bytes(r.bytes, path);
            EXPECT_FALSE(mem.ok);
            EXPECT_EQ(mem.error, got.error);
        }
    }
    write_bytes(dir.file("good.wav"), good);
    const wav_read ok = read_wav(dir.file("good.wav"));
    EXPECT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.samples.size(), 800u);
    EXPECT_EQ(read_wav_bytes(good, "good").samples, ok.samples);
    // A FIFO is not opened: that would wait for a writer for ever.
    const std::string fifo = dir.file("fifo.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_wav(fifo).error, fifo + ": not a regular file");
}

// `good` with a LIST chunk of `payload` (declaring `declared` bytes, or its
// size) before its data chunk, the RIFF size made to match.
std::string with_list(const std::string& good, const std::string& payload,
                      std::int64_t declared = -1) {
    const auto len = static_cast<std::uint32_t>(declared < 0 ? payload.size() : declared);
    std::string chunk = "LIST";
    for (int i = 0; i < 4; ++i) {
        chunk += static_cast<char>(len >> (8 * i));
    }
    chunk += payload;
    if (payload.size() % 2 == 1) {
        chunk += '\0';
    }
    std::string b = good;
    b.insert(36, chunk);  // after RIFF/WAVE and the 16-byte fmt chunk
    const auto riff = static_cast<std::uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) {
        b[4 + static_cast<std::size_t>(i)] = static_cast<char>(riff >> (8 * i));
    }
    return b;
}

std::string sub_chunk(const std::string& id, std::uint32_t declared, const std::string& body) {
    std::string b = id;
    for (int i = 0; i < 4; ++i) {
        b += static_cast<char>(declared >> (8 * i));
    }
    return b + body;
}

// Every sub-chunk of a LIST must lie inside it: one that runs past (the
// 0xFFFFFFF8 size that kept libsndfile walking for ever, one byte too many)
// or a LIST cut inside a sub-chunk's header is refused before libsndfile
// reads the file. Well-formed LISTs, an odd last sub-chunk without its pad
// byte among them, are read.
TEST(AudioWav, ListChunksWhoseSubChunksDoNotFitAreRefused) {
    const std::string good = wav_with(8000, 1, 1);
    struct row {
        const char* name;
        std::string bytes;
        const char* reason;  // nullptr: read
    } rows[] = {
        {"runs back",
         with_list(good, "INFO" + sub_chunk("zzzz", 0xFFFFFFF8u, std::string(62, 'x'))),
         "malformed (LIST sub-chunk 'zzzz' declares 4294967288 bytes, its LIST has 62 left)"},
        {"one too many", with_list(good, "INFO" + sub_chunk("INAM", 7, "prompt")),
         "malformed (LIST sub-chunk 'INAM' declares 7 bytes, its LIST has 6 left)"},
        {"second too long",
         with_list(good, "INFO" + sub_chunk("INAM", 2, "ab") + sub_chunk("ICMT", 100, "cd")),
         "LIST sub-chunk 'ICMT' declares 100 bytes, its LIST has 2 left"},
        {"cut header", with_list(good, "INFO" + std::string("zz")),
         "malformed (LIST chunk ends inside a sub-chunk's header (2 bytes left at 48))"},
        {"no type", with_list(good, "IN"), "LIST chunk of 2 bytes, too short for its type"},
        {"odd name", with_list(good, "INFO" + sub_chunk("\x1b[2J", 9, "")),
         "LIST sub-chunk '\x1b[2J' declares 9 bytes"},  // escaped where printed
        {"empty", with_list(good, "INFO"), nullptr},
        {"two fields",
         with_list(good, "INFO" + sub_chunk("INAM", 4, "abcd") +
                             sub_chunk("ICMT", 3, std::string("hi\0\0", 4))),
         nullptr},
        {"odd last unpadded", with_list(good, "INFO" + sub_chunk("INAM", 3, "abc")), nullptr},
        {"labels", with_list(good, "adtl" + sub_chunk("labl", 8, std::string("\1\0\0\0one", 8))),
         nullptr},
        // Past the RIFF's declared end libsndfile still reads chunks: those
        // there are held to the same rules.
        {"LIST past the end", good + sub_chunk("LIST", 0xFFFFFFF8u, "INFOzzzz"),
         "truncated (chunk 'LIST' declares 4294967288 bytes, 8 are there)"},
        {"sub-chunk past the end", good + sub_chunk("LIST", 12, "INFO" + sub_chunk("zzzz", 99, "")),
         "LIST sub-chunk 'zzzz' declares 99 bytes"},
        {"INFO past the end", good + sub_chunk("INFO", 0xFFFFFFF8u, "zzzz"),
         "truncated (chunk 'INFO' declares 4294967288 bytes, 4 are there)"},
        {"chunk past the end", good + sub_chunk("junk", 4, "zzzz"), nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const wav_read got = read_wav_bytes(r.bytes, "f.wav");
        EXPECT_EQ(got.ok, r.reason == nullptr) << got.error;
        if (r.reason == nullptr) {
            EXPECT_EQ(got.samples.size(), 800u);
        } else {
            EXPECT_NE(got.error.find(r.reason), std::string::npos) << got.error;
            EXPECT_TRUE(got.samples.empty());
        }
    }
}

// Writes `samples` with libsndfile in `format`; false when it cannot.
bool sndfile_write(const std::string& path, int format, int channels, int rate,
                   const std::vector<std::int16_t>& samples) {
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        return false;
    }
    const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
    const bool whole = sf_writef_short(f, samples.data(), frames) == frames;
    return sf_close(f) == 0 && whole;
}

// WAVE_FORMAT_EXTENSIBLE, as libsndfile writes it: read when its sub-format
// is 16-bit PCM (mono, 8 kHz), refused with the reason otherwise.
TEST(AudioWav, ExtensibleFilesAreReadWhenTheirSubFormatIsPcm16) {
    temp_dir dir("k716-audio");
    std::vector<std::int16_t> samples(800);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(i * 40 - 16000);
    }
    struct row {
        const char* name;
        int format, channels, rate;
        const char* reason;  // nullptr: read
    } rows[] = {
        {"pcm16.wav", SF_FORMAT_PCM_16, 1, 8000, nullptr},
        {"pcm24.wav", SF_FORMAT_PCM_24, 1, 8000, "24-bit PCM, 16-bit PCM needed"},
        {"float.wav", SF_FORMAT_FLOAT, 1, 8000, "32-bit float, 16-bit PCM needed"},
        {"ulaw.wav", SF_FORMAT_ULAW, 1, 8000, "G.711 u-law, 16-bit PCM needed"},
        {"stereo.wav", SF_FORMAT_PCM_16, 2, 8000, "2 channels (stereo), mono needed"},
        {"wideband.wav", SF_FORMAT_PCM_16, 1, 16000, "sample rate 16000 Hz, 8000 Hz needed"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.file(r.name);
        ASSERT_TRUE(sndfile_write(path, SF_FORMAT_WAVEX | r.format, r.channels, r.rate, samples));
        const wav_read got = read_wav(path);
        EXPECT_EQ(got.ok, r.reason == nullptr) << got.error;
        if (r.reason == nullptr) {
            EXPECT_EQ(got.samples, samples);
        } else {
            EXPECT_EQ(got.error.rfind(path + ": " + r.reason, 0), 0u) << got.error;
        }
    }
}

// A file past the documented size is refused before it is read, naming the
// file and the limit; one at the limit is read.
TEST(AudioWav, AFileLargerThanTheLimitIsRefused) {
    temp_dir dir("k716-audio");
    const std::string big = dir.file("big.wav");
    write_bytes(big, wav_with(8000, 1, 1));
    std::filesystem::resize_file(big, max_wav_bytes + 1);  // sparse: nothing written
    const wav_read got = read_wav(big);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, big +
                             ": 16777217 bytes, larger than the 16777216 bytes a WAV to speak "
                             "may have");
    std::filesystem::resize_file(big, max_wav_bytes);
    EXPECT_TRUE(read_wav(big).ok) << read_wav(big).error;
}

}  // namespace
