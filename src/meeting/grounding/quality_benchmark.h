// The quick quality gate on a generated artifact before it is trusted: a deterministic check of
// the text and its supporting fields (body, placeholders, evidence, criteria, why it matters,
// confidence, ownership) that gives a score out of 100, a status and four lists, and a
// model-assisted variant that adds one strict judgement by the local model on top.
//
//   QualityBenchmarkInput in(ArtifactType::Note, text);
//   in.why_it_matters = "...";
//   in.evidence_refs.push_back({{"source_id", "seg-42"}, {"quote", "..."}});
//   auto r = benchmark_artifact(in);   // r.status, r.score, r.summary()
//
// Neither benchmark fails: model problems fall back to the deterministic result. Both are pure
// apart from the one model request, and may run on any thread.
//
// The input and result hold JSON values by value (evidence, metadata, the judge's reply), so
// this header carries the JSON library; every caller builds JSON for the input anyway.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/shared_engine.h"
#include "meeting/grounding/artifact_type.h"

namespace qv::meeting::grounding {

enum class QualityStatus : std::uint8_t { Ready, NeedsMoreWork, Blocked };
// "ready", "needs_more_work", "blocked".
std::string_view quality_status_name(QualityStatus status);

struct QualityBenchmarkInput {
    // The type's default acceptance criteria, confidence 0.5, everything else empty.
    QualityBenchmarkInput(ArtifactType type, std::string content);

    ArtifactType artifact_type;
    std::string content;
    std::optional<std::string> title;            // shown to the model; "Untitled" when absent
    std::optional<std::string> why_it_matters;
    std::vector<std::string> acceptance_criteria;
    std::vector<nlohmann::json> evidence_refs;   // quotes, ids, URLs, transcript references
    std::optional<std::string> source_context;   // evidence when longer than 80 bytes trimmed
    std::optional<double> confidence = 0.5;
    // Read for "owner", "assignee", "owner_confidence" and "status" (tasks and actions).
    nlohmann::json metadata = nlohmann::json::object();
    // Known gaps; they open the result's missing information.
    std::vector<std::string> seed_missing_information;
};

struct QualityBenchmarkResult {
    QualityStatus status = QualityStatus::Blocked;
    ArtifactType artifact_type = ArtifactType::Note;
    std::uint8_t score = 0;   // 0..100
    std::vector<std::string> failed_criteria;
    std::vector<std::string> passed_criteria;
    std::vector<std::string> missing_information;
    std::vector<std::string> required_next_work;
    std::optional<GoldExample> gold_example;
    nlohmann::json judge_result;   // the model's parsed reply; null when no model judged

    // {"status", "artifact_type", "score", "failed_criteria", "passed_criteria",
    //  "missing_information", "required_next_work", "gold_example", "judge_result"}.
    nlohmann::ordered_json to_json() const;
    // "needs_more_work quality score 70/100: a; b", without the colon part when nothing failed.
    std::string summary() const;
};

QualityBenchmarkResult benchmark_artifact(const QualityBenchmarkInput& input);
// The deterministic result refined by one model judgement; without an engine, or with one that
// is not ready, the deterministic result.
QualityBenchmarkResult benchmark_artifact_with_llm(const QualityBenchmarkInput& input,
                                                   const llm::SharedLlmEngine* engine);

// Trimmed, blank entries dropped, and later entries equal under ASCII case folding dropped.
std::vector<std::string> dedupe_strings(const std::vector<std::string>& list);
// Appends the trimmed non-blank strings of a JSON array; anything else adds nothing.
void append_json_strings(std::vector<std::string>& list, const nlohmann::json& value);
// A non-blank string; an array with such a member; an object whose "quote", "source_quote",
// "text", "url", "source_id", "id", "citation" or "meeting_title" is a non-blank string.
bool value_has_evidence_string(const nlohmann::json& value);

}  // namespace qv::meeting::grounding
