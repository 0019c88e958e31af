// What a release promises a person: the operator's guide lists the messages
// the programs really print, and the tools answer --help and --version.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads the C string literal starting at text[at] (a '"'), and any literals
// that directly follow it (adjacent literals are one string), with their
// escapes decoded. Returns the position after the last one.
std::size_t read_literal(const std::string& text, std::size_t at, std::string* out) {
    out->clear();
    std::size_t i = at;
    while (i < text.size() && text[i] == '"') {
        ++i;
        while (i < text.size() && text[i] != '"') {
            char c = text[i++];
            if (c == '\\' && i < text.size()) {
                char e = text[i++];
                switch (e) {
                    case 'n':
                        c = '\n';
                        break;
                    case 't':
                        c = '\t';
                        break;
                    case 'r':
                        c = '\r';
                        break;
                    default:
                        c = e;  // \\ \" \'
                        break;
                }
            }
            out->push_back(c);
        }
        ++i;  // the closing quote
        std::size_t next = i;
        while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next]))) {
            ++next;
        }
        if (next < text.size() && text[next] == '"') {
            i = next;
        }
    }
    return i;
}

// Every string literal of a C++ source, comments and character literals
// skipped.
std::vector<std::string> literals_of(const std::string& text) {
    std::vector<std::string> found;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 2, "//") == 0) {
            i = text.find('\n', i);
        } else if (text.compare(i, 2, "/*") == 0) {
            i = text.find("*/", i);
            i = i == std::string::npos ? i : i + 2;
        } else if (text[i] == '\'') {
            i = text.find('\'', i + (text[i + 1] == '\\' ? 3 : 2)) + 1;
        } else if (text[i] == '"') {
            std::string s;
            i = read_literal(text, i, &s);
            found.push_back(s);
        } else {
            ++i;
        }
        if (i == std::string::npos) {
            break;
        }
    }
    return found;
}

// Whitespace runs (line ends and tabs included) as one blank, none at the ends.
std::string normalised(const std::string& text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = !out.empty();
        } else {
            if (blank) {
                out.push_back(' ');
            }
            blank = false;
            out.push_back(c);
        }
    }
    return out;
}

// A message as the guide writes it, as a pattern over a format string:
// "<name>" stands for what varies, one printf conversion or a word the caller
// fills in; a number stands for itself or for a numeric conversion (the guide
// shows "exactly 2" where the source formats the 2).
std::regex guide_pattern(const std::string& message) {
    const std::string conversion = "%[-+ #0]*[0-9]*(?:\\.[0-9]+)?(?:hh|h|ll|l|z)?[diuxXcsp]";
    std::string re;
    std::string text = normalised(message);
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        std::size_t close = text.find('>', i);
        if (c == '<' && close != std::string::npos && close > i + 1 &&
            text.find_first_of("< ", i + 1) > close) {
            re += "(?:" + conversion + "|[A-Za-z_][A-Za-z0-9_]*)";
            i = close + 1;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t end = text.find_first_not_of("0123456789", i);
            end = end == std::string::npos ? text.size() : end;
            re += "(?:" + text.substr(i, end - i) + "|%[0-9]*[diuxX])";
            i = end;
        } else {
            if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
                re += '\\';
            }
            re += c;
            ++i;
        }
    }
    return std::regex(re);
}

// The texts a format string can show a person: the whole of it, or its first
// line where the message runs on (a lone "!" on the next line, say), each as
// written or after the "Error:" that console_log puts before errors.
std::vector<std::string> shown_forms(const std::string& literal) {
    std::vector<std::string> forms;
    std::size_t start = literal.find_first_not_of("\n");
    std::string first = start == std::string::npos ? "" : literal.substr(start);
    first = first.substr(0, first.find('\n'));
    for (const std::string& text : {literal, first}) {
        forms.push_back(normalised(text));
        forms.push_back(normalised("Error:" + text));
    }
    return forms;
}

bool shows(const std::regex& pattern, const std::string& literal) {
    for (const auto& form : shown_forms(literal)) {
        if (std::regex_match(form, pattern)) {
            return true;
        }
    }
    return false;
}

struct guide_message {
    int line;
    std::string text;
};

// The first cell of every table row in the guide's "Error messages" section.
std::vector<guide_message> guide_messages(const std::string& guide) {
    std::vector<guide_message> found;
    std::istringstream in(guide);
    std::string line;
    bool in_section = false;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("## ", 0) == 0) {
            in_section = line == "## Error messages";
            continue;
        }
        if (!in_section || line.rfind("|", 0) != 0 || line.rfind("|---", 0) == 0 ||
            line.rfind("| Message |", 0) == 0) {
            continue;
        }
        std::size_t open = line.find('`');
        std::size_t close = line.find('`', open + 1);
        std::size_t cell_end = line.find(" |", 1);
        if (open == std::string::npos || close == std::string::npos || close > cell_end) {
            found.push_back({number, ""});  // not a message in a code span: reported
            continue;
        }
        found.push_back({number, line.substr(open + 1, close - open - 1)});
    }
    return found;
}

struct program_sources {
    std::vector<std::string> literals;  // every string literal
    std::vector<std::string> errors;    // the error messages among them
};

// The switch's and the diagnostics tool's own code (the emulator is not the
// program and has its own manual page).
program_sources read_program_sources() {
    program_sources s;
    const std::regex error_call(
        "console_log\\(\\s*(?:2|log_error)\\s*,\\s*\"|console_(?:write|printf)\\(\\s*\"(?=Error|"
        "Failed)");
    for (const char* dir : {"app", "base", "port", "switch", "platform"}) {
        for (const auto& entry :
             fs::recursive_directory_iterator(fs::path(K716_SOURCE_DIR) / dir)) {
            auto ext = entry.path().extension();
            if (ext != ".cpp" && ext != ".h") {
                continue;
            }
            std::string text = read_file(entry.path());
            auto lits = literals_of(text);
            s.literals.insert(s.literals.end(), lits.begin(), lits.end());
            for (std::sregex_iterator m(text.begin(), text.end(), error_call), end; m != end; ++m) {
                std::string literal;
                read_literal(text, static_cast<std::size_t>(m->position() + m->length() - 1),
                             &literal);
                s.errors.push_back(literal);
            }
        }
    }
    return s;
}

TEST(OperatorGuide, PatternsMatchWhatTheProgramPrints) {
    struct match_case {
        const char* guide;
        const char* literal;
        bool shown;
    };
    const match_case cases[] = {
        {"Error:Unable to open <device> for general commands!",
         "Unable to open %s for general commands!\n", true},
        {"Error: Unable to open <device> for reading!", "\nUnable to open %s for reading!\n", true},
        {"Error:Invalid number of FXO Ports: <count>. Has to be exactly 2",
         "Invalid number of FXO Ports: %d. Has to be exactly %d\n", true},
        {"Error:Invalid Media sub-type : Unknown!!", "Invalid Media sub-type\t\t: Unknown!!\n",
         true},
        {"Error:Failed to set program priority!", "Failed to set program priority!\n!", true},
        {"Error: <sender>(): command failed! Return code: 0x<code>.",
         "Error: %s(): command failed! Return code: 0x%X.\n", true},
        {"Error: <sender>(): DeviceIoControl failed!!",
         "Error: tdmv_api_ioctl(): DeviceIoControl failed!!\n", true},
        {"Failed to create rx_mutex!!!!", "Failed to create rx_mutex!!!!\n", true},
        // What the check must catch: a word changed, a placeholder for text,
        // a message cut short, a prefix the program does not print.
        {"Error:Unable to open <device> for writing!", "Unable to open %s for reading!\n", false},
        {"Error:Invalid number of FXO Ports: <count>. Has to be exactly 4",
         "Invalid number of FXO Ports: %d. Has to be exactly 2\n", false},
        {"Error:Failed to get current protocol", "Failed to get current protocol!\n", false},
        {"Error:Error:Failed to get current protocol!", "Failed to get current protocol!\n", false},
        {"Error:Unable to open <device>", "Unable to open %s for general commands!\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guide);
        EXPECT_EQ(shows(guide_pattern(c.guide), c.literal), c.shown);
    }
}

TEST(OperatorGuide, EveryMessageInItsTableIsInTheSource) {
    auto messages = guide_messages(read_file(fs::path(K716_SOURCE_DIR) / "docs/operator-guide.md"));
    ASSERT_GE(messages.size(), 30u) << "the guide's error tables were not found";
    auto sources = read_program_sources();
    for (const auto& m : messages) {
        SCOPED_TRACE("docs/operator-guide.md:" + std::to_string(m.line) + ": " + m.text);
        ASSERT_FALSE(m.text.empty()) << "a row whose first cell is not a message in backticks";
        auto pattern = guide_pattern(m.text);
        bool found = false;
        for (const auto& literal : sources.literals) {
            found = found || shows(pattern, literal);
        }
        EXPECT_TRUE(found) << "no message of the program prints this";
    }
}

TEST(OperatorGuide, EveryErrorTheProgramPrintsIsInItsTable) {
    auto messages = guide_messages(read_file(fs::path(K716_SOURCE_DIR) / "docs/operator-guide.md"));
    auto sources = read_program_sources();
    ASSERT_GE(sources.errors.size(), 30u) << "the program's error messages were not found";
    for (const auto& literal : sources.errors) {
        SCOPED_TRACE(literal);
        bool listed = false;
        for (const auto& m : messages) {
            listed = listed || (!m.text.empty() && shows(guide_pattern(m.text), literal));
        }
        EXPECT_TRUE(listed) << "an error message the guide's tables do not list";
    }
}

// ---------------------------------------------------------------------------
// --help and --version of the tools.

TEST(ToolOptions, VersionIsTheProjectVersion) {
    struct version_case {
        const char* binary;
        const char* name;
    };
    const version_case cases[] = {
        {K716_DIAG_BINARY, "k716-diag"},
        {DRAVIX_SIM_BINARY, "dravix-sim"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = test_support::run_process({c.binary, "--version"}, {});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.output, std::string(c.name) + " " + K716_VERSION + "\n");
    }
}

// The emulator's usage text and its manual page name the same options.
TEST(ToolOptions, EmulatorHelpAndManualPageNameTheSameOptions) {
    auto r = test_support::run_process({DRAVIX_SIM_BINARY, "--help"}, {});
    EXPECT_EQ(r.exit_status, 0);
    std::string page = read_file(fs::path(K716_SOURCE_DIR) / "docs/man/dravix-sim.1.scd");
    // The page escapes nothing in option names: "*--ring-cadence*".
    auto options_in = [](const std::string& text) {
        std::set<std::string> names;
        const std::regex option("--[a-z][a-z-]*");
        for (std::sregex_iterator m(text.begin(), text.end(), option), end; m != end; ++m) {
            names.insert(m->str());
        }
        return names;
    };
    auto in_help = options_in(r.output);
    EXPECT_GE(in_help.size(), 10u);
    EXPECT_EQ(in_help, options_in(page));
}

}  // namespace
