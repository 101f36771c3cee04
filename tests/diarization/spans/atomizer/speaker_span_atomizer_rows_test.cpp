// The atomizer's row tests, time bounds and pyannote votes, and its two shared writes on a real
// SQLite file (failed writes logged, the loop going on).
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db_test_support.h"
#include "diarization/spans/span_tokens.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::diarization {
namespace speaker_span_atomizer_rows_test {

using namespace speaker_span_atomizer;
using span_test::kInf;
using span_test::kNaN;
using span_test::run;
using span_test::tok;
using Row = db::TranscriptSegment;
using Tokens = std::vector<TokenTiming>;

// The defaults give a short system row that has text and no span or identity status. Its
// confidence of 0.6 is neither confident nor weak in the tests below, so a test that needs either
// must set it.
Row system_row(std::int32_t speaker, std::string text = " we go", double start = 0.0, double end = 1.0) {
    return Row{.speaker_index = speaker, .audio_source = "system", .text = std::move(text),
               .start_time_seconds = start, .end_time_seconds = end, .confidence = 0.6};
}

TEST(AtomizerRows, RowState) {
    EXPECT_TRUE(compatible_speaker_rows(system_row(2), system_row(2)));
    // Speaker -1 means not yet known and fits any known speaker, while two different known
    // speakers do not fit.
    EXPECT_TRUE(compatible_speaker_rows(system_row(-1), system_row(2)));
    EXPECT_FALSE(compatible_speaker_rows(system_row(1), system_row(2)));
    Row mic = system_row(0);
    // The speaker number is 0 on both sides, so the audio source alone keeps the rows apart.
    mic.audio_source = "microphone";
    EXPECT_FALSE(compatible_speaker_rows(mic, system_row(0)));

    struct Case {
        const char* name;
        std::optional<std::string> span_status, identity_status;
        std::int32_t speaker;
        bool pending;
    };
    // Either status or a missing speaker is enough to make a row pending. The span status is
    // compared with its case, so "TOOSHORT" is not recognised, and a row with a known speaker and
    // no status at all is not pending.
    const std::vector<Case> cases = {
        {"clean_assigned", "clean", "assigned", 2, false},
        {"disputed_span", "disputed", std::nullopt, 2, true},
        {"too_short_span", "TooShort", std::nullopt, 2, true},
        {"case_matters", "TOOSHORT", std::nullopt, 2, false},
        {"refining_identity", std::nullopt, "refining", 2, true},
        {"pending_speaker", std::nullopt, std::nullopt, -1, true},
        {"nothing_known", std::nullopt, std::nullopt, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Row r = system_row(c.speaker);
        r.span_status = c.span_status;
        r.speaker_identity_status = c.identity_status;
        EXPECT_EQ(row_has_pending_identity(r), c.pending);
    }

    Row clean = system_row(2);
    clean.span_status = "clean";
    clean.confidence = 0.8;
    EXPECT_TRUE(row_has_confident_clean_span(clean));   // no span confidence: the row's counts
    // A span confidence, once present, replaces the row's own: 0.7 fails although the row still
    // has 0.8.
    clean.span_confidence = 0.7;
    EXPECT_FALSE(row_has_confident_clean_span(clean));
    // The limit is inclusive, so exactly 0.75 passes.
    clean.span_confidence = 0.75;
    EXPECT_TRUE(row_has_confident_clean_span(clean));
    clean.span_status = "Clean";
    EXPECT_FALSE(row_has_confident_clean_span(clean));

    // A row of exactly 5 s still qualifies and 5.5 s does not. The other refusals are a text
    // without words, thirteen words in one second, and a start that is not a number.
    EXPECT_TRUE(is_visible_supersede_candidate(system_row(2, " we go", 0.0, 5.0)));
    EXPECT_FALSE(is_visible_supersede_candidate(system_row(2, " we go", 0.0, 5.5)));
    EXPECT_FALSE(is_visible_supersede_candidate(system_row(2, " -- ...", 0.0, 1.0)));
    EXPECT_FALSE(is_visible_supersede_candidate(system_row(2, " a b c d e f g h i j k l m", 0.0, 1.0)));
    EXPECT_FALSE(is_visible_supersede_candidate(system_row(2, " we go", kNaN, 1.0)));

    Row a = system_row(1), b = system_row(2);
    EXPECT_FALSE(pair_crosses_protected_pyannote_boundary(a, b));
    // The boundary source is set on the second row, the one that starts at the boundary. This
    // all-lower-case spelling must count too, unlike the statuses above, where case matters.
    b.span_boundary_source = "pyannotespeakerchange";
    EXPECT_TRUE(pair_crosses_protected_pyannote_boundary(a, b));
    b.span_boundary_source = "TokenPause";
    EXPECT_FALSE(pair_crosses_protected_pyannote_boundary(a, b));

    // The match allows for small differences: a missing letter in a long word, or "work" for
    // "works". Only the first real word is compared, so "we work" does not match "work".
    EXPECT_TRUE(row_first_word_matches(system_row(2, " Transcription works"), "transcrption"));
    EXPECT_TRUE(row_first_word_matches(system_row(2, " ... works"), "work"));    // "..." is no word
    EXPECT_FALSE(row_first_word_matches(system_row(2, " we work"), "work"));
    EXPECT_FALSE(row_first_word_matches(system_row(2, ""), "we"));
}

// The source is optional because a stored token may carry no tag, and the filters must cope with
// that.
db::SegmentTokenRow stored(std::string text, double start, double end, std::optional<std::string> source) {
    return {.t_start = start, .t_end = end, .token_text = std::move(text), .source = std::move(source)};
}

TEST(AtomizerRows, RepairGeneratedAndCollapsedLiveRows) {
    for (std::string_view tag : {"full_decode_gap_span", "span_llm_boundary_review", "full_decode_reconcile",
                                 "span_atomizer_boundary_dedup", "span_decision_child"})
        EXPECT_TRUE(is_repair_generated_source(tag)) << tag;
    // A shared beginning is not enough: the bare "span_atomizer" and "full_decode" are not repair
    // tags, though longer tags that start the same way are.
    for (std::string_view tag : {"live_split", "live_unsplit", "span_atomizer", "full_decode", ""})
        EXPECT_FALSE(is_repair_generated_source(tag)) << tag;
    // With no tokens, or none that carries a tag, nothing shows that a repair made the row, so the
    // answer is no.
    EXPECT_FALSE(segment_tokens_are_repair_generated({}));
    EXPECT_FALSE(segment_tokens_are_repair_generated(std::vector{stored(" a", 0, 1, std::nullopt)}));

    // A weak live row of five words, three of them collapsed to zero length.
    auto collapsed = [](std::string source) {
        // The collapsed words are "we", "went" and "home"; "went" lasts 0.01 s and still counts.
        // The comma has no length either but is not a word, which leaves three of five.
        return std::vector{stored(" we", 1.0, 1.0, source), stored(" went", 1.0, 1.01, source),
                           stored(" home", 1.0, 1.0, source), stored(" ,", 1.0, 1.0, source),
                           stored(" to", 1.2, 1.5, source), stored(" rest", 1.5, 1.9, source)};
    };
    Row weak = system_row(2, " we went home, to rest", 1.0, 3.0);
    // Lowered from the default 0.6 to make the row weak. It has no span confidence, so this value
    // is the one that counts.
    weak.confidence = 0.45;
    EXPECT_TRUE(is_temporal_bridge_supersede_candidate(weak, collapsed("live_unsplit")));
    EXPECT_FALSE(is_temporal_bridge_supersede_candidate(weak, collapsed("live_split")));
    auto mixed = collapsed("live_unsplit");
    // One repaired token among six is enough to rule the row out, even though the rest are still
    // live ones.
    mixed[5].source = "full_decode_reconcile";
    EXPECT_FALSE(is_temporal_bridge_supersede_candidate(weak, mixed));
    EXPECT_FALSE(is_temporal_bridge_supersede_candidate(weak, {}));
    auto one_collapsed = collapsed("live_unsplit");
    // Gives "we" and "went" 0.3 s each, so only "home" is still collapsed. One word in five is not
    // enough.
    one_collapsed[0].t_end = one_collapsed[1].t_end = 1.3;
    EXPECT_FALSE(is_temporal_bridge_supersede_candidate(weak, one_collapsed));

    Row sure = weak;
    // The span confidence takes over from the row's 0.45, and at 0.5 the row no longer counts as
    // weak.
    sure.span_confidence = 0.5;
    EXPECT_FALSE(is_temporal_bridge_supersede_candidate(sure, collapsed("live_unsplit")));
    // Lasts 12.5 s. Its confidence is lowered as well, so that the length is the only reason left
    // for the refusal.
    Row long_row = system_row(2, weak.text, 1.0, 13.5);
    long_row.confidence = 0.3;
    EXPECT_FALSE(is_temporal_bridge_supersede_candidate(long_row, collapsed("live_unsplit")));
    // Without a usable start the row's length is unknown, and the row is refused although its
    // tokens are the accepted ones.
    Row nan_row = system_row(2, weak.text, kNaN, 3.0);
    nan_row.confidence = 0.3;
    EXPECT_FALSE(is_temporal_bridge_supersede_candidate(nan_row, collapsed("live_unsplit")));
}

TEST(AtomizerRows, TimeBounds) {
    using Bounds = std::optional<std::pair<double, double>>;
    // The two tokens run from 0.0 to 0.25 and from 0.3 to 0.55 s, so the bounds reach across the
    // pause between them.
    EXPECT_EQ(token_time_bounds_minmax(run({" a", " b"})), (Bounds{{0.0, 0.55}}));
    // An end before its start counts as the start, and a NaN start as nothing: no span is left.
    EXPECT_EQ(token_time_bounds_minmax(Tokens{tok(" a", kNaN, 0.4), tok(" b", 0.5, 0.2)}), Bounds{});
    // An infinite end is left out, but the start of the same token still counts: 0.2 comes from
    // the first token and 0.9 from the second.
    EXPECT_EQ(token_time_bounds_minmax(Tokens{tok(" a", 0.2, kInf), tok(" b", 0.5, 0.9)}), (Bounds{{0.2, 0.9}}));
    EXPECT_EQ(token_time_bounds_minmax({}), Bounds{});
    // Punctuation at either end does not widen the bounds: the comma at 0.0 and the full stop up
    // to 0.9 are passed over.
    EXPECT_EQ(lexical_token_time_bounds(Tokens{tok(",", 0.0, 0.1), tok(" a", 0.2, 0.4), tok(" b", 0.5, 0.7), tok(".", 0.7, 0.9)}),
              (Bounds{{0.2, 0.7}}));
    // A word without length gives no bounds, not a pair of equal times. A word with no valid start
    // and a list of punctuation alone give none either.
    EXPECT_EQ(lexical_token_time_bounds(Tokens{tok(" a", 0.2, 0.2)}), Bounds{});
    EXPECT_EQ(lexical_token_time_bounds(Tokens{tok(" a", kNaN, 0.4)}), Bounds{});
    EXPECT_EQ(lexical_token_time_bounds(run({",", "."})), Bounds{});
}

// Token i runs from i to i + 0.5 s, so its midpoint is i + 0.25. An empty entry is a token without
// a vote.
std::vector<db::TokenFeatureRow> voted(std::vector<std::optional<std::int32_t>> speakers) {
    std::vector<db::TokenFeatureRow> rows;
    for (std::size_t i = 0; i < speakers.size(); ++i)
        rows.push_back({.t_start = 1.0 * i, .t_end = 1.0 * i + 0.5, .pyannote_dom_speaker = speakers[i]});
    return rows;
}

TEST(AtomizerRows, PyannoteVotes) {
    auto tie = voted({1, 2, 1, 2, 1, 2});
    // Three votes each: a tie has no winner, and neither the lower number nor the first one seen
    // is preferred.
    EXPECT_EQ(dominant_pyannote_speaker(tie, 0.0, 10.0), std::nullopt);
    auto ahead = voted({1, 2, 1, 2, 1});
    EXPECT_EQ(dominant_pyannote_speaker(ahead, 0.0, 10.0), 1);
    // The range changes the winner: the votes inside it are 2, 1 and 2, although speaker 1 leads
    // over the whole list.
    EXPECT_EQ(dominant_pyannote_speaker(ahead, 1.0, 3.5), 2);   // midpoints 1.25, 2.25, 3.25 in range
    // A range that is empty, reversed or not finite gives no speaker, even when there are votes to
    // count.
    EXPECT_EQ(dominant_pyannote_speaker(ahead, 1.3, 1.3), std::nullopt);
    EXPECT_EQ(dominant_pyannote_speaker(ahead, 3.0, 1.0), std::nullopt);
    EXPECT_EQ(dominant_pyannote_speaker(ahead, kNaN, 10.0), std::nullopt);
    EXPECT_EQ(dominant_pyannote_speaker(ahead, 0.0, kInf), std::nullopt);
    EXPECT_EQ(dominant_pyannote_speaker(voted({std::nullopt, 3}), 0.0, 10.0), 3);

    // Being ahead is not enough here: 4 of 6, about 0.67, passes, while 3 of 5, or 0.6, does not.
    // Tokens without a vote are left out of the total, and with no votes at all there is no
    // result.
    EXPECT_EQ(stable_pyannote_dom(voted({2, 2, 1, 2, 3, 2})), 2);                  // 4 of 6
    EXPECT_EQ(stable_pyannote_dom(voted({2, 1, 2, 3, 2})), std::nullopt);           // 3 of 5
    EXPECT_EQ(stable_pyannote_dom(voted({std::nullopt, 2, 2, 1, std::nullopt})), 2);   // 2 of 3 that carry one
    EXPECT_EQ(stable_pyannote_dom(voted({std::nullopt})), std::nullopt);
    EXPECT_EQ(stable_pyannote_dom({}), std::nullopt);
}

// Each test gets a fresh database with two rows, so ids[0] and ids[1] always exist in the test
// body. The folder is declared before the database and so outlives it.
struct AtomizerDbTest : ::testing::Test {
    test::TempDir dir{"atomizer-rows"};
    db::Database db = test::open_db(dir.path());
    std::vector<std::int64_t> ids;

    void SetUp() override {
        ASSERT_TRUE(db::create_session(db, "s", "Meeting"));
        for (std::int32_t seq : {1, 2}) {
            auto id = db::insert_segment(db, {.session_id = "s", .sequence_number = seq, .speaker = "Speaker 1",
                                              .speaker_index = 1, .text = "x", .start_time = 1.0 * seq,
                                              .end_time = 1.0 * seq + 0.5, .audio_source = "system"});
            // The id is read only after this check, since reading it from a failed insert would
            // not be valid. The message shows the database's own error.
            ASSERT_TRUE(id) << id.error().message();
            ids.push_back(*id);
        }
    }
    std::string tokens_of(std::int64_t id) {
        // The inner query puts the tokens in index order before they are joined. For a row without
        // tokens group_concat gives NULL, which coalesce turns into an empty string that can be
        // compared.
        return test::text_of(db, fmt::format("SELECT coalesce(group_concat(token_text || '@' || source, '|'), '') "
                                             "FROM (SELECT * FROM segment_tokens WHERE segment_id = {} "
                                             "ORDER BY token_index)",
                                             id));
    }
};

TEST_F(AtomizerDbTest, ChildTokensAreStoredUnderTheirTag) {
    std::vector<Segment> children{span_test::row_of(run({" we", " go"})), span_test::row_of(run({" now"}))};
    children[0].sequence_number = 1;
    children[1].sequence_number = 2;
    // Ids and children are matched by position, so both lists must be in the same order.
    persist_child_token_ownership(db, "s", ids, children, "span_atomizer_split");
    EXPECT_EQ(tokens_of(ids[0]), " we@span_atomizer_split| go@span_atomizer_split");
    EXPECT_EQ(tokens_of(ids[1]), " now@span_atomizer_split");

    // Only the pairs both lists reach are written.
    persist_child_token_ownership(db, "s", std::span(ids).first(1), children, "span_decision_live");
    // The second write replaces the first one's tokens: they carry the new tag and appear once.
    // The second row lies outside the shortened id list and keeps its old tag.
    EXPECT_EQ(tokens_of(ids[0]), " we@span_decision_live| go@span_decision_live");
    EXPECT_EQ(tokens_of(ids[1]), " now@span_atomizer_split");
}

TEST_F(AtomizerDbTest, FailedChildWriteIsLoggedAndTheNextIsWritten) {
    std::vector<Segment> children{span_test::row_of(run({" we"})), span_test::row_of(run({" go"}))};
    // The stored row has number 1, so the 7 in the log line shows that the number is taken from
    // the child.
    children[0].sequence_number = 7;
    test::LogCapture log(true);
    // The fault strikes once: the first insert fails and the later one goes through.
    db.inject_fault({.sql_contains = "INSERT INTO segment_tokens"});
    persist_child_token_ownership(db, "s", ids, children, "span_atomizer_split");
    EXPECT_EQ(log.lines_starting("[span-atomize]"),
              std::vector<std::string>{fmt::format(
                  "[span-atomize] child token ownership write failed segment_id={} seq=7: disk I/O error", ids[0])});
    EXPECT_EQ(tokens_of(ids[0]), "");
    // One child's failure does not stop the loop, so the second row still gets its tokens.
    EXPECT_EQ(tokens_of(ids[1]), " go@span_atomizer_split");
}

TEST_F(AtomizerDbTest, TextFeaturesAreRefreshedOrTheFailureLogged) {
    refresh_segment_text_features(db, ids[0], run({" Hello", ",", " wor", "ld"}));
    // One of four tokens is punctuation: 1 / 4 = 0.25. The other three have 5, 3 and 2 letters
    // without the space: 10 / 3 = 3.33. One of those three, "ld", continues a word: 1 / 3. The odd
    // last digits come from single-precision values read back as doubles, so the string depends on
    // that precision.
    EXPECT_EQ(test::text_of(db, fmt::format("SELECT punct_density || '|' || mean_token_len || '|' || "
                                            "bpe_split_ratio || '|' || is_question FROM segments WHERE id = {}",
                                            ids[0])),
              "0.25|3.33333325386047|0.333333343267441|0");
    test::LogCapture log(true);
    db.inject_fault({.sql_contains = "UPDATE segments SET discourse_start_marker"});
    refresh_segment_text_features(db, ids[1], run({" ok"}));
    // Nothing is returned to the caller, so the one log line, with the row's id, is how a failed
    // refresh shows.
    EXPECT_EQ(log.lines_starting("[span-atomize]"),
              std::vector<std::string>{fmt::format(
                  "[span-atomize] trailing splice feature refresh failed id={}: disk I/O error", ids[1])});
}

TEST_F(AtomizerDbTest, StoredTokenFilters) {
    // Replaces all tokens of the row with a single one, so that one tag decides the answer of both
    // filters.
    auto with_source = [&](std::int64_t id, std::string_view source) {
        std::vector<db::DecodedToken> t{{.text = " a", .start = 0.0, .end = 0.2, .prob = 0.9f}};
        ASSERT_TRUE(db::replace_segment_tokens(db, "s", id, t, source));
    };
    // Only the id is set: the filters look up the stored tokens by it and need no other field of
    // the row.
    Row first{.id = ids[0]}, second{.id = ids[1]};
    EXPECT_FALSE(row_has_coalesce_or_full_decode_tokens(db, "s", first));   // no tokens
    EXPECT_FALSE(row_has_repair_generated_tokens(db, "s", first));
    with_source(ids[0], "span_atomizer_final_coalesce");
    // The two filters differ on this tag: it counts as made by a repair, but not as a coalesce or
    // full-decode tag.
    with_source(ids[1], "span_decision_live");
    EXPECT_TRUE(row_has_coalesce_or_full_decode_tokens(db, "s", first));
    EXPECT_TRUE(row_has_repair_generated_tokens(db, "s", first));
    EXPECT_FALSE(row_has_coalesce_or_full_decode_tokens(db, "s", second));
    EXPECT_TRUE(row_has_repair_generated_tokens(db, "s", second));
    // The new tag replaces the old one, so the answer follows what is stored now and not what the
    // row once was.
    with_source(ids[1], "live_split");
    EXPECT_FALSE(row_has_repair_generated_tokens(db, "s", second));

    db.inject_fault({.sql_contains = "FROM segment_tokens"});
    EXPECT_FALSE(row_has_coalesce_or_full_decode_tokens(db, "s", first));   // a failed read drops the row
    // The same call succeeds once the fault is used up, so the false before it came from the
    // failed read and not from the tokens.
    EXPECT_TRUE(row_has_coalesce_or_full_decode_tokens(db, "s", first));
}

}  // namespace speaker_span_atomizer_rows_test
}  // namespace qv::diarization
