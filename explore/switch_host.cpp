#include "explore/switch_host.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "app/entry.h"
#include "app/lifecycle.h"
#include "base/app.h"
#include "base/console_log.h"
#include "support/console_capture.h"
#include "support/running_switch.h"
#include "switch/event_dispatch.h"

namespace explore {

namespace {

using namespace std::chrono_literals;

using test_support::count_of;

constexpr std::uint8_t tdm_code = 9, port_api_code = 10, handles_code = 11;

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
    std::size_t taken = 0;            // how much of it take_output() has returned
    std::uint32_t pause_ms = 1;       // the command pause while the switch runs
    void pull() const { output += const_cast<test_support::console_capture&>(capture).take(); }
};

switch_host::switch_host(std::uint32_t pause_ms) : m_(std::make_unique<impl>()) {
    test_support::running_switch::options o;
    o.card = card_settings();
    // At least a millisecond: the receive thread of an off-hook line whose far
    // end hung up pauses after every line-disconnected record, and without
    // that pause it takes the line's handle straight back for its next
    // receive, so that the bridge's transmits toward the line never get in.
    // The pause from the end of start() on: the start's enables take the
    // shortest.
    m_->pause_ms = std::max<std::uint32_t>(pause_ms, 1);
    o.command_pause_ms = 1;
    // 'q' soon after an action finds handlers still running more often.
    o.stop_wait_ms = 2;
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

std::string switch_host::device_dir() const {
    return sw_->card().dir();
}

bool switch_host::start(std::string* why) {
    if (!sw_->start(why)) {
        return false;
    }
    // Discovery's lines are not compared: the output starts with the switch
    // running.
    m_->capture.take();
    m_->output.clear();
    m_->taken = 0;
    m_->running = true;
    m_->started_after = sw_->started_after();
    sw_->set_command_pause(m_->pause_ms);
    return true;
}

bool switch_host::stop(std::chrono::milliseconds limit, std::string* why) {
    if (!m_->running) {
        return true;
    }
    m_->running = false;
    // The stop's own commands take the shortest pause, so that a handler of
    // a slow episode that still runs outlasts the stop and meets cleanup.
    sw_->set_command_pause(1);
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

std::string switch_host::press_s(std::chrono::milliseconds limit) {
    const std::string head = "Current Switch State: ";
    m_->pull();
    const std::size_t from = m_->output.size();
    std::thread([] { console_key('s'); }).detach();
    std::string line;
    sw_->card().wait_until(
        [&] {
            m_->pull();
            const std::size_t at = m_->output.find(head, from);
            const std::size_t end = at == std::string::npos ? at : m_->output.find('\n', at);
            if (end == std::string::npos) {
                return false;
            }
            line = m_->output.substr(at, end - at);
            return true;
        },
        limit);
    return line;
}

std::vector<std::pair<int, std::string>> switch_host::commands() const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& c : sw_->card().all_commands()) {
        if (c.order <= m_->started_after ||
            (c.code != tdm_code && c.code != port_api_code && c.code != handles_code)) {
            continue;
        }
        std::string w;
        if (c.code == handles_code) {
            w = "mgmt11";
        } else if (c.tdm_cmd) {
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
        out.emplace_back(c.port, w);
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

std::string switch_host::take_output() {
    m_->pull();
    std::string fresh = m_->output.substr(m_->taken);
    m_->taken = m_->output.size();
    return fresh;
}

}  // namespace explore
