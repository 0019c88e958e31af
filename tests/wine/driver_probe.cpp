// k716-driver-probe.exe: what the test driver (driver/) promises, seen from a
// Windows program with overlapped handles, under Wine against dravix-sim. The
// end-to-end test that runs it (tests/e2e_test.cpp, Wine build) gives the
// emulator its scenario and compares every line printed here.
//
// It opens \\.\<base>_IF0, waits for a key (the emulator has paused the voice
// of IF0 and IF1), then:
// - on one handle: a receive (pending: no record comes) and a management
//   request behind it; cancelling the receive fails it, the request queued
//   behind it, and every later request on the handle;
// - on a handle of IF1: a receive and a management request behind it; both
//   complete once a record arrives (the emulator then sees the request).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD code_receive = 0x220009;
constexpr DWORD code_management = 0x22000C;
constexpr DWORD record_size = 8209;
constexpr DWORD mgmt_size = 2066;
constexpr DWORD wait_limit_ms = 60000;

void say(const std::string& line) {
    std::string l = line + "\n";
    DWORD n = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), l.data(), static_cast<DWORD>(l.size()), &n,
                nullptr);
}

HANDLE open_device(const std::string& base, int port) {
    const std::string path = "\\\\.\\" + base + "_IF" + std::to_string(port);
    return ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
}

// One overlapped request and its buffers.
struct request {
    OVERLAPPED ov{};
    std::vector<unsigned char> in, out;
    bool pending = false;  // issued and not finished at once

    request() { ov.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~request() { ::CloseHandle(ov.hEvent); }
    request(const request&) = delete;
    request& operator=(const request&) = delete;

    // False when the request failed at once.
    bool issue(HANDLE h, DWORD code) {
        DWORD got = 0;
        if (::DeviceIoControl(h, code, in.empty() ? nullptr : in.data(),
                              static_cast<DWORD>(in.size()), out.data(),
                              static_cast<DWORD>(out.size()), &got, &ov)) {
            return true;
        }
        pending = ::GetLastError() == ERROR_IO_PENDING;
        return pending;
    }

    // "done", "cancelled", "failed", or "still pending" after the wait limit.
    std::string finish(HANDLE h) {
        if (::WaitForSingleObject(ov.hEvent, wait_limit_ms) != WAIT_OBJECT_0) {
            return "still pending";
        }
        DWORD got = 0;
        if (::GetOverlappedResult(h, &ov, &got, FALSE)) {
            return "done";
        }
        return ::GetLastError() == ERROR_OPERATION_ABORTED ? "cancelled" : "failed";
    }
};

void make_receive(request& r) {
    r.out.assign(record_size, 0);
}

// GET_PROTOCOL (96), a management request the emulator answers at once.
void make_management(request& r) {
    r.in.assign(mgmt_size, 0);
    r.in[8] = 1;    // is_request
    r.in[17] = 96;  // command
    r.in[20] = 0xAA;
    r.out = r.in;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string base = argc > 1 ? argv[1] : "DRAVIX1";
    HANDLE first = open_device(base, 0);
    if (first == INVALID_HANDLE_VALUE) {
        say("IF0: open failed, error " + std::to_string(::GetLastError()));
        return 1;
    }
    say("IF0 opened");
    char key = 0;
    DWORD n = 0;
    if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &key, 1, &n, nullptr) || n != 1) {
        say("no key");
        return 1;
    }

    {
        request rx, mgmt, later;
        make_receive(rx);
        make_management(mgmt);
        make_management(later);
        const bool issued = rx.issue(first, code_receive) && mgmt.issue(first, code_management);
        say(std::string("first handle: receive ") + (rx.pending ? "pending" : "not pending") +
            ", management " + (mgmt.pending ? "queued" : "not queued"));
        if (!issued) {
            return 1;
        }
        ::CancelIoEx(first, &rx.ov);
        const std::string rx_end = rx.finish(first);
        const std::string mgmt_end = mgmt.finish(first);
        const std::string later_end =
            later.issue(first, code_management) ? later.finish(first) : "failed at once";
        say("cancelled: receive " + rx_end + ", management " + mgmt_end + ", next request " +
            later_end);
    }

    HANDLE second = open_device(base, 1);
    if (second == INVALID_HANDLE_VALUE) {
        say("IF1: open failed, error " + std::to_string(::GetLastError()));
        return 1;
    }
    {
        request rx, mgmt;
        make_receive(rx);
        make_management(mgmt);
        const bool issued = rx.issue(second, code_receive) && mgmt.issue(second, code_management);
        say(std::string("IF1: receive ") + (rx.pending ? "pending" : "not pending") +
            ", management " + (mgmt.pending ? "queued" : "not queued"));
        if (!issued) {
            return 1;
        }
        const std::string rx_end = rx.finish(second);
        const std::string mgmt_end = mgmt.finish(second);
        say("IF1: receive " + rx_end + ", management " + mgmt_end + ", protocol " +
            std::to_string(mgmt.out[34]));
    }

    ::CloseHandle(second);
    ::CloseHandle(first);
    return 0;
}
