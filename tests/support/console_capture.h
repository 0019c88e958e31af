// Collects everything the program writes to the console while alive.
#pragma once

#include <cstddef>
#include <string>

namespace test_support {

// How many times `needle` appears in captured output (overlaps counted).
inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

class console_capture {
  public:
    console_capture();
    ~console_capture();
    console_capture(const console_capture&) = delete;
    console_capture& operator=(const console_capture&) = delete;

    std::string text() const;  // everything so far
    std::string take();        // everything so far, then forget it
    // Waits until the output contains `needle` (true) or `ms` pass (false).
    bool wait_for(const std::string& needle, int ms) const;
};

}  // namespace test_support
