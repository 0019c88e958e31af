#include "explore/switch_host.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/console_log.h"
#include "app/lifecycle.h"
#include "support/console_capture.h"
#include "support/running_switch.h"
#include "switch/event_dispatch.h"

namespace explore {

namespace {

using namespace std::chrono_literals;

using test_support::count_of;

sim::card_config card_settings() {
    sim::card_config c;
    c.ring_on_ms = 3600 * 1000;
    c.ring_off_ms = 3600 * 1000;
    c.dtmf_on_ms = 5;
    c.dtmf_off_ms = 5;
    c.voice_interval_ms = 5;  // voice crossing shows sooner
    // The explorer reads the transmit log after every action: no record bytes.
    c.transmit_bytes_limit = 0;
    c.transmit_log_limit = 5000;
    if (std::getenv("K716_EXPLORE_CARD_LOG") != nullptr) {
        c.log = [](const std::string& line) { std::fprintf(stderr, "card: %s\n", line.c_str()); };
    }
    return c;
}

std::string device(int port) {
    return "\\\\.\\DRAVIX1_IF" + std::to_string(port);
}

}  // namespace

// Used only on the explorer's thread.
struct switch_host::impl {
    test_support::console_capture capture;
    bool running = false;
    std::uint64_t started_after = 0;  // card-wide command order when the switch ran
    mutable std::string output;       // console output since start
    void pull() const { output += const_cast<test_support::console_capture&>(capture).take(); }
};

switch_host::switch_host(std::uint32_t pause_ms) : m_(std::make_unique<impl>()) {
    test_support::running_switch::options o;
    o.card = card_settings();
    // At least a millisecond: the receive thread of an off-hook line whose far
    // end hung up pauses after every line-disconnected record, and without
    // that pause it takes the line's handle straight back for its next
    // receive, so that the bridge's transmits toward the line never get in.
    o.command_pause_ms = std::max<std::uint32_t>(pause_ms, 1);
    sw_ = std::make_unique<test_support::running_switch>(o);
}

switch_host::~switch_host() {
    if (m_->running) {
        std::string why;
        stop(30s, &why);
    }
}

sim::card& switch_host::card() {
    return sw_->card();
}

bool switch_host::start(std::string* why) {
    m_->capture.take();
    m_->output.clear();
    if (!sw_->start(why)) {
        return false;
    }
    m_->running = true;
    m_->started_after = sw_->started_after();
    return true;
}

bool switch_host::stop(std::chrono::milliseconds limit, std::string* why) {
    if (!m_->running) {
        return true;
    }
    m_->running = false;
    auto done = std::async(std::launch::async, [this] { sw_->stop(); });
    if (done.wait_for(limit) != std::future_status::ready) {
        *why = "'q' did not end within " + std::to_string(limit.count()) + " ms";
        std::fprintf(stderr, "k716-explore: %s; output so far:\n%s\n", why->c_str(),
                     output().c_str());
        std::fflush(stderr);
        std::_Exit(3);  // the switch's threads still use its globals
    }
    m_->pull();
    if (count_of(m_->output, ": RxThreadFunc() - end\n") != 4) {
        *why = "not every receive thread ended";
        return false;
    }
    if (outstanding_event_handlers() != 0) {
        *why = "event handlers outlived 'q'";
        return false;
    }
    if (fxs_ports[0] != nullptr || fxo_ports[0] != nullptr) {
        *why = "the ports were not destroyed";
        return false;
    }
    return true;
}

std::uint64_t switch_host::handled() const {
    return sw_->events_handled();
}

int switch_host::outstanding() const {
    return outstanding_event_handlers();
}

bool switch_host::wait_quiet(std::uint64_t events, std::chrono::milliseconds limit) const {
    return sw_->card().wait_until(
        [&] { return handled() >= events && outstanding_event_handlers() == 0; }, limit);
}

int switch_host::state() const {
    return switch_state.load();
}

bool switch_host::console_answers(std::chrono::milliseconds limit, std::string* why) {
    // What the console loop does for 's', on a thread of its own so that a
    // console lock that is never released shows as a missing answer.
    static std::atomic<int> asked{0};
    const int n = ++asked;
    std::string marker = "(explorer probe " + std::to_string(n) + ")";
    std::thread([marker] {
        int state = switch_state.load();
        console_log(1, "Current Switch State: %s (%d) %s\n", switch_state_name(state), state,
                    marker.c_str());
    }).detach();
    bool ok = sw_->card().wait_until(
        [&] {
            m_->pull();
            return m_->output.find(marker) != std::string::npos;
        },
        limit);
    if (!ok) {
        *why = "'s' did not answer within " + std::to_string(limit.count()) + " ms";
    }
    return ok;
}

std::vector<std::string> switch_host::commands(int port) const {
    std::vector<std::string> words;
    for (const auto& c : sw_->card().commands(port)) {
        if (c.order <= m_->started_after || (c.code != 9 && c.code != 10)) {
            continue;
        }
        std::string w;
        if (c.tdm_cmd) {
            w = *c.tdm_cmd == 34   ? "offhook"
                : *c.tdm_cmd == 35 ? "onhook"
                                   : "tdm" + std::to_string(*c.tdm_cmd);
        } else if (c.op && c.action) {
            std::string sign = *c.action == 1 ? "+" : "-";
            w = (*c.op == 3 ? std::string("ring") : sim::tone_word(c.tone.value_or(0))) + sign;
        } else {
            w = "mgmt" + std::to_string(c.code);
        }
        if (c.request_failed) {
            // A dropped connection shows as the last command on it.
            w += " fail";
        } else if (c.return_code != 0) {
            w += " rc";
        }
        words.push_back(w);
    }
    return words;
}

std::vector<switch_host::handled_event> switch_host::handled_events() const {
    m_->pull();
    std::vector<handled_event> out;
    std::istringstream in(m_->output);
    const std::string head = "main::TdmApiEventThreadFunc:: ifname: \\\\.\\DRAVIX1_IF";
    int port = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(head, 0) == 0 && line.size() > head.size()) {
            port = line[head.size()] - '0';
            continue;
        }
        if (port < 0 || line.rfind("main::", 0) != 0) {
            continue;
        }
        const std::string body = line.substr(6);
        auto hex_value = [&] {
            std::size_t at = body.rfind("(0x");
            return at == std::string::npos
                       ? -1
                       : static_cast<int>(std::strtol(body.c_str() + at + 3, nullptr, 16));
        };
        if (body.rfind("DTMF Event:", 0) == 0) {
            std::size_t at = body.find("Digit: ");
            out.push_back({port, 1, at == std::string::npos ? -1 : body[at + 7]});
        } else if (body.rfind("RXHOOK Event:", 0) == 0) {
            out.push_back({port, 3, hex_value()});
        } else if (body.rfind("RING TRIP Event:", 0) == 0) {
            out.push_back({port, 7, hex_value()});
        } else if (body.rfind("RING Event:", 0) == 0) {
            out.push_back({port, 6, hex_value()});
        } else {
            continue;
        }
        port = -1;
    }
    return out;
}

bool switch_host::receive_ended(int port) const {
    m_->pull();
    return m_->output.find("\n" + device(port) + ": RxThreadFunc() - end\n") != std::string::npos;
}

std::string switch_host::output() const {
    m_->pull();
    return m_->output;
}

}  // namespace explore
