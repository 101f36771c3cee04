#include <benchmark/benchmark.h>

#include <string>

#include "db/database.h"
#include "db/sessions.h"
#include "db/speaker_labels.h"
#include "diarization/oracle.h"
#include "support/temp_dir.h"

namespace {

using qv::diarization::WriteOutcome;
using qv::diarization::WriteSource;
namespace oracle = qv::diarization::oracle;

constexpr int kRows = 10'000;

// 10,000 label writes, one per row of a session the arbiter tracks, each its own commit on the
// WAL database (synchronous=NORMAL, as the app runs while recording). Arg 0: straight to the
// database; arg 1: routed through the arbiter, whose check and record should vanish beside it.
void BM_LabelWrites(benchmark::State& state) {
    const bool routed = state.range(0) == 1;
    qv::test::TempDir dir("arbiter-bench");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError(db.error().describe().c_str());
    if (!qv::db::create_session(*db, "bench", "Bench")) return state.SkipWithError("no session");
    if (!db->execute_batch("PRAGMA synchronous=NORMAL;")) return state.SkipWithError("pragma failed");
    oracle::begin_session("bench");
    for (int seq = 0; seq < kRows; ++seq) {
        auto id = oracle::route_insert_segment(*db,
                                               {.session_id = "bench", .sequence_number = seq, .speaker = "Speaker",
                                                .speaker_index = -1, .text = "words", .start_time = seq * 1.0,
                                                .end_time = seq + 0.8, .audio_source = "system"},
                                               WriteSource::initial_insert_tick);
        if (!id) return state.SkipWithError(id.error().describe().c_str());
    }
    std::int32_t index = 1;
    for (auto _ : state) {
        ++index;   // each pass a new label, so every write changes its row
        const std::string label = "Speaker " + std::to_string(index);
        for (int seq = 0; seq < kRows; ++seq) {
            if (routed) {
                auto out = oracle::route_update_segment_speaker(*db, "bench", seq, label, index,
                                                                WriteSource::token_diarize_relabel);
                if (!out || *out != WriteOutcome::Applied) return state.SkipWithError("routed write not applied");
            } else {
                auto n = qv::db::update_segment_speaker(*db, "bench", seq, label, index);
                if (!n || *n != 1) return state.SkipWithError("write not applied");
            }
        }
    }
    oracle::end_session();
    // Seconds per (kRows / 1e6) writes: microseconds per write.
    state.counters["us_per_write"] = benchmark::Counter(
        kRows / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LabelWrites)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
