// The decode step of a loop turn over a scripted recogniser (the real engine's filters on top),
// the real Silero detector and a real SQLite file: when a lane decodes, what silent audio does
// to the ring and to later token times, what a resumed session hides, how commits leave the
// step (a microphone row, the system block), and the sliding lanes with the provisional buffer.
#include "session/decode_lanes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/uuid.h"
#include "db/db_test_support.h"
#include "db/sessions.h"
#include "diarization/oracle.h"
#include "llm/llm_switches.h"
#include "session/audio_intake.h"
#include "session/audio_loop.h"
#include "session/session_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_switches.h"
#include "support/scripted_context.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "support/wav.h"
#include "transcription/engine.h"
#include "transcription/forced_align.h"

namespace qv::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ScriptedSegment;
using test::ScriptedToken;
using transcription::TranscriptionEngine;
using transcription::TurnStream;

std::vector<float> tone(double seconds, double rms) {
    std::vector<float> s(static_cast<std::size_t>(seconds * 16000.0));
    const double amplitude = rms * std::numbers::sqrt2;
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] =
            static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / 16000.0));
    return s;
}
// Steady noise of this RMS: loud enough to hear, but no voice.
std::vector<float> hiss(double seconds, double rms) {
    std::vector<float> s(static_cast<std::size_t>(seconds * 16000.0));
    std::uint32_t x = 12345;
    const double amplitude = rms * std::sqrt(3.0);
    for (auto& v : s) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<float>(amplitude * (static_cast<double>(x) / 2147483648.0 - 1.0));
    }
    return s;
}
std::vector<float> loud(double seconds) { return tone(seconds, 0.1); }
std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 16000.0)); }
std::vector<float> then(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A token at seconds from the window's start.
ScriptedToken st(std::string text, double from, double to, float p = 0.9f) {
    return ScriptedToken{.text = std::move(text),
                         .t0 = std::llround(from * 100.0),
                         .t1 = std::llround(to * 100.0),
                         .p = p};
}
ScriptedSegment seg(std::vector<ScriptedToken> tokens) {
    ScriptedSegment s;
    for (const auto& t : tokens) s.text += *t.text;
    s.t0 = tokens.empty() ? 0 : tokens.front().t0;
    s.t1 = tokens.empty() ? 0 : tokens.back().t1;
    s.tokens = std::move(tokens);
    return s;
}

struct DecodeLanesTest : ::testing::Test {
    test::TempDir dir{"decode-lanes"};
    test::RecordedEvents events;
    ManualClock clock;
    std::unique_ptr<AppState> state = test::make_session_state(dir.path(), events);
    std::string sid = new_uuid_v4();
    test::ScriptedState script;
    LiveLanes lanes{clock};
    test::LogCapture logs{true};

    void SetUp() override {
        ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
        diarization::oracle::begin_session(sid);
        state->transcription_engine.set(TranscriptionEngine(std::make_unique<test::ScriptedContext>(script)));
        state->vad.set(audio::Vad::create(test::silero_vad_path()));
        state->speaker_registry.set(0, "Alex");
        lanes.system_turn = TurnStream::default_live(kLaneSampleRate, clock);
        lanes.mic_turn = TurnStream::default_live(kLaneSampleRate, clock);
        FORCED_ALIGN_SKIP_COUNT.store(0);
    }
    void TearDown() override { diarization::oracle::end_session(); }

    // One decode step at `at` seconds of session time; what it left for the commit step.
    DecodeOutput step(DecodeLanes& decode, double at) {
        DecodeOutput out;
        decode.run(lanes, at, out);
        return out;
    }
    std::vector<json> provisional(std::string_view source) {
        std::vector<json> out;
        for (const auto& [name, payload] : events.named("transcript:provisional")) {
            auto j = json::parse(payload);
            if (j["source"] == source) out.push_back(std::move(j));
        }
        return out;
    }
};

TEST_F(DecodeLanesTest, ALaggingLaneDecodesOnLessNewAudio) {
    struct Case {
        double session_time;   // the lag: nothing is committed yet
        double waits_s;        // audio that does not decode yet
        double decodes_s;      // the rest that makes it decode
    };
    for (const Case c : {Case{11.9, 2.875, 0.125}, Case{12.0, 1.375, 0.125}}) {
        SCOPED_TRACE(c.session_time);
        lanes.system_turn = TurnStream::default_live(kLaneSampleRate, clock);
        script.sample_counts.clear();
        DecodeLanes decode(*state, sid);
        lanes.system_turn->push_samples(loud(c.waits_s));
        step(decode, c.session_time);
        EXPECT_TRUE(script.sample_counts.empty());
        lanes.system_turn->push_samples(loud(c.decodes_s));
        step(decode, c.session_time);
        EXPECT_EQ(script.sample_counts.size(), 1u);
        EXPECT_DOUBLE_EQ(lanes.system_turn->decoded_until_s(), lanes.system_turn->stream_end_s());
    }
}

// The detector's default system threshold (0.002) hears speech even in digital silence; at 0.9
// steady noise is no voice, not even right after a loud stretch.
struct QuietAudioTest : DecodeLanesTest {
    void SetUp() override {
        DecodeLanesTest::SetUp();
        state->vad.set(audio::Vad::create(test::silero_vad_path(), {.sys = 0.9f}));
    }
};

TEST_F(QuietAudioTest, WithoutSpeechItIsCutAndLaterTokensKeepTheirTimes) {
    DecodeLanes decode(*state, sid);
    lanes.system_turn->push_samples(hiss(3.0, 0.019));
    step(decode, 3.0);
    EXPECT_TRUE(script.sample_counts.empty()) << "never sent to the recogniser";
    EXPECT_TRUE(lanes.system_turn->buffer().empty());
    EXPECT_DOUBLE_EQ(lanes.system_turn->decoded_until_s(), 3.0);
    EXPECT_DOUBLE_EQ(lanes.system_turn->stream_end_s(), 3.0);

    // The next speech starts the ring at its own time: a word 0.5 s into it is at 3.5 s.
    script.segments = {seg({st(" Budget", 0.5, 0.9), st(" first", 0.9, 1.3)})};
    lanes.system_turn->push_samples(loud(3.0));
    step(decode, 6.0);
    ASSERT_EQ(script.sample_counts, std::vector<std::size_t>{48000});
    ASSERT_EQ(provisional("system").size(), 1u);
    EXPECT_DOUBLE_EQ(provisional("system")[0]["start_time_seconds"].get<double>(), 3.5);
    EXPECT_DOUBLE_EQ(provisional("system")[0]["end_time_seconds"].get<double>(), 6.0);
}

// What the system lane finds no words in, audio its gate cut and a full ring decoded to
// nothing, is noted for the gap repair, which then does not decode that pause again.
TEST_F(QuietAudioTest, WhatTheSystemLaneHeardWithoutWordsIsNotedForTheGapRepair) {
    DecodeLanes decode(*state, sid);
    lanes.system_turn->push_samples(hiss(3.0, 0.019));
    lanes.mic_turn->push_samples(hiss(3.0, 0.019));
    step(decode, 3.0);
    lanes.system_turn->push_samples(loud(20.0));
    step(decode, 23.0);
    ASSERT_EQ(script.sample_counts, std::vector<std::size_t>{320000});
    const auto noted = state->live_gap_repair.with([](const LiveGapRepairState& m) { return m; });
    EXPECT_EQ(noted.heard_session, sid);
    ASSERT_EQ(noted.wordless.size(), 1u) << "the silence and the ring after it, one stretch";
    EXPECT_DOUBLE_EQ(noted.wordless[0].start, 0.0);
    EXPECT_DOUBLE_EQ(noted.wordless[0].end, 23.0);
}

TEST_F(QuietAudioTest, AfterWaitingWordsItStaysInTheRing) {
    DecodeLanes decode(*state, sid);
    // "Budget first" is decoded but waits for its end; then 3 s of quiet, then speech again.
    script.segments = {seg({st(" Budget", 2.0, 2.4), st(" first", 2.4, 2.9)})};
    lanes.system_turn->push_samples(loud(3.0));
    step(decode, 3.0);
    ASSERT_EQ(script.sample_counts.size(), 1u);
    lanes.system_turn->push_samples(hiss(3.0, 0.019));
    step(decode, 6.0);
    EXPECT_EQ(script.sample_counts.size(), 1u);
    EXPECT_EQ(lanes.system_turn->buffer().size(), 96000u) << "the waiting words keep their audio and the pause";
    EXPECT_DOUBLE_EQ(lanes.system_turn->decoded_until_s(), 6.0);

    // The whole stretch decodes from 0 s: a word 7 s into the window is at 7 s.
    script.segments = {seg({st(" Budget", 2.0, 2.4), st(" first.", 2.4, 2.9)}), seg({st(" Then", 7.0, 7.4)})};
    lanes.system_turn->push_samples(loud(3.0));
    step(decode, 9.0);
    EXPECT_EQ(script.sample_counts.back(), 144000u);
    EXPECT_TRUE(logs.contains("[turn-stream] commit 2 tokens up to t=2.90s wall=0ms: Budget first."));
    EXPECT_DOUBLE_EQ(provisional("system").back()["start_time_seconds"].get<double>(), 2.0);
}

// The detector hears speech in digital silence, yet zeros alone bring a decode only while
// decoded words wait for the silence after them.
TEST_F(DecodeLanesTest, DigitalSilenceIsDecodedOnlyWhileWordsWait) {
    DecodeLanes decode(*state, sid);
    lanes.system_turn->push_samples(silence(3.0));
    step(decode, 3.0);
    EXPECT_TRUE(script.sample_counts.empty());
    EXPECT_TRUE(lanes.system_turn->buffer().empty());
    EXPECT_DOUBLE_EQ(lanes.system_turn->decoded_until_s(), 3.0);

    script.segments = {seg({st(" Budget", 2.0, 2.4), st(" first.", 2.4, 2.9)})};
    lanes.system_turn->push_samples(loud(3.0));
    step(decode, 6.0);
    ASSERT_EQ(script.sample_counts.size(), 1u);
    lanes.system_turn->push_samples(silence(3.0));
    const auto out = step(decode, 9.0);
    EXPECT_EQ(script.sample_counts, (std::vector<std::size_t>{48000, 96000}));
    ASSERT_TRUE(out.system_block) << "the words end in the silence after them";
    EXPECT_EQ(out.system_block->text, "Budget first.");

    lanes.system_turn->push_samples(silence(3.0));
    step(decode, 12.0);
    EXPECT_EQ(script.sample_counts.size(), 2u);
}

// A full ring that settled nothing stays full and is offered again at every turn; until audio
// leaves it, its window is the one already decoded and decides nothing new.
// A full ring whose words settle on no utterance end would be offered unchanged at every
// turn (no new audio enters the window) and the lane would decode nothing else: its words are
// committed as they stand and the lane decodes on. The microphone lane shows it: context
// words re-decoded behind its committed point must not keep a full ring either.
TEST_F(DecodeLanesTest, AFullRingThatSettlesNothingCommitsItsWordsAndTheLaneDecodesOn) {
    DecodeLanes decode(*state, sid);
    script.segments = {seg({st(" So", 19.0, 19.3)})};
    lanes.system_turn->push_samples(loud(20.0));
    lanes.mic_turn->push_samples(loud(20.0));
    auto out = step(decode, 20.0);
    ASSERT_EQ(script.sample_counts, (std::vector<std::size_t>{320000, 320000}));
    EXPECT_TRUE(logs.contains("[turn-stream] full buffer 0.00-20.00s settled no utterance end; committing its 1 "
                              "decoded token(s)"));
    EXPECT_TRUE(logs.contains("[mic-turn] full buffer 0.00-20.00s settled no utterance end; committing its 1 "
                              "decoded token(s)"));
    ASSERT_TRUE(out.system_block);
    EXPECT_EQ(out.system_block->text, "So");
    ASSERT_EQ(out.batches.size(), 1u);
    EXPECT_EQ(out.batches[0].segments.at(0).text, "So");
    EXPECT_LT(lanes.mic_turn->buffer().size(), 320000u);

    // The next stretch is decoded: the words the context holds again are not committed twice,
    // and a full ring of nothing but them is dropped from its head.
    script.segments = {seg({st(" So", 19.0 - lanes.mic_turn->buffer_start_s(), 19.3 - lanes.mic_turn->buffer_start_s())})};
    lanes.mic_turn->push_samples(loud(20.0));
    lanes.system_turn->push_samples(loud(20.0));
    out = step(decode, 40.0);
    EXPECT_EQ(script.sample_counts.size(), 4u);
    EXPECT_TRUE(out.batches.empty());
    EXPECT_FALSE(out.system_block);
    EXPECT_TRUE(lanes.mic_turn->buffer_start_s() > 20.0) << lanes.mic_turn->buffer_start_s();
    lanes.mic_turn->push_samples(loud(3.0));
    lanes.system_turn->push_samples(loud(3.0));
    step(decode, 43.0);
    EXPECT_EQ(script.sample_counts.size(), 6u) << "both lanes decode the new audio";
}

TEST_F(DecodeLanesTest, WordsBeforeAResumeWatermarkAreNeitherShownNorCommitted) {
    lanes.system_turn->set_committed_until_s(5.0);
    DecodeLanes decode(*state, sid);
    script.segments = {
        seg({st(" Old", 4.0, 4.4), st(" words.", 4.4, 4.9), st(" New", 5.2, 5.6), st(" words.", 5.6, 6.0)})};
    lanes.system_turn->push_samples(then(loud(6.0), silence(2.0)));
    const auto out = step(decode, 8.0);
    EXPECT_TRUE(logs.contains(
        "[turn-stream] dropped 2 read-only pad token(s) below watermark=5.00 (decode-visible, commit-invisible)"));
    ASSERT_EQ(provisional("system").size(), 1u);
    EXPECT_EQ(provisional("system")[0]["text"], "New words.");
    ASSERT_TRUE(out.system_block);
    EXPECT_EQ(out.system_block->text, "New words.");
    EXPECT_EQ(out.system_block->decoded_tokens.size(), 2u);
}

TEST_F(DecodeLanesTest, AnUnsupportedMaxSpanTailIsHeldBack) {
    DecodeLanes decode(*state, sid);
    // Twenty words over 10 s ending a sentence, then a quick unsure closing sentence.
    const char* spoken[] = {" Alpha", " bravo", " charlie", " delta", " echo", " foxtrot", " golf",
                            " hotel", " india",  " juliet", " kilo",  " lima",  " mike", " november",
                            " oscar", " papa",   " quebec", " romeo", " sierra", " tango."};
    std::vector<ScriptedToken> words;
    for (int i = 0; i < 20; ++i) words.push_back(st(spoken[i], 0.5 * i, 0.5 * i + 0.5));
    const std::string giant = " Pneumonoultramicroscopicsilicovolcanoconiosis";
    std::vector<ScriptedToken> tail = {st(giant, 10.2, 10.6, 0.5f), st(giant, 10.6, 11.0, 0.5f),
                                       st(" again.", 11.0, 11.4, 0.5f)};
    script.segments = {seg(words), seg(tail)};
    lanes.system_turn->push_samples(loud(11.8));
    const auto out = step(decode, 11.8);
    const std::string held = (giant + giant + " again.").substr(1, 80);
    EXPECT_TRUE(logs.contains("[utterance] decision reason=MaxSpan cutoff=22/23 tokens"));
    EXPECT_TRUE(logs.contains("[utterance] withholding unsupported terminal max-span tail cutoff=22 -> 19 tail=\"" +
                              held + "\""));
    ASSERT_TRUE(out.system_block);
    EXPECT_EQ(out.system_block->tokens.size(), 20u);
    EXPECT_DOUBLE_EQ(out.system_block->horizon, 10.0);
}

TEST_F(DecodeLanesTest, AFullRingThatDecodesToNothingIsDroppedFromItsHead) {
    DecodeLanes decode(*state, sid);
    lanes.system_turn->push_samples(loud(20.0));
    lanes.mic_turn->push_samples(loud(20.0));
    step(decode, 20.0);
    EXPECT_EQ(script.sample_counts, (std::vector<std::size_t>{320000, 320000}));
    EXPECT_TRUE(logs.contains("[turn-stream] forced head decode produced no accepted tokens; discarded window "
                              "0.00-20.00s buffer 20.00->0.00s"));
    EXPECT_TRUE(lanes.system_turn->buffer().empty());
    EXPECT_TRUE(lanes.mic_turn->buffer().empty());
}

TEST_F(DecodeLanesTest, AMicrophoneCommitBecomesOneRow) {
    state->next_sequence_number.store(5);
    DecodeLanes decode(*state, sid);
    script.segments = {seg({st(" Hello", 0.2, 0.6), st(" there", 0.6, 1.0), st(" friend.", 1.0, 1.5)})};
    lanes.mic_turn->push_samples(then(loud(1.5), silence(1.5)));
    state->mic_muted.set(true);
    step(decode, 3.0);
    EXPECT_TRUE(script.sample_counts.empty()) << "a muted microphone is not decoded";

    state->mic_muted.set(false);
    const auto out = step(decode, 3.0);
    ASSERT_EQ(out.batches.size(), 1u);
    const LaneBatch& batch = out.batches[0];
    EXPECT_EQ(batch.speaker_label, "Alex");
    EXPECT_EQ(batch.speaker_index, 0);
    EXPECT_EQ(batch.audio_source, "microphone");
    ASSERT_EQ(batch.segments.size(), 1u);
    const Segment& row = batch.segments[0];
    EXPECT_EQ(row.sequence_number, 5u);
    EXPECT_EQ(state->next_sequence_number.load(), 6);
    EXPECT_EQ(row.text, "Hello there friend.");
    EXPECT_EQ(row.speaker, "Alex");
    EXPECT_EQ(row.audio_source, "microphone");
    EXPECT_DOUBLE_EQ(row.start_time_seconds, 0.2);
    EXPECT_DOUBLE_EQ(row.end_time_seconds, 1.5);
    EXPECT_NEAR(row.confidence, 0.9, 1e-6);
    EXPECT_TRUE(row.is_final);
    EXPECT_EQ(row.tokens.size(), 3u);
    EXPECT_TRUE(row.avg_logprob.has_value()) << "text features filled";
    EXPECT_FALSE(out.system_block);

    const auto shown = provisional("microphone");
    ASSERT_EQ(shown.size(), 1u);
    const json& p = shown[0];
    EXPECT_EQ(p["speaker"], "Alex");
    EXPECT_EQ(p["cluster_id"], 0);
    EXPECT_EQ(p["text"], "Hello there friend.");
    EXPECT_DOUBLE_EQ(p["end_time_seconds"].get<double>(), 3.0);
    EXPECT_DOUBLE_EQ(lanes.mic_turn->committed_until_s(), 1.5);
}

TEST_F(DecodeLanesTest, ASystemCommitHandsOnItsBlock) {
    auto aligner = transcription::ForcedAligner::load(test::onnx_fixture("align-scripted-dual.onnx"));
    ASSERT_TRUE(aligner) << aligner.error().message();
    state->forced_aligner.set(std::move(*aligner));
    state->next_sequence_number.store(9);
    DecodeLanes decode(*state, sid);
    // The scripted aligner hears "HI YO" 0.2 s and 0.6 s into its window.
    script.segments = {seg({st(" Hi", 0.1, 0.3), st(" yo", 0.5, 0.6), st("!", 0.6, 0.7)})};
    lanes.system_turn->push_samples(then(loud(1.0), silence(2.0)));
    const auto out = step(decode, 3.0);

    EXPECT_TRUE(logs.lines_starting("[forced-align] replaced 3 token starts in ").size() == 1u);
    EXPECT_TRUE(logs.contains("[emb-store] tick stored=3 total_size=2")) << "two tokens share one start";
    EXPECT_EQ(slots(state->speaker_identity).embedding_cache.with([](auto& m) { return m.size(); }), 2u);
    ASSERT_TRUE(out.system_block);
    const SystemTokenBlock& b = *out.system_block;
    EXPECT_EQ(b.text, "Hi yo!");
    ASSERT_EQ(b.tokens.size(), 3u);
    EXPECT_NEAR(b.tokens[0].start, 0.2, 1e-9) << "aligned start";
    EXPECT_NEAR(b.horizon, 0.66, 1e-9) << "the aligned end of the sentence";
    EXPECT_EQ(b.base_sequence, 9u);
    EXPECT_EQ(state->next_sequence_number.load(), 10);
    EXPECT_EQ(b.speaker_label, "Others");
    EXPECT_EQ(b.speaker_index, 1);
    EXPECT_NEAR(b.span_start, 0.2, 1e-9);
    EXPECT_EQ(b.window.size(), 48000u);
    EXPECT_DOUBLE_EQ(b.window_start, 0.0);
    EXPECT_EQ(b.decoded_tokens.size(), 3u);
    ASSERT_EQ(b.aligned_ends.size(), 3u);
    EXPECT_NEAR(b.aligned_ends[1], 0.66, 1e-9);
    ASSERT_EQ(b.aligned_embeddings.size(), 3u);
    EXPECT_EQ(b.aligned_embeddings[0].size(), 64u);
    EXPECT_TRUE(out.batches.empty());

    // The page and the live text file see the decode.
    ASSERT_EQ(provisional("system").size(), 1u);
    EXPECT_EQ(provisional("system")[0]["speaker"], "Others");
    EXPECT_EQ(provisional("system")[0]["cluster_id"], 1);
    const auto live = live_text_file_path(dir.path());
    std::ifstream in(live);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "3\tsystem\tOthers\tHi yo!\n");
    struct stat st {};
    ASSERT_EQ(::stat(live.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DecodeLanesTest, AlignmentWaitsWhileTheLaneLags) {
    auto aligner = transcription::ForcedAligner::load(test::onnx_fixture("align-scripted-dual.onnx"));
    ASSERT_TRUE(aligner) << aligner.error().message();
    state->forced_aligner.set(std::move(*aligner));
    DecodeLanes decode(*state, sid);
    script.segments = {seg({st(" Hi", 0.1, 0.3), st(" yo", 0.5, 0.6)})};
    lanes.system_turn->push_samples(loud(3.0));
    // 7 s of session time not yet heard once the 3 s ring is decoded.
    const auto out = step(decode, 10.0);
    EXPECT_TRUE(logs.contains("[forced-align] skipped (decode behind, lag=7.0s) — tokens keep whisper native starts"));
    EXPECT_TRUE(logs.lines_starting("[forced-align] replaced").empty());
    EXPECT_EQ(FORCED_ALIGN_SKIP_COUNT.load(), 1u);
}

TEST_F(DecodeLanesTest, DecodeFailuresLeaveTheRingForTheNextTurn) {
    DecodeLanes decode(*state, sid);
    script.fail_with = "model went away";
    lanes.system_turn->push_samples(loud(3.0));
    lanes.mic_turn->push_samples(loud(3.0));
    const auto out = step(decode, 3.0);
    EXPECT_TRUE(logs.contains("[turn-stream] decode err: Transcription failed: model went away"));
    EXPECT_TRUE(logs.contains("[mic-turn] decode err: Transcription failed: model went away"));
    EXPECT_EQ(lanes.system_turn->buffer().size(), 48000u);
    EXPECT_DOUBLE_EQ(lanes.system_turn->decoded_until_s(), 3.0);
    EXPECT_TRUE(out.batches.empty());

    // Without an engine the step does nothing at all.
    state->transcription_engine.set(std::nullopt);
    lanes.system_turn->push_samples(loud(3.0));
    step(decode, 6.0);
    EXPECT_DOUBLE_EQ(lanes.system_turn->decoded_until_s(), 3.0);
}

TEST_F(DecodeLanesTest, SlidingLanesBatchWhatTwoDecodesAgreeOn) {
    lanes.system_turn.reset();
    lanes.mic_turn.reset();
    state->speaker_identity.set_current_speaker({"Speaker 2", 2});
    DecodeLanes decode(*state, sid);
    script.segments = {seg({st(" Sounds", 0.5, 0.9), st(" good.", 0.9, 1.4)})};
    for (double at : {2.0, 4.0}) {
        lanes.mic_sliding.push_samples(loud(2.0));
        lanes.system_sliding.push_samples(loud(2.0));
        const auto out = step(decode, at);
        if (at == 2.0) {
            EXPECT_TRUE(out.batches.empty()) << "nothing agreed on yet";
            continue;
        }
        ASSERT_EQ(out.batches.size(), 2u);
        EXPECT_EQ(out.batches[0].speaker_label, "Alex");
        EXPECT_EQ(out.batches[0].audio_source, "microphone");
        EXPECT_EQ(out.batches[1].speaker_label, "Speaker 2");
        EXPECT_EQ(out.batches[1].speaker_index, 2);
        EXPECT_EQ(out.batches[1].audio_source, "system");
    }
    ASSERT_EQ(provisional("microphone").size(), 1u);
    EXPECT_EQ(provisional("microphone")[0]["text"], "Sounds good.");
    EXPECT_TRUE(provisional("system").empty());

    script.fail_with = "gone";
    lanes.mic_sliding.push_samples(loud(2.0));
    lanes.system_sliding.push_samples(loud(2.0));
    step(decode, 6.0);
    EXPECT_TRUE(logs.contains("[whisper-slide] mic tick err: Transcription failed: gone"));
    EXPECT_TRUE(logs.contains("[whisper-slide] sys tick err: Transcription failed: gone"));
}

TEST_F(DecodeLanesTest, TheProvisionalBufferFlushesThreeSecondsAfterItsNewestWord) {
    lanes.system_turn.reset();
    state->mic_muted.set(true);
    state->speaker_registry.set(2, "Dana");
    state->next_sequence_number.store(30);
    const std::vector<TokenTiming> words = {{.text = " All", .start = 1.0, .end = 1.3, .prob = 0.9f},
                                            {.text = " good.", .start = 1.3, .end = 1.8, .prob = 0.9f}};
    state->provisional_buffer.with([&](auto& buffer) { ASSERT_TRUE(buffer->append(2, words).empty()); });
    script.fail_with = "no recogniser needed";
    DecodeLanes decode(*state, sid);

    lanes.system_sliding.push_samples(silence(4.7));
    step(decode, 4.7);
    EXPECT_EQ(test::count_rows(state->db, "segments"), 0);
    lanes.system_sliding.push_samples(silence(0.1));
    step(decode, 4.8);
    EXPECT_EQ(test::texts(state->db, "SELECT sequence_number || '|' || speaker || '|' || text FROM segments"),
              std::vector<std::string>{"30|Dana|All good."});
    EXPECT_TRUE(state->provisional_buffer.with([](auto& buffer) { return buffer->runs().empty(); }));
    EXPECT_EQ(events.named("transcript:segment").size(), 1u);
}

// A turn whose system commit has no usable span still hands its microphone row to the commit
// step.
TEST_F(DecodeLanesTest, AnInvalidSystemSpanKeepsTheMicrophoneBatch) {
    std::vector<std::pair<std::size_t, bool>> seen;   // batches, system block
    SessionHooks hooks;
    hooks.clock = &clock;
    hooks.loop.commit = [&](LoopContext& ctx) {
        seen.emplace_back(ctx.decoded->batches.size(), ctx.decoded->system_block.has_value());
    };
    std::filesystem::create_directories(dir.path() / "loop");
    auto loop_state = test::make_session_state(dir.path() / "loop", events, hooks);
    loop_state->transcription_engine.set(TranscriptionEngine(std::make_unique<test::ScriptedContext>(script)));
    loop_state->is_recording.set(true);
    ASSERT_TRUE(db::create_session(loop_state->db, sid, std::nullopt));
    auto [tx, rx] = make_channel<AudioMessage>();
    AudioLoop loop(*loop_state,
                   AudioLoopInputs{.session_id = sid, .session_start = clock.steady_now(), .audio = std::move(rx)});

    // Both lanes decode "Okay." at 1 s: heard for 0.4 s on the microphone (loud for 2 s), with
    // no length on system audio (loud for 1 s), where it makes no span.
    script.generate = [](std::span<const float> samples) {
        const bool microphone = samples.size() > 24000 && samples[24000] != 0.0f;
        return std::vector<ScriptedSegment>{seg({st(" Okay.", 1.0, microphone ? 1.4 : 1.0)})};
    };
    auto pcm = [](std::size_t loud_samples) {
        audio::SampleChunk out(48000);
        for (std::size_t i = 0; i < loud_samples; ++i) out[i] = static_cast<std::int16_t>(i % 2 ? 3000 : -3000);
        return out;
    };
    clock.advance(3s);
    tx.send(AudioMessage{AudioSource::System, pcm(16000)});
    tx.send(AudioMessage{AudioSource::Microphone, pcm(32000)});
    EXPECT_EQ(loop.turn(), AudioLoop::Turn::Continue);
    EXPECT_TRUE(logs.contains("[turn-stream] skipped commit with invalid token span tokens=1 cursor=1.00"));
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, bool>>{{1, false}}));
}

// The real recogniser (tiny random model) and the real detector over recorded speech, through
// the loop's intake: the lanes decode on their schedule and nothing fails.
TEST(DecodeLanesWhisper, RecordedSpeechThroughTheRealEngine) {
    if (!std::filesystem::exists(test::tiny_whisper_model()))
        GTEST_SKIP() << "no " << test::tiny_whisper_model() << "; run make test-data";
    test::ScopedSwitches gpu(&transcription::TranscriptionSwitches::whisper_use_gpu, false);
    test::ScopedSwitches tier_gpu(&llm::LlmSwitches::whisper_use_gpu, false);
    test::TempDir dir("decode-whisper");
    test::RecordedEvents events;
    test::LogCapture logs(true);
    ManualClock clock;
    std::size_t commits = 0;
    SessionHooks hooks;
    hooks.clock = &clock;
    hooks.loop.commit = [&](LoopContext&) { ++commits; };
    auto state = test::make_session_state(dir.path(), events, hooks);
    auto engine = TranscriptionEngine::load(test::tiny_whisper_model().string());
    ASSERT_TRUE(engine) << engine.error().message();
    state->transcription_engine.set(std::move(*engine));
    state->vad.set(audio::Vad::create(test::silero_vad_path()));
    state->is_recording.set(true);
    state->mic_muted.set(true);
    const auto sid = new_uuid_v4();
    ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));

    const auto speech = test::read_wav_pcm16(test::speech_wav());
    ASSERT_GE(speech.size(), 16000u * 6);
    auto [tx, rx] = make_channel<AudioMessage>();
    AudioLoop loop(*state,
                   AudioLoopInputs{.session_id = sid, .session_start = clock.steady_now(), .audio = std::move(rx)});
    for (std::size_t at = 0; at + 1600 <= speech.size(); at += 1600) {
        audio::SampleChunk chunk(1600);
        for (std::size_t i = 0; i < 1600; ++i)
            chunk[i] = static_cast<std::int16_t>(std::lround(speech[at + i] * 32767.0f));
        tx.send(AudioMessage{AudioSource::System, std::move(chunk)});
        clock.advance(100ms);
        ASSERT_EQ(loop.turn(), AudioLoop::Turn::Continue);
    }
    const double seconds = static_cast<double>(speech.size() / 1600 * 1600) / 16000.0;
    const auto calls = state->transcription_engine.with([](auto& e) { return e->call_count(); });
    EXPECT_GE(calls, 1u);
    EXPECT_LE(calls, static_cast<std::uint64_t>(seconds / 3.0) + 1) << "at most one decode per 3 s of audio";
    EXPECT_EQ(commits, speech.size() / 1600);
    EXPECT_GE(loop.lanes().system_turn->decoded_until_s(), 3.0);
    EXPECT_LE(loop.lanes().system_turn->buffer().size(), loop.lanes().system_turn->capacity_samples());
    EXPECT_TRUE(logs.lines_starting("[turn-stream] decode err").empty());
}

}  // namespace
}  // namespace qv::session
