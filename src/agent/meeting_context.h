// The meeting block of a prep run's system prompt: which prep the model works on (title,
// people, topics, goal), what memory holds about the people and topics involved, the uploaded
// documents, the outline of the current briefing, the research still queued and a closing
// instruction.
//
//   auto block = agent::build_meeting_context(db, prep_id);   // "" for an unknown prep
//   if (!block.empty()) system += "\n\n" + block;
//
// Never fails: a read that fails leaves its part out. Bounded whatever the store holds: at most
// 8000 bytes of fact lines and 250 bytes of briefing outline. Runs on the caller's handle.
#pragma once

#include <string>
#include <string_view>

namespace qv::db {
class Database;
}

namespace qv::agent {

std::string build_meeting_context(db::Database& db, std::string_view prep_id);

}  // namespace qv::agent
