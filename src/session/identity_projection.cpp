/*
 * Joins speaker clusters that belong together and carries the result into the stored transcript
 * rows. run_live_identity_em_projection takes a tick and holds the centroid store and the archive
 * while run_identity_pass changes both in memory; project_identity_outcome then writes the merges
 * and reassignments through the arbiter, and announce_projected_relabels tells the page how many
 * took effect. The pass returns its findings instead of writing them, so the writing must follow
 * while the store still matches the outcome.
 */
#include "session/identity_projection.h"

#include <string>

#include "core/events.h"
#include "core/log.h"
#include "db/speaker_labels.h"
#include "diarization/oracle.h"
#include "session/app_state.h"

namespace qv::session {
namespace {

namespace diar = diarization;

// Formats merges for the log: 3 into 1 and 4 into 1 give "[(3, 1), (4, 1)]", and no merges give
// "[]".
std::string ip_pairs(std::span<const diar::ClusterMerge> merges) {
    std::string out = "[";
    for (std::size_t i = 0; i < merges.size(); ++i)
        out += fmt::format("{}({}, {})", i ? ", " : "", merges[i].from, merges[i].to);
    return out + "]";
}

// Looks the name up in the store as the pass left it, so a merge target is written with the label
// it has after merging.
std::string ip_label(const diar::TokenCentroidStore& store, std::int32_t id) {
    if (const auto* centroid = store.find(id); centroid && centroid->label) return *centroid->label;
    return fmt::format("Speaker {}", id);
}

}  // namespace

IdentityPassOutcome run_identity_pass(AppState& state, std::string_view session_id, diar::TokenCentroidStore& store,
                                      diar::TokenEmbeddingArchive& archive, std::uint64_t tick,
                                      const IdentityPassSettings& settings, double now) {
    diar::MergeMap category;
    if (settings.category_merge) {
        category = store.consolidate_with_categories(settings.category_min);
        if (!category.empty()) {
            qv::log("[cat-merge] tick={} merged={} pairs={} min_score={}", tick, category.size(), ip_pairs(category),
                    settings.category_min);
            // The archive has to follow the store's merges before the EM pass reads the two
            // together; otherwise its entries would still name clusters that were merged away.
            archive.apply_merge_map(category);
        }
    }

    // Negative sequences are dropped because the cast would wrap them: -1 would become 4294967295.
    // When the query fails, the set stays empty and the pass still runs with it.
    std::set<std::uint32_t> support;
    if (auto eligible = db::live_identity_support_eligible_sequences(state.db, session_id)) {
        for (std::int64_t seq : *eligible)
            if (seq >= 0) support.insert(static_cast<std::uint32_t>(seq));
    } else {
        qv::log("[live-identity] support eligibility query failed tick={}: {}", tick, eligible.error().describe());
    }

    auto em = diar::token_diarize::run_em_pass_with_support_filter(store, archive, tick, &support,
                                                                   settings.merge_threshold, now);
    IdentityPassOutcome out{.merges = std::move(em.merges), .reassigns = std::move(em.reassigns)};
    // Counted before the category merges are appended, so the log can tell them apart: two from EM
    // and one by category read merged=3 (cat=1 cos=2).
    const std::size_t em_merges = out.merges.size();
    out.merges.insert(out.merges.end(), category.begin(), category.end());
    qv::log("[em-pass] tick={} merged={} (cat={} cos={}) reassigned={} centroids_after={} support_eligible={}", tick,
            out.merges.size(), category.size(), em_merges, em.reassign_count, em.centroid_count, support.size());

    // Pruning comes after the EM pass, so entries about to leave the archive still count in this
    // pass.
    if (settings.evict_window_s) {
        const std::uint64_t evicted = archive.prune_older_than(*settings.evict_window_s, now);
        if (evicted > 0)
            qv::log("[archive-evict] tick={} evicted={} live_items_after={}", tick, evicted, archive.entries.size());
    }
    return out;
}

std::size_t project_identity_outcome(AppState& state, std::string_view session_id,
                                     const diar::TokenCentroidStore& store, const IdentityPassOutcome& outcome) {
    std::size_t count = 0;
    // Merges move whole clusters and are written first; the reassignments of single rows follow,
    // so a row touched by both ends with its own reassignment if the arbiter applies it.
    for (const auto& merge : outcome.merges) {
        auto moved = diar::oracle::route_reassign_all_speaker_segments(
            state.db, session_id, merge.from, ip_label(store, merge.to), merge.to, diar::WriteSource::wave11_merge);
        // A merge whose write failed adds nothing, and the loop goes on with the next one.
        if (moved) count += moved->size();
    }
    for (const auto& reassign : outcome.reassigns) {
        auto written = diar::oracle::route_update_segment_speaker(
            state.db, session_id, static_cast<std::int32_t>(reassign.segment_seq), reassign.speaker_name,
            reassign.to_cluster, diar::WriteSource::live_identity_projection);
        // The arbiter may answer with something other than Applied; such a row is not counted and
        // does not cause an event.
        if (written && *written == diar::WriteOutcome::Applied) ++count;
    }
    return count;
}

void announce_projected_relabels(EventSink* app, std::size_t count, std::uint64_t tick) {
    if (count == 0) return;
    qv::log("[live-identity] projected {} relabels from EM tick={}", count, tick);
    if (app) app->emit("transcript:relabeled", std::to_string(count));
}

std::vector<diar::token_diarize::SegmentReassign> run_live_identity_em_projection(AppState& state,
                                                                                  std::string_view session_id,
                                                                                  EventSink* app, double now) {
    // fetch_add returns the value before the increment, so the first pass gets the counter's
    // initial value.
    const std::uint64_t tick = state.token_identity_tick.fetch_add(1);
    std::vector<diar::token_diarize::SegmentReassign> answer;
    state.token_centroids.with([&](diar::TokenCentroidStore& store) {
        state.token_embedding_archive.with([&](diar::TokenEmbeddingArchive& archive) {
            // Leaves the inner lambda only; the function then returns the empty answer.
            if (archive.entries.empty()) return;
            const IdentityPassSettings settings{
                .merge_threshold = state.switches.token_em_merge.value_or(kDefaultTokenEmMerge),
                .category_min = state.switches.category_min.value_or(kDefaultCategoryMin),
                .category_merge = state.switches.category_merge,
                .evict_window_s = kArchiveWindowS};
            auto outcome = run_identity_pass(state, session_id, store, archive, tick, settings, now);
            // The outcome is written and announced before its reassignments are moved into the
            // answer on the next line; after that move they could not be projected.
            announce_projected_relabels(app, project_identity_outcome(state, session_id, store, outcome), tick);
            answer = std::move(outcome.reassigns);
        });
    });
    return answer;
}

}  // namespace qv::session
