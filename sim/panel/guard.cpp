/*
 * Decides which requests get through to the panel, and how often events and log lines do.
 * split_target cuts the token out of a request's path, has same_secret compare it, and hands on
 * the rest only after a match. host_check's list is fixed at construction, while rate_limit and
 * quiet_log update their state on each call from the caller's time, which must not run backwards.
 */
#include "sim/panel/guard.h"

#include <algorithm>

#include "sim/card/sys.h"
#include "sim/sys/text.h"

namespace sim::panel {

std::optional<std::string> make_token() {
    unsigned char bytes[16];
    if (!sys::random_bytes(bytes, sizeof(bytes))) {
        return std::nullopt;
    }
    return hex_bytes(bytes, sizeof(bytes));
}

bool same_secret(std::string_view given, std::string_view secret) {
    // Every byte of `given` is compared (against the secret's bytes, cycled),
    // whatever matched before.
    unsigned diff = given.size() == secret.size() ? 0u : 1u;
    // Tested before the loop, whose modulo would divide by zero; an empty secret thus matches
    // nothing, not even an empty `given`.
    if (secret.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < given.size(); ++i) {
        diff |= static_cast<unsigned char>(given[i]) ^
                static_cast<unsigned char>(secret[i % secret.size()]);
    }
    return diff == 0;
}

target split_target(std::string_view t, std::string_view token) {
    target out;
    // find gives npos, the largest value, for a missing mark, so the smaller result is the first
    // mark or the whole string: "/T/ws?a#b" becomes "/T/ws".
    t = t.substr(0, std::min(t.find('?'), t.find('#')));
    if (t.empty() || t[0] != '/') {
        return out;
    }
    t.remove_prefix(1);
    const std::size_t slash = t.find('/');
    out.token_ok = same_secret(t.substr(0, slash), token);
    if (out.token_ok && slash != std::string_view::npos) {
        out.rest = std::string(t.substr(slash + 1));
    }
    return out;
}

host_check::host_check(std::string address, std::uint16_t port, bool loopback) {
    const std::string p = ":" + std::to_string(port);
    // For any other address the list stays empty, which allowed() takes as any non-empty Host.
    if (loopback) {
        hosts_ = {"127.0.0.1" + p, "localhost" + p, "[::1]" + p};
        if (address != "127.0.0.1" && address != "localhost" && address != "::1") {
            hosts_.push_back(to_lower(address) + p);  // another loopback address
        }
    }
}

bool host_check::allowed(std::string_view host) const {
    if (host.empty()) {
        return false;
    }
    if (hosts_.empty()) {
        return true;
    }
    const std::string h = to_lower(host);
    return std::find(hosts_.begin(), hosts_.end(), h) != hosts_.end();
}

bool host_check::origin_matches(std::string_view origin, std::string_view host) {
    return !host.empty() && to_lower(origin) == "http://" + to_lower(host);
}

rate_limit::rate_limit(std::size_t per_second) : per_second_(per_second) {}

bool rate_limit::take(clock::time_point now) {
    while (!taken_.empty() && now - taken_.front() >= std::chrono::seconds(1)) {
        taken_.pop_front();
    }
    if (taken_.size() >= per_second_) {
        // A refused event is not recorded: with a limit of 2 and events taken at 0.0 s and 0.4 s,
        // one at 0.9 s fails and one at 1.0 s passes.
        return false;
    }
    taken_.push_back(now);
    return true;
}

std::optional<std::string> quiet_log::line(const std::string& kind, const std::string& line,
                                           rate_limit::clock::time_point now) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const entry& e) { return e.kind == kind; });
    if (it == entries_.end()) {
        if (entries_.size() >= max_kinds) {
            // Drops the kind printed longest ago, and its held count with it.
            entries_.erase(
                std::min_element(entries_.begin(), entries_.end(),
                                 [](const entry& a, const entry& b) { return a.last < b.last; }));
        }
        entries_.push_back({kind, now, 0});
        return line;
    }
    // `last` stays put while lines are held, so a steady flood still prints about once per
    // interval.
    if (now - it->last < interval_) {
        ++it->held;
        return std::nullopt;
    }
    std::string out = line;
    if (it->held > 0) {
        out += " (and " + std::to_string(it->held) + " more like it before)";
    }
    it->last = now;
    it->held = 0;
    return out;
}

}  // namespace sim::panel
