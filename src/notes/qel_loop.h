// What one Qel work pass yields: a reviewable proposal, built either from the page-editor
// controller's buffered block ops (qel_controller::assemble_from_block_ops) or from an edit the
// note agent staged.
//
// Thread rule: a value; owned by the pass that built it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "meeting/grounding/quality_benchmark.h"

namespace qv::notes::qel_loop {

struct BuiltQelProposal {
    std::string title;
    std::string rationale;
    std::string markdown;
    meeting::grounding::QualityBenchmarkResult benchmark;   // of the markdown as a note
    nlohmann::json payload = nlohmann::json::object();       // "lexical-fragment-v1", keys in byte order
    nlohmann::json source_refs = nlohmann::json::array();
    double quality_score = 0.0;   // 0..10
    bool used_research = false;   // true when source_refs is not empty
};

}  // namespace qv::notes::qel_loop
