// The notebook's model-backed look-ups: a free-text search whose candidates the local model
// re-orders (there is no vector index: the order is the model's or the gathering order), and the
// composer's one-click chips for the open page. Nothing here writes.
//
//   auto hits = notes::semantic::search_notes_semantic_data(db, engine, "pricing decision", 10);
//   auto chips = notes::semantic::suggest_note_composer_data(db, engine, page_id);
//
// Search candidates, gathered in this order (the fallback order): the 90 most recently updated
// blocks, the 40 newest pending proposals, the 80 newest lens items and the 40 newest works of
// the active scope. Only those that fit the model's context window go into the prompt, in
// gathering order; the rest still come back on the fallback path.
//
// The model is asked without the database lock held.
//
// Thread rule: no thread of its own; each operation runs on its caller's thread with the
// caller's own Database and blocks on the model's reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "llm/shared_engine.h"
#include "notes/records.h"

namespace qv::db {
class Database;
}

namespace qv::notes::semantic {

inline constexpr std::int64_t kBlockCandidates = 90;
inline constexpr std::int64_t kProposalCandidates = 40;
inline constexpr std::int64_t kLensCandidates = 80;
inline constexpr std::int64_t kWorkCandidates = 40;
inline constexpr std::size_t kCandidateTextChars = 700;
inline constexpr std::size_t kCandidateMetaChars = 500;
inline constexpr std::uint32_t kRankMaxTokens = 1600;
// The window assumed while the server's is not known.
inline constexpr std::uint64_t kDefaultContextWindow = 32768;
// A rough rate for sizing prompts without a tokenizer.
inline constexpr std::size_t kCharsPerToken = 4;

inline constexpr std::size_t kMaxChips = 6;

// One search candidate: a result without its score and reason.
struct Candidate {
    std::string id;
    std::string result_type;   // "block", "proposal", "lens_item", "qel_work"
    std::string title;
    std::string kind;
    std::string text;
    std::optional<std::string> page_id;
    std::optional<std::string> page_title;
    nlohmann::json metadata = nlohmann::json::object();
};

// The "rank_candidates" arguments. An entry without "id" fails the whole reply.
struct RankedItem {
    std::string id;
    double score = 0.0;
    std::string reason;
};
struct RankedOutput {
    std::vector<RankedItem> ranked;
    static Result<RankedOutput> read(std::string_view json_text);
};

// The "suggest_note_additions" arguments.
struct SuggestionItem {
    std::string title;
    std::string content;
    std::string kind;
    std::string rationale;
    std::optional<std::string> source_proposal_id;
};
struct SuggestionsOutput {
    std::vector<SuggestionItem> suggestions;
    static Result<SuggestionsOutput> read(std::string_view json_text);
};

// Blocks and pending proposals (their store errors fail the gathering), then lens items and
// works (a source whose query fails contributes nothing; an unreadable row is skipped).
Result<std::vector<Candidate>> gather_candidates(db::Database& db);

// Characters a prompt may take in a window of `n_ctx` tokens, `reply_tokens` kept for the reply.
std::size_t prompt_budget_chars(std::uint64_t n_ctx, std::uint32_t reply_tokens);

// The ranking request's user text: the candidates rendered in order while the whole message
// stays within `budget_chars`; `rendered` gets how many went in.
std::string rank_prompt(std::string_view query, const std::vector<Candidate>& candidates, std::size_t limit,
                        std::size_t budget_chars, std::size_t* rendered = nullptr);

// At most `limit` results in the model's order, or in gathering order when the model declines
// or fails. Fails with "Local AI is not ready; semantic Notes retrieval cannot run." before
// reading anything, or with a store error.
Result<std::vector<SemanticNoteResult>> search_notes_semantic_data(db::Database& db, const llm::SharedLlmEngine& llm,
                                                                   std::string_view query, std::size_t limit);

// At most six chips for the page (or, without one, for the scope's 30 most recently updated
// blocks) and the pending proposals; [] when the model's answer cannot be used. Fails with
// "Local AI is not ready; Notes suggestions cannot run." or a store error.
Result<std::vector<NoteSuggestion>> suggest_note_composer_data(db::Database& db, const llm::SharedLlmEngine& llm,
                                                               const std::optional<std::string>& page_id);

}  // namespace qv::notes::semantic

namespace qv::llm {
template <>
struct StructuredReader<notes::semantic::RankedOutput> {
    static Result<notes::semantic::RankedOutput> read(std::string_view text) {
        return notes::semantic::RankedOutput::read(text);
    }
};
template <>
struct StructuredReader<notes::semantic::SuggestionsOutput> {
    static Result<notes::semantic::SuggestionsOutput> read(std::string_view text) {
        return notes::semantic::SuggestionsOutput::read(text);
    }
};
}  // namespace qv::llm
