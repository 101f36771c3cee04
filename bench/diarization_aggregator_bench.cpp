// The identity aggregator's parts on the audio loop's thread: an emit into a full stream, the
// most cohesive slice of a full pending set, a history lookup over two hours, a recluster plan
// of 30 clusters, one minute of a busy meeting (20 utterances, 120 turn signals) through all
// the parts, and what the bounded parts hold after a synthetic hour. Then the aggregator
// itself: archive writes under its lock, and a synthetic hour of eight voices, inline and with
// the offload workers.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "diarization/identity/archive/audio_archive.h"
#include "diarization/identity/wave11/wave11_diarizer.h"

#include "core/clock.h"
#include "core/log.h"
#include "diarization/diarization_switches.h"
#include "diarization/identity/attribution/attribution.h"
#include "diarization/identity/attribution/label_confidence.h"
#include "diarization/identity/state/aggregator.h"
#include "diarization/identity/state/merge_judge.h"
#include "diarization/identity/state/offline_recluster.h"
#include "diarization/identity/state/pending_set.h"
#include "diarization/identity/state/promotion.h"
#include "diarization/identity/turn_evidence/cohesion_judge.h"
#include "diarization/identity/turn_evidence/continuity_spans.h"
#include "support/scoped_switches.h"

namespace {

using namespace qv::diarization::wave11;
using qv::SystemClock;

// Scales to length 1, so that a plain dot product of two results is their cosine. The squares are
// summed in double to limit rounding. The input must not be all zeros: the factor would be
// infinite and the components NaN.
Embedding unit(Embedding e) {
    double n = 0.0;
    for (float v : e) n += static_cast<double>(v) * v;
    const float s = static_cast<float>(1.0 / std::sqrt(n));
    for (float& v : e) v *= s;
    return e;
}

// Independent normal components favour no direction, so after scaling the cosine of two such
// vectors scatters around 0. That is what makes the voices of a benchmark distinct from each
// other.
Embedding random_unit(std::mt19937& rng) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    Embedding e;
    for (float& v : e) v = g(rng);
    return unit(e);
}

// A voice sample of `speaker`: cosine about 0.95 to its centroid (0.9 between two samples) at
// the default spread.
Embedding sample_of(const Embedding& speaker, std::mt19937& rng, float spread = 0.03f) {
    // The spread is the noise per component on a centroid of length 1, added before the result is
    // scaled back to length 1. A smaller spread therefore gives samples closer to the centroid.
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
    // The receivers stay unread inside `built`, so nothing makes room again and the timed emits
    // meet a full stream.
    for (std::size_t i = 0; i < kDiarizationStreamCapacity; ++i) built.handle.emit_diarization(event);
    const auto before = built.handle.state->drops();
    built.handle.emit_diarization(event);
    // The extra emit proves the stream is full: if the drop count did not move, the loop would
    // time successful sends instead.
    if (built.handle.state->drops() == before) return state.SkipWithError("the stream was not full");
    for (auto _ : state) built.handle.emit_diarization(event);
    state.counters["drops"] = static_cast<double>(built.handle.state->drops());
}
BENCHMARK(BM_EmitIntoFullStream)->ArgName("tap")->Arg(0)->Arg(1);

// ---- Slice --------------------------------------------------------------------------------

PendingSet full_pending_set(std::mt19937& rng) {
    // Three voices take turns by id: 1, 4 and 7 share one voice and lie 4.5 s apart. Entries of
    // one voice are therefore interleaved with the other two, and a cohesive slice has to be
    // picked out from between them.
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
    // One call outside the timing checks that there is something to find and supplies the reported
    // length. The set is const and the arguments are the same, so the timed calls search the same
    // data.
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
        // Each turn starts where the one before ended, so the history has no gaps: turn 0 covers 0
        // to 1.44 s and turn 4,999 ends at 7,200 s.
        const double start = 1.44 * i;
        const std::int32_t c = cluster(rng);
        h.push_back({.start = start, .end = start + 1.44, .observed_at = start, .cluster_id = c, .confidence = 0.8f});
        // Cluster 6 plays the merged one. Its turns, about one in six, carry a redirect to cluster
        // 2, so lookups meet both kinds of entry.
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
    // Starts stop 3 s before the end of the history, so each 3 s query lies inside it. Such a
    // query touches three or four turns of 1.44 s.
    std::uniform_real_distribution<double> at(0.0, 7200.0 - 3.0);
    std::vector<AttributionQuery> queries;
    // The queries are drawn ahead of the timing, so the loop pays for the lookup and not for
    // random numbers. 256 different places keep one lucky position from deciding the result.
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
    // Twelve voices are shared by thirty clusters: ids 1, 13 and 25 are the same voice, ids 7 and
    // 19 another. Each voice has two or three clusters, which gives the plan merges to propose.
    for (int s = 0; s < 12; ++s) speakers.push_back(random_unit(rng));
    // Member counts run from 3 to 9, and ids 9, 18 and 27 are locked. Each locked cluster shares
    // its voice with at least one provisional cluster, such as 9 with 21, so the plan meets mixed
    // pairs.
    for (std::int32_t id = 1; id <= 30; ++id)
        snapshot.clusters.push_back({.cluster_id = id, .centroid = sample_of(speakers[id % 12], rng, 0.015f),
                                     .member_count = 3 + static_cast<std::uint32_t>(id % 7),
                                     .label = id % 9 == 0 ? LabelConfidence::Locked : LabelConfidence::Provisional});
    // The benchmark argument is the enum's numeric value, so the Arg list below has to change if
    // the enum is reordered.
    const auto trigger = static_cast<ReclusterTrigger>(state.range(0));
    const auto once = OfflineRecluster::plan(snapshot, trigger);
    // A plan without merges would time a shorter path, so it ends the benchmark.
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
    // Must stay declared before `fold`, which takes the receivers out of it during construction.
    // Members are destroyed in reverse, so the thread is stopped and joined while `built` still
    // exists.
    BuiltAggregator built = build_inner(/*with_tap=*/true);
    // Simulated time runs far ahead of the clock, so the fold polls often to keep up.
    std::jthread fold = spawn_aggregator(std::move(built.receivers), SystemClock::instance(), std::chrono::milliseconds(1));
    // Ids start at 1 because `utterance` uses 0 for "no cluster matched".
    std::int32_t next_cluster = 1;
    std::uint64_t next_id = 1;
    // Sequence number of the latest acoustic signal that the log accepted, 0 before the first.
    // `utterance` passes it on as evidence, so `signal` has to run first at each step.
    std::uint64_t last_acoustic = 0;
    double now = 0.0;

    Meeting() {
        for (int s = 0; s < kSpeakers; ++s) speakers.push_back(random_unit(rng));
    }

    // The audio loop drains its tap copies; the cost is the loop's, not the parts'.
    void drain_tap() {
        // Reads each copy stream until it is empty. `tap` may be dereferenced because
        // `build_inner` was called with the tap. Both benchmarks call this after each simulated
        // minute, so copies do not pile up from one minute to the next.
        while (built.tap->diarization.try_recv()) {}
        while (built.tap->merge.try_recv()) {}
        while (built.tap->correction.try_recv()) {}
    }

    void signal(TurnSignal kind, SignalSource source, double t) {
        // The log may turn a signal down and give no number. Then nothing is emitted for it and
        // `last_acoustic` keeps pointing at the earlier signal.
        if (auto seq = log.record(std::move(kind), source, t, 0.8f)) {
            if (source == SignalSource::Acoustic) last_acoustic = *seq;
            built.handle.emit_diarization(TurnSignalRecorded{*seq});
        }
        // Spans are evaluated after each signal, accepted or not. The time passed is 10 ms past
        // the signal, so a signal just recorded already lies in the past.
        if (auto span = spans.evaluate(log, t + 0.01))
            built.handle.emit_diarization(ContinuitySpanClosed{span->start, span->end, span->confidence});
    }

    // Books one utterance on a cluster: a history entry, the matching event, a voice sample and an
    // observation for the label's confidence. It serves both a matched cluster and one just
    // founded. The cluster's centroid is not touched, so it stays as it was at the founding.
    void attach(std::int32_t cluster, double start, double end, float confidence, const Embedding& e) {
        history.push_back({.start = start, .end = end, .observed_at = start, .cluster_id = cluster, .confidence = confidence});
        built.handle.emit_diarization(Attributed{start, end, start, cluster, confidence});
        auto& samples = archive[cluster];
        samples.push_back(e);
        // The oldest sample goes first, which bounds both the memory and the work that
        // `observe_pairs` causes per pair.
        if (samples.size() > 16) samples.pop_front();
        // An observation yields a correction event only when the tracker reports a change.
        if (auto change = tracker.record_observation(
                {.sources = {SignalSource::Acoustic, SignalSource::Whisper}, .at = end, .cluster_id = cluster,
                 .confidence = confidence}))
            built.handle.emit_correction(*change);
    }

    // Matches the voice against the known centroids and attaches it on success. Otherwise the
    // utterance becomes a pending entry, and a cohesive group of at least three such entries may
    // found a new cluster. Whatever founds nothing waits in the resolver until the history covers
    // its range.
    void utterance(int speaker, double start, double end) {
        const Embedding e = sample_of(speakers[speaker], rng);
        std::int32_t best = 0;
        // The floor and the running best are one variable, and the comparison is strict. Cosines
        // of 0.65, 0.91 and 0.88 pick the second cluster with 0.91; a best of exactly 0.7 matches
        // none.
        float best_cos = 0.7f;
        for (const auto& [id, c] : centroids)
            if (const float d = dot(c, e); d > best_cos) best = id, best_cos = d;
        // The owner found is thrown away, as this call is here for its cost. It comes before
        // `attach`, so the utterance's own entry is not yet in the history.
        benchmark::DoNotOptimize(attribute({start, end}, history));
        if (best != 0) return attach(best, start, end, best_cos, e);

        const std::uint64_t id = next_id++;
        // An entry that the set does not admit ends here: no event, and no place in the resolver.
        if (pending.admit({.turn_signals = {last_acoustic}, .id = id, .timestamp = start, .embedding = e,
                           .confidence = 0.8f}).kind != AdmitOutcome::Kind::Admitted)
            return;
        built.handle.emit_diarization(PendingAdmitted{id, start});
        // Three entries are the least that can form the slice asked for, so a smaller set skips
        // the search.
        const auto slice = pending.entries().size() < 3 ? std::nullopt : pending.most_cohesive_slice(3, 0.82f, 60.0);
        if (!slice) {
            resolver.enqueue({.id = id, .start = start, .end = end, .enqueued_at = start});
            return;
        }
        const auto score = CohesionJudge::score(*slice);
        built.handle.emit_diarization(CohesionJudged{start, score.mean_cosine, static_cast<std::uint32_t>(slice->size()),
                                                     score.verdict});
        // Looks for spans active from the slice's first entry to the end of this utterance and
        // uses the last one returned. Without one, a span from 30 s before the utterance with a
        // confidence of 0.5 takes its place, so the ensemble has a span to weigh in both cases.
        const auto covering = spans.active_spans_within(slice->front().timestamp, end);
        const SpanInput span = covering.empty() ? SpanInput{start - 30.0, end, 0.5f}
                                                : SpanInput{covering.back()->start, covering.back()->end,
                                                            covering.back()->confidence};
        // The same acoustic signal number is given as the acoustic evidence and as the text
        // corroboration.
        const auto decision = PromotionEnsemble::evaluate({score.mean_cosine, score.verdict}, span, last_acoustic,
                                                          TextCorroboration{last_acoustic}, *slice);
        // Other decisions go to the else branch, where the entry stays in the pending set and can
        // still help to found a cluster later.
        if (const auto* p = std::get_if<Promote>(&decision)) {
            const std::int32_t cluster = next_cluster++;
            centroids[cluster] = p->centroid;
            // Taking the members out of the set keeps them from founding a second cluster. The
            // returned entries are still needed, since the first one's timestamp opens the range
            // below; the list must not be empty.
            const auto members = pending.take(p->members);
            // The members' range joins the history, so ranges waiting on them resolve.
            history.push_back({.start = members.front().timestamp, .end = end, .observed_at = members.front().timestamp,
                               .cluster_id = cluster, .confidence = p->confidence});
            // Sent ahead of the event from `attach`, so the commit goes into the stream before the
            // first attribution to the new cluster.
            built.handle.emit_diarization(ClusterCommitted{{p->evidence[0], p->evidence[1]}, start, start, end, cluster,
                                                           static_cast<std::uint32_t>(p->members.size()),
                                                           score.mean_cosine});
            attach(cluster, start, end, p->confidence, e);
        } else {
            // Promotion was declined, so the range also waits in the resolver for a later owner.
            resolver.enqueue({.id = id, .start = start, .end = end, .enqueued_at = start});
        }
    }

    void tick() {
        // Outcomes other than `Resolved` are ignored. A resolved range becomes a history entry
        // itself, so later lookups and ticks can build on it.
        for (const auto& o : resolver.tick(history, now))
            if (const auto* r = std::get_if<Resolved>(&o)) {
                history.push_back({.start = r->start, .end = r->end, .observed_at = r->start,
                                   .cluster_id = r->cluster_id, .confidence = r->confidence});
                built.handle.emit_diarization(PendingResolved{r->start, r->cluster_id});
            }
    }

    void observe_pairs() {
        // Starting `j` after `i` visits each pair once, with the smaller id first because the map
        // is ordered. Six clusters give 15 pairs per call.
        for (auto i = archive.begin(); i != archive.end(); ++i)
            for (auto j = std::next(i); j != archive.end(); ++j)
                benchmark::DoNotOptimize(judge.observe(
                    i->first, j->first,
                    {{i->second.begin(), i->second.end()}, {j->second.begin(), j->second.end()}, std::max(now - 10, 0.0), now}));
    }

    void plan() {
        ReclusterSnapshot snapshot;
        for (const auto& [id, c] : centroids) snapshot.clusters.push_back({.cluster_id = id, .centroid = c, .member_count = 5});
        // The plan is computed and dropped. Its merges are not applied, so planning changes
        // neither the centroids nor the history.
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
            // The pattern repeats every 24 steps, or 12 s: one cosine drop, one question, one LLM
            // verdict, 11 whisper brackets on the other odd steps and 10 gaps on the other even
            // ones.
            switch (half % 24) {
            case 0: signal(AcousticCosineDrop{.cosine_drop = 0.3f, .prev_label = 1 + half % 4}, SignalSource::Acoustic, now); break;
            case 16: signal(TextQuestionTerminal{}, SignalSource::Text, now); break;
            case 9: signal(LlmTurnVerdict{0.3f}, SignalSource::Llm, now); break;
            default:
                if (half % 2) signal(WhisperBracket{}, SignalSource::Whisper, now);
                else signal(AcousticGap{gap(rng)}, SignalSource::Acoustic, now);
            }
            // The signal of the step comes first. Utterances fall on steps 0, 6, 12 and 18 of the
            // pattern, which are all acoustic, so an accepted signal of the same instant is the
            // evidence they refer to.
            if (half % 6 == 0) utterance(who(rng), now, now + 3.0);
            if (half % 2 == 0) tick();
            if (half % 20 == 0) observe_pairs();
            // The cast drops the half second, so 90.0 and 90.5 both give 90. The test on `half`
            // lets only the whole second through, and the plan runs once.
            if (static_cast<long>(now) % 90 == 0 && half % 2 == 0) plan();
        }
        // The last step stood at 59.5 s; this moves the clock to the start of the next minute.
        now = begin + 60.0;
    }
};

// CPU time of the audio loop's thread per minute of meeting, 30 minutes in.
void BM_MinuteOfMeeting(benchmark::State& state) {
    Meeting m;
    // Half an hour of warm-up gives the lookups a long history and lets clusters form before the
    // timing starts.
    for (int i = 0; i < 30; ++i) {
        m.minute();
        m.drain_tap();
    }
    if (m.centroids.empty()) return state.SkipWithError("no cluster was founded");
    for (auto _ : state) {
        m.minute();
        state.PauseTiming();
        // Emptying the tap is left out of the timing but must happen each round, as the next
        // minute emits again.
        m.drain_tap();
        state.ResumeTiming();
    }
    state.counters["clusters"] = static_cast<double>(m.centroids.size());
    state.counters["history"] = static_cast<double>(m.history.size());
}
// The history keeps growing, so the cost of a minute depends on how many went before. A fixed
// count makes each run cover minutes 31 to 90 and keeps the reported sizes comparable.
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
    // The fold polls every millisecond, so the 20 ms pause gives it time for several passes before
    // its state is read.
    const auto folded = m.built.handle.state->snapshot();
    auto& c = state.counters;
    c["log_entries"] = static_cast<double>(m.log.entries().size());
    // Entries times their size, here and in the other byte counters. Heap memory that an element
    // owns itself is not included.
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


// ---- The aggregator -----------------------------------------------------------------------

// A fresh folder under the system's temporary folder, removed with everything in it.
struct ScratchDir {
    // Stays empty when the folder could not be made, so users have to test it before building on
    // it.
    std::filesystem::path path;
    ScratchDir() {
        // mkdtemp replaces the X characters in place with a unique ending, so it needs a writable
        // string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qv-aggregator-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~ScratchDir() {
        // The error code overload reports a failed removal without throwing, which a destructor
        // must not do. An empty path is skipped.
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// Takes a copy, because nth_element reorders what it works on. The index is cut down to a whole
// number: 100 values at 0.99 give 98.01, so the value at index 98. An empty list gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

// Reads the given clock in seconds. For CPU clocks only the difference between two readings means
// something, and the clock chosen decides whether one thread or the whole process is counted.
double cpu_seconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Half a second of the system lane at a time, as the audio loop hands it over, under the lock.
void BM_ArchiveWrite8000(benchmark::State& state) {
    ScratchDir dir;
    if (dir.path.empty()) return state.SkipWithError("no scratch folder");
    const std::vector<float> chunk(8000, 0.25f);
    std::optional<AudioArchive> archive;
    archive.emplace(dir.path);
    std::vector<double> us;
    int in_archive = 0;
    double t = 0.0;
    for (auto _ : state) {
        if (in_archive == 4096) {   // 128 MB on disk: start a fresh archive, as a new session does
            state.PauseTiming();
            // `emplace` destroys the old archive before it builds the new one, so the two never
            // use the folder at the same time.
            archive.emplace(dir.path);
            in_archive = 0;
            state.ResumeTiming();
        }
        // Each call gets its own reading, because the library reports an average and the tail
        // figures below need single times.
        const auto t0 = std::chrono::steady_clock::now();
        archive->ingest_audio(chunk, 1, t);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        // Chunks follow each other without a gap, and the time runs on when a fresh archive takes
        // over.
        t += 0.5;
        ++in_archive;
    }
    // Without this check a run whose writes never reached the disk would still report a speed.
    if (archive->usage().disk_bytes == 0) return state.SkipWithError("nothing reached the disk");
    // A call counts as 32,016 bytes: 8,000 floats of 4 bytes, and 16 more.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (16 + 4 * 8000));
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["max_us"] = us.empty() ? 0.0 : *std::max_element(us.begin(), us.end());
}
BENCHMARK(BM_ArchiveWrite8000)->Unit(benchmark::kMicrosecond);

// Sets or unsets a variable for the lifetime of the object.
// An hour of a meeting of eight voices through a real aggregator: an utterance every 3 s (the
// speaker changes about every fourth), a question now and then, and every 0.5 s a tick and a
// chunk of 8,000 samples for the archive. Times every call the audio loop makes under its lock.
void BM_SyntheticHourAggregator(benchmark::State& state) {
    const bool offload = state.range(0) != 0;
    qv::diarization::DiarizationSwitches switches;
    switches.wave11_offload = offload;
    // Set before the aggregator is created below and kept until the function ends, so it holds for
    // the aggregator's whole life.
    qv::test::ScopedSwitches offload_switch(switches);
    ScratchDir dir;
    if (dir.path.empty()) return state.SkipWithError("no scratch folder");
    constexpr std::uint64_t kKey = 1'700'000'000;
    constexpr int kVoices = 8;

    std::mt19937 rng(23);
    std::vector<Embedding> voices;
    std::vector<qv::diarization::MultimodalFingerprint> prints;
    for (int v = 0; v < kVoices; ++v) {
        voices.push_back(random_unit(rng));
        qv::diarization::MultimodalFingerprint fp;
        // Voices differ in two features: f0_mean runs from 95 to 270 and spectral_centroid from
        // 1,200 to 1,620. The flatness is the same for all eight, so it tells none of them apart.
        fp[qv::diarization::FingerprintSlot::f0_mean] = 95.0f + 25.0f * static_cast<float>(v);
        fp[qv::diarization::FingerprintSlot::spectral_centroid] = 1200.0f + 60.0f * static_cast<float>(v);
        fp[qv::diarization::FingerprintSlot::spectral_flatness] = 0.3f;
        fp.count = 1;
        prints.push_back(fp);
    }
    const std::vector<float> chunk(8000, 0.1f);
    std::uniform_int_distribution<int> other(1, kVoices - 1);
    std::uniform_int_distribution<int> four(0, 3);

    // Declared after the switches and the folder, so an early return destroys the aggregator
    // first, while both are still in place.
    std::optional<Wave11Diarizer> agg;
    std::vector<double> call_us;
    // `kCalls` comes last and so equals the number of kinds; it sizes the array below. A new kind
    // belongs before it.
    enum Call { kAudio, kSignal, kUtterance, kTick, kCalls };
    std::array<double, kCalls> max_cpu_us{};
    double process_cpu = 0.0, loop_cpu = 0.0;
    for (auto _ : state) {
        auto made = Wave11Diarizer::create(kKey, dir.path / "scratch");
        if (!made) return state.SkipWithError("no aggregator");
        agg.emplace(std::move(*made));
        call_us.clear();
        // The hour makes 16,802 timed calls: 7,200 chunks, 7,200 ticks, 1,200 signals, 1,200
        // utterances, the start and the end. The 21,600 places hold them without the vector
        // growing between calls.
        call_us.reserve(3 * 7200);
        max_cpu_us = {};
        // Wall time includes the machine's other work (preemption, page-cache stalls); the
        // thread's CPU time is what the call itself costs.
        const auto timed = [&](Call kind, auto&& call) {
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
            call();
            const double cpu_us = 1e6 * (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - c0);
            call_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            // CPU time is kept as one maximum per kind, while the wall times of all kinds share
            // one list.
            max_cpu_us[kind] = std::max(max_cpu_us[kind], cpu_us);
        };
        // The process clock counts the worker threads as well, the thread clock just this loop.
        // Comparing the two shows how much work left the loop.
        const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), loop0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        timed(kSignal, [&] { agg->record_signal(SessionStart{}, SignalSource::System, 0.0, 1.0f); });
        int speaker = 0;
        std::uint64_t id = 1;
        for (int half = 1; half <= 7200; ++half) {
            const double t = 0.5 * half;
            // A chunk is stamped with its start: step 1 writes 0.0 to 0.5 s, step 2 goes on from
            // 0.5 s.
            timed(kAudio, [&] { agg->archive().ingest_audio(chunk, kKey, t - 0.5); });
            if (half % 6 == 0) {
                const bool change = four(rng) == 0;
                // The step added lies between 1 and 7, so modulo 8 it never leads back to the same
                // voice: voice 6 plus 3 gives voice 1.
                if (change) speaker = (speaker + other(rng)) % kVoices;
                std::uint64_t seq = 0;
                timed(kSignal, [&] {
                    // Comes round every 30 s, stamped 0.1 s before the acoustic signal and
                    // recorded ahead of it, so times in the log do not run backwards. Both calls
                    // count as one timed sample.
                    if (half % 60 == 0) agg->record_signal(TextQuestionTerminal{}, SignalSource::Text, t - 0.1, 0.9f);
                    seq = change ? agg->record_signal(AcousticNewVoice{}, SignalSource::Acoustic, t, 0.9f)
                                 : agg->record_signal(AcousticGap{0.4f}, SignalSource::Acoustic, t, 0.8f);
                });
                const Embedding e = sample_of(voices[speaker], rng);
                // `seq` ties the utterance to the acoustic signal recorded just before, which is
                // why the signal has to come first.
                Utterance u{.id = id++, .embedding = {e.begin(), e.end()}, .turn_signals = {seq},
                            .fingerprint = prints[speaker], .start = t, .end = t + 2.5, .quality = 0.8f};
                timed(kUtterance, [&] { benchmark::DoNotOptimize(agg->ingest_utterance_raw_with_fp(u)); });
            }
            timed(kTick, [&] { agg->tick(t); });
        }
        // The session ends at 3,600 s, the time of step 7,200. It is filed under the ticks, so the
        // largest tick time includes it.
        timed(kTick, [&] { agg->end_session(3600.0); });
        process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        loop_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - loop0;
    }
    // An hour of eight voices that leaves fewer than two clusters has not exercised the matching,
    // so its figures are not reported.
    if (agg->clusters().size() < 2) return state.SkipWithError("no clusters were founded");

    const auto usage = agg->archive().usage();
    auto& c = state.counters;
    // The hour has 60 minutes of audio: 6 s of CPU time in total gives 100 ms per minute.
    c["cpu_ms_per_audio_min"] = 1e3 * process_cpu / 60.0;
    c["loop_cpu_ms_per_audio_min"] = 1e3 * loop_cpu / 60.0;
    c["max_call_ms"] = *std::max_element(call_us.begin(), call_us.end()) / 1e3;
    c["p99_call_us"] = percentile(call_us, 0.99);
    c["max_audio_cpu_us"] = max_cpu_us[kAudio];
    c["max_utterance_cpu_us"] = max_cpu_us[kUtterance];
    c["max_tick_cpu_us"] = max_cpu_us[kTick];
    c["clusters"] = static_cast<double>(agg->clusters().size());
    c["archive_audio_mib"] = static_cast<double>(usage.ram_bytes) / (1u << 20);
    c["archive_audio_s"] = usage.seconds;
    c["archive_embedding_kib"] = static_cast<double>(usage.embeddings * sizeof(ArchivedEmbedding)) / 1024.0;
    // Capacity rather than size, so room reserved but not yet used is counted. The sum below uses
    // sizes instead.
    c["history_kib"] = static_cast<double>(agg->history().capacity() * sizeof(AttributionEntry)) / 1024.0;
    c["rings_kib"] = static_cast<double>(agg->signal_log().entries().size() * sizeof(TurnSignalEntry) +
                                         agg->merge_judge().observation_count() * sizeof(WindowObservation) +
                                         agg->pending().entries().size() * sizeof(PendingEntry)) /
                     1024.0;
    agg.reset();
}
BENCHMARK(BM_SyntheticHourAggregator)->ArgName("offload")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// A main of its own, in place of the library's macro, lets the log setting take effect before the
// first benchmark runs.
int main(int argc, char** argv) {
    qv::set_log_to_stderr(false);   // close calls are logged; the formatting is still measured
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
