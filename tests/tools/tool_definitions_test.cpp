/*
 * Holds the list from build_tool_definitions() to three things: a stored JSON file, the
 * TOOL_DEFINITIONS table and a second build of itself. The first test compares serialized text and
 * the others walk the JSON tree, so a changed name, description or schema fails here until the
 * stored file agrees.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "common/json_text.hpp"
#include "tools/tool_definitions.hpp"
#include "tools/tools.hpp"
#include "tools_test_support.hpp"

namespace vantu::tools {
namespace {

namespace fs = std::filesystem;

TEST(ToolDefinitions, MatchTheHandWrittenListByteForByte) {
    std::string expected = testing::read_bytes(fs::path(VANTU_SOURCE_DIR) / "tests/tools/data/tool_definitions.json");
    // read_bytes returns an empty string when the file can't be opened, so a wrong path stops
    // here.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(common::dumps_file(build_tool_definitions()) + "\n", expected);
}

TEST(ToolDefinitions, VocabularyEntriesAgreeWithTheSchemas) {
    Json list = build_tool_definitions();
    // Has to hold before the loop, which uses positions in the list to index TOOL_DEFINITIONS.
    ASSERT_EQ(list.size(), 45u);
    EXPECT_EQ(list.front()["function"]["name"], "delegate_to_swarm");
    EXPECT_EQ(list.back()["function"]["name"], "memory_list");
    std::set<std::string> names;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& entry = TOOL_DEFINITIONS[i];
        const Json& function = list[i]["function"];
        EXPECT_EQ(function["name"], std::string(entry.name));
        EXPECT_EQ(function["description"], std::string(entry.description));
        std::vector<std::string> property_names;
        for (const auto& [name, schema] : function["parameters"]["properties"].items()) property_names.push_back(name);
        // Vectors compare in order: parameters() must give the names in the order the schema's
        // properties iterate.
        EXPECT_EQ(property_names, entry.parameters()) << entry.name;
        names.insert(std::string(entry.name));
    }
    // The set drops duplicates, so 45 entries mean that no two tools share a name.
    EXPECT_EQ(names.size(), 45u);
}

TEST(ToolDefinitions, EachCallBuildsFreshObjects) {
    Json first = build_tool_definitions();
    Json second = build_tool_definitions();
    EXPECT_EQ(first, second);
    // Edits nested values, since a subtree shared between builds would carry them into the next
    // one.
    first[2]["function"]["parameters"]["properties"].erase("timeout");
    first[2]["function"]["parameters"]["required"].push_back("timeout");
    EXPECT_EQ(build_tool_definitions(), second);
}

TEST(ToolDefinitions, OnlyNineToolsRequireNothing) {
    std::vector<std::string> without_required;
    for (const Json& tool : build_tool_definitions()) {
        if (tool["function"]["parameters"]["required"].empty()) without_required.push_back(tool["function"]["name"]);
    }
    EXPECT_EQ(without_required,
              (std::vector<std::string>{"browser_click", "browser_get_dom", "desktop_screenshot", "desktop_click",
                                        "record_screen", "record_and_analyze", "get_ui_summary",
                                        "chrome_get_accessibility_tree", "memory_list"}));
}

}  // namespace
}  // namespace vantu::tools
