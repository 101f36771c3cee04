/*
 * Arbitrates speaker-label writes with an in-memory record of each row's last writer, kept beside
 * the database. A checked route consults that record, writes to the database without touching
 * higher-ranked rows, and updates the record only after the write succeeded, all under one mutex.
 * Reports go out while the mutex is not held. Priorities count only between begin_session and
 * end_session: outside a session the state is empty, the helpers find and record nothing, and the
 * routes still write. Helpers that touch the state do not lock, so their caller must hold the
 * mutex.
 */
#include "diarization/oracle.h"

#include <array>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/callback_slot.h"
#include "core/log.h"
#include "db/database.h"
#include "db/speaker_labels.h"

namespace qv::diarization {

namespace {

struct OracleSourceInfo {
    // Views a string literal, so the view that write_source_name hands out stays valid for the
    // whole run.
    std::string_view name;
    std::uint8_t priority;
};

// Indexed by the numeric value of WriteSource, so the entries must stay in enum order and a new
// writer needs its entry at the same position. Priorities do not follow that order:
// wave11_re_encode has value 12 but priority 55, between wave11_merge at 60 and wave11_commit at
// 50.
constexpr std::array<OracleSourceInfo, 16> kOracleSources{{
    {"user_rename", 100},
    {"llm_correction", 80},
    {"wave11_merge", 60},
    {"wave11_commit", 50},
    {"wave11_pending", 45},
    {"name_resolver", 40},
    {"live_identity_projection", 35},
    {"token_diarize_relabel", 30},
    {"initial_insert_turn_stream", 20},
    {"initial_insert_tick", 10},
    {"initial_insert_buffer_flush", 5},
    {"session_tail", 5},
    {"wave11_re_encode", 55},
    {"segment_split", 20},
    {"memory_absorb", 70},
    {"reassign_command", 70},
}};

// Lanes as flags: the keys hold no lane text.
bool oracle_is_system(std::int32_t speaker_index) { return speaker_index != 0; }

// The lane is part of the key, so a microphone row and a system row that share a sequence number
// are tracked as two separate entries.
struct OracleRowKey {
    std::string session_id;
    std::int32_t sequence_number;
    bool system;
    bool operator==(const OracleRowKey&) const = default;
};
struct OracleClusterKey {
    std::string session_id;
    std::int32_t speaker_index;
    bool operator==(const OracleClusterKey&) const = default;
};
// Serves both maps; the key type picks the overload. An overload may use only fields that the
// key's operator== compares, or equal keys could land in different buckets.
struct OracleKeyHash {
    std::size_t operator()(const OracleRowKey& k) const {
        std::size_t h = std::hash<std::string>{}(k.session_id);
        // Packs number and lane into one integer: sequence 7 gives 15 on the system lane and 14 on
        // the microphone. Widening to 64 bits before the shift keeps the top bit of the 32-bit
        // number. The multiplication spreads small neighbouring values before they are mixed with
        // the session's hash.
        return h ^ (std::hash<std::int64_t>{}((std::int64_t{k.sequence_number} << 1) | k.system) * 0x9e3779b97f4a7c15ULL);
    }
    std::size_t operator()(const OracleClusterKey& k) const {
        return std::hash<std::string>{}(k.session_id) ^ (std::hash<std::int32_t>{}(k.speaker_index) * 0x9e3779b97f4a7c15ULL);
    }
};

struct OracleEntry {
    // The bulk scans select rows by this index, so a route that moves a row to another speaker has
    // to update it along with the source.
    std::int32_t speaker_index;
    WriteSource source;
};

// The priority checks read segments; clusters keeps the last writer of a speaker index and is
// counted in tracked_counts.
struct OracleState {
    std::unordered_map<OracleRowKey, OracleEntry, OracleKeyHash> segments;
    std::unordered_map<OracleClusterKey, WriteSource, OracleKeyHash> clusters;
};

// Held across check, write and record of every route.
std::mutex g_oracle_mutex;
// Empty means no session is running. Read and change it only with g_oracle_mutex held, since
// end_session can reset it from another thread.
std::optional<OracleState> g_oracle_state;

CallbackSlot<const WriteReport&> g_oracle_reporter;

bool oracle_outranks(WriteSource recorded, WriteSource incoming) {
    // Strictly greater, so a tie lets the later write through: memory_absorb and reassign_command
    // are both 70 and can replace each other, while a recorded 55 holds off an incoming 50.
    return write_source_priority(recorded) > write_source_priority(incoming);
}

// Sequence numbers of the session's system rows at `speaker_index` that a writer above `source`
// set: a bulk write leaves them alone.
std::vector<std::int32_t> oracle_protected_rows(std::string_view session_id, std::int32_t speaker_index,
                                                WriteSource source) {
    std::vector<std::int32_t> keep;
    // An empty list protects nothing, which is how bulk routes run unchecked outside a session.
    if (!g_oracle_state) return keep;
    // Walks every tracked row, because the map is keyed by row and not by speaker. Microphone
    // entries are passed over, and rows that were never recorded cannot be protected.
    for (const auto& [key, entry] : g_oracle_state->segments) {
        if (key.system && entry.speaker_index == speaker_index && key.session_id == session_id &&
            oracle_outranks(entry.source, source)) {
            keep.push_back(key.sequence_number);
        }
    }
    return keep;
}

void oracle_record_row(std::string_view session_id, std::int32_t sequence_number, bool system,
                       std::int32_t speaker_index, WriteSource source) {
    if (!g_oracle_state) return;
    // An existing entry for the same row is replaced whatever its priority; any check has to
    // happen before this call. The key owns a copy of the session id, so it does not depend on the
    // caller's view.
    g_oracle_state->segments.insert_or_assign(OracleRowKey{std::string(session_id), sequence_number, system},
                                              OracleEntry{speaker_index, source});
}

void oracle_record_cluster(std::string_view session_id, std::int32_t speaker_index, WriteSource source) {
    if (!g_oracle_state) return;
    g_oracle_state->clusters.insert_or_assign(OracleClusterKey{std::string(session_id), speaker_index}, source);
}

// Call this with the mutex released: it runs the reporter, and a reporter that calls a locking
// route or tracked_counts would otherwise block on the mutex its own thread holds.
void oracle_report_row(std::string_view session_id, std::int32_t sequence_number, std::int32_t speaker_index,
                       WriteSource source, WriteOutcome outcome, std::string_view operation) {
    report_write({.scope = WriteScope::Segment, .session_id = std::string(session_id),
                  .sequence_number = sequence_number, .speaker_index = speaker_index, .source = source,
                  .outcome = outcome, .operation = operation});
}

void oracle_report_bulk(std::string_view session_id, std::int32_t speaker_index, WriteSource source,
                        WriteOutcome outcome, std::string_view operation, std::int64_t rows) {
    // sequence_number is left at its default of -1, since the write names no single row.
    report_write({.scope = WriteScope::Bulk, .session_id = std::string(session_id), .speaker_index = speaker_index,
                  .source = source, .outcome = outcome, .operation = operation, .rows_affected = rows});
}

// The lane a split piece is recorded on: its own source when it names one, else its index's.
bool oracle_piece_is_system(const db::SegmentPiece& piece) {
    if (auto lane = db::normalize_audio_source(piece.audio_source)) return *lane == db::kSystemLane;
    return oracle_is_system(piece.speaker_index);
}

void oracle_record_pieces(std::string_view session_id, std::int32_t sequence_number,
                          std::span<const db::SegmentPiece> pieces, WriteSource source) {
    // Pieces on the same lane share one key, so the last of them stays recorded; pieces on
    // different lanes get an entry each.
    for (const auto& piece : pieces) {
        oracle_record_row(session_id, sequence_number, oracle_piece_is_system(piece), piece.speaker_index, source);
    }
}

}  // namespace

std::uint8_t write_source_priority(WriteSource source) {
    // The remainder keeps the index inside the table even for a number cast to WriteSource that is
    // not an enumerator; for the declared values 0 to 15 it changes nothing.
    return kOracleSources[static_cast<std::size_t>(source) % kOracleSources.size()].priority;
}

std::string_view write_source_name(WriteSource source) {
    return kOracleSources[static_cast<std::size_t>(source) % kOracleSources.size()].name;
}

std::string_view write_outcome_name(WriteOutcome outcome) {
    switch (outcome) {
    case WriteOutcome::Applied: return "Applied";
    case WriteOutcome::SkippedLowerPriority: return "SkippedLowerPriority";
    case WriteOutcome::SkippedNoEligibleRow: return "SkippedNoEligibleRow";
    case WriteOutcome::Error: return "Error";
    }
    // Reached only by a value that is no enumerator. Leaving out a default case lets the compiler
    // warn when a new outcome has no name here.
    return "Error";
}

void set_write_reporter(WriteReporter reporter) { g_oracle_reporter.set(std::move(reporter)); }

void report_write(const WriteReport& report) { g_oracle_reporter(report); }

namespace oracle {

void begin_session(std::string_view session_id) {
    {
        std::lock_guard lock(g_oracle_mutex);
        // Destroys any earlier state and starts with empty tables, so rows written before this
        // call have no recorded writer. The id is only logged; the entries carry their own session
        // id.
        g_oracle_state.emplace();
    }
    log("[oracle] begin_session id={}", session_id);
}

void end_session() {
    std::optional<TrackedCounts> ended;
    {
        std::lock_guard lock(g_oracle_mutex);
        if (g_oracle_state) {
            // The counts are copied out before the reset destroys the tables, so the log line can
            // be written after the mutex is released. With no session running, nothing is logged.
            ended = TrackedCounts{g_oracle_state->segments.size(), g_oracle_state->clusters.size()};
            g_oracle_state.reset();
        }
    }
    if (ended) log("[oracle] end_session tracked_segments={} tracked_clusters={}", ended->segments, ended->clusters);
}

TrackedCounts tracked_counts() {
    std::lock_guard lock(g_oracle_mutex);
    if (!g_oracle_state) return {};
    return {g_oracle_state->segments.size(), g_oracle_state->clusters.size()};
}

Result<std::int64_t> route_insert_segment(db::Database& db, const db::NewSegment& segment, WriteSource source) {
    auto lane = db::normalize_audio_source(segment.audio_source);
    // The validator is called here for its error text. This return comes before the database is
    // touched, and it sends no report.
    if (!lane) return std::unexpected(db::validate_speaker_lane(segment.audio_source, segment.speaker_index).error());
    db::NewSegment row = segment;
    // The canonical lane is stored in a copy, so the database row and the recorded key agree on
    // the lane however the caller spelled it.
    row.audio_source = *lane;
    Result<std::int64_t> id;
    {
        std::lock_guard lock(g_oracle_mutex);
        id = db::insert_segment(db, row);
        // Recorded before the mutex is released, so another route cannot check this row between
        // its insert and its record.
        if (id) oracle_record_row(row.session_id, row.sequence_number, *lane == db::kSystemLane, row.speaker_index, source);
    }
    oracle_report_row(row.session_id, row.sequence_number, row.speaker_index, source,
                      id ? WriteOutcome::Applied : WriteOutcome::Error, "insert_segment");
    return id;
}

// The rows are inserted with their own session_id but deleted, recorded and reported under the
// parameter, so the two must agree.
Result<SystemRowReplacement> route_replace_system_segments(db::Database& db, std::string_view session_id,
                                                           std::span<const db::NewSegment> rows, WriteSource source) {
    SystemRowReplacement out;
    {
        std::lock_guard lock(g_oracle_mutex);
        auto done = db.transaction([&]() -> Status {
            auto deleted = db::delete_system_segments_for_session(db, session_id);
            if (!deleted) return std::unexpected(deleted.error());
            out.deleted = *deleted;
            for (const auto& row : rows) {
                db::NewSegment system = row;
                system.audio_source = std::string(db::kSystemLane);
                auto id = db::insert_segment(db, system);
                // A failed insert still adds a 0, which keeps ids parallel to rows for the loops
                // below. With three rows whose second insert fails, ids holds an id, 0 and an id,
                // and the transaction still succeeds.
                out.ids.push_back(id ? *id : 0);
            }
            return {};
        });
        // The tracked entries are changed only past this point, so a failed transaction leaves the
        // record of the old rows as it was.
        if (!done) return std::unexpected(done.error());
        if (g_oracle_state)
            std::erase_if(g_oracle_state->segments,
                          [&](const auto& e) { return e.first.system && e.first.session_id == session_id; });
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (out.ids[i]) oracle_record_row(session_id, rows[i].sequence_number, true, rows[i].speaker_index, source);
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
        oracle_report_row(session_id, rows[i].sequence_number, rows[i].speaker_index, source,
                          out.ids[i] ? WriteOutcome::Applied : WriteOutcome::Error, "insert_segment");
    return out;
}

// Splits without a priority check, then records the pieces under `source`. The report takes its
// speaker from the first piece, so a successful split needs at least one.
Result<db::SegmentSplit> route_apply_segment_split(db::Database& db, std::string_view session_id,
                                                   std::int32_t parent_sequence,
                                                   std::span<const db::SegmentPiece> pieces, WriteSource source) {
    Result<db::SegmentSplit> split;
    {
        std::lock_guard lock(g_oracle_mutex);
        split = db::apply_segment_split(db, session_id, parent_sequence, pieces);
        if (!split) return split;
        oracle_record_pieces(session_id, parent_sequence, pieces, source);
    }
    oracle_report_row(session_id, parent_sequence, pieces.front().speaker_index, source, WriteOutcome::Applied,
                      "apply_segment_split");
    return split;
}

Result<db::SegmentSplit> route_apply_segment_split_by_id(db::Database& db, std::string_view session_id,
                                                         std::int64_t parent_id,
                                                         std::span<const db::SegmentPiece> pieces,
                                                         WriteSource source) {
    Result<db::SegmentSplit> split;
    // Stays -1 when the read-back finds no row; then no piece is recorded and the report carries
    // -1.
    std::int32_t sequence_number = -1;
    {
        std::lock_guard lock(g_oracle_mutex);
        split = db::apply_segment_split_by_id(db, session_id, parent_id, pieces);
        if (!split) return split;
        // The pieces take the parent's sequence number; read it back from the first.
        auto seq = db.query_one("SELECT sequence_number FROM segments WHERE id = ?1", {split->piece_ids.front()},
                                [](const db::Statement& row) { return row.get<std::int32_t>(0); });
        if (!seq) return std::unexpected(seq.error());
        // Two layers: the result was checked above for a database error, and this tests whether
        // the query returned a row.
        if (*seq) {
            sequence_number = **seq;
            oracle_record_pieces(session_id, sequence_number, pieces, source);
        }
    }
    oracle_report_row(session_id, sequence_number, pieces.front().speaker_index, source, WriteOutcome::Applied,
                      "apply_segment_split_by_id");
    return split;
}

Result<WriteOutcome> route_update_segment_speaker(db::Database& db, std::string_view session_id,
                                                  std::int32_t sequence_number, std::string_view speaker,
                                                  std::int32_t speaker_index, WriteSource source) {
    const bool system = oracle_is_system(speaker_index);
    WriteOutcome outcome = WriteOutcome::Applied;
    // Starts as a success with 0 rows, so a write skipped for priority passes the error test at
    // the end and returns its outcome.
    Result<int> changed = 0;
    {
        std::lock_guard lock(g_oracle_mutex);
        if (g_oracle_state) {
            // The lane comes from the new index, so the lookup finds only an entry on that lane.
            // With name_resolver (40) recorded, token_diarize_relabel (30) is skipped and
            // wave11_commit (50) writes. A row without an entry is always written.
            auto it = g_oracle_state->segments.find(OracleRowKey{std::string(session_id), sequence_number, system});
            if (it != g_oracle_state->segments.end() && oracle_outranks(it->second.source, source)) {
                outcome = WriteOutcome::SkippedLowerPriority;
            }
        }
        if (outcome == WriteOutcome::Applied) {
            changed = db::update_segment_speaker(db, session_id, sequence_number, speaker, speaker_index);
            if (!changed) {
                outcome = WriteOutcome::Error;
            } else if (*changed == 0) {
                // Nothing is recorded when no row matched, so a missing row does not gain an owner
                // that would hold off later writers.
                outcome = WriteOutcome::SkippedNoEligibleRow;
            } else {
                oracle_record_row(session_id, sequence_number, system, speaker_index, source);
            }
        }
    }
    oracle_report_row(session_id, sequence_number, speaker_index, source, outcome, "update_segment_speaker");
    // Comes after the report, so a failed update reaches the reporter as Error before the caller
    // sees it.
    if (!changed) return std::unexpected(changed.error());
    return outcome;
}

Result<int> route_relabel_segments_speaker(db::Database& db, std::string_view session_id, std::int32_t from_index,
                                           std::int32_t to_index, WriteSource source) {
    if (from_index == 0 || to_index == 0) {
        oracle_report_bulk(session_id, to_index, source, WriteOutcome::SkippedLowerPriority,
                           "relabel_segments_speaker:mic_lane_blocked", 0);
        return 0;
    }
    Result<int> changed;
    {
        std::lock_guard lock(g_oracle_mutex);
        // Must be gathered before the write and under the same lock, so that the database and the
        // loop below spare the same rows.
        auto keep = oracle_protected_rows(session_id, from_index, source);
        changed = db::relabel_segments_speaker(db, session_id, from_index, to_index, keep);
        if (!changed) return changed;
        if (g_oracle_state) {
            oracle_record_cluster(session_id, to_index, source);
            // The database returns only a count, so the tracked entries are brought in line by
            // repeating the protection test in reverse. Moving 3 to 1 as wave11_merge (60) turns a
            // wave11_commit (50) entry into index 1 with source wave11_merge, while a user_rename
            // (100) entry stays at 3. Only values change, so the iteration stays valid.
            for (auto& [key, entry] : g_oracle_state->segments) {
                if (key.system && entry.speaker_index == from_index && key.session_id == session_id &&
                    !oracle_outranks(entry.source, source)) {
                    entry = {to_index, source};
                }
            }
        }
    }
    oracle_report_bulk(session_id, to_index, source, WriteOutcome::Applied, "relabel_segments_speaker", *changed);
    return changed;
}

Result<std::vector<std::int32_t>> route_reassign_all_speaker_segments(db::Database& db, std::string_view session_id,
                                                                      std::int32_t from_index,
                                                                      std::string_view speaker,
                                                                      std::int32_t to_index, WriteSource source) {
    if (from_index == 0 || to_index == 0) {
        oracle_report_bulk(session_id, to_index, source, WriteOutcome::SkippedLowerPriority,
                           "reassign_all_speaker_segments:mic_lane_blocked", 0);
        return std::vector<std::int32_t>{};
    }
    Result<std::vector<std::int32_t>> moved;
    {
        std::lock_guard lock(g_oracle_mutex);
        auto keep = oracle_protected_rows(session_id, from_index, source);
        moved = db::reassign_all_speaker_segments(db, session_id, from_index, speaker, to_index, keep);
        if (!moved) return moved;
        // The moved sequence numbers come back from the database, so rows that had no entry before
        // gain one here, unlike in the relabel route.
        for (std::int32_t seq : *moved) oracle_record_row(session_id, seq, true, to_index, source);
        oracle_record_cluster(session_id, to_index, source);
    }
    oracle_report_bulk(session_id, to_index, source, WriteOutcome::Applied, "reassign_all_speaker_segments",
                       static_cast<std::int64_t>(moved->size()));
    return moved;
}

Result<int> route_update_pending_segments_in_range(db::Database& db, std::string_view session_id,
                                                   std::int32_t speaker_index, std::string_view speaker,
                                                   WriteSource source, double range_start, double range_end) {
    // Shared by the refused and the applied path, so both reports carry the requested time range.
    auto report = [&](WriteOutcome outcome, std::string_view operation, std::int64_t rows) {
        report_write({.scope = WriteScope::Range, .session_id = std::string(session_id),
                      .speaker_index = speaker_index, .source = source, .outcome = outcome,
                      .operation = operation, .rows_affected = rows, .range_start = range_start,
                      .range_end = range_end});
    };
    if (speaker_index == 0) {
        report(WriteOutcome::SkippedLowerPriority, "update_pending_segments_in_range:mic_lane_blocked", 0);
        return 0;
    }
    Result<int> changed;
    {
        std::lock_guard lock(g_oracle_mutex);
        // Pending rows are tracked under index -1, so that is the index to scan for protection,
        // not the target speaker.
        auto keep = oracle_protected_rows(session_id, -1, source);
        changed = db::update_pending_segments_in_range(db, session_id, range_start, range_end, speaker_index,
                                                       speaker, keep);
        if (!changed) return changed;
        oracle_record_cluster(session_id, speaker_index, source);
    }
    report(WriteOutcome::Applied, "update_pending_segments_in_range", *changed);
    return changed;
}

Result<int> route_update_all_segments_speaker(db::Database& db, std::string_view session_id,
                                              std::int32_t speaker_index, std::string_view speaker,
                                              WriteSource source) {
    // Takes no mutex, because it neither reads nor changes the tracked state; recorded writers
    // stay as they were. A database error returns without a report.
    auto changed = db::update_all_segments_speaker(db, session_id, speaker_index, speaker);
    if (!changed) return changed;
    oracle_report_bulk(session_id, speaker_index, source, WriteOutcome::Applied, "update_all_segments_speaker",
                       *changed);
    return changed;
}

}  // namespace oracle
}  // namespace qv::diarization
