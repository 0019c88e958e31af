// Fuzz target: the scenario language's parser, as dravix-sim reads a script
// (parse) and as it reads a person's line (parse_line). Neither may crash,
// hang or read past a buffer; a refusal always says why; and one line reads
// the same both ways.
//
// Input: byte 0's low bit picks the reader (1: a whole script; 0: its first
// line, read both ways); the rest is the text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/scenario/scenario.h"

namespace {

[[noreturn]] void broken(const char* what, std::string_view text) {
    std::fprintf(stderr, "scenario_parse: %s\n%.*s\n", what, static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

void whole_script(std::string_view text) {
    std::string error;
    const auto s = sim::scenario::parse(text, &error);
    if (!s) {
        if (error.empty()) {
            broken("a script refused without a reason", text);
        }
        return;
    }
    int line = 0;
    for (const auto& st : s->steps) {
        if (st.line <= line || st.source.empty()) {
            broken("steps out of line order, or a step without its source", text);
        }
        line = st.line;
        (void)sim::scenario::is_expectation(st.what);
    }
    if (!s->settings.empty() && !s->steps.empty() && s->settings.back().line > s->steps[0].line) {
        broken("a setting after the first step", text);
    }
}

void one_line(std::string_view text) {
    const std::string_view line = text.substr(0, text.find('\n'));
    std::string error, script_error;
    const auto st = sim::scenario::parse_line(line, 1, &error);
    const auto s = sim::scenario::parse(line, &script_error);
    if (st) {
        if (!s || s->steps.size() != 1 || s->steps[0].source != st->source) {
            broken("a line read as a step is not that step in a script", line);
        }
    } else if (error.empty()) {
        if (!s || !s->steps.empty() || !s->settings.empty()) {
            broken("a blank line that a script reads as a statement", line);
        }
    } else if (s && s->settings.size() != 1) {
        broken("a line refused alone that a script takes (and it is no setting)", line);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) != 0) {
        whole_script(text);
    } else {
        one_line(text);
    }
    return 0;
}
