// The card model on its own, without sockets or threads: a test clock drives
// time, so the ring cadence and the voice interval are checked exactly.

#include <gtest/gtest.h>

#include <cstdint>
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

    std::uint8_t command(int p, std::uint32_t tdm_cmd) {
        bytes r = tdm_record(tdm_cmd);
        EXPECT_EQ(model_.management(p, 1, r), sim::request_outcome::answer);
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

TEST_F(SimModel, ReceivesGetQueuedRecordsFirstThenVoiceEveryInterval) {
    EXPECT_EQ(receive(0).kind, sim::next_record::what::wait);  // interval starts now
    now_ += 19;
    EXPECT_EQ(receive(0).kind, sim::next_record::what::wait);
    now_ += 1;
    got v = receive(0);
    ASSERT_EQ(v.kind, sim::next_record::what::voice);
    EXPECT_EQ(v.status, sim::rxtx::status_voice);

    // Hook events are off: lifting queues nothing; once on, the event comes
    // before any voice, whatever the interval says.
    ASSERT_TRUE(model_.lift(0));
    EXPECT_EQ(model_.state(0).pending_records, 0u);
    ASSERT_EQ(command(0, sim::tdm::hook_on), sim::rc::ok);
    ASSERT_TRUE(model_.replace(0));
    got e = receive(0);
    EXPECT_EQ(e.kind, sim::next_record::what::record);
    EXPECT_EQ(e.status, sim::rxtx::status_event);
    EXPECT_EQ(e.value, 2u);  // on-hook

    // A far end that hung up gives line-disconnected records while off-hook.
    ASSERT_EQ(command(2, sim::tdm::off_hook), sim::rc::ok);
    ASSERT_TRUE(model_.line_hang_up(2));
    EXPECT_EQ(receive(2).kind, sim::next_record::what::wait);  // its interval starts now
    now_ += 100;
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
