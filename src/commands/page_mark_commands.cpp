#include "commands/page_mark_commands.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/state.h"

namespace qv::commands {
namespace {

constexpr std::array<std::string_view, 5> kPageMarks = {
    "qel-onboarding-complete", "quorvane.atmosphere", "quorvane.perms.mic", "quorvane.perms.sysaudio",
    "quorvane.lowspec.dismissed"};
// A mark is a short word (a flag, a look's or a permission's name); nothing longer is stored.
constexpr std::size_t kMaxMarkBytes = 64;

std::string page_mark_setting(std::string_view key) { return fmt::format("page_mark:{}", key); }

bool is_page_mark(std::string_view key) {
    for (auto mark : kPageMarks)
        if (mark == key) return true;
    return false;
}

}  // namespace

Result<Json> get_page_marks(db::Database& db, const Args&) {
    nlohmann::json out = nlohmann::json::object();
    for (auto key : kPageMarks)
        if (auto value = db::get_setting(db, page_mark_setting(key))) out[std::string(key)] = *value;
    return Json(out);
}

Result<Json> set_page_mark(db::Database& db, const Args& args) {
    const std::string& key = args.text("key");
    const std::string& value = args.text("value");
    if (!is_page_mark(key)) return fail(fmt::format("Unknown page mark: {}", key), ErrorKind::InvalidArgument);
    if (value.size() > kMaxMarkBytes) return fail(fmt::format("Page mark {} is too long", key), ErrorKind::InvalidArgument);
    if (auto saved = db::set_setting(db, page_mark_setting(key), value); !saved)
        return failf("Failed to keep page mark {}: {}", key, saved.error().message());
    return Json();
}

}  // namespace qv::commands
