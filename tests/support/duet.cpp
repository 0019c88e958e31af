#include "support/duet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "platform/device_wire.h"
#include "sim/card/records.h"

extern char** environ;

namespace test_support {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long one side may outlive the other before it is told to end.
constexpr milliseconds emulator_grace{20000};  // then SIGTERM: its scenario fails as interrupted
constexpr milliseconds program_grace{5000};    // then its input closes, which ends it like 'q'
constexpr milliseconds kill_grace{20000};      // then SIGKILL
constexpr milliseconds serve_limit{20000};     // for the emulator's sockets to appear

struct child {
    pid_t pid = -1;
    int in = -1;   // write end of its standard input, or -1
    int out = -1;  // read end of its standard output
    int err = -1;  // read end of its standard error
    bool exited = false;
    bool killed = false;
    int status = 0;
    std::optional<clock::time_point> exited_at;
};

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Starts argv[0] with the given environment additions. Its standard input is a
// pipe when `with_input`, else /dev/null.
bool spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
           bool with_input, child* c) {
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if ((with_input && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    // Everything the child needs is made before fork: only async-signal-safe
    // calls after it.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string s = *e;
        if (env.count(s.substr(0, s.find('='))) == 0) {
            env_strings.push_back(s);
        }
    }
    for (const auto& [k, v] : env) {
        env_strings.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    int devnull = with_input ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        ::dup2(with_input ? in_pipe[0] : devnull, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (with_input) {
        ::close(in_pipe[0]);
        c->in = in_pipe[1];
    }
    close_fd(devnull);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    c->pid = pid;
    c->out = out_pipe[0];
    c->err = err_pipe[0];
    return true;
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

void reap(child* c) {
    if (c->pid < 0 || c->exited) {
        return;
    }
    int status = 0;
    if (::waitpid(c->pid, &status, WNOHANG) == c->pid) {
        c->exited = true;
        c->status = status;
        c->exited_at = clock::now();
    }
}

// Kills a child that still runs; the result counts it as not exited.
void stop(child* c) {
    reap(c);
    if (c->pid >= 0 && !c->exited && !c->killed) {
        ::kill(c->pid, SIGKILL);
        c->killed = true;
    }
}

void finish(child* c, process_result* r) {
    if (c->pid >= 0 && !c->exited) {
        ::waitpid(c->pid, &c->status, 0);
        c->exited = true;
    }
    close_fd(c->in);
    close_fd(c->out);
    close_fd(c->err);
    r->timed_out = c->killed;
    if (c->pid >= 0 && !c->killed && WIFEXITED(c->status)) {
        r->exit_status = WEXITSTATUS(c->status);
    }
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

    child sim;
    child k716;
    const auto started = clock::now();
    const auto deadline = started + options.timeout;
    bool k716_started = false;
    std::size_t cursor[2] = {0, 0};  // per side: where the next marker is looked for
    std::string pending;             // keys not yet written
    bool program_told = false;       // its input was closed because the emulator ended
    bool emulator_told = false;      // SIGTERM sent after the program ended

    if (!spawn(sim_argv, env, false, &sim)) {
        result.failure = "cannot start dravix-sim";
    }
    while (result.failure.empty()) {
        reap(&sim);
        reap(&k716);
        const auto now = clock::now();
        if (now >= deadline) {
            result.failure = "timed out";
            break;
        }

        // Start the program once the card serves all four ports.
        if (!k716_started) {
            if (sim.exited) {
                result.failure = "dravix-sim ended before serving the card";
            } else if (now - started > serve_limit) {
                result.failure = "dravix-sim did not serve the card in time";
            } else if (serving(dev, options.base) &&
                       (!options.over_tcp || tcp_port(tcp_port_file, &k716_env))) {
                k716_env["K716_SIM_BASE"] = options.base;
                for (const auto& [k, v] : options.program_env) {
                    k716_env[k] = v;
                }
                if (!spawn(k716_argv, k716_env, true, &k716)) {
                    result.failure = "cannot start k716";
                }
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
                close_fd(k716.out);
            }
            pending += st.keys;
            if (st.go_ahead && !give_go_ahead(dev, options.base)) {
                result.failure = "the go-ahead of step " + std::to_string(result.steps_done) +
                                 " was not answered";
                break;
            }
            if (st.kill_emulator) {
                stop(&sim);
            }
            ++result.steps_done;
        }
        if (!result.failure.empty()) {
            break;
        }

        // The emulator gone before the program: end the program as 'q' would.
        if (k716_started && sim.exited && !k716.exited && k716.in >= 0 &&
            now - *sim.exited_at > program_grace) {
            program_told = true;
            pending.clear();
        }
        if (k716.in >= 0 && pending.empty() &&
            (result.steps_done == options.steps.size() || program_told || k716.exited)) {
            close_fd(k716.in);
        }
        // The program gone before the emulator: its scenario cannot go on (an
        // emulator without a scenario just serves, and is told at once).
        const milliseconds grace = options.script.empty() ? milliseconds(0) : emulator_grace;
        if (k716.exited && !sim.exited && now - *k716.exited_at > grace) {
            if (!emulator_told) {
                ::kill(sim.pid, SIGTERM);
                emulator_told = true;
            } else if (now - *k716.exited_at > grace + kill_grace) {
                stop(&sim);
            }
        }
        if (program_told && !k716.exited && now - *sim.exited_at > program_grace + kill_grace) {
            stop(&k716);
        }

        if (sim.exited && sim.out < 0 && sim.err < 0 && k716_started && k716.exited &&
            k716.out < 0 && k716.err < 0) {
            break;
        }

        pollfd fds[5];
        std::string* into[5] = {};
        int* owner[5] = {};
        nfds_t n = 0;
        auto watch = [&](int* fd, std::string* sink) {
            if (*fd >= 0) {
                fds[n] = {*fd, POLLIN, 0};
                into[n] = sink;
                owner[n] = fd;
                ++n;
            }
        };
        watch(&sim.out, &result.emulator.output);
        watch(&sim.err, &result.emulator_errors);
        watch(&k716.out, &result.program.output);
        watch(&k716.err, &result.program_errors);
        const nfds_t readers = n;
        if (k716.in >= 0 && !pending.empty()) {
            fds[n++] = {k716.in, POLLOUT, 0};
        }
        if (::poll(fds, n, 50) < 0 && errno != EINTR) {
            result.failure = std::string("poll: ") + std::strerror(errno);
            break;
        }
        for (nfds_t i = 0; i < readers; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                !drain(fds[i].fd, into[i])) {
                close_fd(*owner[i]);
            }
        }
        if (n > readers && (fds[readers].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t w = ::write(k716.in, pending.data(), pending.size());
            if (w > 0) {
                pending.erase(0, static_cast<std::size_t>(w));
            } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                pending.clear();
                close_fd(k716.in);
            }
        }
    }

    // Whatever still runs is killed; what is left in the pipes is collected.
    stop(&k716);
    stop(&sim);
    for (int* fd : {&k716.out, &k716.err, &sim.out, &sim.err}) {
        std::string* sink = fd == &k716.out   ? &result.program.output
                            : fd == &k716.err ? &result.program_errors
                            : fd == &sim.out  ? &result.emulator.output
                                              : &result.emulator_errors;
        while (*fd >= 0) {
            pollfd p{*fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0 || !drain(*fd, sink)) {
                close_fd(*fd);
            }
        }
    }
    finish(&k716, &result.program);
    finish(&sim, &result.emulator);
    fs::remove_all(work);
    return result;
}

}  // namespace test_support
