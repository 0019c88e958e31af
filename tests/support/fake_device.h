// A device served by the test itself, for the tests and fuzz targets that need
// a driver answering with bytes of their choosing: a listening socket in a
// fresh directory (exported as DRAVIX_DEVICE_DIR, so that
// platform::device_open finds it) whose every connection is served by a
// callback on a thread of its own.
#pragma once

#include <condition_variable>
#include <functional>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace test_support {

class fake_device {
  public:
    // Serves "\\.\<name>"; aborts the process when the socket cannot be made.
    using serve_fn = std::function<void(int fd)>;
    fake_device(const std::string& name, serve_fn serve);
    // Stops accepting, waits until every connection has been served to its
    // end (the clients must have closed theirs), and removes the socket and
    // its directory.
    ~fake_device();
    fake_device(const fake_device&) = delete;
    fake_device& operator=(const fake_device&) = delete;

    const std::string& path() const { return path_; }  // "\\.\<name>"

    // Waits until every connection accepted so far has been served to its end
    // (the client closed it and `serve` returned).
    void wait_idle();

    // Removes the socket file and its directory (no new client can open the
    // device); for a device that is never destroyed, such as a fuzz
    // target's, at exit.
    void remove_files() const;

  private:
    void accept_loop();

    const serve_fn serve_;     // written by the constructor
    std::string path_;         // written by the constructor
    std::string dir_;          // written by the constructor
    std::string socket_path_;  // written by the constructor
    int listen_fd_ = -1;       // written by the constructor
    std::thread acceptor_;     // started by the constructor, joined by the destructor
    platform::mutex mu_;
    std::condition_variable_any idle_;  // signalled when `live_` drops
    int live_ GUARDED_BY(mu_) = 0;      // connections being served
    bool closing_ GUARDED_BY(mu_) = false;
};

// Whole reads and writes on a blocking socket; false when the peer went away.
bool read_exact(int fd, void* data, std::size_t len);
bool write_all(int fd, const void* data, std::size_t len);

}  // namespace test_support
