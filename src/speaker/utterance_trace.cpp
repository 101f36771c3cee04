/*
 * Turns one reported utterance into comparison values, a CSV line and console text. observe
 * measures the record against the trail's state and only then adds the record to that state, so
 * utterances have to be passed in time order and once apiece. The UttDerived it returns goes,
 * together with the same record, to serialize_utt_row and utterance_console_lines, which keep no
 * state of their own. The column names, the order of the row calls and the eight-wide column
 * families have to change together, since nothing here checks one against the other.
 */
#include "speaker/utterance_trace.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <span>

#include <fmt/format.h>

#include "core/text.h"
#include "core/vector_math.h"
#include "speaker/attribution_trace.h"

namespace qv::speaker::attrib_trace {
namespace {

// Must match UttDerived::prev_written_idx's default, its mark for a first utterance with nothing before it.
constexpr std::int32_t kTrailNoPrevious = -999;
// How far back the stability count looks.
constexpr double kTrailWindowSeconds = 5.0;
// The console line shows at most this many characters of the text.
constexpr std::size_t kTrailConsoleChars = 60;
// The numbered column families: eight embedding elements each, cosines to clusters 1..8.
constexpr std::size_t kTrailEmbeddingCells = 8;
// Bounds the loop that writes the cos_to_c1 to cos_to_c8 cells, so it has to equal the number of
// those names in the header.
constexpr std::int32_t kTrailCosineClusters = 8;

// 0 when either vector is empty, their lengths differ or either has no length.
float trail_cosine(std::span<const float> a, std::span<const float> b) {
    // A missing embedding thus reads as 0, while a first utterance, which is not compared at all,
    // keeps the default of 1.
    return static_cast<float>(cosine_similarity(a, b).value_or(0.0));
}

// T: token identity's dominant speaker, W: the identity aggregator's cluster, X: the index written.
std::string_view trail_agreement(std::int32_t t, std::int32_t w, std::int32_t x) {
    // Plain equality decides, so the order of the tests matters: once t and w differ, at most one
    // of them can equal x. For example 2, 2, 3 gives "token_wave11_agree_write_diff" and 2, 3, 2
    // gives "token_write_agree_wave11_diff".
    if (t == w) return t == x ? "all_agree" : "token_wave11_agree_write_diff";
    if (t == x) return "token_write_agree_wave11_diff";
    if (w == x) return "wave11_write_agree_token_diff";
    return "all_disagree";
}

// How far the nearest cosine stands above the cluster cosines, in their population deviations.
float trail_z_score(const UtteranceRecord& r) {
    // Cosines 0.8 and 0.4 have mean 0.6 and deviation 0.2, so a nearest cosine of 0.8 scores 1.
    float mean = 0.0f, sd = 0.0f;
    if (!r.cluster_cosines.empty()) {
        const auto n = static_cast<float>(r.cluster_cosines.size());
        for (const auto& [_, c] : r.cluster_cosines) mean += c;
        mean /= n;
        float var = 0.0f;
        for (const auto& [_, c] : r.cluster_cosines) var += (c - mean) * (c - mean);
        sd = std::sqrt(var / n);
    }
    // The floor keeps the divisor above zero when there is a single cosine or when they are equal.
    return (r.nearest_cos - mean) / std::max(sd, 1e-6f);
}

// One data line, cell by cell.
class UttRow {
public:
    // Gives the line away by move, so it can only be called on an expiring row, as
    // std::move(row).take().
    std::string take() && { return std::move(out_); }
    void text(std::string_view s) {
        sep();
        out_ += csv_esc(s);
    }
    template <class Int>
    void integer(Int v) {
        sep();
        fmt::format_to(std::back_inserter(out_), "{}", v);
    }
    void fixed(double v, int decimals) {
        sep();
        fmt::format_to(std::back_inserter(out_), "{:.{}f}", v, decimals);
    }
    void flag(bool b) {
        sep();
        out_ += b ? "true" : "false";
    }
    // Elements 0..7, 0 past the end.
    void elements(const std::vector<float>& v) {
        // Writes eight cells whatever the vector's length, so the columns after them stay under
        // their names.
        for (std::size_t i = 0; i < kTrailEmbeddingCells; ++i) fixed(i < v.size() ? v[i] : 0.0f, 4);
    }
    // Leaves the cell blank but still counts it, which keeps a missing value distinct from a
    // written zero.
    void empty() { sep(); }

private:
    // A flag rather than a test for empty output marks the first cell: if that cell added no
    // characters, the second would otherwise lose its comma.
    void sep() {
        if (!first_) out_ += ',';
        first_ = false;
    }
    std::string out_;
    bool first_ = true;
};

}  // namespace

UttDerived UtteranceTrail::observe(const UtteranceRecord& r) {
    UttDerived d;
    if (prev_) {
        // Negative when this utterance starts before the previous one ended.
        d.t_gap_to_prev = r.t_start - prev_->t_end;
        d.wespeaker_cos_to_prev = trail_cosine(r.wespeaker_embedding, prev_->wespeaker_embedding);
        d.plda_cos_to_prev = trail_cosine(r.plda_embedding, prev_->plda_embedding);
        d.vbx_post_change = r.vbx_best_post - prev_->vbx_best_post;
        d.rms_delta = r.rms_mean - prev_->rms_mean;
        d.prev_written_idx = prev_->written_idx;
    }
    const bool index_changed = d.prev_written_idx != kTrailNoPrevious && d.prev_written_idx != r.written_idx;
    // One point for each sign that holds. With nearest_cos 0.42, a posterior falling from 0.9 to
    // 0.5, no overlap and an unchanged index the score is 2; a fall counts like a rise, and a
    // cosine of exactly 0.5 earns nothing.
    const bool boundary_points[] = {r.nearest_cos < 0.5f, std::abs(d.vbx_post_change) > 0.3f, r.pyannote_overlap,
                                    index_changed};
    d.boundary_evidence_score = static_cast<std::uint32_t>(std::ranges::count(boundary_points, true));
    d.identity_margin = r.nearest_cos - r.second_cos;
    d.bayes_factor_log = d.identity_margin;
    // True only for an utterance that ends within the first 15 s while fewer than three centroids
    // exist.
    d.orphan_risk = r.t_end < 15.0 && r.centroid_count < 3;
    d.attribution_agreement = trail_agreement(r.token_diar_dominant, r.wave11_cluster_id, r.written_idx);

    // The previous speaker still scoring well beats switching to the nearest cluster.
    d.oracle_hypothetical = -1;
    // Say the previous index 2 scores 0.47 and cluster 1 is nearest at 0.62 with the second at
    // 0.47: the answer is 2. Had index 2 scored 0.40, the margin of 0.15 would have picked cluster
    // 1. When neither branch holds, -1 stays.
    if (auto it = r.cluster_cosines.find(d.prev_written_idx);
        d.prev_written_idx >= 1 && it != r.cluster_cosines.end() && it->second >= 0.45f) {
        d.oracle_hypothetical = d.prev_written_idx;
    } else if (r.nearest_cos >= 0.5f && d.identity_margin > 0.1f) {
        d.oracle_hypothetical = r.nearest_cluster;
    }
    d.oracle_agrees = d.oracle_hypothetical == r.written_idx;
    d.embedding_z_score = trail_z_score(r);

    // The new entry goes in before the trimming, so the loop stops at it at the latest and front()
    // never meets an empty window. With starts at 10.0 and 12.0 and a new one at 15.5, the first
    // is dropped and the second stays.
    window_.emplace_back(r.t_start, r.written_idx);
    while (r.t_start - window_.front().first > kTrailWindowSeconds) window_.pop_front();
    // Counts different indices, this utterance's included, so 1 is the steadiest value and a
    // larger one means more switching: 1, 2, 1 gives 2.
    std::set<std::int32_t> distinct;
    for (const auto& [_, idx] : window_) distinct.insert(idx);
    d.attribution_stability_5s = static_cast<std::uint32_t>(distinct.size());
    // The window already holds this utterance, so more than two entries means at least two earlier
    // ones started within the last five seconds.
    d.is_likely_interjection = r.duration_s < 1.0 && r.written_idx != d.prev_written_idx &&
                               d.prev_written_idx > 0 && window_.size() > 2;

    // An index of 0 or below gets no statistics, though it still counts in the window and becomes
    // the previous index.
    if (r.written_idx > 0) {
        auto [it, created] = clusters_.try_emplace(r.written_idx);
        ClusterStats& c = it->second;
        if (created) {
            c.embedding_sum.assign(r.wespeaker_embedding.size(), 0.0f);
            c.first_seen = r.t_start;
        }
        ++c.n_utterances;
        c.total_duration_s += r.t_end - r.t_start;
        c.last_seen = r.t_end;
        // An embedding of another length cannot be added and is left out, so embedding_count, not
        // n_utterances, is the divisor that belongs to the sum.
        if (c.embedding_sum.size() == r.wespeaker_embedding.size()) {
            float sq = 0.0f;
            for (std::size_t i = 0; i < r.wespeaker_embedding.size(); ++i) {
                c.embedding_sum[i] += r.wespeaker_embedding[i];
                sq += r.wespeaker_embedding[i] * r.wespeaker_embedding[i];
            }
            ++c.embedding_count;
            // Together with the vector sum and its count this gives the spread without storing
            // embeddings: the mean squared distance from the mean is sum_sq_norms / n minus the
            // squared length of embedding_sum / n.
            c.sum_sq_norms += sq;
        }
        // Utterances without a positive pitch are skipped so they don't pull the mean down, hence
        // the separate count.
        if (r.f0_mean > 0.0f) {
            c.f0_sum += r.f0_mean;
            ++c.f0_count;
        }
        c.rms_sum += r.rms_mean;
        ++c.rms_count;
    }

    // Must stay last, since the comparisons above read the old value. The embeddings are copied,
    // so the caller's record need not outlive the call.
    prev_ = PrevUttState{r.wespeaker_embedding, r.plda_embedding, r.t_end, r.written_idx, r.vbx_best_post,
                         r.rms_mean};
    return d;
}

// The pieces join into one literal, so each but the last has to end in a comma. The view points at
// static storage and stays valid.
std::string_view utterances_header() {
    return "session_id,utt_id,seq,t_start,t_end,duration_s,text,source,rms_mean,rms_std,rms_peak,f0_mean,f0_std,"
           "f0_min,f0_max,voiced_fraction,spectral_centroid,spectral_rolloff,spectral_flatness,zcr_mean,"
           "pyannote_local,pyannote_overlap,pyannote_n_speakers,pyannote_overlap_seconds,wespeaker_norm,"
           "wespeaker_dim,wespeaker_dim_0,wespeaker_dim_1,wespeaker_dim_2,wespeaker_dim_3,wespeaker_dim_4,"
           "wespeaker_dim_5,wespeaker_dim_6,wespeaker_dim_7,plda_norm,plda_dim,plda_dim_0,plda_dim_1,plda_dim_2,"
           "plda_dim_3,plda_dim_4,plda_dim_5,plda_dim_6,plda_dim_7,vbx_best_cluster,vbx_best_post,"
           "vbx_second_cluster,vbx_second_post,vbx_third_cluster,vbx_third_post,vbx_entropy,cos_to_c1,cos_to_c2,"
           "cos_to_c3,cos_to_c4,cos_to_c5,cos_to_c6,cos_to_c7,cos_to_c8,nearest_cluster,nearest_cos,"
           "second_cluster,second_cos,centroid_count,token_diar_dominant,token_diar_spawned,token_diar_pending,"
           "hysteresis_fired,wave11_cluster_id,wave11_outcome,wave11_obs_conf,wave11_overlap_s,written_idx,"
           "written_path,t_gap_to_prev,wespeaker_cos_to_prev,plda_cos_to_prev,vbx_post_change,rms_delta,"
           "prev_written_idx,boundary_evidence_score,identity_margin,orphan_risk,attribution_agreement,"
           "oracle_hypothetical,oracle_agrees,embedding_z_score,bayes_factor_log,attribution_stability_5s,"
           "is_likely_interjection";
}

// Cells are placed by call order alone: a column added, moved or removed here needs the same
// change at the same place in utterances_header.
std::string serialize_utt_row(const UtteranceRecord& r, const UttDerived& d) {
    UttRow row;
    row.text(r.session_id);
    row.integer(r.utt_id);
    row.integer(r.seq);
    for (double t : {r.t_start, r.t_end, r.duration_s}) row.fixed(t, 3);
    row.text(r.text);
    row.text(r.source);
    for (float v : {r.rms_mean, r.rms_std, r.rms_peak}) row.fixed(v, 4);
    for (float v : {r.f0_mean, r.f0_std, r.f0_min, r.f0_max}) row.fixed(v, 2);
    row.fixed(r.voiced_fraction, 3);
    row.fixed(r.spectral_centroid, 1);
    row.fixed(r.spectral_rolloff, 1);
    row.fixed(r.spectral_flatness, 4);
    row.fixed(r.zcr_mean, 1);
    row.text(r.pyannote_local);
    row.flag(r.pyannote_overlap);
    row.integer(static_cast<unsigned>(r.pyannote_n_speakers));
    row.fixed(r.pyannote_overlap_seconds, 3);
    row.fixed(r.wespeaker_norm, 4);
    row.integer(r.wespeaker_dim);
    row.elements(r.wespeaker_embedding);
    row.fixed(r.plda_norm, 4);
    row.integer(r.plda_dim);
    row.elements(r.plda_embedding);
    row.integer(r.vbx_best_cluster);
    row.fixed(r.vbx_best_post, 3);
    row.integer(r.vbx_second_cluster);
    row.fixed(r.vbx_second_post, 3);
    row.integer(r.vbx_third_cluster);
    row.fixed(r.vbx_third_post, 3);
    row.fixed(r.vbx_entropy, 3);
    // Clusters 1 and 3 at 0.61 and 0.35 give "0.610,,0.350,,,,,". Clusters above 8 have no cell
    // here but still enter the z-score.
    for (std::int32_t c = 1; c <= kTrailCosineClusters; ++c) {
        auto it = r.cluster_cosines.find(c);
        if (it == r.cluster_cosines.end() || std::isnan(it->second)) row.empty();
        else row.fixed(it->second, 3);
    }
    row.integer(r.nearest_cluster);
    row.fixed(r.nearest_cos, 3);
    row.integer(r.second_cluster);
    row.fixed(r.second_cos, 3);
    row.integer(r.centroid_count);
    row.integer(r.token_diar_dominant);
    row.integer(r.token_diar_spawned);
    row.integer(r.token_diar_pending);
    row.flag(r.hysteresis_fired);
    row.integer(r.wave11_cluster_id);
    row.text(r.wave11_outcome);
    row.fixed(r.wave11_obs_conf, 3);
    row.fixed(r.wave11_overlap_s, 3);
    row.integer(r.written_idx);
    row.text(r.written_path);
    // In a first utterance's row these cells hold the defaults, and the -999 in prev_written_idx
    // tells them from measured values.
    row.fixed(d.t_gap_to_prev, 3);
    for (float v : {d.wespeaker_cos_to_prev, d.plda_cos_to_prev, d.vbx_post_change}) row.fixed(v, 3);
    row.fixed(d.rms_delta, 4);
    row.integer(d.prev_written_idx);
    row.integer(d.boundary_evidence_score);
    row.fixed(d.identity_margin, 3);
    row.flag(d.orphan_risk);
    row.text(d.attribution_agreement);
    row.integer(d.oracle_hypothetical);
    row.flag(d.oracle_agrees);
    row.fixed(d.embedding_z_score, 3);
    row.fixed(d.bayes_factor_log, 3);
    row.integer(d.attribution_stability_5s);
    row.flag(d.is_likely_interjection);
    return std::move(row).take();
}

std::array<std::string, 4> utterance_console_lines(const UtteranceRecord& r, const UttDerived& d) {
    // Cuts by characters, not bytes, so a multi-byte character is not split.
    std::string shown(take_utf8_chars(r.text, kTrailConsoleChars));
    // A text of exactly 60 characters is shown as it is; one of 61 shows 60 and the ellipsis.
    if (utf8_length(r.text) > kTrailConsoleChars) shown += "…";
    // The {:?} format quotes the text and escapes line feeds and quotes, so an utterance can't
    // break its console line.
    return {
        fmt::format("[attrib-trace] utt={} seq={} t={:.2f}-{:.2f} idx_written={} text={:?}", r.utt_id, r.seq,
                    r.t_start, r.t_end, r.written_idx, shown),
        fmt::format("  pyannote: local={} overlap={} n={} ; wespeaker: norm={:.2f} ; vbx: best={} post={:.2f} "
                    "ent={:.2f}",
                    r.pyannote_local, r.pyannote_overlap, static_cast<unsigned>(r.pyannote_n_speakers),
                    r.wespeaker_norm, r.vbx_best_cluster, r.vbx_best_post, r.vbx_entropy),
        fmt::format("  nearest={} cos={:.2f} second={} cos={:.2f} margin={:.2f} z={:.2f}", r.nearest_cluster,
                    r.nearest_cos, r.second_cluster, r.second_cos, d.identity_margin, d.embedding_z_score),
        fmt::format("  boundary_score={} orphan_risk={} interjection={} agreement={} oracle_h={} oracle_agrees={} "
                    "stability_5s={} path={}",
                    d.boundary_evidence_score, d.orphan_risk, d.is_likely_interjection, d.attribution_agreement,
                    d.oracle_hypothetical, d.oracle_agrees, d.attribution_stability_5s, r.written_path),
    };
}

}  // namespace qv::speaker::attrib_trace
