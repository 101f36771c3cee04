// The span helpers run for every candidate cut of every row: split-index normalisation over
// 50-token rows, and the word similarity of the session-end row comparisons.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "audio/diarization/span_boundary_tokens.h"
#include "audio/diarization/speaker_span_atomizer_text.h"

namespace {

using qv::transcription::TokenTiming;
namespace sbt = qv::audio::diarization::span_boundary_tokens;
namespace atom = qv::audio::diarization::speaker_span_atomizer;

constexpr std::size_t kRowTokens = 50;
constexpr std::size_t kRows = 64;
constexpr std::size_t kNormalizeCalls = 1'000'000;
constexpr std::size_t kWordPairs = 100'000;
constexpr std::size_t kWordChars = 10;

// Rows as the recogniser writes them: mostly spaced words, with glued word pieces, clitics,
// commas, sentence ends and a few non-ASCII words mixed in.
std::vector<std::vector<TokenTiming>> decoded_rows() {
    static const char* const kPieces[] = {" we",   " should", " ship", "ping", ",",       " it",   "'s",
                                          " the",  " caf\u00e9", " plan", ".",       " So",   " don", "'t",
                                          " know", "...",    " un",   "believ", "able", " \u2014", " okay"};
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
    std::vector<std::vector<TokenTiming>> rows(kRows);
    for (auto& row : rows) {
        double t = 0.0;
        for (std::size_t i = 0; i < kRowTokens; ++i, t += 0.3)
            row.push_back({.text = kPieces[pick(rng)], .start = t, .end = t + 0.25, .prob = 0.9f});
    }
    return rows;
}

// 1,000,000 proposed cuts, each row cut at every index 0..49 in turn.
void BM_NormalizeSplitIndex(benchmark::State& state) {
    const auto rows = decoded_rows();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < kRowTokens; ++i) kept += sbt::normalize_split_index(rows[0], i).has_value();
    if (kept == 0) return state.SkipWithError("no index survived normalisation");
    for (auto _ : state) {
        std::size_t sum = 0;
        for (std::size_t call = 0; call < kNormalizeCalls; ++call) {
            const auto& row = rows[(call / kRowTokens) % kRows];
            sum += sbt::normalize_split_index(row, call % kRowTokens).value_or(0);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["ns_per_call"] = benchmark::Counter(
        kNormalizeCalls / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NormalizeSplitIndex)->Unit(benchmark::kMillisecond);

std::vector<std::string> random_words(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> letter('a', 'e');   // a small alphabet: similar words are common
    std::vector<std::string> out(n);
    for (auto& w : out)
        for (std::size_t i = 0; i < kWordChars; ++i) w.push_back(static_cast<char>(letter(rng)));
    return out;
}

// 100,000 pairs of 10-character words.
void BM_NormalizedEditSimilarity(benchmark::State& state) {
    const auto a = random_words(kWordPairs, 1), b = random_words(kWordPairs, 2);
    if (atom::normalized_edit_similarity(a[0], a[0]) != 1.0) return state.SkipWithError("a word unlike itself");
    for (auto _ : state) {
        double sum = 0.0;
        for (std::size_t i = 0; i < kWordPairs; ++i) sum += atom::normalized_edit_similarity(a[i], b[i]);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["ns_per_pair"] = benchmark::Counter(
        kWordPairs / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NormalizedEditSimilarity)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
