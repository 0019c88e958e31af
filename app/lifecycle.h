// Port discovery and the switch's start-up and shut-down, run by the entry on
// the main thread.
#pragma once

// init_status values.
enum init_status_code : int {
    INIT_OK = 0,
    INIT_PORT_INIT_FAILED = 1,
    INIT_NOT_ANALOG = 2,
    INIT_BAD_MEDIA_SUB_TYPE = 3,
    INIT_FXO_COUNT = 4,
    INIT_FXS_COUNT = 5,
};

// Finds the card's four ports "<base>_IF0".."_IF3", has each identify itself
// and files it into fxs_ports or fxo_ports. Returns the init_status.
int init();
// Runs every port in the order FXO0, FXS0, FXO1, FXS1. Returns 0.
int start_all_ports();
// Stops every port, in the same order.
void stop_all_ports();
// Waits until no event handler can reach a port and every receive thread has
// returned, then destroys the filed ports and empties the tables.
void cleanup();
