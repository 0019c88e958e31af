// Fuzz target: a port identifying itself (init: protocol, front-end type,
// interface configuration), then, when that succeeded, its line diagnostics,
// and finally its cleanup (the driver's count of open handles), all against a
// driver that answers every management request with bytes of the fuzzer's
// choice. Whatever the replies, the port must never read past a buffer.
//
// Input: the replies, in the order the management requests arrive. Each is a
// mode byte, a 16-bit little-endian length and that many bytes (fewer when the
// input ends first): mode 0 and 1 answer with status 0 and the bytes as the
// reply record (any length: shorter or longer than the record), mode 2 with a
// failing status and the bytes, mode 3 closes the connection instead. Once
// the input is used up, requests fail.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/app.h"
#include "base/console_log.h"
#include "platform/device_wire.h"
#include "platform/platform.h"
#include "port/velkor_interface.h"
#include "support/fake_device.h"

namespace {

namespace wire = platform::wire;

// The replies of the input being run.
class reply_script {
  public:
    void load(const std::uint8_t* data, std::size_t size) {
        platform::mutex_lock lock(mu_);
        bytes_.assign(data, data + size);
        at_ = 0;
    }

    struct reply {
        bool close = false;
        std::uint32_t status = 1;
        std::vector<unsigned char> body;
    };

    reply next() {
        platform::mutex_lock lock(mu_);
        reply r;
        if (bytes_.size() - at_ < 3) {
            at_ = bytes_.size();
            return r;  // used up: the request fails
        }
        const std::uint8_t mode = bytes_[at_];
        std::size_t len = bytes_[at_ + 1] | static_cast<std::size_t>(bytes_[at_ + 2]) << 8;
        at_ += 3;
        len = std::min(len, bytes_.size() - at_);
        r.body.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                      bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + len));
        at_ += len;
        switch (mode & 3) {
            case 0:
            case 1:
                r.status = 0;
                break;
            case 2:
                r.status = 1u + (mode >> 2);
                break;
            default:
                r.close = true;
                break;
        }
        return r;
    }

  private:
    platform::mutex mu_;
    std::vector<unsigned char> bytes_ GUARDED_BY(mu_);
    std::size_t at_ GUARDED_BY(mu_) = 0;
};

reply_script* script = nullptr;               // made by the initializer, never destroyed
test_support::fake_device* device = nullptr;  // likewise

// One connection of the port: management requests get the script's replies;
// anything else fails.
void serve(int fd) {
    for (;;) {
        unsigned char head[wire::request_header_size];
        if (!test_support::read_exact(fd, head, sizeof(head))) {
            return;
        }
        auto h = wire::decode_request(head);
        if (!h) {
            return;
        }
        std::vector<unsigned char> in(h->in_len);
        if (!in.empty() && !test_support::read_exact(fd, in.data(), in.size())) {
            return;
        }
        reply_script::reply r;
        if (h->code == ioctl_management) {
            r = script->next();
        }
        if (r.close) {
            return;
        }
        unsigned char out[wire::reply_header_size];
        wire::encode(wire::reply_header{r.status, static_cast<std::uint32_t>(r.body.size())}, out);
        if (!test_support::write_all(fd, out, sizeof(out)) ||
            (!r.body.empty() && !test_support::write_all(fd, r.body.data(), r.body.size()))) {
            return;
        }
    }
}

void discard(const char*, std::size_t) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_console_sink_for_testing(discard);
    create_named_locks();
    script = new reply_script;
    device = new test_support::fake_device("FUZZ_IF0", serve);
    std::atexit([] { device->remove_files(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    script->load(data, size);
    {
        velkor_interface port("FUZZ_IF0");
        if (port.init(port_callbacks{}) == 0) {
            port.read_te1_56k_alarms();
            port.read_operational_stats();
            port.get_rbs(rbs_record{1, 0, {}});
        }
    }  // cleanup: the handle count, then both handles closed
    device->wait_idle();
    return 0;
}
