/*
 * Runs the final re-pass and then settles its speaker boundaries in stages: a vote on the
 * clustered boundaries, promotion of further ones, a second look at those promotion turned down,
 * and an optional snap. Each stage reads what the one before it left in the FinalRepassResult, so
 * their order is fixed. Alongside the boundaries, the stages leave counts and one JSON record per
 * decision in the same result. The entry points differ only in how they receive the embedding
 * model and the server address.
 */
#include "repass/ensemble_window.h"

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/json_null.h"
#include "core/log.h"
#include "core/switches.h"
#include "db/segments.h"
#include "diarization/streaming/embedding_model.h"
#include "repass/boundary_audits.h"
#include "repass/final_boundaries.h"
#include "repass/final_label_write.h"
#include "repass/label_repairs.h"
#include "speaker/adaptive_promotion.h"
#include "speaker/boundary_lists.h"
#include "speaker/boundary_snap.h"
#include "speaker/ensemble_pipeline.h"
#include "speaker/prototype_feedback.h"

namespace qv::repass {
namespace {

// Each stored row's text by sequence number (the first stored row wins).
std::vector<speaker::SegmentTranscript> row_transcripts(db::Database& db, const std::string& session_id,
                                                        std::span<const diarization::SegmentRow> rows) {
    // The result has one entry per row, in the order of `rows`, with the row's own times. A failed
    // read or an unknown sequence number gives an empty text and not a missing entry, so the lists
    // stay parallel.
    std::vector<speaker::SegmentTranscript> out;
    out.reserve(rows.size());
    auto stored = db::get_segments(db, session_id);
    if (!stored)
        qv::log("[ensemble] DB get_segments failed ({}); using empty transcripts (LLM will fail-safe)",
                stored.error().describe());
    // The views point into the texts held by `stored`, which must stay alive and unchanged until
    // the loop below has copied them.
    std::unordered_map<std::int32_t, std::string_view> by_seq;
    if (stored)
        for (const auto& s : *stored) by_seq.try_emplace(s.sequence_number, s.text);
    for (const auto& r : rows) {
        const auto it = by_seq.find(r.sequence_number);
        out.push_back({it == by_seq.end() ? std::string() : std::string(it->second), r.start, r.end});
    }
    return out;
}

// Every record carries the same keys, whatever signals the boundary had: the confidence and z
// value of signal C go through json_or_null instead of being left out.
std::string ensemble_record(const speaker::BoundaryVote& v) {
    return nlohmann::json{{"t", v.t},
                          {"signal_a_raw", v.signal_a_raw},
                          {"signal_a_z", v.signal_a_z},
                          {"signal_a_keep", v.signal_a_keep},
                          {"signal_b_raw", v.signal_b_raw},
                          {"signal_b_z", v.signal_b_z},
                          {"signal_b_keep", v.signal_b_keep},
                          {"signal_c_conf", json_or_null(v.signal_c_conf)},
                          {"signal_c_z", json_or_null(v.signal_c_z)},
                          {"signal_c_keep", v.signal_c_keep},
                          {"votes", v.votes},
                          {"available_signals", v.available_signals},
                          {"keep", v.keep}}
        .dump();
}

// Written for kept and refused candidates alike, so the records also show why a boundary was not
// added.
std::string promotion_record(const speaker::PromotionDecision& d) {
    return nlohmann::json{{"t", d.t},
                          {"source", d.source},
                          {"gap_duration_s", d.gap_duration_s},
                          {"llm_verdict", json_or_null(d.llm_verdict)},
                          {"is_real_conf", json_or_null(d.is_real_conf)},
                          {"latency_ms", d.latency_ms},
                          {"reason", d.reason},
                          {"kept", d.kept}}
        .dump();
}

std::string prototype_record(const speaker::PrototypeDecision& d) {
    return nlohmann::json{{"t", d.t},
                          {"source", d.source},
                          {"arg_pre", json_or_null(d.arg_pre)},
                          {"arg_post", json_or_null(d.arg_post)},
                          {"max_pre_sim", json_or_null(d.max_pre_sim)},
                          {"max_post_sim", json_or_null(d.max_post_sim)},
                          {"shift_score", json_or_null(d.shift_score)},
                          {"recovered", d.recovered}}
        .dump();
}

// A record holds the time before and after the snap, so a boundary that was moved, left alone or
// dropped as a duplicate can be told apart later.
std::string snap_record(const speaker::SnapRecord& s) {
    return nlohmann::json{{"t_pre", s.t_pre},
                          {"t_post", s.t_post},
                          {"anchor_t", json_or_null(s.anchor_t)},
                          {"snapped", s.snapped},
                          {"dropped_by_dedup", s.dropped_by_dedup}}
        .dump();
}

}  // namespace

// Gathers the steps that the re-pass calls in its second half. Label repair and the clean-ups
// after the label write are the ones given the server address.
SecondHalfSteps final_repass_steps(const std::string& server_url) {
    SecondHalfSteps steps;
    set_boundary_steps(steps);
    set_label_repair_steps(steps, server_url);
    set_boundary_audit_step(steps);
    set_label_write_steps(steps, PostLabelCleanups::real(server_url));
    return steps;
}

// Needs a result already clustered: it reads the cluster boundaries, row embeddings and final
// labels from `r`. It returns nothing, so trouble in a stage cannot turn a finished re-pass into
// an error; the outcome shows only in the fields of `r`.
void verify_final_boundaries(FinalRepassResult& r, std::span<const float> samples,
                             std::span<const diarization::SegmentRow> rows, const std::string& session_id,
                             db::Database& db, const std::string& server_url) {
    const std::string chat_url = server_url + "/v1/chat/completions";
    // Read once and shared by the vote and the promotion, so both judge the same texts.
    const auto transcripts = row_transcripts(db, session_id, rows);

    const auto ensemble =
        speaker::run_ensemble(r.cluster_boundaries, rows, r.row_embeddings, db, session_id, transcripts, chat_url);
    r.ensemble_kept = ensemble.kept_boundaries;
    r.ensemble_llm_calls = ensemble.llm_calls;
    // The counter starts again from zero and adds 1 for each vote that was not kept; the records
    // take in all votes.
    r.ensemble_rejected = 0;
    for (const auto& v : ensemble.boundary_votes) {
        r.ensemble_rejected += !v.keep;
        r.ensemble_records.push_back(ensemble_record(v));
    }

    // Promotion starts from the boundaries that survived the vote, not from the clustered ones.
    // With an empty server address it is given no URL, because chat_url would then be a bare path.
    const auto promotion = speaker::promote(r.ensemble_kept, samples, rows, db, session_id, transcripts,
                                            server_url.empty() ? std::nullopt : std::optional(chat_url));
    r.promoted = promotion.promoted;
    r.promotion_llm_calls = promotion.llm_calls;
    r.promotion_union = speaker::union_with_ensemble(r.ensemble_kept, r.promoted);
    std::vector<speaker::UncertainCandidate> uncertain;
    for (const auto& d : promotion.decisions) {
        r.promotion_records.push_back(promotion_record(d));
        // What promotion turned down is not lost yet: its source and time go on to the prototype
        // stage as candidates.
        if (!d.kept) uncertain.push_back({d.source, d.t});
    }

    // This second look works from the rows' embeddings and labels and is given neither transcripts
    // nor a server address. It needs the final labels, so it cannot run before clustering.
    const auto feedback = speaker::reevaluate_uncertain(uncertain, rows, r.row_embeddings, r.final_labels);
    r.recovered = feedback.recovered_times;
    r.prototype_candidates = feedback.n_candidates;
    r.prototype_recovered = feedback.n_recovered;
    r.prototype_rejected = feedback.n_rejected;
    r.prototype_skipped = feedback.n_skipped;
    r.prototypes = feedback.n_prototypes;
    r.shift_median = feedback.shift_median;
    r.shift_mad = feedback.shift_mad;
    r.shift_threshold = feedback.shift_threshold;
    for (const auto& d : feedback.decisions) r.prototype_records.push_back(prototype_record(d));

    // Recovered times are appended behind the union and so stand out of time order; the sort below
    // puts them in place and merges repeats before the snap sees the list.
    std::vector<double> all = r.promotion_union;
    all.insert(all.end(), r.recovered.begin(), r.recovered.end());
    r.final_boundaries = speaker::sort_dedup_times(std::move(all));

    const auto mode = switches<speaker::SpeakerSwitches>().boundary_snap;
    r.snap_mode = std::string(mode.name());
    // The snap is computed even when the mode is Off, so its records and counts are filled in
    // either way; the mode decides below whether its boundaries are used.
    const auto snapped = speaker::apply_snap(r.final_boundaries, rows, mode);
    r.snap_snapped = r.snap_dedup_dropped = 0;
    for (const auto& s : snapped.records) {
        r.snap_snapped += s.snapped;
        r.snap_dedup_dropped += s.dropped_by_dedup;
        r.snap_records.push_back(snap_record(s));
    }
    // The line is logged before the list is replaced, since n_in must be the count before the
    // snap.
    if (mode != speaker::BoundarySnapMode::Off) {
        qv::log("[boundary-snap] mode={} n_in={} n_out={} n_snapped={} n_dedup_dropped={}", mode.name(),
                r.final_boundaries.size(), snapped.boundaries.size(), r.snap_snapped, r.snap_dedup_dropped);
        r.final_boundaries = snapped.boundaries;
    }
}

// A failed re-pass is returned as it is and its boundaries are never verified. Once the re-pass
// succeeds, the caller gets a result whatever the later stages find.
Result<FinalRepassResult> run_final_repass_with_ensemble_window(const DenseExtract& extract,
                                                                std::span<const float> samples,
                                                                std::span<const diarization::SegmentRow> rows,
                                                                const std::string& session_id, double window_secs,
                                                                db::Database& db, const EnsembleWindowOptions& options) {
    auto result = run_final_repass_full_with_extract(extract, samples, rows, session_id, db, window_secs,
                                                     options.recluster, final_repass_steps(options.server_url));
    if (!result) return result;
    verify_final_boundaries(*result, samples, rows, session_id, db, options.server_url);
    return result;
}

// Wraps the model as an extract and takes the same path as the overload above, so both give the
// same stages in the same order.
Result<FinalRepassResult> run_final_repass_with_ensemble_window(diarization::EmbeddingModel& model,
                                                                std::span<const float> samples,
                                                                std::span<const diarization::SegmentRow> rows,
                                                                const std::string& session_id, double window_secs,
                                                                db::Database& db, const EnsembleWindowOptions& options) {
    return run_final_repass_with_ensemble_window(model_extract(model), samples, rows, session_id, window_secs, db,
                                                 options);
}

// Packs the whole run as a callback that owns `server_url`. The address is asked for at each run
// and not when the callback is made, so a change between runs is picked up. An empty function or
// one that returns no value gives an empty address.
FinalClustering ensemble_window_clustering(std::function<std::optional<std::string>()> server_url) {
    return [url = std::move(server_url)](diarization::EmbeddingModel& model, std::span<const float> samples,
                                         std::span<const diarization::SegmentRow> rows, const std::string& session_id,
                                         double window_secs, db::Database& db) {
        return run_final_repass_with_ensemble_window(model, samples, rows, session_id, window_secs, db,
                                                     {.server_url = url ? url().value_or("") : ""});
    };
}

}  // namespace qv::repass
