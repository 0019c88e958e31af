// The interactive front of the scenario language: what one line typed by a
// person means, the same at every front that takes them (the terminal's
// --interactive, a panel page). The line is trimmed; its first word, in
// lower case, alone on the line, may be one of the front's words: `quit`
// (or `exit`, `q`), `help` (or `?`) and `status` (the statement `show`). A
// front may refuse words (a page does not stop the emulator, nor name its
// files) and take words of its own (the panel's record switch); anything
// else is a statement of the language.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/scenario/scenario.h"

namespace sim::scenario {

struct front_words {
    // First words refused, each with why; "quit" stands for its other names.
    std::vector<std::pair<std::string, std::string>> refused;
    // First words the front handles itself, and how its help names them.
    std::vector<std::string> own;
    std::string own_help;
};

struct typed_line {
    enum class kind {
        quit,       // the front ends
        help,       // text: help_text()
        refused,    // text: why
        own,        // word and rest: for the front
        statement,  // st: the statement to run
        nothing,    // a blank or comment line (text empty), or text: what is wrong
    };
    kind is = kind::nothing;
    std::string text;
    std::string word, rest;  // the first word in lower case, the rest trimmed
    std::optional<step> st;
    // The line went to the language's parser (it counts as a line of it).
    bool parsed() const { return is == kind::statement || is == kind::nothing; }
};

// What `line` means at a front with `front`'s words; `line_number` names it
// when it is parsed as a statement.
typed_line read_typed(std::string_view line, int line_number, const front_words& front);

// The statements as the statement table writes them (settings are taken only
// at start, so they are not listed), but those whose first word the front
// refuses or takes as its own, and the front's words, one a line.
std::string help_text(const front_words& front);

}  // namespace sim::scenario
