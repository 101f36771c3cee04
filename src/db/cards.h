// Briefing cards: the short cards shown beside a running meeting, one row of `briefing_cards`
// each, active until the user dismisses it. A card belongs to the scope of its session; a
// session of another scope looks missing to every operation here.
//
// Duplicate rule: a new card is dropped while an active card of the same session has a
// headline that begins with the new headline's first 40 characters, ASCII case ignored and
// every character taken literally. Dismissing a card lifts the rule for its headline.
//
// The card object: id, type, headline, created_at (strings), detail, depth, triggered_by
// (strings or null), timestamp_seconds (a number or null) and segment_seq (an integer, or null
// also when unreadable).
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

struct NewBriefingCard {
    std::string id;
    std::string session_id;
    std::string type;  // "suggest", "commitment", "contradiction", ...
    std::string headline;
    std::optional<std::string> detail;
    std::optional<std::string> depth;
    std::optional<std::string> triggered_by;
    std::optional<double> timestamp_seconds;
    std::optional<std::int64_t> segment_seq;
};

// Both are success: callers announce only a Stored card.
enum class CardAdded { Stored, Duplicate };

inline constexpr std::size_t kCardDuplicatePrefixChars = 40;

// "Session not found: <id>" when the session is missing or of another scope. A failed
// duplicate count is dropped and the card stored.
Result<CardAdded> add_briefing_card(Database& db, const NewBriefingCard& card);
// The session's cards not dismissed, newest first; empty for a session of another scope.
Result<std::vector<nlohmann::json>> get_active_cards(Database& db, std::string_view session_id);
// An unknown card, or one of another scope, changes nothing and succeeds.
Status dismiss_card(Database& db, std::string_view card_id);

}  // namespace qv::db
