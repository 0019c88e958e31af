// The virtual card's facade (card.h): starts and stops the server and the
// cadence thread, forwards the equipment, injection and fault calls to the
// card model under the card's lock. Its read side (state, logs, waits) is
// queries.cpp, its sound (speaking, recording, listeners) card_sound.cpp.
// The parts: model.h (what the card does), server.h (sockets and
// connections), card_impl.h.

#include "sim/card/card.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "sim/audio/dtmf.h"
#include "sim/card/card_impl.h"
#include "sim/card/server.h"
#include "sim/card/sys.h"

namespace sim {

// Any value other than fxs reads as "FXO", so a kind added later would be misnamed here without a
// compile error.
const char* kind_name(port_kind k) {
    return k == port_kind::fxs ? "FXS" : "FXO";
}

// The "?" after the switch is reached only by a value outside the four enumerators, such as one
// cast from an integer.
const char* line_name(line_state s) {
    switch (s) {
        case line_state::idle:
            return "idle";
        case line_state::ringing:
            return "ringing";
        case line_state::connected:
            return "connected";
        case line_state::disconnected:
            return "disconnected";
    }
    return "?";
}

// Returns an empty string when the base can serve as a file name, otherwise a sentence for the
// user. start() asks this before it builds any path from the base, so the socket and lock paths
// can join it to the directory without further checks.
std::string base_name_problem(std::string_view base) {
    if (base.empty()) {
        return "the base name is empty";
    }
    if (base == "." || base == "..") {
        return "the base name '" + std::string(base) + "' names a directory";
    }
    if (base.find('/') != std::string_view::npos) {
        return "the base name '" + printable(base) + "' holds a '/': it must be one file name";
    }
    // Paths reach the system as C strings, which end at the first NUL: "a\0b" would be cut to "a"
    // and the "_IF0" suffix lost.
    if (base.find('\0') != std::string_view::npos) {
        return "the base name '" + printable(base) + "' holds a NUL byte";
    }
    if (base.size() > max_base_length) {
        return "the base name is " + std::to_string(base.size()) + " bytes long, at most " +
               std::to_string(max_base_length) + " are allowed";
    }
    return {};
}

namespace {

// Appends a number in decimal.
void put_number(std::string& s, std::uint64_t v) {
    // The largest 64-bit value has 20 digits, so 24 bytes always suffice and the result of
    // to_chars needs no error check. It writes no terminating NUL, hence the append up to r.ptr.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof(buf), v);
    s.append(buf, r.ptr);
}

}  // namespace

// Written piece by piece: every management command the card receives has its
// log line, so this runs once per request.
std::string command_entry::text() const {
    std::string s;
    s.reserve(96);
    s += "IF";
    // A negative port is printed as IF0, because put_number takes an unsigned value and -1 would
    // come out as 18446744073709551615.
    put_number(s, static_cast<std::uint64_t>(port < 0 ? 0 : port));
    s += " #";
    put_number(s, order);
    s += " mgmt ";
    put_number(s, code);
    s += ' ';
    s += mgmt_name(code);
    s += " len ";
    put_number(s, data_len);
    if (tdm_cmd) {
        s += " tdm ";
        put_number(s, *tdm_cmd);
        s += ' ';
        s += tdm_name(*tdm_cmd);
    }
    // `action` is read whenever `op` is set, and `tone` whenever the op is op_tone. Whoever fills
    // the entry must set them together, since an empty optional is dereferenced unchecked here.
    if (op) {
        s += " port-api op ";
        put_number(s, *op);
        s += ' ';
        s += port_op_name(*op);
        s += " action ";
        put_number(s, *action);
        s += ' ';
        s += port_action_name(*action);
        if (*op == port_api::op_tone) {
            s += " tone ";
            put_number(s, *tone);
            s += ' ';
            s += tone_word(*tone);
        }
    }
    // A failed request shows no return code, so a log reader can tell it from one that was
    // answered with an error code.
    if (request_failed) {
        s += " -> request failed";
    } else {
        s += " -> rc 0x";
        append_hex(s, return_code, hex_case::upper);
    }
    return s;
}

// ---- the parts -------------------------------------------------------------

// The model's hooks run inside model calls, which all hold `mu`.
card::impl::impl(card_config c)
    : cfg(std::move(c)),
      card_id(sys::random_u32()),
      model(
          cfg, card_id, [this] { return now(); },
          model_hooks{[this]() NO_THREAD_SAFETY_ANALYSIS { bump(); },
                      [this](int p) NO_THREAD_SAFETY_ANALYSIS { wake_receivers(p); },
                      [this]() NO_THREAD_SAFETY_ANALYSIS {
                          // The counter goes up along with the notification because cadence_loop()
                          // is not always waiting. It compares the count with the one it saw at
                          // its last tick and so catches a change that came in between.
                          ++cadence_changes;
                          cadence_cv.notify_all();
                      },
                      [this](const std::string& line)
                          NO_THREAD_SAFETY_ANALYSIS { tell_line(line); },
                      [this](const card_event& e) NO_THREAD_SAFETY_ANALYSIS { tell_event(e); }}),
      audio(model.audio()),
      srv(std::make_unique<server>(*this)) {}

// Defined here, where server.h is included, because destroying the unique_ptr to the server needs
// the complete type.
card::impl::~impl() = default;

// Milliseconds since start(), which sets start_ms before the audio, the server and the cadence
// thread begin to run.
std::uint64_t card::impl::now() const {
    return sys::monotonic_ms() - start_ms;
}

// For directory /tmp/x, base dravix1 and port 3 this gives /tmp/x/dravix1_IF3.
std::string card::impl::socket_path(int p) const {
    return dir + "/" + cfg.base + "_IF" + std::to_string(p);
}

// Tells everyone waiting on the card's state that it changed. The caller holds `mu`, and the
// listeners' callbacks run under it on the calling thread, so a slow one holds up the whole card.
void card::impl::bump() {
    ++generation;
    if (cv_waiters > 0) {
        cv.notify_all();
    }
    for (const listening& x : listeners) {
        if (x.l.changed) {
            x.l.changed();
        }
    }
}

// One flag per thread: setting it in the audio callback changes how that thread's lines go out and
// leaves the threads that call the card alone.
thread_local bool card::impl::defer_log = false;

// Only queues the line, since the caller holds `mu`; flush_log() hands it to the sinks later. The
// count lets flush_log() tell whether any line is still unsent.
void card::impl::tell_line(const std::string& line) {
    outbox.push_back(line);
    lines_written.fetch_add(1, std::memory_order_relaxed);
}

// Sends the queued lines. `log_mu` lets one thread send at a time, which keeps the lines in order.
// With `wait` the call blocks until it can send; without it, it leaves the work to the thread
// already sending. Must be called without `mu`, which is taken inside.
void card::impl::flush_log(bool wait) {
    for (;;) {
        if (wait) {
            log_mu.lock();
        } else if (!log_mu.try_lock()) {
            return;  // the thread sending now takes these lines too
        }
        for (;;) {
            std::vector<std::string> lines;
            // The sinks are copied under `mu` together with the lines, so they can be called after
            // it is released even if the list of listeners changes meanwhile.
            std::vector<std::function<void(const std::string&)>> sinks;
            {
                platform::mutex_lock lock(mu);
                lines.swap(outbox);
                for (const listening& x : listeners) {
                    if (x.l.log) {
                        sinks.push_back(x.l.log);
                    }
                }
            }
            // Lines may be queued while a batch is being sent, so the loop ends only when a look
            // under `mu` finds nothing.
            if (lines.empty()) {
                break;
            }
            for (const std::string& line : lines) {
                if (cfg.log) {
                    cfg.log(line);
                }
                for (const auto& sink : sinks) {
                    sink(line);
                }
            }
            // Counted after sending, not when taken from the outbox. Suppose 5 lines are out and
            // another thread queues a sixth but finds `log_mu` taken: the check below sees 5 < 6
            // and goes round again.
            lines_out.fetch_add(lines.size(), std::memory_order_release);
        }
        log_mu.unlock();
        // A line written after the last look, by a thread that found
        // `log_mu` taken, is this thread's to send.
        if (lines_out.load(std::memory_order_acquire) >=
            lines_written.load(std::memory_order_acquire)) {
            return;
        }
    }
}

// Unlike log lines, events are not queued: each listener gets them at once, on the thread that
// caused them and with `mu` held.
void card::impl::tell_event(const card_event& e) {
    for (const listening& x : listeners) {
        if (x.l.event) {
            x.l.event(e);
        }
    }
}

// Wakes the readers of port `p`, or of every port when `p` is -1. Ports without a waiter are
// skipped.
void card::impl::wake_receivers(int p) {
    for (int q = 0; q < port_count; ++q) {
        const auto at = static_cast<std::size_t>(q);
        if ((p == -1 || p == q) && rx_waiters[at] > 0) {
            rx_cv[at].notify_all();
        }
    }
}

// Call with `mu` held; it is released during the wait and held again on return. Any bump() ends
// the wait, whatever changed, so callers must test their condition again in a loop. The waiter
// count is what makes bump() notify at all.
std::cv_status card::impl::api_wait(std::chrono::steady_clock::time_point deadline) const {
    ++cv_waiters;
    std::cv_status st = cv.wait_until(mu, deadline);
    --cv_waiters;
    return st;
}

// Drives the model's timed behaviour. Each round ticks the model, learns when it is next due and
// sleeps until then or until the cadence changes. The lock is dropped between tick and sleep.
void card::impl::cadence_loop() {
    for (;;) {
        std::uint64_t wait_ms = 0, seen = 0;
        {
            card_lock lock(*this);
            if (stopping) {
                return;
            }
            const std::uint64_t t = now();
            const std::uint64_t next = model.tick(t);
            // With t = 500 and next = 700 the wait is 200 ms. A due time already reached gives 1
            // ms, which avoids an underflow of the unsigned difference and a busy loop.
            wait_ms = next > t ? next - t : 1;
            seen = cadence_changes;
        }  // its log lines go out
        card_lock lock(*this);
        // The lock was free for a moment, so a stop or a cadence change may have been notified
        // with nobody waiting. Sleeping then would miss it for the whole wait; instead the loop
        // starts over.
        if (!stopping && cadence_changes == seen) {
            cadence_cv.wait_for(mu, std::chrono::milliseconds(wait_ms));
        }
    }
}

// ---------------------------------------------------------------------------

card::card(card_config config) : impl_(std::make_unique<impl>(std::move(config))) {}

// stop() returns at once if the card was never started or is already stopped, so destroying it in
// either state does no further work.
card::~card() {
    stop();
}

// Takes its steps in an order that matters: directory, lock, sockets, audio, then the threads that
// serve. A step that fails fills `error`, if given, and gives back what the earlier ones took.
bool card::start(std::string* error) {
    impl& m = *impl_;
    {
        card_lock lock(m);
        if (m.started) {
            if (error) {
                *error = "already started";
            }
            return false;
        }
        // Set in the same locked section as the test, so of two simultaneous calls only one goes
        // on. It stays set when a later step fails, so the same object cannot be started again.
        m.started = true;
    }
    m.start_ms = sys::monotonic_ms();
    const card_config& cfg = m.cfg;
    if (std::string why = base_name_problem(cfg.base); !why.empty()) {
        if (error) {
            *error = why;
        }
        return false;
    }
    // Undoes what start() did so far when a later step fails.
    auto undo = [&m] {
        sys::unlock_file(m.lock_fd, m.lock_path);
        m.lock_fd = -1;
        if (m.made_dir) {
            sys::remove_dir(m.dir);
        }
    };
    m.dir = cfg.dir.empty() ? sys::make_temp_dir() : cfg.dir;
    // True only for a temporary directory made here. A directory the caller named is never
    // removed.
    m.made_dir = cfg.dir.empty() && !m.dir.empty();
    if (m.dir.empty()) {
        if (error) {
            *error = "cannot make a temporary directory";
        }
        return false;
    }
    // The paths of ports 0 to 3 differ in one digit, so checking one length covers them all.
    if (m.socket_path(3).size() > sys::max_socket_path()) {
        if (error) {
            *error = m.socket_path(3) + ": longer than a Unix socket address holds (" +
                     std::to_string(sys::max_socket_path()) + " bytes)";
        }
        undo();
        return false;
    }
    if (!m.made_dir && !sys::prepare_private_dir(m.dir, error)) {
        return false;
    }
    // One card per directory and base name. A lock rather than a look at the
    // sockets: two cards started at the same instant would both find the
    // sockets free, and a card that died leaves sockets behind but never a
    // held lock (the kernel releases it with the process). flock, on a file
    // made 0600 and never through a symbolic link, held for the card's life.
    // The base in upper case: Windows names devices without regard to case,
    // so dravix1 and DRAVIX1 are one card there, and one lock here.
    std::string lock_base = cfg.base;
    // Only a to z are changed, independent of the locale; other bytes stay as they are.
    for (char& c : lock_base) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    m.lock_path = m.dir + "/" + lock_base + ".lock";
    bool busy = false;
    std::string lock_error;
    m.lock_fd = sys::lock_file(m.lock_path, &busy, &lock_error);
    if (m.lock_fd < 0) {
        if (error) {
            *error = busy ? m.socket_path(0) + " is served by a running emulator (it holds " +
                                m.lock_path + "; bases that differ only in case are one)"
                          : "cannot lock " + lock_error;
        }
        undo();
        return false;
    }
    // The sockets are opened only once the lock is held, so they cannot belong to another running
    // card.
    if (!m.srv->open(error)) {
        undo();
        return false;
    }
    {
        card_lock lock(m);
        m.model.log("card %08X serving %s/%s_IF0..3: %s %s %s %s", m.model.card_id(),
                    printable(m.dir).c_str(), printable(cfg.base).c_str(),
                    kind_name(cfg.ports[0].kind), kind_name(cfg.ports[1].kind),
                    kind_name(cfg.ports[2].kind), kind_name(cfg.ports[3].kind));
    }
    std::string audio_error;
    // Called without `mu`, which the callback takes itself. Once `stopping` is set, frames no
    // longer reach the model.
    if (!m.audio.start([&m] { return m.now(); },
                       [&m](const audio::said_frames& said) {
                           card::impl::defer_log = true;  // the clock never waits for a console
                           card_lock lock(m);
                           if (!m.stopping) {
                               m.model.frames_said(said);
                           }
                       },
                       &audio_error)) {
        {
            card_lock lock(m);
            m.model.log("card: cannot record: %s", printable(audio_error).c_str());
        }
        if (error) {
            *error = audio_error;
        }
        // The server stops before undo() gives up the lock, so its sockets are not still in use
        // when another card may claim the same paths.
        m.srv->stop();
        undo();
        return false;
    }
    // Serving and the cadence begin last, after every step that can report an error, so a failed
    // start has no cadence thread to join.
    m.srv->start();
    m.cadence = std::thread([&m] { m.cadence_loop(); });
    return true;
}

// Only the first call after start() does the work. A second one returns at once, even while the
// first is still shutting down.
void card::stop() {
    impl& m = *impl_;
    {
        card_lock lock(m);
        if (!m.started || m.stopping) {
            return;
        }
        m.stopping = true;
        // Both kinds of waiter are woken after the flag is set: the cadence thread here, and the
        // callers in api_wait() through bump().
        m.cadence_cv.notify_all();
        m.bump();
    }
    // `mu` must be free by now: cadence_loop() needs it to see `stopping`, and joining the thread
    // while holding it would never end.
    m.srv->stop();
    if (m.cadence.joinable()) {
        m.cadence.join();
    }
    // Released after the server has stopped, so a new card with the same base cannot start while
    // this one still serves.
    sys::unlock_file(m.lock_fd, m.lock_path);
    m.lock_fd = -1;
    if (m.made_dir) {
        sys::remove_dir(m.dir);
    }
    // The recordings close and the picture is drawn; the audio's said sink
    // takes `mu`, so it is not held here.
    std::string audio_error;
    m.audio.stop(&audio_error);
    card_lock lock(m);
    if (!audio_error.empty()) {
        m.audio_error = audio_error;
        m.model.log("card: cannot write the picture: %s", printable(audio_error).c_str());
    }
    m.model.log("card stopped");
}

bool card::serve_connection(int port, int fd, std::string_view greeting) {
    return impl_->srv->serve_connection(port, fd, false, greeting);
}

void card::hold_accepts_for_testing(bool hold) {
    if (impl_->srv) {
        impl_->srv->hold_accepts_for_testing(hold);
    }
}

// Refers to the card's own string, which start() fills in. With no directory configured it names
// the temporary one, which stop() removes.
const std::string& card::dir() const {
    return impl_->dir;
}
std::string card::base() const {
    return impl_->cfg.base;
}
// The name in Windows device form, such as \\.\dravix1_IF2 for port 2. It is only built here; the
// sockets are at socket_path().
std::string card::device_path(int port) const {
    return "\\\\.\\" + impl_->cfg.base + "_IF" + std::to_string(port);
}
std::string card::socket_path(int port) const {
    return impl_->socket_path(port);
}
// Call after start(), which decides the directory. The variable belongs to the whole process and
// an existing value is overwritten, so with two cards the last call wins.
void card::export_env() const {
    ::setenv("DRAVIX_DEVICE_DIR", impl_->dir.c_str(), 1);
}
std::uint32_t card::card_id() const {
    return impl_->card_id;
}
std::uint64_t card::now_ms() const {
    return impl_->now();
}

// ---- equipment ---------------------------------------------------------------

bool card::lift(int port) {
    card_lock lock(*impl_);
    return impl_->model.lift(port);
}

bool card::replace(int port) {
    card_lock lock(*impl_);
    return impl_->model.replace(port);
}

// Presses the keys and blocks until the detector has heard them all. Returns false for an invalid
// character, a refusal by the model, a timeout, a cancel or a stopping card.
bool card::impl::send_digits(int p, std::string_view digits, bool fxs,
                             const std::atomic<bool>* cancel) {
    // All characters are checked before any key is pressed, so a bad one in the middle does not
    // leave half a number dialled.
    for (char ch : digits) {
        if (!audio::is_dtmf_digit(ch)) {
            return false;
        }
    }
    card_lock lock(*this);
    if (stopping || !model.press_keys(p, digits, fxs)) {
        return false;
    }
    // Each digit needs its tone and its pause, neither counted shorter than dtmf_min_ms. If 100 ms
    // each is above that minimum, five digits take 1000 ms, and the extra second makes the
    // deadline 2000 ms.
    const std::uint64_t per_digit = std::max<std::uint64_t>(cfg.dtmf_on_ms, dtmf_min_ms) +
                                    std::max<std::uint64_t>(cfg.dtmf_off_ms, dtmf_min_ms);
    const auto deadline =
        std::chrono::steady_clock::now() + milliseconds(per_digit * digits.size() + 1000);
    const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
    // In slices of 50 ms at most, so that a cancel (which does not wake the
    // card) is seen soon.
    while (model.digits_unheard(p) > 0 && !stopping && !cancelled()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            model.log("IF%d DTMF: %d digit(s) not heard by the detector", p,
                      model.digits_unheard(p));
            // The unheard digits are dropped so that they do not count against the next call.
            model.forget_digits(p);
            return false;
        }
        api_wait(std::min(deadline, now + milliseconds(50)));
    }
    // The loop can also end because the last digit was heard just as a cancel came; nothing is
    // left then and the call succeeds.
    if (model.digits_unheard(p) > 0) {  // cancelled or stopping: the rest is not sounded
        model.log("IF%d DTMF: %d digit(s) not sounded: %s", p, model.digits_unheard(p),
                  stopping ? "the card stops" : "cancelled");
        model.forget_digits(p);
        // The keys still queued in the audio must go too, or they would sound after the call has
        // returned.
        audio.clear_keys(p);
        return false;
    }
    return true;
}

// Dials from the phone on an FXS port; other ports are refused. valid() comes first because it
// guards the index into the configured ports.
bool card::dial(int port, std::string_view digits, const std::atomic<bool>* cancel) {
    impl& m = *impl_;
    if (!card_model::valid(port) ||
        m.cfg.ports[static_cast<std::size_t>(port)].kind != port_kind::fxs) {
        return false;
    }
    {
        // Logged in a lock scope of its own, as send_digits() takes the lock itself. The line is
        // written before the digits are checked, so a refused string shows up too.
        card_lock lock(m);
        m.model.log("IF%d phone dials %s", port, printable(digits).c_str());
    }
    return m.send_digits(port, digits, true, cancel);
}

bool card::line_ring(int port) {
    card_lock lock(*impl_);
    return impl_->model.line_ring(port);
}

bool card::line_abandon(int port) {
    card_lock lock(*impl_);
    return impl_->model.line_abandon(port);
}

bool card::line_hang_up(int port) {
    card_lock lock(*impl_);
    return impl_->model.line_hang_up(port);
}

bool card::line_talk(int port, bool talking) {
    card_lock lock(*impl_);
    return impl_->model.line_talk(port, talking);
}

// The counterpart of dial() for FXO ports: the digits come from the far end of the line, which the
// false passed to send_digits() marks.
bool card::line_dial(int port, std::string_view digits, const std::atomic<bool>* cancel) {
    impl& m = *impl_;
    if (!card_model::valid(port) ||
        m.cfg.ports[static_cast<std::size_t>(port)].kind != port_kind::fxo) {
        return false;
    }
    {
        card_lock lock(m);
        m.model.log("IF%d line: far end dials %s", port, printable(digits).c_str());
    }
    return m.send_digits(port, digits, false, cancel);
}

// ---- injection ---------------------------------------------------------------

bool card::inject_record(int port, std::vector<unsigned char> record) {
    card_lock lock(*impl_);
    return impl_->model.inject_record(port, std::move(record));
}

bool card::inject_event(int port, const event& e) {
    card_lock lock(*impl_);
    return impl_->model.inject_event(port, e);
}

bool card::flood_events(int port, const event& e, int count) {
    card_lock lock(*impl_);
    return impl_->model.flood_events(port, e, count);
}

bool card::set_voice_paused(int port, bool paused) {
    card_lock lock(*impl_);
    return impl_->model.set_voice_paused(port, paused);
}

bool card::set_alarms(int port, std::uint32_t flags) {
    card_lock lock(*impl_);
    return impl_->model.set_alarms(port, flags);
}

// ---- faults -------------------------------------------------------------------

int card::add_fault(const fault& f) {
    card_lock lock(*impl_);
    return impl_->model.add_fault(f);
}

void card::remove_fault(int id) {
    card_lock lock(*impl_);
    impl_->model.remove_fault(id);
}

void card::clear_faults() {
    card_lock lock(*impl_);
    impl_->model.clear_faults();
}

// Even this read takes the lock, since other threads may be working on the model at the same time.
int card::fault_hits(int id) const {
    card_lock lock(*impl_);
    return impl_->model.fault_hits(id);
}

// Goes to the server without taking the card's lock here, unlike the calls above that change the
// model.
bool card::set_device(int port, device_availability a) {
    return impl_->srv->set_device(port, a);
}

// Waits up to 2000 ms for the connections to end. The result of the wait is not passed on, so a
// caller that must be sure has to check connections() itself.
void card::drop_all_connections(bool devices_gone) {
    impl_->srv->drop_all(devices_gone);
    // Wait until the dropped connections are really gone.
    wait_until(
        [this] {
            for (int p = 0; p < port_count; ++p) {
                if (connections(p) != 0) {
                    return false;
                }
            }
            return true;
        },
        milliseconds(2000));
}

}  // namespace sim
