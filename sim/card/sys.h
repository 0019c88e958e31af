// The few operating-system calls the emulator's server needs (Unix sockets,
// directories, a wake-up pipe), behind small free functions so that the card
// model stays free of operating-system headers. The directories and files it
// writes on the user's file system, and the text helpers, are the ground
// floor's (sim/sys/). POSIX only: the emulator is built on POSIX hosts only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/sys/out_files.h"

namespace sim::sys {

// The device directory is made and checked by prepare_private_dir().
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

// Accepts one connection; -1 when there is none or on error. With
// `out_of_descriptors`, says whether the error was a limit of descriptors or
// of socket memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): the connection then
// stays queued and the listening socket stays readable, so the caller must
// wait a while before trying again.
int accept_from(int listen_fd, bool* out_of_descriptors = nullptr);
void close_fd(int fd);
void shutdown_fd(int fd);  // wakes a thread blocked on it

enum class io { ok, closed, error };
// Reads exactly `len` bytes. `closed` when the peer closed before the first byte.
io read_exact(int fd, void* data, std::size_t len);
bool write_all(int fd, const void* data, std::size_t len);
bool write_two(int fd, const void* a, std::size_t alen, const void* b, std::size_t blen);
// True when the peer has closed or the connection is broken (non-blocking).
// A local socket's peer that only shut down its sending side is still there to
// read a reply. A TCP peer that closed shows only its end of sending until it
// is written to, so with `stream_over_tcp` that is taken as gone too.
bool peer_gone(int fd, bool stream_over_tcp);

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

// Hands the heap's free memory back to the system (glibc's malloc_trim):
// after a backlog of thousands of records drains, the process shrinks back.
// Slow (it walks the heap): never called under the card's lock.
void release_free_memory();

std::uint32_t random_u32();
// Fills `out` with `n` bytes from the kernel's random source (getrandom), fit
// for a secret. False when it cannot.
bool random_bytes(void* out, std::size_t n);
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

// Opens the FIFO at `path` for reading without waiting for a writer: never
// through a symbolic link, and only a FIFO owned by this user that nobody
// else may write (anything else, or another's FIFO, is refused unread:
// another user could put words in its place). It is opened non-blocking and
// never becomes a controlling terminal. -1 with the reason in *error.
int open_fifo_for_reading(const std::string& path, std::string* error);
// Reads what a non-blocking descriptor (a FIFO) holds, at most `len` bytes:
// the count, 0 when no writer has it open, -1 on an error, -2 when nothing
// is there yet.
long read_fd(int fd, void* data, std::size_t len);

}  // namespace sim::sys
