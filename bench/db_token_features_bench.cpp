/*
 * Measures what storing one token's acoustic features costs, split into encoding the record and
 * inserting the encoded row. One fully filled record is built before the timing and reused. The
 * write benchmark renumbers it for each row, reads a steady clock around both halves and counts
 * the stored rows at the end; the encoding benchmark runs the same record without a database.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "db/database.h"
#include "db/token_features.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rows written per benchmark iteration, and also the number of samples behind the p99 figure.
constexpr int kRowsPerRun = 10000;

// One word of about 250 ms as the audio loop writes it with every series present: 25 frames,
// all six matrices, the wav2vec2 vector and both speaker embeddings.
qv::db::TokenFeatureRecord bench_token() {
    using namespace qv::db;
    constexpr std::size_t frames = 25;
    TokenFeatureRecord r;
    r.session_id = "bench";
    r.t_start = 12.0;
    r.t_end = 12.25;
    r.token_text = " meeting";
    r.token_prob = 0.93;
    r.wav2vec2_emb.assign(768, 0.01f);
    r.summary.n_frames_aggregated = frames;
    r.summary.f0_mean = 140;
    r.summary.jitter_pct = 1.2f;
    TokenFrameSeries& s = r.series;
    // Midpoints lie 10 ms apart: frame 0 at 0.0125 s, frame 24 at 0.2525 s.
    for (std::size_t p = 0; p < frames; ++p) s.frame_midpoints_secs.push_back(0.0125 + 0.01 * static_cast<double>(p));
    s.rms.assign(frames, 0.1f);
    s.zcr.assign(frames, 900.0f);
    for (auto* gaps : {&s.f0, &s.spectral_centroid, &s.spectral_rolloff, &s.spectral_flatness, &s.formant_f1,
                       &s.formant_f2, &s.formant_f3, &s.hnr_db, &s.lpc_residual_rms, &s.lpc_residual_flatness,
                       &s.spectral_skewness, &s.spectral_kurtosis, &s.formant_f1_bw, &s.formant_f2_bw,
                       &s.formant_f3_bw, &s.cpp_db, &s.h1_h2_db, &s.h1_a3_db, &s.spectral_crest, &s.naq,
                       &s.formant_f1_intensity, &s.formant_f2_intensity, &s.formant_f3_intensity}) {
        // Frames 3, 7, 11, 15, 19 and 23 stay empty, so each of these series carries 19 values and
        // 6 gaps through the encoding.
        for (std::size_t p = 0; p < frames; ++p) gaps->push_back(p % 4 == 3 ? OptF32() : OptF32(1.5f));
    }
    // The element type is deduced from the first pair, which is why it is spelled out; the plain
    // braces after it convert to that type.
    for (auto [rows, width] : {std::pair{&s.mfcc, kMfccWidth}, {&s.lpc_coefs, kLpcCoefsWidth},
                               {&s.band_energies, kBandEnergiesWidth}, {&s.log_mel, kLogMelWidth},
                               {&s.chroma, kChromaWidth}, {&s.spectral_contrast, kSpectralContrastWidth}}) {
        rows->assign(frames, FloatRow(width, 0.5f));
    }
    r.pyannote_class_series.assign(frames, 1);
    r.segmentation = SegmentationWindowStats{.dom_speaker = 0, .frames_in_window = 15};
    r.wespeaker_emb = std::vector<float>(128, 0.02f);
    r.plda_whitened_emb = std::vector<float>(128, 0.03f);
    r.cluster_cosines = {0.8f, 0.2f, 0.1f};
    r.cluster_ids = {1, 2, 3};
    r.vad_posterior = 0.97f;
    return r;
}

// The records name their session "bench", so its row is inserted here before the first token.
// Either failure throws.
qv::db::Database bench_open(const std::filesystem::path& dir) {
    auto db = qv::db::Database::open(dir);
    if (!db) throw std::runtime_error(db.error().describe());
    if (auto r = db->execute("INSERT INTO sessions (id) VALUES ('bench')"); !r)
        throw std::runtime_error(r.error().describe());
    // `db` is the wrapper around the database, so the move has to be written out; returning `*db`
    // would ask for a copy.
    return std::move(*db);
}

// The double representation keeps fractions: 1,500 ns gives 1.5.
double bench_us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// 10,000 rows, one autocommit INSERT each, as recording writes them. The encoding is timed on
// its own (no lock), and so is the INSERT, which is the whole time the handle's lock is held.
// Arg 0: the handle as opened (a log sync per commit); arg 1: synchronous=NORMAL, which leaves
// the statement's own cost.
void BM_WriteTokenRows(benchmark::State& state) {
    // Declared before `db`, so the handle is destroyed before the folder object.
    qv::test::TempDir dir("tokfeat-bench");
    qv::db::Database db = bench_open(dir.path());
    if (state.range(0) == 1) {
        if (auto r = db.execute_batch("PRAGMA synchronous=NORMAL;"); !r)
            return state.SkipWithError(r.error().describe().c_str());
    }
    qv::db::TokenFeatureRecord rec = bench_token();
    std::vector<double> hold_us;
    hold_us.reserve(kRowsPerRun);
    double encode_total_us = 0, hold_total_us = 0;
    std::int64_t rows_total = 0;
    int run = 0;
    for (auto _ : state) {
        // A new number per iteration keeps the pairs of segment_seq and token_index distinct: 0/0
        // to 0/9999, then 1/0 to 1/9999. The row count after the loop relies on each insert adding
        // a row.
        rec.segment_seq = run++;
        // Cleared each time, so the p99 describes the last iteration, while the two averages cover
        // the whole run.
        hold_us.clear();
        for (int i = 0; i < kRowsPerRun; ++i) {
            rec.token_index = i;
            const auto t0 = Clock::now();
            const auto encoded = qv::db::encode_token_features(rec);
            // This one reading ends the encoding and starts the insert, so no time falls between
            // the two figures.
            const auto t1 = Clock::now();
            if (auto done = db.add_token_features(encoded); !done)
                return state.SkipWithError(done.error().describe().c_str());
            const auto t2 = Clock::now();
            encode_total_us += bench_us(t1 - t0);
            hold_us.push_back(bench_us(t2 - t1));
            hold_total_us += hold_us.back();
        }
        rows_total += kRowsPerRun;
    }
    auto n = db.query_one("SELECT COUNT(*) FROM token_features", {},
                          [](const qv::db::Statement& r) { return r.int64(0); });
    // A count that comes back empty is taken as 0 and fails the comparison too.
    if (!n || n->value_or(0) != rows_total) return state.SkipWithError("rows missing after the run");
    std::sort(hold_us.begin(), hold_us.end());
    // The library multiplies this kind of counter by the iterations and divides by the time, so
    // three iterations count as 30,000 rows.
    state.counters["rows_per_s"] =
        benchmark::Counter(kRowsPerRun, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["encode_us_per_row"] = encode_total_us / static_cast<double>(rows_total);
    state.counters["lock_hold_us_per_row"] = hold_total_us / static_cast<double>(rows_total);
    // The product is formed first, as 99 / 100 alone is 0 in integers. With 10,000 sorted samples
    // the index is 9,900, which leaves 99 samples above it.
    state.counters["lock_hold_p99_us"] = hold_us[hold_us.size() * 99 / 100];
    std::size_t blob_bytes = 0;
    // Only blob values add to the sum; numbers and text in the row are left out.
    for (const auto& v : qv::db::encode_token_features(rec).values) {
        if (const auto* b = std::get_if<qv::db::Blob>(&v)) blob_bytes += b->bytes.size();
    }
    state.counters["blob_bytes_per_row"] = static_cast<double>(blob_bytes);
}
// Real time is what counts here, because waiting for a disk sync uses hardly any CPU time.
BENCHMARK(BM_WriteTokenRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The encoding alone, per row.
void BM_EncodeTokenRow(benchmark::State& state) {
    const qv::db::TokenFeatureRecord rec = bench_token();
    for (auto _ : state) benchmark::DoNotOptimize(qv::db::encode_token_features(rec));
    state.counters["rows_per_s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EncodeTokenRow)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
