/*
 * Stores the finished labels row by row, then runs the passes that merge, repair and split the
 * labelled rows. The labels must be written first, because the cleanups receive only the database
 * and the session id and can see a label only once it is stored. A failed write is logged and the
 * remaining rows are still handled. The cleanups are held as callables, so a caller can put others
 * in their place.
 */
#include "repass/final_label_write.h"

#include "audio/final_repass_progress.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "db/speaker_labels.h"
#include "diarization/spans/full_decode_lane_conflict.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_coalesce.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_post_decode.h"
#include "speaker/speaker_span_boundary_llm.h"

namespace qv::repass {

using audio::final_repass_progress::heartbeat_current;

LabelWriteCounts write_final_labels(db::Database& db, std::span<const diarization::SegmentRow> rows,
                                    const diarization::WorkingLabels& labels,
                                    const std::set<std::size_t>& final_identity_rows, std::size_t cluster_boundaries) {
    heartbeat_current("final_repass: write_labels");
    LabelWriteCounts c;
    // Stops at the shorter of the two lists, and a row without a label keeps whatever the database
    // holds for it.
    for (std::size_t i = 0; i < rows.size() && i < labels.size(); ++i) {
        if (!labels[i]) continue;
        // A row the write cannot change (a microphone row) still counts: the label was given.
        if (auto done = db::set_segment_label_final_by_id(db, rows[i].id, *labels[i]); !done) {
            qv::log("[final-repass] DB write failed for seg {} id={}: {}", rows[i].sequence_number, rows[i].id,
                    done.error().describe());
            // Skips the speaker update too, which would otherwise work from a label that was not
            // stored.
            continue;
        }
        ++c.written;
        // The row's own speaker columns follow, so that renames by index, moves between speakers
        // and the transcript text of later passes see the final speaker, not "(pending)".
        log_if_failed(db::adopt_final_label_speaker_by_id(db, rows[i].id),
                      fmt::format("[final-repass] Giving seg {} id={} its final speaker", rows[i].sequence_number,
                                  rows[i].id));
    }
    // The set holds positions in `rows`, not database ids, so each is checked against both lists
    // before use.
    for (const std::size_t i : final_identity_rows) {
        if (i >= rows.size() || i >= labels.size() || !labels[i]) continue;
        // The count adds up what each call reports as changed, so a row reporting zero does not
        // raise it.
        auto changed = db::mark_segment_identity_final_by_id(db, rows[i].id);
        if (!changed)
            qv::log("[final-repass.live-ledger] identity-final write failed for seg {} id={}: {}",
                    rows[i].sequence_number, rows[i].id, changed.error().describe());
        else
            c.marked += static_cast<std::size_t>(*changed);
    }
    if (c.marked > 0) qv::log("[final-repass.live-ledger] marked {} clean live-cohort rows identity=final", c.marked);
    qv::log("[final-repass] wrote final labels for {}/{} segments (pure-cluster boundaries: {})", c.written,
            rows.size(), cluster_boundaries);
    return c;
}

PostLabelCleanups PostLabelCleanups::real(std::string server_url) {
    namespace atomizer = diarization::speaker_span_atomizer;
    PostLabelCleanups p;
    p.coalesce = [](db::Database& db, std::string_view id) { return atomizer::coalesce_final_labeled_spans(db, id); };
    p.lane_conflicts = [](db::Database& db, std::string_view id) {
        return diarization::full_decode_lane_conflict::repair_final_full_decode_lane_conflicts(db, id);
    };
    // The closure owns its copy of the address, so the passes can be kept and run after the
    // caller's string is gone.
    p.span_boundary_review = [url = std::move(server_url)](db::Database& db, std::string_view id) {
        return static_cast<std::size_t>(
            speaker::speaker_span_boundary_llm::review_final_span_boundaries_with_llm(db, id, url).split);
    };
    p.splice_repairs = [](db::Database& db, std::string_view id) {
        return atomizer::repair_post_full_decode_boundary_splices(db, id);
    };
    return p;
}

void run_post_label_cleanups(db::Database& db, const std::string& session_id, const PostLabelCleanups& passes) {
    if (const auto merged = passes.coalesce(db, session_id); merged > 0)
        qv::log("[final-repass] final labeled span coalesce merged {} adjacent rows", merged);
    if (const auto resolved = passes.lane_conflicts(db, session_id); resolved > 0)
        qv::log("[final-repass] final full-decode lane conflicts resolved={}", resolved);

    // Reported before the review starts, since asking a model can take a while and progress would
    // otherwise still show the label write.
    heartbeat_current("final_repass: llm_span_boundary_review");
    const std::size_t split = passes.span_boundary_review(db, session_id);
    // Without a split the review has given the earlier passes nothing new to work on. With no
    // split three passes run; with one or more, six calls are made.
    if (split == 0) return;
    // Splits create new row edges, so the splices are repaired first, then neighbours are merged
    // again, and lane conflicts are resolved last on the rows that result.
    const std::size_t repairs = passes.splice_repairs(db, session_id);
    const std::size_t recoalesced = passes.coalesce(db, session_id);
    const std::size_t conflicts = passes.lane_conflicts(db, session_id);
    qv::log("[final-repass] final LLM span-boundary split={} post_llm_repairs={} recoalesced={} lane_conflicts={}",
            split, repairs, recoalesced, conflicts);
}

void set_label_write_steps(SecondHalfSteps& steps, PostLabelCleanups passes) {
    steps.write_labels = [](SecondHalfContext& ctx) {
        (void)write_final_labels(ctx.db, ctx.rows, ctx.work.labels, ctx.work.final_identity_rows,
                                 ctx.result.cluster_boundaries.size());
        // Copies the working labels whole, including the label of a row whose database write
        // failed.
        ctx.result.final_labels = ctx.work.labels;
    };
    // The passes move into the step, which keeps them alive for as long as the step itself.
    steps.post_label_cleanup = [passes = std::move(passes)](SecondHalfContext& ctx) {
        run_post_label_cleanups(ctx.db, ctx.session_id, passes);
    };
}

}  // namespace qv::repass
