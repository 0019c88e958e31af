// The example scripts in examples/ parse as the emulator's scenario language
// stands, and the examples' README describes every one of them: a change to
// the language that breaks an example fails here, not in a reader's hands.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/scenario/scenario.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<fs::path> example_scripts() {
    std::vector<fs::path> scripts;
    for (const auto& entry : fs::directory_iterator(K716_EXAMPLES_DIR)) {
        if (entry.is_regular_file() && entry.path().extension() == ".dvs") {
            scripts.push_back(entry.path());
        }
    }
    std::sort(scripts.begin(), scripts.end());
    return scripts;
}

TEST(ExampleScripts, EveryScriptParsesAndHasSteps) {
    const auto scripts = example_scripts();
    ASSERT_FALSE(scripts.empty()) << "no .dvs file in " << K716_EXAMPLES_DIR;
    for (const auto& path : scripts) {
        SCOPED_TRACE(path.filename().string());
        std::string error;
        const auto script = sim::scenario::parse(read_file(path), &error);
        ASSERT_TRUE(script.has_value()) << error;
        EXPECT_FALSE(script->steps.empty());
    }
}

TEST(ExampleScripts, TheReadmeNamesEveryScript) {
    const std::string readme = read_file(fs::path(K716_EXAMPLES_DIR) / "README.md");
    for (const auto& path : example_scripts()) {
        EXPECT_NE(readme.find("`" + path.filename().string() + "`"), std::string::npos)
            << path.filename().string() << " is not described in examples/README.md";
    }
}

}  // namespace
