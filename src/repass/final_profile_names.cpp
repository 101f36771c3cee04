/*
 * Collects one session's speaker-labelled rows, passes them to the name resolver together with an
 * extractor and a people directory, and reports the outcome in the log and as an event. The thread
 * body lowers its own priority, then calls the resolution, which ends early with success when
 * there is nothing to work on and with an error naming the step that failed. Rows go through the
 * application's database, while the people directory gets a connection opened here.
 */
#include "repass/final_profile_names.h"

#include "core/cpu.h"
#include "core/events.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/telemetry.h"
#include "repass/people_directory.h"

namespace qv::repass {

namespace {

// A name read from the transcript renames the speaker's rows and profile, so only a near-certain
// one is applied; lower names more speakers, and more of them wrongly.
constexpr float kMinNameConfidence = 0.85f;
// Runs after the re-pass and yields the machine the same way (background class, nice 10).
constexpr std::uint32_t kBackgroundQos = 9;

}  // namespace

// A skip returns the same success as a finished run, so only the log tells them apart. An unset
// `model_ready` counts as not ready.
Status run_final_profile_name_resolution(const ProfileNaming& naming, const std::string& session_id) {
    const auto short_id = db::short_session_id(session_id);
    if (!naming.model_ready || !naming.model_ready()) {
        qv::log("[profile-name-resolve] skipped session={} reason=llm_not_ready", short_id);
        return {};
    }
    auto rows = db::get_segments(*naming.app_db, session_id);
    if (!rows) return std::unexpected(Error(fmt::format("get_segments: {}", rows.error().message())));
    std::vector<speaker::SegmentWithSpeaker> segments;
    // Rows (1, "Hi"), (0, "Hello") and (2, "") leave just the first: an index of 0 or less carries
    // no profile, and blank text holds no name.
    for (const auto& r : *rows)
        if (r.speaker_index > 0 && !trim_unicode(r.text).empty()) segments.push_back({r.text, r.speaker_index});
    if (segments.empty()) {
        qv::log("[profile-name-resolve] skipped session={} reason=no_profile_segments", short_id);
        return {};
    }
    auto own = db::Database::open(naming.app_data_dir);
    if (!own) return std::unexpected(Error(fmt::format("db open: {}", own.error().message())));
    PeopleDirectory people(std::make_shared<db::Database>(std::move(*own)));

    auto extractor = naming.make_extractor();
    // An empty sender becomes a null pointer; otherwise the pointer refers into `naming`, which
    // must stay alive during the call.
    auto names = speaker::name_resolver::resolve_names(*extractor, people, *naming.registry, *naming.app_db,
                                                       session_id, segments, kMinNameConfidence,
                                                       naming.people_links ? &naming.people_links : nullptr);
    if (!names) return std::unexpected(Error(fmt::format("resolve_names: {}", names.error().message())));
    std::size_t fresh = 0;
    for (const auto& n : *names) fresh += n.applied;
    qv::log("[profile-name-resolve] session={} considered={} resolved={} new={}", short_id, segments.size(),
            names->size(), fresh);
    // The payload is the number of resolved names, not of newly applied ones: three resolved with
    // none applied still sends "3".
    if (!names->empty() && naming.events) naming.events->emit("speakers:renamed", std::to_string(names->size()));
    return {};
}

void run_final_profile_name_resolver(const ProfileNaming& naming, const std::string& session_id) {
    set_thread_qos(kBackgroundQos);
    if (auto done = run_final_profile_name_resolution(naming, session_id); !done)
        qv::log("[profile-name-resolve] failed: {}", done.error().message());
}

}  // namespace qv::repass
