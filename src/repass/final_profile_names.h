// The last step of a successful final re-pass, on its own thread ("final-profile-name-resolver"):
// asks the local model to name the final speaker profiles from the session's labelled system
// rows, so that speakers who introduced themselves or were addressed by name get that name on
// their rows, in the registry and in the people memory; then tells the page how many it named.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "speaker/name_resolver.h"

namespace qv {
class EventSink;
}
namespace qv::db {
class Database;
}

namespace qv::repass {

struct ProfileNaming {
    std::filesystem::path app_data_dir;   // the people memory opens its own database here
    db::Database* app_db = nullptr;       // the application's: rows read and renamed
    speaker::SpeakerRegistry* registry = nullptr;
    speaker::PeopleLinkSender people_links;   // taken before the stop reset it; empty: no links
    EventSink* events = nullptr;
    std::function<bool()> model_ready;
    std::function<std::unique_ptr<speaker::NameExtractor>()> make_extractor;
};

// Logged skips when the model is not ready or no row has a speaker and text; the error texts
// "get_segments: …", "db open: …" and "resolve_names: …" otherwise.
Status run_final_profile_name_resolution(const ProfileNaming& naming, const std::string& session_id);

// The thread's body: background priority, and the error logged.
void run_final_profile_name_resolver(const ProfileNaming& naming, const std::string& session_id);

}  // namespace qv::repass
