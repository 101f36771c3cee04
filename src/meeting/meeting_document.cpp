/*
 * Rewrites a session's Markdown document from its present text and the newest part of the
 * transcript. update_meeting_document makes its refusal checks, gathers context through helpers
 * that return something empty when there is nothing to read, and holds the notes lane only around
 * the model request. The tag connects one run to the next: the note is stored with it and found
 * again by it. A run that reaches the store step also marks the notes-run time, which
 * document_recent_notes_block consults under foreground load.
 */
#include "meeting/meeting_document.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/notes.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/telemetry.h"
#include "db/topics.h"
#include "llm/llm_priority.h"
#include "llm/shared_engine.h"
#include "meeting/grounding/contract_store.h"
#include "meeting/prompts.h"
#include "meeting/transcript_coalesce.h"

namespace qv::meeting {
namespace {

namespace lanes = llm::llm_priority;

constexpr std::string_view kDocumentTag = "meeting-document";
// Must contain kDocumentTag letter for letter. Otherwise the next run would not find the note,
// would start from an empty document and would leave this one in place.
constexpr std::string_view kDocumentTags = R"(["ai","meeting-document"])";
// Under this the talk is a greeting or two, nothing to write a document from.
constexpr std::size_t kMinTranscriptBytes = 30;

DocumentOutcome document_declined(std::string reason) { return {.updated = false, .reason = std::move(reason)}; }

// Searches the raw tag text without parsing it, and the first match wins. The pointer refers into
// the given vector, which has to outlive it.
const db::MeetingNote* document_note(const std::vector<db::MeetingNote>& notes) {
    for (const auto& n : notes)
        if (n.tags.find(kDocumentTag) != std::string::npos) return &n;
    return nullptr;
}

// A failed read looks like a session without notes, so the update continues as for a first
// document.
std::vector<db::MeetingNote> document_notes(db::Database& db, std::string_view session_id) {
    auto notes = db::get_notes(db, session_id);
    return notes ? std::move(*notes) : std::vector<db::MeetingNote>{};
}

// Each line depends on its own field, and a missing prep gives an empty context. Empty
// participants are left out, while an empty title or goal still gets its line.
std::string document_context(db::Database& db, std::string_view session_id) {
    std::string out;
    const auto prep = db::get_meeting_prep_by_session(db, session_id);
    if (!prep || !prep->is_object()) return out;
    if (auto it = prep->find("title"); it != prep->end() && it->is_string())
        out += fmt::format("Meeting: {}\n", it->get<std::string>());
    if (auto it = prep->find("goal"); it != prep->end() && it->is_string())
        out += fmt::format("Goal: {}\n", it->get<std::string>());
    if (auto it = prep->find("people"); it != prep->end() && it->is_string() && !it->get<std::string>().empty())
        out += fmt::format("Participants: {}\n", it->get<std::string>());
    return out;
}

std::string document_topics(db::Database& db, std::string_view session_id) {
    auto topics = db::get_topics(db, session_id);
    if (!topics) return {};
    std::vector<std::string> names;
    for (const auto& t : *topics) names.push_back(t.topic_name);
    return join(names, ", ");
}

std::string document_target(db::Database& db, std::string_view session_id) {
    auto contract = grounding::load_grounding_contract(db, "meeting_notes", session_id);
    return contract ? prompts::render_target_block(*contract) : std::string();
}

// Counts the marker wherever it occurs, including inside "### ": "# T\n## A\n### B" gives 2. The
// figure is used only in the log line.
std::size_t document_sections(std::string_view doc) {
    std::size_t n = 0;
    for (auto at = doc.find("## "); at != std::string_view::npos; at = doc.find("## ", at + 1)) ++n;
    return n;
}

// Declines while user or live work holds the model and the meeting tick ran a notes request
// moments ago: a second one now would only queue behind the foreground.
std::optional<std::string> document_recent_notes_block() {
    // Read once so that the zero test and the subtraction see the same value; zero means no run
    // has been recorded.
    const std::uint64_t last = lanes::LAST_NOTES_RUN_MS.load();
    if (!lanes::background_blocked() || last == 0) return std::nullopt;
    const std::uint64_t now = lanes::now_ms();
    // The values are unsigned, so a time at or before the last run is taken as 0 elapsed instead
    // of wrapping to a huge number. With a last run at 100000, 130000 gives 30000 and declines,
    // while 145000 gives 45000 and goes ahead.
    const std::uint64_t elapsed = now > last ? now - last : 0;
    if (elapsed >= kRecentNotesRunMs) return std::nullopt;
    // The state is shared and may have changed since the first test. The run is declined either
    // way; only the reason differs.
    return lanes::background_blocked() ? "foreground_active_recent_notes" : "not_blocked";
}

}  // namespace

void to_json(nlohmann::json& j, const DocumentOutcome& outcome) {
    if (!outcome.updated) {
        j = {{"updated", false}, {"reason", outcome.reason}};
        return;
    }
    j = {{"updated", true},
         {"note_id", outcome.note_id},
         {"length", outcome.document.size()},
         {"document", outcome.document}};
}

std::string_view clean_document_reply(std::string_view reply) {
    constexpr std::string_view kFence = "```";
    // Labelled fences are removed before the bare one, which matches their first three characters
    // and would leave "markdown" as the document's first word. The result is a view into the
    // reply.
    std::string_view t = trim(reply);
    while (t.starts_with("```markdown")) t.remove_prefix(11);
    while (t.starts_with("```md")) t.remove_prefix(5);
    while (t.starts_with(kFence)) t.remove_prefix(kFence.size());
    while (t.ends_with(kFence)) t.remove_suffix(kFence.size());
    return trim(t);
}

DocumentOutcome update_meeting_document(db::Database& db, const llm::SharedLlmEngine& engine,
                                        std::string_view session_id) {
    if (!engine.is_ready()) return document_declined("llm_not_ready");
    if (auto blocked = document_recent_notes_block()) return document_declined(std::move(*blocked));

    auto segments = db::get_segments(db, session_id);
    // A failed read gives the same reason as a short meeting. The size test also guarantees that
    // the last segment used further down exists.
    if (!segments || segments->size() < 3) return document_declined("too_few_segments");
    const std::string lines =
        transcript_coalesce::coalesce_to_lines(*segments, "Speaker", transcript_coalesce::kTurnGapSeconds);
    // Cut after merging, so the limit applies to finished speaker lines. The view points into
    // lines, which must stay alive until the prompt is built.
    const std::string_view transcript = utf8_tail(lines, kDocumentTranscriptBytes);
    if (trim(transcript).size() < kMinTranscriptBytes) return document_declined("text_too_short");

    log("[meeting-doc] Updating document for session {}", db::short_session_id(session_id));
    const auto notes = document_notes(db, session_id);
    // Points into notes, so that vector has to stay unchanged while the prompt is put together.
    const auto* current = document_note(notes);
    const std::string context = document_context(db, session_id);
    const std::string topics = document_topics(db, session_id);
    const std::string target = document_target(db, session_id);
    const auto prompt = prompts::update_meeting_document({.current_document = current ? current->text : "",
                                                          .recent_transcript = transcript,
                                                          .meeting_context = context,
                                                          .topics = topics,
                                                          .target_block = target});

    // Declared outside the block so the reply outlives the turn and the lane, which end at the
    // closing brace, before the document is stored.
    Result<std::string> reply;
    {
        // The meeting's notes the user reads once it ends.
        const llm::UserTurn turn("update_meeting_document");
        auto lane = lanes::enter_notes_lane("update_meeting_document");
        if (!lane) return document_declined("user_priority_active");
        reply = engine.simple_chat(prompt.system, prompt.user, 4000, 0.2f);
    }
    if (!reply) {
        log("[meeting-doc] LLM failed: {}", reply.error().describe());
        return document_declined("llm_error");
    }
    // Copied because the cleaned view refers into the reply.
    const std::string document(clean_document_reply(*reply));
    // Only a reply that is nothing but "none" means no change; a document that contains the word
    // is stored.
    if (document.empty() || document == "none") return document_declined("no_changes");

    // The old document goes only once the new one is stored.
    const auto fresh = document_notes(db, session_id);
    // Searched again because notes may have changed during the model request: the tagged note
    // present now is the one to replace. This has to come before add_note, or the search could
    // return the new note.
    const auto* old = document_note(fresh);
    const std::string note_id = new_uuid_v4();
    // Places the note at the end of the last segment read before the request, the point up to
    // which the model saw the talk.
    const double at = segments->back().end_time_seconds;
    // Marked ahead of the write, so a failed store counts as a run too, while a failed request or
    // an unchanged document does not.
    lanes::mark_notes_run();
    if (auto added = db::add_note(db, note_id, session_id, document, at, std::nullopt, kDocumentTags); !added) {
        log("[meeting-doc] Failed to store document: {}", added.error().describe());
        return document_declined("store_failed");
    }
    // Null for a first document. A failed delete is only logged, and the outcome stays updated
    // because the new note is already stored.
    if (old)
        if (auto removed = db::delete_note(db, old->id); !removed)
            log("[meeting-doc] Failed to remove previous document: {}", removed.error().describe());
    log("[meeting-doc] Document updated ({} chars, {} sections)", document.size(), document_sections(document));
    return {.updated = true, .note_id = note_id, .document = document};
}

}  // namespace qv::meeting
