// The notes' quality gates. The placeholder gate keeps template scaffolding and filler
// ("[Owner]", "TBD", "lorem ipsum", keyboard mash, a bare one- or two-word label) from becoming
// note material: every path from model output or user text to a block, a document node, a
// composer chip or a lens item asks it first. The lens gate turns one note block into a
// candidate lens item (summary sentence, item object, evidence references) and judges it with
// the deterministic quality benchmark; only items it rates ready are shown.
//
//   if (notes::quality::is_placeholder_or_low_value(text)) return keep_as_plain_text();
//   if (notes::quality::block_can_feed_lens(block, "actions", title)) show(block);
//
// Lenses are "topics", "actions", "decisions" and "meetings", compared byte for byte; any
// other name judges as a note. JSON objects built here are nlohmann::json (keys in byte
// order). Values of the wrong JSON type count as absent.
//
// Thread rule: pure functions of their arguments (no database, no model); safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "meeting/grounding/quality_benchmark.h"
#include "notes/records.h"

namespace qv::notes::quality {

using meeting::grounding::ArtifactType;
using meeting::grounding::QualityBenchmarkInput;
using meeting::grounding::QualityBenchmarkResult;

// True when the text looks like an unfilled template, a placeholder or filler.
bool is_placeholder_or_low_value(std::string_view text);
// The filler half of the gate, over text already lower-cased: shorter than 4 bytes once
// trimmed, keyboard mash, a bare label ("todo", "follow up", ...), or more than 5 ASCII
// letters made of fewer than 4 distinct characters.
bool generic_low_value(std::string_view lowered);

// The artifact type a lens judges its items as: topic, action, decision, brief, else note.
ArtifactType lens_artifact_type(std::string_view lens);
// The status of a fallback item of the lens: "active", "open", "decided", "changed", else
// "active".
std::string_view lens_fallback_status(std::string_view lens);

// {id, type, source_id, quote, speaker, timestamp_seconds, segment_seq}, absent as null.
nlohmann::json source_ref_json(const NoteSource& source);
// One source_ref_json per source, in order, then {type "note_block", source_id, quote (the
// trimmed content), title (the page title or null)}. Never empty.
nlohmann::json source_refs_for_block(const NoteBlock& block);

// The summary sentence of a fallback lens item made from the block.
std::string fallback_lens_summary(std::string_view lens, const NoteBlock& block, std::string_view title);
// The item object of a fallback lens item; "quality_benchmark" only when a result is given.
nlohmann::json fallback_lens_item_payload(const NoteBlock& block, std::string_view title,
                                          const std::optional<QualityBenchmarkResult>& benchmark);

// What the lens benchmark judges: the summary as body, the title, the item's `why` (string)
// or "This <lens> item should help the user act on the note.", its `confidence` (number) or
// 0.72 unclamped, the structured artifact {title, status, owner, due, confidence} with owner
// and due "unknown" unless strings, the summary as source context, and the elements of
// `source_refs` (a non-empty array) or one {"type":"note_block","quote":summary}.
QualityBenchmarkInput lens_benchmark_input(std::string_view lens, std::string_view title, std::string_view summary,
                                           std::string_view status, const nlohmann::json& item,
                                           const nlohmann::json& source_refs);
// The deterministic benchmark of lens_benchmark_input.
QualityBenchmarkResult benchmark_lens_parts(std::string_view lens, std::string_view title, std::string_view summary,
                                            std::string_view status, const nlohmann::json& item,
                                            const nlohmann::json& source_refs);

// Whether the block may become a fallback item of the lens under `title`: content and title
// pass the placeholder gate; for "meetings" the block has a meeting, session, highlight,
// transcript or insight source; and the fallback item benchmarks ready.
bool block_can_feed_lens(const NoteBlock& block, std::string_view lens, std::string_view title);

// The parts of a fallback lens item that passed that gate under `status`: its summary, its item
// (with "quality_benchmark"), its source references and the benchmark's result.
struct LensCandidate {
    std::string summary;
    nlohmann::json item;
    nlohmann::json source_refs;
    QualityBenchmarkResult benchmark;
};
// block_can_feed_lens with the item's status given, keeping what it built; none when it fails.
std::optional<LensCandidate> lens_candidate(const NoteBlock& block, std::string_view lens, std::string_view title,
                                            std::string_view status);

}  // namespace qv::notes::quality
