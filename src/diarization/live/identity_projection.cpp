/*
 * Runs one identity pass over the centroid store and embedding archive, then writes its result
 * onto the stored rows. run_identity_pass merges and re-estimates in memory,
 * project_identity_outcome sends the resulting merges and reassignments to the database, and
 * announce_projected_relabels tells the page how many writes counted.
 * LiveSpeakerIdentity::project_identity runs the three in that order with both locks held and
 * hands the reassignments back to its caller.
 */
#include "diarization/live/identity_projection.h"

#include <string>

#include "core/events.h"
#include "core/log.h"
#include "db/speaker_labels.h"
#include "diarization/live/live_speaker_identity.h"
#include "diarization/oracle.h"

namespace qv::diarization {
namespace {

// Log form of the merges: 3 into 1 and 5 into 2 give "[(3, 1), (5, 2)]", no merges give "[]".
std::string ip_pairs(std::span<const ClusterMerge> merges) {
    std::string out = "[";
    for (std::size_t i = 0; i < merges.size(); ++i)
        out += fmt::format("{}({}, {})", i ? ", " : "", merges[i].from, merges[i].to);
    return out + "]";
}

// An id the store does not hold and a centroid without a label both end in the numbered name, so 4
// gives "Speaker 4".
std::string ip_label(const TokenCentroidStore& store, std::int32_t id) {
    if (const auto* centroid = store.find(id); centroid && centroid->label) return *centroid->label;
    return fmt::format("Speaker {}", id);
}

}  // namespace

IdentityPassOutcome run_identity_pass(db::Database& db, std::string_view session_id, TokenCentroidStore& store,
                                      TokenEmbeddingArchive& archive, std::uint64_t tick,
                                      const IdentityPassSettings& settings, double now) {
    MergeMap category;
    if (settings.category_merge) {
        category = store.consolidate_with_categories(settings.category_min);
        if (!category.empty()) {
            qv::log("[cat-merge] tick={} merged={} pairs={} min_score={}", tick, category.size(), ip_pairs(category),
                    settings.category_min);
            // The archive takes over the category merges before the EM pass, which works on store
            // and archive together and would otherwise meet ids the store has just merged.
            archive.apply_merge_map(category);
        }
    }

    std::set<std::uint32_t> support;
    if (auto eligible = db::live_identity_support_eligible_sequences(db, session_id)) {
        // A negative sequence is skipped, since the cast would turn -1 into 4294967295.
        for (std::int64_t seq : *eligible)
            if (seq >= 0) support.insert(static_cast<std::uint32_t>(seq));
    } else {
        // The pass goes on after a failed query, with an empty support set.
        qv::log("[live-identity] support eligibility query failed tick={}: {}", tick, eligible.error().describe());
    }

    auto em = token_diarize::run_em_pass_with_support_filter(store, archive, tick, &support,
                                                                   settings.merge_threshold, now);
    IdentityPassOutcome out{.merges = std::move(em.merges), .reassigns = std::move(em.reassigns)};
    // Counted before the category merges are appended: 2 from EM and 1 from categories log as
    // merged=3 (cat=1 cos=2).
    const std::size_t em_merges = out.merges.size();
    out.merges.insert(out.merges.end(), category.begin(), category.end());
    qv::log("[em-pass] tick={} merged={} (cat={} cos={}) reassigned={} centroids_after={} support_eligible={}", tick,
            out.merges.size(), category.size(), em_merges, em.reassign_count, em.centroid_count, support.size());

    if (settings.evict_window_s) {
        const std::uint64_t evicted = archive.prune_older_than(*settings.evict_window_s, now);
        if (evicted > 0)
            qv::log("[archive-evict] tick={} evicted={} live_items_after={}", tick, evicted, archive.entries.size());
    }
    return out;
}

std::size_t project_identity_outcome(db::Database& db, std::string_view session_id, const TokenCentroidStore& store,
                                     const IdentityPassOutcome& outcome) {
    std::size_t count = 0;
    // Merges go first: one that ran after the reassignments would also move rows just assigned to
    // its `from` index.
    for (const auto& merge : outcome.merges) {
        auto moved = oracle::route_reassign_all_speaker_segments(
            db, session_id, merge.from, ip_label(store, merge.to), merge.to, WriteSource::wave11_merge);
        if (moved) count += moved->size();
    }
    for (const auto& reassign : outcome.reassigns) {
        auto written = oracle::route_update_segment_speaker(
            db, session_id, static_cast<std::int32_t>(reassign.segment_seq), reassign.speaker_name,
            reassign.to_cluster, WriteSource::live_identity_projection);
        // Only a write the arbiter applied counts; a failed or otherwise answered one adds nothing
        // and the loop goes on.
        if (written && *written == WriteOutcome::Applied) ++count;
    }
    return count;
}

void announce_projected_relabels(EventSink* app, std::size_t count, std::uint64_t tick) {
    if (count == 0) return;
    qv::log("[live-identity] projected {} relabels from EM tick={}", count, tick);
    if (app) app->emit("transcript:relabeled", std::to_string(count));
}

std::vector<token_diarize::SegmentReassign> LiveSpeakerIdentity::project_identity(std::string_view session_id,
                                                                                  EventSink* app, double now) {
    // Taken before the archive check, so a call that finds the archive empty still uses up a tick
    // number.
    const std::uint64_t tick = slots_.token_identity_tick.fetch_add(1);
    std::vector<token_diarize::SegmentReassign> answer;
    slots_.token_centroids.with([&](TokenCentroidStore& store) {
        slots_.token_embedding_archive.with([&](TokenEmbeddingArchive& archive) {
            if (archive.entries.empty()) return;
            const IdentityPassSettings settings{
                .merge_threshold = switches_.token_em_merge.value_or(kDefaultTokenEmMerge),
                .category_min = switches_.category_min.value_or(kDefaultCategoryMin),
                .category_merge = switches_.category_merge,
                .evict_window_s = kArchiveWindowS};
            auto outcome = run_identity_pass(*db_, session_id, store, archive, tick, settings, now);
            announce_projected_relabels(app, project_identity_outcome(*db_, session_id, store, outcome), tick);
            // Moved out only after the projection, which reads the same list.
            answer = std::move(outcome.reassigns);
        });
    });
    return answer;
}

}  // namespace qv::diarization
