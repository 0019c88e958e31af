// Fuzz target: the device client's reading of replies. A driver sends the
// fuzzer's bytes, whatever was asked, while the client issues a series of
// requests of the program's shapes on one handle. Whatever arrives, the client
// must never read past a buffer or hang, must leave the caller's buffer as it
// was when a request fails, and must never report more reply bytes than the
// caller's buffer holds.
//
// Input: byte 0 picks the shapes of the requests (two bits each, in turn);
// the rest is the byte stream the driver sends, after which it closes its
// side.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/socket.h>

#include "platform/device_wire.h"
#include "platform/platform.h"
#include "port/records.h"
#include "support/fake_device.h"

namespace {

namespace wire = platform::wire;

struct shape {
    std::uint32_t code;
    std::uint32_t in_len;
    std::uint32_t out_len;
};

// Management, receive and transmit as the program issues them, and a
// management request with a small reply buffer.
constexpr shape shapes[] = {
    {ioctl_management, 2066, 2066},
    {ioctl_receive, 0, 8209},
    {ioctl_transmit, 8209, 8209},
    {ioctl_management, 2066, 16},
};
constexpr int requests = 8;

// What the driver sends for the input being run.
class stream {
  public:
    void load(const std::uint8_t* data, std::size_t size) {
        platform::mutex_lock lock(mu_);
        bytes_.assign(data, data + size);
    }
    std::vector<unsigned char> get() {
        platform::mutex_lock lock(mu_);
        return bytes_;
    }

  private:
    platform::mutex mu_;
    std::vector<unsigned char> bytes_ GUARDED_BY(mu_);
};

stream* replies = nullptr;                    // made by the initializer, never destroyed
test_support::fake_device* device = nullptr;  // likewise

// The whole stream, the driver's side closed, then the client's requests
// drained until it closes.
void serve(int fd) {
    const std::vector<unsigned char> bytes = replies->get();
    if (!bytes.empty()) {
        test_support::write_all(fd, bytes.data(), bytes.size());
    }
    ::shutdown(fd, SHUT_WR);
    unsigned char sink[4096];
    while (::recv(fd, sink, sizeof(sink), 0) > 0) {
    }
}

[[noreturn]] void broken(const char* what, int request) {
    std::fprintf(stderr, "client_frames: request %d: %s\n", request, what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    replies = new stream;
    device = new test_support::fake_device("FUZZ_IF0", serve);
    std::atexit([] { device->remove_files(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    replies->load(data + 1, size - 1);
    platform::device_handle h = platform::device_open(device->path().c_str());
    if (!h.valid()) {
        broken("the device did not open", -1);
    }
    std::vector<unsigned char> in(8209, 0x11);
    std::vector<unsigned char> out(8209);
    std::vector<unsigned char> before;
    for (int i = 0; i < requests; ++i) {
        const shape& s = shapes[(data[0] >> (2 * (i % 4))) & 3];
        for (std::size_t b = 0; b < out.size(); ++b) {
            out[b] = static_cast<unsigned char>(b * 7 + static_cast<std::size_t>(i));
        }
        before = out;
        std::uint32_t returned = 0xFFFFFFFF;
        const bool ok = platform::device_control(h, s.code, in.data(), s.in_len, out.data(),
                                                 s.out_len, &returned);
        if (!ok) {
            if (out != before) {
                broken("a failed request changed the caller's buffer", i);
            }
            continue;
        }
        if (returned > s.out_len) {
            broken("more reply bytes than the caller's buffer holds", i);
        }
        if (!std::equal(out.begin() + returned, out.end(), before.begin() + returned)) {
            broken("bytes past the reply changed", i);
        }
    }
    platform::device_close(h);
    device->wait_idle();
    return 0;
}
