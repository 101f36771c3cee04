// The tool catalogue against the definitions typed out in tool_catalogue.golden.jsonl (one
// compact definition per line, in position order), and the mode lists.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_catalogue.h"
#include "support/test_paths.h"

namespace qv::agent {
namespace {

// Checks the tool definitions against a golden file, the picking of tools by name, and the lists
// of the four modes. golden_lines supplies the expected text, name_of reads the name out of a
// definition, and the tests compare both with what the catalogue returns. getline drops the
// newline, so a final one adds no entry, and a missing file gives an empty list that the first
// size check catches.
std::vector<std::string> golden_lines() {
    std::ifstream in(test::source_dir() / "tests/agent/tool_catalogue.golden.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// operator[] on a const json does not add a missing key, so the definition must hold
// function.name; get throws when the value is not a string.
std::string name_of(const nlohmann::json& def) { return def["function"]["name"].get<std::string>(); }

TEST(ToolCatalogue, WrittenCompactlyEqualsTheTypedDefinitions) {
    auto golden = golden_lines();
    auto defs = all_tool_definitions();
    ASSERT_EQ(golden.size(), kToolCount);
    ASSERT_EQ(defs.size(), kToolCount);
    // dump() without an indent puts no whitespace between tokens, so a golden line must match byte
    // for byte, key order included. Position 1 is the file's first line.
    for (std::size_t i = 0; i < kToolCount; ++i) EXPECT_EQ(defs[i].dump(), golden[i]) << "position " << i + 1;
    EXPECT_EQ(name_of(defs.front()), "think");
    EXPECT_EQ(name_of(defs.back()), "dismiss_review");
    std::set<std::string> names;
    for (const auto& d : defs) names.insert(name_of(d));
    EXPECT_EQ(names.size(), kToolCount);
}

TEST(ToolCatalogue, SelectFollowsTheNamesGiven) {
    struct Case {
        const char* what;
        std::vector<std::string_view> names;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"unknown skipped, order kept", {"get_stats", "no_such_tool", "think"}, {"get_stats", "think"}},
        {"a name twice, two copies", {"search_facts", "search_facts"}, {"search_facts", "search_facts"}},
        {"names compare byte for byte", {"Think", " think", "think "}, {}},
        {"nothing asked, nothing given", {}, {}},
    };
    for (const auto& c : cases) {
        auto got = select_tools(c.names);
        std::vector<std::string> names;
        for (const auto& d : got) names.push_back(name_of(d));
        EXPECT_EQ(names, c.expected) << c.what;
    }
    auto twice = select_tools(std::vector<std::string_view>{"search_facts", "search_facts"});
    EXPECT_EQ(twice[0], twice[1]);
}

TEST(ToolCatalogue, EveryModeOffersItsListThinkFirst) {
    struct Case {
        AgentMode mode;
        std::size_t size;
    };
    std::set<std::string_view> offered;
    for (auto [mode, size] : {Case{AgentMode::General, 23}, Case{AgentMode::Meeting, 20}, Case{AgentMode::Prep, 17},
                              Case{AgentMode::Note, 13}}) {
        auto names = tool_names(mode);
        ASSERT_EQ(names.size(), size) << static_cast<int>(mode);
        EXPECT_EQ(names.front(), "think");
        EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), size) << "a name twice";
        // select_tools drops unknown names, so a misspelt entry in a mode's list shows up as a
        // shorter result.
        auto defs = select_tools(names);
        ASSERT_EQ(defs.size(), size) << "a name that selects nothing";
        for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(name_of(defs[i]), names[i]);
        // The set keeps views, so the characters behind the names must outlive this pass. A name
        // shared by several modes, such as think, counts once.
        offered.insert(names.begin(), names.end());
    }
    // Ten tools, the review tools among them, are never offered.
    EXPECT_EQ(offered.size(), kToolCount - 10);
    EXPECT_FALSE(offered.contains("approve_review"));
    EXPECT_FALSE(offered.contains("dismiss_review"));
}

}  // namespace
}  // namespace qv::agent
