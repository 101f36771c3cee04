/*
 * Builds a target contract, either from the request text alone or by having the model fill in a
 * tool call. On the model path the request and the type's guidance go out with a JSON schema, and
 * the StructuredReader at the end turns the returned arguments into a contract. Parsing is lenient
 * about key names and value kinds, but refuses a contract with neither an intent nor a criterion.
 * A process-wide table spaces out authoring attempts; callers ask it themselves, as authoring does
 * not. A separate helper counts pipe tables in a text.
 */
#include "meeting/grounding/target_contract.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unicode.h"

namespace qv::meeting::grounding {
namespace {

using ContractJson = nlohmann::json;
using ContractOJson = nlohmann::ordered_json;

// A few sentences of the request: the contract goes into every judge prompt, so a pasted
// document is cut rather than carried whole.
constexpr std::size_t kSeedIntentChars = 900;
// Authoring costs a model request; one attempt per surface and scope in this window.
constexpr std::int64_t kAuthorAttemptGapMs = 30'000;

// The tool name in this text, in contract_authoring_guidance and in the structured_chat call has
// to stay the same, or the model is told to call a tool it was not given.
constexpr std::string_view kAuthorSystem =
    "You author the target contract for a piece of work by calling the `author_target_contract` tool. The contract "
    "is a falsifiable statement of what the produced output must be for THIS user, THIS request, THIS domain, and is "
    "later used by an independent measure pass to judge the as-built output. Author it by calling the tool with the "
    "fields filled in — not as prose.";
constexpr std::string_view kAuthorDescription =
    "Author the target contract: intent, domain context, audience, success criteria, relevance anchors, disallowed "
    "shapes, output level, word/section floors.";

template <class Json>
std::string contract_dump(const Json& v) {
    return dump_json(v);
}

// Strings are trimmed and other values become their JSON text, so a number 42 reads as "42". Null
// would become the word "null", which is why contract_text tests for it first.
template <class Json>
std::string contract_coerce(const Json& v) {
    if (v.is_string()) return std::string(trim_unicode(v.template get_ref<const std::string&>()));
    return contract_dump(v);
}

// The first of `keys` present in the object decides, null included (null reads as empty).
template <class Json>
const Json* contract_field(const Json& object, std::initializer_list<const char*> keys) {
    // The order of the keys is their priority: {"intent": null, "goal": "x"} stops at intent and
    // gives an empty text, not "x". The value must be an object.
    for (const char* key : keys)
        if (auto it = object.find(key); it != object.end()) return &*it;
    return nullptr;
}

template <class Json>
std::string contract_text(const Json* v) {
    if (v == nullptr || v->is_null()) return {};
    return contract_coerce(*v);
}

// "- a", "* b", "• c" bullets: the leading run of bullet characters goes.
std::string_view contract_strip_bullets(std::string_view line) {
    // The bullet takes three bytes in UTF-8, so its whole length is removed; taking one byte would
    // leave a broken character.
    constexpr std::string_view kBullet = "\u2022";
    while (!line.empty()) {
        if (line.front() == '-' || line.front() == '*') line.remove_prefix(1);
        else if (line.starts_with(kBullet)) line.remove_prefix(kBullet.size());
        else break;
    }
    return line;
}

// Accepts a JSON array or one text with an entry per line: "- a\n\n* b" gives {"a", "b"}. Bullets
// are stripped only in the text form, and blank entries are dropped in both. Any other kind of
// value gives an empty list.
template <class Json>
std::vector<std::string> contract_list(const Json* v) {
    std::vector<std::string> out;
    if (v == nullptr) return out;
    if (v->is_array()) {
        for (const auto& e : *v)
            if (auto s = contract_coerce(e); !trim_unicode(s).empty()) out.push_back(std::move(s));
    } else if (v->is_string()) {
        for (auto line : split(v->template get_ref<const std::string&>(), '\n')) {
            if (line.ends_with('\r')) line.remove_suffix(1);
            auto entry = trim_unicode(contract_strip_bullets(trim_unicode(line)));
            if (!entry.empty()) out.emplace_back(entry);
        }
    }
    return out;
}

// Converting a double outside the target's range is undefined in C++, so the limits are tested
// before the cast. NaN needs its own test because it would fail both comparisons and reach the
// cast. -3 gives 0 and 5e9 gives 4294967295.
std::uint32_t contract_saturate(double x) {
    if (std::isnan(x) || x <= 0) return 0;
    if (x >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(x);
}

// Numbers round (halves away from zero); numeric text truncates; anything else is 0.
template <class Json>
std::uint32_t contract_number(const Json* v) {
    if (v == nullptr) return 0;
    if (v->is_number()) return contract_saturate(std::round(v->template get<double>()));
    if (v->is_string()) {
        auto parsed = parse_double(trim_unicode(v->template get_ref<const std::string&>()));
        if (parsed) return contract_saturate(std::trunc(*parsed));
    }
    return 0;
}

// One body for both JSON kinds. In each key list the first name is the one as_json writes, so a
// contract that passes the final check reads back from its own output; the others are accepted
// aliases.
template <class Json>
std::optional<TargetContract> contract_from(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    TargetContract c;
    c.intent = contract_text(contract_field(value, {"intent", "user_goal", "goal"}));
    c.domain_context = contract_text(contract_field(value, {"domain_context", "domain"}));
    c.audience_use = contract_text(contract_field(value, {"audience_use", "audience"}));
    c.success_criteria = contract_list(contract_field(value, {"success_criteria", "criteria", "done_when"}));
    c.relevance_anchors = contract_list(contract_field(value, {"relevance_anchors", "anchors"}));
    c.disallowed = contract_list(contract_field(value, {"disallowed", "disallowed_outputs", "anti_target"}));
    c.output_level = contract_text(contract_field(value, {"output_level", "level"}));
    c.minimum_words = contract_number(contract_field(value, {"minimum_words", "min_words"}));
    c.minimum_sections = contract_number(contract_field(value, {"minimum_sections", "min_sections"}));
    c.version = contract_number(contract_field(value, {"version"}));
    // Absent, null and blank all leave the reason unset, which as_json writes as null.
    if (auto reason = contract_text(contract_field(value, {"revised_reason"})); !trim_unicode(reason).empty())
        c.revised_reason = std::move(reason);
    // Either one is enough: {"goal": "compare two plans", "min_words": "300"} is accepted with a
    // floor of 300, while {"minimum_words": 300} alone is refused.
    if (trim_unicode(c.intent).empty() && c.success_criteria.empty()) return std::nullopt;
    return c;
}

// The mutex guards the map. Entries live as long as the process, so a restart forgets earlier
// attempts.
struct AuthorAttempts {
    std::mutex mutex;
    std::unordered_map<std::string, std::int64_t> last_ms;   // "surface|scope" -> epoch ms
};

// A function-local static is built once on first use, even when several threads arrive together.
AuthorAttempts& last_author_attempt_ms() {
    static AuthorAttempts attempts;
    return attempts;
}

ContractJson contract_property(std::string_view type, std::string_view description) {
    return {{"type", type}, {"description", description}};
}

ContractJson contract_string_list(std::string_view description) {
    return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

// Between the pipes only "-", ":" and white space, and not white space alone.
bool table_separator_row(std::string_view line) {
    // Pipes are removed, not replaced by spaces, so "|---|:-:|" becomes the single cell "---:-:".
    // "| a | - |" fails on "a", and "|  |  |" leaves no cells and is refused.
    auto inner = replace_all(line, "|", "");
    auto cells = split_unicode_whitespace(inner);
    if (cells.empty()) return false;
    for (auto cell : cells)
        if (cell.find_first_not_of("-:") != std::string_view::npos) return false;
    return true;
}

}  // namespace

std::optional<TargetContract> TargetContract::from_value(const nlohmann::json& value) { return contract_from(value); }

std::optional<TargetContract> TargetContract::from_value(const nlohmann::ordered_json& value) {
    return contract_from(value);
}

// Sets nothing but the intent, so no model is needed. The cut counts characters and not bytes,
// which keeps it from splitting a multi-byte character. A blank request gives an empty intent, and
// from_value would refuse that contract if it were written out and read back.
TargetContract TargetContract::seeded_from_prompt(std::string_view request) {
    TargetContract c;
    c.intent = std::string(take_utf8_chars(trim_unicode(request), kSeedIntentChars));
    return c;
}

nlohmann::ordered_json TargetContract::as_json() const {
    return ContractOJson{
        {"intent", intent},
        {"domain_context", domain_context},
        {"audience_use", audience_use},
        {"success_criteria", success_criteria},
        {"relevance_anchors", relevance_anchors},
        {"disallowed", disallowed},
        {"output_level", output_level},
        {"minimum_words", minimum_words},
        {"minimum_sections", minimum_sections},
        {"version", version},
        {"revised_reason", revised_reason ? ContractOJson(*revised_reason) : ContractOJson(nullptr)},
    };
}

std::string coerce_string(const nlohmann::json& value) { return contract_coerce(value); }
std::string coerce_string(const nlohmann::ordered_json& value) { return contract_coerce(value); }

// A true answer also books the attempt, so ask only when ready to make it. A refusal does not
// extend the wait: after a true at 0 ms, a call at 29,999 ms is refused and one at 30,000 ms is
// granted. Test and update happen under one lock, so two threads cannot both be granted the same
// window.
bool author_attempt_due(std::string_view surface, std::string_view scope, const Clock& clock) {
    const std::int64_t now = std::max<std::int64_t>(0, epoch_millis(clock.system_now()));
    auto key = fmt::format("{}|{}", surface, scope);
    auto& attempts = last_author_attempt_ms();
    std::lock_guard lock(attempts.mutex);
    if (auto it = attempts.last_ms.find(key); it != attempts.last_ms.end()) {
        // A clock that stepped back counts as no time passed.
        if (std::max<std::int64_t>(0, now - it->second) < kAuthorAttemptGapMs) return false;
        it->second = now;
        return true;
    }
    attempts.last_ms.emplace(std::move(key), now);
    return true;
}

Result<TargetContract> author_target_contract(const llm::SharedLlmEngine& engine, std::string_view request,
                                              ArtifactType artifact_type) {
    auto user = fmt::format("{}\n\n{}", request, contract_authoring_guidance(artifact_type));
    auto contract = engine.structured_chat<TargetContract>(kAuthorSystem, user, "author_target_contract",
                                                           kAuthorDescription, contract_schema_fragment(), 700, 0.1f);
    // All failures come back as the same Unavailable error, whether the model gave no answer or
    // gave arguments that the reader refused.
    if (!contract) {
        log("[grounding] author pending (will retry)");
        return fail("author_target_contract: model did not yield a usable contract", ErrorKind::Unavailable);
    }
    return std::move(*contract);
}

// Leaves out version and revised_reason, which from_value reads but the model is not asked for.
// The field names must stay among the keys contract_from looks up, or a filled-in field would be
// dropped without an error.
nlohmann::json contract_schema_fragment() {
    auto output_level = contract_property(
        "string",
        "Depth the request calls for: quick_edit = one focused change; living_update = a refreshed tracked block; "
        "level_1_artifact = a substantial multi-section first artifact.");
    // In this JSON library a braced list of plain strings becomes an array, while a list of pairs
    // that each start with a string becomes an object. The nested braces below rely on both rules.
    output_level["enum"] = {"quick_edit", "living_update", "level_1_artifact"};
    return {
        {"type", "object"},
        {"description",
         "The TARGET this output must hit: what the user actually needs, judged later by an independent measure "
         "pass. Author it specific to THIS request — generic targets measure nothing."},
        {"properties",
         {
             {"intent", contract_property("string", "What the user is actually trying to get, in 1-2 sentences.")},
             {"domain_context",
              contract_property("string",
                                "The domain this output lives in — the subject area the content must be fluent in.")},
             {"audience_use", contract_property("string", "Who reads the output and what they will DO with it.")},
             {"success_criteria",
              contract_string_list("3-7 falsifiable checks specific to THIS request. Each must be verifiable by "
                                   "reading the output alone — a reviewer can mark it pass/fail and quote evidence.")},
             {"relevance_anchors",
              contract_string_list("Concrete entities, topics, or numbers from the request/context that the output "
                                   "MUST address. An output that skips one is off-target.")},
             {"disallowed",
              contract_string_list("Failure shapes this output must avoid (e.g. restating the request, placeholder "
                                   "scaffolding, process narration in place of content).")},
             {"output_level", std::move(output_level)},
             {"minimum_words",
              contract_property("integer", "Word-count floor below which the output cannot satisfy the request.")},
             {"minimum_sections",
              contract_property("integer",
                                "Substantive-section floor for multi-section artifacts; 0-1 for focused edits.")},
         }},
        {"required", {"intent", "success_criteria"}},
    };
}

// Puts the type's default criteria in as a bulleted list, with the gold example's good output and
// check after it. The text tells the model to adapt the criteria, as copies would not be specific
// to the request.
std::string contract_authoring_guidance(ArtifactType artifact_type) {
    std::string criteria;
    for (const auto& c : default_acceptance_criteria(artifact_type)) {
        if (!criteria.empty()) criteria += '\n';
        criteria += "- " + c;
    }
    const auto& gold = gold_example(artifact_type);
    return fmt::format(
        "Call `author_target_contract` with the target for this work. Fill its fields: intent, domain_context, "
        "audience_use, 3-7 falsifiable success_criteria, relevance_anchors (the concrete entities/topics/numbers this "
        "request names), disallowed shapes, output_level, minimum_words, minimum_sections.\nSpringboard criteria for a "
        "{} (riff from these — write criteria specific to THIS request, never copy them verbatim):\n{}\nA strong "
        "output of this shape looks like: {}\nThe check that separates strong from weak: {}",
        artifact_type_name(artifact_type), criteria, gold.good_output, gold.benchmark_check);
}

// A block is a run of adjacent lines that start and end with a pipe, and it counts once if one of
// them is a separator row. Two tables with a blank line between them give 2; the same tables with
// nothing between them give 1.
std::size_t count_pipe_table_blocks(std::string_view text) {
    std::size_t tables = 0;
    bool in_block = false, block_has_separator = false;
    auto end_block = [&] {
        if (in_block && block_has_separator) ++tables;
        in_block = block_has_separator = false;
    };
    for (auto line : split(text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto t = trim_unicode(line);
        if (t.empty() || t.front() != '|' || t.back() != '|') {
            end_block();
            continue;
        }
        in_block = true;
        if (table_separator_row(t)) block_has_separator = true;
    }
    // Closes a table that runs to the last line. After a block that is already closed the call
    // does nothing, since both flags are down.
    end_block();
    return tables;
}

}  // namespace qv::meeting::grounding

namespace qv::llm {

// Malformed JSON and a contract without substance get different messages but the same error kind.
// The schema requires both intent and success_criteria, while this reader accepts either one, so a
// partly filled answer is still used.
Result<meeting::grounding::TargetContract> StructuredReader<meeting::grounding::TargetContract>::read(
    std::string_view text) {
    auto value = parse_json(text);
    if (!value) return fail("target contract: arguments are not JSON", ErrorKind::InvalidArgument);
    auto contract = meeting::grounding::TargetContract::from_value(*value);
    if (!contract) return fail("target contract: no intent and no success criteria", ErrorKind::InvalidArgument);
    return std::move(*contract);
}

}  // namespace qv::llm
