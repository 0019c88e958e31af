#include "support/panel_client.h"

namespace test_support {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

http_reply panel_http(std::uint16_t port, const std::string& target, const std::string& host,
                      http::verb method) {
    http_reply out;
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(20));
    beast::error_code ec;
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) {
        return out;
    }
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
    http::write(stream, req, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res, ec);
    if (ec) {
        return out;
    }
    out.status = static_cast<int>(res.result_int());
    // Names keep the spelling the server used, and a repeated name keeps its last value: of two
    // Set-Cookie fields the second remains.
    for (const auto& f : res) {
        out.headers[std::string(f.name_string())] = std::string(f.value());
    }
    out.body = res.body();
    return out;
}

http_reply panel_raw(std::uint16_t port, const std::string& bytes) {
    http_reply out;
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(20));
    beast::error_code ec;
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) {
        return out;
    }
    net::write(stream.socket(), net::buffer(bytes), ec);
    std::string got;
    net::read_until(stream.socket(), net::dynamic_buffer(got), "\r\n\r\n", ec);
    beast::flat_buffer buffer;
    // read_until may have taken bytes beyond the blank line, and they are gone from the socket.
    // Everything received is copied into the parser's buffer, so read_header starts with it and
    // does not wait for it again.
    buffer.commit(net::buffer_copy(buffer.prepare(got.size()), net::buffer(got)));
    http::response_parser<http::empty_body> head;
    head.skip(true);  // the head only: a HEAD's answer has none after it
    http::read_header(stream, buffer, head, ec);
    if (ec) {
        return out;
    }
    out.status = static_cast<int>(head.get().result_int());
    for (const auto& f : head.get()) {
        out.headers[std::string(f.name_string())] = std::string(f.value());
    }
    return out;
}

panel_socket::panel_socket() : ws_(io_) {}

panel_socket::~panel_socket() {
    vanish();
}

// `done` refers to a local of the caller that the operation's handler sets while io_ runs here.
// The restart is needed because a context that ran out of work in an earlier call stays stopped
// and would run nothing.
bool panel_socket::run_until(const bool& done, clock::time_point deadline) {
    io_.restart();
    while (!done && clock::now() < deadline) {
        io_.run_one_for(deadline - clock::now());
    }
    // The pending handler writes to the caller's locals by reference. It is cancelled and run to
    // completion here; left queued, it would write to variables that no longer exist.
    if (!done) {
        beast::get_lowest_layer(ws_).cancel();
        io_.restart();
        io_.run();
    }
    return done;
}

int panel_socket::open(std::uint16_t port, const std::string& target, const std::string& origin) {
    // Taken before connecting, so time spent there shortens what is left for the handshake.
    const auto deadline = clock::now() + std::chrono::seconds(20);
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                         ec);
    if (ec) {
        return 0;
    }
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        if (!origin.empty()) {
            req.set(http::field::origin, origin);
        }
    }));
    websocket::response_type res;
    bool done = false;
    ws_.async_handshake(res, "127.0.0.1:" + std::to_string(port), target, [&](beast::error_code e) {
        ec = e;
        done = true;
    });
    if (!run_until(done, deadline)) {
        return 0;
    }
    // A refused upgrade also arrives here with the status of the server's answer, such as 403.
    return static_cast<int>(res.result_int());
}

// Gives one whole message, first telling whether it was text. Once a read has ended in an error, a
// cancelled one included, closed_ is set and later calls return nothing without touching the
// stream.
std::optional<std::pair<bool, std::string>> panel_socket::read_one(clock::time_point deadline) {
    if (closed_) {
        return std::nullopt;
    }
    bool done = false;
    beast::error_code ec;
    ws_.async_read(buffer_, [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    if (!run_until(done, deadline) || ec) {
        if (done) {
            closed_ = true;
            close_code_ = ws_.reason().code;
        }
        return std::nullopt;
    }
    std::pair<bool, std::string> m{ws_.got_text(), beast::buffers_to_string(buffer_.data())};
    // Reads append to buffer_, so without this the next message would begin with the bytes of this
    // one.
    buffer_.consume(buffer_.size());
    return m;
}

std::optional<std::string> panel_socket::read_text(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit) {
    // One deadline covers the whole search, so a stream of messages that do not match cannot
    // prolong it. Those messages are dropped, not kept for a later call.
    const auto deadline = clock::now() + limit;
    while (auto m = read_one(deadline)) {
        if (m->first && match(m->second)) {
            return m->second;
        }
    }
    return std::nullopt;
}

std::optional<std::string> panel_socket::read_frame(std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    while (auto m = read_one(deadline)) {
        if (!m->first) {
            return m->second;
        }
    }
    return std::nullopt;
}

bool panel_socket::send_text(const std::string& text) {
    beast::error_code ec;
    // The message type stays set on the stream between writes, so each send sets its own.
    ws_.text(true);
    ws_.write(net::buffer(text), ec);
    return !ec;
}

bool panel_socket::send_binary(const std::string& bytes) {
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(net::buffer(bytes), ec);
    return !ec;
}

// Closes the TCP socket without a WebSocket close frame. The error is ignored, so the destructor
// may call this again after a test has.
void panel_socket::vanish() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
}

}  // namespace test_support
