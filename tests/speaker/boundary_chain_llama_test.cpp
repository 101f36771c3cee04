// The boundary ensemble against the real llama-server on the generated tiny GGUF: Signal C's
// requests go over the real API; the random model writes noise, so every answer must either
// parse into a verdict or become "UNSURE" with the reason that says why.
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/sessions.h"
#include "llm/tiny_llama.h"
#include "speaker/ensemble_pipeline.h"
#include "support/lane_fixture.h"
#include "support/temp_dir.h"

namespace qv::speaker {
namespace {

TEST(BoundaryChainLlama, EnsembleAsksTheRealServer) {
    qv::test::reset_lanes();
    qv::test::LogCapture log{true};
    llm::SharedLlmEngine engine;
    std::uint16_t port = 0;
    ASSERT_TRUE(qv::test::load_tiny_llama(engine, log, qv::test::tiny_gguf_model_hd32(), &port));
    qv::test::TempDir dir{"boundary-llama"};
    auto db = db::Database::open(dir.path());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db::create_session(*db, "session-llama", "Boundary chain"));

    std::vector<diarization::SegmentRow> rows;
    const std::vector<SegmentTranscript> transcripts{{"Can we ship on Friday?", 0.0, 2.0},
                                                     {"Yes, Friday works for me.", 2.2, 4.0},
                                                     {"Great, I'll send the invite.", 4.3, 6.0}};
    for (std::size_t i = 0; i < transcripts.size(); ++i)
        rows.push_back({.speaker = "Speaker 1", .id = std::int64_t(i + 1), .start = transcripts[i].start,
                        .end = transcripts[i].end, .sequence_number = std::int32_t(i)});
    const diarization::RowEmbeddings embeddings{std::vector<float>{1, 0}, std::vector<float>{0, 1},
                                                std::vector<float>{1, 0}};
    const std::vector<double> boundaries{2.2, 4.3};
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    const auto r = run_ensemble(boundaries, rows, embeddings, *db, "session-llama", transcripts, url);

    EXPECT_EQ(r.llm_calls, 2u);
    EXPECT_EQ(r.llm_failures, 0u) << "the server answered every request";
    ASSERT_EQ(r.boundary_votes.size(), 2u);
    const auto answers = log.lines_starting("[ensemble]   LLM #");
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& line : answers) EXPECT_NE(line.find(" verdict="), std::string::npos) << line;
    for (const auto& v : r.boundary_votes) {
        ASSERT_TRUE(v.signal_c_conf);
        EXPECT_GE(*v.signal_c_conf, 0.0);
        EXPECT_LE(*v.signal_c_conf, 1.0);
    }
}

}  // namespace
}  // namespace qv::speaker
