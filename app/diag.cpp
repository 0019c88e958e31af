/*
 * Turns a command line into one operation on one card port and runs it. k716_diag_main creates the
 * named locks, has parse_diag_args fill a diag_request, initialises a port object and gives both
 * to run_diag_operation. The parser looks the command up in command_table, whose rows also hold
 * the function that reads that command's fields, so a new command needs a row, a reader, a
 * diag_operation value and a case in the switch. Parsing ends before the port object is made, so a
 * bad argument opens no device.
 */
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

// Printed one call per line: console_log cuts each call at 499 characters, and the whole text is
// longer than that.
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
    // A bare "0x" is too short to count as a prefix; it is read as decimal and refused because the
    // x is left over.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Tested once the prefix is gone, so "0x-5" is refused just as "-5" is.
    if (text.empty() || text[0] == '+' || text[0] == '-') {
        return false;
    }
    // Parsed in 64 bits whatever T is, so that a value too big for T is seen and not wrapped:
    // "256" for a uint8_t is above 255 and refused, where the cast alone would make it 0.
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // ec reports a number beyond 64 bits or no digit at all; end falls short of the text when
    // something follows the digits, as in "12z".
    if (ec != std::errc{} || end != text.data() + text.size() ||
        value > std::numeric_limits<T>::max()) {
        return false;
    }
    *out = static_cast<T>(value);
    return true;
}

// T sets both the limit and the message: "300" for a uint8_t TYPE gives "TYPE must be a number
// from 0 to 255, not '300'". On failure *out keeps its old value.
template <typename T>
bool parse_field(const char* name, const char* text, T* out, std::string* error) {
    if (parse_number(text, out)) {
        return true;
    }
    *error = std::string(name) + " must be a number from 0 to " +
             std::to_string(std::numeric_limits<T>::max()) + ", not '" + text + "'";
    return false;
}

// parse_diag_args calls a row's reader without a null test, so commands without fields need this
// one.
bool no_fields(const char* const*, diag_request*, std::string*) {
    return true;
}

// MODE is read only when TYPE was good, so the message names the first wrong word. Both words
// exist, because the operand count was matched before the call.
bool loopback_fields(const char* const* f, diag_request* r, std::string* error) {
    return parse_field("TYPE", f[0], &r->loopback_type, error) &&
           parse_field("MODE", f[1], &r->loopback_mode, error);
}

// rbs_record is packed: parsed into aligned locals.
bool rbs_get_fields(const char* const* f, diag_request* r, std::string* error) {
    std::uint32_t channel = 0;
    if (!parse_field("CH", f[0], &channel, error)) {
        return false;
    }
    r->rbs.channel = channel;
    return true;
}

bool rbs_set_fields(const char* const* f, diag_request* r, std::string* error) {
    std::uint8_t bits = 0;
    // The channel comes first, as in "rbs get", so that reader handles f[0] and only BITS is left.
    if (!rbs_get_fields(f, r, error) || !parse_field("BITS", f[1], &bits, error)) {
        return false;
    }
    r->rbs.bits = bits;
    return true;
}

// The commands: a name, a sub-command (or none), how many words follow the
// name, what a wrong count is told it takes, and the reader of its fields.
struct command_entry {
    const char* name;
    const char* sub;
    // Counts the sub-command as well: "rbs set 5 3" has 3 operands.
    int operands;
    diag_operation operation;
    const char* takes;
    bool (*read)(const char* const* fields, diag_request* r, std::string* error);
};

// Rows with the same name need the same takes text, since a wrong count is answered from the first
// of them.
const command_entry command_table[] = {
    {"alarms", nullptr, 0, diag_operation::alarms, "no arguments", no_fields},
    {"stats", nullptr, 0, diag_operation::stats, "no arguments", no_fields},
    {"flush", nullptr, 0, diag_operation::flush, "no arguments", no_fields},
    {"loopback", nullptr, 2, diag_operation::loopback, "TYPE and MODE", loopback_fields},
    {"rbs", "get", 2, diag_operation::rbs_get, "'get CH' or 'set CH BITS'", rbs_get_fields},
    {"rbs", "set", 3, diag_operation::rbs_set, "'get CH' or 'set CH BITS'", rbs_set_fields},
};

}  // namespace

// Fills a local request and copies it out at the very end, so *request is unchanged unless the
// result is ok.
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
    // An argc of 0 makes n -1 and ends here too, before an argument is read.
    if (n < 1) {
        *error = "no port named";
        return diag_parse_status::bad;
    }
    r.port = a[0];
    if (r.port.empty()) {
        *error = "the port name is empty";
        return diag_parse_status::bad;
    }
    // With a device_name_size of 100, the NUL and the four prefix characters leave 95 for the
    // name.
    if (r.port.size() > max_port_name) {
        *error = "the port name is longer than " + std::to_string(max_port_name) + " characters";
        return diag_parse_status::bad;
    }
    if (n < 2) {
        *error = "no command given";
        return diag_parse_status::bad;
    }
    const std::string_view command = a[1];
    const int operands = n - 2;
    const std::string_view sub = operands >= 1 ? a[2] : "";
    const command_entry* named = nullptr;  // the first entry of that name
    const command_entry* c = nullptr;      // the one its words fit
    for (const command_entry& e : command_table) {
        if (command == e.name) {
            named = named != nullptr ? named : &e;
            // For "P rbs set 5 3" n is 5 and operands 3, so the second rbs row fits. "P rbs get"
            // has 1 operand: named is set but c stays null, and the user is told what rbs takes.
            if ((e.sub == nullptr || sub == e.sub) && operands == e.operands) {
                c = &e;
            }
        }
    }
    if (named == nullptr) {
        *error = "unknown command '" + std::string(command) + "'";
        return diag_parse_status::bad;
    }
    if (c == nullptr) {
        *error = "'" + std::string(command) + "' takes " + named->takes;
        return diag_parse_status::bad;
    }
    r.operation = c->operation;
    // Skips the port, the command and, where the row has one, the sub-command: in "P rbs set 5 3"
    // the fields start at a[3], the 5.
    if (!c->read(a + (c->sub != nullptr ? 3 : 2), &r, error)) {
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
        // The switch in run_diag_operation hands this whole record to the port; for "rbs get" bits
        // stays 0.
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
        // The parser's messages have no full stop of their own; the format adds it.
        case diag_parse_status::bad:
            console_log(log_error, "k716-diag: %s.\n", error.c_str());
            print_usage();
            return 1;
        case diag_parse_status::ok:
            break;
    }

    // Declared after request and so destroyed before it: the name passed here stays valid for the
    // port's whole life.
    velkor_interface port(request.port.c_str());
    // The tool never runs the port, so it needs no callbacks.
    if (port.init(port_callbacks{}) != 0) {
        return 1;
    }
    run_diag_operation(port, request);
    return 0;
}
