// The span helpers run for every candidate cut of every row: split-index normalisation over
// 50-token rows, and the word similarity of the session-end row comparisons. The span decision
// runs inside the live loop for every committed system row (it is logged above 50 ms), and row
// token recovery for every row pair of the session-end repairs: both report their p99 per call.
// The live commit stores every committed row while recording: its p95 per row, on a WAL file with
// the session's token features so far. The final coalescing of a finished session: its total,
// passes and milliseconds per pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/token_features.h"
#include "db/tokens.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_coalesce.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_coalesce_pass.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "diarization/spans/speaker_span_decision.h"
#include "diarization/spans/speaker_span_live.h"
#include "diarization/spans/speaker_span_row_tokens.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using qv::transcription::TokenTiming;
namespace sbt = qv::diarization::span_boundary_tokens;
namespace atom = qv::diarization::speaker_span_atomizer;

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

// Milliseconds of the call at a percentile, over every call the benchmark made.
class CallTimes {
public:
    template <class F>
    auto time(F&& call) {
        auto started = std::chrono::steady_clock::now();
        auto out = call();
        ms_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        return out;
    }
    double p99() { return percentile(0.99); }
    double percentile(double q) {
        if (ms_.empty()) return 0.0;
        auto at = ms_.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(ms_.size() - 1) * q);
        std::nth_element(ms_.begin(), at, ms_.end());
        return *at;
    }

private:
    std::vector<double> ms_;
};

constexpr std::size_t kDecisionTokens = 60;
constexpr std::size_t kEmbeddingDims = 128;

// A 60-token row of two speakers (the second from token 34 on) as the live loop commits it:
// words 0.25 s apart with sentence ends, commas and a few pauses, and one feature row per token
// with a 128-value embedding near its speaker's voice, pyannote labels and voice signals.
struct DecisionRow {
    std::vector<TokenTiming> tokens;
    std::vector<qv::db::TokenFeatureRow> features;
};

DecisionRow decision_row() {
    static const char* const kWords[] = {" we", " should", " ship", " the", " plan", " on", " Friday", " and",
                                         " then", " see", " how", " it", " goes", " with", " everyone"};
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.35f);
    std::vector<std::vector<float>> voices(2, std::vector<float>(kEmbeddingDims));
    for (auto& v : voices)
        for (auto& x : v) x = noise(rng) * 3.0f;
    DecisionRow row;
    double t = 100.0;
    for (std::size_t k = 0; k < kDecisionTokens; ++k) {
        std::string text = kWords[k % std::size(kWords)];
        if (k % 9 == 8) text += ".";
        if (k % 7 == 3) text += ",";
        if (k % 13 == 12) text += "?";
        if (k % 11 == 10) t += 0.3;   // a pause
        const int speaker = k < 34 ? 0 : 1;
        row.tokens.push_back({.text = text, .start = t, .end = t + 0.22, .prob = 0.9f});
        std::vector<float> emb = voices[speaker];
        for (auto& x : emb) x += noise(rng);
        row.features.push_back({.token_index = static_cast<std::int32_t>(k),
                                .t_start = t,
                                .t_end = t + 0.22,
                                .token_text = text,
                                .plda_whitened_emb = std::move(emb),
                                .pyannote_dom_speaker = speaker + 1,
                                .pyannote_overlap_local_ratio = 0.05,
                                .f0_mean = speaker ? 190.0 + noise(rng) : 120.0 + noise(rng),
                                .rms_mean = 0.1,
                                .voiced_fraction = 0.7,
                                .hnr_db = speaker ? 12.0 : 18.0,
                                .formant_f1 = speaker ? 650.0 : 500.0});
        t += 0.25;
    }
    return row;
}

// Evidence from the row's feature rows and the decision with the live commit's options.
void BM_DecideSpeakerSpans(benchmark::State& state) {
    namespace decision = qv::diarization::speaker_span_decision;
    const DecisionRow row = decision_row();
    const qv::diarization::SpanDecisionOptions live{
        .min_side_tokens = 2, .lexical_turn_shapes = true, .terminal_punctuation_splits = true, .dialogue_turn_cues = true};
    auto decide = [&] { return decision::decide_speaker_spans(row.tokens, decision::evidence_from_token_rows(row.features), live); };
    const std::size_t children = decide().children.size();
    if (children < 2) return state.SkipWithError("the two speakers were not told apart");
    CallTimes times;
    for (auto _ : state) benchmark::DoNotOptimize(times.time(decide));
    state.counters["p99_ms"] = times.p99();
    state.counters["children"] = static_cast<double>(children);
}
BENCHMARK(BM_DecideSpeakerSpans)->Unit(benchmark::kMillisecond);

// A stored 60-word row without tokens of its own, aligned against the 200 feature rows of its
// time range (the row's words start at feature row 70).
void BM_RecoverRowTokenTimings(benchmark::State& state) {
    static const char* const kWords[] = {" so", " we", " went", " over", " the", " numbers", " again", ",", " and",
                                         " it", " looks", " fine", "."};
    qv::test::TempDir dir{"spans-bench"};
    auto db = qv::db::Database::open(dir.path());
    if (!db || !qv::db::create_session(*db, "s", "Bench")) return state.SkipWithError("no database");
    std::string text;
    double row_start = 0.0, row_end = 0.0;
    std::size_t words = 0;
    for (std::int32_t k = 0; k < 200; ++k) {
        const double t = 0.25 * k;
        const std::string token = kWords[k % std::size(kWords)];
        qv::db::TokenFeatureRecord r{.session_id = "s", .segment_seq = k / 20, .token_index = k, .t_start = t,
                                     .t_end = t + 0.2, .token_text = token};
        if (!db->add_token_features(r)) return state.SkipWithError("feature write failed");
        if (k >= 70 && words < 60) {
            if (text.empty()) row_start = t;
            text += token;
            row_end = t + 0.2;
            words += token.size() > 1;
        }
    }
    auto id = qv::db::insert_segment(*db, {.session_id = "s", .sequence_number = 1, .speaker = "Speaker 1",
                                           .speaker_index = 1, .text = text, .start_time = row_start,
                                           .end_time = row_end, .audio_source = "system"});
    if (!id) return state.SkipWithError("row write failed");
    // The row as the repairs hold it, its range widened to reach all 200 feature rows.
    qv::db::TranscriptSegment row{.id = *id, .text = text, .start_time_seconds = row_start, .end_time_seconds = row_end};
    auto recover = [&] {
        return qv::diarization::speaker_span_row_tokens::recover_row_token_timings(*db, "s", row, "bench", 30.0);
    };
    if (recover().size() < 60) return state.SkipWithError("the row did not align");
    CallTimes times;
    for (auto _ : state) benchmark::DoNotOptimize(times.time(recover));
    state.counters["p99_ms"] = times.p99();
}
BENCHMARK(BM_RecoverRowTokenTimings)->Unit(benchmark::kMillisecond);

// A session recorded so far: one token every 0.3 s, each with a 128-value voice embedding and its
// pyannote speaker, the newest `row_tokens` forming the row the loop commits next, spoken by
// `voices` speakers in turn. Two hours of meeting is 24,000 tokens.
struct LiveSession {
    qv::test::TempDir dir{"live-span-bench"};
    std::optional<qv::db::Database> db;
    qv::transcription::Segment row;
};

constexpr double kLiveTokenStepS = 0.3;
constexpr std::size_t kTwoHourTokens = 24'000;

std::unique_ptr<LiveSession> live_session(std::size_t session_tokens, std::size_t row_tokens, int voices) {
    // Sentences end only where a voice's turn does: a row of one voice stays whole, a row of
    // three splits only at its voices.
    static const char* const kWords[] = {" we", " should", " ship", " the", " plan", " on", " Friday", " and",
                                         " then", " see", " how", " it", " goes"};
    auto s = std::make_unique<LiveSession>();
    auto db = qv::db::Database::open(s->dir.path());
    if (!db || !qv::db::create_session(*db, "s", "Bench")) return nullptr;
    s->db.emplace(std::move(*db));
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    const std::size_t row_from = session_tokens - row_tokens;
    auto seeded = s->db->transaction([&]() -> qv::Status {
        for (std::size_t k = 0; k < session_tokens; ++k) {
            const double t = kLiveTokenStepS * static_cast<double>(k);
            const bool in_row = k >= row_from;
            auto voice_at = [&](std::size_t i) {
                return i >= row_from ? static_cast<int>((i - row_from) * static_cast<std::size_t>(voices) / row_tokens)
                                     : static_cast<int>(i / 200 % 3);
            };
            const int voice = voice_at(k);
            std::string text = kWords[k % std::size(kWords)];
            if (k + 1 == session_tokens || voice_at(k + 1) != voice) text += ".";
            qv::db::TokenFeatureRecord r{.session_id = "s", .segment_seq = static_cast<std::int32_t>(k / 40),
                                         .token_index = static_cast<std::int32_t>(k % 40), .t_start = t,
                                         .t_end = t + 0.25, .token_text = text};
            r.segmentation = qv::db::SegmentationWindowStats{.dom_speaker = voice + 1, .frames_in_window = 25};
            std::vector<float> emb(kEmbeddingDims);
            for (std::size_t d = 0; d < emb.size(); ++d)
                emb[d] = (d % 3 == static_cast<std::size_t>(voice) ? 1.0f : 0.0f) + noise(rng);
            r.plda_whitened_emb = std::move(emb);
            r.summary.f0_mean = 120.0f + 40.0f * static_cast<float>(voice);
            r.summary.hnr_db = 15.0f;
            if (auto w = s->db->add_token_features(r); !w) return w;
            if (in_row) {
                s->row.tokens.push_back(
                    {.text = r.token_text, .start = t, .end = t + 0.25, .prob = 0.9f, .ts_prob = 0.6f});
                s->row.text += r.token_text;
            }
        }
        return {};
    });
    if (!seeded) return nullptr;
    s->row.speaker = "Speaker 1";
    s->row.speaker_index = 1;
    s->row.audio_source = "system";
    s->row.start_time_seconds = s->row.tokens.front().start;
    s->row.end_time_seconds = s->row.tokens.back().end;
    s->row.confidence = 0.9;
    s->row.is_final = true;
    qv::transcription::populate_segment_text_features(s->row);
    return s;
}

// Commits the session's newest row again and again, each time as the next sequence number.
// Arg 0: token features in the session. Arg 1: 0 the file as opened (a log sync per commit);
// 1 synchronous=NORMAL, which leaves the statements' own cost; 2 the same without the midpoint
// index (the feature read as it was).
void live_commit_bench(benchmark::State& state, std::size_t row_tokens, int voices, std::size_t want_rows) {
    namespace live = qv::diarization::speaker_span_live;
    auto s = live_session(static_cast<std::size_t>(state.range(0)), row_tokens, voices);
    if (!s) return state.SkipWithError("no database");
    if (state.range(1) >= 1 && !s->db->execute_batch("PRAGMA synchronous=NORMAL;"))
        return state.SkipWithError("pragma failed");
    if (state.range(1) == 2 && !s->db->execute_batch("DROP INDEX idx_token_features_mid;"))
        return state.SkipWithError("index not dropped");
    const auto kSource = qv::diarization::WriteSource::initial_insert_turn_stream;
    std::uint32_t seq = 1;
    auto commit = [&] {
        s->row.sequence_number = seq++;
        return live::commit_segment(*s->db, "s", s->row, kSource);
    };
    if (live::stored_row_ids(commit()).size() != want_rows) return state.SkipWithError("not stored as intended");
    CallTimes times;
    for (auto _ : state) benchmark::DoNotOptimize(times.time(commit));
    state.counters["p50_ms"] = times.percentile(0.5);
    state.counters["p95_ms"] = times.percentile(0.95);
}

// A 40-token row of one voice: read, decide, store whole.
void BM_LiveCommitUnsplit(benchmark::State& state) { live_commit_bench(state, 40, 1, 1); }
BENCHMARK(BM_LiveCommitUnsplit)
    ->Args({40, 0})
    ->Args({kTwoHourTokens, 0})
    ->Args({40, 1})
    ->Args({kTwoHourTokens, 1})
    ->Args({kTwoHourTokens, 2})
    ->Unit(benchmark::kMillisecond);

// A 42-token row of three voices in turn: stored, cut into three children, each re-written.
void BM_LiveCommitSplitThree(benchmark::State& state) { live_commit_bench(state, 42, 3, 3); }
BENCHMARK(BM_LiveCommitSplitThree)
    ->Args({42, 0})
    ->Args({kTwoHourTokens, 0})
    ->Args({42, 1})
    ->Args({kTwoHourTokens, 1})
    ->Args({kTwoHourTokens, 2})
    ->Unit(benchmark::kMillisecond);

// A finished two-hour session of 1,500 system rows, 5 s apart, with 40 duplicates and fragments
// among them: live rows held by the full-decode or repair row after them, repair rows a
// full-decode row holds, live rows replaying the end of the row before them, and live rows
// opening with a weak "Yeah." before words the repair row after them holds. Each change ends a
// pass, so the 20-pass bound stops the run after 20 of them; reports the passes run and the
// mean milliseconds per pass.
constexpr std::size_t kCoalesceRows = 1'500;
constexpr std::size_t kCoalesceDuplicates = 40;
constexpr double kCoalesceSlotS = 5.0;

struct CoalesceRow {
    std::vector<std::string> words;
    std::string source = "live_split";
    bool settled = true;
    float first_prob = 0.9f;
};

std::vector<CoalesceRow> coalesce_session_rows() {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> letter('a', 'z');
    auto word = [&] {
        std::string w;
        for (int i = 0; i < 6; ++i) w.push_back(static_cast<char>(letter(rng)));
        return w;
    };
    std::vector<CoalesceRow> rows(kCoalesceRows);
    for (auto& r : rows)
        for (int i = 0; i < 9; ++i) r.words.push_back(word());
    const std::size_t every = kCoalesceRows / kCoalesceDuplicates;
    for (std::size_t k = 0; k < kCoalesceDuplicates; ++k) {
        const std::size_t at = k * every + every / 2;
        auto& dup = rows[at];
        dup.settled = false;
        auto& next = rows[at + 1];
        auto& previous = rows[at - 1];
        switch (k % 4) {
        case 0:   // a live row the full-decode row after it holds
            next.source = "full_decode_reconcile";
            dup.words.assign(next.words.begin(), next.words.begin() + 6);
            break;
        case 1:   // a repair row the full-decode row after it holds
            next.source = "full_decode_reconcile";
            dup.source = "span_atomizer_leading_completion";
            dup.words.assign(next.words.begin(), next.words.begin() + 6);
            break;
        case 2:   // a live row replaying the last 9 of the 14 words before it
            previous.words.resize(5);
            for (int i = 0; i < 9; ++i) previous.words.push_back(word());
            dup.source = "live_unsplit";
            dup.words.assign(previous.words.begin() + 5, previous.words.end());
            break;
        default:   // "Yeah." weakly decoded before words the repair row after it holds
            next.source = "span_atomizer_leading_completion";
            dup.source = "live_unsplit";
            dup.first_prob = 0.4f;
            dup.words = {"Yeah."};
            dup.words.insert(dup.words.end(), next.words.begin(), next.words.begin() + 6);
            break;
        }
    }
    return rows;
}

bool store_coalesce_session(qv::db::Database& db, const std::vector<CoalesceRow>& rows) {
    auto stored = db.transaction([&]() -> qv::Status {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& r = rows[i];
            const double start = kCoalesceSlotS * static_cast<double>(i);
            std::vector<qv::db::SegmentTokenRow> tokens;
            std::string text;
            for (const auto& w : r.words) {
                const double at = start + 0.3 * static_cast<double>(tokens.size());
                tokens.push_back({.t_start = at, .t_end = at + 0.25, .token_text = " " + w,
                                  .token_prob = tokens.empty() ? r.first_prob : 0.9, .source = r.source});
                text += (text.empty() ? "" : " ") + w;
            }
            const std::int32_t speaker = r.settled ? static_cast<std::int32_t>(i % 2) + 1 : -1;
            auto id = qv::db::insert_segment(
                db, {.session_id = "s", .sequence_number = static_cast<std::int32_t>(i + 1),
                     .speaker = r.settled ? "Speaker" : "(pending)", .speaker_index = speaker, .text = text,
                     .start_time = start, .end_time = tokens.back().t_end, .confidence = r.settled ? 0.9 : 0.5,
                     .audio_source = "system"});
            if (!id) return std::unexpected(id.error());
            if (auto w = qv::db::replace_segment_token_rows(db, "s", *id, tokens); !w) return w;
            if (r.settled) {
                auto m = db.execute("UPDATE segments SET span_status = 'clean', span_confidence = 0.9, "
                                    "speaker_identity_status = 'assigned' WHERE id = ?1",
                                    {*id});
                if (!m) return std::unexpected(m.error());
            }
        }
        return {};
    });
    return stored.has_value();
}

void BM_CoalesceFinalLabeledSpans(benchmark::State& state) {
    const auto rows = coalesce_session_rows();
    std::size_t changed = 0, passes = 0;
    double total_ms = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        qv::test::TempDir dir{"coalesce-bench"};
        auto db = qv::db::Database::open(dir.path());
        if (!db || !qv::db::create_session(*db, "s", "Bench") || !store_coalesce_session(*db, rows))
            return state.SkipWithError("no session");
        qv::test::LogCapture log(true);
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        changed = atom::coalesce_final_labeled_spans(*db, "s");
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        state.PauseTiming();
        // One change per pass; a pass without one ends the loop.
        passes = 0;
        for (const auto& line : log.lines_starting("[span-coalesce] "))
            passes += line.starts_with("[span-coalesce] deleted") || line.starts_with("[span-coalesce] trimmed") ||
                      line.starts_with("[span-coalesce] carried") || line.starts_with("[span-coalesce] merged") ||
                      line.starts_with("[span-coalesce] partial prefix appended");
        if (passes < 20) ++passes;
        state.ResumeTiming();
    }
    state.counters["changes"] = static_cast<double>(changed);
    state.counters["passes"] = static_cast<double>(passes);
    state.counters["ms_per_pass"] =
        total_ms / static_cast<double>(state.iterations()) / static_cast<double>(std::max<std::size_t>(passes, 1));
}
BENCHMARK(BM_CoalesceFinalLabeledSpans)->Iterations(3)->Unit(benchmark::kMillisecond);

// One pass of the last four phases (contained, recent and neighbour duplicates, the pair walk
// with its repairs and merge decisions) over 1,500 finished sentences of alternating speakers
// that offer no change: every row is read, every pair's three rows recovered.
void BM_CoalescePairPhasesNoChange(benchmark::State& state) {
    auto rows = coalesce_session_rows();
    for (auto& r : rows) {
        r.words.resize(9);
        r.words.front()[0] = static_cast<char>(r.words.front()[0] - 'a' + 'A');
        r.words.back() += ".";
    }
    qv::test::TempDir dir{"coalesce-pairs-bench"};
    auto db = qv::db::Database::open(dir.path());
    if (!db || !qv::db::create_session(*db, "s", "Bench") || !store_coalesce_session(*db, rows))
        return state.SkipWithError("no session");
    const auto phases = atom::coalesce::coalesce_phases().subspan(8);
    qv::test::LogCapture log(true);
    std::size_t changed = 0;
    for (auto _ : state) {
        auto working = atom::session_system_rows(*db, "s");
        if (!working) return state.SkipWithError("no rows");
        atom::coalesce::CoalescePass pass(*db, "s", std::move(*working));
        for (auto phase : phases) changed += phase(pass);
    }
    if (changed != 0) return state.SkipWithError("the session offered a change");
    state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_CoalescePairPhasesNoChange)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
