// The user's single-reply model commands beside a meeting: chat_live (the meeting chat, with
// the transcript so far, the knowledge domains of the people present and of what is being
// discussed, open commitments, profile, memory facts and the meeting's prep in front of the
// model), rewrite_text (a note in another style) and expand_answer (more of an answer the user
// is giving). Each takes the user-priority claim and holds the User lane until it answers.
//
// One process-wide list of active domains (ACTIVE_DOMAINS) carries what recent live text was
// about from one chat_live to the next; entries age out on their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/command_body.h"
#include "core/guarded.h"
#include "memory/domains.h"

namespace qv::db {
class Database;
}
namespace qv::session {
struct AppState;
}

namespace qv::commands {

extern Guarded<std::vector<memory::ActiveDomain>> ACTIVE_DOMAINS;

// The words of the text of 4 bytes or more, in order, at most 8: the fact ranking's terms.
std::vector<std::string> query_words(std::string_view text);

// The live chat's context: the transcript excerpt (its last 3,000 bytes), the domain context,
// the profile, then the facts, prep conversation, research briefing, talking points and ground
// truth blocks that have content. Fails only when the transcript cannot be read (its cause).
// Updates `active` with the domains the last ten rows are about.
Result<std::string> live_chat_context(db::Database& db, std::string_view session_id, std::string_view message,
                                      Guarded<std::vector<memory::ActiveDomain>>& active);

// chat_live, rewrite_text and expand_answer; `state` must outlive every call.
std::vector<NamedBody> live_chat_command_bodies(session::AppState& state);

}  // namespace qv::commands
