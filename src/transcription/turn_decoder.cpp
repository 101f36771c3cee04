#include "transcription/turn_decoder.h"

#include "transcription/engine.h"

namespace qv::transcription {

Result<std::vector<Segment>> whisper_once(TranscriptionEngine& engine, std::span<const float> samples,
                                          double offset, std::int32_t speaker_index) {
    if (samples.empty()) return std::vector<Segment>{};
    auto segs = engine.transcribe_with_prompt(samples, std::nullopt, offset);
    if (!segs) return segs;
    for (auto& s : *segs) s.speaker_index = speaker_index;
    return segs;
}

}  // namespace qv::transcription
