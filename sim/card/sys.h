// The few operating-system calls the emulator's server needs (Unix sockets,
// directories, a wake-up pipe), behind small free functions so that the card
// model stays free of operating-system headers. POSIX only: the emulator is
// built on POSIX hosts only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::sys {

// The device directory, made safe to hold the card's sockets. A missing
// directory is made (with any missing parents) with mode 0700. An existing one is used as it is,
// never changed, and only when it is a real directory (not a symbolic link) owned by this user that
// nobody else can write (no group or other write bit): others could otherwise replace the sockets a
// program opens. False with the directory and the reason in *error.
bool prepare_device_dir(const std::string& dir, std::string* error);
// Makes a fresh directory under $TMPDIR or /tmp, mode 0700. Empty on failure.
std::string make_temp_dir();
void remove_dir(const std::string& dir);  // empty directories only

// The longest path a Unix socket address holds.
std::size_t max_socket_path();

// Which file a socket was bound as, so that only that one is removed later.
struct file_id {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool known = false;
};

// A listening Unix stream socket bound at `path`; -1 on failure, with the
// reason in *error. What stood at `path` before: nothing, or a stale socket
// (one that nothing answers, which is removed); anything else is refused
// and left as it is (see clear_socket_path). *bound says which file it made.
int listen_at(const std::string& path, file_id* bound, std::string* error);
// The same, a socket that never listens: connects to it are refused.
int bind_refusing(const std::string& path, file_id* bound, std::string* error);
// Removes the socket file at `path` when it is still the one `bound` made;
// whatever else stands there now is left alone.
void remove_socket(const std::string& path, const file_id& bound);
// True when `path` is free for a socket: nothing stands there, or a stale
// socket did (a connect is refused) and has been removed. False, naming the
// path and what stands there, for a regular file, a directory, anything else
// that is not a socket, or a socket that answers.
bool clear_socket_path(const std::string& path, std::string* error);

// An exclusive lock on the file `path` (created 0600 when missing, never
// through a symbolic link), held until unlock_file(). Returns its
// descriptor, or -1: *busy says whether another holder has it, *error why.
int lock_file(const std::string& path, bool* busy, std::string* error);
// Removes the lock file, then releases the lock.
void unlock_file(int fd, const std::string& path);

// Writes `text` to `path` whole or not at all: into `path`.part (made fresh,
// never through a symbolic link), then renamed into place. Nothing is left
// behind on failure. False with the reason in *error.
bool write_file_whole(const std::string& path, const std::string& text, std::string* error);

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
// Waits until any of `fds` is readable (or closed, or failed) or `timeout_ms`
// passes (-1: no limit); sets ready[i] for each such one. Returns how many.
int wait_any_readable(const std::vector<int>& fds, int timeout_ms, std::vector<bool>* ready);
// Reads what is there, at most `len` bytes, without waiting: the count, 0
// when the peer has closed, -1 on an error, -2 when nothing is there yet.
long read_some(int fd, void* data, std::size_t len);

// A pipe used to wake a thread in wait_readable.
bool make_pipe(int fds[2]);
void poke(int write_fd);
void drain(int read_fd);

// Gives the calling thread real-time priority where the host permits it: the
// card's audio clock and the threads serving its devices do their work above
// ordinary programs, as a driver does, so a busy machine does not make the
// card late. Without the privilege, nothing changes.
void raise_thread_priority();

std::uint32_t random_u32();
std::uint64_t monotonic_ms();
std::string error_text(int err);
int last_error();

// Loopback TCP (the test driver that Wine hosts reaches the card this way).
// A listening socket on 127.0.0.1 at `port` (0: any free port); the port it
// got in *bound. -1 on failure. Its accepts never wait: accept_from() returns
// -1 when no connection is there.
int listen_loopback_tcp(std::uint16_t port, std::uint16_t* bound, std::string* error);
// Small requests and replies go out at once (no coalescing delay).
void set_no_delay(int fd);
int dup_fd(int fd);  // -1 on failure

}  // namespace sim::sys
