// The card driver's record layouts. Every multi-byte field is little-endian,
// which is also the byte order of every host the program runs on; the layouts
// are byte-packed and their sizes and offsets are checked at compile time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "the driver's records are little-endian and read in place");

// The driver's control codes (device type 0x22, any access).
inline constexpr std::uint32_t ioctl_transmit = 0x220006;    // function 1, direct out
inline constexpr std::uint32_t ioctl_receive = 0x220009;     // function 2, direct in
inline constexpr std::uint32_t ioctl_management = 0x22000C;  // function 3, buffered

#pragma pack(push, 1)

// One management command, sent on the management handle; the reply comes back
// in the same record.
struct mgmt_cmd {
    std::uint8_t reserved0[8];
    std::uint8_t is_request;  // 1 before every request
    std::uint8_t id;          // 0 before every request
    std::uint8_t reserved1[7];
    std::uint8_t command;      // management command code
    std::uint16_t data_len;    // length of the request's data
    std::uint8_t return_code;  // preset to 0xAA; the driver writes 0 for success
    std::uint8_t reserved2[13];
    std::uint8_t data[2032];  // request and reply data
};

inline constexpr std::size_t mgmt_data_size = sizeof(mgmt_cmd::data);

// A TDM API command, carried in mgmt_cmd::data[0..143] by management command 9.
struct tdm_api_cmd {
    std::uint32_t cmd;
    std::uint8_t rest[140];
};

// A port API command (tones and ringing), carried by management command 10.
// Only its first 2032 bytes fit into mgmt_cmd::data.
struct port_api_cmd {
    std::uint8_t reserved0[10];
    std::uint8_t operation;  // 3 ring the phone, 4 tone
    std::uint8_t action;     // 1 start, 2 stop
    std::uint8_t tone;       // 1 dial, 2 busy, 3 ring-back, 4 congestion
    std::uint8_t rest[2031];
};

// The interface configuration, from READ_CONFIGURATION.
struct if_config {
    char operational_mode[128];  // NUL-terminated text, unless the driver filled all 128
    std::uint32_t active_channels;
    std::uint8_t media_type;  // 8 is analog
    std::uint8_t reserved[3];
    std::uint32_t interface_number;
    std::uint32_t media_sub_type;  // 1 FXS, 2 FXO
};

// A driver event, inside an rxtx_record from byte 21.
struct tdm_api_event {
    std::uint8_t type;  // 1 DTMF, 3 RXHOOK, 6 RING, 7 RING TRIP
    std::uint8_t reserved[7];
    std::uint16_t channel;
    std::uint8_t value;      // DTMF: the digit character; others: 1 or 2
    std::uint8_t dtmf_port;  // 3 "ROUT", otherwise "SOUT"
    std::uint8_t dtmf_type;  // 1 "PRESENT", otherwise "STOP"
};

// The unit of the receive and transmit requests.
struct rxtx_record {
    std::uint8_t operation_status;
    std::uint8_t reserved[20];
    std::uint8_t data[8188];  // an event record carries a tdm_api_event here
};

#pragma pack(pop)

static_assert(sizeof(mgmt_cmd) == 2066);
static_assert(offsetof(mgmt_cmd, is_request) == 8);
static_assert(offsetof(mgmt_cmd, id) == 9);
static_assert(offsetof(mgmt_cmd, command) == 17);
static_assert(offsetof(mgmt_cmd, data_len) == 18);
static_assert(offsetof(mgmt_cmd, return_code) == 20);
static_assert(offsetof(mgmt_cmd, data) == 34);
static_assert(mgmt_data_size == 2032);

static_assert(sizeof(tdm_api_cmd) == 144);
static_assert(offsetof(tdm_api_cmd, cmd) == 0);

static_assert(sizeof(port_api_cmd) == 2044);
static_assert(offsetof(port_api_cmd, operation) == 10);
static_assert(offsetof(port_api_cmd, action) == 11);
static_assert(offsetof(port_api_cmd, tone) == 12);

static_assert(sizeof(if_config) == 144);
static_assert(offsetof(if_config, operational_mode) == 0);
static_assert(offsetof(if_config, active_channels) == 128);
static_assert(offsetof(if_config, media_type) == 132);
static_assert(offsetof(if_config, interface_number) == 136);
static_assert(offsetof(if_config, media_sub_type) == 140);

static_assert(sizeof(tdm_api_event) == 13);
static_assert(offsetof(tdm_api_event, channel) == 8);
static_assert(offsetof(tdm_api_event, value) == 10);
static_assert(offsetof(tdm_api_event, dtmf_port) == 11);
static_assert(offsetof(tdm_api_event, dtmf_type) == 12);

static_assert(sizeof(rxtx_record) == 8209);
static_assert(offsetof(rxtx_record, operation_status) == 0);
static_assert(offsetof(rxtx_record, data) == 21);

// Management command codes.
enum mgmt_command_code : std::uint8_t {
    TDM_API_COMMAND = 9,
    PORT_API_COMMAND = 10,
    GET_OPEN_HANDLES_COUNTER = 11,
    FLUSH_OPERATIONAL_STATS = 85,
    READ_OPERATIONAL_STATS = 87,
    READ_CONFIGURATION = 88,
    WAN_SET_RBS_BITS = 94,
    WAN_GET_RBS_BITS = 95,
    WAN_GET_PROTOCOL = 96,
    WAN_GET_MEDIA_TYPE = 98,
    READ_ALARMS = 176,
    SET_LINE_LOOPBACK = 177,
};

// Operation status of a received record.
enum operation_status_code : std::uint8_t {
    RX_STATUS_DATA_TOO_LONG = 2,
    RX_STATUS_UNUSED = 9,
    RX_STATUS_VOICE = 10,
    VELKOR_STATUS_LINE_DISCONNECTED = 15,
    RX_STATUS_TDM_EVENT = 27,
};

// Event types of a tdm_api_event.
enum tdm_event_type : std::uint8_t {
    TDM_EVENT_DTMF = 1,
    TDM_EVENT_RXHOOK = 3,
    TDM_EVENT_RING = 6,
    TDM_EVENT_RING_TRIP = 7,
};

// Media types and sub-types of if_config.
inline constexpr std::uint8_t media_type_analog = 8;
inline constexpr std::uint32_t media_sub_type_fxs = 1;
inline constexpr std::uint32_t media_sub_type_fxo = 2;

// Hook states.
inline constexpr std::uint8_t hook_off = 1;
inline constexpr std::uint8_t hook_on = 2;
