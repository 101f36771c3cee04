// The session-end re-clustering's pure building blocks, on synthetic speakers (256-value unit
// embeddings, the size of the re-pass's row embeddings):
//   - agglomerative clustering of one window: 300 rows (a long 300 s window; target under 1 s on
//     2 cores) and 1,000, with every linkage, and the threshold cut; the peak heap of one run is
//     reported as a counter;
//   - cohort promotion followed by multi-view refinement over 2,000 rows of 10 speakers, three
//     views each (target under 200 ms).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "core/log.h"
#include "diarization/tokens/identity_multiview.h"
#include "diarization/tokens/identity_provisional.h"
#include "speaker/hac_cluster.h"

// Tracks the bytes on the heap, so a run's peak above its start can be reported.
namespace {
std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_peak_bytes{0};

void note_alloc(void* p) {
    const auto now = g_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = g_peak_bytes.load();
    while (now > peak && !g_peak_bytes.compare_exchange_weak(peak, now)) {
    }
}
}  // namespace

__attribute__((noinline)) void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    if (p) g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace diar = qv::diarization;
namespace spk = qv::speaker;
using Vec = std::vector<float>;

constexpr std::size_t kDim = 256;

Vec unit(std::mt19937& rng) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    Vec v(kDim);
    double sq = 0.0;
    for (float& x : v) x = g(rng), sq += static_cast<double>(x) * x;
    for (float& x : v) x = static_cast<float>(x / std::sqrt(sq));
    return v;
}

// `base` plus noise of the given size per value, at unit length again.
Vec near(const Vec& base, float noise, std::mt19937& rng) {
    std::normal_distribution<float> g(0.0f, noise);
    Vec v = base;
    double sq = 0.0;
    for (float& x : v) x += g(rng), sq += static_cast<double>(x) * x;
    for (float& x : v) x = static_cast<float>(x / std::sqrt(sq));
    return v;
}

// A window of rows from 8 voices, in turns.
std::vector<Vec> window(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Vec> voices;
    for (int i = 0; i < 8; ++i) voices.push_back(unit(rng));
    std::vector<Vec> rows;
    std::size_t who = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 5 == 0) who = (who + 3) % voices.size();
        rows.push_back(near(voices[who], 0.06f, rng));
    }
    return rows;
}

void BM_HacWithLinkage(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto linkage = static_cast<spk::LinkageMethod>(state.range(1));
    const auto rows = window(n, 3);
    const auto check = spk::hac_with_linkage(rows, 1, n, linkage);
    if (check.n_clusters < 2) return state.SkipWithError("found no speakers");
    std::int64_t peak = 0;
    for (auto _ : state) {
        g_peak_bytes.store(g_live_bytes.load());
        const std::int64_t start = g_live_bytes.load();
        benchmark::DoNotOptimize(spk::hac_with_linkage(rows, 1, n, linkage));
        peak = std::max(peak, g_peak_bytes.load() - start);
    }
    state.SetLabel(std::string(spk::to_string(linkage)));
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["clusters"] = static_cast<double>(check.n_clusters);
}
BENCHMARK(BM_HacWithLinkage)
    ->ArgsProduct({{300, 1000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

void BM_CutAtThreshold(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto rows = window(n, 5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(spk::cut_at_threshold_with_linkage(rows, spk::LinkageMethod::Average, 0.35f));
    }
}
BENCHMARK(BM_CutAtThreshold)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

// 2,000 rows of 1.5 s from 10 speakers in turns of 4, one row in 50 mislabelled; two short
// stretches of a voice nobody else has. Two rows in three are support; the others (and the
// unknown voice) are reviewed.
struct Session {
    std::vector<diar::SegmentRow> rows;
    diar::RowEmbeddings joined, one_s, two_s;
    diar::ClusterLabels labels;
    std::vector<std::size_t> support, review;
};

Session session(std::size_t n) {
    std::mt19937 rng(9);
    std::vector<Vec> voices;
    for (int i = 0; i < 11; ++i) voices.push_back(unit(rng));
    Session s;
    std::size_t who = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 4 == 0) who = (who + 7) % 10;
        const bool stranger = (i >= 500 && i < 506) || (i >= 1500 && i < 1504);
        const Vec& voice = voices[stranger ? 10 : who];
        diar::SegmentRow r;
        r.id = static_cast<std::int64_t>(i);
        r.sequence_number = static_cast<std::int32_t>(i);
        r.start = 1.7 * static_cast<double>(i);
        r.end = r.start + 1.5;
        s.rows.push_back(r);
        s.joined.push_back(near(voice, 0.02f, rng));
        s.one_s.push_back(near(voice, 0.03f, rng));
        s.two_s.push_back(near(voice, 0.025f, rng));
        // One row in 50 carries the wrong speaker's label.
        s.labels.push_back(i % 50 == 7 ? (who + 1) % 10 : who);
        if (!stranger && i % 3 != 0) {
            s.support.push_back(i);
        } else {
            s.review.push_back(i);
        }
    }
    return s;
}

void BM_PromotionAndMultiview(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    const Session s = session(static_cast<std::size_t>(state.range(0)));
    diar::ClusterLabels labels = s.labels;
    const auto promoted =
        diar::promote_provisional_cohorts(s.rows, s.review, s.support, s.joined, s.one_s, s.two_s, labels);
    const auto refined = diar::refine_assignments_multiview(s.rows, s.support, s.joined, s.one_s, s.two_s, labels);
    if (promoted.promoted == 0 || refined.changed == 0) return state.SkipWithError("promoted or moved nothing");
    for (auto _ : state) {
        labels = s.labels;
        benchmark::DoNotOptimize(
            diar::promote_provisional_cohorts(s.rows, s.review, s.support, s.joined, s.one_s, s.two_s, labels));
        benchmark::DoNotOptimize(
            diar::refine_assignments_multiview(s.rows, s.support, s.joined, s.one_s, s.two_s, labels));
    }
    state.counters["promoted_rows"] = static_cast<double>(promoted.assigned_rows);
    state.counters["moved"] = static_cast<double>(refined.changed);
    qv::set_log_to_stderr(true);
}
BENCHMARK(BM_PromotionAndMultiview)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
