// Line diagnostics of a port: line alarms, line loopback, operational
// statistics and robbed-bit signalling. They are meant for digital and serial
// front ends; the switch never calls them, the k716-diag tool does.
//
// Each operation fills the port's management record, sends it and copies what
// it needs out of the reply while holding send_mutex; the report itself is
// printed after releasing it, so that a slow console holds up no other sender
// on the port.

#include <cstring>

#include "base/console_log.h"
#include "port/velkor_interface.h"

namespace {

constexpr std::uint8_t front_end_t1 = 1;
constexpr std::uint8_t front_end_e1 = 2;
constexpr std::uint8_t front_end_56k = 3;

// Gates the alarm and loopback commands before the management record is touched. Serial (0) and
// analog (8) ports are turned away here; the statistics and signalling commands do not ask.
bool has_line_alarms(std::uint8_t front_end_type) {
    return front_end_type == front_end_t1 || front_end_type == front_end_e1 ||
           front_end_type == front_end_56k;
}

// T1/E1 alarm bits.
constexpr std::uint32_t te1_alos = 0x01;
constexpr std::uint32_t te1_los = 0x02;
constexpr std::uint32_t te1_oof = 0x08;
constexpr std::uint32_t te1_red = 0x10;
constexpr std::uint32_t te1_ais = 0x20;
constexpr std::uint32_t t1_yel = 0x400;

// 56K CSU/DSU alarm bits; bits 8-11 hold the in-service level.
constexpr std::uint32_t dds_unsigned_mux_code = 0x02;
constexpr std::uint32_t dds_valid_dsu_nl_loopback = 0x04;
constexpr std::uint32_t dds_out_of_frame_code = 0x08;
constexpr std::uint32_t dds_out_of_service_code = 0x10;
constexpr std::uint32_t dds_ctrl_mode_idle = 0x20;
constexpr std::uint32_t dds_zero_supp_code = 0x40;
constexpr std::uint32_t dds_data_mode_idle = 0x80;
constexpr std::uint32_t dds_rx_loss_of_signal = 0x8000;
constexpr int dds_in_service_shift = 8;
constexpr std::uint32_t dds_in_service_mask = 0xF;
// The comparison is strict: level 9 is shown as GREEN, level 8 still as RED.
constexpr std::uint32_t dds_in_service_green_above = 8;

const char* te1_flag(std::uint32_t flags, std::uint32_t bit) {
    return (flags & bit) != 0 ? "ON" : "OFF";
}

// Same test as te1_flag(), but a set bit reads "RED" in the 56K report.
const char* dds_flag(std::uint32_t flags, std::uint32_t bit) {
    return (flags & bit) != 0 ? "RED" : "OFF";
}

constexpr std::uint8_t loopback_activate = 1;

// Byte offsets of the counters in the READ_OPERATIONAL_STATS reply. The
// counter at 40 is not printed.
struct stats_counter {
    // Counted from the start of the copied reply. get_data_address(0) has already added the
    // protocol's own offset, so it must not be added again here.
    std::size_t offset;
    const char* name;
};
constexpr stats_counter tx_counters[] = {
    {0, "tx_dropped"},
    {4, "tx_packets"},
    {8, "tx_bytes"},
};
constexpr stats_counter rx_counters[] = {
    {12, "rx_packets"},
    {16, "rx_bytes"},
    {20, "rx_errors"},
    {24, "rx_frame_errors"},
    {28, "rx_packets_discarded_rx_q_full"},
    {32, "rx_packets_discarded_excessive_length"},
    {36, "rx_packets_discarded_too_short"},
};
constexpr stats_counter fifo_counters[] = {
    {44, "rx_fifo_errors"},
    {48, "tx_fifo_errors"},
    {52, "number_of_times_rx_buffers_out_of_synch_with_card"},
    {56, "tx_idle_data"},
};
// The last counter starts at 56 and takes 4 bytes, hence 60. A counter added beyond it needs a
// larger size, or print() would read past the local copy.
constexpr std::size_t stats_reply_size = 60;  // through tx_idle_data

// rbs_record::bits: A in bit 0 .. D in bit 3.
int rbs_bit(std::uint8_t bits, int n) {
    // With bits = 0x05, n = 0 and n = 2 give 1, so A and C are set while B and D are clear.
    return (bits >> n) & 1;
}

}  // namespace

// Fetches one 32-bit word of flags whose meaning depends on the front end: bit 0x08 is
// out-of-frame in both layouts, but 0x20 is AIS on T1/E1 and control mode idle on 56K.
void velkor_interface::read_te1_56k_alarms() {
    if (!has_line_alarms(front_end_type_)) {
        console_log(log_error, "Command invalid for Adapter Type %d.\n", front_end_type_);
        return;
    }
    std::uint32_t flags = 0;
    {
        platform::mutex_lock lock(send_mutex);
        mgmt_.command = READ_ALARMS;
        mgmt_.data_len = 0;
        send_mgmt_cmd();
        if (mgmt_.return_code != 0) {
            console_log(log_error, "Failed to read T1/E1/56K statistics.\n");
            // Leaving the block here also releases send_mutex; only the failure message is logged
            // while it is held.
            return;
        }
        // The reply starts at the protocol's offset, 2 bytes into the data area for protocol 104,
        // for example. The address has no guaranteed alignment for a 32-bit read, so the word is
        // copied with memcpy.
        const std::uint8_t* reply = get_data_address(0);
        if (reply == nullptr) {
            return;
        }
        std::memcpy(&flags, reply, sizeof(flags));
    }

    if (front_end_type_ == front_end_56k) {
        // For flags = 0x0920 the level is (0x0920 >> 8) & 0xF = 9, shown as GREEN, and the
        // remaining 0x20 shows control mode idle as RED.
        std::uint32_t in_service = (flags >> dds_in_service_shift) & dds_in_service_mask;
        console_log(log_info, "***** %s: 56K CSU/DSU Alarms *****\n\n\n", device_name_);
        console_log(log_info, "In Service:\t\t%s\tData mode idle:\t\t%s\n",
                    in_service > dds_in_service_green_above ? "GREEN" : "RED",
                    dds_flag(flags, dds_data_mode_idle));
        console_log(log_info, "Zero supp. code:\t%s\tCtrl mode idle:\t\t%s\n",
                    dds_flag(flags, dds_zero_supp_code), dds_flag(flags, dds_ctrl_mode_idle));
        console_log(log_info, "Out of service code:\t%s\tOut of frame code:\t%s\n",
                    dds_flag(flags, dds_out_of_service_code),
                    dds_flag(flags, dds_out_of_frame_code));
        console_log(log_info, "Valid DSU NL loopback:\t%s\tUnsigned mux code:\t%s\n",
                    dds_flag(flags, dds_valid_dsu_nl_loopback),
                    dds_flag(flags, dds_unsigned_mux_code));
        console_log(log_info, "Rx loss of signal:\t%s\t\n", dds_flag(flags, dds_rx_loss_of_signal));
        return;
    }

    bool t1 = front_end_type_ == front_end_t1;
    console_log(log_info, "***** %s: %s Alarms *****\n\n", device_name_, t1 ? "T1" : "E1");
    console_log(log_info, "ALOS:\t%s\t| LOS:\t%s\n", te1_flag(flags, te1_alos),
                te1_flag(flags, te1_los));
    console_log(log_info, "RED:\t%s\t| AIS:\t%s\n", te1_flag(flags, te1_red),
                te1_flag(flags, te1_ais));
    // The yellow alarm bit is reported for T1 only; an E1 port gets OOF on a line of its own.
    if (t1) {
        console_log(log_info, "YEL:\t%s\t| OOF:\t%s\n", te1_flag(flags, t1_yel),
                    te1_flag(flags, te1_oof));
    } else {
        console_log(log_info, "OOF:\t%s\n", te1_flag(flags, te1_oof));
    }
}

// Both arguments go to the driver unchecked. A mode of 1 is reported as activation and any other
// value as deactivation, whatever the driver makes of it.
void velkor_interface::set_lb_modes(std::uint8_t loopback_type, std::uint8_t mode) {
    if (!has_line_alarms(front_end_type_)) {
        console_log(log_error, "Command invalid for Adapter Type %d.\n", front_end_type_);
        return;
    }
    std::uint8_t return_code;
    {
        platform::mutex_lock lock(send_mutex);
        mgmt_.command = SET_LINE_LOOPBACK;
        mgmt_.data_len = 2;
        // Without a data offset for the protocol both writes only log, and the
        // command still goes out with whatever the data bytes held.
        set_data_byte(0, loopback_type);
        set_data_byte(1, mode);
        send_mgmt_cmd();
        // Taken while the lock is held: once it is released, another sender may overwrite the
        // shared record, return code included.
        return_code = mgmt_.return_code;
    }
    bool activate = mode == loopback_activate;
    if (return_code != 0) {
        console_log(log_error, "Failed to %s line loopback mode. rc: 0x%X\n",
                    activate ? "activate" : "deactivate", return_code);
    } else {
        console_log(log_info, "Line loopback mode is %s!\n",
                    activate ? "activated" : "deactivated");
    }
}

// Works by copying the whole 60-byte reply once and then walking the three counter tables over
// that copy, so the printed values come from a single reply even if other commands run meanwhile.
void velkor_interface::read_operational_stats() {
    std::uint8_t reply[stats_reply_size];
    {
        platform::mutex_lock lock(send_mutex);
        mgmt_.command = READ_OPERATIONAL_STATS;
        mgmt_.data_len = 0;
        send_mgmt_cmd();
        if (mgmt_.return_code != 0) {
            console_log(log_error, "Error: command READ_OPERATIONAL_STATS failed!\n");
            return;
        }
        const std::uint8_t* data = get_data_address(0);
        // Null means the protocol has no data offset; get_data_address() has already logged that,
        // so nothing more is printed.
        if (data == nullptr) {
            return;
        }
        std::memcpy(reply, data, sizeof(reply));
    }

    // Reads 4 bytes at the counter's offset: rx_errors, at 20, comes from bytes 20 to 23. The cast
    // makes the argument match %lu whatever type std::uint32_t is.
    auto print = [&reply](const stats_counter& c) {
        std::uint32_t value;
        std::memcpy(&value, reply + c.offset, sizeof(value));
        console_log(log_info, "\t%s\t: %lu\n", c.name, static_cast<unsigned long>(value));
    };

    console_log(log_info, "**** OPERATIONAL_STATS ****\n");
    for (const auto& c : tx_counters) {
        print(c);
    }
    console_log(log_info, "\n");
    for (const auto& c : rx_counters) {
        print(c);
    }
    console_log(log_info, "\n");
    for (const auto& c : fifo_counters) {
        print(c);
    }
}

void velkor_interface::flush_operational_stats() {
    std::uint8_t return_code;
    {
        platform::mutex_lock lock(send_mutex);
        mgmt_.command = FLUSH_OPERATIONAL_STATS;
        mgmt_.data_len = 0;
        send_mgmt_cmd();
        // The reply carries nothing else that is needed, so the return code alone leaves the
        // locked block.
        return_code = mgmt_.return_code;
    }
    if (return_code != 0) {
        console_log(log_error, "Error: command FLUSH_OPERATIONAL_STATS failed!\n");
    } else {
        console_log(log_info, "Command FLUSH_OPERATIONAL_STATS was successful.\n");
    }
}

// Returns true on failure and false on success, the reverse of the read_ methods in
// velkor_interface.cpp. The record passed in selects what is asked for and stays unchanged; the
// answer goes to a local copy.
bool velkor_interface::get_rbs(const rbs_record& record) {
    rbs_record reply;
    {
        platform::mutex_lock lock(send_mutex);
        mgmt_.command = WAN_GET_RBS_BITS;
        // Request and reply both sit at the very start of the data area, without the protocol
        // offset that the alarm and statistics replies have. Using get_data_address() here would
        // shift the record for protocols with offset 2.
        std::memcpy(mgmt_.data, &record, sizeof(record));
        mgmt_.data_len = sizeof(record);
        send_mgmt_cmd();
        if (mgmt_.return_code != 0) {
            console_log(log_error, "Error: command WAN_GET_RBS_BITS failed!\n");
            return true;
        }
        std::memcpy(&reply, mgmt_.data, sizeof(reply));
    }
    console_log(log_info, "**** WAN_GET_RBS_BITS OK ****\n");
    console_log(log_info, "Channel: %d, RX RBS: A:%1d B:%1d C:%1d D:%1d\n",
                static_cast<int>(reply.channel), rbs_bit(reply.bits, 0), rbs_bit(reply.bits, 1),
                rbs_bit(reply.bits, 2), rbs_bit(reply.bits, 3));
    return false;
}

// Returns true on failure, as get_rbs() does. The bits printed on success are those the caller
// asked for, not values read back from the driver.
bool velkor_interface::set_rbs(const rbs_record& record) {
    {
        platform::mutex_lock lock(send_mutex);
        mgmt_.command = WAN_SET_RBS_BITS;
        std::memcpy(mgmt_.data, &record, sizeof(record));
        mgmt_.data_len = sizeof(record);
        send_mgmt_cmd();
        if (mgmt_.return_code != 0) {
            console_log(log_error, "Error: command WAN_SET_RBS_BITS failed!\n");
            return true;
        }
    }
    console_log(log_info, "**** WAN_SET_RBS_BITS OK ****\n");
    console_log(log_info, "Channel: %d, TX RBS: A:%1d B:%1d C:%1d D:%1d\n",
                static_cast<int>(record.channel), rbs_bit(record.bits, 0), rbs_bit(record.bits, 1),
                rbs_bit(record.bits, 2), rbs_bit(record.bits, 3));
    return false;
}
