// The operating-system layer. Everything the program needs from the host sits
// behind these few functions and types, so that the port class, the switch and
// the application compile unchanged for every host. No operating-system type
// appears here; each host has one source file (platform_posix.cpp,
// platform_win32.cpp) and CMake picks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

// ---------------------------------------------------------------------------
// Devices. A card port is a named device, opened by the "\\.\NAME" form the
// program logs. Requests on one handle complete one at a time (a transmit
// waits while a receive is pending on the same handle); requests on different
// handles run in parallel. A handle is a plain value; it is closed once.

struct device_handle {
    std::intptr_t value = -1;
    bool valid() const { return value != -1; }
};

// Opens the device named by `path` ("\\.\NAME"). Returns an invalid handle when
// the device does not exist or cannot be opened.
device_handle device_open(const char* path);

// Issues one control request: `in_len` bytes from `in`, up to `out_len` bytes of
// reply into `out`. Returns true when the request succeeded; `*returned` (may be
// null) then holds the number of reply bytes. On failure `out` is left as it was.
bool device_control(device_handle h, std::uint32_t code, const void* in, std::uint32_t in_len,
                    void* out, std::uint32_t out_len, std::uint32_t* returned);

// Closes a valid handle. Requests in progress on it (a pending receive, a
// transmit queued behind it) fail, and close returns once they have left.
// REQUIRES: no request is started on the handle after close has begun.
void device_close(device_handle h);

// ---------------------------------------------------------------------------
// Threads.

using thread_fn = std::uint32_t (*)(void* arg);

// A joinable thread. `impl` is owned by the platform layer until
// thread_release().
struct thread_handle {
    void* impl = nullptr;
    std::uint32_t id = 0;
    bool valid() const { return impl != nullptr; }
};

// Starts `fn(arg)` on a new thread with the default stack size, running at once.
bool thread_start(thread_fn fn, void* arg, thread_handle* out);

// Starts `fn(arg)` on a new thread that is never joined (the event handlers).
bool thread_start_detached(thread_fn fn, void* arg);

// Gives a started thread the highest priority the host grants a time-critical
// thread. Where the host refuses real-time priority for lack of privilege it
// keeps the best it allows and still reports success; false means a real error.
bool thread_set_time_critical(const thread_handle& h);

// True until the thread's function has returned.
bool thread_running(const thread_handle& h);

// Waits until the thread's function has returned.
void thread_join(const thread_handle& h);

// Releases the handle (after thread_join); the handle becomes invalid.
void thread_release(thread_handle* h);

// Puts the process into the host's real-time class. Without the privilege for
// it the process keeps the best the host allows and this reports success, as
// Windows does for the real-time class; false means a real error.
bool process_set_realtime();

void sleep_ms(std::uint32_t ms);

// Milliseconds from an arbitrary start; never goes back.
std::uint64_t monotonic_ms();

// ---------------------------------------------------------------------------
// Locks.

// The program's named locks: an unnamed mutex, created unowned, waited for with
// a limit. A caller that does not obtain it within the limit may go on without
// it, and then must not release it.
class CAPABILITY("mutex") timed_mutex {
  public:
    timed_mutex() = default;
    ~timed_mutex();
    timed_mutex(const timed_mutex&) = delete;
    timed_mutex& operator=(const timed_mutex&) = delete;

    // Creates the lock. False when the host refuses; the lock then stays absent
    // and every wait on it fails at once.
    bool create();
    bool created() const { return impl_ != nullptr; }

    // Waits at most `ms` milliseconds. True when the lock was obtained.
    bool lock_for(std::uint32_t ms) TRY_ACQUIRE(true);
    void unlock() RELEASE();

  private:
    void* impl_ = nullptr;  // written by create() before threads start
};

// Waits up to a limit for a timed_mutex and goes on either way; releases it at
// the end of the scope only if it was obtained. It is for sections that must
// run even without the lock (a console line, a voice record, an event
// hand-off), so it claims no capability for the thread-safety analysis: a
// field GUARDED_BY the lock cannot be touched under it. Code that needs the
// lock for certain waits for it until it has it.
class timed_lock {
  public:
    timed_lock(timed_mutex& m, std::uint32_t ms) NO_THREAD_SAFETY_ANALYSIS : m_(m),
                                                                             owns_(m.lock_for(ms)) {
    }
    ~timed_lock() NO_THREAD_SAFETY_ANALYSIS {
        if (owns_) {
            m_.unlock();
        }
    }
    timed_lock(const timed_lock&) = delete;
    timed_lock& operator=(const timed_lock&) = delete;

    bool owns_lock() const { return owns_; }

  private:
    timed_mutex& m_;
    const bool owns_;
};

// A plain mutex carrying the analysis annotations (the per-port send exclusion
// and the dispatcher's bookkeeping).
class CAPABILITY("mutex") mutex {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    std::mutex& native() { return m_; }

  private:
    std::mutex m_;
};

class SCOPED_CAPABILITY mutex_lock {
  public:
    explicit mutex_lock(mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~mutex_lock() RELEASE() { m_.unlock(); }
    mutex_lock(const mutex_lock&) = delete;
    mutex_lock& operator=(const mutex_lock&) = delete;

  private:
    mutex& m_;
};

// ---------------------------------------------------------------------------
// Console.

// Reads one key. On a terminal: one character, without echo and without
// waiting for Enter (the terminal is restored at exit, on SIGINT and SIGTERM
// too). From a pipe or a file: the next byte. Returns 0-255, or -1 at the end
// of input or on a read error.
int console_read_key();

// Writes the bytes to standard output at once, unbuffered. Short writes are
// retried; a failed write is dropped (nothing is reported on it).
void write_stdout(const char* data, std::size_t len);

}  // namespace platform
