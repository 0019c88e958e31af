/*
 * Drives console_log and compares the captured console text with what is expected: the prefix or
 * silence of a level, formatting, the cut at 499 characters, and output while print_mutex is held
 * or contended. The named locks are created once, before the first line is logged. capture.take()
 * returns the text so far and forgets it, so a comparison sees just the output since the previous
 * one.
 */
#include "base/console_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/app.h"
#include "support/console_capture.h"

namespace {

class ConsoleLog : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(create_named_locks()); }
    test_support::console_capture capture;
};

struct level_case {
    int level;
    const char* message;
    const char* expected;
};

TEST_F(ConsoleLog, EachLevelDecoratesOrDiscards) {
    // Level 2 adds "Error:", level 4 adds "main::", 0 and 3 print nothing, and the other levels
    // tried here print the message as it is. A message that already begins with "Error:" still
    // gets the prefix, hence the doubled word in the last two rows.
    const level_case cases[] = {
        {1, "plain\n", "plain\n"},
        {2, "Failed to create Rx thread!!\n", "Error:Failed to create Rx thread!!\n"},
        {3, "velkor_interface()\n", ""},
        {4, "init::\n", "main::init::\n"},
        {0, "never\n", ""},
        {7, "other level\n", "other level\n"},
        {-1, "negative level\n", "negative level\n"},
        {2, "Error: command READ_CONFIGURATION failed!\n",
         "Error:Error: command READ_CONFIGURATION failed!\n"},
        {2, "Error: Command WAN_GET_PROTOCOL failed! return code: 0x5",
         "Error:Error: Command WAN_GET_PROTOCOL failed! return code: 0x5"},
    };
    for (const auto& c : cases) {
        capture.take();
        console_log(c.level, "%s", c.message);
        EXPECT_EQ(capture.take(), c.expected) << "level " << c.level;
    }
}

TEST_F(ConsoleLog, FormatsTheConversionsTheProgramUses) {
    console_log(1, "%s|%d|%u|%c|%X|%08X|%lu|%1d\n", "x", -3, 7u, '3', 0xAAu, 0x5u, 12ul, 1);
    EXPECT_EQ(capture.take(), "x|-3|7|3|AA|00000005|12|1\n");
}

TEST_F(ConsoleLog, PercentInAnArgumentIsWrittenLiterally) {
    // The name is an argument, not the format, so its %s%d%n must come out as text; formatting the
    // finished line a second time would break this.
    console_log(1, "Using Device Name: %s\n", "\\\\.\\CARD%s%d%n");
    EXPECT_EQ(capture.take(), "Using Device Name: \\\\.\\CARD%s%d%n\n");
}

TEST_F(ConsoleLog, LongLinesAreCutTo499CharactersPrefixIncluded) {
    std::string long_message(600, 'x');
    console_log(2, "%s", long_message.c_str());
    std::string out = capture.take();
    // The prefix takes 6 of the 499 characters, which leaves 493 of the 600.
    ASSERT_EQ(out.size(), 499u);
    EXPECT_EQ(out.substr(0, 6), "Error:");
    EXPECT_EQ(out.substr(6), std::string(493, 'x'));

    console_log(1, "%s", long_message.c_str());
    EXPECT_EQ(capture.take(), std::string(499, 'x'));

    std::string exact(499, 'y');
    console_log(1, "%s", exact.c_str());
    EXPECT_EQ(capture.take(), exact);
}

TEST_F(ConsoleLog, WritesEvenWhenThePrintLockIsHeldElsewhere) {
    // This thread keeps the lock until the other has ended, so the other's wait cannot succeed.
    if (!print_mutex.lock_for(lock_wait_ms)) {
        FAIL() << "print_mutex not obtained";
    }
    std::thread other([] { console_log(1, "late\n"); });
    other.join();  // gave up waiting after 1000 ms and wrote anyway
    print_mutex.unlock();
    EXPECT_EQ(capture.take(), "late\n");
    // The line above must not have released the lock it never obtained.
    if (!print_mutex.lock_for(lock_wait_ms)) {
        FAIL() << "print_mutex was released by a thread that never obtained it";
    }
    print_mutex.unlock();
}

TEST_F(ConsoleLog, LinesFromManyThreadsNeverMix) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                console_log(1, "thread %d line %03d %s\n", t, i, std::string(40, '.').c_str());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::string out = capture.take();
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < out.size();) {
        std::size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = out.substr(pos, end - pos);
        // Thread numbers have one digit and %03d pads the line number, so an intact line has 18 +
        // 40 = 58 characters; text mixed in from another thread would change that.
        EXPECT_EQ(line.size(), std::string("thread 0 line 000 ").size() + 40) << line;
        ++lines;
        pos = end + 1;
    }
    EXPECT_EQ(lines, 800u);
}

}  // namespace
