// Token-level identity runs under the store's and the archive's locks on the audio loop's task,
// once per committed system-lane segment. Measured: classify and evaluate_spawn_or_stay over 50
// centroids of 128 values (with the heap allocations per call, which should be none), the
// category consolidation over 30 centroids without and with merges, a prune over 10,000 archived
// tokens, the live audit line of one segment with the audit switched on, the classification of
// a committed 20-token row against 20 centroids (target under 1 ms), and one support-filtered EM
// pass over three minutes of archived tokens against 20 centroids (target p99 under 20 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/log.h"
#include "diarization/diarization_switches.h"
#include "diarization/tokens/token_centroid_store.h"
#include "diarization/tokens/token_classify.h"
#include "diarization/tokens/token_diarize.h"
#include "diarization/tokens/token_em_pass.h"
#include "diarization/tokens/token_embedding_archive.h"
#include "support/scoped_switches.h"

// Counts heap allocations, so the per-call figure shows what the hot paths allocate.
namespace {
std::atomic<std::uint64_t> g_bench_allocations{0};
}
__attribute__((noinline)) void* operator new(std::size_t n) {
    g_bench_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace diar = qv::diarization;
namespace td = qv::diarization::token_diarize;
using Vec = std::vector<float>;

constexpr std::size_t kDim = 128;

Vec unit(std::mt19937& rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    Vec v(kDim);
    for (float& x : v) x = n(rng);
    diar::normalize_embedding(v);
    return v;
}

// Near `base`: noise of the given size on every value, then unit length.
Vec near(const Vec& base, float noise, std::mt19937& rng) {
    std::normal_distribution<float> n(0.0f, noise);
    Vec v = base;
    for (float& x : v) x += n(rng);
    diar::normalize_embedding(v);
    return v;
}

// Every centroid with two or more samples of each measure, as after a few committed segments.
void give_profile(diar::TokenCentroid& c, float f0, std::mt19937& rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    const float base[diar::kProfileSlotCount] = {f0,     500.0f, 1500.0f, 2500.0f, 1.0f, 4.0f, 12.0f,
                                                 4.0f,   0.05f,  1800.0f, 3500.0f, 0.6f, 0.8f};
    for (std::size_t k = 0; k < diar::kProfileSlotCount; ++k)
        c.profile[k] = {base[k] * (1.0f + 0.01f * n(rng)), base[k] * base[k] * 0.001f, 6};
}

diar::TokenCentroidStore random_store(std::size_t n, std::mt19937& rng) {
    diar::TokenCentroidStore store;
    for (std::size_t i = 0; i < n; ++i) {
        const auto id = store.spawn(unit(rng), static_cast<double>(i));
        auto& c = *store.find(id);
        c.f0 = 100.0f + 3.0f * static_cast<float>(i);
        c.f0_count = 2;
        c.member_count = 10 + i;
        give_profile(c, c.f0, rng);
    }
    return store;
}

void report_allocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs_per_call"] = benchmark::Counter(
        static_cast<double>(g_bench_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_Classify50x128(benchmark::State& state) {
    std::mt19937 rng(3);
    const auto store = random_store(50, rng);
    const Vec query = near(store.centroids[17].embedding, 0.05f, rng);
    if (!store.classify(query) || store.classify(query)->best.id != store.centroids[17].id)
        return state.SkipWithError("classify missed the nearest centroid");
    const auto before = g_bench_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(store.classify(query));
    report_allocations(state, before);
}
BENCHMARK(BM_Classify50x128);

void BM_EvaluateSpawnOrStay50x128(benchmark::State& state) {
    std::mt19937 rng(5);
    auto store = random_store(50, rng);
    // A stranger: every centroid is walked with the F0 gate, and none accepts.
    const Vec query = unit(rng);
    if (std::holds_alternative<diar::StayWith>(store.evaluate_spawn_or_stay(query, true, 171.0f, 0.75f)))
        return state.SkipWithError("a random voice was accepted");
    const auto before = g_bench_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(store.evaluate_spawn_or_stay(query, true, 171.0f, 0.75f));
    report_allocations(state, before);
}
BENCHMARK(BM_EvaluateSpawnOrStay50x128);

// 30 distinct voices: one pass over the 435 pairs finds nothing to merge.
void BM_ConsolidateWithCategories30Distinct(benchmark::State& state) {
    std::mt19937 rng(7);
    auto store = random_store(30, rng);
    for (std::size_t i = 0; i < store.centroids.size(); ++i)
        give_profile(store.centroids[i], 90.0f + 25.0f * static_cast<float>(i), rng);
    if (!store.consolidate_with_categories(0.7f).empty()) return state.SkipWithError("distinct voices merged");
    for (auto _ : state) benchmark::DoNotOptimize(store.consolidate_with_categories(0.7f));
}
BENCHMARK(BM_ConsolidateWithCategories30Distinct)->Unit(benchmark::kMicrosecond);

// 30 centroids of 10 speakers: 20 merges, each followed by another search.
void BM_ConsolidateWithCategories30Merging(benchmark::State& state) {
    std::mt19937 rng(11);
    diar::TokenCentroidStore store;
    for (std::size_t s = 0; s < 10; ++s) {
        const Vec voice = unit(rng);
        const float f0 = 90.0f + 25.0f * static_cast<float>(s);
        for (int k = 0; k < 3; ++k) {
            const auto id = store.spawn(near(voice, 0.02f, rng), static_cast<double>(s * 3 + k));
            give_profile(*store.find(id), f0, rng);
        }
    }
    {
        auto check = store;
        if (check.consolidate_with_categories(0.7f).size() != 20) return state.SkipWithError("expected 20 merges");
    }
    diar::TokenCentroidStore work;
    for (auto _ : state) {
        state.PauseTiming();
        work = store;
        state.ResumeTiming();
        benchmark::DoNotOptimize(work.consolidate_with_categories(0.7f));
    }
}
BENCHMARK(BM_ConsolidateWithCategories30Merging)->Unit(benchmark::kMicrosecond);

// 10,000 tokens over 360 s from 8 clusters: with the 180 s window at 360 s about half go, most
// of them support tokens folded into retired summaries.
diar::TokenEmbeddingArchive archive_of(std::size_t n, std::mt19937& rng) {
    diar::TokenEmbeddingArchive a;
    std::vector<Vec> voices;
    for (int i = 0; i < 8; ++i) voices.push_back(unit(rng));
    std::uniform_int_distribution<int> pick(0, 7), kind(0, 9);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = 360.0 * static_cast<double>(i) / static_cast<double>(n);
        const int c = pick(rng);
        const int k = kind(rng);
        const auto authority = k < 6 ? diar::IdentityAuthority::Support
                               : k < 8 ? diar::IdentityAuthority::AssignOnly
                                       : diar::IdentityAuthority::Pending;
        a.entries.push_back({.embedding = voices[static_cast<std::size_t>(c)], .token_index = i % 12,
                             .start_secs = t, .end_secs = t + 0.03, .segment_seq = static_cast<std::uint32_t>(i / 12),
                             .cluster_id = c + 1, .confidence = 0.9f, .authority = authority});
        if (i % 12 == 0) a.segment_f0[static_cast<std::uint32_t>(i / 12)] = 100.0f + static_cast<float>(c) * 10.0f;
    }
    return a;
}

void BM_PruneOlderThan10000(benchmark::State& state) {
    std::mt19937 rng(13);
    const auto archive = archive_of(10'000, rng);
    const double now = state.range(0) != 0 ? 360.0 : 180.0;   // 0: nothing has aged out
    std::uint64_t removed = 0;
    diar::TokenEmbeddingArchive work;
    for (auto _ : state) {
        state.PauseTiming();
        work = archive;   // the old copy is freed here, outside the timing
        state.ResumeTiming();
        removed = work.prune_older_than(180.0, now);
        benchmark::DoNotOptimize(removed);
    }
    if (state.range(0) != 0 && removed < 3000) state.SkipWithError("too little pruned");
    state.counters["removed"] = static_cast<double>(removed);
}
BENCHMARK(BM_PruneOlderThan10000)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_LiveAuditLine(benchmark::State& state) {
    qv::test::ScopedSwitches audit_on(&qv::diarization::DiarizationSwitches::identity_signal_audit, true);
    std::mt19937 rng(17);
    const auto store = random_store(12, rng);
    const Vec pooled = near(store.centroids[4].embedding, 0.05f, rng);
    std::vector<td::ClusterReport> reports;
    for (const auto& c : store.centroids) {
        const float cos = *store.cosine_to(c.id, pooled);
        reports.push_back({{{std::max(cos, 0.0f), diar::SignalKind::Wav2vec2Cosine}, {1.0f, diar::SignalKind::F0Gate}},
                           c.id, std::max(cos, 0.0f), 0.5f});
    }
    diar::SegmentSignalProfile profile;
    profile.n_frames_aggregated = 180;
    profile.voiced_frames = 120;
    profile.f0_mean = 112.0f;
    profile.formant_f1 = 510.0f;
    profile.hnr_db = 11.0f;
    profile.reserved = std::numeric_limits<float>::quiet_NaN();
    const auto raw = store.classify(pooled);
    const td::LiveClassifyAudit audit{.segment_seq = 40,
                                      .assigned = true,
                                      .duration_s = 2.4,
                                      .pool = 9,
                                      .prev_cluster = 5,
                                      .raw_best = raw->best,
                                      .raw_second = raw->runner_up,
                                      .reports = reports,
                                      .segment_f0 = 112.0f,
                                      .f0_active = true,
                                      .profile = &profile};
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (!td::identity_signal_audit_enabled()) continue;
        const std::string line = td::live_classify_audit_line(store, audit);
        bytes = line.size();
        benchmark::DoNotOptimize(line.data());
    }
    if (bytes == 0) return state.SkipWithError("no line built");
    state.counters["line_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LiveAuditLine)->Unit(benchmark::kMicrosecond);

// A segment's voice measures, a little apart for each speaker.
diar::SegmentSignalProfile profile_for(std::size_t speaker, std::mt19937& rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    const float shift = 20.0f * static_cast<float>(speaker);
    diar::SegmentSignalProfile p;
    p.n_frames_aggregated = 180;
    p.voiced_frames = 120;
    p.f0_mean = 100.0f + 3.0f * static_cast<float>(speaker) + n(rng);
    p.formant_f1 = 450.0f + shift + 5.0f * n(rng);
    p.formant_f2 = 1400.0f + 2.0f * shift + 10.0f * n(rng);
    p.formant_f3 = 2400.0f + 3.0f * shift + 10.0f * n(rng);
    p.jitter_pct = 1.0f + 0.05f * n(rng);
    p.shimmer_pct = 4.0f + 0.1f * n(rng);
    p.hnr_db = 12.0f + 0.3f * n(rng);
    p.rms_mean = 0.05f + 0.002f * n(rng);
    p.spectral_centroid = 1700.0f + 2.0f * shift + 20.0f * n(rng);
    p.spectral_rolloff = 3400.0f + 3.0f * shift + 30.0f * n(rng);
    p.voiced_fraction = 0.65f + 0.01f * n(rng);
    return p;
}

// A committed row of 20 tokens close to centroid 8 of 20, with its F0 and profile, as the audio
// loop hands it over once per row. The row moves on by 2.5 s per call, so the archive appends
// and prunes as in a session instead of growing.
void BM_ClassifyCommittedRow20x20(benchmark::State& state) {
    qv::set_log_to_stderr(false);   // two decision lines per row; their formatting is measured
    qv::test::ScopedSwitches defaults(qv::diarization::DiarizationSwitches{});
    std::mt19937 rng(19);
    auto store = random_store(20, rng);
    // Voices 16 Hz apart, so the F0 gate agrees with the cosine on the row's speaker.
    for (std::size_t i = 0; i < store.centroids.size(); ++i) store.centroids[i].f0 = 80.0f + 16.0f * static_cast<float>(i);
    diar::TokenEmbeddingArchive archive;
    std::vector<qv::transcription::TokenTiming> tokens(20);
    std::vector<Vec> plda, w2v(20);
    for (std::size_t i = 0; i < 20; ++i) plda.push_back(near(store.centroids[8].embedding, 0.04f, rng));
    const diar::SegmentSignalProfile profile = profile_for(8, rng);
    td::CommittedSegment segment{.tokens = tokens,
                                 .w2v_embeddings = w2v,
                                 .plda_embeddings = plda,
                                 .segment_f0 = store.centroids[8].f0,
                                 .profile = &profile};
    double t0 = 0.0;
    std::uint32_t seq = 0;
    auto next_row = [&] {
        t0 += 2.5;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            tokens[i].start = t0 + 0.1 * static_cast<double>(i);
            tokens[i].end = tokens[i].start + 0.1;
        }
        segment.segment_seq = seq = (seq + 1) % 2000;
        ++segment.tick;
        segment.prev_cluster = store.centroids[8].id;
    };
    next_row();
    if (td::classify_committed_tokens(segment, store, archive).dominant_cluster != store.centroids[8].id)
        return state.SkipWithError("the row was not given its speaker");
    const auto before = g_bench_allocations.load();
    for (auto _ : state) {
        next_row();
        benchmark::DoNotOptimize(td::classify_committed_tokens(segment, store, archive));
    }
    report_allocations(state, before);
    state.counters["archived"] = static_cast<double>(archive.entries.size());
    qv::set_log_to_stderr(true);
}
BENCHMARK(BM_ClassifyCommittedRow20x20)->Unit(benchmark::kMicrosecond);

// Three minutes of speech as the archive holds it: 100 rows of 6 tokens from 20 speakers, most
// of them support, some assign-only, some pending, with F0s, profiles and a few retired
// summaries; the support-eligible set is every row but the assign-only ones.
struct EmSession {
    diar::TokenCentroidStore store;
    diar::TokenEmbeddingArchive archive;
    std::set<std::uint32_t> eligible;
};

EmSession em_session(std::mt19937& rng) {
    EmSession s;
    s.store = random_store(20, rng);
    std::uniform_int_distribution<int> speaker(0, 19), kind(0, 9);
    for (std::uint32_t seq = 1; seq <= 100; ++seq) {
        const auto who = static_cast<std::size_t>(speaker(rng));
        const int k = kind(rng);
        const auto authority = k < 6 ? diar::IdentityAuthority::Support
                               : k < 9 ? diar::IdentityAuthority::AssignOnly
                                       : diar::IdentityAuthority::Pending;
        const std::int32_t cluster = authority == diar::IdentityAuthority::Pending ? -1 : s.store.centroids[who].id;
        const double t0 = 1.8 * static_cast<double>(seq);
        for (std::size_t i = 0; i < 6; ++i) {
            const double start = t0 + 0.3 * static_cast<double>(i);
            s.archive.entries.push_back({.embedding = near(s.store.centroids[who].embedding, 0.04f, rng),
                                         .token_index = i,
                                         .start_secs = start,
                                         .end_secs = start + 0.3,
                                         .label_tick = 1,
                                         .segment_seq = seq,
                                         .cluster_id = cluster,
                                         .confidence = 0.9f,
                                         .authority = authority});
        }
        s.archive.segment_f0[seq] = 100.0f + 3.0f * static_cast<float>(who);
        s.archive.segment_profiles[seq] = profile_for(who, rng);
        if (authority != diar::IdentityAuthority::AssignOnly) s.eligible.insert(seq);
    }
    for (std::size_t c = 0; c < 20; c += 4)
        for (int i = 0; i < 30; ++i) s.archive.retired[s.store.centroids[c].id].fold_embedding(s.store.centroids[c].embedding);
    return s;
}

void BM_EmPass600Tokens20Centroids(benchmark::State& state) {
    qv::set_log_to_stderr(false);   // bootstrap holds and cohort lines; formatting is measured
    qv::test::ScopedSwitches defaults(qv::diarization::DiarizationSwitches{});
    std::mt19937 rng(23);
    const EmSession session = em_session(rng);
    {
        EmSession check = session;
        const auto r = td::run_em_pass_with_support_filter(check.store, check.archive, 9, &check.eligible, 0.88f, 181.0);
        if (r.centroid_count < 15 || r.reassigns.empty()) return state.SkipWithError("the pass rebuilt too little");
    }
    std::vector<double> ms;
    EmSession work;
    for (auto _ : state) {
        state.PauseTiming();
        work = session;
        state.ResumeTiming();
        const auto t = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            td::run_em_pass_with_support_filter(work.store, work.archive, 9, &work.eligible, 0.88f, 181.0));
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    qv::set_log_to_stderr(true);
}
BENCHMARK(BM_EmPass600Tokens20Centroids)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
