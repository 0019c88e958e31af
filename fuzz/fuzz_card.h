// The emulated card the fuzz targets serve: it answers a receive at once and
// keeps little, so that millions of runs stay fast and small.
#pragma once

#include "sim/card/card.h"

namespace fuzz_support {

inline sim::card_config small_card() {
    sim::card_config config;
    config.voice_interval_ms = 0;  // a receive is answered at once
    config.command_log_limit = 16;
    config.transmit_log_limit = 16;
    config.transmit_bytes_limit = 0;
    config.event_queue_limit = 16;
    return config;
}

}  // namespace fuzz_support
