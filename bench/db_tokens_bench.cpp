#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/sessions.h"
#include "db/tokens.h"
#include "support/temp_dir.h"

namespace {

constexpr int kTokensPerRow = 200;

// One committed row's tokens: 200 words of 250 ms, every tenth with an end to correct.
std::vector<qv::db::DecodedToken> bench_tokens(const std::vector<std::string>& texts) {
    std::vector<qv::db::DecodedToken> out;
    for (int i = 0; i < kTokensPerRow; ++i) {
        double start = 0.25 * i;
        out.push_back({texts[static_cast<std::size_t>(i)], start, i % 10 == 9 ? start : start + 0.25, 0.9f});
    }
    return out;
}

// Replacing a row's 200 tokens: the old list deleted, 200 inserts, one commit, as each committed
// row while recording. Arg 0: the handle as opened (a log sync per commit); arg 1:
// synchronous=NORMAL, which leaves the statements' own cost.
void BM_ReplaceSegmentTokens(benchmark::State& state) {
    qv::test::TempDir dir("tokens-bench");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError(db.error().describe().c_str());
    if (!qv::db::create_session(*db, "bench", "Bench")) return state.SkipWithError("no session");
    if (state.range(0) == 1) {
        if (auto r = db->execute_batch("PRAGMA synchronous=NORMAL;"); !r)
            return state.SkipWithError(r.error().describe().c_str());
    }
    std::vector<std::string> texts;
    for (int i = 0; i < kTokensPerRow; ++i) texts.push_back(" word" + std::to_string(i));
    auto tokens = bench_tokens(texts);
    std::int64_t row = 1;
    for (auto _ : state) {
        // A new row each time, later on the timeline, as recording writes them.
        for (auto& t : tokens) {
            t.start += 50.0;
            t.end += 50.0;
        }
        if (auto r = qv::db::replace_segment_tokens(*db, "bench", row++, tokens, "live_split"); !r)
            return state.SkipWithError(r.error().describe().c_str());
    }
    auto back = qv::db::get_segment_tokens(*db, "bench", row - 1);
    if (!back || back->size() != kTokensPerRow) return state.SkipWithError("tokens missing after the run");
    state.counters["tokens_per_s"] =
        benchmark::Counter(kTokensPerRow, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReplaceSegmentTokens)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same row replaced again and again (a row rewritten by the passes after it was stored).
void BM_ReplaceSameRowTokens(benchmark::State& state) {
    qv::test::TempDir dir("tokens-bench");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError(db.error().describe().c_str());
    if (!qv::db::create_session(*db, "bench", "Bench")) return state.SkipWithError("no session");
    if (auto r = db->execute_batch("PRAGMA synchronous=NORMAL;"); !r)
        return state.SkipWithError(r.error().describe().c_str());
    std::vector<std::string> texts;
    for (int i = 0; i < kTokensPerRow; ++i) texts.push_back(" word" + std::to_string(i));
    auto tokens = bench_tokens(texts);
    for (auto _ : state) {
        if (auto r = qv::db::replace_segment_tokens(*db, "bench", 1, tokens, "live_split"); !r)
            return state.SkipWithError(r.error().describe().c_str());
    }
    auto back = qv::db::get_segment_tokens(*db, "bench", 1);
    if (!back || back->size() != kTokensPerRow) return state.SkipWithError("tokens missing after the run");
}
BENCHMARK(BM_ReplaceSameRowTokens)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
