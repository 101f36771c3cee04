// The session span atomizer runs once per finished meeting, over every row: token features are
// read once per three-row window and once per probed row, and a row without stored tokens is
// aligned to its feature rows by text. A synthetic 60-minute session (1,500 system rows, about
// 20,000 feature rows, stored tokens for every other row; every fifth row a question answered by
// another voice, three voices taking turns every four rows) is atomized once per iteration on a
// fresh copy of its file; the goal is under 30 s on two cores. The text alignment of one 60 s row
// against its 200 feature rows is timed alone (goal: under 50 ms), also where every feature row
// holds the same word, so that every start position matches to the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/token_features.h"
#include "db/tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer.h"
#include "diarization/spans/speaker_span_row_tokens.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transcription/segment_rows.h"

namespace {

using qv::transcription::TokenTiming;
namespace atom = qv::diarization::speaker_span_atomizer;

constexpr std::size_t kSessionRows = 1'500;
constexpr double kTokenStepS = 0.18;
constexpr double kRowGapS = 0.06;
constexpr std::size_t kEmbeddingDims = 128;

// Row i's words: a question answered at once in every fifth row, otherwise two statements;
// every third row one word longer. About 13.5 words a row.
std::vector<std::string> row_words(std::size_t i, std::size_t& answer_from) {
    static const char* const kQuestion[] = {" can", " we", " ship", " the", " plan", " on", " friday?"};
    static const char* const kAnswer[] = {" yes", " we", " can", " do", " that", " by", " then."};
    static const char* const kStatement[] = {" we", " went", " over", " the", " numbers", " again.", " it",
                                             " looks", " fine", " for", " now", " I", " think."};
    std::vector<std::string> out;
    answer_from = 0;
    if (i % 5 == 2) {
        out.assign(std::begin(kQuestion), std::end(kQuestion));
        answer_from = out.size();
        out.insert(out.end(), std::begin(kAnswer), std::end(kAnswer));
    } else {
        out.assign(std::begin(kStatement), std::end(kStatement));
    }
    if (i % 3 == 0) out.insert(out.end() - 1, " really");
    return out;
}

// The session's file, written once and copied for every run.
struct Template {
    qv::test::TempDir dir{"atomizer-bench"};
    std::size_t features = 0;
};

// Writes the session into `made`'s folder; false when a write failed.
bool write_session(Template& made) {
    auto db = qv::db::Database::open(made.dir.path());
    if (!db || !qv::db::create_session(*db, "s", "Bench")) return false;
    double at = 0.0;
    auto seeded = db->transaction([&]() -> qv::Status {
        for (std::size_t i = 0; i < kSessionRows; ++i) {
            std::size_t answer_from = 0;
            const auto words = row_words(i, answer_from);
            const int voice = static_cast<int>(i / 4 % 3);
            std::vector<TokenTiming> tokens;
            std::string text;
            for (std::size_t k = 0; k < words.size(); ++k) {
                const double t = at + kTokenStepS * static_cast<double>(k);
                tokens.push_back({.text = words[k], .start = t, .end = t + 0.16, .prob = 0.9f});
                text += words[k];
                const int v = answer_from && k >= answer_from ? (voice + 1) % 3 : voice;
                qv::db::TokenFeatureRecord r{.session_id = "s", .segment_seq = static_cast<std::int32_t>(i + 1),
                                             .token_index = static_cast<std::int32_t>(k), .t_start = t,
                                             .t_end = t + 0.16, .token_text = words[k]};
                r.segmentation = qv::db::SegmentationWindowStats{.dom_speaker = v + 1, .frames_in_window = 25};
                std::vector<float> emb(kEmbeddingDims, 0.05f);
                for (std::size_t d = static_cast<std::size_t>(v); d < emb.size(); d += 3) emb[d] = 1.0f;
                r.plda_whitened_emb = std::move(emb);
                r.summary.f0_mean = 110.0f + 60.0f * static_cast<float>(v);
                r.summary.rms_mean = 0.02f * static_cast<float>(v + 1);
                r.summary.hnr_db = 15.0f;
                if (auto w = db->add_token_features(r); !w) return w;
                ++made.features;
            }
            auto id = qv::db::insert_segment(*db, {.session_id = "s",
                                                   .sequence_number = static_cast<std::int32_t>(i + 1),
                                                   .speaker = "Speaker",
                                                   .speaker_index = voice + 1,
                                                   .text = text.substr(1),
                                                   .start_time = tokens.front().start,
                                                   .end_time = tokens.back().end,
                                                   .audio_source = "system"});
            if (!id) return std::unexpected(id.error());
            if (i % 2 == 0)
                if (auto w = qv::db::replace_segment_tokens(*db, "s", *id, qv::transcription::to_decoded_tokens(tokens),
                                                            "live_unsplit");
                    !w)
                    return w;
            at = tokens.back().end + kRowGapS;
        }
        return {};
    });
    return seeded.has_value();   // the file is complete once `db` closes
}

void BM_AtomizeSession(benchmark::State& state) {
    Template made;
    if (!write_session(made)) return state.SkipWithError("no session");
    qv::diarization::SpanAtomizeSummary last;
    std::size_t run = 0;
    for (auto _ : state) {
        qv::test::TempDir copy{"atomizer-bench-run"};
        std::filesystem::copy(made.dir.path() / "listener.db", copy.path() / "listener.db");
        auto db = qv::db::Database::open(copy.path());
        if (!db) return state.SkipWithError("copy did not open");
        auto rows = qv::db::get_segments(*db, "s");
        if (!rows || rows->size() != kSessionRows) return state.SkipWithError("rows not read");
        qv::test::LogCapture quiet(true);
        const auto started = std::chrono::steady_clock::now();
        last = atom::atomize_session_spans(*db, "s", *rows);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        ++run;
    }
    if (run && last.children == 0) return state.SkipWithError("nothing was cut");
    state.counters["feature_rows"] = static_cast<double>(made.features);
    state.counters["probed"] = static_cast<double>(last.probed);
    state.counters["children"] = static_cast<double>(last.children);
    state.counters["cross_row_splices"] = static_cast<double>(last.cross_row_splices);
}
BENCHMARK(BM_AtomizeSession)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

// A 60 s row that spells its 200 feature rows (0.3 s apart). Arg 0: 0 a vocabulary of 13 words
// repeating, 1 one word throughout.
void BM_AlignRowText(benchmark::State& state) {
    static const char* const kWords[] = {" so", " we", " went", " over", " the", " numbers", " again", ",", " and",
                                         " it", " looks", " fine", "."};
    std::vector<qv::db::TokenFeatureRow> features;
    qv::db::TranscriptSegment row{.start_time_seconds = 0.0, .end_time_seconds = 60.0};
    for (std::int32_t k = 0; k < 200; ++k) {
        const double t = 0.3 * k;
        const std::string word = state.range(0) == 0 ? kWords[k % std::size(kWords)] : " so";
        features.push_back({.token_index = k, .t_start = t, .t_end = t + 0.25, .token_text = word});
        row.text += word;
    }
    namespace row_tokens = qv::diarization::speaker_span_row_tokens;
    auto align = [&] { return row_tokens::align_row_text_to_feature_rows(features, row); };
    const auto run = align();
    if (!run || run->first != 0 || run->last != 199) return state.SkipWithError("the row did not align");
    for (auto _ : state) benchmark::DoNotOptimize(align());
}
BENCHMARK(BM_AlignRowText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
