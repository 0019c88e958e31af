// Private to the scenario parser: one function per statement, each reading
// the words after the statement's first word into its own struct. The
// statement table (parse.cpp) picks them by that first word; they
// live in files by family: settings, equipment actions, faults, expectations.
#pragma once

#include "sim/scenario/scenario.h"
#include "sim/scenario/words.h"

namespace sim::scenario::detail {

using statement_parser = statement (*)(words&);

// Settings (scenario_settings.cpp).
statement base_statement(words& w);
statement ports_statement(words& w);
statement protocol_statement(words& w);
statement front_end_statement(words& w);
statement config_statement(words& w);
statement ring_cadence_statement(words& w);
statement dtmf_timing_statement(words& w);
statement voice_interval_statement(words& w);
statement law_statement(words& w);
statement tone_plan_statement(words& w);

// Equipment actions, waits and injection (scenario_actions.cpp).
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

// Faults, device availability and alarms (scenario_faults.cpp).
statement fault_statement(words& w);
statement device_statement(words& w);
statement alarms_statement(words& w);

// Expectations (scenario_expect.cpp): "expect" picks one by its next word.
statement expect_statement(words& w);

}  // namespace sim::scenario::detail
