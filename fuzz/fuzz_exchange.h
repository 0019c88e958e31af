// The fuzz targets' side of one connection: writes a whole stream while
// reading everything that comes back, until the other side closes.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz_support {

// Writes `out` on the non-blocking `fd` and shuts down the sending side once
// it is all sent, reading meanwhile; returns what came back once the peer
// closed. `broken` (which does not return) is called on a failure of the
// test itself, or when nothing ends within ten seconds.
inline std::vector<unsigned char> exchange(int fd, const std::uint8_t* out, std::size_t len,
                                           void (*broken)(const char*)) {
    std::vector<unsigned char> back;
    std::size_t sent = 0;
    bool write_open = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (write_open && sent == len) {
            ::shutdown(fd, SHUT_WR);
            write_open = false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            broken("neither an answer nor the end within ten seconds");
        }
        pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) < 0 && errno != EINTR) {
            broken("poll failed");
        }
        if (write_open && (p.revents & POLLOUT) != 0) {
            ssize_t n = ::send(fd, out + sent, len - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                write_open = false;  // the other side closed: it refused what it read
            }
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            unsigned char buf[16384];
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n > 0) {
                back.insert(back.end(), buf, buf + n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return back;
            }
        }
    }
}

}  // namespace fuzz_support
