/*
 * Narrows a session's speakers in two stages and saves the survivors in one batch. The first stage
 * reads only the speaker list, so the path that opens its own connection does so only when a
 * candidate is left; the second asks the database about each candidate's rows in the session. Both
 * entry points share these stages and differ in who supplies the connection and the clock. The
 * records refer to the caller's centroids, so the speaker list must stay alive and unchanged until
 * the save returns.
 */
#include "diarization/streaming/voice_persistence.h"

#include <cstdint>
#include <vector>

#include "core/log.h"
#include "db/database.h"
#include "db/speakers.h"
#include "diarization/streaming/voice_store.h"

namespace qv::diarization {

namespace {

// Carries the session index with the voice, because filtering loses the position: linked speakers
// at positions 0 and 2 around an unlinked one keep indexes 1 and 3.
struct VoiceRecord {
    std::int32_t speaker_index;
    VoiceToPersist voice;
};

// Linked speakers heard often enough to be saved, in list order.
std::vector<VoiceRecord> voice_records(std::span<const SpeakerCentroid> speakers) {
    std::vector<VoiceRecord> out;
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        const SpeakerCentroid& s = speakers[i];
        if (!s.people_id) continue;
        if (s.count < VoiceStore::kMinPersistCount) {
            log("[persist_skip] people_id={} count={} reason=below_min_count", *s.people_id, s.count);
            continue;
        }
        out.push_back({static_cast<std::int32_t>(i + 1), {*s.people_id, std::cref(s)}});
    }
    return out;
}

void persist_records(db::Database& db, std::string_view session_id, const std::vector<VoiceRecord>& records,
                     const Clock& clock) {
    std::vector<VoiceToPersist> kept;
    for (const auto& r : records) {
        const std::string& people_id = r.voice.first;
        // A failed query drops only this speaker; the loop goes on with the others.
        auto e = db::get_speaker_voice_persist_eligibility(db, session_id, r.speaker_index);
        if (!e) {
            log("[persist_skip] people_id={} speaker_index={} reason=identity_commitment_query_failed error={}",
                people_id, r.speaker_index, e.error().describe());
            continue;
        }
        // Zero rows needs its own test: with no rows none can be blocked, yet nothing confirms the
        // identity either.
        if (e->total_system_rows == 0 || e->blocked_rows > 0) {
            log("[persist_skip] people_id={} speaker_index={} reason=identity_commitment_not_clean_assigned "
                "total_system_rows={} clean_assigned_rows={} blocked_rows={}",
                people_id, r.speaker_index, e->total_system_rows, e->clean_assigned_rows, e->blocked_rows);
            continue;
        }
        kept.push_back(r.voice);
    }
    if (kept.empty()) return;
    auto saved = VoiceStore(db, clock).persist(kept);
    if (saved) log("[diarize] persisted {} voice centroid(s) to people table", *saved);
    else log("[diarize] voice persist failed (non-fatal): {}", saved.error().describe());
}

}  // namespace

void persist_voices_on_shutdown(const std::filesystem::path& app_dir, std::string_view session_id,
                                std::span<const SpeakerCentroid> speakers) {
    const auto records = voice_records(speakers);
    if (records.empty()) return;
    auto db = db::Database::open(app_dir);
    if (!db) {
        log("[diarize] voice persist skipped — db open failed: {}", db.error().describe());
        return;
    }
    persist_records(*db, session_id, records, SystemClock::instance());
}

void persist_voices_on_shutdown(db::Database& db, std::string_view session_id,
                                std::span<const SpeakerCentroid> speakers, const Clock& clock) {
    const auto records = voice_records(speakers);
    if (!records.empty()) persist_records(db, session_id, records, clock);
}

}  // namespace qv::diarization
