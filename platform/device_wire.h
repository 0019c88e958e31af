// The POSIX device namespace's wire format, shared by the device client
// (platform_posix.cpp) and the card emulator's server (sim/).
//
// A device "\\.\NAME" is the Unix stream socket <dir>/NAME, where <dir> is
// $DRAVIX_DEVICE_DIR, else $XDG_RUNTIME_DIR/dravix, else /tmp/dravix-<uid>.
// One open is one connection. A request is the header {u32 code, u32 in_len,
// u32 out_len} followed by in_len bytes; the reply is {u32 status, u32 out_len}
// followed by out_len bytes. Everything is little-endian. Status 0 means the
// request succeeded. Lengths above wire_max_len, or a reply longer than the
// caller's buffer, make the request fail. The codes are the driver's, carried
// here without being known (the program's are in port/records.h, the
// emulator's own copy in sim/card/records.h). This header is free of any
// operating-system type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::wire {

inline constexpr std::uint32_t max_len = 64 * 1024;
inline constexpr std::size_t request_header_size = 12;
inline constexpr std::size_t reply_header_size = 8;

struct request_header {
    std::uint32_t code = 0;
    std::uint32_t in_len = 0;
    std::uint32_t out_len = 0;
};

struct reply_header {
    std::uint32_t status = 0;
    std::uint32_t out_len = 0;
};

// Little-endian fields, the one set that the device client, the card
// emulator and its tools use: put_*(where, value), get_*(where).
inline void put_u16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline std::uint16_t get_u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline void put_u32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline std::uint32_t get_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void put_u64(unsigned char* p, std::uint64_t v) {
    put_u32(p, static_cast<std::uint32_t>(v));
    put_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

inline std::uint64_t get_u64(const unsigned char* p) {
    return static_cast<std::uint64_t>(get_u32(p)) | static_cast<std::uint64_t>(get_u32(p + 4))
                                                        << 32;
}

inline void encode(const request_header& h, unsigned char out[request_header_size]) {
    put_u32(out, h.code);
    put_u32(out + 4, h.in_len);
    put_u32(out + 8, h.out_len);
}

inline void encode(const reply_header& h, unsigned char out[reply_header_size]) {
    put_u32(out, h.status);
    put_u32(out + 4, h.out_len);
}

// Decoders refuse lengths above max_len.
inline std::optional<request_header> decode_request(const unsigned char in[request_header_size]) {
    request_header h{get_u32(in), get_u32(in + 4), get_u32(in + 8)};
    if (h.in_len > max_len || h.out_len > max_len) {
        return std::nullopt;
    }
    return h;
}

inline std::optional<reply_header> decode_reply(const unsigned char in[reply_header_size]) {
    reply_header h{get_u32(in), get_u32(in + 4)};
    if (h.out_len > max_len) {
        return std::nullopt;
    }
    return h;
}

// The NAME of a "\\.\NAME" path, or nothing when the path is not of that form
// or NAME is not a single path component (empty, ".", "..", or containing '/'
// or a NUL).
std::optional<std::string_view> device_name_from_path(std::string_view path);

// The directory of the device sockets, from the environment as described above.
std::string device_dir();

}  // namespace platform::wire
