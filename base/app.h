// What the application, the port class and the switch share: the switch
// state, the port tables, the port callbacks and the three named locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

class velkor_interface;
struct rxtx_record;

// The switch's five states.
enum switch_states : int {
    SW_ST_RESET = 1,
    SW_ST_FXS_PORT0_TO_FXS_PORT1_DIALING = 2,
    SW_ST_FXS_PORT0_TO_FXS_PORT1_CONNECTED = 3,
    SW_ST_PSTN_IS_RINGING = 4,
    SW_ST_FXS_PORT0_TO_FXO_PORT0 = 5,
};

// Written only by event handlers (one at a time); read without the event lock
// by the console loop and the voice bridge, hence atomic.
extern std::atomic<int> switch_state;

// The state's printed name; "Unknown" outside 1 to 5.
const char* switch_state_name(int state);

// The functions a port hands its received records to, on its receive thread.
struct port_callbacks {
    void (*on_rx_data)(velkor_interface* port, rxtx_record* record) = nullptr;
    void (*on_tdm_event)(velkor_interface* port, rxtx_record* record) = nullptr;
};

inline constexpr int max_fxs_ports = 2;
inline constexpr int max_fxo_ports = 2;

// Filled by init() on the main thread before any receive thread exists, then
// read by every thread without a lock until cleanup() empties them after every
// receive thread and event handler has finished.
extern velkor_interface* fxs_ports[max_fxs_ports];
extern velkor_interface* fxo_ports[max_fxo_ports];

// The three named locks, created by the entry before anything else runs and
// never destroyed before exit. Lock order: tdm_event_mutex, then a port's send
// exclusion, then print_mutex; rx_mutex is never held with another lock.
extern platform::timed_mutex print_mutex;      // one console line at a time
extern platform::timed_mutex rx_mutex;         // one voice record at a time through the bridge
extern platform::timed_mutex tdm_event_mutex;  // event hand-off and event handling

// Creates the three locks in the order print_mutex, rx_mutex,
// tdm_event_mutex. When one can't be created it writes that lock's failure
// text straight to standard output and returns false.
bool create_named_locks();

// Every wait for one of the named locks is limited to this.
inline constexpr std::uint32_t lock_wait_ms = 1000;

// Every name on the way to a device is held in this many bytes, NUL
// included, and cut to fit: the base name, a port name "<base>_IF<n>" and the
// device name "\\.\<port name>".
inline constexpr std::size_t device_name_size = 100;

// The device base name ("DRAVIX1" unless the command line names another),
// written by the entry before any thread starts.
extern char dravix_name[device_name_size];
