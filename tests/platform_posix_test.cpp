// The POSIX platform layer's threads and locks (platform/platform_posix.cpp):
// what the Windows build gets from its kernel, checked here.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/platform.h"

namespace {

struct scheduling {
    int policy = -1;
    int priority = -1;
};

scheduling own_scheduling() {
    scheduling s;
    sched_param p{};
    if (::pthread_getschedparam(::pthread_self(), &s.policy, &p) == 0) {
        s.priority = p.sched_priority;
    }
    return s;
}

std::promise<scheduling>* handler_saw = nullptr;  // written before the handler starts

std::uint32_t handler(void*) {
    handler_saw->set_value(own_scheduling());
    return 0;
}

// An event handler runs at normal priority even when the thread that starts it
// (a receive thread) runs real-time. Without the privilege for real-time
// scheduling both are ordinary and the check holds trivially.
TEST(PlatformThreads, EventHandlersStartWithOrdinaryScheduling) {
    std::promise<scheduling> saw;
    handler_saw = &saw;
    scheduling starter;
    std::thread receive([&starter] {
        sched_param p{};
        p.sched_priority = ::sched_get_priority_max(SCHED_RR);
        ::pthread_setschedparam(::pthread_self(), SCHED_RR, &p);
        starter = own_scheduling();
        ASSERT_TRUE(platform::thread_start_detached(handler, nullptr));
    });
    receive.join();
    const scheduling got = saw.get_future().get();
    handler_saw = nullptr;
    if (starter.policy != SCHED_RR) {
        std::printf("note: no privilege for real-time scheduling here\n");
    }
    EXPECT_EQ(got.policy, SCHED_OTHER);
    EXPECT_EQ(got.priority, 0);
}

// A wait that cannot get the lock gives up, and not before its limit (a
// deadline taken on one clock and waited for on another would end at once);
// once the lock is free it is obtained.
TEST(PlatformLocks, ATimedWaitGivesUpAfterItsLimitThenObtainsTheFreeLock) {
    platform::timed_mutex m;
    ASSERT_TRUE(m.create());
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        if (m.lock_for(1000)) {
            held.set_value();
            release.get_future().wait();
            m.unlock();
        } else {
            ADD_FAILURE() << "a free lock was not obtained";
            held.set_value();
        }
    });
    held.get_future().wait();
    const std::uint64_t before = platform::monotonic_ms();
    EXPECT_FALSE(m.lock_for(200));
    EXPECT_GE(platform::monotonic_ms() - before, 200u);
    release.set_value();
    holder.join();
    if (m.lock_for(1000)) {
        m.unlock();
    } else {
        ADD_FAILURE() << "the lock, free again, was not obtained";
    }
}

}  // namespace
