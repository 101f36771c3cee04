// The final re-pass's row patching on a two-hour session: 1,500 system rows with stored tokens
// and a second decode of 20,000 tokens that re-words every fourth row. The whole patch builder,
// the candidate assignment alone (with the plain scan over the decode it replaces), and the
// clean-up of the decoded token lattice. Then the gap spans of the same session, as it is and
// with every tenth row lost by the live decode, and of the live gap repair's input: 40 rows and
// a 30 s re-decode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "support/full_decode_session.h"
#include "transcription/row_reconciliation/full_decode_gap_spans.h"
#include "transcription/row_reconciliation/full_decode_reconcile.h"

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

// Argument: every how many rows one was lost by the live decode (0: none).
void BM_FullDecodeGapSpans(benchmark::State& state) {
    const auto s =
        qv::test::synthetic_full_decode_session(1500, 7200.0, 20000, static_cast<std::size_t>(state.range(0)));
    const auto spans = qv::transcription::build_full_decode_gap_spans(s.rows, s.segments);
    if (spans.size() < s.lost_rows / 2) return state.SkipWithError("too few lost rows were found");
    for (auto _ : state) benchmark::DoNotOptimize(qv::transcription::build_full_decode_gap_spans(s.rows, s.segments));
    state.counters["rows"] = static_cast<double>(s.rows.size());
    state.counters["decoded_tokens"] = static_cast<double>(s.decoded_tokens);
    state.counters["lost_rows"] = static_cast<double>(s.lost_rows);
    state.counters["spans"] = static_cast<double>(spans.size());
    state.counters["s_per_1000_rows"] = benchmark::Counter(static_cast<double>(s.rows.size()) / 1000.0,
                                                           benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}
BENCHMARK(BM_FullDecodeGapSpans)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

// What the live gap repair hands the builder: the session's rows (40 here, one lost near the
// end) and the re-decode of its last 30 s.
void BM_LiveGapRepairSpans(benchmark::State& state) {
    auto s = qv::test::synthetic_full_decode_session(41, 41 * 4.8, 41 * 13);
    s.rows.erase(s.rows.end() - 3);
    const double newest = s.rows.back().end_time_seconds;
    std::vector<TokenTiming> recent;
    for (const auto& seg : s.segments)
        for (const auto& t : seg.tokens)
            if (t.start >= newest - 30.0) recent.push_back(t);
    const std::vector<qv::transcription::Segment> decoded = {qv::test::decoded_segment(std::move(recent))};
    if (s.rows.size() != 40) return state.SkipWithError("not 40 rows");
    const auto spans = qv::transcription::build_full_decode_gap_spans(s.rows, decoded);
    if (spans.empty()) return state.SkipWithError("the lost row was not found");
    for (auto _ : state) benchmark::DoNotOptimize(qv::transcription::build_full_decode_gap_spans(s.rows, decoded));
    state.counters["decoded_tokens"] = static_cast<double>(decoded.front().tokens.size());
    state.counters["spans"] = static_cast<double>(spans.size());
}
BENCHMARK(BM_LiveGapRepairSpans)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
