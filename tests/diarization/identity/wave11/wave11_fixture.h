// A live identity aggregator with its event tap in a fresh scratch folder, and scripted
// utterances: unit vectors at chosen angles, voice fingerprints, and a helper that founds a
// cluster from three utterances the way a new voice does.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "diarization/diarization_switches.h"
#include "diarization/identity/identity_vectors.h"
#include "diarization/identity/wave11/wave11_diarizer.h"
#include "support/log_capture.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"

namespace qv::diarization::wave11::fixture {

inline constexpr std::uint64_t kSessionKey = 1'700'000'000;

// The unit vector at `degrees` in the plane of axes 0 and 1.
inline Embedding plane(double degrees) {
    const double r = degrees * std::numbers::pi / 180.0;
    Embedding e{};
    e[0] = static_cast<float>(std::cos(r));
    e[1] = static_cast<float>(std::sin(r));
    return e;
}

// A unit vector at `cosine` to axis `from`, leaning towards axis `towards`.
inline Embedding at_cosine(std::size_t from, double cosine, std::size_t towards) {
    Embedding e{};
    e[from] = static_cast<float>(cosine);
    e[towards] = static_cast<float>(std::sqrt(1.0 - cosine * cosine));
    return e;
}

// What the streaming diarizer fills in: pitch, spectral centroid and flatness, one sample.
inline MultimodalFingerprint voice(float f0, float centroid = 1500.0f, float flatness = 0.3f) {
    MultimodalFingerprint fp;
    fp[FingerprintSlot::f0_mean] = f0;
    fp[FingerprintSlot::spectral_centroid] = centroid;
    fp[FingerprintSlot::spectral_flatness] = flatness;
    fp.count = 1;
    return fp;
}

inline LiveCluster cluster(std::int32_t id, std::optional<std::uint32_t> fingerprint_samples, float f0 = 150.0f) {
    LiveCluster c{.cluster_id = id};
    if (fingerprint_samples) {
        c.fingerprint = voice(f0);
        c.fingerprint->count = *fingerprint_samples;
    }
    return c;
}

// The owning cluster's id, 0 when the utterance stayed pending.
inline std::int32_t owner_of(const AttributionResult& r) { return r ? r->cluster_id : 0; }

template <class E, class V>
std::vector<E> only(const std::vector<V>& events) {
    std::vector<E> out;
    for (const auto& e : events)
        if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
}

// Everything queued on a tap stream.
template <class T>
std::vector<T> drain(Receiver<T>& rx) {
    std::vector<T> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
}

struct Wave11Test : ::testing::Test {
    test::TempDir dir{"wave11"};
    test::LogCapture log{true};
    // The switches at their defaults unless a test sets them and opens again.
    test::ScopedSwitches<DiarizationSwitches> switches_at_defaults{DiarizationSwitches{}};
    std::optional<Wave11Diarizer> agg;
    std::optional<EventTap> tap;
    std::uint64_t next_id = 1;

    void SetUp() override { open(); }

    void open(Wave11Options options = {}) {
        tap.reset();
        agg.reset();
        auto made = Wave11Diarizer::new_with_tap(kSessionKey, dir / "scratch", std::move(options));
        ASSERT_TRUE(made) << made.error().message();
        agg.emplace(std::move(made->first));
        tap.emplace(std::move(made->second));
    }

    // An utterance of `e`; its turn signals default to the first recorded signal.
    AttributionResult say(const Embedding& e, double start, double end,
                          std::optional<MultimodalFingerprint> fp = std::nullopt,
                          std::vector<std::uint64_t> signals = {1}) {
        return agg->ingest_utterance_raw_with_fp({.id = next_id++, .embedding = {e.begin(), e.end()},
                                                  .turn_signals = std::move(signals), .fingerprint = fp,
                                                  .start = start, .end = end, .quality = 0.9f});
    }

    // Three 1 s utterances of `e` at t, t + 2 and t + 4: a new voice. The third founds the
    // cluster when the evidence allows; its answer comes back.
    AttributionResult found(const Embedding& e, double t) {
        say(e, t, t + 1);
        say(e, t + 2, t + 3);
        return say(e, t + 4, t + 5);
    }

    // The signals a whole session needs for promotions: its start, then an acoustic anchor and
    // a text cue for every later voice. Their sequence numbers are 1, 2, 3.
    void standard_signals() {
        ASSERT_EQ(agg->record_signal(SessionStart{}, SignalSource::System, 0.0, 1.0f), 1u);
        ASSERT_EQ(agg->record_signal(AcousticNewVoice{}, SignalSource::Acoustic, 0.0, 1.0f), 2u);
        ASSERT_EQ(agg->record_signal(TextQuestionTerminal{}, SignalSource::Text, 0.0, 1.0f), 3u);
    }

    std::vector<DiarizationEvent> diarization_events() { return drain(tap->diarization); }
    std::vector<CorrectionEvent> correction_events() { return drain(tap->correction); }
    std::vector<MergeEvent> merge_events() { return drain(tap->merge); }
    std::size_t lines_with(std::string_view prefix) const { return log.lines_starting(prefix).size(); }
};

}  // namespace qv::diarization::wave11::fixture
