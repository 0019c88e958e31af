// Driver events: the receive thread hands each event record to
// on_tdm_event(), which copies it and starts a handler thread for it. Handlers
// run one at a time, in the order their events were handed off, each holding
// tdm_event_mutex while it decodes and logs the event and runs the switch.
#pragma once

#include <cstdint>

#include "port/records.h"

class velkor_interface;

// The "Event Thread parameter": the reporting port and a copy of its record,
// plus the handler's place in the hand-off order.
struct event_param {
    velkor_interface* port;
    rxtx_record record;
    std::uint64_t ticket;
};

// The event member of the port callbacks; runs on the port's receive thread.
void on_tdm_event(velkor_interface* port, rxtx_record* record);

// The body of one handler thread; releases `param`.
std::uint32_t TdmApiEventThreadFunc(void* param);

// Waits until no handler thread is waiting or running any more (shut-down:
// after every receive thread has returned, no new handler can appear).
void wait_for_event_handlers();

// Handlers started and not yet finished.
int outstanding_event_handlers();

// Events whose turn has passed since the program started: handled, or lost
// because no handler could be started for them.
std::uint64_t finished_event_handlers();

// At most this many handler threads exist at once; a receive thread that
// delivers an event beyond it waits for one to finish before handing it off.
inline constexpr int max_outstanding_event_handlers = 64;
