// The note agent's workspace tools: the open note, another note, semantic note search and the
// one staged edit (propose_note_edit fills the run's PendingNoteEdit slot; nothing is stored
// until the user reviews it). Each is a ToolHandler (tool_exec.h) named after its tool.
//
// The notes store sits above this library, so its three reads come through hooks that
// src/main installs with set_note_store_hooks; a read without its hook fails with "notes store
// not available".
//
// Thread rule: the hooks may be set from any thread; handlers copy them per call.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_exec.h"

namespace qv::agent {

// What the tools read of a note block and a page.
struct NoteBlockText {
    std::string id;
    std::string kind;
    std::string content;
};
struct NotePageText {
    std::string title;
    std::vector<NoteBlockText> blocks;   // in page order
};
struct NoteSearchHit {
    std::string page_id;
    std::optional<std::string> title;
    std::string kind;
    std::string excerpt;
};

struct NoteStoreHooks {
    // The page's blocks in page order, at most `limit`.
    std::function<Result<std::vector<NoteBlockText>>(db::Database&, std::string_view page_id, std::size_t limit)>
        load_blocks;
    // The page with its blocks; stamps it as opened now. Fails when the active scope lacks it.
    std::function<Result<NotePageText>(db::Database&, std::string_view page_id)> get_note_page_data;
    // At most `limit` semantic results, ranked by the local model.
    std::function<Result<std::vector<NoteSearchHit>>(db::Database&, const llm::SharedLlmEngine&,
                                                     std::string_view query, std::size_t limit)>
        search_notes_semantic_data;
};

// Replaces the installed hooks; an empty member leaves that read unavailable.
void set_note_store_hooks(NoteStoreHooks hooks);

namespace tools {
ToolResult inspect_open_note(const ToolCall& call);
ToolResult read_note(const ToolCall& call);
ToolResult search_notes(const ToolCall& call);
ToolResult propose_note_edit(const ToolCall& call);
}  // namespace tools

}  // namespace qv::agent
