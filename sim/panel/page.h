// The page's files, embedded in the program when it is built (CMake turns
// sim/panel/page/ into a generated source), so that the panel needs no file
// beside the program.
#pragma once

#include <cstddef>
#include <string_view>

namespace sim::panel {

struct page_file {
    std::string_view name;  // "index.html", "main.js", ...
    const unsigned char* data;
    std::size_t size;
};

// The file called `name` (a name of the page's directory, no slash), or
// nullptr.
const page_file* find_page_file(std::string_view name);
// Its Content-Type, from the name's ending.
std::string_view content_type(std::string_view name);

}  // namespace sim::panel
