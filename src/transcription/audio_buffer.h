// The on-disk buffer of each session's audio, kept so the whole meeting can be decoded again
// after it ends. Layout under the app data folder (folders 0700, files 0600):
//
//   audio_buffer/<session id>/<n>.pcm     chunk n: 32-bit float LE samples, 16 kHz mono, no header
//   audio_buffer/<session id>/<n>.meta    timeline seconds passed with chunk n (shortest decimal)
//   audio_buffer/<session id>/<n>.lost    chunk n could not be written: its sample count, so the
//                                         loader puts silence of that length in its place
//   audio_buffer/<session id>/<n>.gap     a stretch the lane did not hear (a muted microphone): its
//                                         sample count, silence on load, so the lane keeps session time
//   audio_buffer/<session id>/.complete   horizon seconds at stop, three decimals
//   audio_buffer/<session id>/.archive_failed  unix seconds of a failed archive move (clean-up age)
//   audio_buffer/<session id>/microphone/<n>.pcm|.meta|.lost   the microphone lane's chunks, the same
//                                         way; the one marker above seals both lanes
//   audio_buffer/_archive/<unix seconds>/<session id>/   a folder moved here after its snapshot
//
// A lane's audio is its chunks in increasing n. Chunk numbers start at 1 per session and lane
// and advance on every save, written or not; a resumed session's go on after those its folder
// holds, so every recording of it stays in its audio, in order.
//
// Lifecycle of a session folder:
//   start_session ──> save_chunk per chunk ──> mark_session_complete (".complete")
//     ──> take_session_snapshot: waits for the marker and for chunks covering it, reads,
//         moves the folder to _archive/<now>/ (on failure it stays, marked ".archive_failed");
//         a snapshot taken again (a re-pass redone) reads the archived copy
//     ──> gc_old_archives deletes it once older than 48 hours and its full transcript is made.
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
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/repeat_throttle.h"
#include "transcription/audio_snapshot.h"

namespace qv::transcription {

enum class BufferLane { System, Microphone };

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
    // Whether a session's audio must stay whatever its age: its full transcript is not made yet.
    // Null: none must.
    std::function<bool(const std::string& session_id)> keeps_audio;
};

class AudioBufferManager {
public:
    explicit AudioBufferManager(const std::filesystem::path& app_data_dir, AudioBufferOptions options = {});

    const std::filesystem::path& base() const { return base_; }

    // Session ids reach file paths, so anything but a UUID is refused. A folder that holds
    // chunks already (a resumed session) keeps them and loses its earlier marker.
    Status start_session(std::string_view session_id);
    // The chunk's number, or nullopt without an active session or when the write failed.
    std::optional<std::uint32_t> save_chunk(std::span<const float> samples, double timeline,
                                            BufferLane lane = BufferLane::System);
    // Silence of `samples` in the lane's audio before its next chunk: what it did not hear, so
    // the audio after it loads at the time it was heard. Records of at most 10 minutes each.
    Status save_gap(std::uint64_t samples, double timeline, BufferLane lane);
    // Written after the last chunk of both lanes: `horizon` is the system lane's.
    Status mark_session_complete(std::string_view session_id, double horizon);
    // Whether the last chunk of either lane failed to reach the disk: its audio is not being
    // kept (a full disk, a folder gone).
    bool saving_fails() const;
    // At start: the live folder of a session no program writes any more (its recording or its
    // stop was cut short) gets the marker for the audio it holds, so a re-pass need not wait for
    // one. The seconds of audio it holds (its marker's horizon when it had one); none without a
    // live folder.
    std::optional<double> seal_abandoned_session(std::string_view session_id);

    // The live folder (after the stability wait), else the newest archived copy, else nothing.
    Result<std::vector<float>> load_session_audio(std::string_view session_id);
    // The final re-pass's hand-over: waits up to 300 s for the completion marker and for chunk
    // files covering its horizon, reads them, then archives the folder. A stop request (the
    // program closing) ends the wait with an error, the folder left as it is. Without a live
    // folder, the newest archived copy is read (an earlier attempt moved it).
    Result<std::vector<float>> take_session_snapshot(std::string_view session_id, std::stop_token stop = {});
    // The microphone lane's audio, from the live folder or else the newest archived copy; empty
    // when none was kept (muted all along, or recorded before the lane was kept).
    Result<std::vector<float>> load_microphone_audio(std::string_view session_id);
    // Whether the session's audio is still kept: its live folder, or an archived copy of it.
    bool holds_audio(std::string_view session_id) const;
    // Deletes archives, and live folders whose archive move failed, older than 48 hours, except
    // the sessions `keeps_audio` keeps; logs each removed and how many were kept.
    void gc_old_archives();

    // Any folder's chunks in order. Fails with "PCM file <path> has non-4-aligned length <n>".
    static Result<std::vector<float>> load_audio_from_dir(const std::filesystem::path& dir);

private:
    struct LaneWriter {
        std::uint32_t counter = 0;
        RepeatThrottle failures;
    };

    void mark_archive_failed(const std::filesystem::path& dir);
    std::optional<std::filesystem::path> newest_archived_copy(std::string_view session_id) const;

    std::filesystem::path base_;
    std::optional<std::filesystem::path> active_;
    LaneWriter lanes_[2];
    AudioBufferOptions options_;
};

}  // namespace qv::transcription
