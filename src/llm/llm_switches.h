// The model-server library's environment switches (see core/switches.h): read by the start-up,
// set before the engine starts, read through switches<LlmSwitches>().
#pragma once

#include <optional>
#include <string>

namespace qv::llm {

struct LlmSwitches {
    // The speech engine may use a GPU (QEL_WHISPER_USE_GPU: off only for exactly "0", "false"
    // or "FALSE"); the hardware tier reports it.
    bool whisper_use_gpu = true;
    // Gemma's MTP drafting may be tried (QEL_LLM_ENABLE_MTP_EXPERIMENT, exactly "1").
    bool mtp_experiment = false;
    // The llama-server program to run before any other (QEL_LLAMA_SERVER_PATH, as given).
    std::optional<std::string> llama_server_path;
    // The server's niceness while recording (QUORVANE_LLM_RECORDING_NICE, trimmed; empty or
    // unset gives "10").
    std::string recording_nice = "10";
};

}  // namespace qv::llm
