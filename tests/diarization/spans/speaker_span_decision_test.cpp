// The span decision: evidence from token feature rows, the cuts it makes (and moves), and each
// child's status, confidence and evidence record.
#include "diarization/spans/speaker_span_decision.h"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "span_tokens.h"

namespace qv::diarization {
namespace speaker_span_decision_test {

using namespace speaker_span_decision;
using span_test::kInf;
using span_test::kNaN;
using span_test::run;
using span_test::tok;
using Tokens = std::vector<TokenTiming>;
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Designated initialisers leave the remaining options at their defaults. The two-token minimum is
// low enough for the 3-and-3 and 4-and-5 cuts below to stand; tests that need a cue off or a
// larger minimum build their own options.
constexpr SpanDecisionOptions kLive{.min_side_tokens = 2,
                                    .lexical_turn_shapes = true,
                                    .terminal_punctuation_splits = true,
                                    .dialogue_turn_cues = true};

Ranges child_ranges(const SpeakerSpanDecision& d) {
    Ranges out;
    for (const auto& c : d.children) out.emplace_back(c.token_start, c.token_end);
    return out;
}

db::TokenFeatureRow feature(std::string text, double start, double end, std::optional<std::int32_t> speaker) {
    return {.t_start = start, .t_end = end, .token_text = std::move(text), .pyannote_dom_speaker = speaker};
}

TEST(SpanDecision, NoTokensGiveNothing) {
    auto d = decide_speaker_spans({}, {}, kLive);
    EXPECT_TRUE(d.spans.empty());
    EXPECT_TRUE(d.splits.empty());
    EXPECT_TRUE(d.children.empty());
}

TEST(SpanDecision, ChildRangesIgnoreCutsOutsideTheRow) {
    const std::size_t n = 8;
    EXPECT_EQ(child_token_ranges(std::vector<std::size_t>{0, 8, 12}, n), (Ranges{{0, 8}}));
    // Cuts may come unsorted and repeated: 5, 2, 2, 7 is read as 2, 5, 7, which gives four ranges
    // that join end to end and cover 0 to 8 without a gap.
    EXPECT_EQ(child_token_ranges(std::vector<std::size_t>{5, 2, 2, 7}, n), (Ranges{{0, 2}, {2, 5}, {5, 7}, {7, 8}}));
    EXPECT_EQ(child_token_ranges({}, n), (Ranges{{0, 8}}));
    EXPECT_TRUE(child_token_ranges(std::vector<std::size_t>{1}, 0).empty());
}

TEST(SpanDecision, ChildStatus) {
    // Four words over exactly 1.0 s.
    const Tokens four = run({" we", " can", " go", " now"}, 0.0, 0.25, 0.25);
    // Four tokens over the same second as above, but the comma is no word, so this list has three.
    // Duration and token count are equal, which leaves the word count to separate the two lists.
    const Tokens three = run({" we", " go", ",", " now"}, 0.0, 0.25, 0.25);
    struct Case {
        const char* name;
        std::optional<SpanPurity> purity;
        const Tokens* tokens;
        std::optional<BoundarySource> left;
        SpanStatus want;
    };
    // A Clean span settles the status by itself, even with three words and a boundary on the left.
    // Without a verdict, from a NoSignal span or no span, a child is still clean when it has four
    // words, lasts a second and has no boundary on its left; missing one of these makes it
    // disputed.
    const std::vector<Case> cases = {
        {"clean_span", SpanPurity::Clean, &three, BoundarySource::External, SpanStatus::Clean},
        {"mixed", SpanPurity::Mixed, &four, std::nullopt, SpanStatus::Disputed},
        {"overlap", SpanPurity::Overlap, &four, std::nullopt, SpanStatus::Overlap},
        {"too_short", SpanPurity::TooShort, &four, std::nullopt, SpanStatus::PendingIdentity},
        {"no_signal_four_words_one_second", SpanPurity::NoSignal, &four, std::nullopt, SpanStatus::Clean},
        {"no_span_four_words_one_second", std::nullopt, &four, std::nullopt, SpanStatus::Clean},
        {"no_signal_three_words", SpanPurity::NoSignal, &three, std::nullopt, SpanStatus::Disputed},
        {"no_signal_with_a_boundary", SpanPurity::NoSignal, &four, BoundarySource::TokenPause, SpanStatus::Disputed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_for_child(c.purity, *c.tokens, 0, 4, c.left, std::nullopt), c.want);
    }
    Tokens shorter = four;
    // Four words from 0.0 to 0.99 miss the one-second minimum by a hundredth, while the exact 1.0
    // s of the original passes, so the limit is inclusive.
    shorter[3].end = 0.99;
    EXPECT_EQ(status_for_child(SpanPurity::NoSignal, shorter, 0, 4, {}, {}), SpanStatus::Disputed);
    // An empty range, 2 to 2, and one that runs past the four tokens, 0 to 9, both give Disputed;
    // a range that cannot be measured does not count as clean.
    EXPECT_EQ(status_for_child(std::nullopt, four, 2, 2, {}, {}), SpanStatus::Disputed);
    EXPECT_EQ(status_for_child(std::nullopt, four, 0, 9, {}, {}), SpanStatus::Disputed);
}

TEST(SpanDecision, ChildConfidence) {
    // The value depends on both purity and boundaries. With the same pause and external boundaries
    // a clean span gets 0.94 and a too-short one 0.78; the clean span with an overlap edge on the
    // left and nothing on the right gets 0.88. No span and no boundaries still give 0.35, not
    // zero.
    SpeakerSpan clean{.purity = SpanPurity::Clean}, too_short{.purity = SpanPurity::TooShort};
    EXPECT_FLOAT_EQ(confidence_for_child(&clean, BoundarySource::TokenPause, BoundarySource::External), 0.94f);
    EXPECT_FLOAT_EQ(confidence_for_child(&too_short, BoundarySource::TokenPause, BoundarySource::External), 0.78f);
    EXPECT_FLOAT_EQ(confidence_for_child(nullptr, std::nullopt, std::nullopt), 0.35f);
    EXPECT_FLOAT_EQ(confidence_for_child(&clean, BoundarySource::OverlapEdge, std::nullopt), 0.88f);
}

TEST(SpanDecision, EvidenceRecord) {
    // JSON has no NaN, so the record must carry null for this distance. The overlap of 0.25 is
    // exact in binary and prints as written, while 0.45f is widened to double and appears as
    // 0.44999998807907104.
    SpeakerSpan span{.self_sim_p10 = 0.45f,
                     .max_pairwise_distance = std::numeric_limits<float>::quiet_NaN(),
                     .embedding_windows = 3,
                     .overlap_fraction = 0.25f,
                     .signature_status = SignatureStatus::Provisional,
                     .purity = SpanPurity::Clean};
    EXPECT_EQ(evidence_json(&span, 2, 5, SpanStatus::Clean, BoundarySource::TokenPause, std::nullopt),
              "{\"best_split_gain\":0.0,\"boundary_left\":\"TokenPause\",\"boundary_right\":null,"
              "\"corroborating_families\":0,\"embedding_windows\":3,\"max_pairwise_distance\":null,"
              "\"max_signal_shift_z\":0.0,\"overlap_fraction\":0.25,\"purity\":\"Clean\","
              "\"self_sim_p10\":0.44999998807907104,\"signature_status\":\"Provisional\",\"status\":\"clean\","
              "\"token_end\":5,\"token_start\":2}");
    // Without a span the keys stay the same: purity, similarity, distance and signature status
    // become null, while counts and fractions fall back to zero. The comparison is of text, so key
    // order and number format matter too.
    EXPECT_EQ(evidence_json(nullptr, 0, 4, SpanStatus::Disputed, std::nullopt, BoundarySource::External),
              "{\"best_split_gain\":0.0,\"boundary_left\":null,\"boundary_right\":\"External\","
              "\"corroborating_families\":0,\"embedding_windows\":0,\"max_pairwise_distance\":null,"
              "\"max_signal_shift_z\":0.0,\"overlap_fraction\":0.0,\"purity\":null,\"self_sim_p10\":null,"
              "\"signature_status\":null,\"status\":\"disputed\",\"token_end\":4,\"token_start\":0}");
}

TEST(SpanDecision, CoveringSpan) {
    std::vector<SpeakerSpan> spans{{.token_start = 0, .token_end = 6}, {.token_start = 2, .token_end = 4},
                                   {.token_start = 6, .token_end = 9}};
    EXPECT_EQ(best_covering_span(spans, 2, 4), &spans[1]);   // the smallest that contains it
    EXPECT_EQ(best_covering_span(spans, 1, 3), &spans[0]);
    // Tokens 5 to 8 share one token with the span ending at 6 and two with the one starting there.
    EXPECT_EQ(best_covering_span(spans, 5, 8), &spans[2]);   // none contains it: the nearest
    EXPECT_EQ(best_covering_span(std::span(spans).first(1), 5, 8), &spans[0]);
    EXPECT_EQ(best_covering_span({}, 0, 1), nullptr);
}

TEST(SpanDecision, DominantPyannoteSignal) {
    // The midpoints are 0.1, 0.3 and 0.5, and a token counts for a window by its midpoint, not by
    // its full extent. The window from 0 to 1 takes in three tokens, two of them for speaker 2;
    // the one ending at 0.35 takes in the first two, one for each speaker.
    std::vector<SpanTokenSignals> s{{.pyannote_dom_speaker = 1, .t_start = 0.0, .t_end = 0.2},
                                    {.pyannote_dom_speaker = 2, .t_start = 0.2, .t_end = 0.4},
                                    {.pyannote_dom_speaker = 2, .t_start = 0.4, .t_end = 0.6}};
    EXPECT_EQ(dominant_pyannote_signal(s, 0.0, 1.0), 2);
    EXPECT_EQ(dominant_pyannote_signal(s, 0.0, 0.35), std::nullopt);   // one each: a tie
    EXPECT_EQ(dominant_pyannote_signal(s, 0.1, 0.1), 1);              // midpoint on the edge counts
    EXPECT_EQ(dominant_pyannote_signal(s, 0.6, 0.0), std::nullopt);
    EXPECT_EQ(dominant_pyannote_signal(s, kNaN, 1.0), std::nullopt);
}

TEST(SpanDecision, EvidenceFromTokenRows) {
    // Speaker 1 says three words over 0.6 s, speaker 2 three over 0.6 s: one change at 0.6.
    std::vector<db::TokenFeatureRow> rows{feature(" we", 0.0, 0.2, 1),    feature(" can", 0.2, 0.4, 1),
                                          feature(" go", 0.4, 0.6, 1),    feature(" sure", 0.6, 0.8, 2),
                                          feature(" thing", 0.8, 1.0, 2), feature(" then", 1.0, 1.2, 2)};
    // A single row carries an embedding, so the one window expected at 0.3 shows both that rows
    // without one add no window and that the time used is the midpoint of 0.2 and 0.4.
    rows[1].plda_whitened_emb = std::vector<float>{1.0f, 0.0f};
    rows[2].pyannote_overlap_local_ratio = 0.35;
    rows[3].pyannote_overlap_local_ratio = 0.34;
    rows[4].f0_mean = 180.0;
    rows[5].f0_mean = kInf;
    auto ev = evidence_from_token_rows(rows);
    // Both groups qualify, so 0.6 is marked twice, as the end of the first and the start of the
    // second, yet a single candidate must come out.
    ASSERT_EQ(ev.external_candidates.size(), 1u);
    EXPECT_DOUBLE_EQ(ev.external_candidates[0].time_secs, 0.6);
    EXPECT_FLOAT_EQ(ev.external_candidates[0].strength, 0.88f);
    EXPECT_EQ(ev.external_candidates[0].source, BoundarySource::PyannoteSpeakerChange);
    ASSERT_EQ(ev.embedding_windows.size(), 1u);
    EXPECT_DOUBLE_EQ(ev.embedding_windows[0].time_secs, 0.3);
    ASSERT_EQ(ev.overlap_regions.size(), 1u);   // 0.35 in 32 bits counts, 0.34 does not
    EXPECT_DOUBLE_EQ(ev.overlap_regions[0].start_secs, 0.4);
    ASSERT_EQ(ev.token_signals.size(), 6u);
    EXPECT_EQ(ev.token_signals[4].f0_mean, 180.0f);
    EXPECT_FALSE(ev.token_signals[5].f0_mean);   // not finite: absent

    // The first group marks its end, every later one its start and (when one follows) its end.
    struct Case {
        const char* name;
        std::function<void(std::vector<db::TokenFeatureRow>&)> change;
        std::vector<double> candidates;
        std::size_t signals;
    };
    auto shorten = [](auto& r) { r.resize(5); };   // the second group lasts 0.4 s
    auto one_word_first = [](auto& r) { r[0].token_text = r[1].token_text = ","; };
    // A group needs enough time and enough words to vouch for a change, but one qualifying side is
    // enough: with the second group cut to 0.4 s the first still marks 0.6, and with two commas in
    // the first, leaving one word, the second does. The candidate disappears when both fail.
    const std::vector<Case> cases = {
        {"second_group_too_short", shorten, {0.6}, 5},
        {"first_group_one_lexical_row", one_word_first, {0.6}, 6},
        {"neither_group_qualifies", [&](auto& r) { shorten(r), one_word_first(r); }, {}, 5},
        {"unlabelled_rows_are_one_group", [](auto& r) { for (auto& x : r) x.pyannote_dom_speaker.reset(); }, {}, 6},
        {"three_groups",
         [](auto& r) {
             for (double at : {1.2, 1.4, 1.6}) r.push_back(feature(" ok", at, at + 0.2, 3));
         },
         {0.6, 1.2}, 9},
        {"non_finite_rows_skipped", [](auto& r) { r[3].t_start = kNaN, r[4].t_start = r[4].t_end = kInf; }, {0.6}, 4},
        // A word over the pause before it reads as silence: the same speaker on both sides is no change.
        {"own_pause_between", [](auto& r) { r[3].pyannote_dom_speaker = r[4].pyannote_dom_speaker = r[5].pyannote_dom_speaker = 1;
                                            r.insert(r.begin() + 3, feature(" The", 0.6, 0.6, std::nullopt)); },
         {}, 7},
        {"other_speaker_after_a_pause", [](auto& r) { r.insert(r.begin() + 3, feature(" The", 0.6, 0.6, std::nullopt)); },
         {0.6}, 7},
        {"pause_at_the_end", [](auto& r) { r.resize(3); r.push_back(feature(" then", 0.6, 1.0, std::nullopt)); }, {}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = rows;
        c.change(changed);
        auto got = evidence_from_token_rows(changed);
        std::vector<double> times;
        for (const auto& x : got.external_candidates) times.push_back(x.time_secs);
        EXPECT_EQ(times, c.candidates);
        EXPECT_EQ(got.token_signals.size(), c.signals);
    }
}

TEST(SpanDecision, PyannoteChangeCutsTheRow) {
    const Tokens t = run({" we", " can", " go", " sure", " thing", " then"}, 0.0, 0.2, 0.2);
    std::vector<db::TokenFeatureRow> rows;
    // The feature rows take the tokens' own times, so the change found at 0.6 falls exactly on the
    // start of token 3 and the cut lands there.
    for (std::size_t k = 0; k < t.size(); ++k)
        rows.push_back(feature(t[k].text, t[k].start, t[k].end, k < 3 ? 1 : 2));
    auto d = decide_speaker_spans(t, evidence_from_token_rows(rows), kLive);
    ASSERT_EQ(child_ranges(d), (Ranges{{0, 3}, {3, 6}}));
    ASSERT_EQ(d.splits.size(), 1u);
    EXPECT_EQ(d.splits[0].reason, MaterializationReason::VerifiedExternal);
    const auto& second = d.children[1];
    EXPECT_EQ(second.text, "sure thing then");
    EXPECT_EQ(second.boundary_left, BoundarySource::PyannoteSpeakerChange);
    EXPECT_FALSE(second.boundary_right);
    EXPECT_EQ(second.status, SpanStatus::Disputed);   // no embeddings: a cut without a clean voice
    EXPECT_FLOAT_EQ(second.confidence, 0.49f);
    EXPECT_DOUBLE_EQ(second.start_time, 0.6);
    EXPECT_DOUBLE_EQ(second.end_time, 1.2);
    EXPECT_NE(second.evidence_json.find("\"token_start\":3"), std::string::npos);
}

TEST(SpanDecision, QuestionHandsTheFloorOver) {
    const Tokens t = run({" Are", " you", " coming", " tomorrow?", " Yes,", " I", " will", " be", " there."});
    auto d = decide_speaker_spans(t, {}, kLive);
    // The cut lands after token 3, which ends in the question mark, and before the answer "Yes,".
    // The evidence passed in is empty, so the cut has to come from the tokens themselves.
    ASSERT_EQ(child_ranges(d), (Ranges{{0, 4}, {4, 9}}));
    EXPECT_EQ(d.splits[0].source, BoundarySource::TurnCue);
    EXPECT_EQ(d.splits[0].reason, MaterializationReason::QuestionHandoff);
    EXPECT_EQ(d.children[0].text, "Are you coming tomorrow?");
    EXPECT_EQ(d.children[1].boundary_left, BoundarySource::TurnCue);
    // Without the cues the question ends no span.
    auto quiet = decide_speaker_spans(t, {}, {.min_side_tokens = 2});
    EXPECT_EQ(child_ranges(quiet), (Ranges{{0, 9}}));
}

// "We can ship it Friday. Sure." "Thanks for coming." as one row, cut in front of "Thanks".
TEST(SpanDecision, CutStrandingAShortReplyMovesInFrontOfIt) {
    Tokens t = span_test::friday_current();
    const Tokens next = span_test::friday_next();
    t.insert(t.end(), next.begin(), next.end());
    // The external change sits at the start of token 8 of 12. Taken as given, it would leave
    // "Sure." (tokens 6 and 7) at the tail of the first child.
    SpanDecisionEvidence ev{.external_candidates = {{next[0].start, 0.9f, BoundarySource::External}}};
    // Both cuts satisfy the minimum of three: 8 and 4 tokens when cut at 8, 6 and 6 when cut at 6.
    // The minimum therefore does not explain the move.
    const SpanDecisionOptions session_end{.min_side_tokens = 3, .lexical_turn_shapes = true};
    auto d = decide_speaker_spans(t, ev, session_end);
    ASSERT_EQ(child_ranges(d), (Ranges{{0, 6}, {6, 12}}));
    EXPECT_EQ(d.children[0].text, "We can ship it Friday.");
    EXPECT_EQ(d.children[1].text, "Sure. Thanks for coming.");
    // The boundary keeps its External source although it no longer sits at the time the evidence
    // gave.
    EXPECT_EQ(d.children[1].boundary_left, BoundarySource::External);

    // The audio says "Sure" and "Thanks" came from different speakers: the cut stays.
    auto signal = [](const TokenTiming& x, std::int32_t speaker) {
        return SpanTokenSignals{.pyannote_dom_speaker = speaker, .t_start = x.start, .t_end = x.end};
    };
    ev.token_signals = {signal(t[6], 1), signal(t[8], 2), signal(t[9], 2)};
    EXPECT_EQ(child_ranges(decide_speaker_spans(t, ev, session_end)), (Ranges{{0, 8}, {8, 12}}));
    // The same speaker, or no clear one, moves it.
    ev.token_signals = {signal(t[6], 2), signal(t[8], 2), signal(t[9], 2)};
    EXPECT_EQ(child_ranges(decide_speaker_spans(t, ev, session_end)), (Ranges{{0, 6}, {6, 12}}));
    // "Thanks" and the word after it now name one speaker each, which is a tie and so no dominant
    // speaker after the cut. A disagreement with "Sure" cannot be shown, and the cut moves.
    ev.token_signals = {signal(t[6], 1), signal(t[8], 2), signal(t[9], 3)};
    EXPECT_EQ(child_ranges(decide_speaker_spans(t, ev, session_end)), (Ranges{{0, 6}, {6, 12}}));
}

}  // namespace speaker_span_decision_test
}  // namespace qv::diarization
