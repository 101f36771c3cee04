// One-shot decodes for callers that only need a turn's text stamped with its speaker.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "transcription/segment.h"

namespace qv::transcription {

class TranscriptionEngine;

// Decodes without a prompt and sets every segment's speaker_index; empty input never reaches
// the engine.
Result<std::vector<Segment>> whisper_once(TranscriptionEngine& engine, std::span<const float> samples,
                                          double offset, std::int32_t speaker_index);

}  // namespace qv::transcription
