/*
 * Serves a Unix stream socket in a fresh temporary directory whose path goes into
 * DRAVIX_DEVICE_DIR. An accept thread hands each connection to the caller's serve function on a
 * detached thread of its own. One mutex guards the closing flag and the count of live connections,
 * which the destructor uses to stop accepting, then wait for the running ones.
 */
#include "support/fake_device.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "sim/card/sys.h"

namespace test_support {

fake_device::fake_device(const std::string& name, serve_fn serve) : serve_(std::move(serve)) {
    dir_ = (std::filesystem::temp_directory_path() / "k716-fake-XXXXXX").string();
    if (::mkdtemp(dir_.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    ::setenv("DRAVIX_DEVICE_DIR", dir_.c_str(), 1);
    path_ = "\\\\.\\" + name;
    socket_path_ = dir_ + "/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy below includes the terminating zero, so a path exactly as long as sun_path is
    // already refused.
    if (socket_path_.size() >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "fake device: path too long: %s\n", socket_path_.c_str());
        std::abort();
    }
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        std::perror("fake device");
        std::abort();
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

fake_device::~fake_device() {
    {
        // Set before the shutdown: the accept loop it wakes must find the flag, or the failed
        // accept would end in abort().
        platform::mutex_lock lock(mu_);
        closing_ = true;
    }
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the pending accept
    acceptor_.join();
    // Joining first means no new connection can start; the detached threads still use this object,
    // so it waits until each serve call has returned.
    wait_idle();
    ::close(listen_fd_);
    remove_files();
}

void fake_device::remove_files() const {
    ::unlink(socket_path_.c_str());
    ::rmdir(dir_.c_str());
}

void fake_device::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        platform::mutex_lock lock(mu_);
        if (closing_) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            std::perror("accept");
            std::abort();
        }
        // Counted before the thread starts, so wait_idle() cannot see 0 while an accepted
        // connection has yet to run.
        ++live_;
        std::thread([this, fd] {
            serve_(fd);
            ::close(fd);
            // Notified under the lock: the destructor may end this object as
            // soon as it sees `live_` at 0.
            platform::mutex_lock done(mu_);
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

bool read_exact(int fd, void* data, std::size_t len) {
    return sim::sys::read_exact(fd, data, len) == sim::sys::io::ok;
}

bool write_all(int fd, const void* data, std::size_t len) {
    return sim::sys::write_all(fd, data, len);
}

}  // namespace test_support
