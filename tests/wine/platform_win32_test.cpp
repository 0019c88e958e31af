// The Windows platform layer against the kernel's own objects: named pipes
// stand in for a device, anonymous pipes for a redirected console.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace platform {
// The Windows handle behind a device (platform_win32.cpp; for these tests only).
void* device_os_handle_for_testing(device_handle h);
}  // namespace platform

namespace {

// ---------------------------------------------------------------------------
// Devices.

// The named-pipe file system's peek and transact requests, composed like any
// driver's control code.
constexpr DWORD pipe_peek = CTL_CODE(FILE_DEVICE_NAMED_PIPE, 3, METHOD_BUFFERED, FILE_READ_DATA);
constexpr DWORD pipe_transact =
    CTL_CODE(FILE_DEVICE_NAMED_PIPE, 5, METHOD_NEITHER, FILE_READ_DATA | FILE_WRITE_DATA);

// A named-pipe server whose pipe device_open() can open like a device.
class pipe_device {
  public:
    explicit pipe_device(DWORD mode) {
        static std::atomic<int> serial{0};
        // The process id and a counter keep names apart, between test processes and between tests
        // in one process, as in "...-1234-0" then "...-1234-1". Each name allows a single pipe
        // instance, so a repeated name could not be created while the first pipe exists.
        name_ = "\\\\.\\pipe\\k716-platform-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(serial++);
        server_ = ::CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX, mode | PIPE_WAIT, 1, 4096,
                                     4096, 0, nullptr);
    }
    ~pipe_device() {
        if (server_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(server_);
        }
    }
    pipe_device(const pipe_device&) = delete;
    pipe_device& operator=(const pipe_device&) = delete;

    bool ok() const { return server_ != INVALID_HANDLE_VALUE; }
    const char* path() const { return name_.c_str(); }
    // Needs a client: call it after device_open() has connected to the pipe. No ConnectNamedPipe
    // call is required, because a client can open the instance as soon as it has been created.
    bool send(const std::string& data) {
        DWORD n = 0;
        return ::WriteFile(server_, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) &&
               n == data.size();
    }

    // Blocks until the client has written something, which lets a test use it to wait for a
    // request to arrive. A failed read gives an empty string.
    std::string receive() {
        char buf[256];
        DWORD n = 0;
        if (!::ReadFile(server_, buf, sizeof(buf), &n, nullptr)) {
            return std::string();
        }
        return std::string(buf, n);
    }

  private:
    std::string name_;
    HANDLE server_ = INVALID_HANDLE_VALUE;
};

TEST(Win32Device, OpeningAMissingDeviceGivesAnInvalidHandle) {
    EXPECT_FALSE(platform::device_open("\\\\.\\K716_NO_SUCH_CARD_IF0").valid());
    EXPECT_FALSE(platform::device_open(nullptr).valid());
}

TEST(Win32Device, ASuccessfulRequestFillsTheReplyAndItsLength) {
    pipe_device pipe(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE);
    ASSERT_TRUE(pipe.ok());
    platform::device_handle h = platform::device_open(pipe.path());
    ASSERT_TRUE(h.valid());
    ASSERT_TRUE(pipe.send("hello"));

    // Peeking at a pipe answers a header followed by the waiting bytes.
    unsigned char reply[64];
    // A filler that the reply is not expected to contain, so that a write past the reported length
    // shows up below.
    std::memset(reply, 0xAB, sizeof(reply));
    std::uint32_t returned = 0;
    ASSERT_TRUE(
        platform::device_control(h, pipe_peek, nullptr, 0, reply, sizeof(reply), &returned));
    // The text is looked for at the end of the reply, so the header's size need not be known.
    // These two bounds keep both the start of the last five bytes and the index `returned` inside
    // the buffer.
    ASSERT_GT(returned, 5u);
    ASSERT_LT(returned, sizeof(reply));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply) + returned - 5, 5), "hello");
    EXPECT_EQ(reply[returned], 0xAB);  // past the reply: untouched

    platform::device_close(h);
}

TEST(Win32Device, AFailedRequestLeavesTheReplyBufferAsItWas) {
    pipe_device pipe(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE);
    ASSERT_TRUE(pipe.ok());
    platform::device_handle h = platform::device_open(pipe.path());
    ASSERT_TRUE(h.valid());

    unsigned char record[32];
    std::memset(record, 0x5A, sizeof(record));
    // Like the 0x5A filler, an arbitrary value that must survive: a failed request may change
    // neither the buffer nor the length.
    std::uint32_t returned = 1234;
    // The card's management code means nothing to a pipe; the same buffer goes
    // in and out, as for a management command.
    EXPECT_FALSE(platform::device_control(h, 0x22000C, record, sizeof(record), record,
                                          sizeof(record), &returned));
    for (unsigned char b : record) {
        ASSERT_EQ(b, 0x5A);
    }
    EXPECT_EQ(returned, 1234u);

    platform::device_close(h);
    EXPECT_FALSE(platform::device_control(platform::device_handle{}, pipe_peek, nullptr, 0, record,
                                          sizeof(record), nullptr));
}

TEST(Win32Device, ClosingFailsARequestBlockedOnTheHandle) {
    // Transactions work only on a message-type pipe whose client end also reads in message mode.
    pipe_device pipe(PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    ASSERT_TRUE(pipe.ok());
    platform::device_handle h = platform::device_open(pipe.path());
    ASSERT_TRUE(h.valid());
    // A client handle starts in byte-read mode whatever the server chose, so the mode is switched
    // on the Windows handle itself.
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(::SetNamedPipeHandleState(platform::device_os_handle_for_testing(h), &mode, nullptr,
                                          nullptr));

    // A transaction sends its question and then waits for the answer, which
    // never comes.
    std::atomic<int> result{-1};
    std::thread blocked([&] {
        char question[4] = {'p', 'i', 'n', 'g'};
        char answer[16];
        result = platform::device_control(h, pipe_transact, question, sizeof(question), answer,
                                          sizeof(answer), nullptr)
                     ? 1
                     : 0;
    });
    // Receiving the question proves that the request has reached the pipe. Closing before that
    // could make the call fail on a closed handle, without any request having been blocked.
    ASSERT_EQ(pipe.receive(), "ping");  // the request is now waiting
    platform::device_close(h);
    // Returns only if closing woke the request. The join also settles `result`, which would still
    // be -1 if the call had not finished.
    blocked.join();
    EXPECT_EQ(result.load(), 0);
}

// ---------------------------------------------------------------------------
// Threads.

struct thread_probe {
    // Manual-reset, so it stays set: a thread that reaches its wait after SetEvent still passes,
    // as the detached test relies on.
    HANDLE go = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The value GetThreadPriority returns on failure, so the initial state cannot be mistaken for
    // a real priority.
    std::atomic<int> priority{THREAD_PRIORITY_ERROR_RETURN};
    std::atomic<bool> ran{false};
    ~thread_probe() { ::CloseHandle(go); }
};

std::uint32_t probe_fn(void* arg) {
    auto* probe = static_cast<thread_probe*>(arg);
    ::WaitForSingleObject(probe->go, INFINITE);
    probe->priority = ::GetThreadPriority(::GetCurrentThread());
    // Set last, as the thread's final use of the probe. The detached test cannot join, and lets
    // the probe go out of scope once it sees this flag.
    probe->ran = true;
    return 0;
}

TEST(Win32Thread, RunsJoinsAndReportsWhetherItIsRunning) {
    thread_probe probe;
    platform::thread_handle t;
    ASSERT_TRUE(platform::thread_start(probe_fn, &probe, &t));
    EXPECT_TRUE(t.valid());
    EXPECT_NE(t.id, 0u);
    EXPECT_TRUE(platform::thread_running(t));  // held at `go`

    // Done while the thread is held at `go`, so the priority it reads after waking is already the
    // raised one.
    ASSERT_TRUE(platform::thread_set_time_critical(t));
    ::SetEvent(probe.go);
    platform::thread_join(t);
    EXPECT_FALSE(platform::thread_running(t));
    EXPECT_TRUE(probe.ran);
    EXPECT_EQ(probe.priority.load(), THREAD_PRIORITY_TIME_CRITICAL);

    platform::thread_join(t);  // a second join returns at once
    platform::thread_release(&t);
    EXPECT_FALSE(t.valid());
    EXPECT_FALSE(platform::thread_running(t));
}

TEST(Win32Thread, ADetachedThreadRuns) {
    thread_probe probe;
    ::SetEvent(probe.go);
    ASSERT_TRUE(platform::thread_start_detached(probe_fn, &probe));
    // There is no handle to join, so the flag is polled, for about 10 seconds at most (1000 times
    // 10 ms).
    for (int i = 0; i < 1000 && !probe.ran; ++i) {
        platform::sleep_ms(10);
    }
    EXPECT_TRUE(probe.ran);
}

TEST(Win32Thread, TheProcessTakesTheRealTimeClass) {
    ASSERT_TRUE(platform::process_set_realtime());
    // Without the privilege for it Windows grants the high class instead.
    DWORD cls = ::GetPriorityClass(::GetCurrentProcess());
    // An EXPECT, so that a mismatch does not skip the line below: the class applies to the whole
    // process and would carry over to later tests.
    EXPECT_TRUE(cls == REALTIME_PRIORITY_CLASS || cls == HIGH_PRIORITY_CLASS) << cls;
    ::SetPriorityClass(::GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
}

// ---------------------------------------------------------------------------
// Locks.

std::uint32_t try_lock_briefly(void* arg) {
    auto* m = static_cast<platform::timed_mutex*>(arg);
    if (!m->lock_for(20)) {
        return 0;
    }
    m->unlock();
    return 1;
}

// Returns with the lock still held on purpose, so that the thread ends as its owner.
std::uint32_t lock_and_leave(void* arg) {
    return static_cast<platform::timed_mutex*>(arg)->lock_for(0) ? 1 : 0;
}

// Tries from a new thread, because a lock owned by a thread may let its holder in again and so
// prove nothing about exclusion. If obtained, the lock is released again before this returns.
bool other_thread_obtains(platform::timed_mutex& m) {
    std::atomic<std::uint32_t> got{0};
    std::thread t([&] { got = try_lock_briefly(&m); });
    t.join();
    return got == 1;
}

TEST(Win32TimedMutex, ExcludesOtherThreadsUntilReleased) {
    platform::timed_mutex m;
    EXPECT_FALSE(m.lock_for(0));  // not created: fails at once
    ASSERT_TRUE(m.create());
    ASSERT_TRUE(m.created());

    ASSERT_TRUE(m.lock_for(0));
    EXPECT_FALSE(other_thread_obtains(m));
    m.unlock();
    EXPECT_TRUE(other_thread_obtains(m));
}

TEST(Win32TimedMutex, ALockLeftByAnEndedThreadIsObtainedAndReleasable) {
    platform::timed_mutex m;
    ASSERT_TRUE(m.create());
    platform::thread_handle t;
    ASSERT_TRUE(platform::thread_start(lock_and_leave, &m, &t));
    platform::thread_join(t);
    platform::thread_release(&t);

    // The join above guarantees that the owner has ended. The time limit turns a lock that is
    // never handed on into a failed test instead of a hang.
    ASSERT_TRUE(m.lock_for(1000));
    m.unlock();
    // Taking the lock over is not enough: this shows that unlock() by the new owner really frees
    // it for others.
    EXPECT_TRUE(other_thread_obtains(m));
}

// ---------------------------------------------------------------------------
// Console, redirected.

// Swaps a standard handle for the test's duration.
class std_handle_swap {
  public:
    // Saves the current handle before replacing it. `h` is not owned: the tests close it
    // themselves, after the swap's scope has restored the old one.
    std_handle_swap(DWORD which, HANDLE h) : which_(which), saved_(::GetStdHandle(which)) {
        ::SetStdHandle(which_, h);
    }
    ~std_handle_swap() { ::SetStdHandle(which_, saved_); }
    std_handle_swap(const std_handle_swap&) = delete;
    std_handle_swap& operator=(const std_handle_swap&) = delete;

  private:
    DWORD which_;
    HANDLE saved_;
};

TEST(Win32Console, KeysFromAPipeAreItsBytesThenTheEnd) {
    HANDLE rd = nullptr;
    HANDLE wr = nullptr;
    ASSERT_TRUE(::CreatePipe(&rd, &wr, nullptr, 0));
    // Includes bytes that tend to get special treatment: line ends, and 0 and 0xE0, which console
    // input functions use as prefixes for special keys. From a pipe they must arrive as plain
    // bytes.
    const char keys[] = {'q', 'S', '\r', '\n', '\0', static_cast<char>(0xE0)};
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(wr, keys, sizeof(keys), &n, nullptr));
    ::CloseHandle(wr);
    {
        std_handle_swap swap(STD_INPUT_HANDLE, rd);
        for (char k : keys) {
            // The cast matters for 0xE0: expected as 224, where a signed char would give -32. Byte
            // values therefore never collide with -1, the end of input.
            EXPECT_EQ(platform::console_read_key(), static_cast<unsigned char>(k));
        }
        // The write end is closed, so an emptied pipe reports its end instead of blocking. The
        // second call checks that the end is reported again.
        EXPECT_EQ(platform::console_read_key(), -1);
        EXPECT_EQ(platform::console_read_key(), -1);
    }
    ::CloseHandle(rd);
}

TEST(Win32Console, AnEmptyFileIsTheEndOfInput) {
    char dir[MAX_PATH];
    char file[MAX_PATH];
    ASSERT_NE(::GetTempPathA(MAX_PATH, dir), 0u);
    // With 0 as its number this call creates the empty file itself, which is why OPEN_EXISTING
    // finds it below.
    ASSERT_NE(::GetTempFileNameA(dir, "k716", 0, file), 0u);
    HANDLE h = ::CreateFileA(file, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    {
        std_handle_swap swap(STD_INPUT_HANDLE, h);
        // Reading at the end of a file succeeds with zero bytes, whereas a pipe with no writer
        // fails the read; both must count as the end.
        EXPECT_EQ(platform::console_read_key(), -1);
    }
    ::CloseHandle(h);
}

TEST(Win32Console, OutputIsWrittenWholeAndUntranslated) {
    HANDLE rd = nullptr;
    HANDLE wr = nullptr;
    ASSERT_TRUE(::CreatePipe(&rd, &wr, nullptr, 0));
    // More than a pipe holds, so the writes must go on until all is taken.
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    std::string got;
    // Has to run alongside the writes: with nobody draining the pipe, they would block once it was
    // full. The loop ends when the write end is closed, so that must happen before the join.
    std::thread reader([&] {
        char buf[4096];
        DWORD n = 0;
        while (::ReadFile(rd, buf, sizeof(buf), &n, nullptr) && n > 0) {
            got.append(buf, n);
        }
    });
    {
        std_handle_swap swap(STD_OUTPUT_HANDLE, wr);
        // A bare "\n" and a "\r\n" together: text-mode translation would add a "\r" to them and
        // change the bytes.
        platform::write_stdout("a\nb\r\n", 5);
        platform::write_stdout(text.data(), text.size());
    }
    ::CloseHandle(wr);
    reader.join();
    ::CloseHandle(rd);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not two strings
    // of some 200000 bytes.
    EXPECT_TRUE(got == "a\nb\r\n" + text) << "got " << got.size() << " bytes";
}

}  // namespace
