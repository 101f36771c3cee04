// The identity work of one committed 20-token system row (target: p95 under 30 ms, of which
// under 10 ms holding the centroid store and its archive): classification with the override,
// one feature row per token and the detectors, on a WAL SQLite file, with four centroids and a
// warm archive. And how fast `token_features` grows per hour of speech (150 words a minute).
//
//   BM_RowIdentityWork     classify_row + write_token_features, p50/p95
//   BM_LockedClassify      the part under the two locks: classifier and override
//   BM_TokenFeaturesGrowth file growth per token, as MB per hour of speech
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>

#include "core/uuid.h"
#include "db/database.h"
#include "db/sessions.h"
#include "diarization/live/token_identity.h"
#include "diarization/oracle.h"
#include "diarization/tokens/token_classify.h"
#include "session/app_state.h"
#include "support/log_capture.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"

namespace {

namespace diar = qv::diarization;
using qv::session::AppState;

// Times the per-row speaker work on synthetic rows, so no audio capture or model is involved.
// IdentitySession opens a database in a temporary folder, seeds the speaker state and keeps a
// running clock; its block() makes one row and moves that clock on. Two benchmarks build a block
// with timing paused, time the work on it with a steady clock and reduce the samples to
// percentiles. The growth benchmark runs whole rows instead and compares the size of the database
// files before and after.
constexpr std::size_t kTokens = 20;
// Twenty tokens of 0.3 s make a 6 s row, which at 16,000 samples a second is a window of 96,000
// samples.
constexpr double kTokenS = 0.3;
constexpr std::size_t kDim = 128;
// 9,000 words an hour; the growth figure counts one token as one word.
constexpr double kWordsPerHour = 150.0 * 60.0;

// Draws each value from a normal distribution before normalising, so no direction is preferred.
// The caller's generator moves on with each call, so successive vectors differ.
std::vector<float> identity_bench_vector(std::mt19937& rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> v(kDim);
    for (float& x : v) x = n(rng);
    diar::normalize_embedding(v);
    return v;
}

// Member order matters: state holds a pointer to events and its database lies in dir, so both are
// declared before it and destroyed after it.
struct IdentitySession {
    qv::test::TempDir dir{"bench-identity"};
    qv::test::RecordedEvents events;
    std::unique_ptr<AppState> state;
    std::string sid = qv::new_uuid_v4();
    std::mt19937 rng{7};
    double at = 0.0;

    IdentitySession() {
        auto db = qv::db::Database::open(dir.path());
        if (!db) throw std::runtime_error(db.error().message());
        state = std::make_unique<AppState>(
            AppState::Parts{.db = std::move(*db), .app_data_dir = dir.path(), .events = &events});
        if (!qv::db::create_session(state->db, sid, std::nullopt)) throw std::runtime_error("session");
        diar::oracle::begin_session(sid);
        slots(state->speaker_identity).token_centroids.with([&](diar::TokenCentroidStore& store) {
            for (int i = 0; i < 4; ++i) store.spawn(identity_bench_vector(rng), 0.0);
        });
        slots(state->speaker_identity).change_point_detector.set(diar::ChangePointDetector{true});
        slots(state->speaker_identity).faithful_cascade.set(diar::FaithfulCascade{});
        slots(state->speaker_identity).cooccurrence_detector.set(diar::CooccurrenceDetector{});
        // Thirty rows put 600 tokens through the same path as the measured rows and move the clock
        // to 195 s, at 6.5 s a row. This has to follow the seeding of the centroids and detectors
        // above.
        for (int i = 0; i < 30; ++i) (void)next_row();   // warm archive and detector windows
    }
    ~IdentitySession() { diar::oracle::end_session(); }

    qv::diarization::SystemTokenBlock block() {
        qv::diarization::SystemTokenBlock b;
        // Takes one number from the session's own counter, so no two blocks share a base sequence.
        b.base_sequence = static_cast<std::uint32_t>(state->next_sequence_number.fetch_add(1));
        b.window_start = at;
        b.window.resize(static_cast<std::size_t>(kTokens * kTokenS * 16000.0));
        for (std::size_t i = 0; i < b.window.size(); ++i)
            b.window[i] = 0.2f * std::sin(2.0f * std::numbers::pi_v<float> * 130.0f * float(i) / 16000.0f);
        for (std::size_t i = 0; i < kTokens; ++i) {
            const double start = at + kTokenS * static_cast<double>(i);
            // A word fills 0.25 s of its 0.3 s slot, leaving a 0.05 s gap. The four lists grow
            // together, so one index means the same token in each of them.
            b.tokens.push_back({.text = " word", .start = start, .end = start + 0.25, .prob = 0.9f});
            b.decoded_tokens.push_back(b.tokens.back());
            b.aligned_ends.push_back(start + 0.25);
            b.aligned_embeddings.push_back(identity_bench_vector(rng));
        }
        b.horizon = at + kTokens * kTokenS;
        // At 301 entries the oldest 50 are dropped, leaving 251, so the history stays bounded
        // however many rows are run.
        state->speaker_identity.embedding_history()->with([&](auto& list) {
            list.push_back({std::vector<float>(256, 0.1f), at + 1.0});
            if (list.size() > 300) list.erase(list.begin(), list.begin() + 50);
        });
        // Comes last because the times above are relative to the row's start. The 0.5 s beyond the
        // 6 s of tokens keeps rows from touching.
        at += kTokens * kTokenS + 0.5;
        return b;
    }
    bool next_row() {
        const auto b = block();
        const auto identity = state->speaker_identity.classify_row(b);
        state->speaker_identity.write_token_features(sid, b, identity);
        return true;
    }
};

// Sorts the caller's samples in place and needs at least one. With 200 samples p50 is index 100
// and p95 is index 190; the min keeps the p95 index inside the vector.
void identity_bench_percentiles(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_RowIdentityWork(benchmark::State& state) {
    qv::test::LogCapture quiet{true};
    IdentitySession s;
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        const auto b = s.block();
        state.ResumeTiming();
        // Started after ResumeTiming, so the percentiles leave out both the building of the block
        // and the cost of pausing the benchmark's timer.
        const auto t0 = std::chrono::steady_clock::now();
        const auto identity = s.state->speaker_identity.classify_row(b);
        s.state->speaker_identity.write_token_features(s.sid, b, identity);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    identity_bench_percentiles(state, ms);
}
BENCHMARK(BM_RowIdentityWork)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_LockedClassify(benchmark::State& state) {
    qv::test::LogCapture quiet{true};
    IdentitySession s;
    std::vector<double> ms;
    std::uint64_t tick = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        const auto b = s.block();
        // One empty vector per token: the list keeps the same length as the tokens but carries no
        // values.
        std::vector<std::vector<float>> plda(b.tokens.size());
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        // The centroid store is entered first and the archive inside it, and both are held until
        // the override is done. The clock starts outside, so taking the locks is part of the
        // sample.
        slots(s.state->speaker_identity).token_centroids.with([&](diar::TokenCentroidStore& store) {
            slots(s.state->speaker_identity).token_embedding_archive.with([&](diar::TokenEmbeddingArchive& archive) {
                const auto r = diar::token_diarize::classify_committed_tokens(
                    {.tokens = b.tokens, .w2v_embeddings = b.aligned_embeddings, .plda_embeddings = plda,
                     .aligned_ends = b.aligned_ends, .tick = tick++, .segment_seq = b.base_sequence, .prev_cluster = 1},
                    store, archive);
                // A row without a dominant cluster reaches the override as unassigned, with -1 as
                // its cluster.
                qv::diarization::SpeakerDecision d{.assigned = r.dominant_cluster.has_value(),
                                               .dominant = r.dominant_cluster.value_or(-1), .best = r.raw_best,
                                               .runner_up = r.raw_second, .pooled = r.pooled_embedding,
                                               .space_is_plda = r.space_is_plda};
                (void)qv::diarization::apply_change_point_override(d, {.seg_start = b.tokens.front().start,
                                                                   .faithful_recent = true, .previous = 1},
                                                               store);
            });
        });
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    identity_bench_percentiles(state, ms);
}
BENCHMARK(BM_LockedClassify)->Iterations(200)->Unit(benchmark::kMillisecond);

// Matching on the prefix also counts the files SQLite keeps beside the database, such as its
// write-ahead log. A folder that cannot be opened gives 0.
std::uintmax_t identity_bench_db_bytes(const std::filesystem::path& dir) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with("listener.db")) total += e.file_size(ec);
    return total;
}

void BM_TokenFeaturesGrowth(benchmark::State& state) {
    qv::test::LogCapture quiet{true};
    IdentitySession s;
    (void)s.state->db.execute("PRAGMA wal_checkpoint(TRUNCATE)", {});
    // Read after a checkpoint that empties the write-ahead log, so the warm-up rows are in the
    // baseline and not in the growth. The second checkpoint does the same for the measured rows.
    const auto before = identity_bench_db_bytes(s.dir.path());
    std::size_t tokens = 0;
    for (auto _ : state) {
        s.next_row();
        tokens += kTokens;
    }
    (void)s.state->db.execute("PRAGMA wal_checkpoint(TRUNCATE)", {});
    const double per_token = static_cast<double>(identity_bench_db_bytes(s.dir.path()) - before) /
                             static_cast<double>(std::max<std::size_t>(tokens, 1));
    state.counters["bytes_per_token"] = per_token;
    // For example, 100 bytes a token would give 100 * 9,000 / 1e6 = 0.9 MB an hour.
    state.counters["mb_per_hour"] = per_token * kWordsPerHour / 1e6;
}
// 300 rows are 6,000 tokens, or 40 minutes of speech; SQLite grows its file in whole pages, so a
// small run would give a coarse figure.
BENCHMARK(BM_TokenFeaturesGrowth)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
