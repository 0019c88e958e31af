#include "app/diag.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/app.h"
#include "base/console_log.h"

namespace {

// The device name is "\\.\" and the port name in device_name_size bytes; a
// longer name would be cut and could name another port.
constexpr std::size_t max_port_name = device_name_size - 1 - 4;

const char* const usage_lines[] = {
    "Usage: k716-diag PORT COMMAND\n",
    "  PORT is a card port such as DRAVIX1_IF0 (the device \\\\.\\PORT).\n",
    "  COMMAND is one of:\n",
    "    alarms                read and print the line alarms (T1, E1 and 56K ports)\n",
    "    stats                 read and print the operational statistics\n",
    "    flush                 clear the operational statistics\n",
    "    loopback TYPE MODE    set line loopback: TYPE 0-255, MODE 1 activates, any other "
    "deactivates\n",
    "    rbs get CH            read the RBS bits of channel CH (0-4294967295)\n",
    "    rbs set CH BITS       set the RBS bits of channel CH: BITS 0-255, A in bit 0 to D in "
    "bit 3\n",
    "  Numbers are decimal, or hexadecimal with 0x.\n",
};

void print_usage() {
    for (const char* line : usage_lines) {
        console_log(log_info, "%s", line);
    }
}

// Decimal, or hexadecimal after "0x"/"0X"; the whole text must be the number.
template <typename T>
bool parse_number(std::string_view text, T* out) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text[0] == '+' || text[0] == '-') {
        return false;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size() ||
        value > std::numeric_limits<T>::max()) {
        return false;
    }
    *out = static_cast<T>(value);
    return true;
}

template <typename T>
bool parse_field(const char* name, const char* text, T* out, std::string* error) {
    if (parse_number(text, out)) {
        return true;
    }
    *error = std::string(name) + " must be a number from 0 to " +
             std::to_string(std::numeric_limits<T>::max()) + ", not '" + text + "'";
    return false;
}

}  // namespace

diag_parse_status parse_diag_args(int argc, const char* const* argv, diag_request* request,
                                  std::string* error) {
    diag_request r;
    int n = argc - 1;  // arguments after the program name
    const char* const* a = argv + 1;
    if (n >= 1 && (std::strcmp(a[0], "-h") == 0 || std::strcmp(a[0], "--help") == 0)) {
        return diag_parse_status::help;
    }
    if (n >= 1 && std::strcmp(a[0], "--version") == 0) {
        return diag_parse_status::version;
    }
    if (n < 1) {
        *error = "no port named";
        return diag_parse_status::bad;
    }
    r.port = a[0];
    if (r.port.empty()) {
        *error = "the port name is empty";
        return diag_parse_status::bad;
    }
    if (r.port.size() > max_port_name) {
        *error = "the port name is longer than " + std::to_string(max_port_name) + " characters";
        return diag_parse_status::bad;
    }
    if (n < 2) {
        *error = "no command given";
        return diag_parse_status::bad;
    }
    std::string_view command = a[1];
    int operands = n - 2;
    auto wrong_count = [&](const char* expected) {
        *error = "'" + std::string(command) + "' takes " + expected;
        return diag_parse_status::bad;
    };

    if (command == "alarms" || command == "stats" || command == "flush") {
        if (operands != 0) {
            return wrong_count("no arguments");
        }
        r.operation = command == "alarms"  ? diag_operation::alarms
                      : command == "stats" ? diag_operation::stats
                                           : diag_operation::flush;
    } else if (command == "loopback") {
        if (operands != 2) {
            return wrong_count("TYPE and MODE");
        }
        r.operation = diag_operation::loopback;
        if (!parse_field("TYPE", a[2], &r.loopback_type, error) ||
            !parse_field("MODE", a[3], &r.loopback_mode, error)) {
            return diag_parse_status::bad;
        }
    } else if (command == "rbs") {
        std::string_view sub = operands >= 1 ? a[2] : "";
        if (sub == "get" && operands == 2) {
            r.operation = diag_operation::rbs_get;
        } else if (sub == "set" && operands == 3) {
            r.operation = diag_operation::rbs_set;
        } else {
            return wrong_count("'get CH' or 'set CH BITS'");
        }
        // rbs_record is packed: parse into aligned locals.
        std::uint32_t channel = 0;
        std::uint8_t bits = 0;
        if (!parse_field("CH", a[3], &channel, error)) {
            return diag_parse_status::bad;
        }
        if (r.operation == diag_operation::rbs_set && !parse_field("BITS", a[4], &bits, error)) {
            return diag_parse_status::bad;
        }
        r.rbs.channel = channel;
        r.rbs.bits = bits;
    } else {
        *error = "unknown command '" + std::string(command) + "'";
        return diag_parse_status::bad;
    }
    *request = r;
    return diag_parse_status::ok;
}

void run_diag_operation(velkor_interface& port, const diag_request& request) {
    switch (request.operation) {
        case diag_operation::alarms:
            port.read_te1_56k_alarms();
            break;
        case diag_operation::stats:
            port.read_operational_stats();
            break;
        case diag_operation::flush:
            port.flush_operational_stats();
            break;
        case diag_operation::loopback:
            port.set_lb_modes(request.loopback_type, request.loopback_mode);
            break;
        case diag_operation::rbs_get:
            port.get_rbs(request.rbs);
            break;
        case diag_operation::rbs_set:
            port.set_rbs(request.rbs);
            break;
    }
}

int k716_diag_main(int argc, const char* const* argv, const char* version) {
    // console_log waits on print_mutex; the other two are created as the
    // program's entry creates them, so that everything the port class may
    // touch exists.
    if (!create_named_locks()) {
        return 1;
    }

    diag_request request;
    std::string error;
    switch (parse_diag_args(argc, argv, &request, &error)) {
        case diag_parse_status::help:
            print_usage();
            return 0;
        case diag_parse_status::version:
            console_log(log_info, "k716-diag %s\n", version);
            return 0;
        case diag_parse_status::bad:
            console_log(log_error, "k716-diag: %s.\n", error.c_str());
            print_usage();
            return 1;
        case diag_parse_status::ok:
            break;
    }

    velkor_interface port(request.port.c_str());
    // The tool never runs the port, so it needs no callbacks.
    if (port.init(port_callbacks{}) != 0) {
        return 1;
    }
    run_diag_operation(port, request);
    return 0;
}
