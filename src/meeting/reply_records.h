// Small JSON replies of the local model read into typed records: the action items of the local
// extraction after a meeting, how a follow-up message changes a running notes-assistant work
// (the "classify_followup" tool call), the classification of an item ingested from a meeting
// into the notes inbox (the "classify_ingested_item" tool call) and of free text the user adds
// to a note page (the "classify_note" tool call).
//
//   auto extraction = RawExtraction::read(reply);          // or the bare array of items
//   auto merge = engine.structured_chat<MergeDecision>(system, user, "classify_followup", ...);
//
// Reading rules, shared with the other reply records (llm/structured_record.h): an object
// (keys matched exactly, unknown ones skipped) or an array read by position; a missing key
// takes its default; a key given twice fails with "duplicate field `<key>`"; a value of the
// wrong kind, null included, fails with "invalid type: <kind>, expected <what>". Only kinds are
// checked: which words and ranges make sense is the caller's matter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "llm/shared_engine.h"

namespace qv::meeting {

// The confidence of an action item as the model wrote it: nothing or a value of another kind,
// a number, or a text (read as a number when the item becomes a row).
using RawConfidence = std::variant<std::monostate, double, std::string>;

struct RawActionItem {
    std::string action_summary;
    std::optional<std::string> evidence_quote;   // null reads as none
    RawConfidence confidence;                     // any JSON value is accepted
    bool operator==(const RawActionItem&) const = default;
};

struct RawExtraction {
    std::vector<RawActionItem> action_items;

    static Result<RawExtraction> read(std::string_view json_text);
    // A bare JSON array of items, the other shape models answer with.
    static Result<std::vector<RawActionItem>> read_items(std::string_view json_text);
    bool operator==(const RawExtraction&) const = default;
};

struct MergeDecision {
    std::string kind;               // "enhance" or "fix_output"
    std::string rationale;          // one sentence, shown to the user
    std::string fix_instructions;   // the edits, with "fix_output"
    std::string merged_prompt;      // the whole cumulative request, with "enhance"

    static Result<MergeDecision> read(std::string_view json_text);
    bool operator==(const MergeDecision&) const = default;
};

struct IngestClassifyOutput {
    std::string kind = "text";   // action, decision, topic, insight, meeting_summary, table, file, analysis, text
    double confidence = 0.7;     // not clamped
    std::vector<std::string> topics;
    std::string rationale;

    static Result<IngestClassifyOutput> read(std::string_view json_text);
    bool operator==(const IngestClassifyOutput&) const = default;
};

struct NoteClassifyOutput {
    std::string kind;   // action, decision, topic, insight, analysis, text; any other word is the caller's matter
    std::vector<std::string> topics;
    std::string rationale;

    static Result<NoteClassifyOutput> read(std::string_view json_text);
    bool operator==(const NoteClassifyOutput&) const = default;
};

}  // namespace qv::meeting

namespace qv::llm {
template <>
struct StructuredReader<meeting::MergeDecision> {
    static Result<meeting::MergeDecision> read(std::string_view text) { return meeting::MergeDecision::read(text); }
};
template <>
struct StructuredReader<meeting::IngestClassifyOutput> {
    static Result<meeting::IngestClassifyOutput> read(std::string_view text) {
        return meeting::IngestClassifyOutput::read(text);
    }
};
template <>
struct StructuredReader<meeting::NoteClassifyOutput> {
    static Result<meeting::NoteClassifyOutput> read(std::string_view text) {
        return meeting::NoteClassifyOutput::read(text);
    }
};
}  // namespace qv::llm
