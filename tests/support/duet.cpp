#include "support/duet.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <utility>

#include "platform/device_wire.h"
#include "sim/card/records.h"
#include "support/launcher.h"

namespace test_support {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long one side may outlive the other before it is told to end.
constexpr milliseconds emulator_grace{20000};  // then SIGTERM: its scenario fails as interrupted
constexpr milliseconds program_grace{5000};    // then its input closes, which ends it like 'q'
constexpr milliseconds kill_grace{20000};      // then SIGKILL
constexpr milliseconds serve_limit{20000};     // for the emulator's sockets to appear

// One of the two programs as the duet sees it.
struct party {
    child_process proc;
    bool killed = false;  // by the duet (SIGKILL); the result counts it as not exited
    std::optional<clock::time_point> exited_at;

    bool exited() const { return proc.ended(); }

    void reap() {
        if (proc.started() && !proc.ended() && proc.reap()) {
            exited_at = clock::now();
        }
    }

    // Kills it if it still runs.
    void stop() {
        reap();
        if (proc.started() && !proc.ended() && !killed) {
            proc.send_signal(SIGKILL);
            killed = true;
        }
    }

    // Waits for its end and notes how it ended.
    void finish(process_result* r) {
        proc.wait();
        proc.in.reset();
        proc.out.reset();
        proc.err.reset();
        r->timed_out = killed;
        if (!killed) {
            r->exit_status = proc.exit_status();
        }
    }
};

// Starts argv[0] with the given environment additions, its output and errors
// on pipes; its standard input a pipe when `with_input`, else /dev/null.
bool spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
           bool with_input, party* p, std::string* error) {
    launch_options o;
    o.argv = argv;
    o.env = env;
    o.in = with_input ? stream::piped() : stream::null();
    o.out = stream::piped();
    o.err = stream::piped();
    return launch(o, &p->proc, error);
}

bool is_socket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool serving(const std::string& dir, const std::string& base) {
    for (int n = 0; n < 4; ++n) {
        if (!is_socket(dir + "/" + base + "_IF" + std::to_string(n))) {
            return false;
        }
    }
    return true;
}

// The emulator's TCP port, once it has written it (whole: it renames the file
// into place), into the program's environment.
bool tcp_port(const std::string& file, std::map<std::string, std::string>* env) {
    std::ifstream in(file);
    unsigned port = 0;
    if (!(in >> port) || port == 0 || port > 65535) {
        return false;
    }
    (*env)["K716_SIM_TCP_PORT"] = std::to_string(port);
    return true;
}

// Reads what is there; false at end of file.
bool drain(int fd, std::string* into) {
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
        into->append(buf, static_cast<std::size_t>(n));
        return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

bool write_all(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_all(int fd, unsigned char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

bool give_go_ahead(const std::string& device_dir, const std::string& base) {
    namespace wire = platform::wire;
    const std::string path = device_dir + "/" + base + "_IF" + std::to_string(go_ahead_port);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    bool ok = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        // The management record: is_request (8) 1, command (17), data_len (18) 0,
        // return_code (20) preset to 0xAA.
        constexpr std::uint32_t mgmt_size = 2066;
        std::vector<unsigned char> frame(wire::request_header_size + mgmt_size, 0);
        wire::encode(wire::request_header{sim::control::management, mgmt_size, mgmt_size},
                     frame.data());
        unsigned char* rec = frame.data() + wire::request_header_size;
        rec[8] = 1;
        rec[17] = static_cast<unsigned char>(go_ahead_code);
        rec[20] = 0xAA;
        unsigned char head[wire::reply_header_size];
        if (write_all(fd, frame.data(), frame.size()) && read_all(fd, head, sizeof(head))) {
            auto h = wire::decode_reply(head);
            std::vector<unsigned char> reply(h ? h->out_len : 0);
            ok = h && h->status == 0 && h->out_len == mgmt_size &&
                 read_all(fd, reply.data(), reply.size()) && reply[20] == 0;
        }
    }
    ::close(fd);
    return ok;
}

std::string duet_result::report() const {
    auto status = [](const process_result& r) {
        return r.timed_out ? std::string("killed") : "exit " + std::to_string(r.exit_status);
    };
    std::string s = "---- k716 (" + status(program) + ") ----\n" + program.output;
    if (!program_errors.empty()) {
        s += "---- k716 standard error ----\n" + program_errors;
    }
    s += "---- dravix-sim (" + status(emulator) + ") ----\n" + emulator.output;
    if (!emulator_errors.empty()) {
        s += "---- dravix-sim standard error ----\n" + emulator_errors;
    }
    s += "---- steps done: " + std::to_string(steps_done) +
         (failure.empty() ? "" : "; " + failure) + " ----\n";
    return s;
}

duet_result run_duet(const std::string& program, const std::string& emulator,
                     const duet_options& options) {
    namespace fs = std::filesystem;
    duet_result result;
    ::signal(SIGPIPE, SIG_IGN);

    std::string tmpl = (fs::temp_directory_path() / "k716-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        result.failure = "cannot make a temporary directory";
        return result;
    }
    const std::string work = tmpl;
    const std::string dev = work + "/dev";  // made by the emulator
    const std::map<std::string, std::string> env{{"DRAVIX_DEVICE_DIR", dev}};

    std::vector<std::string> sim_argv{emulator};
    sim_argv.insert(sim_argv.end(), options.emulator_args.begin(), options.emulator_args.end());
    if (!options.script.empty()) {
        const std::string script = work + "/scenario.dvs";
        FILE* f = std::fopen(script.c_str(), "w");
        if (f == nullptr || std::fwrite(options.script.data(), 1, options.script.size(), f) !=
                                options.script.size()) {
            if (f != nullptr) {
                std::fclose(f);
            }
            result.failure = "cannot write the scenario";
            fs::remove_all(work);
            return result;
        }
        std::fclose(f);
        sim_argv.push_back("--script");
        sim_argv.push_back(script);
    }
    const std::string tcp_port_file = work + "/tcp-port";
    if (options.over_tcp) {
        sim_argv.insert(sim_argv.end(), {"--tcp", "0", "--tcp-port-file", tcp_port_file});
    }
    std::map<std::string, std::string> k716_env = env;
    std::vector<std::string> k716_argv{program};
    k716_argv.insert(k716_argv.end(), options.program_args.begin(), options.program_args.end());

    party sim;
    party k716;
    const auto started = clock::now();
    const auto deadline = started + options.timeout;
    bool k716_started = false;
    std::size_t cursor[2] = {0, 0};  // per side: where the next marker is looked for
    std::string pending;             // keys not yet written
    bool program_told = false;       // its input was closed because the emulator ended
    bool emulator_told = false;      // SIGTERM sent after the program ended

    spawn(sim_argv, env, false, &sim, &result.failure);
    while (result.failure.empty()) {
        sim.reap();
        k716.reap();
        const auto now = clock::now();
        if (now >= deadline) {
            result.failure = "timed out";
            break;
        }

        // Start the program once the card serves all four ports.
        if (!k716_started) {
            if (sim.exited()) {
                result.failure = "dravix-sim ended before serving the card";
            } else if (now - started > serve_limit) {
                result.failure = "dravix-sim did not serve the card in time";
            } else if (serving(dev, options.base) &&
                       (!options.over_tcp || tcp_port(tcp_port_file, &k716_env))) {
                k716_env["K716_SIM_BASE"] = options.base;
                for (const auto& [k, v] : options.program_env) {
                    k716_env[k] = v;
                }
                spawn(k716_argv, k716_env, true, &k716, &result.failure);
                k716_started = true;
            }
            if (!result.failure.empty()) {
                break;
            }
        }

        // Steps whose markers have appeared.
        while (k716_started && result.steps_done < options.steps.size()) {
            const duet_step& st = options.steps[result.steps_done];
            const int s = st.watch == side::program ? 0 : 1;
            const std::string& out = s == 0 ? result.program.output : result.emulator.output;
            std::size_t at = out.find(st.marker, st.anywhere ? 0 : cursor[s]);
            if (at == std::string::npos) {
                break;
            }
            cursor[s] = std::max(cursor[s], at + st.marker.size());
            if (st.close_output) {
                k716.proc.out.reset();
            }
            pending += st.keys;
            if (st.go_ahead && !give_go_ahead(dev, options.base)) {
                result.failure = "the go-ahead of step " + std::to_string(result.steps_done) +
                                 " was not answered";
                break;
            }
            if (st.kill_emulator) {
                sim.stop();
            }
            ++result.steps_done;
        }
        if (!result.failure.empty()) {
            break;
        }

        // The emulator gone before the program: end the program as 'q' would.
        if (k716_started && sim.exited() && !k716.exited() && k716.proc.in.valid() &&
            now - *sim.exited_at > program_grace) {
            program_told = true;
            pending.clear();
        }
        if (k716.proc.in.valid() && pending.empty() &&
            (result.steps_done == options.steps.size() || program_told || k716.exited())) {
            k716.proc.in.reset();
        }
        // The program gone before the emulator: its scenario cannot go on (an
        // emulator without a scenario just serves, and is told at once).
        const milliseconds grace = options.script.empty() ? milliseconds(0) : emulator_grace;
        if (k716.exited() && !sim.exited() && now - *k716.exited_at > grace) {
            if (!emulator_told) {
                sim.proc.send_signal(SIGTERM);
                emulator_told = true;
            } else if (now - *k716.exited_at > grace + kill_grace) {
                sim.stop();
            }
        }
        if (program_told && !k716.exited() && now - *sim.exited_at > program_grace + kill_grace) {
            k716.stop();
        }

        if (sim.exited() && !sim.proc.out.valid() && !sim.proc.err.valid() && k716_started &&
            k716.exited() && !k716.proc.out.valid() && !k716.proc.err.valid()) {
            break;
        }

        pollfd fds[5];
        std::string* into[5] = {};
        unique_fd* owner[5] = {};
        nfds_t n = 0;
        auto watch = [&](unique_fd* fd, std::string* sink) {
            if (fd->valid()) {
                fds[n] = {fd->get(), POLLIN, 0};
                into[n] = sink;
                owner[n] = fd;
                ++n;
            }
        };
        watch(&sim.proc.out, &result.emulator.output);
        watch(&sim.proc.err, &result.emulator_errors);
        watch(&k716.proc.out, &result.program.output);
        watch(&k716.proc.err, &result.program_errors);
        const nfds_t readers = n;
        if (k716.proc.in.valid() && !pending.empty()) {
            fds[n++] = {k716.proc.in.get(), POLLOUT, 0};
        }
        if (::poll(fds, n, 50) < 0 && errno != EINTR) {
            result.failure = std::string("poll: ") + std::strerror(errno);
            break;
        }
        for (nfds_t i = 0; i < readers; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                !drain(fds[i].fd, into[i])) {
                owner[i]->reset();
            }
        }
        if (n > readers && (fds[readers].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t w = ::write(k716.proc.in.get(), pending.data(), pending.size());
            if (w > 0) {
                pending.erase(0, static_cast<std::size_t>(w));
            } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                pending.clear();
                k716.proc.in.reset();
            }
        }
    }

    // Whatever still runs is killed; what is left in the pipes is collected.
    k716.stop();
    sim.stop();
    const std::pair<unique_fd*, std::string*> pipes[] = {
        {&k716.proc.out, &result.program.output},
        {&k716.proc.err, &result.program_errors},
        {&sim.proc.out, &result.emulator.output},
        {&sim.proc.err, &result.emulator_errors},
    };
    for (const auto& [fd, sink] : pipes) {
        while (fd->valid()) {
            pollfd p{fd->get(), POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0 || !drain(fd->get(), sink)) {
                fd->reset();
            }
        }
    }
    k716.finish(&result.program);
    sim.finish(&result.emulator);
    fs::remove_all(work);
    return result;
}

}  // namespace test_support
