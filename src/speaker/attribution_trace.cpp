/*
 * Turns reports of utterances, centroid operations and label writes into CSV rows plus console
 * lines. begin_session builds a complete AttribTracer in a local and publishes it in g_tracer only
 * once its folders, files and header lines have succeeded. The record functions then number each
 * event and hand the formatted row to write_row. Utterances also pass through the trail, whose
 * per-cluster sums stay in memory until end_session turns them into the summary file. A failed row
 * write is only logged, so recording never returns an error to its caller.
 */
#include "speaker/attribution_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fd_io.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/number.h"
#include "core/uuid.h"
#include "diarization/oracle.h"
#include "diarization/tokens/centroid_op_report.h"

namespace qv::speaker::attrib_trace {
namespace {

namespace fs = std::filesystem;

// The open trace files, in the order they are created and get their headers.
enum TraceFile : std::size_t { kUtterances, kCentroidOps, kPyannoteChunks, kWriteEvents, kTraceFiles };
// Indexed by TraceFile, as are kTraceHeaderErrors and the headers array in begin_session. A new or
// moved enum value needs all three changed in step, or rows land under the wrong header.
constexpr std::array<const char*, kTraceFiles> kTraceFileNames = {"utterances.csv", "centroid_ops.csv",
                                                                  "pyannote_chunks.csv", "write_events.csv"};
constexpr std::array<std::string_view, kTraceFiles> kTraceHeaderErrors = {"header write", "op header", "py header",
                                                                          "we header"};

// Sole owner of a file descriptor, with -1 for none. Declaring the moves removes the copies, so
// two objects never close the same number, which could by then belong to another open file.
class TraceFd {
public:
    TraceFd() = default;
    explicit TraceFd(int fd) : fd_(fd) {}
    TraceFd(TraceFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    TraceFd& operator=(TraceFd&& o) noexcept {
        // Without this check a self-move would close the descriptor in reset() and then store the
        // -1 left behind.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~TraceFd() { reset(); }
    int get() const { return fd_; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// State of one traced session. The members have no lock of their own: once the tracer is in
// g_tracer they are touched only with g_trace_mutex held. Destroying it closes the folder and the
// files through TraceFd.
struct AttribTracer {
    fs::path directory;
    std::string session_id;
    TraceFd dir;   // the session folder, for the summary at the end
    std::array<TraceFd, kTraceFiles> files;
    const Clock* clock = nullptr;
    std::chrono::steady_clock::time_point start;
    // Not empty once begin_session has run, because write_all fills in for a missing option; rows
    // therefore call it without a check.
    std::function<Status(int, std::string_view)> write;
    UtteranceTrail trail;
    std::uint64_t utterances = 0;
    std::uint64_t centroid_ops = 0;
    std::uint64_t chunks = 0;   // nothing records chunks; the file keeps its header only
    std::uint64_t writes = 0;

    // Seconds since the trace began.
    double t_wall() const {
        // Whole seconds and the remainder are converted apart, so a large nanosecond count isn't
        // rounded as a single double first: 1,234,567,890 ns gives 1 + 0.23456789 = 1.23456789 s.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->steady_now() - start).count();
        return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    }
    // A failed row is reported and dropped; the file stays open for the next one.
    void write_row(TraceFile file, std::string_view line, std::string_view what) {
        if (auto st = write(files[file].get(), line); !st)
            qv::log("[attrib-tracer] {} failed: {}", what, st.error().message());
    }
};

// Not recursive: code that holds it must not call a record function, begin_session or end_session,
// or the thread locks itself out.
std::mutex g_trace_mutex;
std::unique_ptr<AttribTracer> g_tracer;

std::unexpected<Error> trace_dir_error(std::string_view detail) {
    return std::unexpected(Error(fmt::format("create_dir_all: {}", detail), ErrorKind::Io));
}

// The folder `name` inside `parent`, created 0700 when missing. A link, or a folder of another
// user, is refused: the trace holds transcript text and voice measures.
Result<TraceFd> trace_private_dir(int parent, const fs::path& name) {
    // EEXIST is a normal result: attrib is there from the second session on, and a repeated
    // session id finds its own folder. Whether the existing entry is acceptable is decided by the
    // checks below.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return trace_dir_error(std::strerror(errno));
    // The open descriptor pins the folder. fstat asks about exactly what was opened, and the later
    // openat calls work relative to it, so renaming or replacing the path in between doesn't
    // redirect them.
    TraceFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0) {
        // The fstatat call below can overwrite errno, so the reason openat failed is kept first.
        const int err = errno;
        // A link fails as "not a folder" here; say what it is.
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return trace_dir_error(fmt::format("{} is a symbolic link", name.string()));
        return trace_dir_error(std::strerror(err));
    }
    if (::fstat(fd.get(), &st) != 0) return trace_dir_error(std::strerror(errno));
    if (st.st_uid != ::geteuid()) return trace_dir_error(fmt::format("{} belongs to another user", name.string()));
    return fd;
}

std::string_view trace_source_name(WriteSource source) { return diarization::write_source_name(source); }
unsigned trace_source_priority(WriteSource source) { return diarization::write_source_priority(source); }
std::string_view trace_outcome_name(WriteOutcome outcome) { return diarization::write_outcome_name(outcome); }

// clusters_summary.csv; the first failure ends the file.
Status trace_write_summary(const AttribTracer& t) {
    // Opened relative to the folder descriptor kept since begin_session, not by path. Every return
    // closes the file through TraceFd, and rows written before a failure stay in it.
    TraceFd fd(::openat(t.dir.get(), "clusters_summary.csv", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0600));
    if (fd.get() < 0) return failf("create: {}", std::strerror(errno));
    if (auto st = t.write(fd.get(), fmt::format("{}\n", clusters_summary_header())); !st)
        return failf("header: {}", st.error().message());
    for (const auto& [index, c] : t.trail.clusters()) {
        // A cluster without a single measurement gets 0 instead of a division by zero, so a 0 in
        // the mean columns can also stand for "nothing measured".
        const float mean_f0 = c.f0_count > 0 ? c.f0_sum / static_cast<float>(c.f0_count) : 0.0f;
        const float mean_rms = c.rms_count > 0 ? c.rms_sum / static_cast<float>(c.rms_count) : 0.0f;
        // The norm is that of the mean embedding, and the proxy is the mean squared norm minus
        // that norm squared. Embeddings (1,0) and (0,1) with sum_sq_norms 2 give the mean
        // (0.5,0.5), a norm of about 0.707 and a proxy of 2/2 - 0.5 = 0.5; two identical ones give
        // 0.
        float norm = 0.0f, variance_proxy = 0.0f;
        if (c.embedding_count > 0) {
            const auto n = static_cast<float>(c.embedding_count);
            float sq = 0.0f;
            for (float s : c.embedding_sum) sq += (s / n) * (s / n);
            norm = std::sqrt(sq);
            variance_proxy = c.sum_sq_norms / n - norm * norm;
        }
        auto row = fmt::format("{},{},{},{:.3f},{:.2f},{:.2f},{:.2f},{:.2f},{:.4f},{:.3f},{:.4f}\n", t.session_id,
                               index, c.n_utterances, c.total_duration_s, c.first_seen, c.last_seen,
                               c.last_seen - c.first_seen, mean_f0, mean_rms, norm, variance_proxy);
        if (auto st = t.write(fd.get(), row); !st) return failf("row: {}", st.error().message());
    }
    return {};
}

}  // namespace

// The column order is repeated by hand in the format string of record_centroid_op; change both
// together.
std::string_view centroid_ops_header() {
    return "session_id,op_id,t_wall,op_type,cluster_id,triggered_by_utt,count_before,count_after,cos_to_update,"
           "from_id,to_id,group_size,reason";
}
// Three functions write rows for this header, record_db_write and its bulk and range forms, each
// with its own format string. A new column has to go into all of them.
std::string_view write_events_header() {
    return "session_id,id,t_wall,start_time,end_time,sequence_number,speaker_index,source,priority,outcome,fn_name,"
           "scope,n_affected";
}
std::string_view pyannote_chunks_header() {
    return "session_id,chunk_id,t_start,t_end,duration_s,n_active_speakers,overlap_seconds,silence_seconds,active_set,"
           "max_conf";
}
std::string_view clusters_summary_header() {
    return "session_id,cluster_id,n_utterances,total_duration_s,first_seen_t,last_seen_t,lifespan_s,mean_f0,mean_rms,"
           "embedding_norm,embedding_variance_proxy";
}

// For example a,"b" becomes "a,""b""", while text without the three special characters is returned
// unchanged.
std::string csv_esc(std::string_view s) {
    if (s.find_first_of(",\"\n") == std::string_view::npos) return std::string(s);
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

Status begin_session(std::string_view session_id, TraceOptions options) {
    std::lock_guard lock(g_trace_mutex);
    // Dropped before anything can fail, so each error return below leaves no tracer. It also
    // closes the old files before the same session id could truncate them.
    g_tracer.reset();
    // The id becomes a folder name.
    if (!is_uuid(session_id))
        return fail(fmt::format("Invalid session id: {}", session_id), ErrorKind::InvalidArgument);

    auto app_dir = options.app_data_dir.empty() ? app_data_dir() : Result<fs::path>(options.app_data_dir);
    if (!app_dir) return trace_dir_error(app_dir.error().message());
    // mkdirat creates a single level only, so the app folder has to exist before attrib can be
    // made in it.
    if (auto made = create_private_dir(*app_dir); !made) return trace_dir_error(made.error().message());
    auto root = trace_private_dir(AT_FDCWD, *app_dir / "attrib");
    if (!root) return std::unexpected(root.error());
    auto dir = trace_private_dir(root->get(), fs::path(session_id));
    if (!dir) return std::unexpected(dir.error());

    // Everything is collected in this local. An early return destroys it and closes whatever was
    // opened, but files already created or truncated stay on disk.
    auto t = std::make_unique<AttribTracer>();
    t->directory = *app_dir / "attrib" / session_id;
    t->session_id = std::string(session_id);
    t->dir = std::move(*dir);
    t->write = std::move(options.write);
    if (!t->write) t->write = write_all;
    for (std::size_t i = 0; i < kTraceFiles; ++i) {
        t->files[i] = TraceFd(::openat(t->dir.get(), kTraceFileNames[i],
                                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (t->files[i].get() < 0) return failf("open {}: {}", kTraceFileNames[i], std::strerror(errno));
    }
    const std::array<std::string_view, kTraceFiles> headers = {utterances_header(), centroid_ops_header(),
                                                               pyannote_chunks_header(), write_events_header()};
    for (std::size_t i = 0; i < kTraceFiles; ++i) {
        if (auto st = t->write(t->files[i].get(), fmt::format("{}\n", headers[i])); !st)
            return failf("{}: {}", kTraceHeaderErrors[i], st.error().message());
    }
    qv::log("[attrib-tracer] session start — CSVs at {}", t->directory.string());
    // The start time is taken after the files and headers are done, so t_wall doesn't include the
    // time spent setting up.
    t->clock = options.clock ? options.clock : &SystemClock::instance();
    t->start = t->clock->steady_now();
    g_tracer = std::move(t);
    return {};
}

void end_session() {
    std::lock_guard lock(g_trace_mutex);
    // The move empties g_tracer. As t is declared after the lock, it is destroyed first, so the
    // files are closed before another begin_session can get in.
    std::unique_ptr<AttribTracer> t = std::move(g_tracer);
    if (!t) return;
    // A failed summary is logged and the end line with the totals still follows.
    if (auto st = trace_write_summary(*t); !st)
        qv::log("[attrib-tracer] clusters summary write failed: {}", st.error().message());
    qv::log("[attrib-tracer] session end — {} utts, {} ops, {} chunks, {} writes", t->utterances, t->centroid_ops,
            t->chunks, t->writes);
}

// Taken by value because session_id and utt_id are overwritten with the tracer's own; whatever the
// caller put there is ignored.
void record_utterance(UtteranceRecord record) {
    std::lock_guard lock(g_trace_mutex);
    if (!g_tracer) return;
    AttribTracer& t = *g_tracer;
    record.session_id = t.session_id;
    record.utt_id = ++t.utterances;
    // Has to come before any output: the console lines and the row both need the derived values.
    // This is also the only place where the trail learns of an utterance for the later summary.
    const UttDerived derived = t.trail.observe(record);
    for (const auto& line : utterance_console_lines(record, derived)) qv::log_line(line);
    t.write_row(kUtterances, serialize_utt_row(record, derived) + '\n', "utterance row write");
}

void record_centroid_op(const CentroidOpRecord& r) {
    std::lock_guard lock(g_trace_mutex);
    if (!g_tracer) return;
    AttribTracer& t = *g_tracer;
    // Ids start at 1 and are used up even when the row can't be written, so a gap in op_id points
    // to a dropped row.
    const auto op_id = ++t.centroid_ops;
    const double t_wall = t.t_wall();
    qv::log("[centroid-op] id={} type={} cluster={} before={} after={} cos={:.2f} reason={}", op_id, r.op_type,
            r.cluster_id, r.count_before, r.count_after, r.cos_to_update, r.reason);
    t.write_row(kCentroidOps,
                fmt::format("{},{},{:.3f},{},{},{},{},{},{:.3f},{},{},{},{}\n", csv_esc(t.session_id), op_id, t_wall,
                            csv_esc(r.op_type), r.cluster_id, r.triggered_by_utt, r.count_before, r.count_after,
                            r.cos_to_update, r.from_id, r.to_id, r.group_size, csv_esc(r.reason)),
                "centroid op write");
}

// A single-row write has no time range or count to report, so start_time, end_time and n_affected
// are constants. The session id is the caller's, not the tracer's, unlike in the utterance and
// centroid rows.
void record_db_write(std::string_view session_id, std::int32_t sequence_number, std::int32_t speaker_index,
                     WriteSource source, WriteOutcome outcome, std::string_view fn_name) {
    std::lock_guard lock(g_trace_mutex);
    if (!g_tracer) return;
    AttribTracer& t = *g_tracer;
    const auto id = ++t.writes;
    t.write_row(kWriteEvents,
                fmt::format("{},{},{},0.000,0,{},{},{},{},{},{},segment,0\n", session_id, id,
                            shortest_decimal(t.t_wall()), sequence_number, speaker_index, trace_source_name(source),
                            trace_source_priority(source), trace_outcome_name(outcome), fn_name),
                "write_events row");
    qv::log("[oracle-write] id={} fn={} seq={} idx={} source={} prio={} outcome={}", id, fn_name, sequence_number,
            speaker_index, trace_source_name(source), trace_source_priority(source), trace_outcome_name(outcome));
}

// Sequence number -1 marks a row that isn't about one transcript line. A bulk write touching 12
// rows ends in "bulk,12" and has 0 for both times.
void record_db_write_bulk(std::string_view session_id, std::int32_t speaker_index, WriteSource source,
                          WriteOutcome outcome, std::string_view fn_name, std::uint64_t n_affected) {
    std::lock_guard lock(g_trace_mutex);
    if (!g_tracer) return;
    AttribTracer& t = *g_tracer;
    const auto id = ++t.writes;
    t.write_row(kWriteEvents,
                fmt::format("{},{},{:.3f},0,0,-1,{},{},{},{},{},bulk,{}\n", session_id, id, t.t_wall(), speaker_index,
                            trace_source_name(source), trace_source_priority(source), trace_outcome_name(outcome),
                            fn_name, n_affected),
                "write_events row");
    qv::log("[oracle-write] id={} fn={} cluster={} source={} prio={} outcome={} n={}", id, fn_name, speaker_index,
            trace_source_name(source), trace_source_priority(source), trace_outcome_name(outcome), n_affected);
}

// Shares the id counter and the -1 sequence number with the bulk form but fills in the times: a
// range from 12.5 to 30 is written as 12.50,30.00.
void record_db_write_range(std::string_view session_id, std::int32_t speaker_index, WriteSource source,
                           WriteOutcome outcome, std::string_view fn_name, std::uint64_t n_affected, double t_start,
                           double t_end) {
    std::lock_guard lock(g_trace_mutex);
    if (!g_tracer) return;
    AttribTracer& t = *g_tracer;
    const auto id = ++t.writes;
    t.write_row(kWriteEvents,
                fmt::format("{},{},{:.3f},{:.2f},{:.2f},-1,{},{},{},{},{},range,{}\n", session_id, id, t.t_wall(),
                            t_start, t_end, speaker_index, trace_source_name(source), trace_source_priority(source),
                            trace_outcome_name(outcome), fn_name, n_affected),
                "write_events row");
    qv::log("[oracle-write] id={} fn={} range={:.2f}-{:.2f} cluster={} source={} prio={} outcome={} n={}", id, fn_name,
            t_start, t_end, speaker_index, trace_source_name(source), trace_source_priority(source),
            trace_outcome_name(outcome), n_affected);
}

// Takes no lock itself, since the function it forwards to locks g_trace_mutex and a second lock
// here would deadlock.
void record_write_report(const diarization::WriteReport& r) {
    using diarization::WriteScope;
    // A negative count becomes 0. Cast directly, -1 would show up as 18446744073709551615 affected
    // rows.
    const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(r.rows_affected, 0));
    switch (r.scope) {
    case WriteScope::Segment:
        // The row count is left out here because a segment row has a constant in that column.
        record_db_write(r.session_id, r.sequence_number, r.speaker_index, r.source, r.outcome, r.operation);
        return;
    case WriteScope::Bulk:
        record_db_write_bulk(r.session_id, r.speaker_index, r.source, r.outcome, r.operation, rows);
        return;
    case WriteScope::Range:
        record_db_write_range(r.session_id, r.speaker_index, r.source, r.outcome, r.operation, rows, r.range_start,
                              r.range_end);
        return;
    }
}

}  // namespace qv::speaker::attrib_trace
