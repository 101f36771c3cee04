#include "audio/vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace qv::audio {
namespace {

std::vector<float> speech_samples() {
    auto wav = test::read_wav_pcm16(test::speech_wav());
    if (wav.empty()) ADD_FAILURE() << "no speech at " << test::speech_wav() << " (the test set-up makes it: make test-data)";
    return wav;
}

// A stretch from the middle of the spoken sentence, where every window is voiced.
std::vector<float> speech_slice(std::size_t begin, std::size_t count) {
    auto s = speech_samples();
    if (s.size() < begin + count) return {};
    return {s.begin() + static_cast<std::ptrdiff_t>(begin), s.begin() + static_cast<std::ptrdiff_t>(begin + count)};
}

Vad load_silero(const VadThresholds& thresholds = {}) {
    auto vad = Vad::create(test::silero_vad_path(), thresholds);
    EXPECT_TRUE(vad.is_silero()) << "model at " << test::silero_vad_path();
    return vad;
}

SileroVad::State zero_state() { return SileroVad::State{}; }

// Parses "max_prob=0.123" and friends from a probe line.
std::string probe_field(const std::string& line, const std::string& key) {
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return {};
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

TEST(VadSilero, LoadsTheModelAndReportsDefaults) {
    test::LogCapture log(true);
    auto vad = load_silero();
    EXPECT_FLOAT_EQ(vad.threshold_sys(), 0.002f);
    EXPECT_FLOAT_EQ(vad.threshold_mic(), 0.5f);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[vad] Loading Silero VAD from: " + test::silero_vad_path().string(),
                               "[vad] Silero VAD model loaded successfully",
                               "[vad] Silero thresholds: sys=0.00 mic=0.50",
                               "[vad] Using Silero VAD (neural)",
                           }));
    EXPECT_EQ(vad.silero()->state(), zero_state());
    EXPECT_EQ(vad.silero()->sample_rate(), 16000);
}

// How the variables' texts read is the start-up reader's table.
TEST(VadSilero, ThresholdsAreTheGivenOnes) {
    struct Case {
        VadThresholds thresholds;
        const char* line;
    };
    const Case cases[] = {
        {{.sys = 0.3f, .mic = 0.25f}, "[vad] Silero thresholds: sys=0.30 mic=0.25"},
        {{.sys = 0.75f, .mic = 0.1f}, "[vad] Silero thresholds: sys=0.75 mic=0.10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        test::LogCapture log(true);
        auto vad = load_silero(c.thresholds);
        EXPECT_FLOAT_EQ(vad.threshold_sys(), c.thresholds.sys);
        EXPECT_FLOAT_EQ(vad.threshold_mic(), c.thresholds.mic);
        EXPECT_TRUE(log.contains(c.line));
    }
}

// At Silero's customary 0.5. (The default system threshold, 0.002, sits below what the model
// gives digital silence, about 0.01 to 0.04, so by default nearly all system audio passes.)
TEST(VadSilero, SpeechScoresAboveTheThresholdAndSilenceBelow) {
    auto vad = load_silero({.sys = 0.5f});
    const auto speech = speech_samples();
    ASSERT_FALSE(speech.empty());
    const std::vector<float> silence(16000, 0.0f);

    test::LogCapture log(true);
    EXPECT_FALSE(vad.is_speech_sys(silence));
    ASSERT_EQ(log.lines_starting("[vad-probe]").size(), 1u);
    EXPECT_LT(std::stof(probe_field(log.lines_starting("[vad-probe]")[0], "max_prob")), vad.threshold_sys());
    EXPECT_LT(vad.probability_stateless(silence), vad.threshold_sys());

    vad.reset();
    EXPECT_TRUE(vad.is_speech_sys(speech));
    float best = 0.0f;
    for (std::size_t at = 0; at + Vad::kWindow <= speech.size(); at += Vad::kWindow)
        best = std::max(best, vad.probability_stateless(std::span(speech).subspan(at, Vad::kWindow)));
    EXPECT_GT(best, 0.5f) << "the spoken sentence should look like speech somewhere";
}

TEST(VadSilero, StateCarriesAcrossCallsUntilReset) {
    auto vad = load_silero({.sys = 2.0f});   // never reached: every window runs
    const auto voiced = speech_slice(16000, 4096);
    ASSERT_FALSE(voiced.empty());
    const std::span first(voiced.data(), Vad::kWindow);

    const float fresh = vad.probability_stateless(first);
    EXPECT_FALSE(vad.is_speech_sys(voiced));
    const auto carried = vad.silero()->state();
    EXPECT_NE(carried, zero_state());
    EXPECT_NE(vad.probability_stateless(first), fresh) << "the state of the last call must shape the next";
    EXPECT_EQ(vad.silero()->state(), carried);

    test::LogCapture log(true);
    vad.reset();
    EXPECT_EQ(vad.silero()->state(), zero_state());
    EXPECT_EQ(vad.probability_stateless(first), fresh);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vad] Reset VAD state for new session"});
}

TEST(VadSilero, StatelessCallLeavesTheNextDecisionUnchanged) {
    auto vad = load_silero();
    const auto a = speech_slice(8000, 3000), b = speech_slice(30000, 2000);
    ASSERT_FALSE(a.empty());

    test::LogCapture log(true);
    vad.is_speech_sys(a);
    const auto without = vad.silero()->state();
    vad.reset();
    vad.probability_stateless(b);
    vad.is_speech_sys(a);
    EXPECT_EQ(vad.silero()->state(), without);
}

// is_speech_sys and probability_stateless against the same windows run one by one.
TEST(VadSilero, FullWindowsThenOneZeroPaddedWindow) {
    auto reference = SileroVad::load(test::silero_vad_path());
    ASSERT_TRUE(reference) << reference.error().message();
    const auto audio = speech_slice(20000, 2000);
    ASSERT_FALSE(audio.empty());
    auto padded = [&](std::size_t from, std::size_t to) {
        std::vector<float> w(Vad::kWindow, 0.0f);
        std::copy(audio.begin() + static_cast<std::ptrdiff_t>(from), audio.begin() + static_cast<std::ptrdiff_t>(to),
                  w.begin());
        return w;
    };
    struct Case {
        std::size_t length;
        std::vector<std::pair<std::size_t, std::size_t>> windows;   // sample ranges, zero-padded
        std::pair<std::size_t, std::size_t> stateless;
    };
    const Case cases[] = {
        {0, {}, {0, 0}},
        {300, {{0, 300}}, {0, 300}},
        {512, {{0, 512}}, {0, 512}},
        {1000, {{0, 512}, {512, 1000}}, {488, 1000}},
        {1536, {{0, 512}, {512, 1024}, {1024, 1536}}, {1024, 1536}},
    };
    auto vad = load_silero({.sys = 2.0f});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::span input(audio.data(), c.length);
        vad.reset();
        reference->set_state(zero_state());
        for (auto [from, to] : c.windows) ASSERT_TRUE(reference->infer(padded(from, to)));
        EXPECT_FALSE(vad.is_speech_sys(input));
        EXPECT_EQ(vad.silero()->state(), reference->state());

        const auto before = vad.silero()->state();
        auto want = reference->infer(padded(c.stateless.first, c.stateless.second));
        ASSERT_TRUE(want);
        EXPECT_EQ(vad.probability_stateless(input), *want);
        EXPECT_EQ(vad.silero()->state(), before);
    }
}

TEST(VadSilero, StopsAtTheFirstWindowThatReachesTheThreshold) {
    auto reference = SileroVad::load(test::silero_vad_path());
    ASSERT_TRUE(reference);
    const auto audio = speech_slice(20000, 2048);
    ASSERT_TRUE(reference->infer(std::span(audio).first(Vad::kWindow)));

    auto vad = load_silero({.sys = 0.0f});
    test::LogCapture log(true);
    EXPECT_TRUE(vad.is_speech_sys(audio));
    EXPECT_EQ(vad.silero()->state(), reference->state()) << "later windows must not run";
    EXPECT_TRUE(log.lines_starting("[vad-probe]").empty());
}

TEST(VadSilero, ProbabilityEqualToTheThresholdIsSpeech) {
    const auto window = speech_slice(4000, Vad::kWindow);
    const float p = load_silero().probability_stateless(window);
    ASSERT_GT(p, 0.0f);
    struct Case {
        float threshold;
        bool speech;
    };
    for (auto c : {Case{p, true}, Case{std::nextafter(p, 1.0f), false}}) {
        SCOPED_TRACE(fmt::format("{}", c.threshold));
        auto vad = load_silero({.sys = c.threshold});
        ASSERT_EQ(vad.threshold_sys(), c.threshold);
        EXPECT_EQ(vad.is_speech_sys(window), c.speech);
    }
}

TEST(VadSilero, ProbeLinesForTheFirstTwentyCallsThenEveryTenth) {
    auto vad = load_silero();
    test::LogCapture log(true);
    constexpr int kCalls = 60;
    for (int i = 0; i < kCalls; ++i) EXPECT_FALSE(vad.is_speech_sys({}));

    const auto lines = log.lines_starting("[vad-probe]");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(lines[0].find(" src=")),
              " src=sys max_prob=0.000 threshold=0.00 rms=0.0000 len=0 is_speech=false");
    std::set<std::uint64_t> logged;
    for (const auto& l : lines) logged.insert(std::stoull(l.substr(l.find('#') + 1)));
    // The counter is process-wide, so other calls may have come first: some start s must explain
    // exactly the calls s+1 .. s+kCalls that were logged.
    bool explained = false;
    for (std::uint64_t s = 0; s <= *logged.rbegin() && !explained; ++s) {
        std::set<std::uint64_t> want;
        for (std::uint64_t c = s + 1; c <= s + kCalls; ++c)
            if (c <= 20 || c % 10 == 0) want.insert(c);
        explained = want == logged;
    }
    EXPECT_TRUE(explained) << fmt::format("logged calls: {}", fmt::join(logged, ","));
}

TEST(VadSilero, FailedInferenceAnswersSpeechAndKeepsTheState) {
    auto vad = Vad::create(test::onnx_fixture("vad-bad-state.onnx"));
    ASSERT_TRUE(vad.is_silero()) << "the broken graph still loads";
    const std::vector<float> quiet(1000, 0.0f);
    const std::string error = "VAD reshape state: 128 values do not make the shape [2, 1, 128]";

    test::LogCapture log(true);
    EXPECT_TRUE(vad.is_speech_sys(quiet));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vad] Inference error (falling back to true): " + error});
    log.clear();
    EXPECT_TRUE(vad.is_speech_sys(std::span(quiet).first(300))) << "the padded window fails quietly";
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(vad.probability_stateless(quiet), 0.0f);
    EXPECT_EQ(vad.silero()->state(), zero_state());

    auto direct = SileroVad::load(test::onnx_fixture("vad-bad-state.onnx"));
    ASSERT_TRUE(direct);
    auto r = direct->infer(std::span(quiet).first(Vad::kWindow));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
}

TEST(VadFallback, AModelThatCannotLoadGivesTheRmsRule) {
    test::TempDir dir("vad");
    {
        std::ofstream(dir / "silero_vad.onnx") << "not a model";
    }
    for (auto path : {dir / "silero_vad.onnx", dir / "missing.onnx"}) {
        SCOPED_TRACE(path.string());
        test::LogCapture log(true);
        auto vad = Vad::create(path, {.sys = 0.9f, .mic = 0.9f});
        EXPECT_FALSE(vad.is_silero());
        EXPECT_EQ(vad.threshold_sys(), 0.005f);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "[vad] Loading Silero VAD from: " + path.string());
        EXPECT_TRUE(lines[1].starts_with("[vad] Silero load failed (VAD load model: ")) << lines[1];
        EXPECT_TRUE(lines[1].ends_with("); using RMS fallback")) << lines[1];
    }
}

TEST(VadFallback, RmsRuleDecidesOnLoudness) {
    test::LogCapture quiet(true);
    auto vad = Vad::create("/nonexistent/silero_vad.onnx");
    ASSERT_FALSE(vad.is_silero());
    struct Case {
        const char* name;
        std::vector<float> samples;
        bool speech;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"just_above", std::vector<float>(800, 0.0051f), true},
        {"just_below", std::vector<float>(800, 0.0049f), false},
        {"loud_alternating", {0.5f, -0.5f, 0.5f, -0.5f}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vad.is_speech_sys(c.samples), c.speech);
        EXPECT_EQ(vad.probability_stateless(c.samples), c.speech ? 1.0f : 0.0f);
    }
    quiet.clear();
    vad.reset();
    EXPECT_EQ(quiet.lines(), std::vector<std::string>{"[vad] Reset VAD state for new session"});
}

}  // namespace
}  // namespace qv::audio
