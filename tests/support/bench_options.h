// The command line of a benchmark's main, read through one table: each
// option a flag, or a name followed by a whole number from 0 to a limit
// (decimal; an empty value is 0). False for anything else: an unknown name,
// a missing or bad value. The caller prints its usage.
#pragma once

#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <string>

namespace test_support {

struct bench_option {
    const char* name;
    long* number = nullptr;  // a number option: where its value goes ...
    long scale = 1;          // ... times this (--minutes: 60 seconds)
    long most = LONG_MAX;
    bool* flag = nullptr;  // a flag: set to `flag_value`
    bool flag_value = true;
};

inline bool parse_bench_options(int argc, char** argv, std::initializer_list<bench_option> table) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bench_option* opt = nullptr;
        for (const bench_option& e : table) {
            if (a == e.name) {
                opt = &e;
            }
        }
        if (opt == nullptr) {
            return false;
        }
        if (opt->flag != nullptr) {
            *opt->flag = opt->flag_value;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        char* end = nullptr;
        const long v = std::strtol(argv[++i], &end, 10);
        if (*end != '\0' || v < 0 || v > opt->most) {
            return false;
        }
        *opt->number = opt->scale * v;
    }
    return true;
}

}  // namespace test_support
