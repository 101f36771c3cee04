// The acoustic clean-up the session loop runs on every committed system row: one contrast
// measurement, and the whole clean-up (split at turns, order, drop islands, coalesce, move edge
// tokens, trim the first row) of a 30-token row holding two speakers over 3 s of audio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/acoustic_signals.h"
#include "core/log.h"
#include "transcription/row_reconciliation/system_row_cleanup.h"

namespace {

using qv::transcription::BoundaryContrast;
using qv::transcription::ContrastAt;
using qv::transcription::Segment;
using qv::transcription::TokenTiming;

// Token times and the base passed with the audio both use this offset, so they must change
// together: 1.6 s into the slice is session time 21.6.
constexpr double kBase = 20.0;   // session time of the slice's first sample

// Voice A until 1.45 s, a short pause, voice B from 1.6 s.
std::vector<float> two_voices() {
    // At 16 samples per millisecond, 23200 samples are 1.45 s. The 2400 samples up to index 25600
    // keep their zeros and form the 0.15 s pause.
    auto a = qv::audio::test::vowel(120.0, {700.0, 1200.0}, 23200);
    auto b = qv::audio::test::vowel(210.0, {400.0, 2300.0}, 22400);
    std::vector<float> out(48000, 0.0f);
    std::copy(a.begin(), a.end(), out.begin());
    // 25600 + 22400 is exactly 48000, so a longer second voice would write past the end of the
    // buffer.
    std::copy(b.begin(), b.end(), out.begin() + 25600);
    return out;
}

// Spreads the words evenly and without gaps over from..to, both in seconds from the slice's start.
// 14 words over 0 to 1.45 s get about 0.104 s each.
void add_words(std::vector<TokenTiming>& out, const std::vector<std::string>& words, double from, double to) {
    const double step = (to - from) / static_cast<double>(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        TokenTiming t;
        t.text = words[i];
        t.start = kBase + from + step * static_cast<double>(i);
        t.end = t.start + step;
        t.prob = 0.9f;
        t.ts_prob = 0.5f;
        out.push_back(std::move(t));
    }
}

Segment thirty_token_row() {
    Segment s;
    s.sequence_number = 12;
    s.speaker = "Speaker 1";
    s.speaker_index = 1;
    s.audio_source = "system";
    std::vector<TokenTiming> tokens;
    // 14 tokens here and 16 below make the 30 the benchmark checks for. The two time ranges must
    // match the voices in two_voices(), or the turn would no longer fall between the token groups.
    add_words(tokens,
              {" We", " should", " look", " at", " the", " numbers", " for", " the", " third", " quarter", " before",
               " we", " decide", "."},
              0.0, 1.45);
    add_words(tokens,
              {" Sure", " I", " can", " send", " them", " over", " this", " afternoon", " and", " then", " we", " can",
               " talk", " again", " tomorrow", "."},
              1.6, 3.0);
    s.tokens = std::move(tokens);
    qv::transcription::replace_segment_tokens(s, s.tokens);
    return s;
}

// The clean-up in the session loop's order; returns the rows it keeps.
std::vector<Segment> clean_up(const Segment& row, std::span<const float> audio) {
    using namespace qv::transcription;
    std::vector<Segment> rows;
    // An empty result means no split, and the row then goes through the remaining steps whole.
    if (auto children = split_segment_on_internal_acoustic_turns(row, audio, kBase)) {
        rows = std::move(*children);
        // Later children count up from the row's own number: with row 12, the second child becomes
        // 13.
        for (std::size_t i = 1; i < rows.size(); ++i)
            rows[i].sequence_number = row.sequence_number + static_cast<std::uint32_t>(i);
    } else {
        rows.push_back(row);
    }
    // std::sort is not stable, so the sequence number settles equal start times and keeps the
    // order repeatable.
    std::sort(rows.begin(), rows.end(), [](const Segment& a, const Segment& b) {
        if (a.start_time_seconds != b.start_time_seconds) return a.start_time_seconds < b.start_time_seconds;
        return a.sequence_number < b.sequence_number;
    });
    rows = drop_unsupported_asr_island_children(std::move(rows), audio, kBase);
    rows = coalesce_vetoed_child_start_continuations(std::move(rows), audio, kBase);
    normalize_adjacent_child_edge_ownership(rows);
    // Comes after the drop and merge steps, so it trims the first row that is left. front() needs
    // the check because an empty vector has none.
    if (!rows.empty()) trim_unstable_leading_overlap_prefix_from_segment(rows.front(), true, audio, kBase + 0.3, kBase);
    return rows;
}

void BM_CleanUpThirtyTokenRow(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    const auto audio = two_voices();
    const Segment row = thirty_token_row();
    if (row.tokens.size() != 30) return state.SkipWithError("row is not 30 tokens");
    if (clean_up(row, audio).size() != 2) return state.SkipWithError("the row was not split at the turn");
    std::size_t calls = 0;
    const auto slice = qv::transcription::slice_contrast(audio, kBase);
    // Counts the contrast measurements of one split, made before the timed loop so that the
    // counting does not add to the figure.
    const ContrastAt counted = [&](double t) {
        ++calls;
        return slice(t);
    };
    qv::transcription::split_segment_on_internal_acoustic_turns(row, counted);
    for (auto _ : state) benchmark::DoNotOptimize(clean_up(row, audio));
    state.counters["split_contrast_calls"] = static_cast<double>(calls);
    // The library multiplies the 1.0 by the iterations and divides by the time: 1000 iterations in
    // 0.5 s give 2000 rows per second.
    state.counters["rows_per_s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
    qv::set_log_to_stderr(true);
}
BENCHMARK(BM_CleanUpThirtyTokenRow)->Unit(benchmark::kMicrosecond);

void BM_BoundaryContrast(benchmark::State& state) {
    const auto audio = two_voices();
    // Measures at session time 21.6, where voice B starts. Without a hit there, the loop would be
    // timing a case with no turn.
    const BoundaryContrast at_turn = qv::transcription::boundary_contrast_10ms(audio, kBase, kBase + 1.6);
    if (at_turn.hits == 0) return state.SkipWithError("no contrast at the turn");
    for (auto _ : state) benchmark::DoNotOptimize(qv::transcription::boundary_contrast_10ms(audio, kBase, kBase + 1.6));
    state.counters["calls_per_s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BoundaryContrast)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
