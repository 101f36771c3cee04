// The knowledge extraction pipeline: a prep document's text becomes facts. Each chunk is first
// summarised by the local model, then restated as one fact per line; the lines are parsed into
// (entity, attribute, value), entities are mapped onto names the store already knows, the
// facts are stored with topic tags and rated for importance, people are linked to the company
// their facts name, and the store is kept within its size cap.
//
//   meeting::ExtractionPipeline pipeline(llm::SharedLlmEngine::from_arc(slot));
//   auto result = pipeline.process_document(db, text, "docs/Q3 plan.pdf", prep_id);
//
// Thread rule: process_document blocks on every model request; run it in a background task
// with its own Database handle. A pipeline keeps no state between calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "llm/shared_engine.h"

namespace qv::db {
class Database;
}

namespace qv::meeting {

struct ExtractionResult {
    // Entity names that received a stored fact in this run, each once, in first-stored order.
    std::vector<std::string> entities;
    // Facts the store actually took (a failed or locked write is not counted).
    std::size_t facts_stored = 0;
    // Chunks sent to the model; chunks too short to send are not counted.
    std::size_t chunks_processed = 0;
};

// One fact line of the model's reply, read but not yet resolved against the store.
struct ParsedFact {
    std::string entity;
    std::string attribute;
    std::string value;
    bool operator==(const ParsedFact&) const = default;
};

// Reads one reply line; nullopt for a line that is too short or yields no entity or value.
// `source` names the document, whose own entity takes lines of no other form.
std::optional<ParsedFact> parse_fact_line(std::string_view line, std::string_view source);
// The topic tags of a fact ("pricing", "timeline", ... or "general").
std::vector<std::string> fact_topics(std::string_view attribute, std::string_view value);

class ExtractionPipeline {
public:
    explicit ExtractionPipeline(llm::SharedLlmEngine engine) : engine_(std::move(engine)) {}

    // Ends with the error of the first failed analysis or fact request; facts stored before it
    // stay. `prep_id` is stored as each fact's session, `source` as its source.
    Result<ExtractionResult> process_document(db::Database& db, std::string_view text, std::string_view source,
                                              std::string_view prep_id) const;

private:
    llm::SharedLlmEngine engine_;
};

}  // namespace qv::meeting
