#include "meeting/meeting_knowledge.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/commitments.h"
#include "db/knowledge.h"
#include "db/people.h"
#include "db/segments.h"
#include "llm/engine_start.h"
#include "llm/llm_priority.h"
#include "llm/shared_engine.h"
#include "meeting/prompts.h"
#include "memory/domains.h"
#include "memory/entity_key.h"
#include "memory/fact_store.h"

namespace qv::meeting {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace lanes = llm::llm_priority;

// The newest items only: enough for the model to see what is already known and not repeat it.
constexpr std::int64_t kKnowledgeSummaryRows = 50;
// Enough of a bad reply to see how it went wrong without flooding the log.
constexpr std::size_t kKnowledgeLogReplyBytes = 200;
// The knowledge reply is one JSON object and one cut short does not parse, so it gets room;
// the people list and relationship lines are short. Low temperature keeps to what was said.
constexpr std::uint32_t kKnowledgeMaxTokens = 2500;
constexpr std::uint32_t kPeopleMaxTokens = 500;
constexpr std::uint32_t kRelationshipMaxTokens = 500;
constexpr float kKnowledgeTemperature = 0.2f;
// A link the model read from one meeting, not one anyone stated; kept with the row, though no
// reader weighs it yet.
constexpr double kRelationshipConfidence = 0.8;
constexpr std::string_view kFactSource = "knowledge_extraction";

constexpr std::string_view kKnowledgeSystem =
    "You are a meeting intelligence extractor. Analyze the transcript and extract structured knowledge.\n"
    "Focus on NEW information not already captured in the existing knowledge summary.\n"
    "\n"
    "Extract into these categories:\n"
    "- decisions: Explicit decisions made\n"
    "- facts: Stated facts about projects, products, timelines, strategies\n"
    "- numbers: Any quantitative data — budgets, metrics, dates, headcount\n"
    "- commitments: Action items, promises, deadlines\n"
    "\n"
    "Return ONLY valid JSON in this format:\n"
    "{\n"
    "\"decisions\": [{\"content\": \"what was decided\", \"entity\": \"project or topic\", \"people\": [\"who was "
    "involved\"], \"source_quote\": \"exact words\"}],\n"
    "\"facts\": [{\"content\": \"the fact\", \"entity\": \"what it's about\", \"confidence\": 0.9}],\n"
    "\"numbers\": [{\"content\": \"$200K Q3 budget\", \"entity\": \"budget\", \"source_quote\": \"exact words\"}],\n"
    "\"commitments\": [{\"type\": \"action_item\", \"owner\": \"person\", \"description\": \"what\", \"assignee\": "
    "\"person\", \"deadline\": \"when\"}]\n"
    "}\n"
    "\n"
    "Rules:\n"
    "- Only extract what is explicitly stated. Do not infer or guess.\n"
    "- confidence: 0.9+ for direct quotes, 0.7-0.9 for paraphrased.\n"
    "- If a category has no items, use an empty array.\n"
    "- Skip anything already in the existing knowledge summary.";

constexpr std::string_view kRelationshipSystem =
    "Extract relationships between these entities from the text.\n"
    "Types: works_at, competes_with, manages, reports_to, partner, client_of, knows\n"
    "One per line: entity_a RELATIONSHIP entity_b\n"
    "Only include relationships explicitly stated or clearly implied.\n"
    "If none found, output: none";

// The reply shapes the server holds the two JSON requests to; the readers below still take
// whatever comes.
const json& knowledge_schema() {
    static const json schema = json::parse(R"({
      "type": "object",
      "properties": {
        "decisions": {"type": "array", "items": {"type": "object", "properties": {
          "content": {"type": "string"}, "entity": {"type": "string"},
          "people": {"type": "array", "items": {"type": "string"}}, "source_quote": {"type": "string"}},
          "required": ["content"]}},
        "facts": {"type": "array", "items": {"type": "object", "properties": {
          "content": {"type": "string"}, "entity": {"type": "string"}, "confidence": {"type": "number"}},
          "required": ["content"]}},
        "numbers": {"type": "array", "items": {"type": "object", "properties": {
          "content": {"type": "string"}, "entity": {"type": "string"}, "source_quote": {"type": "string"}},
          "required": ["content"]}},
        "commitments": {"type": "array", "items": {"type": "object", "properties": {
          "type": {"type": "string"}, "owner": {"type": "string"}, "description": {"type": "string"},
          "assignee": {"type": "string"}, "deadline": {"type": "string"}},
          "required": ["description"]}}
      },
      "required": ["decisions", "facts", "numbers", "commitments"]
    })");
    return schema;
}

const json& people_schema() {
    static const json schema = json::parse(R"({
      "type": "object",
      "properties": {
        "people": {"type": "array", "items": {"type": "object", "properties": {
          "name": {"type": "string"}, "role": {"type": "string"}, "organization": {"type": "string"}},
          "required": ["name"]}}
      },
      "required": ["people"]
    })");
    return schema;
}

std::optional<std::string> text_of(const json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> non_empty_text_of(const json& item, const char* key) {
    auto t = text_of(item, key);
    if (t && t->empty()) return std::nullopt;
    return t;
}

// The objects of the reply's array `key`; nothing when it is missing or not an array.
std::vector<const json*> items_of(const json& reply, const char* key) {
    std::vector<const json*> out;
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_array()) return out;
    for (const auto& item : *it)
        if (item.is_object()) out.push_back(&item);
    return out;
}

struct Counts {
    std::int32_t decisions = 0, facts = 0, numbers = 0, commitments = 0, people = 0;
};

// The entity key a fact is filed under, or `fallback` when the item names none.
std::string fact_entity(const std::optional<std::string>& entity, std::string_view fallback) {
    std::string key = entity ? memory::normalize_entity(*entity) : std::string();
    return key.empty() ? std::string(fallback) : key;
}

class KnowledgeWriter {
public:
    KnowledgeWriter(db::Database& db, std::string_view session_id) : db_(db), facts_(db), session_(session_id) {}

    // A knowledge row and its fact; true when the row was written.
    bool item(std::string_view type, const json& item, std::string_view fallback_entity, bool locked,
              std::optional<std::string> people, std::optional<std::string> quote) {
        auto content = non_empty_text_of(item, "content");
        if (!content) return false;
        const auto entity = text_of(item, "entity");
        if (!log_if_failed(db::add_knowledge(db_, {.id = new_uuid_v4(),
                                                   .session_id = session_,
                                                   .type = std::string(type),
                                                   .content = *content,
                                                   .entity = entity,
                                                   .people = std::move(people),
                                                   .source_quote = std::move(quote)}),
                           "[knowledge] Storing knowledge item"))
            return false;
        fact(fact_entity(entity, fallback_entity), type, *content, locked);
        return true;
    }

    bool commitment(const json& item) {
        auto description = non_empty_text_of(item, "description");
        if (!description) return false;
        const std::string owner = text_of(item, "owner").value_or("Unknown");
        if (!log_if_failed(db::add_commitment_with_assignment(db_, {.id = new_uuid_v4(),
                                                                    .session_id = session_,
                                                                    .type = text_of(item, "type").value_or("action_item"),
                                                                    .owner = owner,
                                                                    .description = *description,
                                                                    .assignee = text_of(item, "assignee"),
                                                                    .deadline = text_of(item, "deadline")}),
                           "[knowledge] Storing commitment"))
            return false;
        fact(fact_entity(owner, "unknown"), "commitment", *description, false);
        return true;
    }

    // Found by name or added, so a second run leaves one row; this session counts once.
    bool person(const json& item) {
        auto name = text_of(item, "name");
        if (!name || trim_unicode(*name).empty()) return false;
        auto person = db::upsert_person_by_name(db_, *name, session_);
        if (!log_if_failed(person, "[knowledge] Storing person")) return false;
        const auto id = text_of(*person, "id");
        if (!id) return true;
        const auto role = non_empty_text_of(item, "role");
        const auto organization = non_empty_text_of(item, "organization");
        if (role || organization)
            log_if_failed(db::set_person_details(db_, *id, role, organization), "[knowledge] Storing person details");
        return true;
    }

private:
    void fact(const std::string& entity, std::string_view attribute, std::string_view value, bool locked) {
        log_if_failed(facts_.upsert(entity, attribute, value, locked, kFactSource, session_), "[knowledge] Storing fact");
    }

    db::Database& db_;
    memory::LocalFactStore facts_;
    std::string session_;
};

std::optional<json> read_reply(const Result<std::string>& reply, std::string_view what) {
    if (!reply) return std::nullopt;
    const std::string_view text = trim_unicode(*reply);
    if (text.empty()) return std::nullopt;
    auto parsed = parse_json(text);
    if (!parsed) {
        log("[llm] JSON parse failed ({}): {}. Raw: {}", what, parsed.error().message(),
            truncate_utf8(*reply, kKnowledgeLogReplyBytes));
        return std::nullopt;
    }
    return std::move(*parsed);
}

// The lines of the rows up to the first that passes the cut; `cut` tells whether one did.
std::string transcript_lines(const std::vector<db::TranscriptSegment>& rows, bool& cut) {
    std::string text;
    cut = false;
    for (const auto& r : rows) {
        if (!text.empty()) text += '\n';
        text += fmt::format("{}: {}", r.speaker, r.text);
        // The start of the meeting is kept; nothing past the cut is needed.
        if ((cut = text.size() > kKnowledgeTranscriptBytes)) break;
    }
    return text;
}

std::string transcript_text(const std::vector<db::TranscriptSegment>& rows) {
    bool cut = false;
    std::string text = transcript_lines(rows, cut);
    text.resize(truncate_utf8(text, kKnowledgeTranscriptBytes).size());
    return text;
}

// The rows the transcript text needs: the first rows of the meeting while their lines pass the
// cut (a long meeting's other rows cost more to read than the rest of the extraction), all of
// them otherwise.
Result<std::vector<db::TranscriptSegment>> transcript_rows(db::Database& db, std::string_view session_id) {
    if (auto head = db::get_segments_time_head(db, session_id, kKnowledgeHeadRows)) {
        bool cut = false;
        (void)transcript_lines(*head, cut);
        if (cut) return head;
    }
    return db::get_segments(db, session_id);
}

std::string knowledge_summary(db::Database& db) {
    auto rows = db::get_all_knowledge_summary(db, kKnowledgeSummaryRows);
    if (!rows) return {};
    std::vector<std::string> lines;
    lines.reserve(rows->size());
    for (const auto& r : *rows) lines.push_back(fmt::format("[{}] {} ({})", r.type, r.content, r.entity));
    return join(lines, "\n");
}

void store_knowledge(KnowledgeWriter& writer, const json& reply, Counts& counts) {
    for (const json* d : items_of(reply, "decisions")) {
        std::optional<std::string> people;
        if (auto it = d->find("people"); it != d->end() && it->is_array()) {
            std::vector<std::string> names;
            for (const auto& p : *it)
                if (p.is_string()) names.push_back(p.get<std::string>());
            people = join(names, ", ");
        }
        if (writer.item("decision", *d, "meeting", true, std::move(people), text_of(*d, "source_quote")))
            ++counts.decisions;
    }
    for (const json* f : items_of(reply, "facts"))
        if (writer.item("fact", *f, "meeting", false, std::nullopt, std::nullopt)) ++counts.facts;
    for (const json* n : items_of(reply, "numbers"))
        if (writer.item("number", *n, "metric", true, std::nullopt, text_of(*n, "source_quote"))) ++counts.numbers;
    for (const json* c : items_of(reply, "commitments"))
        if (writer.commitment(*c)) ++counts.commitments;
}

// "entity_a TYPE entity_b" lines; the second entity may hold spaces.
std::size_t store_relationships(db::Database& db, std::string_view reply, std::string_view session_id) {
    std::size_t added = 0;
    for (std::string_view raw : split_lines(reply)) {
        const std::string_view line = trim_unicode(raw);
        if (line.empty() || to_lower_utf8(line) == "none") continue;
        const auto first = line.find(' ');
        if (first == std::string_view::npos) continue;
        const auto second = line.find(' ', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string a = memory::normalize_entity(line.substr(0, first));
        const std::string type = to_lower_utf8(line.substr(first + 1, second - first - 1));
        const std::string b = memory::normalize_entity(line.substr(second + 1));
        if (a.empty() || b.empty()) continue;
        if (log_if_failed(memory::domains::add_relationship(db, a, b, type, kRelationshipConfidence, session_id),
                          "[knowledge] Storing relationship"))
            ++added;
    }
    return added;
}

void relate_and_rebuild(db::Database& db, const llm::SharedLlmEngine& engine, std::string_view session_id,
                        std::string_view transcript) {
    if (auto entities = memory::LocalFactStore(db).list_entities();
        entities && entities->size() >= 2 && !lanes::background_blocked()) {
        const std::string user = fmt::format("Entities: {}\n\nText:\n{}", join(*entities, ", "), transcript);
        if (auto reply = engine.simple_chat(kRelationshipSystem, user, kRelationshipMaxTokens, kKnowledgeTemperature))
            if (const std::size_t n = store_relationships(db, *reply, session_id); n > 0)
                log("[knowledge] Extracted {} relationships", n);
    }
    if (lanes::background_blocked()) return;
    if (auto rebuilt = memory::domains::rebuild_stale_domains(db, engine); rebuilt && *rebuilt > 0)
        log("[knowledge] Rebuilt {} stale domains after extraction", *rebuilt);
}

}  // namespace

Result<ordered_json> extract_meeting_knowledge(db::Database& db, const llm::LlmHost& host,
                                               std::string_view session_id) {
    if (lanes::background_blocked()) return ordered_json{{"status", "skipped"}, {"reason", lanes::blocked_reason()}};
    const llm::SharedLlmEngine& engine = host.engine;
    if (!engine.is_ready())
        if (auto ready = llm::ensure_llm_ready(host); !ready) return std::unexpected(ready.error());

    auto rows = transcript_rows(db, session_id);
    if (!rows) return failf("Failed to load transcript: {}", rows.error().message());
    if (rows->empty()) return ordered_json{{"status", "empty"}, {"message", "No transcript segments found"}};
    const std::string transcript = transcript_text(*rows);

    Counts counts;
    KnowledgeWriter writer(db, session_id);
    const std::string user = fmt::format("=== Existing Knowledge Summary ===\n{}\n\n=== Transcript ===\n{}",
                                         knowledge_summary(db), transcript);
    if (auto reply = read_reply(engine.simple_chat_schema(kKnowledgeSystem, user, "meeting_knowledge",
                                                          knowledge_schema(), kKnowledgeMaxTokens,
                                                          kKnowledgeTemperature),
                                "knowledge extraction"))
        store_knowledge(writer, *reply, counts);

    const auto people_prompt = prompts::extract_people_from_transcript(transcript);
    if (auto reply = read_reply(engine.simple_chat_schema(people_prompt.system, people_prompt.user, "meeting_people",
                                                          people_schema(), kPeopleMaxTokens, kKnowledgeTemperature),
                                "people extraction"))
        for (const json* p : items_of(*reply, "people"))
            if (writer.person(*p)) ++counts.people;

    ordered_json done{{"status", "complete"},
                      {"session_id", session_id},
                      {"extracted",
                       {{"decisions", counts.decisions},
                        {"facts", counts.facts},
                        {"numbers", counts.numbers},
                        {"commitments", counts.commitments},
                        {"people", counts.people}}}};
    log("[knowledge] Extracted from session {}: {} decisions, {} facts, {} numbers, {} commitments, {} people",
        take_utf8_chars(session_id, 8), counts.decisions, counts.facts, counts.numbers, counts.commitments,
        counts.people);
    relate_and_rebuild(db, engine, session_id, transcript);
    return done;
}

}  // namespace qv::meeting
