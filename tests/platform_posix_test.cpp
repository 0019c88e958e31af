// The POSIX platform layer's threads and locks (platform/platform_posix.cpp):
// what the Windows build gets from its kernel, checked here.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/forked.h"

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

// An event handler runs at the normal priority of the process's class, whoever
// starts it (a receive thread runs time-critical): ordinary in an ordinary
// process, real-time at the lowest priority once the process is real-time (as
// a thread started in a real-time process does on Windows). Each case runs in
// a child process of its own, so that this one stays ordinary. Without the
// privilege for real-time scheduling the process stays ordinary, and so do
// its handlers.
TEST(PlatformThreads, EventHandlersRunAtTheProcessClassNormalPriority) {
    for (const bool realtime : {false, true}) {
        SCOPED_TRACE(realtime ? "real-time process" : "ordinary process");
        const auto r = test_support::run_forked(
            [realtime](int fd) {
                if (realtime && !platform::process_set_realtime()) {
                    return 3;
                }
                const scheduling process = own_scheduling();
                std::promise<scheduling> saw;
                handler_saw = &saw;
                std::thread receive([] {
                    sched_param p{};
                    p.sched_priority = ::sched_get_priority_max(SCHED_RR);
                    ::pthread_setschedparam(::pthread_self(), SCHED_RR, &p);
                    if (!platform::thread_start_detached(handler, nullptr)) {
                        handler_saw->set_value(scheduling{});
                    }
                });
                receive.join();
                const scheduling got = saw.get_future().get();
                test_support::write_report(fd, std::to_string(process.policy) + " " +
                                                   std::to_string(got.policy) + " " +
                                                   std::to_string(got.priority));
                return 0;
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(r.started);
        ASSERT_EQ(r.exit_status, 0) << r.report;
        int process_policy = -1, policy = -1, priority = -1;
        ASSERT_EQ(std::sscanf(r.report.c_str(), "%d %d %d", &process_policy, &policy, &priority), 3)
            << r.report;
        if (process_policy == SCHED_RR) {
            EXPECT_EQ(policy, SCHED_RR);
            EXPECT_EQ(priority, ::sched_get_priority_min(SCHED_RR));
        } else {
            if (realtime) {
                std::printf("note: no privilege for real-time scheduling here\n");
            }
            EXPECT_EQ(policy, SCHED_OTHER);
            EXPECT_EQ(priority, 0);
        }
    }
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
