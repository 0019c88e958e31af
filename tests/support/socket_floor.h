// The floor the benchmarks measure against: the same bytes exchanged with a
// bare echo thread over a plain socketpair, framed as the device client frames
// them, with no work at all on the other side.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/device_wire.h"
#include "sim/card/sys.h"
#include "support/fake_device.h"

namespace test_support {

class floor_server {
  public:
    // The kind of thread the echo runs on: the class the card's device
    // threads serve in (real-time where the host permits it), or an ordinary
    // thread, as a plain socketpair exchange between two programs runs.
    enum class scheduling { card_class, ordinary };
    explicit floor_server(scheduling s = scheduling::card_class) : scheduling_(s) {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        client_ = sv[0];
        server_ = sv[1];
        thread_ = std::thread([this] { run(); });
    }
    ~floor_server() {
        ::shutdown(client_, SHUT_RDWR);
        thread_.join();
        ::close(client_);
        ::close(server_);
    }
    floor_server(const floor_server&) = delete;
    floor_server& operator=(const floor_server&) = delete;

    // One request/reply from the client side.
    bool exchange(std::uint32_t code, const void* in, std::uint32_t in_len, void* out,
                  std::uint32_t out_len) {
        namespace wire = platform::wire;
        unsigned char h[wire::request_header_size];
        wire::encode(wire::request_header{code, in_len, out_len}, h);
        if (!write_all(client_, h, sizeof(h)) || (in_len && !write_all(client_, in, in_len))) {
            return false;
        }
        unsigned char rh[wire::reply_header_size];
        if (!read_exact(client_, rh, sizeof(rh))) {
            return false;
        }
        return read_exact(client_, out, wire::get_u32(rh + 4));
    }

  private:
    void run() {
        namespace wire = platform::wire;
        // In the card's class, the ratio weighs the transport's own work and
        // not a difference of scheduling class.
        if (scheduling_ == scheduling::card_class) {
            sim::sys::raise_thread_priority();
        }
        std::vector<unsigned char> buf(wire::max_len);
        for (;;) {
            unsigned char h[wire::request_header_size];
            if (!read_exact(server_, h, sizeof(h))) {
                return;
            }
            auto req = wire::decode_request(h);
            if (!req || (req->in_len && !read_exact(server_, buf.data(), req->in_len))) {
                return;
            }
            unsigned char rh[wire::reply_header_size];
            wire::encode(wire::reply_header{0, req->out_len}, rh);
            if (!write_all(server_, rh, sizeof(rh)) ||
                !write_all(server_, buf.data(), req->out_len)) {
                return;
            }
        }
    }
    const scheduling scheduling_;  // written before the echo thread starts
    int client_ = -1, server_ = -1;
    std::thread thread_;
};

}  // namespace test_support
