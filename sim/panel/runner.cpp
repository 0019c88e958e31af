/*
 * Statements handed in from other threads wait in a queue until one thread takes them in turn,
 * parses each, runs it against the card and passes the result back through the hub. The queue, the
 * running text, the stop flag and the recorded byte count are shared under mu_; the line count,
 * the cursors and the list of recordings belong to the loop's thread and need no lock. That thread
 * also measures the recordings between statements, waking once a second while one it started goes
 * on. Nothing runs before start(), and stop() drops what waits and joins the thread.
 */
#include "sim/panel/runner.h"

#include <cstdio>
#include <filesystem>

#include "sim/card/sys.h"
#include "sim/panel/messages.h"
#include "sim/scenario/front.h"

namespace sim::panel {

namespace {

// What a page may not type, and the panel's own word: the record switch.
const scenario::front_words& page_words() {
    static const scenario::front_words words{
        {{"quit", "the panel does not stop the emulator: stop dravix-sim where it runs"},
         {"speak",
          "speak reads a file of the emulator's machine, which a page does not name: talk with "
          "the microphone instead"}},
        {"record"},
        "record on|off"};
    return words;
}

// What the scenario language says of a statement, without the "line N: "
// it starts with: a page's statement is one of its own, not a line of a
// script (the timeline numbers them, as the runner counts them).
std::string without_line(const std::string& what) {
    std::size_t i = 5;
    if (what.rfind("line ", 0) != 0 || what.size() <= i ||
        !std::isdigit(static_cast<unsigned char>(what[i]))) {
        return what;
    }
    while (i < what.size() && std::isdigit(static_cast<unsigned char>(what[i]))) {
        ++i;
    }
    return what.compare(i, 2, ": ") == 0 ? what.substr(i + 2) : what;
}

}  // namespace

runner::runner(card& c, hub& h, print_fn print, std::string record_dir, record_limits limits)
    : card_(c),
      hub_(h),
      print_(std::move(print)),
      limits_(limits),
      record_base_(std::move(record_dir)) {
    // A directory given to dravix-sim is recorded into from the card's start.
    takes_ = record_base_.empty() ? 0 : 1;
}

// The loop uses this object's members, and a std::thread destroyed while joinable ends the
// process, so the join has to come first.
runner::~runner() {
    stop();
}

void runner::start() {
    thread_ = std::thread([this] { loop(); });
}

// May be called again: the second time the thread is no longer joinable and nothing is left to
// wait for.
void runner::stop() {
    {
        platform::mutex_lock lock(mu_);
        stopping_ = true;
        queue_.clear();
        // Ends a statement in progress, which the join below would otherwise wait out. The loop
        // clears cancel_ only after it has seen stopping_ false under the same lock, so this true
        // is not lost.
        cancel_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool runner::submit(int client, double id, std::string text, std::string* why) {
    {
        platform::mutex_lock lock(mu_);
        if (stopping_) {
            *why = "the emulator is stopping";
            return false;
        }
        // The statement being run has already left the queue and does not count here.
        if (queue_.size() >= max_queued_statements) {
            *why = "busy: " + std::to_string(queue_.size()) + " statements are waiting to run";
            return false;
        }
        queue_.push_back({client, id, std::move(text)});
    }
    cv_.notify_all();
    hub_.changed();
    return true;
}

// Does nothing between statements, when running_ is empty.
void runner::cancel() {
    platform::mutex_lock lock(mu_);
    if (!running_.empty()) {
        cancel_ = true;
    }
}

runner::status runner::now() const {
    platform::mutex_lock lock(mu_);
    return {running_, queue_.size(), recorded_bytes_, limits_.bytes};
}

void runner::loop() {
    for (;;) {
        job j;
        {
            // While no recording is watched the thread sleeps until it is notified. While one is,
            // a second without news breaks out with the queue still empty, so that the space is
            // measured below.
            platform::mutex_lock lock(mu_);
            while (!stopping_ && queue_.empty()) {
                if (!watching_) {
                    cv_.wait(mu_);
                } else if (cv_.wait_for(mu_, std::chrono::seconds(1)) == std::cv_status::timeout) {
                    break;
                }
            }
            if (stopping_) {
                return;
            }
        }
        // Called without mu_, which watch_space() takes itself; submit() and now() are not held up
        // while it walks the directories.
        if (watching_) {
            watch_space();
        }
        {
            platform::mutex_lock lock(mu_);
            // The lock was released for the measuring, so stopping_ may have changed since. The
            // queue may still be empty too, after a mere timeout.
            if (stopping_) {
                return;
            }
            if (queue_.empty()) {
                continue;
            }
            j = std::move(queue_.front());
            queue_.pop_front();
            // An empty running_ means that nothing runs, so an empty statement is shown as one
            // space; cancel() then still reaches it.
            running_ = j.text.empty() ? " " : j.text;
            // Cleared in the same locked step that sets running_: a cancel meant for the statement
            // before does not hit this one, and one that comes later is kept.
            cancel_ = false;
        }
        hub_.changed();
        // Run without mu_, so that pages can queue, cancel and ask for the status meanwhile.
        perform(j);
        {
            platform::mutex_lock lock(mu_);
            running_.clear();
        }
        hub_.changed();
    }
}

void runner::reply(const job& j, bool ok, const std::string& text) {
    hub_.reply(j.client, result_message(j.id, ok, text));
    if (!ok) {
        print_("panel: client " + std::to_string(j.client) + ": " + printable(j.text) + ": " +
               printable(text));
    }
}

void runner::perform(const job& j) {
    using kind = scenario::typed_line::kind;
    const scenario::typed_line t = scenario::read_typed(j.text, line_ + 1, page_words());
    if (t.parsed()) {
        ++line_;
    }
    switch (t.is) {
        case kind::quit:  // refused on a page: never told here
        case kind::refused:
            reply(j, false, t.text);
            return;
        case kind::help:
            reply(j, true, t.text);
            return;
        case kind::own: {
            if (t.rest != "on" && t.rest != "off") {
                reply(j, false,
                      "record on|off: the panel records where dravix-sim was told to (--record), "
                      "or into a fresh directory of its own");
                return;
            }
            // record() returns an empty string for success, so the same string gives both the
            // outcome and the text of the reply.
            const std::string why = record(t.rest == "on");
            reply(j, why.empty(), why);
            hub_.changed();
            return;
        }
        case kind::nothing:
            reply(j, t.text.empty(), without_line(t.text));  // a blank or comment line is no error
            return;
        case kind::statement:
            break;
    }
    const auto out = [this](const std::string& line) {
        print_(line);
        hub_.log_line(log_item::kind::timeline, line);
    };
    // cancel_ goes by address so that a cancel made during the run can be seen; the one cursors_
    // serves every statement, so what one leaves there is found by the next.
    const scenario::result res = scenario::run({*t.st}, card_, out, &cancel_, &cursors_);
    reply(j, res.passed, res.passed ? "" : "not so: " + without_line(res.failure));
}

namespace {

// The bytes of the regular files in `dir` (not below it, and no link
// followed): a recording's WAV files.
std::uint64_t bytes_in(const std::string& dir) {
    // ec belongs to the walk and ends it, leaving the sum so far (0 for a directory that cannot be
    // opened); e belongs to one file and only leaves that file out.
    std::uint64_t total = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (it->symlink_status(e).type() == std::filesystem::file_type::regular) {
            const auto n = it->file_size(e);
            total += e ? 0 : n;
        }
    }
    return total;
}

std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    return text;
}

}  // namespace

// Sums all the directories the switch recorded into, as the limit is for them together. The check
// follows the writing, so the total can pass the limit by what is recorded between two
// measurements.
void runner::watch_space() {
    std::uint64_t bytes = 0;
    for (const std::string& d : takes_made_) {
        bytes += bytes_in(d);
    }
    bool told = false;
    {
        platform::mutex_lock lock(mu_);
        told = bytes != recorded_bytes_;
        recorded_bytes_ = bytes;
    }
    // record(false) clears watching_ before it calls here, so a recording just ended is measured
    // but not reported as stopped by the limit.
    if (watching_ && bytes >= limits_.bytes) {
        card_.record("");
        watching_ = false;
        const std::string line = "panel: recording stopped: the panel's recordings hold " +
                                 mib(bytes) + ", the most it records is " + mib(limits_.bytes);
        print_(line);
        hub_.log_line(log_item::kind::panel, line);
        told = true;
    }
    if (told) {
        hub_.changed();
    }
}

std::string runner::record(bool on) {
    const std::string now = card_.recording_dir();
    if (!on) {
        if (now.empty()) {
            return "not recording";
        }
        card_.record("");
        print_("panel: recording in " + printable(now) + " ends");
        // watching_ is false for a recording the switch did not start, which is not measured. For
        // its own, a last measurement counts what was written since the previous one.
        if (watching_) {
            watching_ = false;
            watch_space();
        }
        return "";
    }
    if (!now.empty()) {
        return "already recording into " + printable(now);
    }
    if (takes_made_.size() >= limits_.takes) {
        return "the panel has made " + std::to_string(limits_.takes) +
               " recordings, the most it makes: record from dravix-sim (--record) for more";
    }
    {
        platform::mutex_lock lock(mu_);
        if (recorded_bytes_ >= limits_.bytes) {
            return "the panel's recordings hold " + mib(recorded_bytes_) +
                   ", the most it records is " + mib(limits_.bytes);
        }
    }
    std::string dir;
    if (record_base_.empty()) {
        record_base_ = sys::make_temp_dir();
        if (record_base_.empty()) {
            return "cannot make a directory for the recordings";
        }
        dir = record_base_;
        // The temporary directory itself is the first recording, so the next goes to take-2. With
        // a directory given, takes_ starts at 1 and the switch's first is take-2 as well.
        takes_ = 1;
    } else {
        // Each recording after the first in a directory of its own, made
        // fresh: one recording never overwrites another.
        for (;;) {
            dir = record_base_ + "/take-" + std::to_string(++takes_);
            std::string why;
            const sys::fresh_dir made = sys::make_fresh_dir(dir, &why);
            if (made == sys::fresh_dir::made) {
                break;
            }
            // Any result but made or failed moves on to the next number.
            if (made == sys::fresh_dir::failed) {
                return "cannot make " + printable(why);
            }
            if (takes_ >= 10000) {
                return "too many recordings in " + printable(record_base_);
            }
        }
    }
    std::string why;
    // When the card refuses, the directory is not added to takes_made_ and does not count towards
    // the limit, but its number stays used.
    if (!card_.record(dir, &why)) {
        return "cannot record: " + why;
    }
    print_("panel: recording every port into " + printable(dir));
    takes_made_.push_back(dir);
    watching_ = true;
    return "";
}

}  // namespace sim::panel
