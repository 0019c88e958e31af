// What keeps the panel to the person who started it (docs/emulator.md, "The
// front panel"): a secret token in every URL, the Host and Origin headers
// checked, and rates held. None of it blocks or calls the card; the panel's
// server thread uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::panel {

// 128 bits from the kernel's random source as 32 lowercase hex digits;
// nothing when the source fails.
std::optional<std::string> make_token();

// Whether `given` is `secret`, in time that does not depend on where they
// differ (only on `given`'s length), so that a guess cannot be refined byte
// by byte from the answer's timing.
bool same_secret(std::string_view given, std::string_view secret);

// The request target "/TOKEN/REST?QUERY" taken apart: whether TOKEN is the
// token, and REST ("" for "/TOKEN/"; nothing for "/TOKEN" without the
// slash). Query and fragment are dropped.
struct target {
    bool token_ok = false;
    std::optional<std::string> rest;
};
target split_target(std::string_view request_target, std::string_view token);

// The Host header values under which the panel is reached: with a loopback
// address, 127.0.0.1:PORT, localhost:PORT and [::1]:PORT (so that a page of
// another name that resolves to this machine, DNS rebinding, is refused);
// with another address given explicitly, that address and any name (the
// token still guards it).
class host_check {
  public:
    host_check(std::string address, std::uint16_t port, bool loopback);
    bool allowed(std::string_view host) const;
    // The WebSocket upgrade: `origin` must be exactly the page's own,
    // "http://" + the Host the request was made to, so that a page of
    // another site in the same browser cannot open the socket.
    static bool origin_matches(std::string_view origin, std::string_view host);

  private:
    std::vector<std::string> hosts_;  // lowercase; empty: any name
};

// At most `per_second` events in any one second: the times of the last
// `per_second` taken are kept, and another is taken only when the oldest of
// them is a second old. So a limit is exactly what its message says (a token
// bucket would let a burst and its refill through in the same second).
// Not thread-safe (one owner: the server thread).
class rate_limit {
  public:
    using clock = std::chrono::steady_clock;
    explicit rate_limit(std::size_t per_second);
    // Takes one event at `now`; false (nothing taken) when `per_second` were
    // taken in the second before it.
    bool take(clock::time_point now);
    std::size_t per_second() const { return per_second_; }

  private:
    std::size_t per_second_;
    std::deque<clock::time_point> taken_;  // oldest first, at most per_second_
};

// One log line per kind at most every `interval`, naming how many more came
// meanwhile: a flood of bad requests cannot flood the log. A kind is what
// the caller groups (a refusal of the HTTP server, or a page's whole error
// line, so that different errors of a page are each told). The newest
// `max_kinds` kinds are remembered. Not thread-safe (the server thread).
class quiet_log {
  public:
    explicit quiet_log(std::chrono::milliseconds interval) : interval_(interval) {}
    // The line to print for this occurrence of `kind` (`line` with a count of
    // those held back since), or nothing when it is held back.
    std::optional<std::string> line(const std::string& kind, const std::string& line,
                                    rate_limit::clock::time_point now);

  private:
    struct entry {
        std::string kind;
        rate_limit::clock::time_point last;
        std::size_t held = 0;
    };
    static constexpr std::size_t max_kinds = 256;
    std::chrono::milliseconds interval_;
    std::vector<entry> entries_;
};

}  // namespace sim::panel
