// The on-disk buffer of each session's audio, kept so the whole meeting can be decoded again
// after it ends. Layout under the app data folder (folders 0700, files 0600):
//
//   audio_buffer/<session id>/<n>.pcm     chunk n: 32-bit float LE samples, 16 kHz mono, no header
//   audio_buffer/<session id>/<n>.meta    timeline seconds passed with chunk n (shortest decimal)
//   audio_buffer/<session id>/<n>.lost    chunk n could not be written: its sample count, so the
//                                         loader puts silence of that length in its place
//   audio_buffer/<session id>/.complete   horizon seconds at stop, three decimals
//   audio_buffer/<session id>/.archive_failed  unix seconds of a failed archive move (clean-up age)
//   audio_buffer/_archive/<unix seconds>/<session id>/   a folder moved here after its snapshot
//
// A session's audio is its chunks in increasing n. Chunk numbers start at 1 per session and
// advance on every save, written or not.
//
// Lifecycle of a session folder:
//   start_session ──> save_chunk per chunk ──> mark_session_complete (".complete")
//     ──> take_session_snapshot: waits for the marker and for chunks covering it, reads,
//         moves the folder to _archive/<now>/ (on failure it stays, marked ".archive_failed")
//     ──> gc_old_archives deletes it once older than 48 hours.
//
// Thread rule: one manager is used by one thread at a time (the app keeps it behind a lock).
// Two managers over the same folder hand over through the files only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/repeat_throttle.h"
#include "transcription/audio_snapshot.h"

namespace qv::transcription {

struct AudioBufferOptions {
    PollTiming timing;
    // Writes a whole file (created or replaced, mode 0600). Tests swap it to fail chosen writes.
    std::function<Status(const std::filesystem::path&, std::string_view)> write_file;
    // Moves a session folder into the archive. Tests swap it to fail the move.
    std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> move_dir;
    // Tries per chunk before it is recorded as lost.
    int chunk_write_attempts = 3;
    // Paces the chunk failure lines; tests move a manual clock. Null means the system clock.
    const Clock* clock = nullptr;
};

class AudioBufferManager {
public:
    explicit AudioBufferManager(const std::filesystem::path& app_data_dir, AudioBufferOptions options = {});

    const std::filesystem::path& base() const { return base_; }

    // Session ids reach file paths, so anything but a UUID is refused.
    Status start_session(std::string_view session_id);
    // The chunk's number, or nullopt without an active session or when the write failed.
    std::optional<std::uint32_t> save_chunk(std::span<const float> samples, double timeline);
    Status mark_session_complete(std::string_view session_id, double horizon);
    // Whether the last chunk of the active session failed to reach the disk: its audio is not
    // being kept (a full disk, a folder gone).
    bool saving_fails() const { return active_ && chunk_failures_.failing(); }

    // The live folder (after the stability wait), else the newest archived copy, else nothing.
    Result<std::vector<float>> load_session_audio(std::string_view session_id);
    // The final re-pass's hand-over: waits up to 300 s for the completion marker and for chunk
    // files covering its horizon, reads them, then archives the folder. A stop request (the
    // program closing) ends the wait with an error, the folder left as it is.
    Result<std::vector<float>> take_session_snapshot(std::string_view session_id, std::stop_token stop = {});
    // Deletes archives, and live folders whose archive move failed, older than 48 hours.
    void gc_old_archives();

    // Any folder's chunks in order. Fails with "PCM file <path> has non-4-aligned length <n>".
    static Result<std::vector<float>> load_audio_from_dir(const std::filesystem::path& dir);

private:
    void mark_archive_failed(const std::filesystem::path& dir);

    std::filesystem::path base_;
    std::optional<std::filesystem::path> active_;
    std::uint32_t counter_ = 0;
    AudioBufferOptions options_;
    RepeatThrottle chunk_failures_;
};

}  // namespace qv::transcription
