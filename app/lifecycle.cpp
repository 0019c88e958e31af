#include "app/lifecycle.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "base/app.h"
#include "base/console_log.h"
#include "port/velkor_interface.h"
#include "switch/event_dispatch.h"
#include "switch/voice_bridge.h"

namespace {

// Ports created during discovery but not filed (refused, or their table was
// full). They are never used again and are kept, handles and all, until the
// process ends: discovery then failed and the program is on its way out. The
// list itself is never destroyed, so the ports stay reachable to the end.
// Main thread only.
std::vector<velkor_interface*>& unfiled_ports() {
    static auto* ports = new std::vector<velkor_interface*>;
    return *ports;
}

void set_aside(velkor_interface* port) {
    if (port != nullptr) {
        unfiled_ports().push_back(port);
    }
}

// The card's ports: "<base>_IF0" to "_IF3".
constexpr int card_port_count = max_fxs_ports + max_fxo_ports;

// Ports are run and stopped in pairs, FXO n then FXS n.
static_assert(max_fxs_ports == max_fxo_ports);
constexpr int port_pairs = max_fxo_ports;

}  // namespace

int init() {
    console_log(log_app_trace, "init::\n");
    for (auto& p : fxs_ports) {
        p = nullptr;
    }
    for (auto& p : fxo_ports) {
        p = nullptr;
    }
    int fxs_count = 0;
    int fxo_count = 0;
    int init_status = INIT_OK;
    const port_callbacks callbacks{on_rx_data, on_tdm_event};

    for (int n = 0; n < card_port_count && init_status == INIT_OK; ++n) {
        // "%s_IF%d" into device_name_size bytes: cut to fit.
        std::string port_name = std::string(dravix_name) + "_IF" + std::to_string(n);
        port_name.resize(std::min(port_name.size(), device_name_size - 1));
        auto* port = new (std::nothrow) velkor_interface(port_name.c_str());
        if (port == nullptr || port->init(callbacks) != 0) {
            init_status = INIT_PORT_INIT_FAILED;
            set_aside(port);
            break;
        }
        if (port->media_type() != media_type_analog) {
            init_status = INIT_NOT_ANALOG;
            set_aside(port);
            break;
        }
        switch (port->media_sub_type()) {
            case media_sub_type_fxs:
                if (fxs_count < max_fxs_ports) {
                    fxs_ports[fxs_count++] = port;
                } else {
                    set_aside(port);
                }
                break;
            case media_sub_type_fxo:
                if (fxo_count < max_fxo_ports) {
                    fxo_ports[fxo_count++] = port;
                } else {
                    set_aside(port);
                }
                break;
            default:
                console_log(log_error, "Invalid Media sub-type\t\t: Unknown!!\n");
                init_status = INIT_BAD_MEDIA_SUB_TYPE;
                set_aside(port);
                break;
        }
    }

    if (fxo_count != max_fxo_ports) {
        console_log(log_error, "Invalid number of FXO Ports: %d. Has to be exactly %d\n", fxo_count,
                    max_fxo_ports);
        init_status = INIT_FXO_COUNT;
    }
    if (fxs_count != max_fxs_ports) {
        console_log(log_error, "Invalid number of FXS Ports: %d. Has to be exactly %d\n", fxs_count,
                    max_fxs_ports);
        init_status = INIT_FXS_COUNT;
    }
    console_log(log_app_trace, "init:: init_status: %d\n", init_status);
    return init_status;
}

int start_all_ports() {
    // A port whose run() fails has logged why; the others still make a
    // working switch, so start-up goes on.
    for (int i = 0; i < port_pairs; ++i) {
        fxo_ports[i]->run();
        fxs_ports[i]->run();
    }
    return 0;
}

void stop_all_ports() {
    for (int i = 0; i < port_pairs; ++i) {
        fxo_ports[i]->stop();
        fxs_ports[i]->stop();
    }
}

void cleanup() {
    console_log(log_app_trace, "cleanup::\n");
    // Receive threads have returned (stop() joins them, and ports are only run
    // after discovery succeeded), so no new handler can start; wait for those
    // still waiting or running before their ports go.
    wait_for_event_handlers();
    for (int i = 0; i < port_pairs; ++i) {
        delete fxo_ports[i];
        fxo_ports[i] = nullptr;
        delete fxs_ports[i];
        fxs_ports[i] = nullptr;
    }
}
