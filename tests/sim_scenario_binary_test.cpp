// The dravix-sim binary running scenario scripts: passing and failing them,
// refusing what it cannot read or write before it serves, taking a person's
// lines, escaping outside text, and ending on a signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "sim/card/card.h"
#include "sim/scenario/scenario.h"
#include "support/launcher.h"
#include "support/process.h"
#include "support/sim_client.h"

namespace {

using namespace std::chrono_literals;
using test_support::process_options;
using test_support::run_process;

class ScenarioBinary : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/dravix-scn-XXXXXX";
        dir_ = ::mkdtemp(templ);
        script_ = dir_ + "/test.dvs";
        sockets_ = dir_ + "/dev";
    }
    void TearDown() override {
        std::remove(script_.c_str());
        ::rmdir(sockets_.c_str());
        ::rmdir(dir_.c_str());
    }
    test_support::process_result run(const std::string& text, std::vector<std::string> extra = {}) {
        std::ofstream(script_) << text;
        std::vector<std::string> argv = {DRAVIX_SIM_BINARY, "--dir", sockets_, "--script", script_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_options o;
        o.timeout = 30000ms;
        return run_process(argv, o);
    }
    std::string dir_, script_, sockets_;
};

TEST_F(ScenarioBinary, PassesWhenEveryExpectationHolds) {
    auto r = run(R"(ring-cadence 50ms 50ms
dtmf-timing 1ms 1ms
lift IF0
expect hook IF0 off within 1s
ring IF2
expect line IF2 ringing within 1s
abandon IF2
expect line IF2 idle within 1s
replace IF0
expect hook IF0 on
)");
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("script 3: lift IF0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("IF0 phone lifted"), std::string::npos);
    EXPECT_NE(r.output.find("PASS: 4 expectation(s) held"), std::string::npos) << r.output;
    EXPECT_FALSE(::access((sockets_ + "/DRAVIX1_IF0").c_str(), F_OK) == 0) << "sockets left behind";
}

TEST_F(ScenarioBinary, FailsNamingTheLineOfTheExpectationThatDidNotHold) {
    auto r =
        run("lift IF0\n# nothing plays a tone without a program\nexpect tone IF0 dial within "
            "200ms\nlift IF1\n");
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("FAIL: line 3: expect tone IF0 dial within 200ms: IF0 plays none"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("script 4"), std::string::npos) << "ran on after the failure";
}

TEST_F(ScenarioBinary, FailsAnActionThatCannotBeDone) {
    auto r = run("replace IF0\n");
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("FAIL: line 1: replace IF0: the phone is not off-hook"),
              std::string::npos)
        << r.output;
}

TEST_F(ScenarioBinary, RefusesASyntaxErrorBeforeAnythingRuns) {
    auto r = run("lift IF0\nexpect tone IF0 dial within 1s\nexpect hook IF0 sideways\n");
    EXPECT_EQ(r.exit_status, 2) << r.output;
    EXPECT_NE(r.output.find("line 3: 'sideways': expected 'off' or 'on'"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("serving"), std::string::npos) << "the card started";
    EXPECT_EQ(r.output.find("lift"), std::string::npos);
}

TEST_F(ScenarioBinary, SeesTheCommandsOfAProgramInOrder) {
    // The test plays the program: it enables events, then answers a lift with
    // dial tone. The script waits for each in turn.
    std::ofstream(script_) << R"(expect command IF0 tdm 26 within 10s
lift IF0
expect command IF0 tone start dial within 10s
expect tone IF0 dial within 1s
expect no command IF0 tone stop dial for 200ms
)";
    // Set before the emulator is started: starting it reads this environment.
    ::setenv("DRAVIX_DEVICE_DIR", sockets_.c_str(), 1);
    auto proc = std::async(std::launch::async, [&] {
        process_options o;
        o.timeout = 30000ms;
        return run_process({DRAVIX_SIM_BINARY, "--dir", sockets_, "--script", script_}, o);
    });
    std::unique_ptr<test_support::client> c;
    for (int i = 0; i < 3000 && !(c && c->ok()); ++i) {
        std::this_thread::sleep_for(10ms);
        c = std::make_unique<test_support::client>("\\\\.\\DRAVIX1_IF0");
    }
    ASSERT_TRUE(c && c->ok());
    ASSERT_TRUE(c->tdm(sim::tdm::hook_on));
    auto ev = c->receive_non_voice(1000);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)[21], 3);
    ASSERT_TRUE(c->port_api(4, 1, 1));
    auto r = proc.get();
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("seen: IF0 #2 mgmt 10 PORT_API"), std::string::npos) << r.output;
}

TEST_F(ScenarioBinary, VoiceExpectationChecksOrderAndContent) {
    // No program: a transmitted record comes from the test itself. No action
    // comes before the expectation, so it counts every record transmitted
    // since the card started, whenever the test's records arrive.
    std::ofstream(script_) << "expect voice IF0 -> IF1 count 3 within 10s\n";
    // Set before the emulator is started: starting it reads this environment.
    ::setenv("DRAVIX_DEVICE_DIR", sockets_.c_str(), 1);
    auto proc = std::async(std::launch::async, [&] {
        process_options o;
        o.timeout = 30000ms;
        return run_process({DRAVIX_SIM_BINARY, "--dir", sockets_, "--script", script_}, o);
    });
    std::unique_ptr<test_support::client> from, to;
    for (int i = 0; i < 3000 && !(to && to->ok()); ++i) {
        std::this_thread::sleep_for(10ms);
        from = std::make_unique<test_support::client>("\\\\.\\DRAVIX1_IF0");
        to = std::make_unique<test_support::client>("\\\\.\\DRAVIX1_IF1");
    }
    ASSERT_TRUE(to && to->ok() && from->ok());
    for (int i = 0; i < 2; ++i) {  // the script ends at the changed record
        auto rec = from->receive();
        if (!rec) {
            auto r = proc.get();
            FAIL() << r.output;
        }
        if (i == 1) {
            (*rec)[3000] ^= 1;  // one record changed on the way
        }
        to->transmit(*rec);
    }
    auto r = proc.get();
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("arrived changed"), std::string::npos) << r.output;
}

TEST_F(ScenarioBinary, TakesStatementsFromAPersonLineByLine) {
    process_options o;
    o.timeout = 30000ms;
    o.input =
        "lift IF0\nlift IF9\nstatus\nexpect hook IF0 on within 50ms\nexpect hook IF0 off\nhelp\n"
        "quit\n";
    auto r = run_process({DRAVIX_SIM_BINARY, "--dir", sockets_, "-i"}, o);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("IF0 phone lifted"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("error: line 2: 'IF9' is not a port"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("IF0 FXS: phone off-hook"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("not so: line 4: expect hook IF0 on within 50ms: IF0 is off-hook"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("script 5: held"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n  dial IFn DIGITS\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n  expect hears IFn silence [for T] [within T]\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("dravix-sim: stopped"), std::string::npos) << r.output;
}

// A line longer than a script's line may be is reported while it is still
// coming, not once it ends (endless input without a line end must not grow
// the emulator), and skipped to its end; the next line is read as usual.
TEST_F(ScenarioBinary, AnOverlongTypedLineIsReportedAsItComesAndSkipped) {
    process_options o;
    o.timeout = 30000ms;
    o.input = "lift IF0\n" + std::string(sim::scenario::max_line_bytes + 4096, '\0');
    o.input_after = {{"error: line 2: longer than 32768 bytes; skipped",
                      std::string(70000, 'x') + "\nexpect hook IF0 off\nquit\n"}};
    auto r = run_process({DRAVIX_SIM_BINARY, "--dir", sockets_, "-i"}, o);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.output.find("script 3: held"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("line 4"), std::string::npos) << r.output;
}

// Text from outside (a script's lines, a person's, a WAV's chunk names)
// reaches standard output escaped: it can neither forge a line such as the
// verdict nor send the terminal an escape sequence.
TEST_F(ScenarioBinary, OutsideTextIsPrintedEscapedOnEveryRoute) {
    const std::string wav = dir_ + "/odd.wav";
    {
        // A chunk named by control bytes that declares more than the file has.
        std::string bytes = "RIFF";
        bytes += std::string("\x0c\0\0\0", 4) + "WAVE\x1b[2J" + std::string("\xff\0\0\0", 4);
        std::ofstream(wav, std::ios::binary) << bytes;
    }
    const std::string escape = "\x1b]2;title\x07\x1b[31mred\x1b[0m";
    struct row {
        const char* route;
        std::vector<std::string> args;
        std::string script, input;
        std::string shown;  // escaped, in the output
    } rows[] = {
        {"say",
         {"--script", script_},
         "say \"" + escape + "\"\n",
         "",
         R"(\x1B]2;title\x07\x1B[31mred\x1B[0m)"},
        {"comment",
         {"--script", script_},
         "lift IF0 # \rFAIL: line 1: forged\x1b[2K\n",
         "",
         R"(lift IF0 # \x0DFAIL: line 1: forged\x1B[2K)"},
        {"verdict",
         {"--script", script_},
         "lift IF0\nexpect hook IF0 on within 50ms # \rPASS: 9 expectation(s) held\n",
         "",
         R"(FAIL: line 2: expect hook IF0 on within 50ms # \x0DPASS)"},
        {"interactive",
         {"-i"},
         "",
         "say \"" + escape + "\"\nfrob\x1b[0m\nquit\n",
         R"(error: line 2: unknown statement 'frob\x1B[0m')"},
        {"wav", {"-i"}, "", "speak IF0 " + wav + "\nquit\n", R"(truncated (chunk '\x1B[2J')"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.route);
        std::ofstream(script_) << r.script;
        std::vector<std::string> argv = {DRAVIX_SIM_BINARY, "--dir", sockets_};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        process_options o;
        o.timeout = 30000ms;
        o.input = r.input;
        const auto got = run_process(argv, o);
        EXPECT_NE(got.output.find(r.shown), std::string::npos) << got.output;
        for (const char c : got.output) {
            const auto b = static_cast<unsigned char>(c);
            ASSERT_TRUE(b == '\n' || (b >= 0x20 && b < 0x7f)) << "byte " << int(b) << " in\n"
                                                              << got.output;
        }
        EXPECT_EQ(got.output.find("\nFAIL: line 1: forged"), std::string::npos);
        EXPECT_EQ(got.output.find("\nPASS: 9"), std::string::npos);
    }
    std::remove(wav.c_str());
}

// A script that cannot be read, or a picture that cannot be written, is
// refused with status 2 before the card serves, as a missing script is.
TEST_F(ScenarioBinary, RefusesWhatItCannotReadOrWriteBeforeServing) {
    std::ofstream(script_) << "say hello\n";
    const std::string plot_script = dir_ + "/plot.dvs";
    std::ofstream(plot_script) << "plot " << dir_ << "/missing/call.svg\nsay hello\n";
    struct row {
        std::vector<std::string> args;
        std::string said;  // on standard output ("": only on standard error)
    } rows[] = {
        {{"--script", dir_}, "dravix-sim: cannot read " + dir_ + ": a directory, not a script"},
        {{"--script", "/dev/zero"},
         "dravix-sim: cannot read /dev/zero: longer than 1048576 bytes (the most a script may "
         "hold)"},
        {{"--script", ""}, ""},
        {{"--script", dir_ + "/none.dvs"}, "dravix-sim: cannot read " + dir_ + "/none.dvs"},
        {{"--script", script_, "--plot", dir_ + "/missing/call.svg"},
         "dravix-sim: cannot draw the picture: " + dir_ + "/missing/call.svg: "},
        {{"--script", script_, "--plot", dir_},
         "dravix-sim: cannot draw the picture: " + dir_ + ": a directory"},
        {{"--script", plot_script},
         "dravix-sim: cannot draw the picture: " + dir_ + "/missing/call.svg: "},
        {{"--script", script_, "--plot", ""}, ""},
    };
    for (const row& r : rows) {
        std::vector<std::string> argv = {DRAVIX_SIM_BINARY, "--dir", sockets_};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        process_options o;
        o.timeout = 30000ms;
        const auto got = run_process(argv, o);
        SCOPED_TRACE(r.args.back());
        EXPECT_EQ(got.exit_status, 2) << got.output;
        EXPECT_EQ(got.output.find("serving"), std::string::npos) << got.output;
        EXPECT_NE(got.output.find(r.said), std::string::npos) << got.output;
    }
    std::remove(plot_script.c_str());
}

// The picture's directory goes away during the call: the card draws nothing
// and the run fails with status 2 even though every expectation held.
TEST_F(ScenarioBinary, FailsWhenThePictureCannotBeWrittenAtTheEnd) {
    const std::string pictures = dir_ + "/pictures";
    ASSERT_EQ(::mkdir(pictures.c_str(), 0700), 0);
    std::ofstream(script_) << "expect connections IF0 1 within 20s\n";
    // Set before the emulator is started: starting it reads this environment.
    ::setenv("DRAVIX_DEVICE_DIR", sockets_.c_str(), 1);
    auto proc = std::async(std::launch::async, [&] {
        process_options o;
        o.timeout = 30000ms;
        return run_process({DRAVIX_SIM_BINARY, "--dir", sockets_, "--script", script_, "--plot",
                            pictures + "/call.svg"},
                           o);
    });
    const std::string sock = sockets_ + "/DRAVIX1_IF0";
    for (int i = 0; i < 3000 && ::access(sock.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(::rmdir(pictures.c_str()), 0);  // checked at start: empty again
    test_support::client c("\\\\.\\DRAVIX1_IF0");
    EXPECT_TRUE(c.ok());
    auto r = proc.get();
    EXPECT_EQ(r.exit_status, 2) << r.output;
    EXPECT_NE(r.output.find("PASS: 1 expectation(s) held"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("dravix-sim: no picture: " + pictures + "/call.svg: "),
              std::string::npos)
        << r.output;
}

TEST_F(ScenarioBinary, ServesUntilTerminatedAndRemovesItsSockets) {
    test_support::launch_options o;
    o.argv = {DRAVIX_SIM_BINARY, "--dir", sockets_, "--base", "CARDX"};
    o.argv.insert(o.argv.end(), {"--ports", "FXO,FXO,FXS,FXS"});
    o.out = test_support::stream::null();
    test_support::child_process sim;
    std::string error;
    ASSERT_TRUE(test_support::launch(o, &sim, &error)) << error;
    const std::string sock = sockets_ + "/CARDX_IF3";
    for (int i = 0; i < 3000 && ::access(sock.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ::setenv("DRAVIX_DEVICE_DIR", sockets_.c_str(), 1);
    {
        test_support::client c("\\\\.\\CARDX_IF3");
        EXPECT_TRUE(c.ok());
        auto r = c.mgmt(sim::cmd::read_configuration, 144);
        EXPECT_TRUE(r);
        if (r) {
            EXPECT_EQ(sim::get_u32(test_support::data_of(*r) + 140), 1u);  // FXS
        }
    }
    struct stat st {};
    EXPECT_EQ(::stat(sockets_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(sim.send_signal(SIGTERM));
    sim.wait();
    EXPECT_EQ(sim.exit_status(), 0) << "signal " << sim.end_signal();
    EXPECT_NE(::access(sock.c_str(), F_OK), 0) << "socket left behind";
}

}  // namespace
