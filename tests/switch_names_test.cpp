/*
 * Checks the switch state a fresh process holds, so nothing may change it earlier in the same run,
 * and the name printed for each state number, with numbers outside 1 to 5 giving "Unknown".
 */
#include <gtest/gtest.h>

#include "base/app.h"

namespace {

TEST(SwitchState, StartsIdleAndPrintsItsNames) {
    EXPECT_EQ(switch_state.load(), SW_ST_RESET);
    struct name_case {
        int state;
        const char* name;
    };
    const name_case cases[] = {
        {1, "SW_ST_RESET"},
        {2, "SW_ST_FXS_PORT0_TO_FXS_PORT1_DIALING"},
        {3, "SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED"},
        {4, "SW_ST_PSTN_IS_RINGING"},
        {5, "SW_ST_FXS_PORT0_TO_FXO_PORT0"},
        {0, "Unknown"},
        {6, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(switch_state_name(c.state), c.name) << c.state;
    }
}

}  // namespace
