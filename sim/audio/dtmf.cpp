#include "sim/audio/dtmf.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <spandsp.h>

namespace sim::audio {

bool is_dtmf_digit(char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

struct dtmf_keypad::state {
    dtmf_tx_state_t* tx = nullptr;
    bool busy = false;
};

dtmf_keypad::dtmf_keypad() : s_(std::make_unique<state>()) {
    s_->tx = dtmf_tx_init(nullptr);
}

dtmf_keypad::~dtmf_keypad() {
    dtmf_tx_free(s_->tx);
}

void dtmf_keypad::set_timing(int on_ms, int off_ms) {
    dtmf_tx_set_timing(s_->tx, on_ms, off_ms);
}

void dtmf_keypad::press(std::string_view digits) {
    if (digits.empty()) {
        return;
    }
    const std::string d(digits);
    dtmf_tx_put(s_->tx, d.c_str(), static_cast<int>(d.size()));
    s_->busy = true;
}

bool dtmf_keypad::busy() const {
    return s_->busy;
}

bool dtmf_keypad::render(std::int16_t* out, int n) {
    if (!s_->busy) {
        return false;
    }
    const int done = dtmf_tx(s_->tx, out, n);
    std::fill(out + done, out + n, std::int16_t{0});
    if (done < n) {
        s_->busy = false;
    }
    return true;
}

struct dtmf_detector::state {
    dtmf_rx_state_t* rx = nullptr;
    std::vector<dtmf_report> heard;
    char current = 0;

    static void on_tone(void* user, int code, int /*level*/, int /*delay*/) {
        auto* s = static_cast<state*>(user);
        if (code != 0) {
            if (s->current != 0) {
                s->heard.push_back({s->current, false});
            }
            s->current = static_cast<char>(code);
            s->heard.push_back({s->current, true});
        } else if (s->current != 0) {
            s->heard.push_back({s->current, false});
            s->current = 0;
        }
    }
};

dtmf_detector::dtmf_detector() : s_(std::make_unique<state>()) {
    s_->rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    dtmf_rx_set_realtime_callback(s_->rx, &state::on_tone, s_.get());
}

dtmf_detector::~dtmf_detector() {
    dtmf_rx_free(s_->rx);
}

std::vector<dtmf_report> dtmf_detector::listen(const std::int16_t* in, int n) {
    s_->heard.clear();
    dtmf_rx(s_->rx, in, n);
    // dtmf_rx keeps the digits for dtmf_rx_get too; drain them so its buffer
    // never fills.
    char sink[32];
    while (dtmf_rx_get(s_->rx, sink, sizeof(sink) - 1) > 0) {
    }
    return s_->heard;
}

}  // namespace sim::audio
