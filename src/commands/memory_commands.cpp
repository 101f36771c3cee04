#include "commands/memory_commands.h"

#include <nlohmann/json.hpp>

#include "db/people.h"
#include "db/state.h"
#include "memory/fact_store.h"

namespace qv::commands {
namespace {

using nlohmann::json;

// Age given to a time that cannot be read, the most facts kept, the lowest confidence kept: the
// values of the start-up's pass.
constexpr std::uint32_t kDecayAssumedAgeDays = 30;
constexpr std::size_t kMaxFacts = 500;
constexpr double kMinConfidence = 0.3;

// `failure` holds one "{}" for the store's error; the error keeps its kind.
template <class T>
Result<Json> memory_answer(Result<T> r, std::string_view failure) {
    if (!r) return fail(fmt::format(fmt::runtime(failure), r.error().message()), r.error().kind());
    if constexpr (std::is_void_v<T>) {
        return Json();
    } else {
        return Json(json(std::move(*r)));
    }
}

}  // namespace

Result<Json> get_facts(db::Database& db, const Args& args) {
    return memory_answer(memory::LocalFactStore(db).search(args.text("query")), "Fact search failed: {}");
}

Result<Json> get_fact_count(db::Database& db, const Args&) {
    return memory_answer(memory::LocalFactStore(db).count(), "Fact count failed: {}");
}

Result<Json> get_fact_history(db::Database& db, const Args& args) {
    return memory_answer(memory::LocalFactStore(db).get_fact_history(args.text("entity"), args.text("attribute")),
                         "Failed: {}");
}

Result<Json> update_fact(db::Database& db, const Args& args) {
    auto changed =
        memory::LocalFactStore(db).update_fact(args.text("entity"), args.text("attribute"), args.text("value"));
    if (!changed) return failf("Update fact failed: {}", changed.error().message());
    return Json();
}

Result<Json> remove_fact(db::Database& db, const Args& args) {
    return memory_answer(memory::LocalFactStore(db).remove_fact(args.text("factId")), "Remove fact failed: {}");
}

Result<Json> decay_facts(db::Database& db, const Args&) {
    return memory_answer(memory::LocalFactStore(db).decay_and_compact(kDecayAssumedAgeDays, kMaxFacts, kMinConfidence),
                         "Decay failed: {}");
}

Result<Json> get_people(db::Database& db, const Args&) {
    return memory_answer(db::get_people(db), "Failed to get people: {}");
}

Result<Json> upsert_person(db::Database& db, const Args& args) {
    const auto role = args.opt_text("role");
    const auto organization = args.opt_text("organization");
    return memory_answer(db::upsert_person(db, args.text("id"), args.text("name"),
                                           role ? std::optional<std::string_view>(*role) : std::nullopt,
                                           organization ? std::optional<std::string_view>(*organization) : std::nullopt,
                                           std::nullopt),
                         "Failed to upsert person: {}");
}

Result<Json> upsert_person_by_name(db::Database& db, const Args& args) {
    const auto session = args.opt_text("sessionId");
    return memory_answer(db::upsert_person_by_name(db, args.text("name"),
                                                   session ? std::optional<std::string_view>(*session) : std::nullopt),
                         "Failed to upsert person: {}");
}

Result<Json> get_user_profile(db::Database& db, const Args&) {
    auto rows = db::get_user_profile(db);
    if (!rows) return failf("Failed to get user profile: {}", rows.error().message());
    json out = json::array();
    for (auto& [key, value] : *rows) out.push_back({{"key", std::move(key)}, {"value", std::move(value)}});
    return Json(std::move(out));
}

Result<Json> update_user_profile(db::Database& db, const Args& args) {
    return memory_answer(db::set_user_profile(db, args.text("key"), args.text("value")),
                         "Failed to update user profile: {}");
}

}  // namespace qv::commands
