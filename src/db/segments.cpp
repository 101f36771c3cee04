/*
 * Reads transcript rows within the active local scope, inserts new ones and holds the lane and
 * speaker index rules they depend on. A list of full rows gets its SQL from segment_read_sql,
 * binds session and scope as ?1 and ?2 and decodes each row with map_segment_row; a row that
 * cannot be decoded is logged and left out, while a failed step fails the read. The plain
 * transcript texts are built line by line up to a byte cap instead. Reads hold the handle's lock
 * from the scope look-up to the last row, and shared counters decide which calls are logged.
 */
#include "db/segments.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "db/database.h"
#include "db/row_reads.h"
#include "db/segment_sql.h"
#include "db/sessions.h"

namespace qv::db {

// Shared by all calls in the process. A failed read returns before its counter is bumped, so the
// numbers in the log count reads that succeeded.
TelemetryCounter GET_SEGMENTS_COUNT;
TelemetryCounter RANGED_SEGS_COUNT;
TelemetryCounter GET_TRANSCRIPT_TEXT_COUNT;
TelemetryCounter GET_PRIOR_TRANSCRIPT_COUNT;

namespace {

// Rows left out of a list because they could not be decoded. Sampled like the telemetry: the
// page polls every 500 ms and would otherwise log the same bad row twice a second.
TelemetryCounter g_segment_rows_skipped;

// Live answers and cards read the earlier sessions' text on every call and keep little of it;
// more makes each call slower for text they mostly cut.
constexpr std::size_t kPriorTranscriptCapBytes = 8000;
// Bounds the walk back through continued sessions, so links that loop end it too.
constexpr int kPriorTranscriptMaxLinks = 20;

using SegmentClock = std::chrono::steady_clock;

// The steady clock never runs backwards, so a change of the system time cannot give a negative
// duration. Fractions are cut off: 1.9 ms counts as 1.
std::int64_t segment_elapsed_ms(SegmentClock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SegmentClock::now() - since).count();
}

// The text in double quotes, its quotes, backslashes and line breaks escaped, so an error shows
// exactly what was given.
std::string segment_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

// Counts bytes of `text` alone, not characters and not the other columns.
std::size_t segment_text_bytes(const std::vector<TranscriptSegment>& rows) {
    std::size_t n = 0;
    for (const auto& r : rows) n += r.text.size();
    return n;
}

// Counts each skipped row but logs only when the sampling says so, hence the running total in the
// message. The id is read straight from column 0 because decoding has failed, so any list that
// reports here must select segments.id first.
void segment_log_skipped(std::string_view session_id, const Statement& row, const Error& error) {
    if (auto n = g_segment_rows_skipped.bump(); telemetry_due(n)) {
        qv::log("[db] Skipped undecodable transcript row {} of session {} ({} so far): {}", row.int64(0),
                short_session_id(session_id), n, error.message());
    }
}

// One row list; undecodable rows skipped and logged, any other failure the read's error.
Result<std::vector<TranscriptSegment>> segment_rows(Database& db, std::string_view session_id, SegmentRead read,
                                                    std::optional<Param> third = std::nullopt) {
    // Taken before the scope is read and held until the rows are listed, so the scope that was
    // read is the one the rows are selected by.
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    std::string sql = segment_read_sql(read);
    auto skip = [&](const Statement& row, const Error& e) { segment_log_skipped(session_id, row, e); };
    // Only some statements have a ?3, and SQLite rejects a value bound to a parameter the
    // statement lacks, so the two cases bind different lists. Reads that also need ?4 bind their
    // own.
    if (third) {
        return detail::read_rows(db, sql, {session_id, *scope, *third}, map_segment_row, skip,
                                 detail::OnStepError::Fail);
    }
    return detail::read_rows(db, sql, {session_id, *scope}, map_segment_row, skip, detail::OnStepError::Fail);
}

// One value of an aggregate over the session's rows (NULL when there are none).
template <class T>
Result<std::optional<T>> segment_aggregate(Database& db, std::string_view session_id, std::string_view expr,
                                           std::string_view extra = "",
                                           std::optional<std::string_view> third = std::nullopt) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // `expr` and `extra` become SQL text as they stand, so callers pass literals and hand a value
    // such as the lane over as `third`, bound to ?3.
    std::string sql = fmt::format("SELECT {} FROM segments WHERE {}{}", expr, kSegmentInScope, extra);
    auto value = [](const Statement& row) { return row.get<std::optional<T>>(0); };
    auto v = third ? db.query_one(sql, {session_id, *scope, *third}, value)
                   : db.query_one(sql, {session_id, *scope}, value);
    if (!v) return std::unexpected(v.error());
    // The outer optional is the row, the inner one its value. An aggregate without GROUP BY gives
    // one row even when nothing matches, with NULL for MAX; a missing row and a NULL value both
    // come out as nullopt.
    return v->value_or(std::nullopt);
}

// "speaker: text\n" per row of the session in time order, to `line` until it returns false.
// Rows whose speaker or text is not text are skipped; a stepping failure ends the listing.
template <class F>
Status segment_for_each_line(Database& db, std::string_view session_id, const std::string& scope, F&& line) {
    // Selects the stored speaker, not the display speaker of the row lists, so a name kept in
    // `speakers` does not show up in these lines.
    auto st = db.prepare(fmt::format("SELECT segments.speaker, segments.text FROM segments WHERE {} ORDER BY {}",
                                     kSegmentInScope, kSegmentTimeOrder));
    if (!st) return std::unexpected(st.error());
    st->bind_all({session_id, scope});
    while (true) {
        auto more = st->step();
        if (!more || !*more) break;
        auto c = detail::read_columns<std::string, std::string>(*st);
        if (!c) continue;
        auto& [speaker, text] = *c;
        if (!line(fmt::format("{}: {}\n", speaker, text))) break;
    }
    return {};
}

}  // namespace

// Builds each statement from the same frame. `extra` is appended to the scope condition and so has
// to begin with " AND"; `tail` follows the order and holds the limit. The column list is the one
// map_segment_row decodes, which lets every kind share that decoder.
std::string segment_read_sql(SegmentRead read) {
    auto sql = [](std::string_view extra, std::string_view order, std::string_view tail = "") {
        return fmt::format("SELECT {} FROM segments WHERE {}{} ORDER BY {}{}", kSegmentDisplayColumns, kSegmentInScope,
                           extra, order, tail);
    };
    switch (read) {
        case SegmentRead::All: return sql("", kSegmentTimeOrder);
        case SegmentRead::Head: return sql("", kSegmentSequenceOrder, " LIMIT ?3");
        case SegmentRead::TimeHead: return sql("", kSegmentTimeOrder, " LIMIT ?3");
        // Selected by id but listed by time: a row stored later with an earlier start comes before
        // rows that were stored ahead of it.
        case SegmentRead::After: return sql(" AND segments.id > ?3", kSegmentTimeOrder);
        case SegmentRead::Since: return sql(" AND segments.sequence_number > ?3", kSegmentSequenceOrder);
        case SegmentRead::Generic:
            // LIKE ignores ASCII case in SQLite by default, so 'speaker 2' matches as well, while
            // 'Others' has to match exactly.
            return sql(" AND segments.speaker_index != 0 AND (segments.speaker LIKE 'Speaker%' OR segments.speaker = 'Others')",
                       kSegmentSequenceOrder);
        // Has no limit: the reader stops stepping once its byte budget is reached.
        case SegmentRead::TailBytes: return sql("", kSegmentSequenceOrderDesc);
        case SegmentRead::OtherSpeakerBefore:
            // The lane condition brings its own parentheses; without them NOT would apply only to
            // its first half.
            return sql(fmt::format(" AND segments.sequence_number < ?3 AND NOT {}", kSegmentOnMicLane),
                       kSegmentSequenceOrderDesc);
        case SegmentRead::BeforeSequence:
            return sql(" AND segments.sequence_number < ?3", kSegmentSequenceOrderDesc, " LIMIT ?4");
        case SegmentRead::EndingBetween:
            // Both ends are included: 10 to 20 lists rows ending at 10.0 and at 20.0. A NULL
            // end_time satisfies neither comparison, so such rows are left out.
            return sql(" AND segments.end_time >= ?3 AND segments.end_time <= ?4", kSegmentTimeOrder);
        // The newest rows are chosen on the order columns alone, so only they pay for the display.
        case SegmentRead::Tail:
            // The inner query takes the newest rows in descending order, the outer one sorts them
            // forward again: starts 1, 2, 3, 4 with a limit of 2 pick 4 and 3 and are listed as 3,
            // 4. Rows without a start count as newest, since the descending order puts them first.
            return sql(fmt::format(" AND segments.id IN (SELECT segments.id FROM segments WHERE {} ORDER BY {} LIMIT ?3)",
                                   kSegmentInScope, kSegmentTimeOrderDesc),
                       kSegmentTimeOrder);
    }
    // Every enumerator returns above; this is reached only by a value outside the enum.
    return {};
}

// Returns the lane constant and not a view of the lowered copy, which dies with this function;
// callers may keep the result after their own string is gone. " System " gives the system lane,
// "mic" gives nothing.
std::optional<std::string_view> normalize_audio_source(std::string_view audio_source) {
    std::string lane = to_lower_ascii(trim(audio_source));
    if (lane == kMicrophoneLane) return kMicrophoneLane;
    if (lane == kSystemLane) return kSystemLane;
    return std::nullopt;
}

// Speaker index 0 belongs to the microphone alone: microphone with 0 and system with 3 pass,
// microphone with 3 and system with 0 fail. The lane returned is the normalised one, fit to be
// stored or compared directly.
Result<std::string_view> validate_speaker_lane(std::string_view audio_source, std::int32_t speaker_index) {
    auto lane = normalize_audio_source(audio_source);
    if (!lane) {
        return std::unexpected(Error(
            fmt::format("invalid audio_source {}; expected microphone or system", segment_quoted(audio_source)),
            ErrorKind::InvalidArgument));
    }
    bool fits = *lane == kMicrophoneLane ? speaker_index == 0 : speaker_index != 0;
    if (!fits) {
        return std::unexpected(Error(fmt::format("speaker_index {} is invalid for {} audio lane", speaker_index, *lane),
                                     ErrorKind::InvalidArgument));
    }
    return *lane;
}

// Index 0 stays 0 whatever the label says, so a label cannot move a microphone row to another
// speaker. For the rest "Speaker 3" gives 3, while "Host" or "Speaker 3b" keeps the index passed
// in.
std::int32_t display_index_from_label(std::optional<std::string_view> label, std::int32_t display_speaker_index) {
    if (display_speaker_index == 0) return 0;
    constexpr std::string_view prefix = "Speaker ";
    if (!label || !label->starts_with(prefix)) return display_speaker_index;
    // Trimmed, an explicit plus sign allowed, nothing trailing.
    auto n = parse_int(label->substr(prefix.size()));
    // A number that does not fit keeps the given index; the cast alone would turn 4294967297 into
    // 1.
    if (!n || !std::in_range<std::int32_t>(*n)) return display_speaker_index;
    return static_cast<std::int32_t>(*n);
}

namespace {

// The speaker index a row shows: a settled final label decides; an open identity or unsettled
// span shows no number yet; otherwise the refining, then the provisional label.
std::int32_t segment_label_index(std::int32_t display_index, const std::optional<std::string>& final_label,
                                 const std::optional<std::string>& refining,
                                 const std::optional<std::string>& provisional,
                                 const std::optional<std::string>& span_status,
                                 const std::optional<std::string>& identity) {
    // A label of nothing but blanks counts as absent, so the next tier gets its turn. The view
    // points into the caller's string and is not trimmed.
    auto present = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        if (s && !trim(*s).empty()) return std::string_view(*s);
        return std::nullopt;
    };
    auto one_of = [](const std::optional<std::string>& s, std::initializer_list<std::string_view> values) {
        return s && std::ranges::find(values, trim(*s)) != values.end();
    };
    std::optional<std::string_view> label = present(final_label);
    // A final label skips the status tests. Without one, a refining label "Speaker 2" on a row
    // with display index 4 shows 2, but as long as the identity is "pending" the label is ignored
    // and 4 is kept.
    if (!label && !one_of(identity, {"pending_identity", "refining", "pending"}) &&
        !one_of(span_status, {"overlap", "disputed", "TooShort", "NoSignal", "pending_identity"})) {
        label = present(refining);
        if (!label) label = present(provisional);
    }
    return display_index_from_label(label, display_index);
}

}  // namespace

// Decodes by position: the type list, the names bound below and kSegmentDisplayColumns must change
// together, and the result is filled in the order of the struct's fields. Two neighbouring columns
// of the same type swapped in one place would compile and mix up their values.
Result<TranscriptSegment> map_segment_row(const Statement& row) {
    auto c = detail::read_columns<std::int64_t, std::int32_t, std::string, std::int32_t, std::string,
                                  std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                                  std::string, double, double, double, bool, std::optional<std::int64_t>,
                                  std::optional<std::int64_t>, std::optional<std::string>, std::optional<std::string>,
                                  std::optional<double>, std::optional<std::string>, std::optional<std::string>>(row);
    if (!c) return std::unexpected(c.error());
    auto& [id, sequence, speaker, display_index, lane, final_label, refining, provisional, text, start, end, confidence,
           is_final, split_index, parent, span_status, boundary, span_confidence, evidence, identity] = *c;

    // The index from SQL knows only the microphone rule; the labels can still change it here. The
    // three label tiers serve this step alone and are not part of the result.
    const std::int32_t index =
        segment_label_index(display_index, final_label, refining, provisional, span_status, identity);

    return TranscriptSegment{id,           sequence,         std::move(speaker),    index,           std::move(lane),
                             std::move(text), start,         end,                   confidence,      is_final,
                             split_index,  parent,           std::move(span_status), std::move(boundary),
                             span_confidence, std::move(evidence), std::move(identity)};
}

void log_ranged_segs_telemetry(std::string_view caller, std::string_view session_id, std::string_view window_req,
                               const std::vector<TranscriptSegment>& rows, std::int64_t elapsed_ms) {
    // Bumped before the sampling test so that unlogged calls count too; the byte sum is worked out
    // only for a call that is logged.
    auto n = RANGED_SEGS_COUNT.bump();
    if (!telemetry_due(n)) return;
    log_read_telemetry(caller, session_id, window_req, rows.size(), segment_text_bytes(rows), elapsed_ms);
}

// Lane and index are checked before anything is written, and the normalised lane is what gets
// stored. max_committed_end_time depends on that, as it compares the column exactly: "SYSTEM" is
// stored as "system" and found again.
Result<std::int64_t> insert_segment(Database& db, const NewSegment& s) {
    auto lane = validate_speaker_lane(s.audio_source, s.speaker_index);
    if (!lane) return std::unexpected(lane.error());
    // Keeps "not known" apart from "no": an absent flag stays NULL, false is stored as 0 and true
    // as 1.
    std::optional<int> turn;
    if (s.tdrz_speaker_turn_next) turn = *s.tdrz_speaker_turn_next ? 1 : 0;
    // Held through the id read, so no other statement of this handle lands in between.
    auto guard = db.lock();
    auto r = db.execute(
        "INSERT INTO segments (session_id, sequence_number, speaker, speaker_index, audio_source, text, start_time, "
        "end_time, confidence, is_final, tdrz_speaker_turn_next, avg_logprob) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        {s.session_id, s.sequence_number, s.speaker, s.speaker_index, *lane, s.text, s.start_time, s.end_time,
         s.confidence, s.is_final, turn, detail::finite_f32_param(s.avg_logprob)});
    if (!r) return std::unexpected(r.error());
    return db.last_insert_rowid();
}

Result<std::vector<TranscriptSegment>> get_segments(Database& db, std::string_view session_id) {
    // Started before the lock is taken, so time spent waiting for another user of the handle is
    // part of the logged duration.
    auto started = SegmentClock::now();
    auto rows = segment_rows(db, session_id, SegmentRead::All);
    if (!rows) return rows;
    if (auto n = GET_SEGMENTS_COUNT.bump(); telemetry_due(n)) {
        log_read_telemetry("get_segments", session_id, "full", rows->size(), segment_text_bytes(*rows),
                           segment_elapsed_ms(started));
    }
    return rows;
}

Result<std::vector<SegmentOutline>> get_segment_outlines(Database& db, std::string_view session_id) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // There is no ORDER BY, so rows come in whatever order SQLite visits them; a caller that needs
    // an order has to sort.
    const std::string sql =
        fmt::format("SELECT {} FROM segments WHERE {}", kSegmentOutlineColumns, kSegmentInScope);
    using Text = std::optional<std::string>;
    auto outline = [](const Statement& row) -> Result<SegmentOutline> {
        auto c = detail::read_columns<std::int64_t, std::int32_t, std::string, Text, Text, Text, std::string, double,
                                      double, Text, Text>(row);
        if (!c) return std::unexpected(std::move(c.error()));
        auto& [id, display_index, lane, final_label, refining, provisional, text, start, end, span_status, identity] =
            *c;
        // Uses the same label rule as map_segment_row, so an outline and the full row agree on the
        // speaker index.
        return SegmentOutline{
            id, segment_label_index(display_index, final_label, refining, provisional, span_status, identity),
            std::move(lane), std::move(text), start, end};
    };
    // Rows get_segments cannot decode are left out here too; it logs them.
    return detail::read_rows_skipping(db, sql, {session_id, *scope}, outline);
}

Result<std::vector<TranscriptSegment>> get_segments_head(Database& db, std::string_view session_id,
                                                         std::int64_t limit) {
    // SQLite takes a negative LIMIT as no limit, so -1 lists the whole session and 0 lists
    // nothing. The same holds for the other reads that pass a limit.
    return segment_rows(db, session_id, SegmentRead::Head, limit);
}

Result<std::vector<TranscriptSegment>> get_segments_time_head(Database& db, std::string_view session_id,
                                                              std::int64_t limit) {
    return segment_rows(db, session_id, SegmentRead::TimeHead, limit);
}

Result<std::vector<TranscriptSegment>> get_segments_tail(Database& db, std::string_view session_id,
                                                         std::int64_t limit) {
    return segment_rows(db, session_id, SegmentRead::Tail, limit);
}

Result<std::vector<TranscriptSegment>> get_segments_after(Database& db, std::string_view session_id,
                                                          std::int64_t after_id) {
    return segment_rows(db, session_id, SegmentRead::After, after_id);
}

// The bound is exclusive: 7 lists rows from 8 on. Pieces made later by splitting row 7 keep its
// sequence number and are therefore not returned.
Result<std::vector<TranscriptSegment>> get_segments_since(Database& db, std::string_view session_id,
                                                          std::int32_t after_sequence) {
    auto started = SegmentClock::now();
    auto rows = segment_rows(db, session_id, SegmentRead::Since, after_sequence);
    if (!rows) return rows;
    log_ranged_segs_telemetry("get_segments_since", session_id, fmt::format("seq>{}", after_sequence), *rows,
                              segment_elapsed_ms(started));
    return rows;
}

Result<std::vector<TranscriptSegment>> get_generic_segments(Database& db, std::string_view session_id) {
    return segment_rows(db, session_id, SegmentRead::Generic);
}

Result<std::vector<TranscriptSegment>> get_segments_tail_bytes(Database& db, std::string_view session_id,
                                                               std::size_t budget_bytes) {
    auto started = SegmentClock::now();
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    auto st = db.prepare(segment_read_sql(SegmentRead::TailBytes));
    if (!st) return std::unexpected(st.error());
    st->bind_all({session_id, *scope});
    std::vector<TranscriptSegment> rows;
    std::size_t total = 0;
    // Newest first, stopping at the budget: older rows are never decoded.
    while (true) {
        auto more = st->step();
        // A failed step drops the rows gathered so far and fails the read, whereas an undecodable
        // row is merely passed over and adds nothing to the budget.
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto row = map_segment_row(*st);
        if (!row) {
            segment_log_skipped(session_id, *st, row.error());
            continue;
        }
        // The row is added before the test, so the one that reaches the budget is kept. Texts of
        // 60, 30 and 50 bytes against a budget of 100 give all three, 140 bytes; a budget of 0
        // still gives the newest row.
        total += row->text.size();
        rows.push_back(std::move(*row));
        if (total >= budget_bytes) break;
    }
    // Gathered newest first; turned round so that callers get ascending sequence order.
    std::ranges::reverse(rows);
    log_ranged_segs_telemetry("get_segments_tail_bytes", session_id, fmt::format("tail<={}chars", budget_bytes), rows,
                              segment_elapsed_ms(started));
    return rows;
}

Result<std::optional<TranscriptSegment>> latest_other_speaker_segment_before(Database& db,
                                                                            std::string_view session_id,
                                                                            std::int32_t before_sequence) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // The statement carries no limit because a row can still be rejected after decoding; with
    // LIMIT 1 a rejected newest row would hide an older one that fits.
    auto st = db.prepare(segment_read_sql(SegmentRead::OtherSpeakerBefore));
    if (!st) return std::unexpected(st.error());
    st->bind_all({session_id, *scope, before_sequence});
    // Newest first, stopping at the first row shown with another speaker than the microphone
    // (a final label "Speaker 0" shows the microphone's index).
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        // No earlier row of another speaker is an empty optional, not an error.
        if (!*more) return std::optional<TranscriptSegment>{};
        auto row = map_segment_row(*st);
        if (!row) {
            segment_log_skipped(session_id, *st, row.error());
            continue;
        }
        if (row->speaker_index != 0) return std::optional<TranscriptSegment>(std::move(*row));
    }
}

Result<std::vector<TranscriptSegment>> segments_before_sequence(Database& db, std::string_view session_id,
                                                                std::int32_t before_sequence, std::int64_t limit) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    auto skip = [&](const Statement& row, const Error& e) { segment_log_skipped(session_id, row, e); };
    auto rows = detail::read_rows(db, segment_read_sql(SegmentRead::BeforeSequence),
                                  {session_id, *scope, before_sequence, limit}, map_segment_row, skip,
                                  detail::OnStepError::Fail);
    if (!rows) return rows;
    // The limit has to cut at the far end, so the SQL reads backwards and the list is turned round
    // here: before 10 with a limit of 3 reads 9, 8, 7 and returns 7, 8, 9. Undecodable rows use up
    // the limit, so fewer rows may come back than exist.
    std::ranges::reverse(*rows);
    return rows;
}

Result<std::vector<TranscriptSegment>> segments_ending_between(Database& db, std::string_view session_id,
                                                               double end_from, double end_to) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    auto skip = [&](const Statement& row, const Error& e) { segment_log_skipped(session_id, row, e); };
    return detail::read_rows(db, segment_read_sql(SegmentRead::EndingBetween), {session_id, *scope, end_from, end_to},
                             map_segment_row, skip, detail::OnStepError::Fail);
}

// A session outside the active scope counts as 0 and is not reported as an error.
Result<std::int64_t> count_segments(Database& db, std::string_view session_id) {
    auto n = segment_aggregate<std::int64_t>(db, session_id, "COUNT(*)");
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
}

Result<double> max_segment_end_time(Database& db, std::string_view session_id) {
    auto v = segment_aggregate<double>(db, session_id, "MAX(segments.end_time)", " AND segments.end_time IS NOT NULL");
    if (!v) return std::unexpected(v.error());
    // 0.0 stands for a session with no end time at all; callers cannot tell it from a real maximum
    // of 0.
    return v->value_or(0.0);
}

Result<std::int32_t> max_segment_sequence(Database& db, std::string_view session_id) {
    auto v = segment_aggregate<std::int32_t>(db, session_id, "MAX(segments.sequence_number)");
    if (!v) return std::unexpected(v.error());
    // 0 for a session without rows, the same answer as for one whose highest sequence number is 0.
    return v->value_or(0);
}

Result<std::optional<double>> max_committed_end_time(Database& db, std::string_view session_id,
                                                     std::string_view audio_source) {
    auto lane = normalize_audio_source(audio_source);
    if (!lane) {
        return std::unexpected(Error(fmt::format("invalid audio_source for watermark: {}", segment_quoted(audio_source)),
                                     ErrorKind::InvalidArgument));
    }
    // Compares the stored column and not the lane expression, so a row with a NULL audio_source
    // does not count, nor does one that is not final. The optional is passed on as it is, which
    // keeps "nothing committed yet" apart from 0.0.
    return segment_aggregate<double>(
        db, session_id, "MAX(segments.end_time)",
        " AND segments.audio_source = ?3 AND segments.is_final = 1 AND segments.end_time IS NOT NULL", *lane);
}

Result<std::string> get_transcript_text(Database& db, std::string_view session_id, std::size_t cap_bytes) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    std::string out;
    auto listed = segment_for_each_line(db, session_id, *scope, [&](const std::string& line) {
        // Tested before the line is added, so the text ends on a whole line and never exceeds the
        // cap. With a cap of 20, lines of 12 and 9 bytes give only the first; the listing ends
        // there, even if a shorter line would follow.
        if (out.size() + line.size() > cap_bytes) return false;
        out += line;
        return true;
    });
    if (!listed) return std::unexpected(listed.error());
    if (auto n = GET_TRANSCRIPT_TEXT_COUNT.bump(); telemetry_due(n)) {
        qv::log("[db-transcript] call #{} session={} cap={}B returned={}KB", n, short_session_id(session_id), cap_bytes,
                out.size() / 1024);
    }
    return out;
}

Result<std::string> get_prior_transcript(Database& db, std::string_view session_id) {
    auto guard = db.lock();
    std::vector<std::string> chain;
    std::string current(session_id);
    while (chain.size() < kPriorTranscriptMaxLinks) {
        auto prior = get_continued_from(db, current);
        // A failed look-up ends the walk just as a missing link does; the text then covers the
        // sessions found up to that point.
        if (!prior || prior->empty()) break;
        // Copied before the string is moved on; in the other order the chain would receive an
        // emptied string.
        chain.push_back(*prior);
        current = std::move(*prior);
    }
    // With no earlier session the result is empty text, and the call is not counted.
    if (chain.empty()) return std::string();
    // The walk runs back in time, so session D collects C, B, A; reversed, the text reads A, B, C.
    std::ranges::reverse(chain);

    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    std::string out;
    bool capped = false;
    for (const auto& prior : chain) {
        auto listed = segment_for_each_line(db, prior, *scope, [&](const std::string& line) {
            // Added before the test, unlike in get_transcript_text, so the text may pass the cap
            // by part of one line: 7990 bytes plus a line of 30 gives 8020 and then stops. The
            // closing note comes on top of that.
            out += line;
            if (out.size() > kPriorTranscriptCapBytes) capped = true;
            return !capped;
        });
        if (!listed) return std::unexpected(listed.error());
        // The callback's false ends only the listing of one session; without this break the next
        // one would still add a line.
        if (capped) break;
    }
    if (capped) out += "... [earlier conversation truncated]\n";
    if (auto n = GET_PRIOR_TRANSCRIPT_COUNT.bump(); telemetry_due(n)) {
        qv::log("[db-prior-transcript] call #{} session={} chain={} returned={}KB{}", n, short_session_id(session_id),
                chain.size(), out.size() / 1024, capped ? " (capped)" : "");
    }
    return out;
}

}  // namespace qv::db
