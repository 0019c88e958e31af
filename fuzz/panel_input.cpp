// Fuzz target: what reaches the front panel from outside. A panel serves a
// running card once; each input is either an HTTP connection's whole stream
// (a request head, or anything), sent and then read back until the panel
// closes, or one WebSocket message from a page (text or binary), read as the
// page's session reads it. Nothing may crash, hang or read past a buffer; an
// answer is a status line in the request's version, HTTP/1.1 or 1.0, and a
// head (or none: a refusal past its budget); a message refused always says
// why; and every line the panel prints is one printable line.
//
// Input: byte 0 picks the route (0: HTTP, 1: a text message, 2: a binary
// message; by byte 0 % 3); the rest is what is sent. In an HTTP stream "@T"
// stands for the panel's token and "@H" for its Host, so that the fuzzer
// reaches past the token's check too.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_card.h"
#include "fuzz_exchange.h"
#include "sim/card/card.h"
#include "sim/panel/messages.h"
#include "sim/panel/panel.h"

namespace {

sim::card* card = nullptr;                 // made by the initializer, never destroyed
sim::panel::panel* front_panel = nullptr;  // likewise
std::uint16_t port = 0;
std::string token;  // written by the initializer

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "panel_input: %s\n", what);
    std::abort();
}

// Each line the panel prints must be one printable line.
void check_line(const std::string& line) {
    for (char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F) {
            broken("a printed line holds a byte that is not printable");
        }
    }
}

int connect_tcp() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 &&
                   errno != EINPROGRESS)) {
        broken("cannot connect to the panel");
    }
    linger abort_on_close{1, 0};  // thousands of runs leave no connections waiting
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
    return fd;
}

void http(std::string_view bytes) {
    std::string stream;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '@' && i + 1 < bytes.size() &&
            (bytes[i + 1] == 'T' || bytes[i + 1] == 'H')) {
            stream += bytes[i + 1] == 'T' ? token : "127.0.0.1:" + std::to_string(port);
            ++i;
        } else {
            stream += bytes[i];
        }
    }
    const int fd = connect_tcp();
    const std::vector<unsigned char> back = fuzz_support::exchange(
        fd, reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(), broken);
    ::close(fd);
    const std::string_view answer(reinterpret_cast<const char*>(back.data()), back.size());
    if (!answer.empty() &&
        (answer.size() < 13 ||
         (answer.substr(0, 9) != "HTTP/1.1 " && answer.substr(0, 9) != "HTTP/1.0 ") ||
         answer[9] < '1' || answer[9] > '5' || answer.find("\r\n\r\n") == std::string_view::npos)) {
        broken("an answer that is not an HTTP/1.x status and head");
    }
}

void text_message(std::string_view text) {
    std::string error;
    const auto r = sim::panel::read_request(text, &error);
    if (!r && error.empty()) {
        broken("a text message refused without a reason");
    }
}

void binary_message(std::string_view bytes) {
    std::string error;
    const auto m = sim::panel::read_mic(bytes, &error);
    if (!m) {
        if (error.empty()) {
            broken("a binary message refused without a reason");
        }
        return;
    }
    if (m->port < 0 || m->port > 3 || 4 + 2 * m->samples.size() != bytes.size() ||
        m->samples.size() > sim::panel::max_mic_samples) {
        broken("microphone audio read as something else");
    }
    card->say_live(m->port, m->samples.data(), m->samples.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    card = new sim::card(fuzz_support::small_card());
    if (!card->start()) {
        broken("cannot start the card");
    }
    sim::panel::panel_config c;
    c.where.address = "127.0.0.1";
    c.print = check_line;
    front_panel = new sim::panel::panel(*card, c);
    std::string error;
    if (!front_panel->start(&error)) {
        broken("cannot start the panel");
    }
    const std::string url = front_panel->url();  // http://127.0.0.1:PORT/TOKEN/
    const std::size_t colon = url.find(':', 7), slash = url.find('/', colon);
    port = static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1));
    token = url.substr(slash + 1, url.size() - slash - 2);
    std::atexit([] {
        front_panel->stop();
        card->stop();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            http(rest);
            break;
        case 1:
            text_message(rest);
            break;
        default:
            binary_message(rest);
            break;
    }
    return 0;
}
