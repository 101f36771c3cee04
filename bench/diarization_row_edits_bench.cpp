// The session-end row repairs walk every adjacent pair of a session's system rows and recover
// both rows' tokens per pair. On a 1,500-row session with stored tokens where nothing needs
// repair (the costly case: every pair is read and examined, nothing short-cuts), each pass is
// timed once per iteration; the goal is under 1 s each on two cores. One merge of two rows
// (text, tokens, delete in one transaction, then features and metadata) is timed alone.
// The post-decode sequence (splices, readable splits, continuations, lane conflicts) runs on the
// same session: goal under 10 s; so does a lane-conflict repair of twenty duplicates. The lane conflicts' coverage test of a 200-character candidate
// against a 2,000-character full decode, where no window holds it (every offset is tried):
// goal under 100 ms, beside the plain dynamic programme per offset it replaces.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/code_points.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/tokens.h"
#include "diarization/spans/full_decode_lane_conflict.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_completion.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_merge.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_post_decode.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_suffix.h"
#include "support/temp_dir.h"
#include "transcription/row_reconciliation/full_decode_text_ownership.h"
#include "transcription/segment_rows.h"

namespace {

using qv::transcription::TokenTiming;
namespace atom = qv::diarization::speaker_span_atomizer;

constexpr std::size_t kSessionRows = 1'500;
constexpr double kWordStepS = 0.3;

// One row: a finished sentence, then an unfinished one that the next row does not continue
// ("... Friday. Then see how it goes" + "We should ..."), so the suffix and completion passes
// look at every pair and find nothing to do.
std::vector<TokenTiming> row_tokens(double start) {
    static const char* const kWords[] = {" We", " should", " ship", " the", " plan", " on", " Friday", ".",
                                         " Then", " see", " how", " it", " goes"};
    std::vector<TokenTiming> out;
    for (std::size_t i = 0; i < std::size(kWords); ++i) {
        const double t = start + kWordStepS * static_cast<double>(i);
        out.push_back({.text = kWords[i], .start = t, .end = t + 0.25, .prob = 0.9f});
    }
    return out;
}

struct Session {
    qv::test::TempDir dir{"row-edits-bench"};
    std::optional<qv::db::Database> db;
    std::int32_t seq = 0;
    double at = 0.0;
    std::vector<TokenTiming> last;   // the tokens of the row added last

    std::optional<std::int64_t> add_row() {
        const auto tokens = row_tokens(at);
        at = tokens.back().end + 0.5;
        last = tokens;
        std::string text;
        for (const auto& t : tokens) text += t.text;
        auto id = qv::db::insert_segment(*db, {.session_id = "s", .sequence_number = ++seq, .speaker = "Speaker 1",
                                               .speaker_index = 1, .text = text.substr(1),
                                               .start_time = tokens.front().start, .end_time = tokens.back().end,
                                               .audio_source = "system"});
        if (!id) return std::nullopt;
        const auto stored = qv::transcription::to_decoded_tokens(tokens);
        if (!qv::db::replace_segment_tokens(*db, "s", *id, stored, "full_decode_reconcile")) return std::nullopt;
        return *id;
    }
};

std::unique_ptr<Session> session(std::size_t rows) {
    auto s = std::make_unique<Session>();
    auto db = qv::db::Database::open(s->dir.path());
    if (!db || !qv::db::create_session(*db, "s", "Bench")) return nullptr;
    s->db.emplace(std::move(*db));
    auto seeded = s->db->transaction([&]() -> qv::Status {
        for (std::size_t i = 0; i < rows; ++i)
            if (!s->add_row()) return std::unexpected(qv::Error("row write failed"));
        return {};
    });
    return seeded ? std::move(s) : nullptr;
}

void pass_bench(benchmark::State& state, std::size_t (*pass)(qv::db::Database&, std::string_view)) {
    auto s = session(kSessionRows);
    if (!s) return state.SkipWithError("no database");
    for (auto _ : state)
        if (pass(*s->db, "s") != 0) return state.SkipWithError("a pass changed the session");
}

void BM_TerminalSuffixPass(benchmark::State& state) {
    pass_bench(state, atom::repair_terminal_suffix_prefix_fragments);
}
void BM_TrailingQuestionPass(benchmark::State& state) {
    pass_bench(state, atom::repair_trailing_question_reply_fragments);
}
void BM_DuplicateSuffixPass(benchmark::State& state) {
    pass_bench(state, atom::repair_duplicate_current_suffix_fragments);
}
void BM_LeadingCompletionPass(benchmark::State& state) {
    pass_bench(state, atom::repair_leading_completion_fragments);
}
BENCHMARK(BM_TerminalSuffixPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrailingQuestionPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuplicateSuffixPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeadingCompletionPass)->Unit(benchmark::kMillisecond);

// One merge of two 13-token rows in a 1,500-row session; each iteration adds the pair first
// (not timed).
void BM_MergeTwoRows(benchmark::State& state) {
    auto s = session(kSessionRows);
    if (!s) return state.SkipWithError("no database");
    for (auto _ : state) {
        state.PauseTiming();
        const auto current = s->add_row();
        const auto ta = s->last;
        const auto next = s->add_row();
        const auto tb = s->last;
        if (!current || !next) return state.SkipWithError("row write failed");
        const qv::db::TranscriptSegment a{.id = *current, .speaker = "Speaker 1", .speaker_index = 1};
        const qv::db::TranscriptSegment b{.id = *next, .speaker = "Speaker 1", .speaker_index = 1};
        state.ResumeTiming();
        if (!atom::append_next_into_current_row_with_source(*s->db, "s", a, b, ta, tb, "span_atomizer_final_coalesce",
                                                           "span-coalesce", "final"))
            return state.SkipWithError("merge failed");
    }
}
BENCHMARK(BM_MergeTwoRows)->Unit(benchmark::kMillisecond);

void BM_PostDecodeSequence(benchmark::State& state) {
    auto s = session(kSessionRows);
    if (!s) return state.SkipWithError("no database");
    for (auto _ : state) {
        std::size_t changed = atom::repair_post_full_decode_boundary_splices(*s->db, "s");
        changed += atom::split_post_full_decode_readable_terminal_spans(*s->db, "s");
        changed += atom::coalesce_post_full_decode_short_continuations(*s->db, "s");
        changed += qv::diarization::full_decode_lane_conflict::repair_final_full_decode_lane_conflicts(*s->db, "s");
        if (changed != 0) return state.SkipWithError("the sequence changed the session");
    }
}
BENCHMARK(BM_PostDecodeSequence)->Unit(benchmark::kMillisecond);

// Twenty weak copies of rows spread over the session (added untimed), each deleted as a visible
// duplicate of its full-decode row: one call, twenty searches over all 1,520 rows.
void BM_LaneConflictRepairTwenty(benchmark::State& state) {
    auto s = session(kSessionRows);
    if (!s) return state.SkipWithError("no database");
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < 20; ++i) {
            const auto tokens = row_tokens(0.1 + static_cast<double>(i * 75) * (s->at / kSessionRows));
            std::string text;
            for (const auto& t : tokens) text += t.text;
            auto id = qv::db::insert_segment(*s->db, {.session_id = "s", .sequence_number = ++s->seq,
                                                      .speaker = "Speaker 1", .speaker_index = 1,
                                                      .text = text.substr(1), .start_time = tokens.front().start,
                                                      .end_time = tokens.back().end, .confidence = 0.5,
                                                      .audio_source = "system"});
            if (!id || !qv::db::replace_segment_tokens(*s->db, "s", *id, qv::transcription::to_decoded_tokens(tokens),
                                                       "span_atomizer_split"))
                return state.SkipWithError("row write failed");
        }
        state.ResumeTiming();
        if (qv::diarization::full_decode_lane_conflict::repair_final_full_decode_lane_conflicts(*s->db, "s") != 20)
            return state.SkipWithError("not every copy was deleted");
    }
}
BENCHMARK(BM_LaneConflictRepairTwenty)->Unit(benchmark::kMillisecond);

// Words of 8 letters drawn from 8 letters: the candidate's 200 characters lie in the whole
// full decode as a subsequence, but in none of its 600-character windows.
std::vector<qv::db::SegmentTokenRow> letter_words(std::size_t chars, unsigned seed) {
    std::vector<qv::db::SegmentTokenRow> out;
    unsigned x = seed;
    std::string word = " ";
    for (std::size_t i = 0; i < chars; ++i) {
        x = x * 1103515245u + 12345u;
        word.push_back(static_cast<char>('a' + (x >> 16) % 8));
        if (word.size() == 9) {
            out.push_back({.token_index = static_cast<std::int32_t>(out.size()), .token_text = word});
            word.resize(1);   // keep the leading space
        }
    }
    return out;
}

void BM_CoverageWindows(benchmark::State& state) {
    namespace lane = qv::diarization::full_decode_lane_conflict;
    const auto full = letter_words(2'000, 1), candidate = letter_words(200, 2);
    // Otherwise one LCS over the whole text would answer and no window be tried.
    if (lane::utils::lcs_len(lane::utils::normalized_text_from_rows(candidate),
                             lane::utils::normalized_text_from_rows(full)) *
            100 <
        86 * 200)
        return state.SkipWithError("the whole text does not hold the candidate");
    for (auto _ : state)
        if (lane::full_decode_covers_visible_candidate(full, candidate))
            return state.SkipWithError("the candidate was covered");
}
BENCHMARK(BM_CoverageWindows)->Unit(benchmark::kMillisecond);

// The same answer by one plain LCS per window offset.
void BM_CoverageWindowsPlainLcs(benchmark::State& state) {
    namespace lane = qv::diarization::full_decode_lane_conflict;
    const std::u32string f = qv::code_points(lane::utils::normalized_text_from_rows(letter_words(2'000, 1)));
    const std::u32string c = qv::code_points(lane::utils::normalized_text_from_rows(letter_words(200, 2)));
    const std::size_t window = 3 * c.size();
    for (auto _ : state) {
        bool covered = false;
        for (std::size_t o = 0; !covered && o + window <= f.size(); ++o)
            covered = qv::transcription::lcs_len_chars(c, std::u32string_view(f).substr(o, window)) * 100 >= 86 * c.size();
        if (covered) return state.SkipWithError("the candidate was covered");
    }
}
BENCHMARK(BM_CoverageWindowsPlainLcs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
