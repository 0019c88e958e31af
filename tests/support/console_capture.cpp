/*
 * Gathers console output in one process-wide string. The constructor empties it and installs the
 * sink, which appends under the mutex and wakes waiters; readers take the same mutex. The text
 * belongs to the process, not to an object, so captures must not overlap.
 */
#include "support/console_capture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/console_log.h"

namespace test_support {

namespace {

std::mutex capture_mutex;
std::condition_variable capture_changed;
std::string captured;  // guarded by capture_mutex

void capture_sink(const char* data, std::size_t len) {
    {
        std::lock_guard<std::mutex> lock(capture_mutex);
        captured.append(data, len);
    }
    capture_changed.notify_all();
}

}  // namespace

console_capture::console_capture() {
    {
        std::lock_guard<std::mutex> lock(capture_mutex);
        captured.clear();
    }
    set_console_sink_for_testing(capture_sink);
}

console_capture::~console_capture() {
    set_console_sink_for_testing(nullptr);
}

std::string console_capture::text() const {
    std::lock_guard<std::mutex> lock(capture_mutex);
    return captured;
}

std::string console_capture::take() {
    std::lock_guard<std::mutex> lock(capture_mutex);
    std::string out;
    out.swap(captured);
    return out;
}

bool console_capture::wait_for(const std::string& needle, int ms) const {
    std::unique_lock<std::mutex> lock(capture_mutex);
    // The predicate is checked before sleeping, so text already captured counts; the lock is
    // released during the wait, which lets the sink append.
    return capture_changed.wait_for(lock, std::chrono::milliseconds(ms),
                                    [&] { return captured.find(needle) != std::string::npos; });
}

}  // namespace test_support
