// The POSIX device client (platform/platform_posix.cpp) against the emulator
// and against hand-made misbehaving servers.

#include <gtest/gtest.h>

#include "sim/card.h"
#include "sim_client.h"

namespace {

using namespace std::chrono_literals;

TEST(Transport, ManagementRoundTrip) {
    sim::card card;
    ASSERT_TRUE(card.start());
    card.export_env();
    sim_test::client c(card.device_path(0));
    ASSERT_TRUE(c.ok());
    auto r = c.mgmt(sim::cmd::get_protocol, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[34], 132);
}

}  // namespace
