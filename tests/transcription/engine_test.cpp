/*
 * Checks how the transcription engine turns whisper's raw output into segments, and what it asks
 * of whisper for each decode. The fixture's engine runs on a context that answers from a script: a
 * test fills in the segments or an error, decodes, then looks at the result and at the parameters
 * recorded for the call. The engine, its counters, the recorded calls and the decoding switches
 * last for a whole test, so later expectations depend on the decodes before them. The thread and
 * encoder window rules are plain functions, checked by tables without an engine.
 */
#include "transcription/engine.h"

#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"
#include "support/scripted_context.h"
#include "transcription/turn_decoder.h"

namespace qv::transcription {
namespace {

using test::ScopedEnv;
using test::ScriptedSegment;
using test::ScriptedState;
using test::ScriptedToken;

// One second at 16 kHz. Silence will do, because what comes back is decided by the script and not
// by the samples.
const std::vector<float> kOneSecond(16000, 0.0f);

// An engine over a scripted context, with the decoding switches cleared.
struct EngineFixture : ::testing::Test {
    // Members are built in this order and destroyed in reverse: the switches are cleared before
    // the engine exists, and the script outlives the engine whose context uses it. Tests change
    // the script after the engine is built, and the next decode sees the change.
    test::ScopedSwitches<TranscriptionSwitches> cleared{TranscriptionSwitches{}};
    ScriptedState script;
    TranscriptionEngine engine{std::make_unique<test::ScriptedContext>(script)};

    // A failed decode marks the test as failed but still returns, with an empty list, so check the
    // size before indexing. Tests that expect an error call the engine directly instead.
    std::vector<Segment> decode(double offset = 0.0, std::optional<std::string_view> prompt = std::nullopt) {
        auto r = engine.transcribe_with_prompt(kOneSecond, prompt, offset);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : std::vector<Segment>{};
    }
};

TEST(EngineRules, ThreadCount) {
    struct Case {
        unsigned available;
        int threads;
    };
    // Two processors are left free as long as two threads remain: 8 gives 6, but 3 gives 2 and not
    // 1. A single processor gets one thread, and a count of 0 gives the same as 4.
    for (auto c : std::initializer_list<Case>{{1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 3}, {8, 6}, {16, 14}, {0, 2}})
        EXPECT_EQ(whisper_thread_count(c.available), c.threads) << c.available << " processors";
}

// A decode after the meeting takes every processor, but leaves two again once a recording runs.
TEST(EngineRules, ThreadsOfADecodeAfterTheMeeting) {
    struct Case {
        DecodeThreads rule;
        unsigned available;
        bool recording;
        int threads;
    };
    // The recording flag takes 8 processors from 8 threads to 6, the same as the rule that leaves
    // two. A count of 0 is again treated like 4, which here means all four.
    for (auto c : std::initializer_list<Case>{{DecodeThreads::AllUnlessRecording, 8, false, 8},
                                              {DecodeThreads::AllUnlessRecording, 8, true, 6},
                                              {DecodeThreads::AllUnlessRecording, 2, false, 2},
                                              {DecodeThreads::AllUnlessRecording, 0, false, 4},
                                              {DecodeThreads::LeaveTwo, 8, false, 6}}) {
        SCOPED_TRACE(fmt::format("{} processors, recording {}", c.available, c.recording));
        EXPECT_EQ(decode_thread_count(c.rule, c.available, c.recording), c.threads);
    }
}

// A fitted context holds the audio and a second after it, in frames of 20 ms; from 29 s on
// (whisper's window less that second) it is the whole window.
TEST(EngineRules, AFittedEncoderContextHoldsTheAudioAndASecond) {
    struct Case {
        std::size_t samples;
        int frames;
    };
    // A frame is 320 samples, part frames round up, and the extra second adds 50: 321 samples need
    // 2 + 50 = 52. One sample short of 1450 full frames would still round up to the whole window,
    // so the row before 29 s stops 321 short: 1449 + 50 = 1499. A result of 0 means whisper's own
    // window.
    for (auto c : std::initializer_list<Case>{{1, 51}, {320, 51}, {321, 52}, {3 * 16000, 200}, {24 * 16000, 1250},
                                              {28 * 16000 + 16000 - 321, 1499}, {29 * 16000, 0}, {60 * 16000, 0}})
        EXPECT_EQ(fitted_audio_ctx(c.samples), c.frames) << c.samples << " samples";
}

// The re-pass's slices are short: an engine told to fit the encoder to the audio asks for the
// context of the samples it decodes; the live lanes' engines keep whisper's own window.
TEST_F(EngineFixture, TheEncoderFitsTheAudioOnlyWhenAsked) {
    const std::vector<float> twelve(12 * 16000, 0.0f), thirty(30 * 16000, 0.0f);
    for (const auto* audio : {&twelve, &thirty}) ASSERT_TRUE(engine.transcribe_with_prompt(*audio, std::nullopt, 0.0));
    engine.set_encoder_fits_audio(true);
    for (const auto* audio : {&twelve, &thirty}) ASSERT_TRUE(engine.transcribe_with_prompt(*audio, std::nullopt, 0.0));
    std::vector<int> contexts;
    for (const auto& call : script.calls) contexts.push_back(call.audio_ctx);
    // The first two calls come before the setting and the last two after it. Twelve seconds are
    // 600 frames plus 50; thirty seconds are past the 29 s limit, so that call still passes 0.
    EXPECT_EQ(contexts, (std::vector<int>{0, 0, 650, 0}));
}

TEST_F(EngineFixture, NoiseAndLoopOutputIsDropped) {
    struct Case {
        const char* text;
        bool kept;
    };
    // A bracketed marker drops the segment even in the middle of other words. A word said four
    // times in a row counts as a loop while three times does not, unless the repeated word is the
    // whole text: "Yes, yes." goes with only two. A repeated phrase such as "Thank you." stays,
    // and so does a short answer.
    for (auto c : std::initializer_list<Case>{{"[BLANK_AUDIO]", false},
                                              {"\xE2\x99\xAA music playing \xE2\x99\xAA", false},
                                              {"...", false},
                                              {"   ", false},
                                              {"(Music)", false},
                                              {"So [SILENCE] then", false},
                                              {"I said no no no no", false},
                                              {"Yes, yes.", false},
                                              {"No. No! no?", false},
                                              {"I said no no no", true},
                                              {"Thank you. Thank you.", true},
                                              {"Okay.", true},
                                              {"42", true},
                                              {"\xD0\x94\xD0\xB0, \xD0\xB4\xD0\xB0 \xD0\xBD\xD0\xB5\xD1\x82", true}}) {
        // The text gets a leading space, as whisper's segments usually have, so the rules must
        // work on trimmed text.
        script.segments = {ScriptedSegment{.text = std::string(" ") + c.text}};
        auto segs = decode();
        EXPECT_EQ(segs.size(), c.kept ? 1u : 0u) << '"' << c.text << '"';
    }
}

TEST_F(EngineFixture, SpecialTokensNeverBecomeTokens) {
    // Markers in square brackets or between <| and |> are left out, as are a blank token and one
    // without text. A lone "<" is ordinary speech text and must stay. The invalid byte does not
    // fail the decode: its token is kept with the replacement character as its text.
    script.segments = {ScriptedSegment{
        .text = " Hi <there",
        .tokens = {{.text = "[_BEG_]"}, {.text = " Hi"}, {.text = "[_TT_150]"}, {.text = "<|endoftext|>"},
                   {.text = " <"}, {.text = "there"}, {.text = " "}, {.text = std::nullopt},
                   {.text = "\xFF"}}}};
    auto segs = decode();
    ASSERT_EQ(segs.size(), 1u);
    std::vector<std::string> texts;
    for (const auto& t : segs[0].tokens) texts.push_back(t.text);
    EXPECT_EQ(texts, (std::vector<std::string>{" Hi", " <", "there", "\xEF\xBF\xBD"}));
}

TEST_F(EngineFixture, SegmentAndTokenFieldsCarryTheOffset) {
    // Times in the script are hundredths of a second from the start of the audio, so with the
    // offset of 12.5 a t0 of 30 becomes 12.8. The last token ends at 60, after the segment's own
    // 50.
    script.segments = {ScriptedSegment{.text = "  Um, hello.  ",
                                       .t0 = 30,
                                       .t1 = 50,
                                       .tokens = {{.text = " Um", .t0 = 30, .t1 = 36, .p = 0.4f, .plog = -0.9f},
                                                  {.text = ",", .t0 = 36, .t1 = 37},
                                                  {.text = " hello", .t0 = 37, .t1 = 52, .pt = 0.25f, .ptsum = 0.75f},
                                                  {.text = ".", .t0 = 52, .t1 = 60}},
                                       .turn_next = true}};
    auto segs = decode(12.5);
    ASSERT_EQ(segs.size(), 1u);
    const Segment& s = segs[0];
    EXPECT_EQ(s.sequence_number, 1u);
    EXPECT_EQ(s.speaker, "Speaker");
    EXPECT_EQ(s.speaker_index, 0);
    EXPECT_EQ(s.audio_source, "");
    EXPECT_EQ(s.text, "Um, hello.");
    EXPECT_DOUBLE_EQ(s.start_time_seconds, 12.8);
    EXPECT_DOUBLE_EQ(s.end_time_seconds, 13.1);   // raised from 13.0 to the last token's end
    EXPECT_EQ(s.confidence, 0.9);
    EXPECT_TRUE(s.is_final);
    EXPECT_TRUE(s.tdrz_speaker_turn_next);
    EXPECT_FALSE(s.speaker_identity_status);
    ASSERT_EQ(s.tokens.size(), 4u);
    EXPECT_TRUE(s.tokens[0].is_non_speech);
    EXPECT_FLOAT_EQ(s.tokens[0].prob, 0.4f);
    EXPECT_FLOAT_EQ(s.tokens[0].logprob, -0.9f);
    // Tokens are moved by the same offset as their segment: 37 becomes 12.5 + 0.37.
    EXPECT_DOUBLE_EQ(s.tokens[2].start, 12.87);
    EXPECT_DOUBLE_EQ(s.tokens[2].end, 13.02);
    EXPECT_FLOAT_EQ(s.tokens[2].ts_prob, 0.25f);
    EXPECT_FLOAT_EQ(s.tokens[2].ts_prob_sum, 0.75f);
    EXPECT_FALSE(s.tokens[2].is_non_speech);
    // Two of the four tokens, the comma and the full stop, are punctuation.
    EXPECT_FLOAT_EQ(s.text_features.value().punct_density, 0.5f);
    // The plain mean over all tokens, punctuation included: -1.2 / 4 = -0.3. The three tokens
    // scripted without a value count as -0.1.
    EXPECT_FLOAT_EQ(s.avg_logprob.value(), (-0.9f - 0.1f - 0.1f - 0.1f) / 4.0f);
}

TEST_F(EngineFixture, SegmentEndStaysWhenTheLastTokenHasNoDuration) {
    // The last token ends after the segment but not after its own start.
    script.segments = {ScriptedSegment{.text = " ok", .t0 = 0, .t1 = 50, .tokens = {{.text = " ok", .t0 = 70, .t1 = 70}}}};
    auto segs = decode();
    ASSERT_EQ(segs.size(), 1u);
    // The token's 0.7 is later than 0.5, but a token that starts and ends at the same moment may
    // not stretch the segment.
    EXPECT_DOUBLE_EQ(segs[0].end_time_seconds, 0.5);
}

TEST_F(EngineFixture, SequenceNumbersRunAcrossCallsAndEmptyInputCostsNothing) {
    script.segments = {ScriptedSegment{.text = " one"}, ScriptedSegment{.text = "[BLANK_AUDIO]"},
                       ScriptedSegment{.text = " two"}};
    auto first = decode();
    auto second = decode();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(first[0].sequence_number, 1u);
    EXPECT_EQ(first[1].sequence_number, 2u);   // a dropped segment takes no number
    EXPECT_EQ(second[0].sequence_number, 3u);
    EXPECT_EQ(engine.call_count(), 2u);

    // The number set is the last one used, not the next one given: 41 makes the following segment
    // 42. A negative number is raised to 0.
    engine.set_sequence_number(41);
    EXPECT_EQ(decode()[0].sequence_number, 42u);
    engine.set_sequence_number(-3);
    EXPECT_EQ(engine.segment_count(), 0u);

    auto none = engine.transcribe_with_prompt({}, "prompt", 0.0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // Two decodes at the start and one after setting the number make three. Empty audio returns
    // before the call is counted and before whisper is reached, even when a prompt comes with it.
    EXPECT_EQ(engine.call_count(), 3u);
    EXPECT_EQ(script.calls.size(), 3u);
}

TEST_F(EngineFixture, DecodeFailuresReturnNothing) {
    script.fail_with = "encoder failed";
    auto r = engine.transcribe_with_prompt(kOneSecond, std::nullopt, 0.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Transcription failed: encoder failed");
    // A decode that fails in whisper still counts as a call, unlike empty input.
    EXPECT_EQ(engine.call_count(), 1u);

    script.fail_with.reset();
    // The second text ends in the first byte of an unfinished UTF-8 character. One unreadable
    // segment fails the whole decode, so the good segment before it is not returned either. Token
    // text is treated more gently: there a bad byte is only replaced.
    script.segments = {ScriptedSegment{.text = " fine"}, ScriptedSegment{.text = " bad \xC3"}};
    r = engine.transcribe_with_prompt(kOneSecond, std::nullopt, 0.0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Failed to get segment text: ")) << r.error().message();
}

// A stop asked before a decode refuses it without starting whisper, whose encoder cannot be
// stopped midway; the stop is passed on to the decode otherwise.
TEST_F(EngineFixture, AStopAskedBeforeADecodeRefusesIt) {
    bool stop = false;
    // The callback holds the flag by reference, so setting it later takes effect without another
    // set_abort.
    engine.set_abort([&] { return stop; });
    ASSERT_TRUE(engine.transcribe_with_prompt(kOneSecond, std::nullopt, 0.0));
    ASSERT_EQ(script.calls.size(), 1u);
    EXPECT_TRUE(script.calls[0].should_abort);
    stop = true;
    auto r = engine.transcribe_with_prompt(kOneSecond, std::nullopt, 0.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Transcription failed: aborted");
    EXPECT_EQ(script.calls.size(), 1u) << "whisper was started";
}

TEST_F(EngineFixture, SwitchesAreReadOnEveryCall) {
    struct Case {
        const char* name;
        const char* value;
        std::function<void(const DecodeParams&)> check;
    };
    auto defaults = [](const DecodeParams& p) {
        // The expected count is worked out from the machine running the test, because the engine
        // asks for its processors too.
        EXPECT_EQ(p.n_threads, whisper_thread_count(available_parallelism()));
        EXPECT_EQ(p.language, "en");
        EXPECT_TRUE(p.token_timestamps);
        EXPECT_TRUE(p.suppress_blank);
        EXPECT_TRUE(p.suppress_nst);
        EXPECT_EQ(p.temperature, 0.0f);
        EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);
        EXPECT_FLOAT_EQ(p.entropy_thold, 2.4f);
        EXPECT_FLOAT_EQ(p.logprob_thold, -1.0f);
        EXPECT_FLOAT_EQ(p.no_speech_thold, 0.6f);
        EXPECT_TRUE(p.no_context);
        EXPECT_FLOAT_EQ(p.max_initial_ts, 1.0f);
        EXPECT_FALSE(p.tdrz_enable);
    };
    auto diar_on = [](const DecodeParams& p) {
        EXPECT_FLOAT_EQ(p.logprob_thold, -1.3f);
        EXPECT_FLOAT_EQ(p.no_speech_thold, 0.45f);
        EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);
        EXPECT_FALSE(p.suppress_nst);
    };
    // A switch is on for "1" or "true", whatever the case and surrounding blanks; "yes" and "on"
    // leave it off. The token split variant expects the default parameters because it works on the
    // segments after the decode and asks nothing different of whisper.
    std::vector<Case> cases = {
        {"QUORVANE_WHISPER_DIAR_MODE", nullptr, defaults},
        {"QUORVANE_WHISPER_DIAR_MODE", "1", diar_on},
        {"QUORVANE_WHISPER_DIAR_MODE", " True\n", diar_on},
        {"QUORVANE_WHISPER_DIAR_MODE", "yes", defaults},
        {"QUORVANE_WHISPER_SEG_VARIANT", " A_Tight ", [](const DecodeParams& p) {
             EXPECT_TRUE(p.no_context);
             EXPECT_FLOAT_EQ(p.max_initial_ts, 0.5f);
         }},
        {"QUORVANE_WHISPER_SEG_VARIANT", "c_token_split", defaults},
        {"QUORVANE_TDRZ", "TRUE", [](const DecodeParams& p) { EXPECT_TRUE(p.tdrz_enable); }},
        {"QUORVANE_TDRZ", "on", [](const DecodeParams& p) { EXPECT_FALSE(p.tdrz_enable); }},
    };
    for (const auto& c : cases) {
        const auto text = c.value ? std::optional<std::string_view>(c.value) : std::nullopt;
        // Built anew for each row, so a switch turned on by one row is off again in the next. The
        // values go straight to the parsers and the environment is not touched. A name not listed
        // here falls through to the diarization switch, so a row for another switch needs its own
        // branch.
        DecodeSwitches read;
        if (std::string_view(c.name) == "QUORVANE_WHISPER_SEG_VARIANT") read.variant = parse_seg_variant(text);
        else if (std::string_view(c.name) == "QUORVANE_TDRZ") read.tdrz = parse_decode_switch(text);
        else read.diar_mode = parse_decode_switch(text);
        // The engine was built before this and is used for all rows, so a decode has to look the
        // switches up itself.
        set_switches(TranscriptionSwitches{.decode = read});
        decode();
        SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(unset)"));
        c.check(script.calls.back());
    }
}

TEST_F(EngineFixture, OnlyANonEmptyPromptIsPassed) {
    // An empty prompt counts as none at all and does not reach whisper as an empty string.
    decode(0.0, "");
    EXPECT_FALSE(script.calls.back().initial_prompt);
    decode(0.0, "Budget review with Dana");
    EXPECT_EQ(script.calls.back().initial_prompt, "Budget review with Dana");
}

TEST_F(EngineFixture, TokenSplitVariantCutsOnlyAtLongPauses) {
    set_switches(TranscriptionSwitches{.decode = {.variant = parse_seg_variant("C_TOKEN_SPLIT")}});
    script.segments = {
        // 0.51 s between "one" and "two": cut. Exactly 0.5 s between "two" and "three": no cut.
        ScriptedSegment{.text = " one two three",
                        .t0 = 0,
                        .t1 = 300,
                        .tokens = {{.text = " one", .t0 = 0, .t1 = 50},
                                   {.text = " two", .t0 = 101, .t1 = 150},
                                   {.text = " three", .t0 = 200, .t1 = 250}}},
        // Only 0.59 s long: never cut, whatever the pause.
        ScriptedSegment{.text = " later",
                        .t0 = 300,
                        .t1 = 359,
                        .tokens = {{.text = " la", .t0 = 300, .t1 = 305}, {.text = "ter", .t0 = 358, .t1 = 359}}}};
    // Pieces come back in the order they were spoken, which is not the order of their numbers: 1,
    // 3, 2.
    auto segs = decode();
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].text, "one");
    EXPECT_EQ(segs[0].sequence_number, 1u);
    EXPECT_DOUBLE_EQ(segs[0].start_time_seconds, 0.0);
    // The cut falls midway through the pause, at 0.755, and both pieces use it, so no time is lost
    // or counted twice between them.
    EXPECT_DOUBLE_EQ(segs[0].end_time_seconds, (0.5 + 1.01) / 2);
    EXPECT_EQ(segs[1].text, "two three");
    // The new piece takes the next number the engine hands out, after the later segment's 2.
    EXPECT_EQ(segs[1].sequence_number, 3u);
    EXPECT_DOUBLE_EQ(segs[1].start_time_seconds, (0.5 + 1.01) / 2);
    // The last piece keeps the end of the original segment, not the 2.5 at which its last token
    // ends.
    EXPECT_DOUBLE_EQ(segs[1].end_time_seconds, 3.0);
    EXPECT_EQ(segs[1].tokens.size(), 2u);
    EXPECT_FLOAT_EQ(segs[1].text_features.value().bpe_split_ratio, 0.0f);
    EXPECT_EQ(segs[2].text, "later");
    EXPECT_EQ(segs[2].sequence_number, 2u);
    EXPECT_EQ(engine.segment_count(), 3u);

    // Without the switch the same decode stays whole.
    set_switches(TranscriptionSwitches{.decode = {.variant = parse_seg_variant("current")}});
    EXPECT_EQ(decode().size(), 2u);
}

TEST_F(EngineFixture, EveryTenthCallLogsTimingAndMemory) {
    script.segments = {ScriptedSegment{.text = " hello"}};
    test::LogCapture logs(true);
    for (int i = 0; i < 9; ++i) decode();
    // Nine decodes must leave no line, so the one found after the next decode belongs to the
    // tenth.
    EXPECT_TRUE(logs.lines_starting("[whisper] call").empty());
    decode();
    auto lines = logs.lines_starting("[whisper] call");
    ASSERT_EQ(lines.size(), 1u);
    // Duration and memory differ from run to run, so only their form is checked; the memory change
    // must carry a sign. The audio length is fixed by the 16000 samples.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\[whisper\] call #10 took \d+ms, 1\.0s audio, RSS \d+\xE2\x86\x92\d+ MB \(\xCE\x94[+-]\d+ MB\))")))
        << lines[0];

    // Without `ps` the memory part is left out.
    ScopedEnv no_path("PATH", "/nonexistent");
    for (int i = 0; i < 10; ++i) decode();
    lines = logs.lines_starting("[whisper] call");
    // The capture still holds the line of call 10, so the new one is the second. The pattern has
    // to match the whole line, which is what proves that no memory part follows.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[whisper\] call #20 took \d+ms, 1\.0s audio)"))) << lines[1];
}

TEST(EngineRules, ResidentMemoryIsReadFromPs) {
    // Asks the real ps about the running test, so it needs that program on the path. The amount
    // varies, and only zero would be wrong.
    auto mb = TranscriptionEngine::read_rss_mb();
    ASSERT_TRUE(mb);
    EXPECT_GT(*mb, 0u);
}

TEST_F(EngineFixture, WhisperOnceStampsTheSpeakerAndSkipsEmptyInput) {
    script.segments = {ScriptedSegment{.text = " hello"}, ScriptedSegment{.text = " again"}};
    // The offset and the speaker index are passed in by the caller; the index goes on every
    // segment, not just the first.
    auto segs = whisper_once(engine, kOneSecond, 4.0, 2);
    ASSERT_TRUE(segs);
    ASSERT_EQ(segs->size(), 2u);
    for (const auto& s : *segs) EXPECT_EQ(s.speaker_index, 2);
    EXPECT_DOUBLE_EQ((*segs)[0].start_time_seconds, 4.0);

    auto none = whisper_once(engine, {}, 0.0, 1);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // Still the one call from above: empty audio did not reach the engine's count.
    EXPECT_EQ(engine.call_count(), 1u);

    script.fail_with = "boom";
    auto err = whisper_once(engine, kOneSecond, 0.0, 1);
    ASSERT_FALSE(err);
    // The engine's error comes through with its wording unchanged.
    EXPECT_EQ(err.error().message(), "Transcription failed: boom");
}

}  // namespace
}  // namespace qv::transcription
