// The emulated card's front panel, live in a browser (docs/emulator.md, "The
// front panel"): `dravix-sim --panel [ADDRESS:]PORT` serves a page that shows
// every port as it happens, plays what a chosen port hears, takes the
// microphone as what a port says, and acts on the equipment through the
// scenario language. The panel is a client of the card's facade (card.h)
// like the scenario runner: it listens to the card and acts through it.
//
// Its threads: the server's (all networking, server.h), the runner's (the
// statements, runner.h) and, with a console to show, the console reader's.
// The card's listeners only copy into the hub (hub.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sim/card/card.h"
#include "sim/panel/runner.h"
#include "sim/panel/server.h"

namespace sim::panel {

struct panel_config {
    listen_address where;  // parse_listen_address()
    // A FIFO whose lines are the switch's console (k716's output), shown on
    // the page; empty: none. Opened by start() (sys::open_fifo_for_reading).
    std::string console_path;
    // Where the record switch records: dravix-sim's --record directory;
    // empty: a fresh directory of its own, made at the first switch.
    std::string record_dir;
    // What the record switch may make (runner.h); tests make them small.
    record_limits record;
    // One line of the emulator's output (the URL, warnings, refusals).
    std::function<void(const std::string&)> print;
};

class panel {
  public:
    panel(card& c, panel_config cfg);
    ~panel();  // stop()
    panel(const panel&) = delete;
    panel& operator=(const panel&) = delete;

    // Makes the token, binds the address, opens the console's FIFO and
    // starts serving; prints the URL (and a warning for an address other
    // machines reach). False (why in *error) when any of that fails.
    bool start(std::string* error);
    // Stops listening to the card, closes every page, ends the threads.
    void stop();

    // The page's URL, with its token (after start).
    std::string url() const;

    struct impl;

  private:
    std::unique_ptr<impl> impl_;
};

}  // namespace sim::panel
