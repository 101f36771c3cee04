// Cost of speaker assignment: one utterance against 50 speakers of 256 values on the
// fingerprint path (accepted, and unmatched with a full pending pool), the change detector over
// 10 stream entries and 50 speakers, and loading 1,000 stored voices from a real SQLite file.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/le_array.h"
#include "core/log.h"
#include "core/time.h"
#include "db/database.h"
#include "db/speakers.h"
#include "diarization/streaming/change_detector.h"
#include "diarization/streaming/embedding_model.h"
#include "diarization/streaming/online_clustering.h"
#include "diarization/streaming/voice_quality.h"
#include "diarization/streaming/voice_store.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace {

using namespace qv::diarization;

// Draws n Gaussian values and scales them to length 1. The generator is passed by reference, so
// successive calls give different vectors while a fixed seed repeats the same sequence. At 256
// values two independent draws are nearly orthogonal, with a cosine typically within about 0.06 of
// zero, so they count as unrelated voices.
std::vector<float> bench_unit(std::mt19937& rng, std::size_t n) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> v(n);
    float norm = 0.0f;
    for (float& x : v) {
        x = g(rng);
        norm += x * x;
    }
    // `norm` still holds the sum of squares here, hence the root in the divisor.
    for (float& x : v) x /= std::sqrt(norm);
    return v;
}

// Only the pitch and the count vary between callers; the other three slots set here are the same
// for every voice, so among these voices pitch alone tells the fingerprints apart.
MultimodalFingerprint bench_voice(float f0, std::uint32_t count) {
    MultimodalFingerprint f;
    f[FingerprintSlot::f0_mean] = f0;
    f[FingerprintSlot::f0_std] = 12.0f;
    f[FingerprintSlot::spectral_centroid] = 1100.0f;
    f[FingerprintSlot::spectral_flatness] = 0.3f;
    f.count = count;
    return f;
}

// Speaker i gets a pitch of 100 + 3i, so the 50 speakers run from 100 to 247 in steps of 3. The
// callers pick their utterance pitch relative to that range.
OnlineClustering bench_clustering(std::mt19937& rng) {
    OnlineClustering c;
    for (int i = 0; i < 50; ++i) {
        SpeakerCentroid s;
        s.embedding = bench_unit(rng, 256);
        s.count = 20;
        s.fingerprint = bench_voice(100.0f + 3.0f * static_cast<float>(i), 20);
        c.speakers.push_back(std::move(s));
    }
    return c;
}

// An utterance close to speaker 17: accepted, and the speaker learns from it.
void BM_AssignAccepted(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    std::mt19937 rng(7);
    auto c = bench_clustering(rng);
    // A copy, not a reference: the calls below may change the speaker's own embedding, and the
    // input has to stay the same for every iteration.
    std::vector<float> utterance = c.speakers[17].embedding;
    const VoiceQualityConfig off;
    // 151 = 100 + 3 * 17, the pitch speaker 17 was built with.
    const auto fp = bench_voice(151.0f, 1);
    // One untimed call proves that the accepting path is the one measured. It works on the same
    // clustering as the loop, so whatever it changes there carries over.
    auto a = c.assign_speaker_with_quality(utterance, 4, fp, 0.8f, {off, std::nullopt, 17});
    if (a.speaker != 17) return state.SkipWithError("not assigned to its speaker");
    for (auto _ : state) benchmark::DoNotOptimize(c.assign_speaker_with_quality(utterance, 4, fp, 0.8f, {off, 0.6f, 17}));
}
BENCHMARK(BM_AssignAccepted)->Unit(benchmark::kMicrosecond);

// An utterance nobody accepts: the pool of 20 is scanned, tested for distance and falls back.
void BM_AssignUnmatched(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    std::mt19937 rng(8);
    auto c = bench_clustering(rng);
    const VoiceQualityConfig off;
    // 400 lies far above the highest speaker pitch, 247, and the embeddings below are fresh random
    // draws, so neither matches a speaker.
    const auto fp = bench_voice(400.0f, 1);
    std::vector<std::vector<float>> utterances;
    for (int i = 0; i < 64; ++i) utterances.push_back(bench_unit(rng, 256));
    // 64 untimed assignments bring the pool to its full 20 before timing starts. The check below
    // also requires 50 speakers still, since an added one would change the amount of work per
    // call.
    for (const auto& u : utterances) c.assign_speaker_with_quality(u, 4, fp, 0.8f, {off, std::nullopt, 3});
    if (c.pending_embeddings.size() != 20 || c.speakers.size() != 50) return state.SkipWithError("pool not full");
    std::size_t i = 0;
    for (auto _ : state) {
        // Cycles through the 64 utterances, so consecutive calls never repeat an embedding.
        benchmark::DoNotOptimize(
            c.assign_speaker_with_quality(utterances[i++ % utterances.size()], 4, fp, 0.8f, {off, std::nullopt, 3}));
    }
}
BENCHMARK(BM_AssignUnmatched)->Unit(benchmark::kMicrosecond);

// Ten stream entries (five of each test voice) against 50 speakers, two of them the voices.
void BM_DetectFromStream(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    auto model = EmbeddingModel::new_with_compute_units(qv::test::voices_embedding_model(),
                                                        ComputeUnits::CPUAndNeuralEngine, 2);
    const auto a = qv::test::read_wav_pcm16(qv::test::voice_a_wav());
    const auto b = qv::test::read_wav_pcm16(qv::test::voice_b_wav());
    // The farthest window starts at 4 * 4000 and ends at sample 48000, so 64000 samples leave room
    // for every subspan below.
    if (!model || a.size() < 64000 || b.size() < 64000) return state.SkipWithError("no stand-in (make test-data)");
    EmbeddingStream stream;
    for (int i = 0; i < 10; ++i) {
        const auto& voice = i < 5 ? a : b;
        // The offset restarts with the second voice: i = 7 reads voice b from sample 8000 to
        // 40000. Neighbouring windows of one voice overlap by 28000 samples.
        const auto window = std::span<const float>(voice).subspan(static_cast<std::size_t>(i % 5) * 4000, 32000);
        // Entry times run from 10.0 to 14.5, and 14.5 is also the time passed to the detector
        // below.
        if (!stream.tick(*model, window, true, 10.0 + 0.5 * i)) return state.SkipWithError("tick failed");
        stream.advance(EmbeddingStream::kTickSamples);
    }
    std::mt19937 rng(9);
    std::vector<SpeakerCentroid> speakers(50);
    for (auto& s : speakers) s.embedding = bench_unit(rng, 256);
    // Entry 0 comes from voice a and entry 9 from voice b, so the stream moves from speaker 10 to
    // speaker 30; the other 48 stay random.
    speakers[10].embedding = stream.entries()[0].embedding;
    speakers[30].embedding = stream.entries()[9].embedding;
    // An empty result would mean timing a detector that found nothing, so the change is confirmed
    // first.
    if (change_detector::detect_from_stream(stream, speakers, 0.72f, 14.5).empty())
        return state.SkipWithError("no change found");
    for (auto _ : state) benchmark::DoNotOptimize(change_detector::detect_from_stream(stream, speakers, 0.72f, 14.5));
}
BENCHMARK(BM_DetectFromStream)->Unit(benchmark::kMicrosecond);

// Times reading every stored voice back through the store; filling the database happens before the
// loop and is not counted. The folder is declared before the database, so it is destroyed after
// it.
void BM_LoadAllVoices(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir("voice-store-bench");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError("database did not open");
    std::mt19937 rng(10);
    const std::string seen = qv::to_rfc3339_utc(std::chrono::system_clock::now());
    const std::string fp = encode_to_bytes(bench_voice(130.0f, 30));
    // A single transaction spares a commit for each of the 2,000 writes. The first failing write
    // ends the fill, and its error comes back in `filled`.
    auto filled = db->transaction([&]() -> qv::Status {
        for (int i = 0; i < 1000; ++i) {
            const std::string id = "person-" + std::to_string(i);
            auto n = db->execute("INSERT INTO people (id, name) VALUES (?1, ?2)", {id, "Name " + std::to_string(i)});
            if (!n) return std::unexpected(n.error());
            const auto centroid = bench_unit(rng, 128);
            // The person row is inserted first under the same id. All voices share one timestamp
            // and one encoded fingerprint; only the 128-value centroid differs.
            auto u = qv::db::upsert_person_voice_multimodal(*db, id, qv::encode_le<float>(centroid), seen, fp, 0.1f);
            if (!u) return std::unexpected(u.error());
        }
        return {};
    });
    if (!filled) return state.SkipWithError("fill failed");
    VoiceStore store(*db);
    if (store.load_all().size() != 1000) return state.SkipWithError("not all voices loaded");
    for (auto _ : state) benchmark::DoNotOptimize(store.load_all());
    // The 1000 is multiplied by the iteration count and divided by the elapsed time: a load of 10
    // ms reports 100,000 voices per second. It has to match the number of rows filled above.
    state.counters["voices_per_s"] = benchmark::Counter(1000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LoadAllVoices)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
