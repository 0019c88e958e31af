// The virtual card: model, server threads and the test API (card.h).
//
// Threads inside a card:
//   acceptor   - accepts connections on the four listening sockets and applies
//                device availability changes (it alone touches listening fds)
//   clock      - ring cadence of the FXO lines
//   connection - one per open connection: reads requests, answers them
// All model state lives in card::impl under `mu`; `cv` is signalled on every
// change (generation counter), which is what receives and waits sleep on.

#include "sim/card.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "platform/device_wire.h"
#include "platform/platform.h"
#include "sim/sys.h"

namespace sim {

namespace wire = platform::wire;

const char* kind_name(port_kind k) {
    return k == port_kind::fxs ? "FXS" : "FXO";
}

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
    // Reached only by a value outside the enum; the switch has no default.
    return "?";
}

// Builds the timeline line piece by piece: port, order and code first, then the TDM or port-api
// part if the entry has one, then the result. A port-api tone start on port 1 therefore reads "IF1
// #<order> mgmt ...", " port-api op ... action ... start", " tone ..." and " -> rc 0x..".
std::string command_entry::text() const {
    char buf[200];
    int n = std::snprintf(buf, sizeof(buf), "IF%d #%llu mgmt %u %s len %u", port,
                          static_cast<unsigned long long>(order), code, mgmt_name(code), data_len);
    std::string s(buf, static_cast<std::size_t>(n > 0 ? n : 0));
    if (tdm_cmd) {
        std::snprintf(buf, sizeof(buf), " tdm %u %s", *tdm_cmd, tdm_name(*tdm_cmd));
        s += buf;
    }
    // handle_mgmt sets op, action and tone together, so a present op is enough to dereference the
    // other two. An entry made elsewhere must keep to that.
    if (op) {
        const char* opname = *op == port_api::op_ring   ? "ring"
                             : *op == port_api::op_tone ? "tone"
                                                        : "?";
        const char* act = *action == port_api::action_start  ? "start"
                          : *action == port_api::action_stop ? "stop"
                                                             : "?";
        std::snprintf(buf, sizeof(buf), " port-api op %u %s action %u %s", *op, opname, *action,
                      act);
        s += buf;
        // The tone byte is recorded for a ring command too but printed only for a tone, where it
        // selects something.
        if (*op == port_api::op_tone) {
            std::snprintf(buf, sizeof(buf), " tone %u %s", *tone, tone_word(*tone));
            s += buf;
        }
    }
    // A request that failed has no return code to show, since the client got a failed status and
    // no record back.
    if (request_failed) {
        s += " -> request failed";
    } else {
        std::snprintf(buf, sizeof(buf), " -> rc 0x%02X", return_code);
        s += buf;
    }
    return s;
}

namespace {

bool is_fxs(const port_config& c) {
    return c.kind == port_kind::fxs;
}

// The sixteen DTMF digits. The letters count in upper case only, so "a" is refused.
bool valid_digit(char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

}  // namespace

// ---------------------------------------------------------------------------

struct card::impl {
    // One open client connection. The acceptor creates it, serve() runs on its thread, and reap()
    // or card::stop() joins that thread after taking the object out of `conns`.
    struct connection {
        std::uint64_t id = 0;              // written before its thread starts
        int port = 0;                      // written before its thread starts
        int fd = -1;                       // fixed at creation; closed by its own thread at the end
        std::thread thread;                // joined by whoever removes it from `conns`
        bool finished = false;             // guarded by impl::mu
        bool closing = false;              // guarded by impl::mu: the card dropped it
        std::uint64_t last_record_ms = 0;  // its own thread only
    };

    // Every field is guarded by impl::mu (the ports live in `ports`).
    struct port {
        // Model.
        tone playing = tone::none;
        // The bell of an FXS port, set by a port-api ring command and cleared by a stop command or
        // by lifting the phone. An incoming call on an FXO port is `line`, not this.
        bool ringing = false;
        bool off_hook = false;
        line_state line = line_state::idle;
        bool far_end_talking = true;
        // Whether an FXO line's bell is in the sounding part of its cadence. It means something
        // only while `line` is ringing; line_abandon uses it to tell whether a stop event is still
        // owed.
        bool ring_phase_on = false;
        // The time, on the now() clock, at which clock_loop next flips ring_phase_on.
        std::uint64_t next_ring_toggle = 0;
        // Bit mask of the events:: kinds the client has switched on through TDM commands. emit()
        // drops an event whose kind is not in it; injected events bypass it.
        unsigned enabled = 0;
        std::uint8_t loopback_type = 0, loopback_mode = 0;
        std::uint32_t alarms = 0;
        // Signalling bits by channel number, present only for channels a client has set.
        std::map<std::uint32_t, std::uint8_t> rbs;
        op_stats stats;
        // Number of the last voice record made on this port. It is incremented before use, so the
        // first record carries 1, and all connections of the port draw from the one count.
        std::uint64_t voice_sequence = 0;
        bool voice_paused = false;
        // Records waiting for a receive, each exactly rxtx::size bytes because queue_record pads
        // or cuts them. They go out before any voice.
        std::deque<std::vector<unsigned char>> queue;
        std::condition_variable_any rx_cv;  // receives pending on this port
        // Threads now asleep on rx_cv, so that wake_receivers can skip a port nobody waits on.
        int rx_waiters = 0;
        // Device.
        device_availability wanted = device_availability::present;
        // What the acceptor really achieved for the port, which is absent when a socket could not
        // be made. set_device compares it with what was asked for.
        device_availability actual = device_availability::present;
        int connections = 0;
        // Logs.
        std::deque<command_entry> commands;
        // Every command ever logged on the port. It keeps growing when old entries leave
        // `commands`, so it may exceed the size of the deque.
        std::size_t command_total = 0;
        std::deque<transmit_entry> transmits;
        std::size_t transmit_total = 0;
        std::map<int, std::uint64_t> voice_seen;  // source port -> records (timeline only)
    };

    // An armed fault with its own countdown in f.times and the number of requests it has hit so
    // far.
    struct fault_slot {
        int id = 0;
        fault f;
        int hits = 0;
    };

    // What a handler needs to know of a matched fault, copied out because match_fault may erase
    // the slot in the same call.
    struct fault_hit {
        fault::effect what = fault::effect::return_code;
        std::uint8_t return_code = 0;
        int id = 0;
    };

    explicit impl(card_config c) : cfg(std::move(c)) {}

    // Const from construction on, so it is read with or without mu.
    const card_config cfg;
    std::string dir;             // set by start() before any thread runs
    bool made_dir = false;       // set by start() before any thread runs
    std::uint32_t card_id = 0;   // written by the constructor
    std::uint64_t start_ms = 0;  // set by start() before any thread runs

    mutable platform::mutex mu;
    // Waiters sleep on one of three condition variables, so that a change
    // wakes only threads that may care: `cv` for API waits (wait_until,
    // set_device), `clock_cv` for the ring cadence, each port's `rx_cv` for
    // receives pending on that port. Notifications go out only to waiters.
    mutable std::condition_variable_any cv;
    // Wakes clock_loop before its sleep runs out, when a line starts ringing or the card stops.
    // These are condition_variable_any because they wait on platform::mutex, not std::mutex.
    std::condition_variable_any clock_cv;
    mutable int cv_waiters GUARDED_BY(mu) = 0;
    // Counts model changes. wait_until notes it before testing its predicate and sleeps only if it
    // has not moved since, so a change in between is not slept through.
    std::uint64_t generation GUARDED_BY(mu) = 0;
    bool started GUARDED_BY(mu) = false;
    bool stopping GUARDED_BY(mu) = false;
    std::array<port, 4> ports GUARDED_BY(mu);
    // Held by pointer so that a connection keeps its address while the vector grows or is
    // compacted; serve() works on that raw address throughout.
    std::vector<std::unique_ptr<connection>> conns GUARDED_BY(mu);
    std::uint64_t next_conn_id GUARDED_BY(mu) = 1;
    std::vector<fault_slot> faults GUARDED_BY(mu);
    int next_fault_id GUARDED_BY(mu) = 1;
    std::uint64_t command_order GUARDED_BY(mu) = 0;
    std::uint64_t transmit_order GUARDED_BY(mu) = 0;
    // device_request numbers the availability changes asked for and device_applied the last one
    // the acceptor has carried out. A caller waits until the second reaches the number it was
    // given.
    std::uint64_t device_request GUARDED_BY(mu) = 0;
    std::uint64_t device_applied GUARDED_BY(mu) = 0;
    std::deque<std::string> lines GUARDED_BY(mu);

    // Acceptor thread only (and start()/stop() while it does not run).
    std::array<int, 4> listen_fd{-1, -1, -1, -1};
    // Sockets of ports in the refusing state: bound at the port's path but not accepted from, and
    // kept open for as long as the state lasts.
    std::array<int, 4> refuse_fd{-1, -1, -1, -1};
    // Written by start() before any thread runs, closed by stop() after every
    // thread has been joined.
    int wake[2] = {-1, -1};
    // Started by start(), joined by stop().
    std::thread acceptor, clock;

    // ---- helpers (REQUIRES(mu)) ---------------------------------------------

    std::uint64_t now() const { return sys::monotonic_ms() - start_ms; }

    // Call with mu held after a model change that an API wait may be looking for. The generation
    // moves even with nobody asleep, because a thread in wait_until may be between its test and
    // its wait.
    void bump() REQUIRES(mu) {
        ++generation;
        if (cv_waiters > 0) {
            cv.notify_all();
        }
    }

    // Wakes the receives pending on port p (-1: every port).
    void wake_receivers(int p) REQUIRES(mu) {
        for (int q = 0; q < 4; ++q) {
            port& P = ports[static_cast<std::size_t>(q)];
            if ((p == -1 || p == q) && P.rx_waiters > 0) {
                P.rx_cv.notify_all();
            }
        }
    }

    // Waits on `cv` until `deadline`, counted as one of its waiters.
    template <class T>
    std::cv_status api_wait(T deadline) const REQUIRES(mu) {
        ++cv_waiters;
        std::cv_status st = cv.wait_until(mu, deadline);
        --cv_waiters;
        return st;
    }

    // The format attribute counts the implicit `this` as argument 1, hence 2 for the format and 3
    // for the first value. Text beyond 599 characters is cut by vsnprintf.
    void log(const char* fmt, ...) REQUIRES(mu) __attribute__((format(printf, 2, 3))) {
        char text[600];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof(text), fmt, ap);
        va_end(ap);
        char line[700];
        std::uint64_t t = now();
        std::snprintf(line, sizeof(line), "[%6llu.%03llu] %s",
                      static_cast<unsigned long long>(t / 1000),
                      static_cast<unsigned long long>(t % 1000), text);
        lines.emplace_back(line);
        // Only the newest 2000 lines are kept; the callback below still sees each one.
        if (lines.size() > 2000) {
            lines.pop_front();
        }
        // The callback runs with mu held, on whichever thread logged. It must be quick and must
        // not call a card method that takes mu.
        if (cfg.log) {
            cfg.log(lines.back());
        }
    }

    // Appends a record for the port's receives and wakes them. Returns false, with the discard
    // counted, when the queue is at its limit; what is already queued is left alone. With a limit
    // of 10, the eleventh unread record is the one lost.
    bool queue_record(int p, std::vector<unsigned char> rec) REQUIRES(mu) {
        port& P = ports[static_cast<std::size_t>(p)];
        if (P.queue.size() >= cfg.event_queue_limit) {
            ++P.stats.rx_discarded_queue_full;
            log("IF%d record discarded: receive queue full (%zu)", p, P.queue.size());
            return false;
        }
        // Shorter records are filled with zeros and longer ones cut, so handle_receive can send
        // the front of the queue without looking at its size.
        rec.resize(rxtx::size, 0);
        P.queue.push_back(std::move(rec));
        wake_receivers(p);
        bump();
        return true;
    }

    // Writes the event in words into the caller's buffer and returns that same buffer, so the
    // result lives only as long as buf. It touches no card state.
    static const char* event_words(const event& e, char* buf, std::size_t n) {
        switch (e.type) {
            case event_type::dtmf:
                std::snprintf(buf, n, "DTMF '%c' %s", e.value,
                              e.dtmf_type == 1 ? "present" : "stop");
                break;
            case event_type::rxhook:
                std::snprintf(buf, n, "hook %s",
                              e.value == 1   ? "off-hook"
                              : e.value == 2 ? "on-hook"
                                             : "?");
                break;
            case event_type::ring:
                std::snprintf(buf, n, "ring %s",
                              e.value == 1   ? "present"
                              : e.value == 2 ? "stop"
                                             : "?");
                break;
            case event_type::ring_trip:
                std::snprintf(buf, n, "ring-trip %s", e.value == 1 ? "present" : "stop");
                break;
            default:
                std::snprintf(buf, n, "type %u value %u", e.type, e.value);
        }
        return buf;
    }

    // An event the equipment causes: delivered only while `kind` is enabled.
    void emit(int p, const event& e, unsigned kind) REQUIRES(mu) {
        char words[80];
        event_words(e, words, sizeof(words));
        if ((ports[static_cast<std::size_t>(p)].enabled & kind) == 0) {
            log("IF%d event %s not delivered: events disabled", p, words);
            // An event held back is still a change of the timeline, so waits are woken here. On
            // the other path queue_record does the waking.
            bump();
            return;
        }
        log("IF%d event %s queued", p, words);
        queue_record(p, make_event_record(e));
    }

    bool valid(int p) const { return p >= 0 && p < 4; }

    // ---- faults ----------------------------------------------------------------

    std::optional<fault_hit> match_fault(int p, std::uint32_t request,
                                         const unsigned char* mgmt_rec) REQUIRES(mu) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            const fault& f = it->f;
            if ((f.port != -1 && f.port != p) || f.request != request) {
                continue;
            }
            if (mgmt_rec != nullptr) {
                std::uint8_t code = mgmt_rec[mgmt::command];
                const unsigned char* d = mgmt_rec + mgmt::data;
                if (f.mgmt_code && *f.mgmt_code != code) {
                    continue;
                }
                // A condition on a TDM command or on a port-api byte also demands the matching
                // management code, because the same data bytes mean other things under another
                // command.
                if (f.tdm_cmd && (code != cmd::tdm_api || get_u32(d) != *f.tdm_cmd)) {
                    continue;
                }
                if (f.port_api_op && (code != cmd::port_api || d[port_api::op] != *f.port_api_op)) {
                    continue;
                }
                if (f.port_api_action &&
                    (code != cmd::port_api || d[port_api::action] != *f.port_api_action)) {
                    continue;
                }
            }
            // Copied before the slot can be erased below.
            fault_hit hit{f.what, f.return_code, it->id};
            ++it->hits;
            // A times of 2 goes to 1 on the first hit and to 0 on the second, which removes the
            // slot. A times of 0 or less is never counted down, so that fault stays until it is
            // removed.
            if (it->f.times > 0 && --it->f.times == 0) {
                faults.erase(it);
            }
            return hit;
        }
        return std::nullopt;
    }

    // ---- management --------------------------------------------------------------

    void write_if_config(int p, unsigned char* d) REQUIRES(mu) {
        const port_config& pc = cfg.ports[static_cast<std::size_t>(p)];
        std::memset(d, 0, if_config::size);
        // Settings left at their defaults are derived: an empty mode on an FXS port becomes
        // "Analog FXS", a negative interface number becomes the port's index, and a media sub-type
        // of 0 becomes 1 for FXS or 2 for FXO.
        std::string mode = pc.operational_mode.empty() ? std::string("Analog ") + kind_name(pc.kind)
                                                       : pc.operational_mode;
        std::memcpy(d + if_config::operational_mode, mode.data(),
                    std::min<std::size_t>(mode.size(), 128));
        put_u32(d + if_config::active_channels, pc.active_channels);
        d[if_config::media_type] = pc.media_type;
        put_u32(d + if_config::interface_number,
                static_cast<std::uint32_t>(pc.interface_number < 0 ? p : pc.interface_number));
        put_u32(d + if_config::media_sub_type,
                pc.media_sub_type != 0 ? pc.media_sub_type : (is_fxs(pc) ? 1u : 2u));
    }

    // Carries out one TDM command on the port and returns the code for the client. Commands either
    // switch an event kind on or off, or work the hook of an FXO port; a command for the other
    // kind of port changes nothing.
    std::uint8_t apply_tdm(int p, std::uint32_t c) REQUIRES(mu) {
        port& P = ports[static_cast<std::size_t>(p)];
        const bool fxs = is_fxs(cfg.ports[static_cast<std::size_t>(p)]);
        // Sets or clears one event kind, provided the port is of the kind the command is for.
        // Setting a kind already set is no error.
        auto toggle = [&](unsigned kind, bool on, bool for_fxs) -> std::uint8_t {
            if (fxs != for_fxs) {
                return rc::wrong_port_kind;
            }
            if (on) {
                P.enabled |= kind;
            } else {
                P.enabled &= ~kind;
            }
            return rc::ok;
        };
        switch (c) {
            case tdm::hook_on:
                return toggle(events::hook, true, true);
            case tdm::hook_off:
                return toggle(events::hook, false, true);
            case tdm::dtmf_on:
                return toggle(events::dtmf, true, true);
            case tdm::dtmf_off:
                return toggle(events::dtmf, false, true);
            case tdm::ring_trip_on:
                return toggle(events::ring_trip, true, true);
            case tdm::ring_trip_off:
                return toggle(events::ring_trip, false, true);
            case tdm::line_on:
                return toggle(events::line, true, false);
            case tdm::line_off:
                return toggle(events::line, false, false);
            case tdm::off_hook:
                if (fxs) {
                    return rc::wrong_port_kind;
                }
                // Going off-hook twice is accepted and changes nothing. Answering moves the line
                // out of ringing, which stops the cadence: clock_loop skips the line from then on
                // and sends no closing ring stop event.
                if (!P.off_hook) {
                    P.off_hook = true;
                    if (P.line == line_state::ringing) {
                        log("IF%d line answered", p);
                    } else if (P.line == line_state::idle) {
                        log("IF%d line seized", p);
                    }
                    if (P.line != line_state::disconnected) {
                        P.line = line_state::connected;
                    }
                }
                return rc::ok;
            case tdm::on_hook:
                if (fxs) {
                    return rc::wrong_port_kind;
                }
                // Going on-hook is also the way out of the disconnected state. While the port is
                // already on-hook nothing changes, so a ringing line goes on ringing.
                if (P.off_hook) {
                    P.off_hook = false;
                    P.line = line_state::idle;
                    log("IF%d line released", p);
                }
                return rc::ok;
            default:
                return rc::unknown_operation;
        }
    }

    // Starts or stops a tone or the bell. The action is checked before the operation, so an
    // unknown action is refused whatever it was meant for. Tones work on both kinds of port, the
    // bell on FXS only.
    std::uint8_t apply_port_api(int p, std::uint8_t op, std::uint8_t action, std::uint8_t t)
        REQUIRES(mu) {
        port& P = ports[static_cast<std::size_t>(p)];
        if (action != port_api::action_start && action != port_api::action_stop) {
            return rc::unknown_operation;
        }
        const bool start = action == port_api::action_start;
        if (op == port_api::op_tone) {
            // Keeps the casts below inside the tone values a client may name; tone::none cannot be
            // asked for as a tone.
            if (t < 1 || t > 4) {
                return rc::unknown_operation;
            }
            if (start) {
                P.playing = static_cast<tone>(t);
            } else if (P.playing == static_cast<tone>(t)) {
                P.playing = tone::none;
            }
            return rc::ok;
        }
        if (op == port_api::op_ring) {
            if (!is_fxs(cfg.ports[static_cast<std::size_t>(p)])) {
                return rc::wrong_port_kind;
            }
            P.ringing = start;
            return rc::ok;
        }
        return rc::unknown_operation;
    }

    // Carries out a management command in place: answers are written into the request record r,
    // which goes back to the client, and the caller stores the returned code in it. r must be a
    // full management record; handle_mgmt has checked its size.
    std::uint8_t apply_mgmt(int p, unsigned char* r, std::uint16_t data_len) REQUIRES(mu) {
        port& P = ports[static_cast<std::size_t>(p)];
        const port_config& pc = cfg.ports[static_cast<std::size_t>(p)];
        // Some answers start after a protocol-dependent offset within the data area, others at its
        // first byte. Which of the two applies is settled case by case below.
        const std::size_t off = protocol_data_offset(pc.protocol).value_or(0);
        unsigned char* d = r + mgmt::data;
        const bool digital = pc.front_end_type >= 1 && pc.front_end_type <= 3;
        switch (r[mgmt::command]) {
            case cmd::get_protocol:
                d[0] = static_cast<unsigned char>(pc.protocol);
                return rc::ok;
            case cmd::get_media_type:
                d[off] = pc.front_end_type;
                return rc::ok;
            case cmd::read_configuration:
                write_if_config(p, d + off);
                return rc::ok;
            case cmd::get_open_handles:
                // Includes the connection that is asking, so a client sees at least 1.
                put_u32(d, static_cast<std::uint32_t>(P.connections));
                return rc::ok;
            case cmd::tdm_api:
                if (data_len < tdm::size) {
                    return rc::short_data;
                }
                return apply_tdm(p, get_u32(d));
            case cmd::port_api:
                if (data_len < mgmt::data_size) {
                    return rc::short_data;
                }
                return apply_port_api(p, d[port_api::op], d[port_api::action], d[port_api::tone]);
            case cmd::read_alarms:
                if (!digital) {
                    return rc::wrong_port_kind;
                }
                put_u32(d + off, P.alarms);
                return rc::ok;
            case cmd::set_loopback:
                if (!digital) {
                    return rc::wrong_port_kind;
                }
                if (data_len < 2) {
                    return rc::short_data;
                }
                P.loopback_type = d[off];
                P.loopback_mode = d[off + 1];
                log("IF%d line loopback type %u mode %u (%s)", p, P.loopback_type, P.loopback_mode,
                    P.loopback_mode == 1 ? "active" : "inactive");
                return rc::ok;
            case cmd::read_stats: {
                const op_stats& s = P.stats;
                // The eight counters fill the first 32 of these 60 bytes and the other 28 stay
                // zero.
                std::memset(d + off, 0, 60);
                put_u32(d + off + 0, s.tx_dropped);
                put_u32(d + off + 4, s.tx_packets);
                put_u32(d + off + 8, s.tx_bytes);
                put_u32(d + off + 12, s.rx_packets);
                put_u32(d + off + 16, s.rx_bytes);
                put_u32(d + off + 20, s.rx_errors);
                put_u32(d + off + 24, s.rx_frame_errors);
                put_u32(d + off + 28, s.rx_discarded_queue_full);
                return rc::ok;
            }
            case cmd::flush_stats:
                // Clears the counters only. The voice sequence, the logs and their totals run on.
                P.stats = op_stats{};
                return rc::ok;
            case cmd::set_rbs:
                if (data_len < 8) {
                    return rc::short_data;
                }
                P.rbs[get_u32(d)] = d[4];
                return rc::ok;
            case cmd::get_rbs: {
                if (data_len < 8) {
                    return rc::short_data;
                }
                auto it = P.rbs.find(get_u32(d));
                // A channel never set reads as 0 here, the same as one set to 0. card::rbs_bits
                // tells the two apart.
                d[4] = it == P.rbs.end() ? 0 : it->second;
                return rc::ok;
            }
            default:
                return rc::unknown_command;
        }
    }

    // ---- requests ------------------------------------------------------------------

    struct reply {
        std::uint32_t status = 0;
        // Points into serve()'s own buffers, not at memory the reply owns, so it is good only
        // until the next request is read.
        const unsigned char* body = nullptr;
        std::size_t len = 0;
        // Close the connection without answering; the other fields are then not used.
        bool drop = false;
    };

    // The answer to a request that fails: status 1 and no body. The connection stays open for the
    // next request.
    reply fail_reply() { return reply{1, nullptr, 0, false}; }

    // Answers one management request: the sizes are checked, the request is logged as it came in,
    // then either a fault or the model decides the outcome. The lock is held throughout, so the
    // log order is the order in which commands took effect.
    reply handle_mgmt(connection* c, const wire::request_header& h, std::vector<unsigned char>& in)
        EXCLUDES(mu) {
        platform::mutex_lock lock(mu);
        const int p = c->port;
        // Must come before anything indexes `in`, which has only as many bytes as the client sent.
        // A request refused here gets no order number and no entry in the command log.
        if (h.in_len != mgmt::size || h.out_len != mgmt::size) {
            log("IF%d conn %llu: management request with wrong sizes (in %u, out %u; 2066 "
                "expected): failed",
                p, static_cast<unsigned long long>(c->id), h.in_len, h.out_len);
            bump();
            return fail_reply();
        }
        port& P = ports[static_cast<std::size_t>(p)];
        command_entry e;
        e.order = ++command_order;
        e.time_ms = now();
        e.port = p;
        e.connection = c->id;
        if (P.commands.size() >= cfg.command_log_limit && !P.commands.empty()) {
            e.bytes = std::move(P.commands.front().bytes);  // reuse the oldest entry's buffer
            P.commands.pop_front();
        }
        // Copied before the command is applied, because apply_mgmt writes its answer into the same
        // buffer. The log therefore shows the request and not the reply.
        e.bytes.assign(in.begin(), in.end());
        e.code = in[mgmt::command];
        e.data_len = get_u16(&in[mgmt::data_len]);
        const unsigned char* d = in.data() + mgmt::data;
        if (e.code == cmd::tdm_api) {
            e.tdm_cmd = get_u32(d);
        }
        if (e.code == cmd::port_api) {
            e.op = d[port_api::op];
            e.action = d[port_api::action];
            e.tone = d[port_api::tone];
        }
        auto hit = match_fault(p, control::management, in.data());
        reply r;
        if (hit && hit->what != fault::effect::return_code) {
            e.request_failed = true;
            r = hit->what == fault::effect::drop ? reply{0, nullptr, 0, true} : fail_reply();
        } else {
            // A fault with a return code takes the place of the command: the client reads that
            // code and the model stays as it was.
            std::uint8_t code = hit ? hit->return_code : apply_mgmt(p, in.data(), e.data_len);
            in[mgmt::return_code] = code;
            e.return_code = code;
            r = reply{0, in.data(), in.size(), false};
        }
        ++P.command_total;
        P.commands.push_back(std::move(e));
        // A reference into the deque, so it has to be logged before the trimming below, which with
        // a limit of 0 removes this very entry.
        const command_entry& le = P.commands.back();
        log("%s%s%s", le.text().c_str(), hit ? " [fault]" : "",
            hit && hit->what == fault::effect::drop ? " (connection dropped)" : "");
        if (P.commands.size() > cfg.command_log_limit) {
            P.commands.pop_front();  // a limit of 0 keeps nothing
        }
        bump();
        return r;
    }

    // Logs a record the client sends to the port and echoes it back as the reply. Voice made by
    // make_voice is recognised in it, which is what wait_for_voice later searches for.
    reply handle_transmit(connection* c, const wire::request_header& h,
                          std::vector<unsigned char>& in) EXCLUDES(mu) {
        const int p = c->port;
        std::optional<voice_info> v;
        if (h.in_len == rxtx::size) {
            // Decoded before the lock is taken, so that other threads need not wait for it. The
            // size test comes first because the decoder is given the buffer as received.
            v = decode_voice(in.data(), in.size());
        }
        platform::mutex_lock lock(mu);
        port& P = ports[static_cast<std::size_t>(p)];
        if (h.in_len != rxtx::size || h.out_len != rxtx::size) {
            log("IF%d conn %llu: transmit with wrong sizes (in %u, out %u; 8209 expected): failed",
                p, static_cast<unsigned long long>(c->id), h.in_len, h.out_len);
            ++P.stats.tx_dropped;
            bump();
            return fail_reply();
        }
        if (auto hit = match_fault(p, control::transmit, nullptr)) {
            log("IF%d transmit [fault]: %s", p,
                hit->what == fault::effect::drop ? "connection dropped" : "failed");
            ++P.stats.tx_dropped;
            bump();
            return hit->what == fault::effect::drop ? reply{0, nullptr, 0, true} : fail_reply();
        }
        transmit_entry e;
        e.order = ++transmit_order;
        e.time_ms = now();
        e.port = p;
        e.status = in[rxtx::status];
        e.voice = v;
        if (cfg.transmit_bytes_limit > 0) {
            // Only the newest transmit_bytes_limit records keep their bytes:
            // take the buffer of the one that now loses them.
            if (P.transmits.size() >= cfg.transmit_bytes_limit) {
                // With a bytes limit of 3 and five entries stored, index 2 gives up its buffer.
                // Entries 3 and 4 and the new one are then the three that still have bytes.
                e.bytes.swap(P.transmits[P.transmits.size() - cfg.transmit_bytes_limit].bytes);
            }
            e.bytes.assign(in.begin(), in.end());
        }
        ++P.stats.tx_packets;
        P.stats.tx_bytes += rxtx::size;
        ++P.transmit_total;
        // Voice is frequent, so only the 1st, 251st, 501st and so on from each source port are
        // logged, while a record that arrives changed is logged every time. Any other record is
        // logged in full view of its first 40 bytes.
        if (v) {
            std::uint64_t& seen = P.voice_seen[v->port];
            if (seen % 250 == 0) {
                log("IF%d <- voice from IF%d seq %llu%s (%llu so far)", p, v->port,
                    static_cast<unsigned long long>(v->sequence), v->intact ? "" : " CHANGED",
                    static_cast<unsigned long long>(seen + 1));
            } else if (!v->intact) {
                log("IF%d <- voice from IF%d seq %llu CHANGED", p, v->port,
                    static_cast<unsigned long long>(v->sequence));
            }
            ++seen;
        } else {
            log("IF%d <- record status %u (%s...)", p, e.status, hex_bytes(in.data(), 40).c_str());
        }
        P.transmits.push_back(std::move(e));
        if (P.transmits.size() > cfg.transmit_log_limit) {
            P.transmits.pop_front();
        }
        bump();
        return reply{0, in.data(), in.size(), false};
    }

    // Answers a receive, blocking until there is something to give: a queued record at once,
    // otherwise the next voice record when its time has come. It ends without a reply when the
    // card stops, the connection is being dropped or the client has gone.
    reply handle_receive(connection* c, const wire::request_header& h,
                         std::vector<unsigned char>& out) EXCLUDES(mu) {
        const int p = c->port;
        platform::mutex_lock lock(mu);
        port& P = ports[static_cast<std::size_t>(p)];
        if (h.out_len != rxtx::size) {
            log("IF%d conn %llu: receive with wrong size (out %u; 8209 expected): failed", p,
                static_cast<unsigned long long>(c->id), h.out_len);
            ++P.stats.rx_errors;
            bump();
            return fail_reply();
        }
        if (auto hit = match_fault(p, control::receive, nullptr)) {
            log("IF%d receive [fault]: %s", p,
                hit->what == fault::effect::drop ? "connection dropped" : "failed");
            bump();
            return hit->what == fault::effect::drop ? reply{0, nullptr, 0, true} : fail_reply();
        }
        const std::uint64_t interval = cfg.voice_interval_ms;
        std::uint64_t t = now();
        // Zero means this connection has not received yet. Its first voice record is then due one
        // interval from now rather than at once.
        if (c->last_record_ms == 0) {
            c->last_record_ms = t;
        }
        for (;;) {
            // Tested on every pass, since the wait below lets go of mu and stop() or
            // drop_all_connections() may have run meanwhile.
            if (stopping || c->closing) {
                return reply{0, nullptr, 0, true};
            }
            // Queued records are not paced and are given even while voice is paused.
            if (!P.queue.empty()) {
                out = std::move(P.queue.front());
                P.queue.pop_front();
                break;
            }
            t = now();
            // With an interval of 100 and the last record at 1000, a receive arriving at 1040
            // sleeps 50, then 10, and gets its record at 1100. The next is due 100 after the
            // record was given, so a slow client is not handed a backlog.
            const std::uint64_t due = c->last_record_ms + interval;
            if (!P.voice_paused && t >= due) {
                const bool fxs = is_fxs(cfg.ports[static_cast<std::size_t>(p)]);
                // After the far end has hung up, an off-hook FXO port gets this status record in
                // place of voice, one per interval, until the client goes on-hook. It takes no
                // voice sequence number.
                if (!fxs && P.off_hook && P.line == line_state::disconnected) {
                    out.assign(rxtx::size, 0);
                    out[rxtx::status] = rxtx::status_line_disconnected;
                    break;
                }
                // An FXS port carries speech while its phone is lifted, an FXO port while the line
                // is connected and the far end talks. Voice records go out in the other states
                // too, marked as not talking.
                const bool talking =
                    fxs ? P.off_hook : (P.line == line_state::connected && P.far_end_talking);
                const std::uint64_t seq = ++P.voice_sequence;
                ++P.stats.rx_packets;
                P.stats.rx_bytes += rxtx::size;
                c->last_record_ms = t;
                // The record is built without the lock because it is large and other ports need
                // not wait. The sequence number is claimed beforehand, so two receives on one port
                // cannot share one. mu is taken again since the guard releases it on return.
                mu.unlock();
                out.resize(rxtx::size);
                make_voice(out.data(), p, seq, card_id, talking);
                mu.lock();
                return reply{0, out.data(), out.size(), false};
            }
            // Never longer than 50 ms, because a client that disconnects does not signal rx_cv;
            // the timeout is when its socket is looked at. While paused there is no due time to
            // wait for.
            std::uint64_t wait = P.voice_paused ? 50 : std::min<std::uint64_t>(due - t, 50);
            ++P.rx_waiters;
            std::cv_status st = P.rx_cv.wait_for(mu, std::chrono::milliseconds(wait));
            --P.rx_waiters;
            if (st == std::cv_status::timeout && sys::peer_gone(c->fd)) {
                log("IF%d conn %llu: client gone during a receive", p,
                    static_cast<unsigned long long>(c->id));
                bump();
                return reply{0, nullptr, 0, true};
            }
        }
        // Only queued records and line status records come here. A voice record has returned
        // above, has done its own counting and does not call bump().
        ++P.stats.rx_packets;
        P.stats.rx_bytes += rxtx::size;
        c->last_record_ms = now();
        bump();
        return reply{0, out.data(), out.size(), false};
    }

    // Body of a connection's thread: read a header, read its body, let the handler for the code
    // answer, write the reply, and repeat. One request is handled at a time, so a blocked receive
    // holds up later requests on the same connection only.
    void serve(connection* c) EXCLUDES(mu) {
        std::vector<unsigned char> in;
        std::vector<unsigned char> out;
        in.reserve(rxtx::size);
        out.reserve(rxtx::size);
        const int p = c->port;
        const char* why = nullptr;
        for (;;) {
            unsigned char hb[wire::request_header_size];
            sys::io r = sys::read_exact(c->fd, hb, sizeof(hb));
            // The client closed between two requests, which is the normal end and leaves `why`
            // null, so no reason is logged.
            if (r == sys::io::closed) {
                break;
            }
            if (r == sys::io::error) {
                why = "client vanished mid-request";
                break;
            }
            auto h = wire::decode_request(hb);
            if (!h) {
                why = "malformed frame (length above 64 KiB)";
                break;
            }
            // The buffer becomes exactly as long as the client declared; decode_request has
            // refused lengths above its limit. Each handler checks this length before it reads
            // fields.
            in.resize(h->in_len);
            if (h->in_len > 0 && sys::read_exact(c->fd, in.data(), in.size()) != sys::io::ok) {
                why = "client vanished mid-request";
                break;
            }
            reply rep;
            switch (h->code) {
                case control::management:
                    rep = handle_mgmt(c, *h, in);
                    break;
                case control::transmit:
                    rep = handle_transmit(c, *h, in);
                    break;
                case control::receive:
                    rep = handle_receive(c, *h, out);
                    break;
                // An unknown code is answered with a failed status, not by hanging up; its body
                // has been read already, so the stream is still in step.
                default: {
                    platform::mutex_lock lock(mu);
                    log("IF%d conn %llu: unknown request code 0x%X: failed", p,
                        static_cast<unsigned long long>(c->id), h->code);
                    rep = fail_reply();
                }
            }
            if (rep.drop) {
                why = nullptr;
                break;
            }
            if (rep.len > h->out_len) {
                rep = fail_reply();  // never more than the caller asked for
            }
            unsigned char rb[wire::reply_header_size];
            wire::encode(wire::reply_header{rep.status, static_cast<std::uint32_t>(rep.len)}, rb);
            if (!sys::write_two(c->fd, rb, sizeof(rb), rep.body, rep.len)) {
                why = "client vanished before the reply";
                break;
            }
        }
        platform::mutex_lock lock(mu);
        // A connection the card itself cut also looks like a vanished client, so the reason is
        // logged only when neither a drop nor a stop is under way.
        if (why != nullptr && !c->closing && !stopping) {
            log("IF%d conn %llu: %s; connection closed", p, static_cast<unsigned long long>(c->id),
                why);
        }
        // `finished` is set and the descriptor closed under one hold of mu. stop() and
        // drop_all_connections() shut a descriptor down only while `finished` is false, so they
        // cannot hit a number that has since been given to another file.
        c->finished = true;
        --ports[static_cast<std::size_t>(p)].connections;
        log("IF%d conn %llu closed (%d open)", p, static_cast<unsigned long long>(c->id),
            ports[static_cast<std::size_t>(p)].connections);
        sys::close_fd(c->fd);
        bump();
    }

    // ---- acceptor ---------------------------------------------------------------

    void reap() EXCLUDES(mu) {
        std::vector<std::unique_ptr<connection>> done;
        {
            platform::mutex_lock lock(mu);
            for (auto& c : conns) {
                if (c->finished) {
                    done.push_back(std::move(c));
                }
            }
            // Moving a pointer out left a null in its place, and the nulls are what is removed
            // here.
            conns.erase(std::remove(conns.begin(), conns.end(), nullptr), conns.end());
        }
        for (auto& c : done) {
            c->thread.join();
        }
    }

    // With base "x", port 2 is served at <dir>/x_IF2. The directory must be set, which start()
    // does.
    std::string socket_path(int p) const {
        return dir + "/" + cfg.base + "_IF" + std::to_string(p);
    }

    // Brings the sockets in line with the availability asked for. Runs on the acceptor thread, the
    // only one that touches these descriptors while the card runs, so the socket work needs no
    // lock. Connections already open are not affected.
    void apply_devices() EXCLUDES(mu) {
        std::array<device_availability, 4> want;
        std::uint64_t req;
        {
            platform::mutex_lock lock(mu);
            if (device_request == device_applied) {
                return;
            }
            // Taken together with the wanted states. A request made after this point leaves
            // device_request ahead of req, and the next pass of the acceptor picks it up.
            req = device_request;
            for (int p = 0; p < 4; ++p) {
                want[static_cast<std::size_t>(p)] = ports[static_cast<std::size_t>(p)].wanted;
            }
        }
        std::array<device_availability, 4> got;
        for (std::size_t p = 0; p < 4; ++p) {
            const std::string path = socket_path(static_cast<int>(p));
            // Every port is closed and set up afresh, also one whose state stays the same. The old
            // socket file has to go before the path can be bound again.
            sys::close_fd(listen_fd[p]);
            sys::close_fd(refuse_fd[p]);
            listen_fd[p] = refuse_fd[p] = -1;
            sys::remove_file(path);
            got[p] = want[p];
            if (want[p] == device_availability::present) {
                listen_fd[p] = sys::listen_at(path, nullptr);
                if (listen_fd[p] < 0) {
                    // A failure to listen is recorded as absent, so set_device sees a state other
                    // than the one asked for and returns false.
                    got[p] = device_availability::absent;
                }
            } else if (want[p] == device_availability::refusing) {
                refuse_fd[p] = sys::bind_refusing(path);
                if (refuse_fd[p] < 0) {
                    got[p] = device_availability::absent;
                }
            }
        }
        platform::mutex_lock lock(mu);
        for (std::size_t p = 0; p < 4; ++p) {
            if (ports[p].actual != got[p]) {
                log("IF%zu device %s", p,
                    got[p] == device_availability::present  ? "present"
                    : got[p] == device_availability::absent ? "absent"
                                                            : "refusing connections");
            }
            ports[p].actual = got[p];
        }
        // Set only after all `actual` states are in place, because the threads waiting for this
        // number read them next.
        device_applied = req;
        bump();
    }

    // The acceptor thread: waits on the wake pipe and the listening sockets, carries out
    // availability changes, starts a thread for each new connection and joins the finished ones.
    // The descriptor list is rebuilt on each pass because apply_devices may have replaced any of
    // them.
    void accept_loop() EXCLUDES(mu) {
        for (;;) {
            int fds[5];
            int idx[5];
            int n = 0;
            // The wake pipe is always first, so a result of 0 below means it was poked and a
            // result above 0 is the place of a listening socket, which idx turns into a port
            // number.
            fds[n] = wake[0];
            idx[n++] = -1;
            for (int p = 0; p < 4; ++p) {
                if (listen_fd[static_cast<std::size_t>(p)] >= 0) {
                    fds[n] = listen_fd[static_cast<std::size_t>(p)];
                    idx[n++] = p;
                }
            }
            // Returns after 200 ms at the latest. Finished connections do not poke the pipe, so
            // this bounds how long their threads wait to be joined on a quiet card.
            int ready = sys::wait_readable(fds, n, 200);
            if (ready == 0) {
                sys::drain(wake[0]);
            }
            {
                platform::mutex_lock lock(mu);
                if (stopping) {
                    return;
                }
            }
            apply_devices();
            if (ready > 0) {
                const int p = idx[ready];
                int fd = sys::accept_from(listen_fd[static_cast<std::size_t>(p)]);
                if (fd >= 0) {
                    platform::mutex_lock lock(mu);
                    // Asked again because stop() may have begun since the check above. It has then
                    // already shut down the connections it knew of, and its join would wait on a
                    // new one that nobody told to end.
                    if (stopping) {
                        sys::close_fd(fd);
                        return;
                    }
                    auto c = std::make_unique<connection>();
                    c->id = next_conn_id++;
                    c->port = p;
                    c->fd = fd;
                    connection* raw = c.get();
                    ++ports[static_cast<std::size_t>(p)].connections;
                    log("IF%d conn %llu opened (%d open)", p,
                        static_cast<unsigned long long>(raw->id),
                        ports[static_cast<std::size_t>(p)].connections);
                    // Started with mu held. serve() needs mu to mark itself finished, so the
                    // connection is in `conns`, with its thread stored, before that can happen.
                    c->thread = std::thread([this, raw] { serve(raw); });
                    conns.push_back(std::move(c));
                    bump();
                }
            }
            reap();
        }
    }

    // ---- clock ----------------------------------------------------------------------

    void clock_loop() EXCLUDES(mu) {
        platform::mutex_lock lock(mu);
        while (!stopping) {
            const std::uint64_t t = now();
            // The longest sleep when nothing rings. With 2000 on and 4000 off, a call ringing at 0
            // gets its stop event at 2000 and its next ring at 6000, with idle wakes about every
            // second between.
            std::uint64_t next = t + 1000;
            for (int p = 0; p < 4; ++p) {
                port& P = ports[static_cast<std::size_t>(p)];
                if (P.line != line_state::ringing) {
                    continue;
                }
                if (t >= P.next_ring_toggle) {
                    if (P.ring_phase_on) {
                        P.ring_phase_on = false;
                        // Counted from the moment the flip is made, so a late wake shifts the
                        // cadence but does not shorten a phase.
                        P.next_ring_toggle = t + cfg.ring_off_ms;
                        emit(p, event{event_type::ring, 2}, events::line);
                    } else {
                        P.ring_phase_on = true;
                        P.next_ring_toggle = t + cfg.ring_on_ms;
                        emit(p, event{event_type::ring, 1}, events::line);
                    }
                }
                next = std::min(next, P.next_ring_toggle);
            }
            // At least 1 ms, so that a phase of length zero does not make the loop spin. line_ring
            // and stop() notify clock_cv to cut the sleep short.
            clock_cv.wait_for(mu, std::chrono::milliseconds(next > t ? next - t : 1));
        }
    }

    // ---- equipment helpers ------------------------------------------------------------

    bool send_digits(int p, std::string_view digits, bool fxs) EXCLUDES(mu) {
        // All digits are checked before the first is sent, so a text with a bad character in it
        // sends nothing.
        for (char ch : digits) {
            if (!valid_digit(ch)) {
                return false;
            }
        }
        for (char ch : digits) {
            {
                platform::mutex_lock lock(mu);
                port& P = ports[static_cast<std::size_t>(p)];
                // Checked again for each digit, because the hook or the line can change during the
                // sleeps, which are made without the lock.
                bool ok = fxs ? P.off_hook : P.line == line_state::connected;
                if (stopping || !ok) {
                    return false;
                }
                event e{event_type::dtmf, static_cast<std::uint8_t>(ch), 1, 0, 1};
                emit(p, e, fxs ? events::dtmf : events::line);
            }
            std::this_thread::sleep_for(milliseconds(cfg.dtmf_on_ms));
            {
                platform::mutex_lock lock(mu);
                if (stopping) {
                    return false;
                }
                // The stop event is sent even if the phone went on-hook during the tone, so a
                // digit once begun is ended unless the card is stopping.
                event e{event_type::dtmf, static_cast<std::uint8_t>(ch), 1, 0, 2};
                emit(p, e, fxs ? events::dtmf : events::line);
            }
            std::this_thread::sleep_for(milliseconds(cfg.dtmf_off_ms));
        }
        return true;
    }
};

// ---------------------------------------------------------------------------

card::card(card_config config) : impl_(std::make_unique<impl>(std::move(config))) {
    // Goes into every voice record this card makes, so wait_for_voice can tell its own voice from
    // another card's.
    impl_->card_id = sys::random_u32();
    platform::mutex_lock lock(impl_->mu);
    for (std::size_t p = 0; p < 4; ++p) {
        impl_->ports[p].alarms = impl_->cfg.ports[p].alarms;
    }
}

card::~card() {
    stop();
}

// Makes the directory, the four sockets and the wake pipe, then starts the acceptor and clock
// threads. `started` is set first and not taken back, so a card is started once at most, even when
// the attempt fails.
bool card::start(std::string* error) {
    impl& m = *impl_;
    {
        platform::mutex_lock lock(m.mu);
        if (m.started) {
            if (error) {
                *error = "already started";
            }
            return false;
        }
        m.started = true;
    }
    // The zero of now() and of all log times; it has to be set before the first log line and
    // before any thread reads it.
    m.start_ms = sys::monotonic_ms();
    if (m.cfg.dir.empty()) {
        m.dir = sys::make_temp_dir();
        if (m.dir.empty()) {
            if (error) {
                *error = "cannot make a temporary directory";
            }
            return false;
        }
        m.made_dir = true;
    } else {
        m.dir = m.cfg.dir;
        if (!sys::make_private_dir(m.dir, error)) {
            return false;
        }
    }
    for (std::size_t p = 0; p < 4; ++p) {
        m.listen_fd[p] = sys::listen_at(m.socket_path(static_cast<int>(p)), error);
        if (m.listen_fd[p] < 0) {
            // Undoes the ports before this one: when port 2 fails, 0 and 1 are closed and their
            // files removed, and then the directory, if it was made here.
            for (std::size_t q = 0; q < p; ++q) {
                sys::close_fd(m.listen_fd[q]);
                m.listen_fd[q] = -1;
                sys::remove_file(m.socket_path(static_cast<int>(q)));
            }
            if (m.made_dir) {
                sys::remove_dir(m.dir);
            }
            return false;
        }
    }
    if (!sys::make_pipe(m.wake)) {
        if (error) {
            *error = "cannot make a pipe";
        }
        return false;
    }
    {
        platform::mutex_lock lock(m.mu);
        m.log("card %08X serving %s/%s_IF0..3: %s %s %s %s", m.card_id, m.dir.c_str(),
              m.cfg.base.c_str(), kind_name(m.cfg.ports[0].kind), kind_name(m.cfg.ports[1].kind),
              kind_name(m.cfg.ports[2].kind), kind_name(m.cfg.ports[3].kind));
    }
    m.acceptor = std::thread([&m] { m.accept_loop(); });
    m.clock = std::thread([&m] { m.clock_loop(); });
    return true;
}

// Ends the card in a fixed order: flag and wake everyone, join the acceptor so that no connection
// can be added, join the clock, join the connections, and only then close the descriptors those
// threads used. A card not started or already stopping returns at once.
void card::stop() {
    impl& m = *impl_;
    {
        platform::mutex_lock lock(m.mu);
        if (!m.started || m.stopping) {
            return;
        }
        m.stopping = true;
        for (auto& c : m.conns) {
            if (!c->finished) {
                // Set together with the shutdown, which ends a read blocked on the socket. A
                // receive asleep on rx_cv does not look at its socket until it wakes, hence
                // wake_receivers below.
                c->closing = true;
                sys::shutdown_fd(c->fd);
            }
        }
        m.wake_receivers(-1);
        m.clock_cv.notify_all();
        m.bump();
    }
    if (m.acceptor.joinable()) {
        sys::poke(m.wake[1]);
        m.acceptor.join();
    }
    if (m.clock.joinable()) {
        m.clock.join();
    }
    std::vector<std::unique_ptr<impl::connection>> all;
    {
        platform::mutex_lock lock(m.mu);
        // Moved out so that the joins run without mu, which every connection thread needs in order
        // to finish.
        all.swap(m.conns);
    }
    for (auto& c : all) {
        c->thread.join();
    }
    for (std::size_t p = 0; p < 4; ++p) {
        sys::close_fd(m.listen_fd[p]);
        sys::close_fd(m.refuse_fd[p]);
        m.listen_fd[p] = m.refuse_fd[p] = -1;
        // The directory is still empty when start() failed before choosing one; there are then no
        // socket paths to remove.
        if (!m.dir.empty()) {
            sys::remove_file(m.socket_path(static_cast<int>(p)));
        }
    }
    sys::close_fd(m.wake[0]);
    sys::close_fd(m.wake[1]);
    m.wake[0] = m.wake[1] = -1;
    if (m.made_dir) {
        sys::remove_dir(m.dir);
    }
    platform::mutex_lock lock(m.mu);
    m.log("card stopped");
}

// Empty until start() has run. The reference is into the card and lasts as long as it does.
const std::string& card::dir() const {
    return impl_->dir;
}
std::string card::base() const {
    return impl_->cfg.base;
}
// The Windows form of the device name: with base "x", port 2 is \\.\x_IF2. The socket behind it is
// at socket_path().
std::string card::device_path(int port) const {
    return "\\\\.\\" + impl_->cfg.base + "_IF" + std::to_string(port);
}
std::string card::socket_path(int port) const {
    return impl_->socket_path(port);
}
// Changes the environment of the whole process, which is not safe while other threads read it.
// Call it after start(), since before that the directory is empty.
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
    impl& m = *impl_;
    if (!m.valid(port) || !is_fxs(m.cfg.ports[static_cast<std::size_t>(port)])) {
        return false;
    }
    platform::mutex_lock lock(m.mu);
    auto& P = m.ports[static_cast<std::size_t>(port)];
    if (P.off_hook) {
        return false;
    }
    m.log("IF%d phone lifted%s", port, P.ringing ? " while ringing" : "");
    if (P.ringing) {
        P.ringing = false;
        m.emit(port, event{event_type::ring_trip, 1}, events::ring_trip);
    }
    P.off_hook = true;
    m.emit(port, event{event_type::rxhook, 1}, events::hook);
    m.bump();
    return true;
}

// Hangs the phone up and reports on-hook. A bell that lifting the phone stopped does not start
// again.
bool card::replace(int port) {
    impl& m = *impl_;
    if (!m.valid(port) || !is_fxs(m.cfg.ports[static_cast<std::size_t>(port)])) {
        return false;
    }
    platform::mutex_lock lock(m.mu);
    auto& P = m.ports[static_cast<std::size_t>(port)];
    if (!P.off_hook) {
        return false;
    }
    m.log("IF%d phone replaced", port);
    P.off_hook = false;
    m.emit(port, event{event_type::rxhook, 2}, events::hook);
    m.bump();
    return true;
}

// Dials from the phone and returns when the last digit is over. The dialling is logged before
// anything is checked, so the timeline shows it even when the phone is on-hook and nothing is
// sent.
bool card::dial(int port, std::string_view digits) {
    impl& m = *impl_;
    if (!m.valid(port) || !is_fxs(m.cfg.ports[static_cast<std::size_t>(port)])) {
        return false;
    }
    {
        platform::mutex_lock lock(m.mu);
        m.log("IF%d phone dials %.*s", port, static_cast<int>(digits.size()), digits.data());
    }
    return m.send_digits(port, digits, true);
}

// Starts an incoming call on an idle FXO line. The first ring event is sent here and clock_loop
// does the rest of the cadence, so it must be woken: it may be asleep for up to a second with
// nothing ringing.
bool card::line_ring(int port) {
    impl& m = *impl_;
    if (!m.valid(port) || is_fxs(m.cfg.ports[static_cast<std::size_t>(port)])) {
        return false;
    }
    platform::mutex_lock lock(m.mu);
    auto& P = m.ports[static_cast<std::size_t>(port)];
    if (P.line != line_state::idle || P.off_hook) {
        return false;
    }
    m.log("IF%d line: incoming call rings", port);
    P.line = line_state::ringing;
    P.ring_phase_on = true;
    P.next_ring_toggle = m.now() + m.cfg.ring_on_ms;
    m.emit(port, event{event_type::ring, 1}, events::line);
    m.clock_cv.notify_all();
    m.bump();
    return true;
}

bool card::line_abandon(int port) {
    impl& m = *impl_;
    if (!m.valid(port) || is_fxs(m.cfg.ports[static_cast<std::size_t>(port)])) {
        return false;
    }
    platform::mutex_lock lock(m.mu);
    auto& P = m.ports[static_cast<std::size_t>(port)];
    if (P.line != line_state::ringing) {
        return false;
    }
    m.log("IF%d line: caller abandons", port);
    // A stop event is due only in the sounding phase; in the silent one clock_loop has sent it
    // already.
    if (P.ring_phase_on) {
        m.emit(port, event{event_type::ring, 2}, events::line);
    }
    P.ring_phase_on = false;
    P.line = line_state::idle;
    m.bump();
    return true;
}

// The far end hangs up. A connected line becomes disconnected and stays so until the client goes
// on-hook; a line still ringing is treated as an abandoned call.
bool card::line_hang_up(int port) {
    impl& m = *impl_;
    if (!m.valid(port) || is_fxs(m.cfg.ports[static_cast<std::size_t>(port)])) {
        return false;
    }
    {
        platform::mutex_lock lock(m.mu);
        auto& P = m.ports[static_cast<std::size_t>(port)];
        if (P.line == line_state::connected) {
            m.log("IF%d line: far end hangs up", port);
            P.line = line_state::disconnected;
            m.bump();
            return true;
        }
        if (P.line != line_state::ringing) {
            return false;
        }
    }
    // Called after the block has released mu, because line_abandon takes it itself and checks the
    // state again. If the call was answered in between, the result is false.
    return line_abandon(port);
}

// Only sets what the voice of a connected line will hold. It can be set in any line state and is
// kept from one call to the next.
bool card::line_talk(int port, bool talking) {
    impl& m = *impl_;
    if (!m.valid(port) || is_fxs(m.cfg.ports[static_cast<std::size_t>(port)])) {
        return false;
    }
    platform::mutex_lock lock(m.mu);
    m.ports[static_cast<std::size_t>(port)].far_end_talking = talking;
    m.log("IF%d line: far end %s", port, talking ? "talks" : "falls silent");
    m.bump();
    return true;
}

bool card::line_dial(int port, std::string_view digits) {
    impl& m = *impl_;
    if (!m.valid(port) || is_fxs(m.cfg.ports[static_cast<std::size_t>(port)])) {
        return false;
    }
    {
        platform::mutex_lock lock(m.mu);
        m.log("IF%d line: far end dials %.*s", port, static_cast<int>(digits.size()),
              digits.data());
    }
    return m.send_digits(port, digits, false);
}

// ---- injection ---------------------------------------------------------------

bool card::inject_record(int port, std::vector<unsigned char> record) {
    impl& m = *impl_;
    if (!m.valid(port)) {
        return false;
    }
    platform::mutex_lock lock(m.mu);
    // Resized before the log line, which reads the first 40 bytes.
    record.resize(rxtx::size, 0);
    m.log("IF%d inject record status %u (%s...)", port, record[0],
          hex_bytes(record.data(), 40).c_str());
    return m.queue_record(port, std::move(record));
}

// Queues an event without looking at the enabled mask or changing the model: an injected off-hook
// event leaves off_hook() as it was.
bool card::inject_event(int port, const event& e) {
    impl& m = *impl_;
    if (!m.valid(port)) {
        return false;
    }
    platform::mutex_lock lock(m.mu);
    char words[80];
    m.log("IF%d inject event %s", port, impl::event_words(e, words, sizeof(words)));
    return m.queue_record(port, make_event_record(e));
}

bool card::flood_events(int port, const event& e, int count) {
    impl& m = *impl_;
    if (!m.valid(port) || count < 0) {
        return false;
    }
    // Held for the whole flood, so no receive can take a record meanwhile. With a limit of 10 and
    // an empty queue, 12 events leave 10 queued and 2 discarded, and the result is false.
    platform::mutex_lock lock(m.mu);
    char words[80];
    m.log("IF%d flood of %d events %s", port, count, impl::event_words(e, words, sizeof(words)));
    bool all = true;
    auto rec = make_event_record(e);
    for (int i = 0; i < count; ++i) {
        // The call stands on the left of && so that it is made for every event, also after one was
        // discarded.
        all = m.queue_record(port, rec) && all;
    }
    return all;
}

// While paused, a receive gives only queued records; the line-disconnected status is held back
// along with the voice. Sleeping receives are woken so that they work out their wait anew.
bool card::set_voice_paused(int port, bool paused) {
    impl& m = *impl_;
    if (!m.valid(port)) {
        return false;
    }
    platform::mutex_lock lock(m.mu);
    m.ports[static_cast<std::size_t>(port)].voice_paused = paused;
    m.log("IF%d voice %s", port, paused ? "paused" : "resumed");
    m.wake_receivers(port);
    m.bump();
    return true;
}

// Accepted on any port, but a client can read the flags back only where apply_mgmt finds a digital
// front end.
bool card::set_alarms(int port, std::uint32_t flags) {
    impl& m = *impl_;
    if (!m.valid(port)) {
        return false;
    }
    platform::mutex_lock lock(m.mu);
    m.ports[static_cast<std::size_t>(port)].alarms = flags;
    m.log("IF%d alarms 0x%X", port, flags);
    m.bump();
    return true;
}

// ---- faults -------------------------------------------------------------------

int card::add_fault(const fault& f) {
    impl& m = *impl_;
    platform::mutex_lock lock(m.mu);
    int id = m.next_fault_id++;
    m.faults.push_back(impl::fault_slot{id, f, 0});
    // Indexed by the value of fault::effect, so the texts must stay in the order of that enum.
    static const char* effects[] = {"return code", "request fails", "connection dropped"};
    m.log("fault %d armed: port %d request 0x%X%s%s: %s 0x%02X, %d times", id, f.port, f.request,
          f.mgmt_code ? " mgmt " : "", f.mgmt_code ? std::to_string(*f.mgmt_code).c_str() : "",
          effects[static_cast<int>(f.what)], f.return_code, f.times);
    return id;
}

void card::remove_fault(int id) {
    impl& m = *impl_;
    platform::mutex_lock lock(m.mu);
    m.faults.erase(std::remove_if(m.faults.begin(), m.faults.end(),
                                  [id](const impl::fault_slot& s) { return s.id == id; }),
                   m.faults.end());
}

void card::clear_faults() {
    impl& m = *impl_;
    platform::mutex_lock lock(m.mu);
    m.faults.clear();
    m.log("faults cleared");
}

int card::fault_hits(int id) const {
    impl& m = *impl_;
    platform::mutex_lock lock(m.mu);
    for (const auto& s : m.faults) {
        if (s.id == id) {
            return s.hits;
        }
    }
    return -1;  // gone (used up or removed)
}

// Asks the acceptor to change a port's availability and waits up to 5 seconds for it. True only if
// the port really reached the state; false also when the card is not running. Open connections
// stay open.
bool card::set_device(int port, device_availability a) {
    impl& m = *impl_;
    if (!m.valid(port)) {
        return false;
    }
    std::uint64_t req;
    {
        platform::mutex_lock lock(m.mu);
        if (!m.started || m.stopping) {
            return false;
        }
        m.ports[static_cast<std::size_t>(port)].wanted = a;
        req = ++m.device_request;
    }
    sys::poke(m.wake[1]);
    platform::mutex_lock lock(m.mu);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The test is "at least req", since one pass of the acceptor may cover several requests at
    // once. Stopping ends the wait because the acceptor will apply nothing more.
    while (m.device_applied < req && !m.stopping) {
        if (m.api_wait(deadline) == std::cv_status::timeout) {
            break;
        }
    }
    return m.ports[static_cast<std::size_t>(port)].actual == a;
}

// Cuts every open connection and, if asked, makes all four devices absent. Returns when that is
// done or its time limits have passed, so a caller that must be certain checks connections().
void card::drop_all_connections(bool devices_gone) {
    impl& m = *impl_;
    std::uint64_t req = 0;
    {
        platform::mutex_lock lock(m.mu);
        if (!m.started || m.stopping) {
            return;
        }
        m.log("the driver goes away: every connection dropped%s",
              devices_gone ? ", devices gone" : "");
        for (auto& c : m.conns) {
            if (!c->finished) {
                c->closing = true;
                sys::shutdown_fd(c->fd);
            }
        }
        if (devices_gone) {
            for (auto& P : m.ports) {
                P.wanted = device_availability::absent;
            }
            req = ++m.device_request;
        }
        // Receives asleep on their port must wake to see `closing`; the shutdown of the socket
        // alone would be noticed only at their next timeout.
        m.wake_receivers(-1);
        m.bump();
    }
    if (devices_gone) {
        sys::poke(m.wake[1]);
        platform::mutex_lock lock(m.mu);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (m.device_applied < req && !m.stopping) {
            if (m.api_wait(deadline) == std::cv_status::timeout) {
                break;
            }
        }
    }
    // Wait until the dropped connections are really gone.
    wait_until(
        [this] {
            for (int p = 0; p < 4; ++p) {
                if (connections(p) != 0) {
                    return false;
                }
            }
            return true;
        },
        milliseconds(2000));
}

// ---- state ----------------------------------------------------------------------

port_state card::state(int port) const {
    impl& m = *impl_;
    port_state s;
    if (!m.valid(port)) {
        return s;
    }
    platform::mutex_lock lock(m.mu);
    const auto& P = m.ports[static_cast<std::size_t>(port)];
    s.kind = m.cfg.ports[static_cast<std::size_t>(port)].kind;
    s.playing = P.playing;
    s.ringing = P.ringing;
    s.off_hook = P.off_hook;
    s.line = P.line;
    s.far_end_talking = P.far_end_talking;
    s.events_enabled = P.enabled;
    s.loopback_type = P.loopback_type;
    s.loopback_mode = P.loopback_mode;
    s.alarms = P.alarms;
    s.connections = P.connections;
    s.device_open = P.actual == device_availability::present;
    s.voice_paused = P.voice_paused;
    s.voice_sequence = P.voice_sequence;
    s.pending_records = P.queue.size();
    s.stats = P.stats;
    return s;
}

tone card::playing(int port) const {
    return state(port).playing;
}
bool card::ringing(int port) const {
    return state(port).ringing;
}
bool card::off_hook(int port) const {
    return state(port).off_hook;
}
line_state card::line(int port) const {
    return state(port).line;
}
unsigned card::events_enabled(int port) const {
    return state(port).events_enabled;
}
int card::connections(int port) const {
    return state(port).connections;
}

// Empty when no client has set the channel, unlike the management command, which answers 0.
std::optional<std::uint8_t> card::rbs_bits(int port, std::uint32_t channel) const {
    impl& m = *impl_;
    if (!m.valid(port)) {
        return std::nullopt;
    }
    platform::mutex_lock lock(m.mu);
    const auto& rbs = m.ports[static_cast<std::size_t>(port)].rbs;
    auto it = rbs.find(channel);
    if (it == rbs.end()) {
        return std::nullopt;
    }
    return it->second;
}

// ---- logs --------------------------------------------------------------------------

std::vector<command_entry> card::commands(int port) const {
    impl& m = *impl_;
    if (!m.valid(port)) {
        return {};
    }
    platform::mutex_lock lock(m.mu);
    const auto& q = m.ports[static_cast<std::size_t>(port)].commands;
    return std::vector<command_entry>(q.begin(), q.end());
}

// Each port is copied under its own lock, so this is not one snapshot: a command arriving
// meanwhile may be in or out. Order numbers are drawn card-wide, which makes the sort the true
// sequence across ports.
std::vector<command_entry> card::all_commands() const {
    std::vector<command_entry> all;
    for (int p = 0; p < 4; ++p) {
        auto c = commands(p);
        all.insert(all.end(), c.begin(), c.end());
    }
    std::sort(all.begin(), all.end(),
              [](const command_entry& a, const command_entry& b) { return a.order < b.order; });
    return all;
}

std::size_t card::command_count(int port) const {
    impl& m = *impl_;
    if (!m.valid(port)) {
        return 0;
    }
    platform::mutex_lock lock(m.mu);
    return m.ports[static_cast<std::size_t>(port)].command_total;
}

std::vector<transmit_entry> card::transmits(int port) const {
    impl& m = *impl_;
    if (!m.valid(port)) {
        return {};
    }
    platform::mutex_lock lock(m.mu);
    const auto& q = m.ports[static_cast<std::size_t>(port)].transmits;
    return std::vector<transmit_entry>(q.begin(), q.end());
}

std::size_t card::transmit_count(int port) const {
    impl& m = *impl_;
    if (!m.valid(port)) {
        return 0;
    }
    platform::mutex_lock lock(m.mu);
    return m.ports[static_cast<std::size_t>(port)].transmit_total;
}

std::vector<std::string> card::log_lines() const {
    impl& m = *impl_;
    platform::mutex_lock lock(m.mu);
    return std::vector<std::string>(m.lines.begin(), m.lines.end());
}

// Take this before an action and pass it as `after` to wait_for_command, so that only commands
// logged later can match.
std::uint64_t card::last_command_order() const {
    impl& m = *impl_;
    platform::mutex_lock lock(m.mu);
    return m.command_order;
}

std::uint64_t card::last_transmit_order() const {
    impl& m = *impl_;
    platform::mutex_lock lock(m.mu);
    return m.transmit_order;
}

// ---- waiting --------------------------------------------------------------------------

bool card::wait_until(const std::function<bool()>& pred, milliseconds timeout) const {
    impl& m = *impl_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::uint64_t g;
        {
            platform::mutex_lock lock(m.mu);
            // Read before pred runs. If the model changes during the test, the numbers differ
            // below and pred is tried again at once.
            g = m.generation;
        }
        if (pred()) {
            return true;
        }
        const auto t = std::chrono::steady_clock::now();
        if (t >= deadline) {
            return false;
        }
        platform::mutex_lock lock(m.mu);
        if (m.generation == g) {
            // Sleeps 10 ms at most, so a predicate on something that does not call bump(), such as
            // the voice sequence, is still seen to come true.
            m.api_wait(std::min(deadline, t + milliseconds(10)));
        }
    }
}

bool card::wait_for_tone(int port, tone t, milliseconds timeout) const {
    return wait_until([&] { return playing(port) == t; }, timeout);
}
bool card::wait_for_ringing(int port, bool r, milliseconds timeout) const {
    return wait_until([&] { return ringing(port) == r; }, timeout);
}
bool card::wait_for_hook(int port, bool off, milliseconds timeout) const {
    return wait_until([&] { return off_hook(port) == off; }, timeout);
}
bool card::wait_for_line(int port, line_state s, milliseconds timeout) const {
    return wait_until([&] { return line(port) == s; }, timeout);
}
bool card::wait_for_events_enabled(int port, unsigned mask, milliseconds timeout) const {
    return wait_until(
        [&] {
            unsigned e = events_enabled(port);
            // A mask of 0 waits for no events enabled at all; any other waits for all its bits and
            // ignores the rest.
            return mask == 0 ? e == 0 : (e & mask) == mask;
        },
        timeout);
}
bool card::wait_for_connections(int port, int count, milliseconds timeout) const {
    return wait_until([&] { return connections(port) == count; }, timeout);
}
bool card::wait_for_command_count(int port, std::size_t count, milliseconds timeout) const {
    return wait_until([&] { return command_count(port) >= count; }, timeout);
}

// Waits for the earliest command after `after` that matches, on one port or, with -1, on any. It
// searches only what the log still holds. match runs with mu held, so it must not call card
// methods that lock.
std::optional<command_entry> card::wait_for_command(
    int port, const std::function<bool(const command_entry&)>& match, milliseconds timeout,
    std::uint64_t after) const {
    std::optional<command_entry> found;
    wait_until(
        [&] {
            impl& m = *impl_;
            platform::mutex_lock lock(m.mu);
            for (int p = 0; p < 4; ++p) {
                if (port != -1 && p != port) {
                    continue;
                }
                for (const auto& e : m.ports[static_cast<std::size_t>(p)].commands) {
                    if (e.order > after && match(e) && (!found || e.order < found->order)) {
                        found = e;
                        // Order numbers rise within a port's log, so its first match is its
                        // lowest; the comparison above then picks the lowest across ports.
                        break;
                    }
                }
            }
            return found.has_value();
        },
        timeout);
    return found;
}

// Waits until port `to` has been sent `count` voice records from port `from`, unaltered and in
// rising sequence. Gaps are allowed: 3, 5, 9 is good, 3, 5, 5 is not. Each test counts afresh over
// the transmits still in the log.
bool card::wait_for_voice(int from, int to, std::size_t count, milliseconds timeout,
                          std::uint64_t after) const {
    bool broken = false;
    bool ok = wait_until(
        [&] {
            impl& m = *impl_;
            if (!m.valid(to)) {
                // Returning true here ends the wait early, because a repeat or a changed record
                // cannot be made good by waiting; `broken` turns the result into false.
                return broken = true;
            }
            platform::mutex_lock lock(m.mu);
            std::size_t good = 0;
            // Sequences start at 1, so 0 lets any first record pass.
            std::uint64_t last = 0;
            for (const auto& e : m.ports[static_cast<std::size_t>(to)].transmits) {
                if (e.order <= after || !e.voice || e.voice->port != from ||
                    e.voice->card_id != m.card_id) {
                    continue;
                }
                if (!e.voice->intact || e.voice->sequence <= last) {
                    return broken = true;
                }
                last = e.voice->sequence;
                if (++good >= count) {
                    return true;
                }
            }
            return false;
        },
        timeout);
    return ok && !broken;
}

// This and the next three make predicates for wait_for_command. They capture by value, so they may
// be kept after the call.
std::function<bool(const command_entry&)> card::is_mgmt(std::uint8_t code) {
    return [code](const command_entry& e) { return e.code == code; };
}
std::function<bool(const command_entry&)> card::is_tdm(std::uint32_t c) {
    return [c](const command_entry& e) { return e.tdm_cmd && *e.tdm_cmd == c; };
}
std::function<bool(const command_entry&)> card::is_tone(tone t, bool start) {
    return [t, start](const command_entry& e) {
        // action and tone are dereferenced without a check because handle_mgmt fills them whenever
        // it fills op.
        return e.op && *e.op == port_api::op_tone && *e.tone == static_cast<std::uint8_t>(t) &&
               *e.action == (start ? port_api::action_start : port_api::action_stop);
    };
}
std::function<bool(const command_entry&)> card::is_ring(bool start) {
    return [start](const command_entry& e) {
        return e.op && *e.op == port_api::op_ring &&
               *e.action == (start ? port_api::action_start : port_api::action_stop);
    };
}

}  // namespace sim
