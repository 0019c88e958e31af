/*
 * Holds the state that the entry, the ports and the switch share, creates the named locks and
 * gives switch states their printed names. The locks are constructed before main but can be used
 * only after create_named_locks has succeeded.
 */
#include "base/app.h"

#include "base/console_log.h"

std::atomic<int> switch_state{SW_ST_RESET};

// Null marks an empty place, so cleanup can delete the whole table even when discovery stopped
// early.
velkor_interface* fxs_ports[max_fxs_ports] = {nullptr, nullptr};
velkor_interface* fxo_ports[max_fxo_ports] = {nullptr, nullptr};

platform::timed_mutex print_mutex;
platform::timed_mutex rx_mutex;
platform::timed_mutex tdm_event_mutex;

char dravix_name[device_name_size] = "DRAVIX1";

bool create_named_locks() {
    if (!print_mutex.create()) {
        // console_log would wait on the very lock that is missing, so failures are written
        // directly.
        console_write("Failed to create print_mutex!!!!\n");
        return false;
    }
    if (!rx_mutex.create()) {
        console_write("Failed to create rx_mutex!!!!\n");
        return false;
    }
    if (!tdm_event_mutex.create()) {
        console_write("Failed to create tdm_event_mutex!!!!\n");
        return false;
    }
    return true;
}

const char* switch_state_name(int state) {
    switch (state) {
        case SW_ST_RESET:
            return "SW_ST_RESET";
        case SW_ST_FXS_PORT0_TO_FXS_PORT1_DIALING:
            return "SW_ST_FXS_PORT0_TO_FXS_PORT1_DIALING";
        case SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED:
            return "SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED";
        case SW_ST_PSTN_IS_RINGING:
            return "SW_ST_PSTN_IS_RINGING";
        case SW_ST_FXS_PORT0_TO_FXO_PORT0:
            return "SW_ST_FXS_PORT0_TO_FXO_PORT0";
        default:
            return "Unknown";
    }
}
