// The card model on its own, without sockets or threads: a test clock drives
// time, so the ring cadence and the voice interval are checked exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/card/model.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes tdm_record(std::uint32_t tdm_cmd) {
    bytes r(sim::mgmt::size, 0);
    r[sim::mgmt::is_request] = 1;
    r[sim::mgmt::command] = sim::cmd::tdm_api;
    sim::put_u16(&r[sim::mgmt::data_len], sim::tdm::size);
    sim::put_u32(&r[sim::mgmt::data], tdm_cmd);
    return r;
}

class SimModel : public ::testing::Test {
  protected:
    static sim::card_config config() {
        sim::card_config c;
        c.ring_on_ms = 100;
        c.ring_off_ms = 300;
        c.voice_interval_ms = 20;
        return c;
    }

    std::uint8_t command(int p, std::uint32_t tdm_cmd) { return command_on(model_, p, tdm_cmd); }
    static std::uint8_t command_on(sim::card_model& m, int p, std::uint32_t tdm_cmd) {
        bytes r = tdm_record(tdm_cmd);
        EXPECT_EQ(m.management(p, 1, r), sim::request_outcome::answer);
        return r[sim::mgmt::return_code];
    }

    // What a receive on port p gets now: the record's status and event value,
    // or nothing when it would wait.
    struct got {
        sim::next_record::what kind;
        unsigned status = 0;
        unsigned value = 0;
    };
    got receive(int p) {
        bytes out;
        sim::next_record n = model_.next(p, last_record_ms_[p], out);
        got g{n.kind};
        if (n.kind == sim::next_record::what::voice) {
            sim::card_model::render_voice(n.voice, out);
        }
        if (!out.empty()) {
            g.status = out[0];
            g.value = out[31];
        }
        return g;
    }

    std::uint64_t now_ = 1;
    std::uint64_t last_record_ms_[4] = {0, 0, 0, 0};
    sim::card_model model_{config(), 0x1234, [this] { return now_; }};
};

TEST_F(SimModel, TheLineRingsInCadenceAndStopsWhenAnsweredOrAbandoned) {
    ASSERT_EQ(command(2, sim::tdm::line_on), sim::rc::ok);
    ASSERT_TRUE(model_.line_ring(2));
    // present at once, stop after ring_on, present again after ring_off
    struct {
        std::uint64_t at;
        std::size_t pending;
    } cadence[] = {{1, 1}, {100, 1}, {101, 2}, {400, 2}, {401, 3}, {500, 3}, {501, 4}};
    for (const auto& c : cadence) {
        now_ = c.at;
        model_.tick(now_);
        EXPECT_EQ(model_.state(2).pending_records, c.pending) << "at " << c.at;
    }
    // Answered mid-ring by the off-hook command: no ring event after it.
    ASSERT_EQ(command(2, sim::tdm::off_hook), sim::rc::ok);
    EXPECT_EQ(model_.state(2).line, sim::line_state::connected);
    for (now_ = 501; now_ < 2000; now_ += 50) {
        model_.tick(now_);
    }
    EXPECT_EQ(model_.state(2).pending_records, 4u);
    unsigned expect_value[] = {1, 2, 1, 2};
    for (unsigned v : expect_value) {
        got g = receive(2);
        EXPECT_EQ(g.status, sim::rxtx::status_event);
        EXPECT_EQ(g.value, v);
    }

    // Abandoned while the ring is on: one stop, then nothing.
    ASSERT_EQ(command(3, sim::tdm::line_on), sim::rc::ok);
    ASSERT_TRUE(model_.line_ring(3));
    ASSERT_TRUE(model_.line_abandon(3));
    model_.tick(now_ + 10000);
    EXPECT_EQ(model_.state(3).pending_records, 2u);  // present, stop
    EXPECT_EQ(model_.state(3).line, sim::line_state::idle);
}

// The card's clock: `n` frames said by every port, from frame `first` on
// (each port says its own byte), with the DTMF heard in them.
sim::audio::said_frames said(std::uint64_t first, std::size_t n,
                             std::vector<sim::audio::dtmf_event> heard = {}) {
    sim::audio::said_frames s;
    s.first = first;
    for (std::size_t i = 0; i < n; ++i) {
        s.frames.emplace_back();
        for (std::size_t p = 0; p < 4; ++p) {
            s.frames.back()[p].fill(static_cast<std::uint8_t>(0x10 * p + first + i));
        }
    }
    s.heard = std::move(heard);
    return s;
}

// The same frames, every port's silent where `quiet(frame)` holds (a pause),
// loud elsewhere (a key, a word).
template <class Quiet>
sim::audio::said_frames shaped(sim::audio::said_frames s, Quiet quiet) {
    for (std::size_t i = 0; i < s.frames.size(); ++i) {
        if (quiet(s.first + i)) {
            for (auto& f : s.frames[i]) {
                f.fill(0xFF);  // mu-law zero
            }
        }
    }
    return s;
}

// What a receive on port p gets, as a word: "v<frame>" for a voice record,
// "e<value>" for an event, "s<status>" for another record, "-" for a wait.
std::string word(sim::card_model& m, int p, std::uint64_t& last_record_ms) {
    bytes out;
    const sim::next_record n = m.next(p, last_record_ms, out);
    switch (n.kind) {
        case sim::next_record::what::wait:
            return "-";
        case sim::next_record::what::voice: {
            sim::card_model::render_voice(n.voice, out);
            const auto v = sim::decode_voice(out);
            return v && v->intact ? "v" + std::to_string(v->frame) : "?";
        }
        case sim::next_record::what::record:
            break;
    }
    return out[0] == sim::rxtx::status_event ? "e" + std::to_string(out[31])
                                             : "s" + std::to_string(out[0]);
}

std::string words(sim::card_model& m, int p, std::uint64_t& last_record_ms, int n) {
    std::string w;
    for (int i = 0; i < n; ++i) {
        w += (i > 0 ? " " : "") + word(m, p, last_record_ms);
    }
    return w;
}

// Every frame a port said is one voice record, in order, while its device is
// open; an event is one more record between them, in the order things
// happened, and never takes a voice record's place.
TEST_F(SimModel, OnTheClockEveryFrameIsOneVoiceRecordAndEventsComeBetween) {
    model_.frames_said(said(0, 2));  // nobody has the device open: nothing queued
    EXPECT_EQ(model_.state(0).pending_voice, 0u);
    EXPECT_EQ(receive(0).kind, sim::next_record::what::wait);

    model_.connection_opened(0, 1);
    ASSERT_EQ(command(0, sim::tdm::hook_on), sim::rc::ok);
    model_.frames_said(said(2, 3));
    ASSERT_TRUE(model_.lift(0));
    model_.frames_said(said(5, 1));
    EXPECT_EQ(words(model_, 0, last_record_ms_[0], 6), "v2 v3 v4 e1 v5 -");

    // DTMF heard in a frame follows that frame's voice record.
    ASSERT_EQ(command(0, sim::tdm::dtmf_on), sim::rc::ok);
    model_.frames_said(said(6, 3, {{0, '5', true, 7}, {0, '5', false, 8}}));
    EXPECT_EQ(words(model_, 0, last_record_ms_[0], 6), "v6 v7 e53 v8 e53 -");
    EXPECT_EQ(model_.state(0).voice_sequence, 7u);  // one per frame queued

    // Paused voice queues nothing; the device's last handle closed forgets
    // what was queued for it.
    ASSERT_TRUE(model_.set_voice_paused(0, true));
    model_.frames_said(said(9, 2));
    EXPECT_EQ(model_.state(0).pending_voice, 0u);
    ASSERT_TRUE(model_.set_voice_paused(0, false));
    model_.frames_said(said(11, 2));
    model_.connection_closed(0, 1);
    EXPECT_EQ(model_.state(0).pending_voice, 0u);
}

// A full voice queue drops the oldest voice record, but one in which a key
// sounded only when every record waiting holds one; events stay.
TEST_F(SimModel, AFullVoiceQueueDropsTheOldestVoiceAndKeepsTheEvents) {
    struct fill_case {
        const char* what;
        std::vector<std::uint64_t> keyed;  // frames in which a key sounded
        const char* taken;
    };
    const fill_case cases[] = {
        {"voice", {}, "e1 v2 v3 v4 -"},
        {"a key's two frames among voice", {1, 2}, "v1 e1 v2 v4 -"},
        {"keys only", {0, 1, 2, 3, 4}, "e1 v2 v3 v4 -"},
    };
    for (const fill_case& fc : cases) {
        SCOPED_TRACE(fc.what);
        sim::card_config c = config();
        c.voice_queue_frames = 3;
        sim::card_model m(c, 0x1234, [this] { return now_; });
        auto keyed = [&](sim::audio::said_frames s) {
            s.keyed.resize(s.frames.size());
            for (std::size_t i = 0; i < s.frames.size(); ++i) {
                const bool key =
                    std::find(fc.keyed.begin(), fc.keyed.end(), s.first + i) != fc.keyed.end();
                s.keyed[i].fill(key);
            }
            return s;
        };
        m.connection_opened(1, 1);
        ASSERT_EQ(command_on(m, 1, sim::tdm::hook_on), sim::rc::ok);
        m.frames_said(keyed(said(0, 2)));
        ASSERT_TRUE(m.lift(1));
        m.frames_said(keyed(said(2, 3)));
        EXPECT_EQ(m.state(1).voice_dropped, 2u);
        std::uint64_t last = 0;
        EXPECT_EQ(words(m, 1, last, 5), fc.taken);
    }
}

// A program that was away joins at the newest voice record; what it left
// waiting before its first receive is told in one line, later absences in one
// line each, and every record dropped is told to the card's audio (a gap it
// leaves is dropped late, never lost).
TEST_F(SimModel, AProgramThatWasAwayJoinsAtTheNewestVoice) {
    auto has_line = [&](const std::string& text) {
        for (const auto& l : model_.log_lines()) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    model_.connection_opened(0, 1);
    model_.frames_said(said(0, 10));
    now_ = 500;  // the program starts receiving half a second later
    EXPECT_EQ(words(model_, 0, last_record_ms_[0], 2), "v9 -");
    EXPECT_TRUE(
        has_line("IF0: 9 voice records were not taken before the program began to receive"));
    EXPECT_EQ(model_.audio().source_drops(0).size(), 9u);

    model_.frames_said(said(10, 5));
    now_ = 800;  // away again for 300 ms
    EXPECT_EQ(words(model_, 0, last_record_ms_[0], 2), "v14 -");
    EXPECT_TRUE(has_line("IF0: the program took no voice for 300 ms; 4 voice records dropped"));
    EXPECT_EQ(model_.state(0).voice_dropped_late, 4u);
    const auto drops = model_.audio().source_drops(0);
    ASSERT_EQ(drops.size(), 13u);
    EXPECT_EQ(drops.back(), 13u);
}

// A program that takes one record a frame but stays behind (its relay goes at
// the pace of the other port's voice) is brought back: after
// playout.catch_up_after records taken with at least `excess` left waiting,
// all but one of those waiting go; events keep their places.
TEST_F(SimModel, AProgramThatStaysBehindCatchesUp) {
    auto pause = [](std::uint64_t) { return true; };
    model_.connection_opened(0, 1);
    ASSERT_EQ(command(0, sim::tdm::hook_on), sim::rc::ok);
    model_.frames_said(shaped(said(0, 1), pause));
    EXPECT_EQ(words(model_, 0, last_record_ms_[0], 1), "v0");
    model_.frames_said(shaped(said(1, 4), pause));  // four behind
    ASSERT_TRUE(model_.lift(0));                    // an event between them
    const sim::audio::playout_config rule;
    std::uint64_t next = 5;
    std::string taken;
    // Three left waiting after each of catch_up_after voice records taken
    // (the event between them is no voice record).
    for (std::size_t i = 0; i <= rule.catch_up_after; ++i) {
        taken += word(model_, 0, last_record_ms_[0]) + " ";
        model_.frames_said(shaped(said(next++, 1), pause));  // one more said as each is taken
    }
    EXPECT_EQ(taken, "v1 v2 v3 v4 e1 v5 ");
    EXPECT_EQ(model_.state(0).voice_dropped_late, 2u) << "all but one of the three";
    EXPECT_EQ(words(model_, 0, last_record_ms_[0], 3), "v8 v9 v10");
    EXPECT_EQ(model_.audio().source_drops(0), (std::vector<std::uint32_t>{6, 7}));
}

// Catching up takes only records that carry nothing: the second frame of a
// pause and later ones, never a key's tone, nor the frame that parts two keys;
// it waits for them up to the playout's patience, and then takes any.
TEST_F(SimModel, CatchingUpTakesAPausesRecordsNeverAKeys) {
    struct shape {
        const char* what;
        bool (*quiet)(std::uint64_t);
        bool waits;  // no record carries nothing: the drop waits its patience
    };
    const shape shapes[] = {
        {"keys 40 ms on, 40 ms off", [](std::uint64_t k) { return k % 4 >= 2; }, false},
        {"one long word", [](std::uint64_t) { return false; }, true},
    };
    for (const shape& sh : shapes) {
        SCOPED_TRACE(sh.what);
        sim::card_model m(config(), 0x1234, [this] { return now_; });
        std::uint64_t last = 0;
        const sim::audio::playout_config rule;
        m.connection_opened(0, 1);
        ASSERT_EQ(command_on(m, 0, sim::tdm::hook_on), sim::rc::ok);
        m.frames_said(shaped(said(0, 6), sh.quiet));  // five behind
        std::uint64_t next = 6;
        std::size_t takes = 0;
        while (m.state(0).voice_dropped_late == 0 && takes < 200) {
            ASSERT_EQ(word(m, 0, last)[0], 'v');
            ++takes;
            m.frames_said(shaped(said(next++, 1), sh.quiet));
        }
        ASSERT_GT(m.state(0).voice_dropped_late, 0u);
        if (sh.waits) {
            EXPECT_EQ(takes, rule.catch_up_after + rule.patience);
        } else {
            EXPECT_LE(takes, rule.catch_up_after + 4);
            for (std::uint32_t f : m.audio().source_drops(0)) {
                EXPECT_EQ(f % 4, 3u) << "frame " << f << " is not the second of a pause";
            }
        }
    }
}

// A backlog of records in the thousands (a flood) hands the heap's memory
// back once the program has taken it all; a few records waiting do not.
TEST_F(SimModel, ADrainedBigBacklogHandsItsMemoryBack) {
    const struct {
        int records;
        bool gives_back;
    } cases[] = {{10, false}, {static_cast<int>(sim::card_model::big_backlog), true}, {3000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.records);
        sim::card_config cfg = config();
        cfg.voice_interval_ms = 1000000;  // no voice in the way
        sim::card_model m(cfg, 0x1234, [this] { return now_; });
        std::uint64_t last = 0;
        ASSERT_TRUE(m.flood_events(0, sim::event(3, 1), c.records));
        for (int i = 0; i < c.records; ++i) {
            EXPECT_FALSE(m.take_memory_to_give_back()) << "before the queue drained";
            ASSERT_EQ(word(m, 0, last)[0], 'e');
        }
        EXPECT_EQ(m.take_memory_to_give_back(), c.gives_back);
        EXPECT_FALSE(m.take_memory_to_give_back()) << "once";
    }
}

TEST_F(SimModel, ARecordThatNeverReachedTheProgramIsGivenBackInFront) {
    model_.connection_opened(0, 1);
    ASSERT_EQ(command(0, sim::tdm::hook_on), sim::rc::ok);
    model_.frames_said(said(0, 1));
    ASSERT_TRUE(model_.lift(0));
    for (int i = 0; i < 2; ++i) {
        bytes out;
        const sim::next_record n = model_.next(0, last_record_ms_[0], out);
        ASSERT_NE(n.kind, sim::next_record::what::wait);
        model_.give_back(0, n, out);  // its connection went away
    }
    EXPECT_EQ(model_.state(0).stats.rx_packets, 0u);
    EXPECT_EQ(words(model_, 0, last_record_ms_[0], 3), "v0 e1 -");
}

// Off the clock (tests and benchmarks), a receive gets the newest frame as a
// voice record when nothing else came for voice_interval_ms; queued records
// come first. A line whose far end hung up gives line-disconnected records
// at that pace on the clock too.
TEST_F(SimModel, OffTheClockVoiceComesAtTheTestPace) {
    sim::card_config c = config();
    c.voice_interval_ms = 5;
    sim::card_model m(c, 0x1234, [this] { return now_; });
    std::uint64_t last = 0;
    EXPECT_EQ(word(m, 0, last), "-");  // the interval starts now
    now_ += 4;
    EXPECT_EQ(word(m, 0, last), "-");
    now_ += 1;
    EXPECT_EQ(word(m, 0, last), "v0");
    ASSERT_EQ(command_on(m, 0, sim::tdm::hook_on), sim::rc::ok);
    ASSERT_TRUE(m.lift(0));
    EXPECT_EQ(word(m, 0, last), "e1");

    ASSERT_EQ(command(2, sim::tdm::off_hook), sim::rc::ok);
    model_.connection_opened(2, 1);
    ASSERT_TRUE(model_.line_hang_up(2));
    model_.frames_said(said(0, 3));                            // a dead line says nothing
    EXPECT_EQ(receive(2).kind, sim::next_record::what::wait);  // its interval starts now
    now_ += 20;
    EXPECT_EQ(receive(2).status, sim::rxtx::status_line_disconnected);
}

TEST_F(SimModel, AFaultStrikesOnlyMatchingCommandsForItsTimes) {
    sim::fault f;
    f.port = 2;
    f.mgmt_code = sim::cmd::tdm_api;
    f.tdm_cmd = sim::tdm::off_hook;
    f.return_code = 0x05;
    f.times = 1;
    const int id = model_.add_fault(f);
    EXPECT_EQ(command(2, sim::tdm::line_on), sim::rc::ok);   // another TDM command
    EXPECT_EQ(command(3, sim::tdm::off_hook), sim::rc::ok);  // another port
    EXPECT_EQ(command(2, sim::tdm::off_hook), 0x05);
    EXPECT_FALSE(model_.state(2).off_hook) << "a return-code fault leaves the model alone";
    EXPECT_EQ(model_.fault_hits(id), -1) << "used up";
    EXPECT_EQ(command(2, sim::tdm::off_hook), sim::rc::ok);
    EXPECT_TRUE(model_.state(2).off_hook);
    ASSERT_EQ(model_.commands(2).size(), 3u);
    EXPECT_EQ(model_.commands(2)[1].return_code, 0x05);
}

}  // namespace
