// The scenario runner: performs each step on a live card, prints the
// timeline, and checks expectations against the card's state and logs.

#include <algorithm>
#include <cstdio>

#include "sim/audio/analyser.h"
#include "sim/audio/voice_stats.h"
#include "sim/scenario/scenario.h"

namespace sim::scenario {

std::vector<std::string> describe(const card& c) {
    std::vector<std::string> out;
    for (int p = 0; p < port_count; ++p) {
        port_state s = c.state(p);
        char buf[400];
        std::string ev;
        if (s.events_enabled & events::hook) {
            ev += "hook,";
        }
        if (s.events_enabled & events::dtmf) {
            ev += "dtmf,";
        }
        if (s.events_enabled & events::ring_trip) {
            ev += "ring-trip,";
        }
        if (s.events_enabled & events::line) {
            ev += "line,";
        }
        if (ev.empty()) {
            ev = "none";
        } else {
            ev.pop_back();
        }
        if (s.kind == port_kind::fxs) {
            std::snprintf(buf, sizeof(buf),
                          "IF%d FXS: phone %s, %s, tone %s, events %s, %d connection(s), commands "
                          "%zu, rx %u tx %u",
                          p, s.off_hook ? "off-hook" : "on-hook",
                          s.ringing ? "ringing" : "not ringing",
                          tone_word(static_cast<int>(s.playing)), ev.c_str(), s.connections,
                          c.command_count(p), s.stats.rx_packets, s.stats.tx_packets);
        } else {
            std::snprintf(buf, sizeof(buf),
                          "IF%d FXO: port %s, line %s, tone %s, events %s, %d connection(s), "
                          "commands %zu, rx %u tx %u",
                          p, s.off_hook ? "off-hook" : "on-hook", line_name(s.line),
                          tone_word(static_cast<int>(s.playing)), ev.c_str(), s.connections,
                          c.command_count(p), s.stats.rx_packets, s.stats.tx_packets);
        }
        out.emplace_back(buf);
    }
    return out;
}

namespace {

std::string port_name(int p) {
    return "IF" + std::to_string(p);
}

// Performs one step: perform() returns "" when the action was done or the
// expectation held, else why not (what was found). Each statement has its
// own perform(): the visit in run() does not compile for one that lacks it.
struct runner {
    card& c;
    const std::function<void(const std::string&)>& out;
    const std::atomic<bool>* cancel;
    std::uint64_t command_cursor = 0;   // commands after this order count for "expect command"
    std::uint64_t transmit_cursor = 0;  // transmits after this order count for "expect voice"
    std::uint64_t action_ms = 0;        // audio heard after this counts for "expect hears"
    const step* current = nullptr;      // the step being performed (timeline lines)

    bool cancelled() const { return cancel != nullptr && cancel->load(); }

    // One timeline line. `what` is the runner's own text; the statement's
    // source and a say's text come from outside and go through printable().
    void print(const step& s, const std::string& what) {
        std::uint64_t t = c.now_ms();
        char head[64];
        std::snprintf(head, sizeof(head),
                      "[%6llu.%03llu] script %d: ", static_cast<unsigned long long>(t / 1000),
                      static_cast<unsigned long long>(t % 1000), s.line);
        out(head + what);
    }

    // Every action moves the cursors to "now": expectations look at what came after it.
    void mark_action() {
        command_cursor = std::max(command_cursor, c.last_command_order());
        transmit_cursor = std::max(transmit_cursor, c.last_transmit_order());
        action_ms = c.now_ms();
    }

    bool wait_for(const std::function<bool()>& pred, std::uint64_t ms) {
        return c.wait_until([&] { return cancelled() || pred(); }, milliseconds(ms)) &&
               !cancelled();
    }

    // ---- actions ----------------------------------------------------------------

    static std::string unless(bool ok, const char* why) { return ok ? "" : why; }
    static constexpr const char* could_not = "it could not be done";

    std::string perform(const lift& s) {
        return unless(c.lift(s.port), "the phone is not on-hook (or the port is not FXS)");
    }
    std::string perform(const replace& s) {
        return unless(c.replace(s.port), "the phone is not off-hook (or the port is not FXS)");
    }
    // A dial cut short by a cancel is no failure of its own: the run ends
    // as interrupted.
    std::string perform(const dial& s) {
        return unless(c.dial(s.port, s.digits, cancel) || cancelled(),
                      "the phone is not off-hook (or the port is not FXS), or the card's DTMF "
                      "detector did not hear every digit");
    }
    std::string perform(const speak& s) { return unless(c.speak(s.port, s.samples), could_not); }
    std::string perform(const ring& s) {
        return unless(c.line_ring(s.port), "the line is not idle (or the port is not FXO)");
    }
    std::string perform(const abandon& s) {
        return unless(c.line_abandon(s.port), "the line is not ringing (or the port is not FXO)");
    }
    std::string perform(const hang_up& s) {
        return unless(c.line_hang_up(s.port), "no call on the line (or the port is not FXO)");
    }
    std::string perform(const talk& s) { return unless(c.line_talk(s.port, s.on), could_not); }
    std::string perform(const far_dial& s) {
        return unless(c.line_dial(s.port, s.digits, cancel) || cancelled(),
                      "the line is not connected (or the port is not FXO), or the card's DTMF "
                      "detector did not hear every digit");
    }
    std::string perform(const wait& s) {
        auto until = c.now_ms() + s.ms;
        c.wait_until([&] { return cancelled() || c.now_ms() >= until; }, milliseconds(s.ms + 50));
        return "";
    }
    std::string perform(const inject_event& s) {
        return unless(c.inject_event(s.port, s.ev), could_not);
    }
    std::string perform(const inject_record& s) {
        return unless(c.inject_record(s.port, s.record), could_not);
    }
    std::string perform(const flood& s) {
        return unless(c.flood_events(s.port, s.ev, s.count),
                      "the receive queue overflowed (records discarded)");
    }
    std::string perform(const voice_pause& s) {
        return unless(c.set_voice_paused(s.port, s.paused), could_not);
    }
    std::string perform(const add_fault& s) {
        c.add_fault(s.f);
        return "";
    }
    std::string perform(const clear_faults&) {
        c.clear_faults();
        return "";
    }
    std::string perform(const device& s) {
        return unless(c.set_device(s.port, s.availability), could_not);
    }
    std::string perform(const drop_all& s) {
        c.drop_all_connections(s.devices_gone);
        return "";
    }
    std::string perform(const alarms& s) {
        return unless(c.set_alarms(s.port, s.flags), could_not);
    }
    std::string perform(const scenario::say&) { return ""; }
    std::string perform(const show&) {
        for (const auto& l : describe(c)) {
            print(*current, "  " + l);
        }
        return "";
    }

    // ---- expectations -------------------------------------------------------------

    std::string perform(const expect_tone& s) {
        if (wait_for([&] { return c.playing(s.port) == s.t; }, s.within_ms)) {
            return "";
        }
        return port_name(s.port) + " plays " + tone_word(static_cast<int>(c.playing(s.port)));
    }
    std::string perform(const expect_ringing& s) {
        if (wait_for([&] { return c.ringing(s.port) == s.ringing; }, s.within_ms)) {
            return "";
        }
        return port_name(s.port) + (c.ringing(s.port) ? " rings" : " does not ring");
    }
    std::string perform(const expect_hook& s) {
        if (wait_for([&] { return c.off_hook(s.port) == s.off_hook; }, s.within_ms)) {
            return "";
        }
        return port_name(s.port) + (c.off_hook(s.port) ? " is off-hook" : " is on-hook");
    }
    std::string perform(const expect_line& s) {
        if (wait_for([&] { return c.line(s.port) == s.state; }, s.within_ms)) {
            return "";
        }
        return port_name(s.port) + " line is " + line_name(c.line(s.port));
    }
    std::string perform(const expect_events& s) {
        if (wait_for([&] { return c.events_enabled(s.port) == s.mask; }, s.within_ms)) {
            return "";
        }
        return "events enabled mask is " + std::to_string(c.events_enabled(s.port));
    }
    std::string perform(const expect_connections& s) {
        if (wait_for([&] { return c.connections(s.port) == s.count; }, s.within_ms)) {
            return "";
        }
        return std::to_string(c.connections(s.port)) + " connection(s) open";
    }

    // The first command matching `m` on port p after order `after`, waiting up to `ms`.
    std::optional<command_entry> first_command(int p, const command_match& m, std::uint64_t after,
                                               std::uint64_t ms) {
        std::optional<command_entry> got;
        wait_for(
            [&] {
                got = c.wait_for_command(
                    p, [&](const command_entry& e) { return m.matches(e); }, milliseconds(0),
                    after);
                return got.has_value();
            },
            ms);
        return got;
    }

    std::string perform(const expect_command& s) {
        const std::uint64_t after = s.anywhere ? 0 : command_cursor;
        std::optional<command_entry> got = first_command(s.port, s.match, after, s.within_ms);
        if (got && !cancelled()) {
            if (!s.anywhere) {
                command_cursor = std::max(command_cursor, got->order);
            }
            print(*current, "  seen: " + got->text());
            return "";
        }
        std::string seen;
        for (const auto& e : c.commands(s.port)) {
            if (e.order > after) {
                seen += "\n    " + e.text();
            }
        }
        return "no such command on " + port_name(s.port) +
               (s.anywhere ? "" : " after #" + std::to_string(after)) +
               (seen.empty() ? " (none at all)" : "; received instead:" + seen);
    }
    std::string perform(const expect_no_command& s) {
        std::optional<command_entry> got = first_command(s.port, s.match, command_cursor, s.for_ms);
        if (cancelled()) {
            return "cancelled";
        }
        return got ? "it came: " + got->text() : "";
    }

    // Every intact voice record from `from` at `to` since the last action, in
    // increasing sequence; a record out of order or changed is the problem.
    card::voice_tally count_voice(int from, int to) const {
        return c.count_voice(from, to, transmit_cursor);
    }

    std::string perform(const expect_voice& s) {
        card::voice_tally v;
        wait_for(
            [&] {
                v = count_voice(s.from, s.to);
                return !v.problem.empty() || v.good >= s.count;
            },
            s.within_ms);
        if (cancelled()) {
            return "cancelled";
        }
        if (!v.problem.empty()) {
            return v.problem;
        }
        if (v.good >= s.count) {
            print(*current, "  " + std::to_string(v.good) + " records from " + port_name(s.from) +
                                " at " + port_name(s.to) + ", in order and unchanged");
            return "";
        }
        return std::to_string(v.good) + " of " + std::to_string(s.count) + " voice records arrived";
    }
    std::string perform(const expect_no_voice& s) {
        card::voice_tally v;
        wait_for(
            [&] {
                v = count_voice(s.from, s.to);
                return !v.problem.empty() || v.good > 0;
            },
            s.for_ms);
        if (cancelled()) {
            return "cancelled";
        }
        if (v.good == 0 && v.problem.empty()) {
            return "";
        }
        return v.problem.empty() ? std::to_string(v.good) + " voice record(s) arrived" : v.problem;
    }

    // ---- what a port hears ----------------------------------------------------------

    // Waits until `found` finds it in the notes of what the port heard since
    // the frame the most recent action started in; "" when it did, else what
    // the port did hear.
    std::string heard(int p, std::uint64_t within_ms,
                      const std::function<std::optional<std::size_t>(
                          const std::vector<audio::frame_note>&, std::size_t)>& found) {
        // The notes since the action, fetched a new stretch at a time.
        std::uint64_t first = action_ms / audio::frame_ms;
        std::vector<audio::frame_note> notes;
        auto fetch = [&] {
            audio::heard_notes h = c.heard(p, first + notes.size());
            if (h.first != first + notes.size()) {
                notes.clear();  // older than the card keeps: start where it does
                first = h.first;
            }
            notes.insert(notes.end(), h.notes.begin(), h.notes.end());
        };
        std::optional<std::size_t> at;
        wait_for(
            [&] {
                fetch();
                at = found(notes, 0);
                return at.has_value();
            },
            within_ms);
        if (cancelled()) {
            return "cancelled";
        }
        if (at) {
            char buf[64];
            std::snprintf(buf, sizeof(buf), "  heard by %.2f s",
                          static_cast<double>((first + *at + 1) * audio::frame_ms) / 1000.0);
            print(*current, buf);
            return "";
        }
        fetch();
        unsigned bits = 0;
        int loudest = -99, voice_from = -1;
        for (const audio::frame_note& n : notes) {
            bits |= n.tone_bits;
            loudest = std::max<int>(loudest, n.heard_db);
            if (n.voice_from >= 0) {
                voice_from = n.voice_from;
            }
        }
        std::string tones;
        for (int t = 1; t < audio::tone_count; ++t) {
            if ((bits & (1u << t)) != 0) {
                tones += std::string(tones.empty() ? "" : ", ") + tone_word(t);
            }
        }
        std::string what =
            port_name(p) + " heard " +
            (tones.empty() ? "no tone's frequencies" : "the frequencies of " + tones) +
            ", loudest " + std::to_string(loudest) + " dBm0";
        if (voice_from >= 0) {
            what += ", voice from " + port_name(voice_from);
        }
        return what;
    }

    std::string perform(const expect_hears_tone& s) {
        return heard(s.port, s.within_ms, [&](const auto& notes, std::size_t from) {
            return audio::find_tone(c.tone_plan(), static_cast<int>(s.t), notes, from);
        });
    }
    std::string perform(const expect_hears_silence& s) {
        const std::size_t frames = (s.for_ms + audio::frame_ms - 1) / audio::frame_ms;
        return heard(s.port, s.within_ms, [&](const auto& notes, std::size_t from) {
            return audio::find_silence(notes, from, frames);
        });
    }
    std::string perform(const expect_hears_voice& s) {
        if (s.lossless || s.intact || s.delay_below_ms) {
            return judged_voice(s);
        }
        // Half a second of the talker's speech, sample for sample.
        return heard(s.port, s.within_ms, [&](const auto& notes, std::size_t from) {
            return audio::find_voice(notes, from, s.from, 500 / audio::frame_ms);
        });
    }

    // The call as the listener heard it, judged as the card's voice ledger
    // judges it. `lossless`: the talker's current stretch (as far back as the
    // card keeps) holds once a second of it was heard with no frame lost,
    // dropped, repeated or out of order, and a frame gone wrong fails it at
    // once; `intact` lets frames the card dropped itself be missing. `delay below T`: every frame
    // of the talker heard since the expectation started was heard less than T after it was said; it
    // holds once a second of them was heard, and a later one fails it at once. Both: both must
    // hold. The figures (the delay among them) are shown.
    std::string judged_voice(const expect_hears_voice& s) {
        constexpr std::uint64_t second = 1000 / audio::frame_ms;
        const std::uint64_t since = c.audio_frames();
        std::uint64_t first = 0;
        std::vector<audio::frame_note> notes;
        audio::voice_pair_stats stats;
        audio::delay_histogram delays;
        std::int64_t slowest = 0;
        bool too_slow = false;
        const bool whole = s.lossless || s.intact;
        auto good = [&] { return s.lossless ? stats.lossless() : stats.clean(); };
        auto whole_done = [&] { return stats.heard >= second || (!good() && stats.heard > 0); };
        auto delay_done = [&] { return delays.total >= second || too_slow; };
        auto judge = [&] {
            audio::heard_notes h = c.heard(s.port, first + notes.size());
            if (h.first != first + notes.size()) {
                notes.clear();
                first = h.first;
            }
            notes.insert(notes.end(), h.notes.begin(), h.notes.end());
            if (whole) {
                stats = stretch_stats(s, first, notes, c.source_drops(s.from));
            }
            if (s.delay_below_ms) {
                delays = {};
                slowest = 0;
                for (std::size_t i = 0; i < notes.size(); ++i) {
                    const std::uint64_t slot = first + i;
                    if (slot < since || notes[i].voice_from != s.from) {
                        continue;
                    }
                    const auto d = static_cast<std::int64_t>(slot) -
                                   static_cast<std::int64_t>(notes[i].voice_frame);
                    delays.add(d);
                    slowest = std::max(slowest, d);
                }
                too_slow =
                    delays.total > 0 &&
                    static_cast<std::uint64_t>(slowest) * audio::frame_ms >= *s.delay_below_ms;
            }
            return (!whole || whole_done()) && (!s.delay_below_ms || delay_done());
        };
        wait_for(judge, s.within_ms);
        if (cancelled()) {
            return "cancelled";
        }
        std::string delay_text;
        if (s.delay_below_ms) {
            char buf[160];
            std::snprintf(buf, sizeof(buf),
                          "%s -> %s: %llu frames heard since the expectation, delay median %lld "
                          "ms, p99 %lld ms, longest %lld ms",
                          port_name(s.from).c_str(), port_name(s.port).c_str(),
                          static_cast<unsigned long long>(delays.total),
                          static_cast<long long>(delays.quantile(0.5) * audio::frame_ms),
                          static_cast<long long>(delays.quantile(0.99) * audio::frame_ms),
                          static_cast<long long>(slowest * audio::frame_ms));
            delay_text = buf;
        }
        std::string failed;
        if (whole) {
            if (stats.heard == 0) {
                failed = port_name(s.port) + " heard nothing of " + port_name(s.from);
            } else if (stats.heard < second || !good()) {
                failed = audio::describe(stats);
            } else {
                print(*current, "  " + audio::describe(stats));
            }
        }
        if (s.delay_below_ms) {
            if (delays.total == 0) {
                failed += std::string(failed.empty() ? "" : "; ") + port_name(s.port) +
                          " heard nothing of " + port_name(s.from) + " since the expectation";
            } else if (too_slow || delays.total < second) {
                failed += std::string(failed.empty() ? "" : "; ") + delay_text;
            } else {
                print(*current, "  " + delay_text);
            }
        }
        return failed;
    }

    // The talker's current stretch in the listener's notes (a stretch ends
    // after a second without the talker), through a ledger of its own.
    static audio::voice_pair_stats stretch_stats(const expect_hears_voice& s, std::uint64_t first,
                                                 const std::vector<audio::frame_note>& notes,
                                                 const std::vector<std::uint32_t>& source_drops) {
        std::size_t begin = 0;
        std::optional<std::size_t> last;
        for (std::size_t i = 0; i < notes.size(); ++i) {
            if (notes[i].voice_from == s.from) {
                if (last && i > *last + audio::voice_ledger::stretch_gap) {
                    begin = i;
                }
                last = i;
            }
        }
        audio::voice_ledger ledger;
        for (std::uint32_t f : source_drops) {
            ledger.dropped_at_source(s.from, f);
        }
        for (std::size_t i = begin; i < notes.size(); ++i) {
            if (notes[i].dropped > 0 && notes[i].dropped_from == s.from) {
                ledger.dropped(s.port, first + i, s.from, notes[i].dropped);
            }
            if (notes[i].voice_from == s.from) {
                ledger.heard(s.port, first + i, s.from, notes[i].voice_frame);
            }
        }
        return ledger.pair(s.from, s.port);
    }

    // A statement without a perform() of its own does not compile.
    template <class T>
    std::string perform(const T&) = delete;
};

// Actions after which expectations look only at what came later.
bool moves_cursors(const statement& s) {
    return !std::holds_alternative<scenario::say>(s) && !std::holds_alternative<show>(s) &&
           !std::holds_alternative<wait>(s);
}

}  // namespace

result run(const std::vector<step>& steps, card& c,
           const std::function<void(const std::string&)>& out, const std::atomic<bool>* cancel,
           cursors* keep) {
    runner r{c, out, cancel};
    if (keep != nullptr) {
        r.command_cursor = keep->command;
        r.transmit_cursor = keep->transmit;
    }
    struct save_cursors {
        runner& r;
        cursors* keep;
        ~save_cursors() {
            if (keep != nullptr) {
                *keep = cursors{r.command_cursor, r.transmit_cursor};
            }
        }
    } saver{r, keep};
    result res;
    auto fail = [&](const step& s, const std::string& why) {
        res.passed = false;
        res.failed_line = s.line;
        res.failure = "line " + std::to_string(s.line) + ": " + printable(s.source) + ": " + why;
        r.print(s, "FAILED: " + why);
    };
    for (const step& s : steps) {
        r.current = &s;
        if (r.cancelled()) {
            res.passed = false;
            res.failed_line = s.line;
            res.failure = "line " + std::to_string(s.line) + ": interrupted";
            return res;
        }
        auto perform = [&](const auto& x) { return r.perform(x); };
        if (is_expectation(s.what)) {
            ++res.expectations;
            r.print(s, printable(s.source));
            std::uint64_t t0 = c.now_ms();
            std::string why = std::visit(perform, s.what);
            if (r.cancelled()) {
                why = "interrupted";
            }
            if (!why.empty()) {
                fail(s, why);
                return res;
            }
            char buf[64];
            std::snprintf(buf, sizeof(buf), "held (%.3f s)",
                          static_cast<double>(c.now_ms() - t0) / 1000.0);
            r.print(s, buf);
        } else {
            const scenario::say* text = std::get_if<scenario::say>(&s.what);
            r.print(s, printable(text != nullptr ? text->text : s.source));
            if (moves_cursors(s.what)) {
                r.mark_action();
            }
            std::string why = std::visit(perform, s.what);
            if (!why.empty()) {
                fail(s, why);
                return res;
            }
            // A wait cut short by a stop request ends the run as interrupted,
            // even when it was the last statement: nothing after it was checked.
            if (r.cancelled()) {
                res.passed = false;
                res.failed_line = s.line;
                res.failure = "line " + std::to_string(s.line) + ": interrupted";
                return res;
            }
        }
    }
    return res;
}

}  // namespace sim::scenario
