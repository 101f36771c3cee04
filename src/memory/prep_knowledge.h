// What memory already knows for a meeting prep: the people, companies and topics that belong
// to it, each with its stored facts labelled by where they came from ("you said", "from
// meeting", "researched", ...). Reads only; no model.
//
//   auto view = prep_knowledge::get_prep_knowledge(db, prep_id);   // {title, goal, sections, ...}
//
// Where the entities come from: the prep's people and topics; when it names neither, the
// entities its title mentions and those its finished research tasks were about; always the
// entities of its stream; and the employers named in the people's facts.
//
// Threads: each statement takes the handle's lock; nothing is cached between calls.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::db {
class Database;
}

namespace qv::memory::prep_knowledge {

// "Prep not found" for a missing prep; fact reads that fail only leave entities out.
Result<nlohmann::json> get_prep_knowledge(db::Database& db, std::string_view prep_id);

// The page's label of a fact's source; a missing source counts as "unknown".
std::string_view source_label(std::string_view source);

}  // namespace qv::memory::prep_knowledge
