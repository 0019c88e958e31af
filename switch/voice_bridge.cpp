/*
 * Uses the current switch state to find the other port of the call and transmits the received
 * record there; in other states, or for a port outside the call, the lookup gives null and the
 * record is dropped.
 */
#include "switch/voice_bridge.h"

#include "base/app.h"
#include "port/velkor_interface.h"

namespace {

// The port a record from `from` goes to in `state`, or null.
velkor_interface* bridged_port(int state, const velkor_interface* from) {
    if (state == SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED) {
        if (from == fxs_ports[0]) {
            return fxs_ports[1];
        }
        if (from == fxs_ports[1]) {
            return fxs_ports[0];
        }
    } else if (state == SW_ST_FXS_PORT0_TO_FXO_PORT0) {
        if (from == fxs_ports[0]) {
            return fxo_ports[0];
        }
        if (from == fxo_ports[0]) {
            return fxs_ports[0];
        }
    }
    return nullptr;
}

}  // namespace

void on_rx_data(velkor_interface* port, rxtx_record* record) {
    platform::timed_lock lock(rx_mutex, lock_wait_ms);
    // The state is loaded once per record, so a change of state takes effect with the next record.
    if (velkor_interface* target = bridged_port(switch_state.load(), port)) {
        target->transmit(record);
    }
}
