// Knowledge items: the sentences of lasting value taken out of a meeting (decisions, facts,
// numbers), one row of `knowledge` each, shared by every account on the machine.
//
// The knowledge object: id, type, content, created_at (strings), session_id, entity, people,
// source_quote, contradicts (strings or null) and confidence (a number); a row that cannot be
// read so (a NULL confidence) is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::db {

class Database;

struct NewKnowledge {
    std::string id;
    std::optional<std::string> session_id;
    std::string type;  // "decision", "fact", "number", ...
    std::string content;
    std::optional<std::string> entity;
    std::optional<std::string> people;  // names joined with ", "
    std::optional<std::string> source_quote;
};

struct KnowledgeSummary {
    std::string type;
    std::string content;
    std::string entity;  // empty when the item has none
    bool operator==(const KnowledgeSummary&) const = default;
};

// INSERT OR REPLACE: an existing id is replaced whole, its created_at becoming now and its
// contradicts and last_confirmed lost.
Status add_knowledge(Database& db, const NewKnowledge& item);
// At most 20 items whose entity or content contains `text` (ASCII case ignored; "%" and "_"
// match themselves), newest first. An empty text matches every item.
Result<std::vector<nlohmann::json>> get_knowledge_for_entity(Database& db, std::string_view text);
// The newest `limit` items, newest first.
Result<std::vector<KnowledgeSummary>> get_all_knowledge_summary(Database& db, std::int64_t limit);

}  // namespace qv::db
