// Name resolution: turns the model's name candidates into speaker names. For each accepted
// candidate it finds or creates the person in the people memory, counts the recording for them,
// names the speaker in the session's registry and its `speakers` row, tells the diarization
// thread which person the live speaker is, and renames every transcript row of that speaker.
//
//   speaker::LlmNameExtractor extractor(state.llm_engine);
//   auto names = speaker::name_resolver::resolve_names(extractor, people, state.speaker_registry,
//                                                      state.db, sid, rows, 0.85f, &people_links);
//
// A candidate for index 0 (the user) or -1 (pending), or below the minimum confidence, is
// dropped. One whose speaker already carries that person, or whose name another speaker already
// carries, is listed with `applied` false and writes nothing. Several candidates for one speaker
// are applied in turn: the last one wins.
//
// Callers: the audio loop (minimum 0.85), the resolve_speaker_names command (its argument) and
// the final profile-name pass (profile extractor, 0.85).
//
// Thread rule: resolve_names runs on the caller's thread and blocks while the model answers. The
// registry locks itself per operation; the database handles are the caller's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "speaker/name_extraction.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::speaker {

class SpeakerRegistry;

class NameExtractor {
public:
    virtual ~NameExtractor() = default;
    // Never fails: a model that cannot be reached gives no candidates.
    virtual std::vector<NameCandidate> extract(std::span<const SegmentWithSpeaker> segments) = 0;
};

// Self-introductions in live rows. `engine` must outlive the extractor.
class LlmNameExtractor final : public NameExtractor {
public:
    explicit LlmNameExtractor(const llm::SharedLlmEngine& engine) : engine_(engine) {}
    std::vector<NameCandidate> extract(std::span<const SegmentWithSpeaker> segments) override;

private:
    const llm::SharedLlmEngine& engine_;
};

// Self-introductions and hand-offs across a whole recording's fixed voice profiles.
class LlmProfileNameExtractor final : public NameExtractor {
public:
    explicit LlmProfileNameExtractor(const llm::SharedLlmEngine& engine) : engine_(engine) {}
    std::vector<NameCandidate> extract(std::span<const SegmentWithSpeaker> segments) override;

private:
    const llm::SharedLlmEngine& engine_;
};

// The people memory as the resolver needs it. The memory library's PersonStore sits above this
// library, so its owners hand it in through this interface.
class PersonDirectory {
public:
    virtual ~PersonDirectory() = default;
    // The person's id, creating the person when no name matches.
    virtual Result<std::string> upsert_by_name(std::string_view name) = 0;
    // Counts the session as one of the person's meetings, once.
    virtual Status link_session(std::string_view people_id, std::string_view session_id) = 0;
};

struct ResolvedName {
    std::string name;
    std::string people_id;
    std::int32_t speaker_index = 0;
    float confidence = 0.0f;
    // The name and the person link were written by this call.
    bool applied = false;
    bool operator==(const ResolvedName&) const = default;
};

// (speaker index, people id) to the diarization thread.
using PeopleLinkSender = Sender<std::pair<std::int32_t, std::string>>;

namespace name_resolver {

// The resolved names in candidate order. An error of the people memory or of the person link
// in `db` ends the call; names applied before it stay applied. A failed people-link send or row
// rename is logged and does not. `people_links` may be null.
Result<std::vector<ResolvedName>> resolve_names(NameExtractor& extractor, PersonDirectory& people,
                                                SpeakerRegistry& registry, db::Database& db,
                                                std::string_view session_id,
                                                std::span<const SegmentWithSpeaker> segments, float min_confidence,
                                                const PeopleLinkSender* people_links);

}  // namespace name_resolver
}  // namespace qv::speaker
