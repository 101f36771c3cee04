// The live gap repair on a real SQLite file, with audio the real buffer wrote, a scripted
// recogniser and a scripted span builder: which place is picked, how often it is tried, what is
// skipped before a decode, and what a stored span looks like.
#include "session/live_gap_repair.h"

#include <future>

#include <gtest/gtest.h>

#include "core/page_event_counters.h"
#include "core/uuid.h"
#include "db/db_test_support.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/tokens.h"
#include "diarization/oracle.h"
#include "session/session_fixture.h"
#include "support/full_decode_session.h"
#include "support/log_capture.h"
#include "session/live_gap_rescue.h"
#include "support/scripted_context.h"
#include "transcription/audio_buffer.h"
#include "transcription/engine.h"
#include "transcription/row_reconciliation/full_decode_absorption_authority.h"

namespace qv::session {
namespace live_gap_repair_test {

using namespace std::chrono_literals;

using transcription::TokenTiming;
using transcription::TranscriptionEngine;

// The default text is a finished one-word sentence, so rows built without a text cannot pass for a
// stitched continuation, which needs an unfinished middle row of 8 to 24 words. Tests that leave
// the text out therefore exercise pauses alone. An index of -1 stands for a row still pending a
// speaker.
db::SegmentOutline row(std::int64_t id, std::int32_t index, double start, double end, std::string text = "So.") {
    return {.id = id,
            .speaker_index = index,
            .audio_source = "system",
            .text = std::move(text),
            .start_time_seconds = start,
            .end_time_seconds = end};
}

// Joins the words with single spaces and adds no end mark: words(3) is "word word word" and
// words(0) is empty. The missing mark matters, because an unfinished middle row is part of what
// makes a continuation; a case that wants a finished one appends the full stop itself.
std::string words(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "word" : " word";
    return out;
}

// Answers yes for every row, so in the tests that pass it the outcome rests on the rows' times,
// speakers and texts alone.
const auto kStitched = [](const db::SegmentOutline&) -> std::optional<bool> { return true; };

// Both limits are inclusive: 2.5 s and 30.0 s of silence are gaps, 2.4 s and 31.0 s are not. Two
// different known speakers rule a place out, while a pending row goes with a known speaker on the
// other side.
TEST(LiveGapCandidate, APausedSpeakerIsAGapOnlyWithinItsLimits) {
    struct Case {
        const char* name;
        std::int32_t left, right;
        double silence;
        bool candidate;
    };
    const Case cases[] = {
        {"two_speakers", 1, 2, 5.0, false}, {"one_pending", 1, -1, 5.0, true}, {"same_speaker", 2, 2, 5.0, true},
        {"too_short", 1, 1, 2.4, false},    {"shortest", 1, 1, 2.5, true},     {"longest", 1, 1, 30.0, true},
        {"too_long", 1, 1, 31.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The left row ends at 3.0 and the right one starts after the silence and lasts 1 s. With
        // 5 s of silence it runs from 8.0 to 9.0, so the audio to decode is 1.0 to 11.0: 2 s
        // before the left row's end up to 2 s after the right row's end.
        const std::vector rows{row(1, c.left, 0.5, 3.0), row(2, c.right, 3.0 + c.silence, 4.0 + c.silence)};
        const auto got = find_live_gap_candidate(rows, kStitched);
        ASSERT_EQ(got.has_value(), c.candidate);
        // The negative cases pass the assertion with an empty result, so they must leave here
        // before the fields are read.
        if (!got) continue;
        EXPECT_EQ(got->kind, GapKind::gap);
        EXPECT_FALSE(got->focus_row);
        EXPECT_EQ(got->first_row, 1);
        EXPECT_EQ(got->last_row, 2);
        EXPECT_DOUBLE_EQ(got->gap_start, 3.0);
        EXPECT_DOUBLE_EQ(got->match_end, 3.0 + c.silence);
        EXPECT_DOUBLE_EQ(got->audio_start, 1.0);
        EXPECT_DOUBLE_EQ(got->audio_end, 6.0 + c.silence);
    }

    // A pause whose later row ended more than 90 s before the newest row is not looked at.
    const std::vector old{row(1, 1, 0.5, 3.0), row(2, 1, 8.0, 9.0), row(3, 2, 9.5, 99.5)};
    // The pause from 3.0 to 8.0 would qualify by its length and speaker. Its later row ends at 9.0
    // and the newest row at 99.5, which is 90.5 s on and so past the limit. The other neighbours
    // are 0.5 s apart and have different speakers, so nothing else can be picked.
    EXPECT_FALSE(find_live_gap_candidate(old, kStitched));
    // The newest pause is taken first.
    const std::vector two{row(1, 1, 0.0, 1.0), row(2, 1, 5.0, 6.0), row(3, 1, 10.0, 11.0)};
    // Both pauses, 1.0 to 5.0 and 6.0 to 10.0, are 4 s long and qualify, so the order of the
    // search alone decides between them.
    EXPECT_EQ(find_live_gap_candidate(two, kStitched)->first_row, 2);
}

// A pause the live lane decoded whole, or judged silent, and found no words in is not decoded
// again; enough of it left unheard still is.
TEST(LiveGapCandidate, APauseTheLiveLaneHeardWithoutWordsIsNoGap) {
    struct Case {
        const char* name;
        std::vector<HeardStretch> wordless;
        bool candidate;
    };
    // The pause runs from 3.0 to 20.0. Heard up to 17.6 it leaves 2.4 s, below the 2.5 s minimum;
    // heard up to 17.4 it leaves 2.6 s, which is still a gap. Adjoining stretches count together:
    // 1.5 to 12.0 alone would leave 8 s, but with 12.0 to 19.5 just 0.5 s remains.
    const Case cases[] = {
        {"nothing_heard", {}, true},
        {"ring_decoded_to_nothing", {{1.5, 19.5}}, false},
        {"ring_and_silence_after_it", {{1.5, 12.0}, {12.0, 19.5}}, false},
        {"less_than_a_gap_left", {{1.5, 17.6}}, false},
        {"a_gap_left", {{1.5, 17.4}}, true},
        {"elsewhere", {{40.0, 60.0}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector rows{row(1, 1, 0.5, 3.0), row(2, 1, 20.0, 21.0)};
        EXPECT_EQ(find_live_gap_candidate(rows, kStitched, c.wordless).has_value(), c.candidate);
    }
}

TEST(LiveGapCandidate, AStitchedContinuationIsVerifiedWhenItLooksLikeOne) {
    struct Case {
        const char* name;
        std::string first, middle;
        std::optional<bool> stitched;
        bool candidate;
    };
    // Each refused case breaks one condition of the first. The middle row needs 8 to 24 words,
    // both ends included, and no end mark; the row before it must be finished, with "!" as good as
    // "."; and the token lookup must say yes. An unreadable lookup, nullopt, counts as no.
    const Case cases[] = {
        {"eight_words", "We met.", words(8), true, true},
        {"twenty_four_words", "We met!", words(24), true, true},
        {"seven_words", "We met.", words(7), true, false},
        {"twenty_five_words", "We met.", words(25), true, false},
        {"first_unfinished", "We met", words(8), true, false},
        {"middle_finished", "We met.", words(8) + ".", true, false},
        {"not_stitched", "We met.", words(8), false, false},
        {"tokens_unreadable", "We met.", words(8), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows close enough that no pause among them is a gap.
        const std::vector rows{row(1, 1, 0.0, 2.0, c.first), row(2, -1, 2.1, 10.0, c.middle), row(3, 1, 10.5, 12.0)};
        // The lookup may be asked about the middle row and no other; a call for row 1 or 3 fails
        // the test even when the final answer is right.
        const auto got = find_live_gap_candidate(rows, [&](const db::SegmentOutline& r) {
            EXPECT_EQ(r.id, 2);
            return c.stitched;
        });
        ASSERT_EQ(got.has_value(), c.candidate);
        if (!got) continue;
        EXPECT_EQ(got->kind, GapKind::continuation_verify);
        EXPECT_EQ(got->focus_row, 2);
        // The match range of a continuation starts at the stitched row itself, 2.1, and runs to
        // the end of the row after it, 12.0. The audio keeps the 2 s margins: 2.0 - 2 = 0.0 from
        // the first row's end, and 12.0 + 2 = 14.0 from the last row's end.
        EXPECT_DOUBLE_EQ(got->match_start, 2.1);
        EXPECT_DOUBLE_EQ(got->match_end, 12.0);
        EXPECT_DOUBLE_EQ(got->audio_start, 0.0);
        EXPECT_DOUBLE_EQ(got->audio_end, 14.0);
    }
}

// Members are built in the order they are declared, and the initialisers rely on it: the state
// needs the folder and the event record, and the engine's context needs the script. Keep those
// above their users when adding members.
struct LiveGapRepairTest : ::testing::Test {
    test::TempDir dir{"live-gap"};
    test::RecordedEvents events;
    std::unique_ptr<AppState> state = test::make_session_state(dir.path(), events);
    std::string sid = new_uuid_v4();
    test::ScriptedState script;
    TranscriptionEngine engine{std::make_unique<test::ScriptedContext>(script)};
    test::LogCapture logs{true};
    std::vector<FullDecodeGapSpan> built;   // what the scripted builder answers
    std::size_t builds = 0;
    // The builder reads `built` through `this` at the time of the call, so a test can change the
    // answer between two repairs without replacing the services. Counting calls here, apart from
    // the recogniser's own record, tells a decode that found nothing from one that never took
    // place.
    GapSpanServices services{.build = [this](auto, auto) {
        ++builds;
        return built;
    }};

    void SetUp() override {
        ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
        // This counter is shared by the whole process, so it must start from zero for a test to
        // expect an exact count.
        page_events::EMIT_TRANSCRIPT_CORRECTED.store(0);
        // Token times are in hundredths of a second from the start of the decoded audio, so this
        // default answer is one word lasting 0.5 s. It accounts for the decoded_tokens=1 in the
        // log lines checked below.
        test::ScriptedSegment seg{.text = " Right.", .t0 = 0, .t1 = 50, .tokens = {{.text = " Right.", .t1 = 50}}};
        script.segments = {seg};
    }

    // The default level is loud enough to be decoded; the energy check turns away 0.0039. The
    // buffer manager lives just for this call, so the repair reads back what was written to the
    // folder and not an object the test still holds.
    void record(double seconds, float level = 0.1f) {
        transcription::AudioBufferManager buffer(dir.path());
        test::write_session_audio(buffer, sid, seconds, level);
    }
    // Every positive index gets the same label, so two speakers differ by their index and not by
    // their name. A failed insert is reported and yields 0, and the test runs on with that id.
    std::int64_t store(std::int32_t index, double start, double end, std::string text, std::int32_t seq) {
        auto id = db::insert_segment(state->db, {.session_id = sid,
                                                 .sequence_number = seq,
                                                 .speaker = index > 0 ? "Speaker 1" : "(pending)",
                                                 .speaker_index = index,
                                                 .text = std::move(text),
                                                 .start_time = start,
                                                 .end_time = end,
                                                 .audio_source = "system"});
        EXPECT_TRUE(id) << id.error().describe();
        return id.value_or(0);
    }
    // Runs the whole repair on the calling thread, decode included, and returns how many spans
    // were stored. The turn-based tests further down go through the worker instead.
    std::size_t repair() { return run_live_gap_repair(*state, &events, sid, engine, services); }
};

TEST_F(LiveGapRepairTest, APlaceIsTriedThreeTimesAtMostAndTwelveSecondsApart) {
    record(12.0);
    store(1, 1.0, 3.0, "Hello there.", 1);
    store(-1, 8.0, 10.0, "Next item.", 2);
    // These rows move the session's newest audio forward without opening a place: they start 0.5 s
    // after the pending row's end, too close to be a gap. The pause under test stays 3.0 to 8.0
    // throughout.
    auto newest = [&](double end, std::int32_t seq) { store(2, 10.5, end, "Still talking", seq); };

    // This first try happens with the newest audio at 10.0 s. The next is due 12 s of session
    // audio later, at 22.0, and the third at 34.0. The spacing follows the rows' end times, not
    // the clock, so the test needs no waiting.
    EXPECT_EQ(repair(), 0u);   // tried, nothing built
    EXPECT_EQ(repair(), 0u);   // same newest audio: not again
    EXPECT_EQ(script.calls.size(), 1u);
    newest(21.9, 3);           // 11.9 s later: still not
    EXPECT_EQ(repair(), 0u);
    EXPECT_EQ(script.calls.size(), 1u);
    newest(22.0, 4);
    repair();
    newest(34.0, 5);
    repair();
    EXPECT_EQ(script.calls.size(), 3u);
    // At 60.0 s the pause is still inside the 90 s look-back, since its later row ended at 10.0,
    // and 26 s have passed since the last try. The refusal can therefore come from nothing but the
    // count of tries.
    newest(60.0, 6);           // three tries were all it gets
    repair();
    EXPECT_EQ(script.calls.size(), 3u);
    EXPECT_EQ(builds, 3u);
    EXPECT_EQ(logs.lines_starting("[live-gap-rescue] no materialized spans reason=gap gap=3.00-8.00 match=3.00-8.00 "
                                  "focus_row=None decoded_tokens=1 candidate_spans=0")
                  .size(),
              3u);
}

TEST_F(LiveGapRepairTest, AudioTooShortOrTooQuietIsNotDecoded) {
    struct Case {
        const char* name;
        double recorded;   // 0: no buffer folder
        float level;
        const char* line;
    };
    // The audio wanted starts at 1.0 s, 2 s before the first row's end. A recording of 1.5 s thus
    // holds 0.5 s of it, which is 8000 samples at 16 kHz. The case without a folder has to come
    // first, because the later ones leave their recordings in the shared directory.
    const Case cases[] = {
        {"no_buffer", 0.0, 0.1f, "[live-gap-rescue] skipped short audio reason=gap gap=3.00-8.00 samples=0"},
        {"short", 1.5, 0.1f, "[live-gap-rescue] skipped short audio reason=gap gap=3.00-8.00 samples=8000"},
        {"quiet", 12.0, 0.0039f, "[live-gap-rescue] skipped low-energy reason=gap gap=3.00-8.00 rms=0.0039"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db::delete_segments_for_session(state->db, sid));
        // The state remembers the tries made so far. All the cases use the same pause and the same
        // newest audio, so without this reset a case could be passed over as already tried and its
        // log line would be missing.
        state->live_gap_repair.set({});
        if (c.recorded > 0) record(c.recorded, c.level);
        store(1, 1.0, 3.0, "Hello there.", 1);
        store(1, 8.0, 10.0, "Next item.", 2);
        logs.clear();
        EXPECT_EQ(repair(), 0u);
        EXPECT_TRUE(logs.contains(c.line));
        EXPECT_TRUE(script.calls.empty());
    }
}

TEST_F(LiveGapRepairTest, WithoutASpanBuilderNothingIsDecoded) {
    record(12.0);
    store(1, 1.0, 3.0, "Hello there.", 1);
    store(1, 8.0, 10.0, "Next item.", 2);
    // Leaving the services out leaves the repair without a builder. Audio and rows are those of a
    // place that would otherwise be tried, so the empty call list shows that the builder is
    // checked before any decode. Two calls must produce one log line: the notice is not repeated
    // on every pass.
    EXPECT_EQ(run_live_gap_repair(*state, &events, sid, engine), 0u);
    EXPECT_EQ(run_live_gap_repair(*state, &events, sid, engine), 0u);
    EXPECT_TRUE(script.calls.empty());
    EXPECT_EQ(logs.lines_starting("[live-gap-rescue]"),
              (std::vector<std::string>{"[live-gap-rescue] gap-span builder not in this build; repair skipped"}));
}

TEST_F(LiveGapRepairTest, StoredSpansArePendingRowsNumberedAfterEveryStoredRow) {
    record(12.0);
    // The highest stored number is 57 while the counter set below says 5. The new row must take 58
    // and leave the counter at 59; following the counter would put it among numbers below the
    // stored rows.
    const auto left = store(1, 1.0, 3.0, "Hello there.", 56);
    const auto right = store(1, 8.0, 10.0, "Next item.", 57);
    // The live counter lags the stored rows.
    state->next_sequence_number.store(5);
    const std::vector<TokenTiming> said{{.text = " We", .start = 4.0, .end = 4.5, .prob = 0.9f, .logprob = -0.1f},
                                        {.text = " agreed.", .start = 4.5, .end = 5.0, .prob = 0.7f, .logprob = -0.3f}};
    // Both spans name the same neighbours, so those cannot tell them apart. The audio window is
    // 1.0 to 12.0: the first span at 4.0 to 5.0 lies within it, the second at 20.0 to 21.0 does
    // not. The mean of 0.8 is that of the two token probabilities, 0.9 and 0.7.
    built = {{.text = "We agreed.",
              .tokens = said,
              .absorbed_row_ids = {right},
              .start = 4.0,
              .end = 5.0,
              .mean_prob = 0.8,
              .left_row_id = left,
              .right_row_id = right},
             // Outside the audio window: not this place's.
             {.text = "Elsewhere.", .tokens = said, .start = 20.0, .end = 21.0, .left_row_id = left,
              .right_row_id = right}};

    EXPECT_EQ(repair(), 1u);
    const auto where = fmt::format("session_id = '{}' AND text = 'We agreed.'", sid);
    EXPECT_EQ(test::text_of(state->db,
                            "SELECT sequence_number || '|' || speaker || '|' || speaker_index || '|' || audio_source || "
                            "'|' || span_status || '|' || span_boundary_source || '|' || span_evidence_json || '|' || "
                            "speaker_identity_status FROM segments WHERE " +
                                where),
              // The repair asks for "pending_identity"; the database keeps "pending" for a row
              // without a speaker.
              fmt::format("58|(pending)|-1|system|clean|live_full_decode_gap|{{\"left_row_id\":{},\"right_row_id\":{}}}|"
                          "pending",
                          left, right));
    EXPECT_EQ(test::texts(state->db, "SELECT DISTINCT source FROM segment_tokens"),
              (std::vector<std::string>{"live_gap_rescue"}));
    // Two tokens for one stored row: the refused span carried the same token list, so four here
    // would mean its tokens were written even though its row was not.
    EXPECT_EQ(test::count_rows(state->db, "segment_tokens"), 2);
    EXPECT_EQ(state->next_sequence_number.load(), 59);
    EXPECT_EQ(test::count_rows(state->db, "segments", "text = 'Elsewhere.'"), 0);
    EXPECT_EQ(events.payloads("transcript:corrected"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(page_events::EMIT_TRANSCRIPT_CORRECTED.load(), 1u);
    // Nothing vouches yet that the absorbed row lost no words: it stays.
    EXPECT_TRUE(logs.contains(
        fmt::format("[live-gap-rescue] absorbed row delete skipped row={} reason=partial_coverage", right)));
    EXPECT_EQ(test::count_rows(state->db, "segments", fmt::format("id = {}", right)), 1);

    // With a delete test that allows it, the absorbed row goes with its tokens.
    services.delete_authorized = [](auto&&...) { return true; };
    // The span is copied and stored directly, past the search for a place and the decode, so
    // neither the earlier try nor its spacing stands in the way. The same text is stored a second
    // time, and what differs from the first time is the delete test alone.
    const std::vector<FullDecodeGapSpan> again{built.front()};
    EXPECT_EQ(insert_live_gap_spans(*state, sid, again, services), 1u);
    EXPECT_EQ(test::count_rows(state->db, "segments", fmt::format("id = {}", right)), 0);
}

TEST_F(LiveGapRepairTest, AStitchedRowIsVerifiedOnlyBySpansThatAbsorbIt) {
    record(16.0);
    const auto a = store(1, 0.0, 2.0, "We met.", 1);
    // Nine words without an end mark, after a finished sentence, fit the 8 to 24 words of a
    // continuation. The gaps around the row are 0.1 s and 0.5 s, so no pause competes with it for
    // the pick.
    const auto b = store(-1, 2.1, 10.0, "then we went over every number in the plan", 2);
    const auto c = store(1, 10.5, 12.0, "So.", 3);
    // The source these tokens are stored under is what marks the row as stitched. Here the real
    // lookup in the database does the work that a lambda does in the candidate tests.
    const db::DecodedToken appended[] = {{.text = " then", .start = 2.1, .end = 2.5, .prob = 0.9f}};
    ASSERT_TRUE(db::replace_segment_tokens(state->db, sid, b, appended, "span_atomizer_live_continuation_append"));
    const std::vector<TokenTiming> said{{.text = " Right.", .start = 10.0, .end = 10.4, .prob = 0.9f}};
    // The two spans agree in times, tokens and neighbours and differ in whether they absorb the
    // stitched row. That makes absorption the sole reason for one to be stored and the other
    // refused.
    built = {{.text = "Leaves it.", .tokens = said, .start = 10.0, .end = 10.4, .left_row_id = a, .right_row_id = c},
             {.text = "Takes it.", .tokens = said, .absorbed_row_ids = {b}, .start = 10.0, .end = 10.4,
              .left_row_id = a, .right_row_id = c}};

    EXPECT_EQ(repair(), 1u);
    EXPECT_EQ(script.sample_counts, (std::vector<std::size_t>{14 * 16000}));   // 0 s to c's end + 2 s
    EXPECT_EQ(test::count_rows(state->db, "segments", "text = 'Takes it.'"), 1);
    EXPECT_EQ(test::count_rows(state->db, "segments", "text = 'Leaves it.'"), 0);

    // Without a span that takes the stitched row, nothing is stored.
    ASSERT_TRUE(state->db.execute("DELETE FROM segments WHERE text = 'Takes it.'", {}));
    // Leaves just the span that does not absorb the row. The stitched row itself is still stored,
    // because the fixture's services have no delete test, so the same place can be found again.
    built.pop_back();
    logs.clear();
    // Without the reset the place would be skipped, as the newest audio has not moved on since the
    // first try.
    state->live_gap_repair.set({});
    EXPECT_EQ(repair(), 0u);
    // The span the builder returned is still counted in candidate_spans even though it was
    // refused, so the line tells "built but unusable" apart from "nothing built", which logs 0.
    EXPECT_TRUE(logs.contains(fmt::format("[live-gap-rescue] no materialized spans reason=continuation_verify "
                                          "gap=2.00-10.50 match=2.10-12.00 focus_row=Some({}) decoded_tokens=1 "
                                          "candidate_spans=1",
                                          b)));
}

// The start-up's services: the real gap-span builder and delete authority.
struct LiveGapRepairServicesTest : LiveGapRepairTest {
    void SetUp() override {
        LiveGapRepairTest::SetUp();
        // From here on the scripted answer in `built` and the `builds` counter play no part; what
        // is stored depends on the decoded words alone. The base set-up has to run first, since it
        // creates the session that the recording belongs to.
        services = {transcription::build_full_decode_gap_spans, transcription::absorbed_row_delete_is_authorized};
        record(12.0);
    }
    // The recogniser hears `text` word by word, `step` seconds apiece from session time `start`,
    // in audio loaded from `offset`.
    void decode(const char* text, double start, double offset, double step = 0.3) {
        // Turns session time into ticks counted from the start of the loaded audio: 4.0 with an
        // offset of 1.0 gives 300. Rounding matters because a product such as 3.3 * 100 may fall
        // just below the whole number and would lose a tick if cut off.
        const auto ticks = [&](double t) { return static_cast<std::int64_t>(std::lround((t - offset) * 100.0)); };
        test::ScriptedSegment seg{.text = std::string(" ") + text};
        for (const auto& t : test::spoken(text, start, step))
            seg.tokens.push_back({.text = t.text, .t0 = ticks(t.start), .t1 = ticks(t.end)});
        // The segment spans its tokens, so `text` needs at least one word; front() and back() have
        // no meaning on an empty list. Five words of 0.3 s from 4.0 s give 300 to 450.
        seg.t0 = seg.tokens.front().t0;
        seg.t1 = seg.tokens.back().t1;
        script.segments = {seg};
    }
    std::int64_t count(const std::string& where) { return test::count_rows(state->db, "segments", where); }
};

TEST_F(LiveGapRepairServicesTest, ASentenceInThePauseBecomesAPendingRow) {
    store(1, 1.0, 3.0, "Hello there everyone.", 1);
    store(1, 8.0, 10.0, "Next item please.", 2);
    decode("We agreed on the budget.", 4.0, 1.0);   // the audio from the first row's end - 2 s
    EXPECT_EQ(repair(), 1u);
    EXPECT_EQ(test::text_of(state->db,
                            "SELECT speaker || '|' || speaker_index || '|' || audio_source || '|' || start_time || '|' || "
                            "end_time FROM segments WHERE text = 'We agreed on the budget.'"),
              "(pending)|-1|system|4.0|5.5");
    EXPECT_EQ(test::texts(state->db, "SELECT DISTINCT source FROM segment_tokens"),
              (std::vector<std::string>{"live_gap_rescue"}));
    // One token for each of the five words. At 0.3 s apiece they last 1.5 s, which is why the row
    // checked above ends at 5.5. An offset other than the window's start would shift both stored
    // times.
    EXPECT_EQ(test::count_rows(state->db, "segment_tokens"), 5);
    EXPECT_EQ(events.payloads("transcript:corrected"), (std::vector<std::string>{"1"}));
    EXPECT_FALSE(logs.contains("[live-gap-rescue] gap-span builder not in this build; repair skipped"));
}

// The fragment "and the budget" is replaced by the decoded sentence that covers its words.
TEST_F(LiveGapRepairServicesTest, AnAbsorbedRowGoesWhenItsWordsAreStored) {
    store(1, 1.0, 3.0, "We met the team.", 1);
    const auto fragment = store(1, 6.0, 7.0, "and the budget", 2);
    // Just one of the fragment's three words has a stored token; the others exist in its text
    // alone. The token is there so that the test can see it disappear together with the row.
    const db::DecodedToken own[] = {{.text = " and", .start = 6.0, .end = 6.3}};
    ASSERT_TRUE(db::replace_segment_tokens(state->db, sid, fragment, own, "live"));
    decode("And the budget is fixed.", 6.0, 1.0);
    EXPECT_EQ(repair(), 1u);
    EXPECT_EQ(count("text = 'And the budget is fixed.'"), 1);
    EXPECT_EQ(count(fmt::format("id = {}", fragment)), 0);
    EXPECT_EQ(test::count_rows(state->db, "segment_tokens", fmt::format("segment_id = {}", fragment)), 0);
    EXPECT_TRUE(logs.lines_starting("[live-gap-rescue] absorbed row delete").empty());
}

// A span that could not be stored vouches for nothing: the row it alone absorbed stays.
TEST_F(LiveGapRepairServicesTest, ARowAbsorbedOnlyByASpanThatFailedToStoreStays) {
    store(1, 1.0, 3.0, "We met the team.", 1);
    const auto fragment = store(1, 6.0, 7.0, "and the budget", 2);
    decode("And the budget is fixed.", 6.0, 1.0);
    // The fault must be set after the two rows are stored, as those go through the same INSERT and
    // would fail too.
    state->db.inject_fault({.sql_contains = "INSERT INTO segments"});
    EXPECT_EQ(repair(), 0u);
    EXPECT_EQ(logs.lines_starting("[live-gap-rescue] span insert failed t=6.00-7.50").size(), 1u);
    // The decoded sentence does cover the fragment's words, but coverage is judged by what reached
    // the database. Deleting on the strength of the unsaved span would lose the words altogether.
    EXPECT_TRUE(logs.contains(
        fmt::format("[live-gap-rescue] absorbed row delete skipped row={} reason=partial_coverage", fragment)));
    EXPECT_EQ(count(fmt::format("id = {}", fragment)), 1);
    EXPECT_EQ(count("text = 'And the budget is fixed.'"), 0);
    EXPECT_TRUE(events.payloads("transcript:corrected").empty());
}

// In the live loop the decode runs on the session's rescue worker: the loop's turn hands the
// place over and goes on, a later turn stores what the worker decoded, and the loop's end stores
// a decode that finished meanwhile.
TEST_F(LiveGapRepairServicesTest, TheLoopsTurnHandsTheDecodeToTheWorkerAndALaterTurnStoresIt) {
    store(1, 1.0, 3.0, "Hello there everyone.", 1);
    store(1, 8.0, 10.0, "Next item please.", 2);
    decode("We agreed on the budget.", 4.0, 1.0);
    auto words = script.segments;
    const auto said = words;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // `words` is captured by reference so that the test can change what a later decode returns. It
    // is changed just while the worker is idle or gone, because the decode reads it on another
    // thread. The gate stays open once released, so later decodes do not block.
    script.generate = [&, released](std::span<const float>) {
        released.wait();
        return words;
    };
    const auto turn = [&] { return live_gap_repair_turn(*state, &events, sid, engine, services); };

    // The turn returns while the decode it started cannot finish.
    auto first = std::async(std::launch::async, turn);
    // The gate is still shut, so a turn that is ready here cannot have waited for its decode.
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "the turn waited for the decode";
    EXPECT_EQ(first.get(), 0u);
    auto worker = state->live_gap_repair.with([](LiveGapRepairState& m) { return m.rescue; });
    ASSERT_TRUE(worker);
    EXPECT_TRUE(worker->busy());
    EXPECT_EQ(turn(), 0u) << "one place at a time";
    EXPECT_EQ(count("text = 'We agreed on the budget.'"), 0);

    release.set_value();
    ASSERT_TRUE(test::wait_until([&] { return !worker->busy(); }, 60s));
    EXPECT_EQ(script.calls.size(), 1u);
    // The next turn both stores the finished decode and starts another, so the new answer has to
    // be in place before that turn and not after it.
    words.clear();   // what the next place decodes to
    EXPECT_EQ(turn(), 1u);
    EXPECT_EQ(count("text = 'We agreed on the budget.'"), 1);
    EXPECT_EQ(events.payloads("transcript:corrected"), (std::vector<std::string>{"1"}));

    // The stored row opened the next place (5.5-8.0 s), handed on in the same turn; it decodes
    // to nothing. The loop's end ends the worker.
    ASSERT_TRUE(test::wait_until([&] { return !worker->busy(); }, 60s));
    // The stored row ends at 5.5 and the next starts at 8.0, exactly the 2.5 s minimum, and a
    // pending row goes with speaker 1. The 1 s left before the stored row is too short to be a
    // place.
    EXPECT_EQ(script.calls.size(), 2u);
    // The test lets go of its own handle first, so that it does not keep the worker alive past the
    // loop's end.
    worker.reset();
    EXPECT_EQ(finish_live_gap_repair(*state, &events, sid, services), 0u);
    EXPECT_FALSE(state->live_gap_repair.with([](LiveGapRepairState& m) { return m.rescue; }));

    // A decode that finishes after the loop's last turn is stored at its end.
    words = said;
    ASSERT_TRUE(db::delete_segments_for_session(state->db, sid));
    store(1, 1.0, 3.0, "Hello there everyone.", 3);
    store(1, 8.0, 10.0, "Next item please.", 4);
    EXPECT_EQ(turn(), 0u);
    worker = state->live_gap_repair.with([](LiveGapRepairState& m) { return m.rescue; });
    ASSERT_TRUE(worker);
    ASSERT_TRUE(test::wait_until([&] { return !worker->busy(); }, 60s));
    worker.reset();
    EXPECT_EQ(finish_live_gap_repair(*state, &events, sid, services), 1u);
    EXPECT_EQ(count("text = 'We agreed on the budget.'"), 1);
}

// The loop's end does not wait for a decode in flight: it is abandoned, and the next loop of
// the session gets a worker of its own.
TEST_F(LiveGapRepairServicesTest, TheLoopsEndAbandonsADecodeInFlightWithoutWaitingForIt) {
    store(1, 1.0, 3.0, "Hello there everyone.", 1);
    store(1, 8.0, 10.0, "Next item please.", 2);
    decode("We agreed on the budget.", 4.0, 1.0);
    const auto words = script.segments;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Both values are copied into the function, unlike in the test before. This decode goes on
    // after the loop has ended, so it should depend on nothing but the gate.
    script.generate = [words, released](std::span<const float>) {
        released.wait();
        return words;
    };
    EXPECT_EQ(live_gap_repair_turn(*state, &events, sid, engine, services), 0u);
    auto worker = state->live_gap_repair.with([](LiveGapRepairState& m) { return m.rescue; });
    ASSERT_TRUE(worker && worker->busy());

    auto end = std::async(std::launch::async, [&] { return finish_live_gap_repair(*state, &events, sid, services); });
    ASSERT_EQ(end.wait_for(60s), std::future_status::ready) << "the loop's end waited for the decode";
    EXPECT_EQ(end.get(), 0u);
    EXPECT_TRUE(worker->abandoned());
    release.set_value();
    ASSERT_TRUE(test::wait_until([&] { return !worker->busy(); }, 60s));
    // The decode has finished by now and its words were returned, yet there is nothing to take:
    // abandoning the worker discards a result that arrives later.
    EXPECT_FALSE(worker->take()) << "an abandoned decode is not stored";

    script.generate = nullptr;
    // The rows are the same and the newest audio has not moved, so the earlier try would otherwise
    // block this one for another 12 s of audio.
    state->live_gap_repair.with([](LiveGapRepairState& m) { m.attempts.clear(); });
    EXPECT_EQ(live_gap_repair_turn(*state, &events, sid, engine, services), 0u);
    auto next = state->live_gap_repair.with([](LiveGapRepairState& m) { return m.rescue; });
    ASSERT_TRUE(next);
    // The test still holds the old worker, so its address cannot have been reused and the
    // comparison really tells two workers apart.
    EXPECT_NE(next, worker);
    EXPECT_FALSE(next->abandoned());
}

}  // namespace live_gap_repair_test
}  // namespace qv::session
