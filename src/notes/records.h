// The records of the notes notebook: what the store reads from the note tables and hands, as
// JSON, to the page, the assistant's note tools and the assistant job engine.
//
//   auto detail = notes::store::get_note_page_data(db, page_id);   // NotePageDetail
//   nlohmann::ordered_json reply = *detail;   // {"page":{...},"blocks":[{...,"sources":[...]}]}
//
// JSON form: every record writes all its keys in the declared field order (ordered_json);
// an absent optional and a number that is not finite are written as null, never left out.
// Fields typed nlohmann::json hold free values (parsed JSON columns, items, metadata): their
// objects keep their keys in ascending byte order.
//
// Readers: the store's row readers (notes/store_rows.h) for pages, blocks, sources, folders,
// proposals and activity; SourceRef is read from JSON text here.
//
// The records hold JSON values by value (a block's semantic and context objects, a proposal's
// payloads), so this header carries the JSON library; every notes module builds and reads
// those values anyway. Records are plain values: copy them freely, share them read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qv::notes {

// A row of `note_notebooks` is only ever addressed by id (store::ensure_default_notebook).

struct NotePage {
    std::string id;
    std::string notebook_id;
    std::optional<std::string> folder_id;   // none = top level
    std::string title;
    std::optional<std::string> summary;     // only the inbox page has one
    std::vector<std::string> tags;
    bool pinned = false;
    std::optional<std::string> document_json;   // the stored editor state, not parsed
    std::int64_t document_version = 1;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_opened_at;
    bool operator==(const NotePage&) const = default;
};

// Provenance of a block: where its text came from (a row of `note_sources`).
struct NoteSource {
    std::string id;
    std::optional<std::string> block_id;
    std::string source_type;
    std::string source_id;
    std::optional<std::string> quote;
    std::optional<std::string> speaker;
    std::optional<double> timestamp_seconds;
    std::optional<std::int32_t> segment_seq;
    std::string created_at;
    bool operator==(const NoteSource&) const = default;
};

struct NoteBlock {
    std::string id;
    std::string page_id;
    std::optional<std::string> page_title;
    std::string kind;
    std::string content;
    nlohmann::json semantic = nlohmann::json::object();     // {} when the column is not JSON
    nlohmann::json ai_context = nlohmann::json::object();   // {} when the column is not JSON
    double sort_order = 0.0;
    bool user_owned = true;
    std::string created_by;   // "user", "ai_proposal", "document_snapshot", "document_checklist"
    std::string created_at;
    std::string updated_at;
    std::int64_t version = 1;
    std::vector<NoteSource> sources;   // oldest first; empty when they cannot be read
    bool operator==(const NoteBlock&) const = default;
};

// A reference to evidence inside JSON columns and payloads (a proposal's source_refs_json).
struct SourceRef {
    std::string source_type;   // "meeting_note", "local_insight", "highlight", "meeting_topic", "note_block", ...
    std::string source_id;
    std::optional<std::string> quote;
    std::optional<std::string> speaker;
    std::optional<double> timestamp_seconds;
    std::optional<std::int32_t> segment_seq;
    std::optional<std::string> session_id;
    std::optional<std::string> meeting_title;
    bool operator==(const SourceRef&) const = default;
};

// One SourceRef from the JSON text of an object. `source_type` and `source_id` are required
// ("missing field `source_id`"); the other six default to none, null included; other keys are
// ignored. A field given twice fails ("duplicate field `quote`"), as does a value of the wrong
// type or a `segment_seq` outside 32 bits.
Result<SourceRef> source_ref_from_json(std::string_view text);
// A JSON array of them; the first element that does not read is the error.
Result<std::vector<SourceRef>> source_refs_from_json(std::string_view text);

struct NoteFolder {
    std::string id;
    std::string title;
    std::optional<std::string> parent_folder_id;   // none = top level
    std::string created_at;
    std::string updated_at;
    bool operator==(const NoteFolder&) const = default;
};

struct NoteProposal {
    std::string id;
    std::string proposal_type;   // "add_block", "enrich_block" or "document_edit"
    std::string risk;            // "low" or "medium"
    std::optional<std::string> target_page_id;
    std::optional<std::string> target_block_id;
    std::string title;
    std::string rationale;
    double confidence = 0.5;
    std::optional<std::string> before_preview;
    std::string after_preview;
    std::string user_visible_diff;
    nlohmann::json block_payload = nlohmann::json::object();
    nlohmann::json proposal_payload = nlohmann::json::object();
    nlohmann::json source_refs = nlohmann::json::array();
    nlohmann::json anchor = nlohmann::json::object();
    std::string status;   // "pending", "researching", "drafting", "accepted", "rejected", "failed"
    std::string created_at;
    std::optional<std::string> decided_at;
    bool operator==(const NoteProposal&) const = default;
};

struct NoteActivityEvent {
    std::string id;
    std::string event_type;   // a machine word: "page_moved", "proposal_created", ...
    std::string title;
    std::optional<std::string> detail;
    std::optional<std::string> page_id;
    std::optional<std::string> block_id;
    std::optional<std::string> proposal_id;
    std::string created_at;
    bool operator==(const NoteActivityEvent&) const = default;
};

struct NoteLensItem {
    std::string id;
    std::string page_id;
    std::string lens;   // "topics", "actions", "decisions", "meetings"
    std::string title;
    std::string summary;
    std::string status;
    nlohmann::json anchor;
    nlohmann::json source_refs;
    nlohmann::json item;
    double score = 0.0;
    std::string created_at;
    std::string updated_at;
    bool operator==(const NoteLensItem&) const = default;
};

// A composer chip; never stored.
struct NoteSuggestion {
    std::string id;
    std::string title;
    std::string content;
    std::string kind;
    std::string rationale;
    std::optional<std::string> source_proposal_id;
    bool operator==(const NoteSuggestion&) const = default;
};

// A hit of the notes search; never stored.
struct SemanticNoteResult {
    std::string id;
    std::string result_type;
    std::string title;
    std::optional<std::string> page_id;
    std::optional<std::string> page_title;
    std::string kind;
    std::string text;
    double score = 0.0;
    std::string reason;
    nlohmann::json metadata;
    bool operator==(const SemanticNoteResult&) const = default;
};

struct NotesHome {
    std::vector<NotePage> pages;
    std::vector<NoteFolder> folders;
    std::vector<NoteProposal> pending_proposals;
    std::vector<NoteActivityEvent> activity;
    bool operator==(const NotesHome&) const = default;
};

// The reply of a page read: the page and at most 500 of its blocks.
struct NotePageDetail {
    NotePage page;
    std::vector<NoteBlock> blocks;
    bool operator==(const NotePageDetail&) const = default;
};

// A file attached to a page (a row of `note_assets`).
struct NoteAsset {
    std::string id;
    std::string page_id;
    std::string file_path;
    std::string mime_type;
    std::string original_name;
    std::int64_t size_bytes = 0;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::string created_at;
    bool operator==(const NoteAsset&) const = default;
};

void to_json(nlohmann::ordered_json& j, const NotePage& r);
void to_json(nlohmann::ordered_json& j, const NoteSource& r);
void to_json(nlohmann::ordered_json& j, const NoteBlock& r);
void to_json(nlohmann::ordered_json& j, const SourceRef& r);
void to_json(nlohmann::ordered_json& j, const NoteFolder& r);
void to_json(nlohmann::ordered_json& j, const NoteProposal& r);
void to_json(nlohmann::ordered_json& j, const NoteActivityEvent& r);
void to_json(nlohmann::ordered_json& j, const NoteLensItem& r);
void to_json(nlohmann::ordered_json& j, const NoteSuggestion& r);
void to_json(nlohmann::ordered_json& j, const SemanticNoteResult& r);
void to_json(nlohmann::ordered_json& j, const NotesHome& r);
void to_json(nlohmann::ordered_json& j, const NotePageDetail& r);
void to_json(nlohmann::ordered_json& j, const NoteAsset& r);

}  // namespace qv::notes
