#include "sim/card/sys.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace sim::sys {

namespace {

bool fill_addr(const std::string& path, sockaddr_un* addr) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr->sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::string error_text(int err) {
    return std::strerror(err);
}

int last_error() {
    return errno;
}

bool make_private_dir(const std::string& dir, std::string* error) {
    if (dir.empty()) {
        if (error) {
            *error = "empty directory name";
        }
        return false;
    }
    for (std::size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                if (error) {
                    *error = "mkdir " + part + ": " + error_text(errno);
                }
                return false;
            }
        }
    }
    if (::chmod(dir.c_str(), 0700) != 0) {
        if (error) {
            *error = "chmod " + dir + ": " + error_text(errno);
        }
        return false;
    }
    return true;
}

std::string make_temp_dir() {
    const char* t = std::getenv("TMPDIR");
    std::string templ = std::string(t && *t ? t : "/tmp") + "/dravix-sim-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        return {};
    }
    ::chmod(templ.c_str(), 0700);
    return templ;
}

void remove_dir(const std::string& dir) {
    ::rmdir(dir.c_str());
}

void remove_file(const std::string& path) {
    ::unlink(path.c_str());
}

int listen_at(const std::string& path, std::string* error) {
    sockaddr_un addr;
    if (!fill_addr(path, &addr)) {
        if (error) {
            *error = path + ": path too long for a Unix socket";
        }
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) {
            *error = "socket: " + error_text(errno);
        }
        return -1;
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 64) != 0) {
        if (error) {
            *error = "bind/listen " + path + ": " + error_text(errno);
        }
        ::close(fd);
        return -1;
    }
    return fd;
}

int bind_refusing(const std::string& path) {
    sockaddr_un addr;
    if (!fill_addr(path, &addr)) {
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int accept_from(int listen_fd) {
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

void close_fd(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

void shutdown_fd(int fd) {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

io read_exact(int fd, void* data, std::size_t len) {
    char* p = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::recv(fd, p + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return io::error;
        }
        if (n == 0) {
            return got == 0 ? io::closed : io::error;
        }
        got += static_cast<std::size_t>(n);
    }
    return io::ok;
}

bool write_all(int fd, const void* data, std::size_t len) {
    return write_two(fd, data, len, nullptr, 0);
}

bool write_two(int fd, const void* a, std::size_t alen, const void* b, std::size_t blen) {
    iovec iov[2] = {{const_cast<void*>(a), alen}, {const_cast<void*>(b), blen}};
    int cnt = blen > 0 ? 2 : 1;
    iovec* v = iov;
    while (cnt > 0) {
        msghdr msg{};
        msg.msg_iov = v;
        msg.msg_iovlen = static_cast<std::size_t>(cnt);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        std::size_t left = static_cast<std::size_t>(n);
        while (cnt > 0 && left >= v->iov_len) {
            left -= v->iov_len;
            ++v;
            --cnt;
        }
        if (cnt > 0) {
            v->iov_base = static_cast<char*>(v->iov_base) + left;
            v->iov_len -= left;
        }
    }
    return true;
}

bool peer_gone(int fd) {
#ifdef POLLRDHUP
    pollfd p{fd, POLLRDHUP, 0};
#else
    pollfd p{fd, 0, 0};
#endif
    int rc = ::poll(&p, 1, 0);
#ifdef POLLRDHUP
    return rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
#else
    return rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
#endif
}

int wait_readable(const int* fds, int count, int timeout_ms) {
    pollfd p[8];
    int n = count < 8 ? count : 8;
    for (int i = 0; i < n; ++i) {
        p[i] = {fds[i], POLLIN, 0};
    }
    int rc = ::poll(p, static_cast<nfds_t>(n), timeout_ms);
    if (rc <= 0) {
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        if (p[i].revents != 0) {
            return i;
        }
    }
    return -1;
}

bool make_pipe(int fds[2]) {
    return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

void poke(int write_fd) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(write_fd, &c, 1);
}

void drain(int read_fd) {
    char buf[64];
    while (::read(read_fd, buf, sizeof(buf)) > 0) {
    }
}

void raise_thread_priority() {
    // Midway in the round-robin range: above every ordinary thread, below
    // the program's own time-critical receive threads.
    sched_param param{};
    param.sched_priority =
        (::sched_get_priority_min(SCHED_RR) + ::sched_get_priority_max(SCHED_RR)) / 2;
    ::pthread_setschedparam(::pthread_self(), SCHED_RR, &param);  // refused: stays as it is
}

std::uint32_t random_u32() {
    std::random_device rd;
    return rd();
}

std::uint64_t monotonic_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

int listen_loopback_tcp(std::uint16_t port, std::uint16_t* bound, std::string* error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) {
            *error = "socket: " + error_text(errno);
        }
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (error) {
            *error = "127.0.0.1:" + std::to_string(port) + ": " + error_text(errno);
        }
        ::close(fd);
        return -1;
    }
    *bound = ntohs(addr.sin_port);
    return fd;
}

void set_no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void set_io_timeout(int fd, int ms) {
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

int dup_fd(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace sim::sys
