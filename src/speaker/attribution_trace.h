// The attribution trace: for every recording session a set of CSV files from which a developer
// can follow, afterwards, how each speaker label came about. It is always on. Layout under the
// app data folder (folders 0700, files 0600, never opened through a link):
//
//   attrib/<session id>/utterances.csv        a row per traced system utterance (utterance_trace.h)
//   attrib/<session id>/centroid_ops.csv      a row per centroid operation of token identity
//   attrib/<session id>/write_events.csv      a row per speaker-label write the arbiter reports
//   attrib/<session id>/pyannote_chunks.csv   its header only
//   attrib/<session id>/clusters_summary.csv  at session end, a row per written speaker index
//
// Every file starts with its header line. Rows are written straight to the file as they are
// recorded, unbuffered, so the files can be read while the session runs. Nothing removes them;
// a later trace of the same session id truncates them. Each record also prints console lines.
//
// One tracer per process:
//   no tracer --begin_session--> tracing --end_session (summary, end line)--> no tracer
//   tracing --begin_session--> tracing of the new session (the old files get no summary)
//   a failed begin_session leaves no tracer: the session runs untraced
// With no tracer every record returns at once: no row, no line, no count.
//
// Thread rule: any thread. One process-wide lock covers each whole operation, its console lines
// and file writes included, so rows never interleave and ids follow the order of the rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "speaker/utterance_trace.h"

namespace qv {
class Clock;
}
namespace qv::diarization {
enum class WriteSource : std::uint8_t;
enum class WriteOutcome : std::uint8_t;
struct WriteReport;
struct CentroidOpRecord;
}  // namespace qv::diarization

namespace qv::speaker::attrib_trace {

using diarization::CentroidOpRecord;
using diarization::WriteOutcome;
using diarization::WriteSource;

struct TraceOptions {
    // The folder whose attrib/ holds the trace; empty: the user's app data folder.
    std::filesystem::path app_data_dir;
    // t_wall counts from this clock's steady time at begin_session; null: the system clock.
    // It must outlive the trace.
    const Clock* clock = nullptr;
    // Writes all of one header or row to an open trace file; empty: write_all. Tests swap it
    // to fail chosen writes.
    std::function<Status(int fd, std::string_view bytes)> write;
};

// Opens the trace of `session_id` (a UUID), dropping any open one. Errors: "Invalid session id:
// <id>", "create_dir_all: ...", "open <file>: ...", "header write: ...", "op header: ...",
// "py header: ...", "we header: ...".
Status begin_session(std::string_view session_id, TraceOptions options = {});
// Writes clusters_summary.csv and the end line, then closes the trace. Nothing without one.
void end_session();

void record_utterance(UtteranceRecord record);
void record_centroid_op(const CentroidOpRecord& record);
// Label writes: one row (sequence number given) / a whole speaker index / the pending rows of a
// time range. `fn_name` names the arbiter's route.
void record_db_write(std::string_view session_id, std::int32_t sequence_number, std::int32_t speaker_index,
                     WriteSource source, WriteOutcome outcome, std::string_view fn_name);
void record_db_write_bulk(std::string_view session_id, std::int32_t speaker_index, WriteSource source,
                          WriteOutcome outcome, std::string_view fn_name, std::uint64_t n_affected);
void record_db_write_range(std::string_view session_id, std::int32_t speaker_index, WriteSource source,
                           WriteOutcome outcome, std::string_view fn_name, std::uint64_t n_affected, double t_start,
                           double t_end);
// The arbiter's write reporter: each report to the record of its scope.
void record_write_report(const diarization::WriteReport& report);

// A text cell: quoted, its quotes doubled, when it holds a comma, a quote or a line feed.
std::string csv_esc(std::string_view s);

// Header lines without line feed.
std::string_view centroid_ops_header();
std::string_view write_events_header();
std::string_view pyannote_chunks_header();
std::string_view clusters_summary_header();

}  // namespace qv::speaker::attrib_trace
