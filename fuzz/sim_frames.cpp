// Fuzz target: the card emulator's reading of request frames. The fuzzer's
// bytes go to one of the card's devices as a raw stream, after which the
// client closes its side and reads what came back. The emulator must never
// read past a buffer, crash or hang, and must answer every whole frame it
// accepts, in order, with a whole reply no longer than the frame asked for,
// before it closes the connection.
//
// Input: byte 0 picks the device (low two bits); the rest is the stream.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_card.h"
#include "fuzz_exchange.h"
#include "platform/device_wire.h"
#include "sim/card/card.h"

namespace {

namespace wire = platform::wire;

sim::card* card = nullptr;  // made by the initializer, never destroyed

void stop_card() {
    card->stop();
}

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "sim_frames: %s\n", what);
    std::abort();
}

int connect_to(int port) {
    const std::string path = card->socket_path(port);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        broken("cannot connect to the card");
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    card = new sim::card(fuzz_support::small_card());
    if (!card->start()) {
        broken("cannot start the card");
    }
    std::atexit(stop_card);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const int fd = connect_to(data[0] & 3);
    const std::uint8_t* stream = data + 1;
    const std::size_t len = size - 1;
    const std::vector<unsigned char> back = fuzz_support::exchange(fd, stream, len, broken);
    ::close(fd);

    // The whole frames of the stream, up to one the card must refuse (a
    // length above the limit) or a frame cut short by the end of the stream.
    std::vector<std::uint32_t> asked;
    for (std::size_t at = 0; len - at >= wire::request_header_size;) {
        auto h = wire::decode_request(stream + at);
        if (!h || len - at - wire::request_header_size < h->in_len) {
            break;
        }
        asked.push_back(h->out_len);
        at += wire::request_header_size + h->in_len;
    }
    std::size_t at = 0;
    for (std::uint32_t out_len : asked) {
        if (back.size() - at < wire::reply_header_size) {
            broken("a whole frame got no reply");
        }
        auto r = wire::decode_reply(back.data() + at);
        if (!r || r->out_len > out_len) {
            broken("a reply longer than its frame asked for");
        }
        if (r->status > 1) {
            broken("a reply status other than 0 or 1");
        }
        at += wire::reply_header_size;
        if (back.size() - at < r->out_len) {
            broken("a reply cut short");
        }
        at += r->out_len;
    }
    if (at != back.size()) {
        broken("bytes after the last reply");
    }
    return 0;
}
