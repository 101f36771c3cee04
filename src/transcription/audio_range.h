// Buffered audio of one session between two session times, read back from the system lane of
// audio_buffer.h while the session may still be recording (the live gap repair re-decodes a
// stretch of it, the extract probe measures speaker embeddings on it).
//
// A folder with lane files is read from its newest one, the recording under way: its audio
// records at their positions, the window cut at whole samples as below. Its record list is kept
// and read on from where the last look ended, so a load costs the records written since.
//
// A folder of chunk files (an earlier version's) is read this way:
//   chunk    every "<stem>.pcm"; its number is the stem as an unsigned decimal (a leading "+"
//            allowed), anything else counts as 0; its start is the trimmed text of
//            "<stem>.meta" as a number, 0 when missing, unreadable or not finite
//   order    by start, then number, then stem
//   window   [start, end): a chunk that starts at or after `end`, ends (start + samples / 16000)
//            at or before `start`, cannot be read or is not whole samples is left out; every
//            other chunk gives its samples floor((start - chunk start) * 16000) up to
//            ceil((end - chunk start) * 16000); the first one that gives any fixes the audio
//            start (chunk start + first sample / 16000)
//
// Listing the folder and reading every ".meta" takes 0.1 s to 2 s in a two-hour session
// (72,000 chunks), so each folder's chunk list is kept in memory and brought up to date at
// every load with the least work that keeps it exact:
//   - the folder's change stamp (inode, modification and change times) unchanged since the last
//     look: nothing was added, removed or renamed; only chunks still missing their ".meta" or
//     not yet whole samples are looked at again;
//   - otherwise the chunk numbers after the highest one known are probed one by one, as the
//     buffer writes them; a change that this does not explain (a file removed, a foreign name)
//     lists the folder again, reading only the ".meta" files of chunks not yet known;
//   - the buffer tells the index when it starts a folder afresh.
// A stamp taken within 25 ms of the folder's last change is not trusted (file times tick
// coarsely), so a change in the same tick is still seen at the next load.
//
// Thread rule: any thread; the chunk lists are behind one lock, held while a list is brought up
// to date but not while samples are read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::transcription {

struct BufferedAudio {
    std::vector<float> samples;
    double audio_start = 0.0;   // session time of samples[0]; the asked start when empty
};

// The session's buffered audio in [start, end) (start raised to 0). Empty for an unusable span
// or a session without a buffer folder; an error when the folder cannot be listed or the id is
// not a session id.
Result<BufferedAudio> load_live_session_audio_range(const std::filesystem::path& app_data_dir,
                                                    std::string_view session_id, double start, double end);

// The same, from a fresh listing of the folder and without touching the kept chunk lists.
Result<BufferedAudio> load_session_audio_range_uncached(const std::filesystem::path& session_dir, double start,
                                                        double end);

// What the buffer tells the index (audio_buffer.cpp): a folder begun afresh.
void buffer_folder_started(const std::filesystem::path& session_dir);

}  // namespace qv::transcription
