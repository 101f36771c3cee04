// The two model calls that find speaker names in transcript text. NameExtractionCall reads live
// rows and looks only for speakers who introduce themselves; ProfileNameResolutionCall reads a
// whole recording after the final re-clustering, when every voice profile (speaker index) is
// fixed, and also accepts clear hand-offs between adjacent speakers. Both are raw completions
// (llm/call.h) and share one answer format, one line per named speaker:
//
//   [idx=<speaker index>] name=<full name> confidence=<0..1> evidence="<quoted phrase>"
//
// The parser never fails: lines that do not follow the format are dropped, names that are
// placeholders ("Speaker", "N/A", ...), hold a digit or have one character are refused. Which
// candidates become speaker names is decided by the resolver (name_resolver.h).
//
// All functions are pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::speaker {

// One transcript row handed to a call. Index 0 is the microphone, 1, 2, ... system speakers, -1
// a pending row.
struct SegmentWithSpeaker {
    std::string text;
    std::int32_t speaker_index = 0;
};

struct NameCandidate {
    std::string name;                  // title-cased
    std::string evidence;              // at most 200 characters
    std::int32_t speaker_index = 0;    // as the model wrote it; the resolver judges the range
    float confidence = 0.0f;           // in [0, 1]
    bool operator==(const NameCandidate&) const = default;
};

// The answer side both name calls share.
struct NameAnswerCall {
    using Input = std::vector<SegmentWithSpeaker>;
    using Output = std::vector<NameCandidate>;
    Result<Output> parse_output(std::string_view text) const;
};

struct NameExtractionCall : NameAnswerCall {
    static constexpr std::string_view kName = "name_extraction";
    static constexpr std::uint32_t kMaxTokens = 384;
    static constexpr float kTemperature = 0.2f;
    std::string format_prompt(const Input& segments) const;
};

struct ProfileNameResolutionCall : NameAnswerCall {
    static constexpr std::string_view kName = "profile_name_resolution";
    static constexpr std::uint32_t kMaxTokens = 768;
    static constexpr float kTemperature = 0.1f;
    std::string format_prompt(const Input& segments) const;
};

namespace name_answer {

// Every answer line that parses, in order; no de-duplication.
std::vector<NameCandidate> parse_answer(std::string_view text);
std::optional<NameCandidate> parse_line(std::string_view line);
// The value after the first `key`: up to the same quote when it starts with ' or ", untrimmed;
// otherwise up to the next " name=", " confidence=" or " evidence=", trimmed.
std::optional<std::string> extract_kv(std::string_view text, std::string_view key);
// The quoted value of evidence=; none when it is missing or not quoted.
std::optional<std::string> extract_quoted(std::string_view text);
// A number (clamped to [0, 1]), a percentage, or a word ("high" 0.9, "medium" 0.7, "low" 0.5);
// anything else 0.
float parse_confidence(std::string_view text);
// Words split at white space, each with its first character upper-cased and the rest
// lower-cased, joined by single spaces.
std::string title_case(std::string_view text);

}  // namespace name_answer
}  // namespace qv::speaker
