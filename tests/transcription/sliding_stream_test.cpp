// The sliding-window live decoder driven through the real engine over a scripted recogniser
// (token times in 10 ms units from the window start), once over the real whisper.cpp with the
// generated tiny model, and its text clean-up functions.
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/code_points.h"
#include "core/text.h"
#include "live_tokens.h"
#include "support/scoped_switches.h"
#include "support/scripted_context.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/two_processors.h"
#include "support/wav.h"
#include "transcription/engine.h"
#include "transcription/sliding_stream.h"

namespace qv::transcription {
namespace {

using test::ScriptedSegment;
using test::ScriptedToken;

// A scripted word. t0 counts 10 ms units from the window start, so 52 means 0.52 s into the
// window. The default p of 0.9 is high enough for a single word to pass as speech on its own; the
// tests that need an unconvincing word lower it.
struct Word {
    std::string text;
    std::int64_t t0;
    float p = 0.9f;
};

// Joins the word texts with nothing between them, so each word must bring its own leading space. A
// token lasts 15 units: a word at 110 ends at 125, which is also the segment's end when it comes
// last. An empty list gives a segment from 0 to 0 without tokens.
ScriptedSegment words_segment(const std::vector<Word>& words) {
    ScriptedSegment s;
    for (const auto& w : words) {
        s.text += w.text;
        s.tokens.push_back(ScriptedToken{.text = w.text, .t0 = w.t0, .t1 = w.t0 + 15, .p = w.p});
    }
    s.t0 = words.empty() ? 0 : words.front().t0;
    s.t1 = words.empty() ? 0 : words.back().t0 + 15;
    return s;
}

// A 220 Hz sine at 16 kHz. Its RMS is amplitude / sqrt(2), so the default 0.1 gives about 0.07,
// well over the 0.02 silence gate. Rounding the sample count, rather than truncating it, keeps
// lengths such as 1.9 s at exactly 30400 samples.
std::vector<float> tone(double seconds, float amplitude = 0.1f) {
    std::vector<float> out(static_cast<std::size_t>(std::lround(seconds * 16000)));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0));
    return out;
}

// GoogleTest builds a new fixture for each test, so no horizon, ring or prompt carries over. The
// engine's context is made from script, which is declared first and therefore outlives it; the
// tests steer later decodes by changing script after construction.
struct SlidingTest : ::testing::Test {
    test::ScriptedState script;
    TranscriptionEngine engine{std::make_unique<test::ScriptedContext>(script)};
    SlidingWhisperStream stream{16000, 6.0, 2.0};

    // Replaces the whole scripted decode and then ticks once, so the words given are all that this
    // decode hears, not an addition to the earlier ones. A failed tick is recorded as a non-fatal
    // failure and gives an empty list.
    std::vector<Segment> tick_with(const std::vector<Word>& words) {
        script.segments = {words_segment(words)};
        auto r = stream.tick(engine);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::vector<Segment>{};
    }
};

TEST_F(SlidingTest, FirstDecodeEmitsNothingTheSecondEmitsWhatBothAgreeOn) {
    stream.push_samples(tone(3.0));
    ASSERT_TRUE(stream.is_due());
    EXPECT_TRUE(tick_with({{" hello", 50}, {" world", 100}}).empty());
    EXPECT_EQ(stream.emitted_until_s(), 0.0);
    // The first decode emitted nothing and left the horizon at 0, so the same 3 s of audio are
    // still waiting and the stream stays due without a new push.
    EXPECT_TRUE(stream.is_due());

    // " hello" moved by 0.02 s and " world" by 0.1 s, which still counts as agreement. " again" at
    // 2.0 has no token near it in the first decode and has to wait.
    auto out = tick_with({{" hello", 52, 0.8f}, {" world", 110, 0.6f}, {" again", 200}});
    ASSERT_EQ(out.size(), 1u);
    const Segment& s = out[0];
    EXPECT_EQ(s.text, "hello world");
    ASSERT_EQ(s.tokens.size(), 2u);
    // The times come from the decode that confirms, not from the one before: 0.52 rather than
    // 0.50. The end is the last agreed token's, 1.10 + 0.15 = 1.25, so the waiting " again" does
    // not stretch the row.
    EXPECT_DOUBLE_EQ(s.start_time_seconds, 0.52);
    EXPECT_DOUBLE_EQ(s.end_time_seconds, 1.25);
    // The mean of the two emitted tokens, (0.8 + 0.6) / 2. The probabilities are floats, hence the
    // tolerance.
    EXPECT_NEAR(s.confidence, 0.7, 1e-6);
    EXPECT_EQ(s.speaker, "Speaker");
    EXPECT_EQ(s.speaker_index, 0);
    EXPECT_EQ(s.sequence_number, 0u);
    EXPECT_EQ(s.audio_source, "");
    EXPECT_TRUE(s.is_final);
    EXPECT_FALSE(s.speaker_identity_status);
    EXPECT_EQ(s.avg_logprob, -0.1f);
    ASSERT_TRUE(s.text_features);
    // The horizon is the start of the last emitted token, 1.1, not its end at 1.25.
    EXPECT_DOUBLE_EQ(stream.emitted_until_s(), 1.1);
    EXPECT_EQ(stream.prompt_tail(), "hello world");

    // The next decode is prompted with what was emitted.
    stream.push_samples(tone(2.0));
    tick_with({{" again", 200}});
    ASSERT_EQ(script.calls.size(), 3u);
    EXPECT_FALSE(script.calls[0].initial_prompt);
    EXPECT_EQ(script.calls[2].initial_prompt, "hello world");
}

// Three rules meet here: a token must not lie too far behind the horizon, must not repeat a
// recently emitted word close by, and must have a token of the previous decode near it in time.
// That last rule does not compare words: "yes" at 1.7 passes although the previous decode held
// only "we", "go" and "later".
TEST_F(SlidingTest, RingHorizonAndAgreementDecideEachToken) {
    stream.push_samples(tone(4.0));
    tick_with({{" we", 150}, {" go", 200}});
    auto out = tick_with({{" we", 150}, {" go", 200}, {" later", 260}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "we go");
    EXPECT_EQ(stream.emitted_until_s(), 2.0);

    // 1.69 lies before the horizon's 0.3 s reach, 1.7 exactly on it; "go" 0.3 s from the emitted
    // "go" is held back by the ring, 0.31 s from it is new (and agrees with "later" at 2.6).
    out = tick_with({{" now", 169}, {" yes", 170}, {" Go", 230}, {" go", 231}});
    ASSERT_EQ(out.size(), 1u);
    // The ring compares normalised words, so the capital in " Go" does not get it past the "go"
    // emitted at 2.0.
    EXPECT_EQ(out[0].text, "yes go");
    EXPECT_DOUBLE_EQ(out[0].tokens[0].start, 1.7);
    EXPECT_DOUBLE_EQ(out[0].tokens[1].start, 2.31);
    EXPECT_DOUBLE_EQ(stream.emitted_until_s(), 2.31);
    EXPECT_EQ(stream.prompt_tail(), "we go yes go");
}

// The two decodes agree on the word, but one word at probability 0.5 is too little evidence for a
// row. It still enters the ring and moves the horizon to 1.0, so the same sound is not offered
// again; only the prompt stays clear of it.
TEST_F(SlidingTest, UnconvincingSegmentIsDroppedButItsTokensAreRemembered) {
    stream.push_samples(tone(3.0));
    tick_with({{" um", 100, 0.5f}});
    EXPECT_TRUE(tick_with({{" um", 100, 0.5f}}).empty());
    EXPECT_EQ(stream.recent_token_count(), 1u);
    EXPECT_EQ(stream.emitted_until_s(), 1.0);
    EXPECT_EQ(stream.prompt_tail(), "");
}

TEST_F(SlidingTest, SilentWindowIsNeverDecoded) {
    stream.push_samples(tone(3.0, 0.01f));   // RMS about 0.007, under the 0.02 gate
    auto out = stream.tick(engine);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_TRUE(script.calls.empty());
    // The gate moves the horizon to the end of the audio without a decode. The next tick falls due
    // 2 s of new audio later, which is why 1.9 s is still too little and the extra 0.1 s is
    // enough.
    EXPECT_EQ(stream.emitted_until_s(), 3.0);
    EXPECT_FALSE(stream.is_due());
    stream.push_samples(tone(1.9, 0.01f));
    EXPECT_FALSE(stream.is_due());
    stream.push_samples(tone(0.1, 0.01f));
    EXPECT_TRUE(stream.is_due());

    // One loud 3200-sample block anywhere in the window is enough to decode.
    stream.push_samples(tone(0.2));
    script.segments = {words_segment({{" hi", 10}})};
    ASSERT_TRUE(stream.tick(engine));
    EXPECT_EQ(script.calls.size(), 1u);

    // With no audio at all a tick succeeds with an empty list and leaves the decoder alone, so the
    // call count stays at 1.
    SlidingWhisperStream empty(16000, 6.0, 2.0);
    auto none = empty.tick(engine);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(script.calls.size(), 1u);
}

// Through a pause the stream stays due, but once a decode has confirmed the last words and
// only quiet came after it, a decode could add nothing: the loop skips it, and the gate alone
// moves the horizon once the speech has left the window.
TEST_F(SlidingTest, QuietAfterConfirmedWordsBringsNoDecode) {
    auto silence = [](double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f); };
    stream.push_samples(tone(3.0));
    EXPECT_FALSE(stream.skip_quiet_tick());   // loud audio not decoded yet
    tick_with({{" we", 100}, {" go", 250}});
    stream.push_samples(silence(2.0));
    // " go" is not confirmed yet: the next decode is the one that can confirm it.
    ASSERT_TRUE(stream.is_due());
    EXPECT_FALSE(stream.skip_quiet_tick());
    // The stream is 5 s long and still fits the 6 s window, so window times equal stream times and
    // 250 means 2.5 s in both decodes.
    ASSERT_EQ(tick_with({{" we", 100}, {" go", 250}}).size(), 1u);
    EXPECT_DOUBLE_EQ(stream.emitted_until_s(), 2.5);

    stream.push_samples(silence(2.0));
    // Being due depends only on the audio past the horizon, here 7.0 - 2.5 = 4.5 s.
    // skip_quiet_tick is the separate question of whether that audio is worth a decode, and a
    // caller has to ask it before tick.
    ASSERT_TRUE(stream.is_due());
    EXPECT_TRUE(stream.skip_quiet_tick());
    EXPECT_EQ(script.calls.size(), 2u);
    EXPECT_DOUBLE_EQ(stream.emitted_until_s(), 2.5);   // the tone is still in the window
    // At 9 s of audio the window spans 3.0 to 9.0, which leaves the 3 s tone just outside. With
    // nothing loud left, the horizon may jump to the end of the stream.
    stream.push_samples(silence(2.0));                 // now it has left
    EXPECT_TRUE(stream.skip_quiet_tick());
    EXPECT_DOUBLE_EQ(stream.emitted_until_s(), 9.0);
    EXPECT_EQ(script.calls.size(), 2u);

    // Speech again: decoded as soon as it is due.
    stream.push_samples(tone(2.0));
    ASSERT_TRUE(stream.is_due());
    EXPECT_FALSE(stream.skip_quiet_tick());
}

// A decode that agreed on nothing leaves its words waiting: quiet after it still brings the
// decode that can confirm them.
TEST_F(SlidingTest, UnconfirmedWordsAreDecodedAgainOverQuiet) {
    // The only word starts at 2.5, near the end of the tone, and has been heard once. Skipping the
    // quiet that follows would lose it, because a second decode has to agree before it is emitted.
    stream.push_samples(tone(3.0));
    tick_with({{" hello", 250}});
    stream.push_samples(std::vector<float>(32000, 0.0f));
    EXPECT_FALSE(stream.skip_quiet_tick());
    ASSERT_EQ(tick_with({{" hello", 252}}).size(), 1u);
}

TEST_F(SlidingTest, WindowKeepsTheNewestAudio) {
    EXPECT_EQ(stream.window_samples(), 96000u);
    EXPECT_EQ(stream.overlap_samples(), 32000u);
    stream.push_samples(tone(5.0));
    stream.push_samples(tone(2.5));
    EXPECT_EQ(stream.buffered_samples(), 96000u);
    // 7.5 s were pushed into a 6 s window, so the oldest 1.5 s are gone and buffer times are
    // counted from there.
    EXPECT_DOUBLE_EQ(stream.buffer_start_s(), 1.5);
    script.segments = {words_segment({{" hi", 10}})};
    ASSERT_TRUE(stream.tick(engine));
    EXPECT_EQ(script.sample_counts.back(), 96000u);

    // Many small pushes: the window is always exactly the newest 6 s, in order.
    SlidingWhisperStream ramp(16000, 6.0, 2.0);
    std::vector<float> chunk(1600);
    float next = 0.0f;
    // 200 chunks of 1600 samples make 320000 samples or 20 s, so the window must start at 14 s.
    // Each sample holds its own index, which exposes a lost, doubled or swapped chunk; floats hold
    // whole numbers of this size exactly, so the ends can be compared with EXPECT_EQ.
    for (int c = 0; c < 200; ++c) {
        for (auto& x : chunk) x = next++;
        ramp.push_samples(chunk);
    }
    auto w = ramp.window();
    ASSERT_EQ(w.size(), 96000u);
    EXPECT_EQ(w.front(), next - 96000.0f);
    EXPECT_EQ(w.back(), next - 1.0f);
    EXPECT_NEAR(ramp.buffer_start_s(), 14.0, 1e-9);
}

TEST_F(SlidingTest, DecoderErrorChangesNothing) {
    stream.push_samples(tone(3.0));
    tick_with({{" we", 100}, {" go", 150}});
    // The failure falls between two agreeing decodes. If the failed tick cleared or replaced the
    // remembered tokens, the decode after it would count as a first one and emit nothing.
    script.fail_with = "out of memory";
    auto r = stream.tick(engine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Transcription failed: out of memory");
    script.fail_with.reset();
    // The tokens of the decode before the failure still confirm this one.
    auto out = tick_with({{" we", 100}, {" go", 150}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "we go");
}

TEST_F(SlidingTest, RingKeepsTheNewest256Tokens) {
    stream.push_samples(tone(6.0));
    std::vector<Word> many;
    // The words are all different, so the ring holds none of them back although they start only 20
    // ms apart. The last starts at 279 * 2 = 558 units, 5.58 s, still inside the 6 s of audio.
    for (int i = 0; i < 280; ++i) many.push_back({" w" + std::to_string(i), i * 2});
    tick_with(many);
    auto out = tick_with(many);
    ASSERT_EQ(out.size(), 1u);
    // The capacity limits what is remembered, not what one tick may emit: all 280 tokens come out
    // and the oldest 24 then drop from the ring.
    EXPECT_EQ(out[0].tokens.size(), 280u);
    EXPECT_EQ(stream.recent_token_count(), SlidingWhisperStream::kRingCapacity);
}

TEST_F(SlidingTest, FlushEmitsEverythingPastTheHorizonWithoutAgreement) {
    stream.push_samples(tone(4.0));
    tick_with({{" we", 100}, {" go", 150}});
    tick_with({{" we", 100}, {" go", 150}});
    // The two ticks left the horizon at 1.5, the start of "go". "we" at 1.0 lies before it and is
    // dropped. "go" comes out a second time because a flush does not consult the ring as a tick
    // does, and "home" and "now" need no earlier decode to agree.
    script.segments = {words_segment({{" we", 100}, {" go", 150}, {" home", 300}, {" now", 350}})};
    auto out = stream.flush(engine);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].text, "go home now");   // "go" starts exactly at the horizon
    EXPECT_EQ(stream.emitted_until_s(), 4.0);
    EXPECT_EQ(stream.prompt_tail(), "we go go home now");

    // The first flush moved the horizon to the end of the audio at 4.0, so a second flush that
    // hears "we" at 1.0 again has nothing to add.
    script.segments = {words_segment({{" we", 100}})};
    out = stream.flush(engine);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
}

TEST(SlidingPrompt, KeepsTheLast220CharactersOnACharacterBoundary) {
    SlidingWhisperStream stream(16000, 6.0, 2.0);
    std::string all;
    // Each round adds 14 or 15 characters plus a joining space, 629 in all, so the tail has to be
    // cut. The text mixes one-, two- and three-byte characters, so a limit counted in bytes would
    // give a different tail and could split a character.
    for (int i = 0; i < 40; ++i) {
        Segment s;
        s.text = "  h\u00e9llo w\u00f6rld \u4e2d" + std::to_string(i) + " ";
        std::vector<Segment> one{s};
        stream.update_prompt_tail(one);
        if (!all.empty()) all += ' ';
        all += trim(s.text);
    }
    std::u32string want = code_points(all).substr(code_points(all).size() - 220);
    EXPECT_EQ(code_points(stream.prompt_tail()), want);
    EXPECT_TRUE(is_valid_utf8(stream.prompt_tail()));

    // The no-break space is trimmed like an ordinary one, which leaves nothing to add. The tail
    // must not gain even the joining space.
    Segment blank;
    blank.text = " \u00a0 ";
    std::string before = stream.prompt_tail();
    std::vector<Segment> one{blank};
    stream.update_prompt_tail(one);
    EXPECT_EQ(stream.prompt_tail(), before);
}

struct TextCase {
    std::string in;
    std::string want;
};

// A phrase of two words said three times in a row shrinks to one copy, while a three-word phrase
// said twice and a single word said four times stay. Five words said twice also shrink, whatever
// their case and punctuation, and the first copy is kept. Changed text is rejoined with single
// spaces; unchanged text keeps its spacing.
TEST(SlidingText, CollapseLoops) {
    const std::vector<TextCase> cases = {
        {"we can we can we can go", "we can go"},
        {"the plan is the plan is", "the plan is the plan is"},
        {"no no no no", "no no no no"},
        {"one two three four five One two three four five.", "one two three four five"},
        {"so  we   can    go", "so  we   can    go"},
        {"a b c", "a b c"},
        {"I said  we can we can we can  go now", "I said we can go now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(collapse_loops_in_text(c.in), c.want);
    }
}

TEST(SlidingText, CollapseNearRepeats) {
    const std::vector<TextCase> cases = {
        {"I think we should I mean I think we should go", "I think we should I mean go"},
        {"we can go we can", "we can go we can"},
        {"one  two three four five six", "one  two three four five six"},
        {"let us go, let us go now please", "let us go, now please"},
        {"... ... ... ... ... ... ...", "... ... ... ... ... ... ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(collapse_near_repeats_in_text(c.in), c.want);
    }
}

// Only the ends are stripped, so the apostrophe in "don't" and the dot in "a.b" survive.
// Guillemets are not ASCII and stay, yet lower-casing does reach accented letters.
TEST(SlidingText, NormWordStripsAsciiPunctuationAndLowerCases) {
    const std::vector<TextCase> cases = {
        {"Hello,", "hello"}, {"\u00a0\"Don't!\" ", "don't"}, {"...", ""},
        {"\u00abSo\u00bb", "\u00abso\u00bb"}, {"\u00c9T\u00c9", "\u00e9t\u00e9"}, {"(a.b)", "a.b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(norm_word(c.in), c.want);
    }
}

TEST(SlidingText, SpeechEvidence) {
    using live_test::tok;
    auto seg = [](std::string text, std::vector<TokenTiming> tokens) {
        Segment s;
        s.text = std::move(text);
        s.tokens = std::move(tokens);
        return s;
    };
    struct Case {
        const char* name;
        Segment s;
        bool want;
    };
    const std::vector<Case> cases = {
        {"two_words", seg("ok go", {tok(" ok", 0, 1, 0.1f), tok(" go", 1, 2, 0.1f)}), true},
        {"one_confident_word", seg("yes", {tok(" yes", 0, 1, 0.65f)}), true},
        {"one_unsure_word", seg("um", {tok(" um", 0, 1, 0.5f)}), false},
        {"one_letter", seg("a", {tok(" a", 0, 1, 0.99f)}), false},
        {"no_tokens", seg("hello", {}), false},
        {"empty", seg("", {tok(" x", 0, 1)}), false},
        {"punctuation_token", seg("ok.", {tok(" ok", 0, 1, 0.5f), tok(".", 1, 2, 0.7f)}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mic_or_sliding_segment_has_speech_evidence(c.s), c.want);
    }
}

// The wiring over whisper.cpp: random weights give arbitrary words, so only the plumbing and the
// stream's own invariants can be checked.
TEST(SlidingTinyWhisper, DecodesLiveAudioThroughTheRealEngine) {
    if (!std::filesystem::exists(test::tiny_whisper_model()))
        GTEST_SKIP() << "no " << test::tiny_whisper_model() << "; run scripts/make-test-data.sh";
    test::TwoProcessors two;
    // Set before the load, so that the model is loaded with the GPU switched off.
    test::ScopedSwitches gpu(TranscriptionSwitches{.whisper_use_gpu = false});
    auto engine = TranscriptionEngine::load(test::tiny_whisper_model().string());
    ASSERT_TRUE(engine) << engine.error().message();
    auto speech = test::read_wav_pcm16(test::speech_wav());
    ASSERT_FALSE(speech.empty());

    SlidingWhisperStream stream(16000, 6.0, 2.0);
    std::vector<Segment> rows;
    double horizon = 0.0;
    // A failed ASSERT inside the lambda returns from the lambda only, and the test goes on. The
    // captured horizon carries over from call to call, which checks that no tick or flush moves it
    // backwards.
    auto take = [&](const Result<std::vector<Segment>>& r) {
        ASSERT_TRUE(r) << r.error().message();
        for (const auto& s : *r) rows.push_back(s);
        EXPECT_GE(stream.emitted_until_s(), horizon);
        horizon = stream.emitted_until_s();
    };
    std::span<const float> all(speech);
    // Feeds half a second at a time, as live capture would; the last piece may be shorter.
    for (std::size_t at = 0; at < all.size(); at += 8000) {
        stream.push_samples(all.subspan(at, std::min<std::size_t>(8000, all.size() - at)));
        if (stream.is_due()) take(stream.tick(*engine));
    }
    take(stream.flush(*engine));
    EXPECT_GE(engine->call_count(), 3u);
    // A flush settles everything, so the horizon must meet the end of the audio even when the last
    // decode gave no words.
    EXPECT_DOUBLE_EQ(stream.emitted_until_s(), stream.buffer_end_s());
    for (const auto& s : rows) {
        EXPECT_FALSE(s.tokens.empty());
        EXPECT_TRUE(mic_or_sliding_segment_has_speech_evidence(s));
        EXPECT_LE(s.start_time_seconds, s.end_time_seconds);
    }
    EXPECT_LE(utf8_length(stream.prompt_tail()), SlidingWhisperStream::kPromptChars);
}

}  // namespace
}  // namespace qv::transcription
