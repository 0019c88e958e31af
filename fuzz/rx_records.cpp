// Fuzz target: records of any status and any event bytes arriving on the
// ports of a running switch. The switch is the real one (discovery, ports,
// receive threads, event dispatch, state machine, voice bridge) on the
// emulated card, in this process, with the pause after each command at 0.
//
// Input: chunks of 35 bytes, at most 16: byte 0 picks the port (low two bits),
// bytes 1-34 are the record's first 34 bytes (status, bytes 1-20, the event at
// 21-33); the rest of each 8209-byte record is zero. Each input starts from
// the idle switch with every port on-hook, and ends once every record has been
// handled: the receive threads have taken a marker record queued after them
// and every event handler has finished. An input that is not handled within
// ten seconds is a hang and ends the run.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/console_log.h"
#include "app/lifecycle.h"
#include "port/velkor_interface.h"
#include "sim/card.h"
#include "switch/event_dispatch.h"

namespace {

constexpr std::size_t chunk_size = 35;
constexpr std::size_t max_chunks = 16;
constexpr std::uint8_t marker_status = 9;  // a record the receive thread drops silently

sim::card* card = nullptr;  // made by the initializer, never destroyed

void no_pause(std::uint32_t) {}
void discard(const char*, std::size_t) {}

velkor_interface* port_object(int n) {
    // Discovery files IF0, IF1 as FXS and IF2, IF3 as FXO.
    return n < 2 ? fxs_ports[n] : fxo_ports[n - 2];
}

// At exit, on a thread of its own: the main thread's thread-local objects,
// which the device client uses, are gone by the time exit handlers run.
void stop_switch() {
    std::thread([] {
        stop_all_ports();
        cleanup();
        card->stop();
    }).join();
}

[[noreturn]] void hang(const char* what) {
    std::fprintf(stderr, "rx_records: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_console_sink_for_testing(discard);
    port_testing::set_sleep(no_pause);
    if (!print_mutex.create() || !rx_mutex.create() || !tdm_event_mutex.create()) {
        hang("cannot create the locks");
    }
    sim::card_config config;
    config.command_log_limit = 64;
    config.transmit_log_limit = 64;
    config.transmit_bytes_limit = 0;
    card = new sim::card(config);
    if (!card->start()) {
        hang("cannot start the card");
    }
    card->export_env();
    if (init() != 0 || start_all_ports() != 0) {
        hang("the switch did not start");
    }
    if (!card->wait_for_events_enabled(3, sim::events::line, std::chrono::seconds(10))) {
        hang("the ports did not start");
    }
    std::atexit(stop_switch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The idle switch, every port on-hook: nothing runs between inputs.
    switch_state.store(SW_ST_RESET);
    for (int n = 0; n < 4; ++n) {
        port_object(n)->hook_state.store(hook_on);
    }

    const std::uint64_t handled_before = finished_event_handlers();
    std::uint64_t events = 0;
    bool used[4] = {};
    for (std::size_t at = 0, chunks = 0; at < size && chunks < max_chunks;
         at += chunk_size, ++chunks) {
        const int port = data[at] & 3;
        std::vector<unsigned char> record(data + at + 1, data + std::min(size, at + chunk_size));
        if (!record.empty() && record[0] == RX_STATUS_TDM_EVENT) {
            ++events;
        }
        if (!card->inject_record(port, std::move(record))) {
            hang("record refused by the card");
        }
        used[port] = true;
    }
    for (int port = 0; port < 4; ++port) {
        if (used[port]) {
            card->inject_record(port, {marker_status});
        }
    }

    const bool done = card->wait_until(
        [&] {
            for (int port = 0; port < 4; ++port) {
                if (card->state(port).pending_records != 0) {
                    return false;
                }
            }
            return finished_event_handlers() >= handled_before + events &&
                   outstanding_event_handlers() == 0;
        },
        std::chrono::seconds(10));
    if (!done) {
        hang("records not handled within ten seconds");
    }
    return 0;
}
