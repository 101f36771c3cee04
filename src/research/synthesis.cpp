#include "research/synthesis.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "llm/shared_engine.h"
#include "research/ledger.h"

namespace qv::research {

namespace {

// The best scored cards and the latest ledger rows are what a briefing is written from; more
// adds lower-scored cards and older rows to the prompt.
constexpr std::int64_t kBriefCards = 30;
constexpr std::int64_t kBriefLedgerRows = 24;
// Shorter briefings are too thin to be worth a model's judgement.
constexpr std::size_t kScoredBriefBytes = 200;
// Under the lowest quality target (75), so a thin briefing is always marked below it and sent
// back for more work.
constexpr std::int32_t kThinBriefScore = 45;
// What an unreadable score counts as: a briefing that mostly holds up, never above the target.
constexpr std::int32_t kUnscoredBrief = 82;
// A score needs the briefing's gist and its evidence; more only slows a call that returns one
// number.
constexpr std::size_t kScorePartBytes = 4000;
// A rewrite returns the whole briefing, so it sees a little more; the prompt and its 3200-token
// reply must still fit a small model's context.
constexpr std::size_t kRewritePartBytes = 4500;
// The benchmark's judge checks the briefing against this much of the evidence; the quote is
// its opening passage, one citation, not a second copy.
constexpr std::size_t kBenchmarkContextBytes = 5000;
constexpr std::size_t kBenchmarkQuoteBytes = 900;
// A rewrite must be longer than this (or than a shorter old briefing) to replace it.
constexpr std::size_t kRewriteFloorBytes = 150;

constexpr std::string_view kScoreSystem =
    "Score this meeting brief from 0-100. Reward specificity, user advantage, source-backed sharpness, and useful "
    "organization. Penalize generic facts. Reply exactly: SCORE: number";
constexpr std::string_view kRewriteSystem =
    "You rewrite meeting preparation briefs for sharpness and usefulness. Keep the existing style with section "
    "headers.";
constexpr std::string_view kWhyBriefMatters =
    "The brief should prepare the user with source-backed context, risks, open loops, and next steps.";

// The first run of ASCII digits as a 32-bit number; none without digits or when it overflows.
std::optional<std::int32_t> first_number(std::string_view reply) {
    const auto start = reply.find_first_of("0123456789");
    if (start == std::string_view::npos) return std::nullopt;
    auto end = reply.find_first_not_of("0123456789", start);
    if (end == std::string_view::npos) end = reply.size();
    std::int32_t value = 0;
    const auto [ptr, ec] = std::from_chars(reply.data() + start, reply.data() + end, value);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

}  // namespace

std::string build_briefing_context(db::Database& db, std::string_view prep_id) {
    auto cards = evidence_summary_for_prep(db, prep_id, kBriefCards);
    auto ledger = ledger_summary_for_prep(db, prep_id, kBriefLedgerRows);
    std::vector<std::string> sections;
    if (cards && !trim(*cards).empty()) sections.push_back("Scored evidence cards:\n" + *cards);
    if (ledger && !trim(*ledger).empty()) sections.push_back("Research ledger:\n" + *ledger);
    return join(sections, "\n\n");
}

std::int32_t score_brief_quality(const llm::SharedLlmEngine& engine, std::string_view title,
                                 std::string_view briefing, std::string_view evidence, std::int32_t target) {
    if (trim(briefing).size() < kScoredBriefBytes) return kThinBriefScore;
    const std::string_view evidence_part =
        trim(evidence).empty() ? std::string_view("No scored evidence yet.") : truncate_utf8(evidence, kScorePartBytes);
    const auto user = fmt::format("Meeting: {}\nQuality target: {}\n\nBrief:\n{}\n\nEvidence/ledger:\n{}", title, target,
                                  truncate_utf8(briefing, kScorePartBytes), evidence_part);
    const std::int32_t fallback = std::min(target, kUnscoredBrief);
    auto reply = engine.simple_chat(kScoreSystem, user, 200, 0.0f);
    if (!reply) return fallback;
    return std::clamp(first_number(*reply).value_or(fallback), 0, 100);
}

meeting::grounding::QualityBenchmarkInput brief_benchmark_input(std::string_view title, std::string_view briefing,
                                                                std::string_view evidence, std::int32_t score) {
    meeting::grounding::QualityBenchmarkInput in(meeting::grounding::ArtifactType::Brief, std::string(briefing));
    in.title = std::string(title);
    in.why_it_matters = std::string(kWhyBriefMatters);
    in.confidence = std::clamp(score / 100.0, 0.0, 1.0);
    in.source_context = std::string(truncate_utf8(evidence, kBenchmarkContextBytes));
    if (!trim(evidence).empty())
        in.evidence_refs.push_back({{"quote", std::string(truncate_utf8(evidence, kBenchmarkQuoteBytes))},
                                    {"source_id", std::string(title)},
                                    {"source_type", "prep_research_context"}});
    return in;
}

BriefBenchmark benchmark_brief_quality(const llm::SharedLlmEngine& engine, std::string_view title,
                                       std::string_view briefing, std::string_view evidence, std::int32_t target) {
    const auto score = score_brief_quality(engine, title, briefing, evidence, target);
    BriefBenchmark out{meeting::grounding::benchmark_artifact_with_llm(
                           brief_benchmark_input(title, briefing, evidence, score), &engine),
                       false};
    if (out.result.score < target) {
        out.below_target = true;
        out.result.failed_criteria.push_back(fmt::format("brief score {} is below target {}", out.result.score, target));
        out.result.required_next_work.push_back(
            "add sharper source-backed synthesis, risks, open loops, or next steps before marking done");
    }
    return out;
}

std::optional<std::string> rewrite_brief_for_quality(const llm::SharedLlmEngine& engine, std::string_view title,
                                                     std::string_view briefing, std::string_view evidence) {
    if (trim(evidence).empty()) return std::nullopt;
    const auto user = fmt::format(
        "Meeting: {}\n\nCurrent brief:\n{}\n\nScored evidence and ledger:\n{}\n\nRewrite the brief so it is more useful "
        "in the meeting. Remove generic filler, organize around what gives the user an advantage, and keep only "
        "high-value evidence. Return the full rewritten brief.",
        title, truncate_utf8(briefing, kRewritePartBytes), truncate_utf8(evidence, kRewritePartBytes));
    auto reply = engine.simple_chat(kRewriteSystem, user, 3200, 0.2f);
    if (!reply) return std::nullopt;
    const auto rewritten = trim(*reply);
    if (rewritten.size() <= std::min(kRewriteFloorBytes, trim(briefing).size())) return std::nullopt;
    return std::string(rewritten);
}

}  // namespace qv::research
