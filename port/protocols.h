// The protocols a port may run, where the driver places reply data for each,
// and the names they are reported by.
#pragma once

#include <cstdint>

struct protocol_data_offset {
    std::uint32_t protocol;  // 0 ends the table
    char short_name[10];
    std::uint8_t offset;  // into mgmt_cmd::data
};

// 14 rows and a terminating row (protocol 0, "N/A").
extern const protocol_data_offset protocol_data_offsets[15];

// The row for `protocol`, or null when the table has none. The search stops at
// the terminating row without comparing it, so protocol 0 is never found.
const protocol_data_offset* find_protocol_data_offset(std::uint32_t protocol);

// The display name: "ZEPT Analog" for 132 and so on, "Unknown" for any number
// without one.
const char* protocol_display_name(std::uint32_t protocol);

// The front-end type's printed name, or null for a type without one.
const char* front_end_type_name(std::uint8_t type);
