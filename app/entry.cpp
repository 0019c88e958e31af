/*
 * Runs the switch program from banner to exit status. k716_main settles the base name, creates the
 * locks, raises the priority, discovers and starts the ports, then stays in console_loop until
 * console_key returns false or input ends. Until the locks exist, output goes through
 * console_write and console_printf, which take no lock.
 */
#include "app/entry.h"

#include <cstdio>

#include "app/lifecycle.h"
#include "base/app.h"
#include "base/console_log.h"
#include "platform/platform.h"

namespace {

int fold_to_lower(int key) {
    return key >= 'A' && key <= 'Z' ? key - 'A' + 'a' : key;
}

void console_loop() {
    for (;;) {
        console_log(log_info, "Press 'q' to quit the program.\n");
        console_log(log_info, "Press 's' to read switch state.\n");
        int key = platform::console_read_key();
        // The end of standard input ends the program as 'q' does: nobody can
        // type anything any more.
        if (key < 0 || !console_key(key)) {
            return;
        }
    }
}

}  // namespace

bool console_key(int key) {
    key = fold_to_lower(key);
    if (key == 'q') {
        return false;
    }
    if (key == 's') {
        // Read once, so that the printed name and number belong to the same state even if an event
        // handler changes it meanwhile.
        int state = switch_state.load();
        console_log(log_info, "Current Switch State: %s (%d)\n", switch_state_name(state), state);
    } else {
        console_log(log_info, "Invalid command.\n");
    }
    return true;
}

int k716_main(int argc, char** argv) {
    console_write("K716.EXE version 1.0\n");

    std::snprintf(dravix_name, sizeof(dravix_name), "%s", "DRAVIX1");
    if (argc == 2) {
        std::snprintf(dravix_name, sizeof(dravix_name), "%s", argv[1]);
    }
    console_printf("Using Dravix Name: %s\n", dravix_name);

    if (!create_named_locks()) {
        return 1;
    }

    if (!platform::process_set_realtime()) {
        console_log(log_error, "Failed to set program priority!\n!");
        return 1;
    }

    int status = init();
    if (status != 0) {
        // No port has been run yet, so none needs stopping; cleanup destroys those already filed.
        cleanup();
        return status;
    }
    status = start_all_ports();
    if (status != 0) {
        cleanup();
        return status;
    }

    console_loop();

    // Must come before cleanup, which destroys the ports and relies on the receive threads having
    // returned.
    stop_all_ports();
    cleanup();
    return 0;
}
