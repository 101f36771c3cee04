// The engine slot behind SharedLlmEngine (see llm/shared_engine.h for the two locks). Only the
// engine's own files include this.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>

#include "llm/curl_request.h"
#include "llm/server_process.h"

namespace qv::llm {

inline constexpr std::uint32_t kRequestSeconds = 300;

// A request's hold on the slot: the request lock and the engine it talks to (null when empty).
struct EngineLease {
    std::unique_lock<std::mutex> lock;
    std::shared_ptr<LlmEngineInner> engine;
};

struct EngineSlot {
    std::mutex request_mutex;   // held for a whole request, and for a swap
    std::mutex slot_mutex;      // held only to read or replace `current`
    std::shared_ptr<LlmEngineInner> current;
    RequestSlot stream_request;   // the streaming request in flight, for cancel_generation
    // Requested once, at the program's quit: starts end, and nothing is installed after it.
    std::stop_source quit;

    std::shared_ptr<LlmEngineInner> engine();
    // Waits for the request in flight, then replaces the engine; returns the previous one.
    // After the quit `next` is not installed: it is returned with its server killed.
    std::shared_ptr<LlmEngineInner> swap(std::shared_ptr<LlmEngineInner> next);
    EngineLease lease();
};

}  // namespace qv::llm
