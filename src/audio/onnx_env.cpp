#include "audio/onnx_env.h"

#include <onnxruntime_cxx_api.h>

#include "core/log.h"

namespace qv::audio {
namespace {

void onnx_env_forward_log(void*, OrtLoggingLevel, const char*, const char* logid, const char* code_location,
                          const char* message) {
    qv::log("[onnxruntime] {} ({}): {}", logid ? logid : "", code_location ? code_location : "",
            message ? message : "");
}

}  // namespace

Ort::Env& onnx_env() {
    // Never destroyed: sessions owned by other process-lifetime objects may outlive any static
    // destructor order we could pick.
    static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "quorvane", onnx_env_forward_log, nullptr);
    return *env;
}

}  // namespace qv::audio
