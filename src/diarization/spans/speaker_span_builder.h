// Speaker spans of one transcript row: maximal runs of its tokens that, by the acoustic and
// lexical evidence at hand, one speaker said. The builder gathers boundary candidates (given
// ones, sentence ends, pauses, speaker-embedding shifts, overlap edges), scores each with the
// per-token voice signals and the embedding purity of both sides, cuts recursively at the best
// accepted candidate and describes every span with its purity and signature quality.
//
//   SpeakerSpanBuilder builder;                       // the defaults of the session-end passes
//   builder.min_tokens_per_side = 2;
//   for (const SpeakerSpan& s : builder.build(row.tokens, inputs)) ...
//
// Time of a token range [a, b) of n tokens: it starts at token a's start and ends at token
// b-1's end when that is after its start, else at token b's start (b < n), else at token b-1's
// start.
//
// The span types here are the vocabulary of every span pass (decision, metadata, atomizer);
// their enumerator names are written into the database as they are spelled.
//
// Thread rule: pure; the builder keeps nothing between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transcription/segment.h"

namespace qv::diarization {

using transcription::TokenTiming;

// What made a cut. The order is fixed: the decision and the stored metadata use it.
enum class BoundarySource : std::uint8_t {
    External,
    TurnCue,
    PyannoteSpeakerChange,
    TokenPunctuation,
    TokenPause,
    EmbeddingShift,
    OverlapEdge,
};
enum class SpanPurity : std::uint8_t { Clean, Mixed, Overlap, TooShort, NoSignal };
enum class SignatureStatus : std::uint8_t { Full, Provisional, None };

std::string_view boundary_source_name(BoundarySource source);
std::string_view span_purity_name(SpanPurity purity);
std::string_view signature_status_name(SignatureStatus status);

struct SpanBoundaryCandidate {
    double time_secs = 0.0;   // session time
    float strength = 0.0f;    // 0..1
    BoundarySource source = BoundarySource::External;
};

// One speaker-embedding vector and the time it stands for.
struct SpanEmbeddingWindow {
    std::vector<float> embedding;
    double time_secs = 0.0;
};

// A stretch where two speakers talk at once.
struct SpanOverlapRegion {
    double start_secs = 0.0;
    double end_secs = 0.0;
    float confidence = 0.0f;
};

// The voice signals of one token (its token_features row); a value that is not finite is absent.
struct SpanTokenSignals {
    std::optional<float> f0_mean;
    std::optional<float> rms_mean;
    std::optional<float> voiced_fraction;
    std::optional<float> spectral_centroid;
    std::optional<float> cpp_db;
    std::optional<float> h1_h2_db;
    std::optional<float> h1_a3_db;
    std::optional<float> naq;
    std::optional<float> hnr_db;
    std::optional<float> jitter_pct;
    std::optional<float> shimmer_pct;
    std::optional<float> formant_f1;
    std::optional<float> formant_f2;
    std::optional<float> formant_f3;
    std::optional<std::int32_t> pyannote_dom_speaker;
    std::optional<float> pyannote_overlap_local_ratio;
    double t_start = 0.0;
    double t_end = 0.0;
};

struct SpanBuildInputs {
    std::vector<SpanBoundaryCandidate> external_candidates;
    std::vector<SpanEmbeddingWindow> embedding_windows;   // in time order
    std::vector<SpanOverlapRegion> overlap_regions;
    std::vector<SpanTokenSignals> token_signals;
};

// Statistics of one token range.
struct SpanStats {
    std::optional<float> self_sim_p10;            // 10th percentile of pairwise cosine similarity
    std::optional<float> max_pairwise_distance;   // largest 1 - similarity
    std::size_t embedding_windows = 0;
    float overlap_fraction = 0.0f;                // confidence-weighted share of the range, 0..1
};

struct SpeakerSpan {
    std::string text;   // span_boundary_tokens::reconstruct_text of its tokens
    std::optional<float> self_sim_p10;
    std::optional<float> max_pairwise_distance;
    std::size_t embedding_windows = 0;
    std::size_t corroborating_families = 0;   // 0 from this builder
    float overlap_fraction = 0.0f;
    float best_split_gain = 0.0f;      // 0 from this builder
    float max_signal_shift_z = 0.0f;   // 0 from this builder
    std::size_t token_start = 0;       // tokens [token_start, token_end) of the input
    std::size_t token_end = 0;
    double start_secs = 0.0;
    double end_secs = 0.0;
    SignatureStatus signature_status = SignatureStatus::None;
    SpanPurity purity = SpanPurity::NoSignal;
    std::optional<BoundarySource> boundary_left;   // none at the ends of the input
    std::optional<BoundarySource> boundary_right;
};

// The builder's settings; build() reads them and nothing else.
struct SpeakerSpanBuilder {
    double min_span_secs = 0.5;              // shorter spans are TooShort
    double full_signature_secs = 2.0;        // a clean span this long has a Full signature
    std::size_t min_tokens_per_side = 3;     // tokens a cut leaves on each side
    double min_pause_secs = 0.08;            // gap that makes a pause candidate
    double merge_window_secs = 0.05;         // candidates this close merge into the stronger
    std::size_t max_depth = 8;               // recursion depth below which a span may be cut
    float min_embedding_shift = 0.25f;       // cosine distance between neighbouring windows
    float clean_similarity = 0.65f;          // a lower self-similarity p10 is Mixed
    float accept_score = 0.18f;
    float strong_strength = 0.8f;            // given candidates this strong cut regardless of score
    float overlap_purity = 0.3f;             // overlap fraction that makes a span Overlap
    float max_split_overlap = 0.6f;          // overlap fraction from which a span is never cut

    // Spans in token order covering every token once; empty for no tokens.
    std::vector<SpeakerSpan> build(std::span<const TokenTiming> tokens, const SpanBuildInputs& inputs) const;
};

// End time of the token range [a, b), b > 0 (see the top of this file); a is not needed.
double token_range_end_secs(std::span<const TokenTiming> tokens, std::size_t b);

// Candidates sorted by time (equal times: the stronger first), then thinned: every candidate
// less than `min_gap_secs` after the last one kept is dropped. A non-finite time sorts last.
void sort_and_thin_candidates(std::vector<SpanBoundaryCandidate>& candidates, double min_gap_secs);

namespace signals {

// Family 0: f0, voiced fraction, spectral centroid; 1: loudness; 2: voice quality (cpp, h1-h2,
// h1-a3, naq, hnr, jitter, shimmer); 3: formants.
inline constexpr std::size_t kSignalFamilies = 4;

// The largest shift of the family's fields across `t`, among tokens overlapping (span_start,
// span_end): |mean left - mean right| over the population standard deviation, at most 6.
// Needs 4 values with 2 on each side per field; 0 when no field qualifies.
float family_shift(std::span<const SpanTokenSignals> signals, std::size_t family, double span_start, double t,
                   double span_end);
// The pyannote speaker of most tokens overlapping (from, to); on a tie the lowest label.
std::optional<std::int32_t> dominant_pyannote(std::span<const SpanTokenSignals> signals, double from, double to);
// (votes, strength) of a cut at `t`: the four family shifts and a pyannote term (1.5 when the
// dominant speakers of both sides differ, else 1.0 for an overlap ratio of at least 0.35 within
// 0.5 s of t); votes count the terms of at least 1, strength is the largest. (0, 0) unless
// span_start < t < span_end and there are signals.
std::pair<std::size_t, float> score_boundary(std::span<const SpanTokenSignals> signals, double span_start, double t,
                                             double span_end);

}  // namespace signals

}  // namespace qv::diarization
