// Opening an ONNX model the way the speaker and alignment models are opened: the CPU provider,
// the given number of intra-op threads and graph optimisation level 3. Includes the runtime's
// headers, so only .cpp files that run sessions include it.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace qv::audio {

// Fails with "Session builder: {}", "Intra threads: {}", "Opt level: {}" or "{load_what}: {}",
// the runtime's text in the placeholder.
Result<Ort::Session> load_onnx_cpu_session(const std::filesystem::path& model, int intra_threads,
                                           std::string_view load_what = "Load model");

}  // namespace qv::audio
