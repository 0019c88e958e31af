// The front panel served on a live card, reached as a browser would (and
// as a browser would not): the token, the Host and the Origin guard every
// request; statements act on the card; bad input is told to the page and
// logged once, and the card goes on; pages open at once are limited, a
// message too big closes its socket, a page that vanishes is noticed; the
// console's FIFO and the record switch. What someone would do to it on
// purpose is in panel_abuse_test.cpp.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "panel_fixture.h"
#include "sim/card/card.h"
#include "sim/panel/panel.h"
#include "support/panel_client.h"
#include "support/temp_dir.h"

namespace {

using namespace panel_test;
using test_support::temp_dir;

TEST_F(PanelTest, EveryRequestNeedsTheTokenAndTheHost) {
    ASSERT_TRUE(start_panel());
    std::string wrong = token_;
    wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    struct row {
        std::string target, host;
        int status;
    };
    for (const row& r : std::vector<row>{
             {"/" + token_ + "/", "", 200},
             {"/" + token_ + "/main.js", "", 200},
             {"/" + token_ + "/index.html", "localhost:" + std::to_string(port_), 200},
             {"/" + token_, "", 308},
             {"/" + token_ + "/nothing.js", "", 404},
             {"/" + token_ + "/../index.html", "", 404},
             {"/", "", 403},
             {"/index.html", "", 403},
             {"/" + wrong + "/", "", 403},
             {"/" + token_ + "0/", "", 403},
             {"/" + token_ + "/", "evil.example:" + std::to_string(port_), 403},
             {"/" + token_ + "/", "127.0.0.1", 403},
         }) {
        auto got = panel_http(port_, r.target, r.host);
        EXPECT_EQ(got.status, r.status) << r.target << " " << r.host;
        if (got.status != 200) {
            continue;
        }
        EXPECT_EQ(got.headers["X-Frame-Options"], "DENY");
        EXPECT_EQ(got.headers["Cache-Control"], "no-store");
        EXPECT_EQ(got.headers["Referrer-Policy"], "no-referrer");
        EXPECT_NE(got.headers["Content-Security-Policy"].find("default-src 'none'"),
                  std::string::npos);
    }
    EXPECT_EQ(panel_http(port_, "/" + token_, host).headers["Location"], "/" + token_ + "/");
    EXPECT_EQ(panel_http(port_, "/" + token_ + "/main.js").headers["Content-Type"],
              "text/javascript; charset=utf-8");
    EXPECT_EQ(panel_http(port_, "/" + token_ + "/", "", boost::beast::http::verb::post).status,
              405);
    // One line per kind of refusal (a flood would say "and N more" later).
    EXPECT_EQ(printed_.count("without the panel's token refused (403)"), 1u);
    EXPECT_EQ(printed_.count("refused (403): the panel answers to its own address only"), 1u);
    EXPECT_TRUE(card_.lift(0));  // the card goes on
}

TEST_F(PanelTest, TheSocketOpensOnlyWithTheTokenFromThePanelsOwnPage) {
    ASSERT_TRUE(start_panel());
    struct row {
        std::string target, origin;
        int status;
    };
    for (const row& r : std::vector<row>{
             {ws_target(), origin(), 101},
             {ws_target(), "http://evil.example", 403},
             {ws_target(), "", 403},
             {ws_target(), "null", 403},
             {ws_target(), "http://localhost:" + std::to_string(port_), 403},  // not the Host
             {ws_target(), "https://127.0.0.1:" + std::to_string(port_), 403},
             {"/" + std::string(token_.size(), '0') + "/ws", origin(), 403},
             {"/ws", origin(), 403},
             {"/" + token_ + "/main.js", origin(), 404},
         }) {
        panel_socket s;
        EXPECT_EQ(s.open(port_, r.target, r.origin), r.status) << r.target << " " << r.origin;
    }
    EXPECT_TRUE(printed_.wait_for("only the panel's own page may open it"));
}

TEST_F(PanelTest, StatementsActOnTheCardAndBadInputIsToldAndLoggedOnce) {
    ASSERT_TRUE(start_panel());
    auto s = page();
    EXPECT_NE(run(*s, "lift IF0", 1).find("\"ok\":true"), std::string::npos);
    EXPECT_TRUE(card_.off_hook(0));
    EXPECT_TRUE(s->read_text(has("\"off_hook\":true")));
    struct row {
        std::string message;  // sent as it is
        std::string told;     // in the page's error or result
        std::string logged;   // in the emulator's output
    };
    for (const row& r : std::vector<row>{
             {"{bad", "malformed message: syntax error while parsing object key",
              "panel: client 1: malformed message"},
             {R"({"op":"zap"})", R"(unknown \"op\": \"zap\")", "unknown \"op\""},
             {R"({"op":"listen","port":9})", "0 to 3 or null", "0 to 3 or null"},
             {R"({"op":"run","text":"frobnicate IF0","id":2})",
              R"("ok":false,"text":"unknown statement 'frobnicate'")",  // no runner's line
              "panel: client 1: frobnicate IF0:"},
             {R"({"op":"run","text":"lift IF9","id":3})", "\"ok\":false", "lift IF9:"},
             {R"({"op":"run","text":"lift IF0","id":4})", R"("text":"not so: lift IF0: )",
              "lift IF0: not so"},
             {R"({"op":"run","text":"speak IF0 /etc/passwd","id":5})",
              "speak reads a file of the emulator's machine", "speak IF0 /etc/passwd:"},
             {R"({"op":"run","text":"record /tmp/x","id":6})", "record on|off", "record /tmp/x"},
             {R"({"op":"run","text":"quit","id":7})", "does not stop the emulator", "quit:"},
         }) {
        ASSERT_TRUE(s->send_text(r.message));
        EXPECT_TRUE(s->read_text(has(r.told))) << r.message;
        EXPECT_TRUE(printed_.wait_for(r.logged)) << r.message;
    }
    // help lists what a page may run: not speak, which it refuses.
    const std::string help = run(*s, "help", 9);
    EXPECT_NE(help.find("dial IFn DIGITS"), std::string::npos) << help;
    EXPECT_EQ(help.find("speak"), std::string::npos) << help;
    ASSERT_TRUE(s->send_binary(std::string("Z\0\0\0", 4)));
    EXPECT_TRUE(s->read_text(has("an unknown binary message")));
    ASSERT_TRUE(s->send_binary(std::string("M\0\0\0\1\2\3", 7)));
    EXPECT_TRUE(s->read_text(has("3 bytes: not a whole number of 16-bit samples")));
    // Microphone packets past 100 in a second are dropped, and the page told.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(s->send_binary(std::string("M\0\0\0", 4)));
    }
    EXPECT_TRUE(s->read_text(has("faster than 100 packets a second: packets dropped")));
    // A statement's timeline reaches every page (and the output); the card
    // went on through all of it.
    ASSERT_TRUE(s->send_text(R"({"op":"run","text":"replace IF0","id":8})"));
    EXPECT_TRUE(s->read_text(has(": replace IF0\"")));  // "[ t] script N: replace IF0"
    EXPECT_TRUE(s->read_text(has(R"("id":8,"ok":true)")));
    EXPECT_FALSE(card_.off_hook(0));
    EXPECT_TRUE(printed_.wait_for(": replace IF0"));
}

// A long dial from a page is cancelled from the page: the panel runs the
// next statement at once.
TEST_F(PanelTest, ACancelEndsALongDial) {
    ASSERT_TRUE(start_panel());
    auto s = page();
    EXPECT_NE(run(*s, "lift IF0", 1).find("\"ok\":true"), std::string::npos);
    s->send_text(R"({"op":"run","text":"dial IF0 \")" + std::string(32000, '5') + R"(\"","id":2})");
    EXPECT_TRUE(card_.wait_until(
        [&] {
            for (const std::string& line : card_.log_lines()) {
                if (line.find("DTMF 5 end heard") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        20s));
    s->send_text(R"({"op":"cancel"})");
    EXPECT_NE(s->read_text(has("\"id\":2,")).value_or("").find("interrupted"), std::string::npos);
    EXPECT_NE(run(*s, "replace IF0", 3).find("\"ok\":true"), std::string::npos);
}

// A fault statement from a page may cut the program off the card; the
// page's state says so (its ports show "k716 has no connection to IFn").
TEST_F(PanelTest, TheStateShowsWhatAFaultDidToTheProgramsLink) {
    ASSERT_TRUE(start_panel());
    auto s = page();
    // The state a page opened now is sent first: the card as it is now (the
    // state the open page is sent may come before or after the result).
    auto state_now = [this] {
        test_support::panel_socket fresh;
        EXPECT_EQ(fresh.open(port_, ws_target(), origin()), 101);
        return fresh.read_text(has("\"t\":\"state\"")).value_or("(none)");
    };
    EXPECT_NE(run(*s, "drop-all gone", 1).find("\"ok\":true"), std::string::npos);
    EXPECT_NE(state_now().find(R"("connections":0,"device_open":false}])"), std::string::npos);
    EXPECT_NE(run(*s, "device IF3 present", 2).find("\"ok\":true"), std::string::npos);
    EXPECT_NE(state_now().find(R"("connections":0,"device_open":true}])"), std::string::npos);
}

// What a page listens to comes in frames: the port's audio and every
// port's notes; the microphone's audio is what the port says.
TEST_F(PanelTest, FramesCarryTheHeardAudioAndTheMicrophoneTalks) {
    ASSERT_TRUE(start_panel());
    auto s = page();
    ASSERT_TRUE(card_.lift(1));
    ASSERT_TRUE(s->send_text(R"({"op":"listen","port":1})"));
    std::optional<std::string> f;
    do {
        f = s->read_frame();
        ASSERT_TRUE(f);
    } while (static_cast<std::uint8_t>((*f)[1]) != 1);
    ASSERT_EQ(f->size(), 16u + 32u + 320u);
    EXPECT_EQ(static_cast<std::uint8_t>((*f)[2]), 160);
    // IF1 off-hook says its test signal (about -17 to -27 dBm0) ...
    bool signal = false;
    for (int i = 0; i < 100 && !signal; ++i) {
        f = s->read_frame();
        ASSERT_TRUE(f);
        signal = static_cast<std::int8_t>((*f)[16 + 8 * 1 + 2]) > -30;
    }
    EXPECT_TRUE(signal);
    // ... until the microphone speaks in its place: silence, then a loud tone.
    const std::uint64_t from = card_.audio_frames();
    std::string mic(4 + 2 * 1600, '\0');
    mic[0] = 'M';
    mic[1] = 1;
    ASSERT_TRUE(s->send_binary(mic));
    EXPECT_TRUE(card_.wait_until(
        [&] {
            for (const auto& n : card_.heard(1, from).notes) {
                if (n.said_db == -99) {
                    return true;
                }
            }
            return false;
        },
        20s));
}

TEST_F(PanelTest, PagesAtOnceAreLimitedAndOnesThatGoWrongAreLetGo) {
    ASSERT_TRUE(start_panel());
    std::vector<std::unique_ptr<panel_socket>> pages;
    for (int i = 0; i < 8; ++i) {
        pages.push_back(page());
    }
    {
        panel_socket ninth;
        EXPECT_EQ(ninth.open(port_, ws_target(), origin()), 503);
        EXPECT_TRUE(printed_.wait_for("8 are open already"));
        // A browser shows no refused upgrade's answer: the page asks.
        const auto why = panel_http(port_, ws_target());
        EXPECT_EQ(why.status, 503);
        EXPECT_EQ(why.body, "8 panels are open already; close one\n");
    }
    // A message too big closes its page's socket (1009), told in the log.
    pages[0]->send_text(std::string(70 * 1024, 'x'));
    EXPECT_FALSE(pages[0]->read_text(has("never")));
    EXPECT_EQ(pages[0]->close_code(), 1009);
    EXPECT_TRUE(printed_.wait_for("client 1 closed: a message longer than 65536 bytes"));
    // A page that vanishes without a word.
    pages[1]->vanish();
    EXPECT_TRUE(printed_.wait_for("client 2 went away"));
    // Room again, and the card goes on for the pages left.
    EXPECT_EQ(panel_http(port_, ws_target()).status, 426);
    pages.push_back(page());
    EXPECT_NE(run(*pages.back(), "lift IF1", 1).find("\"ok\":true"), std::string::npos);
    EXPECT_TRUE(card_.off_hook(1));
}

TEST_F(PanelTest, TheConsolesFifoReachesThePagesAndOnlyASafeOneIsOpened) {
    temp_dir dir("k716-panel");
    const std::string fifo = dir.file("console");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(start_panel(nullptr, fifo));
    auto s = page();
    {
        std::ofstream w(fifo);
        w << "Press 's' to read switch state.\n" << std::flush;
        w << "\x1b[1mbold\n" << std::flush;
        w << "IF0\tDRAVIX1_IF0\t\\\\.\\DRAVIX1_IF0\n" << std::flush;
    }
    // Bytes that are not printable come escaped.
    std::string seen;
    ASSERT_TRUE(s->read_text([&](const std::string& m) {
        seen += m;
        // Tabs as spaces to the next stop of 8, backslashes as they are
        // (JSON doubles them).
        return seen.find(R"(\\x1B[1mbold)") != std::string::npos &&
               seen.find(R"(IF0     DRAVIX1_IF0     \\\\.\\DRAVIX1_IF0)") != std::string::npos;
    })) << seen;
    EXPECT_NE(seen.find(R"("t":"console","lines":["Press 's' to read switch state.")"),
              std::string::npos);
    // A page opened later gets what came before.
    auto later = page();
    EXPECT_TRUE(later->read_text(has("Press 's' to read switch state.")));
    panel_->stop();

    const std::string plain = dir.file("plain");
    std::ofstream(plain) << "x\n";
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
    const std::string open_fifo = dir.file("open");
    ASSERT_EQ(::mkfifo(open_fifo.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(open_fifo.c_str(), 0622), 0);
    struct row {
        std::string path, why;
    };
    for (const row& r : std::vector<row>{{plain, plain + ": not a FIFO"},
                                         {link, link + ": Too many levels of symbolic links"},
                                         {open_fifo, open_fifo + ": writable by others (mode 622)"},
                                         {dir.file("missing"), "No such file"}}) {
        std::string error;
        EXPECT_FALSE(start_panel(&error, r.path));
        EXPECT_NE(error.find(r.why), std::string::npos) << error;
    }
}

TEST_F(PanelTest, TheRecordSwitchNeverOverwritesARecording) {
    temp_dir dir("k716-panel");
    const std::string rec = dir.file("rec");
    ASSERT_TRUE(card_.record(rec));  // as --record does from the start
    ASSERT_TRUE(start_panel(nullptr, "", rec));
    auto s = page();
    EXPECT_NE(run(*s, "record on", 1).find("already recording into " + rec), std::string::npos);
    EXPECT_NE(run(*s, "record off", 2).find("\"ok\":true"), std::string::npos);
    EXPECT_TRUE(s->read_text(has(R"("recording":"")")));
    EXPECT_NE(run(*s, "record off", 3).find("not recording"), std::string::npos);
    EXPECT_NE(run(*s, "record on", 4).find("\"ok\":true"), std::string::npos);
    EXPECT_TRUE(s->read_text(has(R"("recording":"take-2")")));  // not the host's path
    EXPECT_EQ(card_.recording_dir(), rec + "/take-2");
    EXPECT_TRUE(printed_.wait_for("panel: recording every port into " + rec + "/take-2"));
    EXPECT_TRUE(std::filesystem::exists(rec + "/take-2/IF3-hears.wav"));
    EXPECT_TRUE(std::filesystem::exists(rec + "/IF3-hears.wav"));
    struct stat take {};  // made as the device directory is: 0700
    ASSERT_EQ(::lstat((rec + "/take-2").c_str(), &take), 0);
    EXPECT_EQ(take.st_mode & 07777, 0700u);
}

// The record switch makes so many recordings, of so many bytes, at most:
// past either it refuses, clearly; a recording that reaches the bytes is
// stopped; the page is told the space used.
TEST_F(PanelTest, TheRecordSwitchIsHeldToItsTakesAndBytes) {
    temp_dir dir("k716-panel");
    const std::string rec = dir.file("rec");
    ASSERT_TRUE(std::filesystem::create_directory(rec));
    ASSERT_TRUE(start_panel(nullptr, "", rec, {2, 64 * 1024}));
    auto s = page();
    EXPECT_NE(run(*s, "record on", 1).find("\"ok\":true"), std::string::npos);
    // About 128 KB a second are recorded: the bytes are reached, and told.
    EXPECT_TRUE(printed_.wait_for("panel: recording stopped: the panel's recordings hold"));
    EXPECT_TRUE(s->read_text(has(R"("max_recorded_bytes":65536,"recording":""})")));
    EXPECT_TRUE(card_.recording_dir().empty());
    EXPECT_NE(run(*s, "record on", 2).find("the most it records is 0.1 MiB"), std::string::npos);
    panel_->stop();

    ASSERT_TRUE(start_panel(nullptr, "", rec, {2, 1ull << 30}));
    s = page();
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(run(*s, "record on", 10 + 2 * i).find("\"ok\":true"), std::string::npos);
        EXPECT_NE(run(*s, "record off", 11 + 2 * i).find("\"ok\":true"), std::string::npos);
    }
    EXPECT_NE(run(*s, "record on", 20).find("the panel has made 2 recordings, the most it makes"),
              std::string::npos);
    EXPECT_TRUE(card_.recording_dir().empty());
}

}  // namespace
