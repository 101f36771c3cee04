// A lane file: one recording of one audio lane, appended to as it is captured, so a meeting
// keeps a few files per lane however many chunks its capture hands over.
//
// Layout (little-endian):
//   header   8 bytes "QVLANE01"
//   record   u32 kind | u32 samples | u64 position | payload
//     kind      1 audio: the payload is `samples` 32-bit floats, 16 kHz mono
//               2 gap:   the lane did not hear this stretch (a muted microphone, a capture that
//                        began late); no payload, silence on load
//               3 lost:  the stretch was heard but could not be saved (a full or read-only
//                        disk); no payload, silence on load
//     position  the record's first sample on the recording's lane clock (0 = its start)
// Records follow in increasing position. The loader lays each at its position: a hole before a
// record (audio that reached no record, as when the disk filled and the loss record could not
// be written either) loads as silence and counts as unsaved. A record cut short at the end of
// the file (a kill or a full disk mid-write) is ignored; the writer cuts it off before its next
// append. An unknown kind or an absurd length ends the file's audio there (damage).
//
// Thread rule: free functions over paths; the single writer of a file is its lane's writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::transcription {

enum class LaneRecordKind : std::uint32_t { Audio = 1, Gap = 2, Lost = 3 };

inline constexpr std::string_view kLaneFileMagic = "QVLANE01";
inline constexpr std::string_view kLaneFileExtension = ".lane";
inline constexpr std::size_t kLaneRecordHeaderBytes = 16;
// A record longer than ten minutes is damage, not audio a chunk or a gap carries.
inline constexpr std::uint64_t kLaneRecordMaxSamples = 16000ull * 600;

// One record's bytes, with the file header in front when `first` (the file's first write).
std::string encode_lane_record(LaneRecordKind kind, std::uint64_t position, std::span<const float> samples,
                               std::uint64_t silent_samples = 0, bool first = false);

struct LaneRecord {
    LaneRecordKind kind = LaneRecordKind::Audio;
    std::uint64_t position = 0;
    std::uint32_t samples = 0;
    std::uint64_t payload_offset = 0;   // byte offset of an audio record's samples in the file
};

// The whole records of a lane file from byte `from` (0: the file's start, header checked);
// `end` is where the next record will start, so a later call can go on from it.
struct LaneScan {
    std::vector<LaneRecord> records;
    std::uint64_t end = 0;
    bool damaged = false;   // a bad header or record: nothing past `end` is read, ever
};
Result<LaneScan> scan_lane_file(const std::filesystem::path& path, std::uint64_t from = 0);

// What loading a lane gave: its samples and how much of them is silence for audio not saved.
struct LaneAudio {
    std::vector<float> samples;
    double unsaved_s = 0.0;
};

// Appends the recording in `path` to `out`, each record at its position after the samples
// `out` held before; `horizon_s` (the recording's end, when known) pads a tail never saved.
Status append_lane_file(const std::filesystem::path& path, LaneAudio& out, std::optional<double> horizon_s = {});

// "<n>.lane" names in a folder, by n ascending.
std::vector<std::filesystem::path> lane_files(const std::filesystem::path& dir);

// Whether `name` is a lane file's ("<n>.lane"); its n.
std::optional<std::uint32_t> lane_file_number(const std::filesystem::path& name);

}  // namespace qv::transcription
