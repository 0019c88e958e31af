// The scenario writer against the parser: a line read and written again is
// the same line, in the writer's canonical form, for every statement it
// writes and for every step of the example scripts.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/scenario/scenario.h"
#include "sim/scenario/writer.h"

namespace {

namespace fs = std::filesystem;

// Both tests push text through rewritten(), which parses a single line and has to_text render the
// resulting statement. A line that yields no statement comes back as "(refused: ...)" with the
// parser's message, so a comparison fails with the reason visible instead of reading an empty
// result. One test compares against fixed tables; the other takes lines from scripts on disk,
// writes each statement once and passes that text through rewritten() again.
std::string rewritten(const std::string& line) {
    std::string error;
    const auto s = sim::scenario::parse_line(line, 1, &error);
    if (!s) {
        return "(refused: " + error + ")";
    }
    return sim::scenario::to_text(s->what);
}

// Each canonical line comes back as written; each other form, as the
// canonical one.
TEST(ScenarioWriter, EveryStatementComesBackAsTheParserReadIt) {
    // Each entry is both the input and the expected output, so it has to match the writer's
    // spelling exactly. Durations show this: 2000 ms is "2s", while 1500 ms, not a whole number of
    // seconds, stays "1500ms", and zero is "0ms".
    const char* canonical[] = {
        "lift IF0",
        "replace IF1",
        "dial IF0 3",
        "dial IF1 \"#\"",
        "dial IF0 \"12*#AD\"",
        "ring IF2",
        "abandon IF3",
        "hangup IF2",
        "talk IF2 on",
        "talk IF3 off",
        "far-dial IF2 \"9#\"",
        "wait 1500ms",
        "wait 2s",
        "wait 0ms",
        "inject IF0 event hook off-hook",
        "inject IF0 event dtmf '5'",
        "inject IF2 event ring stop",
        "inject IF2 event ring-trip present",
        "inject IF1 event 200 0",
        "inject IF1 event dtmf '#' channel 7 dtmf-port 2 dtmf-type 2",
        "inject IF0 record 5",
        "inject IF0 record 0 at 21 01ff at 8208 7f",
        "flood IF1 4096 event hook on-hook",
        "voice IF0 pause",
        "voice IF0 resume",
        "fault IF0 command 9 rc 127 times 1",
        "fault any command 10 op 4 action 1 fail",
        "fault IF1 command 9 tdm 30 drop times 3",
        "fault IF2 receive fail times 1",
        "fault IF3 transmit drop",
        "clear-faults",
        "device IF1 absent",
        "device IF2 refusing",
        "drop-all",
        "drop-all gone",
        "alarms IF2 4294967295",
        "say \"a marker, with blanks\"",
        "show",
        "expect tone IF0 dial within 5s",
        "expect ringing IF1 no within 3s",
        "expect hook IF0 off within 5s",
        "expect line IF2 disconnected within 10s",
        "expect events IF0 hook,dtmf,ring-trip within 5s",
        "expect events IF2 none within 5s",
        "expect connections IF3 0 within 30s",
        "expect command IF1 tdm 30 anywhere within 30s",
        "expect command IF0 tone start ringback within 10s",
        "expect command IF2 ring stop within 10s",
        "expect command IF0 mgmt 96 within 10s",
        "expect command IF2 onhook within 10s",
        "expect no command IF3 mgmt 9 for 1ms",
        "expect voice IF0 -> IF1 count 5 within 10s",
        "expect no voice IF1 -> IF0 for 1s",
        "expect hears IF1 tone congestion within 5s",
        "expect hears IF0 silence for 1s within 5s",
        "expect hears IF2 voice-from IF0 lossless within 20s",
        "expect hears IF1 voice-from IF0 intact delay below 150ms within 5s",
    };
    for (const char* line : canonical) {
        EXPECT_EQ(rewritten(line), line);
    }
    // Input first, expected text second. Clauses the input leaves out are written with their
    // defaults: a bare "expect voice" gains "count 20 within 5s". The reverse also happens,
    // "always" being dropped from a fault.
    const std::pair<const char*, const char*> other_forms[] = {
        {"  LIFT if0   # a comment", "lift IF0"},
        {"hang-up IF0", "hangup IF0"},
        {"wait 1000ms", "wait 1s"},
        {"inject IF0 event 3 1", "inject IF0 event hook off-hook"},
        {"fault IF0 command 9 rc 127 always", "fault IF0 command 9 rc 127"},
        {"alarms IF0 0x10", "alarms IF0 16"},
        {"expect tone IF0 ring-back", "expect tone IF0 ringback within 5s"},
        {"expect ringing IF1", "expect ringing IF1 yes within 5s"},
        {"expect command IF0 off-hook", "expect command IF0 offhook within 5s"},
        {"expect voice IF0 -> IF1", "expect voice IF0 -> IF1 count 20 within 5s"},
        {"expect hears IF0 silence", "expect hears IF0 silence for 1s within 5s"},
    };
    for (const auto& [line, written] : other_forms) {
        // The input is streamed because a failure would otherwise show only the two written forms.
        EXPECT_EQ(rewritten(line), written) << line;
    }
}

// Every step of every example script survives a round trip: written, read
// back and written again, it is the same line (speak aside: its samples do
// not name their file).
TEST(ScenarioWriter, TheExamplesStepsSurviveARoundTrip) {
    int steps = 0;
    for (const auto& entry : fs::directory_iterator(K716_EXAMPLES_DIR)) {
        if (entry.path().extension() != ".dvs") {
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        // The count advances on skipped lines too, since continue still runs ++n, so a failure
        // names the script's real line.
        for (int n = 1; std::getline(in, line); ++n) {
            std::string error;
            const auto s = sim::scenario::parse_line(line, n, &error);
            // The empty result is tested first, as s->what may be read only when there is a
            // statement.
            if (!s || std::holds_alternative<sim::scenario::speak>(s->what)) {
                continue;  // empty, a comment, a setting or a speak
            }
            // The script's own line is not the reference, since it may use another form: "wait
            // 1000ms" gives "wait 1s" here, and that must then come back unchanged.
            const std::string once = sim::scenario::to_text(s->what);
            EXPECT_EQ(rewritten(once), once) << entry.path().filename().string() << ":" << n;
            ++steps;
        }
    }
    // Without this the test would pass having compared nothing, for instance if the directory held
    // no .dvs files; at least 51 steps must have been checked.
    EXPECT_GT(steps, 50);
}

}  // namespace
