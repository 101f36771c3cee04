// The first half of the final re-clustering over a two-hour meeting of four synthetic speakers:
// about 14,400 1 s and 7,200 2 s window embeddings of 256 values, computed once before timing,
// and about 2,000 rows. What is timed is everything after the extraction: pooling, the join, the
// support core and its windowed clustering and merges, the label table, the identity passes and
// the intro repair (the copy of the cached windows the seam hands over is included).
//
// Then two label repairs of the second half over 2,000 rows of 256-value views: the
// text-continuity fix with 20,000 token feature rows on a real listener.db and 50 "same person"
// answers from an instant model-server double (each answer weighs the two clusters' centroids and
// token statistics), and the live identity ledger over cohorts of settled rows, a fifth of them
// swallowed by the neighbour's label so that the acoustic guard runs.
//
// Then the boundary audits' contrast matrix over 20,000 word tokens and 14,400 dense tokens
// (building it, and the 80 strongest reports), and the whole re-pass after a two-hour recording:
// the first half on the cached windows, every second-half step on a real listener.db (2,000 rows,
// 20,000 word tokens) and the boundary verification, with an instant model-server double; its
// counters are the seconds per hour of meeting and the model requests per hour.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "core/log.h"
#include "db/database.h"
#include "db/sessions.h"
#include "db/segments.h"
#include "db/token_features.h"
#include "diarization/tokens/boundary_signal_contrast.h"
#include "repass/ensemble_window.h"
#include "repass/live_identity_ledger.h"
#include "repass/recluster_frame.h"
#include "repass/text_continuity_fix.h"
#include "support/fake_llm_server.h"
#include "support/log_capture.h"
#include "support/synthetic_speakers.h"
#include "support/temp_dir.h"

namespace {

using namespace qv;

struct TwoHours {
    test::SyntheticMeeting meeting{4, 7200.0, 11, 256, 0.02f, 1.5, 4.6};
    diarization::DenseEmbeddings one_s, two_s;

    TwoHours() {
        one_s = *meeting.dense(16000, 8000);
        two_s = *meeting.dense(32000, 16000);
    }
};

TwoHours& two_hours() {
    static TwoHours m;
    return m;
}

void BM_FirstHalfTwoHours(benchmark::State& state) {
    auto& m = two_hours();
    repass::DenseExtract cached = [&](std::span<const float>, std::size_t window, std::size_t,
                                      diarization::DenseWindowLabel) -> Result<diarization::DenseEmbeddings> {
        return window == 16000 ? m.one_s : m.two_s;
    };
    repass::ReclusterOptions options;
    options.switches = repass::ClusteringSwitches{};
    test::LogCapture quiet(true);
    std::size_t labelled = 0, k = 0;
    for (auto _ : state) {
        auto first = repass::run_first_half(cached, m.meeting.silence(), m.meeting.rows, 300.0, options);
        if (!first) return state.SkipWithError(first.error().message().c_str());
        labelled = 0;
        std::vector<bool> seen;
        for (const auto& l : first->labels) {
            if (!l) continue;
            ++labelled;
            if (*l >= seen.size()) seen.resize(*l + 1);
            seen[*l] = true;
        }
        k = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), true));
        benchmark::DoNotOptimize(first->labels.data());
    }
    if (labelled == 0) return state.SkipWithError("labelled nothing");
    state.counters["speakers_found"] = static_cast<double>(k);
    state.counters["labelled"] = static_cast<double>(labelled);
    state.counters["rows"] = static_cast<double>(m.meeting.rows.size());
    state.counters["windows"] = static_cast<double>(m.one_s.embeddings.size() + m.two_s.embeddings.size());
}
BENCHMARK(BM_FirstHalfTwoHours)->Unit(benchmark::kMillisecond)->Iterations(2);

constexpr std::size_t kRepairRows = 2000;
constexpr std::size_t kRepairDims = 256;
constexpr std::size_t kRepairSpeakers = 8;

std::vector<std::vector<float>> speaker_voices(std::mt19937& rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<std::vector<float>> voices(kRepairSpeakers, std::vector<float>(kRepairDims));
    for (auto& v : voices) {
        for (auto& x : v) x = n(rng);
        float norm = 0.0f;
        for (float x : v) norm += x * x;
        for (auto& x : v) x /= std::sqrt(norm);
    }
    return voices;
}

// A speaker's voice with a little noise, unit length.
std::vector<float> noisy(const std::vector<float>& voice, std::mt19937& rng) {
    std::normal_distribution<float> n(0.0f, 0.02f);
    auto v = voice;
    float norm = 0.0f;
    for (auto& x : v) {
        x += n(rng);
        norm += x * x;
    }
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
}

// Turns of 1 to 6 rows, 2.5 s each with 0.3 s pauses, speakers taking turns at random.
struct RepairMeeting {
    std::vector<diarization::SegmentRow> rows;
    std::vector<std::size_t> speaker;
    repass::ViewTable joined, one_s, two_s;

    RepairMeeting() {
        std::mt19937 rng(29);
        const auto voices = speaker_voices(rng);
        std::uniform_int_distribution<std::size_t> who(0, kRepairSpeakers - 1), turn(1, 6);
        double t = 0.0;
        while (rows.size() < kRepairRows) {
            const std::size_t s = who(rng);
            for (std::size_t r = turn(rng); r > 0 && rows.size() < kRepairRows; --r) {
                diarization::SegmentRow row;
                row.id = static_cast<std::int64_t>(rows.size() + 1);
                row.sequence_number = static_cast<std::int32_t>(rows.size() + 1);
                row.start = t;
                row.end = t + 2.5;
                row.speaker_index = static_cast<std::int32_t>(s + 1);
                row.span_status = "clean";
                row.speaker_identity_status = "assigned";
                t = row.end + 0.3;
                rows.push_back(row);
                speaker.push_back(s);
                joined.push_back(noisy(voices[s], rng));
                one_s.push_back(noisy(voices[s], rng));
                two_s.push_back(noisy(voices[s], rng));
            }
        }
    }
    repass::ViewSpans views() const { return {joined, one_s, two_s}; }
};

RepairMeeting& repair_meeting() {
    static RepairMeeting m;
    return m;
}

void BM_TextContinuityFixTwoThousandRows(benchmark::State& state) {
    auto& m = repair_meeting();
    test::TempDir dir("tc-bench");
    auto db = db::Database::open(dir.path());
    if (!db) return state.SkipWithError(db.error().message().c_str());
    if (!db::create_session(*db, "bench", "Bench")) return state.SkipWithError("no session");
    // 20,000 token rows, ten per row, with voice values.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> f0(90.0f, 240.0f), rms(0.02f, 0.2f);
    for (std::size_t r = 0; r < m.rows.size(); ++r) {
        for (std::int32_t k = 0; k < 10; ++k) {
            db::TokenFeatureRecord t;
            t.session_id = "bench";
            t.segment_seq = m.rows[r].sequence_number;
            t.token_index = k;
            t.t_start = m.rows[r].start + 0.25 * k;
            t.t_end = t.t_start + 0.22;
            t.token_text = " word";
            t.summary.f0_mean = f0(rng);
            t.summary.rms_mean = rms(rng);
            t.summary.formant_f1 = 500.0f;
            if (!db->add_token_features(t)) return state.SkipWithError("token row not stored");
        }
    }
    // Labels as clustering left them: the row's speaker, every ninth row given its neighbour's.
    repass::ClusterLabels labels;
    diarization::RowTexts texts;
    for (std::size_t r = 0; r < m.rows.size(); ++r) {
        labels.push_back(r % 9 == 4 ? (m.speaker[r] + 1) % kRepairSpeakers : m.speaker[r]);
        texts.push_back(r % 2 ? "and then we could move the launch to" : "That settles it.");
    }
    std::string answer;
    for (int p = 1; p <= 50; ++p) answer += std::to_string(p * 3) + ". SAME_PERSON\n";
    test::FakeLlmServer srv;
    srv.answer_probes();
    srv.set_fallback({.body = test::chat_reply(answer)});
    test::LogCapture quiet(true);
    repass::TextContinuityResult out;
    for (auto _ : state) {
        out = repass::llm_text_continuity_fix(m.rows, labels, texts, m.joined, m.views(), {}, *db, "bench", srv.url());
        benchmark::DoNotOptimize(out.labels.data());
    }
    if (out.same_person != 50) return state.SkipWithError("the double's answers were not read");
    state.counters["candidates"] = static_cast<double>(out.candidates);
    state.counters["merges"] = static_cast<double>(out.merges);
    state.counters["repairs"] = static_cast<double>(out.repairs);
    state.counters["kept"] = static_cast<double>(out.kept);
}
BENCHMARK(BM_TextContinuityFixTwoThousandRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LiveIdentityLedgerTwoThousandRows(benchmark::State& state) {
    auto& m = repair_meeting();
    // Every fifth turn's second row swallowed by the previous turn's label.
    diarization::WorkingLabels labels;
    std::size_t turn = 0;
    for (std::size_t r = 0; r < m.rows.size(); ++r) {
        if (r > 0 && m.speaker[r] != m.speaker[r - 1]) ++turn;
        const bool second = r >= 1 && m.speaker[r] == m.speaker[r - 1] && (r < 2 || m.speaker[r - 2] != m.speaker[r]);
        std::size_t s = m.speaker[r];
        if (turn % 5 == 0 && second) {
            std::size_t back = r;
            while (back > 0 && m.speaker[back - 1] == m.speaker[r]) --back;
            if (back > 0) s = m.speaker[back - 1];
        }
        labels.push_back("Speaker " + std::to_string(s + 1));
    }
    test::LogCapture quiet(true);
    repass::LedgerResult out;
    for (auto _ : state) {
        auto working = labels;
        out = repass::run_live_identity_ledger(m.rows, working, m.views());
        benchmark::DoNotOptimize(working.data());
    }
    if (out.counters.reviewed == 0) return state.SkipWithError("no cohort");
    state.counters["cohorts"] = static_cast<double>(out.counters.reviewed);
    state.counters["guarded"] = static_cast<double>(out.counters.acoustic_allowed + out.counters.acoustic_blocked);
    state.counters["changed"] = static_cast<double>(out.counters.changed);
}
BENCHMARK(BM_LiveIdentityLedgerTwoThousandRows)->Unit(benchmark::kMillisecond);

// Tokens one per `step` seconds over `n`: 35 scalars drifting by speaker turn with noise, and for
// dense tokens 256-value embeddings in both vector slots.
std::vector<db::TokenFeatures> contrast_tokens(std::size_t n, double step, bool dense) {
    std::mt19937 rng(41);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const auto voices = speaker_voices(rng);
    std::vector<db::TokenFeatures> out(n);
    std::size_t speaker = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 23 == 0) speaker = rng() % kRepairSpeakers;
        auto& t = out[i];
        t.t_start = static_cast<double>(i) * step;
        t.t_end = dense ? t.t_start : t.t_start + step * 0.8;
        const float base = static_cast<float>(speaker);
        for (auto* f : {&t.f0_mean, &t.rms_mean, &t.spectral_centroid, &t.spectral_rolloff, &t.spectral_flatness,
                        &t.zcr_mean, &t.pitch_slope_hz_per_s, &t.energy_slope, &t.jitter_pct, &t.shimmer_pct,
                        &t.voiced_fraction, &t.formant_f1, &t.formant_f2, &t.formant_f3, &t.hnr_db, &t.naq,
                        &t.spectral_skewness, &t.spectral_kurtosis, &t.formant_f1_bw, &t.formant_f2_bw,
                        &t.formant_f3_bw, &t.cpp_db, &t.h1_h2_db, &t.h1_a3_db, &t.spectral_crest,
                        &t.f0_contour_skewness, &t.f0_derivative_mean, &t.f2_minus_f1, &t.f3_minus_f2,
                        &t.formant_f1_intensity, &t.formant_f2_intensity, &t.formant_f3_intensity})
            *f = base + noise(rng);
        if (dense) {
            t.wespeaker_emb = noisy(voices[speaker], rng);
            t.plda_whitened_emb = noisy(voices[speaker], rng);
        } else {
            t.vad_posterior = 0.9f + 0.01f * noise(rng);
            t.mfcc_mean = std::vector<float>(13, base + noise(rng));
            t.plda_whitened_emb = std::vector<float>(voices[speaker].begin(), voices[speaker].begin() + 128);
        }
    }
    return out;
}

// Argument 0: word tokens (20,000); 1: dense tokens (14,400).
void BM_BoundarySignalMatrixNew(benchmark::State& state) {
    const bool dense = state.range(0) == 1;
    const auto tokens = dense ? contrast_tokens(14400, 0.5, true) : contrast_tokens(20000, 0.36, false);
    std::size_t reportable = 0;
    for (auto _ : state) {
        const diarization::BoundarySignalMatrix m(tokens, {});
        reportable = m.report_at_index(tokens.size() / 2, 0.0).has_value();
        benchmark::DoNotOptimize(reportable);
    }
    if (reportable == 0) return state.SkipWithError("no report from the matrix");
    state.counters["tokens"] = static_cast<double>(tokens.size());
}
BENCHMARK(BM_BoundarySignalMatrixNew)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BoundarySignalStrongestReports(benchmark::State& state) {
    const bool dense = state.range(0) == 1;
    const auto tokens = dense ? contrast_tokens(14400, 0.5, true) : contrast_tokens(20000, 0.36, false);
    const diarization::BoundarySignalMatrix m(tokens, {});
    std::size_t found = 0;
    for (auto _ : state) {
        const auto reports = m.strongest_reports(80, 3);
        found = reports.size();
        benchmark::DoNotOptimize(reports.data());
    }
    if (found == 0) return state.SkipWithError("no strong report");
    state.counters["reports"] = static_cast<double>(found);
}
BENCHMARK(BM_BoundarySignalStrongestReports)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The whole pass once (it writes the labels and merges rows, so a second run would see another
// transcript).
void BM_WholeRepassTwoHours(benchmark::State& state) {
    auto& m = two_hours();
    test::TempDir dir("repass-bench");
    auto db = db::Database::open(dir.path());
    if (!db) return state.SkipWithError(db.error().message().c_str());
    if (!db::create_session(*db, "bench", "Bench")) return state.SkipWithError("no session");
    auto rows = m.meeting.rows;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> f0(90.0f, 240.0f), rms(0.02f, 0.2f);
    for (auto& r : rows) {
        auto id = db::insert_segment(*db, {.session_id = "bench",
                                           .sequence_number = r.sequence_number,
                                           .speaker = r.speaker,
                                           .speaker_index = r.speaker_index,
                                           .text = "so we should look at the numbers again",
                                           .start_time = r.start,
                                           .end_time = r.end,
                                           .audio_source = "system"});
        if (!id) return state.SkipWithError("row not stored");
        r.id = *id;
        for (std::int32_t k = 0; k < 10; ++k) {
            db::TokenFeatureRecord t;
            t.session_id = "bench";
            t.segment_seq = r.sequence_number;
            t.token_index = k;
            t.t_start = r.start + (r.end - r.start) * k / 10.0;
            t.t_end = t.t_start + (r.end - r.start) / 12.0;
            t.token_text = k == 9 ? " again." : " word";
            t.summary.f0_mean = f0(rng);
            t.summary.rms_mean = rms(rng);
            t.summary.formant_f1 = 500.0f;
            if (!db->add_token_features(t)) return state.SkipWithError("token row not stored");
        }
    }
    repass::DenseExtract cached = [&](std::span<const float>, std::size_t window, std::size_t,
                                      diarization::DenseWindowLabel) -> Result<diarization::DenseEmbeddings> {
        return window == 16000 ? m.one_s : m.two_s;
    };
    test::FakeLlmServer srv;
    srv.answer_probes();
    srv.set_fallback({.body = test::chat_reply("1. DIFFERENT_PERSON")});
    repass::EnsembleWindowOptions options{.server_url = srv.url()};
    options.recluster.switches = repass::ClusteringSwitches{};
    test::LogCapture quiet(true);
    Result<repass::FinalRepassResult> out = std::unexpected(Error("not run"));
    double secs = 0.0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        out = repass::run_final_repass_with_ensemble_window(cached, m.meeting.silence(), rows, "bench", 300.0, *db,
                                                            options);
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    if (!out) return state.SkipWithError(out.error().message().c_str());
    const double hours = 2.0;
    std::size_t labelled = 0;
    for (const auto& l : out->final_labels) labelled += l.has_value();
    state.counters["secs_per_meeting_hour"] = secs / hours;
    state.counters["clustering_pass_secs"] = static_cast<double>(out->elapsed_ms) / 1000.0;
    state.counters["ensemble_requests_per_hour"] =
        static_cast<double>(out->ensemble_llm_calls + out->promotion_llm_calls) / hours;
    state.counters["model_requests_per_hour"] = static_cast<double>(srv.requests().size()) / hours;
    state.counters["labelled"] = static_cast<double>(labelled);
    state.counters["k"] = static_cast<double>(out->k_clusters);
}
BENCHMARK(BM_WholeRepassTwoHours)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
