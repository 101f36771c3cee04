// The two model questions of the knowledge domains: the briefing of one domain, and whether two
// entity names that differ by a typo name the same thing. They live here, below the meeting
// prompt library, because the domain builder and the idle run ask them; the prompt library
// hands out the same texts. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::memory {

struct DomainPrompt {
    std::string system;
    std::string user;
};

// `open_items` is "" or a text that starts with its own line feed.
DomainPrompt domain_briefing_prompt(std::string_view entity, std::string_view facts, std::string_view relationships,
                                    std::string_view open_items);

// Reply: "MATCH: <name>" or "NEW".
inline constexpr std::string_view kEntityMatchSystem =
    "Is this new entity the same as any existing entity?\n"
    "Reply MATCH: <exact_existing_name> if yes, or NEW if it's a different entity.\n"
    "Only match if they clearly refer to the same person, company, or thing.\n"
    "Reply with ONLY \"MATCH: name\" or \"NEW\".";

// "New: <name>\nExisting: <existing> (distance: <d>)".
std::string entity_match_user(std::string_view new_name, std::string_view existing, std::size_t distance);

}  // namespace qv::memory
