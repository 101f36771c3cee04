// Stored voices of known people: a person linked to a speaker in an earlier meeting keeps that
// speaker's centroid in their `people` row, so the next session can recognise them from the
// first utterance. Loaded at session start (they seed the speaker list), saved at its end.
//
//   VoiceStore store(db);
//   for (auto& v : store.load_all()) seeds.push_back(v.centroid);
//   auto saved = store.persist({{"p-1", std::cref(speaker)}});
//
// Columns of `people` (bytes little-endian):
//   voice_centroid    EMBEDDING_DIM (128) binary32 values, 512 bytes; loads accept only that.
//                     A save writes the centroid at its own length, so a voice from a model of
//                     another width is saved but skipped at the next load.
//   voice_variance    real; NULL reads 0
//   voice_last_seen   RFC 3339 UTC text with "+00:00"; all voices of one save share it
//   voice_multimodal  the 48-byte fingerprint (multimodal_fingerprint.h) or NULL
//
// A voice is stale when its last-seen time is missing, unreadable or more than 30 days old.
// Problems never fail a call: they are logged and that voice is left out.
//
// Thread rule: the store uses the caller's Database on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "diarization/streaming/online_clustering.h"

namespace qv::db {
class Database;
}

namespace qv::diarization {

struct LoadedCentroid {
    std::string people_id;
    std::string name;
    SpeakerCentroid centroid;   // count 5, linked to the person
    bool stale = false;
};

// (people id, the speaker to save)
using VoiceToPersist = std::pair<std::string, std::reference_wrapper<const SpeakerCentroid>>;

class VoiceStore {
public:
    static constexpr std::uint64_t kMinPersistCount = 5;   // fewer utterances never overwrite a stored voice
    static constexpr std::int64_t kStaleAfterSeconds = 30 * 24 * 3600;

    explicit VoiceStore(db::Database& db, const Clock& clock = SystemClock::instance()) : db_(db), clock_(clock) {}

    // Every stored voice in row order, malformed rows left out.
    std::vector<LoadedCentroid> load_all();
    // Saves the voices in order; the number of people rows written.
    Result<std::size_t> persist(const std::vector<VoiceToPersist>& voices);

private:
    db::Database& db_;
    const Clock& clock_;
};

}  // namespace qv::diarization
