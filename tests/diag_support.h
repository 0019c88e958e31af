// What the line-diagnostics tests share: the protocols whose replies carry
// their data at different offsets, and a card whose port 0 has a chosen
// front end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/card/card.h"

namespace diag_support {

inline const std::string device = "\\\\.\\DRAVIX1_IF0";

// The heading of a 56K port's alarms, as the port class prints it.
inline const std::string dds_header = "***** " + device + ": 56K CSU/DSU Alarms *****\n\n\n";

constexpr std::uint32_t zept_analog = 132;  // data offset 0
constexpr std::uint32_t chdlc = 104;        // data offset 2
constexpr std::uint32_t no_offset = 200;    // not in the protocol table

inline std::size_t data_offset(std::uint32_t protocol) {
    return protocol == chdlc ? 2 : 0;
}

// Port 0 of a card with the given front end and protocol; the other three
// ports keep the emulator's defaults.
inline sim::card_config port0(std::uint8_t front_end_type, std::uint32_t protocol = zept_analog,
                              std::uint32_t alarms = 0) {
    sim::card_config c;
    c.ports[0].front_end_type = front_end_type;
    c.ports[0].protocol = protocol;
    c.ports[0].alarms = alarms;
    c.event_queue_limit = 4;  // see make_traffic() in diag_test.cpp
    return c;
}

}  // namespace diag_support
