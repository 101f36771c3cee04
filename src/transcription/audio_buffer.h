// The on-disk buffer of each session's audio, kept so the whole meeting can be decoded again
// after it ends. Layout under the app data folder (folders 0700, files 0600):
//
//   audio_buffer/<session id>/<k>.lane    recording k of the system lane: its chunks appended as
//                                         they come, with the stretches it did not hear or could
//                                         not save as records (lane_file.h has the layout)
//   audio_buffer/<session id>/microphone/<k>.lane   the microphone lane's, the same way
//   audio_buffer/<session id>/.complete   horizon seconds of the last recording's system lane at
//                                         stop, three decimals; it seals both lanes
//   audio_buffer/<session id>/.archive_failed  unix seconds of a failed archive move (clean-up age)
//   audio_buffer/_archive/<unix seconds>/<session id>/   a folder moved here after its snapshot
//
// Folders an earlier version wrote hold a file per chunk instead, and are read as before:
//   <n>.pcm   chunk n: 32-bit float LE samples, 16 kHz mono, no header
//   <n>.meta  timeline seconds passed with chunk n (never read)
//   <n>.lost  chunk n could not be written: its sample count, silence in its place
//   <n>.gap   a stretch the lane did not hear: its sample count, silence in its place
// with the microphone's in microphone/ the same way.
//
// A lane's audio is its old chunks in increasing n, then its lane files in increasing k, each
// laid from where the audio before it ends. Each start_session (a recording resumed into its
// folder after a kill) begins the next k, so every recording of the session stays, in order.
// Every chunk is appended as it arrives, so a kill loses only what had not reached the writer;
// a chunk that cannot be written is kept as a loss to record, and the stretch loads as silence
// at its place, so the later audio keeps its time. A full disk costs the seconds it could not
// hold, never the meeting: the snapshot reads what is there, pads the unsaved tail to the
// horizon and says how much is silence for audio not saved.
//
// Lifecycle of a session folder:
//   start_session ──> save_chunk / save_gap per chunk ──> mark_session_complete (".complete";
//     when the disk takes no marker, this program remembers the seal instead)
//     ──> take_session_snapshot: waits for the seal and for the folder to settle, reads, moves
//         the folder to _archive/<now>/ (on failure it stays, marked ".archive_failed");
//         a snapshot taken again (a re-pass redone) reads the archived copy
//     ──> gc_old_archives deletes it once older than 48 hours and its full transcript is made.
//   A folder no program writes any more (a killed recording) is sealed by seal_abandoned_session.
//
// Thread rule: one manager is used by one thread at a time (the app keeps it behind a lock).
// Two managers over the same folder hand over through the files, and within one program
// through the remembered seals, which are behind a lock of their own.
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
#include "transcription/lane_file.h"

namespace qv::transcription {

enum class BufferLane { System, Microphone };

struct AudioBufferOptions {
    PollTiming timing;
    // Writes a whole file (created or replaced, mode 0600): the markers. Tests swap it to fail them.
    std::function<Status(const std::filesystem::path&, std::string_view)> write_file;
    // Writes `bytes` at byte `at` of a file (created with mode 0600), first cutting off whatever
    // lies past `at` (a record torn by an earlier failure); a failed write leaves the file cut
    // at `at`. Tests swap it to fail chosen appends.
    std::function<Status(const std::filesystem::path&, std::uint64_t at, std::string_view bytes)> append_file;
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
    // Appends a chunk whose first sample is at `start_s` on the lane's clock (this recording's).
    // The chunk's number, or nullopt without an active session or when the write failed.
    std::optional<std::uint32_t> save_chunk(std::span<const float> samples, double start_s,
                                            BufferLane lane = BufferLane::System);
    // Silence of `samples` from `start_s` in the lane's audio: what it did not hear, so the audio
    // after it loads at the time it was heard. Records of at most 10 minutes each.
    Status save_gap(std::uint64_t samples, double start_s, BufferLane lane);
    // Written after the last chunk of both lanes: `horizon` is the system lane's. When the marker
    // cannot be written, this program remembers the seal, so its snapshot need not wait for one.
    Status mark_session_complete(std::string_view session_id, double horizon);
    // Whether the last chunk of either lane failed to reach the disk: its audio is not being
    // kept (a full disk, a folder gone).
    bool saving_fails() const;
    // The latest failure to save a chunk, while saving fails.
    std::optional<std::string> saving_error() const;
    // Seconds of the current recording that could not be saved so far, the more of both lanes.
    double unsaved_seconds() const;
    // At start: the live folder of a session no program writes any more (its recording or its
    // stop was cut short) gets the marker for the audio it holds, so a re-pass need not wait for
    // one. The seconds of audio it holds (its marker's horizon when it had one); none without a
    // live folder.
    std::optional<double> seal_abandoned_session(std::string_view session_id);

    // The live folder (after the stability wait), else the newest archived copy, else nothing.
    Result<std::vector<float>> load_session_audio(std::string_view session_id);
    // The final re-pass's hand-over: waits up to 300 s for the seal, reads the system lane (the
    // tail never saved padded to the horizon), then archives the folder. A stop request (the
    // program closing) ends the wait with an error, the folder left as it is. Without a live
    // folder, the newest archived copy is read (an earlier attempt moved it).
    Result<LaneAudio> take_session_snapshot(std::string_view session_id, std::stop_token stop = {});
    // The microphone lane's audio, from the live folder or else the newest archived copy; empty
    // when none was kept (muted all along, or recorded before the lane was kept).
    Result<LaneAudio> load_microphone_audio(std::string_view session_id);
    // Whether the session's audio is still kept: its live folder, or an archived copy of it.
    bool holds_audio(std::string_view session_id) const;
    // Deletes archives, and live folders whose archive move failed, older than 48 hours, except
    // the sessions `keeps_audio` keeps; logs each removed and how many were kept.
    void gc_old_archives();

    // Any lane folder's audio: its old chunks in order, then its lane files; `horizon_s` pads
    // the last recording's unsaved tail. Fails with "PCM file <path> has non-4-aligned length <n>".
    static Result<LaneAudio> load_lane_audio(const std::filesystem::path& dir, std::optional<double> horizon_s = {});
    static Result<std::vector<float>> load_audio_from_dir(const std::filesystem::path& dir);

private:
    struct LaneWriter {
        std::uint32_t counter = 0;   // chunks handed out in this recording
        RepeatThrottle failures;
        std::filesystem::path file;   // this recording's lane file
        std::uint64_t written = 0;    // bytes of whole records in it
        // Heard but not yet saved, from `lost_from`: recorded before the next record written.
        std::uint64_t lost_from = 0;
        std::uint64_t lost_samples = 0;
        std::uint64_t unsaved_samples = 0;   // in all, this recording
        std::optional<std::string> error;
    };

    LaneWriter& lane_writer(BufferLane lane) { return lanes_[lane == BufferLane::Microphone ? 1 : 0]; }
    // Appends records to the lane's file, the pending loss first; false when the write failed.
    Status append_records(LaneWriter& writer, BufferLane lane, std::string records);

    void mark_archive_failed(const std::filesystem::path& dir);
    // The horizon the folder was sealed at: its marker, else the seal this program remembers.
    std::optional<double> seal_of(std::string_view session_id, const std::filesystem::path& dir) const;
    std::optional<std::filesystem::path> newest_archived_copy(std::string_view session_id) const;

    std::filesystem::path base_;
    std::optional<std::filesystem::path> active_;
    LaneWriter lanes_[2];
    AudioBufferOptions options_;
};

}  // namespace qv::transcription
