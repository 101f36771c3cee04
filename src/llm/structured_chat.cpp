/*
 * Asks a model for one tool call and turns the arguments it sends back into a typed record.
 * structured_chat_with builds and posts the request, takes the JSON text from the tool call or
 * from the content, and hands it to the caller's read callback. The StructuredReader functions
 * parse such text once, gather the pointers of repeated keys and walk the value with
 * read_record_fields. Those pointers and the current JSON pointer are passed down, so that a
 * nested record can test its own keys. The first failure ends a read and travels up as the error.
 */
#include "llm/structured_chat.h"

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/text.h"
#include "llm/json_checked.h"
#include "llm/structured_record.h"

namespace qv::llm {
namespace {

using StructJson = nlohmann::json;
using StructOJson = nlohmann::ordered_json;

// Enough of a bad reply in the error to see what the model did, short enough for one log line;
// the arguments get twice as much, as the field that did not match may sit far into them.
constexpr std::size_t kProsePreviewChars = 200;
constexpr std::size_t kRawPreviewChars = 400;

std::string_view structured_kind(const StructOJson& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean";
    if (v.is_number_float()) return "floating point";
    if (v.is_number()) return "integer";
    if (v.is_string()) return "string";
    if (v.is_array()) return "sequence";
    return "map";
}

Result<ChunkBlockRelevance> structured_block(const StructOJson& v, const std::string& pointer,
                                             const std::vector<std::string>& duplicates) {
    // Starts from the struct's defaults, so a field the reply leaves out keeps them: ["b1", 0.9]
    // gives block_id b1, relevance 0.9 and an empty note, while {} gives relevance 0.4.
    ChunkBlockRelevance b;
    auto st = read_record_fields(v, "struct ChunkBlockRelevance", {"block_id", "relevance", "note"}, pointer, duplicates,
                                 [&](std::size_t i, const StructOJson& f, const std::string&) -> Status {
                                     // The index is the place in the name list above: 0 is
                                     // block_id, 1 relevance, 2 note. Reordering that list means
                                     // changing these tests with it.
                                     if (i == 0) return read_record_string(f, b.block_id);
                                     if (i == 2) return read_record_string(f, b.note);
                                     if (!f.is_number()) return std::unexpected(record_type_error(f, "f64"));
                                     b.relevance = f.get<double>();
                                     return {};
                                 });
    if (!st) return std::unexpected(st.error());
    return b;
}

}  // namespace

Error record_type_error(const StructOJson& v, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", structured_kind(v), expected), ErrorKind::InvalidArgument);
}

Status read_record_fields(const StructOJson& v, std::string_view type_name, const std::vector<std::string_view>& fields,
                          const std::string& pointer, const std::vector<std::string>& duplicates,
                          const RecordFieldReader& set) {
    if (v.is_array()) {
        // Checked before any element is read, so four elements for a three-field record fail
        // without a single call to set.
        if (v.size() > fields.size())
            return failf("invalid length {}, expected {} with {} elements", v.size(), type_name, fields.size());
        // The pointer ends in "/-" for every element instead of its index, so a lookup in
        // duplicates cannot tell one element from another.
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto st = set(i, v[i], pointer + "/-"); !st) return st;
        return {};
    }
    if (!v.is_object()) return std::unexpected(record_type_error(v, type_name));
    // The parsed object holds one value per key and no longer shows a repeat, so the answer has to
    // come from duplicates. Only a key from the field list is an error; a repeated unknown key is
    // skipped like other unknown keys.
    for (const auto& key : duplicate_keys_in(duplicates, pointer))
        if (std::find(fields.begin(), fields.end(), key) != fields.end()) return failf("duplicate field `{}`", key);
    // Walks the field list and not the object, so set runs in list order whatever order the model
    // wrote, and with two bad fields the one listed first is reported.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto it = v.find(std::string(fields[i]));
        if (it == v.end()) continue;
        if (auto st = set(i, *it, pointer + "/" + std::string(fields[i])); !st) return st;
    }
    return {};
}

Status read_record_string(const StructOJson& v, std::string& out) {
    if (!v.is_string()) return std::unexpected(record_type_error(v, "a string"));
    out = v.get<std::string>();
    return {};
}

Status read_record_array(const StructOJson& v, const std::string& pointer,
                         const std::function<Status(const StructOJson&, const std::string&)>& read_one) {
    if (!v.is_array()) return std::unexpected(record_type_error(v, "a sequence"));
    const std::string element_pointer = pointer + "/-";
    for (const auto& e : v)
        if (auto st = read_one(e, element_pointer); !st) return st;
    return {};
}

Status read_record_real(const StructOJson& v, double& out) {
    if (!v.is_number()) return std::unexpected(record_type_error(v, "f64"));
    out = v.get<double>();
    return {};
}

Status read_record_unsigned(const StructOJson& v, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
    // The parser stores a non-negative integer as unsigned, so a signed one is negative: -3 for
    // "u32" gives "invalid value: integer `-3`, expected u32". A float such as 2.0 fails the next
    // test as a wrong type. The limit itself is allowed: with max 255, 255 passes and 256 fails.
    // On failure out keeps its old value.
    if (v.is_number_integer() && !v.is_number_unsigned())
        return failf("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), expected);
    if (!v.is_number_unsigned()) return std::unexpected(record_type_error(v, expected));
    auto n = v.get<std::uint64_t>();
    if (n > max) return failf("invalid value: integer `{}`, expected {}", n, expected);
    out = n;
    return {};
}

Status read_record_strings(const StructOJson& v, std::vector<std::string>& out) {
    // Strings hold no keys, so no pointer is needed. The elements are appended to out, and those
    // read before a bad element stay there.
    return read_record_array(v, "", [&](const StructOJson& e, const std::string&) -> Status {
        std::string s;
        if (auto st = read_record_string(e, s); !st) return st;
        out.push_back(std::move(s));
        return {};
    });
}

Result<ChunkReadResult> StructuredReader<ChunkReadResult>::read(std::string_view text) {
    StructOJson v;
    auto duplicates = parse_json_checked(text, v);
    if (!duplicates) return std::unexpected(duplicates.error());
    ChunkReadResult r;
    auto st = read_record_fields(
        v, "struct ChunkReadResult", {"summary", "per_block"}, "", *duplicates,
        [&](std::size_t i, const StructOJson& f, const std::string& pointer) -> Status {
            if (i == 0) return read_record_string(f, r.summary);
            // For the object form, pointer is "/per_block" and at is "/per_block/-"; when the
            // whole record came as an array they are "/-" and "/-/-".
            return read_record_array(f, pointer, [&](const StructOJson& e, const std::string& at) -> Status {
                auto b = structured_block(e, at, *duplicates);
                if (!b) return std::unexpected(b.error());
                r.per_block.push_back(std::move(*b));
                return {};
            });
        });
    if (!st) return std::unexpected(st.error());
    return r;
}

Result<StructJson> StructuredReader<StructJson>::read(std::string_view text) {
    return parse_json(text);
}

// The callback returns nothing on success and the error text on failure. The Status carries no
// value, so the callback itself must keep what it read; it may be called twice.
Status SharedLlmEngine::structured_chat_with(bool forced, std::string_view system, std::string_view user,
                                             std::string_view tool, std::string_view description,
                                             const StructJson& parameters, std::uint32_t max_tokens, float temperature,
                                             const std::function<std::optional<std::string>(std::string_view)>& read) const {
    // array() is spelled out, as braces alone are ambiguous in this library: a list of pairs that
    // each start with a string becomes an object, which is how the inner levels are built.
    StructJson tools = StructJson::array(
        {{{"type", "function"}, {"function", {{"name", tool}, {"description", description}, {"parameters", parameters}}}}});
    // The model server reads "tool_choice" only as a word and takes the named-function object
    // for "auto", so a forced call names no function: "required" with the one tool offered
    // means the same. Models whose chat template has no tool calls answer in content even
    // then, so the reply is also held to the schema; such a reply is read from the content.
    const StructJson required = "required";
    auto body = chat_request_json(system_and_user(system, user), &tools, forced ? &required : nullptr, max_tokens,
                                  temperature);
    if (forced) body["response_format"] = json_schema_format(tool, parameters);
    auto response = post_chat(dump_json(body), max_tokens);
    if (!response) return std::unexpected(response.error());

    std::string args;
    if (response->tool_calls && !response->tool_calls->empty()) {
        // Only the first call is read, as the request offers a single tool; further calls in the
        // reply are ignored.
        args = response->tool_calls->front().function.arguments;
    } else {
        std::string content = response->content.value_or("");
        auto block = extract_json_block(content);
        if (!block)
            return failf("structured_chat: model chose not to call `{}` (returned prose). Caller should fall back to a "
                         "non-LLM path. Content preview: {}",
                         tool, take_utf8_chars(content, kProsePreviewChars));
        args = std::move(*block);
    }
    // First try: the text just as the model sent it.
    auto first = read(args);
    if (!first) return {};
    auto raw = take_utf8_chars(args, kRawPreviewChars);
    // Second try: the text is parsed without regard to the record and written out again. If even
    // that parse fails, the first error is the one reported.
    auto generic = parse_json(args);
    if (!generic)
        return failf("structured_chat: tool `{}` arguments did not match target type: {} — raw: {}", tool, *first, raw);
    // A JSON object holds each key once, so a key repeated in args is gone from this text. From
    // here on the second error is reported, with the preview still taken from the original
    // arguments.
    auto second = read(generic->dump());
    if (!second) return {};
    return failf("structured_chat: tool `{}` arguments did not match target type (even after tolerant re-serialize): "
                 "{} — raw: {}",
                 tool, *second, raw);
}

}  // namespace qv::llm
