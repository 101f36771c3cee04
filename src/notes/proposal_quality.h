// The quality benchmark every note proposal passes before it is shown or applied: the
// deterministic artifact benchmark over the proposed text, its title, rationale, confidence and
// evidence. Only "ready" proposals are listed for review; "blocked" ones cannot be accepted.
//
//   auto r = notes::proposal_quality::benchmark_note_material("decision", title, why, text, 0.8, refs);
//   if (r.status == QualityStatus::Blocked) return fail(r.summary());
//
// Thread rule: pure functions of their arguments (no database, no model); safe from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "meeting/grounding/quality_benchmark.h"
#include "notes/records.h"

namespace qv::notes::proposal_quality {

using meeting::grounding::QualityBenchmarkResult;

// The benchmark under the artifact type of `kind`, with the type's default criteria, the
// confidence clamped to [0, 1], the references as evidence and the structured artifact
// {"kind", "status": "pending_review", "title"}.
QualityBenchmarkResult benchmark_note_material(std::string_view kind, std::string_view title,
                                               std::string_view rationale, std::string_view text, double confidence,
                                               const std::vector<SourceRef>& source_refs);

// A stored proposal judged as filed: the block payload's "kind" (else "text") and "content"
// (else the after preview), and its references only when they all read as SourceRef.
QualityBenchmarkResult benchmark_loaded_proposal(const NoteProposal& proposal);

// The block payload's `key` when it is a string.
std::optional<std::string_view> payload_text(const NoteProposal& proposal, std::string_view key);
// The stored references of a proposal, all or nothing: none unless every element reads.
std::vector<SourceRef> proposal_source_refs(const NoteProposal& proposal);

}  // namespace qv::notes::proposal_quality
