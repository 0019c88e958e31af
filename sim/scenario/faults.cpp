// The scenario's faults and card conditions: request faults, a port's
// device going absent or refusing, and alarm flags.

#include "sim/scenario/scenario.h"
#include "sim/scenario/statements.h"
#include "sim/scenario/words.h"

namespace sim::scenario::detail {

// Fills one `fault` from left to right: port, request, a command's code and filters, effect,
// number of times. The later steps depend on the request read first.
statement fault_statement(words& w) {
    constexpr named<std::uint32_t> requests[] = {{"command", control::management},
                                                 {"transmit", control::transmit},
                                                 {"receive", control::receive}};
    constexpr named<fault::effect> effects[] = {{"rc", fault::effect::return_code},
                                                {"fail", fault::effect::fail_request},
                                                {"drop", fault::effect::drop}};
    fault f;
    f.port = parse_port(w, w.next("port"), true);
    const std::string req = w.next_lower("command, transmit or receive");
    f.request =
        lookup(w, req, requests, "'" + req + "': expected 'command', 'transmit' or 'receive'");
    // Just a command has a code and filters; for transmit and receive the effect follows at once.
    // ok() is tested too, so that nothing more is read for a bad request word.
    if (w.ok() && req == "command") {
        f.mgmt_code = number_as<std::uint8_t>(w, "management code", 0, 255);
        // The filters come in any order, and one given twice keeps its last value. The first word
        // that is none of them ends the loop and is read as the effect: in "command 5 op 3 drop"
        // that is "drop".
        for (;;) {
            if (w.accept("tdm")) {
                f.tdm_cmd = number_as<std::uint32_t>(w, "TDM command", 0, 0xFFFFFFFF);
            } else if (w.accept("op")) {
                f.port_api_op = number_as<std::uint8_t>(w, "op", 0, 255);
            } else if (w.accept("action")) {
                f.port_api_action = number_as<std::uint8_t>(w, "action", 0, 255);
            } else {
                break;
            }
        }
    }
    const std::string eff = w.next_lower("rc N, fail or drop");
    f.what = lookup(w, eff, effects, "'" + eff + "': expected 'rc N', 'fail' or 'drop'");
    // "rc" alone takes a number, from 1 to 255, so a return code of 0 is refused.
    if (w.ok() && f.what == fault::effect::return_code) {
        if (f.request != control::management) {
            w.fail("only a command can get a return code");
        }
        f.return_code = number_as<std::uint8_t>(w, "return code", 1, 255);
    }
    // -1 stands for no limit. It holds both when nothing follows and when "always" does, which is
    // why the result of accepting that word is not used.
    f.times = -1;
    if (w.accept("times")) {
        f.times = number_as<int>(w, "times", 1, 1000000);
    } else {
        w.accept("always");
    }
    return add_fault{f};
}

statement device_statement(words& w) {
    constexpr named<device_availability> table[] = {{"present", device_availability::present},
                                                    {"absent", device_availability::absent},
                                                    {"refusing", device_availability::refusing}};
    // Takes a single port, where a fault's form also allows "any".
    device s;
    s.port = port(w);
    const std::string a = w.next_lower("present, absent or refusing");
    s.availability = lookup(w, a, table, "'" + a + "': expected present, absent or refusing");
    return s;
}

statement alarms_statement(words& w) {
    alarms s;
    s.port = port(w);
    // A bit mask, so hexadecimal is taken as well: 0x1F and 31 give the same flags, and all 32
    // bits may be set.
    s.flags = number_as<std::uint32_t>(w, "alarm flags", 0, 0xFFFFFFFF, digits_of::decimal_or_hex);
    return s;
}

}  // namespace sim::scenario::detail
