/*
 * Sorts a typed line into one kind by tests in a fixed order: refused words, the front's own
 * words, quit, help, and last the language's parser. The first test that fits decides, so a word
 * both refused and owned is refused. The help text applies the same two word lists to the forms
 * from the statement tables, so it offers no statement that would be turned away.
 */
#include "sim/scenario/front.h"

#include <algorithm>
#include <cctype>

#include "sim/scenario/words.h"
#include "sim/sys/text.h"

namespace sim::scenario {

namespace {

// The word a front refuses or takes under its one name.
std::string canonical(const std::string& word) {
    if (word == "exit" || word == "q") {
        return "quit";
    }
    return word == "?" ? "help" : word;
}

// Gives a pointer into `front`, valid while its list is unchanged, or nullptr when the word is
// allowed.
const std::string* refusal(const front_words& front, const std::string& word) {
    for (const auto& [w, why] : front.refused) {
        if (w == word) {
            return &why;
        }
    }
    return nullptr;
}

}  // namespace

typed_line read_typed(std::string_view line, int line_number, const front_words& front) {
    typed_line t;
    const std::string text = trim(line);
    std::size_t end = 0;
    // The cast matters: isspace() is undefined for a negative char, such as a byte of UTF-8 text
    // may be.
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) {
        ++end;
    }
    t.word = to_lower(text.substr(0, end));
    t.rest = trim(std::string_view(text).substr(end));
    const std::string word = canonical(t.word);
    const bool alone = t.rest.empty();
    // A refused "quit" counts only when alone on the line; "quit now" goes on to the tests below.
    // Other refused words are refused whatever follows them.
    if (const std::string* why = refusal(front, word);
        why != nullptr && (alone || word != "quit")) {
        t.is = typed_line::kind::refused;
        t.text = *why;
        return t;
    }
    if (std::find(front.own.begin(), front.own.end(), word) != front.own.end()) {
        t.is = typed_line::kind::own;
        return t;
    }
    if (alone && word == "quit") {
        t.is = typed_line::kind::quit;
        return t;
    }
    if (alone && word == "help") {
        t.is = typed_line::kind::help;
        t.text = help_text(front);
        return t;
    }
    std::string error;
    // The parser gets the text as typed, not in lower case, so a file name keeps its letters. A
    // blank line comes back with no step and an empty error, which gives `nothing` with empty
    // text.
    t.st = parse_line(alone && word == "status" ? "show" : text, line_number, &error);
    t.is = t.st ? typed_line::kind::statement : typed_line::kind::nothing;
    t.text = std::move(error);
    return t;
}

std::string help_text(const front_words& front) {
    const statement_forms f = forms();
    // A form the front refuses, or takes as its own word (its help says it).
    const auto refused = [&](const std::string& form) {
        // A form without a blank, such as "show", is its own first word: find() gives npos and
        // substr() takes it all.
        const std::string word = to_lower(form.substr(0, form.find(' ')));
        return refusal(front, word) != nullptr ||
               std::find(front.own.begin(), front.own.end(), word) != front.own.end();
    };
    std::string s = "actions:";
    for (const std::string& form : f.actions) {
        if (!refused(form)) {
            s += "\n  " + form;
        }
    }
    s += "\nexpectations:";
    for (const std::string& form : f.expectations) {
        if (!refused(form)) {
            s += "\n  " + form;
        }
    }
    s += "\n  MATCH: " + f.match;
    s += "\nother: status (or show), help";
    if (refusal(front, "quit") == nullptr) {
        s += ", quit";
    }
    if (!front.own_help.empty()) {
        s += ", " + front.own_help;
    }
    return s + " (docs/scenario-language.md)";
}

}  // namespace sim::scenario
