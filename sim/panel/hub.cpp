/*
 * Gathers what several threads report into one news value, waiting_, until the consumer takes it
 * whole. A full queue loses its front item before the new one goes in, so its size stays at the
 * limit. Only frame() wakes the consumer; the other calls leave their item for the next take().
 */
#include "sim/panel/hub.h"

namespace sim::panel {

hub::hub(std::size_t line_limit, std::size_t frame_limit)
    : line_limit_(line_limit), frame_limit_(frame_limit) {}

void hub::set_wake(std::function<void()> wake) {
    wake_ = std::move(wake);
}

void hub::log_line(log_item::kind from, std::string text) {
    platform::mutex_lock lock(mu_);
    auto& v = waiting_.log;
    if (v.size() >= line_limit_) {
        v.pop_front();
        ++waiting_.lines_lost;
    }
    v.push_back({from, std::move(text)});
}

void hub::event(const card_event& e) {
    platform::mutex_lock lock(mu_);
    auto& v = waiting_.events;
    if (v.size() >= line_limit_) {
        v.pop_front();
        ++waiting_.lines_lost;
    }
    v.push_back(e);
}

void hub::console_line(std::string text) {
    platform::mutex_lock lock(mu_);
    auto& v = waiting_.console;
    if (v.size() >= line_limit_) {
        v.pop_front();
        ++waiting_.lines_lost;
    }
    v.push_back(std::move(text));
}

void hub::reply(int client, std::string message) {
    platform::mutex_lock lock(mu_);
    auto& v = waiting_.replies;
    if (v.size() >= line_limit_) {
        v.pop_front();
        ++waiting_.lines_lost;
    }
    v.emplace_back(client, std::move(message));
}

void hub::changed() {
    platform::mutex_lock lock(mu_);
    waiting_.changed = true;
}

void hub::frame(const audio::frame_audio& f) {
    bool wake = false;
    {
        platform::mutex_lock lock(mu_);
        auto& v = waiting_.frames;
        if (v.size() >= frame_limit_) {
            v.pop_front();
            ++waiting_.frames_lost;
        }
        v.push_back(f);
        wake = !woken_;
        woken_ = true;
    }
    // Runs after the lock's scope has ended, so a wake_ that reaches back into the hub cannot
    // deadlock on mu_.
    if (wake && wake_) {
        wake_();
    }
}

news hub::take() {
    news out;
    platform::mutex_lock lock(mu_);
    std::swap(out, waiting_);
    // Cleared under the same lock as the swap: a frame is either in this batch or finds woken_
    // false and wakes the server again.
    woken_ = false;
    return out;
}

}  // namespace sim::panel
