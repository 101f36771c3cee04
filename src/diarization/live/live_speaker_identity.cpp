#include "diarization/live/live_speaker_identity.h"

#include <utility>

#include "audio/vad.h"
#include "diarization/identity/wave11/wave11_diarizer.h"
#include "diarization/streaming/plda.h"

namespace qv::diarization {

LiveSpeakerIdentity::LiveSpeakerIdentity(Parts parts)
    : plda_normalizer(std::move(parts.plda_normalizer)),
      db_(parts.db),
      events_(parts.events),
      vad_(parts.vad),
      app_data_dir_(std::move(parts.app_data_dir)),
      switches_(parts.switches) {}

LiveSpeakerIdentity::~LiveSpeakerIdentity() = default;

void LiveSpeakerIdentity::reset_for_session() {
    embedding_history->with([](auto& v) { v.clear(); });
    acoustic_changes.with([](auto& v) { v.clear(); });
    embedding_cache.with([](auto& v) { v.clear(); });
    token_centroids.with([](auto& store) { store.clear(); });
    token_embedding_archive.with([](auto& archive) { archive.clear(); });
    auto& loop = token_identity_loop;
    loop.matrix_writer.set(MatrixWriterState{});
    loop.batch_candidates.with([](auto& v) { v.clear(); });
    loop.recent_boundaries.with([](auto& v) { v.clear(); });
    loop.previous_embeddings.with([](auto& v) { v.clear(); });
    loop.last_row.set(std::nullopt);
    change_point_candidates.with([](auto& v) { v.clear(); });
    faithful_candidates.with([](auto& v) { v.clear(); });
    cooccurrence_candidates.with([](auto& v) { v.clear(); });
    last_speaker_change_at.set(std::nullopt);
    last_speaker_index.set(std::nullopt);
    // Otherwise the first rows of this session would read the last session's speaker and frames.
    current_speaker.set(CurrentSpeaker{});
    segmentation_frames.with([](auto& v) { v.clear(); });
    speaker_centroids.with([](auto& v) { v.clear(); });
}

}  // namespace qv::diarization
