/*
 * Reads source references from JSON text and writes the notes records as ordered JSON objects.
 * Both readers parse the text into a tree plus a list of repeated members, then pass each object
 * to one shared check that fills a SourceRef or returns the first error found. The writers are
 * found by nlohmann::json through argument-dependent lookup, so a record holding a vector of other
 * records converts each element through that element's own overload. In a writer the order of the
 * assignments is the order of the keys in the output. Nothing is shared between calls.
 */
#include "notes/records.h"

#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "llm/json_checked.h"

namespace qv::notes {
namespace {

using OJson = nlohmann::ordered_json;

// nlohmann prints NaN and infinity as null anyway, but the tree would still hold a number; storing
// null here makes the tree and its text agree.
OJson record_number(double v) { return std::isfinite(v) ? OJson(v) : OJson(nullptr); }

// Only an absent optional or a non-finite number turns into null: an empty string stays "" and 0
// stays 0. A reader of the JSON cannot tell a missing timestamp from a NaN one.
template <class T>
OJson record_or_null(const std::optional<T>& v) {
    if (!v) return OJson(nullptr);
    if constexpr (std::is_floating_point_v<T>) {
        return record_number(*v);
    } else {
        return OJson(*v);
    }
}

// The members of a SourceRef object, in field order.
constexpr std::array<std::string_view, 8> kSourceRefFields = {
    "source_type", "source_id", "quote", "speaker", "timestamp_seconds", "segment_seq", "session_id", "meeting_title"};

// Gives, for example, "invalid type for field `quote`: expected a string".
Error record_field_error(std::string_view what, std::string_view field, std::string_view expected) {
    return Error(fmt::format("{} for field `{}`: expected {}", what, field, expected), ErrorKind::InvalidArgument);
}

// `key` of `object` as text: nullopt when absent or null (unless `required`).
Result<std::optional<std::string>> record_text_field(const OJson& object, std::string_view key, bool required) {
    // The result has two layers: the outer one carries an error, the inner optional says whether
    // there was a value. A null in a required field skips this branch and fails the string test
    // below, so it is reported as an invalid type rather than a missing field.
    auto it = object.find(key);
    if (it == object.end() || (it->is_null() && !required)) {
        if (required) return std::unexpected(Error(fmt::format("missing field `{}`", key), ErrorKind::InvalidArgument));
        return std::optional<std::string>{};
    }
    if (!it->is_string()) return std::unexpected(record_field_error("invalid type", key, "a string"));
    return std::optional<std::string>(it->get<std::string>());
}

// The object at JSON pointer `at` of a document whose repeated members are `duplicates`.
Result<SourceRef> record_source_ref(const OJson& value, const std::vector<std::string>& duplicates,
                                    std::string_view at) {
    // Must come before the lookups: find on a non-object just returns end(), so an array would
    // otherwise be reported as lacking `source_type`.
    if (!value.is_object())
        return std::unexpected(Error("invalid type: expected a source reference object", ErrorKind::InvalidArgument));
    // The parsed object holds one member per key, so a repeat shows only in the duplicate list.
    // Repeats of unknown keys are ignored like the keys themselves. This runs before the field
    // checks, so a repeated `quote` is reported even when `source_type` is missing too.
    for (const auto& key : llm::duplicate_keys_in(duplicates, at)) {
        for (auto field : kSourceRefFields)
            if (key == field)
                return std::unexpected(Error(fmt::format("duplicate field `{}`", key), ErrorKind::InvalidArgument));
    }
    SourceRef ref;
    // Required first, in field order, so the first missing one is named.
    auto type = record_text_field(value, "source_type", true);
    if (!type) return std::unexpected(type.error());
    auto id = record_text_field(value, "source_id", true);
    if (!id) return std::unexpected(id.error());
    // The first star opens the Result, the second the optional, which cannot be empty here because
    // a required field gives either text or an error.
    ref.source_type = std::move(**type);
    ref.source_id = std::move(**id);
    // Each pair carries a pointer into `ref`, so copying the pair in the loop still writes to the
    // record.
    for (auto [key, slot] : {std::pair{"quote", &ref.quote}, std::pair{"speaker", &ref.speaker},
                             std::pair{"session_id", &ref.session_id}, std::pair{"meeting_title", &ref.meeting_title}}) {
        auto text = record_text_field(value, key, false);
        if (!text) return std::unexpected(text.error());
        *slot = std::move(*text);
    }
    // Integers are accepted too, so 12 reads as 12.0. The range is not checked, and a negative
    // number is kept.
    if (auto it = value.find("timestamp_seconds"); it != value.end() && !it->is_null()) {
        if (!it->is_number()) return std::unexpected(record_field_error("invalid type", "timestamp_seconds", "a number"));
        ref.timestamp_seconds = it->get<double>();
    }
    // The test is on how the number was written: 5 passes, while 5.0 parses as floating point and
    // is an invalid type.
    if (auto it = value.find("segment_seq"); it != value.end() && !it->is_null()) {
        if (!it->is_number_integer())
            return std::unexpected(record_field_error("invalid type", "segment_seq", "a 32-bit integer"));
        // Unsigned first: a value above the signed 64-bit range reads as one only that way.
        bool fits = it->is_number_unsigned()
                        ? it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                        : it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                              it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
        // 2147483647 fits and 2147483648 does not. 18446744073709551615 read as signed would
        // become -1 and slip through the range test.
        if (!fits) return std::unexpected(record_field_error("invalid value", "segment_seq", "a 32-bit integer"));
        // Reading through the signed 64-bit type loses nothing for either kind of integer once the
        // range test has passed.
        ref.segment_seq = static_cast<std::int32_t>(it->get<std::int64_t>());
    }
    return ref;
}

}  // namespace

Result<SourceRef> source_ref_from_json(std::string_view text) {
    OJson value;
    auto duplicates = llm::parse_json_checked(text, value);
    if (!duplicates) return std::unexpected(duplicates.error());
    return record_source_ref(value, *duplicates, "");
}

// All or nothing: one bad element discards those already read. An empty array gives an empty
// vector.
Result<std::vector<SourceRef>> source_refs_from_json(std::string_view text) {
    OJson value;
    auto duplicates = llm::parse_json_checked(text, value);
    if (!duplicates) return std::unexpected(duplicates.error());
    if (!value.is_array())
        return std::unexpected(Error("invalid type: expected an array of source references", ErrorKind::InvalidArgument));
    std::vector<SourceRef> refs;
    refs.reserve(value.size());
    // Every element of an array shares the pointer step "-" in the duplicate list.
    for (const auto& element : value) {
        // Because of the shared step, a field repeated in any element makes the first object
        // element checked fail. That error can therefore hide a missing field in an earlier
        // element.
        auto ref = record_source_ref(element, *duplicates, "/-");
        if (!ref) return std::unexpected(ref.error());
        refs.push_back(std::move(*ref));
    }
    return refs;
}

void to_json(OJson& j, const NotePage& r) {
    // Drops whatever `j` held, since leftover keys would keep their old positions and break the
    // field order.
    j = OJson::object();
    j["id"] = r.id;
    j["notebook_id"] = r.notebook_id;
    j["folder_id"] = record_or_null(r.folder_id);
    j["title"] = r.title;
    j["summary"] = record_or_null(r.summary);
    j["tags"] = r.tags;
    j["pinned"] = r.pinned;
    // Written as one JSON string, so a consumer has to parse it a second time.
    j["document_json"] = record_or_null(r.document_json);
    j["document_version"] = r.document_version;
    j["created_at"] = r.created_at;
    j["updated_at"] = r.updated_at;
    j["last_opened_at"] = record_or_null(r.last_opened_at);
}

// source_ref_from_json accepts this output: it ignores `id`, `block_id` and `created_at`, and
// leaves the session and meeting title empty.
void to_json(OJson& j, const NoteSource& r) {
    j = OJson::object();
    j["id"] = r.id;
    j["block_id"] = record_or_null(r.block_id);
    j["source_type"] = r.source_type;
    j["source_id"] = r.source_id;
    j["quote"] = record_or_null(r.quote);
    j["speaker"] = record_or_null(r.speaker);
    j["timestamp_seconds"] = record_or_null(r.timestamp_seconds);
    j["segment_seq"] = record_or_null(r.segment_seq);
    j["created_at"] = r.created_at;
}

void to_json(OJson& j, const NoteBlock& r) {
    j = OJson::object();
    j["id"] = r.id;
    j["page_id"] = r.page_id;
    j["page_title"] = record_or_null(r.page_title);
    j["kind"] = r.kind;
    j["content"] = r.content;
    // The conversion copies the whole tree in its sorted key order. Non-finite numbers nested
    // inside do not pass through record_number.
    j["semantic"] = OJson(r.semantic);
    j["ai_context"] = OJson(r.ai_context);
    j["sort_order"] = record_number(r.sort_order);
    j["user_owned"] = r.user_owned;
    j["created_by"] = r.created_by;
    j["created_at"] = r.created_at;
    j["updated_at"] = r.updated_at;
    j["version"] = r.version;
    j["sources"] = r.sources;
}

// Reading this back with source_ref_from_json gives an equal record, except that a non-finite
// timestamp comes back as none. The keys must stay in step with kSourceRefFields and the reader.
void to_json(OJson& j, const SourceRef& r) {
    j = OJson::object();
    j["source_type"] = r.source_type;
    j["source_id"] = r.source_id;
    j["quote"] = record_or_null(r.quote);
    j["speaker"] = record_or_null(r.speaker);
    j["timestamp_seconds"] = record_or_null(r.timestamp_seconds);
    j["segment_seq"] = record_or_null(r.segment_seq);
    j["session_id"] = record_or_null(r.session_id);
    j["meeting_title"] = record_or_null(r.meeting_title);
}

void to_json(OJson& j, const NoteFolder& r) {
    j = OJson::object();
    j["id"] = r.id;
    j["title"] = r.title;
    j["parent_folder_id"] = record_or_null(r.parent_folder_id);
    j["created_at"] = r.created_at;
    j["updated_at"] = r.updated_at;
}

void to_json(OJson& j, const NoteProposal& r) {
    j = OJson::object();
    j["id"] = r.id;
    j["proposal_type"] = r.proposal_type;
    j["risk"] = r.risk;
    j["target_page_id"] = record_or_null(r.target_page_id);
    j["target_block_id"] = record_or_null(r.target_block_id);
    j["title"] = r.title;
    j["rationale"] = r.rationale;
    j["confidence"] = record_number(r.confidence);
    j["before_preview"] = record_or_null(r.before_preview);
    j["after_preview"] = r.after_preview;
    j["user_visible_diff"] = r.user_visible_diff;
    j["block_payload"] = OJson(r.block_payload);
    j["proposal_payload"] = OJson(r.proposal_payload);
    // Free JSON copied as it stands; its elements are not checked as SourceRef objects here.
    j["source_refs"] = OJson(r.source_refs);
    j["anchor"] = OJson(r.anchor);
    j["status"] = r.status;
    j["created_at"] = r.created_at;
    j["decided_at"] = record_or_null(r.decided_at);
}

void to_json(OJson& j, const NoteActivityEvent& r) {
    j = OJson::object();
    j["id"] = r.id;
    j["event_type"] = r.event_type;
    j["title"] = r.title;
    j["detail"] = record_or_null(r.detail);
    j["page_id"] = record_or_null(r.page_id);
    j["block_id"] = record_or_null(r.block_id);
    j["proposal_id"] = record_or_null(r.proposal_id);
    j["created_at"] = r.created_at;
}

void to_json(OJson& j, const NoteLensItem& r) {
    j = OJson::object();
    j["id"] = r.id;
    j["page_id"] = r.page_id;
    j["lens"] = r.lens;
    j["title"] = r.title;
    j["summary"] = r.summary;
    j["status"] = r.status;
    // The three JSON members of this record have no default object or array, so any left unset is
    // written as null.
    j["anchor"] = OJson(r.anchor);
    j["source_refs"] = OJson(r.source_refs);
    j["item"] = OJson(r.item);
    j["score"] = record_number(r.score);
    j["created_at"] = r.created_at;
    j["updated_at"] = r.updated_at;
}

void to_json(OJson& j, const NoteSuggestion& r) {
    j = OJson::object();
    j["id"] = r.id;
    j["title"] = r.title;
    j["content"] = r.content;
    j["kind"] = r.kind;
    j["rationale"] = r.rationale;
    j["source_proposal_id"] = record_or_null(r.source_proposal_id);
}

void to_json(OJson& j, const SemanticNoteResult& r) {
    j = OJson::object();
    j["id"] = r.id;
    j["result_type"] = r.result_type;
    j["title"] = r.title;
    j["page_id"] = record_or_null(r.page_id);
    j["page_title"] = record_or_null(r.page_title);
    j["kind"] = r.kind;
    j["text"] = r.text;
    j["score"] = record_number(r.score);
    j["reason"] = r.reason;
    j["metadata"] = OJson(r.metadata);
}

// Empty lists are written as [], never null.
void to_json(OJson& j, const NotesHome& r) {
    j = OJson::object();
    j["pages"] = r.pages;
    j["folders"] = r.folders;
    j["pending_proposals"] = r.pending_proposals;
    j["activity"] = r.activity;
}

void to_json(OJson& j, const NotePageDetail& r) {
    j = OJson::object();
    j["page"] = r.page;
    // Each block brings its own `sources` array along through the NoteBlock overload.
    j["blocks"] = r.blocks;
}

void to_json(OJson& j, const NoteAsset& r) {
    j = OJson::object();
    j["id"] = r.id;
    j["page_id"] = r.page_id;
    j["file_path"] = r.file_path;
    j["mime_type"] = r.mime_type;
    j["original_name"] = r.original_name;
    j["size_bytes"] = r.size_bytes;
    j["width"] = record_or_null(r.width);
    j["height"] = record_or_null(r.height);
    j["created_at"] = r.created_at;
}

}  // namespace qv::notes
