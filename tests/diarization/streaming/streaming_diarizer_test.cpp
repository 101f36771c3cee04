// The streaming diarizer on the real ONNX Runtime: the decoding of segmentation output (a table
// of scripted logits), steps through the energy stand-in (class 1 wherever a frame is loud) and
// through scripted graphs, and the emission of an utterance with the voice embedding stand-in.
#include "diarization/streaming/streaming_diarizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>

#include "audio/acoustic_features.h"
#include "diarization/diarization_switches.h"
#include "support/log_capture.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::diarization {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kHop = kDiarizerStepSamples;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The fixed default seed makes runs repeatable, but two calls with the same seed and length also
// return identical samples. Tests that need hops to differ pass their own seeds.
std::vector<float> noise(std::size_t n, float amplitude, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-amplitude, amplitude);
    std::vector<float> out(n);
    for (float& x : out) x = u(rng);
    return out;
}

// Returns nullopt after a non-fatal failure, so callers must assert on the result before using it.
// The local capture takes the log lines of the load, and ends with this function.
std::optional<StreamingDiarizer> load(const fs::path& segmentation) {
    test::LogCapture quiet(true);
    auto d = StreamingDiarizer::create(segmentation, test::voices_embedding_model());
    if (!d) {
        ADD_FAILURE() << d.error().describe();
        return std::nullopt;
    }
    // Times are counted from the session start. Left unset, the session time stays 0 and steps
    // could not be told apart by their stamps.
    d->rolling_buffer.session_start = std::chrono::steady_clock::now();
    return std::move(*d);
}

// ---- decoding -------------------------------------------------------------------------------

// Logits of `frames` frames: frame f is class classes[f - 560] from frame 560 on, class 0 before.
std::vector<float> logits_for(std::size_t frames, const std::vector<std::uint8_t>& newest) {
    std::vector<float> out(frames * 7, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        // Frames beyond the end of `newest` fall back to class 0, so a list shorter than the tail
        // is allowed.
        const std::uint8_t c = f >= 560 && f - 560 < newest.size() ? newest[f - 560] : 0;
        out[f * 7 + c] = 1.0f;
    }
    return out;
}

// Expands runs into one class per frame: {{0, 26}, {1, 3}} gives 26 zeros followed by 3 ones, 29
// frames in all.
std::vector<std::uint8_t> classes(std::initializer_list<std::pair<std::uint8_t, int>> runs) {
    std::vector<std::uint8_t> out;
    for (auto [c, n] : runs) out.insert(out.end(), static_cast<std::size_t>(n), c);
    return out;
}

struct DecodeCase {
    const char* name;
    std::vector<float> logits;
    std::size_t frames;
    // Not looked at when `frames` is 0, since there is no first frame to compare.
    std::uint8_t first_class;
    // 255 stands for no dominant class, which is the answer when no frame was decoded.
    std::uint8_t dominant;
    bool speech;
    float overlap;
};

class DecodeNewestHop : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeNewestHop, DecodesTheFramesOfTheNewestHalfSecond) {
    const auto& c = GetParam();
    const SegmentationResult r = decode_newest_hop(c.logits);
    ASSERT_EQ(r.classes.size(), c.frames);
    for (const auto& s : r.speakers) EXPECT_EQ(s.frames.size(), c.frames);
    // Indexing an empty vector would be undefined, and a mismatch in the count has already ended
    // the test above.
    if (c.frames > 0) {
        EXPECT_EQ(r.classes[0], c.first_class);
    }
    EXPECT_EQ(r.dominant_class(), c.dominant);
    EXPECT_EQ(r.speech(), c.speech);
    EXPECT_FLOAT_EQ(r.overlap_ratio, c.overlap);
}

// Classes 1 and 4 share the highest logit in all 589 frames, so the result depends only on how a
// tie is settled.
std::vector<float> tied_1_and_4() {
    std::vector<float> l(589 * 7, 0.0f);
    for (std::size_t f = 0; f < 589; ++f) l[f * 7 + 1] = l[f * 7 + 4] = 2.0f;
    return l;
}

// With 7 logits a frame, frame 560 ends at value 561 * 7 = 3927, so 3926 values give no frame.
// Decoding covers frames 560 to 588, 29 in all, even when 600 are supplied. Equal logits go to the
// highest class, and classes 4, 5 and 6 count as overlap here. Speech is a share of the frames,
// apart from the dominant class: 3 of 29 (10.3%) is speech although class 0 dominates, while 2 of
// 29 (6.9%) is not.
INSTANTIATE_TEST_SUITE_P(
    Diarizer, DecodeNewestHop,
    ::testing::Values(
        DecodeCase{"values_3926_no_frame", std::vector<float>(3926, 1.0f), 0, 0, 255, false, 0.0f},
        DecodeCase{"values_3927_frame_560", logits_for(561, {3}), 1, 3, 3, true, 0.0f},
        DecodeCase{"frames_589_decode_29", logits_for(589, classes({{2, 29}})), 29, 2, 2, true, 0.0f},
        DecodeCase{"longer_output_still_29", logits_for(600, classes({{2, 40}})), 29, 2, 2, true, 0.0f},
        DecodeCase{"equal_logits_class_6", std::vector<float>(589 * 7, 0.0f), 29, 6, 6, true, 1.0f},
        DecodeCase{"tie_of_1_and_4_is_4", tied_1_and_4(), 29, 4, 4, true, 1.0f},
        DecodeCase{"speech_at_3_of_29", logits_for(589, classes({{0, 26}, {1, 3}})), 29, 0, 0, true, 0.0f},
        DecodeCase{"no_speech_at_2_of_29", logits_for(589, classes({{0, 27}, {1, 2}})), 29, 0, 0, false, 0.0f},
        DecodeCase{"dominant_most_frames", logits_for(589, classes({{0, 14}, {1, 15}})), 29, 0, 1, true, 0.0f},
        DecodeCase{"dominant_tie_higher", logits_for(589, classes({{1, 10}, {2, 10}, {0, 9}})), 29, 1, 2, true, 0.0f},
        DecodeCase{"overlap_share", logits_for(589, classes({{5, 4}, {1, 25}})), 29, 5, 1, true, 4.0f / 29}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiarizerQuality, FrameQualityAndNoiseFloor) {
    // 0.0625 to the power 1/4 is 0.5, so one poor score pulls the quality down hard; a plain mean
    // of the four scores would give about 0.77.
    EXPECT_FLOAT_EQ(frame_quality({.eligible = true, .snr_score = 1.0f, .class_score = 1.0f, .zcr_score = 1.0f,
                                   .level_score = 0.0625f}),
                    0.5f);
    // Scores outside [0, 1] are clamped; NaN survives.
    EXPECT_FLOAT_EQ(frame_quality({.snr_score = 2.0f, .class_score = 1.0f, .zcr_score = 1.0f, .level_score = 1.0f}),
                    1.0f);
    EXPECT_TRUE(std::isnan(frame_quality({.snr_score = kNaN, .class_score = 1.0f, .zcr_score = 1.0f})));

    float floor = 0.001f;
    std::uint32_t updates = 0;
    // Each result feeds the next call, so the order of the pairs matters. The first update takes
    // the level as it is, a lower level is adopted at once, and a higher one moves the floor a
    // tenth of the way: 0.01 + 0.1 * (0.05 - 0.01) = 0.014.
    for (auto [rms, want] : {std::pair{0.02f, 0.02f}, {0.01f, 0.01f}, {0.05f, 0.014f}}) {
        floor = next_noise_floor(floor, updates++, rms);
        EXPECT_NEAR(floor, want, 1e-7) << rms;
    }
    // The floor has a lower bound of 0.00001, which holds for the first update too.
    EXPECT_FLOAT_EQ(next_noise_floor(0.001f, 0, 0.000001f), 0.00001f);
}

TEST(DiarizerQuality, UtteranceQualityOverItsSteps) {
    std::deque<std::pair<double, float>> history{{9.9, 1.0f}, {10.0, 0.2f}, {11.0, 0.9f}, {12.0, 0.6f},
                                                 {14.5, 0.4f}, {14.51, 1.0f}};
    // The qualities in range are 0.2, 0.9, 0.6 and 0.4. Sorted, the upper of the two middle values
    // is the median, 0.6; two of the four lie above 0.5; the mean is 2.1 / 4 = 0.525.
    const auto q = utterance_quality(history, 10.0, 14.0, 0.5f);
    EXPECT_EQ(q.count, 4u);   // the start and end + 0.5 count, 9.9 and end + 0.51 do not
    EXPECT_FLOAT_EQ(q.median, 0.6f);
    EXPECT_FLOAT_EQ(q.frac_above, 0.5f);
    EXPECT_FLOAT_EQ(q.mean, 0.525f);

    const auto none = utterance_quality(history, 20.0, 24.0, 0.5f);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.median, 0.0f);
    // A NaN quality sorts last instead of breaking the order.
    history = {{1.0, kNaN}, {1.5, 0.3f}, {2.0, 0.1f}};
    // The sorted order is 0.1, 0.3, NaN, so the middle value is still a number.
    EXPECT_FLOAT_EQ(utterance_quality(history, 1.0, 2.0, 0.5f).median, 0.3f);
}

TEST(DiarizerQuality, FingerprintOnlyWithAPitch) {
    using S = FingerprintSlot;
    // A pitch that is zero, negative or not finite means no fingerprint at all, whatever the other
    // features hold.
    for (float f0 : {0.0f, kNaN, std::numeric_limits<float>::infinity(), -5.0f}) {
        audio::AcousticFeatures a;
        a.f0_mean = f0;
        EXPECT_FALSE(utterance_fingerprint(a)) << f0;
    }
    audio::AcousticFeatures a;
    a.f0_mean = 120.0f;
    a.f0_std = 8.0f;
    a.spectral_centroid = std::numeric_limits<float>::infinity();
    a.spectral_flatness = 0.2f;
    const auto fp = utterance_fingerprint(a);
    ASSERT_TRUE(fp);
    EXPECT_EQ((*fp)[S::f0_mean], 120.0f);
    EXPECT_EQ((*fp)[S::f0_std], 8.0f);
    // Only the pitch decides whether a fingerprint exists. Another feature that is not finite
    // leaves NaN in its own slot and the rest stay usable.
    EXPECT_TRUE(std::isnan((*fp)[S::spectral_centroid]));
    EXPECT_EQ((*fp)[S::spectral_flatness], 0.2f);
    EXPECT_TRUE(std::isnan((*fp)[S::formant_f1]));
    // Several slots hold numbers here, so `count` is not the number of filled slots.
    EXPECT_EQ(fp->count, 1u);
}

TEST(DiarizerRollingBuffer, KeepsTheNewestTenSeconds) {
    RollingBuffer b;
    std::vector<float> in(200000);
    // Each sample equals its own index, which a float holds exactly at this size, so a value read
    // back tells which sample it is. After 200000 samples the oldest one kept is 200000 - 160000 =
    // 40000.
    std::iota(in.begin(), in.end(), 0.0f);
    EXPECT_TRUE(b.push(in));
    EXPECT_EQ(b.total_pushed(), 200000u);
    ASSERT_EQ(b.samples().size(), 160000u);
    EXPECT_EQ(b.samples().front(), 40000.0f);
    EXPECT_EQ(b.samples().back(), 199999.0f);
    b.push(std::vector<float>{-1.0f, -2.0f});
    EXPECT_EQ(b.samples().size(), 160000u);
    // Two new samples push out the two oldest, moving the front from 40000 to 40002.
    EXPECT_EQ(b.samples()[0], 40002.0f);
    EXPECT_EQ(b.samples().back(), -2.0f);
}

// ---- steps ----------------------------------------------------------------------------------

struct DiarizerSteps : ::testing::Test {
    // A fatal failure here keeps the test body from running, so the tests can rely on both models
    // being present.
    void SetUp() override {
        ASSERT_TRUE(test::generated_file_ready(test::segmentation_energy_model()));
        ASSERT_TRUE(test::generated_file_ready(test::voices_embedding_model()));
    }
    // Lives as long as the test, so log lines from all its steps can be searched at the end.
    test::LogCapture logs{true};
};

TEST_F(DiarizerSteps, WarmsUpForThreeStepsThenRunsEveryHop) {
    auto d = load(test::segmentation_energy_model());
    ASSERT_TRUE(d);
    // Three hops make 1.5 s of audio. Until 2 s have arrived a call only stores samples: it is not
    // counted as a step and the model is not run.
    for (int i = 0; i < 3; ++i) {
        const auto out = d->process_step(noise(kHop, 0.1f));
        EXPECT_TRUE(out.events.empty() && out.embeddings.empty());
        EXPECT_EQ(d->step_count, 0u);
    }
    EXPECT_TRUE(d->quality_history.empty());
    EXPECT_EQ(d->segmentation.call_count(), 0u);

    d->process_step(noise(kHop, 0.1f));
    EXPECT_EQ(d->step_count, 1u);
    EXPECT_EQ(d->segmentation.call_count(), 1u);
    EXPECT_EQ(d->quality_history.size(), 1u);
    // Four hops of half a second have arrived, so the first counted step is stamped 2.0.
    EXPECT_DOUBLE_EQ(d->quality_history.back().first, 2.0);
    EXPECT_EQ(d->outgoing_frames.size(), 29u);
    EXPECT_EQ(d->stream.entries().size(), 1u);
}

TEST_F(DiarizerSteps, ANearSilentHopIsNotSegmentedButTeachesTheNoiseFloor) {
    auto d = load(test::segmentation_energy_model());
    ASSERT_TRUE(d);
    // 32000 samples are the full 2 s, so a single call gets past the warm-up and counts as one
    // step.
    d->process_step(std::vector<float>(32000, 0.0f));
    ASSERT_EQ(d->step_count, 1u);
    EXPECT_EQ(d->noise_floor_updates, 0u) << "digital silence is no noise floor";

    // A constant has an RMS equal to its value, so this hop is very quiet without being digital
    // silence. Being the first noise floor update, its level is taken over unchanged.
    d->process_step(std::vector<float>(kHop, 0.00099f));
    EXPECT_EQ(d->segmentation.call_count(), 0u);
    EXPECT_TRUE(d->overlap_history.empty());
    EXPECT_TRUE(d->outgoing_frames.empty());
    EXPECT_TRUE(d->stream.entries().empty());
    EXPECT_EQ(d->noise_floor_updates, 1u);
    EXPECT_FLOAT_EQ(d->noise_floor, 0.00099f);
}

TEST_F(DiarizerSteps, FramesAreStampedAcrossTheHopEndingAtTheStepTime) {
    auto d = load(test::segmentation_energy_model());
    ASSERT_TRUE(d);
    // 312000 samples at 16 kHz are 19.5 s, so the next hop covers 19.5 to 20.0.
    d->process_step(std::vector<float>(312000, 0.0f));
    d->outgoing_frames.clear();
    d->process_step(noise(kHop, 0.1f));
    ASSERT_DOUBLE_EQ(d->session_time(), 20.0);
    ASSERT_EQ(d->outgoing_frames.size(), 29u);
    for (std::size_t i = 0; i < 29; ++i) {
        // A stamp marks the middle of its frame: with 29 frames over 0.5 s, the first lies near
        // 19.5086 and the last near 19.9914, never on the edges of the hop.
        EXPECT_NEAR(d->outgoing_frames[i].time, 19.5 + (static_cast<double>(i) + 0.5) * 0.5 / 29, 1e-12);
        EXPECT_EQ(d->outgoing_frames[i].class_, 1);
    }
    // The silent first step was not segmented.
    ASSERT_EQ(d->overlap_history.size(), 1u);
    EXPECT_EQ(d->overlap_history.back(), (std::pair{20.0, 0.0f}));
}

TEST_F(DiarizerSteps, WithoutASessionStartEveryTimeIsZero) {
    auto d = load(test::segmentation_energy_model());
    ASSERT_TRUE(d);
    d->rolling_buffer.session_start.reset();
    // 2.5 s is beyond the warm-up, so the step does run and leaves a history entry, stamped 0.
    d->process_step(noise(40000, 0.1f));
    EXPECT_EQ(d->session_time(), 0.0);
    EXPECT_EQ(d->quality_history.back().first, 0.0);
}

struct ScriptedCase {
    const char* fixture;
    std::size_t frames;
    // Compared with each decoded frame, so the value has no effect in a case with 0 frames.
    std::uint8_t frame_class;
};

class ScriptedSegmentation : public DiarizerSteps, public ::testing::WithParamInterface<ScriptedCase> {};

TEST_P(ScriptedSegmentation, TheModelsFirstOutputIsReadFlat) {
    const auto& c = GetParam();
    const auto path = test::onnx_fixture(c.fixture);
    ASSERT_TRUE(test::generated_file_ready(path));
    auto d = load(path);
    ASSERT_TRUE(d);
    d->process_step(noise(32000, 0.1f));
    ASSERT_EQ(d->segmentation.call_count(), 1u);
    ASSERT_EQ(d->outgoing_frames.size(), c.frames);
    for (const auto& f : d->outgoing_frames) EXPECT_EQ(f.class_, c.frame_class);
    // No frame: no speech, so the embedding stream is not fed.
    EXPECT_EQ(d->stream.entries().size(), c.frames > 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Diarizer, ScriptedSegmentation,
                         ::testing::Values(ScriptedCase{"seg-3926.onnx", 0, 0}, ScriptedCase{"seg-3927.onnx", 1, 3},
                                           ScriptedCase{"seg-equal.onnx", 29, 6}, ScriptedCase{"seg-tied.onnx", 29, 4}),
                         [](const auto& info) {
                             std::string n = info.param.fixture;
                             // Cuts the 4 characters of "seg-" and the 5 of ".onnx": for
                             // "seg-3926.onnx", 13 long, that leaves substr(4, 4), "3926". The '-'
                             // and '.' must go because test names may not contain them.
                             n = n.substr(4, n.size() - 9);
                             return n == "3926" || n == "3927" ? "values_" + n : n;
                         });

TEST_F(DiarizerSteps, AFailedSegmentationEndsOnlyItsStep) {
    const auto path = test::onnx_fixture("seg-bad-input.onnx");
    ASSERT_TRUE(test::generated_file_ready(path));
    auto d = load(path);
    ASSERT_TRUE(d);
    for (std::uint64_t step = 1; step <= 2; ++step) {
        // The first call must bring the full 2 s to get past the warm-up; after that one hop is
        // enough for a step.
        const auto out = d->process_step(noise(step == 1 ? 32000 : kHop, 0.1f));
        EXPECT_TRUE(out.events.empty());
        EXPECT_EQ(d->step_count, step);
        EXPECT_EQ(d->segmentation.call_count(), step) << "every step tries again";
    }
    // The failed step is counted but leaves neither a quality nor an embedding window, so later
    // averages do not include it.
    EXPECT_TRUE(d->quality_history.empty());
    EXPECT_TRUE(d->stream.entries().empty());
    const auto failed = logs.lines_starting("[diarize] Segmentation failed: Inference: ");
    EXPECT_EQ(failed.size(), 2u);
}

TEST_F(DiarizerSteps, KeepsTheNewest4096StepQualities) {
    auto d = load(test::segmentation_energy_model());
    ASSERT_TRUE(d);
    d->process_step(std::vector<float>(32000, 0.0f));   // step 1 at 2.0 s
    const std::vector<float> silence(kHop, 0.0f);
    // Silent hops are not segmented yet still add a quality entry, so the history can be filled
    // without running the model. Together with step 1 this makes 4096 entries.
    for (int i = 0; i < 4095; ++i) d->process_step(silence);
    ASSERT_EQ(d->quality_history.size(), 4096u);
    EXPECT_DOUBLE_EQ(d->quality_history.front().first, 2.0);
    d->process_step(silence);   // the 4,097th entry drops the first
    ASSERT_EQ(d->quality_history.size(), 4096u);
    EXPECT_DOUBLE_EQ(d->quality_history.front().first, 2.5);
}

TEST_F(DiarizerSteps, ChangeDetectionRunsEveryFourthSpeechStep) {
    auto d = load(test::segmentation_energy_model());
    ASSERT_TRUE(d);
    for (int i = 0; i < 3; ++i) d->process_step(noise(kHop, 0.1f, 10 + i));
    std::vector<std::uint64_t> checked;
    for (int step = 1; step <= 13; ++step) {
        // Step 6 is silent: it neither runs the detector nor restarts the count.
        d->process_step(step == 6 ? std::vector<float>(kHop, 0.0f) : noise(kHop, 0.1f, 20 + step));
        checked.push_back(d->last_change_check_step);
    }
    // The gap is measured in steps, and silent step 6 counts towards it: checks fall on 4, 8 and
    // 12. Counting only the steps with speech would move the later two to 9 and 13.
    EXPECT_EQ(checked, (std::vector<std::uint64_t>{0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12}));
}

TEST_F(DiarizerSteps, SeedVoicesOnlyIntoAnEmptySpeakerList) {
    auto d = load(test::segmentation_energy_model());
    ASSERT_TRUE(d);
    std::vector<SpeakerCentroid> voices(60);
    for (std::size_t i = 0; i < voices.size(); ++i) voices[i].people_id = "p-" + std::to_string(i);
    d->seed_voices(voices);
    // The list holds at most 50 seeded voices and the first ones given are kept, so the last is
    // "p-49" and the ten after it are dropped.
    ASSERT_EQ(d->clustering.speakers.size(), 50u);
    EXPECT_EQ(d->clustering.speakers.back().people_id, "p-49");
    // The list is no longer empty, so this call must change nothing.
    d->seed_voices({SpeakerCentroid{}});
    EXPECT_EQ(d->clustering.speakers.size(), 50u);
}

// ---- emission -------------------------------------------------------------------------------

struct DiarizerEmission : DiarizerSteps {
    std::optional<StreamingDiarizer> d;
    // Must hold at least 64000 samples: the helpers slice it without a check, and both a 4 s
    // utterance and a window at offset 32000 reach that far.
    std::vector<float> voice;

    void SetUp() override {
        DiarizerSteps::SetUp();
        ASSERT_TRUE(test::generated_file_ready(test::voice_a_wav()));
        auto wav = test::read_wav_16k_mono(test::voice_a_wav());
        ASSERT_TRUE(wav);
        voice = std::move(*wav);
        d = load(test::segmentation_energy_model());
        ASSERT_TRUE(d);
    }
    // A stream entry at `time`: the window ends a second after its centre.
    void stream_entry(double time, std::size_t offset) {
        // The stream is moved on by one hop before each tick, as consecutive steps would do. A
        // tick that yields nothing fails here and not later as a missing window.
        d->stream.advance(kHop);
        ASSERT_TRUE(d->stream.tick(d->embedding_model, std::span(voice).subspan(offset, 32000), true, time + 1.0));
    }
    std::vector<float> utterance(double seconds) const {
        return {voice.begin(), voice.begin() + static_cast<std::ptrdiff_t>(seconds * 16000)};
    }
};

TEST_F(DiarizerEmission, AveragesTheStreamWindowsInsideTheUtterance) {
    // Around the range 10.0 to 14.0, windows 0.005 s outside still belong to it and one 0.02 s
    // outside does not. That leaves the entries at 9.995, 12.0 and 14.005.
    stream_entry(8.0, 0);
    stream_entry(9.995, 8000);
    stream_entry(12.0, 16000);
    stream_entry(14.005, 24000);
    stream_entry(14.02, 32000);
    // The same small margin applies here: 0.2 and 0.4 are averaged to 0.3. The entries outside
    // hold 1.0, so letting one in would raise the result visibly.
    d->overlap_history = {{9.98, 1.0f}, {9.995, 0.2f}, {14.0, 0.4f}, {14.02, 1.0f}};

    const auto out = d->emit_utterance(utterance(4.0), 10.0, 14.0);
    ASSERT_EQ(out.events.size(), 1u);
    const SpeakerEvent& e = out.events[0];
    EXPECT_EQ(e.start, 10.0);
    EXPECT_EQ(e.end, 14.0);
    EXPECT_FLOAT_EQ(e.overlap_ratio, 0.3f);
    EXPECT_FALSE(e.is_change);
    EXPECT_EQ(d->last_speaker, e.speaker);
    ASSERT_EQ(d->outgoing_fingerprints.size(), 1u);
    EXPECT_TRUE(d->outgoing_fingerprints[0]) << "the voice has a pitch";

    // The mean first, at the midpoint, then the three windows of the range.
    ASSERT_EQ(out.embeddings.size(), 4u);
    EXPECT_EQ(out.embeddings[0].time, 12.0);
    EXPECT_NEAR(out.embeddings[1].time, 9.995, 1e-9);
    EXPECT_NEAR(out.embeddings[3].time, 14.005, 1e-9);
    std::vector<std::vector<float>> windows;
    for (std::size_t i = 1; i < 4; ++i) windows.push_back(out.embeddings[i].embedding);
    // Exact equality works because the same function averages the same windows in the same order.
    EXPECT_EQ(out.embeddings[0].embedding, average_embeddings(windows));

    // The switch stays off until the end of the test. Without it only the mean is returned, and
    // the single windows are left out.
    test::ScopedSwitches off(&DiarizationSwitches::subutterance_embeddings, false);
    const auto alone = d->emit_utterance(utterance(4.0), 10.0, 14.0);
    EXPECT_EQ(alone.embeddings.size(), 1u);
}

TEST_F(DiarizerEmission, WithoutStreamWindowsTheUtteranceIsEmbeddedWhole) {
    d->step_count = 21;   // the speaker line is printed on every 20th step
    // No stream entry was added, so the whole utterance is embedded instead, giving one embedding
    // stamped with the midpoint (10 + 14) / 2 = 12.
    const auto out = d->emit_utterance(utterance(4.0), 10.0, 14.0);
    ASSERT_EQ(out.events.size(), 1u);
    ASSERT_EQ(out.embeddings.size(), 1u);
    EXPECT_EQ(out.embeddings[0].time, 12.0);
    EXPECT_EQ(out.embeddings[0].embedding.size(), 256u);
    EXPECT_TRUE(logs.contains("[diarize] Speaker 1 (conf: 0.50, utterance: 4.0s, windows: 1/fallback)"));

    // Too short to embed: no event, and nothing about the speaker changes.
    const auto none = d->emit_utterance(utterance(0.25), 20.0, 20.25);
    EXPECT_TRUE(none.events.empty() && none.embeddings.empty());
    // Still the one from the first utterance: a failed embedding adds no fingerprint, not even an
    // empty one.
    EXPECT_EQ(d->outgoing_fingerprints.size(), 1u);
    EXPECT_TRUE(logs.contains("[diarize] Embedding failed for 0.2s utterance: Audio too short (4000 samples)"));
}

TEST_F(DiarizerEmission, AnUtteranceWithoutPitchHasNoFingerprint) {
    // Four seconds of silence are long enough to embed but have no pitch. An empty entry is stored
    // all the same, so there is still one fingerprint for the one event.
    const auto out = d->emit_utterance(std::vector<float>(64000, 0.0f), 10.0, 14.0);
    ASSERT_EQ(out.events.size(), 1u);
    ASSERT_EQ(d->outgoing_fingerprints.size(), 1u);
    EXPECT_FALSE(d->outgoing_fingerprints[0]);
}

}  // namespace
}  // namespace qv::diarization
