// What a run of the assistant's chat agent shares with the tools it calls: the run's mode, the
// context a tool call may read besides its arguments, and the process-wide web budget.
//
//   agent::ToolContext ctx;                                     // general, meeting and prep chats
//   auto slot = std::make_shared<agent::PendingNoteEditSlot>();
//   agent::ToolContext note_ctx{.open_page_id = page_id, .pending_note_edit = slot,
//                               .progress = [&](const nlohmann::json& p) { steps.push(p); }};
//   (the loop adds the run's web trail and, in a prep run, the prep, to its own copy)
//   agent::ToolContext chat_ctx{.user_words = message};          // when `message` carries more
//   ... run the loop with note_ctx, then: if (auto edit = slot->get()) stage(*edit);
//
// Ownership and threads: the caller builds the context, lends it to the loop for the whole run
// and drops it afterwards; the loop hands the same reference to every tool call, also to the
// worker threads of a turn's parallel calls. So `progress` may be called from several threads
// at once, and the pending-edit slot carries its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/guarded.h"

namespace qv::agent {

class WebTrail;

// The chat the loop answers; it picks the system prompt and the tool list (tool_catalogue.h).
enum class AgentMode : std::uint8_t { General = 0, Meeting = 1, Prep = 2, Note = 3 };

// The one note edit a note-agent run stages for the user (propose_note_edit fills it).
struct PendingNoteEdit {
    std::string edit_kind;                 // "add", "replace" or "remove"
    std::string title;                     // never empty
    std::string markdown;                  // trimmed; may be empty
    std::string target_summary;            // trimmed; may be empty
    std::string rationale;                 // never empty
    std::vector<std::string> concerns;     // each trimmed, none empty
    std::optional<std::string> blocker;    // trimmed and non-empty when present
    std::string sources_json = "null";     // the model's `sources` value as compact JSON text
    bool blocked = false;
    bool operator==(const PendingNoteEdit&) const = default;
};

// Holds at most one edit; each proposal replaces the last.
using PendingNoteEditSlot = Guarded<std::optional<PendingNoteEdit>>;

// One progress object per executed tool call; must be callable from several threads at once.
using ToolProgress = std::function<void(const nlohmann::json&)>;

struct ToolContext {
    // The note page open in the note agent (inspect_open_note reads it).
    std::optional<std::string> open_page_id;
    // Present only in a note-agent run: tool execution then takes the note toolkit alone.
    std::shared_ptr<PendingNoteEditSlot> pending_note_edit;
    // Empty when nobody listens.
    ToolProgress progress;
    // What the user typed for this run, when the loop's message carries more (an overview, the
    // meeting, documents, a routing note); the message itself when absent. Only what the user
    // typed goes out without asking (web_trail.h).
    std::optional<std::string> user_words;
    // What the run may send out without asking (web_trail.h); the loop sets it for the run when
    // the caller gave none, and adds the user's words to it. Without one every request waits for
    // the user.
    std::shared_ptr<WebTrail> web_trail;
    // The prep a prep-mode run is attached to: the only briefing its tools change.
    std::optional<std::string> prep_id;
};

// True while a prep-deep run is in progress; the web tools pick their caps by it.
inline std::atomic<bool> PREP_MODE{false};
// Web searches and page reads since the last reset (a prep-deep start, an idle cycle); shared by
// every run, the idle worker's reads included.
inline std::atomic<std::uint32_t> SEARCH_COUNT{0};
inline std::atomic<std::uint32_t> FETCH_COUNT{0};

}  // namespace qv::agent
