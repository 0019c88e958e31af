// What the emulator writes on the user's file system (the picture, the TCP
// port file, the recordings and their directories) harms nothing it did not
// make: a regular file or nothing at the path is written, anything else is
// refused and left as it is, nothing is written through a symbolic link, and
// a FIFO never holds the start up. As root and as an ordinary user.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/sys/out_files.h"
#include "support/forked.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

unsigned type_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & S_IFMT) : 0u;
}

bool make_socket_file(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return bound;
}

// What may stand at an output path before the emulator writes there. `make`
// puts it at `at` (with `victim`, a file that must stay as it is, beside
// it); false when this user cannot make it (a device node without root).
struct standing {
    const char* what;
    std::function<bool(const std::string& at, const std::string& victim)> make;
    const char* refused;  // the refusal names it so, or nullptr: written
};

const standing standings[] = {
    {"nothing", [](const std::string&, const std::string&) { return true; }, nullptr},
    {"a regular file",
     [](const std::string& at, const std::string&) {
         std::ofstream(at) << "old\n";
         return true;
     },
     nullptr},
    {"nothing, with links planted where temporary files once went",
     [](const std::string& at, const std::string& victim) {
         return ::symlink(victim.c_str(), (at + ".tmp").c_str()) == 0 &&
                ::symlink(victim.c_str(), (at + ".part").c_str()) == 0;
     },
     nullptr},
    {"a symbolic link to a file",
     [](const std::string& at, const std::string& victim) {
         return ::symlink(victim.c_str(), at.c_str()) == 0;
     },
     "a symbolic link stands there"},
    {"a dangling symbolic link",
     [](const std::string& at, const std::string& victim) {
         return ::symlink((victim + "-new").c_str(), at.c_str()) == 0;
     },
     "a symbolic link stands there"},
    {"a FIFO",
     [](const std::string& at, const std::string&) { return ::mkfifo(at.c_str(), 0600) == 0; },
     "a FIFO stands there"},
    {"a directory",
     [](const std::string& at, const std::string&) { return ::mkdir(at.c_str(), 0700) == 0; },
     "a directory stands there"},
    {"a socket", [](const std::string& at, const std::string&) { return make_socket_file(at); },
     "a socket stands there"},
    {"a character device of its own (like /dev/null)",
     [](const std::string& at, const std::string&) {
         return ::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
     },
     "a character device stands there"},
};

// The ways the system layer writes a file, each writing "new\n" at `path`.
struct writer {
    const char* what;
    std::function<bool(const std::string& path, std::string* error)> write;
    bool writes;  // false: only tries (check_output)
};

const writer writers[] = {
    {"write_file_whole",
     [](const std::string& path, std::string* error) {
         return sim::sys::write_file_whole(path, "new\n", error);
     },
     true},
    {"create_output",
     [](const std::string& path, std::string* error) {
         const int fd = sim::sys::create_output(path, error);
         if (fd < 0) {
             return false;
         }
         const bool ok = ::write(fd, "new\n", 4) == 4;
         return ::close(fd) == 0 && ok;
     },
     true},
    {"check_output",
     [](const std::string& path, std::string* error) {
         return sim::sys::check_output(path, error);
     },
     false},
};

// Every writer against everything that may stand at its path, in `dir`.
// What went wrong, one line each (empty: all held).
std::string try_every_case(const std::string& dir) {
    std::string wrong;
    int n = 0;
    for (const standing& s : standings) {
        for (const writer& w : writers) {
            const std::string at = dir + "/" + std::to_string(++n);
            fs::create_directory(at);
            const std::string path = at + "/out";
            const std::string victim = at + "/victim";
            std::ofstream(victim) << "victim\n";
            if (!s.make(path, victim)) {
                continue;  // this user cannot make it
            }
            const std::string label = std::string(w.what) + ", " + s.what + ": ";
            const unsigned type_before = type_of(path);
            const std::vector<std::string> names_before = names_in(at);
            const std::string before = type_before == S_IFREG ? read_all(path) : "";
            std::string error;
            const bool written = w.write(path, &error);
            if (s.refused != nullptr) {
                if (written || !contains(error, path + ": " + s.refused)) {
                    wrong += label + "not refused as expected: " + error + "\n";
                }
                if (type_of(path) != type_before) {
                    wrong += label + "what stood there was changed\n";
                }
            } else if (!written) {
                wrong += label + "refused: " + error + "\n";
            } else if (w.writes && (type_of(path) != S_IFREG || read_all(path) != "new\n")) {
                wrong += label + "not written\n";
            } else if (!w.writes && read_all(path) != before) {
                wrong += label + "changed by a try\n";
            }
            std::vector<std::string> names_after = names_in(at);
            std::vector<std::string> expected = names_before;
            if (w.writes && written && type_before == 0) {
                expected.push_back("out");
                std::sort(expected.begin(), expected.end());
            }
            if (names_after != expected) {
                wrong += label + "left files behind\n";
            }
            if (read_all(victim) != "victim\n" || fs::exists(victim + "-new")) {
                wrong += label + "written through a symbolic link\n";
            }
        }
    }
    return wrong;
}

// Runs try_every_case in a child of its own (a FIFO that blocked an open
// would end it by the time limit, not hang the tests), as `uid` when it is
// not this process's own.
test_support::forked_result try_as(uid_t uid, const std::string& dir) {
    return test_support::run_forked(
        [&](int report) {
            if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
                test_support::write_report(report, "cannot become uid " + std::to_string(uid));
                return 1;
            }
            try {
                test_support::write_report(report, try_every_case(dir));
            } catch (const std::exception& e) {
                test_support::write_report(report, e.what());
                return 1;
            }
            return 0;
        },
        30s);
}

TEST(SimOutputFiles, OnlyARegularFileOrNothingIsWrittenOverAndNothingThroughALink) {
    test_support::temp_dir root("dravix-out");
    ASSERT_FALSE(root.path.empty());
    ASSERT_TRUE(fs::create_directory(root.file("self")));
    const auto as_self = try_as(::geteuid(), root.file("self"));
    ASSERT_FALSE(as_self.timed_out) << "an open waited: " << as_self.report;
    EXPECT_EQ(as_self.exit_status, 0);
    EXPECT_EQ(as_self.report, "");
    if (::geteuid() != 0) {
        GTEST_SKIP() << "not root: the run as an ordinary user was the one above";
    }
    const std::string user_dir = root.file("user");
    ASSERT_EQ(::mkdir(user_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(user_dir.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(root.path.c_str(), 0711), 0);  // nobody passes through to user/
    const auto as_user = try_as(nobody, user_dir);
    ASSERT_FALSE(as_user.timed_out) << "an open waited: " << as_user.report;
    EXPECT_EQ(as_user.exit_status, 0) << as_user.report;
    EXPECT_EQ(as_user.report, "");
}

// dravix-sim with `args`, its standard error joined to its standard output.
test_support::process_result run_sim(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", DRAVIX_SIM_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::process_options o;
    o.timeout = 30000ms;
    return test_support::run_process(argv, o);
}

// Each of dravix-sim's outputs refuses what should not be written over, at
// once, with status 2 and the path named, before the card serves; and
// writes past links planted beside it without following them.
TEST(SimOutputPaths, TheEmulatorsOutputsRefuseWhatTheyMustNotWriteOver) {
    struct path_case {
        const char* what;
        std::vector<std::string> args;  // after --dir and --script; "@" is the case's directory
        std::function<bool(const std::string& dir, const std::string& victim)> plant;
        const char* says;  // part of the output; nullptr: it serves and passes
    };
    auto fifo_at = [](const char* name) {
        return [name](const std::string& dir, const std::string&) {
            fs::create_directories(fs::path(dir + "/" + name).parent_path());
            return ::mkfifo((dir + "/" + name).c_str(), 0600) == 0;
        };
    };
    auto link_at = [](const char* name) {
        return [name](const std::string& dir, const std::string& victim) {
            fs::create_directories(fs::path(dir + "/" + name).parent_path());
            return ::symlink(victim.c_str(), (dir + "/" + name).c_str()) == 0;
        };
    };
    const path_case cases[] = {
        {"--plot at a FIFO",
         {"--plot", "@/out.svg"},
         fifo_at("out.svg"),
         "cannot draw the picture: @/out.svg: a FIFO stands there"},
        {"--plot at a link",
         {"--plot", "@/out.svg"},
         link_at("out.svg"),
         "cannot draw the picture: @/out.svg: a symbolic link stands there"},
        {"--plot at a device of its own",
         {"--plot", "@/null"},
         [](const std::string& dir, const std::string&) {
             return ::mknod((dir + "/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
         },
         "cannot draw the picture: @/null: a character device stands there"},
        {"--plot past a planted out.svg.tmp",
         {"--plot", "@/out.svg"},
         link_at("out.svg.tmp"),
         nullptr},
        {"--record with a FIFO for a recording",
         {"--record", "@/rec"},
         fifo_at("rec/IF0-hears.wav"),
         "@/rec/IF0-hears.wav: a FIFO stands there"},
        {"--record with a link for a recording",
         {"--record", "@/rec"},
         link_at("rec/IF0-says.wav"),
         "@/rec/IF0-says.wav: a symbolic link stands there"},
        {"--record into a link to a directory",
         {"--record", "@/rec"},
         [](const std::string& dir, const std::string&) {
             fs::create_directory(dir + "/real");
             return ::symlink((dir + "/real").c_str(), (dir + "/rec").c_str()) == 0;
         },
         "@/rec: a symbolic link"},
        {"--record into a directory others may write",
         {"--record", "@/rec"},
         [](const std::string& dir, const std::string&) {
             return ::mkdir((dir + "/rec").c_str(), 0700) == 0 &&
                    ::chmod((dir + "/rec").c_str(), 01777) == 0;
         },
         "@/rec: writable by others (mode 1777)"},
        {"--tcp-port-file at a FIFO",
         {"--tcp", "0", "--tcp-port-file", "@/port"},
         fifo_at("port"),
         "@/port: a FIFO stands there"},
        {"--tcp-port-file at a link",
         {"--tcp", "0", "--tcp-port-file", "@/port"},
         link_at("port"),
         "@/port: a symbolic link stands there"},
    };
    test_support::temp_dir root("dravix-outs");
    ASSERT_FALSE(root.path.empty());
    const std::string script = root.file("s.dvs");
    std::ofstream(script) << "lift IF0\nexpect hook IF0 off\n";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = root.file(std::to_string(++n));
        fs::create_directory(dir);
        const std::string victim = dir + "/victim";
        std::ofstream(victim) << "victim\n";
        if (!c.plant(dir, victim)) {
            continue;  // a device node without the privilege to make one
        }
        auto at = [&](std::string t) {
            for (std::size_t i; (i = t.find('@')) != std::string::npos;) {
                t.replace(i, 1, dir);
            }
            return t;
        };
        std::vector<std::string> args = {"--dir", dir + "/dev", "--script", script};
        for (const std::string& a : c.args) {
            args.push_back(at(a));
        }
        const auto r = run_sim(args);
        ASSERT_FALSE(r.timed_out) << "held up: " << r.output;
        if (c.says == nullptr) {
            EXPECT_EQ(r.exit_status, 0) << r.output;
        } else {
            EXPECT_EQ(r.exit_status, 2) << r.output;
            EXPECT_TRUE(contains(r.output, at(c.says))) << r.output;
            EXPECT_FALSE(contains(r.output, "PASS")) << r.output;
        }
        EXPECT_TRUE(read_all(victim) == "victim\n") << "written through a link";
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            EXPECT_FALSE(contains(e.path().filename().string(), ".part")) << e.path();
        }
    }
}

// A recording directory that dravix-sim makes is made 0700, as the device
// directory is.
TEST(SimOutputPaths, ARecordingDirectoryIsMadePrivate) {
    test_support::temp_dir root("dravix-outs");
    ASSERT_FALSE(root.path.empty());
    const std::string script = root.file("s.dvs");
    std::ofstream(script) << "lift IF0\nexpect hook IF0 off\n";
    const auto r =
        run_sim({"--dir", root.file("dev"), "--script", script, "--record", root.file("rec/a")});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    for (const char* dir : {"rec", "rec/a"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(root.file(dir).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    }
    EXPECT_TRUE(fs::is_regular_file(root.file("rec/a/IF3-says.wav")));
}

}  // namespace
