/*
 * Converts between rows of the people table and the speaker centroids that clustering works with.
 * Loading checks and decodes one row at a time, so a bad blob costs only its own voice, and a
 * failed query gives an empty list. Saving applies the count limit, encodes the centroid and
 * optional fingerprint, and updates rows one by one.
 */
#include "diarization/streaming/voice_store.h"

#include <chrono>
#include <optional>

#include "core/le_array.h"
#include "core/log.h"
#include "core/time.h"
#include "db/speakers.h"
#include "diarization/streaming/plda.h"

namespace qv::diarization {

namespace {

// A stored voice counts as well heard: from 3 its own spread sets its match threshold, and at
// kMinPersistCount (5) it is saved back at the session's end. Keep it at least that.
constexpr std::uint64_t kLoadedCount = 5;

// Consumes the row: name and id are moved out of it, but only after both length checks have
// passed. The first check matters because the division in the second would round a 514-byte blob
// down to 128 floats and accept it.
Result<LoadedCentroid> voice_from_row(db::PersonVoice& row, SystemTime now) {
    const std::size_t bytes = row.voice_centroid.size();
    if (bytes % sizeof(float) != 0) return failf("voice_centroid blob length {} not divisible by 4", bytes);
    if (bytes / sizeof(float) != EMBEDDING_DIM) {
        return failf("voice_centroid has {} floats, expected {} (EMBEDDING_DIM). Blob is from a different "
                     "embedding model or truncated.",
                     bytes / sizeof(float), EMBEDDING_DIM);
    }
    LoadedCentroid out;
    // Copied here because the same id is moved into the centroid below; swapping the two would
    // leave this one empty.
    out.people_id = row.id;
    out.name = std::move(row.name);
    SpeakerCentroid& c = out.centroid;
    c.embedding = *decode_le<float>(row.voice_centroid);
    c.people_id = std::move(row.id);
    c.count = kLoadedCount;
    c.variance = row.voice_variance;
    // Stale is the starting assumption, so a missing or unparsable time needs no branch of its
    // own.
    c.stale = true;
    if (auto seen = row.voice_last_seen ? parse_rfc3339(*row.voice_last_seen) : std::nullopt) {
        using namespace std::chrono;
        c.last_seen = static_cast<double>(floor<seconds>(*seen).time_since_epoch().count());
        // Exactly 2,592,000 seconds of age is still fresh, one more is stale; a time in the future
        // gives a negative age and counts as fresh.
        c.stale = duration_cast<seconds>(now - *seen).count() > VoiceStore::kStaleAfterSeconds;
    }
    if (row.voice_multimodal) c.fingerprint = decode_from_bytes(*row.voice_multimodal);
    out.stale = c.stale;
    return out;
}

}  // namespace

std::vector<LoadedCentroid> VoiceStore::load_all() {
    auto rows = db::get_all_voices(db_);
    if (!rows) {
        log("[voice_store] load_all failed: {}", rows.error().describe());
        return {};
    }
    const SystemTime now = clock_.system_now();
    std::vector<LoadedCentroid> out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
        auto voice = voice_from_row(row, now);
        if (!voice) {
            log("[voice_store] skipping malformed row: {}", voice.error().describe());
            continue;
        }
        out.push_back(std::move(*voice));
    }
    return out;
}

Result<std::size_t> VoiceStore::persist(const std::vector<VoiceToPersist>& voices) {
    const std::string last_seen = to_rfc3339_utc(clock_.system_now());
    std::size_t total = 0;
    // Each voice is written on its own: a failed or unmatched one is logged, and those before and
    // after it still count towards the total.
    for (const auto& [people_id, ref] : voices) {
        const SpeakerCentroid& c = ref.get();
        if (people_id.empty()) continue;
        if (c.count < kMinPersistCount) {
            log("[persist_skip] people_id={} count={} reason=below_min_count", people_id, c.count);
            continue;
        }
        std::optional<std::string> fingerprint;
        if (c.fingerprint) fingerprint = encode_to_bytes(*c.fingerprint);
        auto n = db::upsert_person_voice_multimodal(db_, people_id, encode_le<float>(c.embedding), last_seen,
                                                    fingerprint, c.variance);
        if (!n) {
            log("[voice_store] upsert failed for {}: {}", people_id, n.error().describe());
        } else if (*n == 0) {
            log("[voice_store] people row {} missing; centroid not persisted", people_id);
        } else {
            total += static_cast<std::size_t>(*n);
        }
    }
    return total;
}

}  // namespace qv::diarization
