/*
 * Checks the protocol tables and name lookups against fixed expected values. The offset table is
 * walked directly up to its row with protocol 0, then searched through its lookup function, which
 * returns null for an unlisted number. The two name functions differ on unknown input: one answers
 * "Unknown", the other null. The tests share no state and can run in any order.
 */
#include "port/protocols.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Protocol 0 ends the table, so no real row may use it; a new row changes both the count and the
// index of the last row.
TEST(ProtocolTable, FourteenRowsThenTheTerminatingRow) {
    int rows = 0;
    while (protocol_data_offsets[rows].protocol != 0) {
        ++rows;
    }
    EXPECT_EQ(rows, 14);
    EXPECT_STREQ(protocol_data_offsets[14].short_name, "N/A");
}

// Looking up 0 must give null and not the terminating row.
TEST(ProtocolTable, DataOffsetLookup) {
    struct offset_case {
        std::uint32_t protocol;
        bool found;
        std::uint8_t offset;
        const char* short_name;
    };
    const offset_case cases[] = {
        {132, true, 0, "zept"},
        {104, true, 2, "chdlc"},
        {115, true, 2, "atm"},
        {113, true, 2, "adsl"},
        {110, true, 2, "ss7"},
        {102, true, 0, "fr"},
        {106, true, 0, "hdlc"},
        {200, false, 0, ""},
        {0, false, 0, ""},
        // Only the low byte is ever reported, but the comparison is on 32 bits.
        {132 + 256, false, 0, ""},
    };
    for (const auto& c : cases) {
        const protocol_data_offset* row = find_protocol_data_offset(c.protocol);
        ASSERT_EQ(row != nullptr, c.found) << c.protocol;
        if (row != nullptr) {
            EXPECT_EQ(row->offset, c.offset) << c.protocol;
            EXPECT_STREQ(row->short_name, c.short_name) << c.protocol;
        }
    }
}

// Names do not follow the offset table: 110 has a row there, "ss7", but its display name is
// "Unknown".
TEST(ProtocolTable, DisplayNames) {
    struct name_case {
        std::uint32_t protocol;
        const char* name;
    };
    const name_case cases[] = {
        {102, "Frame Relay"}, {112, "Frame Relay"}, {103, "PPP Point-to-Point"},
        {104, "Cisco HDLC"},  {101, "X25"},         {113, "ADSL: Eth,IP,PPP/ATM"},
        {115, "ATM"},         {117, "ZEPT T1/E1"},  {128, "ZEPT T1/E1"},
        {132, "ZEPT Analog"}, {110, "Unknown"},     {0, "Unknown"},
        {200, "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(protocol_display_name(c.protocol), c.name) << c.protocol;
    }
}

TEST(ProtocolTable, FrontEndTypeNames) {
    EXPECT_STREQ(front_end_type_name(0), "Serial");
    EXPECT_STREQ(front_end_type_name(1), "T1");
    EXPECT_STREQ(front_end_type_name(2), "E1");
    EXPECT_STREQ(front_end_type_name(3), "56K");
    EXPECT_STREQ(front_end_type_name(8), "Aanalog");
    // Callers must be ready for null, as these numbers have no name.
    for (int t : {4, 5, 7, 9, 255}) {
        EXPECT_EQ(front_end_type_name(static_cast<std::uint8_t>(t)), nullptr) << t;
    }
}

}  // namespace
