// The span builder: candidates from punctuation, pauses, embeddings and overlap, their merging,
// when a candidate cuts, and each span's purity and signature.
#include "diarization/spans/speaker_span_builder.h"

#include <gtest/gtest.h>

#include "span_tokens.h"

namespace qv::diarization {
namespace speaker_span_builder_test {

using span_test::kNaN;
using span_test::run;
using Tokens = std::vector<TokenTiming>;

// Eight words, 0.3 s apart; the third ends a sentence and a 0.25 s pause follows it.
Tokens sentence_then_pause() {
    Tokens t = run({" We", " can", " go.", " So", " what", " do", " you", " think"});
    // Start and end move together, so the words keep their length. " go." ends at 0.85 and " So"
    // moves from 0.9 to 1.1, while the other gaps stay at 0.05 s.
    for (std::size_t k = 3; k < t.size(); ++k) t[k].start += 0.2, t[k].end += 0.2;
    return t;
}

// Token ranges are half-open: {0, 3} and {3, 8} cover eight tokens with no gap, the end of one
// being the start of the next.
std::vector<std::pair<std::size_t, std::size_t>> ranges(const std::vector<SpeakerSpan>& spans) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const auto& s : spans) out.emplace_back(s.token_start, s.token_end);
    return out;
}

// The time is a single moment in seconds, not an interval; it decides which span the window counts
// towards.
SpanEmbeddingWindow window(std::vector<float> v, double at) { return {std::move(v), at}; }

TEST(SpanBuilder, OneTokenIsOneSpanWithoutBoundaries) {
    auto spans = SpeakerSpanBuilder{}.build(run({" Hello."}, 1.0, 0.3, 0.6), {});
    ASSERT_EQ(spans.size(), 1u);
    // The token's leading space is dropped from the span's text.
    EXPECT_EQ(spans[0].text, "Hello.");
    EXPECT_EQ(spans[0].purity, SpanPurity::NoSignal);
    EXPECT_EQ(spans[0].start_secs, 1.0);
    EXPECT_EQ(spans[0].end_secs, 1.6);
    EXPECT_FALSE(spans[0].boundary_left);
    EXPECT_FALSE(spans[0].boundary_right);
    // An empty row gives no span at all, rather than one empty span.
    EXPECT_TRUE(SpeakerSpanBuilder{}.build({}, {}).empty());
}

TEST(SpanBuilder, SentenceEndWithPauseAloneScoresTooLowToCut) {
    const Tokens t = sentence_then_pause();
    auto spans = SpeakerSpanBuilder{}.build(t, {});
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].purity, SpanPurity::NoSignal);
    EXPECT_EQ(spans[0].signature_status, SignatureStatus::None);
    EXPECT_EQ(spans[0].text, "We can go. So what do you think");

    // The punctuation (0.35) and pause (0.45) candidates merged into the pause: 0.1 x 0.45.
    SpeakerSpanBuilder at_score;
    // The two thresholds sit just either side of the score 0.045, close enough to pin the product
    // down and far enough apart to absorb float rounding.
    at_score.accept_score = 0.0449f;
    // decltype only names the return type and never calls ranges. The outer parentheses keep the
    // commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(ranges(at_score.build(t, {})), (decltype(ranges({})){{0, 3}, {3, 8}}));
    at_score.accept_score = 0.0451f;
    EXPECT_EQ(at_score.build(t, {}).size(), 1u);
}

TEST(SpanBuilder, StrongGivenCandidateCuts) {
    const Tokens t = sentence_then_pause();
    // The candidate lies at 1.1 s, exactly where token 3 starts, so the cut falls before that
    // token and leaves three tokens on the left and five on the right.
    SpanBuildInputs in{.external_candidates = {{t[3].start, 0.9f, BoundarySource::External}}};
    auto spans = SpeakerSpanBuilder{}.build(t, in);
    // This has to be an ASSERT, since the lines below index the second span.
    ASSERT_EQ(ranges(spans), (decltype(ranges({})){{0, 3}, {3, 8}}));
    EXPECT_FALSE(spans[0].boundary_left);
    // Both spans record the source of the cut between them; the outer edges of the row have none.
    EXPECT_EQ(spans[0].boundary_right, BoundarySource::External);
    EXPECT_EQ(spans[1].boundary_left, BoundarySource::External);
    EXPECT_FALSE(spans[1].boundary_right);
    EXPECT_EQ(spans[0].text, "We can go.");

    // Too weak to be strong, or leaving two tokens on a side: no cut.
    in.external_candidates[0].strength = 0.79f;
    EXPECT_EQ(SpeakerSpanBuilder{}.build(t, in).size(), 1u);
    // Token 6 starts at 2.0 s and only tokens 6 and 7 follow the cut. The default minimum per side
    // refuses that, although the same strength cut at token 3; lowering the minimum to two lets it
    // through.
    SpanBuildInputs near_end{.external_candidates = {{t[6].start, 0.9f, BoundarySource::External}}};
    EXPECT_EQ(SpeakerSpanBuilder{}.build(t, near_end).size(), 1u);
    SpeakerSpanBuilder two_per_side;
    two_per_side.min_tokens_per_side = 2;
    EXPECT_EQ(two_per_side.build(t, near_end).size(), 2u);
    // Candidates outside the row are ignored.
    SpanBuildInputs outside{.external_candidates = {{t[0].start, 1.0f, BoundarySource::External},
                                                    {100.0, 1.0f, BoundarySource::External}}};
    // A cut at the first token's start would leave nothing on the left, and 100 s is far past the
    // end of the last word at 2.55 s.
    EXPECT_EQ(SpeakerSpanBuilder{}.build(t, outside).size(), 1u);
}

TEST(SpanBuilder, CloseCandidatesMergeIntoTheStronger) {
    // Tokens starting at 0.9 and 0.92, so both candidates could cut on their own.
    Tokens t = run({" a", " b", " c", " d", " e", " f", " g"}, 0.0, 0.3, 0.01);
    // Token 4 leaves its regular place at 1.2 s and now starts 0.02 s after token 3, near enough
    // for the two candidates to merge. Its end moves too, so it stays 0.01 s long.
    t[4].start = 0.92, t[4].end = 0.93;
    SpeakerSpanBuilder one_per_side;
    // With one token allowed per side, cutting at both candidates would give {0, 3}, {3, 4}, {4,
    // 7}. Two spans therefore show that the candidates merged, not that the minimum blocked one.
    one_per_side.min_tokens_per_side = 1;
    struct Case {
        const char* name;
        float first, second;
        std::vector<std::pair<std::size_t, std::size_t>> want;
    };
    // The expected ranges tell which candidate survived: a first span ending at 3 means the
    // earlier one, ending at 4 the later one. The later one must be strictly stronger to win.
    const std::vector<Case> cases = {
        {"later_stronger_wins", 0.85f, 0.9f, {{0, 4}, {4, 7}}},
        {"equal_keeps_earlier", 0.9f, 0.9f, {{0, 3}, {3, 7}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpanBuildInputs in{.external_candidates = {{t[3].start, c.first, BoundarySource::External},
                                                   {t[4].start, c.second, BoundarySource::External}}};
        EXPECT_EQ(ranges(one_per_side.build(t, in)), c.want);
    }
}

TEST(SpanBuilder, PurityAndSignature) {
    // A unit vector along the first axis: windows that share it have similarity 1, and the one
    // along the second axis has similarity 0 to it.
    const std::vector<float> v{1.0f, 0.0f, 0.0f};
    struct Case {
        const char* name;
        double length_s;
        // Each case sets only the input it needs; the lists it leaves out stay empty and give no
        // evidence.
        SpanBuildInputs in;
        SpanPurity purity;
        SignatureStatus signature;
    };
    // Four tokens spread over length_s; windows and regions placed inside.
    const std::vector<Case> cases = {
        {"too_short_despite_same_voice", 0.4, {.embedding_windows = {window(v, 0.1), window(v, 0.2)}},
         SpanPurity::TooShort, SignatureStatus::None},
        {"clean_provisional", 1.5, {.embedding_windows = {window(v, 0.1), window(v, 1.0)}}, SpanPurity::Clean,
         SignatureStatus::Provisional},
        {"clean_full", 2.0, {.embedding_windows = {window(v, 0.1), window(v, 1.0)}}, SpanPurity::Clean,
         SignatureStatus::Full},
        {"one_window_is_clean", 1.0, {.embedding_windows = {window(v, 0.5)}}, SpanPurity::Clean,
         SignatureStatus::Provisional},
        {"dissimilar_windows_mixed", 1.0, {.embedding_windows = {window(v, 0.1), window({0.0f, 1.0f, 0.0f}, 0.9)}},
         SpanPurity::Mixed, SignatureStatus::None},
        {"overlap", 1.0, {.overlap_regions = {{0.0, 0.5, 0.8f}}}, SpanPurity::Overlap, SignatureStatus::None},
        {"no_signal", 1.0, {}, SpanPurity::NoSignal, SignatureStatus::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double step = c.length_s / 4.0;
        // Step and length are equal, so the tokens touch without pauses and the row lasts exactly
        // length_s: for 2.0 each token takes 0.5 s. The length alone separates the Provisional
        // case at 1.5 s from the Full one at 2.0 s.
        Tokens t = run({" one", " two", " three", " four"}, 0.0, step, step);
        SpeakerSpanBuilder builder;
        builder.min_tokens_per_side = 3;   // four tokens: nothing can be cut
        auto spans = builder.build(t, c.in);
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_EQ(spans[0].purity, c.purity);
        EXPECT_EQ(spans[0].signature_status, c.signature);
    }
}

TEST(SpanBuilder, EmbeddingShiftAndStats) {
    // Windows of different lengths count as entirely different voices: distance 1, strength 1.
    Tokens t = run({" one", " two", " three", " four", " five", " six"}, 0.0, 0.5, 0.4);
    // The midpoint, 1.2 s, falls inside token 2, which runs from 1.0 to 1.4 s. The cut lands after
    // that token, so no word is divided.
    SpanBuildInputs in{.embedding_windows = {window({1.0f, 0.0f}, 0.2), window({1.0f, 0.0f, 0.0f}, 2.2)}};
    auto spans = SpeakerSpanBuilder{}.build(t, in);
    ASSERT_EQ(ranges(spans), (decltype(ranges({})){{0, 3}, {3, 6}}));   // cut at (0.2 + 2.2) / 2
    EXPECT_EQ(spans[0].boundary_right, BoundarySource::EmbeddingShift);
    EXPECT_EQ(spans[0].purity, SpanPurity::Clean);
    // Each side holds one window, so there is no pair to compare: the similarity stays unset, yet
    // the span still counts as Clean.
    EXPECT_EQ(spans[0].embedding_windows, 1u);
    EXPECT_FALSE(spans[0].self_sim_p10);

    // Statistics of a span with three windows: p10 is the lowest of three similarities.
    SpanBuildInputs three{.embedding_windows = {window({1.0f, 0.0f}, 0.2), window({1.0f, 0.0f}, 0.7),
                                                window({0.6f, 0.8f}, 1.2)}};
    SpeakerSpanBuilder whole;
    // The limit is above the largest distance between these windows, 0.4, so the row stays whole
    // and all three windows fall into one span.
    whole.min_embedding_shift = 1.5f;   // no shift candidates
    whole.max_depth = 0;
    auto one = whole.build(t, three);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].embedding_windows, 3u);
    // The first two windows have similarity 1, and each has 1 x 0.6 + 0 x 0.8 = 0.6 with the
    // third. The lowest is 0.6 and the largest distance 1 - 0.6 = 0.4.
    EXPECT_FLOAT_EQ(*one[0].self_sim_p10, 0.6f);
    EXPECT_FLOAT_EQ(*one[0].max_pairwise_distance, 0.4f);
    EXPECT_EQ(one[0].purity, SpanPurity::Mixed);
}

TEST(SpanBuilder, HeavyOverlapIsNeverCut) {
    const Tokens t = sentence_then_pause();
    // The candidate has strength 1.0, so only the overlap can stop the cut. The region reaches
    // past the end of the row, and the fraction then equals the region's confidence.
    SpanBuildInputs in{.external_candidates = {{t[3].start, 1.0f, BoundarySource::External}},
                       .overlap_regions = {{0.0, 10.0, 0.6f}}};
    auto spans = SpeakerSpanBuilder{}.build(t, in);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].purity, SpanPurity::Overlap);
    EXPECT_FLOAT_EQ(spans[0].overlap_fraction, 0.6f);
    // Only the confidence changes, so the cut that now appears shows the limit lying between 0.59
    // and 0.6.
    in.overlap_regions[0].confidence = 0.59f;
    EXPECT_EQ(SpeakerSpanBuilder{}.build(t, in).size(), 2u);
}

// Signals not named here, such as loudness, stay unset, which is how a test leaves a family
// without values.
SpanTokenSignals voice(double start, std::optional<std::int32_t> speaker, float f0) {
    return {.f0_mean = f0, .pyannote_dom_speaker = speaker, .t_start = start, .t_end = start + 0.25};
}

TEST(SpanBuilder, SignalScores) {
    std::vector<SpanTokenSignals> s = {voice(0.0, 1, 100.0f), voice(0.3, 1, 100.0f), voice(0.6, 2, 200.0f),
                                       voice(0.9, 2, 200.0f)};
    // f0 100|100 against 200|200: shift 50 / 50 = 2; the pyannote labels differ: 1.5.
    EXPECT_FLOAT_EQ(signals::family_shift(s, 0, 0.0, 0.6, 1.2), 2.0f);
    EXPECT_EQ(signals::family_shift(s, 1, 0.0, 0.6, 1.2), 0.0f);   // no loudness values
    // Moving the cut to 0.9 leaves only the last token on the right, and one value is too few to
    // compare.
    EXPECT_EQ(signals::family_shift(s, 0, 0.0, 0.9, 1.2), 0.0f);   // one value on the right
    // The pair is the number of terms that contributed and the best of them: pitch gives 2.0 and
    // the speaker change 1.5, and the score is 2.0, not their sum.
    EXPECT_EQ(signals::score_boundary(s, 0.0, 0.6, 1.2), (std::pair<std::size_t, float>{2, 2.0f}));
    // A cut at the right limit leaves no tokens after it, so no term can be formed.
    EXPECT_EQ(signals::score_boundary(s, 0.0, 1.2, 1.2), (std::pair<std::size_t, float>{0, 0.0f}));
    EXPECT_EQ(signals::score_boundary({}, 0.0, 0.6, 1.2), (std::pair<std::size_t, float>{0, 0.0f}));

    // Without pitch only the speaker labels are left: one term, 1.5.
    for (auto& x : s) x.f0_mean.reset();
    EXPECT_EQ(signals::score_boundary(s, 0.0, 0.6, 1.2), (std::pair<std::size_t, float>{1, 1.5f}));
    // One speaker: the overlap ratio near the cut gives the term instead.
    for (auto& x : s) x.pyannote_dom_speaker = 1;
    // Equal labels and no overlap ratio leave nothing to score, so both the count and the score
    // are zero.
    EXPECT_EQ(signals::score_boundary(s, 0.0, 0.6, 1.2), (std::pair<std::size_t, float>{0, 0.0f}));
    // One ratio, on a token 0.3 s after the cut, is enough for the overlap term, which counts 1.0
    // against 1.5 for a change of speaker.
    s[3].pyannote_overlap_local_ratio = 0.35f;
    EXPECT_EQ(signals::score_boundary(s, 0.0, 0.6, 1.2), (std::pair<std::size_t, float>{1, 1.0f}));
    // Every token carries speaker 1 here, so the empty answer comes from the NaN limit alone.
    EXPECT_EQ(signals::dominant_pyannote(s, kNaN, 1.0), std::nullopt);
}

// One name from each enum; the strings must match the enumerators' spelling, so renaming one means
// changing its string too.
TEST(SpanBuilder, NamesAreTheEnumerators) {
    EXPECT_EQ(boundary_source_name(BoundarySource::PyannoteSpeakerChange), "PyannoteSpeakerChange");
    EXPECT_EQ(span_purity_name(SpanPurity::TooShort), "TooShort");
    EXPECT_EQ(signature_status_name(SignatureStatus::None), "None");
}

}  // namespace speaker_span_builder_test
}  // namespace qv::diarization
