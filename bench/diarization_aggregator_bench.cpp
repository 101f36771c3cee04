// The identity aggregator's parts on the audio loop's thread: an emit into a full stream, the
// most cohesive slice of a full pending set, a history lookup over two hours, a recluster plan
// of 30 clusters, one minute of a busy meeting (20 utterances, 120 turn signals) through all
// the parts, and what the bounded parts hold after a synthetic hour.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "audio/diarization/attribution/attribution.h"
#include "audio/diarization/attribution/label_confidence.h"
#include "audio/diarization/state/aggregator.h"
#include "audio/diarization/state/merge_judge.h"
#include "audio/diarization/state/offline_recluster.h"
#include "audio/diarization/state/pending_set.h"
#include "audio/diarization/state/promotion.h"
#include "audio/diarization/turn_evidence/cohesion_judge.h"
#include "audio/diarization/turn_evidence/continuity_spans.h"
#include "core/clock.h"
#include "core/log.h"

namespace {

using namespace qv::audio::diarization::wave11;
using qv::SystemClock;

Embedding unit(Embedding e) {
    double n = 0.0;
    for (float v : e) n += static_cast<double>(v) * v;
    const float s = static_cast<float>(1.0 / std::sqrt(n));
    for (float& v : e) v *= s;
    return e;
}

Embedding random_unit(std::mt19937& rng) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    Embedding e;
    for (float& v : e) v = g(rng);
    return unit(e);
}

// A voice sample of `speaker`: cosine about 0.95 to its centroid (0.9 between two samples) at
// the default spread.
Embedding sample_of(const Embedding& speaker, std::mt19937& rng, float spread = 0.03f) {
    std::normal_distribution<float> g(0.0f, spread);
    Embedding e = speaker;
    for (float& v : e) v += g(rng);
    return unit(e);
}

// ---- Emit ---------------------------------------------------------------------------------

void BM_EmitIntoFullStream(benchmark::State& state) {
    auto built = build_inner(/*with_tap=*/state.range(0) != 0);
    const ClusterCommitted event{.pending_ids = {1, 2}, .at = 1, .start = 1, .end = 2, .cluster_id = 3,
                                 .member_count = 3, .confidence = 0.9f};
    for (std::size_t i = 0; i < kDiarizationStreamCapacity; ++i) built.handle.emit_diarization(event);
    const auto before = built.handle.state->drops();
    built.handle.emit_diarization(event);
    if (built.handle.state->drops() == before) return state.SkipWithError("the stream was not full");
    for (auto _ : state) built.handle.emit_diarization(event);
    state.counters["drops"] = static_cast<double>(built.handle.state->drops());
}
BENCHMARK(BM_EmitIntoFullStream)->ArgName("tap")->Arg(0)->Arg(1);

// ---- Slice --------------------------------------------------------------------------------

PendingSet full_pending_set(std::mt19937& rng) {
    std::vector<Embedding> speakers;
    for (int s = 0; s < 3; ++s) speakers.push_back(random_unit(rng));
    PendingSet set;
    for (std::uint64_t id = 1; id <= PendingSet::kCapacity; ++id)
        set.admit({.turn_signals = {id}, .id = id, .timestamp = 1.5 * static_cast<double>(id),
                   .embedding = sample_of(speakers[id % 3], rng), .confidence = 0.8f});
    return set;
}

void BM_MostCohesiveSlice(benchmark::State& state) {
    std::mt19937 rng(11);
    const PendingSet set = full_pending_set(rng);
    const auto once = set.most_cohesive_slice(3, 0.82f, 60.0);
    if (!once || once->size() < 3) return state.SkipWithError("no slice");
    for (auto _ : state) benchmark::DoNotOptimize(set.most_cohesive_slice(3, 0.82f, 60.0));
    state.counters["slice_len"] = static_cast<double>(once->size());
}
BENCHMARK(BM_MostCohesiveSlice)->Unit(benchmark::kMicrosecond);

// ---- Attribution --------------------------------------------------------------------------

// Two hours of speech in 5,000 turns of 1.44 s among 6 clusters, a few merged away.
std::vector<AttributionEntry> two_hour_history(std::mt19937& rng) {
    std::uniform_int_distribution<std::int32_t> cluster(1, 6);
    std::vector<AttributionEntry> h;
    for (int i = 0; i < 5000; ++i) {
        const double start = 1.44 * i;
        const std::int32_t c = cluster(rng);
        h.push_back({.start = start, .end = start + 1.44, .observed_at = start, .cluster_id = c, .confidence = 0.8f});
        if (c == 6) {
            h.back().kind = AttributionEntry::Kind::Redirected;
            h.back().redirect_to = 2;
        }
    }
    return h;
}

void BM_AttributeTwoHours(benchmark::State& state) {
    std::mt19937 rng(5);
    const auto history = two_hour_history(rng);
    std::uniform_real_distribution<double> at(0.0, 7200.0 - 3.0);
    std::vector<AttributionQuery> queries;
    for (int i = 0; i < 256; ++i) {
        const double s = at(rng);
        queries.push_back({s, s + 3.0});
    }
    if (!attribute(queries[0], history)) return state.SkipWithError("no owner");
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(attribute(queries[i++ % queries.size()], history));
    state.counters["entries"] = static_cast<double>(history.size());
}
BENCHMARK(BM_AttributeTwoHours)->Unit(benchmark::kMicrosecond);

// ---- Recluster ----------------------------------------------------------------------------

void BM_PlanThirtyClusters(benchmark::State& state) {
    std::mt19937 rng(3);
    ReclusterSnapshot snapshot;
    std::vector<Embedding> speakers;
    for (int s = 0; s < 12; ++s) speakers.push_back(random_unit(rng));
    for (std::int32_t id = 1; id <= 30; ++id)
        snapshot.clusters.push_back({.cluster_id = id, .centroid = sample_of(speakers[id % 12], rng, 0.015f),
                                     .member_count = 3 + static_cast<std::uint32_t>(id % 7),
                                     .label = id % 9 == 0 ? LabelConfidence::Locked : LabelConfidence::Provisional});
    const auto trigger = static_cast<ReclusterTrigger>(state.range(0));
    const auto once = OfflineRecluster::plan(snapshot, trigger);
    if (once.merges.empty()) return state.SkipWithError("nothing proposed");
    for (auto _ : state) benchmark::DoNotOptimize(OfflineRecluster::plan(snapshot, trigger));
    state.counters["proposals"] = static_cast<double>(once.merges.size());
}
BENCHMARK(BM_PlanThirtyClusters)->ArgName("session_end")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---- A meeting through all the parts ------------------------------------------------------

// The parts as the identity aggregator drives them, with a simple stand-in for its cluster
// matching and archive (the last 16 samples per cluster). The fold thread runs beside it.
struct Meeting {
    static constexpr int kSpeakers = 6;
    std::mt19937 rng{17};
    std::vector<Embedding> speakers;
    TurnSignalLog log;
    ContinuitySpanBuilder spans;
    PendingSet pending;
    PendingAttributionResolver resolver;
    MergeJudge judge;
    LabelConfidenceTracker tracker{1};
    std::vector<AttributionEntry> history;
    std::map<std::int32_t, Embedding> centroids;
    std::map<std::int32_t, std::deque<Embedding>> archive;
    BuiltAggregator built = build_inner(/*with_tap=*/true);
    // Simulated time runs far ahead of the clock, so the fold polls often to keep up.
    std::jthread fold = spawn_aggregator(std::move(built.receivers), SystemClock::instance(), std::chrono::milliseconds(1));
    std::int32_t next_cluster = 1;
    std::uint64_t next_id = 1;
    std::uint64_t last_acoustic = 0;
    double now = 0.0;

    Meeting() {
        for (int s = 0; s < kSpeakers; ++s) speakers.push_back(random_unit(rng));
    }

    // The audio loop drains its tap copies; the cost is the loop's, not the parts'.
    void drain_tap() {
        while (built.tap->diarization.try_recv()) {}
        while (built.tap->merge.try_recv()) {}
        while (built.tap->correction.try_recv()) {}
    }

    void signal(TurnSignal kind, SignalSource source, double t) {
        if (auto seq = log.record(std::move(kind), source, t, 0.8f)) {
            if (source == SignalSource::Acoustic) last_acoustic = *seq;
            built.handle.emit_diarization(TurnSignalRecorded{*seq});
        }
        if (auto span = spans.evaluate(log, t + 0.01))
            built.handle.emit_diarization(ContinuitySpanClosed{span->start, span->end, span->confidence});
    }

    void attach(std::int32_t cluster, double start, double end, float confidence, const Embedding& e) {
        history.push_back({.start = start, .end = end, .observed_at = start, .cluster_id = cluster, .confidence = confidence});
        built.handle.emit_diarization(Attributed{start, end, start, cluster, confidence});
        auto& samples = archive[cluster];
        samples.push_back(e);
        if (samples.size() > 16) samples.pop_front();
        if (auto change = tracker.record_observation(
                {.sources = {SignalSource::Acoustic, SignalSource::Whisper}, .at = end, .cluster_id = cluster,
                 .confidence = confidence}))
            built.handle.emit_correction(*change);
    }

    void utterance(int speaker, double start, double end) {
        const Embedding e = sample_of(speakers[speaker], rng);
        std::int32_t best = 0;
        float best_cos = 0.7f;
        for (const auto& [id, c] : centroids)
            if (const float d = dot(c, e); d > best_cos) best = id, best_cos = d;
        benchmark::DoNotOptimize(attribute({start, end}, history));
        if (best != 0) return attach(best, start, end, best_cos, e);

        const std::uint64_t id = next_id++;
        if (pending.admit({.turn_signals = {last_acoustic}, .id = id, .timestamp = start, .embedding = e,
                           .confidence = 0.8f}).kind != AdmitOutcome::Kind::Admitted)
            return;
        built.handle.emit_diarization(PendingAdmitted{id, start});
        const auto slice = pending.entries().size() < 3 ? std::nullopt : pending.most_cohesive_slice(3, 0.82f, 60.0);
        if (!slice) {
            resolver.enqueue({.id = id, .start = start, .end = end, .enqueued_at = start});
            return;
        }
        const auto score = CohesionJudge::score(*slice);
        built.handle.emit_diarization(CohesionJudged{start, score.mean_cosine, static_cast<std::uint32_t>(slice->size()),
                                                     score.verdict});
        const auto covering = spans.active_spans_within(slice->front().timestamp, end);
        const SpanInput span = covering.empty() ? SpanInput{start - 30.0, end, 0.5f}
                                                : SpanInput{covering.back()->start, covering.back()->end,
                                                            covering.back()->confidence};
        const auto decision = PromotionEnsemble::evaluate({score.mean_cosine, score.verdict}, span, last_acoustic,
                                                          TextCorroboration{last_acoustic}, *slice);
        if (const auto* p = std::get_if<Promote>(&decision)) {
            const std::int32_t cluster = next_cluster++;
            centroids[cluster] = p->centroid;
            const auto members = pending.take(p->members);
            // The members' range joins the history, so ranges waiting on them resolve.
            history.push_back({.start = members.front().timestamp, .end = end, .observed_at = members.front().timestamp,
                               .cluster_id = cluster, .confidence = p->confidence});
            built.handle.emit_diarization(ClusterCommitted{{p->evidence[0], p->evidence[1]}, start, start, end, cluster,
                                                           static_cast<std::uint32_t>(p->members.size()),
                                                           score.mean_cosine});
            attach(cluster, start, end, p->confidence, e);
        } else {
            resolver.enqueue({.id = id, .start = start, .end = end, .enqueued_at = start});
        }
    }

    void tick() {
        for (const auto& o : resolver.tick(history, now))
            if (const auto* r = std::get_if<Resolved>(&o)) {
                history.push_back({.start = r->start, .end = r->end, .observed_at = r->start,
                                   .cluster_id = r->cluster_id, .confidence = r->confidence});
                built.handle.emit_diarization(PendingResolved{r->start, r->cluster_id});
            }
    }

    void observe_pairs() {
        for (auto i = archive.begin(); i != archive.end(); ++i)
            for (auto j = std::next(i); j != archive.end(); ++j)
                benchmark::DoNotOptimize(judge.observe(
                    i->first, j->first,
                    {{i->second.begin(), i->second.end()}, {j->second.begin(), j->second.end()}, std::max(now - 10, 0.0), now}));
    }

    void plan() {
        ReclusterSnapshot snapshot;
        for (const auto& [id, c] : centroids) snapshot.clusters.push_back({.cluster_id = id, .centroid = c, .member_count = 5});
        benchmark::DoNotOptimize(OfflineRecluster::plan(std::move(snapshot), ReclusterTrigger::Periodic));
    }

    // One minute: a 3 s utterance every 3 s, a turn signal every 0.5 s (a change of speaker
    // about every 12 s), a tick every second, merge windows every 10 s and a recluster plan
    // every 90 s.
    void minute() {
        std::uniform_int_distribution<int> who(0, kSpeakers - 1);
        std::uniform_real_distribution<float> gap(0.1f, 1.4f);
        const double begin = now;
        for (int half = 0; half < 120; ++half) {
            now = begin + 0.5 * half;
            switch (half % 24) {
            case 0: signal(AcousticCosineDrop{.cosine_drop = 0.3f, .prev_label = 1 + half % 4}, SignalSource::Acoustic, now); break;
            case 16: signal(TextQuestionTerminal{}, SignalSource::Text, now); break;
            case 9: signal(LlmTurnVerdict{0.3f}, SignalSource::Llm, now); break;
            default:
                if (half % 2) signal(WhisperBracket{}, SignalSource::Whisper, now);
                else signal(AcousticGap{gap(rng)}, SignalSource::Acoustic, now);
            }
            if (half % 6 == 0) utterance(who(rng), now, now + 3.0);
            if (half % 2 == 0) tick();
            if (half % 20 == 0) observe_pairs();
            if (static_cast<long>(now) % 90 == 0 && half % 2 == 0) plan();
        }
        now = begin + 60.0;
    }
};

// CPU time of the audio loop's thread per minute of meeting, 30 minutes in.
void BM_MinuteOfMeeting(benchmark::State& state) {
    Meeting m;
    for (int i = 0; i < 30; ++i) {
        m.minute();
        m.drain_tap();
    }
    if (m.centroids.empty()) return state.SkipWithError("no cluster was founded");
    for (auto _ : state) {
        m.minute();
        state.PauseTiming();
        m.drain_tap();
        state.ResumeTiming();
    }
    state.counters["clusters"] = static_cast<double>(m.centroids.size());
    state.counters["history"] = static_cast<double>(m.history.size());
}
BENCHMARK(BM_MinuteOfMeeting)->Unit(benchmark::kMillisecond)->Iterations(60);

// What the parts hold after an hour (counts, and bytes of their elements).
void BM_SyntheticHourMemory(benchmark::State& state) {
    Meeting m;
    for (auto _ : state)
        for (int i = 0; i < 60; ++i) {
            m.minute();
            m.drain_tap();
        }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));   // the last fold
    const auto folded = m.built.handle.state->snapshot();
    auto& c = state.counters;
    c["log_entries"] = static_cast<double>(m.log.entries().size());
    c["log_bytes"] = static_cast<double>(m.log.entries().size() * sizeof(TurnSignalEntry));
    c["closed_spans"] = static_cast<double>(m.spans.closed().size());
    c["pending"] = static_cast<double>(m.pending.entries().size());
    c["pending_bytes"] = static_cast<double>(m.pending.entries().size() * sizeof(PendingEntry));
    c["resolver_pending"] = static_cast<double>(m.resolver.pending_count());
    c["resolver_seen"] = static_cast<double>(m.resolver.seen_count());
    c["judge_pairs"] = static_cast<double>(m.judge.pair_count());
    c["judge_observations"] = static_cast<double>(m.judge.observation_count());
    c["judge_bytes"] = static_cast<double>(m.judge.observation_count() * sizeof(WindowObservation));
    c["history_entries"] = static_cast<double>(m.history.size());
    c["state_clusters"] = static_cast<double>(folded.clusters.size());
    c["state_drained"] = static_cast<double>(folded.drained);
    c["state_drops"] = static_cast<double>(folded.drops);
}
BENCHMARK(BM_SyntheticHourMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    qv::set_log_to_stderr(false);   // close calls are logged; the formatting is still measured
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
