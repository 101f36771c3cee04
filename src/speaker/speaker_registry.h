// The recording session's speaker names: speaker index -> display name (0 is the microphone,
// 1, 2, ... speakers on system audio, -1 a pending system row). One registry lives in the
// application state; session start empties it and names index 0 after the user, session stop
// empties it. Nothing here is stored.
//
// Names match when they are equal after folding ASCII capitals only: "GUEST" finds "Guest",
// while a non-ASCII case difference or surrounding spaces do not.
//
// Beside it, two small pieces of the focused speaker-change review: the overview of who spoke
// recently that goes into its model prompt, and the bands of its verdict score.
//
// Thread rule: every member takes the registry's own lock for its whole call; safe from any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "diarization/live/speaker_names.h"

namespace qv::speaker {

// The names the live speaker identity reads when the diarizer reports a speaker, and the
// identity aggregator's labels write.
class SpeakerRegistry final : public diarization::SpeakerNames {
public:
    // The index whose name matches; otherwise `fallback` when that index has no name yet, else
    // one past the largest index, so a new name never renames a speaker who has one.
    std::int32_t resolve_index_for(std::string_view name, std::int32_t fallback) const;
    // Either index when two names match.
    std::optional<std::int32_t> find_index_by_name(std::string_view name) const;
    std::optional<std::string> get(std::int32_t index) const override;
    void set(std::int32_t index, std::string name) override;
    void clear();
    std::map<std::int32_t, std::string> snapshot() const;
    // The stored name (an empty one too), else "Speaker <index>".
    std::string label_for(std::int32_t index) const override;

private:
    std::optional<std::int32_t> find_locked(std::string_view name) const;

    mutable std::mutex mutex_;
    std::map<std::int32_t, std::string> names_;
};

// One transcript row as the overview sees it.
struct SummarySegment {
    std::string speaker;
    std::string text;
    double start = 0.0;
    double end = 0.0;
    std::int32_t speaker_index = 0;
};

// One line per speaker index in ascending order, "- <name>: <share>% of recent talk" with up to
// eight topic words, without a final line break; "(no prior speakers)" for no rows. `segments`
// come newest first; index 0 is shown as "<user name> (you)", or "You" without a user name.
std::string build_speaker_summary(std::span<const SummarySegment> segments, std::optional<std::string_view> user_name);

// Verdict bands of a speaker-change score in [0, 1]: below 0.15 Reject, below 0.55 Uncertain,
// from there Commit.
enum class Zone { Reject, Uncertain, Commit };
Zone zone_for(float score);
std::string_view zone_name(Zone zone);

}  // namespace qv::speaker
