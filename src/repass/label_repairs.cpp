/*
 * Fills in four steps that share one SecondHalfContext and work mainly on ctx.work. The voice step
 * loads the stored texts and the voice statistics, the model step turns cluster numbers into label
 * strings and corrects them, and the ledger and the pending gate go on with the same strings. The
 * order matters: the model step reads the texts and statistics and creates work.labels, which the
 * two later steps need. Those three steps end by copying work.labels to result.final_labels, so
 * the result holds the labels of the last step that ran.
 */
#include "repass/label_repairs.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "audio/acoustic_features.h"
#include "audio/acoustic_frame_series.h"
#include "audio/final_repass_progress.h"
#include "core/log.h"
#include "db/segments.h"
#include "db/telemetry.h"
#include "repass/live_identity_ledger.h"
#include "repass/text_continuity_fix.h"
#include "speaker/speaker_label_confidence_gate.h"
#include "speaker/speaker_label_micro_turn_repair.h"
#include "speaker/speaker_label_neighbor_repair.h"
#include "speaker/speaker_label_semantic_edge_repair.h"
#include "speaker/speaker_span_llm.h"

namespace qv::repass {
namespace {

using audio::final_repass_progress::heartbeat_current;

// A failed read does not stop the pass: the stored rows become an empty list, the texts come out
// blank, and the voice statistics are still measured from the samples.
void voice_signal_step(SecondHalfContext& ctx) {
    auto stored = db::get_segments(ctx.db, ctx.session_id);
    if (stored) {
        ctx.work.stored = std::move(*stored);
    } else {
        qv::log("[final-repass] rows of {} unreadable; reviewing without texts: {}",
                db::short_session_id(ctx.session_id), stored.error().describe());
        // The pending gate reads work.stored too, so a failed load must leave it empty rather than
        // holding rows from before.
        ctx.work.stored.clear();
    }
    // Built after the load is settled, so the list has one entry per row, in row order, whether or
    // not the read worked.
    ctx.work.texts = row_texts_by_id(ctx.rows, ctx.work.stored);

    ctx.work.voice_frames = audio::AcousticFeatures::extract_voice_identity_frames(ctx.samples);
    ctx.work.voice = row_voice_stats(ctx.rows, ctx.work.voice_frames);
    const auto measured = std::count_if(ctx.work.voice.begin(), ctx.work.voice.end(), [](const auto& s) { return s.any(); });
    qv::log("[final-repass.voice-signal] pcm-derived scalar voice stats for {}/{} final rows", measured,
            ctx.rows.size());
}

// The continuity pass works on the cluster numbers in state.labels and the later ones on the
// strings in work.labels. The conversion therefore sits between them, and string repairs are not
// carried back into state.labels here.
void model_repairs_step(SecondHalfContext& ctx, const std::string& server_url) {
    auto& w = ctx.work;
    const RowViews& views = ctx.state.views;
    // The passes below take the texts as a list parallel to the rows, so a list of another length
    // is first brought to the row count.
    if (w.texts.size() != ctx.rows.size()) w.texts.resize(ctx.rows.size());
    // A pass can empty a label of its last row, which lowers k. With no change reported, the
    // earlier count still holds and is left alone.
    auto recount = [&](std::size_t changed) {
        if (changed > 0) ctx.result.k_clusters = distinct_label_count(w.labels);
    };

    heartbeat_current("final_repass: llm_text_continuity");
    auto continuity = llm_text_continuity_fix(ctx.rows, ctx.state.labels, w.texts, views.joined_view, views.spans(),
                                              w.voice, ctx.db, ctx.session_id, server_url);
    ctx.state.labels = std::move(continuity.labels);
    ctx.result.k_clusters = continuity.k;
    // From here on a label is text: cluster 0 is "Speaker 1", and a row without a cluster has no
    // label.
    w.labels = speaker_labels(ctx.state.labels);

    namespace neighbour = speaker::speaker_label_neighbor_repair;
    // This pass gets no server address and returns its change count directly, where the model
    // passes return a struct with `changed`. The model passes after it see its corrections.
    recount(neighbour::repair_acoustic_singleton_islands(ctx.rows, w.labels, w.texts, views.joined_view));

    heartbeat_current("final_repass: llm_split_sibling");
    recount(speaker::speaker_span_llm::repair_split_sibling_labels_with_llm(ctx.rows, w.labels, w.texts, server_url)
                .changed);
    heartbeat_current("final_repass: llm_neighbor_label");
    recount(neighbour::repair_neighbor_label_noise_with_llm(ctx.rows, w.labels, w.texts, views.joined_view, server_url)
                .changed);
    heartbeat_current("final_repass: llm_leading_edge");
    recount(speaker::speaker_label_semantic_edge_repair::repair_leading_edge_label_noise_with_llm(ctx.rows, w.labels,
                                                                                                 w.texts, server_url)
                .changed);
    heartbeat_current("final_repass: llm_micro_turn");
    recount(speaker::speaker_label_micro_turn_repair::repair_local_micro_turn_labels_with_llm(ctx.rows, w.labels,
                                                                                             w.texts, server_url)
                .changed);
    ctx.result.final_labels = w.labels;
}

// The ledger edits work.labels in place. The row indices it holds to be final are kept in the work
// state beside the labels.
void live_ledger_step(SecondHalfContext& ctx) {
    auto& w = ctx.work;
    auto ledger = run_live_identity_ledger(ctx.rows, w.labels, ctx.state.views.spans());
    if (ledger.counters.changed > 0) ctx.result.k_clusters = distinct_label_count(w.labels);
    w.final_identity_rows = std::move(ledger.final_identity_rows);
    ctx.result.final_labels = w.labels;
}

void pending_gate_step(SecondHalfContext& ctx) {
    auto& w = ctx.work;
    const auto gate = speaker::speaker_label_confidence_gate::clear_unsupported_pending_identity_labels(
        ctx.rows, w.labels, w.stored, ctx.state.core.rows);
    if (gate.cleared > 0) {
        ctx.result.k_clusters = distinct_label_count(w.labels);
        qv::log("[speaker-label-gate] reviewed={} cleared_pending={} k_now={}", gate.reviewed, gate.cleared,
                ctx.result.k_clusters);
    }
    ctx.result.final_labels = w.labels;
}

}  // namespace

// The result is parallel to `rows`, not to `stored`. Rows with ids 7 and 9, where only 9 is stored
// with "yes", give "" and "yes". The map holds views into the stored texts, so it copies none of
// them.
diarization::RowTexts row_texts_by_id(std::span<const diarization::SegmentRow> rows,
                                      std::span<const db::TranscriptSegment> stored) {
    std::unordered_map<std::int64_t, std::string_view> by_id;
    by_id.reserve(stored.size());
    for (const auto& s : stored) by_id[s.id] = s.text;
    diarization::RowTexts out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        const auto it = by_id.find(row.id);
        out.emplace_back(it == by_id.end() ? std::string_view() : it->second);
    }
    return out;
}

std::vector<VoiceFamilyStats> row_voice_stats(std::span<const diarization::SegmentRow> rows,
                                              const audio::FrameSeries& series) {
    std::vector<VoiceFamilyStats> out(rows.size());
    if (series.n_frames == 0) return out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The clamps keep the range ordered and non-negative: a row from -0.2 to 1.5 is measured
        // over [0, 1.5], and one from 5 to 4 over the empty range [5, 5].
        const double t0 = std::max(rows[i].start, 0.0);
        const double t1 = std::max(rows[i].end, t0);
        out[i] = voice_stats_from_aggregate(series.aggregate_over(t0, t1));
    }
    return out;
}

// Numbering starts at 1 because the ledger's tie rule reads the same "Speaker N" form and takes a
// number below 1 as no number.
diarization::WorkingLabels speaker_labels(const diarization::ClusterLabels& clusters) {
    diarization::WorkingLabels out;
    out.reserve(clusters.size());
    for (const auto& c : clusters)
        out.push_back(c ? std::optional<std::string>(fmt::format("Speaker {}", *c + 1)) : std::nullopt);
    return out;
}

// Rows without a label add nothing: "Speaker 1", none, "Speaker 1" and "Speaker 2" count as 2.
std::size_t distinct_label_count(std::span<const std::optional<std::string>> labels) {
    std::set<std::string_view> seen;
    for (const auto& l : labels)
        if (l) seen.insert(*l);
    return seen.size();
}

void set_label_repair_steps(SecondHalfSteps& steps, std::string server_url) {
    steps.voice_signal = voice_signal_step;
    // The address is moved into the closure, so the step owns its string and does not depend on
    // the caller's staying alive.
    steps.model_repairs = [url = std::move(server_url)](SecondHalfContext& ctx) { model_repairs_step(ctx, url); };
    steps.live_ledger = live_ledger_step;
    steps.pending_gate = pending_gate_step;
}

}  // namespace qv::repass
