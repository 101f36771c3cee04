/*
 * Checks how the context window is found and how much of it is left for a document. The window is
 * looked for in order: the running server's /props reply, the saved config file, then an assumed
 * 32768 tokens, with the source reported beside the number. The first group runs against a fake
 * server with one canned reply, the others against an address that refuses connections so that the
 * saved file decides. The budget tests build on both: they estimate the prompt's tokens and
 * subtract them and the fixed reserves from the window.
 */
#include "llm/context_budget.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "support/fake_llm_server.h"
#include "support/temp_dir.h"

namespace qv::llm {
namespace {

// Nothing listens on port 1: the request is refused at once.
constexpr std::string_view kServerDown = "http://127.0.0.1:1";

struct PropsCase {
    const char* name;
    test::FakeReply reply;
    std::uint64_t n_ctx;
    std::string source;
    std::optional<std::string> model;
};

class LiveProps : public ::testing::TestWithParam<PropsCase> {};

TEST_P(LiveProps, WindowFromTheRunningServer) {
    const auto& c = GetParam();
    test::FakeLlmServer srv({c.reply});
    // No config path is passed, so a reply that cannot be used has to end in the assumption.
    auto info = active_context_window(std::nullopt, srv.url());
    EXPECT_EQ(info.n_ctx, c.n_ctx);
    EXPECT_EQ(info.source, c.source);
    EXPECT_EQ(info.model_name, c.model);
    EXPECT_FALSE(info.preset);
    // Exactly one request: an unusable or 503 reply is not retried.
    ASSERT_EQ(srv.request_count(), 1u);
    EXPECT_EQ(srv.requests()[0].method, "GET");
    EXPECT_EQ(srv.requests()[0].path, "/props");
}

// Only non-negative integers count as a size: 4096.0 is passed over, then -1 as well, which leaves
// 32768. The model name is the last part of the path, and a model_path that is present but null
// still keeps model from being used.
INSTANTIATE_TEST_SUITE_P(
    Budget, LiveProps,
    ::testing::Values(
        PropsCase{"top_level_with_model_path", {.body = R"({"n_ctx":16384,"model_path":"/models/llm/gemma-E4B-q4.gguf"})"},
                  16384, "live-props", "gemma-E4B-q4.gguf"},
        PropsCase{"generation_settings", {.body = R"({"default_generation_settings":{"n_ctx":8192}})"}, 8192,
                  "live-props", std::nullopt},
        PropsCase{"negative_top_level_falls_to_settings",
                  {.body = R"({"n_ctx":-5,"default_generation_settings":{"n_ctx":2048}})"}, 2048, "live-props",
                  std::nullopt},
        PropsCase{"floats_and_negatives_are_not_used",
                  {.body = R"({"n_ctx":4096.0,"default_generation_settings":{"n_ctx":-1}})"}, 32768, "fallback",
                  std::nullopt},
        PropsCase{"null_model_path_hides_model", {.body = R"({"n_ctx":8192,"model_path":null,"model":"x.gguf"})"},
                  8192, "live-props", std::nullopt},
        PropsCase{"model_key_when_no_model_path", {.body = R"({"n_ctx":8192,"model":"dir/y.gguf"})"}, 8192,
                  "live-props", "y.gguf"},
        PropsCase{"not_json", {.body = "<html>"}, 32768, "fallback", std::nullopt},
        PropsCase{"not_an_object", {.body = "[16384]"}, 32768, "fallback", std::nullopt},
        PropsCase{"bare_number", {.body = "16384"}, 32768, "fallback", std::nullopt},
        PropsCase{"error_status", {.status = 503, .body = R"({"error":{"message":"Loading model"}})"}, 32768,
                  "fallback", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct SavedTest : ::testing::Test {
    test::TempDir dir{"budget"};
    // Only the path is set here; the file does not exist until write() is called.
    std::filesystem::path config = dir.path() / "llm-config.json";
    void write(const std::string& text) { ASSERT_TRUE(write_file_atomic(config, text)); }
};

TEST_F(SavedTest, ServerDownFallsBackToTheSavedConfigThenTheAssumption) {
    write(R"({"context_size": 65536, "preset": "quality", "model_name": "gemma-E4B-q4", "threads": 4})");
    auto saved = active_context_window(config, kServerDown);
    EXPECT_EQ(saved.n_ctx, 65536u);
    EXPECT_EQ(saved.source, "saved-config");
    EXPECT_EQ(saved.preset, "quality");
    EXPECT_EQ(saved.model_name, "gemma-E4B-q4");
    EXPECT_EQ(saved.to_json().dump(),
              R"({"nCtx":65536,"source":"saved-config","modelName":"gemma-E4B-q4","preset":"quality"})");

    // A readable config without a size still counts as the source, although the number is the
    // assumed one.
    write(R"({"preset": "speed"})");
    auto no_size = active_context_window(config, kServerDown);
    EXPECT_EQ(no_size.n_ctx, 32768u);
    EXPECT_EQ(no_size.source, "saved-config");

    // A wrong type, a negative size, broken JSON and a repeated key each discard the whole file,
    // so the source is "fallback".
    for (const char* unreadable : {R"({"context_size": "big"})", R"({"context_size": -1})", "not json",
                                   R"({"context_size": 1, "context_size": 2})"}) {
        SCOPED_TRACE(unreadable);
        write(unreadable);
        EXPECT_EQ(active_context_window(config, kServerDown).source, "fallback");
    }

    auto none = active_context_window(std::nullopt, kServerDown);
    EXPECT_EQ(none.n_ctx, 32768u);
    EXPECT_EQ(none.source, "fallback");
    EXPECT_EQ(none.to_json().dump(), R"({"nCtx":32768,"source":"fallback","modelName":null,"preset":null})");
    EXPECT_EQ(active_context_window(dir.path() / "missing.json", kServerDown).source, "fallback");
}

// Seven characters are exactly 2 tokens and eight round up to 3. Blank text is 0, but the spaces
// around " padded " count, since six characters would give 2. The last case is seven two-byte
// characters: counting bytes would give 4.
TEST(Budget, TokenEstimateIsCharactersOverThreeAndAHalfRoundedUp) {
    struct Case { std::string text; std::uint64_t tokens; };
    for (const auto& [text, tokens] : {Case{"", 0}, Case{"  \n\t \r\n", 0}, Case{"a", 1}, Case{"abcdefg", 2},
                                       Case{"abcdefgh", 3}, Case{std::string(7000, 'x'), 2000},
                                       Case{" padded ", 3}, Case{"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 2}}) {
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_EQ(estimate_tokens(text), tokens);
    }
}

TEST_F(SavedTest, DocumentBudgetHoldsBackReservesWithAFloor) {
    struct Case { std::uint32_t window; std::size_t system_chars, user_chars; std::uint64_t prompt, budget; };
    // First case: 7000 and 350 characters are 2000 + 100 tokens, and 32768 - 2100 - 16048 leaves
    // 14620. In the second, 16384 - 1000 - 16048 is below zero, so the floor of 2000 applies;
    // unsigned arithmetic without that check would wrap to a huge budget.
    for (auto c : {Case{32768, 7000, 350, 2100, 14620}, Case{16384, 3500, 0, 1000, 2000},
                   Case{131072, 0, 0, 0, 131072 - 16048}}) {
        SCOPED_TRACE(c.window);
        write(fmt::format(R"({{"context_size": {}}})", c.window));
        auto b = chat_document_budget(config, std::string(c.system_chars, 's'), std::string(c.user_chars, 'u'),
                                      kServerDown);
        EXPECT_EQ(b.source, "saved-config");
        EXPECT_EQ(b.n_ctx, c.window);
        EXPECT_EQ(b.prompt_tokens, c.prompt);
        EXPECT_EQ(b.document_budget, c.budget);
        // The three add up to the 16048 held back in each case.
        EXPECT_EQ(b.reserves, (std::array<std::uint64_t, 3>{6000, 8000, 2048}));
    }
}

}  // namespace
}  // namespace qv::llm
