// dravix-sim's own boundaries: its command line (numbers, addresses, base
// names and what each refusal says), the device directory it is given or
// finds in the environment, the TCP port file, the scenario's base name, and
// a second emulator started on the same devices.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/card/card.h"
#include "support/process.h"
#include "support/sim_client.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using test_support::process_options;
using test_support::process_result;
using test_support::run_process;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// dravix-sim with `args`, its standard error joined to its standard output.
process_result run_sim(const std::vector<std::string>& args, process_options o = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", DRAVIX_SIM_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    if (o.timeout == process_options{}.timeout) {
        o.timeout = 30000ms;
    }
    return run_process(argv, o);
}

// Clients open the devices of `dir`. Called before an emulator is started:
// starting a process reads this environment on the thread that starts it.
void clients_open_in(const std::string& dir) {
    ::setenv("DRAVIX_DEVICE_DIR", dir.c_str(), 1);
}

// A client of `device`, once the emulator serves it (or none).
std::unique_ptr<test_support::client> client_of(const std::string& device,
                                                const std::future<process_result>& running) {
    std::unique_ptr<test_support::client> c;
    while (running.wait_for(10ms) != std::future_status::ready) {
        c = std::make_unique<test_support::client>("\\\\.\\" + device);
        if (c->ok()) {
            return c;
        }
    }
    return nullptr;
}

// A scenario that ends when its card gets FLUSH_OPERATIONAL_STATS: the
// client's last request, whose answer may be lost as the emulator stops.
const char end_on_flush[] = "expect command IF0 mgmt 85 within 30s\n";

class SimFrontEnd : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(root_.path.empty()); }
    std::string file(const std::string& name) const { return root_.file(name); }
    std::string script(const std::string& text) const {
        std::ofstream(file("s.dvs")) << text;
        return file("s.dvs");
    }
    test_support::temp_dir root_{"dravix-front"};
};

// Numbers on the command line are decimal: 010 is ten, not eight. Only
// --alarms also takes hexadecimal, after 0x.
TEST_F(SimFrontEnd, NumbersAreDecimalAndOnlyTheAlarmsTakeHex) {
    struct number_case {
        std::vector<std::string> args;
        int protocol, front_end;
        std::uint32_t alarms;
    };
    const number_case cases[] = {
        {{"--protocol", "010", "--front-end", "01", "--alarms", "010"}, 10, 1, 10},
        {{"--protocol", "104", "--front-end", "2", "--alarms", "0x10"}, 104, 2, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const std::string dev = file("dev");
        std::vector<std::string> args = {"--dir", dev, "--script", script(end_on_flush)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        clients_open_in(dev);
        auto running = std::async(std::launch::async, [&] { return run_sim(args); });
        auto client = client_of("DRAVIX1_IF0", running);
        ASSERT_TRUE(client) << running.get().output;
        const std::size_t at = sim::protocol_data_offset(c.protocol).value_or(0);
        auto protocol = client->mgmt(sim::cmd::get_protocol, 0);
        auto front_end = client->mgmt(sim::cmd::get_media_type, 0);
        auto alarms = client->mgmt(sim::cmd::read_alarms, 8);
        ASSERT_TRUE(protocol && front_end && alarms);
        EXPECT_EQ(test_support::data_of(*protocol)[0], c.protocol);
        EXPECT_EQ(test_support::data_of(*front_end)[at], c.front_end);
        EXPECT_EQ(sim::get_u32(test_support::data_of(*alarms) + at), c.alarms);
        client->mgmt(sim::cmd::flush_stats, 0);
        EXPECT_EQ(running.get().exit_status, 0);
    }
}

// A refused option says exactly what is wrong with it, with status 2.
TEST_F(SimFrontEnd, ARefusedOptionSaysWhy) {
    struct refused_case {
        std::vector<std::string> args;
        const char* says;
    };
    const refused_case cases[] = {
        {{"--protocol", "0x10"}, "dravix-sim: --protocol wants 0..255"},
        {{"--protocol", "-1"}, "--protocol wants 0..255"},
        {{"--protocol", " 5"}, "--protocol wants 0..255"},
        {{"--protocol", "256"}, "--protocol wants 0..255"},
        {{"--alarms", "0x"}, "--alarms wants a 32-bit number"},
        {{"--alarms", "0x100000000"}, "--alarms wants a 32-bit number"},
        {{"--tcp", "0.0.0.0:5000"},
         "dravix-sim: --tcp: the card is served on 127.0.0.1 only, not on '0.0.0.0'"},
        {{"--tcp", "99999"}, "dravix-sim: --tcp: '99999' is not a port 0..65535"},
        {{"--base", "../evil"}, "dravix-sim: --base: the base name '../evil' holds a '/'"},
        {{"--base", ""}, "dravix-sim: --base: the base name is empty"},
        {{"--base", ".."}, "dravix-sim: --base: the base name '..' names a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"--dir", file("dev")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_sim(args);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_TRUE(contains(r.output, c.says)) << r.output;
        EXPECT_FALSE(fs::exists(file("dev")));
    }
}

// An empty value, or an option that would be ignored, is refused with
// status 2 before anything is served, as --panel-console without --panel is.
TEST_F(SimFrontEnd, AnEmptyOrIgnoredValueIsRefused) {
    struct refused_case {
        std::vector<std::string> args;
        const char* says;
    };
    const refused_case cases[] = {
        {{"--dir", ""}, "dravix-sim: --dir wants a directory name"},
        {{"--record", ""}, "dravix-sim: --record wants a directory name"},
        {{"--tcp", "0", "--tcp-port-file", ""}, "dravix-sim: --tcp-port-file wants a file name"},
        {{"--tcp-port-file", "port"}, "dravix-sim: --tcp-port-file needs --tcp"},
        {{"--script", "s.dvs", "--interactive"},
         "dravix-sim: --script and --interactive are two ways to run: give one"},
        {{"-i", "--script", "s.dvs"},
         "dravix-sim: --script and --interactive are two ways to run: give one"},
        {{"--panel-console", "fifo"}, "dravix-sim: --panel-console needs --panel"},
    };
    script("lift IF0\n");
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (const std::string& a : c.args) {
            args.push_back(a == "s.dvs" || a == "port" || a == "fifo" ? file(a) : a);
        }
        SCOPED_TRACE(c.says);
        process_options o;
        o.env = {{"DRAVIX_DEVICE_DIR", file("dev")}};
        auto r = run_sim(args, o);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_TRUE(contains(r.output, c.says)) << r.output;
        EXPECT_FALSE(contains(r.output, "serving")) << r.output;
        EXPECT_FALSE(fs::exists(file("dev")));
        EXPECT_FALSE(fs::exists(file("port")));
    }
}

// The scenario's base statement is checked as --base is: a syntax error
// naming its line, before anything is made.
TEST_F(SimFrontEnd, TheScenariosBaseIsCheckedAsTheOptionIs) {
    struct base_case {
        const char* statement;
        const char* says;
    };
    const base_case cases[] = {
        {"base \"../evil\"", "line 2: the base name '../evil' holds a '/'"},
        {"base \"\"", "line 2: the base name is empty"},
        {"base ..", "line 2: the base name '..' names a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        auto r = run_sim({"--dir", file("dev"), "--script",
                          script(std::string("# a card\n") + c.statement + "\nlift IF0\n")});
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_TRUE(contains(r.output, c.says)) << r.output;
        EXPECT_FALSE(contains(r.output, "serving")) << r.output;
        EXPECT_FALSE(fs::exists(file("dev")));
        EXPECT_FALSE(fs::exists(file("evil_IF0")));
    }
}

// The device directory from the environment or the default place: made 0700
// when missing, used when it is the user's own and private, refused
// (naming it and why) and left as it is when others can write it.
TEST_F(SimFrontEnd, TheDeviceDirectoryFromTheEnvironmentIsCheckedToo) {
    fs::create_directory(file("shared"));
    ::chmod(file("shared").c_str(), 01777);
    struct env_case {
        const char* what;
        std::map<std::string, std::string> env;
        std::string dir;      // where the sockets go
        const char* refused;  // part of the message, or nullptr
    };
    const env_case cases[] = {
        {"XDG default, missing",
         {{"DRAVIX_DEVICE_DIR", ""}, {"XDG_RUNTIME_DIR", file("run")}},
         file("run/dravix"),
         nullptr},
        {"XDG default, there from before",
         {{"DRAVIX_DEVICE_DIR", ""}, {"XDG_RUNTIME_DIR", file("run")}},
         file("run/dravix"),
         nullptr},
        {"DRAVIX_DEVICE_DIR shared",
         {{"DRAVIX_DEVICE_DIR", file("shared")}},
         file("shared"),
         "writable by others (mode 1777)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        process_options o;
        o.env = c.env;
        auto r = run_sim({"--script", script("lift IF0\nexpect hook IF0 off\n")}, o);
        if (c.refused == nullptr) {
            EXPECT_EQ(r.exit_status, 0) << r.output;
            EXPECT_TRUE(contains(r.output, "_IF3 at " + c.dir + "\n")) << r.output;
            struct stat st {};
            EXPECT_EQ(::stat(c.dir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        } else {
            EXPECT_EQ(r.exit_status, 2);
            EXPECT_TRUE(contains(r.output,
                                 "dravix-sim: cannot serve the card: " + c.dir + ": " + c.refused))
                << r.output;
            struct stat st {};
            EXPECT_EQ(::stat(c.dir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 01777u);
        }
    }
}

// A port file that cannot be written (it names a directory) fails the start
// with status 2 and leaves nothing behind.
TEST_F(SimFrontEnd, APortFileThatCannotBeWrittenLeavesNothing) {
    fs::create_directory(file("taken"));
    auto r = run_sim({"--dir", file("dev"), "--tcp", "0", "--tcp-port-file", file("taken")});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(contains(r.output, "dravix-sim: " + file("taken") + ": a directory stands there"))
        << r.output;
    for (const auto& e : fs::directory_iterator(root_.path)) {
        EXPECT_FALSE(contains(e.path().string(), ".part")) << e.path();
    }
    EXPECT_TRUE(fs::is_directory(file("taken")));
    EXPECT_FALSE(fs::exists(file("dev/DRAVIX1_IF0")));
}

// Two emulators started at the same instant on the same devices: one serves,
// the other refuses to start, saying that the first device is served.
TEST_F(SimFrontEnd, ASecondEmulatorOnTheSameDevicesRefuses) {
    const std::string dev = file("dev");
    const std::vector<std::string> args = {"--dir", dev, "--script", script(end_on_flush)};
    clients_open_in(dev);
    auto a = std::async(std::launch::async, [&] { return run_sim(args); });
    auto b = std::async(std::launch::async, [&] { return run_sim(args); });
    // The one that refuses ends first; then the one that serves answers.
    while (a.wait_for(10ms) != std::future_status::ready &&
           b.wait_for(10ms) != std::future_status::ready) {
    }
    auto client = client_of("DRAVIX1_IF0", a.wait_for(0ms) == std::future_status::ready ? b : a);
    ASSERT_TRUE(client);
    const bool answered = client->mgmt(sim::cmd::get_protocol, 0).ok;
    client->mgmt(sim::cmd::flush_stats, 0);
    process_result ra = a.get();
    process_result rb = b.get();
    const process_result& refused = ra.exit_status == 2 ? ra : rb;
    const process_result& served = ra.exit_status == 2 ? rb : ra;
    EXPECT_TRUE(answered) << ra.output << rb.output;
    EXPECT_EQ(served.exit_status, 0) << served.output;
    EXPECT_EQ(refused.exit_status, 2) << refused.output;
    EXPECT_TRUE(contains(refused.output, "dravix-sim: cannot serve the card: " + dev +
                                             "/DRAVIX1_IF0 is served by a running emulator"))
        << refused.output;
}

}  // namespace
