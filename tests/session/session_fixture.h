// Shared by the session tests: an application state on a real SQLite file in a fresh folder,
// the page's events recorded, and fake capture helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture_test_util.h"
#include "core/events.h"
#include "session/app_state.h"
#include "transcription/audio_buffer.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"

namespace qv::test {

inline std::unique_ptr<session::AppState> make_session_state(const std::filesystem::path& dir, EventSink& events,
                                                             session::SessionHooks hooks = {},
                                                             session::SessionSwitches switches = {}) {
    auto db = db::Database::open(dir);
    EXPECT_TRUE(db) << db.error().describe();
    return std::make_unique<session::AppState>(session::AppState::Parts{
        .db = std::move(*db), .app_data_dir = dir, .switches = switches, .events = &events, .hooks = std::move(hooks)});
}

// `seconds` of a square wave of `level` as the session's buffered audio, written by the buffer
// in 0.5 s chunks from session time 0. A folder already there is removed first: a start on it
// would keep its chunks ahead of these, as a resumed recording's.
inline void write_session_audio(transcription::AudioBufferManager& buffer, const std::string& session_id,
                                double seconds, float level = 0.1f) {
    std::error_code ec;
    std::filesystem::remove_all(buffer.base() / session_id, ec);
    ASSERT_TRUE(buffer.start_session(session_id));
    const auto total = static_cast<std::size_t>(seconds * 16000.0 + 0.5);
    for (std::size_t at = 0; at < total; at += 8000) {
        std::vector<float> chunk(std::min<std::size_t>(8000, total - at));
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = i % 2 ? level : -level;
        buffer.save_chunk(chunk, static_cast<double>(at) / 16000.0);
    }
}

// A helper that notes each start ("<pid> <arguments>") in `starts`, then writes 100 ms of
// silence every 100 ms; with `ends_when_removed` it exits once its own file is gone, so the test
// decides when the helper is lost and a loaded machine cannot race it.
inline std::filesystem::path fake_pcm_helper(const std::filesystem::path& path, const std::filesystem::path& starts,
                                             bool ends_when_removed = false) {
    std::string body = "echo \"$$ $*\" >> '" + starts.string() + "'\n";
    body += "while true; do\n  head -c 3200 /dev/zero || exit 0\n";
    if (ends_when_removed) body += "  [ -e '" + path.string() + "' ] || exit 0\n";
    body += "  sleep 0.1\ndone";
    return write_script(path, body);
}

}  // namespace qv::test
