/*
 * Turns a stage and its decode figures into the JSON payload of one event and hands it to the sink
 * as text.
 */
#include "repass/final_repass_stage.h"

#include <nlohmann/json.hpp>

#include "core/events.h"

namespace qv::repass {

std::string_view repass_stage_name(RepassStage stage) {
    switch (stage) {
        case RepassStage::Whole: return "whole";
        case RepassStage::Slices: return "slices";
        case RepassStage::Microphone: return "microphone";
        case RepassStage::Labeling: return "labeling";
        case RepassStage::Queued: return "queued";
        case RepassStage::Preparing: return "preparing";
    }
    // Reached only by a value outside the enumeration; without a default case, compilers can warn
    // when a new stage has no name here.
    return "whole";
}

void emit_full_decode_progress(EventSink* events, const std::string& session_id, const FullDecodeProgress& p) {
    // A caller without a sink may pass null, and nothing is sent.
    if (!events) return;
    nlohmann::json payload = {{"session_id", session_id},
                              {"stage", repass_stage_name(p.stage)},
                              {"decoded_seconds", p.decoded_s},
                              {"audio_seconds", p.audio_s},
                              {"remaining_seconds", p.remaining_s ? nlohmann::json(*p.remaining_s) : nlohmann::json()}};
    events->emit("transcript:full_decode_progress", payload.dump());
}

}  // namespace qv::repass
