// Runs a function in a child process of its own (POSIX test support), for a
// tool that must outlive what it runs: a crash, a sanitizer's abort or a hang
// there ends the child, not the tool. The child reports through a pipe.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace test_support {

struct forked_result {
    std::string report;      // everything the child wrote to its report pipe
    bool started = false;    // the child could be made
    int exit_status = -1;    // when it ended by itself
    int signal = 0;          // the signal that ended it, if one did
    bool timed_out = false;  // killed (SIGKILL) after the time limit
};

// Forks; the child runs body(fd), `fd` being the write end of the report
// pipe, and ends with its return value at once (_exit, after flushing
// standard output). The caller should be single-threaded, as after any fork.
forked_result run_forked(const std::function<int(int report_fd)>& body,
                         std::chrono::milliseconds limit);

// Writes all of `text` to `fd` (false when the reader is gone).
bool write_report(int fd, const std::string& text);

}  // namespace test_support
