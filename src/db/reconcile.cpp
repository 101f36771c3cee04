/*
 * Closes a session's topics, spreads their sequence ranges over its transcript rows and notes,
 * seals the last topic's notes and then measures what is left uncovered. The entry point at the
 * end runs the helpers in a fixed order, because each works from what the one before it stored.
 * Apart from the spans built after closing, the steps pass their results on through the database,
 * so topics are read again before the final one is chosen and before the check. An error that a
 * helper returns ends the run.
 */
#include "db/reconcile.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log.h"
#include "db/database.h"
#include "db/row_reads.h"
#include "db/telemetry.h"
#include "db/topics.h"

namespace qv::db {

namespace {

// Takes ?1 as the session id and ?2 as the scope, so a statement that embeds it binds those two
// first and numbers any values of its own from ?3.
constexpr std::string_view kReconcileSessionInScope =
    "EXISTS (SELECT 1 FROM sessions s WHERE s.id = ?1 AND s.local_scope = ?2)";

// Both ends are inclusive, so spans 1 to 40 and 40 to 120 both hold row 40, and the order of the
// list decides which one gets it.
struct ReconcileSpan {
    std::string topic_id;
    std::int32_t first = 0;
    std::int32_t last = 0;
};

// Closed topics are loaded too, with `open` false, because their starts still limit how far a
// leading open topic may run.
struct ReconcileOpenRow {
    std::string id;
    std::optional<std::int32_t> start_seq;
    bool open = false;
};

struct ReconcileNote {
    std::string id;
    std::optional<std::int32_t> linked_seq;
    std::optional<double> timestamp;
};

// Must pass before a 64-bit value is narrowed: 2147483648 would otherwise turn into a negative
// sequence number.
bool reconcile_fits(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// A topic's sequence range, when it has both ends and they are sequence numbers.
std::optional<std::pair<std::int32_t, std::int32_t>> reconcile_range(const TopicRow& t) {
    // A topic that yields no range here tags no rows, homes no notes and covers nothing in the gap
    // check.
    if (!t.start_segment_seq || !t.end_segment_seq) return std::nullopt;
    if (!reconcile_fits(*t.start_segment_seq) || !reconcile_fits(*t.end_segment_seq)) return std::nullopt;
    return std::pair{static_cast<std::int32_t>(*t.start_segment_seq), static_cast<std::int32_t>(*t.end_segment_seq)};
}

// Step 1: closes the open topics; returns how many rows changed.
Result<std::uint64_t> reconcile_close_topics(Database& db, std::string_view session_id, std::int32_t last_seq,
                                             double end_time) {
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // A row that cannot be decoded is missing from this list, yet the second update below still
    // closes it, since that one selects by SQL alone.
    auto topics = detail::read_rows_skipping(
        db,
        fmt::format("SELECT id, start_segment_seq, end_time IS NULL FROM meeting_topics WHERE session_id = ?1 AND {} "
                    "ORDER BY COALESCE(start_segment_seq, 0) ASC, start_time ASC",
                    kReconcileSessionInScope),
        {session_id, *scope}, [](const Statement& row) -> Result<ReconcileOpenRow> {
            auto c = detail::read_columns<std::string, std::optional<std::int32_t>, bool>(row);
            if (!c) return std::unexpected(c.error());
            auto& [id, start, open] = *c;
            return ReconcileOpenRow{std::move(id), start, open};
        });
    if (!topics) return std::unexpected(topics.error());

    // The first row of the session; 1 when it has none or the read fails.
    std::int32_t first_seq = 1;
    auto first = db.query_one("SELECT MIN(sequence_number) FROM segments WHERE session_id = ?1", {session_id},
                              [](const Statement& row) { return row.get<std::optional<std::int32_t>>(0); });
    // Three layers are unwrapped: the read succeeded, a row came back, and its value is not NULL.
    // MIN over no rows still returns one row, holding NULL.
    if (first && *first && **first) first_seq = ***first;

    std::uint64_t closed = 0;
    // A leading open topic that starts at or before the first row runs up to where the next
    // topic starts, not to the end of the session.
    const auto& lead = topics->empty() ? ReconcileOpenRow{} : topics->front();
    // A lone open topic needs no special end, so it is left to the general update below. A lead
    // without a start counts as starting at the first row.
    if (topics->size() >= 2 && lead.open && lead.start_seq.value_or(first_seq) <= first_seq) {
        std::optional<std::int32_t> next_start;
        // Topics without a start are passed over, as they give no point at which the lead could
        // end.
        for (std::size_t i = 1; i < topics->size(); ++i) {
            const auto& s = (*topics)[i].start_seq;
            if (s && (!next_start || *s < *next_start)) next_start = *s;
        }
        // With open topics starting at 1, 40 and 90 and last_seq 120, the lead ends at 40 and the
        // others at 120. The max keeps the end from falling before the start: a lead without a
        // start, a first row of 5 and a next start of 3 give 5.
        std::int32_t end_seq = std::max(lead.start_seq.value_or(first_seq), next_start.value_or(last_seq));
        auto r = db.execute(fmt::format("UPDATE meeting_topics SET end_time = ?3, end_segment_seq = ?4 "
                                        "WHERE id = ?5 AND session_id = ?1 AND end_time IS NULL AND {}",
                                        kReconcileSessionInScope),
                            {session_id, *scope, end_time, end_seq, lead.id});
        if (!r) return std::unexpected(r.error());
        closed += static_cast<std::uint64_t>(*r);
    }
    // Has to run after the lead's own update. The lead then has an end time and no longer matches,
    // so it keeps its earlier end and is not counted twice.
    auto r = db.execute(fmt::format("UPDATE meeting_topics SET end_time = ?3, end_segment_seq = ?4 "
                                    "WHERE session_id = ?1 AND end_time IS NULL AND {}",
                                    kReconcileSessionInScope),
                        {session_id, *scope, end_time, last_seq});
    if (!r) return std::unexpected(r.error());
    return closed + static_cast<std::uint64_t>(*r);
}

// The sequence number a note is about: its linked row, else the row that starts nearest its
// timestamp (ties to the lower number). Rows without a start time are never nearest: their
// distance is unknown, not zero.
std::optional<std::int32_t> reconcile_note_seq(Database& db, std::string_view session_id, const ReconcileNote& note) {
    // A link wins even when a timestamp is present, and its number is used without looking up the
    // row.
    if (note.linked_seq) return note.linked_seq;
    if (!note.timestamp) return std::nullopt;
    // For a timestamp of 12.0 and rows 3 and 4 starting at 10.0 and 14.0, both are 2.0 away and
    // row 3 is taken. SQLite sorts NULL first in ascending order, so without the IS NOT NULL test
    // a row with no start time would come out on top.
    auto seq = db.query_one(
        "SELECT sequence_number FROM segments WHERE session_id = ?1 AND start_time IS NOT NULL "
        "ORDER BY ABS(start_time - ?2) ASC, sequence_number ASC LIMIT 1",
        {session_id, *note.timestamp}, [](const Statement& row) { return row.get<std::int32_t>(0); });
    // A failed read is treated like no row, so the note falls back to kUnscopedTopic and the step
    // goes on.
    if (!seq || !*seq) return std::nullopt;
    return **seq;
}

struct ReconcileTagged {
    std::uint64_t segments = 0;
    std::uint64_t notes = 0;
};

// Steps 3 and 4: tags the rows without a topic, then homes the active notes without one.
Result<ReconcileTagged> reconcile_tag(Database& db, std::string_view session_id,
                                      const std::vector<ReconcileSpan>& spans) {
    auto guard = db.lock();
    ReconcileTagged out;
    for (const auto& span : spans) {
        // Rows already tagged keep their topic, so where spans overlap the earlier one wins.
        auto r = db.execute(
            "UPDATE segments SET topic_id = ?1 WHERE session_id = ?2 AND sequence_number BETWEEN ?3 AND ?4 "
            "AND (topic_id IS NULL OR topic_id = '')",
            {span.topic_id, session_id, span.first, span.last});
        if (!r) return std::unexpected(r.error());
        out.segments += static_cast<std::uint64_t>(*r);
    }

    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // The list is complete before the first update, so the loop does not change topic_id while a
    // query that filters on it is still stepping.
    auto notes = detail::read_rows_skipping(
        db,
        fmt::format("SELECT id, linked_segment_seq, timestamp_seconds FROM meeting_notes WHERE session_id = ?1 "
                    "AND topic_id IS NULL AND (status IS NULL OR status = 'active') AND {}",
                    kReconcileSessionInScope),
        {session_id, *scope}, [](const Statement& row) -> Result<ReconcileNote> {
            auto c = detail::read_columns<std::string, std::optional<std::int32_t>, std::optional<double>>(row);
            if (!c) return std::unexpected(c.error());
            auto& [id, seq, ts] = *c;
            return ReconcileNote{std::move(id), seq, ts};
        });
    if (!notes) return std::unexpected(notes.error());
    for (const auto& note : *notes) {
        // Starting from the marker gives a note with no row, or with a row outside the spans, a
        // topic_id that is not NULL, so a second run does not pick it up again.
        std::string topic(kUnscopedTopic);
        if (auto seq = reconcile_note_seq(db, session_id, note)) {
            // Goes by the spans and not by the topic_id stored on the row, so a row that was
            // tagged earlier with another topic does not decide the note's home.
            auto home = std::find_if(spans.begin(), spans.end(),
                                     [&](const ReconcileSpan& s) { return s.first <= *seq && *seq <= s.last; });
            if (home != spans.end()) topic = home->topic_id;
        }
        // Testing topic_id again keeps a home that was set since the list was read; such a note
        // adds 0 to the count.
        auto r = db.execute(
            fmt::format("UPDATE meeting_notes SET topic_id = ?3 WHERE id = ?4 AND topic_id IS NULL AND {}",
                        kReconcileSessionInScope),
            {session_id, *scope, topic, note.id});
        if (!r) return std::unexpected(r.error());
        out.notes += static_cast<std::uint64_t>(*r);
    }
    return out;
}

// Uncovered stretches of [min_seq, max_seq]; `ranges` sorted by start.
std::vector<std::pair<std::int32_t, std::int32_t>> reconcile_gaps(
    const std::vector<std::pair<std::int32_t, std::int32_t>>& ranges, std::int32_t min_seq, std::int32_t max_seq) {
    // Sweeps once with `cursor` as the lowest number not yet covered. For bounds 1 to 40 and
    // ranges 3-10, 8-20 and 25-30 it moves through 1, 11, 21 and 31, giving the gaps 1-2, 21-24
    // and 31-40.
    std::vector<std::pair<std::int32_t, std::int32_t>> gaps;
    if (max_seq < min_seq) return gaps;
    if (ranges.empty()) {
        // A session without rows arrives with both bounds 0, and this test keeps it from reporting
        // a gap.
        if (max_seq > 0) gaps.emplace_back(min_seq, max_seq);
        return gaps;
    }
    std::int64_t cursor = min_seq;   // wide: a range may end at the largest sequence number
    for (const auto& [start, end] : ranges) {
        // The test also makes the narrowing sound: a cursor below a 32-bit start fits in 32 bits,
        // and start - 1 cannot underflow.
        if (start > cursor) gaps.emplace_back(static_cast<std::int32_t>(cursor), start - 1);
        // The max stops a nested range from pulling the cursor back: after 1-50, a range 10-20
        // leaves it at 51.
        cursor = std::max<std::int64_t>(cursor, std::int64_t{end} + 1);
    }
    if (cursor <= max_seq) gaps.emplace_back(static_cast<std::int32_t>(cursor), max_seq);
    return gaps;
}

// Step 6 after its topic read: the report, and its verdict line.
Result<CoverageReport> reconcile_check(Database& db, std::string_view session_id, const std::vector<TopicRow>& topics) {
    auto guard = db.lock();
    CoverageReport report;
    report.session_id = std::string(session_id);
    auto bounds = db.query_one(
        "SELECT MIN(sequence_number), MAX(sequence_number) FROM segments WHERE session_id = ?1", {session_id},
        [](const Statement& row) { return detail::read_columns<std::optional<std::int32_t>, std::optional<std::int32_t>>(row); });
    if (bounds && *bounds) {
        report.min_seq = std::get<0>(**bounds).value_or(0);
        report.max_seq = std::get<1>(**bounds).value_or(0);
    }

    report.topics = topics.size();
    std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
    // Holds the ids of topics without a usable range as well, so a note in such a topic still has
    // a home.
    std::unordered_set<std::string> ids;
    for (const auto& t : topics) {
        if (t.open()) ++report.open_topics;
        if (auto r = reconcile_range(t)) ranges.push_back(*r);
        ids.insert(t.id);
    }
    // reconcile_gaps only moves forward, so an unsorted range would make it report stretches that
    // a later one covers.
    std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    report.gaps = reconcile_gaps(ranges, report.min_seq, report.max_seq);

    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    auto homes = detail::read_rows_skipping(
        db,
        fmt::format("SELECT topic_id FROM meeting_notes WHERE session_id = ?1 "
                    "AND (status IS NULL OR status = 'active') AND {}",
                    kReconcileSessionInScope),
        {session_id, *scope}, [](const Statement& row) { return row.get<std::optional<std::string>>(0); });
    if (!homes) return std::unexpected(homes.error());
    report.active_notes = homes->size();
    for (const auto& home : *homes) {
        // Orphaned means no topic at all, or an id that is not among this session's topics, such
        // as one whose topic row is gone.
        if (!home || (*home != kUnscopedTopic && !ids.contains(*home))) ++report.orphaned_notes;
    }

    auto session = short_session_id(session_id);
    if (report.clean()) {
        qv::log("[topic-coverage] ok session={} topics={} seq[{}..{}] active_notes={}", session, report.topics,
                report.min_seq, report.max_seq, report.active_notes);
    } else {
        std::string gaps;
        for (const auto& [first, last] : report.gaps) {
            gaps += fmt::format("{}({}, {})", gaps.empty() ? "" : ", ", first, last);
        }
        qv::log("[topic-coverage] FAIL session={} open_topics={} gaps=[{}] orphaned_notes={}/{} seq[{}..{}] topics={}",
                session, report.open_topics, gaps, report.orphaned_notes, report.active_notes, report.min_seq,
                report.max_seq, report.topics);
    }
    return report;
}

}  // namespace

Result<CoverageReport> reconcile_session_at_stop(Database& db, std::string_view session_id, std::int32_t last_seq,
                                                 double end_time) {
    // Closing comes first because it writes the end numbers; a topic without one would give no
    // span below.
    auto closed = reconcile_close_topics(db, session_id, last_seq, end_time);
    if (!closed) return std::unexpected(closed.error());

    auto topics = get_topics(db, session_id);
    if (!topics) return std::unexpected(topics.error());
    std::vector<ReconcileSpan> spans;
    for (const auto& t : *topics) {
        if (auto r = reconcile_range(t)) spans.push_back({t.id, r->first, r->second});
    }
    auto tagged = reconcile_tag(db, session_id, spans);
    if (!tagged) return std::unexpected(tagged.error());

    // The final topic ends last; of equal ends the later-starting one. Topics without an end
    // sequence number rank below every number.
    topics = get_topics(db, session_id);
    if (!topics) return std::unexpected(topics.error());
    // Points into `topics`, so it must not be used once that list is assigned again after the
    // sealing.
    const TopicRow* final_topic = nullptr;
    for (const auto& t : *topics) {
        if (t.open()) continue;
        // With ends 40, 120, 120 and none, in list order, the third is chosen: >= lets the later
        // of equal ends win, and a missing end replaces only another missing end.
        if (!final_topic || (t.end_segment_seq &&
                             (!final_topic->end_segment_seq || *t.end_segment_seq >= *final_topic->end_segment_seq)) ||
            (!t.end_segment_seq && !final_topic->end_segment_seq)) {
            final_topic = &t;
        }
    }
    std::uint64_t sealed = 0;
    if (final_topic) {
        auto n = seal_topic_notes(db, session_id, final_topic->id);
        if (!n) return std::unexpected(n.error());
        sealed = *n;
    }

    topics = get_topics(db, session_id);
    if (!topics) return std::unexpected(topics.error());
    auto report = reconcile_check(db, session_id, *topics);
    if (!report) return report;
    // Comes after the verdict line, which reconcile_check logs as its last act, so a failed check
    // leaves neither line.
    qv::log("[topic-coverage] reconcile session={} closed={} final_sealed={} segs_tagged={} notes_homed={}",
            short_session_id(session_id), *closed, sealed, tagged->segments, tagged->notes);
    return report;
}

}  // namespace qv::db
