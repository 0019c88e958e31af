#include "switch/event_dispatch.h"

#include <condition_variable>
#include <cstring>
#include <new>
#include <set>

#include "base/app.h"
#include "base/console_log.h"
#include "platform/platform.h"
#include "port/velkor_interface.h"
#include "switch/state_machine.h"

namespace {

// The handlers' turns and their count. The lock is a leaf: taken after
// tdm_event_mutex when both are held, and never while waiting for it.
platform::mutex turns_mutex;
std::condition_variable_any turns_changed;
std::uint64_t next_ticket GUARDED_BY(turns_mutex) = 0;
std::uint64_t now_serving GUARDED_BY(turns_mutex) = 0;
std::set<std::uint64_t> abandoned_tickets GUARDED_BY(turns_mutex);  // handed out, never run
int outstanding GUARDED_BY(turns_mutex) = 0;

// Passes the turn on, past tickets whose handlers never started.
void advance_turn() REQUIRES(turns_mutex) {
    ++now_serving;
    while (abandoned_tickets.erase(now_serving) > 0) {
        ++now_serving;
    }
}

void reserve_handler_slot() {
    platform::mutex_lock lock(turns_mutex);
    while (outstanding >= max_outstanding_event_handlers) {
        turns_changed.wait(turns_mutex);
    }
    ++outstanding;
}

std::uint64_t take_ticket() {
    platform::mutex_lock lock(turns_mutex);
    return next_ticket++;
}

// A handler that will never run gives up its ticket and its slot.
void abandon(std::uint64_t ticket) {
    {
        platform::mutex_lock lock(turns_mutex);
        if (ticket == now_serving) {
            advance_turn();
        } else {
            abandoned_tickets.insert(ticket);
        }
        --outstanding;
        turns_changed.notify_all();
    }
}

void wait_for_turn(std::uint64_t ticket) {
    platform::mutex_lock lock(turns_mutex);
    while (now_serving != ticket) {
        turns_changed.wait(turns_mutex);
    }
}

void finish_turn() {
    {
        platform::mutex_lock lock(turns_mutex);
        advance_turn();
        turns_changed.notify_all();
    }
}

// Notifies under the lock: once a waiter in wait_for_event_handlers() sees
// the count drop, this thread touches nothing shared any more.
void release_handler_slot() {
    platform::mutex_lock lock(turns_mutex);
    --outstanding;
    turns_changed.notify_all();
}

const char* hook_text(std::uint8_t v) {
    return v == 1 ? "Off-hook" : v == 2 ? "On-hook" : "Unknown";
}
const char* ring_text(std::uint8_t v) {
    return v == 1 ? "Ring Present" : v == 2 ? "Ring Stop" : "Unknown";
}
const char* ring_trip_text(std::uint8_t v) {
    return v == 1 ? "RingTrip Present" : v == 2 ? "RingTrip Stop" : "Unknown";
}

void handle_event(const event_param& param) REQUIRES(tdm_event_mutex) {
    tdm_api_event event;
    std::memcpy(&event, param.record.data, sizeof(event));
    int old_state = switch_state.load();
    console_log(log_app_trace, "TdmApiEventThreadFunc:: ifname: %s\n", param.port->device_name());
    switch (event.type) {
        case TDM_EVENT_DTMF:
            console_log(log_app_trace, "DTMF Event: Channel: %d, Digit: %c (Port: %s, Type:%s)!\n",
                        event.channel, event.value, event.dtmf_port == 3 ? "ROUT" : "SOUT",
                        event.dtmf_type == 1 ? "PRESENT" : "STOP");
            break;
        case TDM_EVENT_RXHOOK:
            console_log(log_app_trace, "RXHOOK Event: %s! (0x%X)\n", hook_text(event.value),
                        event.value);
            break;
        case TDM_EVENT_RING:
            console_log(log_app_trace, "RING Event: %s! (0x%X)\n", ring_text(event.value),
                        event.value);
            break;
        case TDM_EVENT_RING_TRIP:
            console_log(log_app_trace, "RING TRIP Event: %s! (0x%X)\n", ring_trip_text(event.value),
                        event.value);
            break;
        default:
            console_log(log_error, "Unknown TDM API Event: %d\n", event.type);
            return;
    }
    switch_handle_event(param.port, event.type, event.value);
    int new_state = switch_state.load();
    if (new_state != old_state) {
        console_log(log_info, "Switch State Changed from '%s' to '%s'.\n",
                    switch_state_name(old_state), switch_state_name(new_state));
    }
}

}  // namespace

void on_tdm_event(velkor_interface* port, rxtx_record* record) {
    // Bound the handler threads before taking the event lock, which the
    // running handlers need in order to finish.
    reserve_handler_slot();
    platform::timed_lock lock(tdm_event_mutex, lock_wait_ms);
    auto* param = new (std::nothrow) event_param;
    if (param == nullptr) {
        console_log(log_error, "Failed to allocate memory for 'Event Thread parameter'!!\n");
        release_handler_slot();
    } else {
        std::memcpy(&param->record, record, sizeof(rxtx_record));
        param->port = port;
        param->ticket = take_ticket();
        if (!platform::thread_start_detached(TdmApiEventThreadFunc, param)) {
            console_log(log_error, "Failed to create 'TdmApiEvent' thread!!\n");
            std::uint64_t ticket = param->ticket;
            delete param;
            abandon(ticket);
        }
    }
}

std::uint32_t TdmApiEventThreadFunc(void* arg) {
    auto* param = static_cast<event_param*>(arg);
    // Every earlier handler first; then the lock, waited for as long as the
    // running handler keeps it. An event is never given up.
    wait_for_turn(param->ticket);
    while (!tdm_event_mutex.lock_for(lock_wait_ms)) {
    }
    handle_event(*param);
    delete param;
    finish_turn();
    tdm_event_mutex.unlock();
    // Last: once the count drops, shut-down may destroy the ports.
    release_handler_slot();
    return 0;
}

void wait_for_event_handlers() {
    platform::mutex_lock lock(turns_mutex);
    while (outstanding > 0) {
        turns_changed.wait(turns_mutex);
    }
}

int outstanding_event_handlers() {
    platform::mutex_lock lock(turns_mutex);
    return outstanding;
}

std::uint64_t finished_event_handlers() {
    platform::mutex_lock lock(turns_mutex);
    return now_serving;
}
