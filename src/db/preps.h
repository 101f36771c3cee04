// Meeting preps: the user's preparation record for one meeting, one row of `meeting_prep`,
// read as one JSON object keyed by column name (the prep object).
//
//   db::create_meeting_prep(db, id, "Acme renewal", "Dana, Lee", std::nullopt, "Close the deal");
//   db::update_meeting_prep_field(db, id, "session_id", session);   // a session start links it
//   auto prep = db::get_meeting_prep_by_session(db, continued);     // found through the chain
//
// The prep object holds 25 keys: id, session_id, title, people, topics, goal, prep_chat,
// uploaded_docs, talking_points, context_cache, status, last_extraction_result,
// generated_notes, tooltip_definitions, stream_id, research_plan, scheduled_start_at,
// scheduled_end_at, calendar_name, meeting_location, video_url, attendee_count, source_id,
// source_external_id, is_likely_meeting. Text columns are strings or null (JSON columns as
// their stored text); attendee_count is an integer (NULL as 0); is_likely_meeting is true for
// a stored integer other than 0. A row whose id, title or status is NULL is unreadable.
//
// Lifecycle of `status`: "prep" (created) --session start--> "live" --session stop-->
// "complete"; the assistant's approved archive writes "archived"; the page may write any word.
//
// Scope: a prep belongs to the scope active at its creation and is invisible from every other
// one (get and list leave it out, an update changes nothing). A failed scope read is the
// error of create, list and update, and reads as no prep in the two readers that never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::db {

class Database;

// A duplicate id is the engine's constraint error.
Status create_meeting_prep(Database& db, std::string_view id, std::string_view title,
                           std::optional<std::string_view> people, std::optional<std::string_view> topics,
                           std::optional<std::string_view> goal);
// The prep object; none for no row, another scope's row, an unreadable row or any failure.
std::optional<nlohmann::json> get_meeting_prep(Database& db, std::string_view prep_id);
// At most 20 summaries (id, title, people, status, created_at, scheduled_start_at,
// scheduled_end_at, calendar_name, meeting_location, attendee_count), latest first by
// scheduled start, or by creation for unscheduled preps. Unreadable rows are skipped.
Result<std::vector<nlohmann::json>> list_meeting_preps(Database& db);
// The prep linked to the session, else to the session it continues, and so on: at most 10
// sessions are looked at, which also ends a chain that loops. Of two preps on one session the
// newer wins. The prep object without last_extraction_result and stream_id (23 keys). Never
// fails: none on any failure.
std::optional<nlohmann::json> get_meeting_prep_by_session(Database& db, std::string_view session_id);
// Sets one column, stored exactly as given. Only the 25 columns of the prep object without id
// plus notes_hash may be named ("Invalid field: <field>" otherwise, before any statement);
// attendee_count takes a whole number and is_likely_meeting 0 or 1 ("Invalid value for
// <field>: <value>"), so the readers can always read them. A non-blank session_id must name a
// session of the active scope ("Session not found: <value>"). An id of no prep in scope
// changes nothing and succeeds.
Status update_meeting_prep_field(Database& db, std::string_view prep_id, std::string_view field,
                                 std::string_view value);
// Removes the prep of the active scope with the rows that hang on it: the live cards of its
// linked session, its documents with their chunks, its evidence cards and research ledger. The
// dependent deletions read the prep and document rows, so they run first; a failed one is
// logged and the rest go on, and only the prep row's own deletion is the error. Queued jobs
// and the prep's chat stay. No prep with this id succeeds.
Status delete_meeting_prep(Database& db, std::string_view prep_id);

}  // namespace qv::db
