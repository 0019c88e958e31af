// The card model: equipment, receives, state and the log. Management and
// transmit requests are in requests.cpp; what tests and scenarios do to the
// card (injection, faults, devices) in model_control.cpp.

#include "sim/card/model.h"
#include "sim/card/sys.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace sim {

// The text goes into the caller's buffer, cut to fit by snprintf, and that same pointer is
// returned. A DTMF event carries its digit in value and start or stop in dtmf_type; the other
// named kinds carry their state in value itself.
const char* event_words(const event& e, char* buf, std::size_t n) {
    switch (e.type) {
        case event_type::dtmf:
            std::snprintf(buf, n, "DTMF '%c' %s", e.value, e.dtmf_type == 1 ? "present" : "stop");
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

namespace {

std::unique_ptr<audio::card_audio> make_audio(const card_config& cfg) {
    audio::audio_config a;
    a.coding = cfg.audio.law;
    const audio::tone_plan* plan = audio::find_plan(cfg.audio.tone_plan);
    // A plan name that is not found falls back to the default plan, so the pointer is set in
    // either case; card::tone_plan() dereferences it without a check.
    a.plan = plan != nullptr ? plan : &audio::default_plan();
    a.record_dir = cfg.audio.record_dir;
    a.plot_path = cfg.audio.plot_path;
    a.test_signal = cfg.audio.test_signal;
    a.playout = cfg.audio.playout;
    // Configured times shorter than dtmf_min_ms are raised to it, for the tone and for the gap
    // after it alike.
    a.dtmf_on_ms = static_cast<int>(std::max(cfg.dtmf_on_ms, dtmf_min_ms));
    a.dtmf_off_ms = static_cast<int>(std::max(cfg.dtmf_off_ms, dtmf_min_ms));
    a.plot_title = "dravix-sim: " + cfg.base;
    if (cfg.realtime) {
        a.on_clock_thread = sys::raise_thread_priority;
    }
    for (std::size_t p = 0; p < port_count; ++p) {
        a.lane_names[p] = "IF" + std::to_string(p) + " " + kind_name(cfg.ports[p].kind);
    }
    return std::make_unique<audio::card_audio>(a);
}

}  // namespace

// The audio is built from cfg_, not from the config argument, which has been moved from by then.
// This relies on cfg_ being declared before audio_ in the class, since members are initialised in
// declaration order.
card_model::card_model(card_config config, std::uint32_t card_id,
                       std::function<std::uint64_t()> clock, model_hooks hooks)
    : cfg_(std::move(config)),
      card_id_(card_id),
      clock_(std::move(clock)),
      hooks_(std::move(hooks)),
      audio_(make_audio(cfg_)) {
    for (std::size_t p = 0; p < port_count; ++p) {
        ports_[p].alarms = cfg_.ports[p].alarms;
    }
}

bool card_model::is_fxs(int p) const {
    return cfg_.ports[idx(p)].kind == port_kind::fxs;
}

// The audio is told first, so by the time the owner's hook runs it already matches the ports. A
// method that alters port state has to end up here, or the audio keeps the old picture.
void card_model::changed() const {
    sync_audio();
    if (hooks_.changed) {
        hooks_.changed();
    }
}

void card_model::log(const char* fmt, ...) {
    char text[600];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would have had, or a negative number on error. A
    // 700-character message is therefore logged as its first 599 characters, and a failed format
    // as an empty line.
    log_line(std::string_view(
        text, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof(text)) - 1))));
}

// "[ssssss.mmm] text": the time stamp written by hand and the line kept in a
// string that is reused once the last 2000 are held, since every request the
// card serves logs a line.
void card_model::log_line(std::string_view text) {
    const std::uint64_t t = now();
    std::string line;
    // The oldest line is taken out before the new one goes in, so the count stays at the limit,
    // and clearing the moved string normally leaves its storage for the new text.
    if (lines_.size() >= line_limit) {
        line = std::move(lines_.front());
        lines_.pop_front();
        line.clear();
    }
    char stamp[32];
    const std::uint64_t secs = t / 1000, ms = t % 1000;
    char* e = std::to_chars(stamp, stamp + sizeof(stamp), secs).ptr;
    const auto digits = static_cast<std::size_t>(e - stamp);
    line += '[';
    // The seconds are right-aligned to six places: t = 83456 gives two digits, four spaces and "[
    // 83.456] ". With more than six digits the stamp grows wider; the test keeps the unsigned
    // subtraction from wrapping.
    line.append(digits < 6 ? 6 - digits : 0, ' ');
    line.append(stamp, e);
    line += '.';
    line += static_cast<char>('0' + ms / 100);
    line += static_cast<char>('0' + ms / 10 % 10);
    line += static_cast<char>('0' + ms % 10);
    line += "] ";
    line.append(text);
    lines_.push_back(std::move(line));
    // A card sends the line on itself (its `line` hook), outside its lock.
    if (hooks_.line) {
        // The hook gets a reference to the kept line. That string is recycled once enough later
        // lines have come, so a receiver that wants it for longer must copy it.
        hooks_.line(lines_.back());
    } else if (cfg_.log) {
        cfg_.log(lines_.back());
    }
}

// On success the owner is told of the record first and of the change second. A record that finds
// no room is logged and calls neither hook, so a caller that changed port state must still call
// changed() itself.
bool card_model::queue_record(int p, std::vector<unsigned char> rec) {
    if (!enqueue(p, std::move(rec))) {
        log("IF%d record discarded: receive queue full (%zu)", p, ports_[idx(p)].records);
        return false;
    }
    if (hooks_.queued) {
        hooks_.queued(p);
    }
    changed();
    return true;
}

// A record is kept without its trailing zeros (an event's few bytes, not
// the whole record's 8209): a full queue of them is small. It is made whole
// again when received.
bool card_model::enqueue(int p, std::vector<unsigned char> rec) {
    port& pt = ports_[idx(p)];
    // The limit counts records other than voice, so waiting voice frames do not use up the room
    // for events.
    if (pt.records >= cfg_.event_queue_limit) {
        ++pt.stats.rx_discarded_queue_full;
        return false;
    }
    // Bringing the record to full size first cuts an overlong one and pads a short one. The search
    // from the back then finds the last non-zero byte: if that is byte 11, 12 bytes are kept, and
    // an all-zero record is kept as an empty vector.
    rec.resize(rxtx::size, 0);
    const auto last =
        std::find_if(rec.rbegin(), rec.rend(), [](unsigned char b) { return b != 0; });
    rec.resize(static_cast<std::size_t>(rec.rend() - last));
    rec.shrink_to_fit();
    pt.queue.push_back(queued_record{std::move(rec), std::nullopt});
    ++pt.records;
    pt.records_most = std::max(pt.records_most, pt.records);
    return true;
}

// Each call uses up a sequence number, the first being 1, so it must be called once per record
// that is really made. The key flag is left false here.
voice_frame card_model::make_frame(int p, std::uint64_t frame, const audio::coded_frame& samples) {
    port& pt = ports_[idx(p)];
    voice_frame v;
    v.port = p;
    v.card_id = card_id_;
    v.sequence = ++pt.voice_sequence;
    v.talking = is_fxs(p) ? pt.off_hook : (pt.line == line_state::connected && pt.far_end_talking);
    v.playing = pt.playing;
    v.frame = static_cast<std::uint32_t>(frame);
    v.samples = samples;
    v.alaw = cfg_.audio.law == audio::law::alaw;
    return v;
}

void card_model::frames_said(const audio::said_frames& said) {
    // This cursor runs through the heard digits once, alongside the frames, and so depends on
    // their being in frame order. With frames 100 and 101 and digits at 100 and 102, the order is
    // voice 100, its digit, voice 101, and then the digit of 102 from the loop below.
    std::size_t d = 0;
    for (std::size_t i = 0; i < said.frames.size(); ++i) {
        const std::uint64_t frame = said.first + i;
        // Off the clock no voice is queued here, since next() makes it on demand, but the digits
        // heard still become events.
        if (on_clock()) {
            for (int p = 0; p < port_count; ++p) {
                queue_voice(p, frame, said.frames[i][idx(p)],
                            i < said.keyed.size() && said.keyed[i][idx(p)]);
            }
        }
        for (; d < said.heard.size() && said.heard[d].frame <= frame; ++d) {
            dtmf_heard(said.heard[d]);
        }
    }
    for (; d < said.heard.size(); ++d) {
        dtmf_heard(said.heard[d]);
    }
    for (const audio::voice_burst& b : said.bursts) {
        log("IF%d playout: a burst of %llu frames from IF%d, %llu dropped; the delay was back in "
            "%llu ms",
            b.to, static_cast<unsigned long long>(b.size), b.from,
            static_cast<unsigned long long>(b.dropped),
            static_cast<unsigned long long>(b.recovery_ms));
    }
    // One call with -1 covers the whole batch on every port, instead of one call per port and
    // frame.
    if (on_clock() && hooks_.queued) {
        hooks_.queued(-1);
    }
    changed();
}

void card_model::emit(int p, const event& e, unsigned kind) {
    char words[80];
    event_words(e, words, sizeof(words));
    // An event of a disabled kind is dropped for good, not held: enabling the kind later does not
    // bring it back.
    if ((ports_[idx(p)].enabled & kind) == 0) {
        log("IF%d event %s not delivered: events disabled", p, words);
        changed();
        return;
    }
    log("IF%d event %s queued", p, words);
    queue_record(p, make_event_record(e));
}

// ---- receives ------------------------------------------------------------------

std::optional<request_outcome> card_model::receive_fault(int p) {
    // A receive has no management record to match against, hence the null. A hit with any effect
    // other than drop makes the receive fail.
    auto hit = match_fault(p, control::receive, nullptr);
    if (!hit) {
        return std::nullopt;
    }
    log("IF%d receive [fault]: %s", p,
        hit->what == fault::effect::drop ? "connection dropped" : "failed");
    changed();
    return hit->what == fault::effect::drop ? request_outcome::drop : request_outcome::fail;
}

// A queued record goes first. With an empty queue the answer is a wait, a line-disconnected record
// or a voice record made on the spot, depending on the clock and the line.
next_record card_model::next(int p, std::uint64_t& last_record_ms,
                             std::vector<unsigned char>& out) {
    port& pt = ports_[idx(p)];
    next_record n;
    const std::uint64_t t = now();
    // Zero means that this connection has had no record yet. Its interval starts now, so the first
    // record made on demand comes a full interval later, not at once.
    if (last_record_ms == 0) {
        last_record_ms = t;
    }
    const bool fxs = is_fxs(p);
    const bool line_gone = !fxs && pt.off_hook && pt.line == line_state::disconnected;
    if (pt.queue.empty()) {
        // On the clock a receive waits for the next frame; a line whose far
        // end hung up gives line-disconnected records at the frame rate
        // instead. Off the clock (tests, benchmarks) a voice record comes
        // when nothing else came for voice_interval_ms.
        const std::uint64_t due =
            last_record_ms + (on_clock() && !line_gone ? std::numeric_limits<std::uint32_t>::max()
                                                       : cfg_.voice_interval_ms);
        // A pause holds back voice made on demand and line-disconnected records, but not what is
        // already queued, because this test is reached with an empty queue only.
        if (pt.voice_paused || t < due) {
            // The wait is capped at 50 ms so that a change which queues nothing, such as a far end
            // hanging up, is noticed soon. A record due in 20 ms gives 20; one due in days gives
            // 50.
            n.wait_ms = pt.voice_paused ? 50 : std::min<std::uint64_t>(due - t, 50);
            return n;
        }
    }
    // This may drop records from the front, so it runs before anything is counted or taken, and
    // the queue is looked at afresh below.
    if (!pt.queue.empty() && on_clock() && pt.queue.front().voice) {
        rejoin(p);
    }
    ++pt.stats.rx_packets;
    pt.stats.rx_bytes += rxtx::size;
    last_record_ms = t;
    if (!pt.received) {
        pt.received = true;
        if (pt.voice_untaken > 0) {
            log("IF%d: %llu voice records were not taken before the program began to receive", p,
                static_cast<unsigned long long>(pt.voice_untaken));
        }
    }
    if (!pt.queue.empty()) {
        queued_record& q = pt.queue.front();
        n.queued = true;
        const bool voice = q.voice.has_value();
        if (voice) {
            n.kind = next_record::what::voice;
            n.voice = *q.voice;
        } else {
            // The bytes are moved out and the trailing zeros that enqueue() cut off are put back,
            // so the program gets a record of full size.
            out = std::move(q.bytes);
            out.resize(rxtx::size, 0);
            n.kind = next_record::what::record;
            --pt.records;
            // The peak is reset each time the last non-voice record leaves, so each backlog is
            // judged by itself: one that reached 300 records asks for memory to be handed back,
            // one that reached 100 does not.
            if (pt.records == 0 && std::exchange(pt.records_most, 0) >= big_backlog) {
                give_back_memory_.store(true, std::memory_order_relaxed);
            }
        }
        pt.queue.pop_front();
        // The record has left the queue by now, so keep_up() sees just the backlog still waiting.
        // The level of the record taken is stored before the call.
        if (voice && on_clock()) {
            pt.taken_db = voice_level(n.voice);
            keep_up(p);
        }
        changed();
        return n;
    }
    if (line_gone) {
        // This record is all zeros but for its status byte. It did not come from the queue, so
        // queued stays false and give_back() will not put it there.
        out.assign(rxtx::size, 0);
        out[rxtx::status] = rxtx::status_line_disconnected;
        n.kind = next_record::what::record;
        changed();
        return n;
    }
    n.kind = next_record::what::voice;
    audio::coded_frame samples{};
    const std::uint32_t frame = audio_->said_frame(p, samples.data());
    n.voice = make_frame(p, frame, samples);
    return n;
}

void card_model::give_back(int p, const next_record& n, std::vector<unsigned char>& out) {
    port& pt = ports_[idx(p)];
    // next() counted the record as received when it handed it out; both counters are taken back,
    // for records made on demand too.
    --pt.stats.rx_packets;
    pt.stats.rx_bytes -= rxtx::size;
    if (!n.queued) {
        return;  // made on demand: nothing was taken from the queue
    }
    if (n.kind == next_record::what::voice) {
        // The frame goes back with the sequence number it was given, so the next receive sees no
        // gap.
        pt.queue.push_front(queued_record{{}, n.voice});
    } else {
        // The queue limit is not applied here: the record had been accepted before, and refusing
        // it now would lose it. It goes back at full size, and `out` is left moved from.
        pt.queue.push_front(queued_record{std::move(out), std::nullopt});
        ++pt.records;
    }
    log("IF%d record given back: its receive's connection went away", p);
    // Another receive may already be waiting on this port and has to learn that there is a record
    // again.
    if (hooks_.queued) {
        hooks_.queued(p);
    }
    changed();
}

void card_model::render_voice(const voice_frame& f, std::vector<unsigned char>& out) {
    out.resize(rxtx::size);
    make_voice(out.data(), f.port, f.sequence, f.card_id, f.talking, f.frame, f.samples.data(),
               f.alaw);
}

// ---- equipment -----------------------------------------------------------------

card_model::port* card_model::equipment(int p, port_kind k) {
    // The port number is checked before it is used as an index, since a negative one would turn
    // into a huge index. Callers can therefore pass any number and test for null.
    return valid(p) && cfg_.ports[idx(p)].kind == k ? &ports_[idx(p)] : nullptr;
}

bool card_model::lift(int p) {
    port* pt = equipment(p, port_kind::fxs);
    if (pt == nullptr || pt->off_hook) {
        return false;
    }
    log("IF%d phone lifted%s", p, pt->ringing ? " while ringing" : "");
    if (pt->ringing) {
        // Ringing is cleared before the event goes out, because emit() can lead to sync_audio(),
        // which reads this state. The program gets the ring trip first and the off-hook event
        // after it.
        pt->ringing = false;
        emit(p, event{event_type::ring_trip, 1}, events::ring_trip);
    }
    pt->off_hook = true;
    emit(p, event{event_type::rxhook, 1}, events::hook);
    // emit() does not report a change when the receive queue is full, so this call makes sure that
    // the audio and the owner still learn of the lifted phone.
    changed();
    return true;
}

bool card_model::replace(int p) {
    port* pt = equipment(p, port_kind::fxs);
    if (pt == nullptr || !pt->off_hook) {
        return false;
    }
    log("IF%d phone replaced", p);
    pt->off_hook = false;
    emit(p, event{event_type::rxhook, 2}, events::hook);
    changed();
    return true;
}

bool card_model::line_ring(int p) {
    port* pt = equipment(p, port_kind::fxo);
    if (pt == nullptr || pt->line != line_state::idle || pt->off_hook) {
        return false;
    }
    log("IF%d line: incoming call rings", p);
    pt->line = line_state::ringing;
    pt->ring_phase_on = true;
    // The first burst's end is fixed before the cadence hook is called, so the deadline is in
    // place when the owner asks tick() for it. At 5000 ms with a burst of 2000 ms, the ring stops
    // at 7000.
    pt->next_ring_toggle = now() + cfg_.ring_on_ms;
    emit(p, event{event_type::ring, 1}, events::line);
    if (hooks_.cadence) {
        hooks_.cadence();
    }
    changed();
    return true;
}

bool card_model::line_abandon(int p) {
    port* pt = equipment(p, port_kind::fxo);
    if (pt == nullptr || pt->line != line_state::ringing) {
        return false;
    }
    log("IF%d line: caller abandons", p);
    // Between two bursts tick() has already sent the stop, so a caller who gives up in the silence
    // causes no second one.
    if (pt->ring_phase_on) {
        emit(p, event{event_type::ring, 2}, events::line);
    }
    pt->ring_phase_on = false;
    pt->line = line_state::idle;
    changed();
    return true;
}

bool card_model::line_hang_up(int p) {
    port* pt = equipment(p, port_kind::fxo);
    if (pt == nullptr) {
        return false;
    }
    if (pt->line == line_state::connected) {
        log("IF%d line: far end hangs up", p);
        // No event is sent for this. While the port is off-hook and its queue is empty, next()
        // reports the state with line-disconnected records.
        pt->line = line_state::disconnected;
        changed();
        return true;
    }
    // A ringing line is treated as an abandoned call; an idle or already disconnected one makes
    // this return false.
    return line_abandon(p);
}

bool card_model::line_talk(int p, bool talking) {
    port* pt = equipment(p, port_kind::fxo);
    if (pt == nullptr) {
        return false;
    }
    // The flag is kept whatever the line is doing, but counts as talking only while the line is
    // connected.
    pt->far_end_talking = talking;
    log("IF%d line: far end %s", p, talking ? "talks" : "falls silent");
    changed();
    return true;
}

// The port is used as an index unchecked, and `fxs` decides which state is tested, so the caller
// must pass a valid port and the kind that fits it.
bool card_model::press_keys(int p, std::string_view digits, bool fxs) {
    const port& pt = ports_[idx(p)];
    if (!(fxs ? pt.off_hook : pt.line == line_state::connected)) {
        return false;
    }
    // Pressing "12#" adds three; dtmf_heard() takes one off for each digit whose end it is told
    // of.
    ports_[idx(p)].digits_unheard += static_cast<int>(digits.size());
    audio_->press(p, digits);
    return true;
}

void card_model::dtmf_heard(const audio::dtmf_event& d) {
    const bool fxs = is_fxs(d.port);
    log("IF%d DTMF %c %s heard", d.port, d.digit, d.present ? "start" : "end");
    // The owner hears of each digit here even when the program has DTMF events disabled, because
    // emit() checks that later.
    if (hooks_.event) {
        card_event ev;
        ev.port = d.port;
        ev.time_ms = now();
        ev.digit = d.digit;
        ev.start = d.present;
        hooks_.event(ev);
    }
    event e{event_type::dtmf, static_cast<std::uint8_t>(d.digit), 1, 0,
            static_cast<std::uint8_t>(d.present ? 1 : 2)};
    // The same digit is filed under a different enable bit on each kind of port: DTMF events for a
    // phone, line events for a public line.
    emit(d.port, e, fxs ? events::dtmf : events::line);
    int& unheard = ports_[idx(d.port)].digits_unheard;
    // A digit can be heard that was not counted, for instance after forget_digits(), so the count
    // stops at zero.
    if (!d.present && unheard > 0) {
        --unheard;
    }
}

// Each port is compared with what the audio was last told, and just the differences are passed on.
// That makes it cheap to call after every change and harmless to call twice.
void card_model::sync_audio() const {
    using kind = audio::plot_span::kind;
    for (int p = 0; p < port_count; ++p) {
        const port& pt = ports_[idx(p)];
        audio_seen& s = audio_seen_[idx(p)];
        const bool fxs = is_fxs(p);
        // This is the same rule as in make_frame(); the two must stay alike, or the audio and the
        // voice records would disagree about who is talking.
        const bool talking =
            fxs ? pt.off_hook : (pt.line == line_state::connected && pt.far_end_talking);
        if (talking != s.talking) {
            s.talking = talking;
            audio_->set_talking(p, talking);
        }
        if (pt.playing != s.playing) {
            s.playing = pt.playing;
            audio_->set_tone(p, static_cast<int>(pt.playing));
        }
        if (fxs && pt.off_hook != s.off_hook) {
            s.off_hook = pt.off_hook;
            audio_->set_state(p, kind::off_hook, pt.off_hook);
        }
        // A phone rings while the program rings it; a line in its ring bursts.
        const bool rings = fxs ? pt.ringing : pt.line == line_state::ringing && pt.ring_phase_on;
        if (rings != s.ringing) {
            s.ringing = rings;
            audio_->set_state(p, kind::ringing, rings);
        }
        if (!fxs && pt.line != s.line) {
            // All three line states are set together, so moving from one to another also ends the
            // old one, and an idle line clears them all.
            s.line = pt.line;
            audio_->set_state(p, kind::line_ringing, pt.line == line_state::ringing);
            audio_->set_state(p, kind::line_connected, pt.line == line_state::connected);
            audio_->set_state(p, kind::line_disconnected, pt.line == line_state::disconnected);
        }
        // The total can run ahead of the commands still held. If it rose from 115 to 120, the last
        // five entries are new; if it rose by 50 with 30 held, those 30 are taken.
        if (pt.command_total != s.commands) {
            // The program's telephony commands become ticks in the picture.
            const std::size_t fresh = std::min(pt.command_total - s.commands, pt.commands.size());
            for (std::size_t i = pt.commands.size() - fresh; i < pt.commands.size(); ++i) {
                const command_entry& e = pt.commands[i];
                if ((e.code == cmd::tdm_api || e.code == cmd::port_api) &&
                    !cfg_.audio.plot_path.empty()) {
                    audio_->note_command(p, e.text());
                }
            }
            // The total is noted even when no picture is drawn, so the same commands are not
            // walked through again.
            s.commands = pt.command_total;
        }
    }
}

std::uint64_t card_model::tick(std::uint64_t t) {
    // With no line ringing the answer is one second ahead, which is also the longest the owner is
    // told to wait.
    std::uint64_t next = t + 1000;
    for (int p = 0; p < port_count; ++p) {
        port& pt = ports_[idx(p)];
        if (pt.line != line_state::ringing) {
            continue;
        }
        if (t >= pt.next_ring_toggle) {
            pt.ring_phase_on = !pt.ring_phase_on;
            // The next deadline counts from t, not from the missed one, so a late tick does not
            // shorten the phase. A deadline of 7000 served at 7030 with a 4000 ms silence gives
            // 11030. At most one switch is made per call.
            pt.next_ring_toggle = t + (pt.ring_phase_on ? cfg_.ring_on_ms : cfg_.ring_off_ms);
            emit(p, event{event_type::ring, static_cast<std::uint8_t>(pt.ring_phase_on ? 1 : 2)},
                 events::line);
            sync_audio();  // the burst's start or end, for the picture
        }
        next = std::min(next, pt.next_ring_toggle);
    }
    return next;
}

// ---- state -------------------------------------------------------------------------

port_state card_model::state(int p) const {
    // An invalid port gets this default state back, not an error.
    port_state s;
    if (!valid(p)) {
        return s;
    }
    const port& pt = ports_[idx(p)];
    s.kind = cfg_.ports[idx(p)].kind;
    s.playing = pt.playing;
    s.ringing = pt.ringing;
    s.off_hook = pt.off_hook;
    s.line = pt.line;
    s.far_end_talking = pt.far_end_talking;
    s.events_enabled = pt.enabled;
    s.loopback_type = pt.loopback_type;
    s.loopback_mode = pt.loopback_mode;
    s.alarms = pt.alarms;
    s.connections = pt.connections;
    s.device_open = pt.actual == device_availability::present;
    s.voice_paused = pt.voice_paused;
    s.voice_sequence = pt.voice_sequence;
    s.pending_records = pt.records;
    // The queue holds voice and other records together and `records` counts the others, so the
    // rest is voice. Code that adds or removes entries must keep that count right.
    s.pending_voice = pt.queue.size() - pt.records;
    s.voice_dropped = pt.voice_dropped;
    s.voice_dropped_late = pt.voice_dropped_late;
    s.stats = pt.stats;
    return s;
}

std::optional<std::uint8_t> card_model::rbs_bits(int p, std::uint32_t channel) const {
    if (!valid(p)) {
        return std::nullopt;
    }
    const auto& rbs = ports_[idx(p)].rbs;
    auto it = rbs.find(channel);
    // A channel whose bits are not held gives nullopt, which a caller can tell apart from bits
    // that are held and are zero.
    if (it == rbs.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace sim
