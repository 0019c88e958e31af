// The virtual card's facade, its read side (card.h): the port state, the
// command and transmit logs, the waits on them and the command matchers. Each
// call takes the card's lock for one look at the model; the waits sleep on
// the model's generation counter between looks.

#include <algorithm>

#include "sim/card/card.h"
#include "sim/card/card_impl.h"

namespace sim {

// ---- state ----------------------------------------------------------------------

port_state card::state(int port) const {
    card_lock lock(*impl_);
    port_state s = impl_->model.state(port);
    if (card_model::valid(port)) {
        s.receives_waiting = impl_->rx_waiters[static_cast<std::size_t>(port)];
    }
    return s;
}

// This and the getters below each take a fresh port_state under a lock of their own, so two calls
// in a row may see different moments. Values that must agree should come from one state() call.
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

std::optional<std::uint8_t> card::rbs_bits(int port, std::uint32_t channel) const {
    card_lock lock(*impl_);
    return impl_->model.rbs_bits(port, channel);
}

// ---- logs --------------------------------------------------------------------------

std::vector<command_entry> card::commands(int port) const {
    if (!card_model::valid(port)) {
        return {};
    }
    card_lock lock(*impl_);
    const auto& q = impl_->model.commands(port);
    return std::vector<command_entry>(q.begin(), q.end());
}

std::vector<command_entry> card::all_commands() const {
    std::vector<command_entry> all;
    for (int p = 0; p < port_count; ++p) {
        auto c = commands(p);
        all.insert(all.end(), c.begin(), c.end());
    }
    // The ports were appended one after another, so the sort puts their entries into one sequence:
    // orders 1, 4 from port 0 and 2, 3 from port 1 become 1, 2, 3, 4.
    std::sort(all.begin(), all.end(),
              [](const command_entry& a, const command_entry& b) { return a.order < b.order; });
    return all;
}

std::size_t card::command_count(int port) const {
    if (!card_model::valid(port)) {
        return 0;
    }
    card_lock lock(*impl_);
    return impl_->model.command_count(port);
}

std::vector<transmit_entry> card::transmits(int port) const {
    if (!card_model::valid(port)) {
        return {};
    }
    card_lock lock(*impl_);
    const auto& q = impl_->model.transmits(port);
    return std::vector<transmit_entry>(q.begin(), q.end());
}

std::size_t card::transmit_count(int port) const {
    if (!card_model::valid(port)) {
        return 0;
    }
    card_lock lock(*impl_);
    return impl_->model.transmit_count(port);
}

std::vector<std::string> card::log_lines() const {
    card_lock lock(*impl_);
    const auto& l = impl_->model.log_lines();
    return std::vector<std::string>(l.begin(), l.end());
}

// Read before an action, this gives the mark to pass as `after` to wait_for_command, which then
// takes only entries with a greater order.
std::uint64_t card::last_command_order() const {
    card_lock lock(*impl_);
    return impl_->model.last_command_order();
}

std::uint64_t card::last_transmit_order() const {
    card_lock lock(*impl_);
    return impl_->model.last_transmit_order();
}

// ---- waiting --------------------------------------------------------------------------

bool card::wait_until(const std::function<bool()>& pred, milliseconds timeout) const {
    impl& m = *impl_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::uint64_t g;
        {
            // The generation is read before pred looks. A change made between that look and the
            // sleep then shows as a different number below, and the loop looks again at once
            // instead of sleeping through it.
            card_lock lock(m);
            g = m.generation;
        }
        // pred runs with the lock released, because the predicates below take it themselves. It is
        // tested before the deadline, so a timeout of 0 still gets one look and a change during
        // the last sleep still counts.
        if (pred()) {
            return true;
        }
        const auto t = std::chrono::steady_clock::now();
        if (t >= deadline) {
            return false;
        }
        card_lock lock(m);
        if (m.generation == g) {
            // One sleep is meant to last 10 ms at most, even when the generation stands still:
            // with a timeout of 25 ms the looks come at about 0, 10, 20 and 25 ms.
            m.api_wait(std::min(deadline, t + milliseconds(10)));
        }
    }
}

// The tone must be playing at the moment of a look: one that starts and stops between two looks
// goes unseen. The command log keeps such a tone's commands, so wait_for_command suits short ones
// better.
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
            // A mask of 0 waits until no event is enabled. Otherwise each bit asked for must be
            // set and others may be too: mask 0x3 is met by 0x7 but not by 0x1.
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

std::optional<command_entry> card::wait_for_command(
    int port, const std::function<bool(const command_entry&)>& match, milliseconds timeout,
    std::uint64_t after) const {
    std::optional<command_entry> found;
    wait_until(
        [&] {
            impl& m = *impl_;
            // match is called with this lock held, again on each look, so it should judge by the
            // entry alone and not call back into the card.
            card_lock lock(m);
            for (int p = 0; p < port_count; ++p) {
                if (port != -1 && p != port) {
                    continue;
                }
                for (const auto& e : m.model.commands(p)) {
                    // The first match ends a port's scan, which relies on its log being in rising
                    // order. Across ports the lowest order wins: matches of order 9 on port 0 and
                    // 5 on port 1 give 5.
                    if (e.order > after && match(e) && (!found || e.order < found->order)) {
                        found = e;
                        break;
                    }
                }
            }
            return found.has_value();
        },
        timeout);
    return found;
}

// Walks the transmits on `to` and counts the intact records that `from` on this same card said,
// stopping at `enough`. The first changed or misplaced record sets problem and ends the walk, with
// good left at the count so far.
card::voice_tally card::count_voice(int from, int to, std::uint64_t after,
                                    std::size_t enough) const {
    voice_tally v;
    if (!card_model::valid(to)) {
        v.problem = "no port " + std::to_string(to);
        return v;
    }
    impl& m = *impl_;
    card_lock lock(m);
    std::uint64_t last = 0;
    for (const auto& e : m.model.transmits(to)) {
        if (v.good >= enough) {
            break;
        }
        if (e.order <= after || !e.voice || e.voice->port != from ||
            e.voice->card_id != m.model.card_id()) {
            continue;
        }
        if (!e.voice->intact) {
            v.problem = "record seq " + std::to_string(e.voice->sequence) + " arrived changed";
            return v;
        }
        // Sequences must rise but may skip: 4, 5, 8 counts three, while another 8 or a 7 after
        // them is a problem. As last starts at 0, the first must be at least 1.
        if (e.voice->sequence <= last) {
            v.problem = "seq " + std::to_string(e.voice->sequence) + " arrived after seq " +
                        std::to_string(last);
            return v;
        }
        last = e.voice->sequence;
        ++v.good;
    }
    return v;
}

bool card::wait_for_voice(int from, int to, std::size_t count, milliseconds timeout,
                          std::uint64_t after) const {
    voice_tally v;
    wait_until(
        [&] {
            // Each look counts again from `after`, replacing the earlier tally. A problem ends the
            // wait early, since later records cannot undo it; an invalid `to` therefore fails
            // without waiting.
            v = count_voice(from, to, after, count);
            return !v.problem.empty() || v.good >= count;
        },
        timeout);
    return v.problem.empty() && v.good >= count;
}

// ---- command matching ---------------------------------------------------------------

bool command_match::matches(const command_entry& e) const {
    switch (w) {
        case what::mgmt:
            return e.code == code;
        case what::tdm:
            return e.tdm_cmd && *e.tdm_cmd == code;
        case what::tone:
            // These fields are optional, so each is tested before it is read, and a command that
            // lacks one is no match.
            return e.op && *e.op == port_api::op_tone && e.tone &&
                   *e.tone == static_cast<std::uint8_t>(t) && e.action &&
                   *e.action == (start ? port_api::action_start : port_api::action_stop);
        case what::ring:
            return e.op && *e.op == port_api::op_ring && e.action &&
                   *e.action == (start ? port_api::action_start : port_api::action_stop);
    }
    return false;
}

std::string command_match::text() const {
    switch (w) {
        case what::mgmt:
            return "mgmt " + std::to_string(code);
        case what::tdm:
            return "tdm " + std::to_string(code);
        case what::tone:
            return std::string("tone ") + (start ? "start " : "stop ") +
                   tone_word(static_cast<int>(t));
        case what::ring:
            return std::string("ring ") + (start ? "start" : "stop");
    }
    return "?";
}

namespace {

std::function<bool(const command_entry&)> matcher(const command_match& m) {
    // m is captured by value, because the calls below pass a temporary that is gone before the
    // matcher is used.
    return [m](const command_entry& e) { return m.matches(e); };
}

}  // namespace

std::function<bool(const command_entry&)> card::is_mgmt(std::uint8_t code) {
    return matcher({command_match::what::mgmt, code});
}
std::function<bool(const command_entry&)> card::is_tdm(std::uint32_t c) {
    return matcher({command_match::what::tdm, c});
}
std::function<bool(const command_entry&)> card::is_tone(tone t, bool start) {
    return matcher({command_match::what::tone, 0, t, start});
}
std::function<bool(const command_entry&)> card::is_ring(bool start) {
    // The 0 and tone::none only fill their places: matches() reads neither for a ring.
    return matcher({command_match::what::ring, 0, tone::none, start});
}

}  // namespace sim
