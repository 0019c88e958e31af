/*
 * Decides what the phones and the line do when a TDM event arrives. switch_handle_event() passes
 * each event to one handler, which reads the shared switch_state, moves it on and starts or stops
 * tones and ringing on the ports. The event threads call it with tdm_event_mutex held, so one
 * event is finished before the next begins. A call between phones goes from reset through dialing
 * to connected, and a line call has a state of its own.
 */
#include "switch/state_machine.h"

#include "base/app.h"
#include "port/velkor_interface.h"

// Where the state is assigned before the port operations, the voice bridge
// already acts on the new state while the (seconds-long) operations are sent.

namespace {

// Digits count only while the switch is idle, so keys pressed during a call change nothing here.
void on_dtmf(velkor_interface* port, std::uint8_t digit) {
    if (switch_state.load() != SW_ST_RESET) {
        return;
    }
    velkor_interface* fxs0 = fxs_ports[0];
    velkor_interface* fxs1 = fxs_ports[1];
    if (digit == '3') {
        // '3' calls the other phone: pressed on phone 0 it picks phone 1, and the reverse.
        velkor_interface* callee = port == fxs0 ? fxs1 : port == fxs1 ? fxs0 : nullptr;
        if (callee == nullptr) {
            return;  // a digit from a line port calls nobody
        }
        if (callee->hook_state.load() == hook_on) {
            switch_state.store(SW_ST_FXS_PORT0_TO_FXS_PORT1_DIALING);
            port->stop_dial_tone();
            port->start_ring_tone();
            callee->start_ringing_phone();
        } else {
            port->start_busy_tone();
        }
    } else if (digit == '9') {
        fxo_ports[0]->fxo_go_off_hook();
        fxs0->stop_dial_tone();
        switch_state.store(SW_ST_FXS_PORT0_TO_FXO_PORT0);
    }
}

void on_hook(velkor_interface* port, std::uint8_t value) {
    velkor_interface* fxs0 = fxs_ports[0];
    velkor_interface* fxs1 = fxs_ports[1];
    // Stored first, because the tests below read both phones' hook states and must see this
    // change.
    port->hook_state.store(value);
    // A line call is left out because its own case below must also reset the line port; the reset
    // case touches only the reporting port.
    if (switch_state.load() != SW_ST_FXS_PORT0_TO_FXO_PORT0 && fxs0->hook_state.load() == hook_on &&
        fxs1->hook_state.load() == hook_on) {
        switch_state.store(SW_ST_RESET);
    }
    // Loaded again, as the check above may just have changed it.
    switch (switch_state.load()) {
        case SW_ST_RESET:
            if (port->hook_state.load() == hook_off) {
                port->start_dial_tone();
            } else {
                port->reset_interface_state();
            }
            break;
        case SW_ST_FXS_PORT0_TO_FXS_PORT1_DIALING:
            if (fxs0->hook_state.load() == hook_off && fxs1->hook_state.load() == hook_off) {
                switch_state.store(SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED);
            }
            break;
        // The first phone to hang up ends the call and the other hears congestion; when that one
        // hangs up too, the reset case clears it.
        case SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED:
            if (port->hook_state.load() == hook_on) {
                switch_state.store(SW_ST_RESET);
                port->reset_interface_state();
                (port == fxs0 ? fxs1 : fxs0)->start_congestion_tone();
            }
            break;
        case SW_ST_PSTN_IS_RINGING:
            break;
        case SW_ST_FXS_PORT0_TO_FXO_PORT0:
            // Phone 1 is no party to a line call, so its hook changes leave the call up.
            if (port->hook_state.load() == hook_on && port == fxs0) {
                switch_state.store(SW_ST_RESET);
                fxo_ports[0]->reset_interface_state();
            }
            break;
        default:
            break;
    }
}

// Other ports are ignored, and so is a ring outside the idle state, so an incoming call cannot
// disturb one in progress.
void on_ring(velkor_interface* port, std::uint8_t value) {
    if (port != fxo_ports[0] || switch_state.load() != SW_ST_RESET) {
        return;
    }
    if (value == 1) {
        switch_state.store(SW_ST_PSTN_IS_RINGING);
        fxs_ports[0]->start_ringing_phone();
    } else if (value == 2) {
        switch_state.store(SW_ST_RESET);
        fxs_ports[0]->stop_ringing_phone();
    }
}

void on_ring_trip(velkor_interface* port) {
    velkor_interface* fxs0 = fxs_ports[0];
    velkor_interface* fxs1 = fxs_ports[1];
    switch (switch_state.load()) {
        case SW_ST_FXS_PORT0_TO_FXS_PORT1_DIALING:
            switch_state.store(SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED);
            // The reporting phone is the one that answered: if phone 1 picks up, phone 0's ring
            // tone stops and phone 1 stops ringing.
            if (port == fxs0) {
                fxs1->stop_ring_tone();
                fxs0->stop_ringing_phone();
            } else if (port == fxs1) {
                fxs0->stop_ring_tone();
                fxs1->stop_ringing_phone();
            }
            break;
        case SW_ST_PSTN_IS_RINGING:
            fxs0->stop_ringing_phone();
            fxo_ports[0]->fxo_go_off_hook();
            switch_state.store(SW_ST_FXS_PORT0_TO_FXO_PORT0);
            break;
        default:
            break;
    }
}

}  // namespace

// A ring trip needs no value, as its arrival alone means an answer here. Unknown types are
// ignored.
void switch_handle_event(velkor_interface* port, std::uint8_t type, std::uint8_t value) {
    switch (type) {
        case TDM_EVENT_DTMF:
            on_dtmf(port, value);
            break;
        case TDM_EVENT_RXHOOK:
            on_hook(port, value);
            break;
        case TDM_EVENT_RING:
            on_ring(port, value);
            break;
        case TDM_EVENT_RING_TRIP:
            on_ring_trip(port);
            break;
        default:
            break;
    }
}
