// Every text the meeting features send to the local model. Each builder is a pure function of
// borrowed texts that returns the two messages of one chat request; the caller picks the token
// limit and temperature, sends the pair and reads the reply. Nothing here calls the model or
// can fail.
//
//   auto p = prompts::unified_meeting_tick({.transcript = tail, .new_segments = fresh,
//                                           .note_state = notes, .target_block = target});
//   auto reply = engine.simple_chat(p.system, p.user, 4000, 0.2f);
//
// User texts are blocks: a header line "=== name ===", a newline and the content, with a blank
// line between blocks and none after the last. An optional block is left out when its input is
// empty (zero length, unless a builder says trimmed). The system texts are fixed; the reply
// readers rely on the contract lines in them ("OUTPUT FORMAT: ...", "OUTPUT EXACTLY:", ...),
// so change those only together with their readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::meeting::grounding {
struct TargetContract;
}

namespace qv::meeting::prompts {

struct Prompt {
    std::string system;
    std::string user;
};

// ---- Live meeting -------------------------------------------------------------------------

// Trimmed, then cut to `max_chars` characters with "…" appended when it was longer.
std::string clip_chars(std::string_view text, std::size_t max_chars);

// The lines "Intent:", "Read by / used for:", "Must address:", "Done when:" with its "- " lines
// and "Avoid:", each only when its source is set, clipped to prompt size; "" for an empty
// contract. Callers put it under a target header and skip the block when it is empty.
std::string render_target_block(const grounding::TargetContract& contract);

struct MeetingTickInput {
    std::string_view transcript;       // the transcript tail, context only
    std::string_view new_segments;     // the rows the model analyses this cycle
    std::string_view note_state;       // the notes block the model maintains by handle
    std::string_view meeting_context;  // prep context
    std::string_view known_people;     // only its first 500 bytes are sent
    std::string_view target_block;     // render_target_block's text; adds the "target_drift" key
    std::string_view topic_outline;
};
// Living notes, topic status, speaker corrections, coaching and target drift in one request;
// the reply is one JSON object.
Prompt unified_meeting_tick(const MeetingTickInput& in);

// Plain-line live notes: "Action: ...", "Decision: ..." or a key point per line, or "none".
Prompt extract_live_notes(std::string_view recent_transcript, std::string_view existing_notes,
                          std::string_view meeting_context);

struct MeetingDocumentInput {
    std::string_view current_document;
    std::string_view recent_transcript;
    std::string_view meeting_context;
    std::string_view topics;
    std::string_view target_block;
};
// The living Markdown meeting document, returned whole.
Prompt update_meeting_document(const MeetingDocumentInput& in);

// Style "professional", "detailed" or "concise" (exact); anything else asks for a plain
// improvement.
Prompt rewrite_note(std::string_view note_text, std::string_view style);

// The meeting chat: the user's message after the meeting's context (live_chat.h). The reply's
// COMPARE:, FLOW:, ... lines are drawn as graphics by the page.
Prompt live_chat(std::string_view context, std::string_view message);

// ---- After the meeting, knowledge and prep ------------------------------------------------

Prompt meeting_title(std::string_view transcript);
Prompt meeting_summary(std::string_view transcript);
// Reply: a JSON array of {"decision", "context"}.
Prompt extract_decisions(std::string_view transcript);
// Reply: a JSON array of {"task", "assignee_name", "deadline", "priority", "evidence",
// "confidence"}.
Prompt extract_action_items(std::string_view transcript);
Prompt summarize_meeting(std::string_view transcript, std::string_view meeting_info);
Prompt generate_meeting_notes(std::string_view transcript_chunk, std::string_view meeting_info,
                              std::string_view quick_summary);

struct NotesRepairInput {
    std::string_view current_draft;
    std::string_view target_block;
    std::string_view review_findings;
    std::string_view transcript_excerpt;
    std::string_view meeting_context;
};
Prompt repair_meeting_notes(const NotesRepairInput& in);

struct HolisticAnalysisInput {
    std::string_view transcript_chunk;
    std::string_view meeting_context;
    std::string_view meeting_summary;
    std::string_view already_identified;
    std::string_view known_people;
};
// Reply: one "SPEAKER", "TEXT", "ASK:", "ACTION:", "DECISION:" or "KEY:" line per suggestion.
Prompt analyze_meeting_holistic(const HolisticAnalysisInput& in);

// Reply: "[seq] TEXT: ..." and "[seq] SPEAKER: ..." lines, or exactly "none".
Prompt diarization_lm_correct(std::string_view transcript, std::string_view known_people);

// Reply: {"people": [...]}.
Prompt extract_people_from_transcript(std::string_view transcript);
// Reply: one "entity_name.attribute = value" line per fact.
Prompt extract_facts(std::string_view text);
Prompt analyze_content(std::string_view text);
// Reply: one "entity.attribute = score" line per fact.
Prompt rate_importance(std::string_view fact_lines);

struct TalkingPointsInput {
    std::string_view title;
    std::string_view attendees;
    std::string_view topics;
    std::string_view goal;
    std::string_view relevant_knowledge;
    std::string_view open_commitments;
};
// Reply: {"talking_points", "open_items_to_raise", "questions_to_ask"}. Every label of the user
// text is there even for empty inputs.
Prompt generate_talking_points(const TalkingPointsInput& in);

// `open_items` is "" or the caller's "\nOpen items:\n..." block. The text is the memory
// library's (memory/domain_prompts.h), whose domain builder asks it.
Prompt generate_domain_briefing(std::string_view entity, std::string_view facts, std::string_view relationships,
                                std::string_view open_items);

// ---- Live cards and answers ---------------------------------------------------------------

// Reply: "none", or card blocks opened by "ANSWER:", "SUGGEST:" or "ALERT:".
Prompt analyze_transcript_for_coaching(std::string_view transcript, std::string_view prep_notes,
                                       std::string_view user_background);
// Reply: "yes" or "no".
Prompt card_relevance_gate(std::string_view card, std::string_view transcript);
Prompt generate_card_headline(std::string_view what_was_said, std::string_view context);
Prompt generate_card_detail(std::string_view headline, std::string_view context);
// `entity_list` is one text (names joined by ", "). Reply: an entity name or "none".
Prompt detect_entity_mention(std::string_view text, std::string_view entity_list);
// Reply: "Person → Task (by Deadline)" or "none".
Prompt detect_commitment_made(std::string_view text);
// Reply: "yes: [known] vs [claimed]" or "no".
Prompt fact_is_contradicted(std::string_view claim, std::string_view known_facts);
// Reply: the "ANSWER:", "FACTS:" and "WHY:" sections. Inputs are trimmed; background and
// context are left out when blank.
Prompt answer_live_question_structure(std::string_view question, std::string_view ranked_context,
                                      std::string_view user_background);
// Continues an answer the user is still giving. `expansion_type` "detail", "angle", "examples",
// "breakdown" or "objection" (exact); anything else asks for more substance.
Prompt expand_answer(std::string_view answer_so_far, std::string_view expansion_type, std::string_view facts);

}  // namespace qv::meeting::prompts
