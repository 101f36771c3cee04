/*
 * Reads and writes session speaker names, the voice columns of `people` and ground-truth labels,
 * each as a single SQL statement on the shared handle, with no state kept between calls. Where the
 * active scope matters it is bound as the last parameter and tested inside the statement itself,
 * so an insert that changes no row is reported as a missing session. The people-link and
 * eligibility functions turn away indexes at or below 0 before they reach the database. Row
 * lambdas decode by position, so a SELECT list and its read_columns types have to change together.
 */
#include "db/speakers.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/time.h"
#include "db/database.h"
#include "db/row_reads.h"
#include "db/scoped.h"
#include "db/segment_sql.h"

namespace qv::db {

namespace {

// The session, when it is in the active scope (?1 the session id, ?N the scope).
constexpr std::string_view kSpeakerSessionInScope =
    "EXISTS (SELECT 1 FROM sessions WHERE sessions.id = ?1 AND sessions.local_scope = ?{})";

}  // namespace

// execute_in_scope binds the scope after the three arguments listed, which makes it ?4; another
// argument would also move the number given to kSpeakerSessionInScope. The conflict branch assigns
// display_name alone, which is how an existing people link survives a rename.
Status upsert_speaker(Database& db, std::string_view session_id, std::int32_t speaker_index,
                      std::string_view display_name) {
    // The WHERE also keeps SQLite from reading ON CONFLICT as part of the SELECT.
    auto n = detail::execute_in_scope(
        db,
        fmt::format("INSERT INTO speakers (session_id, speaker_index, display_name) SELECT ?1, ?2, ?3 WHERE {} "
                    "ON CONFLICT(session_id, speaker_index) DO UPDATE SET display_name = excluded.display_name",
                    fmt::format(kSpeakerSessionInScope, 4)),
        session_id, speaker_index, display_name);
    if (!n) return std::unexpected(n.error());
    // With the session missing or in another scope the SELECT yields no row, so neither branch of
    // the upsert runs. Writing the same name again still counts 1, because SQLite counts updated
    // rows, not changed values.
    if (*n == 0) return std::unexpected(detail::session_not_found(session_id));
    return {};
}

Result<std::vector<SpeakerName>> get_session_speakers(Database& db, std::string_view session_id) {
    return db.query("SELECT speaker_index, display_name FROM speakers WHERE session_id = ?1", {session_id},
                    [](const Statement& row) -> Result<SpeakerName> {
                        auto c = detail::read_columns<std::int32_t, std::string>(row);
                        if (!c) return std::unexpected(c.error());
                        return SpeakerName{std::get<0>(*c), std::move(std::get<1>(*c))};
                    });
}

std::optional<std::string> get_speaker_people_id(Database& db, std::string_view session_id,
                                                 std::int32_t speaker_index) {
    // set_speaker_people_id refuses these indexes too, so the query is skipped for them.
    if (speaker_index <= 0) return std::nullopt;
    auto id = db.query_one("SELECT people_id FROM speakers WHERE session_id = ?1 AND speaker_index = ?2",
                           {session_id, speaker_index},
                           [](const Statement& row) { return row.get<std::optional<std::string>>(0); });
    // A failed read or a missing row stops here. A row whose people_id is NULL passes, and the
    // inner optional returned below is then empty.
    if (!id || !*id) return std::nullopt;
    return std::move(**id);
}

Status set_speaker_people_id(Database& db, std::string_view session_id, std::int32_t speaker_index,
                             std::string_view people_id, std::string_view display_name) {
    // Index 0 is the microphone lane and -1 marks rows still waiting for a speaker, so the links
    // written here sit on positive indexes only.
    if (speaker_index <= 0) {
        return std::unexpected(
            Error("microphone and pending speaker lanes cannot be linked to people", ErrorKind::InvalidArgument));
    }
    // The mirror of upsert_speaker: on conflict only the link changes. Linking index 2, already
    // named "Chair", with display_name "Guest" stores the person and keeps "Chair"; "Guest" is
    // used only when the row is new.
    return detail::execute_status(
        db,
        "INSERT INTO speakers (session_id, speaker_index, display_name, people_id) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(session_id, speaker_index) DO UPDATE SET people_id = excluded.people_id",
        {session_id, speaker_index, display_name, people_id});
}

Result<std::vector<SpeakerName>> get_identified_speakers(Database& db, std::string_view session_id) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Result<std::vector<SpeakerName>> {
        // Names come from the transcript rows, not from `speakers`. A row with a NULL speaker
        // drops out as well, since NOT LIKE on NULL is not true.
        auto rows = db.query(
            fmt::format("SELECT speaker_index, speaker FROM segments WHERE session_id = ?1 AND speaker_index != 0 "
                        "AND speaker NOT LIKE 'Speaker%' AND speaker NOT LIKE 'Others%' AND {} "
                        "ORDER BY sequence_number, split_index, id",
                        fmt::format(kSpeakerSessionInScope, 2)),
            {session_id, scope}, [](const Statement& row) -> Result<SpeakerName> {
                auto c = detail::read_columns<std::int32_t, std::string>(row);
                if (!c) return std::unexpected(c.error());
                return SpeakerName{std::get<0>(*c), std::move(std::get<1>(*c))};
            });
        if (!rows) return std::unexpected(rows.error());
        std::set<std::int32_t> seen;
        std::vector<SpeakerName> out;
        for (auto& r : *rows) {
            // insert().second is true only for the first row of an index, so the ORDER BY decides
            // which name wins. Rows (2, "Chair"), (1, "Guest"), (2, "Host") give (2, "Chair"), (1,
            // "Guest"); the vector keeps that order, which the set alone would lose.
            if (seen.insert(r.first).second) out.push_back(std::move(r));
        }
        return out;
    });
}

Result<std::vector<PersonVoice>> get_all_voices(Database& db) {
    return db.query(
        "SELECT id, name, voice_centroid, voice_variance, voice_last_seen, voice_multimodal FROM people "
        "WHERE voice_centroid IS NOT NULL",
        {}, [](const Statement& row) -> Result<PersonVoice> {
            // The WHERE guarantees only the centroid, so the other three voice columns are read as
            // optional.
            auto c = detail::read_columns<std::string, std::string, Blob, std::optional<double>,
                                          std::optional<std::string>, std::optional<Blob>>(row);
            if (!c) return std::unexpected(c.error());
            auto& [id, name, centroid, variance, last_seen, multimodal] = *c;
            std::optional<std::string> mm;
            if (multimodal) mm = std::move(multimodal->bytes);
            return PersonVoice{std::move(id), std::move(name), std::move(centroid.bytes),
                               static_cast<float>(variance.value_or(0.0)), std::move(last_seen), std::move(mm)};
        });
}

Result<int> upsert_person_voice_multimodal(Database& db, std::string_view person_id, std::string_view centroid,
                                           std::string_view last_seen, std::optional<std::string_view> multimodal,
                                           float variance) {
    std::optional<BlobRef> mm;
    // Without a multimodal value mm stays empty, and the UPDATE assigns all four voice columns, so
    // an older value is not kept beside a new centroid.
    if (multimodal) mm = as_blob(*multimodal);
    return db.execute(
        "UPDATE people SET voice_centroid = ?1, voice_variance = ?2, voice_last_seen = ?3, voice_multimodal = ?4 "
        "WHERE id = ?5",
        {as_blob(centroid), static_cast<double>(variance), last_seen, mm, person_id});
}

Result<VoicePersistEligibility> get_speaker_voice_persist_eligibility(Database& db, std::string_view session_id,
                                                                      std::int32_t speaker_index) {
    if (speaker_index <= 0) return VoicePersistEligibility{};
    // Each row adds 1, 0 or NULL to the SUM, and SUM skips NULL. A row with a NULL span status
    // therefore counts in the total but not as clean, unlike in the label writes, which take NULL
    // as "clean". COALESCE covers a SUM with nothing to add, such as a speaker without rows.
    auto counts = db.query_one(
        fmt::format("SELECT COUNT(*), COALESCE(SUM(span_status = 'clean' "
                    "AND speaker_identity_status IN ('assigned', 'final')), 0) "
                    "FROM segments WHERE session_id = ?1 AND speaker_index = ?2 AND {} = 'system'",
                    kSegmentLane),
        {session_id, speaker_index},
        [](const Statement& row) { return detail::read_columns<std::int64_t, std::int64_t>(row); });
    if (!counts) return std::unexpected(counts.error());
    VoicePersistEligibility out;
    if (*counts) {
        out.total_system_rows = std::max<std::int64_t>(0, std::get<0>(**counts));
        out.clean_assigned_rows = std::max<std::int64_t>(0, std::get<1>(**counts));
    }
    // Five system rows of which three are clean and assigned or final leave 2 blocked.
    out.blocked_rows = std::max<std::int64_t>(0, out.total_system_rows - out.clean_assigned_rows);
    return out;
}

Result<std::int64_t> add_ground_truth_label(Database& db, std::string_view session_id, std::string_view speaker_name,
                                            double t_start, double t_end) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Result<std::int64_t> {
        // The scope is passed by hand as ?6 here, since the callback needs the handle again after
        // the INSERT. A clock set before 1970 stores created_at as 0.
        auto n = db.execute(fmt::format("INSERT INTO ground_truth_labels (session_id, t_start, t_end, speaker_name, "
                                        "created_at) SELECT ?1, ?2, ?3, ?4, ?5 WHERE {}",
                                        fmt::format(kSpeakerSessionInScope, 6)),
                            {session_id, t_start, t_end, speaker_name,
                             std::max<std::int64_t>(0, epoch_seconds_now()), scope});
        if (!n) return std::unexpected(n.error());
        // This test has to come before the id is read: after an INSERT that added nothing,
        // last_insert_rowid still gives the id of an earlier insert.
        if (*n == 0) return std::unexpected(detail::session_not_found(session_id));
        // Read inside the same callback as the INSERT, because another insert on this connection
        // in between would change the value.
        return db.last_insert_rowid();
    });
}

Result<std::vector<GroundTruthLabelRow>> list_ground_truth_labels(Database& db, std::string_view session_id) {
    return detail::with_active_scope(db, [&](const std::string& scope) {
        // The scope test does not depend on the label row, so it holds for all of the session's
        // labels or for none. Labels with equal t_start come in no fixed order.
        return detail::read_rows_lenient(
            db,
            fmt::format("SELECT id, t_start, t_end, speaker_name, created_at FROM ground_truth_labels "
                        "WHERE session_id = ?1 AND {} ORDER BY t_start",
                        fmt::format(kSpeakerSessionInScope, 2)),
            {session_id, scope}, [](const Statement& row) -> Result<GroundTruthLabelRow> {
                auto c = detail::read_columns<std::int64_t, double, double, std::string, std::int64_t>(row);
                if (!c) return std::unexpected(c.error());
                auto& [id, start, end, name, created] = *c;
                return GroundTruthLabelRow{id, start, end, std::move(name), created};
            });
    });
}

Status delete_ground_truth_label(Database& db, std::int64_t label_id) {
    // A label id says nothing of its session, so the subquery reaches the scope through the
    // label's own session_id.
    auto n = detail::execute_in_scope(
        db,
        "DELETE FROM ground_truth_labels WHERE id = ?1 AND EXISTS (SELECT 1 FROM sessions "
        "WHERE sessions.id = ground_truth_labels.session_id AND sessions.local_scope = ?2)",
        label_id);
    // The row count is not looked at, so deleting the same label twice succeeds both times.
    if (!n) return std::unexpected(n.error());
    return {};
}

}  // namespace qv::db
