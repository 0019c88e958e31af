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

namespace {

// One run of the two programs. Its jobs, in the order each turn of run()'s
// loop does them: starting the programs (the emulator at once, the program
// once the card serves), feeding the steps whose markers have appeared,
// ending a side that outlives the other, and collecting what both write;
// at the end, ending both and collecting what is left. One thread, the
// caller's, does all of it.
class duet {
  public:
    duet(const std::string& program, const std::string& emulator, const duet_options& options)
        : options_(options), program_path_(program), emulator_path_(emulator) {}

    duet_result run();

  private:
    // Starting the two programs.
    bool prepare();
    bool start(party* p, const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env, stream in);
    bool start_program_once_served(clock::time_point now);
    // Feeding the steps.
    bool feed_steps();
    // Ending both: the one left alone, then whatever still runs.
    void end_the_one_left(clock::time_point now);
    bool both_done() const;
    void end_both();
    // Collecting output; writing the keys.
    bool exchange();

    const duet_options& options_;
    const std::string program_path_;
    const std::string emulator_path_;
    duet_result result_;
    std::string work_;  // the run's temporary directory (removed at the end)
    std::string dev_;   // the card's device directory, made by the emulator
    std::string tcp_port_file_;
    std::vector<std::string> sim_argv_;
    std::map<std::string, std::string> sim_env_;
    party sim_;
    party k716_;
    clock::time_point started_;
    clock::time_point deadline_;
    bool k716_started_ = false;
    std::size_t cursor_[2] = {0, 0};  // per side: where the next marker is looked for
    std::string pending_;             // keys not yet written
    bool program_told_ = false;       // its input was closed because the emulator ended
    bool emulator_told_ = false;      // SIGTERM sent after the program ended
};

duet_result duet::run() {
    namespace fs = std::filesystem;
    ::signal(SIGPIPE, SIG_IGN);
    if (!prepare()) {
        return std::move(result_);
    }
    started_ = clock::now();
    deadline_ = started_ + options_.timeout;
    if (start(&sim_, sim_argv_, sim_env_, stream::null())) {
        while (true) {
            sim_.reap();
            k716_.reap();
            const auto now = clock::now();
            if (now >= deadline_) {
                result_.failure = "timed out";
                break;
            }
            if ((!k716_started_ && !start_program_once_served(now)) || !feed_steps()) {
                break;
            }
            end_the_one_left(now);
            if (both_done() || !exchange()) {
                break;
            }
        }
    }
    end_both();
    fs::remove_all(work_);
    return std::move(result_);
}

// The run's directory, the scenario in it, and the emulator's command line.
bool duet::prepare() {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "k716-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        result_.failure = "cannot make a temporary directory";
        return false;
    }
    work_ = tmpl;
    dev_ = work_ + "/dev";
    sim_env_ = {{"DRAVIX_DEVICE_DIR", dev_}};
    sim_argv_ = {emulator_path_};
    sim_argv_.insert(sim_argv_.end(), options_.emulator_args.begin(), options_.emulator_args.end());
    if (!options_.script.empty()) {
        const std::string script = work_ + "/scenario.dvs";
        FILE* f = std::fopen(script.c_str(), "w");
        if (f == nullptr || std::fwrite(options_.script.data(), 1, options_.script.size(), f) !=
                                options_.script.size()) {
            if (f != nullptr) {
                std::fclose(f);
            }
            result_.failure = "cannot write the scenario";
            fs::remove_all(work_);
            return false;
        }
        std::fclose(f);
        sim_argv_.push_back("--script");
        sim_argv_.push_back(script);
    }
    tcp_port_file_ = work_ + "/tcp-port";
    if (options_.over_tcp) {
        sim_argv_.insert(sim_argv_.end(), {"--tcp", "0", "--tcp-port-file", tcp_port_file_});
    }
    return true;
}

// Starts one side, its output and errors on pipes; a failure names the
// program and the reason.
bool duet::start(party* p, const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, stream in) {
    launch_options o;
    o.argv = argv;
    o.env = env;
    o.in = in;
    o.out = stream::piped();
    o.err = stream::piped();
    return launch(o, &p->proc, &result_.failure);
}

// Starts the program once the card serves all four ports (and, over TCP,
// once the emulator has written its port). False on failure.
bool duet::start_program_once_served(clock::time_point now) {
    if (sim_.exited()) {
        result_.failure = "dravix-sim ended before serving the card";
        return false;
    }
    if (now - started_ > serve_limit) {
        result_.failure = "dravix-sim did not serve the card in time";
        return false;
    }
    std::map<std::string, std::string> env = sim_env_;
    if (!serving(dev_, options_.base) || (options_.over_tcp && !tcp_port(tcp_port_file_, &env))) {
        return true;
    }
    env["K716_SIM_BASE"] = options_.base;
    for (const auto& [k, v] : options_.program_env) {
        env[k] = v;
    }
    std::vector<std::string> argv{program_path_};
    argv.insert(argv.end(), options_.program_args.begin(), options_.program_args.end());
    k716_started_ = true;
    return start(&k716_, argv, env, stream::piped());
}

// Does the steps whose markers have appeared. False on failure.
bool duet::feed_steps() {
    while (k716_started_ && result_.steps_done < options_.steps.size()) {
        const duet_step& st = options_.steps[result_.steps_done];
        const int s = st.watch == side::program ? 0 : 1;
        const std::string& out = s == 0 ? result_.program.output : result_.emulator.output;
        std::size_t at = out.find(st.marker, st.anywhere ? 0 : cursor_[s]);
        if (at == std::string::npos) {
            break;
        }
        cursor_[s] = std::max(cursor_[s], at + st.marker.size());
        if (st.close_output) {
            k716_.proc.out.reset();
        }
        pending_ += st.keys;
        if (st.go_ahead && !give_go_ahead(dev_, options_.base)) {
            result_.failure =
                "the go-ahead of step " + std::to_string(result_.steps_done) + " was not answered";
            return false;
        }
        if (st.kill_emulator) {
            sim_.stop();
        }
        ++result_.steps_done;
    }
    return true;
}

// Ends a side the other has outlived, after its grace; closes the program's
// input once every key is written.
void duet::end_the_one_left(clock::time_point now) {
    // The emulator gone before the program: end the program as 'q' would.
    if (k716_started_ && sim_.exited() && !k716_.exited() && k716_.proc.in.valid() &&
        now - *sim_.exited_at > program_grace) {
        program_told_ = true;
        pending_.clear();
    }
    if (k716_.proc.in.valid() && pending_.empty() &&
        (result_.steps_done == options_.steps.size() || program_told_ || k716_.exited())) {
        k716_.proc.in.reset();
    }
    // The program gone before the emulator: its scenario cannot go on (an
    // emulator without a scenario just serves, and is told at once).
    const milliseconds grace = options_.script.empty() ? milliseconds(0) : emulator_grace;
    if (k716_.exited() && !sim_.exited() && now - *k716_.exited_at > grace) {
        if (!emulator_told_) {
            sim_.proc.send_signal(SIGTERM);
            emulator_told_ = true;
        } else if (now - *k716_.exited_at > grace + kill_grace) {
            sim_.stop();
        }
    }
    if (program_told_ && !k716_.exited() && now - *sim_.exited_at > program_grace + kill_grace) {
        k716_.stop();
    }
}

// Both have ended and everything they wrote has been read.
bool duet::both_done() const {
    return sim_.exited() && !sim_.proc.out.valid() && !sim_.proc.err.valid() && k716_started_ &&
           k716_.exited() && !k716_.proc.out.valid() && !k716_.proc.err.valid();
}

// Waits (briefly) for either program to write or the program's input to take
// keys, and moves what it can. False on failure.
bool duet::exchange() {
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
    watch(&sim_.proc.out, &result_.emulator.output);
    watch(&sim_.proc.err, &result_.emulator_errors);
    watch(&k716_.proc.out, &result_.program.output);
    watch(&k716_.proc.err, &result_.program_errors);
    const nfds_t readers = n;
    unique_fd& keys = k716_.proc.in;
    if (keys.valid() && !pending_.empty()) {
        fds[n++] = {keys.get(), POLLOUT, 0};
    }
    if (::poll(fds, n, 50) < 0 && errno != EINTR) {
        result_.failure = std::string("poll: ") + std::strerror(errno);
        return false;
    }
    for (nfds_t i = 0; i < readers; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !drain(fds[i].fd, into[i])) {
            owner[i]->reset();
        }
    }
    if (n > readers && (fds[readers].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        ssize_t w = ::write(keys.get(), pending_.data(), pending_.size());
        if (w > 0) {
            pending_.erase(0, static_cast<std::size_t>(w));
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
            pending_.clear();
            keys.reset();
        }
    }
    return true;
}

// Whatever still runs is killed; what is left in the pipes is collected.
void duet::end_both() {
    k716_.stop();
    sim_.stop();
    const std::pair<unique_fd*, std::string*> pipes[] = {
        {&k716_.proc.out, &result_.program.output},
        {&k716_.proc.err, &result_.program_errors},
        {&sim_.proc.out, &result_.emulator.output},
        {&sim_.proc.err, &result_.emulator_errors},
    };
    for (const auto& [fd, sink] : pipes) {
        while (fd->valid()) {
            pollfd p{fd->get(), POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0 || !drain(fd->get(), sink)) {
                fd->reset();
            }
        }
    }
    k716_.finish(&result_.program);
    sim_.finish(&result_.emulator);
}

}  // namespace

duet_result run_duet(const std::string& program, const std::string& emulator,
                     const duet_options& options) {
    return duet(program, emulator, options).run();
}

}  // namespace test_support
