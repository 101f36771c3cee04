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
    // The live path shares two cores with whisper: pool threads that spin between runs take
    // its time.
    try {
        options->AddConfigEntry("session.intra_op.allow_spinning", "0");
        options->AddConfigEntry("session.inter_op.allow_spinning", "0");
    } catch (const std::exception&) {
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
