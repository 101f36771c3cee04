// The extraction pipeline against the real llama-server on the generated tiny GGUF. Its random
// weights write noise, so the check is on the path a real server's replies take: a result with
// consistent counts, or the server's error, never a crash.
#include <gtest/gtest.h>

#include "db/database.h"
#include "llm/shared_engine.h"
#include "llm/tiny_llama.h"
#include "meeting/extraction.h"
#include "memory/fact_store.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qv::meeting {
namespace {

TEST(ExtractionLlamaTest, TwoChunkDocumentGivesAResultOrTheModelsError) {
    test::TempDir dir{"extraction-llama"};
    test::ScopedHome home{dir.path()};
    test::LogCapture logs{true};
    test::reset_lanes();
    auto db = db::Database::open(dir.path());
    ASSERT_TRUE(db) << db.error().describe();
    llm::SharedLlmEngine engine;
    ASSERT_TRUE(test::load_tiny_llama(engine, logs));

    std::string text;
    for (int i = 0; text.size() < 14000; ++i)
        text += fmt::format("Acme Corp signed contract {} with Globex for $1,200 per seat, due by March.\n\n", i);
    auto result = ExtractionPipeline(engine).process_document(*db, text, "docs/Q3 plan.pdf",
                                                             "0b8f2a52-6c1e-4d6f-9a0e-2f4b1c3d5e6f");
    EXPECT_TRUE(logs.contains("[extraction] 2 chunks from docs/Q3 plan.pdf (" + std::to_string(text.size()) +
                              " chars)"));
    if (!result) {
        EXPECT_FALSE(result.error().message().empty());
        return;
    }
    EXPECT_LE(result->chunks_processed, 2u);
    EXPECT_LE(result->entities.size(), result->facts_stored);
    // A pair stored twice is one fact.
    EXPECT_LE(memory::LocalFactStore(*db).count().value(), static_cast<std::int64_t>(result->facts_stored));
}

}  // namespace
}  // namespace qv::meeting
