/*
 * Packs note material into the input of the shared artifact benchmark and returns the result
 * unchanged. A loaded proposal is first reduced to kind, text and source references, then takes
 * the same path as loose material.
 */
#include "notes/proposal_quality.h"

#include <algorithm>

#include "core/json_parse.h"

namespace qv::notes::proposal_quality {
namespace {

using Json = nlohmann::json;
using meeting::grounding::artifact_type_from_kind;
using meeting::grounding::benchmark_artifact;
using meeting::grounding::QualityBenchmarkInput;

}  // namespace

QualityBenchmarkResult benchmark_note_material(std::string_view kind, std::string_view title,
                                               std::string_view rationale, std::string_view text, double confidence,
                                               const std::vector<SourceRef>& source_refs) {
    QualityBenchmarkInput in(artifact_type_from_kind(kind), std::string(text));
    in.title = std::string(title);
    in.why_it_matters = std::string(rationale);
    // Out-of-range confidence is pulled to the nearest bound: 1.4 counts as 1.0.
    in.confidence = std::clamp(confidence, 0.0, 1.0);
    in.evidence_refs.reserve(source_refs.size());
    for (const auto& ref : source_refs) in.evidence_refs.emplace_back(nlohmann::ordered_json(ref));
    // The status is fixed, so a proposal's own status does not reach the benchmark.
    in.metadata = Json{{"kind", kind}, {"status", "pending_review"}, {"title", title}};
    return benchmark_artifact(in);
}

QualityBenchmarkResult benchmark_loaded_proposal(const NoteProposal& proposal) {
    const auto kind = payload_text(proposal, "kind").value_or("text");
    // The preview stands in when "content" is missing or not a string; an empty string is still
    // used as it is.
    const auto text = payload_text(proposal, "content").value_or(proposal.after_preview);
    return benchmark_note_material(kind, proposal.title, proposal.rationale, text, proposal.confidence,
                                   proposal_source_refs(proposal));
}

std::optional<std::string_view> payload_text(const NoteProposal& proposal, std::string_view key) {
    const auto& payload = proposal.block_payload;
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    // The view points into the proposal's payload, so the proposal must outlive it and stay
    // unmodified.
    return it->get_ref<const std::string&>();
}

std::vector<SourceRef> proposal_source_refs(const NoteProposal& proposal) {
    if (!proposal.source_refs.is_array() || proposal.source_refs.empty()) return {};
    // References that cannot be parsed count as none, and the benchmark still runs.
    auto refs = source_refs_from_json(dump_json(proposal.source_refs));
    return refs ? std::move(*refs) : std::vector<SourceRef>{};
}

}  // namespace qv::notes::proposal_quality
