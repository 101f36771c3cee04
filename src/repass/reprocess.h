// Whole-transcript re-processing after a meeting: the local model reads the transcript in
// chunks of 40 rows, with the meeting's context, a summary of its opening, the known names and
// the speakers identified so far, and answers one suggestion per line. The transcript itself
// is never changed: text corrections, speaker identifications and questions become pending
// `transcript_suggestions` for the user to accept or reject; action items, decisions and key
// points become meeting notes at once.
//
//   auto produced = reprocess_transcript(db, host, session_id);   // rows and notes stored
//
// Reply lines, one item each (a leading "- " or "* " is ignored; "none" means nothing):
//   TEXT [12] confidence=high: "their" -> "there" | why       text correction of row 12
//   SPEAKER [7] confidence=medium: "Speaker 2" is likely "Dana" | why
//   ASK: Who owns the budget? | what is missing               question for the user
//   ACTION: / DECISION: / KEY: text | context                 a note, the context kept
// The keyword must be upper or lower case; "Text" and other mixed forms are ignored.
//
// Thread rule: blocks the calling thread on the database and on one model request per chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
struct LlmHost;
}

namespace qv::repass {

// Rows per model request.
inline constexpr std::size_t kReprocessChunkRows = 40;

struct TextSuggestion {
    std::string original_text;
    std::string suggested_text;
    std::string reason;
    double confidence = 0.8;   // 0.9 high, 0.7 medium, else 0.8
    std::int32_t sequence_number = 0;
    bool operator==(const TextSuggestion&) const = default;
};

struct SpeakerSuggestion {
    std::string original_speaker;    // the label as the model wrote it
    std::string suggested_speaker;   // may be empty
    std::string reason;
    std::optional<std::int32_t> sequence_number;
    double confidence = 0.8;
    bool operator==(const SpeakerSuggestion&) const = default;
};

struct ReprocessQuestion {
    std::string question;
    bool operator==(const ReprocessQuestion&) const = default;
};

struct ReprocessNote {
    std::string text;        // with its "|" context
    std::string_view tags;   // the stored tags text, ["ai","action-item"] and so on
    bool operator==(const ReprocessNote&) const = default;
};

using ReprocessItem = std::variant<TextSuggestion, SpeakerSuggestion, ReprocessQuestion, ReprocessNote>;

std::optional<TextSuggestion> parse_text_suggestion(std::string_view line);
std::optional<SpeakerSuggestion> parse_speaker_suggestion(std::string_view line);

// Every item of one reply, in order; lines that match no kind or fail their parse are dropped.
std::vector<ReprocessItem> read_reprocess_reply(std::string_view reply);

// The number of suggestion rows and notes stored. Gated: 0 while background work is held
// back, and for fewer than 3 rows. Errors: the model start's text, "Failed to get segments: …".
Result<std::uint32_t> reprocess_transcript(db::Database& db, const llm::LlmHost& host, std::string_view session_id);

}  // namespace qv::repass
