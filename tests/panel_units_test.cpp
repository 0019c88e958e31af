// The front panel's pieces on their own: the guards (token, Host, Origin,
// rates, the quiet log), the JSON a page sends and what the panel writes,
// the messages both ways, and the hub's bounds.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sim/panel/guard.h"
#include "sim/panel/hub.h"
#include "sim/panel/json.h"
#include "sim/panel/messages.h"

namespace {

using namespace sim::panel;
using namespace std::chrono_literals;

// Covers both halves of the token guard: make_token() gives 32 lowercase hex digits, different on
// two calls in a row, and same_secret() accepts the full token only, whatever part of it the given
// text shares.
TEST(PanelGuard, TokensAreFreshHexAndComparedWhole) {
    const auto a = make_token();
    const auto b = make_token();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);

    struct row {
        std::string given;
        bool same;
    };
    const std::string t = *a;
    // Differs from the token in its final digit only, so a comparison that stops early would let
    // it pass. The digit becomes 1 if it was 0 and 0 otherwise, which makes it differ whatever
    // token was drawn.
    std::string last = t;
    last.back() = last.back() == '0' ? '1' : '0';
    // A 31-digit prefix, the token with a digit added and the token doubled all agree with it over
    // the shorter length, so the lengths have to count too.
    for (const row& r : std::vector<row>{{t, true},
                                         {"", false},
                                         {t.substr(0, 31), false},
                                         {t + "0", false},
                                         {last, false},
                                         {t + t, false}}) {
        EXPECT_EQ(same_secret(r.given, t), r.same) << r.given;
    }
    EXPECT_FALSE(same_secret("", ""));  // no secret admits nothing
}

// split_target() gives two answers: whether the first segment is the token, and what follows it.
// An empty rest means a slash came after the token; nullopt beside a good token means no slash
// did, the form the server redirects with 308. A caller must keep the two apart.
TEST(PanelGuard, TheTokenIsTheFirstPathSegment) {
    const std::string t = "0123456789abcdef0123456789abcdef";
    struct row {
        std::string target;
        bool ok;
        std::optional<std::string> rest;
    };
    // The query and the fragment are cut before rest is given, so "/ws?x=1" after the token yields
    // "ws". A doubled slash makes the first segment empty, and a token in second place does not
    // count.
    for (const row& r : std::vector<row>{
             {"/" + t + "/", true, ""},
             {"/" + t + "/main.js", true, "main.js"},
             {"/" + t + "/ws?x=1", true, "ws"},
             {"/" + t + "/#frag", true, ""},
             {"/" + t, true, std::nullopt},
             {"/" + t + "?q", true, std::nullopt},
             {"/", false, std::nullopt},
             {"", false, std::nullopt},
             {"*", false, std::nullopt},
             {"/main.js", false, std::nullopt},
             {"/x/" + t + "/", false, std::nullopt},
             {"//" + t + "/", false, std::nullopt},
             {"/" + t.substr(1) + "/", false, std::nullopt},
         }) {
        const target got = split_target(r.target, t);
        EXPECT_EQ(got.token_ok, r.ok) << r.target;
        EXPECT_EQ(got.rest, r.rest) << r.target;
    }
}

TEST(PanelGuard, HostsAndOrigins) {
    const host_check loop("127.0.0.1", 8716, true);
    for (const char* h : {"127.0.0.1:8716", "localhost:8716", "LOCALHOST:8716", "[::1]:8716"}) {
        EXPECT_TRUE(loop.allowed(h)) << h;
    }
    for (const char* h :
         {"", "127.0.0.1", "127.0.0.1:8717", "evil.example:8716", "127.0.0.2:8716"}) {
        EXPECT_FALSE(loop.allowed(h)) << h;
    }
    // Another address, given on purpose: reached by any name (the token guards it).
    const host_check wide("192.0.2.7", 8716, false);
    EXPECT_TRUE(wide.allowed("card.example:8716"));
    EXPECT_FALSE(wide.allowed(""));

    EXPECT_TRUE(host_check::origin_matches("http://127.0.0.1:8716", "127.0.0.1:8716"));
    EXPECT_TRUE(host_check::origin_matches("http://LOCALHOST:8716", "localhost:8716"));
    for (const char* o : {"", "null", "http://127.0.0.1:8717", "https://127.0.0.1:8716",
                          "http://evil.example", "http://localhost:8716"}) {
        EXPECT_FALSE(host_check::origin_matches(o, "127.0.0.1:8716")) << o;
    }
    // With the scheme removed both sides are empty and equal, so an empty host needs a refusal of
    // its own.
    EXPECT_FALSE(host_check::origin_matches("http://", ""));
}

// A limit of N a second lets N through in any one second, never more: not
// a burst and its refill in the same second.
TEST(PanelGuard, RatesHoldInAnyOneSecond) {
    rate_limit r(3);
    // An hour past the clock's epoch, so that no time in the test lies near zero, and going back
    // below stays well after it.
    const auto t0 = rate_limit::clock::time_point{} + 1h;
    EXPECT_TRUE(r.take(t0));
    EXPECT_TRUE(r.take(t0 + 100ms));
    EXPECT_TRUE(r.take(t0 + 900ms));
    EXPECT_FALSE(r.take(t0 + 999ms));
    EXPECT_TRUE(r.take(t0 + 1000ms));   // the first is a second old
    EXPECT_FALSE(r.take(t0 + 1050ms));  // the second is not yet
    // The take at 100 ms is now a full second old, leaving those at 900 and 1000 ms. The refused
    // calls at 999 and 1050 ms must not have been counted, or the limit of 3 would still be
    // reached here.
    EXPECT_TRUE(r.take(t0 + 1100ms));
    EXPECT_FALSE(r.take(t0 + 900ms));  // a clock that went back gives nothing

    // Events every 7 ms for a while: no second holds more than 20 taken.
    rate_limit twenty(20);
    std::vector<rate_limit::clock::time_point> taken;
    // The events run from 0 to 6993 ms, about 143 a second, so far more are offered than the limit
    // of 20 lets through.
    for (int i = 0; i < 1000; ++i) {
        const auto t = t0 + std::chrono::milliseconds(7 * i);
        if (twenty.take(t)) {
            taken.push_back(t);
        }
    }
    // Entries i - 20 and i are the ends of 21 takes in a row. If they lie at least a second apart,
    // no span shorter than a second can hold more than 20.
    for (std::size_t i = 20; i < taken.size(); ++i) {
        EXPECT_GE(taken[i] - taken[i - 20], 1s) << i;
    }
    // Twenty are taken from 0 to 133 ms, and the next at 1001 ms, the first multiple of 7 that is
    // a second later. Seven such bursts start by 6006 ms, which gives 140 with none to spare.
    EXPECT_GE(taken.size(), 7u * 20u);  // and it does let 20 a second through
}

TEST(PanelGuard, TheQuietLogSaysOnceAndCountsTheRest) {
    // The 5 seconds run separately for each key, so "origin" is said at the same moment as
    // "token". The calls at 1 s and 2 s are held back and counted; the one at 6 s reports those 2
    // and clears the count, so the line at 12 s is plain.
    quiet_log q(5s);
    const auto t0 = rate_limit::clock::time_point{} + 1h;
    EXPECT_EQ(q.line("token", "refused", t0), "refused");
    EXPECT_EQ(q.line("origin", "other", t0), "other");
    EXPECT_FALSE(q.line("token", "refused", t0 + 1s));
    EXPECT_FALSE(q.line("token", "refused", t0 + 2s));
    EXPECT_EQ(q.line("token", "refused", t0 + 6s), "refused (and 2 more like it before)");
    EXPECT_EQ(q.line("token", "refused", t0 + 12s), "refused");
}

TEST(PanelJson, FlatObjectsReadStrictly) {
    struct row {
        std::string text;
        bool ok;
    };
    // Only one level of members is read, so arrays and nested objects fail even where they are
    // valid JSON. So do a repeated name, a number too large for a double (1e999), half of a
    // surrogate pair and a raw control byte inside a string.
    for (const row& r : std::vector<row>{
             {R"({})", true},
             {R"( {"op" : "run", "text":"lift IF0", "id": 7} )", true},
             {R"({"a":true,"b":false,"c":null,"d":-1.5e3})", true},
             {R"({"s":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", true},
             {"", false},
             {"{", false},
             {"[]", false},
             {R"({"a":1,})", false},
             {R"({"a":1} x)", false},
             {R"({"a":1}{})", false},
             {R"({"a":[1]})", false},
             {R"({"a":{"b":1}})", false},
             {R"({"a":1,"a":2})", false},
             {R"({a:1})", false},
             {R"({"a":01})", false},
             {R"({"a":1.})", false},
             {R"({"a":-})", false},
             {R"({"a":1e999})", false},
             {R"({"a":tru})", false},
             {R"({"a":"\x"})", false},
             {R"({"a":"\ud83d"})", false},
             {R"({"a":"\ude00"})", false},
             {R"({"a":"\u12"})", false},
             {std::string("{\"a\":\"\x01\"}"), false},
             {R"({"a":"never closed})", false},
         }) {
        std::string error;
        const auto o = read_flat_object(r.text, &error);
        EXPECT_EQ(o.has_value(), r.ok) << r.text << ": " << error;
        // The error text is filled exactly when no object comes back, so a caller may test either
        // one.
        EXPECT_EQ(error.empty(), r.ok) << r.text;
    }
    std::string error;
    const auto o = read_flat_object(R"({"s":"\u00e9\ud83d\ude00","n":-2.5})", &error);
    ASSERT_TRUE(o);
    // The escape 00e9 becomes two UTF-8 bytes. The pair d83d, de00 joins into the single code
    // point U+1F600, which takes four.
    EXPECT_EQ(std::get<std::string>(o->at("s")), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(std::get<double>(o->at("n")), -2.5);
    read_flat_object(R"({"a":1,"a":2})", &error);
    EXPECT_EQ(error, "a member named twice: \"a\"");
    // The same error string still holds the previous message, so this also checks that a new
    // failure replaces it. Byte 9 is the closing brace, where "tru" can no longer become "true".
    read_flat_object(R"({"a":tru})", &error);
    EXPECT_EQ(error,
              "syntax error while parsing value - invalid literal; last read: '\"a\":tru}' "
              "(byte 9)")
        << "the library's words, without its prefixes, and where";
}

TEST(PanelJson, TextIsWrittenAsAsciiJson) {
    EXPECT_EQ(json_text("lift IF0"), "\"lift IF0\"");
    // Past ASCII as \u escapes; a byte that is not UTF-8 as U+FFFD.
    EXPECT_EQ(json_text("a\"b\\c\nd\x01"
                        "e\xc3\xa9\xc3"),
              "\"a\\\"b\\\\c\\nd\\u0001e\\u00e9\\ufffd\"");
    // What is written reads back as the same text.
    std::string error;
    const auto o = read_flat_object("{\"s\":" + json_text("x\ty\xf0\x9f\x98\x80") + "}", &error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(std::get<std::string>(o->at("s")), "x\ty\xf0\x9f\x98\x80");
}

TEST(PanelMessages, RequestsFromAPage) {
    struct row {
        std::string text;
        std::string error;  // empty: read
    };
    // The id may be left out of a run, but text may not. Listening needs its port named: null is a
    // valid choice, a missing member is an error, and 1.5 is refused rather than rounded.
    for (const row& r : std::vector<row>{
             {R"({"op":"run","text":"lift IF0","id":3})", ""},
             {R"({"op":"run","text":"lift IF0"})", ""},
             {R"({"op":"cancel"})", ""},
             {R"({"op":"listen","port":2})", ""},
             {R"({"op":"listen","port":null})", ""},
             {"{bad",
              "malformed message: syntax error while parsing object key - invalid literal; "
              "last read: '{b'; expected string literal (byte 2)"},
             {R"({"text":"x"})", "a message needs \"op\", a string"},
             {R"({"op":1})", "a message needs \"op\", a string"},
             {R"({"op":"zap"})", "unknown \"op\": \"zap\""},
             {R"({"op":"run"})", "\"run\" needs \"text\", a string"},
             {R"({"op":"run","text":5})", "\"run\" needs \"text\", a string"},
             {R"({"op":"listen","port":4})", "\"listen\" needs \"port\", 0 to 3 or null"},
             {R"({"op":"listen","port":1.5})", "\"listen\" needs \"port\", 0 to 3 or null"},
             {R"({"op":"listen","port":-1})", "\"listen\" needs \"port\", 0 to 3 or null"},
             {R"({"op":"listen"})", "\"listen\" needs \"port\", 0 to 3 or null"},
         }) {
        std::string error;
        const auto got = read_request(r.text, &error);
        EXPECT_EQ(got.has_value(), r.error.empty()) << r.text;
        EXPECT_EQ(error, r.error) << r.text;
    }
    std::string error;
    const auto run = read_request(R"({"op":"run","text":"dial IF0 \"#\"","id":9})", &error);
    ASSERT_TRUE(run);
    EXPECT_EQ(std::get<run_statement>(*run).text, "dial IF0 \"#\"");
    EXPECT_EQ(std::get<run_statement>(*run).id, 9);
    // Null is turned into -1, the value frame_message() takes for no audio. A page cannot send -1
    // itself, since the rows above refuse it.
    EXPECT_EQ(std::get<listen_to>(*read_request(R"({"op":"listen","port":null})", &error)).port,
              -1);
}

TEST(PanelMessages, MicrophoneAudio) {
    // Builds a message as a page would: 'M', the port, two zero bytes, then 16-bit samples with
    // the low byte first. Sample i is 0x8000 + i for small i, so sample 1 must read back as
    // 0x8001, which shows both the byte order and the sign.
    const auto mic = [](std::uint8_t port, std::size_t samples) {
        std::string m(4 + 2 * samples, '\0');
        m[0] = 'M';
        m[1] = static_cast<char>(port);
        for (std::size_t i = 0; i < samples; ++i) {
            m[4 + 2 * i] = static_cast<char>(i);
            m[5 + 2 * i] = static_cast<char>(0x80);  // negative
        }
        return m;
    };
    std::string error;
    const auto m = read_mic(mic(2, 160), &error);
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->port, 2);
    ASSERT_EQ(m->samples.size(), 160u);
    EXPECT_EQ(m->samples[1], static_cast<std::int16_t>(0x8001));
    // Both ends of the allowed length are accepted: no samples at all, and exactly
    // max_mic_samples. One more sample makes the 8002 bytes refused below.
    EXPECT_TRUE(read_mic(mic(0, 0), &error));
    EXPECT_TRUE(read_mic(mic(3, max_mic_samples), &error));
    struct row {
        std::string bytes;
        std::string error;
    };
    // Two samples are 4 bytes of audio; losing one leaves the 3 bytes named in the error.
    std::string odd = mic(0, 2);
    odd.pop_back();
    std::string flagged = mic(0, 2);
    // The third byte has to be zero: any message with it set is treated as an unknown kind, not as
    // audio.
    flagged[2] = 1;
    for (const row& r : std::vector<row>{
             {"", "an unknown binary message"},
             {"M\0\0", "an unknown binary message"},
             {"X" + mic(0, 1).substr(1), "an unknown binary message"},
             {flagged, "an unknown binary message"},
             {mic(4, 1), "microphone audio for port 4: ports are 0 to 3"},
             {odd, "microphone audio of 3 bytes: not a whole number of 16-bit samples"},
             {mic(0, max_mic_samples + 1),
              "microphone audio of 8002 bytes: at most 4000 16-bit samples"},
         }) {
        EXPECT_FALSE(read_mic(r.bytes, &error));
        EXPECT_EQ(error, r.error);
    }
}

TEST(PanelMessages, AFrameAsThePageReadsIt) {
    sim::audio::frame_audio f;
    f.index = 0x123456789ull;  // the page gets the low 32 bits
    f.notes[1] = {0x02, -13, -20, 1, 3, true, 77};
    f.notes[1].voice_said = sim::audio::said_kind::test_signal;
    // A ramp from -8000 to 7900 gives each sample its own value, so a shifted or swapped sample
    // would show.
    for (std::size_t i = 0; i < sim::audio::frame_samples; ++i) {
        f.hears[1][i] = static_cast<std::int16_t>(i * 100 - 8000);
    }
    // The layout checked below is 16 bytes of fixed fields, 8 bytes of notes for each of the 4
    // ports, then 160 samples of 2 bytes for the port listened to.
    const std::string m = frame_message(f, 1, 1234.5);
    ASSERT_EQ(m.size(), frame_header_bytes + 320);
    EXPECT_EQ(m[0], 1);
    EXPECT_EQ(m[1], 1);
    // The count is put together low byte first. Without the casts to unsigned, 160 (0xA0) would be
    // negative where char is signed and spoil the result.
    EXPECT_EQ(static_cast<std::uint8_t>(m[2]) | static_cast<std::uint8_t>(m[3]) << 8, 160);
    std::uint32_t index = 0;
    std::memcpy(&index, m.data() + 4, 4);
    EXPECT_EQ(index, 0x23456789u);
    double ms = 0;
    std::memcpy(&ms, m.data() + 8, 8);
    EXPECT_EQ(ms, 1234.5);
    const std::string note = m.substr(16 + 8, 8);
    // Port 1's notes start 8 bytes after port 0's. The levels are signed bytes, -13 as F3 and -20
    // as EC; the 77 set above does not appear in them.
    EXPECT_EQ(note, std::string("\x02\xF3\xEC\x01\x03\x01\x05\0", 8));
    EXPECT_EQ(m.substr(16, 8), std::string("\0\x9D\x9D\0\xFF\0\0\0", 8));  // defaults: -99, none
    std::int16_t s = 0;
    std::memcpy(&s, m.data() + frame_header_bytes + 2 * 3, 2);
    EXPECT_EQ(s, 3 * 100 - 8000);
    // With no port listened to, the message ends after the notes, and the port byte is -1 seen as
    // unsigned, 255.
    const std::string notes_only = frame_message(f, -1, 0);
    EXPECT_EQ(notes_only.size(), frame_header_bytes);
    EXPECT_EQ(static_cast<std::uint8_t>(notes_only[1]), 255);
}

// The hub holds at most its limits, counts what it pushed out, and wakes
// the server once until it takes the news.
TEST(PanelHub, BoundedAndWakesOnce) {
    // The first limit is for lines, applied to the log and the console separately; the second is
    // for frames. Five of each are pushed below, so 2 log lines, 2 console lines and 3 frames fall
    // out, oldest first.
    hub h(3, 2);
    int wakes = 0;
    h.set_wake([&] { ++wakes; });
    for (int i = 0; i < 5; ++i) {
        h.log_line(log_item::kind::card, "line " + std::to_string(i));
        h.console_line("console " + std::to_string(i));
        sim::audio::frame_audio f;
        f.index = static_cast<std::uint64_t>(i);
        h.frame(f);
    }
    h.changed();
    // Fifteen items and a change have come in, yet only the first of them woke the server; the
    // rest wait for the same take().
    EXPECT_EQ(wakes, 1);
    news n = h.take();
    ASSERT_EQ(n.log.size(), 3u);
    EXPECT_EQ(n.log.front().text, "line 2");
    ASSERT_EQ(n.console.size(), 3u);
    EXPECT_EQ(n.console.back(), "console 4");
    ASSERT_EQ(n.frames.size(), 2u);
    EXPECT_EQ(n.frames.front().index, 3u);
    EXPECT_EQ(n.lines_lost, 4u);
    EXPECT_EQ(n.frames_lost, 3u);
    EXPECT_TRUE(n.changed);
    // take() has emptied the hub and armed the wake again, so one new frame is enough for a second
    // call. The changed flag was cleared with it and is not reported twice.
    h.frame({});
    EXPECT_EQ(wakes, 2);
    n = h.take();
    EXPECT_FALSE(n.changed);
    EXPECT_TRUE(n.log.empty());
}

}  // namespace
