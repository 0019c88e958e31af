/*
 * Wraps POSIX and Linux calls in free functions that report failure through a return value and,
 * where there is one, an error string. Socket files are handled by identity: binding first clears
 * a stale socket, then notes the device and inode of the file it made, and removal compares those
 * again. Reads and writes come in two kinds, those that block until everything is done and those
 * that return at once with a code. The pipe functions belong together: a poke makes
 * wait_readable() return, and drain() must then empty the pipe. The code keeps no state of its
 * own, so what callers share is descriptors and errno.
 */
#include "sim/card/sys.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace sim::sys {

namespace {

// The path must leave room for its closing zero byte. On Linux sun_path has 108 bytes, so a path
// of 107 fits and one of 108 is refused.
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

// Must be called straight after the failure: later calls into the system may overwrite errno.
int last_error() {
    return errno;
}

namespace {

std::string mode_text(mode_t mode) {
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
    // FIFO's 010644 becomes "0644".
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Returns false in every case, so that a caller can report and return in one statement. A null
// `error` just loses the text.
bool fail(std::string* error, std::string what) {
    if (error) {
        *error = std::move(what);
    }
    return false;
}

file_id id_of(const struct stat& st) {
    return file_id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   true};
}

// The socket file just bound at `path`.
file_id bound_at(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return {};
    }
    return id_of(st);
}

// A Unix stream socket bound at `path` once what stood there is cleared.
int bind_at(const std::string& path, file_id* bound, std::string* error) {
    sockaddr_un addr;
    if (!fill_addr(path, &addr)) {
        fail(error, path + ": path too long for a Unix socket");
        return -1;
    }
    if (!clear_socket_path(path, error)) {
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail(error, "socket: " + error_text(errno));
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // The error text is made before the close, which may change errno.
        fail(error, "bind " + path + ": " + error_text(errno));
        ::close(fd);
        return -1;
    }
    if (bound) {
        *bound = bound_at(path);
    }
    return fd;
}

}  // namespace

std::string make_temp_dir() {
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp() replaces the X's in place, so `templ` holds the
    // real name afterwards.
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

std::size_t max_socket_path() {
    // One less than the field, for the closing zero byte that fill_addr() copies.
    return sizeof(sockaddr_un{}.sun_path) - 1;
}

bool clear_socket_path(const std::string& path, std::string* error) {
    struct stat st {};
    // lstat() does not follow links, so a symbolic link, even one to a socket, counts as something
    // that is not a socket and is refused.
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT || fail(error, path + ": " + error_text(errno));
    }
    if (S_ISREG(st.st_mode)) {
        return fail(error, path + ": a regular file stands there; it is left as it is");
    }
    if (S_ISDIR(st.st_mode)) {
        return fail(error, path + ": a directory stands there; it is left as it is");
    }
    if (!S_ISSOCK(st.st_mode)) {
        return fail(error, path + ": something that is not a socket stands there (mode " +
                               mode_text(st.st_mode) + "); it is left as it is");
    }
    // A socket: stale when a connect to it is refused. Without waiting: a
    // live socket whose queue is full answers "try again".
    sockaddr_un addr;
    fill_addr(path, &addr);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return fail(error, "socket: " + error_text(errno));
    }
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    // Kept before the close below can change errno.
    const int err = rc == 0 ? 0 : errno;
    ::close(fd);
    if (err == ECONNREFUSED) {
        // A file that has vanished in the meantime is as good as removed.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return fail(error, "cannot remove the stale socket " + path + ": " + error_text(errno));
        }
        return true;
    }
    if (err == 0 || err == EAGAIN || err == EINPROGRESS) {
        return fail(error, path + ": a socket that answers: another program serves it");
    }
    // Any other error, such as a missing permission, does not show that the socket is dead, so it
    // is not removed.
    return fail(error, path + ": a socket that cannot be tried (" + error_text(err) +
                           "); it is left as it is");
}

int listen_at(const std::string& path, file_id* bound, std::string* error) {
    int fd = bind_at(path, bound, error);
    if (fd >= 0 && ::listen(fd, 64) != 0) {
        fail(error, "listen " + path + ": " + error_text(errno));
        ::close(fd);
        // bind_at() has already made the file, so it must go too. Without `bound` its identity is
        // not known here, and the file stays.
        remove_socket(path, bound ? *bound : file_id{});
        return -1;
    }
    return fd;
}

int bind_refusing(const std::string& path, file_id* bound, std::string* error) {
    return bind_at(path, bound, error);
}

// Device and inode together name one file, so a socket bound later at the same path by another
// program does not match and stays.
void remove_socket(const std::string& path, const file_id& bound) {
    struct stat st {};
    if (!bound.known || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return;
    }
    const file_id now = id_of(st);
    if (now.dev == bound.dev && now.ino == bound.ino) {
        ::unlink(path.c_str());
    }
}

int lock_file(const std::string& path, bool* busy, std::string* error) {
    *busy = false;
    // The file may be removed by the holder that ends (unlock_file) between
    // our open and our lock: the lock is then on a file that is gone, and a
    // third could lock a new one. So the lock counts only when the path
    // still names the file locked; otherwise try again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // O_NOFOLLOW makes the open fail with ELOOP on a symbolic link, which the message below
        // puts into words.
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0) {
            fail(error, path + ": " +
                            (errno == ELOOP ? std::string("a symbolic link") : error_text(errno)));
            return -1;
        }
        struct stat held {};
        // Checked on the open descriptor and not on the path, so the file that is checked is the
        // one that gets locked.
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
            ::close(fd);
            fail(error, path + ": not a lock file of this user");
            return -1;
        }
        int rc;
        // LOCK_NB makes a held lock come back at once as EWOULDBLOCK, which is the one case
        // reported as busy.
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int err = errno;
            ::close(fd);
            *busy = err == EWOULDBLOCK;
            fail(error, path + ": " + error_text(err));
            return -1;
        }
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            return fd;
        }
        ::close(fd);
    }
    fail(error, path + ": keeps changing");
    return -1;
}

// The name goes while the lock is still held. The other way round, a new holder could lock the
// file in between and then have its name removed. Closing the descriptor releases the lock.
void unlock_file(int fd, const std::string& path) {
    if (fd >= 0) {
        ::unlink(path.c_str());
        ::close(fd);
    }
}

int accept_from(int listen_fd, bool* out_of_descriptors) {
    for (;;) {
        // On Linux the new socket does not take over the listener's non-blocking flag, so
        // read_exact() can wait on it even when the listener never waits.
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR) {
            if (out_of_descriptors != nullptr) {
                *out_of_descriptors = fd < 0 && (errno == EMFILE || errno == ENFILE ||
                                                 errno == ENOBUFS || errno == ENOMEM);
            }
            return fd;
        }
    }
}

void close_fd(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

// The descriptor stays open and its number stays taken, so the thread that uses it can still close
// it itself. Its blocked read returns as if the peer had closed.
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
            // An end of stream before the first byte is a clean close; after 6 of 16 bytes it is
            // an error, as the rest will not come. A length of 0 returns ok without reading.
            return got == 0 ? io::closed : io::error;
        }
        got += static_cast<std::size_t>(n);
    }
    return io::ok;
}

bool write_all(int fd, const void* data, std::size_t len) {
    return write_two(fd, data, len, nullptr, 0);
}

// Sends both parts in one call where the socket takes them, and carries on after a partial send.
// With parts of 8 and 100 bytes and 20 sent, the first part is skipped, 12 are left over, and the
// next call starts 12 bytes into the second with 88 to go.
bool write_two(int fd, const void* a, std::size_t alen, const void* b, std::size_t blen) {
    iovec iov[2] = {{const_cast<void*>(a), alen}, {const_cast<void*>(b), blen}};
    int cnt = blen > 0 ? 2 : 1;
    iovec* v = iov;
    while (cnt > 0) {
        msghdr msg{};
        msg.msg_iov = v;
        msg.msg_iovlen = static_cast<std::size_t>(cnt);
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default
        // ends the process.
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

// poll() reports POLLHUP, POLLERR and POLLNVAL unasked, but POLLRDHUP only on request. So a local
// peer that merely stopped sending is not seen as gone, while a TCP peer in that state is. Unread
// data does not count, as it is not asked for.
bool peer_gone(int fd, bool stream_over_tcp) {
    short gone = POLLHUP | POLLERR | POLLNVAL;
#ifdef POLLRDHUP
    const short asked = stream_over_tcp ? POLLRDHUP : 0;
    if (stream_over_tcp) {
        gone |= POLLRDHUP;
    }
#else
    const short asked = 0;
    (void)stream_over_tcp;
#endif
    pollfd p{fd, asked, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & gone) != 0;
}

int wait_any_readable(const std::vector<int>& fds, int timeout_ms, std::vector<bool>* ready) {
    std::vector<pollfd> p(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
        p[i] = {fds[i], POLLIN, 0};
    }
    ready->assign(fds.size(), false);
    int rc;
    do {
        // A signal restarts the wait with the full time, so the call can last longer than
        // `timeout_ms`.
        rc = ::poll(p.data(), static_cast<nfds_t>(p.size()), timeout_ms);
    } while (rc < 0 && errno == EINTR);
    int count = 0;
    for (std::size_t i = 0; rc > 0 && i < p.size(); ++i) {
        if (p[i].revents != 0) {
            (*ready)[i] = true;
            ++count;
        }
    }
    return count;
}

long read_some(int fd, void* data, std::size_t len) {
    for (;;) {
        // MSG_DONTWAIT applies to this call alone, so it does not wait even on a blocking socket.
        const ssize_t n = ::recv(fd, data, len, MSG_DONTWAIT);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return -2;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

int wait_readable(const int* fds, int count, int timeout_ms) {
    pollfd p[8];
    // Looks at no more than the first 8 descriptors.
    int n = count < 8 ? count : 8;
    for (int i = 0; i < n; ++i) {
        p[i] = {fds[i], POLLIN, 0};
    }
    int rc = ::poll(p, static_cast<nfds_t>(n), timeout_ms);
    // A wait broken by a signal returns -1 just as a timeout does; callers that loop simply ask
    // again.
    if (rc <= 0) {
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        // The lowest position wins when several are ready, and a closed or broken descriptor
        // counts as ready too. The acceptor puts its wake pipe first for this reason.
        if (p[i].revents != 0) {
            return i;
        }
    }
    return -1;
}

bool make_pipe(int fds[2]) {
    // Both ends are non-blocking: drain() relies on it to stop at an empty pipe, and poke() to
    // return at once from a full one.
    return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

void poke(int write_fd) {
    char c = 1;
    // A failed write to a full pipe loses nothing, because the pipe is then readable already and
    // the waiter wakes all the same.
    [[maybe_unused]] ssize_t n = ::write(write_fd, &c, 1);
}

void drain(int read_fd) {
    char buf[64];
    // Takes every waiting byte, so several pokes before one wake count as one.
    while (::read(read_fd, buf, sizeof(buf)) > 0) {
    }
}

void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void raise_thread_priority() {
    // Midway in the round-robin range: above every ordinary thread, below
    // the program's own time-critical receive threads.
    sched_param param{};
    // On Linux the range is 1 to 99, which gives 50.
    param.sched_priority =
        (::sched_get_priority_min(SCHED_RR) + ::sched_get_priority_max(SCHED_RR)) / 2;
    ::pthread_setschedparam(::pthread_self(), SCHED_RR, &param);  // refused: stays as it is
}

std::uint32_t random_u32() {
    std::random_device rd;
    return rd();
}

bool random_bytes(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        // The kernel may give fewer bytes than asked for, so the loop goes on with the rest. On
        // false, part of `out` may already be filled.
        const ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Not moved by changes to the wall clock, so differences are real durations. 5 s and 250000000 ns
// give 5250.
std::uint64_t monotonic_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

int listen_loopback_tcp(std::uint16_t port, std::uint16_t* bound, std::string* error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
    // getsockname() overwrites `addr` with the real address, which is how a port chosen by the
    // system for 0 reaches *bound.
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

int dup_fd(int fd) {
    // Unlike dup(), this sets close-on-exec on the copy, as the other descriptors made here have
    // it.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int open_fifo_for_reading(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        fail(error, path + ": " + error_text(errno));
        return -1;
    }
    struct stat st {};
    // Stays empty when every test passes, and that alone lets the descriptor through. The tests
    // look at the opened file, so a change of the path after the open does not matter.
    std::string why;
    if (::fstat(fd, &st) != 0) {
        why = error_text(errno);
    } else if (!S_ISFIFO(st.st_mode)) {
        why = "not a FIFO";
    } else if (st.st_uid != ::geteuid()) {
        why = "a FIFO of another user";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[16];
        std::snprintf(mode, sizeof(mode), "%o", static_cast<unsigned>(st.st_mode & 07777));
        why = std::string("writable by others (mode ") + mode + ")";
    }
    if (!why.empty()) {
        ::close(fd);
        fail(error, path + ": " + why);
        return -1;
    }
    return fd;
}

long read_fd(int fd, void* data, std::size_t len) {
    for (;;) {
        // read() and not recv(), which works on sockets only. Apart from that it follows the codes
        // of read_some().
        const ssize_t n = ::read(fd, data, len);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return -2;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

}  // namespace sim::sys
