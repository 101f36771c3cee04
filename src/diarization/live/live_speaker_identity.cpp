/*
 * Builds the live identity record, empties it for a new session and answers the queries and
 * operations that outside code may use. Each call takes a slot's lock for one access, so a method
 * that touches several slots gives no single consistent moment across them. Code of the same
 * folder goes round these methods through slots(). Start-up installs the detectors here, and the
 * session reset leaves them in place while it clears what they found.
 */
#include "diarization/live/live_speaker_identity.h"

#include <utility>

#include "audio/vad.h"
#include "diarization/identity/wave11/wave11_diarizer.h"
#include "diarization/streaming/plda.h"

namespace qv::diarization {

LiveIdentitySlots& slots(LiveSpeakerIdentity& identity) { return identity.slots_; }
const LiveIdentitySlots& slots(const LiveSpeakerIdentity& identity) { return identity.slots_; }

LiveSpeakerIdentity::LiveSpeakerIdentity(Parts parts)
    : db_(parts.db),
      events_(parts.events),
      vad_(parts.vad),
      app_data_dir_(std::move(parts.app_data_dir)),
      switches_(parts.switches) {
    slots_.plda_normalizer.set(std::move(parts.plda_normalizer));
}

// Defined here because the slots hold unique_ptrs to types the headers only forward-declare;
// destroying them needs the full definitions included above.
LiveSpeakerIdentity::~LiveSpeakerIdentity() = default;

void LiveSpeakerIdentity::reset_for_session() {
    // Cleared in place: the diarizer's thread shares this list through the pointer, so putting a
    // new list in the slot would leave that thread writing to the old one.
    slots_.embedding_history->with([](auto& v) { v.clear(); });
    slots_.acoustic_changes.with([](auto& v) { v.clear(); });
    slots_.embedding_cache.with([](auto& v) { v.clear(); });
    slots_.token_centroids.with([](auto& store) { store.clear(); });
    slots_.token_embedding_archive.with([](auto& archive) { archive.clear(); });
    auto& loop = slots_.token_identity_loop;
    loop.matrix_writer.set(MatrixWriterState{});
    loop.batch_candidates.with([](auto& v) { v.clear(); });
    loop.recent_boundaries.with([](auto& v) { v.clear(); });
    loop.previous_embeddings.with([](auto& v) { v.clear(); });
    loop.last_row.set(std::nullopt);
    slots_.change_point_candidates.with([](auto& v) { v.clear(); });
    slots_.faithful_candidates.with([](auto& v) { v.clear(); });
    slots_.cooccurrence_candidates.with([](auto& v) { v.clear(); });
    slots_.last_speaker_change_at.set(std::nullopt);
    slots_.last_speaker_index.set(std::nullopt);
    // Otherwise the first rows of this session would read the last session's speaker and frames.
    slots_.current_speaker.set(CurrentSpeaker{});
    slots_.segmentation_frames.with([](auto& v) { v.clear(); });
    slots_.speaker_centroids.with([](auto& v) { v.clear(); });
}

CurrentSpeaker LiveSpeakerIdentity::current_speaker() const { return slots_.current_speaker.get(); }

void LiveSpeakerIdentity::set_current_speaker(CurrentSpeaker speaker) {
    slots_.current_speaker.set(std::move(speaker));
}

// Both ends count, and the first match in list order wins, not the highest score. With changes at
// 2.0 s and 2.5 s, a query for 2.0 to 3.0 answers the score of the one at 2.0.
std::optional<float> LiveSpeakerIdentity::acoustic_change_within(double start_s, double end_s) const {
    return slots_.acoustic_changes.with([&](const std::vector<AcousticChange>& changes) {
        for (const auto& c : changes)
            if (c.time_s >= start_s && c.time_s <= end_s) return std::optional<float>(c.score);
        return std::optional<float>();
    });
}

std::vector<AcousticChange> LiveSpeakerIdentity::acoustic_changes() const { return slots_.acoustic_changes.get(); }

CentroidSnapshot LiveSpeakerIdentity::speaker_centroids() const { return slots_.speaker_centroids.get(); }

// Hands out the shared pointer, not a copy: holders see later additions, and a reset or drain
// empties the list for them too.
std::shared_ptr<Guarded<std::vector<TimedEmbedding>>> LiveSpeakerIdentity::embedding_history() const {
    return slots_.embedding_history;
}

namespace {

template <class T>
std::uint64_t lsi_size_of(const Guarded<T>& slot) {
    return slot.with([](const T& v) { return static_cast<std::uint64_t>(v.size()); });
}

template <class T>
std::uint64_t lsi_drain(Guarded<std::vector<T>>& slot) {
    return slot.with([](std::vector<T>& v) {
        const auto n = v.size();
        // Swapping with a temporary frees the storage, which clear() would keep as capacity. The
        // size is read first because the swap leaves the vector empty.
        std::vector<T>().swap(v);
        return static_cast<std::uint64_t>(n);
    });
}

}  // namespace

LiveSpeakerIdentity::BufferCounts LiveSpeakerIdentity::buffer_counts() const {
    return {.embeddings = lsi_size_of(*slots_.embedding_history),
            .frames = lsi_size_of(slots_.segmentation_frames),
            .acoustic_changes = lsi_size_of(slots_.acoustic_changes),
            .centroids = lsi_size_of(slots_.speaker_centroids)};
}

// The centroids count in the result stays 0 because centroids are not drained, whatever
// buffer_counts() reports for them.
LiveSpeakerIdentity::BufferCounts LiveSpeakerIdentity::drain_buffers() {
    BufferCounts out;
    out.embeddings = lsi_drain(*slots_.embedding_history);
    out.frames = lsi_drain(slots_.segmentation_frames);
    out.acoustic_changes = lsi_drain(slots_.acoustic_changes);
    return out;
}

// An empty detector is skipped rather than stored, so a call can add or replace a detector but
// cannot remove one already installed.
void LiveSpeakerIdentity::install_boundary_detectors(BoundaryDetectors detectors) {
    if (detectors.change_point) slots_.change_point_detector.set(std::move(detectors.change_point));
    if (detectors.faithful) slots_.faithful_cascade.set(std::move(detectors.faithful));
    if (detectors.cooccurrence) slots_.cooccurrence_detector.set(std::move(detectors.cooccurrence));
    if (detectors.pending_cluster) slots_.pending_cluster_manager.set(std::move(detectors.pending_cluster));
}

}  // namespace qv::diarization
