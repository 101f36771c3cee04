// The two page-driven speaker passes' own work in a two-hour meeting: 2,000 stored rows, 20
// pending changes and 2,000 buffered 256-value embeddings, on a real SQLite file, with the model
// answering at once (its time is not ours). And how long the correction pass holds the
// embedding buffer's lock: one copy of the buffer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/events.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "meeting/correct_and_attribute.h"
#include "meeting/focused_diarization.h"
#include "session/app_state.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qv::session::AppState;

// Times two speaker passes and one buffer copy over a prepared two-hour session. PassSession fills
// a temporary database with rows and the speaker state with one embedding per row, and its state
// stays null if the database does not open, which each benchmark checks first. The review
// benchmark queues fresh pending changes before each run; the correction benchmark moves a manual
// clock instead. Both passes get their model answers from lambdas that return at once, so what is
// timed is the reading, scoring and storing around them.
constexpr int kRows = 2000;
// 2,000 rows * 3.6 s = 7,200 s, the two hours. Each row speaks for 3.0 s, so 0.6 s separates it
// from the next.
constexpr double kRowSeconds = 3.6;

struct NoEvents final : qv::EventSink {
    void deliver(std::string_view, std::string_view) override {}
};

// events is declared before state because state keeps a pointer to it and must be destroyed first.
struct PassSession {
    qv::test::TempDir dir{"bench-speaker-passes"};
    NoEvents events;
    std::unique_ptr<AppState> state;
    std::string sid = qv::new_uuid_v4();

    PassSession() {
        auto db = qv::db::Database::open(dir.path());
        if (!db) return;
        state = std::make_unique<AppState>(
            AppState::Parts{.db = std::move(*db), .app_data_dir = dir.path(), .events = &events});
        (void)qv::db::create_session(state->db, sid, std::nullopt);
        (void)state->db.execute("BEGIN");
        // The sequence number equals the loop index, which lets pend_twenty and the scripted
        // correction name stored rows by number. The surrounding transaction spares a commit for
        // each row.
        for (int i = 0; i < kRows; ++i) {
            const double start = kRowSeconds * i;
            (void)qv::db::insert_segment(state->db, {.session_id = sid, .sequence_number = i,
                                                     .speaker = i % 3 ? "Speaker 2" : "Others",
                                                     .speaker_index = 1 + i % 3, .text = "so the plan is settled",
                                                     .start_time = start, .end_time = start + 3.0,
                                                     .audio_source = "system"});
        }
        (void)state->db.execute("COMMIT");
        std::vector<qv::diarization::TimedEmbedding> buffer;
        // Row i gets its embedding 1.0 s after its start, inside its 3.0 s of speech. The fill
        // value cycles through seven steps, from 0 to 0.06.
        for (int i = 0; i < kRows; ++i)
            buffer.push_back({.embedding = std::vector<float>(256, 0.01f * (i % 7)), .time = kRowSeconds * i + 1.0});
        state->speaker_identity.embedding_history()->set(std::move(buffer));
    }
    void pend_twenty() {
        state->pending_speaker_changes.with([&](auto& pending) {
            for (int i = 0; i < 20; ++i) {
                // Picks every second row near the end: 1960, 1962 and so on up to 1998. Row 1960
                // starts at 3.6 * 1960 = 7,056 s.
                const auto seq = static_cast<std::uint32_t>(kRows - 40 + i * 2);
                qv::speaker::PendingSpeakerChange c{.sequence_number = seq, .speaker_index = 2,
                                                    .text = "so the plan is settled", .start_s = kRowSeconds * seq,
                                                    .signals = {"gap:1.0s"}};
                // Five tokens 0.6 s apart, each 0.5 s long: the last ends 2.9 s after the start,
                // still inside the stored row.
                for (int t = 0; t < 5; ++t)
                    c.tokens.push_back({.text = " w", .start = c.start_s + t * 0.6, .end = c.start_s + t * 0.6 + 0.5});
                pending.push_back(std::move(c));
            }
        });
    }
};

void BM_FocusedReviewBody(benchmark::State& st) {
    qv::test::LogCapture quiet{true};
    PassSession s;
    if (!s.state) return st.SkipWithError("no database");
    // Every verdict rejected: the run reads, builds the prompt's requests and scores, and writes nothing.
    const qv::meeting::FocusedDiarizationApp app{
        .db = &s.state->db, .events = &s.events, .pending = &s.state->pending_speaker_changes,
        .identity = &s.state->speaker_identity, .registry = &s.state->speaker_registry,
        .background_blocked = [] { return std::optional<std::string>(); }, .model_ready = [] { return true; },
        .validate = [](const qv::speaker::ChangeValidationInput& input) {
            // One verdict per request, matched by its sequence number, so no change is left
            // without an answer.
            std::vector<qv::speaker::ChangeVerdict> out;
            for (const auto& r : input.requests) out.push_back({.seq = r.seq, .p_different = 0.1f, .confidence = 0.5f});
            return qv::Result<std::vector<qv::speaker::ChangeVerdict>>(std::move(out));
        }};
    for (auto _ : st) {
        st.PauseTiming();
        // Queued again for each run with the timer paused, so each timed pass starts with 20
        // changes to judge.
        s.pend_twenty();
        quiet.clear();
        st.ResumeTiming();
        const auto r = qv::meeting::focused_diarization(app, s.sid);
        // A run that judged fewer changes would look faster, so any count but 20 ends the
        // benchmark with an error.
        if (r.rejected != 20) return st.SkipWithError("not every change was judged");
    }
}
BENCHMARK(BM_FocusedReviewBody)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_CorrectionBody(benchmark::State& st) {
    qv::test::LogCapture quiet{true};
    PassSession s;
    if (!s.state) return st.SkipWithError("no database");
    // The debounce reads this clock, so the 31 s step before each run replaces a real wait between
    // passes.
    qv::ManualClock clock;
    qv::meeting::CorrectionDebounce debounce{clock};
    // One text fix: the run applies it, reads the rows twice more and builds the VBx anchors.
    const qv::meeting::CorrectAttributeApp app{
        .db = &s.state->db, .events = &s.events, .identity = &s.state->speaker_identity,
        .registry = &s.state->speaker_registry,
        .models_dir = s.dir.path() / "models", .debounce = &debounce, .model_ready = [] { return true; },
        .ask = [](std::string_view, std::string_view) {
            // The answer names row 1998, which exists because rows are numbered from 0 to 1999,
            // and changes its text by one added word.
            return qv::Result<std::string>("[" + std::to_string(kRows - 2) + "] TEXT: so the plan is settled now");
        }};
    for (auto _ : st) {
        clock.advance(31s);
        auto count = qv::meeting::correct_and_attribute(app, s.sid);
        if (!count) return st.SkipWithError("the pass failed");
        quiet.clear();
    }
}
BENCHMARK(BM_CorrectionBody)->Iterations(30)->Unit(benchmark::kMillisecond);

// What the correction holds the buffer's lock for: one flat copy of 2,000 embeddings.
void BM_EmbeddingBufferLockHeld(benchmark::State& st) {
    PassSession s;
    if (!s.state) return st.SkipWithError("no database");
    // The copy runs as the callback of with(), so the time covers taking the lock and copying
    // 2,000 * 256 = 512,000 floats.
    for (auto _ : st)
        benchmark::DoNotOptimize(s.state->speaker_identity.embedding_history()->with(qv::meeting::flat_copy));
}
// No iteration count is fixed: the copy changes nothing in the session, so the library can repeat
// it as often as it needs.
BENCHMARK(BM_EmbeddingBufferLockHeld)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
