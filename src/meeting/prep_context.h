// What a meeting prep's talking points are written from: the stored knowledge about its
// attendees and topics and the attendees' open commitments, as two texts for the prompt and
// the prep-context object kept in the prep's context_cache.
//
//   auto ctx = build_prep_context(db, "Dana, Lee", "pricing", "Close the deal");
//   db::update_meeting_prep_field(db, id, "context_cache", ctx.to_json());
//
// Reads only; a failed lookup leaves its items out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::db {
class Database;
}

namespace qv::meeting {

inline constexpr std::string_view kNoPriorKnowledge = "No prior knowledge available for these people/topics.";
inline constexpr std::string_view kNoOpenCommitments = "No open commitments from these attendees.";

struct PrepContext {
    std::string people;        // the prep's texts as stored
    std::string topics;
    std::string goal;
    std::string knowledge;     // at most 30 distinct lines, or kNoPriorKnowledge
    std::string commitments;   // the attendees' open commitments, or kNoOpenCommitments
    std::size_t name_count = 0;
    std::size_t topic_count = 0;
    // Compact, keys in ascending order.
    std::string to_json() const;
};

// The pieces of a comma-separated list, trimmed, empty ones dropped; not normalised.
std::vector<std::string> split_name_list(std::string_view list);

PrepContext build_prep_context(db::Database& db, std::string_view people, std::string_view topics,
                               std::string_view goal);

// The talking points as stored: the trimmed reply when it is one JSON value, else {"raw": reply}.
std::string talking_points_text(std::string_view reply);

}  // namespace qv::meeting
