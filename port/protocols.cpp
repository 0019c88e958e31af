/*
 * Turns the protocol and front-end numbers read from the driver into reply offsets and printable
 * names, through one searched table and two independent switches.
 */
#include "port/protocols.h"

// A new row goes before the last one, where the search stops, and the array size changes here and
// in the header.
const protocol_data_offset protocol_data_offsets[15] = {
    {102, "fr", 0},   {112, "fr", 0},      {103, "ppp", 0},  {104, "chdlc", 2}, {115, "atm", 2},
    {117, "zept", 0}, {128, "zept", 0},    {132, "zept", 0}, {113, "adsl", 2},  {110, "ss7", 2},
    {101, "x25", 0},  {108, "bitstrm", 0}, {105, "bsc", 0},  {106, "hdlc", 0},  {0, "N/A", 0},
};

const protocol_data_offset* find_protocol_data_offset(std::uint32_t protocol) {
    for (const protocol_data_offset* row = protocol_data_offsets; row->protocol != 0; ++row) {
        if (row->protocol == protocol) {
            return row;
        }
    }
    return nullptr;
}

const char* protocol_display_name(std::uint32_t protocol) {
    // Having a table row does not imply having a name: 110 has offset 2 but is shown as "Unknown".
    switch (protocol) {
        case 102:
        case 112:
            return "Frame Relay";
        case 103:
            return "PPP Point-to-Point";
        case 104:
            return "Cisco HDLC";
        case 101:
            return "X25";
        case 113:
            return "ADSL: Eth,IP,PPP/ATM";
        case 115:
            return "ATM";
        case 117:
        case 128:
            return "ZEPT T1/E1";
        case 132:
            return "ZEPT Analog";
        default:
            return "Unknown";
    }
}

const char* front_end_type_name(std::uint8_t type) {
    switch (type) {
        case 0:
            return "Serial";
        case 1:
            return "T1";
        case 2:
            return "E1";
        case 3:
            return "56K";
        case 8:
            return "Aanalog";
        default:
            // Null lets read_front_end_type() reject the type as well as print it.
            return nullptr;
    }
}
