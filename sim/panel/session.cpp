// One page's WebSocket: the upgrade, the page's messages (statements, keys,
// what it listens to, its microphone) and what is sent to it, bounded.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "sim/panel/messages.h"
#include "sim/panel/session.h"

namespace sim::panel {

namespace {

// A peer that has already gone has no remote address to ask for; "?" then stands in the log.
std::string endpoint_text(const beast::tcp_stream& s) {
    beast::error_code ec;
    const tcp::endpoint e = s.socket().remote_endpoint(ec);
    if (ec) {
        return "?";
    }
    return e.address().to_string() + ":" + std::to_string(e.port());
}

}  // namespace

// peer_ has to be read before ws_ takes the stream over, and the order in which the class declares
// them, not the order of this list, decides that.
ws_session::ws_session(server::core& core, int id, beast::tcp_stream&& stream)
    : core_(core), id_(id), peer_(endpoint_text(stream)), ws_(std::move(stream)) {}

void ws_session::start(http::request<http::empty_body> req) {
    // The handshake and pings have their own deadlines from here on: a page
    // that vanishes without a word is found out by its unanswered pings.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t =
        websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = std::chrono::seconds(20);
    // Beast sends a ping once half the idle time has passed, here 10 s, and ends the connection
    // after 20 s without anything from the page.
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(max_message_bytes);
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "dravix-sim panel"); }));
    ws_.async_accept(req,
                     [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
}

void ws_session::on_accept(beast::error_code ec) {
    if (ec) {
        core_.note("upgrade", "panel: a page's socket could not open: " + ec.message());
        return;
    }
    // Set before add_client(), whose greeting goes through send_text(), which discards everything
    // while open_ is false.
    open_ = true;
    if (!core_.add_client(shared_from_this())) {
        open_ = false;
        return;
    }
    read();
}

// One read is pending at a time; on_read() starts the next. The handler's shared pointer keeps the
// session alive meanwhile.
void ws_session::read() {
    ws_.async_read(
        in_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

void ws_session::on_read(beast::error_code ec) {
    if (ec) {
        // This side closed the page and whoever did so has dealt with clients, so the failing read
        // has nothing to report.
        if (!open_) {
            return;
        }
        open_ = false;
        std::string why;
        if (ec == websocket::error::closed) {
            why = "closed";
        } else if (ec == websocket::error::message_too_big) {
            why = "closed: a message longer than " + std::to_string(max_message_bytes) +
                  " bytes (close code 1009)";
        } else if (ec == beast::error::timeout) {
            why = "went away: it answered no ping";
        } else {
            why = "went away: " + ec.message();
        }
        core_.remove_client(id_, why);
        return;
    }
    const std::string data = beast::buffers_to_string(in_.data());
    // Without this the next message would be appended to the one just handled.
    in_.consume(in_.size());
    if (ws_.got_text()) {
        handle_text(data);
    } else {
        handle_binary(data);
    }
    // Handling a message can close the page, when the answer to it no longer fits in what may
    // wait.
    if (open_) {
        read();
    }
}

void ws_session::refuse(const std::string& what) {
    send_text(std::make_shared<const std::string>(error_message(what)));
    const std::string line = "panel: client " + std::to_string(id_) + ": " + what;
    core_.note(line, line);
}

// The rate is charged before parsing, so malformed messages use it up too.
void ws_session::handle_text(std::string_view text) {
    if (!text_rate_.take(rate_limit::clock::now())) {
        refuse("too many messages: at most " + std::to_string(max_texts_per_second) +
               " a second (this one was dropped)");
        return;
    }
    std::string error;
    std::optional<request> r = read_request(text, &error);
    if (!r) {
        refuse(error);
        return;
    }
    std::visit([this](const auto& x) { handle(x); }, *r);
}

// Only a refusal is answered here; the result of a statement that was queued comes later from the
// runner, through the hub.
void ws_session::handle(const run_statement& run) {
    std::string why;
    if (!core_.runner_.submit(id_, run.id, run.text, &why)) {
        send_text(std::make_shared<const std::string>(result_message(run.id, false, why)));
        const std::string line = "panel: client " + std::to_string(id_) + ": " + why;
        core_.note(line, line);
    }
}

// One statement runs for all pages, so this cancels it whichever page sent it.
void ws_session::handle(const cancel_statement& /*cancel*/) {
    core_.runner_.cancel();
}

// Counts from the next frame pumped; frames already queued for the old port are still sent.
void ws_session::handle(const listen_to& listen) {
    listen_port_ = listen.port;
}

void ws_session::handle_binary(std::string_view bytes) {
    const auto now = rate_limit::clock::now();
    if (!mic_rate_.take(now)) {
        // Told, as every refusal is, but once a second at most: a page that
        // talks too fast would otherwise get a message for every packet.
        if (!mic_told_ || now - *mic_told_ >= std::chrono::seconds(1)) {
            mic_told_ = now;
            refuse("microphone audio faster than " + std::to_string(max_mic_per_second) +
                   " packets a second: packets dropped");
        }
        return;
    }
    std::string error;
    std::optional<mic_audio> m = read_mic(bytes, &error);
    if (!m) {
        refuse(error);
        return;
    }
    core_.card_.say_live(m->port, m->samples.data(), m->samples.size());
}

void ws_session::send_text(std::shared_ptr<const std::string> m) {
    if (!open_) {
        return;
    }
    // text_waiting_ includes the message being written. With 1,000,000 bytes waiting, 60,000 more
    // would pass 1,048,576, and the page is closed.
    if (text_waiting_ + m->size() > max_text_waiting) {
        // Cleared first, so that the read that fails when the socket closes does not remove the
        // page again.
        open_ = false;
        core_.remove_client(id_, "closed: it took too long to read what was sent (" +
                                     std::to_string(text_waiting_) + " bytes waiting)");
        return;
    }
    text_waiting_ += m->size();
    out_.push_back({std::move(m), false});
    write_next();
}

void ws_session::send_frame(std::shared_ptr<const std::string> m) {
    if (!open_) {
        return;
    }
    // The frame being written counts too, so with four waiting the fifth is the one dropped; the
    // older ones stay.
    if (frames_waiting_ >= max_frames_waiting) {
        ++frames_dropped_;
        return;
    }
    ++frames_waiting_;
    out_.push_back({std::move(m), true});
    write_next();
}

// Beast allows one write at a time, which writing_ ensures. The message stays at the front of out_
// until on_write(), because the buffer points into its string.
void ws_session::write_next() {
    if (writing_ || out_.empty() || !open_) {
        return;
    }
    writing_ = true;
    ws_.binary(out_.front().binary);
    ws_.async_write(
        net::buffer(*out_.front().data),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
}

void ws_session::on_write(beast::error_code ec) {
    writing_ = false;
    // New messages are added at the back, so the front is still the one written, and what it added
    // to the counts is taken off again.
    if (!out_.empty()) {
        if (out_.front().binary) {
            --frames_waiting_;
        } else {
            text_waiting_ -= out_.front().data->size();
        }
        out_.pop_front();
    }
    if (ec) {
        return;  // the read fails too, and says why
    }
    write_next();
}

// Cuts the connection without a WebSocket close frame. The pending read and write then end with an
// error and find open_ false; errors here are ignored, as the socket may be closed already.
void ws_session::close_now() {
    open_ = false;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
}

}  // namespace sim::panel
