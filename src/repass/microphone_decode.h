// The microphone lane after the meeting: its audio kept on disk is decoded where no row of the
// user's covers it (what the live lane skipped on a slow machine, or had not reached at the
// stop), and the decoded text becomes the user's rows. Where the live lane kept up, nothing is
// left to decode and this costs nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/records.h"
#include "transcription/segment.h"

namespace qv::db {
class Database;
}
namespace qv::repass {

struct MicrophoneWindow {
    double start = 0.0;
    double end = 0.0;
    bool operator==(const MicrophoneWindow&) const = default;
};

// The windows to decode: the stretches of at least 1 s that no microphone row covers (each row
// widened by 0.5 s), cut into pieces of at most 28 s that overlap by 1 s; silent pieces (plain
// RMS) are left out. `rows` may hold every lane's rows.
std::vector<MicrophoneWindow> microphone_uncovered_windows(std::span<const float> samples,
                                                           std::span<const db::TranscriptSegment> rows);

// A window's samples decoded with their time offset.
using MicrophoneDecode =
    std::function<Result<std::vector<transcription::Segment>>(std::span<const float> audio, double offset)>;

// Decodes each of `windows` and stores what no microphone row holds as a row of `user_label`
// (speaker 0). Answers the rows inserted. Failures are logged per window.
std::size_t decode_uncovered_microphone(const std::string& session_id, db::Database& db, const MicrophoneDecode& decode,
                                        std::span<const float> samples, std::span<const MicrophoneWindow> windows,
                                        std::span<const db::TranscriptSegment> rows, const std::string& user_label);

}  // namespace qv::repass
