// Decoded text the live rows lack, as gap spans: the primitives every phase shares, the builder
// phase by phase (terminal chunks, spread rows, the row repairs, uncovered runs, the delete
// filter) and a session that goes through all of them.
#include <gtest/gtest.h>

#include "transcription/live_tokens.h"
#include "support/full_decode_session.h"
#include "transcription/row_reconciliation/full_decode_gap_spans.h"
#include "transcription/row_reconciliation/full_decode_reconcile.h"
#include "transcription/row_reconciliation/full_decode_repeat_ownership.h"

namespace qv::transcription {
namespace full_decode_gap_spans_test {

using live_test::tok;
using test::row_refs;
using test::spoken;
using test::transcript_row;

// The first list is taken by value and returned with the second behind it. Nothing is sorted, so
// callers must pass the pieces in time order.
std::vector<TokenTiming> with(std::vector<TokenTiming> a, const std::vector<TokenTiming>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes raw token texts, so a case can hold lone marks and pieces of words. A leading space begins
// a new word; a text without one continues the word before it.
std::vector<TokenTiming> texts_as_tokens(std::initializer_list<const char*> texts, double start = 0.0,
                                         double step = 0.3) {
    std::vector<TokenTiming> out;
    for (const char* t : texts) {
        // The start is computed from the tokens already there: with the defaults the fourth begins
        // at 0.9 s. Each token ends where the next begins.
        const double at = start + step * static_cast<double>(out.size());
        out.push_back(tok(t, at, at + step));
    }
    return out;
}

// `words` content tokens evenly over `seconds` from `start`, the last one closing with '.'.
std::vector<TokenTiming> sentence(std::size_t words, double start, double seconds, float prob) {
    std::vector<TokenTiming> out;
    // Eight words over 9 s last 1.125 s each. A case can thus set the length, the word count and
    // the probability separately.
    const double step = seconds / static_cast<double>(words);
    for (std::size_t i = 0; i < words; ++i) {
        const double at = start + step * static_cast<double>(i);
        out.push_back(tok(i + 1 == words ? " end." : " word", at, at + step, prob));
    }
    return out;
}

// What most checks compare: the text and the rows absorbed. Times and the neighbouring rows are
// left out and checked on their own where they matter.
struct SpanView {
    std::string text;
    std::vector<std::int64_t> absorbed;
    bool operator==(const SpanView&) const = default;
};

// GoogleTest finds this by argument lookup and prints spans as text when a comparison fails.
std::ostream& operator<<(std::ostream& os, const SpanView& v) {
    os << '"' << v.text << "\" absorbs [";
    for (auto id : v.absorbed) os << id << ' ';
    return os << ']';
}

// Keeps the order of the spans, so comparing views also checks the order in which they were
// emitted.
std::vector<SpanView> views(const std::vector<FullDecodeGapSpan>& spans) {
    std::vector<SpanView> out;
    for (const auto& s : spans) out.push_back({s.text, s.absorbed_row_ids});
    return out;
}

// ---- Primitives --------------------------------------------------------------------------

TEST(GapSpanPrimitives, TrimGapRange) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::size_t first, end;
        std::optional<TokenRange> want;
    };
    // Ranges run from first up to but not including end. In the first case only the leading comma
    // goes: " um," carries a word, so it stays and the end remains 6. A full stop at the end stays
    // too, unlike a comma, and an end past the list is cut to its size.
    const Case cases[] = {
        {"leading_comma_trailing_um", texts_as_tokens({" ,", " so", " we", " go", ".", " um,"}), 0, 6, TokenRange{1, 6}},
        {"trailing_comma", texts_as_tokens({" we", " go", " ,"}), 0, 3, TokenRange{0, 2}},
        {"full_stop_stays", texts_as_tokens({" we", " go", "."}), 0, 3, TokenRange{0, 3}},
        {"no_content", texts_as_tokens({" ,", ".", " -"}), 0, 3, std::nullopt},
        {"end_clamped", texts_as_tokens({" we", " go"}), 0, 9, TokenRange{0, 2}},
        {"empty_range", texts_as_tokens({" we", " go"}), 1, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_gap_range(c.tokens, c.first, c.end), c.want);
    }
}

TEST(GapSpanPrimitives, QualityGate) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> range;
        std::optional<double> limit;
        bool passes;
    };
    // Each of these variants breaks one rule of a sentence that would otherwise pass. Here the
    // last word loses its closing mark.
    auto unfinished = sentence(4, 0.0, 2.0, 0.9f);
    unfinished.back().text = " go";
    // Without its leading space the first token continues a word, so the range would start in the
    // middle of one.
    auto glued = sentence(4, 0.0, 2.0, 0.9f);
    glued.front().text = "word";
    auto unsure_first = sentence(4, 0.0, 2.0, 0.9f);
    // The mean stays at (0.64 + 3 x 0.9) / 4 = 0.835, well over 0.75, so only the test of the
    // first token can refuse this range.
    unsure_first.front().prob = 0.64f;
    // If the mark counted, the mean would be (0.1 + 3 x 0.9) / 4 = 0.7 and the range would fail.
    auto leading_mark = with({tok(" ,", 0.0, 0.1, 0.1f)}, sentence(3, 0.1, 1.0, 0.9f));
    // An empty limit leaves the gate its own cap. Nine seconds are then too long with seven
    // content tokens or with a mean of 0.87, but pass with eight tokens at 0.9. The ten-second
    // cases have a mean of 0.8, so no such extension applies and the limit passed in decides.
    const Case cases[] = {
        {"short", sentence(3, 0.0, 0.7, 0.9f), {}, false},
        {"shortest", sentence(3, 0.0, 0.75, 0.9f), {}, true},
        {"two_content_tokens", sentence(2, 0.0, 1.0, 0.9f), {}, false},
        {"nine_s_seven_tokens", sentence(7, 0.0, 9.0, 0.9f), {}, false},
        {"nine_s_eight_tokens", sentence(8, 0.0, 9.0, 0.9f), {}, true},
        {"nine_s_eight_unsure_tokens", sentence(8, 0.0, 9.0, 0.87f), {}, false},
        {"ten_s_limit_12", sentence(10, 0.0, 10.0, 0.8f), 12.0, true},
        {"ten_s_limit_8", sentence(10, 0.0, 10.0, 0.8f), 8.0, false},
        {"no_final_mark", unfinished, {}, false},
        {"continues_a_word", glued, {}, false},
        {"first_unsure", unsure_first, {}, false},
        {"mean_under_0_75", sentence(4, 0.0, 2.0, 0.74f), {}, false},
        // A mark without content is not counted and not held against the mean.
        {"leading_mark", leading_mark, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gap_range_quality(c.range, c.limit).has_value(), c.passes);
    }
    // Eight tokens at 0.9 earn the extended cap of 16 s, so a range of 9 s passes, and the result
    // reports that cap and not the usual one.
    const auto q = gap_range_quality(sentence(8, 2.0, 9.0, 0.9f));
    ASSERT_TRUE(q);
    EXPECT_DOUBLE_EQ(q->start, 2.0);
    EXPECT_DOUBLE_EQ(q->end, 11.0);
    EXPECT_DOUBLE_EQ(q->cap_seconds, 16.0);
    EXPECT_FLOAT_EQ(q->mean_prob, 0.9f);
}

TEST(GapSpanPrimitives, SpanFromChunk) {
    const auto left = transcript_row(7, "Then I will see you there.", 0.0, 2.0);
    // At 0.8 these ten tokens are not sure enough for the extended cap, so the limit alone
    // decides: their 10 s fail at 8 and pass at 12.
    const auto ten_s = sentence(10, 3.0, 10.0, 0.8f);
    EXPECT_FALSE(build_span_from_chunk_with_max_seconds(ten_s, left, 9, {}, 8.0));
    const auto span = build_span_from_chunk_with_max_seconds(ten_s, left, 9, {4}, 12.0);
    // The assertion stops the test before an empty result is read.
    ASSERT_TRUE(span);
    EXPECT_EQ(span->text, "word word word word word word word word word end.");
    EXPECT_EQ(span->absorbed_row_ids, (std::vector<std::int64_t>{4}));
    EXPECT_DOUBLE_EQ(span->start, 3.0);
    EXPECT_DOUBLE_EQ(span->end, 13.0);
    // The mean is narrowed to float so that it is compared at the precision of the token
    // probabilities.
    EXPECT_FLOAT_EQ(static_cast<float>(span->mean_prob), 0.8f);
    EXPECT_EQ(span->left_row_id, 7);
    EXPECT_EQ(span->right_row_id, 9);

    // The copy is normalised: a token heard twice at the same time is kept once.
    auto twice = spoken("we will be there.", 3.0);
    // The second word is inserted again in front of itself, with the same times. The argument
    // refers into the vector being changed, which insert allows. That makes five tokens, and the
    // span keeps four.
    twice.insert(twice.begin() + 1, twice[1]);
    const auto once = build_span_from_chunk_with_max_seconds(twice, left, 9, {}, 8.0);
    ASSERT_TRUE(once);
    EXPECT_EQ(once->tokens.size(), 4u);

    // The end of the row before it, said again, is no new text, unless the span replaces that row.
    const auto again = spoken("will see you there.", 2.1);
    EXPECT_FALSE(build_span_from_chunk_with_max_seconds(again, left, 9, {}, 8.0));
    // Row 7 is the left row itself. As the span would take its place, repeating its words is no
    // reason to refuse it.
    EXPECT_TRUE(build_span_from_chunk_with_max_seconds(again, left, 9, {7}, 8.0));
}

TEST(GapSpanPrimitives, ChunkRepeatingTheEndOfTheRowBefore) {
    const auto left = transcript_row(1, "Then I will see you there.", 0.0, 2.0);
    // Three words are too few to count as a repeat; the next line adds a fourth.
    EXPECT_FALSE(gap_chunk_duplicates_left_row_suffix(spoken("see you there.", 2.1), left));
    EXPECT_TRUE(gap_chunk_duplicates_left_row_suffix(spoken("will see you there.", 2.1), left));
    // The left row ends at 2.0 s. A chunk may start up to 0.25 s before that, so 1.75 counts and
    // 1.7 does not; a start 8.1 s after the end is too late. One different word is also enough to
    // make it new text.
    EXPECT_TRUE(gap_chunk_duplicates_left_row_suffix(spoken("will see you there.", 1.75), left));
    EXPECT_FALSE(gap_chunk_duplicates_left_row_suffix(spoken("will see you there.", 1.7), left));
    EXPECT_FALSE(gap_chunk_duplicates_left_row_suffix(spoken("will see you there.", 10.1), left));
    EXPECT_FALSE(gap_chunk_duplicates_left_row_suffix(spoken("will meet you there.", 2.1), left));
    EXPECT_FALSE(gap_chunk_duplicates_left_row_suffix({}, left));
}

TEST(GapSpanPrimitives, BoundingRows) {
    struct Case {
        const char* name;
        double right_start;
        std::int32_t right_speaker;
        const char* left_text;
        double limit;
        bool bounds;
    };
    // The range lies just inside the pause after the left row (which ends at 2 s).
    const Case cases[] = {
        {"half_second", 2.5, 1, "We start.", 8.0, false},
        {"shortest", 2.75, 1, "We start.", 8.0, true},
        {"thirteen_s_limit_12", 15.0, 1, "We start.", 12.0, false},
        {"thirteen_s_limit_13", 15.0, 1, "We start.", 13.0, true},
        {"other_speaker", 5.0, 2, "We start.", 8.0, false},
        {"pending_speaker", 5.0, -1, "We start.", 8.0, true},
        {"left_unfinished", 5.0, 1, "We start", 8.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector rows = {transcript_row(1, c.left_text, 0.0, 2.0),
                                  transcript_row(2, "Then more.", c.right_start, c.right_start + 1.0, "system",
                                                 c.right_speaker)};
        // The range handed over is the whole pause, so it touches both rows and the distance to
        // them can't be what decides a case.
        const auto got = bounding_rows_for_gap(row_refs(rows), 2.0, c.right_start, c.limit);
        // Asserted and not just expected, and followed by a check of its own, because an empty
        // result must not be read.
        ASSERT_EQ(got.has_value(), c.bounds);
        if (got) {
            EXPECT_EQ(got->first->id, 1);
            EXPECT_EQ(got->second->id, 2);
        }
    }
    // Raw "system" only, and the range within 0.25 s of both rows.
    const std::vector lanes = {transcript_row(1, "We start.", 0.0, 2.0, "System"),
                               transcript_row(2, "Then more.", 5.0, 6.0)};
    EXPECT_FALSE(bounding_rows_for_gap(row_refs(lanes), 2.0, 5.0, 8.0));
    const std::vector rows = {transcript_row(1, "We start.", 0.0, 2.0), transcript_row(2, "Then more.", 5.0, 6.0)};
    // The start lies 0.3 s before the left row's end, and on the next line the end lies 0.3 s past
    // the right row's start. Both are more than the 0.25 s allowed.
    EXPECT_FALSE(bounding_rows_for_gap(row_refs(rows), 1.7, 5.0, 8.0));
    EXPECT_FALSE(bounding_rows_for_gap(row_refs(rows), 2.0, 5.3, 8.0));

    // An island needs no finished sentence, and must end within 2.5 s of the right row.
    EXPECT_TRUE(bounding_rows_for_coverage_island(row_refs(rows), 2.0, 2.5));
    // The right row starts at 5 s, so an island ending at 2.5 is just close enough and one ending
    // at 2.4 is not. It may also run 0.25 s into the right row, as the next line shows.
    EXPECT_FALSE(bounding_rows_for_coverage_island(row_refs(rows), 2.0, 2.4));
    EXPECT_TRUE(bounding_rows_for_coverage_island(row_refs(rows), 2.0, 5.25));
    EXPECT_FALSE(bounding_rows_for_coverage_island(row_refs(rows), 1.7, 4.0));
}

TEST(GapSpanPrimitives, RepeatOfTheLastUnabsorbedClaim) {
    // Five words from 30.0 s; the claims below are placed relative to this start.
    const auto chunk = spoken("we will review the numbers.", 30.0);
    // These spans have no tokens: the comparison goes by their text, times and absorbed rows
    // alone.
    const auto span = [](std::string text, double start, double end, std::vector<std::int64_t> absorbed = {}) {
        FullDecodeGapSpan s;
        s.text = std::move(text);
        s.start = start;
        s.end = end;
        s.absorbed_row_ids = std::move(absorbed);
        return s;
    };
    struct Case {
        const char* name;
        std::vector<FullDecodeGapSpan> spans;
        bool repeats;
    };
    // Words may match by prefix (review and reviewing), but a contraction is a different word. A
    // claim that absorbed rows is no claim here. The one too long ago starts 180.5 s before the
    // chunk. A newest span that ends at most 0.25 s after the chunk starts is the claim, and with
    // other text it hides the equal span before it.
    const Case cases[] = {
        {"same_text", {span("We will review the numbers.", 20.0, 22.0)}, true},
        {"same_words_other_marks", {span("We'll review, the numbers", 20.0, 22.0)}, false},
        {"prefix_words", {span("We will reviewing the numbers!", 20.0, 22.0)}, true},
        {"claim_absorbed_rows", {span("We will review the numbers.", 20.0, 22.0, {3})}, false},
        {"other_text", {span("We will review the plan.", 20.0, 22.0)}, false},
        {"too_long_ago", {span("We will review the numbers.", 30.0 - 180.5, -149.0)}, false},
        // The newest span ends 0.3 s after the chunk starts: the one before it is the claim.
        {"newest_skipped", {span("We will review the numbers.", 20.0, 22.0), span("Something else.", 29.0, 30.3)}, true},
        {"newest_claims", {span("We will review the numbers.", 20.0, 22.0), span("Something else.", 29.0, 30.25)}, false},
        {"none", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(token_chunk_repeats_prior_unabsorbed_gap_claim(chunk, c.spans), c.repeats);
    }
    // Three words, or fewer than 18 characters, are too little to call a repeat.
    const std::vector claim = {span("review the numbers.", 20.0, 22.0)};
    EXPECT_FALSE(token_chunk_repeats_prior_unabsorbed_gap_claim(spoken("review the numbers.", 30.0), claim));
    // Four words, so the count is enough; the text is refused for its length alone.
    const std::vector tiny = {span("we go to it.", 20.0, 22.0)};
    EXPECT_FALSE(token_chunk_repeats_prior_unabsorbed_gap_claim(spoken("we go to it.", 30.0), tiny));
}

TEST(GapSpanPrimitives, LosslessDelete) {
    const auto words = [](const char* text) { return text_words(text); };
    struct Case {
        const char* name;
        const char* row;
        const char* cover;
        bool lossless;
    };
    // A row of four words needs all of them, or its characters in one piece: "shipit" still holds
    // "ship it". With five words one may be missing (four of five), but not two. A row without
    // words is never lossless to delete, and an empty cover covers nothing.
    const Case cases[] = {
        {"all_words", "we can ship it", "So we can ship it tomorrow.", true},
        {"three_of_four", "we can ship it", "we can ship tomorrow", false},
        {"three_of_four_contiguous", "we can ship it", "we can shipit now", true},
        {"five_words_one_missing", "we can ship the build", "we can ship teh build", true},
        {"five_words_two_missing", "we can ship the build", "we can shop tha build", false},
        {"empty_row", "...", "we can ship it", false},
        {"empty_cover", "we can ship it", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(row_delete_is_lossless_from_words_and_text(c.row, words(c.cover), c.cover), c.lossless);
    }

    // Only the spans that absorb the row cover it, their tokens' words in span order.
    const auto row = transcript_row(5, "we can ship it", 0.0, 2.0);
    // The first and second span both absorb row 5 and together say all four words. The other one
    // absorbs only row 6, so its word does not count, and the first alone gives just "We can".
    FullDecodeGapSpan first{.tokens = spoken("We can", 0.0), .absorbed_row_ids = {5}};
    FullDecodeGapSpan other{.tokens = spoken("ship", 0.6), .absorbed_row_ids = {6}};
    FullDecodeGapSpan second{.tokens = spoken("ship it.", 0.6), .absorbed_row_ids = {4, 5}};
    EXPECT_TRUE(absorbed_row_delete_is_lossless(row, std::vector{first, second}));
    EXPECT_FALSE(absorbed_row_delete_is_lossless(row, std::vector{first, other}));
}

// ---- Terminal chunks and their spans -----------------------------------------------------

std::vector<FullDecodeGapSpan> build(const std::vector<db::TranscriptSegment>& rows,
                                     const std::vector<TokenTiming>& tokens) {
    // The decode goes in as a single segment, and the whole builder runs, its delete filter
    // included. A missing span can therefore come from any phase.
    const std::vector<Segment> segments = {test::decoded_segment(tokens)};
    return build_full_decode_gap_spans(rows, segments);
}

TEST(GapSpanBuilder, NothingToCompare) {
    const auto said = spoken("We will ship the build on Friday.", 10.0);
    // A single row leaves no pause between two rows, so there is nowhere to put the sentence. The
    // next line has the rows but no decoded tokens.
    EXPECT_TRUE(build({transcript_row(1, "Hello.", 0.0, 1.0)}, said).empty());
    EXPECT_TRUE(build({transcript_row(1, "Hello.", 0.0, 1.0), transcript_row(2, "Bye.", 30.0, 31.0)}, {}).empty());
    // Only row 2 remains visible: the others are on the microphone, without length, or spelled
    // "System". That leaves one row, as in the first check.
    EXPECT_TRUE(build({transcript_row(1, "Hello.", 0.0, 1.0, "microphone", 0), transcript_row(2, "Bye.", 30.0, 31.0),
                       transcript_row(3, "Broken.", 40.0, 40.0), transcript_row(4, "System.", 50.0, 51.0, "System")},
                      said)
                    .empty());
    // Two system rows with a pause around it: the sentence fills the pause.
    EXPECT_EQ(views(build({transcript_row(1, "Hello.", 7.0, 8.0), transcript_row(2, "Bye.", 14.0, 15.0)}, said)),
              (std::vector<SpanView>{{"We will ship the build on Friday.", {}}}));
}

// A decode without a sentence end has no terminal chunks, but a confident stretch between two
// rows still becomes an island.
TEST(GapSpanBuilder, WithoutSentenceEndsTheLaterPhasesStillRun) {
    // The pause runs from 0.9 s to 6.0 s. Neither the rows' words nor the stretch between them
    // carry a closing mark in the decode.
    const std::vector rows = {transcript_row(1, "Hello there everyone.", 0.0, 0.9),
                              transcript_row(2, "Thanks for joining us.", 6.0, 7.2)};
    // Six words of 0.35 s end at 4.9 s, 1.1 s before the right row, and their probability of 0.95
    // is high enough for an island.
    const auto island = spoken("we have five new people here", 2.8, 0.35, 0.95f);
    const auto tokens = with(with(spoken("hello there everyone", 0.0), island), spoken("thanks for joining us", 6.0));
    EXPECT_TRUE(decoded_terminal_chunks(tokens, row_refs(rows)).empty());
    const auto spans = build(rows, tokens);
    ASSERT_EQ(views(spans), (std::vector<SpanView>{{"we have five new people here", {}}}));
    // The words of both rows are covered by the rows themselves, so the run left over lies between
    // row 1 and row 2.
    EXPECT_EQ(spans[0].left_row_id, 1);
    EXPECT_EQ(spans[0].right_row_id, 2);
}

TEST(GapSpanBuilder, ChunksNameTheRowsOverAndBesideThem) {
    // A row touches a chunk within three quarters of its own length (0.75 s to 2.75 s).
    const std::vector rows = {transcript_row(1, "Good morning to all.", 0.0, 1.0), transcript_row(2, "we will", 2.0, 2.5),
                              transcript_row(3, "Later on.", 5.0, 7.0), transcript_row(4, "Much later.", 9.0, 10.0)};
    // The second chunk has four words of 0.6 s and so runs from 1.8 s to 4.2 s, straight over row
    // 2.
    const auto tokens = with(spoken("Good morning to all.", 0.0, 0.25), spoken("We will ship it.", 1.8, 0.6));
    // The chunks name rows by id, and the visible list is the one those ids are taken from, so the
    // same list serves both calls below.
    const auto visible = gap_span_visible_rows(rows);
    const auto chunks = decoded_terminal_chunks(tokens, visible);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].overlapping_row_ids, (std::vector<std::int64_t>{1}));
    const auto& c = chunks[1];
    EXPECT_EQ(c.text, "We will ship it.");
    EXPECT_EQ(c.words, (std::vector<std::string>{"we", "will", "ship", "it"}));
    EXPECT_EQ(c.overlapping_row_ids, (std::vector<std::int64_t>{2}));
    EXPECT_EQ(c.adjacent_row_ids, (std::vector<std::int64_t>{3}));   // 0.8 s after; row 1 ended 0.8 s before
    // The indexes point into the whole decode, with the end not included: the first sentence has
    // tokens 0 to 3, this one 4 to 7.
    EXPECT_EQ(c.token_start, 4u);
    EXPECT_EQ(c.token_end, 8u);
    EXPECT_DOUBLE_EQ(c.start, 1.8);
    EXPECT_DOUBLE_EQ(c.end, 4.2);
    EXPECT_EQ(c.overlap_word_matches, 2u);
    // A row is a candidate when the chunk overlaps it or lies beside it. Row 1 is neither, so it
    // is none.
    EXPECT_TRUE(chunk_absorb_candidate_for_row(2, c));
    EXPECT_TRUE(chunk_absorb_candidate_for_row(3, c));
    EXPECT_FALSE(chunk_absorb_candidate_for_row(1, c));

    // Moved 0.1 s earlier, the chunk starts 0.7 s after row 1 ends. That is within row 1's reach
    // of 0.75 s, so row 1 joins row 3 as a neighbour.
    const auto earlier = decoded_terminal_chunks(spoken("We will ship it.", 1.7, 0.6), visible);
    ASSERT_EQ(earlier.size(), 1u);
    EXPECT_EQ(earlier[0].adjacent_row_ids, (std::vector<std::int64_t>{1, 3}));
}

// Row 2 carries the end of one decoded sentence and the start of the next: both replace it.
TEST(GapSpanBuilder, ARowSplitBetweenTwoSentencesIsAbsorbedByEach) {
    const std::vector rows = {transcript_row(1, "We looked at", 0.0, 0.9),
                              transcript_row(2, "the numbers they are better", 0.9, 2.7),
                              transcript_row(3, "than expected.", 2.7, 3.3)};
    // The first sentence ends at 1.5 s and the second starts at 1.8 s, both inside row 2, which
    // runs from 0.9 s to 2.7 s.
    const auto tokens = with(spoken("We looked at the numbers.", 0.0), spoken("They are better than expected.", 1.8));
    const auto visible = gap_span_visible_rows(rows);
    // Row 2 is spread because each sentence holds part of its words. Rows 1 and 3 belong to one
    // sentence each.
    EXPECT_EQ(spread_row_ids(visible, decoded_terminal_chunks(tokens, visible)), (std::vector<std::int64_t>{2}));
    // Row 2 stands in both lists. Neither sentence alone holds all its words, so the right to
    // delete it rests on the two spans together.
    EXPECT_EQ(views(build(rows, tokens)), (std::vector<SpanView>{{"We looked at the numbers.", {1, 2}},
                                                                 {"They are better than expected.", {2, 3}}}));
}

// Row 1 holds the first sentence word for word: it is never emitted, though it would absorb
// the spread row 2; the second sentence replaces row 2.
TEST(GapSpanBuilder, ASentenceARowAlreadyHoldsIsNeverEmitted) {
    const std::vector rows = {transcript_row(1, "We will ship the build.", 0.0, 1.5),
                              transcript_row(2, "the build then we test it", 0.9, 3.0)};
    // The first sentence covers 0 s to 1.5 s, exactly like row 1, and the second runs from 1.8 s
    // to 3.3 s.
    const auto tokens = with(spoken("We will ship the build.", 0.0), spoken("Then we test it all.", 1.8));
    const auto visible = gap_span_visible_rows(rows);
    EXPECT_EQ(spread_row_ids(visible, decoded_terminal_chunks(tokens, visible)), (std::vector<std::int64_t>{2}));
    // Row 2 may go although the span lacks "the build": those words stay in row 1, which is kept
    // and overlaps row 2. The span brings the rest, "then we test it".
    EXPECT_EQ(views(build(rows, tokens)), (std::vector<SpanView>{{"Then we test it all.", {2}}}));
}

TEST(GapSpanBuilder, ARepeatOfTheGapSentenceBeforeIsDropped) {
    // The pause from 1.5 s to 12 s has room for both sentences, so only the repeat can make the
    // second one disappear.
    const std::vector rows = {transcript_row(1, "Let us begin.", 0.0, 1.5), transcript_row(2, "Any questions?", 12.0, 13.5)};
    const auto first = spoken("We will review the quarterly numbers.", 3.0);
    EXPECT_EQ(views(build(rows, with(first, spoken("We will review the quarterly numbers.", 6.0)))),
              (std::vector<SpanView>{{"We will review the quarterly numbers.", {}}}));
    // The counter-check: other words at the same place are kept, so the drop above is not due to
    // position.
    EXPECT_EQ(views(build(rows, with(first, spoken("Then we look at the hiring plan.", 6.0)))),
              (std::vector<SpanView>{{"We will review the quarterly numbers.", {}},
                                     {"Then we look at the hiring plan.", {}}}));
}

// The sentence replaces row 2 (a misheard copy); row 3 reaches into its last second.
TEST(GapSpanBuilder, AnOverlappingRowWithOtherWordsBlocksTheSentence) {
    struct Case {
        const char* name;
        double other_start;
        bool emitted;
    };
    // The sentence ends at 7.0 s. A row starting at 6.0 shares a full second with it, one starting
    // at 6.8 only 0.2 s.
    const Case cases[] = {{"one_second_over", 6.0, false}, {"a_fifth_of_a_second_over", 6.8, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector rows = {transcript_row(1, "Good morning all.", 0.0, 1.5),
                                  transcript_row(2, "we should plan the lunch", 3.0, 5.5),
                                  transcript_row(3, "completely unrelated remark", c.other_start, c.other_start + 2.0)};
        // Eight words of half a second, from 3.0 s to 7.0 s. Row 2 differs in one word of five
        // (lunch, launch), so its deletion is covered.
        const auto spans = build(rows, spoken("We should plan the launch for next month.", 3.0, 0.5));
        const std::vector<SpanView> replaced = {{"We should plan the launch for next month.", {2}}};
        EXPECT_EQ(views(spans), c.emitted ? replaced : std::vector<SpanView>{});
    }
}

TEST(GapSpanBuilder, SpansWhoseRowsMayNotGoAreDropped) {
    const std::vector rows = {transcript_row(1, "we can ship it today", 0.0, 2.0),
                              transcript_row(2, "and then the numbers.", 2.0, 4.0)};
    const auto visible = gap_span_visible_rows(rows);
    // The end is taken from the tokens, so the times agree with the text. The tokens are needed
    // too, since the cover is judged by their words.
    const auto span = [](const char* text, double start, std::vector<std::int64_t> absorbed) {
        FullDecodeGapSpan s{.text = text, .tokens = spoken(text, start), .absorbed_row_ids = std::move(absorbed)};
        s.start = start;
        s.end = s.tokens.back().end;
        return s;
    };
    std::vector<FullDecodeGapSpan> spans = {
        span("We can ship it today.", 0.0, {1}),    // covers row 1
        span("Then the plan.", 2.0, {2}),           // loses "numbers"
        span("Something new.", 8.0, {}),            // absorbs nothing
        span("Gone already.", 9.0, {99}),           // not a visible row
    };
    // The list is filtered in place, and the survivors keep their order.
    keep_authorized_gap_spans(visible, spans);
    EXPECT_EQ(views(spans), (std::vector<SpanView>{{"We can ship it today.", {1}}, {"Something new.", {}}}));

    // The builder's own last step: the sentence would replace row 2, whose "today" it lacks.
    const std::vector replaced = {transcript_row(1, "Good morning all.", 0.0, 1.5),
                                  transcript_row(2, "we should plan it today.", 3.0, 4.5),
                                  transcript_row(3, "Bye now.", 20.0, 21.0)};
    // No other row near row 2 says "today", so the word would be lost and the whole span goes.
    // Nothing else fills the result.
    EXPECT_TRUE(build(replaced, spoken("We should plan it now and then.", 3.0)).empty());
    EXPECT_EQ(views(build(replaced, spoken("We should plan it today and then.", 3.0))),
              (std::vector<SpanView>{{"We should plan it today and then.", {2}}}));
}

// ---- Row repairs -------------------------------------------------------------------------

TEST(GapSpanRepairs, AnUnfinishedLastRowIsReplacedByTheDecodedSentences) {
    // Three sentences: up to 1.2 s, from 10.0 s to 12.4 s, and from 12.6 s to 14.4 s. The last two
    // lie on the row to be repaired.
    const auto decode = with(spoken("So that is settled.", 0.0), with(spoken("We agreed to move the launch to March.", 10.0),
                                                                      spoken("Then we will tell the client.", 12.6)));
    const auto settled = transcript_row(1, "So that is settled.", 0.0, 1.2);
    struct Case {
        const char* name;
        const char* last;
        std::vector<SpanView> want;
        db::TranscriptSegment before;
    };
    // The repair needs a finished sentence followed by an open tail. The cases show its limits:
    // eight words before the tail are enough and five are not; two words in the tail are enough
    // and one is not; and the tail must start in upper case. An empty want means that no span is
    // pushed.
    const Case cases[] = {
        {"unfinished", "We agreed to move the launch to March. Then we",
         {{"We agreed to move the launch to March.", {2}}, {"Then we will tell the client.", {2}}}, settled},
        {"finished", "We agreed to move the launch to March. Then we will.", {}, settled},
        {"tail_in_lower_case", "We agreed to move the launch to March. then we", {}, settled},
        {"five_words_before", "We move it to March. Then we", {}, settled},
        {"one_word_after", "We agreed to move the launch to March. Then", {}, settled},
        // The sentences lie on a long row of their own.
        {"inside_another_row", "We agreed to move the launch to March. Then we", {},
         transcript_row(1, "Something else entirely.", 9.9, 20.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector rows = {c.before, transcript_row(2, c.last, 10.0, 13.2)};
        std::vector<FullDecodeGapSpan> spans;
        // Called directly and not through the builder, so no other phase or filter has a part in
        // the result.
        repair_last_row_tail(decode, row_refs(rows), spans);
        EXPECT_EQ(views(spans), c.want);
        // The repaired row is its own neighbour on both sides: 2 x 10 + 2 = 22.
        for (const auto& s : spans) EXPECT_EQ(s.left_row_id * 10 + s.right_row_id, 22);
    }
    // The decode must finish the sentence within 14 s of the row's end.
    const std::vector rows = {transcript_row(1, "So that is settled.", 0.0, 1.2),
                              transcript_row(2, "We agreed to move the launch to March. Then we", 10.0, 12.0)};
    // The row ends at 12.0 s. Two words of 0.3 s from 24.0 end 12.6 s later and are in time; from
    // 26.5 they end 15.1 s later and are too late.
    for (const double at : {24.0, 26.5}) {
        SCOPED_TRACE(at);
        std::vector<FullDecodeGapSpan> spans;
        // Ten words of 0.2 s fill the row's time exactly and carry no closing mark, so the
        // sentence is finished only by the words that follow.
        const auto unfinished = spoken("we agreed to move the launch to march then we", 10.0, 0.2);
        repair_last_row_tail(with(unfinished, spoken("tell them.", at)), row_refs(rows), spans);
        const std::vector<SpanView> within = {{"we agreed to move the launch to march then we tell them.", {2}}};
        // The loop has two values, and 25 lies between them: the first must give the span, the
        // second nothing.
        EXPECT_EQ(views(spans), at < 25.0 ? within : std::vector<SpanView>{});
    }
}

TEST(GapSpanRepairs, OneSentenceSplitOverTwoRows) {
    struct Case {
        const char* name;
        const char* left;
        const char* right;
        double right_start;
        std::vector<SpanView> want;
    };
    const char* said = "I think we should maybe wait until Monday.";
    // A span is wanted only where the rows differ from the decode in more than spacing, the right
    // row starts in lower case and the pause between them is short: 0.4 s passes, 1.5 s does not.
    // Rows that already say the sentence word for word are left as they are.
    const Case cases[] = {
        {"word_for_word", "I think we should", "maybe wait until Monday.", 11.6, {}},
        {"reworded", "I think we shud", "mabey weight untill Munday.", 11.6, {{said, {1, 2}}}},
        {"right_upper_case", "I think we shud", "Mabey weight untill Munday.", 11.6, {}},
        // Two words differ, but only in where the spaces fall.
        {"same_characters", "I think we should", "may be wait until Monday.", 11.6, {}},
        {"one_and_a_half_seconds", "I think we shud", "mabey weight untill Munday.", 12.7, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows run from 10.0 s to 11.2 s and, mostly, from 11.6 s to 12.9 s, inside the 3.2 s
        // that the decoded sentence lasts.
        const std::vector rows = {transcript_row(1, c.left, 10.0, 11.2),
                                  transcript_row(2, c.right, c.right_start, c.right_start + 1.3)};
        std::vector<FullDecodeGapSpan> spans;
        repair_split_sentence_rows(spoken(said, 10.0, 0.4), row_refs(rows), spans);
        EXPECT_EQ(views(spans), c.want);
    }
    // A row that a span took already is left to it.
    const std::vector rows = {transcript_row(1, "I think we shud", 10.0, 11.2),
                              transcript_row(2, "mabey weight untill Munday.", 11.6, 12.9)};
    std::vector<FullDecodeGapSpan> spans = {{.text = "Taken.", .absorbed_row_ids = {1}, .start = 0.0, .end = 1.0}};
    repair_split_sentence_rows(spoken(said, 10.0, 0.4), row_refs(rows), spans);
    // Only the span put in beforehand is there. Row 1 is taken, and the sentence is not split
    // between the two rows without it.
    EXPECT_EQ(spans.size(), 1u);
}

TEST(GapSpanRepairs, AFragmentAfterAFinishedSentence) {
    // The left row's own last word lies in the window too; ending before its end + 0.25 s, it
    // is never pushed.
    const auto decode = with(spoken("We met the team.", 0.0),
                             with(spoken("And the budget is fixed.", 3.2), spoken("We start Monday.", 5.0)));
    // Runs the repair with row 2 as the fragment, from 3.2 s to the given end. The spans come in
    // by value, so a case can start with some already emitted, and go back with whatever was
    // added.
    const auto run = [&](const char* fragment, double end, std::vector<FullDecodeGapSpan> spans = {}) {
        const std::vector rows = {transcript_row(1, "We met the team.", 0.0, 1.2),
                                  transcript_row(2, fragment, 3.2, end)};
        repair_fragment_rows(decode, row_refs(rows), spans);
        return spans;
    };
    const auto spans = run("and the budget", 4.1);
    // The first piece lies over the fragment and replaces it. The second starts at 5.0 s, past the
    // fragment, and absorbs nothing.
    EXPECT_EQ(views(spans), (std::vector<SpanView>{{"And the budget is fixed.", {2}}, {"We start Monday.", {}}}));
    // Both pieces lie between row 1 and row 2, also the one that replaces row 2: 1 x 10 + 2 = 12.
    for (const auto& s : spans) EXPECT_EQ(s.left_row_id * 10 + s.right_row_id, 12);
    // Two words are too few to be covered, and the piece over them is not pushed at all.
    EXPECT_EQ(views(run("and the", 3.7)), (std::vector<SpanView>{{"We start Monday.", {}}}));
    // A piece over a span emitted before is dropped, and the next piece is still pushed.
    FullDecodeGapSpan earlier{.text = "Earlier.", .start = 3.0, .end = 4.8};
    EXPECT_EQ(views(run("and the budget", 4.1, {earlier})),
              (std::vector<SpanView>{{"Earlier.", {}}, {"We start Monday.", {}}}));
    // A clean sentence of its own is no fragment, nor is a row a span absorbed already.
    EXPECT_TRUE(run("And the budget.", 4.1).empty());
    FullDecodeGapSpan taken{.text = "Taken.", .absorbed_row_ids = {2}, .start = 20.0, .end = 21.0};
    // The one span left is the one passed in. It lies at 20 s, far from the pieces, so it is the
    // absorbed id and not an overlap that stops the repair.
    EXPECT_EQ(run("and the budget", 4.1, {taken}).size(), 1u);

    // Pushed directly: a piece must reach more than 0.25 s past the left row's end.
    const auto piece = spoken("So we met the whole team.", 0.0);
    // The piece ends at 1.8 s: 0.3 s past a row ending at 1.5, but only 0.2 s past one ending at
    // 1.6.
    for (const double left_end : {1.5, 1.6}) {
        SCOPED_TRACE(left_end);
        const std::vector rows = {transcript_row(1, "Hello.", 0.0, left_end),
                                  transcript_row(2, "and the budget", 5.0, 6.0)};
        std::vector<FullDecodeGapSpan> spans;
        push_absorbed_decoded_chunk(piece, 0, piece.size(), rows[0], rows[1], row_refs(rows), spans);
        // The 1.55 only tells the two loop values apart; it is no limit of the code under test.
        EXPECT_EQ(spans.size(), left_end < 1.55 ? 1u : 0u);
    }
}

// ---- Uncovered runs ----------------------------------------------------------------------

TEST(GapSpanUncovered, RowWordsCoverTheirTokens) {
    struct Case {
        const char* name;
        const char* row;
        std::vector<TokenTiming> tokens;
        std::vector<bool> covered;
    };
    // Row words are used up in order. A word decoded in two pieces matches neither piece, and its
    // full stop then stays uncovered as well. A lone mark is covered only directly after a covered
    // token and once the row's last word is matched, so one that comes earlier is not.
    const Case cases[] = {
        {"split_word", "we ship on friday", texts_as_tokens({" we", " ship", " on", " fri", "day", "."}, 1.0),
         {true, true, true, false, false, false}},
        {"closing_mark", "we ship on friday.", texts_as_tokens({" we", " ship", " on", " friday", "."}, 1.0),
         {true, true, true, true, true}},
        {"mark_before_the_last_word", "we ship on friday.", texts_as_tokens({" we", " ship", ".", " on"}, 1.0),
         {true, true, false, true}},
        {"mark_after_an_unmatched_word", "we ship.", texts_as_tokens({" we", " ship", " uh", "."}, 1.0),
         {true, true, false, false}},
        // The first token's midpoint lies 0.1 s before the row starts (less 0.05 s slack).
        {"before_the_row", "we ship", {tok(" we", 0.8, 1.0), tok(" ship", 1.0, 1.3)}, {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row runs from 1.0 s to 3.0 s, so in the first four cases the tokens lie inside it
        // and only their texts decide.
        const std::vector rows = {transcript_row(1, c.row, 1.0, 3.0)};
        EXPECT_EQ(covered_decoded_tokens(c.tokens, row_refs(rows)), c.covered);
    }
}

// The marking takes each row's tokens by midpoint from an index; it must mark what the plain
// scan of every token for every row marks.
TEST(GapSpanUncovered, IndexedMarkingEqualsThePlainScan) {
    const auto session = test::synthetic_full_decode_session(300, 1440.0, 4000);
    const auto tokens = full_decode_tokens(session.segments);
    const auto visible = gap_span_visible_rows(session.rows);
    // One list for all rows: a token counts as covered as soon as any row marks it, and no later
    // row takes the mark away.
    std::vector<bool> plain(tokens.size(), false);
    for (const auto* row : visible) {
        const auto words = text_words(row->text);
        // The cursor starts anew for each row. It points to the first row word not yet used, so a
        // word can cover one token at most and the order of the words is kept.
        std::size_t cursor = 0;
        std::optional<std::size_t> last;
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            // The effective end stands in for a missing one, so a token without a usable end still
            // has a midpoint to be placed by.
            const double mid = (tokens[k].start + token_effective_end(tokens[k])) / 2.0;
            if (!has_valid_times(tokens[k]) || mid < row->start_time_seconds - 0.05 ||
                mid > row->end_time_seconds + 0.05)
                continue;
            const std::string norm = normalized_text(tokens[k].text);
            // A token without word characters is a mark. It is covered when the token right before
            // it was covered, all the row's words are used and it ends a sentence. It never moves
            // the cursor.
            if (norm.empty()) {
                if (last && *last + 1 == k && cursor == words.size() && ends_with_terminal_mark(tokens[k].text))
                    plain[k] = true;
                continue;
            }
            // The search may pass over row words that were not decoded. If nothing matches, the
            // cursor stays, so one wrong token doesn't use up the rest of the row.
            for (std::size_t p = cursor; p < words.size(); ++p)
                if (words_match(words[p], norm)) {
                    plain[k] = true;
                    cursor = p + 1;
                    last = k;
                    break;
                }
        }
    }
    const auto indexed = covered_decoded_tokens(tokens, visible);
    EXPECT_EQ(indexed, plain);
    // Without this the comparison could hold for a trivial reason, such as every token being
    // covered.
    EXPECT_GT(std::count(plain.begin(), plain.end(), false), 100);
}

// Two rows with a free pause from 1 s to 8 s and an empty span list. Each check takes its own
// copy, because spans already in the list block later ones.
struct GapRows {
    std::vector<db::TranscriptSegment> rows = {transcript_row(1, "Let us start.", 0.0, 1.0),
                                               transcript_row(2, "Any questions?", 8.0, 9.0)};
    std::vector<FullDecodeGapSpan> spans;
};

TEST(GapSpanUncovered, ARunIsSplitAtSentenceEnds) {
    GapRows g;
    // Nine tokens of 0.3 s from 2.0 s to 4.7 s, with a full stop at index 3 and at index 8.
    const auto run = texts_as_tokens({" So", " we", " agreed", ".", " Next", " week", " we", " test", "."}, 2.0);
    push_gap_range(run, 0, run.size(), row_refs(g.rows), g.spans);
    EXPECT_EQ(views(g.spans), (std::vector<SpanView>{{"So we agreed.", {}}, {"Next week we test.", {}}}));
    // Both parts of the run keep the same neighbours, row 1 and row 2, so the number is 12.
    EXPECT_EQ(g.spans[1].left_row_id * 10 + g.spans[1].right_row_id, 12);

    // The token after the full stop continues a word: one chunk.
    GapRows whole;
    auto glued = run;
    // The leading space is gone, so cutting after the full stop would split a word.
    glued[4].text = "next";
    push_gap_range(glued, 0, glued.size(), row_refs(whole.rows), whole.spans);
    ASSERT_EQ(whole.spans.size(), 1u);
    EXPECT_EQ(whole.spans[0].tokens.size(), 9u);
}

TEST(GapSpanUncovered, GapSentencesNeedAPauseAfterAFinishedSentence) {
    struct Case {
        const char* name;
        double pause;
        const char* left;
        double length;   // of the sentence, from 0.06 s after the left row ends
        std::vector<SpanView> want;
    };
    // The longest a sentence can be without touching either row (0.05 s slack each side).
    const Case cases[] = {
        {"pause_0_6s", 0.6, "Let us start.", 0.48, {}},
        {"pause_0_9s", 0.9, "Let us start.", 0.78, {{"We go now.", {}}}},
        {"left_unfinished", 0.9, "Let us start", 0.78, {}},
        {"reaching_into_the_next_row", 1.0, "Let us start.", 1.1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector rows = {transcript_row(1, c.left, 0.0, 1.0),
                                  transcript_row(2, "Any questions?", 1.0 + c.pause, 2.0 + c.pause)};
        std::vector<FullDecodeGapSpan> spans;
        // Three words, so a third of the length goes to each.
        const auto said = spoken("We go now.", 1.06, c.length / 3.0);
        push_gap_chunk(said, 0, said.size(), row_refs(rows), spans);
        EXPECT_EQ(views(spans), c.want);
    }

    // Too long after the row to be a recent prior row, but still only the row's last words.
    const std::vector rows = {transcript_row(1, "So let us start the plan now.", 0.0, 1.0),
                              transcript_row(2, "Any questions?", 10.0, 11.0)};
    // Both texts start 6.5 s after the left row ends and have four words. The first is the end of
    // that row said again; the second differs in one word.
    for (const char* text : {"start the plan now.", "start the work now."}) {
        SCOPED_TRACE(text);
        std::vector<FullDecodeGapSpan> spans;
        const auto said = spoken(text, 7.5);
        push_gap_chunk(said, 0, said.size(), row_refs(rows), spans);
        // Looks for "plan" to tell the two texts apart: the repeat must push nothing, the other
        // one exactly one span.
        EXPECT_EQ(spans.size(), std::string_view(text).find("plan") == std::string_view::npos ? 1u : 0u);
    }
}

TEST(GapSpanUncovered, ConfidentIslands) {
    // The left row has no full stop. That rules out gap sentences but not islands, so only the
    // island rules decide here.
    const std::vector rows = {transcript_row(1, "Let us start", 0.0, 1.0), transcript_row(2, "Any questions?", 8.0, 9.0)};
    struct Case {
        const char* name;
        double start;
        float prob;
        bool island;
    };
    // The mean must be over 0.875, a value a float holds exactly, so equal is not enough. The six
    // words last 2 s: from 3.6 they end at 5.6 s, 2.4 s before the right row, and from 3.4 they
    // end 2.6 s before it, which is too far.
    const Case cases[] = {
        {"mean_0_88", 4.0, 0.88f, true},
        {"mean_0_87", 4.0, 0.87f, false},
        {"mean_0_875", 4.0, 0.875f, false},
        {"ends_2_4s_before", 3.6, 0.95f, true},
        {"ends_2_6s_before", 3.4, 0.95f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FullDecodeGapSpan> spans;
        const auto said = spoken("the budget looks healthy this quarter", c.start, 1.0 / 3.0, c.prob);
        push_high_confidence_coverage_island(said, 0, said.size(), row_refs(rows), spans);
        EXPECT_EQ(spans.size(), c.island ? 1u : 0u);
    }

    // The left row is unfinished, so a sentence there is no gap chunk; it is an island. After
    // a finished one, the gap chunk comes first and the island of the same run collides.
    const auto sentence_run = spoken("The budget looks healthy this quarter.", 3.5, 0.4, 0.95f);
    std::vector<FullDecodeGapSpan> spans;
    // The same call tries both ways for a run. Here only the island applies, and a closing mark
    // does not stand in its way.
    push_uncovered_decode_runs(sentence_run, row_refs(rows), spans);
    EXPECT_EQ(views(spans), (std::vector<SpanView>{{"The budget looks healthy this quarter.", {}}}));
    const std::vector finished = {transcript_row(1, "Let us start.", 0.0, 1.0),
                                  transcript_row(2, "Any questions?", 8.0, 9.0)};
    // Two separate lists: each way is tried on an empty one, to show that it would emit the run by
    // itself.
    std::vector<FullDecodeGapSpan> gap, islands;
    push_gap_range(sentence_run, 0, sentence_run.size(), row_refs(finished), gap);
    push_high_confidence_coverage_island(sentence_run, 0, sentence_run.size(), row_refs(finished), islands);
    ASSERT_EQ(gap.size(), 1u);
    ASSERT_EQ(islands.size(), 1u);
    // Emptied before it is used again, as the island from the first check would collide with this
    // run.
    spans.clear();
    push_uncovered_decode_runs(sentence_run, row_refs(finished), spans);
    // One span and not two: the second attempt finds the time already taken by the first.
    EXPECT_EQ(views(spans), views(gap));
}

// ---- A session ---------------------------------------------------------------------------

// Every phase once, far enough apart not to see each other: the spans come in the order the
// phases emit them, not in time order.
TEST(GapSpanBuilder, ASessionThroughEveryPhase) {
    const std::vector rows = {
        // 0-3 s: a row split between two decoded sentences (terminal chunks).
        transcript_row(1, "We looked at", 0.0, 0.9), transcript_row(2, "the numbers they are better", 0.9, 2.7),
        transcript_row(3, "than expected.", 2.7, 3.3),
        // 28-42 s: a sentence in the pause after row 4, decoded together with row 4's words
        // into one chunk too long to pass (gap chunk).
        transcript_row(4, "And that is all we have for now.", 28.0, 33.0), transcript_row(5, "Thanks everyone.", 40.0, 41.0),
        // 60-70 s: a confident stretch without a sentence end (island).
        transcript_row(6, "Let us look at the plan.", 60.0, 62.0), transcript_row(7, "That is the summary.", 68.0, 70.0),
        // 90 s: the last row stops in the middle of a sentence (tail repair).
        transcript_row(8, "We agreed to move the launch to March. Then we", 90.0, 93.0)};
    // Pieces are added in time order, as the decode would give them. The first two sentences share
    // row 2, as in the split-row test above.
    std::vector<TokenTiming> tokens = spoken("We looked at the numbers.", 0.0);
    tokens = with(tokens, spoken("They are better than expected.", 1.8));
    // Without a closing mark these eight words run on into the next sentence. The chunk lasts from
    // 28.0 s to about 37 s, and at 0.8 it is not sure enough for the extended cap.
    tokens = with(tokens, spoken("And that is all we have for now", 28.0, 0.625, 0.8f));
    // Once row 4 covers its own words, these six remain. They last about 2 s in the pause from 33
    // s to 40 s, which is well within the limits for a gap sentence.
    tokens = with(tokens, spoken("We start the next step tomorrow.", 35.0, 0.33, 0.8f));
    tokens = with(tokens, spoken("Thanks everyone.", 40.0, 0.5));
    tokens = with(tokens, spoken("Let us look at the plan.", 60.0));
    // Ends at 66.4 s, 1.6 s before row 7, with a probability of 0.95: near and sure enough for an
    // island.
    tokens = with(tokens, spoken("the budget looks healthy this quarter", 64.0, 0.4, 0.95f));
    // Heard badly here: the sentence from the island on is too unsure to be a chunk.
    tokens = with(tokens, spoken("That is the summary.", 68.0, 0.5, 0.3f));
    tokens = with(tokens, spoken("We agreed to move the launch to March.", 90.0));
    // Row 8 has only the first two words of this sentence, so its open tail is what the repair
    // finishes.
    tokens = with(tokens, spoken("Then we will tell the client.", 92.4));

    const auto spans = build(rows, tokens);
    // The tail repair runs before the uncovered runs, so the sentences from 90 s stand before
    // those from 35 s and 64 s. Row 8 is listed twice because both sentences take its place.
    EXPECT_EQ(views(spans), (std::vector<SpanView>{{"We looked at the numbers.", {1, 2}},
                                                    {"They are better than expected.", {2, 3}},
                                                    {"We agreed to move the launch to March.", {8}},
                                                    {"Then we will tell the client.", {8}},
                                                    {"We start the next step tomorrow.", {}},
                                                    {"the budget looks healthy this quarter", {}}}));
}

}  // namespace full_decode_gap_spans_test
}  // namespace qv::transcription
