#include "sim/tcp_listener.h"

#include <cstdio>
#include <fstream>

#include "sim/card/sys.h"

namespace sim {

namespace {

void put_u32(std::uint32_t v, unsigned char* p) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

std::uint32_t get_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::optional<std::uint16_t> parse_tcp_address(const std::string& text, std::string* error) {
    std::string port = text;
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        const std::string host = text.substr(0, colon);
        if (host != "127.0.0.1" && host != "localhost") {
            if (error) {
                *error = "--tcp serves on 127.0.0.1 only, not on '" + host + "'";
            }
            return std::nullopt;
        }
        port = text.substr(colon + 1);
    }
    unsigned long v = 0;
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
        digits = digits && c >= '0' && c <= '9';
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!digits || v > 65535) {
        if (error) {
            *error = "--tcp wants a port 0..65535 (0: any), optionally after 127.0.0.1:";
        }
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

tcp_listener::tcp_listener(std::string base, adopt_fn adopt, served_fn served, log_fn log)
    : base_(std::move(base)),
      adopt_(std::move(adopt)),
      served_(std::move(served)),
      log_(std::move(log)) {}

tcp_listener::~tcp_listener() {
    stop();
}

bool tcp_listener::start(std::uint16_t port, std::string* error) {
    if (thread_.joinable()) {
        if (error) {
            *error = "already started";
        }
        return false;
    }
    listen_fd_ = sys::listen_loopback_tcp(port, &port_, error);
    if (listen_fd_ < 0) {
        return false;
    }
    if (!sys::make_pipe(wake_)) {
        if (error) {
            *error = "cannot make a pipe";
        }
        sys::close_fd(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    thread_ = std::thread([this] { accept_loop(); });
    return true;
}

void tcp_listener::stop() {
    if (!thread_.joinable()) {
        return;
    }
    sys::poke(wake_[1]);
    thread_.join();
    sys::close_fd(listen_fd_);
    sys::close_fd(wake_[0]);
    sys::close_fd(wake_[1]);
    listen_fd_ = wake_[0] = wake_[1] = -1;
}

std::optional<int> tcp_listener::port_named(const std::string& name) const {
    for (int p = 0; p < 4; ++p) {
        if (name == base_ + "_IF" + std::to_string(p)) {
            return p;
        }
    }
    return std::nullopt;
}

void tcp_listener::accept_loop() {
    for (;;) {
        const int fds[2] = {wake_[0], listen_fd_};
        const int ready = sys::wait_readable(fds, 2, 1000);
        if (ready == 0) {
            return;
        }
        if (ready == 1) {
            const int fd = sys::accept_from(listen_fd_);
            if (fd >= 0) {
                greet(fd);
            }
        }
    }
}

// Reads the hello and hands the connection to the card, or refuses it. One
// client at a time: a hello is a few bytes sent right after connecting, and a
// client that does not send it is dropped after tcp_hello_limit_ms.
void tcp_listener::greet(int fd) {
    sys::set_no_delay(fd);
    sys::set_io_timeout(fd, tcp_hello_limit_ms);
    unsigned char head[4];
    std::string name;
    bool ask_only = false;
    bool framed = sys::read_exact(fd, head, sizeof(head)) == sys::io::ok;
    if (framed) {
        const std::uint32_t len = get_u32(head) & ~tcp_hello_ask_only;
        ask_only = (get_u32(head) & tcp_hello_ask_only) != 0;
        framed = len >= 1 && len <= tcp_max_name;
        if (framed) {
            name.resize(len);
            framed = sys::read_exact(fd, name.data(), len) == sys::io::ok;
        }
    }
    if (!framed) {
        if (log_) {
            log_("tcp: a connection without a proper hello, closed");
        }
        sys::close_fd(fd);
        return;
    }
    unsigned char answer[4];
    const std::optional<int> port = port_named(name);
    if (ask_only) {
        put_u32(port && served_ && served_(*port) ? tcp_hello_served : tcp_hello_no_device, answer);
        sys::write_all(fd, answer, sizeof(answer));
        sys::close_fd(fd);
        return;
    }
    if (port && served_ && served_(*port)) {
        // The answer goes out on a duplicate: once the card has the descriptor
        // it may close it at any time (the card dropping its connections, or
        // refusing it). The client sends nothing before the answer, so the
        // card writes nothing before it either. Four bytes fit a fresh
        // socket's buffer: the write does not block.
        sys::set_io_timeout(fd, 0);
        const int answer_fd = sys::dup_fd(fd);
        if (answer_fd >= 0) {
            const bool served = adopt_(*port, fd);
            put_u32(served ? tcp_hello_served : tcp_hello_no_device, answer);
            sys::write_all(answer_fd, answer, sizeof(answer));
            sys::close_fd(answer_fd);
            if (!served && log_) {
                log_("tcp: " + name + " is not served here, connection refused");
            }
            return;
        }
    }
    if (log_) {
        log_("tcp: " + name + " is not served here, connection refused");
    }
    put_u32(tcp_hello_no_device, answer);
    sys::set_io_timeout(fd, tcp_hello_limit_ms);
    sys::write_all(fd, answer, sizeof(answer));
    sys::close_fd(fd);
}

bool serve_tcp(tcp_listener& listener, std::uint16_t port, const std::string& port_file,
               const tcp_listener::log_fn& print) {
    std::string error;
    if (!listener.start(port, &error)) {
        print("dravix-sim: cannot serve on tcp: " + error);
        return false;
    }
    const std::string chosen = std::to_string(listener.port());
    print("dravix-sim: serving on tcp 127.0.0.1:" + chosen);
    if (!port_file.empty()) {
        // Written beside and renamed: a reader never sees half a number.
        const std::string part = port_file + ".part";
        {
            std::ofstream out(part, std::ios::trunc);
            out << chosen << "\n";
            if (!out.flush()) {
                print("dravix-sim: cannot write " + part);
                return false;
            }
        }
        if (std::rename(part.c_str(), port_file.c_str()) != 0) {
            print("dravix-sim: cannot write " + port_file);
            return false;
        }
    }
    return true;
}

}  // namespace sim
