/*
 * Starts a child program with piped input and output, then runs one poll loop that writes the
 * input and collects the output. The loop ends when the output reaches end of file, the deadline
 * passes or poll fails. Both pipes are then closed and the child is waited for, whichever way the
 * loop ended.
 */
#include "support/process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/launcher.h"

namespace test_support {

process_result run_process(const std::vector<std::string>& argv, const process_options& options) {
    process_result result;
    // A program that stops reading its input fails our write instead of ending the test.
    ::signal(SIGPIPE, SIG_IGN);
    launch_options lo;
    lo.argv = argv;
    lo.env = options.env;
    lo.in = stream::piped();
    lo.out = stream::piped();
    child_process child;
    if (!launch(lo, &child, &result.error)) {
        std::fprintf(stderr, "run_process: %s\n", result.error.c_str());
        return result;
    }

    // Holds the text not yet written. The conditional pieces queue up behind options.input, since
    // one is taken only when this is empty.
    std::string pending = options.input;
    std::size_t next_piece = 0;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool out_open = true;
    while (out_open) {
        // Queue the next conditional piece once its marker has been seen.
        while (pending.empty() && next_piece < options.input_after.size() &&
               result.output.find(options.input_after[next_piece].first) != std::string::npos) {
            pending = options.input_after[next_piece].second;
            ++next_piece;
        }
        // Closing the pipe is how the child sees end of input. With no input and no pieces this
        // happens on the first pass.
        if (child.in.valid() && pending.empty() && next_piece >= options.input_after.size()) {
            child.in.reset();
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            child.send_signal(SIGKILL);
            result.timed_out = true;
            break;
        }
        int wait_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        pollfd fds[2];
        int nfds = 0;
        fds[nfds++] = {child.out.get(), POLLIN, 0};
        // An idle pipe is left out, because a writable one would make poll return at once on every
        // pass.
        if (child.in.valid() && !pending.empty()) {
            fds[nfds++] = {child.in.get(), POLLOUT, 0};
        }
        // Waits at most 100 ms per pass: 2500 ms left gives 100, 40 ms left gives 40.
        int rc = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms < 100 ? wait_ms : 100);
        if (rc < 0 && errno != EINTR) {
            break;
        }
        // A hang-up may come without POLLIN, and only a read of 0 bytes ends the loop normally.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            ssize_t n = ::read(child.out.get(), buf, sizeof(buf));
            if (n > 0) {
                result.output.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                out_open = false;
            }
        }
        if (nfds > 1 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(child.in.get(), pending.data(), pending.size());
            if (n > 0) {
                // A partial write keeps its unwritten tail for the next pass.
                pending.erase(0, static_cast<std::size_t>(n));
            } else {
                pending.clear();
            }
        }
    }
    child.in.reset();
    child.out.reset();
    child.wait();
    // After a timeout exit_status keeps its initial -1.
    if (!result.timed_out) {
        result.exit_status = child.exit_status();
    }
    return result;
}

}  // namespace test_support
