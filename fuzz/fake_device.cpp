/*
 * Plays a device driver over a Unix stream socket in a fresh temporary directory, whose path it
 * publishes in DRAVIX_DEVICE_DIR. The constructor has the socket listening before it returns, so a
 * client can connect at once. A detached thread then accepts connections and gives each its own
 * thread running the caller's serve function. These threads share a count of live connections
 * under mu_, which wait_idle() watches until it reaches zero.
 */
#include "fuzz/fake_device.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "sim/sys.h"

namespace fuzz {

namespace {

// The socket and its directory, removed when the process ends. Written by
// the constructor (one device per process) before any thread starts.
std::string socket_file;
std::string socket_dir;

// The socket goes first, since rmdir refuses a directory that isn't empty.
void remove_socket() {
    ::unlink(socket_file.c_str());
    ::rmdir(socket_dir.c_str());
}

}  // namespace

fake_device::fake_device(const std::string& name, serve_fn serve) : serve_(std::move(serve)) {
    std::string dir = (std::filesystem::temp_directory_path() / "k716-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's in place, so dir holds the real name from here on.
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    ::setenv("DRAVIX_DEVICE_DIR", dir.c_str(), 1);
    path_ = "\\\\.\\" + name;
    const std::string socket_path = dir + "/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        std::perror("fake device");
        std::abort();
    }
    socket_file = socket_path;
    socket_dir = dir;
    std::atexit(remove_socket);
    std::thread([this] { accept_loop(); }).detach();
}

void fake_device::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            std::perror("accept");
            std::abort();
        }
        {
            // Counted before the thread exists, so wait_idle() can't miss a connection whose
            // thread hasn't run yet.
            platform::mutex_lock lock(mu_);
            ++live_;
        }
        std::thread([this, fd] {
            serve_(fd);
            ::close(fd);
            // The descriptor is closed by now, so a count of zero also means that every counted
            // connection is closed.
            platform::mutex_lock lock(mu_);
            --live_;
            idle_.notify_all();
        }).detach();
    }
}

void fake_device::wait_idle() {
    platform::mutex_lock lock(mu_);
    while (live_ != 0) {
        idle_.wait(mu_);
    }
}

// False covers an end of stream as well as an error.
bool read_exact(int fd, void* data, std::size_t len) {
    return sim::sys::read_exact(fd, data, len) == sim::sys::io::ok;
}

bool write_all(int fd, const void* data, std::size_t len) {
    return sim::sys::write_all(fd, data, len);
}

}  // namespace fuzz
