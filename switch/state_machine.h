// The five-state switch over FXS0, FXS1 and FXO0.
#pragma once

#include <cstdint>

#include "base/app.h"

class velkor_interface;

// Reacts to one driver event reported by `port`: type 1 DTMF (value: the digit
// character), 3 hook (1 off-hook, 2 on-hook), 6 ring on the line (1 present,
// 2 stop), 7 ring trip. Other types are ignored. Runs only on an event
// handler thread holding tdm_event_mutex; the port tables must be filled.
void switch_handle_event(velkor_interface* port, std::uint8_t type, std::uint8_t value)
    REQUIRES(tdm_event_mutex);
