// The panel's messages held to their one schema (sim/panel/messages.json),
// which the browser test holds the page to as well: every kind of message
// the panel sends has exactly the members the schema writes, of their types,
// and a page's request is read when it has the schema's members and refused
// without one it requires.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "sim/card/card.h"
#include "sim/panel/messages.h"

namespace {

using nlohmann::json;
using namespace sim::panel;
using sim::card_event;

// Read anew on each call. A path that can't be opened or text that is not JSON makes the parse
// throw, which fails the calling test.
json schema() {
    std::ifstream in(K716_PANEL_SCHEMA);
    return json::parse(in);
}

// "integer" is narrower than "number": 7 passes as both, 0.5 only as "number". A name not listed
// here matches nothing, so a misspelt type in the schema shows up as a failure.
bool of_type(const json& v, const std::string& name) {
    if (name == "string") {
        return v.is_string();
    }
    if (name == "integer") {
        return v.is_number_integer();
    }
    if (name == "number") {
        return v.is_number();
    }
    if (name == "boolean") {
        return v.is_boolean();
    }
    return name == "null" && v.is_null();
}

// What in `v` the schema `s` does not allow ("" when it conforms).
std::string off_schema(const json& v, const json& s, const std::string& where) {
    // A string in the schema is one type name or several joined by '|'; matching one of them is
    // enough.
    if (s.is_string()) {
        const std::string types = s.get<std::string>();
        std::size_t from = 0;
        // For "integer|null" the first pass tests characters 0 to 7, the second starts at 8 and,
        // with no bar left, runs to the end at 12; `from` then becomes 13 and the loop ends.
        while (from <= types.size()) {
            const std::size_t bar = std::min(types.find('|', from), types.size());
            if (of_type(v, types.substr(from, bar - from))) {
                return "";
            }
            from = bar + 1;
        }
        return where + ": " + v.dump() + " is not " + types;
    }
    // An array in the schema holds one element, the form for every item of the value. An empty
    // array conforms.
    if (s.is_array()) {
        if (!v.is_array()) {
            return where + ": not an array";
        }
        for (std::size_t i = 0; i < v.size(); ++i) {
            // The path grows with the recursion, so a failure reads like "events.commands[0]: no
            // port".
            std::string wrong = off_schema(v[i], s[0], where + "[" + std::to_string(i) + "]");
            if (!wrong.empty()) {
                return wrong;
            }
        }
        return "";
    }
    if (!v.is_object()) {
        return where + ": not an object";
    }
    std::set<std::string> named;
    for (const auto& [key, type] : s.items()) {
        // A trailing '?' marks a member that may be absent and is not part of its name. When
        // present, it is still checked against its type.
        const bool optional = key.back() == '?';
        const std::string name = optional ? key.substr(0, key.size() - 1) : key;
        named.insert(name);
        if (!v.contains(name)) {
            if (!optional) {
                return where + ": no " + name;
            }
            continue;
        }
        std::string wrong = off_schema(v[name], type, where + "." + name);
        if (!wrong.empty()) {
            return wrong;
        }
    }
    // The loop above finds missing and mistyped members; this one finds extra ones. Absent
    // optional names are in `named` too, as they are added before the presence check.
    for (const auto& [name, value] : v.items()) {
        if (named.count(name) == 0) {
            return where + ": a member the schema does not name: " + name;
        }
    }
    return "";
}

// A port-API command that starts tone `tone` on `port`, as the card tells it.
card_event tone_started(int port, std::uint64_t time_ms, std::uint8_t tone,
                        std::uint8_t return_code = 0) {
    card_event e;
    e.port = port;
    e.time_ms = time_ms;
    // The entry has to be in place before the lines below write through it.
    e.command = sim::command_entry{};
    e.command->code = 10;   // port API
    e.command->op = 4;      // tone
    e.command->action = 1;  // start
    e.command->tone = tone;
    e.command->return_code = return_code;
    return e;
}

TEST(PanelSchema, EveryMessageToAPageIsAsWritten) {
    const json to_page = schema().at("to_page");
    sim::card c;
    card_event command = tone_started(0, 7535, 1);
    card_event tdm_failed;
    tdm_failed.command = sim::command_entry{};
    tdm_failed.command->code = 9;
    tdm_failed.command->tdm_cmd = 3;
    tdm_failed.command->request_failed = true;
    card_event digit;
    digit.port = 1;
    digit.digit = '3';
    digit.start = true;

    // Some kinds are sent in more than one shape: events with and without entries, a result with a
    // whole and a fractional id.
    const std::vector<std::string> sent = {
        hello_message(c, {2, true, ""}),
        state_message(read_state(c, {"lift IF0", 1, 10, 100}), c.now_ms()),
        lines_message("log", {"a", "b"}, {"card", "panel"}),
        lines_message("console", {"x"}),
        events_message({command, tdm_failed, digit}),
        events_message({}),
        result_message(7, true, "ok"),
        result_message(0.5, false, "no"),
        error_message("what"),
    };
    // A set, so that a kind sent twice counts once in the comparison at the end.
    std::set<std::string> kinds;
    for (const std::string& text : sent) {
        SCOPED_TRACE(text);
        const json m = json::parse(text);
        const std::string t = m.at("t").get<std::string>();
        kinds.insert(t);
        // Stops here for an unknown kind, since the lookup below would throw.
        ASSERT_TRUE(to_page.contains(t)) << "a kind the schema does not name";
        EXPECT_EQ(off_schema(m, to_page.at(t), t), "");
    }
    // Every kind collected was found in the schema, so equal sizes mean the two sets are the same.
    EXPECT_EQ(kinds.size(), to_page.size()) << "a kind of the schema that the panel never sends";
}

TEST(PanelSchema, TheHelloTellsTheFramesLayout) {
    sim::card c;
    const json h = json::parse(hello_message(c, {}));
    EXPECT_EQ(h.at("frame_type"), frame_message_type);
    EXPECT_EQ(h.at("frame_ms"), sim::audio::frame_ms);
    EXPECT_EQ(h.at("frame_header_bytes"), frame_header_bytes);
    // The notes, one for each port, run exactly to the end of the header.
    EXPECT_EQ(h.at("frame_notes_at").get<std::size_t>() +
                  h.at("frame_note_bytes").get<std::size_t>() * h.at("ports").size(),
              frame_header_bytes);
    // A note's number for what the talker said is its name's place.
    const json said = h.at("said_kinds");
    // Fatal on a mismatch, because the places looked up below depend on the size.
    ASSERT_EQ(said.size(), static_cast<std::size_t>(sim::audio::said_kind_count));
    EXPECT_EQ(said.at(0), "unknown");
    EXPECT_EQ(said.at(static_cast<std::size_t>(sim::audio::said_kind::test_signal)), "test_signal");
    EXPECT_EQ(said.at(static_cast<std::size_t>(sim::audio::said_kind::live)), "live");
}

TEST(PanelSchema, EventsSayWhatTheLogLineSays) {
    card_event tone_start = tone_started(2, 1250, 2, 0x05);
    const json m = json::parse(events_message({tone_start}));
    // The whole object is compared, so an extra member fails as well as a wrong value, while
    // member order does not matter. Tone 2 reads "busy" and return code 0x05 reads 5; the TDM
    // members are null, as this command sets none.
    EXPECT_EQ(m.at("commands").at(0),
              json::parse(R"({"port":2,"card_ms":1250,"code":10,"mgmt":"PORT_API","tdm_cmd":null,
                              "tdm":null,"op":"tone","action":"start","tone":"busy","rc":5})"));
    EXPECT_TRUE(m.at("digits").empty());
}

// A page's request with every member the schema writes is read; without
// one it requires, it is refused.
TEST(PanelSchema, RequestsFromAPageAreReadAsWritten) {
    const json from_page = schema().at("from_page");
    // Chooses by how the type begins, so a union gets a value of its first alternative.
    const auto example = [](const std::string& type) -> json {
        if (type.rfind("string", 0) == 0) {
            return "show";
        }
        if (type.rfind("integer", 0) == 0 || type.rfind("number", 0) == 0) {
            return 1;
        }
        return nullptr;
    };
    for (const auto& [op, members] : from_page.items()) {
        json full = {{"op", op}};
        for (const auto& [key, type] : members.items()) {
            // `op` already holds the request's real name, which an example value would overwrite.
            if (key != "op") {
                full[key.back() == '?' ? key.substr(0, key.size() - 1) : key] =
                    example(type.get<std::string>());
            }
        }
        std::string error;
        EXPECT_TRUE(read_request(full.dump(), &error)) << full.dump() << ": " << error;
        for (const auto& [key, type] : members.items()) {
            if (key == "op" || key.back() == '?') {
                continue;
            }
            // A fresh copy each time, so exactly one required member is missing and the refusal
            // can only come from that.
            json less = full;
            less.erase(key);
            EXPECT_FALSE(read_request(less.dump(), &error)) << less.dump();
        }
    }
    std::string error;
    // Well-formed JSON is not enough: the operation must be a known one.
    EXPECT_FALSE(read_request(R"({"op":"unknown"})", &error));
}

}  // namespace
