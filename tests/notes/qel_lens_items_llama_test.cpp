// Lens extraction against the real llama-server on the generated tiny GGUF. Its random weights
// write noise, so the check is on the path a real server's replies take: a list of gated items
// or the call's error, never a crash.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "llm/shared_engine.h"
#include "llm/tiny_llama.h"
#include "notes/qel_lens_items.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qv::notes::qel_work {
namespace {

TEST(LensItemsLlamaTest, ExtractionGivesGatedItemsOrTheCallsError) {
    test::TempDir dir{"lens-llama"};
    test::ScopedHome home{dir.path()};
    test::LogCapture logs{true};
    test::reset_lanes();
    llm::SharedLlmEngine engine;
    // Replies that end early: the check holds for any reply, and the model whose replies run to
    // their token limit spent minutes of the server on this one call beside other work.
    ASSERT_TRUE(test::load_tiny_llama(engine, logs, test::tiny_gguf_model_hd32_8k_ends()));

    const std::string document =
        R"({"root":{"type":"root","children":[{"type":"paragraph","children":[{"type":"text",)"
        R"("text":"Legal approved the enterprise pricing for March. Dana sends Acme the quote on Friday."}]}]}})";
    auto items = extract_lens_items(engine, "p1", document, "## Decisions\n- Enterprise pricing approved for March",
                                    nlohmann::json::array({{{"source_type", "meeting_note"}, {"source_id", "n1"}}}));
    if (!items) {
        EXPECT_FALSE(items.error().message().empty());
        return;
    }
    EXPECT_LE(items->size(), kMaxLensItems);
    const std::set<std::string> lenses = {"topics", "actions", "decisions", "meetings"};
    for (const auto& item : *items) {
        EXPECT_TRUE(lenses.contains(item.lens)) << item.lens;
        EXPECT_FALSE(item.title.empty());
        EXPECT_EQ(item.page_id, "p1");
    }
}

}  // namespace
}  // namespace qv::notes::qel_work
