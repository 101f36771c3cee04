/*
 * Parses a model reply into a JSON tree once, collecting repeated keys on the way, then hands the
 * tree to the reader of one record type. Readers nest for the extraction: the outer record reads
 * its list, and the list reads each item. Every reader takes the place of its value in the
 * document and the one shared list of repeated keys. The first error ends the read and is returned
 * as it is, so a caller gets a complete record or none.
 */
#include "meeting/reply_records.h"

#include <nlohmann/json.hpp>

#include "llm/json_checked.h"
#include "llm/structured_record.h"

namespace qv::meeting {
namespace {

using ReplyJson = nlohmann::ordered_json;
using Duplicates = std::vector<std::string>;

// The one signature the top-level record readers share, so that reply_parse can take any of them
// as a plain function pointer.
template <class T>
using ReplyReader = Result<T> (*)(const ReplyJson&, const std::string&, const Duplicates&);

template <class T>
Result<T> reply_parse(std::string_view text, ReplyReader<T> read) {
    ReplyJson v;
    auto duplicates = llm::parse_json_checked(text, v);
    if (!duplicates) return std::unexpected(duplicates.error());
    // The empty pointer is the document root in JSON Pointer notation; nested values get longer
    // pointers on the way down.
    return read(v, "", *duplicates);
}

// The callback's index follows the order of the key list: 0 the summary, 1 the quote, 2 the
// confidence. For {"action_summary": "Send notes", "confidence": "0.8"} the item holds the text
// "0.8" and no quote.
Result<RawActionItem> reply_action_item(const ReplyJson& v, const std::string& pointer, const Duplicates& duplicates) {
    RawActionItem item;
    auto st = llm::read_record_fields(
        v, "struct RawActionItem", {"action_summary", "evidence_quote", "confidence"}, pointer, duplicates,
        [&](std::size_t i, const ReplyJson& f, const std::string&) -> Status {
            if (i == 0) return llm::read_record_string(f, item.action_summary);
            if (i == 1) {
                // Null has to be caught before the string reader, which refuses it; returning here
                // leaves the optional empty.
                if (f.is_null()) return {};
                std::string quote;
                if (auto s = llm::read_record_string(f, quote); !s) return s;
                item.evidence_quote = std::move(quote);
                return {};
            }
            // A number is stored as double, so 1 becomes 1.0, and a text is kept unread. Any other
            // kind, such as true or null, matches neither branch and leaves the empty alternative
            // without failing the item.
            if (f.is_number()) item.confidence = f.get<double>();
            else if (f.is_string()) item.confidence = f.get<std::string>();
            return {};
        });
    if (!st) return std::unexpected(st.error());
    return item;
}

// Appends to `out` in reply order. When a later element fails, the earlier ones are already in
// `out`, so a caller must drop the list on error, as both callers here do.
Status reply_action_items(const ReplyJson& v, const std::string& pointer, const Duplicates& duplicates,
                          std::vector<RawActionItem>& out) {
    return llm::read_record_array(v, pointer, [&](const ReplyJson& e, const std::string& at) -> Status {
        auto item = reply_action_item(e, at, duplicates);
        if (!item) return std::unexpected(item.error());
        out.push_back(std::move(*item));
        return {};
    });
}

Result<RawExtraction> reply_extraction(const ReplyJson& v, const std::string& pointer, const Duplicates& duplicates) {
    RawExtraction r;
    auto st = llm::read_record_fields(v, "struct RawExtraction", {"action_items"}, pointer, duplicates,
                                      [&](std::size_t, const ReplyJson& f, const std::string& at) {
                                          // The items go straight into the record; the index is
                                          // ignored because the key list has a single name.
                                          return reply_action_items(f, at, duplicates, r.action_items);
                                      });
    if (!st) return std::unexpected(st.error());
    return r;
}

// Reads the list at the top level, where the object form has it under "action_items"; both forms
// share reply_action_items and so accept the same items.
Result<std::vector<RawActionItem>> reply_item_list(const ReplyJson& v, const std::string& pointer,
                                                   const Duplicates& duplicates) {
    std::vector<RawActionItem> items;
    if (auto st = reply_action_items(v, pointer, duplicates, items); !st) return std::unexpected(st.error());
    return items;
}

Result<MergeDecision> reply_merge(const ReplyJson& v, const std::string& pointer, const Duplicates& duplicates) {
    MergeDecision r;
    // Must stay in the same order as the key list below, because the callback's index picks the
    // target: "fix_instructions" is the third name, gives index 2 and lands in the third pointer.
    // A key added only to the list would index past the end of this array.
    std::string* fields[] = {&r.kind, &r.rationale, &r.fix_instructions, &r.merged_prompt};
    auto st = llm::read_record_fields(v, "struct MergeDecision", {"kind", "rationale", "fix_instructions", "merged_prompt"},
                                      pointer, duplicates, [&](std::size_t i, const ReplyJson& f, const std::string&) {
                                          return llm::read_record_string(f, *fields[i]);
                                      });
    if (!st) return std::unexpected(st.error());
    return r;
}

Result<IngestClassifyOutput> reply_ingest(const ReplyJson& v, const std::string& pointer,
                                          const Duplicates& duplicates) {
    IngestClassifyOutput r;
    auto st = llm::read_record_fields(
        v, "struct IngestClassifyOutput", {"kind", "confidence", "topics", "rationale"}, pointer, duplicates,
        [&](std::size_t i, const ReplyJson& f, const std::string&) -> Status {
            if (i == 0) return llm::read_record_string(f, r.kind);
            if (i == 1) {
                // Stricter than the confidence of an action item: a text such as "0.9" fails the
                // whole read. Only a missing key keeps the default 0.7.
                if (!f.is_number()) return std::unexpected(llm::record_type_error(f, "f64"));
                r.confidence = f.get<double>();
                return {};
            }
            if (i == 2) return llm::read_record_strings(f, r.topics);
            return llm::read_record_string(f, r.rationale);
        });
    if (!st) return std::unexpected(st.error());
    return r;
}

Result<NoteClassifyOutput> reply_note_classify(const ReplyJson& v, const std::string& pointer,
                                               const Duplicates& duplicates) {
    NoteClassifyOutput r;
    auto st = llm::read_record_fields(v, "struct NoteClassifyOutput", {"kind", "topics", "rationale"}, pointer,
                                      duplicates, [&](std::size_t i, const ReplyJson& f, const std::string&) {
                                          // Index 1 is the list of topics and is handled first; of
                                          // the two texts left, 0 is the kind and 2 the rationale.
                                          if (i == 1) return llm::read_record_strings(f, r.topics);
                                          return llm::read_record_string(f, i == 0 ? r.kind : r.rationale);
                                      });
    if (!st) return std::unexpected(st.error());
    return r;
}

}  // namespace

Result<RawExtraction> RawExtraction::read(std::string_view json_text) {
    return reply_parse<RawExtraction>(json_text, &reply_extraction);
}

// A bare list needs its own entry point: read would take a top-level array as the record by
// position, with the first element standing for "action_items".
Result<std::vector<RawActionItem>> RawExtraction::read_items(std::string_view json_text) {
    return reply_parse<std::vector<RawActionItem>>(json_text, &reply_item_list);
}

Result<MergeDecision> MergeDecision::read(std::string_view json_text) {
    return reply_parse<MergeDecision>(json_text, &reply_merge);
}

Result<IngestClassifyOutput> IngestClassifyOutput::read(std::string_view json_text) {
    return reply_parse<IngestClassifyOutput>(json_text, &reply_ingest);
}

Result<NoteClassifyOutput> NoteClassifyOutput::read(std::string_view json_text) {
    return reply_parse<NoteClassifyOutput>(json_text, &reply_note_classify);
}

}  // namespace qv::meeting
