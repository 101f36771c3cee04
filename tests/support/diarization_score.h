// Scoring speaker separation against a truth: the diarization error rate, the share of true
// speech time that is missed, falsely detected or given to the wrong speaker. Hypothesis labels
// are mapped one to one onto true speakers, the mapping that agrees on the most time; time within
// a collar of every true turn boundary is not scored. Shared by the tests and the benchmark.
#pragma once

#include <filesystem>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::test {

struct SpeakerTurn {
    double start = 0.0;   // seconds
    double end = 0.0;
    std::string speaker;
    std::string text;
};

// A truth file as the conversation generator writes it: start, end, speaker and text separated
// by tabs, one turn a line.
Result<std::vector<SpeakerTurn>> read_speaker_turns(const std::filesystem::path& file);

struct DerOptions {
    double collar_s = 0.5;   // on each side of every true boundary
    double from_s = 0.0;     // only time in [from_s, to_s) is scored
    double to_s = std::numeric_limits<double>::infinity();
    double frame_s = 0.01;
};

struct DerScore {
    double scored_s = 0.0;   // true speech time scored
    double missed_s = 0.0;
    double false_alarm_s = 0.0;
    double confusion_s = 0.0;
    std::map<std::string, std::string> mapping;   // hypothesis label -> true speaker

    // (missed + false alarm + confusion) / scored; 0 with nothing scored.
    double rate() const;
};

DerScore diarization_error_rate(std::span<const SpeakerTurn> truth, std::span<const SpeakerTurn> hypothesis,
                                const DerOptions& options = {});

}  // namespace qv::test
