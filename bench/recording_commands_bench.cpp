// Two recording-side commands on a real listener.db:
//   - run_background_correction without the model: a 2,000-row session from cursor 0 (read,
//     window cut to 12,000 bytes, prompt) and a 200-line reply (100 text fixes, 100 speaker
//     fixes through the label arbiter), all of which apply; the model's answer is returned at
//     once. Target: under 10 ms.
//   - get_prior_meeting_notes over a chain of 20 earlier sessions with 50 notes each (1,000
//     notes read and written as JSON). Target: under 20 ms.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/meeting_note_commands.h"
#include "core/events.h"
#include "core/json_parse.h"
#include "db/database.h"
#include "db/notes.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/speakers.h"
#include "meeting/background_correction.h"
#include "session/app_state.h"
#include "support/temp_dir.h"

namespace {

constexpr int kRows = 2000;
constexpr int kFixes = 100;   // of each kind

class NoEvents final : public qv::EventSink {
public:
    void deliver(std::string_view, std::string_view) override {}
};

// Lines for the last rows: even ones get a text fix, odd ones a speaker; `turn` alternates both
// so every line changes its row again.
std::string correction_reply(int turn, int lines) {
    std::string reply = "Corrections:\n";
    for (int i = 0; i < lines; ++i) {
        const int seq = kRows - 2 * kFixes + 1 + i;
        if (i % 2 == 0)
            reply += fmt::format("[{}] TEXT: we ship the {} build on friday\n", seq, turn % 2 ? "odd" : "even");
        else reply += fmt::format("[{}] SPEAKER: {}\n", seq, turn % 2 ? "Bo" : "Ann");
    }
    return reply;
}

void BM_BackgroundCorrectionWithoutModel(benchmark::State& state) {
    qv::test::TempDir dir("bench-correction");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError("database did not open");
    const std::string sid = "6e5d4c3b-2a19-4f08-8e7d-6c5b4a392817";
    (void)qv::db::create_session(*db, sid, "Weekly");
    for (auto [index, name] : {std::pair{1, "Ann"}, {2, "Bo"}, {3, "Cy"}})
        (void)qv::db::upsert_speaker(*db, sid, index, name);
    for (int seq = 1; seq <= kRows; ++seq) {
        (void)qv::db::insert_segment(*db, {.session_id = sid,
                                           .sequence_number = seq,
                                           .speaker = "Speaker 3",
                                           .speaker_index = 3,
                                           .text = fmt::format("row {} of the weekly sync, about the release", seq),
                                           .start_time = seq * 3.0,
                                           .end_time = seq * 3.0 + 2.5,
                                           .audio_source = "system"});
    }
    NoEvents events;
    qv::meeting::CorrectionCursors cursors;
    int turn = 0;
    const int lines = static_cast<int>(state.range(0));
    const std::string replies[2] = {correction_reply(0, lines), correction_reply(1, lines)};
    qv::meeting::CorrectionApp app{
        .db = &*db,
        .cursors = &cursors,
        .events = &events,
        .model_ready = [] { return true; },
        .ask = [&](std::string_view, std::string_view) -> qv::Result<std::string> { return replies[turn % 2]; },
    };
    for (auto _ : state) {
        state.PauseTiming();
        cursors.set({});
        (void)db->execute("DELETE FROM live_progress_cursor");
        state.ResumeTiming();
        auto applied = qv::meeting::run_background_correction(app, sid);
        if (!applied || *applied != static_cast<std::uint32_t>(lines))
            return state.SkipWithError("not every line applied");
        ++turn;
    }
    state.counters["rows"] = kRows;
    state.counters["reply_lines"] = lines;
}
// The reply's lines: none (read, window and prompt alone) and the 200 of the target.
BENCHMARK(BM_BackgroundCorrectionWithoutModel)->Arg(0)->Arg(2 * kFixes)->Unit(benchmark::kMillisecond);

void BM_PriorMeetingNotesOverTwentySessions(benchmark::State& state) {
    qv::test::TempDir dir("bench-prior-notes");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError("database did not open");
    NoEvents events;
    qv::session::AppState app(
        qv::session::AppState::Parts{.db = std::move(*db), .app_data_dir = dir.path(), .events = &events});
    std::string current = "meeting-00";
    (void)qv::db::create_session(app.db, current, "Weekly");
    for (int i = 1; i <= qv::commands::kPriorMeetingLimit; ++i) {
        const std::string earlier = fmt::format("meeting-{:02}", i);
        (void)qv::db::create_session(app.db, earlier, "Weekly");
        (void)app.db.execute("UPDATE sessions SET continued_from = ?2 WHERE id = ?1", {current, earlier});
        for (int n = 0; n < 50; ++n)
            (void)qv::db::add_note(app.db, fmt::format("{}-note-{}", earlier, n), earlier,
                                   fmt::format("Decision {} of meeting {}: ship the release on Friday", n, i),
                                   n * 30.0, n, R"(["decision"])");
        current = earlier;
    }
    // The body and the answer's text, as the dispatcher makes it.
    const nlohmann::json args{{"sessionId", "meeting-00"}};
    constexpr qv::commands::ArgSpec kSession[] = {{"sessionId", qv::commands::ArgType::String}};
    auto once = [&] {
        auto answer = qv::commands::get_prior_meeting_notes(app.db, {args, kSession, "get_prior_meeting_notes", "main"});
        return answer ? qv::dump_json(*answer) : std::string();
    };
    auto first = once();
    if (nlohmann::json::parse(first, nullptr, false).size() != 1000u) return state.SkipWithError("the chain did not read");
    for (auto _ : state) benchmark::DoNotOptimize(once());
    state.counters["notes"] = 1000;
}
BENCHMARK(BM_PriorMeetingNotesOverTwentySessions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
