/*
 * Builds one unit vector per numbered speaker label, then scores each candidate time by how
 * differently the rows before and after it match those vectors. Scoring takes two passes: the
 * first collects all shifts, because the threshold comes from their own distribution, and the
 * second compares each shift with it. Scores and candidates are paired by position, so both passes
 * must keep the input order. Missing embeddings travel as empty optionals and end as skipped
 * decisions.
 */
#include "speaker/prototype_feedback.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/log.h"
#include "core/vector_math.h"
#include "speaker/boundary_lists.h"

namespace qv::speaker {
namespace {

// Recover only shifts a full spread above the session's mean, clearly larger than a typical candidate's;
// lower recovers more of what adaptive promotion already turned down.
constexpr float kShiftK = 1.0f;

// Similarity to every prototype, in key order, and the best one (the first on ties).
struct Side {
    std::vector<std::pair<std::uint32_t, float>> sims;
    std::uint32_t best_key = 0;
    float best = 0.0f;
};

std::optional<Side> side_of(const std::vector<float>* embedding, const Prototypes& prototypes) {
    if (!embedding) return std::nullopt;
    Side side;
    for (const auto& [key, proto] : prototypes) {
        const float s = cosine_similarity(*embedding, proto).value_or(0.0f);
        // The empty test lets the first prototype win even with a negative similarity: -0.2 then
        // -0.5 gives best -0.2, not the initial 0. The strict comparison keeps the lowest key on
        // ties.
        if (side.sims.empty() || s > side.best) side.best_key = key, side.best = s;
        side.sims.emplace_back(key, s);
    }
    return side;
}

// Both sides are scored against the same prototypes, so a best key taken from one side is found in
// the other.
float sim_to(const Side& side, std::uint32_t key) {
    for (const auto& [k, s] : side.sims)
        if (k == key) return s;
    return 0.0f;
}

template <class T>
std::string debug_opt(const std::optional<T>& v) {
    return v ? fmt::format("Some({})", *v) : "None";
}

std::string debug_opt_f32(const std::optional<float>& v) {
    return v ? fmt::format("Some(\"{:.3f}\")", *v) : "None";
}

}  // namespace

// "Speaker 3" and "Speaker +3" both give 2, so their rows share a prototype. A label with other
// text after the prefix, or without the prefix, gives none.
std::optional<std::uint32_t> prototype_key(std::string_view label) {
    if (!label.starts_with("Speaker ")) return std::nullopt;
    label.remove_prefix(8);
    if (label.starts_with('+')) label.remove_prefix(1);
    if (label.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : label) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + std::uint64_t(c - '0');
        // Checked after each digit so that n stays within 32 bits before the next multiplication,
        // which therefore cannot overflow 64 bits however long the label is.
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    // Zero would wrap around in the subtraction below.
    if (n < 1) return std::nullopt;
    return static_cast<std::uint32_t>(n - 1);
}

Prototypes build_prototypes(std::span<const diarization::SegmentRow> segments,
                            const diarization::RowEmbeddings& row_embeddings,
                            const diarization::WorkingLabels& labels) {
    std::map<std::uint32_t, std::pair<std::vector<double>, std::size_t>> sums;
    std::size_t dim = 0;
    const std::size_t n = std::min({segments.size(), labels.size(), row_embeddings.size()});
    for (std::size_t i = 0; i < n; ++i) {
        if (!labels[i] || !row_embeddings[i] || row_embeddings[i]->empty()) continue;
        const auto key = prototype_key(*labels[i]);
        if (!key) continue;
        const std::vector<float>& e = *row_embeddings[i];
        // The first usable row fixes the length; rows of another length are left out, as they
        // cannot be summed with it.
        if (dim == 0) dim = e.size();
        if (e.size() != dim) continue;
        const double norm = l2_norm(e);
        auto& [sum, count] = sums[*key];
        if (sum.empty()) sum.assign(dim, 0.0);
        // Scaling to unit length gives each row the same weight: (3, 4) adds (0.6, 0.8). A
        // near-zero vector is added unscaled to avoid dividing by almost nothing.
        for (std::size_t d = 0; d < dim; ++d) sum[d] += norm > 1e-9 ? e[d] / norm : e[d];
        ++count;
    }
    Prototypes out;
    for (const auto& [key, acc] : sums) {
        std::vector<float> proto(acc.first.size());
        for (std::size_t d = 0; d < proto.size(); ++d) proto[d] = static_cast<float>(acc.first[d] / double(acc.second));
        const double norm = l2_norm(proto);
        // Averaging shortens vectors that disagree: (1, 0) and (0, 1) give (0.5, 0.5), rescaled to
        // about (0.71, 0.71). If the rows cancel out, the tiny mean stays as it is.
        if (norm > 1e-9)
            for (float& x : proto) x = static_cast<float>(x / norm);
        out.emplace(key, std::move(proto));
    }
    return out;
}

CandidateScore score_candidate(const std::vector<float>* pre, const std::vector<float>* post,
                               const Prototypes& prototypes) {
    CandidateScore score;
    if (prototypes.empty()) return score;
    const auto a = side_of(pre, prototypes);
    const auto b = side_of(post, prototypes);
    if (a) score.arg_pre = a->best_key, score.max_pre = a->best;
    if (b) score.arg_post = b->best_key, score.max_post = b->best;
    // Adds how much each side prefers its own best prototype over the other side's. With
    // similarities 0.8 and 0.5 before, 0.4 and 0.9 after, the shift is 0.3 + 0.5 = 0.8. When both
    // sides have the same best, it is 0.
    if (a && b) score.shift = (a->best - sim_to(*a, b->best_key)) + (b->best - sim_to(*b, a->best_key));
    return score;
}

PrototypeFeedbackResult reevaluate_uncertain(std::span<const UncertainCandidate> candidates,
                                             std::span<const diarization::SegmentRow> segments,
                                             const diarization::RowEmbeddings& row_embeddings,
                                             const diarization::WorkingLabels& labels) {
    PrototypeFeedbackResult out;
    const Prototypes prototypes = build_prototypes(segments, row_embeddings, labels);
    const auto labelled = std::count_if(labels.begin(), labels.end(), [](const auto& l) { return l.has_value(); });
    log("[prototype-fb] computed {} cluster prototypes from {} labeled segments", prototypes.size(), labelled);
    out.n_prototypes = prototypes.size();
    out.n_candidates = candidates.size();

    // Nothing can be compared here, yet each candidate still gets a decision without scores and
    // counts as rejected, not skipped.
    if (candidates.empty() || prototypes.empty()) {
        for (const auto& c : candidates) out.decisions.push_back({.source = c.source, .t = c.t});
        out.n_rejected = out.n_candidates;
        return out;
    }

    std::vector<CandidateScore> scores;
    std::vector<float> shifts;
    for (const auto& c : candidates) {
        const auto around = boundary_neighbours(segments, c.t);
        scores.push_back(score_candidate(row_embedding(row_embeddings, around.before),
                                         row_embedding(row_embeddings, around.after), prototypes));
        if (scores.back().shift) shifts.push_back(*scores.back().shift);
    }
    // With fewer than two shifts there is no spread to judge by, so the threshold stays infinite
    // and nothing is recovered.
    out.shift_threshold = std::numeric_limits<float>::infinity();
    if (shifts.size() >= 2) {
        out.shift_median = median_f32(shifts);
        std::vector<float> deviations;
        for (float s : shifts) deviations.push_back(std::fabs(s - out.shift_median));
        out.shift_mad = median_f32(deviations);
        const ZScores spread = z_normalize(shifts);
        // Mean 0.2 and deviation 0.15 give 0.35. The median figures above are only reported and do
        // not affect the decision.
        out.shift_threshold = spread.mean + kShiftK * spread.std;
    }
    log("[prototype-fb] session shift-score: median={:.4f} mad={:.4f} threshold={:.4f} (k={:.1f})", out.shift_median,
        out.shift_mad, out.shift_threshold, kShiftK);

    std::vector<double> recovered;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const CandidateScore& s = scores[i];
        std::string_view word = "skipped";
        bool recover = false;
        if (s.arg_pre && s.arg_post && s.shift) {
            const bool above = *s.shift > out.shift_threshold;
            // Recovery needs two different best prototypes and a shift strictly above the
            // threshold; the other three words all count as rejected.
            if (*s.arg_pre == *s.arg_post) word = above ? "same-cluster" : "rejected";
            else word = above ? "RECOVER" : "below-threshold";
            recover = word == "RECOVER";
            recover ? ++out.n_recovered : ++out.n_rejected;
        } else {
            ++out.n_skipped;
        }
        if (recover) recovered.push_back(candidates[i].t);
        log("[prototype-fb]   t={:.2f}s ({}) arg_pre={} arg_post={} max_pre={} max_post={} shift={} → {}",
            candidates[i].t, candidates[i].source, debug_opt(s.arg_pre), debug_opt(s.arg_post),
            debug_opt_f32(s.max_pre), debug_opt_f32(s.max_post), debug_opt_f32(s.shift), word);
        out.decisions.push_back({.arg_pre = s.arg_pre,
                                 .arg_post = s.arg_post,
                                 .max_pre_sim = s.max_pre,
                                 .max_post_sim = s.max_post,
                                 .shift_score = s.shift,
                                 .source = candidates[i].source,
                                 .t = candidates[i].t,
                                 .recovered = recover});
    }
    // Close times are merged here, so this list can be shorter than the recovered count.
    out.recovered_times = sort_dedup_times(std::move(recovered));
    log("[prototype-fb] {} candidates → {} recovered ({} rejected, {} skipped) | prototypes={}", out.n_candidates,
        out.n_recovered, out.n_rejected, out.n_skipped, out.n_prototypes);
    return out;
}

}  // namespace qv::speaker
