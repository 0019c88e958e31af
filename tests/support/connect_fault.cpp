/*
 * Interposes connect() for the process: an atomic countdown set by the test picks the one call to
 * refuse, and the rest go to the next definition found by dlsym.
 */
#include "support/connect_fault.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

#include <atomic>

namespace {

// Connects still to go before the refusal; 0: none armed.
std::atomic<int> countdown{0};

}  // namespace

namespace test_support {

void refuse_connect(int nth) {
    countdown.store(nth);
}
void clear_connect_faults() {
    countdown.store(0);
}

}  // namespace test_support

extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    using connect_fn = int (*)(int, const struct sockaddr*, socklen_t);
    static connect_fn next = reinterpret_cast<connect_fn>(::dlsym(RTLD_NEXT, "connect"));
    int left = countdown.load();
    // A failed exchange reloads `left`, so concurrent calls take different counts: from 2, one
    // call sees 2 and passes, the next sees 1 and fails.
    while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) {
        errno = ECONNREFUSED;
        return -1;
    }
    return next(fd, addr, len);
}
