/*
 * Scores an artifact by subtraction: a failed check records its text, the gap and the next step,
 * and takes its penalty off a running score. The score and the failure texts together then decide
 * the status. The model-assisted variant starts from that finished result, puts the artifact and
 * the type's gold example into one prompt, and blends the reply's score in under a ceiling, so a
 * reply can pull a score down freely but lift it only so far. Failure texts are part of the logic
 * as well as messages, because the blocking test searches their wording.
 */
#include "meeting/grounding/quality_benchmark.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "core/text.h"
#include "core/unicode.h"

namespace qv::meeting::grounding {
namespace {

using BenchJson = nlohmann::json;

// These are searched for in text already lowered to ASCII lower case, so a mark written with a
// capital would never match. "[insert" and "[source" have no closing bracket, which lets them
// match longer forms such as "[insert name]".
constexpr std::array<std::string_view, 10> kPlaceholderMarks = {
    "tbd", "todo", "lorem ipsum", "[owner]", "[date]", "[data]", "[insert", "[source", "fill in", "placeholder"};
constexpr std::array<std::string_view, 8> kEvidenceKeys = {"quote", "source_quote", "text",     "url",
                                                           "source_id", "id",       "citation", "meeting_title"};
constexpr std::array<std::string_view, 4> kOwnershipKeys = {"owner", "assignee", "owner_confidence", "status"};
// Failures that keep an artifact from being ready whatever its score.
constexpr std::array<std::string_view, 3> kBlockingMarks = {"empty", "placeholder", "lacks usable evidence"};
// A source context this long (trimmed) is evidence by itself.
constexpr std::size_t kSourceContextEvidenceBytes = 80;
// Both heavy failures (placeholders, no evidence; 30 each) and one lighter lack bring a full
// score under it: such an artifact is blocked, not sent back for more work.
constexpr int kBlockedBelow = 35;
// One lighter lack (8 to 14) still leaves an artifact ready; a heavy failure, or most two
// lighter ones together, do not.
constexpr int kReadyFrom = 80;
// The model can raise a deterministic score to this, never further.
// Under kReadyFrom, so the model's score alone never makes an artifact ready that the checks
// did not.
constexpr int kModelRaiseCeiling = 74;

constexpr std::string_view kJudgeSystem =
    "You are a strict primitive quality benchmark. Judge the output, not the intention. Return JSON only.";

// Working state of one deterministic run. The lists may hold repeats until they are copied
// deduplicated into the result, and the score may drop below zero until it is clamped.
struct BenchLists {
    std::vector<std::string> failed, passed, missing, required;
    int score = 100;

    // Adds to three lists at once, so each failure brings its gap and its next step. A penalty of
    // 0 is for callers that set the score themselves right after, as the empty and too-thin cases
    // do.
    void fail(std::string failed_text, std::string_view missing_text, std::string_view required_text, int penalty) {
        failed.push_back(std::move(failed_text));
        missing.emplace_back(missing_text);
        required.emplace_back(required_text);
        score -= penalty;
    }
};

bool bench_blank(std::string_view s) { return trim_unicode(s).empty(); }

// A case-sensitive substring search: "artifact lacks usable evidence references" blocks because it
// contains "lacks usable evidence". Rewording such a failure without changing kBlockingMarks would
// drop the block silently. In the model-assisted variant the list also holds the model's own
// words, so a criterion it phrases with "placeholder" keeps the artifact from ready as well.
bool bench_blocking(const std::vector<std::string>& failed) {
    return std::any_of(failed.begin(), failed.end(), [](const std::string& f) {
        return std::any_of(kBlockingMarks.begin(), kBlockingMarks.end(),
                           [&](std::string_view mark) { return f.find(mark) != std::string::npos; });
    });
}

// One settled key is enough. Null and blank strings count as unset, while any other value settles
// it, so {"owner": "", "status": "needs review"} passes on its status. Metadata that is not an
// object settles nothing.
bool bench_ownership_settled(const BenchJson& metadata) {
    if (!metadata.is_object()) return false;
    for (auto key : kOwnershipKeys) {
        auto it = metadata.find(key);
        if (it == metadata.end() || it->is_null()) continue;
        if (it->is_string() && bench_blank(it->get_ref<const std::string&>())) continue;
        return true;
    }
    return false;
}

// The clamp must come before the cast. An empty task with no evidence, criteria, reason,
// confidence or owner reaches 20 - 30 - 12 - 10 - 8 - 12 = -52, which would wrap to 204 in a
// std::uint8_t.
std::uint8_t bench_clamped(int score) { return static_cast<std::uint8_t>(std::clamp(score, 0, 100)); }

// Works on the unclamped score, which changes nothing because both limits lie inside 0 to 100.
// Missing only the reason and the confidence gives 100 - 10 - 8 = 82 and stays ready; missing the
// reason and the criteria gives 100 - 10 - 12 = 78 and does not.
QualityStatus bench_status(int score, const std::vector<std::string>& failed) {
    if (score < kBlockedBelow) return QualityStatus::Blocked;
    if (score < kReadyFrom || bench_blocking(failed)) return QualityStatus::NeedsMoreWork;
    return QualityStatus::Ready;
}

std::string bench_evidence_array(const std::vector<BenchJson>& refs) {
    // dump() throws on a string that is not valid UTF-8. The prompt then carries an empty list,
    // and the benchmark still returns a result.
    try {
        return BenchJson(refs).dump();
    } catch (const BenchJson::exception&) {
        return "[]";
    }
}

// The reply from its first "{" to its last "}"; null when there is no such span or no JSON.
BenchJson bench_reply_object(std::string_view reply) {
    // Cutting at the outer braces drops prose or a code fence around the object. Since the span
    // starts with "{", whatever parses is an object, and benchmark_artifact_with_llm relies on
    // that: value() throws on other JSON kinds.
    auto open = reply.find('{');
    auto close = reply.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return nullptr;
    auto parsed = BenchJson::parse(reply.substr(open, close - open + 1), nullptr, false);
    if (parsed.is_discarded()) return nullptr;
    return parsed;
}

bool bench_reply_status_is(const BenchJson& reply, std::string_view status) {
    if (!reply.is_object()) return false;
    auto it = reply.find("status");
    return it != reply.end() && it->is_string() && it->get_ref<const std::string&>() == status;
}

}  // namespace

std::string_view quality_status_name(QualityStatus status) {
    switch (status) {
        case QualityStatus::Ready: return "ready";
        case QualityStatus::NeedsMoreWork: return "needs_more_work";
        case QualityStatus::Blocked: return "blocked";
    }
    // Reached only by a value outside the enum, which reads as the strictest status.
    return "blocked";
}

// Because the type's own criteria are filled in here, the acceptance check judges those defaults
// until a caller replaces the list.
QualityBenchmarkInput::QualityBenchmarkInput(ArtifactType type, std::string text)
    : artifact_type(type), content(std::move(text)), acceptance_criteria(default_acceptance_criteria(type)) {}

// ordered_json keeps the keys in the order written here. The judge's reply was parsed into the
// sorted kind, so its keys come out alphabetically. A missing gold example is written as null, not
// left out.
nlohmann::ordered_json QualityBenchmarkResult::to_json() const {
    using OJson = nlohmann::ordered_json;
    OJson gold = nullptr;
    if (gold_example)
        gold = OJson{{"weak_output", gold_example->weak_output},
                     {"good_output", gold_example->good_output},
                     {"what_makes_good", gold_example->what_makes_good},
                     {"benchmark_check", gold_example->benchmark_check}};
    return OJson{{"status", quality_status_name(status)},
                 {"artifact_type", artifact_type_name(artifact_type)},
                 {"score", score},
                 {"failed_criteria", failed_criteria},
                 {"passed_criteria", passed_criteria},
                 {"missing_information", missing_information},
                 {"required_next_work", required_next_work},
                 {"gold_example", std::move(gold)},
                 {"judge_result", OJson(judge_result)}};
}

std::string QualityBenchmarkResult::summary() const {
    if (failed_criteria.empty()) return fmt::format("{} quality score {}/100", quality_status_name(status), score);
    return fmt::format("{} quality score {}/100: {}", quality_status_name(status), score, join(failed_criteria, "; "));
}

QualityBenchmarkResult benchmark_artifact(const QualityBenchmarkInput& input) {
    BenchLists l;
    // Seeded before the first check runs, so known gaps come first and win over a later repeat
    // when the list is deduplicated.
    l.missing = input.seed_missing_information;
    const auto type = input.artifact_type;
    const auto content = trim_unicode(input.content);

    if (content.empty()) {
        l.fail("artifact is empty", "actual artifact content", "produce a concrete artifact before marking work complete",
               0);
        // Replaces the starting 100, so this has to run before the penalties below. At 20 the
        // artifact is already under kBlockedBelow, and no later check adds points.
        l.score = 20;
    } else if (count_unicode_words(content) < artifact_minimum_words(type)) {
        l.fail(fmt::format("artifact is too thin for {} output", artifact_type_name(type)),
               "enough concrete detail to be useful without rereading sources",
               "expand the artifact with specific state, rationale, evidence, and open loops", 0);
        // Two points under kReadyFrom: a thin artifact that passes all other checks is sent back
        // for more work, never ready. With no evidence as well it falls to 48, which is still not
        // blocked.
        l.score = 78;
    } else {
        l.passed.emplace_back("artifact has substantive body content");
    }

    const auto lowered = to_lower_ascii(content);
    if (std::any_of(kPlaceholderMarks.begin(), kPlaceholderMarks.end(),
                    [&](std::string_view mark) { return lowered.find(mark) != std::string::npos; }))
        l.fail("artifact contains placeholder or fill-in language", "resolved values or explicit unknowns",
               "replace placeholders with source-backed values or mark unknown fields explicitly", 30);
    else
        l.passed.emplace_back("artifact avoids placeholder scaffolding");

    // Plans pass without evidence. For other types one usable reference is enough, or a trimmed
    // source context of at least 81 bytes, since the comparison is strict.
    if (type == ArtifactType::Plan) {
        l.passed.emplace_back("artifact type does not require external evidence");
    } else if (std::any_of(input.evidence_refs.begin(), input.evidence_refs.end(), value_has_evidence_string) ||
               (input.source_context && trim_unicode(*input.source_context).size() > kSourceContextEvidenceBytes)) {
        l.passed.emplace_back("artifact has usable evidence references");
    } else {
        l.fail("artifact lacks usable evidence references", "source quote, source id, URL, or transcript reference",
               "attach evidence refs before treating the artifact as ready", 30);
    }

    if (input.acceptance_criteria.empty())
        l.fail("artifact lacks acceptance criteria", "criteria that define what done means",
               "add acceptance criteria so completion can be verified", 12);
    else
        l.passed.emplace_back("artifact has acceptance criteria");

    if (!input.why_it_matters || bench_blank(*input.why_it_matters))
        l.fail("artifact does not state why it matters", "why this output changes what the user knows or should do",
               "add the consequence, rationale, or user-facing value of the artifact", 10);
    else
        l.passed.emplace_back("artifact states why it matters");

    // NaN fails both comparisons, so it is treated like a missing or out-of-range confidence.
    if (input.confidence && *input.confidence >= 0.0 && *input.confidence <= 1.0)
        l.passed.emplace_back("artifact has bounded confidence");
    else
        l.fail("artifact lacks bounded confidence", "confidence in the 0.0 to 1.0 range",
               "set confidence and keep uncertain fields explicit", 8);

    if ((type == ArtifactType::Task || type == ArtifactType::Action) && !bench_ownership_settled(input.metadata))
        l.fail("task/action lacks ownership or explicit review state", "owner, assignee, or review-needed status",
               "store ownership when known, or mark ownership unresolved instead of guessing", 12);

    // Adds to the general criteria check above: a plan with no criteria loses 12 + 14 and ends at
    // 74 at best, while one with a single criterion loses only 14 and can still be ready at 86.
    if (type == ArtifactType::Plan && input.acceptance_criteria.size() <= 1)
        l.fail("plan lacks enough acceptance criteria to verify execution", "multiple concrete criteria for completion",
               "add falsifiable acceptance checks before executing the plan", 14);

    QualityBenchmarkResult r;
    r.status = bench_status(l.score, l.failed);
    r.artifact_type = type;
    r.score = bench_clamped(l.score);
    r.failed_criteria = dedupe_strings(l.failed);
    r.passed_criteria = dedupe_strings(l.passed);
    r.missing_information = dedupe_strings(l.missing);
    r.required_next_work = dedupe_strings(l.required);
    r.gold_example = gold_example(type);
    return r;
}

QualityBenchmarkResult benchmark_artifact_with_llm(const QualityBenchmarkInput& input,
                                                   const llm::SharedLlmEngine* engine) {
    auto r = benchmark_artifact(input);
    if (engine == nullptr || !engine->is_ready()) return r;

    const auto type = input.artifact_type;
    const auto& gold = gold_example(type);
    // The doubled braces are fmt escapes; the model sees single ones around the JSON shape.
    auto user = fmt::format(
        "Artifact type: {}\nTitle: {}\nWhy it matters: {}\nAcceptance criteria:\n{}\nEvidence refs:\n{}\nSource "
        "context:\n{}\n\nWeak example:\n{}\n\nGood example:\n{}\n\nActual artifact:\n{}\n\nBenchmark the actual "
        "artifact against the good example and universal bar: specific, source-backed, actionable, uncertainty-aware, "
        "structured, and complete for its purpose.\nReturn JSON only: "
        "{{\"score\":0-100,\"status\":\"ready|needs_more_work|blocked\",\"failed_criteria\":[\"...\"],"
        "\"missing_information\":[\"...\"],\"required_next_work\":[\"...\"],\"reason\":\"...\"}}.",
        artifact_type_name(type), input.title.value_or("Untitled"), input.why_it_matters.value_or(""),
        join(input.acceptance_criteria, "\n"), bench_evidence_array(input.evidence_refs),
        input.source_context.value_or(""), gold.weak_output, gold.good_output, input.content);
    auto reply = engine->simple_chat(kJudgeSystem, user, 900, 0.0f);
    if (!reply) return r;
    auto judged = bench_reply_object(*reply);
    if (judged.is_null()) return r;

    int score = r.score;
    // A missing or non-numeric score leaves the deterministic one unchanged. The clamp keeps a
    // huge number from overflowing the conversion to int.
    if (auto it = judged.find("score"); it != judged.end() && it->is_number()) {
        const int model = static_cast<int>(std::round(std::clamp(it->get<double>(), 0.0, 100.0)));
        const int blend = static_cast<int>(std::round(0.65 * r.score + 0.35 * model));
        // The blend may lower the score without limit but raise it only to 74, or not at all when
        // it is already higher. From 100, a model score of 20 gives 65 + 7 = 72. From 60, a model
        // score of 100 gives 39 + 35 = 74. From 86, a model score of 100 blends to 91 but stays
        // 86.
        score = std::min(blend, std::max<int>(r.score, kModelRaiseCeiling));
    }
    // A missing key falls back to null, and append_json_strings ignores anything but an array, so
    // a partial reply adds only what it has.
    append_json_strings(r.failed_criteria, judged.value("failed_criteria", BenchJson()));
    append_json_strings(r.missing_information, judged.value("missing_information", BenchJson()));
    append_json_strings(r.required_next_work, judged.value("required_next_work", BenchJson()));

    // Ready needs the score, no blocking wording and an explicit "ready" from the model. A reply
    // of {"score": 100} with no status therefore turns a ready artifact into needs_more_work. A
    // "blocked" from the model holds whatever the score is.
    if (score >= kReadyFrom && !bench_blocking(r.failed_criteria) && bench_reply_status_is(judged, "ready"))
        r.status = QualityStatus::Ready;
    else if (score < kBlockedBelow || bench_reply_status_is(judged, "blocked"))
        r.status = QualityStatus::Blocked;
    else
        r.status = QualityStatus::NeedsMoreWork;
    r.score = bench_clamped(score);
    r.failed_criteria = dedupe_strings(r.failed_criteria);
    r.missing_information = dedupe_strings(r.missing_information);
    r.required_next_work = dedupe_strings(r.required_next_work);
    // Moved last, because the score, the lists and the status above are all read from it.
    r.judge_result = std::move(judged);
    return r;
}

// Keeps the first spelling and the original order: {" Add owner", "", "add OWNER"} gives {"Add
// owner"}. The result is a new vector, so callers can assign it back to the list they passed in.
std::vector<std::string> dedupe_strings(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& entry : list) {
        auto t = trim_unicode(entry);
        if (t.empty()) continue;
        if (seen.insert(to_lower_ascii(t)).second) out.emplace_back(t);
    }
    return out;
}

void append_json_strings(std::vector<std::string>& list, const nlohmann::json& value) {
    if (!value.is_array()) return;
    for (const auto& e : value) {
        if (!e.is_string()) continue;
        if (auto t = trim_unicode(e.get_ref<const std::string&>()); !t.empty()) list.emplace_back(t);
    }
}

// Arrays are searched at any depth, but an object is judged only by its own keys: {"ref":
// {"quote": "x"}} does not count, nor does {"id": 42}, whose id is not a string.
bool value_has_evidence_string(const nlohmann::json& value) {
    if (value.is_string()) return !bench_blank(value.get_ref<const std::string&>());
    if (value.is_array()) return std::any_of(value.begin(), value.end(), value_has_evidence_string);
    if (!value.is_object()) return false;
    return std::any_of(kEvidenceKeys.begin(), kEvidenceKeys.end(), [&](std::string_view key) {
        auto it = value.find(key);
        return it != value.end() && it->is_string() && !bench_blank(it->get_ref<const std::string&>());
    });
}

}  // namespace qv::meeting::grounding
