// Typed records read from a model's tool-call arguments (SharedLlmEngine::structured_chat),
// and the readers for the records whose reading rules the engine fixes.
//
// Reading rules of ChunkReadResult and ChunkBlockRelevance: no key is required (a missing key
// takes its default); a present key must hold its kind (null fails); unknown keys are skipped;
// a key given twice fails with "duplicate field `<key>`"; an array is read by position.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "llm/shared_engine.h"

namespace qv::llm {

struct ChunkBlockRelevance {
    std::string block_id;
    double relevance = 0.4;
    std::string note;
    bool operator==(const ChunkBlockRelevance&) const = default;
};

struct ChunkReadResult {
    std::string summary;
    std::vector<ChunkBlockRelevance> per_block;
    bool operator==(const ChunkReadResult&) const = default;
};

template <>
struct StructuredReader<ChunkReadResult> {
    static Result<ChunkReadResult> read(std::string_view text);
};

// Any JSON value.
template <>
struct StructuredReader<nlohmann::json> {
    static Result<nlohmann::json> read(std::string_view text);
};

}  // namespace qv::llm
