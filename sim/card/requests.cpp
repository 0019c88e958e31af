// The card model's answers to the program's requests: management commands
// (what each command does to a port, the record layouts of the replies) and
// transmitted records (captured and checked).

#include "sim/card/model.h"

#include <cstring>

namespace sim {

// Serves one request in place: `in` arrives as the request and leaves as the reply. It must
// already hold a whole management record, since fields are read at fixed offsets. A log entry is
// made whether the request is answered, failed or dropped.
request_outcome card_model::management(int p, std::uint64_t conn, std::vector<unsigned char>& in) {
    port& pt = ports_[idx(p)];
    command_entry e;
    // The counter belongs to the card, not the port, so order ranks commands across its ports.
    e.order = ++command_order_;
    e.time_ms = now();
    e.served = std::chrono::steady_clock::now();
    e.port = p;
    e.connection = conn;
    // With a limit of 3 and three entries, the oldest goes here and record_command's push brings
    // the log back to three. The empty test is for a limit of 0, where the size comparison holds
    // although there is no front entry.
    if (pt.commands.size() >= cfg_.command_log_limit && !pt.commands.empty()) {
        e.bytes = std::move(pt.commands.front().bytes);  // reuse the oldest entry's buffer
        pt.commands.pop_front();
    }
    // Copied before apply_mgmt runs, because that writes the reply over the same buffer and the
    // log must show the request as it came.
    e.bytes.assign(in.begin(), in.end());
    e.code = in[mgmt::command];
    e.data_len = get_u16(&in[mgmt::data_len]);
    const unsigned char* d = in.data() + mgmt::data;
    // Decoded for the log without regard to data_len, so a TDM command refused with short_data
    // still shows which code it carried.
    if (e.code == cmd::tdm_api) {
        e.tdm_cmd = get_u32(d);
    }
    if (e.code == cmd::port_api) {
        e.op = d[port_api::op];
        e.action = d[port_api::action];
        e.tone = d[port_api::tone];
    }
    // Faults are looked up before the command takes effect, so a hit of whatever kind leaves the
    // port's line, tone and ring state alone.
    auto hit = match_fault(p, control::management, in.data());
    request_outcome out = request_outcome::answer;
    // A failed or dropped request gets no return code, and the buffer stays as it was received.
    if (hit && hit->what != fault::effect::return_code) {
        e.request_failed = true;
        out = hit->what == fault::effect::drop ? request_outcome::drop : request_outcome::fail;
    } else {
        // A return_code fault replaces apply_mgmt altogether: the program reads the configured
        // code, but the command is not carried out.
        std::uint8_t code = hit ? hit->return_code : apply_mgmt(p, in.data(), e.data_len);
        in[mgmt::return_code] = code;
        e.return_code = code;
    }
    record_command(p, std::move(e), hit);
    return out;
}

// Appends first and trims last, because the log text and the event are both taken from the entry
// at the back. Even with a limit of 0, a command is therefore logged and reported before it is
// discarded.
void card_model::record_command(int p, command_entry e, const std::optional<fault_hit>& hit) {
    port& pt = ports_[idx(p)];
    ++pt.command_total;
    pt.commands.push_back(std::move(e));
    std::string line = pt.commands.back().text();
    if (hit) {
        line += hit->what == fault::effect::drop ? " [fault] (connection dropped)" : " [fault]";
    }
    log_line(line);
    if (hooks_.event) {
        card_event ev;
        ev.port = p;
        ev.time_ms = pt.commands.back().time_ms;
        ev.command = pt.commands.back();
        // Only the event's copy loses its bytes; the entry in the port's log keeps them.
        ev.command->bytes.clear();  // a live view has no use for the request's bytes
        hooks_.event(ev);
    }
    if (pt.commands.size() > cfg_.command_log_limit) {
        pt.commands.pop_front();  // a limit of 0 keeps nothing
    }
    changed();
}

// `p` is the port the record is sent to, while v->port is the port whose voice it carries. `v` is
// empty when `in` is not a voice record.
request_outcome card_model::transmit(int p, const std::vector<unsigned char>& in,
                                     const std::optional<voice_info>& v) {
    port& pt = ports_[idx(p)];
    // A faulted transmit adds to tx_dropped and nothing else: it is not heard, not counted as a
    // packet and not kept in the transmit log.
    if (auto hit = match_fault(p, control::transmit, nullptr)) {
        log("IF%d transmit [fault]: %s", p,
            hit->what == fault::effect::drop ? "connection dropped" : "failed");
        ++pt.stats.tx_dropped;
        changed();
        return hit->what == fault::effect::drop ? request_outcome::drop : request_outcome::fail;
    }
    if (v) {
        // What the program sends the port is what its phone or line hears.
        audio_->transmitted(p, v->port, v->frame, in.data() + voice::samples);
    }
    transmit_entry e;
    e.order = ++transmit_order_;
    e.time_ms = now();
    e.port = p;
    e.status = in[rxtx::status];
    e.voice = v;
    if (cfg_.transmit_bytes_limit > 0) {
        // Only the newest transmit_bytes_limit records keep their bytes:
        // take the buffer of the one that now loses them.
        if (pt.transmits.size() >= cfg_.transmit_bytes_limit) {
            // With a bytes limit of 2 and entries A, B, C, index 3 - 2 = 1 picks B. The new record
            // and C then hold the two allowed copies, and B stays in the log with empty bytes.
            e.bytes.swap(pt.transmits[pt.transmits.size() - cfg_.transmit_bytes_limit].bytes);
        }
        e.bytes.assign(in.begin(), in.end());
    }
    ++pt.stats.tx_packets;
    pt.stats.tx_bytes += rxtx::size;
    ++pt.transmit_total;
    if (v) {
        std::uint64_t& seen = pt.voice_seen[v->port];
        // Tested before the increment, so the 1st, 251st and 501st records from a sender are
        // logged, about one line every five seconds at 20 ms a record. Changed records in between
        // get a line of their own.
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
    // Moved in only now, since the log line above still reads e.status. One push adds one entry,
    // so a single pop is enough to return to the limit.
    pt.transmits.push_back(std::move(e));
    if (pt.transmits.size() > cfg_.transmit_log_limit) {
        pt.transmits.pop_front();
    }
    changed();
    return request_outcome::answer;
}

// Writes 144 bytes at `d`, which the caller has already shifted by the protocol's offset.
// Configuration values left empty, negative or 0 are replaced by defaults derived from the port.
void card_model::write_if_config(int p, unsigned char* d) const {
    const port_config& pc = cfg_.ports[idx(p)];
    std::memset(d, 0, if_config::size);
    std::string mode = pc.operational_mode.empty() ? std::string("Analog ") + kind_name(pc.kind)
                                                   : pc.operational_mode;
    // The cap keeps a long mode from running into active_channels, which starts at byte 128. A
    // shorter text gets its NUL from the memset.
    std::memcpy(d + if_config::operational_mode, mode.data(),
                std::min<std::size_t>(mode.size(), 128));
    put_u32(d + if_config::active_channels, pc.active_channels);
    d[if_config::media_type] = pc.media_type;
    // A negative setting stands for the port's own index: -1 on port 2 reports 2.
    put_u32(d + if_config::interface_number,
            static_cast<std::uint32_t>(pc.interface_number < 0 ? p : pc.interface_number));
    put_u32(d + if_config::media_sub_type,
            pc.media_sub_type != 0 ? pc.media_sub_type : (is_fxs(p) ? 1u : 2u));
}

// Hook, DTMF and ring-trip events belong to FXS ports; line events and the off-hook and on-hook
// commands belong to the others. A command for the wrong kind returns wrong_port_kind and changes
// nothing.
std::uint8_t card_model::apply_tdm(int p, std::uint32_t c) {
    port& pt = ports_[idx(p)];
    const bool fxs = is_fxs(p);
    // Touches only the bits of one event kind in the port's mask, so the others keep their setting
    // and repeating a command has no further effect.
    auto toggle = [&](unsigned kind, bool on, bool for_fxs) -> std::uint8_t {
        if (fxs != for_fxs) {
            return rc::wrong_port_kind;
        }
        if (on) {
            pt.enabled |= kind;
        } else {
            pt.enabled &= ~kind;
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
            // A repeated off-hook is accepted but does nothing. The first one connects a ringing
            // or idle line, while a disconnected line stays disconnected even though the port is
            // now off-hook.
            if (!pt.off_hook) {
                pt.off_hook = true;
                if (pt.line == line_state::ringing) {
                    log("IF%d line answered", p);
                } else if (pt.line == line_state::idle) {
                    log("IF%d line seized", p);
                }
                if (pt.line != line_state::disconnected) {
                    pt.line = line_state::connected;
                }
            }
            return rc::ok;
        case tdm::on_hook:
            if (fxs) {
                return rc::wrong_port_kind;
            }
            // Releasing returns the line to idle from whatever state it was in, disconnected
            // included. If the port was not off-hook, the line is left alone, so a ringing line
            // goes on ringing.
            if (pt.off_hook) {
                pt.off_hook = false;
                pt.line = line_state::idle;
                log("IF%d line released", p);
            }
            return rc::ok;
        default:
            return rc::unknown_operation;
    }
}

// The action is checked before the operation, so a bad action gives unknown_operation even for a
// ring on a port that cannot ring. Tones are accepted on both kinds of port.
std::uint8_t card_model::apply_port_api(int p, std::uint8_t op, std::uint8_t action,
                                        std::uint8_t t) {
    port& pt = ports_[idx(p)];
    if (action != port_api::action_start && action != port_api::action_stop) {
        return rc::unknown_operation;
    }
    const bool start = action == port_api::action_start;
    if (op == port_api::op_tone) {
        // Checked before the casts below, so only values 1 to 4 become a tone.
        if (t < 1 || t > 4) {
            return rc::unknown_operation;
        }
        // A new tone replaces the current one, but a stop works only on the tone that is playing:
        // start 1, start 2, stop 1 leaves tone 2 on and still returns ok.
        if (start) {
            pt.playing = static_cast<tone>(t);
        } else if (pt.playing == static_cast<tone>(t)) {
            pt.playing = tone::none;
        }
        return rc::ok;
    }
    if (op == port_api::op_ring) {
        if (!is_fxs(p)) {
            return rc::wrong_port_kind;
        }
        pt.ringing = start;
        return rc::ok;
    }
    return rc::unknown_operation;
}

std::uint8_t card_model::read_stats(int p, unsigned char* d) const {
    const op_stats& s = ports_[idx(p)].stats;
    // The eight counters fill bytes 0-31; the clearing makes bytes 32-59 read as zero instead of
    // echoing the request.
    std::memset(d, 0, 60);
    put_u32(d + 0, s.tx_dropped);
    put_u32(d + 4, s.tx_packets);
    put_u32(d + 8, s.tx_bytes);
    put_u32(d + 12, s.rx_packets);
    put_u32(d + 16, s.rx_bytes);
    put_u32(d + 20, s.rx_errors);
    put_u32(d + 24, s.rx_frame_errors);
    put_u32(d + 28, s.rx_discarded_queue_full);
    return rc::ok;
}

// Carries out one command and writes its reply data into `r`, but leaves the return code to the
// caller, which stores it in the record.
std::uint8_t card_model::apply_mgmt(int p, unsigned char* r, std::uint16_t data_len) {
    port& pt = ports_[idx(p)];
    const port_config& pc = cfg_.ports[idx(p)];
    // Applies to media type, configuration, alarms, loopback and statistics. The protocol, handle
    // count, TDM, port API and RBS commands use the start of the data area whatever the protocol.
    const std::size_t off = protocol_data_offset(pc.protocol).value_or(0);
    unsigned char* d = r + mgmt::data;
    const bool digital = pc.front_end_type >= 1 && pc.front_end_type <= 3;
    switch (r[mgmt::command]) {
        case cmd::get_protocol:
            // One byte is enough for the protocols in the offset table, the largest being 132.
            d[0] = static_cast<unsigned char>(pc.protocol);
            return rc::ok;
        case cmd::get_media_type:
            d[off] = pc.front_end_type;
            return rc::ok;
        case cmd::read_configuration:
            write_if_config(p, d + off);
            return rc::ok;
        case cmd::get_open_handles:
            put_u32(d, static_cast<std::uint32_t>(pt.connections));
            return rc::ok;
        case cmd::tdm_api:
            if (data_len < tdm::size) {
                return rc::short_data;
            }
            return apply_tdm(p, get_u32(d));
        case cmd::port_api:
            // The whole 2032-byte data area must be declared, although only bytes 10 to 12 of it
            // are used.
            if (data_len < mgmt::data_size) {
                return rc::short_data;
            }
            return apply_port_api(p, d[port_api::op], d[port_api::action], d[port_api::tone]);
        case cmd::read_alarms:
            if (!digital) {
                return rc::wrong_port_kind;
            }
            put_u32(d + off, pt.alarms);
            return rc::ok;
        case cmd::set_loopback:
            // The port kind is tested before the length, so a port that is not digital gets
            // wrong_port_kind whatever data_len says.
            if (!digital) {
                return rc::wrong_port_kind;
            }
            if (data_len < 2) {
                return rc::short_data;
            }
            pt.loopback_type = d[off];
            pt.loopback_mode = d[off + 1];
            log("IF%d line loopback type %u mode %u (%s)", p, pt.loopback_type, pt.loopback_mode,
                pt.loopback_mode == 1 ? "active" : "inactive");
            return rc::ok;
        case cmd::read_stats:
            return read_stats(p, d + off);
        case cmd::flush_stats:
            // Resets every counter in the statistics, but command_total and transmit_total sit
            // outside them and keep counting.
            pt.stats = op_stats{};
            return rc::ok;
        case cmd::set_rbs:
            if (data_len < 8) {
                return rc::short_data;
            }
            // The first four data bytes are the key and byte 4 the value, the same layout get_rbs
            // uses. Setting a key again overwrites its earlier value.
            pt.rbs[get_u32(d)] = d[4];
            return rc::ok;
        case cmd::get_rbs: {
            if (data_len < 8) {
                return rc::short_data;
            }
            // Looked up with find so that asking for a key never set answers 0 without adding an
            // entry.
            auto it = pt.rbs.find(get_u32(d));
            d[4] = it == pt.rbs.end() ? 0 : it->second;
            return rc::ok;
        }
        default:
            return rc::unknown_command;
    }
}

}  // namespace sim
