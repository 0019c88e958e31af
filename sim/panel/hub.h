// The panel's inbox: what the card tells it (log lines, state changes,
// audio frames), the statements' timeline and results, and the switch's
// console lines wait here for the panel's server thread, which takes them
// all at once. Everything waiting is bounded: a frame or a line that finds
// the hub full pushes out the oldest and is counted, so a panel that falls
// behind never holds the card up or grows without limit.
//
// Threads: every member is thread-safe under one lock of its own, a leaf
// (nothing is called while it is held but `wake`, below). The card calls
// log_line, event, changed and frame with its own lock held or on its audio clock's
// thread: they copy and return.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "sim/audio/card_audio.h"
#include "sim/card/card.h"

namespace sim::panel {

// A line of the panel's log on the page: the card's own, or the timeline of
// the statements the panels ran.
struct log_item {
    enum class kind { card, timeline, panel } from = kind::card;
    std::string text;
};

struct news {
    std::deque<log_item> log;
    std::deque<card_event> events;  // commands served, digits heard
    std::deque<std::string> console;
    std::deque<std::pair<int, std::string>> replies;  // (client, message)
    std::deque<audio::frame_audio> frames;
    bool changed = false;
    std::size_t lines_lost = 0;   // log and console lines and events pushed out, unread
    std::size_t frames_lost = 0;  // frames pushed out, unread
};

class hub {
  public:
    hub(std::size_t line_limit, std::size_t frame_limit);

    // Called (without the hub's lock) when a frame arrives and the server
    // has not been woken since it last took the news; set before any frame
    // comes. It must return at once.
    void set_wake(std::function<void()> wake);

    void log_line(log_item::kind from, std::string text);
    void event(const card_event& e);
    void console_line(std::string text);
    void reply(int client, std::string message);
    void changed();
    void frame(const audio::frame_audio& f);

    news take();

  private:
    const std::size_t line_limit_, frame_limit_;
    std::function<void()> wake_;  // written before any frame comes (set_wake)
    platform::mutex mu_;
    news waiting_ GUARDED_BY(mu_);
    bool woken_ GUARDED_BY(mu_) = false;
};

}  // namespace sim::panel
