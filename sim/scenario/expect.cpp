// The scenario's expectations: "expect" and "expect no" pick the
// expectation by its next word from a table; each reads its own struct.

#include <algorithm>

#include "sim/scenario/scenario.h"
#include "sim/scenario/statements.h"
#include "sim/scenario/words.h"

namespace sim::scenario::detail {

namespace {

// Reads its words in the order the table's form gives them, and so do the parsers below. None
// stops at a wrong word: the error stays in `w`, and parse_statement() drops the returned struct
// once it sees it.
statement expect_tone_statement(words& w) {
    expect_tone s;
    s.port = port(w);
    s.t = parse_tone(w);
    s.within_ms = within(w);
    return s;
}

statement expect_ringing_statement(words& w) {
    expect_ringing s;
    s.port = port(w);
    // Looks at the next word without taking it, so that in "IF0 within 2s" the word "within" is
    // left for within(). With neither yes nor no, `ringing` keeps the value the struct starts
    // with.
    const std::string p = w.peek();
    if (p == "yes" || p == "no") {
        s.ringing = either(w, "yes or no", "yes", "no");
    }
    s.within_ms = within(w);
    return s;
}

statement expect_hook_statement(words& w) {
    expect_hook s;
    s.port = port(w);
    s.off_hook = either(w, "off or on", "off", "on");
    s.within_ms = within(w);
    return s;
}

statement expect_line_statement(words& w) {
    // These words also stand in the error text below and in the table's form for "line"; a new
    // state has to be added in all three places.
    constexpr named<line_state> states[] = {{"idle", line_state::idle},
                                            {"ringing", line_state::ringing},
                                            {"connected", line_state::connected},
                                            {"disconnected", line_state::disconnected}};
    expect_line s;
    s.port = port(w);
    const std::string l = w.next_lower("line state");
    s.state = lookup(w, l, states,
                     "'" + l + "' is not a line state (idle, ringing, connected, disconnected)");
    s.within_ms = within(w);
    return s;
}

statement expect_events_statement(words& w) {
    constexpr named<unsigned> kinds[] = {{"hook", events::hook},
                                         {"dtmf", events::dtmf},
                                         {"ring-trip", events::ring_trip},
                                         {"line", events::line}};
    expect_events s;
    s.port = port(w);
    const std::string list = w.next_lower("event kinds");
    // "none" skips the loop and leaves the mask as the struct starts it. As it is tested against
    // the whole list, "hook,none" is refused: the loop finds no kind of that name.
    if (w.ok() && list != "none") {
        // The bound is `<=` so that an empty kind after a trailing comma is still looked up, and
        // refused. For "hook,dtmf" (9 characters) i is 0, then 5, then 10, which ends the loop;
        // for "hook," the second pass at i = 5 gets an empty word.
        for (std::size_t i = 0; i <= list.size() && w.ok();) {
            // With no further comma find() gives npos, which min() turns into the end of the list.
            std::size_t j = std::min(list.find(',', i), list.size());
            const std::string k = list.substr(i, j - i);
            s.mask |=
                lookup(w, k, kinds,
                       "'" + k + "' is not an event kind (hook, dtmf, ring-trip, line, none)");
            i = j + 1;
        }
    }
    s.within_ms = within(w);
    return s;
}

statement expect_connections_statement(words& w) {
    expect_connections s;
    s.port = port(w);
    s.count = number_as<int>(w, "count", 0, 1000);
    s.within_ms = within(w);
    return s;
}

// Reads the time that "expect no" has to watch. Unlike "within T" it is not optional: an absence
// can only be judged over a stated time.
std::uint64_t watch_for(words& w) {
    w.expect("for");
    return duration(w, "duration");
}

statement expect_command_statement(words& w) {
    expect_command s;
    s.port = port(w);
    s.match = parse_match(w);
    // Taken before "within", so the two words are accepted in this order only. With it the runner
    // searches the port's commands from the first, not just those after its cursor.
    s.anywhere = w.accept("anywhere");
    s.within_ms = within(w);
    return s;
}

statement expect_no_command_statement(words& w) {
    expect_no_command s;
    s.port = port(w);
    s.match = parse_match(w);
    s.for_ms = watch_for(w);
    return s;
}

statement expect_voice_statement(words& w) {
    expect_voice s;
    s.from = port(w);
    w.expect("->");
    s.to = port(w);
    // The least count is 1, since the runner holds the expectation once `good >= count`, and 0
    // would hold before any record came.
    if (w.accept("count")) {
        s.count = number_as<std::size_t>(w, "count", 1, 1000000);
    }
    s.within_ms = within(w);
    return s;
}

// The port is read before the kind of sound is known, so it is kept in `p` and copied into
// whichever of the three structs the next word picks.
statement expect_hears_statement(words& w) {
    const int p = port(w);
    const std::string what = w.next_lower("tone, silence or voice-from");
    if (what == "tone") {
        expect_hears_tone s;
        s.port = p;
        s.t = parse_tone(w);
        // parse_tone() also takes "none", which "expect tone" needs. Here it has to be refused, as
        // the absence of sound has its own form, "silence".
        if (w.ok() && s.t == tone::none) {
            w.fail("'expect hears' names a tone (dial, busy, ringback, congestion)");
        }
        s.within_ms = within(w);
        return s;
    }
    if (what == "silence") {
        expect_hears_silence s;
        s.port = p;
        // "for" is how long the silence must last and "within" how long to wait for it. The runner
        // rounds the former up to whole audio frames.
        if (w.accept("for")) {
            s.for_ms = duration(w, "duration");
        }
        s.within_ms = within(w);
        return s;
    }
    if (what == "voice-from") {
        expect_hears_voice s;
        s.port = p;
        s.from = port(w);
        s.lossless = w.accept("lossless");
        // At most one of the two is set. After "lossless" the word "intact" is not even tried, so
        // it stays unread in the line.
        s.intact = !s.lossless && w.accept("intact");
        if (w.accept("delay")) {
            w.expect("below");
            s.delay_below_ms = duration(w, "delay");
            // The runner fails a delay that is equal to or above the limit, so a limit of 0 could
            // never hold.
            if (w.ok() && *s.delay_below_ms == 0) {
                w.fail("no delay is below 0");
            }
        }
        s.within_ms = within(w);
        return s;
    }
    w.fail("'" + what + "' cannot be heard (tone, silence, voice-from)");
    // Only fills the return value: the error set above makes parse_statement() refuse the line, so
    // this `say` is never run.
    return say{};
}

statement expect_no_voice_statement(words& w) {
    expect_no_voice s;
    s.from = port(w);
    w.expect("->");
    s.to = port(w);
    s.for_ms = watch_for(w);
    return s;
}

// `parse_negated` and `negated_forms` are set together or not at all: expect_statement() goes by
// the first and expectation_forms() by the second, so setting one alone would make help and parser
// disagree.
struct expectation_entry {
    const char* word;
    statement_parser parse;
    const char* forms;                         // what follows "expect WORD", one form a line
    statement_parser parse_negated = nullptr;  // "expect no WORD ...", when there is one
    const char* negated_forms = nullptr;
};

// The order here is the order in help and in the error messages, which are built from this table.
const expectation_entry expectations[] = {
    {"tone", expect_tone_statement, "IFn none|dial|busy|ringback|congestion [within T]"},
    {"ringing", expect_ringing_statement, "IFn [yes|no] [within T]"},
    {"hook", expect_hook_statement, "IFn off|on [within T]"},
    {"line", expect_line_statement, "IFn idle|ringing|connected|disconnected [within T]"},
    {"events", expect_events_statement, "IFn LIST|none [within T]"},
    {"connections", expect_connections_statement, "IFn N [within T]"},
    {"command", expect_command_statement, "IFn MATCH [anywhere] [within T]",
     expect_no_command_statement, "IFn MATCH for T"},
    {"voice", expect_voice_statement, "IFa -> IFb [count N] [within T]", expect_no_voice_statement,
     "IFa -> IFb for T"},
    {"hears", expect_hears_statement,
     "IFn tone dial|busy|ringback|congestion [within T]\n"
     "IFn silence [for T] [within T]\n"
     "IFn voice-from IFm [lossless|intact] [delay below T] [within T]"},
};

// "a, b, c" (or "'a' and 'b'") of the words of the expectations that `has`.
template <class Has>
std::string words_of(Has has, const char* comma, const char* last, const char* quote) {
    std::vector<std::string> list;
    for (const expectation_entry& e : expectations) {
        if (has(e)) {
            list.push_back(std::string(quote) + e.word + quote);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The first word gets no separator, even when it is also the last. For the two words that
        // have a negated form this gives "'command' and 'voice'".
        out += (i == 0 ? "" : i + 1 == list.size() ? last : comma) + list[i];
    }
    return out;
}

// Adds one entry for each line of `forms`, each with `head` before it, so "hears" gives three. The
// last line has no '\n' after it; a trailing one would add a form with nothing behind the head.
void add_forms(std::vector<std::string>& out, const std::string& head, std::string_view forms) {
    for (;;) {
        const std::size_t nl = std::min(forms.find('\n'), forms.size());
        out.push_back(head + " " + std::string(forms.substr(0, nl)));
        if (nl == forms.size()) {
            return;
        }
        forms.remove_prefix(nl + 1);
    }
}

}  // namespace

// Lists the forms in table order, a negated form right after the plain ones of its word. forms()
// in parse.cpp calls it when it reaches "expect", whose own entry has no forms.
std::vector<std::string> expectation_forms() {
    std::vector<std::string> out;
    for (const expectation_entry& e : expectations) {
        add_forms(out, std::string("expect ") + e.word, e.forms);
        if (e.negated_forms != nullptr) {
            add_forms(out, std::string("expect no ") + e.word, e.negated_forms);
        }
    }
    return out;
}

statement expect_statement(words& w) {
    // "no" is taken before the expectation's word, so it can't itself be the name of an
    // expectation.
    const bool negate = w.accept("no");
    const std::string what = w.next_lower("what to expect");
    if (!w.ok()) {
        return say{};
    }
    const auto it = std::find_if(std::begin(expectations), std::end(expectations),
                                 [&](const expectation_entry& e) { return what == e.word; });
    // Tested before the plain unknown word, so that "expect no" with any unfit word, known or not,
    // names just the words that can be negated. Past this test a negated entry has a
    // `parse_negated`, which the last line relies on.
    if (negate && (it == std::end(expectations) || it->parse_negated == nullptr)) {
        w.fail("'expect no' is for " +
               words_of([](const expectation_entry& e) { return e.parse_negated != nullptr; }, ", ",
                        " and ", "'"));
        return say{};
    }
    if (it == std::end(expectations)) {
        w.fail("'" + what + "' cannot be expected (" +
               words_of([](const expectation_entry&) { return true; }, ", ", ", ", "") + ")");
        return say{};
    }
    return negate ? it->parse_negated(w) : it->parse(w);
}

}  // namespace sim::scenario::detail
