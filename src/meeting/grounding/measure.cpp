/*
 * Measures a draft against its contract in two stages. The deterministic benchmark and a word
 * count run first and can settle the result without a model call; otherwise the judge is asked,
 * and its answer is merged with the first stage so that the lower score counts and "ready" needs
 * both to agree. If the engine is not ready or the call fails, the first stage alone decides and
 * the fit is marked "unverified". Callers therefore get a TargetFit in each case, not an error.
 */
#include "meeting/grounding/measure.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "core/unicode.h"
#include "meeting/grounding/judge_call.h"

namespace qv::meeting::grounding {
namespace {

// This text and the next one are stored as a criterion's evidence, so failed_criteria_facts can
// tell a criterion nobody judged from one the judge found unmet.
constexpr std::string_view kNotJudged = "not judged — draft failed the deterministic floor";
constexpr std::string_view kSkippedByJudge = "the verifier returned no judgment for this criterion";
constexpr std::string_view kNoJudgments = "The verifier did not return per-criterion judgments this pass.";
constexpr std::string_view kFloorOnly =
    "Per-criterion judgments unavailable for this pass; the deterministic floor is the only check that ran.";
constexpr std::string_view kJudgeFailedSummary =
    "The measure LLM call failed. Holding the output as 'unverified' — the user must review before accepting.";
constexpr std::string_view kJudgeFailedConcern =
    "Automatic verification unavailable — output not gated by the dimension + criteria check.";
// Judge fit without a score, by its overall pass.
// A pass counts as a good fit, short of a perfect one, and the benchmark score still caps it;
// a fail sits under the middle, not at zero, since it says nothing of how far off it is.
constexpr std::uint32_t kUnscoredPassFit = 85;
constexpr std::uint32_t kUnscoredFailFit = 45;

// The verdict when the judge did not run: without criteria a clean floor is enough.
TargetFit floor_only_fit(bool has_criteria, std::string summary, std::uint32_t fit,
                         std::vector<DimensionFinding> failures, bool floor_ok) {
    TargetFit f;
    // With criteria the verdict is "needs_work" even on a clean floor, because nothing has judged
    // them. A "ready" from here still carries the status "unverified".
    f.verdict = !has_criteria && floor_ok ? "ready" : "needs_work";
    f.summary = std::move(summary);
    f.fit = fit;
    f.failures = std::move(failures);
    if (has_criteria) f.concerns.emplace_back(kFloorOnly);
    f.verification_status = "unverified";
    return f;
}

// Only ASCII letters are lowered, so "É" and "é" stay different.
std::string measure_folded(std::string_view s) { return to_lower_ascii(trim_unicode(s)); }

// Containment counts in both directions because a judge may shorten or extend the wording: "Lists
// owners" matches "lists owners and dates". The first argument must already be folded; the caller
// does that once per contract criterion.
bool measure_same_criterion(const std::string& a_folded, std::string_view b) {
    auto b_folded = measure_folded(b);
    return a_folded == b_folded || a_folded.find(b_folded) != std::string::npos ||
           b_folded.find(a_folded) != std::string::npos;
}

std::uint32_t measure_judge_fit(const MeasureRaw& raw) {
    if (!raw.score) return raw.pass ? kUnscoredPassFit : kUnscoredFailFit;
    // Clamping comes before the cast, so a negative or huge score cannot leave the range of the
    // integer: 72.5 becomes 73, 140 becomes 100.
    return static_cast<std::uint32_t>(std::round(std::clamp(*raw.score, 0.0, 100.0)));
}

}  // namespace

std::vector<DimensionFinding> deterministic_findings(const QualityBenchmarkResult& result) {
    std::vector<DimensionFinding> out;
    out.reserve(result.failed_criteria.size());
    for (const auto& failed : result.failed_criteria) out.push_back({"deterministic_floor", failed});
    return out;
}

// Lists unmet criteria first, then missed anchors, then failed dimensions, the deterministic ones
// included. Passed criteria are left out, and blank evidence drops the evidence part of the
// sentence.
std::vector<std::string> TargetFit::failed_criteria_facts() const {
    std::vector<std::string> facts;
    for (const auto& c : criteria) {
        if (c.pass) continue;
        if (trim_unicode(c.evidence).empty()) facts.push_back(fmt::format("criterion not met: {}", c.criterion));
        else facts.push_back(fmt::format("criterion not met: {} — evidence: {}", c.criterion, c.evidence));
    }
    for (const auto& anchor : missed_anchors) facts.push_back(fmt::format("anchor not addressed in the output: {}", anchor));
    for (const auto& f : failures) facts.push_back(fmt::format("{} failed: {}", f.dimension, f.why));
    return facts;
}

TargetFit measure_against_target(const llm::SharedLlmEngine& engine, const TargetContract& contract,
                                 const MeasureInput& input) {
    QualityBenchmarkInput bench(input.artifact_type, input.draft);
    // The caller's reason wins over the contract's intent, which is used only when it is not
    // blank.
    if (input.why_it_matters) bench.why_it_matters = input.why_it_matters;
    else if (!trim_unicode(contract.intent).empty()) bench.why_it_matters = contract.intent;
    bench.evidence_refs = input.evidence;
    if (!contract.success_criteria.empty()) bench.acceptance_criteria = contract.success_criteria;
    bench.source_context = input.source_context;
    const auto benchmark = benchmark_artifact(bench);

    auto findings = deterministic_findings(benchmark);
    const auto words = count_unicode_words(input.draft);
    // The minimum itself is enough: with a floor of 200, 199 words fail and 200 pass. A short
    // draft is not blocked by this, but the finding rules out "ready".
    if (words < contract.minimum_words)
        findings.push_back({"deterministic_floor",
                            fmt::format("draft has {} words; the contract floor for this output level is {}", words,
                                        contract.minimum_words)});

    // A blank draft ends here whatever the benchmark said of it. The status is "verified" although
    // no judge ran, since this result does not depend on one.
    if (benchmark.status == QualityStatus::Blocked || trim_unicode(input.draft).empty()) {
        TargetFit f;
        for (const auto& c : contract.success_criteria) f.criteria.push_back({c, false, std::string(kNotJudged)});
        f.verdict = "blocked";
        f.summary = benchmark.summary();
        f.failures = std::move(findings);
        f.concerns = benchmark.missing_information;
        f.verification_status = "verified";
        f.fit = benchmark.score;
        return f;
    }

    // Both tests are needed: the word count finding is added after the benchmark has set its
    // status.
    const bool floor_ok = benchmark.status == QualityStatus::Ready && findings.empty();
    const bool has_criteria = !contract.success_criteria.empty();
    if (!engine.is_ready()) return floor_only_fit(has_criteria, benchmark.summary(), benchmark.score, findings, floor_ok);

    auto judged = run_measure_llm(engine, contract, input);
    if (!judged) {
        auto f = floor_only_fit(has_criteria, std::string(kJudgeFailedSummary), benchmark.score, findings, floor_ok);
        f.concerns.emplace_back(kJudgeFailedConcern);
        return f;
    }
    auto& raw = *judged;

    TargetFit f;
    for (auto& c : raw.criteria) {
        // A valid index replaces the judge's wording with the contract's own. With three criteria,
        // index 3 is out of range and the judge's text stays.
        bool indexed = c.criterion_index && *c.criterion_index < contract.success_criteria.size();
        f.criteria.push_back({indexed ? contract.success_criteria[*c.criterion_index] : std::move(c.criterion), c.pass,
                              std::move(c.evidence)});
    }
    // Must be taken before the loop below, which adds entries of its own and would hide that the
    // judge gave none.
    const bool judge_gave_criteria = !f.criteria.empty();
    for (const auto& wanted : contract.success_criteria) {
        auto folded = measure_folded(wanted);
        bool judged_already = std::any_of(f.criteria.begin(), f.criteria.end(), [&](const CriterionFit& c) {
            return measure_same_criterion(folded, c.criterion);
        });
        if (!judged_already) f.criteria.push_back({wanted, false, std::string(kSkippedByJudge)});
    }
    f.concerns = std::move(raw.concerns);
    if (has_criteria && !judge_gave_criteria) f.concerns.emplace_back(kNoJudgments);

    // A judge score of 92 with a benchmark of 70 gives 70; an unscored pass with a benchmark of 90
    // gives 85.
    f.fit = std::min<std::uint32_t>(measure_judge_fit(raw), benchmark.score);
    const bool all_pass = std::all_of(f.criteria.begin(), f.criteria.end(), [](const CriterionFit& c) { return c.pass; });
    // The judge can block by itself but cannot approve by itself: a "ready" with one missed anchor
    // or one failed criterion becomes "needs_work". Without criteria, all_pass is true and holds
    // nothing back.
    if (raw.verdict == "blocked") f.verdict = "blocked";
    else if (floor_ok && raw.pass && all_pass && raw.failures.empty() && raw.missed_anchors.empty() &&
             raw.verdict == "ready")
        f.verdict = "ready";
    else f.verdict = "needs_work";

    f.summary = trim_unicode(raw.summary).empty() ? benchmark.summary() : std::move(raw.summary);
    // The lists are moved out only now because the verdict above still had to read them.
    f.failures = std::move(raw.failures);
    f.failures.insert(f.failures.end(), findings.begin(), findings.end());
    f.missed_anchors = std::move(raw.missed_anchors);
    f.per_step = std::move(raw.per_step);
    f.missing_facts = std::move(raw.missing_facts);
    f.entity_type = std::move(raw.entity_type);
    f.requested_count = raw.requested_count;
    f.actual_count = raw.actual_count;
    // A judge may write the word "null" as text where JSON null was meant; folding catches " NULL
    // " as well, so it is not shown as a drift.
    if (raw.contract_drift && !trim_unicode(*raw.contract_drift).empty() && measure_folded(*raw.contract_drift) != "null")
        f.contract_drift = std::move(raw.contract_drift);
    f.verification_status = "verified";
    return f;
}

}  // namespace qv::meeting::grounding
