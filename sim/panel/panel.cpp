#include "sim/panel/panel.h"

#include <thread>

#include "sim/card/sys.h"
#include "sim/panel/guard.h"
#include "sim/panel/hub.h"
#include "sim/panel/runner.h"

namespace sim::panel {

namespace {

// The card's log lines and console lines waiting for the server thread at
// most; frames (half a second).
constexpr std::size_t hub_lines = 2000;
constexpr std::size_t hub_frames = 25;
// A console line longer than this is cut (k716's lines are short).
constexpr std::size_t max_console_line = 1000;

// A console line as the page shows it: a tab as the spaces to the next
// stop of 8 (k716 lines up its tables with them), then printable ASCII as it
// is (k716's device names keep their backslashes), any other byte as \xNN.
std::string shown(const std::string& line) {
    std::string expanded;
    for (const char c : line) {
        if (c == '\t') {
            expanded.append(8 - expanded.size() % 8, ' ');
        } else {
            expanded += c;
        }
    }
    return printable(expanded, backslashes::kept);
}

}  // namespace

struct panel::impl {
    impl(card& c, panel_config config)
        : card_ref(c),
          cfg(std::move(config)),
          news(hub_lines, hub_frames),
          statements(c, news, cfg.print, cfg.record_dir, cfg.record) {}

    void read_console();

    card& card_ref;
    const panel_config cfg;
    hub news;
    runner statements;
    std::unique_ptr<server> web;  // made by start()
    std::string url;              // written by start() before the threads run
    int listener = 0;             // the card's log and change listener (0: none)
    int console_fd = -1;          // the console's FIFO, read by console_thread
    int wake[2] = {-1, -1};       // wakes console_thread at stop
    std::thread console_thread;
};

panel::panel(card& c, panel_config cfg) : impl_(std::make_unique<impl>(c, std::move(cfg))) {}

panel::~panel() {
    stop();
}

bool panel::start(std::string* error) {
    impl& m = *impl_;
    const std::optional<std::string> token = make_token();
    if (!token) {
        *error = "no random token: the system's random source failed";
        return false;
    }
    if (!m.cfg.console_path.empty()) {
        m.console_fd = sys::open_fifo_for_reading(m.cfg.console_path, error);
        if (m.console_fd < 0) {
            *error = "--panel-console " + *error;
            return false;
        }
        if (!sys::make_pipe(m.wake)) {
            sys::close_fd(m.console_fd);
            m.console_fd = -1;
            *error = "no pipe for the console reader";
            return false;
        }
    }
    server_config sc;
    sc.where = m.cfg.where;
    sc.token = *token;
    sc.console = m.console_fd >= 0;
    m.web = std::make_unique<server>(m.card_ref, m.news, m.statements, sc, m.cfg.print);
    if (!m.web->start(error)) {
        *error = "--panel " + *error;
        stop();
        return false;
    }
    m.url =
        "http://" + m.cfg.where.address + ":" + std::to_string(m.web->port()) + "/" + *token + "/";
    card::listener l;
    hub* h = &m.news;
    l.log = [h](const std::string& line) { h->log_line(log_item::kind::card, line); };
    l.event = [h](const card_event& e) { h->event(e); };
    l.changed = [h] { h->changed(); };
    m.listener = m.card_ref.listen(std::move(l));
    m.statements.start();
    if (m.console_fd >= 0) {
        m.console_thread = std::thread([&m] { m.read_console(); });
    }
    if (!m.cfg.where.loopback) {
        m.cfg.print("dravix-sim: WARNING: the panel listens on " + m.cfg.where.address +
                    ", which other machines reach: whoever has its URL controls the card, and "
                    "nothing on the way is encrypted");
    }
    m.cfg.print("dravix-sim: panel at " + m.url);
    return true;
}

void panel::stop() {
    impl& m = *impl_;
    if (m.listener != 0) {
        m.card_ref.unlisten(m.listener);
        m.listener = 0;
    }
    if (m.web) {
        m.web->stop();  // also the frame listener
    }
    m.statements.stop();
    if (m.console_thread.joinable()) {
        sys::poke(m.wake[1]);
        m.console_thread.join();
    }
    for (int* fd : {&m.console_fd, &m.wake[0], &m.wake[1]}) {
        if (*fd >= 0) {
            sys::close_fd(*fd);
            *fd = -1;
        }
    }
}

std::string panel::url() const {
    return impl_->url;
}

// The switch's console, line by line from the FIFO, until stop. While no
// writer holds the FIFO open (before the switch starts, after it ends) a
// read says so at once: the reader then waits a little before trying again.
void panel::impl::read_console() {
    std::string line;
    bool cut = false;
    for (;;) {
        const int fds[2] = {wake[0], console_fd};
        const int ready = sys::wait_readable(fds, 2, 1000);
        if (ready == 0) {
            return;  // stop
        }
        char buf[4096];
        const long n = sys::read_fd(console_fd, buf, sizeof(buf));
        if (n == 0 || n == -1) {
            // No writer: wait for one without spinning.
            if (sys::wait_readable(fds, 1, 200) == 0) {
                return;
            }
            continue;
        }
        for (long i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                news.console_line(shown(line));
                line.clear();
                cut = false;
            } else if (line.size() < max_console_line) {
                line += c;
            } else if (!cut) {
                line += "...";
                cut = true;
            }
        }
    }
}

}  // namespace sim::panel
