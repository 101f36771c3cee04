/*
 * Fills the user half of each model question by plain substitution, with names and facts inserted
 * unescaped; the fixed instructions stay in the system half.
 */
#include "memory/domain_prompts.h"

#include <fmt/format.h>

namespace qv::memory {

DomainPrompt domain_briefing_prompt(std::string_view entity, std::string_view facts, std::string_view relationships,
                                    std::string_view open_items) {
    // The last placeholder has no label: open items bring their own heading, and their leading
    // line feed leaves a blank line after the relationships.
    return {"Write a 2-5 sentence briefing about this entity for a live meeting coach.\n"
            "Structure: WHO they are → WHAT matters now (key numbers, status) → HISTORY (last interaction, what was "
            "discussed) → OPEN items.\n"
            "Be specific — names, numbers, dates. Skip obvious filler.\n"
            "Write in third person. Keep it actionable.",
            fmt::format("Entity: {}\n\nFacts:\n{}\n\nRelationships: {}\n{}", entity, facts, relationships, open_items)};
}

std::string entity_match_user(std::string_view new_name, std::string_view existing, std::size_t distance) {
    // Names keep their underscores here; idle_named also accepts a reply that spells them with
    // spaces.
    return fmt::format("New: {}\nExisting: {} (distance: {})", new_name, existing, distance);
}

}  // namespace qv::memory
