/*
 * Checks a device path and strips its prefix, returning a view into the caller's characters, which
 * must outlive it.
 */
#include "platform/device_wire.h"

#include <cstdlib>

namespace platform::wire {

std::optional<std::string_view> device_name_from_path(std::string_view path) {
    constexpr std::string_view prefix = "\\\\.\\";
    if (path.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    std::string_view name = path.substr(prefix.size());
    // The explicit length 2 keeps the NUL in the searched set; without it only '/' would be
    // refused.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    return name;
}

}  // namespace platform::wire
