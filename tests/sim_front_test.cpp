// The interactive front (sim/scenario/front.h): what a typed line means at
// the terminal, which refuses nothing, and at a front that refuses words and
// takes one of its own, as the panel's page does.

#include <gtest/gtest.h>

#include <string>

#include "sim/scenario/front.h"

namespace {

using sim::scenario::front_words;
using sim::scenario::read_typed;
using kind = sim::scenario::typed_line::kind;

const front_words terminal{};
const front_words page{{{"quit", "not here"}, {"speak", "no files"}}, {"record"}, "record on|off"};

TEST(ScenarioFront, ATypedLineMeansTheSameAtEveryFront) {
    struct row {
        const char* line;
        kind at_terminal, on_page;
    };
    const row rows[] = {
        {"quit", kind::quit, kind::refused},
        {"  EXIT \t", kind::quit, kind::refused},
        {"q", kind::quit, kind::refused},
        {"quit now", kind::nothing, kind::nothing},  // not a word alone: a statement, unknown
        {"help", kind::help, kind::help},
        {"?", kind::help, kind::help},
        {"status", kind::statement, kind::statement},  // the statement `show`
        {"show", kind::statement, kind::statement},
        {" lift IF0 ", kind::statement, kind::statement},
        {"speak IF0 a.wav", kind::nothing, kind::refused},  // no such file at the terminal
        {"record on", kind::nothing,
         kind::own},  // a setting at the terminal: refused by the parser
        {"", kind::nothing, kind::nothing},
        {"# a comment", kind::nothing, kind::nothing},
        {"frob", kind::nothing, kind::nothing},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(read_typed(r.line, 1, terminal).is, r.at_terminal);
        EXPECT_EQ(read_typed(r.line, 1, page).is, r.on_page);
    }
}

TEST(ScenarioFront, WhatEachMeaningCarries) {
    const auto refused = read_typed("QUIT", 1, page);
    EXPECT_EQ(refused.text, "not here");
    const auto own = read_typed("Record  Off ", 4, page);
    EXPECT_EQ(own.word, "record");
    EXPECT_EQ(own.rest, "Off");
    EXPECT_FALSE(own.parsed());
    const auto blank = read_typed("   ", 3, terminal);
    EXPECT_TRUE(blank.parsed());
    EXPECT_EQ(blank.text, "") << "a blank line is no error";
    const auto unknown = read_typed("frob", 7, terminal);
    EXPECT_EQ(unknown.text, "line 7: unknown statement 'frob'");
}

TEST(ScenarioFront, TheHelpLeavesOutWhatTheFrontRefuses) {
    const std::string at_terminal = read_typed("help", 1, terminal).text;
    const std::string on_page = read_typed("help", 1, page).text;
    EXPECT_NE(at_terminal.find("\n  speak IFn"), std::string::npos);
    EXPECT_EQ(on_page.find("\n  speak IFn"), std::string::npos);
    EXPECT_NE(at_terminal.find("\n  lift IFn"), std::string::npos);
    EXPECT_NE(on_page.find("\n  lift IFn"), std::string::npos);
    EXPECT_NE(at_terminal.find("\nother: status (or show), help, quit (docs/"), std::string::npos);
    EXPECT_NE(on_page.find("\nother: status (or show), help, record on|off (docs/"),
              std::string::npos);
}

}  // namespace
