// The page's commands over a finished meeting: reprocess_transcript (suggestions and notes
// from the whole transcript), update_meeting_document (the living document),
// generate_notes_retroactive (one comprehensive notes document) and
// extract_meeting_knowledge_now (the meeting's knowledge and people into memory),
// get_final_transcript_state (where the decode after the meeting is) and start_final_transcript
// (the page's request for it). Each is thin: it hands the application's database and model, or
// its re-pass record, to its pass and answers the pass's value or error text unchanged; the
// passes keep their own gates.
#pragma once

#include "commands/command_body.h"
#include "commands/model_access.h"

namespace qv::commands {

Result<Json> reprocess_transcript(const ModelServices& model, const Args& args);       // the count
Result<Json> update_meeting_document(const ModelServices& model, const Args& args);    // the outcome
Result<Json> generate_notes_retroactive(const ModelServices& model, const Args& args);  // the count
Result<Json> extract_meeting_knowledge_now(const ModelServices& model, const Args& args);  // the report
// {ahead, audio_seconds, can_start, decoded_seconds, remaining_seconds, stage, state}, or null
// for an unknown session.
Result<Json> get_final_transcript_state(session::AppState& state, const Args& args);
Result<Json> start_final_transcript(session::AppState& state, const Args& args);   // the state after it

}  // namespace qv::commands
