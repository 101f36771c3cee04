#include "audio/onnx_session.h"

#include <optional>

#include "audio/onnx_env.h"

namespace qv::audio {

Result<Ort::Session> load_onnx_cpu_session(const std::filesystem::path& model, int intra_threads,
                                           std::string_view load_what) {
    std::optional<Ort::SessionOptions> options;
    try {
        options.emplace();
    } catch (const std::exception& e) {
        return failf("Session builder: {}", e.what());
    }
    try {
        options->SetIntraOpNumThreads(intra_threads);
    } catch (const std::exception& e) {
        return failf("Intra threads: {}", e.what());
    }
    try {
        // Level 3 of the runtime's scale (above "extended", below "all" = 99).
        options->SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(3));
    } catch (const std::exception& e) {
        return failf("Opt level: {}", e.what());
    }
    try {
        return Ort::Session(onnx_env(), model.c_str(), *options);
    } catch (const std::exception& e) {
        return failf("{}: {}", load_what, e.what());
    }
}

}  // namespace qv::audio
