// The process's one ONNX Runtime environment, shared by every model session (voice activity,
// alignment, speaker models). The runtime's own warnings and errors become "[onnxruntime]" log
// lines. Only .cpp files that run sessions include the runtime's headers; this header names the
// type without pulling them in.
// Thread rule: onnx_env() may be called from any thread; the environment is created on first use
// and lives until the process ends.
#pragma once

namespace Ort {
struct Env;
}

namespace qv::audio {

Ort::Env& onnx_env();

}  // namespace qv::audio
