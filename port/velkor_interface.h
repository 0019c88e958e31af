// One card port as the program sees it: its two device handles, its command
// records and its receive thread.
//
// Every management, TDM API and port API command goes through the port's
// management handle, one send at a time per port (send_mutex), because the
// main thread (run/stop) and the event handlers share the port's records.
// Voice is received by the port's own receive thread on the data handle and
// transmitted on the same handle by other ports' receive threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/app.h"
#include "platform/platform.h"
#include "port/records.h"

// The RBS record of the robbed-bit signalling commands: a channel and its
// bits (A in bit 0, B in bit 1, C in bit 2, D in bit 3).
#pragma pack(push, 1)
struct rbs_record {
    std::uint32_t channel;
    std::uint8_t bits;
    std::uint8_t reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(rbs_record) == 8);

class velkor_interface {
  public:
    // Logs its construction and the device name "\\.\<port_name>".
    explicit velkor_interface(const char* port_name);
    // Runs cleanup(). A receive thread still running is ended first (its
    // pending receive fails once the data handle is closed).
    ~velkor_interface();
    velkor_interface(const velkor_interface&) = delete;
    velkor_interface& operator=(const velkor_interface&) = delete;

    // Opens the device twice and identifies the port: protocol, front-end
    // type, interface configuration. 0 success, 1 failure.
    int init(port_callbacks callbacks);
    platform::device_handle open_api_device(const char* device_name);
    // Closes the handles; safe to run more than once.
    void cleanup();
    // The driver's count of open handles on this device, or -1.
    int get_open_handles_counter();

    // Receiving and transmitting.
    int run();
    int stop();
    bool receive(rxtx_record* record);
    bool transmit(rxtx_record* record);
    static std::uint32_t RxThreadFunc(void* port);

    // Command senders: 0 success, 1 failed request, 2 nonzero return code.
    int tdmv_api_ioctl(tdm_api_cmd& record, std::uint32_t code) EXCLUDES(send_mutex);
    int dravix_api_ioctl(port_api_cmd& record) EXCLUDES(send_mutex);

    // Telephony: tones, ringing, hook changes; results as the senders'.
    int start_dial_tone();
    int stop_dial_tone();
    int start_busy_tone();
    int stop_busy_tone();
    int start_ring_tone();
    int stop_ring_tone();
    int start_congestion_tone();
    int stop_congestion_tone();
    int start_ringing_phone();
    int stop_ringing_phone();
    int fxo_go_off_hook();
    int fxo_go_on_hook();
    int reset_interface_state();

    // Line diagnostics for digital and serial front ends.
    void read_te1_56k_alarms();
    void set_lb_modes(std::uint8_t loopback_type, std::uint8_t mode);
    void read_operational_stats();
    void flush_operational_stats();
    bool get_rbs(const rbs_record& record);  // true on failure
    bool set_rbs(const rbs_record& record);  // true on failure

    // What the application reads.
    const char* device_name() const { return device_name_; }
    std::uint8_t media_type() const { return config_.media_type; }
    std::uint32_t media_sub_type() const { return config_.media_sub_type; }
    std::uint32_t protocol() const { return protocol_id_; }
    std::uint8_t front_end() const { return front_end_type_; }
    const if_config& configuration() const { return config_; }

    // Last hook state the driver reported: 1 off-hook, 2 on-hook. Written only
    // by event handlers, one at a time under tdm_event_mutex; atomic so that
    // anyone may read it at any moment.
    std::atomic<std::uint8_t> hook_state{hook_on};

  private:
    // The generic send: the whole mgmt_cmd as input and output on the
    // management handle. Callers test return_code.
    void send_mgmt_cmd() REQUIRES(send_mutex);
    // Data access at the protocol's data offset; each logs the "not compiled
    // in" error when the protocol has no offset.
    std::uint8_t get_data_byte(int index) REQUIRES(send_mutex);
    std::uint8_t* get_data_address(int index) REQUIRES(send_mutex);
    void set_data_byte(int index, std::uint8_t value) REQUIRES(send_mutex);

    int send_tdm_api(std::uint32_t code) EXCLUDES(send_mutex);
    int send_port_api(const char* operation, std::uint8_t op, std::uint8_t action, int tone)
        EXCLUDES(send_mutex);
    int dravix_api_ioctl_locked(port_api_cmd& record) REQUIRES(send_mutex);
    int tdmv_api_ioctl_locked(tdm_api_cmd& record, std::uint32_t code) REQUIRES(send_mutex);
    // The two senders' common part: `copy_len` bytes of `record` into the data
    // area, the request with `command` and `data_len`, the errors under the
    // sender's name, the same bytes back into `record` and the pause.
    int send_wrapped(const char* sender, std::uint8_t command, std::uint16_t data_len, void* record,
                     std::size_t copy_len) REQUIRES(send_mutex);
    bool read_protocol() EXCLUDES(send_mutex);
    bool read_front_end_type() EXCLUDES(send_mutex);
    bool read_configuration() EXCLUDES(send_mutex);
    void receive_loop();
    bool write_dot_while_running();

    // Handles: opened by init() and closed by cleanup(), both on the main
    // thread while no receive thread runs; read by every sender in between.
    platform::device_handle hGeneralCommands;
    platform::device_handle hRxTx;
    // The receive thread: written by run() and stop() on the main thread.
    platform::thread_handle rx_thread_;
    std::uint32_t rx_thread_id_ = 0;
    mgmt_cmd mgmt_ GUARDED_BY(send_mutex);
    // Identity: written by init() before any thread uses the port.
    std::uint32_t protocol_id_ = 0;
    std::uint8_t front_end_type_ = 0;
    tdm_api_cmd tdm_cmd_ GUARDED_BY(send_mutex);
    port_api_cmd port_cmd_ GUARDED_BY(send_mutex);
    // Atomic: 0 the thread may run, 1 a stop has been asked for, 2 the thread
    // has left its loop. The 0 -> 1 change is a compare-and-set.
    std::atomic<std::int8_t> stop_flag{0};
    // Owned by the receive thread while it runs; a transmit from the voice
    // bridge may write its reply into it on that same thread.
    rxtx_record rx_buffer_;
    // Written by init() before the receive thread starts.
    port_callbacks callbacks_;
    // Written by the constructor.
    char device_name_[device_name_size];
    // Written by init() before any thread uses the port.
    if_config config_;
    // Held across each send on this port's records: filling, the request,
    // reading the reply and the pause after it.
    platform::mutex send_mutex;
};

// Test seams (named *_for_testing, as every seam in the program is).

// The pauses the port takes (after each successful TDM or port API command,
// after a line-disconnected record, between the dots of stop()) go through
// this function. Tests replace it; null restores the real sleep.
using port_sleep_fn = void (*)(std::uint32_t ms);
void set_port_sleep_for_testing(port_sleep_fn fn);

// Raising the receive thread's priority goes through this function; tests
// replace it to see the failure path. Null restores the real one.
using rx_priority_fn = bool (*)(const platform::thread_handle& thread);
void set_rx_priority_for_testing(rx_priority_fn fn);
