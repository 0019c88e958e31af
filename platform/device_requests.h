// The bookkeeping of one device handle's requests, shared by the POSIX and the
// Windows device code: every request counts itself in and out, and closing
// waits until every request in progress has left before the handle and its
// object go. Free of any operating-system type; the host's part (waking a
// request that waits in the device) is handed to close().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "platform/platform.h"

namespace platform {

class device_requests {
  public:
    // Counts a request in. False once closing has begun: the request fails.
    bool enter() EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        if (closing_) {
            return false;
        }
        ++active_;
        return true;
    }

    // True once closing has begun. A request that has waited for its turn on
    // the handle asks this before it reaches the device, and then fails.
    bool closing() EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        return closing_;
    }

    // Counts a request out. Notified under the lock: close() may free the
    // object holding this as soon as it sees no request left.
    void leave() EXCLUDES(mutex_) {
        mutex_lock lock(mutex_);
        --active_;
        idle_.notify_all();
    }

    // Marks the handle closing, so that no request starts any more and those
    // queued fail when their turn comes; calls wake() to make the request in
    // progress (a pending receive) return, and waits until every request has
    // left. With repeat_ms above 0, wake() is called again every repeat_ms
    // while requests remain, for a host where the wake-up can come before
    // the request has reached the device.
    template <typename Wake>
    void close(Wake wake, std::uint32_t repeat_ms) EXCLUDES(mutex_) {
        {
            mutex_lock lock(mutex_);
            closing_ = true;
        }
        wake();
        mutex_lock lock(mutex_);
        while (active_ != 0) {
            if (repeat_ms == 0) {
                idle_.wait(mutex_);
            } else {
                idle_.wait_for(mutex_, std::chrono::milliseconds(repeat_ms));
                if (active_ != 0) {
                    wake();
                }
            }
        }
    }

  private:
    mutex mutex_;
    std::condition_variable_any idle_;  // signalled when active_ drops
    int active_ GUARDED_BY(mutex_) = 0;
    bool closing_ GUARDED_BY(mutex_) = false;
};

}  // namespace platform
