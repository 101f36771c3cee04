// The user's single-reply model requests beside a meeting: the meeting chat (the transcript so
// far, the knowledge domains of the people present and of what is being discussed, open
// commitments, profile, memory facts and the meeting's prep in front of the model), a note
// rewritten in another style, and more of an answer the user is giving. Each asks the model once
// on the calling thread; who may use the model when is the caller's concern.
//
// One process-wide list of active domains (ACTIVE_DOMAINS) carries what recent live text was
// about from one chat to the next; entries age out on their own.
// Thread rule: any thread; ACTIVE_DOMAINS is behind its own lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/guarded.h"
#include "memory/domains.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::meeting {

extern Guarded<std::vector<memory::ActiveDomain>> ACTIVE_DOMAINS;

// The words of the text of 4 bytes or more, in order, at most 8: the fact ranking's terms.
std::vector<std::string> query_words(std::string_view text);

// The live chat's context: the transcript excerpt (its last 3,000 bytes), the domain context,
// the profile, then the facts, prep conversation, research briefing, talking points and ground
// truth blocks that have content. Fails only when the transcript cannot be read (its cause).
// Updates `active` with the domains the last ten rows are about.
Result<std::string> live_chat_context(db::Database& db, std::string_view session_id, std::string_view message,
                                      Guarded<std::vector<memory::ActiveDomain>>& active);

// The model's reply to the meeting chat's `message`, over ACTIVE_DOMAINS. Errors: "Failed to
// load transcript: <cause>", "Chat failed: <cause>".
Result<std::string> live_chat_reply(db::Database& db, const llm::SharedLlmEngine& engine, std::string_view session_id,
                                    std::string_view message);
// A note rewritten in `style` (prompts::rewrite_note). Error: "Rewrite failed: <cause>".
Result<std::string> rewrite_note_reply(const llm::SharedLlmEngine& engine, std::string_view text,
                                       std::string_view style);
// More of `original`, with the session's last ten rows and the facts it names in front of the
// model (a transcript that cannot be read is left out). Error: "Expand failed: <cause>".
Result<std::string> expand_answer_reply(db::Database& db, const llm::SharedLlmEngine& engine,
                                        std::string_view session_id, std::string_view original,
                                        std::string_view expansion_type);

}  // namespace qv::meeting
