/*
 * Gives the model its tools over meetings, and holds the functions that carry out what the user
 * approved. Reading tools turn database rows into JSON or plain text. Tools that add something, or
 * bring an archived meeting back, write at once; those that would change existing content look up
 * their target, describe the change in words and file it with an action object. The functions
 * ending in _now take the values of such an action later and look the target up again, since it
 * may have changed or gone while the proposal waited.
 */
#include "agent/meeting_tools.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_args.h"
#include "agent/tool_proposals.h"
#include "core/json_null.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/commitments.h"
#include "db/database.h"
#include "db/highlights.h"
#include "db/notes.h"
#include "db/segment_edits.h"
#include "db/sessions.h"
#include "diarization/oracle.h"

namespace qv::agent::tools {
namespace {

using nlohmann::json;

// Without a count the model gets the recent meetings it most likely means; ten entries of about
// 200 bytes stay inside the loop's 4000-byte cut, twenty would not.
constexpr std::uint64_t kDefaultMeetingCount = 10;
// Marks a meeting's notes document among its other notes. Stored notes carry this text in their
// tags, so a changed value would no longer find them and update_meeting_notes would create a
// second document.
constexpr std::string_view kMeetingNotesTag = "meeting-notes";


// The meeting's insights as "[type] content" lines.
Result<std::string> insight_lines(db::Database& db, std::string_view session_id) {
    // A meeting without insights gives an empty string, not an error, so compare_meetings still
    // prints both headings.
    auto insights = db::get_insights(db, session_id);
    if (!insights) return std::unexpected(insights.error());
    std::vector<std::string> lines;
    lines.reserve(insights->size());
    for (const auto& i : *insights) lines.push_back(fmt::format("[{}] {}", i.type, i.content));
    return join(lines, "\n");
}

// Fails with "Meeting not found: <id>" unless the meeting is in the active scope.
Status require_meeting(db::Database& db, std::string_view session_id) {
    auto info = db::get_session_info(db, session_id);
    // The outer result is a failed read, the inner optional a meeting that was not found. Keeping
    // them apart stops a database error from being reported as NotFound.
    if (!info) return std::unexpected(info.error());
    if (!*info) return fail(fmt::format("Meeting not found: {}", session_id), ErrorKind::NotFound);
    return {};
}

// The meeting's id when the note exists and its meeting is in the active scope.
Result<std::optional<std::string>> note_session(db::Database& db, std::string_view note_id) {
    auto sid = db.query_one("SELECT session_id FROM meeting_notes WHERE id = ?1", {note_id},
                            [](const db::Statement& r) { return r.get<std::string>(0); });
    // Hands back a failed read and a missing note as they are; callers tell them apart by the
    // outer result.
    if (!sid || !*sid) return sid;
    auto info = db::get_session_info(db, **sid);
    if (!info) return std::unexpected(info.error());
    // A note whose meeting is out of scope gives the same empty answer as a note that does not
    // exist, so callers say "Note not found" for both.
    if (!*info) return std::optional<std::string>();
    return sid;
}

// The meeting's title as a proposal names it.
Result<std::string> meeting_title(db::Database& db, std::string_view session_id) {
    // Serves as the scope check too: the tools that call it file nothing when the meeting is not
    // found.
    auto info = db::get_session_info(db, session_id);
    if (!info) return std::unexpected(info.error());
    if (!*info) return fail(fmt::format("Meeting not found: {}", session_id), ErrorKind::NotFound);
    // A null title and an empty one both read "Untitled", so a proposal's sentence has no gap in
    // it.
    return (*info)->title && !(*info)->title->empty() ? *(*info)->title : std::string("Untitled");
}

// A text as a proposal quotes it: one line, cut.
std::string json_text(const json& row, std::string_view key) {
    // Returns the value as stored, uncut; an absent key, a null or another type gives an empty
    // string. Callers pass the result through proposal_quote where it is to be quoted.
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The one row of the session with that sequence number.
Result<std::int64_t> segment_row(db::Database& db, std::string_view session_id, std::int32_t sequence) {
    // Two rows are enough to know the number does not name one row.
    auto ids = db.query("SELECT id FROM segments WHERE session_id = ?1 AND sequence_number = ?2 LIMIT 2",
                        {session_id, sequence}, [](const db::Statement& r) { return r.get<std::int64_t>(0); });
    if (!ids) return std::unexpected(ids.error());
    // Sequence numbers are not assumed to be unique within a session. With two matches the call
    // fails instead of choosing one, because the proposal must name exactly the row that will be
    // changed.
    if (ids->empty()) return fail(fmt::format("Segment not found: {}", sequence), ErrorKind::NotFound);
    if (ids->size() > 1) return failf("Segment {} is ambiguous in session {}", sequence, session_id);
    return ids->front();
}

}  // namespace

ToolResult list_meetings(const ToolCall& call) {
    // The whole list is loaded and cut in the loop, so the order of list_sessions decides which
    // meetings are kept. A count of 0 ends the loop before the first entry and gives an empty
    // array.
    std::uint64_t count = arg_count(call.args, "count").value_or(kDefaultMeetingCount);
    auto sessions = db::list_sessions(call.db);
    if (!sessions) return std::unexpected(sessions.error());
    json out = json::array();
    for (const auto& s : *sessions) {
        if (out.size() >= count) break;
        out.push_back({{"id", s.id},
                       {"title", json_or_null(s.title)},
                       {"started_at", s.started_at},
                       {"ended_at", json_or_null(s.ended_at)},
                       {"total_segments", s.total_segments}});
    }
    return pretty_json(out);
}

ToolResult get_meeting_summary(const ToolCall& call) {
    auto insights = db::get_insights(call.db, arg_text(call.args, "session_id"));
    if (!insights) return std::unexpected(insights.error());
    json out = json::array();
    for (const auto& i : *insights)
        out.push_back({{"id", i.id}, {"type", i.type}, {"content", i.content}, {"created_at", i.created_at}});
    return pretty_json(out);
}

ToolResult compare_meetings(const ToolCall& call) {
    auto first = insight_lines(call.db, arg_text(call.args, "session_id_1"));
    // The error is passed on as it is, and the second meeting is then not read.
    if (!first) return first;
    auto second = insight_lines(call.db, arg_text(call.args, "session_id_2"));
    if (!second) return second;
    return fmt::format("Meeting 1:\n{}\n\nMeeting 2:\n{}", *first, *second);
}

ToolResult get_commitments(const ToolCall& call) {
    auto status = arg_opt_text(call.args, "status");
    // "all" and a missing status both mean no filter. The comparison is false for an empty
    // optional, so it needs no test beforehand.
    if (status == "all") status.reset();
    auto rows = db::get_commitments(call.db, status);
    if (!rows) return std::unexpected(rows.error());
    return pretty_json(json(*rows));
}

ToolResult create_commitment(const ToolCall& call) {
    db::NewCommitment c{.id = new_uuid_v4(),
                        .type = "action_item",
                        .owner = arg_opt_text(call.args, "owner").value_or("Unassigned"),
                        .description = arg_text(call.args, "description"),
                        .deadline = arg_opt_text(call.args, "deadline")};
    // A model may send "" for a deadline it does not know; it is passed on as no deadline, not as
    // an empty text.
    if (c.deadline && c.deadline->empty()) c.deadline.reset();
    if (auto st = db::add_commitment_with_assignment(call.db, c); !st) return std::unexpected(st.error());
    // The answer includes the id because resolve_commitment takes nothing else to find the
    // commitment again.
    return fmt::format("Created commitment: {} → {} (id: {})", c.owner, c.description, c.id);
}

// Changes nothing itself. The commitment is read first so that an unknown id fails here, before
// the user is asked, and so that the proposal can quote the description and owner and not a bare
// id.
ToolResult resolve_commitment(const ToolCall& call) {
    std::string id = arg_text(call.args, "commitment_id");
    auto row = db::get_commitment_by_id(call.db, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail(fmt::format("Commitment not found: {}", id), ErrorKind::NotFound);
    const std::string owner = json_text(**row, "owner");
    ProposalPlace place;
    // A commitment need not belong to a meeting: create_commitment sets none. The proposal is tied
    // to a session when the row names one.
    if (auto sid = json_text(**row, "session_id"); !sid.empty()) place.session_id = sid;
    return file_proposal(call.db, "resolve_commitment",
                         fmt::format("Mark the commitment {}{} as done", proposal_quote(json_text(**row, "description")),
                                     owner.empty() ? "" : fmt::format(" ({})", owner)),
                         {{"action", "resolve_commitment"}, {"commitment_id", id}}, place);
}

ToolResult add_note(const ToolCall& call) {
    std::string session_id = arg_text(call.args, "session_id");
    std::string text = arg_text(call.args, "text");
    // The empty tag list makes this an ordinary note, which update_meeting_notes will not take for
    // the meeting's notes document.
    if (auto st = db::add_note(call.db, new_uuid_v4(), session_id, text, std::nullopt, std::nullopt, "[]"); !st)
        return std::unexpected(st.error());
    return fmt::format("Added note to session {}: {}", session_id, text);
}

ToolResult update_note(const ToolCall& call) {
    std::string id = arg_text(call.args, "note_id");
    std::string text = arg_text(call.args, "text");
    // Comes before the text is read, so that a note outside the active scope is not quoted in a
    // proposal.
    auto session = note_session(call.db, id);
    if (!session) return std::unexpected(session.error());
    if (!*session) return fail(fmt::format("Note not found: {}", id), ErrorKind::NotFound);
    auto old = call.db.query_one("SELECT text FROM meeting_notes WHERE id = ?1", {id},
                                 [](const db::Statement& r) { return r.text(0); });
    if (!old) return std::unexpected(old.error());
    // The sentence shows old and new text in quoted form for the user to compare, while the action
    // keeps the complete new text, which is what update_note_now writes. The fallback covers a
    // note deleted between the two reads.
    return file_proposal(call.db, "update_note",
                         fmt::format("Replace the note {} with {}", proposal_quote(old->value_or("")), proposal_quote(text)),
                         {{"action", "update_note"}, {"note_id", id}, {"text", text}}, {.session_id = **session});
}

ToolResult get_meeting_notes(const ToolCall& call) {
    auto notes = db::get_notes(call.db, arg_text(call.args, "session_id"));
    if (!notes) return std::unexpected(notes.error());
    std::vector<std::string> parts;
    parts.reserve(notes->size());
    // The id comes first in each entry because update_note needs it to name a note.
    for (const auto& n : *notes) parts.push_back(fmt::format("ID: {}\nTags: {}\nText: {}\n---", n.id, n.tags, n.text));
    return join(parts, "\n");
}

ToolResult update_meeting_notes(const ToolCall& call) {
    std::string session_id = arg_text(call.args, "session_id");
    std::string text = arg_text(call.args, "text");
    // Fetched before the transaction, as scope check and for the proposal's wording.
    auto title = meeting_title(call.db, session_id);
    if (!title) return std::unexpected(title.error());
    // One transaction: two calls at once must not both create the document.
    return call.db.transaction(
        [&]() -> ToolResult {
            // The search has to be inside the transaction. An immediate transaction in SQLite
            // takes the write lock at its start, so a second call looks for the document after the
            // first has finished and finds the one it created.
            auto notes = db::get_notes(call.db, session_id);
            if (!notes) return std::unexpected(notes.error());
            for (const auto& n : *notes) {
                // The tags are searched as raw text, not parsed. The first note that has the tag
                // is taken as the document, and the proposal filed for it uses the same
                // update_note action as a single note does.
                if (n.tags.find(kMeetingNotesTag) == std::string::npos) continue;
                // Rewriting the document would lose what the user wrote or kept there.
                return file_proposal(call.db, "update_meeting_notes",
                                     fmt::format("Replace the meeting notes of '{}' with {}", *title, proposal_quote(text)),
                                     {{"action", "update_note"}, {"note_id", n.id}, {"text", text}},
                                     {.session_id = session_id});
            }
            // Gives the text ["ai","meeting-notes"], in which the search above finds the tag on
            // the next call.
            std::string tags = json::array({"ai", kMeetingNotesTag}).dump();
            if (auto st = db::add_note(call.db, new_uuid_v4(), session_id, text, std::nullopt, std::nullopt, tags); !st)
                return std::unexpected(st.error());
            return fmt::format("Created meeting notes for session {}", session_id);
        },
        db::TxMode::Immediate);
}

ToolResult rename_speaker(const ToolCall& call) {
    std::string session_id = arg_text(call.args, "session_id");
    std::string name = arg_text(call.args, "new_name");
    auto index = arg_int32(call.args, "speaker_index");
    // Tested before any read: the index goes into the action as a number, and there is no default
    // speaker to fall back on.
    if (!index) return fail("speaker_index must be an integer");
    auto title = meeting_title(call.db, session_id);
    if (!title) return std::unexpected(title.error());
    // The user sees the name in quoted form together with the meeting's title; the action holds
    // the name as given, and rename_speaker_now applies it to the session's segments on approval.
    return file_proposal(call.db, "rename_speaker",
                         fmt::format("Rename speaker {} to {} in '{}'", *index, proposal_quote(name), *title),
                         {{"action", "rename_speaker"},
                          {"new_name", name},
                          {"session_id", session_id},
                          {"speaker_index", *index}},
                         {.session_id = session_id});
}

ToolResult edit_transcript_segment(const ToolCall& call) {
    std::string session_id = arg_text(call.args, "session_id");
    std::string text = arg_text(call.args, "new_text");
    auto sequence = arg_int32(call.args, "sequence_number");
    if (!sequence) return fail("sequence_number must be an integer");
    auto title = meeting_title(call.db, session_id);
    if (!title) return std::unexpected(title.error());
    // Resolves the sequence number to a row id now, at filing time. If the model names row 12 and
    // that is id 845, the action stores 845, so the approval changes the row whose text the user
    // was shown, even if the numbering has shifted by then.
    auto row = segment_row(call.db, session_id, *sequence);
    if (!row) return std::unexpected(row.error());
    auto old = call.db.query_one("SELECT text FROM segments WHERE id = ?1", {*row},
                                 [](const db::Statement& r) { return r.text(0); });
    if (!old) return std::unexpected(old.error());
    // segment_id is what the edit goes by; sequence_number travels along so that later messages
    // can name the row by the number the model used.
    return file_proposal(call.db, "edit_transcript_segment",
                         fmt::format("Change row {} of '{}' from {} to {}", *sequence, *title,
                                     proposal_quote(old->value_or("")), proposal_quote(text)),
                         {{"action", "edit_segment"},
                          {"new_text", text},
                          {"segment_id", *row},
                          {"sequence_number", *sequence},
                          {"session_id", session_id}},
                         {.session_id = session_id});
}

ToolResult archive_meeting(const ToolCall& call) {
    std::string id = arg_text(call.args, "session_id");
    if (id.empty()) return fail("session_id is required");
    auto given = arg_opt_text(call.args, "reason");
    // A reason of nothing but spaces counts as none and gets the default "user requested".
    if (given && trim(*given).empty()) given.reset();
    auto title = meeting_title(call.db, id);
    if (!title) return std::unexpected(title.error());
    // A reason the model gave is its words, not the user's: one bounded line in quotes, stored as shown.
    const std::string quoted = given ? proposal_quote(*given) : std::string();
    // Takes off the quote marks again, so the stored reason is the bounded text the user saw and
    // not the model's full input. It relies on proposal_quote putting a one-byte mark at both
    // ends: a quoted old demo has 10 bytes, and substr(1, 8) gives the 8 between them.
    const std::string reason = given ? quoted.substr(1, quoted.size() - 2) : std::string("user requested");
    // The two wordings keep the sources apart: a reason from the model is labelled as its own
    // words, the default is shown plainly.
    return file_proposal(call.db, "archive_meeting",
                         given ? fmt::format("Archive the meeting '{}' (Qel's reason, in its own words: {})", *title,
                                             quoted)
                               : fmt::format("Archive the meeting '{}' (reason: {})", *title, reason),
                         {{"action", "archive_session"}, {"reason", reason}, {"session_id", id}},
                         {.session_id = id});
}

ToolResult list_archived_meetings(const ToolCall& call) {
    auto rows = db::list_archived_sessions(call.db);
    if (!rows) return std::unexpected(rows.error());
    // Says so in words, since a heading with a zero and no lines below would tell the model less.
    if (rows->empty()) return std::string("No archived meetings.");
    std::vector<std::string> lines;
    lines.reserve(rows->size());
    for (const auto& r : *rows) {
        // The id closes the line because unarchive_meeting asks for it.
        lines.push_back(fmt::format("- {} | {} | {} segments | reason: {} (id: {})", r.title.value_or("Untitled"),
                                    r.started_at, r.total_segments, r.archive_reason.value_or("none"), r.id));
    }
    return fmt::format("{} archived meetings:\n{}", rows->size(), join(lines, "\n"));
}

// Runs without a proposal, unlike archiving: it brings a meeting back and replaces no content.
ToolResult unarchive_meeting(const ToolCall& call) {
    std::string id = arg_text(call.args, "session_id");
    if (id.empty()) return fail("session_id is required");
    return call.db.transaction(
        [&]() -> ToolResult {
            // Check and change share one transaction, so the meeting cannot leave the scope
            // between them. This relies on get_session_info answering for archived meetings too.
            if (auto st = require_meeting(call.db, id); !st) return std::unexpected(st.error());
            auto title = db::unarchive_session(call.db, id);
            if (!title) return std::unexpected(title.error());
            return fmt::format("Restored '{}' to active meetings", *title);
        },
        db::TxMode::Immediate);
}

}  // namespace qv::agent::tools

namespace qv::agent {

// Reads the commitment again, as it may have been deleted since the proposal was filed; the user
// then gets "Commitment not found" and not a false success.
Result<std::string> resolve_commitment_now(db::Database& db, std::string_view id) {
    auto row = db::get_commitment_by_id(db, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail(fmt::format("Commitment not found: {}", id), ErrorKind::NotFound);
    if (auto st = db::resolve_commitment(db, id, std::nullopt); !st) return std::unexpected(st.error());
    return fmt::format("Resolved commitment: {}", id);
}

Result<std::string> update_note_now(db::Database& db, std::string_view note_id, std::string_view text) {
    return db.transaction([&]() -> Result<std::string> {
        // The helper sits in the unnamed namespace inside tools and can be reached from here
        // because both are in the same source file; moving either one out would break the call.
        // Lookup and write share a transaction, so the note found is the note written.
        auto session = tools::note_session(db, note_id);
        if (!session) return std::unexpected(session.error());
        if (!*session) return fail(fmt::format("Note not found: {}", note_id), ErrorKind::NotFound);
        if (auto st = db::update_note(db, note_id, text); !st) return std::unexpected(st.error());
        return fmt::format("Updated note {}", note_id);
    });
}

Result<std::string> rename_speaker_now(db::Database& db, std::string_view session_id, std::int32_t index,
                                       std::string_view name) {
    if (auto st = tools::require_meeting(db, session_id); !st) return std::unexpected(st.error());
    // Passes llm_correction as the source of the write: the user approved the new name, but it was
    // the model that proposed it.
    auto changed = diarization::oracle::route_update_all_segments_speaker(db, session_id, index, name,
                                                                         diarization::WriteSource::llm_correction);
    if (!changed) return std::unexpected(changed.error());
    return fmt::format("Renamed speaker {} to '{}' in session {}", index, name, session_id);
}

Result<std::string> edit_segment_now(db::Database& db, std::string_view session_id, std::int64_t segment_id,
                                     std::int32_t sequence, std::string_view text) {
    return db.transaction(
        [&]() -> Result<std::string> {
            if (auto st = tools::require_meeting(db, session_id); !st) return std::unexpected(st.error());
            // Goes by the row id stored in the action and does not look up the sequence number
            // again, which could by now name another row or more than one.
            auto changed = db::update_segment_text_by_id(db, session_id, segment_id, text);
            if (!changed) return std::unexpected(changed.error());
            // No changed row means the segment is gone since the proposal was filed. The message
            // gives the sequence number, as the row id was not shown to the user.
            if (*changed == 0) return fail(fmt::format("Segment not found: {}", sequence), ErrorKind::NotFound);
            return fmt::format("Updated segment {} text in session {}", sequence, session_id);
        },
        db::TxMode::Immediate);
}

Result<std::string> archive_meeting_now(db::Database& db, std::string_view session_id, std::string_view reason) {
    return db.transaction(
        [&]() -> Result<std::string> {
            // The scope is checked again because the approval can come long after archive_meeting
            // looked the meeting up.
            if (auto st = tools::require_meeting(db, session_id); !st) return std::unexpected(st.error());
            auto title = db::archive_session(db, session_id, reason);
            if (!title) return std::unexpected(title.error());
            // The title is the one archive_session returns, not the one in the proposal, and the
            // reason is the text the proposal stored.
            return fmt::format("Archived '{}' (reason: {})", *title, reason);
        },
        db::TxMode::Immediate);
}

}  // namespace qv::agent
