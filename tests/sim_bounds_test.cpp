// The card at its boundaries with the file system: the device directory it
// is given, whatever stands where its sockets go, a second card on the same
// devices, base names, and outside text in its log lines.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/card/card.h"
#include "sim/scenario/scenario.h"
#include "support/sim_client.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A Unix socket bound at `path`; listening when `live`. -1 on failure.
int bind_socket(const std::string& path, bool live) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        (live && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Every name in `dir`, in order.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

sim::card_config in_dir(const std::string& dir, const std::string& base = "DRAVIX1") {
    sim::card_config c;
    c.dir = dir;
    c.base = base;
    return c;
}

// ---------------------------------------------------------------------------
// The device directory.

// A missing directory is made 0700 with its missing parents; an existing one
// is used as it is, its mode never changed, when it is the user's own
// directory that nobody else can write; anything else is refused, naming the
// directory and the reason, and left as it was.
TEST(SimDeviceDir, OnlyASafeDirectoryIsUsedAndOnlyAMadeOneIsChanged) {
    test_support::temp_dir root("dravix-dir");
    ASSERT_FALSE(root.path.empty());
    struct dir_case {
        const char* what;
        std::function<std::string(const std::string& at)> make;  // the directory to give
        const char* refused;  // part of the reason, or nullptr: served
        unsigned mode;        // the directory's mode afterwards
    };
    auto dir_of_mode = [](unsigned mode) {
        return [mode](const std::string& at) {
            fs::create_directory(at);
            ::chmod(at.c_str(), mode);
            return at;
        };
    };
    const dir_case cases[] = {
        {"missing", [](const std::string& at) { return at; }, nullptr, 0700},
        {"missing with its parents", [](const std::string& at) { return at + "/a/b"; }, nullptr,
         0700},
        {"the user's own, 0700", dir_of_mode(0700), nullptr, 0700},
        {"the user's own, 0755", dir_of_mode(0755), nullptr, 0755},
        {"the user's own, 0750", dir_of_mode(0750), nullptr, 0750},
        {"shared like /tmp, 1777", dir_of_mode(01777), "writable by others (mode 1777)", 01777},
        {"group-writable, 0770", dir_of_mode(0770), "writable by others (mode 0770)", 0770},
        {"other-writable, 0703", dir_of_mode(0703), "writable by others (mode 0703)", 0703},
        {"a symbolic link to a good one",
         [](const std::string& at) {
             fs::create_directory(at + "-real");
             ::chmod((at + "-real").c_str(), 0700);
             fs::create_directory_symlink(at + "-real", at);
             return at;
         },
         "a symbolic link", 0777},
        {"a regular file",
         [](const std::string& at) {
             std::ofstream(at) << "x";
             ::chmod(at.c_str(), 0600);
             return at;
         },
         "not a directory", 0600},
        {"another user's",
         [](const std::string& at) {
             if (::geteuid() != 0) {
                 return std::string("/usr");  // root's: not this user's
             }
             fs::create_directory(at);
             ::chmod(at.c_str(), 0700);
             EXPECT_EQ(::chown(at.c_str(), 65534, 65534), 0);
             return at;
         },
         "not by this user", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = c.make(root.file("case" + std::to_string(n++)));
        const unsigned before = mode_of(dir);
        sim::card card(in_dir(dir));
        std::string error;
        const bool started = card.start(&error);
        if (c.refused == nullptr) {
            EXPECT_TRUE(started) << error;
            EXPECT_TRUE(fs::is_socket(dir + "/DRAVIX1_IF0"));
            card.stop();
            EXPECT_EQ(mode_of(dir), c.mode);
        } else {
            EXPECT_FALSE(started);
            EXPECT_TRUE(contains(error, dir + ": ")) << error;
            EXPECT_TRUE(contains(error, c.refused)) << error;
            EXPECT_EQ(mode_of(dir), c.mode != 0 ? c.mode : before);
            EXPECT_FALSE(fs::exists(dir + "/DRAVIX1_IF0"));
        }
    }
    if (fs::exists(root.file("case1"))) {
        EXPECT_EQ(mode_of(root.file("case1")), 0700u);  // the parent made too
    }
}

// ---------------------------------------------------------------------------
// What stands where a socket goes.

// A stale socket (nothing answers it) is replaced; a regular file, a
// directory, a pipe, a symbolic link or a live socket is refused by name and
// left as it is, and the sockets already made for other ports are removed.
TEST(SimDevicePath, OnlyAStaleSocketIsReplaced) {
    struct path_case {
        const char* what;
        std::function<int(const std::string& path)> make;  // returns a descriptor to keep, or -1
        const char* refused;                               // part of the reason, or nullptr
    };
    const path_case cases[] = {
        {"nothing", [](const std::string&) { return -1; }, nullptr},
        {"a stale socket",
         [](const std::string& path) {
             ::close(bind_socket(path, false));
             return -1;
         },
         nullptr},
        {"a regular file",
         [](const std::string& path) {
             std::ofstream(path) << "keep me";
             return -1;
         },
         "a regular file"},
        {"a directory",
         [](const std::string& path) {
             fs::create_directory(path);
             return -1;
         },
         "a directory"},
        {"a named pipe",
         [](const std::string& path) {
             ::mkfifo(path.c_str(), 0600);
             return -1;
         },
         "not a socket"},
        {"a symbolic link",
         [](const std::string& path) {
             fs::create_symlink("/dev/null", path);
             return -1;
         },
         "not a socket"},
        {"a live socket", [](const std::string& path) { return bind_socket(path, true); },
         "a socket that answers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::temp_dir dir("dravix-path");  // mkdtemp: 0700
        const std::string path = dir.file("DRAVIX1_IF2");
        const int keep = c.make(path);
        const auto before = names_in(dir.path.string());
        sim::card card(in_dir(dir.path.string()));
        std::string error;
        const bool started = card.start(&error);
        if (c.refused == nullptr) {
            EXPECT_TRUE(started) << error;
            card.export_env();
            test_support::client opened("\\\\.\\DRAVIX1_IF2");
            EXPECT_TRUE(opened.ok());
        } else {
            EXPECT_FALSE(started);
            EXPECT_TRUE(contains(error, path + ": ")) << error;
            EXPECT_TRUE(contains(error, c.refused)) << error;
            EXPECT_EQ(names_in(dir.path.string()), before) << "something made or removed";
        }
        card.stop();
        if (keep >= 0) {
            ::close(keep);
        }
    }
    // What was refused is still there as it was.
    test_support::temp_dir dir("dravix-path");
    std::ofstream(dir.file("DRAVIX1_IF0")) << "keep me";
    sim::card card(in_dir(dir.path.string()));
    EXPECT_FALSE(card.start());
    std::string kept;
    std::getline(std::ifstream(dir.file("DRAVIX1_IF0")), kept);
    EXPECT_EQ(kept, "keep me");
}

// The card removes only the socket files it made: a file put in a socket's
// place while the card runs stays, at stop and when the card makes that
// device absent; the device cannot be served again until it is gone.
TEST(SimDevicePath, TheCardRemovesOnlyTheSocketsItMade) {
    test_support::temp_dir dir("dravix-own");
    sim::card card(in_dir(dir.path.string()));
    ASSERT_TRUE(card.start());
    auto put_file = [&](int port) {
        const std::string path = card.socket_path(port);
        fs::remove(path);
        std::ofstream(path) << "someone else's";
    };
    put_file(1);
    ASSERT_TRUE(card.set_device(1, sim::device_availability::absent));
    EXPECT_TRUE(fs::is_regular_file(card.socket_path(1)));
    EXPECT_FALSE(card.set_device(1, sim::device_availability::present));
    bool said = false;
    for (const auto& line : card.log_lines()) {
        said = said || (contains(line, "IF1 device cannot be served: " + card.socket_path(1)) &&
                        contains(line, "a regular file"));
    }
    EXPECT_TRUE(said);
    fs::remove(card.socket_path(1));
    EXPECT_TRUE(card.set_device(1, sim::device_availability::present));
    EXPECT_TRUE(fs::is_socket(card.socket_path(1)));

    put_file(3);
    card.stop();
    EXPECT_EQ(names_in(dir.path.string()), std::vector<std::string>{"DRAVIX1_IF3"});
    EXPECT_TRUE(fs::is_regular_file(card.socket_path(3)));
}

// ---------------------------------------------------------------------------
// One card on one set of devices.

// A second card on the same directory and base name refuses to start, naming
// the first device as served, and the first serves on untouched; once the
// first has stopped, another may start there. A base that differs only in
// case is the same card (one name on Windows); another base name in the same
// directory is another card.
TEST(SimCardLock, ASecondCardOnTheSameDevicesRefuses) {
    test_support::temp_dir dir("dravix-lock");
    const std::string d = dir.path.string();
    sim::card first(in_dir(d));
    ASSERT_TRUE(first.start());
    {
        sim::card second(in_dir(d));
        std::string error;
        EXPECT_FALSE(second.start(&error));
        EXPECT_TRUE(contains(error, d + "/DRAVIX1_IF0 is served by a running emulator")) << error;
        sim::card cased(in_dir(d, "dravix1"));  // the same name on Windows
        EXPECT_FALSE(cased.start(&error));
        EXPECT_TRUE(contains(error, d + "/dravix1_IF0 is served by a running emulator")) << error;
        sim::card other(in_dir(d, "DRAVIX2"));
        EXPECT_TRUE(other.start());
    }
    first.export_env();
    test_support::client c("\\\\.\\DRAVIX1_IF0");
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c.mgmt(sim::cmd::get_protocol, 0));
    c.close();
    first.stop();
    EXPECT_TRUE(names_in(d).empty()) << "the lock or a socket left behind";
    sim::card third(in_dir(d));
    EXPECT_TRUE(third.start());
}

// Two cards started at the same instant on the same devices: one serves,
// the other refuses, every time.
TEST(SimCardLock, OfTwoStartedAtOnceOneServes) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        test_support::temp_dir dir("dravix-race");
        const std::string d = dir.path.string() + "/dev";  // made by whichever comes first
        sim::card a(in_dir(d));
        sim::card b(in_dir(d));
        std::barrier go(2);
        bool a_started = false;
        bool b_started = false;
        std::thread t([&] {
            go.arrive_and_wait();
            a_started = a.start();
        });
        go.arrive_and_wait();
        b_started = b.start();
        t.join();
        EXPECT_NE(a_started, b_started);
    }
}

// The lock file is never followed through a symbolic link.
TEST(SimCardLock, ALockThatIsASymbolicLinkIsRefused) {
    test_support::temp_dir dir("dravix-lock");
    const std::string target = dir.file("elsewhere");
    std::ofstream(target) << "untouched";
    fs::create_symlink(target, dir.file("DRAVIX1.lock"));
    sim::card card(in_dir(dir.path.string()));
    std::string error;
    EXPECT_FALSE(card.start(&error));
    EXPECT_TRUE(contains(error, dir.file("DRAVIX1.lock") + ": a symbolic link")) << error;
    EXPECT_EQ(fs::file_size(target), 9u);
}

// ---------------------------------------------------------------------------
// Base names.

// One check for --base, the scenario's base statement and card::start(): one
// path component of at most 99 bytes.
TEST(SimBaseName, OnlyOnePathComponentOfAtMost99Bytes) {
    struct base_case {
        std::string base;
        const char* refused;  // part of the reason, or nullptr
    };
    const base_case cases[] = {
        {"DRAVIX1", nullptr},
        {"my card %d \"quoted\" \\ 5", nullptr},
        {std::string(99, 'B'), nullptr},
        {"", "empty"},
        {".", "names a directory"},
        {"..", "names a directory"},
        {"../evil", "holds a '/'"},
        {"a/b", "holds a '/'"},
        {std::string("x\0y", 3), "holds a NUL byte"},
        {std::string(100, 'B'), "at most 99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::printable(c.base));
        const std::string why = sim::base_name_problem(c.base);
        if (c.refused == nullptr) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_TRUE(contains(why, c.refused)) << why;
            std::string error;
            auto parsed = sim::scenario::parse(
                "# a card\nbase \"" + std::string(c.base.c_str()) + "\"\n", &error);
            if (c.base.find('\0') == std::string::npos) {
                EXPECT_FALSE(parsed);
                EXPECT_EQ(error, "line 2: " + why);
            }
        }
    }
}

// card::start() refuses a bad base before it touches anything, and a base
// whose sockets' paths do not fit a Unix socket address.
TEST(SimBaseName, StartRefusesABadBaseAndOneThatDoesNotFit) {
    test_support::temp_dir root("dravix-base");
    const std::string d = root.file("dev");
    for (const std::string& base : {std::string("../evil"), std::string(""),
                                    std::string(108 - root.file("dev/_IF3").size(), 'L')}) {
        SCOPED_TRACE(base);
        sim::card card(in_dir(d, base));
        std::string error;
        EXPECT_FALSE(card.start(&error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(names_in(root.path.string()), std::vector<std::string>{})
            << "made something beside or inside the directory";
    }
}

// ---------------------------------------------------------------------------
// Outside text in log lines.

TEST(SimLogText, WhatIsNotPrintableIsEscaped) {
    struct text_case {
        std::string in;
        std::string out;
    };
    const text_case cases[] = {
        {"DRAVIX1_IF0 %s", "DRAVIX1_IF0 %s"},
        {"a\nPASS", "a\\x0APASS"},
        {"\r\t\x1b[2K", "\\x0D\\x09\\x1B[2K"},
        {std::string("\0\x7f", 2), "\\x00\\x7F"},
        {"\\x0A", "\\\\x0A"},
        {"\xc2\xb5", "\\xC2\\xB5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sim::printable(c.in), c.out);
    }
    // Backslashes kept (the panel's console): the rest escaped all the same.
    EXPECT_EQ(sim::printable("\\\\.\\IF0\t\x1b", sim::backslashes::kept), "\\\\.\\IF0\\x09\\x1B");
}

}  // namespace
