// The final re-pass's row patching on a two-hour session: 1,500 system rows with stored tokens
// and a second decode of 20,000 tokens that re-words every fourth row. The whole patch builder,
// the candidate assignment alone (with the plain scan over the decode it replaces), and the
// clean-up of the decoded token lattice.
#include <benchmark/benchmark.h>

#include <vector>

#include "support/full_decode_session.h"
#include "transcription/full_decode_reconcile.h"

namespace {

using qv::transcription::TokenTiming;

const qv::test::FullDecodeSession& two_hour_session() {
    static const auto session = qv::test::synthetic_full_decode_session(1500, 7200.0, 20000);
    return session;
}

void BM_FullDecodeRowPatches(benchmark::State& state) {
    const auto& s = two_hour_session();
    const auto patches = qv::transcription::build_full_decode_row_patches_with_existing_tokens(s.rows, s.segments, s.stored);
    if (patches.size() < s.reworded_rows / 2) return state.SkipWithError("too few re-worded rows were patched");
    for (auto _ : state)
        benchmark::DoNotOptimize(
            qv::transcription::build_full_decode_row_patches_with_existing_tokens(s.rows, s.segments, s.stored));
    const double thousands = static_cast<double>(s.rows.size()) / 1000.0;
    state.counters["rows"] = static_cast<double>(s.rows.size());
    state.counters["decoded_tokens"] = static_cast<double>(s.decoded_tokens);
    state.counters["patches"] = static_cast<double>(patches.size());
    state.counters["s_per_1000_rows"] =
        benchmark::Counter(thousands, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FullDecodeRowPatches)->Unit(benchmark::kMillisecond);

void BM_FullDecodeCandidateAssignment(benchmark::State& state) {
    const auto& s = two_hour_session();
    const auto decoded = qv::transcription::full_decode_tokens(s.segments);
    const auto windows = qv::transcription::full_decode_row_windows(s.rows);
    if (qv::transcription::assign_full_decode_candidates(decoded, windows).size() != s.rows.size())
        return state.SkipWithError("not one list per row");
    for (auto _ : state) benchmark::DoNotOptimize(qv::transcription::assign_full_decode_candidates(decoded, windows));
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(s.rows.size()),
                                                      benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FullDecodeCandidateAssignment)->Unit(benchmark::kMillisecond);

// The scan of every decoded token for every row, for comparison.
void BM_FullDecodeCandidateScan(benchmark::State& state) {
    const auto& s = two_hour_session();
    const auto decoded = qv::transcription::full_decode_tokens(s.segments);
    const auto windows = qv::transcription::full_decode_row_windows(s.rows);
    for (auto _ : state) {
        std::vector<std::vector<TokenTiming>> out(windows.size());
        for (std::size_t w = 0; w < windows.size(); ++w)
            for (const auto& t : decoded) {
                if (!qv::transcription::has_valid_times(t)) continue;
                const double mid = (t.start + t.end) / 2.0;
                if (mid >= windows[w].lo && mid < windows[w].hi) out[w].push_back(t);
            }
        benchmark::DoNotOptimize(out);
    }
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(s.rows.size()),
                                                      benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FullDecodeCandidateScan)->Unit(benchmark::kMillisecond);

void BM_FullDecodeTokenLattice(benchmark::State& state) {
    const auto& s = two_hour_session();
    if (qv::transcription::full_decode_tokens(s.segments).size() >= s.decoded_tokens)
        return state.SkipWithError("the repeated tokens were not removed");
    for (auto _ : state) benchmark::DoNotOptimize(qv::transcription::full_decode_tokens(s.segments));
    state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(s.decoded_tokens),
                                                        benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FullDecodeTokenLattice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
