// Shared by the session tests: an application state on a real SQLite file in a fresh folder,
// the page's events recorded, and fake capture helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture_test_util.h"
#include "core/events.h"
#include "session/app_state.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"

namespace qv::test {

inline std::unique_ptr<session::AppState> make_session_state(const std::filesystem::path& dir, EventSink& events,
                                                             session::SessionHooks hooks = {}) {
    auto db = db::Database::open(dir);
    EXPECT_TRUE(db) << db.error().describe();
    return std::make_unique<session::AppState>(
        session::AppState::Parts{.db = std::move(*db), .app_data_dir = dir, .events = &events, .hooks = std::move(hooks)});
}

// A helper that notes each start ("<pid> <arguments>") in `starts`, then writes 100 ms of
// silence every 100 ms; with `lives_s` it exits after that many seconds.
inline std::filesystem::path fake_pcm_helper(const std::filesystem::path& path, const std::filesystem::path& starts,
                                             double lives_s = 0) {
    std::string body = "echo \"$$ $*\" >> '" + starts.string() + "'\n";
    if (lives_s > 0) body += "end=$(( $(date +%s%N) + " + std::to_string(static_cast<long long>(lives_s * 1e9)) + " ))\n";
    body += "while true; do\n  head -c 3200 /dev/zero || exit 0\n";
    if (lives_s > 0) body += "  [ $(date +%s%N) -ge $end ] && exit 0\n";
    body += "  sleep 0.1\ndone";
    return write_script(path, body);
}

}  // namespace qv::test
