#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "db/database.h"
#include "db/sessions.h"
#include "db/speaker_labels.h"
#include "diarization/oracle.h"
#include "speaker/attribution_trace.h"
#include "speaker/speaker_label_neighbor_repair.h"
#include "speaker/speaker_span_llm.h"
#include "support/fake_llm_server.h"
#include "support/temp_dir.h"

namespace {

namespace diar = qv::diarization;
namespace trace = qv::speaker::attrib_trace;
using diar::WriteOutcome;
using diar::WriteSource;

constexpr int kRows = 10'000;

// The trace's console lines go to standard error; here they go to /dev/null, so their write
// still costs a system call without flooding the output.
class QuietStderr {
public:
    QuietStderr() : saved_(::dup(2)) {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietStderr() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_;
};

// The trace of one session in a fresh data folder.
struct TraceFixture {
    qv::test::TempDir dir{"trace-bench"};
    qv::test::ScopedHome home{dir.path()};
    std::string sid = qv::new_uuid_v4();
};

// 10,000 label writes routed through the arbiter on a WAL database (synchronous=NORMAL, as while
// recording), each its own commit, with the trace as the arbiter's reporter. Arg 0: no trace
// open (the reporter returns at once); arg 1: the trace open, a row and a line per write.
void BM_RoutedWritesTraced(benchmark::State& state) {
    const bool traced = state.range(0) == 1;
    TraceFixture f;
    auto db = qv::db::Database::open(f.dir.path());
    if (!db) return state.SkipWithError(db.error().describe().c_str());
    if (!qv::db::create_session(*db, f.sid, "Bench")) return state.SkipWithError("no session");
    if (!db->execute_batch("PRAGMA synchronous=NORMAL;")) return state.SkipWithError("pragma failed");
    diar::oracle::begin_session(f.sid);
    for (int seq = 0; seq < kRows; ++seq) {
        auto id = diar::oracle::route_insert_segment(
            *db, {.session_id = f.sid, .sequence_number = seq, .speaker = "Speaker", .speaker_index = -1,
                  .text = "words", .start_time = seq * 1.0, .end_time = seq + 0.8, .audio_source = "system"},
            WriteSource::initial_insert_tick);
        if (!id) return state.SkipWithError(id.error().describe().c_str());
    }
    diar::set_write_reporter(trace::record_write_report);
    if (traced && !trace::begin_session(f.sid)) return state.SkipWithError("trace did not open");
    std::int32_t index = 1;
    {
        QuietStderr quiet;
        for (auto _ : state) {
            ++index;   // each pass a new label, so every write changes its row
            const std::string label = "Speaker " + std::to_string(index);
            for (int seq = 0; seq < kRows; ++seq) {
                auto out = diar::oracle::route_update_segment_speaker(*db, f.sid, seq, label, index,
                                                                      WriteSource::token_diarize_relabel);
                if (!out || *out != WriteOutcome::Applied) return state.SkipWithError("routed write not applied");
            }
        }
    }
    trace::end_session();
    diar::set_write_reporter(nullptr);
    diar::oracle::end_session();
    state.counters["us_per_write"] = benchmark::Counter(
        kRows / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RoutedWritesTraced)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The trace's own share of a label write: the row and the console line, no database.
void BM_RecordDbWrite(benchmark::State& state) {
    TraceFixture f;
    if (!trace::begin_session(f.sid)) return state.SkipWithError("trace did not open");
    {
        QuietStderr quiet;
        std::int32_t seq = 0;
        for (auto _ : state)
            trace::record_db_write(f.sid, ++seq, 2, WriteSource::token_diarize_relabel, WriteOutcome::Applied,
                                   "update_segment_speaker");
    }
    trace::end_session();
}
BENCHMARK(BM_RecordDbWrite)->Unit(benchmark::kMicrosecond);

// One utterance of a busy session: 256-value speaker embedding, 128-value identity embedding,
// eight cluster cosines, a sixty-character text; the speaker changes among four.
void BM_RecordUtterance(benchmark::State& state) {
    TraceFixture f;
    trace::UtteranceRecord r{.text = std::string(60, 'w'), .source = "sys", .pyannote_local = "spk_01",
                             .wespeaker_embedding = std::vector<float>(256, 0.0625f), .wespeaker_norm = 1.0f,
                             .wespeaker_dim = 256, .plda_embedding = std::vector<float>(128, 0.088f),
                             .plda_norm = 1.0f, .plda_dim = 128, .nearest_cos = 0.8f, .second_cos = 0.4f,
                             .wave11_outcome = "commit", .written_path = "turn_stream_commit"};
    for (std::int32_t c = 1; c <= 8; ++c) r.cluster_cosines[c] = 0.1f * static_cast<float>(c);
    if (!trace::begin_session(f.sid)) return state.SkipWithError("trace did not open");
    {
        QuietStderr quiet;
        double t = 0.0;
        for (auto _ : state) {
            r.t_start = t;
            r.t_end = t + 1.2;
            r.duration_s = 1.2;
            r.written_idx = 1 + static_cast<std::int32_t>(t) % 4;
            t += 1.5;
            trace::record_utterance(r);
        }
    }
    trace::end_session();
}
BENCHMARK(BM_RecordUtterance)->Unit(benchmark::kMicrosecond);

// Any record with no session open: one lock and unlock.
void BM_RecordWithoutSession(benchmark::State& state) {
    trace::end_session();
    const std::string sid = qv::new_uuid_v4();
    for (auto _ : state)
        trace::record_db_write(sid, 1, 2, WriteSource::token_diarize_relabel, WriteOutcome::Applied,
                               "update_segment_speaker");
}
BENCHMARK(BM_RecordWithoutSession)->Unit(benchmark::kNanosecond);


// A finished session as the label reviews see it: 1,500 rows, 200 label islands (half of them
// sounding like their neighbours, a quarter continuing the sentence before them), 60 split
// sibling pairs followed by another speaker, and long runs between; 256-value voices.
struct ReviewSession {
    std::vector<diar::SegmentRow> rows;
    diar::WorkingLabels labels;
    diar::RowTexts texts;
    diar::RowEmbeddings embeddings;

    static std::vector<float> voice(int speaker, int row) {
        std::vector<float> v(256);
        for (std::size_t k = 0; k < v.size(); ++k)
            v[k] = std::sin(0.37f * static_cast<float>(k * static_cast<std::size_t>(speaker + 3))) +
                   0.05f * std::cos(static_cast<float>(row) + static_cast<float>(k));
        return v;
    }
    void add(int speaker, int voice_of, std::string text, std::optional<std::int64_t> parent = std::nullopt,
             std::optional<std::int32_t> split = std::nullopt) {
        const double start = rows.empty() ? 0.0 : rows.back().end + 0.4;
        const int row = static_cast<int>(rows.size());
        rows.push_back({.split_index = split, .parent_segment_id = parent, .id = row + 1, .start = start,
                        .end = start + 2.0, .sequence_number = row, .speaker_index = 1});
        labels.push_back("Speaker " + std::to_string(speaker));
        texts.push_back(std::move(text));
        embeddings.push_back(voice(voice_of, row));
    }
    ReviewSession() {
        for (int i = 0; i < 200; ++i) {
            for (int k = 0; k < 3; ++k) add(1, 1, "We went through the numbers for the quarter.");
            add(2, i % 2 == 0 ? 1 : 2,
                i % 4 == 1 ? "and then we would ship the rest in May" : "Right, that makes sense to me.");
        }
        add(1, 1, "We went through the numbers for the quarter.");   // closes the last island
        for (int p = 0; p < 60; ++p) {
            add(3, 3, "Can we move the launch to Friday?", 5000 + p, 0);
            add(3, 3, "Friday works for the whole team.", 5000 + p, 1);
            for (int k = 0; k < 3; ++k) add(4, 4, "Great, I will send out the invite.");
        }
        while (rows.size() < 1500) {
            const int speaker = 5 + static_cast<int>(rows.size() / 10) % 2;
            add(speaker, speaker, "Let us keep going with the next item on the agenda.");
        }
    }
};

// The label review passes in the re-pass's order (acoustic islands, split siblings, neighbour
// labels) against a double that answers every request at once with a decision for each case.
// Reported: the passes' own time (wall time minus the requests' time) and the requests made.
void BM_LabelReviewPasses(benchmark::State& state) {
    const ReviewSession session;
    std::string answer;
    for (int c = 1; c <= 200; ++c) answer += fmt::format("C{} DIFFERENT 0.9 reply\n", c);
    for (int c = 1; c <= 200; ++c) answer += fmt::format("C{} SAME_PREV 0.9 one voice\n", c);
    qv::test::FakeLlmServer srv;
    srv.set_fallback({.body = qv::test::chat_reply(answer)});
    double own_ms = 0.0;
    std::size_t requests = 0;
    std::uint64_t changed = 0;
    {
        QuietStderr quiet;
        for (auto _ : state) {
            auto labels = session.labels;
            const std::size_t before = srv.request_count();
            const auto started = std::chrono::steady_clock::now();
            changed = qv::speaker::speaker_label_neighbor_repair::repair_acoustic_singleton_islands(
                session.rows, labels, session.texts, session.embeddings);
            const auto split = qv::speaker::speaker_span_llm::repair_split_sibling_labels_with_llm(
                session.rows, labels, session.texts, srv.url());
            const auto neighbor = qv::speaker::speaker_label_neighbor_repair::repair_neighbor_label_noise_with_llm(
                session.rows, labels, session.texts, session.embeddings, srv.url());
            const double wall_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            own_ms += wall_ms - static_cast<double>(split.latency_ms + neighbor.latency_ms);
            requests = srv.request_count() - before;
            changed += split.changed + neighbor.changed;
        }
    }
    if (requests == 0 || changed == 0) return state.SkipWithError("the passes asked or changed nothing");
    state.counters["own_ms"] = benchmark::Counter(own_ms, benchmark::Counter::kAvgIterations);
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["relabelled"] = static_cast<double>(changed);
}
BENCHMARK(BM_LabelReviewPasses)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
