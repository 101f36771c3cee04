// Spots microphone segments that are the far side of a call heard again through the speakers:
// a ring of recent system-audio texts, and a scan that compares each new microphone segment with
// the system texts overlapping it in time, by the word sets of the two texts. Diagnostic only.
// Thread rule: the ring belongs to the session loop.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/segment.h"

namespace qv::transcription {

class RecentSystemRing {
public:
    static constexpr std::size_t kMaxEntries = 256;

    struct Entry {
        std::string text;
        double start_s = 0.0;
        double end_s = 0.0;
    };

    explicit RecentSystemRing(double window_s = 12.0) : window_s_(window_s) {}
    // Keeps the texts that end within the window before this one's end, at most 256.
    void record(std::string_view text, double start_s, double end_s);
    const std::vector<Entry>& entries() const { return entries_; }
    double window_s() const { return window_s_; }

private:
    std::vector<Entry> entries_;
    double window_s_;
};

// One lane's segments decoded in the current loop turn.
struct EchoScanBatch {
    std::string_view lane;   // "microphone" or "system"
    std::span<const Segment> segments;
};

struct EchoCandidate {
    std::string mic_text;
    std::string system_text;
    double mic_start_s = 0.0;
    double mic_end_s = 0.0;
    double system_start_s = 0.0;
    double system_end_s = 0.0;
    double overlap_s = 0.0;
    double similarity = 0.0;
};

// Jaccard index of the lower-cased alphanumeric word sets; 0 when neither has a word.
double echo_word_similarity(std::string_view a, std::string_view b);
std::vector<EchoCandidate> scan_echo_candidates(std::span<const EchoScanBatch> batches, const RecentSystemRing& ring);

}  // namespace qv::transcription
