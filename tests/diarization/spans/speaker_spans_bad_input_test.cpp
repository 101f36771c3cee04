// Bad input through the span builder, materializer, decision and terminal bridge: empty lists,
// broken times, embeddings of different lengths, cuts outside the row. Every result still covers
// the row's tokens once and in order, and every cut lies inside it; run under the sanitizer
// preset to see the reads.
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

#include "diarization/spans/speaker_span_decision.h"
#include "diarization/spans/speaker_span_materializer.h"
#include "diarization/spans/speaker_span_terminal_bridge.h"
#include "span_tokens.h"

namespace qv::diarization {
namespace speaker_spans_bad_input_test {

using span_test::kInf;
using span_test::kNaN;
using span_test::run;
using span_test::tok;
using Tokens = std::vector<TokenTiming>;

// The largest index there is: adding 1 to it wraps round to 0, so a bounds check written as index
// + 1 would let it through.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// A row here has no expected result, only a name for the report. What must hold is the same for
// all rows and stands in the test body.
struct BadRow {
    const char* name;
    Tokens tokens;
};

void PrintTo(const BadRow& c, std::ostream* os) { *os << c.name; }

// Evidence as broken as the rows: NaN and infinite times, vectors of different or no length.
SpanDecisionEvidence broken_evidence() {
    std::vector<db::TokenFeatureRow> rows;
    // Entries 1, 3 and 6 are not finite, so the list is not in time order either. The end is start
    // + 0.25, which stays NaN or infinite for them.
    const double starts[] = {0.0, kNaN, 0.3, kInf, 0.6, 0.9, -kInf, 1.2};
    for (std::size_t k = 0; k < std::size(starts); ++k) {
        // Tokens 0, 3 and 6 are a bare "?" without a word, and the dominant speaker changes with
        // each token.
        db::TokenFeatureRow r{.t_start = starts[k], .t_end = starts[k] + 0.25, .token_text = k % 3 ? " w" : "?",
                              .pyannote_dom_speaker = static_cast<std::int32_t>(k % 2),
                              .pyannote_overlap_local_ratio = k == 4 ? kNaN : 0.9,
                              .f0_mean = k % 2 ? kInf : 120.0};
        // The vectors have lengths 2, 3, 0 and 2, the last with a NaN in it, and all sit on tokens
        // with finite times. Code that compares two of them without checking the lengths would
        // read past the shorter one.
        if (k == 2) r.plda_whitened_emb = std::vector<float>{1.0f, 0.0f};
        if (k == 4) r.plda_whitened_emb = std::vector<float>{1.0f, 0.0f, 0.0f};
        if (k == 5) r.plda_whitened_emb = std::vector<float>{};
        if (k == 7) r.plda_whitened_emb = std::vector<float>{kNaN, 1.0f};
        rows.push_back(r);
    }
    auto ev = speaker_span_decision::evidence_from_token_rows(rows);
    // These go straight into the finished evidence, so they reach the code under test whatever the
    // conversion from rows drops.
    ev.external_candidates.push_back({kNaN, 1.0f, BoundarySource::External});
    ev.external_candidates.push_back({0.5, kNaN, BoundarySource::TurnCue});
    ev.overlap_regions.push_back({kNaN, 1.0, 2.0f});
    // This region ends before it starts, so its length is negative.
    ev.overlap_regions.push_back({0.2, 0.1, -1.0f});
    // A vector of zeros has length 0, so scaling it to unit length would divide by zero.
    ev.embedding_windows.push_back({{0.0f, 0.0f}, 0.7});
    return ev;
}

class BrokenRows : public ::testing::TestWithParam<BadRow> {};

TEST_P(BrokenRows, CoverTheRowAndCutInsideIt) {
    const Tokens& t = GetParam().tokens;
    const std::size_t n = t.size();
    const SpanDecisionEvidence ev = broken_evidence();

    // 0 asks for no minimum at all, and 3 is more than some of these rows can give to both sides.
    for (std::size_t min_side : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        SpeakerSpanBuilder builder;
        builder.min_tokens_per_side = min_side;
        auto spans = builder.build(t, ev);
        // at holds the end of the previous span. Each span must start there and hold at least one
        // token, and the last must end at n, which together rule out gaps, overlaps and empty
        // spans. For the empty row no span may appear, since none could start before it ends.
        std::size_t at = 0;
        for (const auto& s : spans) {
            EXPECT_EQ(s.token_start, at);
            EXPECT_LT(s.token_start, s.token_end);
            at = s.token_end;
        }
        EXPECT_EQ(at, n);

        // All the optional rules are switched on, so that the broken rows pass through their
        // checks as well.
        auto d = speaker_span_decision::decide_speaker_spans(
            t, ev, {.min_side_tokens = min_side, .lexical_turn_shapes = true, .terminal_punctuation_splits = true,
                    .dialogue_turn_cues = true});
        at = 0;
        for (const auto& c : d.children) {
            EXPECT_EQ(c.token_start, at);
            EXPECT_LT(c.token_start, c.token_end);
            EXPECT_FALSE(c.evidence_json.empty());
            // A NaN confidence fails here too, because comparing with NaN is false.
            EXPECT_LE(c.confidence, 0.98f);
            at = c.token_end;
        }
        EXPECT_EQ(at, n);
        // For rows of no or one token no index lies strictly inside, so there must be no split.
        for (const auto& s : d.splits) EXPECT_TRUE(s.token_index > 0 && s.token_index < n);
    }

    std::vector<CutProposal> proposals;
    // n - (n > 0) is the last token, or 0 for an empty row, where n - 1 would wrap round. In short
    // rows several of these are equal, and n / 2 can be lower than the 1 before it, so the
    // proposals also arrive repeated and out of order.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, n / 2, n - (n > 0), n, n + 1, kHuge})
        for (auto source : {BoundarySource::External, BoundarySource::TokenPause, BoundarySource::OverlapEdge,
                            BoundarySource::TurnCue, BoundarySource::TokenPunctuation})
            proposals.push_back({i, source});
    SpeakerSpanMaterializer m{.lexical_turn_shapes = true, .terminal_punctuation_splits = true};
    for (const auto& s : m.materialize(t, proposals)) EXPECT_TRUE(s.token_index > 0 && s.token_index < n);

    for (const auto& cue : speaker_span_materializer::dialogue_turn_candidates(t))
        EXPECT_EQ(cue.source, BoundarySource::TurnCue);
    // The row serves as both current and next, so the two overlap completely. A decision is
    // allowed but not required.
    auto d = speaker_span_terminal_bridge::terminal_bridge_tail_decision(t, t);
    if (d) {
        // Below n means that the tail to be moved holds at least one token.
        EXPECT_LT(d->split_token_index, n);
    }
}

// The third argument of run() is the step: -0.4 from 3.0 puts the second word at 2.6 and the last
// of the seven at 0.6, each before the one it follows. The rows of bare punctuation and blank
// tokens test code that looks for a first or last word and finds none.
INSTANTIATE_TEST_SUITE_P(
    SpanBadInput, BrokenRows,
    ::testing::Values(BadRow{"empty", {}}, BadRow{"one_token", {tok(" Hi.", 0.0, 0.4)}},
                      BadRow{"nan_times", {tok(" We", kNaN, kNaN), tok(" go.", kNaN, 1.0), tok(" Sure?", 1.0, kNaN),
                                           tok(" Yes.", kNaN, kNaN), tok(" Then", 2.0, 2.1)}},
                      BadRow{"infinite_times", {tok(" We", -kInf, kInf), tok(" go.", kInf, kInf), tok(" Is", 1.0, 1.2),
                                                tok(" it?", 1.2, 1.4), tok(" Yes.", kInf, -kInf)}},
                      BadRow{"times_backwards", run({" We", " can.", " Go", " now?", " Yes.", " I", " do."}, 3.0, -0.4)},
                      BadRow{"no_words", run({".", "?", "...", "!", ","})},
                      BadRow{"blank_tokens", run({"", " ", " We", "", " go.", " ", " Yes."})}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace speaker_spans_bad_input_test
}  // namespace qv::diarization
