// The live cascade's classifier worker, which stays off: its text cue was not reliable enough to
// judge boundaries while recording, and the final re-pass settles boundaries after the meeting.
// Start-up still calls it, so the log says why no worker runs.
// Thread rule: call from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <thread>

namespace qv::diarization::cascade_worker {

// Logs that the worker is disabled and starts nothing; never a thread.
std::optional<std::jthread> spawn_worker(const std::filesystem::path& db_path);

}  // namespace qv::diarization::cascade_worker
