/*
 * Both public entry points feed resolve_with and differ only in where the fact search runs: the
 * live store or the caller's snapshot, passed in as a callback. It collects the evidence first,
 * then builds the search query, then scores, because the scores take the finished query and
 * evidence as input. The test for internal or broad angles comes before the value gate, so such an
 * angle is not sent to the web however well it scores. A read that fails or finds nothing only
 * leaves out its block of evidence.
 */
#include "research/context_resolution.h"

#include <algorithm>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/unicode.h"
#include "db/state.h"
#include "memory/fact_store.h"
#include "research/frame.h"
#include "research/ledger.h"

namespace qv::research {

namespace {

// Bounds the store reads per angle and keeps the evidence short enough to score and to file.
constexpr std::size_t kMaxSearchTerms = 8;
// With eight terms this bounds the block at 48 facts. A fact that matches two terms is listed
// under both.
constexpr std::size_t kFactsPerTerm = 6;
constexpr std::size_t kPrepEvidenceBytes = 800;
// An internal angle with nothing local behind it stays below the research gate.
constexpr double kWatchingAdvantageCap = 48.0;
// Each must stay under its gate line in the ledger (advantage 62, specificity 58): over it,
// a watched angle would go to a generic web search.
constexpr double kWatchingSpecificityCap = 42.0;

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Per query, the first facts that match it.
using SearchEach = std::function<Result<std::vector<std::vector<memory::FactView>>>(const std::vector<std::string>&,
                                                                                    std::size_t)>;

// The first eight non-blank terms, each with its first facts; a term given twice is searched once.
std::optional<std::string> fact_evidence(const SearchEach& search_each, const std::vector<std::string>& terms) {
    // `searched` keeps repeats and `distinct` does not: entity "acme", topic "acme" and query
    // "acme pricing" cost two searches but can give three blocks, the first two alike. A repeat
    // also uses one of the eight places, a blank term does not.
    std::vector<std::string> searched;
    std::vector<std::string> distinct;
    for (const auto& term : terms) {
        if (trim_unicode(term).empty()) continue;
        if (searched.size() == kMaxSearchTerms) break;
        searched.push_back(term);
        if (std::find(distinct.begin(), distinct.end(), term) == distinct.end()) distinct.push_back(term);
    }
    auto found = search_each(distinct, kFactsPerTerm);
    if (!found) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& term : searched) {
        // The lookup finds every term, since each one searched was also put in `distinct`. It
        // relies on search_each returning one list per query, in the order of the queries.
        const auto& views = (*found)[std::find(distinct.begin(), distinct.end(), term) - distinct.begin()];
        if (views.empty()) continue;
        std::vector<std::string> lines;
        lines.reserve(views.size());
        for (const auto& f : views) lines.push_back(fmt::format("{}.{} = {}", f.entity, f.attribute, f.value));
        parts.push_back(fmt::format("Facts matching '{}':\n{}", term, join(lines, "\n")));
    }
    if (parts.empty()) return std::nullopt;
    return join(parts, "\n\n");
}

std::optional<std::string> prep_evidence(const nlohmann::json& prep, std::string_view topic) {
    const std::string joined = join({prep_string(prep, "title"), prep_string(prep, "people"),
                                     prep_string(prep, "topics"), prep_string(prep, "goal"),
                                     prep_string(prep, "prep_chat")},
                                    "\n");
    // An empty needle would be found in any text, so it is ruled out first. The match is a plain
    // substring test: the needle "ai" also hits inside "email".
    const std::string needle = replace_all(normalize_key(topic), "_", " ");
    if (needle.empty() || !contains(to_lower_full(joined), needle)) return std::nullopt;
    // Quotes the start of the joined fields, not the place of the match, so a mention far down in
    // the chat may lie beyond the cut.
    return fmt::format("Prep fields mention '{}': {}", topic, truncate_utf8(joined, kPrepEvidenceBytes));
}

// Appends " " + `extra` unless the query already holds it (any letter case).
void append_unless_present(std::string& query, const std::string& extra) {
    if (trim_unicode(extra).empty()) return;
    // A substring is enough: the goal "plan" is not added to a query that holds "planning".
    if (contains(to_lower_full(query), to_lower_full(extra))) return;
    query += " ";
    query += extra;
}

}  // namespace

std::optional<std::string> profile_evidence(db::Database& db) {
    auto rows = db::get_user_profile(db);
    if (!rows || rows->empty()) return std::nullopt;
    std::vector<std::string> lines;
    lines.reserve(rows->size());
    for (const auto& [key, value] : *rows) lines.push_back(fmt::format("{}: {}", key, value));
    return "User profile:\n" + join(lines, "\n");
}

namespace {

ContextResolution resolve_with(db::Database& db, const nlohmann::json& prep, const MeetingFrame& frame,
                               const ResearchCandidate& candidate, const SearchEach& search_each) {
    const auto variants = spelling_variants(candidate.topic);
    // The order is the priority under the limit of eight: with the first three filled, five
    // spelling variants still fit and the rest are dropped.
    std::vector<std::string> terms = {candidate.entity, candidate.topic, candidate.query};
    terms.insert(terms.end(), variants.begin(), variants.end());

    std::vector<std::string> parts;
    if (auto f = fact_evidence(search_each, terms)) parts.push_back(std::move(*f));
    if (auto p = prep_evidence(prep, candidate.topic)) parts.push_back(std::move(*p));
    if (auto u = profile_evidence(db)) parts.push_back(std::move(*u));

    ContextResolution r;
    r.local_evidence = join(parts, "\n\n");

    const std::string title = prep_string(prep, "title");
    const std::string goal = prep_string(prep, "goal");
    // The goal is tested against a query that may already hold the title. With query "acme
    // pricing", title "Acme pricing review" and goal "pricing review", the title is appended and
    // the goal adds nothing.
    r.search_query = candidate.query;
    append_unless_present(r.search_query, title);
    append_unless_present(r.search_query, goal);
    if (looks_like_person_name(candidate.topic) && variants.size() >= 2)
        r.search_query += fmt::format(" ({})", join(variants, " OR "));

    r.scores = score_candidate(title, goal, candidate.topic, r.search_query, candidate.expected_use, r.local_evidence);
    r.semantic_key = semantic_key({prep_string(prep, "id"), candidate.objective_id, candidate.topic, r.search_query});

    // Tests the candidate's own query, not the extended one, so words from the title or goal
    // cannot make an angle look internal.
    if (is_probably_internal_or_broad(candidate.topic) || is_probably_internal_or_broad(candidate.query)) {
        // Any one of the three sources is enough here, the user's profile included.
        if (!trim_unicode(r.local_evidence).empty()) {
            r.decision = "resolved_from_context";
            r.reason = "Resolved as local/internal meeting context; using local evidence instead of broad public web search.";
        } else {
            r.decision = "watching_for_context";
            r.reason = "Looks like internal or meeting-specific context; no useful local signal yet, so web research would likely be generic.";
            // std::min only lowers: an advantage of 70 becomes 48, one of 30 stays 30.
            r.scores.user_advantage = std::min(r.scores.user_advantage, kWatchingAdvantageCap);
            r.scores.specificity = std::min(r.scores.specificity, kWatchingSpecificityCap);
        }
    } else if (passes_value_gate(r.scores)) {
        r.decision = "researching";
        r.reason = "Specific enough to research and tied to a prep objective.";
        if (!frame.assumptions.empty()) r.reason += " Assumption: " + frame.assumptions.front();
        r.should_research = true;
    } else {
        r.decision = "skipped_low_value";
        r.reason = "Candidate did not meet the bar for specificity and user advantage.";
    }
    return r;
}

}  // namespace

ContextResolution resolve_candidate(db::Database& db, const nlohmann::json& prep, const MeetingFrame& frame,
                                    const ResearchCandidate& candidate) {
    // The callback holds this local store by reference. That works because resolve_with finishes
    // its searches before it returns and does not keep the callback.
    memory::LocalFactStore facts(db);
    return resolve_with(db, prep, frame, candidate, [&](const std::vector<std::string>& q, std::size_t n) {
        return facts.search_each(q, n);
    });
}

ContextResolution resolve_candidate(db::Database& db, const nlohmann::json& prep, const MeetingFrame& frame,
                                    const ResearchCandidate& candidate, const memory::FactSearchSnapshot& facts) {
    return resolve_with(db, prep, frame, candidate,
                        [&](const std::vector<std::string>& q, std::size_t n)
                            -> Result<std::vector<std::vector<memory::FactView>>> { return facts.search_each(q, n); });
}

}  // namespace qv::research
