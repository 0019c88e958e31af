// POSIX implementation of the platform layer: devices, threads, time and
// locks. Devices are Unix stream sockets in the device directory
// (device_wire.h), served by the card emulator. The console is in
// console_posix.cpp.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_requests.h"
#include "platform/device_wire.h"
#include "platform/platform.h"

namespace platform {

namespace {

// ---------------------------------------------------------------------------
// Device connections.

// One open device. `request_mutex` makes requests on the handle complete one
// at a time, as on a synchronous Windows handle. `requests` counts the
// requests in progress so that device_close can wait for them to leave before
// the connection is freed.
struct device_connection {
    int fd = -1;                                    // written at open, before the handle is shared
    platform::mutex request_mutex;                  // held across one whole request/reply exchange
    bool broken GUARDED_BY(request_mutex) = false;  // the stream is out of step
    device_requests requests;                       // guarded inside
};

bool write_all(int fd, const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t len) {
    char* p = static_cast<char*>(data);
    while (len > 0) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return false;  // the server went away
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

namespace wire {

std::string device_dir() {
    if (const char* dir = std::getenv("DRAVIX_DEVICE_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
        return std::string(run) + "/dravix";
    }
    return "/tmp/dravix-" + std::to_string(::getuid());
}

}  // namespace wire

namespace {

bool same_ignoring_ascii_case(const std::string& a, const std::string& b) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return fold(x) == fold(y); });
}

// The names in `dir` that equal `name` regardless of ASCII case, in name order.
std::vector<std::string> names_ignoring_case(const std::string& dir, const std::string& name) {
    std::vector<std::string> found;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return found;
    }
    while (const dirent* e = ::readdir(d)) {
        if (same_ignoring_ascii_case(e->d_name, name)) {
            found.emplace_back(e->d_name);
        }
    }
    ::closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

// A connected socket to `dir/name`, or -1 (errno says why).
int connect_device(const std::string& dir, const std::string& name) {
    const std::string socket_path = dir + "/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

device_handle device_open(const char* path) {
    if (path == nullptr) {
        return {};
    }
    auto name = wire::device_name_from_path(path);
    if (!name) {
        return {};
    }
    // Device names ignore ASCII case, as Windows' do: the socket of exactly
    // that name first, else one whose name differs only in case.
    const std::string dir = wire::device_dir();
    int fd = connect_device(dir, std::string(*name));
    if (fd < 0 && errno == ENOENT) {
        for (const std::string& other : names_ignoring_case(dir, std::string(*name))) {
            fd = connect_device(dir, other);
            if (fd >= 0 || errno != ENOENT) {
                break;
            }
        }
    }
    if (fd < 0) {
        return {};
    }
    auto* conn = new (std::nothrow) device_connection;
    if (conn == nullptr) {
        ::close(fd);
        return {};
    }
    conn->fd = fd;
    return device_handle{reinterpret_cast<std::intptr_t>(conn)};
}

namespace {

// One request/reply exchange. REQUIRES: conn->request_mutex held. Any failure
// that leaves the stream out of step marks the connection broken, so that
// later requests fail at once instead of reading a stale reply.
bool exchange(device_connection* conn, std::uint32_t code, const void* in, std::uint32_t in_len,
              void* out, std::uint32_t out_len, std::uint32_t* returned)
    REQUIRES(conn->request_mutex) {
    if (conn->broken) {
        return false;
    }
    auto fail = [conn]() REQUIRES(conn->request_mutex) {
        conn->broken = true;
        ::shutdown(conn->fd, SHUT_RDWR);
        return false;
    };
    unsigned char header[wire::request_header_size];
    wire::encode(wire::request_header{code, in_len, out_len}, header);
    if (!write_all(conn->fd, header, sizeof(header)) ||
        (in_len > 0 && !write_all(conn->fd, in, in_len))) {
        return fail();
    }

    unsigned char reply_bytes[wire::reply_header_size];
    if (!read_all(conn->fd, reply_bytes, sizeof(reply_bytes))) {
        return fail();
    }
    auto reply = wire::decode_reply(reply_bytes);
    if (!reply) {
        // A reply whose length cannot be trusted leaves the stream unusable.
        return fail();
    }
    if (reply->out_len > out_len) {
        // Longer than the caller's buffer: drain it so the next request stays in
        // step, and fail this one.
        unsigned char sink[4096];
        std::uint32_t left = reply->out_len;
        while (left > 0) {
            std::uint32_t n = left < sizeof(sink) ? left : static_cast<std::uint32_t>(sizeof(sink));
            if (!read_all(conn->fd, sink, n)) {
                return fail();
            }
            left -= n;
        }
        return false;
    }
    // Read into a scratch buffer first: a failed request leaves `out` as it was.
    thread_local std::string body;
    body.resize(reply->out_len);
    if (reply->out_len > 0 && !read_all(conn->fd, body.data(), reply->out_len)) {
        return fail();
    }
    if (reply->status != 0) {
        return false;
    }
    if (reply->out_len > 0) {
        std::memcpy(out, body.data(), reply->out_len);
    }
    if (returned != nullptr) {
        *returned = reply->out_len;
    }
    return true;
}

}  // namespace

bool device_control(device_handle h, std::uint32_t code, const void* in, std::uint32_t in_len,
                    void* out, std::uint32_t out_len, std::uint32_t* returned) {
    if (!h.valid() || in_len > wire::max_len || out_len > wire::max_len ||
        (in_len > 0 && in == nullptr) || (out_len > 0 && out == nullptr)) {
        return false;
    }
    auto* conn = reinterpret_cast<device_connection*>(h.value);
    if (!conn->requests.enter()) {
        return false;
    }
    bool ok;
    {
        platform::mutex_lock guard(conn->request_mutex);
        ok = !conn->requests.closing() && exchange(conn, code, in, in_len, out, out_len, returned);
    }
    // Last: device_close may free `conn` as soon as this request has left.
    conn->requests.leave();
    return ok;
}

void device_close(device_handle h) {
    if (!h.valid()) {
        return;
    }
    auto* conn = reinterpret_cast<device_connection*>(h.value);
    // Wake a request blocked on the connection (a pending receive: it fails),
    // make requests queued behind it fail, and wait for all of them to leave.
    conn->requests.close([conn] { ::shutdown(conn->fd, SHUT_RDWR); }, 0);
    ::close(conn->fd);
    delete conn;
}

// ---------------------------------------------------------------------------
// Threads.

namespace {

struct thread_state {
    pthread_t thread{};
    thread_fn fn = nullptr;
    void* arg = nullptr;
    bool detached = false;            // written before the thread starts
    std::atomic<bool> running{true};  // cleared by the thread as it returns
};

void* thread_trampoline(void* p) {
    auto* state = static_cast<thread_state*>(p);
    state->fn(state->arg);
    if (state->detached) {
        delete state;
    } else {
        state->running.store(false, std::memory_order_release);
    }
    return nullptr;
}

std::atomic<std::uint32_t> next_thread_id{1};

}  // namespace

bool thread_start(thread_fn fn, void* arg, thread_handle* out) {
    auto* state = new (std::nothrow) thread_state;
    if (state == nullptr) {
        return false;
    }
    state->fn = fn;
    state->arg = arg;
    if (::pthread_create(&state->thread, nullptr, thread_trampoline, state) != 0) {
        delete state;
        return false;
    }
    out->impl = state;
    out->id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
    return true;
}

namespace {
// The process's scheduling class, as process_set_realtime() left it: SCHED_RR
// once the process is real-time, else ordinary. Written before any thread
// starts an event handler.
std::atomic<int> process_policy{SCHED_OTHER};
}  // namespace

bool thread_start_detached(thread_fn fn, void* arg) {
    auto* state = new (std::nothrow) thread_state;
    if (state == nullptr) {
        return false;
    }
    state->fn = fn;
    state->arg = arg;
    state->detached = true;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) {
        delete state;
        return false;
    }
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // An event handler runs at the normal priority of the process's class
    // whoever starts it (a receive thread runs time-critical): as a thread
    // started in a real-time process on Windows runs at that class's normal
    // priority, above every ordinary thread, it runs real-time at the lowest
    // priority (below the receive threads) once the process is real-time, and
    // ordinary otherwise. An ordinary handler on a busy machine waited
    // milliseconds behind ordinary programs before it could answer an event.
    const int policy = process_policy.load(std::memory_order_relaxed);
    sched_param normal{};
    normal.sched_priority = policy == SCHED_RR ? ::sched_get_priority_min(SCHED_RR) : 0;
    int rc = ::pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    if (rc == 0) {
        rc = ::pthread_attr_setschedpolicy(&attr, policy);
    }
    if (rc == 0) {
        rc = ::pthread_attr_setschedparam(&attr, &normal);
    }
    if (rc == 0) {
        rc = ::pthread_create(&state->thread, &attr, thread_trampoline, state);
    }
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete state;
        return false;
    }
    return true;
}

bool thread_set_time_critical(const thread_handle& h) {
    if (!h.valid()) {
        return false;
    }
    auto* state = static_cast<thread_state*>(h.impl);
    sched_param param{};
    param.sched_priority = ::sched_get_priority_max(SCHED_RR);
    int rc = ::pthread_setschedparam(state->thread, SCHED_RR, &param);
    if (rc == 0 || rc == EPERM || rc == ESRCH) {
        // Without the privilege for real-time scheduling the thread keeps the
        // ordinary policy, as an unprivileged process gets on any POSIX host.
        // A thread that has already returned (its first receive failed) needs
        // no priority; Windows too accepts a finished thread's handle.
        return true;
    }
    return false;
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
    if (!state->detached) {
        ::pthread_join(state->thread, nullptr);
        state->detached = true;  // joined once; later joins are no-ops
    }
}

void thread_release(thread_handle* h) {
    if (h == nullptr || !h->valid()) {
        return;
    }
    auto* state = static_cast<thread_state*>(h->impl);
    if (!state->detached) {
        ::pthread_join(state->thread, nullptr);
    }
    delete state;
    h->impl = nullptr;
    h->id = 0;
}

bool process_set_realtime() {
    sched_param param{};
    param.sched_priority = ::sched_get_priority_min(SCHED_RR);
    if (::sched_setscheduler(0, SCHED_RR, &param) == 0) {
        process_policy.store(SCHED_RR, std::memory_order_relaxed);
        return true;
    }
    if (errno == EPERM) {
        // No privilege for real-time scheduling: take the highest ordinary
        // priority the host grants, which may be none; still a success.
        errno = 0;
        int current = ::getpriority(PRIO_PROCESS, 0);
        if (errno == 0 && current > -20) {
            ::setpriority(PRIO_PROCESS, 0, -20);
        }
        return true;
    }
    return false;
}

void sleep_ms(std::uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::uint64_t monotonic_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// ---------------------------------------------------------------------------
// Locks.

// A plain pthread mutex waited for against the monotonic clock
// (pthread_mutex_clocklock), so that a step of the wall clock does not change
// the limit. ThreadSanitizer (gcc 12, clang 14) does not intercept that call
// and would lose track of the lock: its builds wait with
// pthread_mutex_timedlock against the wall clock, which it understands.
#if defined(__SANITIZE_THREAD__)
#define K716_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define K716_TSAN 1
#endif
#endif
#ifndef K716_TSAN
#define K716_TSAN 0
#endif

namespace {
constexpr clockid_t wait_clock = K716_TSAN ? CLOCK_REALTIME : CLOCK_MONOTONIC;
}  // namespace

timed_mutex::~timed_mutex() {
    if (impl_ != nullptr) {
        auto* m = static_cast<pthread_mutex_t*>(impl_);
        ::pthread_mutex_destroy(m);
        delete m;
    }
}

bool timed_mutex::create() {
    if (impl_ == nullptr) {
        auto* m = new (std::nothrow) pthread_mutex_t;
        if (m == nullptr) {
            return false;
        }
        if (::pthread_mutex_init(m, nullptr) != 0) {
            delete m;
            return false;
        }
        impl_ = m;
    }
    return true;
}

bool timed_mutex::lock_for(std::uint32_t ms) NO_THREAD_SAFETY_ANALYSIS {
    if (impl_ == nullptr) {
        return false;
    }
    timespec deadline{};
    ::clock_gettime(wait_clock, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
#if K716_TSAN
    return ::pthread_mutex_timedlock(static_cast<pthread_mutex_t*>(impl_), &deadline) == 0;
#else
    return ::pthread_mutex_clocklock(static_cast<pthread_mutex_t*>(impl_), wait_clock, &deadline) ==
           0;
#endif
}

void timed_mutex::unlock() NO_THREAD_SAFETY_ANALYSIS {
    ::pthread_mutex_unlock(static_cast<pthread_mutex_t*>(impl_));
}

}  // namespace platform
