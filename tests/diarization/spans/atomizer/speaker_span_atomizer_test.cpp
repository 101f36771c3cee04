// The session span atomizer on a real SQLite session seeded with rows, stored tokens and
// token_features, writing through the real label arbiter: which rows are probed and cut, what the
// children carry, the repair chain, the summary line, and bad input.
#include "diarization/spans/atomizer/speaker_span_atomizer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/token_features.h"
#include "db/tokens.h"
#include "db_test_support.h"
#include "diarization/spans/speaker_span_row_tokens.h"
#include "diarization/spans/span_rows.h"
#include "diarization/spans/span_tokens.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::diarization {
namespace speaker_span_atomizer_test {

using namespace speaker_span_atomizer;
using span_test::kNaN;
using span_test::Rows;
using span_test::tok;
using span_test::TokenTiming;
using Tokens = std::vector<TokenTiming>;

// What the audio heard over some tokens.
struct Voice {
    // Zero stands for no voiced pitch: the VoiceFamilies case of 0.0 against 200.0 names no
    // family. A default Voice therefore gives a row feature rows that spell its tokens but no
    // pitch evidence for a cut.
    float f0 = 0.0f;
    float rms = 0.0f;
    // When empty, heard() writes no segmentation stats at all, which is different from naming
    // speaker 0.
    std::optional<std::int64_t> speaker;
};

// Member order matters. The database is opened inside dir and rows is built from db, and
// destruction runs in reverse, so the database is gone before its directory is. The helpers go
// through rows.sid, so a test that assigns a new sid moves seeding, running and reading to that
// session together.
struct AtomizerTest : ::testing::Test {
    test::TempDir dir{"span-atomizer"};
    db::Database db = test::open_db(dir.path());
    Rows rows{db, "s"};
    // A fatal failure here makes gtest skip the test body, so no test seeds rows into a session
    // that does not exist.
    void SetUp() override { ASSERT_TRUE(db::create_session(db, "s", "Meeting")); }

    // One feature row per token, spelling the tokens.
    void heard(const Tokens& tokens, Voice voice = {}) {
        // The features are stamped with the current rows.seq, so the row must be added before this
        // is called. The feature_index runs on from call to call, which lets
        // FailedFeatureReadsAreLogged describe one row with two calls, one per voice, without
        // reusing a token index.
        for (const auto& t : tokens) {
            db::TokenFeatureRecord r{.session_id = rows.sid, .segment_seq = rows.seq,
                                     .token_index = rows.feature_index++, .t_start = t.start, .t_end = t.end,
                                     .token_text = t.text};
            r.summary.f0_mean = voice.f0;
            r.summary.rms_mean = voice.rms;
            if (voice.speaker) r.segmentation = db::SegmentationWindowStats{.dom_speaker = voice.speaker};
            // ASSERT_TRUE returns from the enclosing function without a value, so it needs a void
            // helper. It ends this helper only; the calling test runs on with the failure
            // recorded.
            ASSERT_TRUE(db.add_token_features(r));
        }
    }
    // A row with stored tokens that the audio heard.
    std::int64_t said(const Tokens& tokens, Voice voice = {}, std::int32_t speaker = 1) {
        // The row goes in first because heard() takes its sequence number from rows.seq.
        const auto id = rows.add(tokens, speaker);
        heard(tokens, voice);
        return id;
    }
    // Inserts a segment with text and times but no stored tokens, so the atomizer has to find
    // tokens elsewhere or work from the text.
    std::int64_t bare(std::string text, double start, double end, std::int32_t speaker = 1,
                      std::string lane = "system") {
        // Raising rows.seq here keeps the shared counter in step, so a heard() call that follows
        // attaches its features to this row.
        auto id = db::insert_segment(db, {.session_id = rows.sid, .sequence_number = ++rows.seq, .speaker = "Speaker",
                                          .speaker_index = speaker, .text = std::move(text), .start_time = start,
                                          .end_time = end, .audio_source = std::move(lane)});
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // asked of a result that holds an id. After a failure the caller gets id 0.
        EXPECT_TRUE(id) << id.error().message();
        return id.value_or(0);
    }
    std::vector<db::TranscriptSegment> all() {
        auto r = db::get_segments(db, rows.sid);
        EXPECT_TRUE(r) << r.error().message();
        return r.value_or(std::vector<db::TranscriptSegment>{});
    }
    // The rows are read from the store at each call, so changes a test made by SQL after seeding,
    // such as a new speaker_index or start_time, are in the list the pass receives.
    SpanAtomizeSummary atomize() { return atomize_session_spans(db, rows.sid, all()); }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& r : all()) out.push_back(r.text);
        return out;
    }
    // The column is spliced into the SQL as an identifier, so it must be a column name of
    // segments. NULL comes back as '-', which keeps it apart from an empty string.
    std::string stored(std::int64_t id, std::string_view column) {
        return test::text_of(db, fmt::format("SELECT coalesce({}, '-') FROM segments WHERE id = {}", column, id));
    }
};

// Token k starts at start + k * step and lasts len. With the defaults, seven tokens from 1.0 end
// at 1.0 + 6 * 0.3 + 0.25 = 3.05, with gaps of 0.05 s between them.
Tokens words(std::initializer_list<std::string_view> texts, double start, double step = 0.3, double len = 0.25) {
    return span_test::run(texts, start, step, len);
}

// ---- Which rows are probed ----

// [Ready now? Yes we are.] with the question's end inside the row: a turn the three-row
// window finds, which lets the 1.2 s row be probed.
Tokens ready_now(double start) {
    // With start 3.5 the question mark ends at 3.95 and " Yes" begins at 4.10, so the turn sits in
    // a gap of 0.15 s and the row ends at 4.70.
    return {tok(" Ready", start, start + 0.2),        tok(" now", start + 0.2, start + 0.4),
            tok("?", start + 0.4, start + 0.45),      tok(" Yes", start + 0.6, start + 0.8),
            tok(" we", start + 0.8, start + 0.95),    tok(" are", start + 0.95, start + 1.15),
            tok(".", start + 1.15, start + 1.2)};
}

// One turn in the middle row is seen from the window around each of the three rows, so
// context_splits counts it three times while the row is cut once. The second half runs a row of
// nearly the same length on its own, to show that the context turn is what gets the short row
// probed.
TEST_F(AtomizerTest, ShortRowIsProbedOnlyWithAContextTurn) {
    said(words({" We", " looked", " at", " the", " launch", " plan", "."}, 1.0));
    const auto turn = said(ready_now(3.5));
    said(words({" Then", " we", " moved", " on", " to", " hiring", "."}, 5.0));
    test::LogCapture log(true);
    const auto summary = atomize();
    EXPECT_EQ(summary.context_splits, 3u);   // each of the three windows finds the turn
    EXPECT_EQ(summary.probed, 3u);
    EXPECT_EQ(texts(), (std::vector<std::string>{"We looked at the launch plan.", "Ready now?", "Yes we are.",
                                                 "Then we moved on to hiring."}));
    const auto context = log.lines_starting("[span-atomize] context");
    // This has to be fatal, since front() on an empty list is undefined.
    ASSERT_FALSE(context.empty());
    // The logged time is the start of the first token after the cut: 3.5 + 0.6 = 4.10, where "
    // Yes" begins.
    EXPECT_NE(context.front().find(fmt::format("material_splits=[seq2#{}@4.10]", turn)), std::string::npos)
        << context.front();

    // The same row without the question: 1.2 s is too short to probe.
    test::TempDir other{"span-atomizer-plain"};
    // A second database keeps the dialogue rows out of the list. The row's six tokens run from 3.5
    // to 3.5 + 5 * 0.2 + 0.18 = 4.68 s.
    db::Database plain_db = test::open_db(other.path());
    ASSERT_TRUE(db::create_session(plain_db, "s", "Meeting"));
    Rows plain{plain_db, "s"};
    plain.add(words({" We", " are", " ready", " to", " go", "."}, 3.5, 0.2, 0.18));
    auto plain_rows = db::get_segments(plain_db, "s");
    ASSERT_TRUE(plain_rows);
    const auto untouched = atomize_session_spans(plain_db, "s", *plain_rows);
    EXPECT_EQ(untouched.probed, 0u);
    // Counting the row shows that the pass did look at it, so probed = 0 is a refusal and not an
    // empty input.
    EXPECT_EQ(untouched.rows, 1u);
}

// The text is a plain question and answer with a pause of 0.35 s between them (2.25 to 2.6), the
// kind of turn that is cut on another speaker's system row. Lane and speaker index are what hold
// it back.
TEST_F(AtomizerTest, MicrophoneAndUserRowsAreNeverCut) {
    // The same dialogue on the microphone lane and as the user's own system row (index 0).
    const Tokens dialogue = {tok(" Can", 1.0, 1.2),    tok(" you", 1.2, 1.4),     tok(" send", 1.4, 1.7),
                             tok(" it", 1.7, 1.8),     tok(" today", 1.8, 2.2),   tok("?", 2.2, 2.25),
                             tok(" Yes", 2.6, 2.9),    tok(" I", 2.9, 3.0),       tok(" will", 3.0, 3.2),
                             tok(" send", 3.2, 3.5),   tok(" it", 3.5, 3.6),      tok(" tonight", 3.6, 4.1),
                             tok(".", 4.1, 4.15)};
    rows.add(dialogue, 0, "microphone");
    Tokens later = dialogue;
    // The shift of 10 s keeps the two copies from overlapping, so neither can count as speech over
    // the other.
    for (auto& t : later) t.start += 10.0, t.end += 10.0;
    const auto user = rows.add(later, 1, "system");
    // The lane stays "system" while the index becomes 0, so this row tests the speaker rule alone;
    // the first row has both the microphone lane and index 0.
    ASSERT_TRUE(db.execute(fmt::format("UPDATE segments SET speaker_index = 0 WHERE id = {}", user)));
    test::LogCapture log(true);
    const auto summary = atomize();
    EXPECT_EQ(summary.probed, 0u);
    EXPECT_EQ(summary.children, 0u);
    EXPECT_EQ(all().size(), 2u);
}

// ---- Tokens ----

TEST_F(AtomizerTest, RowWithoutTokensGoesToTheSyntheticDialogue) {
    // The features belong to the row's sequence number but spell other words, so they are fetched
    // and then refused, and with_tokens stays 0. The row is still probed, and its text alone gives
    // the cut between the two sentences.
    const auto id = bare("Can you send the final report today? Yes, I will send it tonight after the meeting.", 20.0,
                         27.0, 3);
    heard(words({" something", " else", " entirely", " was", " said", " here", "."}, 20.0));
    test::LogCapture log(true);
    const auto summary = atomize();
    EXPECT_EQ(summary.probed, 1u);
    EXPECT_EQ(summary.with_tokens, 0u);
    EXPECT_EQ(summary.children, 2u);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Can you send the final report today?",
                                                 "Yes, I will send it tonight after the meeting."}));
    // The log quotes the first 72 characters of the row text and adds three dots, while the
    // shorter fetched text is printed whole, with the leading space of its first token.
    EXPECT_EQ(log.lines_starting("[span-atomize] token alignment skipped"),
              std::vector<std::string>{fmt::format(
                  "[span-atomize] token alignment skipped seq=1 id={} row=\"Can you send the final report today? Yes, "
                  "I will send it tonight after t...\" fetched=\" something else entirely was said here.\"",
                  id)});
}

// The alignment looks for a run of feature rows that spells the row's words, ignoring case and the
// final period, and ranks equal spellings by the distance of start plus the distance of end. The
// tie must resolve the same way each time, or a row could take its timings from a different
// utterance.
TEST(AtomizerAlignment, EqualScoresTakeTheEarlierRun) {
    std::vector<db::TokenFeatureRow> features;
    auto feature = [&](std::string text, double start, double end) {
        features.push_back({.t_start = start, .t_end = end, .token_text = std::move(text)});
    };
    // "all set" at 4-5 s and at 6-7 s: each lies 2 s from the row's 5-6 s in sum.
    feature(" all", 4.0, 4.5);
    feature(" set", 4.5, 5.0);
    feature(" all", 6.0, 6.5);
    feature(" set", 6.5, 7.0);
    db::TranscriptSegment row{.text = "All set.", .start_time_seconds = 5.0, .end_time_seconds = 6.0};
    // Both ends of a FeatureRun are inclusive: tokens 0 and 1 spell the row.
    EXPECT_EQ(speaker_span_row_tokens::align_row_text_to_feature_rows(features, row),
              (speaker_span_row_tokens::FeatureRun{.first = 0, .last = 1}));
    // The early run now scores 1.6 + 1.0 = 2.6 and the later one 0.4 + 1.0 = 1.4, so closeness
    // decides before order does.
    row.start_time_seconds = 5.6;   // now the later run lies closer
    EXPECT_EQ(speaker_span_row_tokens::align_row_text_to_feature_rows(features, row),
              (speaker_span_row_tokens::FeatureRun{.first = 2, .last = 3}));
    // " all" still matches, but a run must spell the whole text; a partial match gives no run at
    // all.
    row.text = "All gone.";
    EXPECT_EQ(speaker_span_row_tokens::align_row_text_to_feature_rows(features, row), std::nullopt);
}

// ---- Micro terminal exchange ----

// [Shipped it. Many thanks.]: two one-sentence turns 0.07 s apart, too close for a pause.
Tokens shipped() {
    // The first sentence ends at 10.72 and the second starts at 10.79. The split index is
    // therefore 3, with three tokens on each side.
    return {tok(" Shipped", 10.0, 10.4), tok(" it", 10.4, 10.7),     tok(".", 10.7, 10.72),
            tok(" Many", 10.79, 11.2),   tok(" thanks", 11.2, 11.6), tok(".", 11.6, 11.62)};
}

// The two turns of shipped(), the second in `second`'s voice, the first at 120 Hz and 0.02.
void seed_shipped(Rows& r, Voice second) {
    // Stores the tokens on a row of speaker 2 and gives them two voices, so the tests can choose
    // how many voice features differ at the sentence end. It works on the Rows it is given, so the
    // metadata test can reuse it in another session.
    const Tokens t = shipped();
    r.add(t, 2);
    const Voice first{.f0 = 120.0f, .rms = 0.02f};
    for (std::size_t k = 0; k < t.size(); ++k) {
        // Tokens 0 to 2 are the first sentence with its period, so the voice changes exactly at
        // the expected split index.
        const Voice& v = k < 3 ? first : second;
        db::TokenFeatureRecord f{.session_id = r.sid, .segment_seq = r.seq, .token_index = r.feature_index++,
                                 .t_start = t[k].start, .t_end = t[k].end, .token_text = t[k].text};
        f.summary.f0_mean = v.f0;
        f.summary.rms_mean = v.rms;
        ASSERT_TRUE(r.db.add_token_features(f));
    }
}

// 120 Hz against 220 Hz differs clearly, but the energy is 0.02 on both sides. With a gap this
// small, one differing voice family is not enough to cut.
TEST_F(AtomizerTest, PitchAloneSplitsNoMicroExchange) {
    seed_shipped(rows, {.f0 = 220.0f, .rms = 0.02f});
    test::LogCapture log(true);
    const auto summary = atomize();
    EXPECT_TRUE(log.lines_starting("[span-atomize] micro terminal exchange").empty());
    EXPECT_EQ(summary.children, 0u);
    EXPECT_EQ(texts(), std::vector<std::string>{"Shipped it. Many thanks."});
}

// The seed differs from the pitch test in the second energy alone, 0.08 in place of 0.02. That
// adds a second family, and with two the cut is made.
TEST_F(AtomizerTest, PitchAndEnergySplitAMicroExchange) {
    seed_shipped(rows, {.f0 = 220.0f, .rms = 0.08f});
    test::LogCapture log(true);
    const auto summary = atomize();
    EXPECT_EQ(log.lines_starting("[span-atomize] micro terminal exchange"),
              std::vector<std::string>{
                  "[span-atomize] micro terminal exchange split idx=3 source=TokenPunctuation families=pitch,energy"});
    EXPECT_EQ(summary.children, 2u);
    const auto after = all();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].text, "Shipped it.");
    EXPECT_EQ(after[1].text, "Many thanks.");
    // Indexed by child, then by left and right edge. The outer edges of the old row are null, and
    // the edge shared by both children names the boundary source.
    const std::string edges[2][2] = {{"null", "\"TokenPunctuation\""}, {"\"TokenPunctuation\"", "null"}};
    for (std::size_t j = 0; j < 2; ++j) {
        const auto& child = after[j];
        // The row was seeded as speaker 2, but this cut rests on a change of voice, so neither
        // child inherits the speaker. QuestionAnswerSplitKeepsTheSpeaker shows the opposite
        // outcome.
        EXPECT_EQ(child.speaker_index, -1);
        EXPECT_EQ(stored(child.id, "speaker"), "(pending)");
        EXPECT_EQ(child.span_status, "pending_identity");
        EXPECT_EQ(child.span_boundary_source, "TokenPunctuation");
        EXPECT_FLOAT_EQ(static_cast<float>(child.span_confidence.value_or(0)), 0.68f);
        // The token ranges are half open: 0 to 3 and 3 to 6 cover the six tokens with no gap and
        // no token in both.
        EXPECT_EQ(child.span_evidence_json,
                  fmt::format("{{\"boundary_left\":{},\"boundary_right\":{},\"identity_rule\":"
                              "\"assignment_allowed_learning_blocked\",\"source\":\"micro_terminal_exchange\","
                              "\"status\":\"pending_identity\",\"token_end\":{},\"token_start\":{}}}",
                              edges[j][0], edges[j][1], j == 0 ? 3 : 6, j == 0 ? 0 : 3));
        // The tokens are divided among the children, three each, and their source now names the
        // atomizer in place of the seeded one.
        auto tokens = db::get_segment_tokens(db, rows.sid, child.id);
        ASSERT_TRUE(tokens);
        ASSERT_EQ(tokens->size(), 3u);
        EXPECT_EQ(tokens->front().source, "span_atomizer");
    }
}

TEST(VoiceFamilies, EachFiresOnItsOwnFeature) {
    using R = db::TokenFeatureRow;
    struct Case {
        std::string_view name;
        // Edits a fresh pair of rows, so fields a case does not set keep their defaults on both
        // sides and cannot fire.
        std::function<void(R& left, R& right)> set;
        std::vector<std::string_view> want;
    };
    // Pitch can fire in two ways: 200 against 235 is 35 Hz apart, while 100 against 126 is only 26
    // Hz apart but a ratio of 1.26. 200 against 234 meets neither, at 34 Hz and 1.17. Zero is
    // treated by feature: for pitch and jitter it blocks the comparison, for hnr_db it is an
    // ordinary value. An infinite value is ignored, and a pyannote speaker on one side alone
    // already counts as a difference.
    const Case cases[] = {
        {"nothing differs", [](R&, R&) {}, {}},
        {"pyannote one side only", [](R& l, R&) { l.pyannote_dom_speaker = 1; }, {"pyannote"}},
        {"pitch by 35 Hz", [](R& l, R& r) { l.f0_mean = 200.0, r.f0_mean = 235.0; }, {"pitch"}},
        {"pitch by 34 Hz", [](R& l, R& r) { l.f0_mean = 200.0, r.f0_mean = 234.0; }, {}},
        {"pitch by ratio", [](R& l, R& r) { l.f0_mean = 100.0, r.f0_mean = 126.0; }, {"pitch"}},
        {"pitch of no voice", [](R& l, R& r) { l.f0_mean = 0.0, r.f0_mean = 200.0; }, {}},
        {"energy", [](R& l, R& r) { l.rms_mean = 0.02, r.rms_mean = 0.04; }, {"energy"}},
        {"spectral by 450 Hz", [](R& l, R& r) { l.spectral_centroid = 3000.0, r.spectral_centroid = 3450.0; },
         {"spectral"}},
        {"voicing", [](R& l, R& r) { l.voiced_fraction = 0.2, r.voiced_fraction = 0.45; }, {"voicing"}},
        {"formant F2", [](R& l, R& r) { l.formant_f2 = 1500.0, r.formant_f2 = 1760.0; }, {"formants"}},
        {"hnr from zero", [](R& l, R& r) { l.hnr_db = 0.0, r.hnr_db = 3.0; }, {"phonation"}},
        {"jitter from zero", [](R& l, R& r) { l.jitter_pct = 0.0, r.jitter_pct = 3.0; }, {}},
        {"not finite", [](R& l, R& r) { l.f0_mean = span_test::kInf, r.f0_mean = 300.0; }, {}},
        {"pitch and energy",
         [](R& l, R& r) { l.f0_mean = 120.0, r.f0_mean = 220.0, l.rms_mean = 0.02, r.rms_mean = 0.08; },
         {"pitch", "energy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        R left{.t_start = 1.0, .t_end = 1.2, .token_text = " a"};
        R right{.t_start = 2.0, .t_end = 2.2, .token_text = " b"};
        c.set(left, right);
        // The comparison covers order too: pitch is listed before energy, as in the families= part
        // of the micro exchange log line.
        EXPECT_EQ(differing_voice_families(std::vector<R>{left}, std::vector<R>{right}), c.want);
    }
}

// ---- Overlap prefix ----

TEST_F(AtomizerTest, OverlapPrefixBecomesAShortFirstChild) {
    // This row is still running when the next one starts at 7.8, which makes the first word of
    // that row speech over the previous speaker.
    said(words({" We", " should", " start", " the", " review", " now", "."}, 5.5, 0.35, 0.3));   // ends 8.0
    // " Right." carries its period in the same token, so the opening is a single token and the
    // split index is 1. It lasts 0.25 s, less than the 0.35 s answer that
    // UnstableChildRejectsTheSplit sees refused, so an overlap opening is held to a different
    // length rule.
    const Tokens current = {tok(" Right.", 7.8, 8.05), tok(" so", 8.3, 8.5),   tok(" the", 8.5, 8.65),
                            tok(" plan", 8.65, 9.0),  tok(" looks", 9.0, 9.4), tok(" good", 9.4, 9.8),
                            tok(".", 9.8, 9.85)};
    const auto id = said(current);
    test::LogCapture log(true);
    const auto summary = atomize();
    EXPECT_EQ(summary.children, 2u);
    const auto after = all();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1].text, "Right.");
    // The text is rebuilt from the tokens as they are, so the new row keeps its lower-case start.
    EXPECT_EQ(after[2].text, "so the plan looks good.");
    EXPECT_EQ(log.lines_starting("[span-atomize] materializing"),
              std::vector<std::string>{fmt::format(
                  "[span-atomize] materializing seq=2 id={} t=7.80-9.85 material_splits=[1:OverlapEdge:OverlapEdge]",
                  id)});
    struct Want {
        std::string status;
        float confidence;
        std::string evidence;
    };
    // Only the opening is marked as overlap; the rest waits for an identity like other children.
    // The ranges 0 to 1 and 1 to 7 are half open and cover the seven tokens, and both children
    // record the same split index.
    const Want want[] = {
        {"overlap", 0.62f,
         "{\"boundary_left\":null,\"boundary_right\":\"OverlapEdge\",\"overlap_prefix_split\":1,\"source\":"
         "\"span_atomizer_overlap_prefix\",\"status\":\"overlap\",\"token_end\":1,\"token_start\":0}"},
        {"pending_identity", 0.6f,
         "{\"boundary_left\":\"OverlapEdge\",\"boundary_right\":null,\"overlap_prefix_split\":1,\"source\":"
         "\"span_atomizer_overlap_prefix\",\"status\":\"pending_identity\",\"token_end\":7,\"token_start\":1}"},
    };
    for (std::size_t j = 0; j < 2; ++j) {
        // after[0] is the earlier row, which stays whole, so the children start at index 1.
        const auto& child = after[j + 1];
        EXPECT_EQ(child.speaker_index, -1);
        EXPECT_EQ(child.span_status, want[j].status);
        EXPECT_FLOAT_EQ(static_cast<float>(child.span_confidence.value_or(0)), want[j].confidence);
        EXPECT_EQ(child.span_evidence_json, want[j].evidence);
    }
}

// ---- Stability and refusals ----

// [Can you do it by Friday? Yes we can]: the answer lasts `answer_s`.
Tokens friday(double answer_s) {
    // The question takes seven tokens and ends at 1.0 + 6 * 0.25 + 0.22 = 2.72. The answer starts
    // at 3.0 whatever its length, so the pause of 0.28 s is the same in each test and the answer's
    // duration is the one thing that changes.
    Tokens t = words({" Can", " you", " do", " it", " by", " Friday", "?"}, 1.0, 0.25, 0.22);
    const double at = 3.0, step = answer_s / 3.0;
    for (std::string_view w : {" Yes", " we", " can"}) {
        // The size is read before the push, so size - 7 counts the answer words so far: 0, 1, 2.
        // With 0.9 s they start at 3.0, 3.3 and 3.6.
        const double start = at + step * static_cast<double>(t.size() - 7);
        t.push_back(tok(std::string(w), start, start + step));
    }
    return t;
}

// The turn is found at token 7, but an answer of 0.35 s makes a child too short to stand, and the
// whole split is dropped. This is a decision and not an error, so failed stays 0; the same row
// with a 0.9 s answer is cut.
TEST_F(AtomizerTest, UnstableChildRejectsTheSplit) {
    const auto id = said(friday(0.35));
    test::LogCapture log(true);
    const auto summary = atomize();
    EXPECT_EQ(summary.failed, 0u);
    EXPECT_EQ(summary.children, 0u);
    EXPECT_EQ(texts(), std::vector<std::string>{"Can you do it by Friday? Yes we can"});
    EXPECT_EQ(log.lines_starting("[span-atomize] split rejected"),
              std::vector<std::string>{fmt::format("[span-atomize] split rejected seq=1 id={} unstable_child "
                                                   "children=2 material_splits=[7:TurnCue:QuestionHandoff]",
                                                   id)});
}

// An opening said over the previous speaker, then the rest of the row with its timings collapsed
// onto one instant: the splitter refuses a child without duration.
TEST_F(AtomizerTest, SplitterRefusalIsCounted) {
    said(words({" We", " should", " start", " the", " review", " now", "."}, 5.5, 0.35, 0.3));   // ends 8.0
    const auto id = said({tok(" Right.", 7.8, 8.05), tok(" so", 8.3, 8.3), tok(" the", 8.3, 8.3),
                          tok(" plan", 8.3, 8.3), tok(" is", 8.3, 8.3), tok(" good.", 8.3, 8.3)});
    // The tokens span 0.5 s, from 7.8 to 8.3. Moving the start to 6.0 makes the row 2.3 s long by
    // its own times, so it is not passed over as too short before it reaches the splitter.
    ASSERT_TRUE(db.execute(fmt::format("UPDATE segments SET start_time = 6.0 WHERE id = {}", id)));
    test::LogCapture log(true);
    const auto summary = atomize();
    EXPECT_EQ(summary.failed, 1u);
    EXPECT_EQ(summary.children, 0u);
    // The first child had a valid range, yet nothing of the split is stored: a refusal of one
    // child leaves both seeded rows in place.
    EXPECT_EQ(all().size(), 2u);
    // The range is half open: tokens 1 to 5, from " so" to " good.", all sit at 8.3 and give a
    // duration of zero.
    EXPECT_EQ(log.lines_starting("[span-atomize] split rejected"),
              std::vector<std::string>{fmt::format("[span-atomize] split rejected seq=2 id={}: split child has "
                                                   "non-positive duration for token range 1..6",
                                                   id)});
}

// Uses the 0.9 s answer, which is known to split, so the write is what fails. The old row must
// survive with its full text, or a disk error would lose speech.
TEST_F(AtomizerTest, ArbiterFailureLeavesTheRow) {
    const auto id = said(friday(0.9));
    test::LogCapture log(true);
    // Injected after seeding, because adding the row runs an INSERT INTO segments of its own.
    db.inject_fault({.sql_contains = "INSERT INTO segments"});
    const auto summary = atomize();
    db.clear_fault();
    EXPECT_EQ(summary.failed, 1u);
    EXPECT_EQ(summary.children, 0u);
    EXPECT_EQ(texts(), std::vector<std::string>{"Can you do it by Friday? Yes we can"});
    EXPECT_EQ(log.lines_starting("[span-atomize] DB materialize failed"),
              std::vector<std::string>{
                  fmt::format("[span-atomize] DB materialize failed seq=1 id={}: disk I/O error", id)});
}

// A cut at a question cue keeps the row's speaker, 4 here, on both children, unlike the micro
// exchange and overlap cuts, which reset the index to -1.
TEST_F(AtomizerTest, QuestionAnswerSplitKeepsTheSpeaker) {
    said(friday(0.9), {}, 4);
    test::LogCapture log(true);
    const auto summary = atomize();
    EXPECT_EQ(summary.children, 2u);
    const auto after = all();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].text, "Can you do it by Friday?");
    EXPECT_EQ(after[1].text, "Yes we can");
    for (const auto& child : after) {
        EXPECT_EQ(child.speaker_index, 4);
        EXPECT_EQ(child.span_boundary_source, "TurnCue");
        auto tokens = db::get_segment_tokens(db, rows.sid, child.id);
        ASSERT_TRUE(tokens);
        EXPECT_EQ(tokens->front().source, "span_atomizer");
    }
}

// ---- The whole pass ----

// A session with one of each: a context turn that cuts a short row, a microphone row, and the
// fragments the repair chain folds together (a tiny orphan, a dangling prefix, a continuation
// too long for the dangling-prefix step).
TEST_F(AtomizerTest, SummaryOfAKnownSession) {
    // Ten rows go in. One is cut in two and three pairs are merged, so 10 + 1 - 3 = 8 rows come
    // out. The groups are set seconds apart so that each repair sees just its own pair.
    said(words({" We", " looked", " at", " the", " launch", " plan", "."}, 1.0));
    said(ready_now(3.5));
    said(words({" Then", " we", " moved", " on", " to", " hiring", "."}, 5.0));
    rows.add(words({" Sounds", " good", " to", " me", "."}, 7.5), 0, "microphone");
    // A single token of 0.1 s, 0.3 s before the next row: the orphan that joins forward.
    rows.add({tok(" um", 10.0, 10.1)});
    rows.add(words({" okay", " let's", " start", "."}, 10.4));
    rows.add(words({" so", " we", " should"}, 13.0));
    // Five tokens lasting 4 * 0.3 + 0.25 = 1.45 s, so this row falls just short of being probed;
    // the six-token row at 19.9 lasts 1.75 s and is.
    rows.add(words({" go", " over", " the", " numbers", "."}, 14.25));
    // Nine tokens that end at 19.65, leaving 0.25 s before the row that completes the sentence.
    rows.add(words({" we", " need", " to", " finish", " the", " review", " of", " the", " budget"}, 17.0));
    rows.add(words({" by", " friday", " at", " the", " latest", "."}, 19.9));
    test::LogCapture log(true);
    // Probed: the three rows of the dialogue and the two longer fragments (1.5 s, 6 tokens);
    // "Ready now?" (0.45 s) is too short for a span of its own voice.
    const auto summary = atomize();
    EXPECT_EQ(texts(), (std::vector<std::string>{"We looked at the launch plan.", "Ready now?", "Yes we are.",
                                                 "Then we moved on to hiring.", "Sounds good to me.",
                                                 "um okay let's start.", "so we should go over the numbers.",
                                                 "we need to finish the review of the budget by friday at the "
                                                 "latest."}));
    // The step that merged each pair, by the tokens it wrote.
    std::vector<std::string> sources;
    for (const auto& row : all()) {
        auto tokens = db::get_segment_tokens(db, rows.sid, row.id);
        ASSERT_TRUE(tokens);
        // A row without tokens, or with a token that has no source, shows as "-" in the
        // comparison, and front() is not called on an empty list.
        sources.push_back(tokens->empty() ? "-" : tokens->front().source.value_or("-"));
    }
    // Each merge carries a different source, which shows that three separate steps of the chain
    // did the work. "live_split" marks rows whose tokens were left as seeded, the microphone row
    // among them.
    EXPECT_EQ(sources, (std::vector<std::string>{"live_split", "span_atomizer", "span_atomizer", "live_split",
                                                 "live_split", "span_atomizer_tiny_orphan",
                                                 "span_atomizer_dangling_prefix", "span_atomizer_continuation"}));
    EXPECT_EQ(summary.cross_row_splices, 3u);
    // context_splits=3 and material_splits=1 describe the same single turn, first by window and
    // then by cut. The purity counts add up to 6, which fits the four probed rows left whole plus
    // the two children, with "Ready now?" as the short one.
    EXPECT_EQ(log.lines_starting("[span-atomize] rows="),
              std::vector<std::string>{
                  "[span-atomize] rows=10 probed=5 with_tokens=5 context_windows=3/3 context_splits=3 raw_fired=1 "
                  "raw_splits=1 material_fired=1 material_splits=1 children=2 failed=0 cross_row_splices=3 "
                  "purity clean/mixed/overlap/short/nosig=0/0/0/1/5"});
}

// A dash after the question: the turn is found, but its cut moves behind the dash, where it
// follows no question, so nothing is materialized. The summary prints windows with material
// splits over windows with candidates.
TEST_F(AtomizerTest, CandidateWindowsWithoutMaterial) {
    Tokens turn = ready_now(3.5);
    // Index 3 puts the dash between "?" and " Yes". It fills 3.95 to 4.05, so the tokens stay in
    // time order and the answer still starts at 4.10.
    turn.insert(turn.begin() + 3, tok(" -", 3.95, 4.05));
    said(turn);
    test::LogCapture log(true);
    const auto summary = atomize();
    EXPECT_EQ(summary.context_candidate_windows, 1u);
    EXPECT_EQ(summary.context_material_windows, 0u);
    const auto line = log.lines_starting("[span-atomize] rows=");
    // Fatal, because line[0] is read next.
    ASSERT_EQ(line.size(), 1u);
    EXPECT_NE(line[0].find(" context_windows=0/1 context_splits=0 "), std::string::npos) << line[0];
}

// A failed metadata write names the split's source word; the children stay.
TEST_F(AtomizerTest, MetadataFailureNamesTheSplitsSource) {
    struct Case {
        std::string_view name;
        // Takes the fixture as a parameter, so the lambdas capture nothing and can seed through
        // either rows or said().
        std::function<void(AtomizerTest&)> seed;
        std::string_view source;
    };
    const Case cases[] = {
        {"micro exchange", [](AtomizerTest& t) { seed_shipped(t.rows, {.f0 = 220.0f, .rms = 0.08f}); },
         "span_atomizer_micro_terminal_exchange"},
        {"question and answer", [](AtomizerTest& t) { t.said(friday(0.9)); }, "span_atomizer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own session, so the rows left by the one before are not read again.
        // The counters in rows run on, which does no harm since rows are looked up by session.
        rows.sid = fmt::format("{}", c.name);
        ASSERT_TRUE(db::create_session(db, rows.sid, "Meeting"));
        c.seed(*this);
        test::LogCapture log(true);
        // Matches the statement that writes the span evidence and not the inserts of the children,
        // which is why both children exist afterwards.
        db.inject_fault({.sql_contains = "span_evidence_json = ?4"});
        const auto summary = atomize();
        db.clear_fault();
        EXPECT_EQ(summary.children, 2u);
        const auto failed = log.lines_starting("[span-metadata] write failed");
        // A split of two children logs a single failure line.
        ASSERT_EQ(failed.size(), 1u);
        // The colon right after the word matters: without it, "span_atomizer" would also match the
        // longer source of the micro exchange.
        EXPECT_NE(failed[0].find(fmt::format(" source={}: disk I/O error", c.source)), std::string::npos) << failed[0];
    }
}

// ---- Bad input ----

// A row that only its audio cuts: pyannote hears a second speaker halfway through.
TEST_F(AtomizerTest, FailedFeatureReadsAreLogged) {
    struct Case {
        // How many matching reads succeed before the fault strikes. It hits one read: with 0 the
        // window's read fails and the row's own still works, so the row is cut into two; with 1
        // the order is reversed and the row stays whole.
        int skip;
        std::string_view line;
        std::size_t rows_after;
    };
    // One row: its window's read comes first, then the row's own; without the row's own read
    // the row has no evidence to cut it.
    for (const Case c : {Case{0, "[span-atomize] context token feature fetch failed seq={} id={}: disk I/O error", 2},
                         Case{1, "[span-atomize] token feature fetch failed seq={} id={}: disk I/O error", 1}}) {
        SCOPED_TRACE(c.skip);
        rows.sid = fmt::format("fetch{}", c.skip);
        ASSERT_TRUE(db::create_session(db, rows.sid, "Meeting"));
        // The first part ends at 2.75 and the second starts at 3.0, with no punctuation at the
        // join, so neither the words nor a long pause suggest a cut there.
        const Tokens first = words({" We", " will", " ship", " it", " on", " Monday"}, 1.0);
        const Tokens second = words({" the", " tests", " passed", " already", "."}, 3.0);
        Tokens both = first;
        both.insert(both.end(), second.begin(), second.end());
        const auto id = rows.add(both);
        heard(first, {.speaker = 1});
        heard(second, {.speaker = 2});
        test::LogCapture log(true);
        db.inject_fault({.sql_contains = "FROM token_features", .skip = c.skip});
        atomize();
        db.clear_fault();
        // The format string comes from the case table, so fmt::runtime is needed to skip the
        // compile-time check. rows.seq is used in place of a fixed 1 because the counter carries
        // on into the second case.
        const auto line = fmt::format(fmt::runtime(c.line), rows.seq, id);
        const auto lines = log.lines_starting("[span-atomize]");
        // Other lines with this prefix may be logged, above all when the row is cut, so the
        // expected one is searched for instead of comparing the whole list.
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
        EXPECT_EQ(all().size(), c.rows_after);
    }
}

TEST_F(AtomizerTest, NothingToDo) {
    test::LogCapture log(true);
    // An empty list returns a default summary and logs nothing, not even the rows= line.
    EXPECT_EQ(atomize_session_spans(db, rows.sid, {}), SpanAtomizeSummary{});
    EXPECT_TRUE(log.lines().empty());

    // Rows without times or words are passed over (the store's own lists leave them out; a
    // caller's list may not).
    const std::string dialogue = "Can you send the final report today? Yes, I will send it tonight after the meeting.";
    // The stored rows have valid times; the NaN values exist only in this list. Braced
    // initializers run left to right, so the bare() calls number the rows 1, 2, 3 as the entries
    // state. The dialogue is one that RowWithoutTokensGoesToTheSyntheticDialogue sees cut, so here
    // the missing times alone hold it back, and a missing end is enough.
    const db::TranscriptSegment given[] = {
        {.id = bare(dialogue, 0.0, 7.0), .sequence_number = 1, .speaker_index = 1, .audio_source = "system",
         .text = dialogue, .start_time_seconds = kNaN, .end_time_seconds = kNaN},
        {.id = bare("   ", 10.0, 17.0), .sequence_number = 2, .speaker_index = 1, .audio_source = "system",
         .text = "   ", .start_time_seconds = 10.0, .end_time_seconds = 17.0},
        {.id = bare(dialogue, 20.0, 27.0), .sequence_number = 3, .speaker_index = 1, .audio_source = "system",
         .text = dialogue, .start_time_seconds = 20.0, .end_time_seconds = kNaN},
    };
    const auto summary = atomize_session_spans(db, rows.sid, given);
    // Skipped rows still count in rows, so the total tells a caller how many were given, not how
    // many could be used.
    EXPECT_EQ(summary.rows, 3u);
    EXPECT_EQ(summary.probed, 0u);
    EXPECT_EQ(summary.children, 0u);
}

}  // namespace speaker_span_atomizer_test
}  // namespace qv::diarization
