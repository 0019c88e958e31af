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
#include <string>
#include <thread>
#include <vector>

#include "base/app.h"
#include "port/velkor_interface.h"
#include "sim/card/card.h"
#include "support/running_switch.h"
#include "switch/event_dispatch.h"

namespace {

constexpr std::size_t chunk_size = 35;
constexpr std::size_t max_chunks = 16;

// Made by the initializer, never destroyed: stopped at exit.
test_support::running_switch* running = nullptr;
sim::card* card = nullptr;  // running->card()

void discard(const char*, std::size_t) {}

velkor_interface* port_object(int n) {
    // Discovery files IF0, IF1 as FXS and IF2, IF3 as FXO.
    return n < 2 ? fxs_ports[n] : fxo_ports[n - 2];
}

// At exit, on a thread of its own: the main thread's thread-local objects,
// which the device client uses, are gone by the time exit handlers run.
void stop_switch() {
    std::thread([] { running->stop(); }).join();
}

[[noreturn]] void hang(const std::string& what) {
    std::fprintf(stderr, "rx_records: %s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    test_support::running_switch::options o;
    o.card.command_log_limit = 64;
    o.card.transmit_log_limit = 64;
    o.card.transmit_bytes_limit = 0;
    o.stop_wait_ms = 0;
    o.console = discard;
    running = new test_support::running_switch(std::move(o));
    std::string error;
    if (!running->start(&error)) {
        hang("the switch did not start: " + error);
    }
    card = &running->card();
    std::atexit(stop_switch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The idle switch, every port on-hook: nothing runs between inputs.
    switch_state.store(SW_ST_RESET);
    for (int n = 0; n < 4; ++n) {
        port_object(n)->hook_state.store(hook_on);
    }

    for (std::size_t at = 0, chunks = 0; at < size && chunks < max_chunks;
         at += chunk_size, ++chunks) {
        const int port = data[at] & 3;
        std::vector<unsigned char> record(data + at + 1, data + std::min(size, at + chunk_size));
        if (!card->inject_record(port, std::move(record))) {
            hang("record refused by the card");
        }
    }
    // Every record received and handed on, every event handler finished.
    if (!running->drain(std::chrono::seconds(10))) {
        hang("records not handled within ten seconds");
    }
    return 0;
}
