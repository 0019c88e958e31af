// A directory of its own for one test's files, removed with everything in it
// when the test is done.
#pragma once

#include <stdlib.h>  // mkdtemp

#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

struct temp_dir {
    std::filesystem::path path;  // empty when the directory could not be made

    // `prefix` names the directory under the system's temporary directory.
    explicit temp_dir(const std::string& prefix) {
        std::string t = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(t.data()) != nullptr) {
            path = t;
        }
    }
    ~temp_dir() {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::string file(const std::string& name) const { return (path / name).string(); }
};

}  // namespace test_support
