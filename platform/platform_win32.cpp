// Windows implementation of the platform layer. Devices are the card driver's
// own devices, reached through the Win32 device namespace; threads, priorities
// and locks are the kernel's; the console is read through the C runtime's
// unechoed key reader; output goes straight to the standard output handle.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <conio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/device_requests.h"
#include "platform/device_wire.h"
#include "platform/platform.h"

namespace platform {

namespace wire {

// The socket directory belongs to the POSIX device namespace; on Windows the
// devices are the driver's and there is no such directory.
std::string device_dir() {
    return std::string();
}

}  // namespace wire

// ---------------------------------------------------------------------------
// Devices.

namespace {

// One open device. The Windows handle is synchronous (no overlapped I/O), so
// the I/O manager already completes its requests one at a time;
// `request_mutex` queues them here as well, where a request that has waited
// behind a pending receive can still see that the device is being closed.
// `requests` counts the requests in progress so that device_close can wait
// for them to leave before the handle is closed and the object freed.
struct device_object {
    HANDLE handle = INVALID_HANDLE_VALUE;  // written at open, before the handle is shared

    std::mutex request_mutex;            // held across one whole request
    std::vector<unsigned char> scratch;  // guarded by request_mutex

    device_requests requests;  // guarded inside
};

device_object* as_device(device_handle h) {
    return reinterpret_cast<device_object*>(h.value);
}

// One request on the open handle. REQUIRES: dev->request_mutex held.
bool control(device_object* dev, std::uint32_t code, const void* in, std::uint32_t in_len,
             void* out, std::uint32_t out_len, std::uint32_t* returned) {
    // A driver may write into a direct-I/O output buffer and still fail the
    // request. The request works on a copy of the caller's buffer (so a driver
    // that reads the output buffer sees the same bytes, and `in` may be `out`),
    // and the copy replaces the caller's buffer only when the request succeeded.
    unsigned char* reply = nullptr;
    if (out_len > 0) {
        try {
            dev->scratch.resize(out_len);
        } catch (const std::bad_alloc&) {
            return false;
        }
        reply = dev->scratch.data();
        std::memcpy(reply, out, out_len);
    }
    DWORD got = 0;
    if (!::DeviceIoControl(dev->handle, code, const_cast<void*>(in), in_len, reply, out_len, &got,
                           nullptr)) {
        return false;
    }
    if (out_len > 0) {
        std::memcpy(out, reply, out_len);
    }
    if (returned != nullptr) {
        *returned = got;
    }
    return true;
}

}  // namespace

device_handle device_open(const char* path) {
    if (path == nullptr) {
        return {};
    }
    HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING,
                             FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return {};
    }
    auto* dev = new (std::nothrow) device_object;
    if (dev == nullptr) {
        ::CloseHandle(h);
        return {};
    }
    dev->handle = h;
    return device_handle{reinterpret_cast<std::intptr_t>(dev)};
}

bool device_control(device_handle h, std::uint32_t code, const void* in, std::uint32_t in_len,
                    void* out, std::uint32_t out_len, std::uint32_t* returned) {
    if (!h.valid() || (in_len > 0 && in == nullptr) || (out_len > 0 && out == nullptr)) {
        return false;
    }
    device_object* dev = as_device(h);
    if (!dev->requests.enter()) {
        return false;
    }
    bool ok = false;
    {
        std::lock_guard<std::mutex> one_at_a_time(dev->request_mutex);
        ok = !dev->requests.closing() && control(dev, code, in, in_len, out, out_len, returned);
    }
    // Last: device_close may free `dev` as soon as this request has left.
    dev->requests.leave();
    return ok;
}

void device_close(device_handle h) {
    if (!h.valid()) {
        return;
    }
    device_object* dev = as_device(h);
    // Requests queued behind the one in progress fail as soon as they get
    // their turn. The one in progress (a receive waiting for a record) is
    // cancelled, and cancelled again every 10 ms while it is still there: it
    // may have reached the driver only after an earlier cancel.
    dev->requests.close([dev] { ::CancelIoEx(dev->handle, nullptr); }, 10);
    ::CloseHandle(dev->handle);
    delete dev;
}

// The Windows handle behind a device, for the platform layer's own tests: it
// is not in platform.h, and nothing else uses it.
void* device_os_handle_for_testing(device_handle h) {
    return h.valid() ? as_device(h)->handle : nullptr;
}

// ---------------------------------------------------------------------------
// Threads.

namespace {

struct thread_state {
    HANDLE thread = nullptr;  // joinable threads only; written by the creator
    thread_fn fn = nullptr;
    void* arg = nullptr;
    bool detached = false;            // written before the thread starts
    bool joined = false;              // creator's side only
    std::atomic<bool> running{true};  // cleared by the thread as it returns
};

DWORD WINAPI thread_trampoline(LPVOID p) {
    auto* state = static_cast<thread_state*>(p);
    DWORD rc = state->fn(state->arg);
    if (state->detached) {
        delete state;
    } else {
        state->running.store(false, std::memory_order_release);
    }
    return rc;
}

}  // namespace

bool thread_start(thread_fn fn, void* arg, thread_handle* out) {
    auto* state = new (std::nothrow) thread_state;
    if (state == nullptr) {
        return false;
    }
    state->fn = fn;
    state->arg = arg;
    DWORD id = 0;
    HANDLE thread = ::CreateThread(nullptr, 0, thread_trampoline, state, 0, &id);
    if (thread == nullptr) {
        delete state;
        return false;
    }
    state->thread = thread;
    out->impl = state;
    out->id = id;
    return true;
}

bool thread_start_detached(thread_fn fn, void* arg) {
    auto* state = new (std::nothrow) thread_state;
    if (state == nullptr) {
        return false;
    }
    state->fn = fn;
    state->arg = arg;
    state->detached = true;
    // The thread owns `state` from here on and may already have freed it.
    HANDLE thread = ::CreateThread(nullptr, 0, thread_trampoline, state, 0, nullptr);
    if (thread == nullptr) {
        delete state;
        return false;
    }
    ::CloseHandle(thread);
    return true;
}

bool thread_set_time_critical(const thread_handle& h) {
    if (!h.valid()) {
        return false;
    }
    auto* state = static_cast<thread_state*>(h.impl);
    return ::SetThreadPriority(state->thread, THREAD_PRIORITY_TIME_CRITICAL) != 0;
}

bool thread_running(const thread_handle& h) {
    if (!h.valid()) {
        return false;
    }
    return static_cast<thread_state*>(h.impl)->running.load(std::memory_order_acquire);
}

void thread_join(const thread_handle& h) {
    if (!h.valid()) {
        return;
    }
    auto* state = static_cast<thread_state*>(h.impl);
    if (!state->joined) {
        ::WaitForSingleObject(state->thread, INFINITE);
        state->joined = true;  // joined once; later joins are no-ops
    }
}

void thread_release(thread_handle* h) {
    if (h == nullptr || !h->valid()) {
        return;
    }
    auto* state = static_cast<thread_state*>(h->impl);
    if (!state->joined) {
        ::WaitForSingleObject(state->thread, INFINITE);
    }
    ::CloseHandle(state->thread);
    delete state;
    h->impl = nullptr;
    h->id = 0;
}

bool process_set_realtime() {
    // Without the privilege for the real-time class Windows grants the high
    // class instead and still reports success.
    return ::SetPriorityClass(::GetCurrentProcess(), REALTIME_PRIORITY_CLASS) != 0;
}

void sleep_ms(std::uint32_t ms) {
    ::Sleep(ms);
}

std::uint64_t monotonic_ms() {
    return ::GetTickCount64();
}

// ---------------------------------------------------------------------------
// Locks.

timed_mutex::~timed_mutex() {
    if (impl_ != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(impl_));
    }
}

bool timed_mutex::create() {
    if (impl_ == nullptr) {
        impl_ = ::CreateMutexA(nullptr, FALSE, nullptr);
    }
    return impl_ != nullptr;
}

bool timed_mutex::lock_for(std::uint32_t ms) NO_THREAD_SAFETY_ANALYSIS {
    if (impl_ == nullptr) {
        return false;
    }
    switch (::WaitForSingleObject(static_cast<HANDLE>(impl_), ms)) {
        case WAIT_OBJECT_0:
            return true;
        case WAIT_ABANDONED:
            // Its previous owner ended without releasing it; the caller owns
            // it now and must release it like any other.
            return true;
        default:
            return false;
    }
}

void timed_mutex::unlock() NO_THREAD_SAFETY_ANALYSIS {
    ::ReleaseMutex(static_cast<HANDLE>(impl_));
}

// ---------------------------------------------------------------------------
// Console.

namespace {

bool stdin_is_console() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace

int console_read_key() {
    if (stdin_is_console()) {
        // One character, unechoed and without Enter. The runtime switches the
        // console to raw input only for the read and puts the previous mode
        // back before returning, so the console is never left changed. A
        // function or arrow key arrives as two characters (0 or 0xE0, then its
        // code).
        int c = ::_getch();
        return c >= 0 && c <= 255 ? c : -1;
    }
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) {
        return -1;
    }
    unsigned char c = 0;
    DWORD n = 0;
    // A pipe whose writer has gone fails (ERROR_BROKEN_PIPE); a file at its
    // end reads nothing: both are the end of input.
    if (!::ReadFile(in, &c, 1, &n, nullptr) || n != 1) {
        return -1;
    }
    return c;
}

void write_stdout(const char* data, std::size_t len) {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        return;
    }
    // Raw bytes: no line-end translation.
    while (len > 0) {
        DWORD chunk = len > 0x10000000u ? 0x10000000u : static_cast<DWORD>(len);
        DWORD n = 0;
        if (!::WriteFile(out, data, chunk, &n, nullptr) || n == 0) {
            return;
        }
        data += n;
        len -= n;
    }
}

}  // namespace platform
