/*
 * Small lookups over the event enums: one groups the three blended overlap classes, the others map
 * a value to a string literal, so the returned views stay valid for the whole run.
 */
#include "diarization/identity/state/events.h"

namespace qv::diarization::wave11 {

bool is_blended(OverlapClass c) {
    return c == OverlapClass::BlendedAB || c == OverlapClass::BlendedAC || c == OverlapClass::BlendedBC;
}

std::string_view signal_source_name(SignalSource s) {
    switch (s) {
    case SignalSource::Acoustic: return "Acoustic";
    case SignalSource::Whisper: return "Whisper";
    case SignalSource::Text: return "Text";
    case SignalSource::Llm: return "Llm";
    case SignalSource::System: return "System";
    }
    // Reached only by a value outside the enumerators, such as an integer cast.
    return "?";
}

std::string_view cohesion_verdict_name(CohesionVerdict v) {
    switch (v) {
    case CohesionVerdict::Coherent: return "Coherent";
    case CohesionVerdict::Mixed: return "Mixed";
    case CohesionVerdict::Insufficient: return "Insufficient";
    }
    return "?";
}

}  // namespace qv::diarization::wave11
