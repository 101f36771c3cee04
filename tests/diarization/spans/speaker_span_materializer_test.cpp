// Which proposed cuts the materializer makes and why, and the lexical turn cues.
#include "diarization/spans/speaker_span_materializer.h"

#include <gtest/gtest.h>

#include "span_tokens.h"

namespace qv::diarization {
namespace {

using span_test::run;
using Tokens = std::vector<TokenTiming>;
using Reason = MaterializationReason;
namespace mat = speaker_span_materializer;

// Words 0.3 s apart; `pause_before` (when not 0) delays that token and all after it.
Tokens words(std::initializer_list<std::string_view> texts, std::size_t pause_before = 0, double pause_s = 0.0) {
    // run() puts the words at 0.0, 0.3, 0.6 and so on, each lasting 0.25 s, so neighbours are 0.05
    // s apart until a pause is added.
    Tokens t = run(texts);
    // Start and end move together, so each word keeps its length and only the gap before the
    // delayed token grows: a pause of 0.3 at token 1 makes that gap 0.35 s. Zero doubles as "no
    // pause", so the first token cannot be delayed this way.
    for (std::size_t k = pause_before; pause_before > 0 && k < t.size(); ++k) t[k].start += pause_s, t[k].end += pause_s;
    return t;
}

// One proposal and the verdict on it. An empty want means the cut must be refused. The trailing
// defaults apply to each case that leaves them out, so a changed default alters the meaning of
// those cases.
struct MatCase {
    const char* name;
    Tokens tokens;
    CutProposal proposal;
    std::optional<Reason> want;
    bool lexical_turn_shapes = true;
    bool terminal_punctuation_splits = false;
    std::size_t min_side_tokens = 1;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name on a
// failure, where it would otherwise dump the bytes of the struct.
void PrintTo(const MatCase& c, std::ostream* os) { *os << c.name; }

class Materialize : public ::testing::TestWithParam<MatCase> {};

// Each case hands over a single proposal, so the result is either empty or one split.
TEST_P(Materialize, CutsOnlyWhatTheRulesAllow) {
    const MatCase& c = GetParam();
    SpeakerSpanMaterializer m{.min_side_tokens = c.min_side_tokens,
                              .lexical_turn_shapes = c.lexical_turn_shapes,
                              .terminal_punctuation_splits = c.terminal_punctuation_splits};
    // The index in a proposal names the first token of the right-hand side: 2 in "we should really
    // go" cuts before "really".
    auto splits = m.materialize(c.tokens, std::vector{c.proposal});
    if (!c.want) {
        EXPECT_TRUE(splits.empty());
        return;
    }
    // This must be an ASSERT, because the next lines read splits[0] and an empty result has no
    // such element.
    ASSERT_EQ(splits.size(), 1u);
    EXPECT_EQ(splits[0].reason, *c.want);
    // The source says who proposed the cut and the reason says why it was made. The source must
    // come through unchanged even where the reason has a different name, as when
    // PyannoteSpeakerChange gives VerifiedExternal.
    EXPECT_EQ(splits[0].source, c.proposal.source);
}

using BS = BoundarySource;

// Six words without a sentence end, a 0.6 s pause, then what follows.
Tokens after_pause(std::initializer_list<std::string_view> rest) {
    // "later" is the sixth word and runs from 1.5 to 1.75, so the cut under test is always index
    // 6.
    Tokens t = run({" we", " will", " talk", " about", " it", " later"});
    // At the usual step the next word would start at 1.8. Starting it at 2.4 adds 0.6 s, which
    // makes the silence after "later" 0.65 s.
    Tokens more = run(rest, 2.4);
    t.insert(t.end(), more.begin(), more.end());
    return t;
}

// Many cases come in pairs that differ in one thing, so keep the rest equal when you edit one.
// "Then we left." is cut after the long pause and "then we left." is not. A 0.65 s silence cuts
// after six words, 0.35 s does not, yet 0.35 s is enough after "Okay.". Index 0 and index 2 of two
// words would leave a side empty. With min_side_tokens at 2, a cut at 1 fails because the left
// side holds one token.
INSTANTIATE_TEST_SUITE_P(
    SpanMaterializer, Materialize,
    ::testing::Values(
        MatCase{"external_mid_sentence", words({" we", " should", " really", " go"}), {2, BS::External},
                Reason::VerifiedExternal},
        MatCase{"pyannote_mid_sentence", words({" we", " should", " really", " go"}), {2, BS::PyannoteSpeakerChange},
                Reason::VerifiedExternal},
        MatCase{"at_zero", words({" we", " go"}), {0, BS::External}, std::nullopt},
        MatCase{"at_end", words({" we", " go"}), {2, BS::External}, std::nullopt},
        MatCase{"too_few_on_a_side", words({" we", " should", " really", " go"}), {1, BS::External}, std::nullopt,
                true, false, 2},
        MatCase{"normalised_past_comma", words({" yes", ",", " we", " go"}), {1, BS::External},
                Reason::VerifiedExternal},
        // A pause before a lone "I" that opens a short sentence: no new turn.
        MatCase{"capital_veto", after_pause({" I", " think."}), {6, BS::TokenPause}, std::nullopt},
        MatCase{"capital_veto_runs_out", after_pause({" I", " think", " we", " should", " go", " there", " and", " see", " it"}),
                {6, BS::TokenPause}, Reason::AcousticBoundary},
        MatCase{"long_pause_after_six_words", after_pause({" Then", " we", " left."}), {6, BS::TokenPause},
                Reason::AcousticBoundary},
        MatCase{"lower_case_continuation", after_pause({" then", " we", " left."}), {6, BS::EmbeddingShift},
                std::nullopt},
        MatCase{"pause_after_sentence_end", words({" Okay.", " Then", " we", " go"}, 1, 0.3), {1, BS::TokenPause},
                Reason::AcousticBoundary},
        MatCase{"pause_too_short", words({" we", " will", " talk", " about", " it", " later", " Then", " we"}, 6, 0.3),
                {6, BS::TokenPause}, std::nullopt},
        MatCase{"overlap_edge_needs_an_anchor", words({" we", " should", " go", " now"}), {2, BS::OverlapEdge},
                std::nullopt},
        MatCase{"overlap_edge_after_pause", words({" we", " should", " go", " now"}, 2, 0.3), {2, BS::OverlapEdge},
                Reason::OverlapEdge},
        MatCase{"question_handoff", words({" Is", " it", " ready?", " Yes.", " Then", " we", " go."}), {3, BS::TurnCue},
                Reason::QuestionHandoff},
        MatCase{"short_reply_turn", words({" Is", " it", " ready?", " Yes.", " Then", " we", " go."}), {4, BS::TurnCue},
                Reason::ShortReplyTurn},
        MatCase{"short_reply_needs_the_shapes", words({" Is", " it", " ready?", " Yes.", " Then", " we", " go."}),
                {4, BS::TurnCue}, std::nullopt, false},
        MatCase{"statement_before_question", words({" Right.", " Can", " we", " go?"}), {1, BS::TurnCue},
                Reason::ShortReplyTurn},
        MatCase{"question_then_question", words({" Is", " it", " ready?", " Or", " is", " it", " late?"}),
                {3, BS::TurnCue}, std::nullopt},
        MatCase{"three_words_before_sentence_end", words({" I", " agree", " too.", " We", " should", " ship", " it", " now."}),
                {3, BS::TokenPunctuation}, std::nullopt, false, true},
        MatCase{"four_words_before_sentence_end",
                words({" I", " agree", " with", " you.", " We", " should", " ship", " it", " now."}),
                {4, BS::TokenPunctuation}, Reason::TerminalPunctuation, false, true},
        MatCase{"sentence_ends_need_the_switch",
                words({" I", " agree", " with", " you.", " We", " should", " ship", " it", " now."}),
                {4, BS::TokenPunctuation}, std::nullopt, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The cut at 4 follows four words and a full stop, which the table above accepts. What decides
// here is how long the two words on the right last: 1.75 - 1.2 = 0.55 s is refused.
TEST(SpanMaterializer, ShortRightSideMustLast) {
    SpeakerSpanMaterializer m{.terminal_punctuation_splits = true};
    Tokens t = words({" I", " agree", " with", " you.", " Thanks", " all."});
    // "Thanks" starts at 1.2 and "all." ends at 1.75: too short for a turn of two words.
    EXPECT_TRUE(m.materialize(t, std::vector<CutProposal>{{4, BS::TokenPunctuation}}).empty());
    // Only the end of the last word moves, so the right side now lasts 2.0 - 1.2 = 0.8 s and the
    // same proposal passes.
    t[5].end = 2.0;
    EXPECT_EQ(m.materialize(t, std::vector<CutProposal>{{4, BS::TokenPunctuation}}).size(), 1u);
}

// The words start 0.3 s apart, so "Yes." opens at 0.9 and "Then" at 1.2. A cue carries the start
// time of the token that opens the new turn, not the end of the sentence before it.
TEST(SpanMaterializer, TurnCues) {
    const Tokens qa = words({" Is", " it", " ready?", " Yes.", " Then", " we", " go."});
    auto q = mat::question_turn_candidates(qa);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_DOUBLE_EQ(q[0].time_secs, qa[3].start);
    EXPECT_FLOAT_EQ(q[0].strength, 0.9f);
    EXPECT_EQ(q[0].source, BS::TurnCue);
    // The question cue, and a short-reply cue after "Yes.".
    auto d = mat::dialogue_turn_candidates(qa);
    // The order matters as well as the count: the question cue at 0.9 comes first, then the reply
    // cue at 1.2.
    ASSERT_EQ(d.size(), 2u);
    EXPECT_FLOAT_EQ(d[0].strength, 0.9f);
    EXPECT_DOUBLE_EQ(d[1].time_secs, qa[4].start);
    EXPECT_FLOAT_EQ(d[1].strength, 0.82f);

    // A second question of the same prompt: no cue at all.
    const Tokens two = words({" Is", " it", " ready?", " Or", " is", " it", " late?"});
    // "ready?" ends at 0.85 and "Or" starts at 0.9, so the second question follows after 0.05 s.
    EXPECT_TRUE(mat::question_turn_candidates(two).empty());
    EXPECT_TRUE(mat::dialogue_turn_candidates(two).empty());
    // The same with the second question 3 s later is another prompt.
    Tokens later = words({" Is", " it", " ready?", " Or", " is", " it", " late?"}, 3, 3.0);
    // With 3.0 s added, "Or" starts at 3.9 and the gap is 3.05 s, so the first question now gives
    // its cue although the words are the same.
    EXPECT_EQ(mat::question_turn_candidates(later).size(), 1u);

    // The 1 is the token index of the cut, just after "Right.". The question to its right has
    // three words here and is accepted, while the one-word "Go?" below is not.
    EXPECT_TRUE(mat::is_short_statement_before_question_shape(words({" Right.", " Can", " we", " go?"}), 1, 8));
    EXPECT_FALSE(mat::is_short_statement_before_question_shape(words({" Right.", " Go?"}), 1, 8));
    EXPECT_FALSE(mat::is_short_reply_turn_shape(words({" Yes.", " Go", " on."}), 1, 8));   // no question before
}

}  // namespace
}  // namespace qv::diarization
