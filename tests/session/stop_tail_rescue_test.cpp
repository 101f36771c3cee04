// The stop-time tail rescue on a real SQLite file, with audio the real buffer wrote and a
// scripted recogniser: when it leaves the tail to the loop's flush, when it only appends what
// the live rows miss, when it replaces them (and that a failed store replaces nothing); and the
// token filters it shares with the loop's final flush.
#include "session/stop_tail_rescue.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/page_event_counters.h"
#include "core/uuid.h"
#include "db/db_test_support.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "diarization/oracle.h"
#include "session/session_fixture.h"
#include "support/log_capture.h"
#include "support/scripted_context.h"
#include "transcription/audio_buffer.h"
#include "transcription/engine.h"
#include "transcription/segment_rows.h"

namespace qv::session {
namespace stop_tail_rescue_test {

using Tokens = std::vector<TokenTiming>;
using transcription::TranscriptionEngine;

// A leading space in the text starts a new word; text without one, such as "." or "ing", continues
// the word before. The filters depend on that, so keep the spaces when adding cases. The default
// probability of 0.9 counts as sure in these tests.
TokenTiming tok(std::string text, double start, double end, float prob = 0.9f) {
    return TokenTiming{.text = std::move(text), .start = start, .end = end, .prob = prob};
}

// Comparing texts alone keeps a failure readable as a list of words; times and probabilities are
// not checked through this helper.
std::vector<std::string> texts_of(const Tokens& tokens) {
    std::vector<std::string> out;
    for (const auto& t : tokens) out.push_back(t.text);
    return out;
}

// Words spread evenly over [start, end); the last one may carry the sentence's end.
Tokens spoken(std::vector<std::string> words, double start, double end, float prob = 0.9f) {
    Tokens out;
    // Each word gets an equal share of the span: four words over 8.5 to 10.0 take 0.375 s each,
    // and every word starts where the last one ended, so there are no pauses inside one call.
    const double each = (end - start) / static_cast<double>(words.size());
    for (std::size_t i = 0; i < words.size(); ++i)
        out.push_back(tok(words[i], start + each * static_cast<double>(i), start + each * static_cast<double>(i + 1),
                          prob));
    return out;
}

// Appends the parts in the order given without sorting, so callers list them in time order. A
// pause between two parts is how a case gets a gap in the speech.
Tokens join(std::initializer_list<Tokens> parts) {
    Tokens out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Member order matters. The state is built from dir and events, and the engine's context from
// script, so those must be declared first; destruction runs in reverse and ends the users before
// what they use.
struct StopTailRescueTest : ::testing::Test {
    test::TempDir dir{"stop-tail"};
    test::RecordedEvents events;
    std::unique_ptr<AppState> state = test::make_session_state(dir.path(), events);
    std::string sid = new_uuid_v4();
    test::ScriptedState script;
    TranscriptionEngine engine{std::make_unique<test::ScriptedContext>(script)};
    test::LogCapture logs{true};

    void SetUp() override {
        // A failed ASSERT in SetUp makes gtest skip the test body, so no case runs without its
        // session row.
        ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
        // Opens oracle state that lives outside this fixture; TearDown closes it so that nothing
        // carries over into the next test.
        diarization::oracle::begin_session(sid);
        // The buffer's stability wait polls without sleeping.
        transcription::AudioBufferOptions options;
        // An empty sleep lets the wait loop run through its polls at once, so the tests do not
        // spend real time on it.
        options.timing.sleep = [](std::chrono::milliseconds) {};
        state->audio_buffer_manager.set(transcription::AudioBufferManager(dir.path(), options));
        // This counter is global and would keep counts from earlier tests, while the cases below
        // expect exactly 0 or 1.
        page_events::EMIT_TRANSCRIPT_CORRECTED.store(0);
        // Starting at 100 sets rescued rows apart from those that store() writes with the small
        // numbers 1 to 3.
        state->next_sequence_number.store(100);
    }
    void TearDown() override { diarization::oracle::end_session(); }

    // The recorded length fixes where the tail window ends: after 50 s of audio, a 24 s window
    // runs from 26 to 50.
    void record(double seconds) {
        state->audio_buffer_manager.with(
            [&](transcription::AudioBufferManager& buffer) { test::write_session_audio(buffer, sid, seconds); });
    }
    // The next decode answers these tokens (session times; the decode starts at `offset`).
    void decodes(const Tokens& tokens, double offset = 0.0) {
        test::ScriptedSegment seg;
        for (const auto& t : tokens) {
            seg.text += t.text;
            // Segment times are whole hundredths of a second counted from the start of the decode.
            // Rounding matters because 0.29 * 100 is slightly under 29 in floating point and a
            // plain cast would give 28.
            seg.tokens.push_back({.text = t.text,
                                  .t0 = std::llround((t.start - offset) * 100.0),
                                  .t1 = std::llround((t.end - offset) * 100.0),
                                  .p = t.prob});
        }
        // Calling front() or back() on an empty vector is undefined, and the window test does pass
        // an empty list.
        seg.t0 = seg.tokens.empty() ? 0 : seg.tokens.front().t0;
        seg.t1 = seg.tokens.empty() ? 0 : seg.tokens.back().t1;
        // Assigns instead of appending, so a later call replaces the script of an earlier one.
        script.segments = {seg};
    }
    std::int64_t store(std::string text, double start, double end, std::string_view lane = "system",
                       std::int32_t seq = 1) {
        // The lane decides the speaker too: "system" rows belong to "Speaker 1" with index 1, any
        // other lane to "You" with index 0.
        auto id = db::insert_segment(state->db, {.session_id = sid,
                                                 .sequence_number = seq,
                                                 .speaker = lane == "system" ? "Speaker 1" : "You",
                                                 .speaker_index = lane == "system" ? 1 : 0,
                                                 .text = std::move(text),
                                                 .start_time = start,
                                                 .end_time = end,
                                                 .audio_source = std::string(lane)});
        // ASSERT macros only work in functions returning void, so a failed insert is recorded here
        // and 0 is returned. The error text is read only when the check fails.
        EXPECT_TRUE(id) << id.error().describe();
        return id.value_or(0);
    }
    // "speaker|index|source|text" of the session's rows in time order.
    std::vector<std::string> rows() {
        // The id breaks ties between rows with the same start time, which keeps the expected order
        // stable.
        return test::texts(state->db, fmt::format("SELECT speaker || '|' || speaker_index || '|' || audio_source || "
                                                  "'|' || text FROM segments WHERE session_id = '{}' ORDER BY "
                                                  "start_time, id",
                                                  sid));
    }
    // Runs the rescue the way the stop path is tested throughout: real state and database,
    // recorded events, scripted engine.
    TailRescueOutcome rescue(double window_secs = kDefaultTailRescueWindowS) {
        return commit_turn_stream_stop_tail_rescue(*state, &events, sid, engine, window_secs);
    }
};

// With 0.9 s recorded the rescue gives up before it decodes. The script holds two good words, so
// the empty call list proves that the engine was never asked.
TEST_F(StopTailRescueTest, TooLittleAudioLeavesTheTailToTheFlushQuietly) {
    record(0.9);
    decodes(spoken({" Thanks", " everyone."}, 0.1, 0.8));
    const auto out = rescue();
    EXPECT_FALSE(out.handled);
    EXPECT_EQ(out.rows, 0u);
    EXPECT_TRUE(logs.lines_starting("[turn-stream.tail_rescue]").empty());
    EXPECT_TRUE(script.calls.empty());

    // No buffered audio at all says so.
    EXPECT_FALSE(
        commit_turn_stream_stop_tail_rescue(*state, &events, new_uuid_v4(), engine, kDefaultTailRescueWindowS).handled);
    // The fresh session id has no audio. No rescue line had been logged before that call, so this
    // single line must come from it.
    EXPECT_EQ(logs.lines_starting("[turn-stream.tail_rescue] unavailable: archived audio is empty").size(), 1u);
}

// How the switch's text reads is the start-up reader's table.
TEST_F(StopTailRescueTest, TheWindowIsTheSwitchs) {
    // Longer than the widest window tried, 45 s, so the start of the recording never cuts a window
    // short.
    record(50.0);
    // An empty decode stores nothing, which lets the three rounds share one database.
    decodes({});
    struct Case {
        double window;
    };
    for (const Case c : {Case{24.0}, Case{8.0}, Case{45.0}}) {
        SCOPED_TRACE(c.window);
        logs.clear();
        EXPECT_FALSE(rescue(c.window).handled);
        // Audio reaches the engine at 16000 samples a second: a 24 s window gives 384000 samples,
        // and its log line reads 26.00-50.00.
        EXPECT_EQ(script.sample_counts.back(), static_cast<std::size_t>(c.window * 16000.0));
        EXPECT_TRUE(logs.contains(fmt::format("[turn-stream.tail_rescue] decoded no tokens window={:.2f}-50.00",
                                              50.0 - c.window)));
    }
}

TEST_F(StopTailRescueTest, AWeakDecodeChangesNothing) {
    record(6.0);
    store("so we agree on the plan", 2.0, 4.5);
    // The token passes the filter, hence kept=1 in the log, but one word is too little to replace
    // a six-word row that it overlaps.
    decodes({tok(" Um.", 2.1, 2.6)});
    const auto out = rescue();
    EXPECT_FALSE(out.handled);
    // replace_start is 2.00, the start of the stored row, and not 2.1, where the decoded word
    // begins.
    EXPECT_TRUE(logs.contains("[turn-stream.tail_rescue] skipped weak rescue raw_tokens=1 kept=1 content=1 "
                              "existing_tail_rows=1 replace_start=2.00"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"Speaker 1|1|system|so we agree on the plan"}));
}

TEST_F(StopTailRescueTest, ATailRowTheDecodeBarelyCoversStaysAndOnlyTheMissedSpanIsAppended) {
    record(10.5);
    // A 3 s row of six words; the decode agrees with its first two only, then says more.
    store("we should ship the beta today", 5.0, 8.0);
    // The first two words cover 0.8 s of the 3 s row. The other four begin at 8.5, after the row
    // has ended at 8.0, so they are the only speech that no row holds yet.
    decodes(join({spoken({" we", " should"}, 5.0, 5.8), spoken({" Then", " we", " celebrate", " together."}, 8.5, 10.0)}));
    const auto out = rescue();
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(out.rows, 1u);
    // The old row keeps its text and speaker, and " we should" is not stored a second time. The
    // new row has no speaker assigned yet, so it carries "(pending)" and index -1.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Speaker 1|1|system|we should ship the beta today",
                                                "(pending)|-1|system|Then we celebrate together."}));
    // kept_tokens counts all six decoded words, while appended_uncovered counts rows, here the one
    // built from the last four words.
    EXPECT_TRUE(logs.contains("[turn-stream.tail_rescue] skipped rescue: token coverage insufficient for existing "
                              "tail rows replace_start=5.00 rows=1 kept_tokens=6 appended_uncovered=1"));
    // A correction tells the page that rows were removed. Appending removes none, so no such event
    // may be sent.
    EXPECT_TRUE(events.named("transcript:corrected").empty());
}

TEST_F(StopTailRescueTest, WithoutTailRowsTheRescuedRowIsCommittedWithoutACorrection) {
    record(6.0);
    decodes(spoken({" Thanks", " everyone", " for", " joining."}, 1.0, 3.0, 0.8f));
    const auto out = rescue();
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(out.rows, 1u);
    EXPECT_EQ(rows(), (std::vector<std::string>{"(pending)|-1|system|Thanks everyone for joining."}));
    // The row takes the next number from the shared counter, which SetUp placed at 100.
    EXPECT_EQ(test::int_of(state->db, "SELECT sequence_number FROM segments"), 100);
    // All four tokens have probability 0.8f, so the row's confidence is 0.8. The tolerance is
    // needed because 0.8f widened to double is not exactly 0.8.
    EXPECT_NEAR(std::stod(test::text_of(state->db, "SELECT confidence FROM segments")), 0.8, 1e-6);
    EXPECT_EQ(events.named("transcript:segment").size(), 1u);
    EXPECT_TRUE(events.named("transcript:corrected").empty());
    EXPECT_EQ(page_events::EMIT_TRANSCRIPT_CORRECTED.load(), 0u);
}

TEST_F(StopTailRescueTest, ReplacedTailRowsAreDeletedAndThePageIsToldHowMany) {
    record(6.0);
    store("thanks every one", 1.0, 2.0, "system", 1);
    store("for joining us today", 2.0, 3.0, "system", 2);
    // Lies inside the replaced span from 1.0 to 3.0 but on the microphone lane. It must survive,
    // since the rescue replaces system rows only.
    store("bye", 2.5, 2.8, "microphone", 3);
    decodes(spoken({" Thanks", " everyone", " for", " joining", " us", " today."}, 1.0, 3.0));
    const auto out = rescue();
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(out.rows, 1u);
    // One row now stands for both system rows. It starts at 1.0 and so sorts ahead of the
    // microphone row at 2.5.
    EXPECT_EQ(rows(), (std::vector<std::string>{"(pending)|-1|system|Thanks everyone for joining us today.",
                                                "You|0|microphone|bye"}));
    // The payload is the number of deleted rows, 2, sent in one event; the counter below counts
    // events and therefore reads 1.
    EXPECT_EQ(events.payloads("transcript:corrected"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(page_events::EMIT_TRANSCRIPT_CORRECTED.load(), 1u);
    EXPECT_EQ(logs.lines_starting("[turn-stream.tail_rescue] replacing tail window=0.00-6.00 replace_start=1.00 "
                                  "raw_tokens=6 kept_tokens=6 trimmed_owned_prefix=0 deleted_rows=2 rows=1 text=")
                  .size(),
              1u);
}

TEST_F(StopTailRescueTest, ARescuedRowThatCannotBeStoredReplacesNothing) {
    record(6.0);
    store("thanks every one", 1.0, 2.0, "system", 1);
    store("for joining us today", 2.0, 3.0, "system", 2);
    decodes(spoken({" Thanks", " everyone", " for", " joining", " us", " today."}, 1.0, 3.0));
    // Rows can be read and deleted, but no new one can be stored.
    test::raw_exec(dir.path(), "CREATE TRIGGER refuse_rows BEFORE INSERT ON segments "
                               "BEGIN SELECT RAISE(FAIL, 'disk is full'); END;");
    const auto out = rescue();
    // Reporting the tail as unhandled leaves it to the loop's flush, so a failed store does not
    // end the attempt to save the speech.
    EXPECT_FALSE(out.handled);
    EXPECT_EQ(out.rows, 0u);
    EXPECT_EQ(rows(), (std::vector<std::string>{"Speaker 1|1|system|thanks every one",
                                                "Speaker 1|1|system|for joining us today"}));
    EXPECT_TRUE(events.named("transcript:corrected").empty());
    EXPECT_EQ(logs.lines_starting("[live-span] commit failed").size(), 1u);
}

TEST_F(StopTailRescueTest, TheTokenFilterKeepsTheTrustworthyStretch) {
    struct Case {
        const char* name;
        Tokens tokens;
        double a, t;
        std::vector<std::string> want;
    };
    // An unsure last word (0.3) takes its full stop along, though the stop itself is at 0.99.
    // After the 2.5 s pause from 1.5 to 4.0, a closing phrase goes when its first word is at 0.5
    // and stays at 0.7. " so" runs from 0.9 to 1.1 and is dropped because it began before 1.0. At
    // the front, "ing" and a lone "a" have no leading space and look like the rest of a cut word,
    // but "U" stays because ".S." completes it.
    const Case cases[] = {
        {"outside_the_window", {tok(" early", 0.5, 0.9), tok(" Fine.", 1.0, 1.5), tok(" late", 10.3, 10.9)}, 1.0,
         10.0, {" Fine."}},
        {"unsure_trailing_word_and_its_stop",
         {tok(" We", 1.0, 1.2), tok(" agree", 1.2, 1.5), tok(" maybe", 1.5, 1.8, 0.3f), tok(".", 1.8, 1.9, 0.99f)},
         1.0, 10.0, {" We", " agree"}},
        {"unsure_island_after_a_pause",
         {tok(" We", 1.0, 1.2), tok(" agree.", 1.2, 1.5), tok(" Thank", 4.0, 4.3, 0.5f), tok(" you.", 4.3, 4.6)},
         1.0, 10.0, {" We", " agree."}},
        {"sure_island_stays",
         {tok(" We", 1.0, 1.2), tok(" agree.", 1.2, 1.5), tok(" Thank", 4.0, 4.3, 0.7f), tok(" you.", 4.3, 4.6)},
         1.0, 10.0, {" We", " agree.", " Thank", " you."}},
        {"words_begun_before_the_anchor", {tok(",", 0.9, 1.0), tok(" so", 0.9, 1.1), tok(" Next", 1.2, 1.4)}, 1.0,
         10.0, {" Next"}},
        {"fragment_without_a_clean_start", {tok("ing", 1.0, 1.2), tok(" Next", 1.2, 1.4)}, 1.0, 10.0, {" Next"}},
        {"lone_letter_dropped", {tok("a", 1.0, 1.1), tok(" Next", 1.2, 1.4)}, 1.0, 10.0, {" Next"}},
        {"abbreviation_kept", {tok("U", 1.0, 1.1), tok(".S.", 1.1, 1.3), tok(" sales", 1.3, 1.6)}, 1.0, 10.0,
         {"U", ".S.", " sales"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(texts_of(filter_tail_rescue_tokens(c.tokens, c.a, c.t)), c.want);
    }
}

TEST_F(StopTailRescueTest, TheFinalFlushDropsUnfinishedOrUnsureFragments) {
    struct Case {
        const char* name;
        Tokens tokens;
        // Only whether anything survives is checked, not which tokens do.
        bool kept;
    };
    // A short flush needs a sentence end or a capital: " sounds good." passes on its full stop, "
    // Next we review" on its capital, and an opening digit does not count as one. High probability
    // alone does not help, as the three words at 0.95 show, and an unsure start at 0.6 sinks even
    // a finished sentence. Seven words pass without an end or a capital.
    const Case cases[] = {
        {"three_sure_lower_case_words", spoken({" and", " then", " we"}, 1.0, 2.0, 0.95f), false},
        {"two_words_ending_a_sentence", spoken({" sounds", " good."}, 1.0, 2.0), true},
        {"capitalised_without_an_end", spoken({" Next", " we", " review"}, 1.0, 2.0), true},
        {"opening_with_a_digit", spoken({" 3", " more", " items"}, 1.0, 2.0), false},
        {"unsure_first_word", spoken({" Sounds", " good."}, 1.0, 2.0, 0.6f), false},
        {"seven_words_always", spoken({" and", " a", " b", " c", " d", " e", " f"}, 1.0, 3.0), true},
        {"nothing_but_punctuation", {tok(" ...", 1.0, 1.2)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!filter_turn_stream_final_flush_tokens(c.tokens, 1.0, 10.0).empty(), c.kept);
    }
}

TEST_F(StopTailRescueTest, AnUncoveredRunMustReadAsARealSentence) {
    struct Case {
        const char* name;
        Tokens tokens;
        bool valid;
        // Judged by a separate function, so a run can be invalid without being a loop; only one
        // row below expects true.
        bool loop;
    };
    // A valid run here has a clean start, a sentence end, enough words, enough time and a good
    // average. Two words fail, as do three words in 0.6 s and an average of 0.7, while four words
    // at 0.9 over 2 s pass. Five times " no" counts as a loop when spread over 5 s, but the same
    // words within 2 s could be real speech and stay valid.
    const Case cases[] = {
        {"a_sentence", spoken({" We", " ship", " on", " Friday."}, 1.0, 3.0), true, false},
        {"one_word_five_times_over_5s", spoken({" no", " no", " no", " no", " no."}, 1.0, 6.0), false, true},
        {"one_word_five_times_quickly", spoken({" no", " no", " no", " no", " no."}, 1.0, 3.0), true, false},
        {"no_sentence_end", spoken({" We", " ship", " on", " Friday"}, 1.0, 3.0), false, false},
        {"two_words", spoken({" Ship", " it."}, 1.0, 3.0), false, false},
        {"too_short", spoken({" We", " ship", " it."}, 1.0, 1.6), false, false},
        {"unsure_on_average", spoken({" We", " ship", " on", " Friday."}, 1.0, 3.0, 0.7f), false, false},
        {"no_clean_start", spoken({"ing", " ship", " on", " Friday."}, 1.0, 3.0), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two numbers are positions in the token list, so 0 and size() cover the whole run. An
        // empty optional means the range was refused.
        EXPECT_EQ(tail_rescue_valid_uncovered_range(c.tokens, 0, c.tokens.size()).has_value(), c.valid);
        EXPECT_EQ(tail_rescue_residual_range_has_degenerate_final_unigram_loop(c.tokens, 0, c.tokens.size()), c.loop);
    }
}

}  // namespace stop_tail_rescue_test
}  // namespace qv::session
