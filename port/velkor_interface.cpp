/*
 * Runs one port of the card over two handles to the same device, one for management commands and
 * one for receiving and transmitting. init() opens them and reads protocol, front end and
 * configuration; run() then enables the driver events that suit the port and starts a thread that
 * passes received records to the callbacks. Commands share one management record, so filling it,
 * sending it and reading the reply happen under send_mutex. stop_flag links stop() and the thread:
 * 0 while running, 1 once a stop is requested, 2 after the loop has ended. stop() belongs before
 * cleanup(), because its disabling commands need the management handle.
 */
#include "port/velkor_interface.h"

#include <cstdio>
#include <cstring>

#include "base/console_log.h"
#include "port/protocols.h"

namespace {

// Pauses: after each successful TDM or port API command, after a
// line-disconnected record, and between the dots of stop().
constexpr std::uint32_t command_pause_ms = 1000;
constexpr std::uint32_t line_disconnected_pause_ms = 1000;
constexpr std::uint32_t stop_poll_pause_ms = 500;

constexpr std::uint8_t return_code_preset = 0xAA;

// TDM API command codes (tdm_api_cmd::cmd). Each enable has its disable.
constexpr std::uint32_t tdm_enable_hook_events = 26;  // FXS
constexpr std::uint32_t tdm_disable_hook_events = 27;
constexpr std::uint32_t tdm_enable_dtmf_events = 24;  // FXS
constexpr std::uint32_t tdm_disable_dtmf_events = 25;
constexpr std::uint32_t tdm_enable_ring_trip_events = 30;  // FXS
constexpr std::uint32_t tdm_disable_ring_trip_events = 31;
constexpr std::uint32_t tdm_enable_line_events = 28;  // FXO: ring, DTMF
constexpr std::uint32_t tdm_disable_line_events = 29;
constexpr std::uint32_t tdm_go_off_hook = 34;  // FXO
constexpr std::uint32_t tdm_go_on_hook = 35;   // FXO

// Port API command fields (port_api_cmd).
constexpr std::uint8_t op_ring = 3;
constexpr std::uint8_t op_tone = 4;
constexpr std::uint8_t action_start = 1;
constexpr std::uint8_t action_stop = 2;
constexpr int tone_dial = 1;
constexpr int tone_busy = 2;
constexpr int tone_ring_back = 3;
constexpr int tone_congestion = 4;
// Any negative value makes send_port_api() leave the tone byte alone; the ringing commands pass
// this, as they select no tone.
constexpr int tone_unchanged = -1;

// Null selects the platform function. The hooks are shared by every port and may be read from the
// receive thread while another thread sets them, hence the atomics.
std::atomic<port_sleep_fn> sleep_hook{nullptr};
std::atomic<rx_priority_fn> priority_hook{nullptr};

void port_sleep(std::uint32_t ms) {
    // The pointer is loaded once and kept, so a hook cleared between the test and the call cannot
    // turn into a call through null.
    if (auto fn = sleep_hook.load(std::memory_order_acquire)) {
        fn(ms);
    } else {
        platform::sleep_ms(ms);
    }
}

bool raise_thread_priority(const platform::thread_handle& thread) {
    if (auto fn = priority_hook.load(std::memory_order_acquire)) {
        return fn(thread);
    }
    return platform::thread_set_time_critical(thread);
}

}  // namespace

void set_port_sleep_for_testing(port_sleep_fn fn) {
    // Passing null brings back the platform sleep.
    sleep_hook.store(fn, std::memory_order_release);
}
void set_rx_priority_for_testing(rx_priority_fn fn) {
    priority_hook.store(fn, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Construction and identification.

velkor_interface::velkor_interface(const char* port_name) {
    console_log(log_port_trace, "velkor_interface()\n");
    // Bytes that no command fills in are sent as zero. The zeroed configuration also has sub-type
    // 0, neither FXS nor FXO, so run() and stop() send no event commands until a configuration has
    // been read.
    std::memset(&mgmt_, 0, sizeof(mgmt_));
    std::memset(&tdm_cmd_, 0, sizeof(tdm_cmd_));
    std::memset(&port_cmd_, 0, sizeof(port_cmd_));
    std::memset(&rx_buffer_, 0, sizeof(rx_buffer_));
    std::memset(&config_, 0, sizeof(config_));
    // Gives the Win32 device path, `\\.\` followed by the port name. A name too long for the
    // buffer is cut short rather than written past its end.
    std::snprintf(device_name_, sizeof(device_name_), "\\\\.\\%s", port_name);
    console_log(log_info, "Using Device Name: %s\n", device_name_);
}

velkor_interface::~velkor_interface() {
    console_log(log_port_trace, "~velkor_interface()\n");
    cleanup();
    // Still valid only if run() started a thread that stop() has not joined.
    if (rx_thread_.valid()) {
        // Never stopped: closing the data handle has made its receive fail.
        platform::thread_join(rx_thread_);
        platform::thread_release(&rx_thread_);
    }
}

platform::device_handle velkor_interface::open_api_device(const char* device_name) {
    console_log(log_port_trace, "open_api_device()\n");
    return platform::device_open(device_name);
}

// Returns 0, or 1 at the first step that fails. Handles opened before the failure stay open until
// cleanup() or the destructor closes them.
int velkor_interface::init(port_callbacks callbacks) {
    console_log(log_port_trace, "init()\n");
    callbacks_ = callbacks;

    hGeneralCommands = open_api_device(device_name_);
    if (!hGeneralCommands.valid()) {
        console_log(log_error, "Unable to open %s for general commands!\n", device_name_);
        return 1;
    }
    hRxTx = open_api_device(device_name_);
    if (!hRxTx.valid()) {
        console_log(log_error, "\nUnable to open %s for reading!\n", device_name_);
        return 1;
    }
    // Must come before the other two reads: they find their replies through the offset that
    // belongs to protocol_id_, which is set here.
    if (!read_protocol()) {
        console_log(log_error, "Failed to get current protocol!\n");
        return 1;
    }
    if (!read_front_end_type()) {
        console_log(log_error, "Failed to get Front End Type!\n");
        return 1;
    }
    if (!read_configuration()) {
        console_log(log_error, "Failed to get Interface Configuration!\n");
        return 1;
    }
    return 0;
}

bool velkor_interface::read_protocol() {
    platform::mutex_lock lock(send_mutex);
    mgmt_.command = WAN_GET_PROTOCOL;
    mgmt_.data_len = 0;
    send_mgmt_cmd();
    if (mgmt_.return_code != 0) {
        console_log(log_error, "Error: Command WAN_GET_PROTOCOL failed! return code: 0x%X",
                    mgmt_.return_code);
        return false;
    }
    // Read directly from the first data byte, since the protocol offset cannot be known before the
    // protocol is.
    protocol_id_ = mgmt_.data[0];
    console_log(log_info, "Device %s running protocol: %s\n", device_name_,
                protocol_display_name(protocol_id_));
    return true;
}

bool velkor_interface::read_front_end_type() {
    platform::mutex_lock lock(send_mutex);
    mgmt_.command = WAN_GET_MEDIA_TYPE;
    mgmt_.data[0] = 0;
    mgmt_.data_len = 0;
    send_mgmt_cmd();
    if (mgmt_.return_code != 0) {
        console_log(log_error, "Error: Command WAN_GET_MEDIA_TYPE failed! return code: 0x%X",
                    mgmt_.return_code);
        return false;
    }
    // A protocol without a table row gives 0 here, which counts as a named type, so in that case
    // init() fails only later, in read_configuration().
    front_end_type_ = get_data_byte(0);
    console_log(log_info, "Front End Type: ");
    const char* name = front_end_type_name(front_end_type_);
    console_log(log_info, "%s", name != nullptr ? name : "Unknown");
    console_log(log_info, "\n");
    // The name decides the result too: a type that front_end_type_name() does not know makes
    // init() fail.
    return name != nullptr;
}

bool velkor_interface::read_configuration() {
    platform::mutex_lock lock(send_mutex);
    mgmt_.command = READ_CONFIGURATION;
    // Announces the 144 bytes of the configuration record, although no request data is filled in.
    mgmt_.data_len = sizeof(if_config);
    send_mgmt_cmd();
    if (mgmt_.return_code != 0) {
        console_log(log_error, "Error: command READ_CONFIGURATION failed!\n");
        return false;
    }
    const std::uint8_t* reply = get_data_address(0);
    if (reply == nullptr) {
        return false;
    }
    // Kept for the life of the port: run(), stop(), the hook commands and reset_interface_state()
    // choose what to send by its sub-type.
    std::memcpy(&config_, reply, sizeof(config_));

    console_log(log_info, "**** READ_CONFIGURATION ****\n");
    // The driver's text may fill all 128 bytes without a NUL.
    console_log(log_info, "Operational Mode\t: %.*s\n",
                static_cast<int>(sizeof(config_.operational_mode)), config_.operational_mode);
    console_log(log_info, "Active Channels \t: 0x%08X\n", config_.active_channels);
    console_log(log_info, "Interface Number\t: %u\n", config_.interface_number);
    console_log(log_info, "Media type\t\t: %u\n", config_.media_type);
    // The sub-type is printed for analog media only, while the methods that choose commands by it
    // do not look at the media type.
    if (config_.media_type == media_type_analog) {
        if (config_.media_sub_type == media_sub_type_fxs) {
            console_log(log_info, "Media sub-type\t\t: FXS\n");
        } else if (config_.media_sub_type == media_sub_type_fxo) {
            console_log(log_info, "Media sub-type\t\t: FXO\n");
        } else {
            console_log(log_info, "Media sub-type\t\t: Unknown!!\n");
        }
    }
    console_log(log_info, "****************************\n");
    return true;
}

// Returns -1 on failure, which cleanup() treats like a count of zero. The count is read without a
// protocol offset, so this also works after an init() that failed before the protocol was known.
int velkor_interface::get_open_handles_counter() {
    platform::mutex_lock lock(send_mutex);
    mgmt_.command = GET_OPEN_HANDLES_COUNTER;
    mgmt_.data_len = 0;
    send_mgmt_cmd();
    if (mgmt_.return_code != 0) {
        console_log(log_error, "Error: command GET_OPEN_HANDLES_COUNTER failed!\n");
        return -1;
    }
    std::int32_t count;
    std::memcpy(&count, mgmt_.data, sizeof(count));
    return count;
}

void velkor_interface::cleanup() {
    console_log(log_info, "velkor_interface::cleanup()\n");
    if (hGeneralCommands.valid()) {
        // Has to be asked before the handle is closed, because the query itself travels over it.
        int count = get_open_handles_counter();
        if (count > 0) {
            console_log(log_info, "There are %d API Handles to be closed.\n", count);
        }
        console_log(log_info, "Closing hGeneralCommands.\n");
        platform::device_close(hGeneralCommands);
        // Resetting the handle lets the valid() test skip it when cleanup() runs again, as it does
        // in the destructor after an explicit call.
        hGeneralCommands = {};
    }
    if (hRxTx.valid()) {
        console_log(log_info, "Closing hRxTx.\n");
        platform::device_close(hRxTx);
        hRxTx = {};
    }
}

// ---------------------------------------------------------------------------
// The management command channel.

void velkor_interface::send_mgmt_cmd() {
    // The caller holds send_mutex and has already set the command, the length and any data. The
    // outcome is left in mgmt_.return_code, which the caller must check before using the reply.
    mgmt_.is_request = 1;
    mgmt_.id = 0;
    mgmt_.return_code = return_code_preset;
    // A request that fails outright leaves the record as sent, so the preset
    // return code reads back as the failure.
    platform::device_control(hGeneralCommands, ioctl_management, &mgmt_, sizeof(mgmt_), &mgmt_,
                             sizeof(mgmt_), nullptr);
}

std::uint8_t velkor_interface::get_data_byte(int index) {
    const std::uint8_t* p = get_data_address(index);
    // A result of 0 can be a real zero byte or a protocol without an offset; callers that must
    // tell them apart use get_data_address().
    return p != nullptr ? *p : 0;
}

// The pointer leads into the shared record, so what it points at is meaningful only until
// send_mutex is released or the next command is sent.
std::uint8_t* velkor_interface::get_data_address(int index) {
    const protocol_data_offset* row = find_protocol_data_offset(protocol_id_);
    if (row == nullptr) {
        console_log(log_error, "\nProtocol: '%s' support not compiled in!\n\n",
                    protocol_display_name(protocol_id_));
        return nullptr;
    }
    // Only the low 8 bits of the index count. With offset 2, index 1 gives data[3], and index 256
    // wraps round to data[2]. The highest position is 2 + 255 = 257, well inside the 2032 bytes.
    return &mgmt_.data[row->offset + (index & 0xFF)];
}

void velkor_interface::set_data_byte(int index, std::uint8_t value) {
    if (std::uint8_t* p = get_data_address(index)) {
        *p = value;
    }
}

int velkor_interface::tdmv_api_ioctl(tdm_api_cmd& record, std::uint32_t code) {
    // For callers that do not hold the lock; code that already holds it uses the _locked form
    // directly.
    platform::mutex_lock lock(send_mutex);
    return tdmv_api_ioctl_locked(record, code);
}

int velkor_interface::tdmv_api_ioctl_locked(tdm_api_cmd& record, std::uint32_t code) {
    // The caller's command code is replaced, and after a successful command the rest of the record
    // holds the driver's reply.
    record.cmd = code;
    return send_wrapped("tdmv_api_ioctl", TDM_API_COMMAND, sizeof(tdm_api_cmd), &record,
                        sizeof(tdm_api_cmd));
}

int velkor_interface::dravix_api_ioctl(port_api_cmd& record) {
    platform::mutex_lock lock(send_mutex);
    return dravix_api_ioctl_locked(record);
}

int velkor_interface::dravix_api_ioctl_locked(port_api_cmd& record) {
    // The length field says the whole record, though only its first 2032 bytes
    // fit into the data area.
    return send_wrapped("dravix_api_ioctl", PORT_API_COMMAND, sizeof(port_api_cmd), &record,
                        mgmt_data_size);
}

int velkor_interface::send_wrapped(const char* sender, std::uint8_t command, std::uint16_t data_len,
                                   void* record, std::size_t copy_len) {
    // Carries a whole API record inside the management record and brings the reply back into it.
    // Returns 0 on success, 1 if the device request failed and 2 if the driver refused the
    // command. copy_len must not exceed the 2032-byte data area; data_len is only what the driver
    // is told. The caller holds send_mutex.
    mgmt_.is_request = 1;
    mgmt_.id = 0;
    mgmt_.return_code = return_code_preset;
    mgmt_.command = command;
    mgmt_.data_len = data_len;
    std::memcpy(mgmt_.data, record, copy_len);
    if (!platform::device_control(hGeneralCommands, ioctl_management, &mgmt_, sizeof(mgmt_), &mgmt_,
                                  sizeof(mgmt_), nullptr)) {
        console_printf("Error: %s(): DeviceIoControl failed!!\n", sender);
        return 1;
    }
    // Because of the preset, a request that completes without the driver writing a return code is
    // also reported as a failure, with 0xAA.
    if (mgmt_.return_code != 0) {
        console_printf("Error: %s(): command failed! Return code: 0x%X.\n", sender,
                       mgmt_.return_code);
        return 2;
    }
    // Reached only on success, so after a failure the caller's record still holds what was sent.
    std::memcpy(record, mgmt_.data, copy_len);
    // The caller still holds send_mutex, so the pause also delays every other sender on this port
    // by a full second. Failed commands return without it.
    port_sleep(command_pause_ms);
    return 0;
}

// ---------------------------------------------------------------------------
// Receive thread.

bool velkor_interface::receive(rxtx_record* record) {
    // Needs no send_mutex: it uses the data handle and the caller's buffer, not the management
    // record, so commands can be sent while a receive is waiting.
    return platform::device_control(hRxTx, ioctl_receive, nullptr, 0, record, sizeof(rxtx_record),
                                    nullptr);
}

bool velkor_interface::transmit(rxtx_record* record) {
    // The same record is given as output, so what the driver returns overwrites what was sent.
    return platform::device_control(hRxTx, ioctl_transmit, record, sizeof(rxtx_record), record,
                                    sizeof(rxtx_record), nullptr);
}

int velkor_interface::run() {
    console_log(log_port_trace, "run()\n");
    // Events are enabled before the thread starts, and a failure to enable them does not stop the
    // run. On FXS the three commands take at least three seconds when they succeed, because each
    // one ends with its pause.
    if (config_.media_sub_type == media_sub_type_fxs) {
        send_tdm_api(tdm_enable_hook_events);
        send_tdm_api(tdm_enable_dtmf_events);
        send_tdm_api(tdm_enable_ring_trip_events);
    } else if (config_.media_sub_type == media_sub_type_fxo) {
        send_tdm_api(tdm_enable_line_events);
    }
    if (!platform::thread_start(RxThreadFunc, this, &rx_thread_)) {
        console_log(log_error, "Failed to create Rx thread!!\n");
        return 1;
    }
    rx_thread_id_ = rx_thread_.id;
    if (!raise_thread_priority(rx_thread_)) {
        console_log(log_error, "Failed to set Rx thread priority!!\n");
        // The thread is already running at this point, so a caller that gets 1 still has to stop
        // the port.
        return 1;
    }
    return 0;
}

std::uint32_t velkor_interface::RxThreadFunc(void* port) {
    // The thread works on the port object itself, which therefore has to outlive it; the
    // destructor joins a thread that is still there.
    static_cast<velkor_interface*>(port)->receive_loop();
    return 0;
}

void velkor_interface::receive_loop() {
    console_log(log_info, "\n%s: RxThreadFunc() - start\n", device_name_);
    // The flag is looked at only between records, so a requested stop takes effect once the
    // receive in progress has returned and its record has been handled.
    while (stop_flag.load() == 0) {
        if (!receive(&rx_buffer_)) {
            console_log(log_error, "receive() failed!! Check messages log.\n");
            // Leaves the loop, not a switch: a single failed receive ends reception for good,
            // whereas the statuses below only skip to the next record.
            break;
        }
        switch (rx_buffer_.operation_status) {
            case RX_STATUS_DATA_TOO_LONG:
                console_log(log_error, "Received data longer than buffer passed to API.\n");
                break;
            case RX_STATUS_UNUSED:
                break;
            case RX_STATUS_VOICE:
                if (callbacks_.on_rx_data != nullptr) {
                    // Runs on the receive thread, which reads no further record until the callback
                    // returns. The same buffer is used for the next receive, so the callback must
                    // copy whatever it wants to keep.
                    callbacks_.on_rx_data(this, &rx_buffer_);
                }
                break;
            case VELKOR_STATUS_LINE_DISCONNECTED:
                console_log(log_info, "%s: VELKOR_STATUS_LINE_DISCONNECTED\n", device_name_);
                // Without the pause, a line that stays down could repeat the message as fast as
                // the records come in.
                port_sleep(line_disconnected_pause_ms);
                break;
            case RX_STATUS_TDM_EVENT:
                if (callbacks_.on_tdm_event != nullptr) {
                    callbacks_.on_tdm_event(this, &rx_buffer_);
                }
                break;
            default:
                console_log(log_error, "%s: Rx: Unknown Operation Status: %d\n", device_name_,
                            rx_buffer_.operation_status);
                break;
        }
    }
    // Stored however the loop ended, so stop() can tell a finished loop from one that still has to
    // notice the request.
    stop_flag.store(2);
    console_log(log_info, "\n%s: RxThreadFunc() - end\n", device_name_);
}

// Logs "." if the receive thread is still in its loop. The check and the dot
// happen under print_mutex, so a thread that leaves its loop meanwhile prints
// its end line after the dot, never before it.
bool velkor_interface::write_dot_while_running() {
    platform::timed_lock lock(print_mutex, lock_wait_ms);
    // Either condition ends the dots: the flag turns 2 when the loop is left, and the second test
    // covers a thread that is no longer running.
    bool running = stop_flag.load() == 1 && platform::thread_running(rx_thread_);
    if (running) {
        console_write(".");
    }
    return running;
}

int velkor_interface::stop() {
    console_log(log_port_trace, "stop()\n");
    console_log(log_info, "Stopping.");
    std::int8_t running = 0;
    // Changes 0 to 1 only. If the loop has already ended by itself, its 2 is kept, and no dots are
    // written for a thread that is finishing.
    stop_flag.compare_exchange_strong(running, 1);
    if (rx_thread_.valid()) {
        while (write_dot_while_running()) {
            port_sleep(stop_poll_pause_ms);
        }
        // The dots end when the loop does, but the thread still has its end line to log; the join
        // waits for that as well.
        platform::thread_join(rx_thread_);
        platform::thread_release(&rx_thread_);
    }
    console_log(log_info, "\n");
    // Mirrors the choice made in run(), so what was enabled is disabled again. By now nobody reads
    // the data handle, so events raised before these commands take effect do not reach the
    // callbacks. Failures are not returned: the result is 0 either way.
    if (config_.media_sub_type == media_sub_type_fxs) {
        send_tdm_api(tdm_disable_hook_events);
        send_tdm_api(tdm_disable_dtmf_events);
        send_tdm_api(tdm_disable_ring_trip_events);
    } else if (config_.media_sub_type == media_sub_type_fxo) {
        send_tdm_api(tdm_disable_line_events);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Telephony commands.

int velkor_interface::send_tdm_api(std::uint32_t code) {
    // tdm_cmd_ is shared by the port's callers and is rewritten by both the command and its reply,
    // so the lock has to cover it as well as the management record.
    platform::mutex_lock lock(send_mutex);
    return tdmv_api_ioctl_locked(tdm_cmd_, code);
}

// `tone` < 0 leaves byte 12 as the previous command left it.
int velkor_interface::send_port_api(const char* operation, std::uint8_t op, std::uint8_t action,
                                    int tone) {
    console_log(log_port_trace, "%s:%s()\n", device_name_, operation);
    // Taken before the fields are set; otherwise two callers could mix the operation of one
    // command with the action of another.
    platform::mutex_lock lock(send_mutex);
    port_cmd_.operation = op;
    port_cmd_.action = action;
    // port_cmd_ also receives the reply of each successful command, so an untouched tone byte is
    // whatever the driver last returned there.
    if (tone >= 0) {
        port_cmd_.tone = static_cast<std::uint8_t>(tone);
    }
    return dravix_api_ioctl_locked(port_cmd_);
}

int velkor_interface::start_dial_tone() {
    return send_port_api("start_dial_tone", op_tone, action_start, tone_dial);
}
int velkor_interface::stop_dial_tone() {
    // A stop names its tone as well: this sends operation 4, action 2, tone 1.
    return send_port_api("stop_dial_tone", op_tone, action_stop, tone_dial);
}
int velkor_interface::start_busy_tone() {
    return send_port_api("start_busy_tone", op_tone, action_start, tone_busy);
}
int velkor_interface::stop_busy_tone() {
    return send_port_api("stop_busy_tone", op_tone, action_stop, tone_busy);
}
int velkor_interface::start_ring_tone() {
    // Plays the ring-back tone (operation 4, tone 3); making the phone itself ring is operation 3,
    // in start_ringing_phone().
    return send_port_api("start_ring_tone", op_tone, action_start, tone_ring_back);
}
int velkor_interface::stop_ring_tone() {
    return send_port_api("stop_ring_tone", op_tone, action_stop, tone_ring_back);
}
int velkor_interface::start_congestion_tone() {
    return send_port_api("start_congestion_tone", op_tone, action_start, tone_congestion);
}
int velkor_interface::stop_congestion_tone() {
    return send_port_api("stop_congestion_tone", op_tone, action_stop, tone_congestion);
}
int velkor_interface::start_ringing_phone() {
    return send_port_api("start_ringing_phone", op_ring, action_start, tone_unchanged);
}
int velkor_interface::stop_ringing_phone() {
    return send_port_api("stop_ringing_phone", op_ring, action_stop, tone_unchanged);
}

int velkor_interface::fxo_go_off_hook() {
    console_log(log_port_trace, "%s:fxo_go_off_hook()\n", device_name_);
    if (config_.media_sub_type != media_sub_type_fxo) {
        console_log(log_error, "%s: The 'Go Off Hook' command valid only for FXO!\n", device_name_);
        // The same value that a failed device request gives, so the caller cannot tell the two
        // apart except by the log.
        return 1;
    }
    return send_tdm_api(tdm_go_off_hook);
}

int velkor_interface::fxo_go_on_hook() {
    console_log(log_port_trace, "%s:fxo_go_on_hook()\n", device_name_);
    if (config_.media_sub_type != media_sub_type_fxo) {
        console_log(log_error, "%s: The 'Go On Hook' command valid only for FXO!\n", device_name_);
        return 1;
    }
    return send_tdm_api(tdm_go_on_hook);
}

int velkor_interface::reset_interface_state() {
    console_log(log_port_trace, "%s:reset_interface_state()\n", device_name_);
    // Stops every tone and the ringing without tracking which of them is on. With the pause after
    // each success, the five FXS commands take about five seconds or more; an FXO port only hangs
    // up. Individual failures are logged by the sender and not returned.
    if (config_.media_sub_type == media_sub_type_fxs) {
        stop_ring_tone();
        stop_congestion_tone();
        stop_busy_tone();
        stop_dial_tone();
        stop_ringing_phone();
    } else if (config_.media_sub_type == media_sub_type_fxo) {
        fxo_go_on_hook();
    }
    return 0;
}
