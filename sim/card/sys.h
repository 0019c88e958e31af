// The few operating-system calls the emulator's server needs (Unix sockets,
// directories, a wake-up pipe), behind small free functions so that the card
// model stays free of operating-system headers. POSIX only: the emulator is
// built on POSIX hosts only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim::sys {

// Creates `dir` (and missing parents) and sets it to mode 0700. False on failure.
bool make_private_dir(const std::string& dir, std::string* error);
// Makes a fresh directory under $TMPDIR or /tmp. Empty on failure.
std::string make_temp_dir();
void remove_dir(const std::string& dir);  // empty directories only
void remove_file(const std::string& path);

// A listening Unix stream socket bound at `path` (an old socket file there is
// replaced). -1 on failure.
int listen_at(const std::string& path, std::string* error);
// A socket bound at `path` that never listens: connects to it are refused.
int bind_refusing(const std::string& path);
// Accepts one connection; -1 when there is none or on error.
int accept_from(int listen_fd);
void close_fd(int fd);
void shutdown_fd(int fd);  // wakes a thread blocked on it

enum class io { ok, closed, error };
// Reads exactly `len` bytes. `closed` when the peer closed before the first byte.
io read_exact(int fd, void* data, std::size_t len);
bool write_all(int fd, const void* data, std::size_t len);
bool write_two(int fd, const void* a, std::size_t alen, const void* b, std::size_t blen);
// True when the peer has closed or the connection is broken (non-blocking).
bool peer_gone(int fd);

// Waits until one of `fds` is readable or `timeout_ms` passes; returns the
// index of a readable one or -1.
int wait_readable(const int* fds, int count, int timeout_ms);

// A pipe used to wake a thread in wait_readable.
bool make_pipe(int fds[2]);
void poke(int write_fd);
void drain(int read_fd);

// Gives the calling thread real-time priority where the host permits it (a
// card's driver does its work above ordinary programs, so a busy machine
// does not make the card late); without the privilege, nothing changes.
void raise_thread_priority();

std::uint32_t random_u32();
std::uint64_t monotonic_ms();
std::string error_text(int err);
int last_error();

// Loopback TCP (the test driver that Wine hosts reaches the card this way).
// A listening socket on 127.0.0.1 at `port` (0: any free port); the port it
// got in *bound. -1 on failure.
int listen_loopback_tcp(std::uint16_t port, std::uint16_t* bound, std::string* error);
// Small requests and replies go out at once (no coalescing delay).
void set_no_delay(int fd);
// Reads and writes on `fd` fail after `ms` milliseconds without progress.
void set_io_timeout(int fd, int ms);
int dup_fd(int fd);  // -1 on failure

}  // namespace sim::sys
