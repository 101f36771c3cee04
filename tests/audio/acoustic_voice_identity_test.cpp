/*
 * Checks the voice-identity pass over a whole session: how many workers it uses, whether its
 * parallel and single-thread paths give equal values, and which progress counts it reports. A
 * session of n frames takes 400 + 160 * (n - 1) samples, so the expected counts can be worked out
 * by hand. Progress leaves the pass either through a callback in the options or, from the default
 * entry point, as log lines and heartbeats. Heartbeats reach a recorder only while with_progress
 * has it current on the calling thread.
 */
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "audio/acoustic_features.h"
#include "audio/acoustic_signals.h"
#include "audio/final_repass_progress.h"
#include "support/log_capture.h"
#include "support/phase_recorder.h"

namespace qv::audio {
namespace {

struct WorkerCase {
    std::uint64_t total;
    std::optional<unsigned> cpus;
    unsigned want;
};

// The expected values fit one cpu left free and a cap of 8: 4 cpus give 3, 2 give 1, and 10 or 64
// give 8. With 1999 frames one worker is expected even on 10 cpus, and an unknown cpu count is
// treated like a single one.
TEST(VoiceIdentityFrames, WorkerCount) {
    for (auto [total, cpus, want] : {WorkerCase{1999, 10u, 1}, WorkerCase{2000, 10u, 8}, WorkerCase{2000, 2u, 1},
                                     WorkerCase{2000, 1u, 1}, WorkerCase{2000, std::nullopt, 1},
                                     WorkerCase{360000, 4u, 3}, WorkerCase{360000, 64u, 8}}) {
        SCOPED_TRACE(::testing::Message() << total << " frames, " << cpus.value_or(0) << " cpus");
        EXPECT_EQ(voice_frames_worker_count(total, cpus), want);
    }
    EXPECT_EQ(frame_count(320239), 1999u);
    // The 2000th frame ends at sample 400 + 160 * 1999 = 320240, so one sample less leaves 1999
    // frames.
    EXPECT_EQ(frame_count(320240), 2000u);
}

// Compares with exact equality, not a tolerance, because splitting the work must not change any
// value. The ASSERT on the length leaves only this helper; the calling test goes on.
void expect_same_frames(const FrameSeries& a, const FrameSeries& b) {
    ASSERT_EQ(a.n_frames, b.n_frames);
    EXPECT_EQ(a.rms, b.rms);
    EXPECT_EQ(a.zcr, b.zcr);
    EXPECT_EQ(a.f0, b.f0);
    EXPECT_EQ(a.spectral_centroid, b.spectral_centroid);
    EXPECT_EQ(a.spectral_rolloff, b.spectral_rolloff);
    EXPECT_EQ(a.spectral_flatness, b.spectral_flatness);
    EXPECT_EQ(a.formant_f1, b.formant_f1);
    EXPECT_EQ(a.formant_f2, b.formant_f2);
    EXPECT_EQ(a.formant_f3, b.formant_f3);
    EXPECT_EQ(a.hnr_db, b.hnr_db);
}

TEST(VoiceIdentityFrames, ParallelPathEqualsSinglePath) {
    const auto x = test::mixed_session(400 + 160 * 9999);   // 10,000 frames
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    const auto parallel = AcousticFeatures::extract_voice_identity_frames_with_threads(
        x, {.available_parallelism = 10u, .progress = [&](auto done, auto total) { reports.emplace_back(done, total); }});
    const auto single = AcousticFeatures::extract_voice_identity_frames_with_threads(x, {.available_parallelism = 1u});
    ASSERT_EQ(parallel.n_frames, 10000u);
    expect_same_frames(parallel, single);
    std::size_t voiced = 0;
    // Counting the voiced frames shows that the signal has frames with and without a pitch, so the
    // comparison above covers both filled and empty optionals.
    for (const auto& f : single.f0) voiced += f.has_value();
    EXPECT_GT(voiced, 1000u);
    EXPECT_LT(voiced, 10000u);
    EXPECT_TRUE(single.mfcc.empty() && single.log_mel.empty() && single.naq.empty());

    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{10000}));
    EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{10000}, std::uint64_t{10000}));
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1].first, reports[i].first);

    // This prefix holds 300 frames that start at the same samples as the session's first 300, so
    // the values must match index by index.
    const auto [summary, full] = AcousticFeatures::extract_with_frames(std::span<const float>(x).first(400 + 160 * 299));
    // The session pass measures exactly what the window analysis measures on the same frames.
    for (std::size_t p = 0; p < full.n_frames; ++p) {
        ASSERT_EQ(full.f0[p], single.f0[p]) << p;
        ASSERT_EQ(full.formant_f2[p], single.formant_f2[p]) << p;
        ASSERT_EQ(full.spectral_flatness[p], single.spectral_flatness[p]) << p;
    }
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> single_path_reports(std::size_t n) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    AcousticFeatures::extract_voice_identity_frames_with_threads(
        std::vector<float>(n, 0.1f),
        {.available_parallelism = 1u, .progress = [&](auto done, auto total) { reports.emplace_back(done, total); }});
    return reports;
}

TEST(VoiceIdentityFrames, SinglePathReportsFirstFrameEveryFiveHundredAndEnd) {
    using R = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    EXPECT_EQ(single_path_reports(399), (R{{0, 0}}));
    // With one frame, the report for the first frame is also the one for the last, and a closing
    // report repeats the total. 399 samples make no frame and give only the opening 0/0.
    EXPECT_EQ(single_path_reports(400), (R{{0, 1}, {1, 1}, {1, 1}}));
    EXPECT_EQ(single_path_reports(400 + 160 * 1199),
              (R{{0, 1200}, {1, 1200}, {500, 1200}, {1000, 1200}, {1200, 1200}, {1200, 1200}}));
}

TEST(VoiceIdentityFrames, ProgressLinesAndHeartbeats) {
    qv::test::LogCapture log(true);
    auto progress = std::make_shared<qv::test::PhaseRecorder>();
    const auto s = final_repass_progress::with_progress(
        progress, [] { return AcousticFeatures::extract_voice_identity_frames(test::sine(200.0, 400)); });
    EXPECT_EQ(s.n_frames, 1u);
    EXPECT_EQ(log.lines_starting("[final-repass.voice-signal]"),
              (std::vector<std::string>{"[final-repass.voice-signal] progress final PCM voice frames 0/1",
                                        "[final-repass.voice-signal] progress final PCM voice frames 1/1",
                                        "[final-repass.voice-signal] progress final PCM voice frames 1/1"}));
    EXPECT_EQ(progress->heartbeat_sequence(), 3u);
    EXPECT_EQ(progress->phase(), "final_voice_signal 1/1");

    log.clear();
    EXPECT_EQ(AcousticFeatures::extract_voice_identity_frames(test::sine(200.0, 399)).n_frames, 0u);
    EXPECT_EQ(log.lines_starting("[final-repass.voice-signal]"),
              std::vector<std::string>{"[final-repass.voice-signal] progress final PCM voice frames 0/0"});
    EXPECT_EQ(progress->heartbeat_sequence(), 3u);   // no record on this thread any more
}

TEST(VoiceIdentityFrames, ReporterLogsOnlyAtItsCounts) {
    qv::test::LogCapture log(true);
    // Of these, 0, 1, the multiples of 2000 and the total are logged. 5000 is a multiple of 500
    // but not of 2000, so the log is sparser than the callback reports of the single path.
    for (std::uint64_t done : {0u, 1u, 2u, 1999u, 2000u, 4000u, 4100u, 5000u, 5123u}) {
        report_voice_frames_progress(done, 5123);
    }
    const std::string p = "[final-repass.voice-signal] progress final PCM voice frames ";
    EXPECT_EQ(log.lines_starting("[final-repass.voice-signal]"),
              (std::vector<std::string>{p + "0/5123", p + "1/5123", p + "2000/5123", p + "4000/5123", p + "5123/5123"}));
}

TEST(RepassHeartbeatSlot, CurrentRecordIsPerThreadAndRestored) {
    auto outer = std::make_shared<qv::test::PhaseRecorder>();
    auto inner = std::make_shared<qv::test::PhaseRecorder>();
    EXPECT_EQ(outer->phase(), "spawned");
    final_repass_progress::heartbeat_current("dropped");   // no record: nothing happens
    final_repass_progress::with_progress(outer, [&] {
        final_repass_progress::heartbeat_current("a");
        // The inner call ends by throwing, so this checks both that the exception reaches the
        // caller and that the outer record is put back during unwinding.
        EXPECT_THROW(final_repass_progress::with_progress(inner,
                                                          [] {
                                                              final_repass_progress::heartbeat_current("b");
                                                              throw std::runtime_error("stage failed");
                                                          }),
                     std::runtime_error);
        final_repass_progress::heartbeat_current("c");   // back on the outer record
        // Joined inside the lambda, so the other thread beats while outer is still current here,
        // and yet that beat must not reach outer.
        std::jthread([] { final_repass_progress::heartbeat_current("other thread"); }).join();
    });
    final_repass_progress::heartbeat_current("after");
    EXPECT_EQ(outer->phase(), "c");
    // Only "a" and "c" count; the beats before, after and on the other thread leave no trace.
    EXPECT_EQ(outer->heartbeat_sequence(), 2u);
    EXPECT_EQ(inner->phase(), "b");
    EXPECT_EQ(inner->heartbeat_sequence(), 1u);
}

}  // namespace
}  // namespace qv::audio
