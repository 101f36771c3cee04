// The engine over the real whisper.cpp: the generated tiny model (random weights, so only the
// plumbing can be checked) and, where one is installed, a real model on spoken audio.
#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/gpu_devices.h"
#include "core/text.h"
#include "core/unicode.h"
#include "support/log_capture.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"
#include "support/two_processors.h"
#include "support/test_paths.h"
#include "support/wav.h"
#include "transcription/engine.h"
#include "transcription/model_manager.h"

namespace qv::transcription {
namespace {

namespace fs = std::filesystem;

void expect_engine_invariants(const std::vector<Segment>& segs, double offset) {
    std::uint32_t expected_seq = 1;
    for (const auto& s : segs) {
        EXPECT_EQ(s.sequence_number, expected_seq++);
        EXPECT_FALSE(s.text.empty());
        EXPECT_TRUE(keep_segment_text(s.text)) << s.text;
        EXPECT_TRUE(std::isfinite(s.start_time_seconds) && std::isfinite(s.end_time_seconds));
        EXPECT_EQ(s.confidence, 0.9);
        for (const auto& t : s.tokens) {
            std::string_view trimmed = trim(t.text);
            EXPECT_FALSE(trimmed.empty());
            EXPECT_FALSE(trimmed.starts_with("[") || trimmed.starts_with("<|")) << t.text;
            EXPECT_TRUE(is_valid_utf8(t.text));
            EXPECT_GE(t.prob, 0.0f);
            EXPECT_LE(t.prob, 1.0f);
            EXPECT_GE(t.start, offset - 30.0);   // random weights give odd but bounded times
        }
    }
}

class TinyWhisper : public ::testing::Test {
protected:
    test::TwoProcessors two_;
    void SetUp() override {
        if (!fs::exists(test::tiny_whisper_model()))
            GTEST_SKIP() << "no " << test::tiny_whisper_model() << "; run scripts/make-test-data.sh";
        speech_ = test::read_wav_pcm16(test::speech_wav());
        ASSERT_FALSE(speech_.empty()) << "no speech in " << test::speech_wav();
    }
    std::vector<float> speech_;
};

// Asked for the GPU on a machine whose drivers offer ggml none (a software device is not
// offered), the engine says that it decodes on the CPU, not what was asked.
TEST_F(TinyWhisper, AGpuAskedOfAMachineWithoutOneIsLoggedAsTheCpu) {
    if (!gpu_devices().empty()) GTEST_SKIP() << "this machine has a GPU: " << describe_gpu_device(gpu_devices()[0]);
    test::ScopedSwitches gpu(TranscriptionSwitches{});
    test::LogCapture logs(true);
    auto engine = TranscriptionEngine::load(test::tiny_whisper_model().string());
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_TRUE(logs.contains(
        "[whisper] context use_gpu=false (no GPU device: ggml's Vulkan back end found none; decoding on the CPU)"));
}

TEST_F(TinyWhisper, LoadsAndDecodesThroughTheEngine) {
    test::ScopedSwitches gpu(TranscriptionSwitches{.whisper_use_gpu = false});
    test::LogCapture logs(true);
    auto engine = TranscriptionEngine::load(test::tiny_whisper_model().string());
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_TRUE(logs.contains(
        "[whisper] context use_gpu=false (tier decision; override via QEL_WHISPER_USE_GPU for measurement only)"));
    EXPECT_TRUE(logs.contains("Loading whisper model from: " + test::tiny_whisper_model().string()));
    EXPECT_TRUE(logs.contains("Whisper model loaded successfully (state pre-allocated)"));

    // Each window tells, as it is done, the words it heard: every word the decode keeps is among
    // them, in order, at its time on the session's timeline.
    std::vector<DecodeWindow::Heard> heard;
    engine->set_window_observer([&](const DecodeWindow& w) { heard.insert(heard.end(), w.heard.begin(), w.heard.end()); });
    auto segs = engine->transcribe_with_prompt(speech_, "Budget meeting", 30.0);
    ASSERT_TRUE(segs) << segs.error().message();
    expect_engine_invariants(*segs, 30.0);
    EXPECT_EQ(engine->call_count(), 1u);
    EXPECT_FALSE(heard.empty());
    std::size_t at = 0;
    for (const auto& s : *segs)
        for (const auto& t : s.tokens) {
            if (!has_alphanumeric(t.text)) continue;
            while (at < heard.size() && !(heard[at].text == t.text && heard[at].start_s == t.start && heard[at].end_s == t.end))
                ++at;
            EXPECT_LT(at, heard.size()) << t.text << " at " << t.start;
        }

    // The state is reused: a second decode on the same engine works and numbers on.
    auto again = engine->transcribe_with_prompt(std::span(speech_).first(16000), std::nullopt, 0.0);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(engine->call_count(), 2u);
}

TEST_F(TinyWhisper, ReadsSegmentsAndTokenDataFromWhisper) {
    auto ctx = load_whisper_context(test::tiny_whisper_model().string(), ContextOptions{.use_gpu = false});
    ASSERT_TRUE(ctx) << ctx.error().message();
    DecodeParams params = decode_params_for(DecodeSwitches{}, std::nullopt, 2);
    ASSERT_TRUE((*ctx)->full(speech_, params));
    ASSERT_GT((*ctx)->n_segments(), 0);
    int tokens = 0;
    for (int i = 0; i < (*ctx)->n_segments(); ++i) {
        ASSERT_TRUE((*ctx)->segment_text(i));
        EXPECT_LE((*ctx)->segment_t0(i), (*ctx)->segment_t1(i));
        for (int j = 0; j < (*ctx)->n_tokens(i); ++j, ++tokens) {
            ASSERT_TRUE((*ctx)->token_text(i, j));
            TokenData d = (*ctx)->token_data(i, j);
            EXPECT_GE(d.p, 0.0f);
            EXPECT_LE(d.p, 1.0f);
            EXPECT_LE(d.plog, 0.0f);
        }
    }
    EXPECT_GT(tokens, 0);
}

// A stop already asked when whisper.cpp starts ends the decode before its first encoder pass
// (whisper.cpp itself would ask only after it) and is reported as a stop, not as a decode
// that found nothing; the state decodes again afterwards.
TEST_F(TinyWhisper, AStopAskedBeforeTheFirstEncoderPassEndsTheDecodeThere) {
    auto ctx = load_whisper_context(test::tiny_whisper_model().string(), ContextOptions{.use_gpu = false});
    ASSERT_TRUE(ctx) << ctx.error().message();
    test::LogCapture logs(true);
    int asked = 0;
    DecodeParams params = decode_params_for(DecodeSwitches{}, std::nullopt, 2);
    params.should_abort = [&] { return ++asked > 0; };
    auto stopped = (*ctx)->full(speech_, params);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "aborted");
    EXPECT_EQ(asked, 1) << "asked once, before the first pass";
    EXPECT_TRUE(logs.lines_starting("[whisper.cpp] whisper_full_with_state: failed to encode").empty());

    params.should_abort = [] { return false; };
    ASSERT_TRUE((*ctx)->full(speech_, params));
    EXPECT_GT((*ctx)->n_segments(), 0);
}

// The decode runs on a thread of its own, but the caller's progress and stop test are its
// own thread's business (the final re-pass's heartbeat slot is per thread): both are called on
// the thread that asked for the decode, and a stop asked during the decode ends it.
TEST_F(TinyWhisper, ADecodeHandsItsProgressAndStopTestToTheCallingThread) {
    auto ctx = load_whisper_context(test::tiny_whisper_model().string(), ContextOptions{.use_gpu = false});
    ASSERT_TRUE(ctx) << ctx.error().message();
    std::vector<float> long_audio;
    while (long_audio.size() < 31 * 16000) long_audio.insert(long_audio.end(), speech_.begin(), speech_.end());
    const auto caller = std::this_thread::get_id();
    std::vector<int> progress;
    std::atomic<int> elsewhere{0};
    DecodeParams params = decode_params_for(DecodeSwitches{}, std::nullopt, 2);
    params.on_progress = [&](int percent) {
        if (std::this_thread::get_id() != caller) ++elsewhere;
        progress.push_back(percent);
    };
    // Stopped once the first report came: the rest of the recording is not decoded.
    params.should_abort = [&] {
        if (std::this_thread::get_id() != caller) ++elsewhere;
        return !progress.empty();
    };
    auto stopped = (*ctx)->full(long_audio, params);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "aborted");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_LT(progress.back(), 100);
}

// Each window of a decode is reported once done, on the calling thread, with the decodes of its
// text and those of them that looped: random weights read badly, so every window goes through the
// temperature steps. Without
// the steps no window draws on chance, and a state that decoded other audio before decodes the
// same samples to the same result as a fresh one: what lets the re-pass take a decode it made
// before instead of making it again.
TEST_F(TinyWhisper, EveryWindowIsReportedWithItsTemperatureSteps) {
    auto ctx = load_whisper_context(test::tiny_whisper_model().string(), ContextOptions{.use_gpu = false});
    ASSERT_TRUE(ctx) << ctx.error().message();
    std::vector<float> long_audio;
    while (long_audio.size() < 45 * 16000) long_audio.insert(long_audio.end(), speech_.begin(), speech_.end());
    const auto caller = std::this_thread::get_id();
    for (const float temperature_inc : {0.2f, 0.0f}) {
        SCOPED_TRACE(temperature_inc);
        std::vector<DecodeWindow> windows;
        DecodeParams params = decode_params_for(DecodeSwitches{}, std::nullopt, 2);
        params.temperature_inc = temperature_inc;
        params.on_window = [&](const DecodeWindow& w) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            windows.push_back(w);
        };
        ASSERT_TRUE((*ctx)->full(long_audio, params));
        ASSERT_GE(windows.size(), 2u) << "45 s take two windows at least";
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const auto& w = windows[i];
            EXPECT_EQ(w.index, static_cast<int>(i));
            if (i > 0) {
                EXPECT_GT(w.from_s, windows[i - 1].from_s);
            }
            EXPECT_EQ(w.attempts, temperature_inc > 0.0f ? 6 : 1) << "window " << i;
            EXPECT_GE(w.tokens, w.attempts);
            // Random weights never end their text by themselves: each attempt runs to the step
            // limit, but in the last window, where a timestamp past the audio's end stops it.
            EXPECT_EQ(w.looped, i + 1 < windows.size() ? w.attempts : 0) << "window " << i;
            EXPECT_GT(w.encode_ms, 0.0);
            EXPECT_GE(w.wall_ms, w.encode_ms);
        }
    }

    auto text_of = [](DecodeContext& c) {
        std::string out;
        for (int i = 0; i < c.n_segments(); ++i) {
            out += fmt::format("{} {} {}|", c.segment_t0(i), c.segment_t1(i), c.segment_text(i).value_or("?"));
            for (int j = 0; j < c.n_tokens(i); ++j) {
                const auto d = c.token_data(i, j);
                out += fmt::format("{}:{}:{}:{};", c.token_text(i, j).value_or("?"), d.p, d.t0, d.t1);
            }
        }
        return out;
    };
    DecodeParams greedy = decode_params_for(DecodeSwitches{}, std::nullopt, 2);
    greedy.temperature_inc = 0.0f;
    auto fresh = load_whisper_context(test::tiny_whisper_model().string(), ContextOptions{.use_gpu = false});
    ASSERT_TRUE(fresh) << fresh.error().message();
    ASSERT_TRUE((*fresh)->full(speech_, greedy));
    ASSERT_TRUE((*ctx)->full(speech_, greedy));
    EXPECT_EQ(text_of(**ctx), text_of(**fresh));
}

// A context fitted to short audio reaches whisper.cpp's encoder: the same samples read through
// it decode to other tokens than through the whole window, and stay inside the audio.
TEST_F(TinyWhisper, AFittedEncoderContextIsTheOneTheEncoderReads) {
    auto ctx = load_whisper_context(test::tiny_whisper_model().string(), ContextOptions{.use_gpu = false});
    ASSERT_TRUE(ctx) << ctx.error().message();
    const std::span<const float> slice(speech_.data(), std::min<std::size_t>(speech_.size(), 8 * 16000));
    auto decoded = [&](int audio_ctx) {
        DecodeParams params = decode_params_for(DecodeSwitches{}, std::nullopt, 2);
        params.temperature_inc = 0.0f;   // no draw: the same input decodes the same
        params.audio_ctx = audio_ctx;
        EXPECT_TRUE((*ctx)->full(slice, params));
        std::string out;
        for (int i = 0; i < (*ctx)->n_segments(); ++i)
            for (int j = 0; j < (*ctx)->n_tokens(i); ++j) {
                const auto d = (*ctx)->token_data(i, j);
                out += fmt::format("{}:{}:{};", (*ctx)->token_text(i, j).value_or("?"), d.p, d.t0);
            }
        return out;
    };
    const std::string whole = decoded(0), fitted = decoded(fitted_audio_ctx(slice.size()));
    EXPECT_FALSE(fitted.empty());
    EXPECT_NE(fitted, whole);
    EXPECT_EQ(decoded(fitted_audio_ctx(slice.size())), fitted);
}

// A decode that is to wait its turn waits before its encoder pass, on its own thread, telling its
// caller every second that it is there; it goes on once let (the wait is no part of the window's
// time), and a stop ends the wait.
TEST_F(TinyWhisper, ADecodeHeldWaitsItsTurnAndAStopEndsTheWait) {
    auto ctx = load_whisper_context(test::tiny_whisper_model().string(), ContextOptions{.use_gpu = false});
    ASSERT_TRUE(ctx) << ctx.error().message();
    const auto caller = std::this_thread::get_id();
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped while held" : "let go");
        std::atomic<bool> hold{true};
        std::atomic<int> asked_elsewhere{0}, asked_here{0};
        std::vector<int> progress;
        DecodeParams params = decode_params_for(DecodeSwitches{}, std::nullopt, 2);
        params.should_hold = [&] {
            ++(std::this_thread::get_id() == caller ? asked_here : asked_elsewhere);
            return hold.load();
        };
        // Let go (or stopped) once the caller heard twice more that the decode still waits.
        params.on_progress = [&](int percent) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            progress.push_back(percent);
            if (progress.size() == 3 && !stopped) hold = false;
        };
        params.should_abort = [&] { return stopped && progress.size() >= 3; };
        std::vector<DecodeWindow> windows;
        params.on_window = [&](const DecodeWindow& w) { windows.push_back(w); };
        auto r = (*ctx)->full(speech_, params);
        EXPECT_EQ(r.has_value(), !stopped);
        if (stopped) {
            EXPECT_EQ(r.error().message(), "aborted");
            EXPECT_EQ((*ctx)->n_segments(), 0);
        } else {
            EXPECT_GT((*ctx)->n_segments(), 0);
            // About two seconds waited, told apart from the window's own time.
            ASSERT_FALSE(windows.empty());
            EXPECT_GE(windows[0].held_ms, 1500.0);
        }
        ASSERT_GE(progress.size(), 3u);
        EXPECT_EQ(progress[1], progress[0]);
        EXPECT_EQ(progress[2], progress[0]);
        EXPECT_GT(asked_elsewhere.load(), 0);
        EXPECT_EQ(asked_here.load(), 0);
    }
}

// The program's exit during an encoder pass, which whisper.cpp cannot end (the hook holds the
// pass for good, as tens of seconds of a large model's pass would hold it): the decode returns
// "aborted" at once, every later decode refuses to start, and the process then ends with the
// pass still running. Run in a child process, as the close is for good.
TEST_F(TinyWhisper, AtTheExitADecodeInsideAnEncoderPassReturnsWithoutIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto exit_during_a_pass = [this] {
        auto fail = [](const std::string& why) {
            std::fprintf(stderr, "%s\n", why.c_str());
            std::_Exit(1);
        };
        auto ctx = load_whisper_context(test::tiny_whisper_model().string(), ContextOptions{.use_gpu = false});
        if (!ctx) fail(ctx.error().message());
        std::promise<void> in_pass;
        std::atomic<int> passes{0};
        std::promise<void> never;
        auto held = never.get_future().share();
        set_encoder_pass_hook([&] {
            if (passes.fetch_add(1) == 0) in_pass.set_value();
            held.wait();
        });
        std::promise<Status> result;
        std::thread caller([&] {
            DecodeParams params = decode_params_for(DecodeSwitches{}, std::nullopt, 2);
            params.should_abort = [] { return false; };
            result.set_value((*ctx)->full(speech_, params));
        });
        in_pass.get_future().wait();
        close_decode_passes();
        auto returned = result.get_future();
        // A guard against a hang, not a measure: the return needs no more than a wake-up.
        if (returned.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            fail("the decode waited for its pass");
        caller.join();
        const Status st = returned.get();
        if (st) fail("the decode reported success");
        if (st.error().message() != "aborted") fail("the decode failed with: " + st.error().message());
        if (abandoned_decode_passes() != 1) fail(fmt::format("{} passes left", abandoned_decode_passes()));
        if ((*ctx)->n_segments() != 0) fail("the abandoned state was read");
        // The pass's threads give the processors up to the rest of the exit.
        int pass_threads = 0;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (!std::getline(comm, name) || !name.starts_with("whisper-pass")) continue;
            ++pass_threads;
            if (::sched_getscheduler(std::stoi(task.path().filename().string())) != SCHED_IDLE)
                fail(name + " still runs at its own priority");
        }
        if (pass_threads == 0) fail("no thread of the pass found");
        auto other = load_whisper_context(test::tiny_whisper_model().string(), ContextOptions{.use_gpu = false});
        if (!other) fail(other.error().message());
        DecodeParams params = decode_params_for(DecodeSwitches{}, std::nullopt, 2);
        const Status later = (*other)->full(speech_, params);
        if (later || later.error().message() != "aborted") fail("a decode started after the close");
        if (passes.load() != 1) fail("a pass ran after the close");
        exit_leaving_decode_passes(0);
    };
    EXPECT_EXIT(exit_during_a_pass(), ::testing::ExitedWithCode(0), "");
}

// Engines on one model file hold its weights once, each with its own decoding state: the live
// engine and the final re-pass's engine together cost one model. They decode at the same time
// as each would alone; the weights go with the last of them, and a replaced file loads anew.
TEST_F(TinyWhisper, EnginesOnOneFileShareItsWeights) {
    test::ScopedSwitches gpu(TranscriptionSwitches{.whisper_use_gpu = false});
    test::TempDir dir;
    const fs::path file = dir / "model.bin";
    fs::copy_file(test::tiny_whisper_model(), file);
    const auto size = fs::file_size(file);
    const auto before = loaded_cpu_model_bytes();
    // A state's first decode: later ones sample their fallbacks from where its generator stopped.
    auto first_decode = [&] {
        auto engine = TranscriptionEngine::load(file.string());
        EXPECT_TRUE(engine) << engine.error().message();
        auto segs = engine->transcribe_with_prompt(speech_, std::nullopt, 0.0);
        EXPECT_TRUE(segs) << segs.error().message();
        return segs ? *segs : std::vector<Segment>{};
    };
    auto loaded = TranscriptionEngine::load(file.string());
    ASSERT_TRUE(loaded) << loaded.error().message();
    std::optional<TranscriptionEngine> alone(std::move(*loaded));
    test::LogCapture logs(true);
    auto loaded_again = TranscriptionEngine::load(file.string());
    ASSERT_TRUE(loaded_again) << loaded_again.error().message();
    std::optional<TranscriptionEngine> second(std::move(*loaded_again));
    EXPECT_TRUE(logs.contains("[whisper] " + file.string() + " is loaded already: this engine shares its weights"));
    EXPECT_EQ(loaded_cpu_model_bytes(), before + size);
    const auto expected = first_decode();
    ASSERT_FALSE(expected.empty());

    std::optional<Result<std::vector<Segment>>> a, b;
    {
        std::jthread one([&] { a = alone->transcribe_with_prompt(speech_, std::nullopt, 0.0); });
        std::jthread two([&] { b = second->transcribe_with_prompt(speech_, std::nullopt, 0.0); });
    }
    ASSERT_TRUE(*a && *b);
    ASSERT_EQ((*a)->size(), expected.size());
    ASSERT_EQ((*b)->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((**a)[i].text, expected[i].text);
        EXPECT_EQ((**b)[i].text, expected[i].text);
    }

    alone.reset();
    EXPECT_EQ(loaded_cpu_model_bytes(), before + size) << "the second engine still holds them";
    second.reset();
    EXPECT_EQ(loaded_cpu_model_bytes(), before);

    // A file written anew is another model, though its size is the same.
    auto kept = TranscriptionEngine::load(file.string());
    ASSERT_TRUE(kept);
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
    logs.clear();
    auto fresh = TranscriptionEngine::load(file.string());
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_FALSE(logs.contains("[whisper] " + file.string() + " is loaded already: this engine shares its weights"));
    EXPECT_EQ(loaded_cpu_model_bytes(), before + 2 * size);
}

// A second engine made from a loaded one shares its weights without knowing the file: the
// loop's gap rescue decodes with it beside the live lanes.
TEST_F(TinyWhisper, AnEngineSharesItsWeightsWithASecondStateOfItsOwn) {
    test::ScopedSwitches gpu(TranscriptionSwitches{.whisper_use_gpu = false});
    test::TempDir dir;
    const fs::path file = dir / "model.bin";
    fs::copy_file(test::tiny_whisper_model(), file);
    const auto before = loaded_cpu_model_bytes();
    auto first = TranscriptionEngine::load(file.string());
    ASSERT_TRUE(first) << first.error().message();
    test::LogCapture logs(true);
    auto second = first->share_model();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(logs.lines_starting("Loading whisper model from:").empty());
    EXPECT_EQ(loaded_cpu_model_bytes(), before + fs::file_size(file)) << "one copy of the weights";
    // A fresh state decodes as a fresh engine does (its fallbacks sample from a generator each
    // new state seeds alike).
    auto fresh = TranscriptionEngine::load(file.string());
    ASSERT_TRUE(fresh);
    auto want = fresh->transcribe_with_prompt(speech_, std::nullopt, 0.0);
    auto got = second->transcribe_with_prompt(speech_, std::nullopt, 0.0);
    ASSERT_TRUE(want && got);
    ASSERT_EQ(got->size(), want->size());
    for (std::size_t i = 0; i < want->size(); ++i) EXPECT_EQ((*got)[i].text, (*want)[i].text);
    EXPECT_EQ(second->call_count(), 1u) << "counters of its own";
    EXPECT_EQ(first->call_count(), 0u);
}

// The re-pass decodes each stage on one engine whose state is made anew, freed first: it decodes
// as a freshly loaded engine does, and no second state is held on the way.
TEST_F(TinyWhisper, ARenewedStateDecodesAsAFreshEngine) {
    test::ScopedSwitches gpu(TranscriptionSwitches{.whisper_use_gpu = false});
    test::TempDir dir;
    const fs::path file = dir / "model.bin";
    fs::copy_file(test::tiny_whisper_model(), file);
    auto engine = TranscriptionEngine::load(file.string());
    ASSERT_TRUE(engine) << engine.error().message();
    auto first = engine->transcribe_with_prompt(speech_, std::nullopt, 0.0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(engine->renew_state());
    auto again = engine->transcribe_with_prompt(speech_, std::nullopt, 0.0);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), first->size());
    for (std::size_t i = 0; i < first->size(); ++i) EXPECT_EQ((*again)[i].text, (*first)[i].text);
    EXPECT_EQ(engine->call_count(), 2u) << "its counters stay";
}

TEST(WhisperModelFile, MissingOrCorruptFilesFailToLoad) {
    test::TempDir dir;
    std::ofstream(dir / "garbage.bin") << std::string(4096, 'x');
    std::ofstream(dir / "empty.bin");
    std::vector<fs::path> bad = {dir / "missing.bin", dir / "garbage.bin", dir / "empty.bin"};
#ifndef __SANITIZE_ADDRESS__
    // whisper.cpp leaks the half-loaded model's buffers on this path, which a leak checker
    // would report against us; the other files fail before anything is allocated.
    constexpr bool kTryTruncated = true;
#else
    constexpr bool kTryTruncated = false;
#endif
    if (kTryTruncated && fs::exists(test::tiny_whisper_model())) {
        auto whole = read_file(test::tiny_whisper_model());
        ASSERT_TRUE(whole);
        std::ofstream(dir / "truncated.bin", std::ios::binary) << whole->substr(0, whole->size() / 2);
        bad.push_back(dir / "truncated.bin");
    }
    test::LogCapture logs(true);
    for (const auto& path : bad) {
        auto engine = TranscriptionEngine::load(path.string());
        ASSERT_FALSE(engine) << path;
        EXPECT_TRUE(engine.error().message().starts_with("Failed to load whisper model: ")) << engine.error().message();
        EXPECT_FALSE(logs.contains("Whisper model loaded successfully (state pre-allocated)"));
    }
}

// Runs only where a real model file is installed in one of the places the program searches.
TEST(RealWhisperModel, TranscribesSpokenWords) {
    auto app_dir = app_data_dir();
    ASSERT_TRUE(app_dir);
    // The user's models folder is searched without creating it.
    test::TempDir scratch;
    auto places = default_model_search_dirs();
    places.insert(places.begin(), *app_dir / "models");
    auto model = ModelManager(scratch.path(), places).get_best_model();
    if (!model) GTEST_SKIP() << "no real whisper model installed; place one in " << (*app_dir / "models");
    auto speech = test::read_wav_pcm16(test::speech_wav());
    ASSERT_FALSE(speech.empty());
    test::ScopedSwitches variant(TranscriptionSwitches{});
    auto engine = TranscriptionEngine::load(model->string());
    ASSERT_TRUE(engine) << engine.error().message();
    auto segs = engine->transcribe_with_prompt(speech, std::nullopt, 0.0);
    ASSERT_TRUE(segs) << segs.error().message();
    std::string text;
    for (const auto& s : *segs) text += to_lower_utf8(s.text) + " ";
    for (const char* word : {"everyone", "budget", "quarter"}) EXPECT_NE(text.find(word), std::string::npos) << text;
    expect_engine_invariants(*segs, 0.0);
}

}  // namespace
}  // namespace qv::transcription
