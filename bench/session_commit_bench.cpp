// What the loop's commit step costs per system row as a meeting grows: one marked system row
// (a pause before it, a question before that, so it reads the earlier speaker row and its
// context) screened, labelled and stored in a session that already holds 100 or 2,000 rows
// (about two hours of system audio), on a real SQLite file. And the lookup of the stored row a
// new one may overlap, at the same sizes. Both must cost the same late in a meeting as early.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "diarization/oracle.h"
#include "session/app_state.h"
#include "session/live_child_cleanup.h"
#include "session/live_commit_step.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "system_rows.h"

namespace {

using qv::session::AppState;
using qv::transcription::Segment;

constexpr double kRowSeconds = 3.6;   // 2,000 rows make two hours

Segment bench_row(std::uint32_t seq, double start, bool question) {
    static const std::string kWords[] = {" So", " the", " plan", " for", " next", " week", " is", " settled"};
    Segment s = qv::bench::pending_system_row(seq, start, kWords);
    s.text += question ? "?" : ".";
    return s;
}

struct CommitSession {
    qv::test::TempDir dir{"bench-commit"};
    std::unique_ptr<AppState> state;
    std::string sid = qv::new_uuid_v4();
    qv::session::CommitStepState step;
    qv::diarization::DiarizeHistory history;
    std::uint32_t next = 0;

    explicit CommitSession(std::size_t rows) {
        auto db = qv::db::Database::open(dir.path());
        if (!db) return;
        state = std::make_unique<AppState>(AppState::Parts{.db = std::move(*db), .app_data_dir = dir.path()});
        (void)qv::db::create_session(state->db, sid, std::nullopt);
        qv::diarization::oracle::begin_session(sid);
        (void)state->db.execute("BEGIN");
        for (; next < rows; ++next) {
            const double start = kRowSeconds * static_cast<double>(next);
            qv::db::NewSegment s{.session_id = sid, .sequence_number = static_cast<std::int32_t>(next),
                                 .speaker = "Speaker 2", .speaker_index = 2,
                                 .text = next % 2 ? "Is the plan for next week settled?" : "So it is settled.",
                                 .start_time = start, .end_time = start + 3.0, .audio_source = "system"};
            (void)qv::db::insert_segment(state->db, s);
        }
        (void)state->db.execute("COMMIT");
        step.last_committed_end = kRowSeconds * static_cast<double>(next) - 0.6;
    }
    ~CommitSession() { qv::diarization::oracle::end_session(); }

    void commit_one() {
        const double start = kRowSeconds * static_cast<double>(next);
        std::vector<qv::session::LaneBatch> batches;
        batches.push_back({"Others", 1, "system", {bench_row(next, start, next % 2 == 1)}});
        ++next;
        qv::session::run_live_commit_step(*state, nullptr, batches, step,
                                          {.session_id = sid, .history = history});
    }
};

void BM_CommitStepMarkedSystemRow(benchmark::State& st) {
    qv::test::LogCapture quiet{true};
    CommitSession session(static_cast<std::size_t>(st.range(0)));
    if (!session.state) {
        st.SkipWithError("no database");
        return;
    }
    for (auto _ : st) {
        session.commit_one();
        quiet.clear();
    }
    st.counters["pending_changes"] =
        static_cast<double>(session.state->pending_speaker_changes.with([](auto& p) { return p.size(); }));
}
BENCHMARK(BM_CommitStepMarkedSystemRow)->Arg(100)->Arg(2000)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_OverlapReferenceRow(benchmark::State& st) {
    qv::test::LogCapture quiet{true};
    CommitSession session(static_cast<std::size_t>(st.range(0)));
    if (!session.state) {
        st.SkipWithError("no database");
        return;
    }
    const double t = kRowSeconds * static_cast<double>(session.next - 1) + 1.0;
    for (auto _ : st) {
        auto row = qv::session::previous_system_row_for_live_overlap_prefix_trim(*session.state, session.sid, t);
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_OverlapReferenceRow)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
