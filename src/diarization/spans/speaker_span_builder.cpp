/*
 * Cuts a token list into spans meant to hold one speaker each. A build gathers candidate cut times
 * from outside hints, text, pauses, voice embeddings and overlap regions, then sorts and merges
 * them. It splits the token range at the best accepted candidate and repeats this on both halves
 * until no candidate qualifies; each remaining range becomes a span with a purity. A score weighs
 * how much purer the halves are than the whole, plus votes from per-token signals around the cut.
 * All levels of the recursion share one candidate list, which stays fixed once splitting starts.
 */
#include "diarization/spans/speaker_span_builder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "core/unicode.h"
#include "core/vector_math.h"
#include "diarization/spans/span_boundary_tokens.h"

namespace qv::diarization {
namespace {

using Tokens = std::span<const TokenTiming>;

// Text and pause cues rank below a clear voice change (an embedding shift reaches 1): a sentence end
// or a pause often comes without a new speaker. A pause of 0.2 s or more outranks a sentence end.
constexpr float kBldSentenceStrength = 0.35f;
// A comma ends a clause and seldom a turn, so it ranks lowest.
constexpr float kBldCommaStrength = 0.2f;
constexpr double kBldLongPauseS = 0.2;
constexpr float kBldLongPauseStrength = 0.45f;
// A shorter pause ranks just under a sentence end.
constexpr float kBldPauseStrength = 0.3f;
// Full strength for an embedding shift at this cosine distance.
constexpr float kBldShiftFullDistance = 0.6f;
constexpr double kBldMinNorm = 1e-4;   // a squared norm of 1e-8: silence, not a voice
// Keeps the impurity weighting finite for a span of one instant.
constexpr double kBldMinDurationS = 1e-6;
// Against the 0.18 a cut needs: the impurity gain (up to 1) leads, five votes alone give 0.2, the
// strongest term at most 0.06 once capped and the cue's own strength at most 0.1. The cap keeps one
// extreme family shift from carrying a cut.
constexpr float kBldVoteWeight = 0.04f;
constexpr float kBldStrengthWeight = 0.02f;
constexpr float kBldStrengthCap = 3.0f;
constexpr float kBldCandidateWeight = 0.1f;
// A pyannote speaker change across the cut outweighs any single voice family.
constexpr float kBldPyannoteChangeTerm = 1.5f;
// Cross-talk this close to the cut marks a turn change there; wider would count the overlap of a
// neighbouring turn.
constexpr double kBldOverlapNearS = 0.5;
// The same bar as the span decision's overlap regions.
constexpr float kBldOverlapRatio = 0.35f;
// Guards the division when a family's values are all equal.
constexpr double kBldMinSigma = 0.0001;
// Six spreads at most: a family with a tiny spread would otherwise give a term without bound.
constexpr double kBldMaxShift = 6.0;
// Windows up to this many get their pairwise cosines computed once per build; beyond it (far
// longer than any row) they are computed when asked, to keep memory bounded.
constexpr std::size_t kBldCosineTableMax = 1024;

// 0 when the lengths differ or either is (nearly) zero.
float bld_cosine(const std::vector<float>& a, const std::vector<float>& b) {
    // A pair without a usable cosine becomes 0, which the callers turn into distance 1.
    return static_cast<float>(cosine_similarity(a, b, kBldMinNorm).value_or(0.0));
}

// std::clamp hands NaN back unchanged, because its comparisons with NaN are false, so NaN is
// turned into 0 first.
float bld_unit(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

// Pairwise cosines of the input windows, computed once when there are not too many.
class BldCosines {
public:
    // Fills both triangles, so the order of the two indices does not matter. The diagonal stays 0;
    // the callers here ask only for pairs of different windows. At the limit of 1024 windows the
    // table holds 1,048,576 floats, which is 4 MiB at four bytes each.
    explicit BldCosines(std::span<const SpanEmbeddingWindow> windows) : windows_(windows) {
        const std::size_t w = windows.size();
        if (w > kBldCosineTableMax) return;
        table_.assign(w * w, 0.0f);
        for (std::size_t i = 0; i < w; ++i)
            for (std::size_t j = i + 1; j < w; ++j)
                table_[i * w + j] = table_[j * w + i] = bld_cosine(windows[i].embedding, windows[j].embedding);
    }
    float operator()(std::size_t i, std::size_t j) const {
        // The table is empty when there were too many windows, so the pair is computed on the
        // spot.
        if (table_.empty()) return bld_cosine(windows_[i].embedding, windows_[j].embedding);
        return table_[i * windows_.size() + j];
    }

private:
    // A view, not a copy: the windows must outlive this object, since the path without a table
    // reads them on each call.
    std::span<const SpanEmbeddingWindow> windows_;
    std::vector<float> table_;
};

// The state of one build. It refers to the settings, tokens and inputs without copying them, so
// they must stay alive until run() returns. run() moves the spans out, so an object serves for a
// single run.
class BldRun {
public:
    BldRun(const SpeakerSpanBuilder& settings, Tokens tokens, const SpanBuildInputs& inputs)
        : cfg_(settings), tokens_(tokens), in_(inputs), cosines_(inputs.embedding_windows) {}

    std::vector<SpeakerSpan> run() {
        // Must come before the split, which only reads the candidates. The token list must not be
        // empty, as the first and last tokens are read straight away.
        collect_candidates();
        split_range(0, tokens_.size(), 0, std::nullopt, std::nullopt);
        return std::move(spans_);
    }

private:
    double range_start(std::size_t a) const { return tokens_[a].start; }
    // Here b is exclusive and must be at least 1, because the last token of the range is b - 1.
    double range_end(std::size_t b) const { return token_range_end_secs(tokens_, b); }

    void add_candidate(double t, float strength, BoundarySource source) {
        // A time that is not finite can never fall between two tokens; a strength that is no
        // number counts as none, which also keeps the sort below well ordered.
        if (std::isfinite(t)) candidates_.push_back({t, std::isnan(strength) ? 0.0f : strength, source});
    }

    // Hints, window midpoints and overlap edges count only strictly inside the row's time range.
    // Text and pause cues take the start of the following token, so the cut falls exactly in front
    // of it.
    void collect_candidates() {
        const std::size_t n = tokens_.size();
        const double s = range_start(0), e = range_end(n);
        auto inside = [&](double t) { return s < t && t < e; };
        for (const auto& c : in_.external_candidates)
            if (inside(c.time_secs)) add_candidate(c.time_secs, c.strength, c.source);
        // Stops one token early because each cue needs a following token; a row of one token
        // yields no text or pause cue.
        for (std::size_t k = 0; k + 1 < n; ++k) {
            const auto& tok = tokens_[k];
            double t = tokens_[k + 1].start;
            if (span_boundary_tokens::ends_with_terminal_mark(tok.text)) {
                add_candidate(t, kBldSentenceStrength, BoundarySource::TokenPunctuation);
            } else {
                std::string_view trimmed = trim_unicode(tok.text);
                if (!trimmed.empty() && trimmed.back() == ',')
                    add_candidate(t, kBldCommaStrength, BoundarySource::TokenPunctuation);
            }
            // Taking the later of start and end means that a token whose end lies before its start
            // counts as an instant. With start 2.0, end 1.5 and the next start at 2.1, the gap is
            // 0.1 s, not 0.6 s.
            double gap = t - std::max(tok.start, tok.end);
            if (gap >= cfg_.min_pause_secs)
                add_candidate(t, gap >= kBldLongPauseS ? kBldLongPauseStrength : kBldPauseStrength,
                              BoundarySource::TokenPause);
        }
        const auto& windows = in_.embedding_windows;
        // Neighbours are taken in list order and the cut is placed halfway between them. Windows
        // at 2.0 s and 3.0 s with distance 0.3 propose a cut at 2.5 s with strength 0.3 / 0.6 =
        // 0.5, provided that min_embedding_shift lets that distance through.
        for (std::size_t i = 0; i + 1 < windows.size(); ++i) {
            float distance = 1.0f - cosines_(i, i + 1);
            double m = (windows[i].time_secs + windows[i + 1].time_secs) / 2.0;
            if (distance >= cfg_.min_embedding_shift && inside(m))
                add_candidate(m, std::clamp(distance / kBldShiftFullDistance, 0.0f, 1.0f),
                              BoundarySource::EmbeddingShift);
        }
        for (const auto& r : in_.overlap_regions) {
            float strength = bld_unit(r.confidence);
            if (inside(r.start_secs)) add_candidate(r.start_secs, strength, BoundarySource::OverlapEdge);
            if (inside(r.end_secs)) add_candidate(r.end_secs, strength, BoundarySource::OverlapEdge);
        }
        // Stronger candidates come first at equal times. The stable sort keeps the order of
        // collection for full ties, so an outside hint stays ahead of a text cue.
        std::stable_sort(candidates_.begin(), candidates_.end(), [](const auto& x, const auto& y) {
            if (x.time_secs != y.time_secs) return x.time_secs < y.time_secs;
            return x.strength > y.strength;
        });
        std::vector<SpanBoundaryCandidate> merged;
        for (const auto& c : candidates_) {
            // The distance is measured from the candidate currently kept, which moves when a
            // stronger one replaces it. With a window of 0.1 s, times 1.00, 1.08 and 1.16 with
            // strengths 0.3, 0.45 and 0.35 collapse into the one at 1.08.
            if (!merged.empty() && std::abs(merged.back().time_secs - c.time_secs) <= cfg_.merge_window_secs) {
                if (c.strength > merged.back().strength) merged.back() = c;
                continue;
            }
            merged.push_back(c);
        }
        candidates_ = std::move(merged);
    }

    // Measures the tokens [a, b): which windows fall into their time range, how alike those
    // windows are, and how much of the range is cross-talk. With fewer than two windows there is
    // no pair to compare, so the similarity fields keep their defaults.
    SpanStats span_stats(std::size_t a, std::size_t b) {
        SpanStats out;
        const double t0 = range_start(a), t1 = range_end(b);
        const auto& windows = in_.embedding_windows;
        // The time range is half-open, so a window exactly at a cut counts for the right side
        // only. One that falls into a pause between two ranges counts for neither.
        picked_.clear();
        for (std::size_t i = 0; i < windows.size(); ++i)
            if (t0 <= windows[i].time_secs && windows[i].time_secs < t1) picked_.push_back(i);
        out.embedding_windows = picked_.size();
        if (picked_.size() >= 2) {
            sims_.clear();
            float max_distance = 0.0f;
            for (std::size_t i = 0; i < picked_.size(); ++i)
                for (std::size_t j = i + 1; j < picked_.size(); ++j) {
                    float sim = cosines_(picked_[i], picked_[j]);
                    sims_.push_back(sim);
                    max_distance = std::max(max_distance, 1.0f - sim);
                }
            // The tenth percentile by truncated index: up to 10 pairs give the lowest similarity,
            // while 45 pairs (10 windows) give index 4, the fifth lowest. nth_element reorders
            // sims_, which is harmless because the next call that uses it refills it.
            auto p10 = sims_.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(sims_.size() - 1) * 0.1);
            std::nth_element(sims_.begin(), p10, sims_.end());
            out.self_sim_p10 = *p10;
            out.max_pairwise_distance = max_distance;
        }
        const double length = t1 - t0;
        if (length > kBldMinDurationS) {
            double covered = 0.0;
            // Each region counts by its length inside the range times its confidence: 1 s at 0.5
            // in a range of 4 s adds 0.125. Regions that cover the same time are added up
            // separately, hence the clamp to 1.
            for (const auto& r : in_.overlap_regions) {
                double clipped = std::min(r.end_secs, t1) - std::max(r.start_secs, t0);
                if (clipped > 0.0) covered += clipped * bld_unit(r.confidence);
            }
            out.overlap_fraction = static_cast<float>(std::clamp(covered / length, 0.0, 1.0));
        }
        return out;
    }

    // From 0 for one voice to 1 for a full mix, taking the worse of the two measures: similarity
    // 0.7 and overlap 0.1 give 0.3. An unknown similarity adds nothing, so a lack of windows alone
    // never makes a range look mixed.
    static float impurity(const SpanStats& s) {
        float mix = s.self_sim_p10 ? std::clamp(1.0f - *s.self_sim_p10, 0.0f, 1.0f) : 0.0f;
        return std::max(mix, s.overlap_fraction);
    }

    // Without token signals no vote can be cast, so none is asked for and the score alone decides.
    // Otherwise the demand depends on the source, and only text and pause cues use the caller's
    // default.
    std::size_t required_votes(BoundarySource source, std::size_t default_votes) const {
        if (in_.token_signals.empty()) return 0;
        switch (source) {
            case BoundarySource::External:
            case BoundarySource::TurnCue:
            case BoundarySource::PyannoteSpeakerChange: return 0;
            case BoundarySource::EmbeddingShift:
            case BoundarySource::OverlapEdge: return 1;
            case BoundarySource::TokenPunctuation:
            case BoundarySource::TokenPause: return default_votes;
        }
        return default_votes;
    }

    // A strong candidate is accepted whatever its score and votes. Text cues, pauses and embedding
    // shifts never qualify here, however high their strength.
    bool is_strong(const SpanBoundaryCandidate& c) const {
        bool given = c.source == BoundarySource::External || c.source == BoundarySource::TurnCue ||
                     c.source == BoundarySource::PyannoteSpeakerChange || c.source == BoundarySource::OverlapEdge;
        return given && c.strength >= cfg_.strong_strength;
    }

    // Splits the tokens [a, b) at the best accepted candidate and then splits both halves. `left`
    // and `right` name the sources of the cuts that made the range's edges; they are empty at the
    // ends of the row. The left half goes first, so spans come out in token order.
    void split_range(std::size_t a, std::size_t b, std::size_t depth, std::optional<BoundarySource> left,
                     std::optional<BoundarySource> right) {
        if (a >= b) return;
        const SpanStats whole = span_stats(a, b);
        // These checks come before any candidate is scored, so a range with too much overlap stays
        // whole even if it contains a strong candidate.
        if (whole.overlap_fraction >= cfg_.max_split_overlap || depth >= cfg_.max_depth || candidates_.empty())
            return materialize_span(a, b, left, right, whole);
        const double start = range_start(a), end = range_end(b);
        const double duration = std::max(end - start, kBldMinDurationS);
        const float whole_impurity = impurity(whole);
        // With one window or none the voices cannot be compared, so text and pause cues then need
        // two votes instead of one.
        const std::size_t default_votes = whole.embedding_windows <= 1 ? 2 : 1;
        const std::size_t count = b - a;
        const std::size_t min_side = cfg_.min_tokens_per_side;

        std::optional<SpanBoundaryCandidate> best;
        float best_score = 0.0f;
        for (const auto& c : candidates_) {
            std::size_t i = 0;
            // Counts the tokens that start before the cut. The count serves as a split position
            // because the tokens are in order of start: starts 0.0, 0.4 and 0.9 with a cut at 0.7
            // give 2.
            for (std::size_t k = a; k < b; ++k) i += tokens_[k].start < c.time_secs;
            // Empty sides are ruled out separately from min_side, so they stay ruled out when that
            // setting is 0.
            if (i == count || i == 0 || i < min_side || count - i < min_side) continue;
            // Votes are taken within the current range, so a candidate turned down in a wide range
            // can still pass in a narrower one further down.
            auto [votes, strength] = signals::score_boundary(in_.token_signals, start, c.time_secs, end);
            std::size_t required = required_votes(c.source, default_votes);
            // The acceptance test below would turn this candidate down as well; leaving here
            // spares the two span_stats calls.
            if (c.source == BoundarySource::EmbeddingShift && !in_.token_signals.empty() && votes < required) continue;
            const SpanStats lhs = span_stats(a, a + i);
            const SpanStats rhs = span_stats(a + i, b);
            double left_len = std::max(range_end(a + i) - start, 0.0);
            double right_len = std::max(end - tokens_[a + i].start, 0.0);
            auto child_impurity =
                static_cast<float>((impurity(lhs) * left_len + impurity(rhs) * right_len) / duration);
            // For example, a 10 s range of impurity 0.5 splits into 4 s at 0.1 and 6 s at 0.2, so
            // the children average 0.16 and the gain is 0.34. With one vote, signal strength 1.5
            // and candidate strength 0.35 the score is 0.04 + 0.03 + 0.34 + 0.035 = 0.445. A cut
            // that makes things worse gains 0, not less.
            float score = kBldVoteWeight * static_cast<float>(votes) +
                          kBldStrengthWeight * std::min(strength, kBldStrengthCap) +
                          std::max(whole_impurity - child_impurity, 0.0f) + kBldCandidateWeight * c.strength;
            bool accepted = is_strong(c) || (score >= cfg_.accept_score && votes >= required);
            // Only a higher score replaces the best, so the earlier cut wins a tie.
            if (accepted && (!best || score > best_score)) best = c, best_score = score;
        }
        if (!best) return materialize_span(a, b, left, right, whole);
        std::size_t k = a;
        while (k < b && !(tokens_[k].start >= best->time_secs)) ++k;
        // Both halves must hold a token: range_end needs one, and the recursion needs ranges that
        // shrink.
        if (k == b || k == a) return materialize_span(a, b, left, right, whole);
        split_range(a, k, depth + 1, left, best->source);
        split_range(k, b, depth + 1, best->source, right);
    }

    // Writes one finished range as a span. The order of the purity tests matters: a short span is
    // TooShort whatever its overlap, and overlap is tested before voice similarity.
    void materialize_span(std::size_t a, std::size_t b, std::optional<BoundarySource> left,
                          std::optional<BoundarySource> right, const SpanStats& stats) {
        SpeakerSpan s;
        s.start_secs = range_start(a);
        s.end_secs = range_end(b);
        const double duration = std::max(s.end_secs - s.start_secs, 0.0);
        if (duration < cfg_.min_span_secs) {
            s.purity = SpanPurity::TooShort;
        } else if (stats.overlap_fraction >= cfg_.overlap_purity) {
            s.purity = SpanPurity::Overlap;
        } else if (stats.self_sim_p10) {
            s.purity = *stats.self_sim_p10 < cfg_.clean_similarity ? SpanPurity::Mixed : SpanPurity::Clean;
        } else {
            // No similarity means fewer than two windows. A single window has nothing to
            // contradict it and counts as clean; none at all gives NoSignal.
            s.purity = stats.embedding_windows == 1 ? SpanPurity::Clean : SpanPurity::NoSignal;
        }
        s.signature_status = SignatureStatus::None;
        // Only a clean span gets a signature status other than None; its length then decides
        // between full and provisional.
        if (s.purity == SpanPurity::Clean)
            s.signature_status = duration >= cfg_.full_signature_secs ? SignatureStatus::Full : SignatureStatus::Provisional;
        s.text = span_boundary_tokens::reconstruct_text(tokens_.subspan(a, b - a));
        s.self_sim_p10 = stats.self_sim_p10;
        s.max_pairwise_distance = stats.max_pairwise_distance;
        s.embedding_windows = stats.embedding_windows;
        s.overlap_fraction = stats.overlap_fraction;
        s.token_start = a;
        s.token_end = b;
        s.boundary_left = left;
        s.boundary_right = right;
        spans_.push_back(std::move(s));
    }

    const SpeakerSpanBuilder& cfg_;
    Tokens tokens_;
    const SpanBuildInputs& in_;
    BldCosines cosines_;
    std::vector<SpanBoundaryCandidate> candidates_;
    std::vector<SpeakerSpan> spans_;
    // Scratch of span_stats, kept across calls to spare the allocations.
    std::vector<std::size_t> picked_;
    std::vector<float> sims_;
};

// ---- signals ----

using BldField = std::optional<float> SpanTokenSignals::*;

// Member pointers let one routine read any field. A family speaks through its strongest field
// alone, so the seven fields of family 2 cast no more votes than the single field of family 1.
constexpr std::array<BldField, 3> kBldFamily0 = {&SpanTokenSignals::f0_mean, &SpanTokenSignals::voiced_fraction,
                                                 &SpanTokenSignals::spectral_centroid};
constexpr std::array<BldField, 1> kBldFamily1 = {&SpanTokenSignals::rms_mean};
constexpr std::array<BldField, 7> kBldFamily2 = {&SpanTokenSignals::cpp_db,     &SpanTokenSignals::h1_h2_db,
                                                 &SpanTokenSignals::h1_a3_db,   &SpanTokenSignals::naq,
                                                 &SpanTokenSignals::hnr_db,     &SpanTokenSignals::jitter_pct,
                                                 &SpanTokenSignals::shimmer_pct};
constexpr std::array<BldField, 3> kBldFamily3 = {&SpanTokenSignals::formant_f1, &SpanTokenSignals::formant_f2,
                                                 &SpanTokenSignals::formant_f3};

std::span<const BldField> bld_family_fields(std::size_t family) {
    switch (family) {
        case 0: return kBldFamily0;
        case 1: return kBldFamily1;
        case 2: return kBldFamily2;
        case 3: return kBldFamily3;
        default: return {};
    }
}

// How far a field's mean moves across t, in standard deviations of its values on both sides
// together. Values 100 and 110 before t, 200 and 210 after it, differ by 100 with a deviation of
// about 50.2, giving about 1.99. Each side needs at least two finite values; otherwise the shift
// is 0.
double bld_field_shift(std::span<const SpanTokenSignals> signals, BldField field, double s, double t, double e) {
    auto value_of = [&](const SpanTokenSignals& sig) -> std::optional<double> {
        // A token counts if it touches the span at all; NaN times fail this test too.
        if (!(sig.t_end > s && sig.t_start < e)) return std::nullopt;
        const auto& v = sig.*field;
        if (!v || !std::isfinite(*v)) return std::nullopt;
        return *v;
    };
    double sum_l = 0.0, sum_r = 0.0;
    std::size_t n_l = 0, n_r = 0;
    for (const auto& sig : signals) {
        auto x = value_of(sig);
        if (!x) continue;
        // The start alone picks the side, so a token that runs across t counts on the left.
        if (sig.t_start < t) {
            sum_l += *x, ++n_l;
        } else {
            sum_r += *x, ++n_r;
        }
    }
    const std::size_t n = n_l + n_r;
    if (n < 4 || n_l < 2 || n_r < 2) return 0.0;
    // Two passes: pitch and centroid values are large next to their spread.
    const double mean = (sum_l + sum_r) / static_cast<double>(n);
    double squares = 0.0;
    for (const auto& sig : signals)
        if (auto x = value_of(sig)) squares += (*x - mean) * (*x - mean);
    double sigma = std::max(std::sqrt(squares / static_cast<double>(n)), kBldMinSigma);
    double diff = std::abs(sum_l / static_cast<double>(n_l) - sum_r / static_cast<double>(n_r));
    return std::min(diff / sigma, kBldMaxShift);
}

}  // namespace

// The names are string literals, so the views stay valid for the whole run of the program.
// describe_split_points writes them into its text, so renaming one changes that form. A value
// outside the enumeration reads as "External".
std::string_view boundary_source_name(BoundarySource source) {
    switch (source) {
        case BoundarySource::External: return "External";
        case BoundarySource::TurnCue: return "TurnCue";
        case BoundarySource::PyannoteSpeakerChange: return "PyannoteSpeakerChange";
        case BoundarySource::TokenPunctuation: return "TokenPunctuation";
        case BoundarySource::TokenPause: return "TokenPause";
        case BoundarySource::EmbeddingShift: return "EmbeddingShift";
        case BoundarySource::OverlapEdge: return "OverlapEdge";
    }
    return "External";
}

// A value outside the enumeration reads as "NoSignal", in line with how count_span_purity counts
// it.
std::string_view span_purity_name(SpanPurity purity) {
    switch (purity) {
        case SpanPurity::Clean: return "Clean";
        case SpanPurity::Mixed: return "Mixed";
        case SpanPurity::Overlap: return "Overlap";
        case SpanPurity::TooShort: return "TooShort";
        case SpanPurity::NoSignal: return "NoSignal";
    }
    return "NoSignal";
}

std::string_view signature_status_name(SignatureStatus status) {
    switch (status) {
        case SignatureStatus::Full: return "Full";
        case SignatureStatus::Provisional: return "Provisional";
        case SignatureStatus::None: return "None";
    }
    return "None";
}

// The empty list is turned away here because the run reads the first token unchecked. Each call
// has its own run object, so the builder itself holds only settings.
std::vector<SpeakerSpan> SpeakerSpanBuilder::build(std::span<const TokenTiming> tokens,
                                                   const SpanBuildInputs& inputs) const {
    if (tokens.empty()) return {};
    return BldRun(*this, tokens, inputs).run();
}

// b is exclusive and must lie in 1..size. A last token without positive length borrows the start
// of the token after the range: one at 1.2 to 1.2 followed by a token at 1.5 ends at 1.5. At the
// end of the list its own start is used.
double token_range_end_secs(std::span<const TokenTiming> tokens, std::size_t b) {
    const auto& last = tokens[b - 1];
    if (last.end > last.start) return last.end;
    return b < tokens.size() ? tokens[b].start : last.start;
}

// Thins from the front, measuring from the last one kept: with a gap of 0.5 s, times 1.0, 1.4 and
// 1.6 leave 1.0 and 1.6. Strength matters only between equal times; a later, stronger candidate
// within the gap is dropped, unlike in the merge of collect_candidates.
void sort_and_thin_candidates(std::vector<SpanBoundaryCandidate>& candidates, double min_gap_secs) {
    // NaN times sort last and NaN strengths lowest, so the order stays well defined.
    auto strength = [](float s) { return std::isnan(s) ? -1.0f : s; };
    std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& x, const auto& y) {
        bool xn = std::isnan(x.time_secs), yn = std::isnan(y.time_secs);
        if (xn != yn) return yn;
        if (!xn && x.time_secs != y.time_secs) return x.time_secs < y.time_secs;
        return strength(x.strength) > strength(y.strength);
    });
    std::vector<SpanBoundaryCandidate> kept;
    kept.reserve(candidates.size());
    // The negated comparison is true for NaN, so candidates without a valid time are all kept, at
    // the end.
    for (const auto& c : candidates)
        if (kept.empty() || !(c.time_secs - kept.back().time_secs < min_gap_secs)) kept.push_back(c);
    candidates = std::move(kept);
}

namespace signals {

// The largest shift among the family's fields; a family number without fields gives 0.
float family_shift(std::span<const SpanTokenSignals> signals, std::size_t family, double span_start, double t,
                   double span_end) {
    double best = 0.0;
    for (BldField field : bld_family_fields(family))
        best = std::max(best, bld_field_shift(signals, field, span_start, t, span_end));
    return static_cast<float>(best);
}

// Counts tokens, not seconds, and a token that merely touches the range counts, so one that runs
// across a cut is counted on both sides. The map is ordered by label and only a higher count
// replaces the best, so the lowest label wins a tie: 2, 2, 0, 0 gives 0.
std::optional<std::int32_t> dominant_pyannote(std::span<const SpanTokenSignals> signals, double from, double to) {
    std::map<std::int32_t, std::size_t> counts;
    for (const auto& s : signals)
        if (s.pyannote_dom_speaker && s.t_end > from && s.t_start < to) ++counts[*s.pyannote_dom_speaker];
    std::optional<std::int32_t> best;
    std::size_t best_count = 0;
    for (const auto& [label, count] : counts)
        if (count > best_count) best = label, best_count = count;
    return best;
}

// Builds one term per family and one from pyannote. Terms of 1 or more are votes, and the largest
// term is the strength, which the caller caps. Family terms 1.4, 0.6, 2.0 and 0 with a speaker
// change (1.5) give 3 votes and strength 2.0.
std::pair<std::size_t, float> score_boundary(std::span<const SpanTokenSignals> signals, double span_start, double t,
                                             double span_end) {
    // The negated test also turns away NaN times.
    if (signals.empty() || !(span_start < t && t < span_end)) return {0, 0.0f};
    std::array<float, kSignalFamilies + 1> terms{};
    for (std::size_t f = 0; f < kSignalFamilies; ++f) terms[f] = family_shift(signals, f, span_start, t, span_end);
    auto left = dominant_pyannote(signals, span_start, t);
    auto right = dominant_pyannote(signals, t, span_end);
    float pyannote = 0.0f;
    // A speaker change and nearby cross-talk share this one term, so together they never give more
    // than one vote. Overlap is looked at only when both sides have the same label or one has
    // none.
    if (left && right && *left != *right) {
        pyannote = kBldPyannoteChangeTerm;
    } else {
        float ratio = 0.0f;
        for (const auto& s : signals) {
            bool near = std::abs(s.t_start - t) <= kBldOverlapNearS || std::abs(s.t_end - t) <= kBldOverlapNearS;
            if (near && s.pyannote_overlap_local_ratio && *s.pyannote_overlap_local_ratio > ratio)
                ratio = *s.pyannote_overlap_local_ratio;
        }
        pyannote = ratio >= kBldOverlapRatio ? 1.0f : 0.0f;
    }
    terms[kSignalFamilies] = pyannote;
    std::size_t votes = 0;
    float strength = 0.0f;
    for (float term : terms) {
        votes += term >= 1.0f;
        strength = std::max(strength, term);
    }
    return {votes, strength};
}

}  // namespace signals

}  // namespace qv::diarization
