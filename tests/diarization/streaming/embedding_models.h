// Loads a speaker-embedding model as the diarizer does, with its load lines kept quiet; a model
// that does not load is a test failure and gives none.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "diarization/streaming/embedding_model.h"
#include "support/log_capture.h"

namespace qv::diarization::embedding_test {

inline std::optional<EmbeddingModel> load_embedding(const std::filesystem::path& path) {
    test::LogCapture quiet(true);
    auto model = EmbeddingModel::new_with_compute_units(path, ComputeUnits::CPUAndNeuralEngine, 2);
    if (!model) {
        ADD_FAILURE() << path << ": " << model.error().message();
        return std::nullopt;
    }
    return std::move(*model);
}

}  // namespace qv::diarization::embedding_test
