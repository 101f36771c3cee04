/*
 * Runs a name prompt over transcript rows and carries each answered name through the people
 * memory, the registry, the database and the diarization channel, in that order. The two
 * extractors differ only in the call type they pass to one shared template, so model failures are
 * handled in a single place. Candidates are handled one at a time, so what an earlier one wrote
 * decides how a later one is judged.
 */
#include "speaker/name_resolver.h"

#include "core/log.h"
#include "db/speaker_labels.h"
#include "db/speakers.h"
#include "diarization/oracle.h"
#include "llm/call.h"
#include "speaker/attribution_trace.h"
#include "speaker/speaker_registry.h"

namespace qv::speaker {
namespace {

using diarization::WriteOutcome;
using diarization::WriteSource;

// The call types hold no state, so the type alone selects prompt and limits. The rows are copied
// because the call's input is an owning vector.
template <class Call>
std::vector<NameCandidate> resolver_run_call(const llm::SharedLlmEngine& engine,
                                             std::span<const SegmentWithSpeaker> segments, std::string_view tag) {
    auto candidates = llm::call::invoke(Call{}, typename Call::Input(segments.begin(), segments.end()), engine);
    // An error becomes an empty list, so the resolver returns an empty success, just as when
    // nobody was named.
    if (!candidates) {
        log("[{}] extractor failed: {}", tag, candidates.error().message());
        return {};
    }
    return std::move(*candidates);
}

}  // namespace

std::vector<NameCandidate> LlmNameExtractor::extract(std::span<const SegmentWithSpeaker> segments) {
    return resolver_run_call<NameExtractionCall>(engine_, segments, "name_resolver");
}

std::vector<NameCandidate> LlmProfileNameExtractor::extract(std::span<const SegmentWithSpeaker> segments) {
    return resolver_run_call<ProfileNameResolutionCall>(engine_, segments, "profile_name_resolver");
}

namespace name_resolver {

Result<std::vector<ResolvedName>> resolve_names(NameExtractor& extractor, PersonDirectory& people,
                                                SpeakerRegistry& registry, db::Database& db,
                                                std::string_view session_id,
                                                std::span<const SegmentWithSpeaker> segments, float min_confidence,
                                                const PeopleLinkSender* people_links) {
    std::vector<ResolvedName> out;
    for (NameCandidate& candidate : extractor.extract(segments)) {
        const std::int32_t index = candidate.speaker_index;
        if (index < 1 || candidate.confidence < min_confidence) continue;
        // Done before the checks below because the first compares ids and each returned entry
        // carries one; a candidate that is not applied may still have created a person.
        auto people_id = people.upsert_by_name(candidate.name);
        if (!people_id) return std::unexpected(people_id.error());
        ResolvedName resolved{.name = std::move(candidate.name),
                              .people_id = std::move(*people_id),
                              .speaker_index = index,
                              .confidence = candidate.confidence};

        if (db::get_speaker_people_id(db, session_id, index) == resolved.people_id) {
            out.push_back(std::move(resolved));
            continue;
        }
        // Also catches duplicates within one answer: if speakers 1 and 2 get the same name, the
        // second finds holder 1 here. A holder equal to this index goes on, so the missing person
        // link is still written.
        if (auto holder = registry.find_index_by_name(resolved.name); holder && *holder != index) {
            log("[name_resolver] '{}' already mapped to cluster {}; skipping assignment to cluster {}", resolved.name,
                *holder, index);
            out.push_back(std::move(resolved));
            continue;
        }

        if (auto linked = people.link_session(resolved.people_id, session_id); !linked)
            return std::unexpected(linked.error());
        registry.set(index, resolved.name);
        if (auto stored = db::set_speaker_people_id(db, session_id, index, resolved.people_id, resolved.name); !stored)
            return std::unexpected(stored.error());
        if (people_links && *people_links && !people_links->send({index, resolved.people_id}))
            log("[name_resolver] people-link channel send failed (diarization thread likely exited): {}",
                "sending on a closed channel");
        // A failure here is only logged, since name and link are already stored; applied becomes
        // true even when the rows keep their old label.
        auto renamed = db::update_all_segments_speaker(db, session_id, index, resolved.name);
        if (!renamed) {
            log("[name_resolver] retitle segments failed for idx={}: {}", index, renamed.error().message());
        } else {
            attrib_trace::record_db_write_bulk(session_id, index, WriteSource::name_resolver, WriteOutcome::Applied,
                                               "update_all_segments_speaker", static_cast<std::uint64_t>(*renamed));
        }
        resolved.applied = true;
        out.push_back(std::move(resolved));
    }
    return out;
}

}  // namespace name_resolver
}  // namespace qv::speaker
