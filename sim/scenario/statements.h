// Private to the scenario parser: one function per statement, each reading
// the words after the statement's first word into its own struct. The
// statement table (parse.cpp) picks them by that first word; they live in
// files by family: settings, equipment actions, faults, expectations. A
// setting's reader gives a `setting`, every other a `statement` (a step).
#pragma once

#include "sim/scenario/scenario.h"
#include "sim/scenario/words.h"

namespace sim::scenario::detail {

using setting_parser = setting (*)(words&);
using statement_parser = statement (*)(words&);

// Settings (settings.cpp).
setting base_statement(words& w);
setting ports_statement(words& w);
setting protocol_statement(words& w);
setting front_end_statement(words& w);
setting config_statement(words& w);
setting ring_cadence_statement(words& w);
setting dtmf_timing_statement(words& w);
setting voice_interval_statement(words& w);
setting voice_queue_statement(words& w);
setting law_statement(words& w);
setting tone_plan_statement(words& w);
setting record_statement(words& w);
setting plot_statement(words& w);

// Equipment actions, waits and injection (actions.cpp).
statement speak_statement(words& w);
statement talk_statement(words& w);
statement wait_statement(words& w);
statement inject_statement(words& w);
statement flood_statement(words& w);
statement voice_statement(words& w);

template <class T>
statement port_statement(words& w) {
    return T{port(w)};
}

template <class T>
statement digits_statement(words& w) {
    T s;
    s.port = port(w);
    s.digits = digits(w);
    return s;
}

// Faults, device availability and alarms (faults.cpp).
statement fault_statement(words& w);
statement device_statement(words& w);
statement alarms_statement(words& w);

// Expectations (expect.cpp): "expect" picks one by its next word.
statement expect_statement(words& w);
// The forms of the expectations, one a line ("expect tone IFn ..."), and the
// words after "expect" as the error for an unknown one lists them.
std::vector<std::string> expectation_forms();

}  // namespace sim::scenario::detail
