/*
 * Checks that check_notes_args tests a payload against a spec row key by key and reports just the
 * first failing key, with the exact error text.
 */
#include "commands/notes_args.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::commands {
namespace {

// Order matters: `{"limit":-1}` fails on the missing pageId, not on the bad limit. A true third
// field lets a key be null or absent, while a required Json key accepts null but must be present.
constexpr ArgSpec kRow[] = {{"pageId", ArgType::String},
                            {"anchorJson", ArgType::Json},
                            {"limit", ArgType::UInt64, true},
                            {"filters", ArgType::Json, true}};

struct DecodeCase {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    const char* payload;
    const char* want;   // empty: decodes
};

class NotesArgs : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(NotesArgs, FirstFailingKeyInRowOrder) {
    const auto& c = GetParam();
    auto payload = nlohmann::json::parse(c.payload);
    auto r = check_notes_args("run", kRow, payload);
    if (*c.want == '\0') {
        EXPECT_TRUE(r) << r.error().message();
    } else {
        // Stops here on an unexpected success, since error() may be read only on a failed result.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
    }
}

// For UInt64 both -1 and 2.0 fail, with different messages: a negative integer is an invalid
// value, a float an invalid type.
INSTANTIATE_TEST_SUITE_P(
    Decoding, NotesArgs,
    ::testing::Values(
        DecodeCase{"all_given", R"({"pageId":"p","anchorJson":{},"limit":3,"filters":[1]})", ""},
        DecodeCase{"optional_null_and_required_json_null", R"({"pageId":"p","anchorJson":null,"limit":null})", ""},
        DecodeCase{"first_key_first", R"({"limit":-1})",
                   "invalid args `pageId` for command `run`: command run missing required key pageId"},
        DecodeCase{"json_value_missing", R"({"pageId":"p"})",
                   "invalid args `anchorJson` for command `run`: command run missing required key anchorJson"},
        DecodeCase{"negative_count", R"({"pageId":"p","anchorJson":1,"limit":-1})",
                   "invalid args `limit` for command `run`: invalid value: integer `-1`, expected u64"},
        DecodeCase{"fractional_count", R"({"pageId":"p","anchorJson":1,"limit":2.0})",
                   "invalid args `limit` for command `run`: invalid type: floating point, expected u64"},
        DecodeCase{"map_for_text", R"({"pageId":{"id":"p"}})",
                   "invalid args `pageId` for command `run`: invalid type: map, expected a string"},
        DecodeCase{"bytes_payload", R"("raw")",
                   "invalid args `pageId` for command `run`: command run expected a value for key pageId but the IPC "
                   "call used a bytes payload"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NotesArgsWithoutKeys, AnyPayloadDecodes) {
    // With no keys to look up, even a payload that is not an object passes.
    EXPECT_TRUE(check_notes_args("get_notes_home", {}, nlohmann::json::array()));
}

}  // namespace
}  // namespace qv::commands
