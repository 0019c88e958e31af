/*
 * Looks up an embedded file by its exact name in the table the build generates, and picks a
 * Content-Type from a name's ending.
 */
#include "sim/panel/page.h"

namespace sim::panel {

// Written by the build (embed_page.cmake).
extern const page_file page_files[];
extern const std::size_t page_file_count;

const page_file* find_page_file(std::string_view name) {
    for (std::size_t i = 0; i < page_file_count; ++i) {
        if (page_files[i].name == name) {
            // Points into the table itself, so the caller must not free it.
            return &page_files[i];
        }
    }
    return nullptr;
}

std::string_view content_type(std::string_view name) {
    const auto ends = [&](std::string_view e) {
        // The size test comes first: for a shorter name the unsigned subtraction would wrap.
        return name.size() >= e.size() && name.substr(name.size() - e.size()) == e;
    };
    if (ends(".html")) {
        return "text/html; charset=utf-8";
    }
    if (ends(".js")) {
        return "text/javascript; charset=utf-8";
    }
    if (ends(".css")) {
        return "text/css; charset=utf-8";
    }
    if (ends(".svg")) {
        return "image/svg+xml";
    }
    return "application/octet-stream";
}

}  // namespace sim::panel
