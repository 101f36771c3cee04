// The live span commit on a real SQLite file through the real label arbiter: rows stored whole
// or replaced by their speaker spans, the clean-up before, the fallbacks after a rejected split,
// and the writes that may fail without losing the row's words.
#include "diarization/spans/speaker_span_live.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/text.h"
#include "db/database.h"
#include "db/sessions.h"
#include "db/token_features.h"
#include "db/tokens.h"
#include "db_test_support.h"
#include "diarization/diarization_switches.h"
#include "span_tokens.h"
#include "support/log_capture.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"

namespace qv::diarization {
namespace speaker_span_live_test {

using namespace speaker_span_live;
using span_test::kNaN;
using span_test::Segment;
using span_test::tok;
using Tokens = std::vector<TokenTiming>;

constexpr WriteSource kSource = WriteSource::initial_insert_turn_stream;

// A row of system audio from these tokens, sequence number 7.
Segment system_row(Tokens tokens, std::int32_t speaker = 2) {
    Segment s = span_test::row_of(std::move(tokens));
    s.sequence_number = 7;
    s.speaker = speaker > 0 ? fmt::format("Speaker {}", speaker) : "(pending)";
    s.speaker_index = speaker;
    s.confidence = 0.9;
    s.is_final = true;
    transcription::populate_segment_text_features(s);
    return s;
}

Segment microphone_row(Tokens tokens) {
    Segment s = system_row(std::move(tokens), 0);
    s.speaker = "You";
    s.audio_source = "microphone";
    return s;
}

// "We can ship it Friday." from one voice, then "Sounds good to me." from another.
Tokens two_speakers() {
    // The voices change between the sixth and the seventh token, with a pause from 11.45 to 11.7.
    // The full stop is a token of its own in the first sentence but part of " me." in the second,
    // so the sides have six and four tokens.
    return {tok(" We", 10.0, 10.25),    tok(" can", 10.25, 10.5),  tok(" ship", 10.5, 10.8),
            tok(" it", 10.8, 10.95),    tok(" Friday", 10.95, 11.4), tok(".", 11.4, 11.45),
            tok(" Sounds", 11.7, 12.0), tok(" good", 12.0, 12.2),   tok(" to", 12.2, 12.3),
            tok(" me.", 12.3, 12.6)};
}

struct Feature {
    std::string text;
    double start, end;
    std::int64_t speaker;
};

// The feature rows of `tokens`, the first `first_voice` from pyannote speaker 1, the rest from 2.
std::vector<Feature> features_of(const Tokens& tokens, std::size_t first_voice) {
    std::vector<Feature> out;
    for (std::size_t k = 0; k < tokens.size(); ++k)
        out.push_back({tokens[k].text, tokens[k].start, tokens[k].end, k < first_voice ? 1 : 2});
    return out;
}

// Members are destroyed in reverse order, so the database closes before the directory that holds
// its file goes away.
struct LiveSpanTest : ::testing::Test {
    test::TempDir dir{"live-span"};
    db::Database db = test::open_db(dir.path());
    test::ScopedSwitches<DiarizationSwitches> spans{DiarizationSwitches{}};

    // The session row must exist before segments are committed to it. begin_session takes no
    // object, so its state outlives the fixture; TearDown has to end it, or it would reach the
    // next test.
    void SetUp() override {
        ASSERT_TRUE(db::create_session(db, "s", "Meeting"));
        oracle::begin_session("s");
    }
    void TearDown() override { oracle::end_session(); }

    void seed_features(const std::vector<Feature>& features, std::string_view session = "s") {
        for (std::size_t k = 0; k < features.size(); ++k) {
            const Feature& f = features[k];
            // The records are tied to the row by session and segment_seq, so 7 has to match the
            // sequence number system_row sets, and token_index has to follow the token order.
            db::TokenFeatureRecord r{.session_id = std::string(session),
                                     .segment_seq = 7,
                                     .token_index = static_cast<std::int32_t>(k),
                                     .t_start = f.start,
                                     .t_end = f.end,
                                     .token_text = f.text};
            r.segmentation = db::SegmentationWindowStats{.dom_speaker = f.speaker, .frames_in_window = 10};
            // A voice of its own per speaker, so that each side reads as one clean span.
            std::vector<float> voice(4, 0.05f);
            // Speaker 1 gets (0.05, 1, 0.05, 0.05) and speaker 2 (0.05, 0.05, 1, 0.05). Their
            // cosine is 0.105 / 1.0075, about 0.10, while two tokens of one speaker match exactly,
            // which makes a clear shift between the sides. The modulo keeps the index inside the
            // four values.
            voice[static_cast<std::size_t>(f.speaker) % voice.size()] = 1.0f;
            r.plda_whitened_emb = std::move(voice);
            ASSERT_TRUE(db.add_token_features(r));
        }
    }
    std::string column(std::int64_t id, std::string_view expr) {
        // SQL NULL comes back as the word NULL so that it can be compared as text. In SQLite a
        // concatenation with one NULL operand is NULL as a whole, so an expression that joins
        // nullable columns needs a coalesce around each if the other parts are to survive.
        return test::text_of(db, fmt::format("SELECT coalesce({}, 'NULL') FROM segments WHERE id = {}", expr, id));
    }
    // "status|identity status" of a row.
    std::string span_of(std::int64_t id) { return column(id, "span_status || '|' || speaker_identity_status"); }
    // "speaker|index|parent|split index|text" of every row of the session, by id.
    std::vector<std::string> rows(std::string_view session = "s") {
        return test::texts(db, fmt::format("SELECT speaker || '|' || speaker_index || '|' || "
                                           "coalesce(parent_segment_id, 'NULL') || '|' || "
                                           "coalesce(split_index, 'NULL') || '|' || text FROM segments "
                                           "WHERE session_id = '{}' ORDER BY id",
                                           session));
    }
    // "[text]" of each stored token, then the source of the first.
    std::string tokens_of(std::int64_t id, std::string_view session = "s") {
        auto stored = db::get_segment_tokens(db, session, id);
        EXPECT_TRUE(stored) << stored.error().message();
        std::string out;
        for (const auto& t : stored.value_or(std::vector<db::SegmentTokenRow>{})) out += "[" + t.token_text + "]";
        if (stored && !stored->empty()) out += " " + stored->front().source.value_or("NULL");
        return out;
    }
};

TEST_F(LiveSpanTest, RowsStoredWholeGetFallbackMetadata) {
    // The features would support a split, so the last case shows that the switch, not a lack of
    // evidence, keeps the row whole. The microphone rows stay whole with the switch on.
    seed_features(features_of(two_speakers(), 6));
    struct Case {
        const char* name;
        Segment row;
        bool spans;
        std::string want_span;   // status|boundary|confidence|evidence|identity
    };
    // The expected confidence is 0.6f widened to double when it is stored. A microphone row of
    // several words is clean, one of a single word is disputed, and a speaker index of -1 gives
    // pending_identity. Identity is assigned for the clean rows and pending for the others.
    const std::vector<Case> cases = {
        {"microphone", microphone_row(span_test::run({" Hello", " there", ",", " how", " are", " you?"}, 1.0)),
         true,
         "clean|NULL|0.600000023841858|{\"source\":\"live_fallback\",\"status\":\"clean\",\"token_end\":6,"
         "\"token_start\":0}|assigned"},
        {"microphone_one_word", microphone_row({tok(" Yes.", 3.0, 3.4)}), true,
         "disputed|NULL|0.600000023841858|{\"source\":\"live_fallback\",\"status\":\"disputed\",\"token_end\":1,"
         "\"token_start\":0}|pending"},
        {"one_token_pending_speaker", system_row({tok(" Okay.", 5.0, 5.6)}, -1), true,
         "pending_identity|NULL|0.600000023841858|{\"source\":\"live_fallback\",\"status\":\"pending_identity\","
         "\"token_end\":1,\"token_start\":0}|pending"},
        {"spans_switched_off", system_row(two_speakers()), false,
         "clean|NULL|0.600000023841858|{\"source\":\"live_fallback\",\"status\":\"clean\",\"token_end\":10,"
         "\"token_start\":0}|assigned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedSwitches env(&DiarizationSwitches::live_spans, c.spans);
        auto out = commit_segment(db, "s", c.row, kSource);
        const auto* whole = std::get_if<LiveSpanUnsplit>(&out);
        ASSERT_TRUE(whole);
        EXPECT_EQ(stored_row_ids(out), std::vector<std::int64_t>{whole->row_id});
        EXPECT_EQ(column(whole->row_id,
                         "span_status || '|' || coalesce(span_boundary_source, 'NULL') || '|' || "
                         "coalesce(span_confidence, 'NULL') || '|' || span_evidence_json || '|' || "
                         "speaker_identity_status"),
                  c.want_span);
        EXPECT_EQ(column(whole->row_id, "text"), c.row.text);
        EXPECT_NE(column(whole->row_id, "punct_density"), "NULL");
        EXPECT_TRUE(tokens_of(whole->row_id).ends_with(" live_unsplit"));
    }
}

TEST_F(LiveSpanTest, RowOfTwoVoicesIsReplacedByItsSpans) {
    const Tokens t = two_speakers();
    seed_features(features_of(t, 6));
    test::LogCapture log(true);
    auto out = commit_segment(db, "s", system_row(t), kSource);
    const auto* split = std::get_if<LiveSpanSplit>(&out);
    ASSERT_TRUE(split);
    ASSERT_EQ(split->child_ids.size(), 2u);
    EXPECT_EQ(stored_row_ids(out), split->child_ids);
    // The parent row is gone from the table, yet both children still name its id, and their split
    // index gives the order. The first child takes over the row's speaker; the second starts as
    // pending with index -1.
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          fmt::format("Speaker 2|2|{}|0|We can ship it Friday.", split->parent_id),
                          fmt::format("(pending)|-1|{}|1|Sounds good to me.", split->parent_id)}));
    // The tokens were first written for the whole row; none may remain under its id, or the words
    // would be stored twice.
    EXPECT_EQ(test::count_rows(db, "segment_tokens", fmt::format("segment_id = {}", split->parent_id)), 0);

    // Both decided clean: the first child keeps its speaker for assignment only, the second waits.
    ASSERT_EQ(split->decisions.size(), 2u);
    // The decision calls the second child clean, but its stored status is pending_identity since
    // it has no speaker yet. Decisions and rows can differ, so code that reads one must not assume
    // the other.
    EXPECT_EQ(split->decisions[1].status, SpanStatus::Clean);
    EXPECT_EQ(span_of(split->child_ids[0]), "clean|assign_only");
    EXPECT_EQ(span_of(split->child_ids[1]), "pending_identity|pending");
    EXPECT_EQ(column(split->child_ids[1], "span_boundary_source"), "EmbeddingShift");
    EXPECT_EQ(tokens_of(split->child_ids[0]), "[ We][ can][ ship][ it][ Friday][.] live_split");
    EXPECT_EQ(tokens_of(split->child_ids[1]), "[ Sounds][ good][ to][ me.] live_split");
    EXPECT_EQ(log.lines_starting("[live-span]"),
              std::vector<std::string>{"[live-span] split seq=7 children=2 text=\" We can ship it Friday. Sounds good "
                                       "to me.\""});
}

// A split that cannot stand keeps the whole row, stored with its tokens and marked disputed.
TEST_F(LiveSpanTest, RejectedSplitsKeepTheWholeRowDisputed) {
    // The decoder gives the reply just 0.2 s, from 11.7 to 11.9, while its feature rows stretch
    // from 11.5 to 12.0. The voice evidence is thus enough to propose a cut, and the child made
    // from the tokens then fails as unstable.
    Tokens short_reply = two_speakers();
    short_reply.resize(6);
    short_reply.push_back(tok(" Sure", 11.7, 11.8));
    short_reply.push_back(tok(" thing.", 11.8, 11.9));
    std::vector<Feature> short_reply_features = features_of(short_reply, 6);
    short_reply_features[6].start = 11.5;   // the voice itself lasts half a second
    short_reply_features[7].end = 12.0;
    Tokens instant_reply = two_speakers();
    // The four reply tokens collapse to the instant 11.7, so a child of tokens 6 to 10 would last
    // zero seconds. The features keep the ordinary times, so a cut is still proposed and the
    // failure comes from building the children.
    for (std::size_t k = 6; k < instant_reply.size(); ++k) instant_reply[k].start = instant_reply[k].end = 11.7;
    std::vector<Feature> instant_reply_features = features_of(two_speakers(), 6);

    struct Case {
        const char* name;
        Tokens tokens;
        std::vector<Feature> features;
        std::function<void()> fault;
        std::string want_line;
    };
    const std::vector<Case> cases = {
        {"unstable_child", short_reply, short_reply_features, [] {},
         "[live-span] split rejected seq=7 unstable_child children=2 text=\" We can ship it Friday. Sure thing.\""},
        {"split_error", instant_reply, instant_reply_features, [] {},
         "[live-span] split rejected seq=7 points=1 err=split child has non-positive duration for token range "
         "6..10"},
        {"apply_split_error", two_speakers(), features_of(two_speakers(), 6),
         [this] { db.inject_fault({.sql_contains = "SET split_index = COALESCE"}); },
         "[live-span] apply split failed seq=7 points=1 err=disk I/O error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A session per case keeps the seeded features apart, as they share sequence number 7, and
        // lets the row count below be exactly one.
        ASSERT_TRUE(db::create_session(db, c.name, "Meeting"));
        seed_features(c.features, c.name);
        test::LogCapture log(true);
        // The fault is armed after seeding and cleared before the checks, so that it can hit the
        // commit alone.
        c.fault();
        auto out = commit_segment(db, c.name, system_row(c.tokens), kSource);
        db.clear_fault();
        const auto* whole = std::get_if<LiveSpanUnsplit>(&out);
        ASSERT_TRUE(whole);
        EXPECT_EQ(log.lines_starting("[live-span]"), std::vector<std::string>{c.want_line});
        ASSERT_EQ(rows(c.name).size(), 1u);
        EXPECT_TRUE(rows(c.name)[0].starts_with("Speaker 2|2|NULL|0|"));
        EXPECT_TRUE(tokens_of(whole->row_id, c.name).ends_with(" live_parent"));
        EXPECT_EQ(span_of(whole->row_id), "disputed|pending");
        EXPECT_LE(std::stod(column(whole->row_id, "span_confidence")), static_cast<double>(0.49f));
        // The first child's evidence record stands for the whole row.
        EXPECT_TRUE(column(whole->row_id, "span_evidence_json").starts_with("{\"best_split_gain\":"));
        // The record still ends at token 6, the first child's range, although the stored row has
        // eight or ten tokens; it is not rewritten for the whole row.
        EXPECT_TRUE(column(whole->row_id, "span_evidence_json").ends_with("\"token_end\":6,\"token_start\":0}"));
    }
}

TEST(LiveSpanRejection, WholeRowDecisionFromTheFirstChild) {
    const Segment row = system_row(two_speakers());
    struct Case {
        const char* name;
        std::string evidence;
        float confidence;
        std::string want_evidence;
        float want_confidence;
    };
    // The reason is written when the child has no record of its own, which includes an object that
    // is empty apart from blanks; a record with content is kept as it is. The confidence is the
    // lower of the child's and 0.49: 0.8 becomes 0.49, 0.3 stays, and NaN, which cannot be
    // ordered, gives 0.49.
    const std::vector<Case> cases = {
        {"no_evidence", "", 0.8f, "{\"live_split_rejected\":\"unstable_child\"}", 0.49f},
        {"empty_object", " {} ", 0.3f, "{\"live_split_rejected\":\"unstable_child\"}", 0.3f},
        {"own_evidence", "{\"x\":1}", kNaN, "{\"x\":1}", 0.49f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpanChildDecision first{.text = "We can", .evidence_json = c.evidence, .token_end = 2,
                                .confidence = c.confidence, .status = SpanStatus::Clean,
                                .boundary_right = BoundarySource::TokenPause};
        const SpanChildDecision whole = rejected_parent_metadata(first, row, "unstable_child");
        EXPECT_EQ(whole.evidence_json, c.want_evidence);
        EXPECT_EQ(whole.confidence, c.want_confidence);
        EXPECT_EQ(whole.status, SpanStatus::Disputed);
        EXPECT_EQ(whole.text, row.text);
        EXPECT_EQ(whole.token_end, 10u);
        EXPECT_EQ(whole.end_time, 12.6);
        EXPECT_EQ(whole.boundary_right, BoundarySource::TokenPause);
    }
}

// [ I][ agree][.][ Thank][ you][.][ Thank][ you][.]: the last sentence may be the decoder
// repeating itself.
TEST(LiveSpanTrim, RepeatedClosingSentence) {
    // Places the repeat gap seconds after the first "Thank you." ends at 1.1; a negative gap makes
    // the two overlap. The first word of the repeat gets a timestamp probability of its own, since
    // a single very low value there is one of the signs tested, and earlier_ts sets the level the
    // tail is measured against.
    auto echo = [](double gap, float tail_ts, float first_tail_ts, float earlier_ts = 0.5f) {
        Tokens t{tok(" I", 0.0, 0.2),       tok(" agree", 0.2, 0.5), tok(".", 0.5, 0.55),
                 tok(" Thank", 0.7, 0.9),   tok(" you", 0.9, 1.05),  tok(".", 1.05, 1.1)};
        const double at = 1.1 + gap;
        for (auto x : {tok(" Thank", at, at + 0.2), tok(" you", at + 0.2, at + 0.35), tok(".", at + 0.35, at + 0.4)})
            t.push_back(x);
        for (std::size_t k = 0; k < t.size(); ++k) t[k].ts_prob = k < 6 ? earlier_ts : tail_ts;
        t[6].ts_prob = first_tail_ts;
        return system_row(std::move(t));
    };
    Segment other_words = echo(0.02, 0.5f, 0.01f);
    other_words.tokens[7].text = " too";
    Segment three_words = echo(0.02, 0.5f, 0.01f);
    three_words.tokens.insert(three_words.tokens.begin() + 8, tok(" all", 1.47, 1.5));
    struct Case {
        const char* name;
        Segment row;
        bool trimmed;
    };
    // The repeat must be close, the same and unsure. A start at 1.12 or 1.0 is close enough to the
    // end at 1.1, while 1.4 and 0.9 are not. Unsure can mean one word at 0.01, or a tail at 0.3
    // after a sentence at 0.9; a tail at 0.9 is kept.
    const std::vector<Case> cases = {
        {"unsure_echo", echo(0.02, 0.5f, 0.01f), true},
        {"long_gap", echo(0.3, 0.5f, 0.01f), false},
        {"confident_tail", echo(0.02, 0.9f, 0.9f), false},
        {"tail_far_less_sure_than_before", echo(0.02, 0.3f, 0.3f, 0.9f), true},
        {"starts_inside_the_sentence", echo(-0.1, 0.5f, 0.01f), true},
        {"starts_too_far_inside", echo(-0.2, 0.5f, 0.01f), false},
        {"not_the_same_words", other_words, false},
        {"three_words", three_words, false},
        {"three_tokens", system_row({tok(" you", 0.0, 0.2), tok(".", 0.2, 0.25), tok(" you.", 0.25, 0.4)}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = trim_repeated_tail(c.row);
        ASSERT_EQ(out.has_value(), c.trimmed);
        if (!out) continue;
        EXPECT_EQ(out->tokens.size(), 6u);
        EXPECT_EQ(out->text, "I agree. Thank you.");
        // The end time moves from the repeat's last token back to token 5, at 1.1; left alone, the
        // row would claim time with no words in it.
        EXPECT_EQ(out->end_time_seconds, 1.1);
        EXPECT_FLOAT_EQ(static_cast<float>(out->confidence), 0.9f);
    }
}

TEST_F(LiveSpanTest, CommittedRowIsCleanedFirst) {
    // Two clean-ups meet here: the leading comma and the repeated closing sentence. The comma
    // shifts the rest by one, so the repeat's first word is token 7, not 6 as in the test above.
    Tokens t{tok(",", 0.0, 0.1),     tok(" I", 0.1, 0.2),    tok(" agree", 0.2, 0.5), tok(".", 0.5, 0.55),
             tok(" Thank", 0.7, 0.9), tok(" you", 0.9, 1.05), tok(".", 1.05, 1.1),  tok(" Thank", 1.12, 1.3),
             tok(" you", 1.3, 1.45),  tok(".", 1.45, 1.5)};
    for (auto& x : t) x.ts_prob = 0.5f;
    t[7].ts_prob = 0.01f;
    auto out = commit_segment(db, "s", microphone_row(t), kSource);
    const auto* whole = std::get_if<LiveSpanUnsplit>(&out);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->row.text, "I agree. Thank you.");
    EXPECT_EQ(rows(), std::vector<std::string>{"You|0|NULL|0|I agree. Thank you."});
    EXPECT_EQ(tokens_of(whole->row_id), "[ I][ agree][.][ Thank][ you][.] live_unsplit");
    EXPECT_EQ(column(whole->row_id, "start_time || '-' || end_time"), "0.1-1.1");
}

TEST_F(LiveSpanTest, LaneOfTheInsert) {
    struct Case {
        const char* name;
        std::string audio_source;
        std::int32_t speaker;
        std::string want;   // stored lane, or the error
    };
    // A known source is matched without regard to case or surrounding blanks, and then has to
    // agree with the speaker: index 3 on the microphone is refused. An unknown or empty source is
    // settled by the speaker instead, 0 for the microphone and 2 for the system.
    const std::vector<Case> cases = {
        {"microphone_with_a_system_speaker", "microphone", 3, "speaker_index 3 is invalid for microphone audio lane"},
        {"unknown_source_user", "speakerphone", 0, "microphone"},
        {"unknown_source_remote", "", 2, "system"},
        {"spelled_loosely", " SYSTEM ", 2, "system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Segment row = system_row({tok(" Right", 1.0, 1.3)}, c.speaker);
        row.audio_source = c.audio_source;
        const std::int64_t before = test::count_rows(db, "segments");
        auto out = commit_segment(db, "s", row, kSource);
        if (const auto* failed = std::get_if<LiveSpanFailed>(&out)) {
            EXPECT_EQ(failed->error.message(), c.want);
            EXPECT_FALSE(stored(out));
            EXPECT_TRUE(stored_row_ids(out).empty());
            EXPECT_EQ(test::count_rows(db, "segments"), before);
            // Each row in this test has one token, so the row count from before also serves as the
            // token count.
            EXPECT_EQ(test::count_rows(db, "segment_tokens"), before);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<LiveSpanUnsplit>(out)) << c.want;
        EXPECT_EQ(column(stored_row_ids(out)[0], "audio_source"), c.want);
    }
}

TEST_F(LiveSpanTest, FailedWritesAreLoggedAndTheWordsKept) {
    const Tokens t = two_speakers();
    seed_features(features_of(t, 6));
    const std::string kWhole = system_row(t).text;
    struct Case {
        const char* name;
        bool spans;
        db::Fault fault;
        std::string want_line;   // {}: the id of the first row stored
        std::string want_words;  // the texts of the rows stored, "|" between
    };
    // The first three cases turn spans off so that the row is stored whole and one later write
    // fails. In the last, skip lets ten matching inserts through, and the eleventh, the first
    // child's first token, fails. The row's text is stored apart from its tokens, features and
    // metadata, so the words survive in each case.
    const std::vector<Case> cases = {
        {"tokens", false, {.sql_contains = "INSERT INTO segment_tokens"},
         "[live-span] token ownership write failed segment_id={} seq=7: disk I/O error", kWhole},
        {"features", false, {.sql_contains = "SET discourse_start_marker"},
         "[live-span] text feature write failed segment_id={} seq=7: disk I/O error", kWhole},
        {"metadata", false, {.sql_contains = "SET span_status"},
         "[live-span] metadata write failed segment_id={} status=clean: disk I/O error", kWhole},
        // The whole row's ten tokens go in first.
        {"child_tokens", true, {.sql_contains = "INSERT INTO segment_tokens", .skip = 10},
         "[live-span] child token ownership write failed segment_id={} seq=7: disk I/O error",
         "We can ship it Friday.|Sounds good to me."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedSwitches env(&DiarizationSwitches::live_spans, c.spans);
        test::LogCapture log(true);
        db.inject_fault(c.fault);
        auto out = commit_segment(db, "s", system_row(t), kSource);
        db.clear_fault();
        const std::vector<std::int64_t> ids = stored_row_ids(out);
        ASSERT_FALSE(ids.empty());
        // The first line is the one checked, since more may follow. The format string comes from
        // the case table and is not a compile-time constant, hence fmt::runtime.
        EXPECT_EQ(log.lines_starting("[live-span]").front(), fmt::format(fmt::runtime(c.want_line), ids.front()));
        std::vector<std::string> words;
        for (std::int64_t id : ids) words.push_back(column(id, "text"));
        EXPECT_EQ(join(words, "|"), c.want_words);
    }
}

TEST_F(LiveSpanTest, MetadataOfOddDecisions) {
    // A confidence that is no number is stored as none.
    SpanChildDecision odd{.evidence_json = "{}", .confidence = kNaN, .status = SpanStatus::Clean};
    auto out = commit_unsplit(db, "s", system_row(two_speakers()), kSource, odd);
    ASSERT_TRUE(std::holds_alternative<LiveSpanUnsplit>(out));
    const std::int64_t id = stored_row_ids(out)[0];
    EXPECT_EQ(column(id, "span_confidence"), "NULL");
    EXPECT_EQ(span_of(id), "clean|assigned");

    // Metadata for a row that is gone is no failure, and creates nothing.
    test::LogCapture log(true);
    // An id 100 past the stored one matches no row, and an UPDATE that matches none is no error in
    // SQLite.
    persist_live_span_metadata(db, id + 100, odd, SpanStatus::Clean, "assigned");
    EXPECT_TRUE(log.lines_starting("[live-span]").empty());
    EXPECT_EQ(test::count_rows(db, "segments"), 1);
}

TEST(LiveSpanIdentity, StatusOfAStoredRow) {
    struct Case {
        std::int32_t speaker;
        SpanStatus status;
        std::optional<std::string> own;
        std::string_view want;
    };
    // No speaker, or a disputed row, gives pending even when the row says final. Otherwise the
    // row's own final and assign_only are kept, and refining, rejected and pending_identity are
    // folded into pending. An unknown word, as "Final" with a capital shows, or none at all gives
    // assigned.
    const std::vector<Case> cases = {
        {-1, SpanStatus::Clean, "final", "pending"},
        {2, SpanStatus::Disputed, "final", "pending"},
        {2, SpanStatus::Clean, "final", "final"},
        {2, SpanStatus::Clean, "assign_only", "assign_only"},
        {2, SpanStatus::Clean, "refining", "pending"},
        {2, SpanStatus::Clean, "rejected", "pending"},
        {2, SpanStatus::Clean, "pending_identity", "pending"},
        {2, SpanStatus::Clean, "Final", "assigned"},
        {0, SpanStatus::Clean, std::nullopt, "assigned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.speaker, span_status_word(c.status), c.own.value_or("none")));
        Segment row = system_row({}, c.speaker);
        row.speaker_identity_status = c.own;
        EXPECT_EQ(identity_status_for_segment(c.speaker, c.status, row), c.want);
    }
}

TEST(LiveSpanLabels, InitialLabelOfATokenIdentityRow) {
    using Label = std::pair<std::int32_t, std::string>;
    // A name given by the caller wins over the one built from the index. With the first argument
    // false, or an index of 0, both index and name are reset, so "Host" or "You" does not stay
    // next to index -1.
    EXPECT_EQ(token_diar_initial_label(true, 3, std::nullopt), (Label{3, "Speaker 3"}));
    EXPECT_EQ(token_diar_initial_label(true, 3, "Host"), (Label{3, "Host"}));
    EXPECT_EQ(token_diar_initial_label(false, 3, "Host"), (Label{-1, "(pending)"}));
    EXPECT_EQ(token_diar_initial_label(true, 0, "You"), (Label{-1, "(pending)"}));
}

TEST(LiveSpanLabels, LexicalTimestampProbabilities) {
    Tokens t{tok(" so", 0, 0.2), tok(",", 0.2, 0.3), tok(" yes", 0.3, 0.5)};
    t[0].ts_prob = -0.5f;   // floored at 0
    t[1].ts_prob = 0.01f;   // punctuation does not count
    t[2].ts_prob = 0.6f;
    EXPECT_EQ(min_lexical_timestamp_prob(t), 0.0f);
    // The mean is (0 + 0.6) / 2 = 0.3: the negative value counts as zero, and the comma is in
    // neither the sum nor the count.
    EXPECT_FLOAT_EQ(mean_lexical_timestamp_prob(t), 0.3f);
    t[2].ts_prob = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(mean_lexical_timestamp_prob(t), 0.0f);
    const Tokens none{tok(".", 0, 0.1)};
    // With no words the minimum is 1 and the mean 0, so a caller that compares them against a
    // limit gets opposite answers for a list of punctuation.
    EXPECT_EQ(min_lexical_timestamp_prob(none), 1.0f);
    EXPECT_EQ(mean_lexical_timestamp_prob(none), 0.0f);
}

}  // namespace speaker_span_live_test
}  // namespace qv::diarization
