// Speaker naming costs: the loop's relabel pass every 30 s over the newest rows of a long session;
// the name resolver's database work for ten names, without the model; and the prompt of a live
// name-extraction request.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/events.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "memory/person_store.h"
#include "session/app_state.h"
#include "session/speaker_naming_jobs.h"
#include "speaker/name_extraction.h"
#include "speaker/name_resolver.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using qv::diarization::DiarizeHistory;
using qv::session::AppState;
using qv::speaker::NameCandidate;
using qv::speaker::SegmentWithSpeaker;

constexpr const char* kRowText = "So the rollout plan for next quarter depends on what the platform team can ship.";

class NullEvents final : public qv::EventSink {
public:
    void deliver(std::string_view, std::string_view) override {}
};

struct NamingState {
    qv::test::TempDir dir{"naming-bench"};
    qv::test::ScopedHome home{dir.path()};
    NullEvents events;
    std::unique_ptr<AppState> state;
    std::string sid = qv::new_uuid_v4();

    NamingState() {
        auto db = qv::db::Database::open(dir.path());
        if (!db) return;
        state = std::make_unique<AppState>(AppState::Parts{.db = std::move(*db), .app_data_dir = dir.path(), .events = &events});
        (void)qv::db::create_session(state->db, sid, std::nullopt);
    }
    // `rows` system rows of 2 s each, speakers 1..4 in turn.
    bool add_rows(const std::string& session, int rows) {
        auto done = state->db.transaction([&]() -> qv::Status {
            for (int i = 0; i < rows; ++i) {
                auto id = qv::db::insert_segment(state->db, {.session_id = session, .sequence_number = i + 1,
                                                             .speaker = "Speaker", .speaker_index = 1 + i % 4,
                                                             .text = kRowText, .start_time = 2.0 * i,
                                                             .end_time = 2.0 * i + 1.8, .audio_source = "system"});
                if (!id) return std::unexpected(id.error());
            }
            return {};
        });
        return done.has_value();
    }
};

// The relabel pass on a session of 2,000 rows against 500 diarized utterances. Arg: pending rows
// among the newest 200 (every one is relabelled, so each iteration puts them back untimed).
void BM_RelabelPendingRows(benchmark::State& st) {
    const int pending = static_cast<int>(st.range(0));
    qv::test::LogCapture quiet{true};
    NamingState s;
    if (!s.state || !s.add_rows(s.sid, 2000)) return st.SkipWithError("no database");
    DiarizeHistory history;
    for (int i = 0; i < 500; ++i)
        history.push_back({"Speaker 2", 4000.0 - 2.0 * (500 - i), 4000.0 - 2.0 * (500 - i) + 1.9, 1 + i % 4, true});
    const std::string reset = fmt::format(
        "UPDATE segments SET speaker = '(pending)', speaker_index = -1, span_status = NULL, "
        "speaker_identity_status = NULL WHERE sequence_number > 1800 AND sequence_number % 4 = 0 AND "
        "sequence_number <= {}",
        1800 + 4 * pending);
    int moved = 0;
    for (auto _ : st) {
        st.PauseTiming();
        if (pending > 0) (void)s.state->db.execute(reset);
        st.ResumeTiming();
        moved = qv::session::relabel_pending_rows(*s.state, s.sid, history);
    }
    if (moved != pending) return st.SkipWithError(fmt::format("moved {} rows, wanted {}", moved, pending).c_str());
}
BENCHMARK(BM_RelabelPendingRows)->Arg(0)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

struct FixedExtractor final : qv::speaker::NameExtractor {
    std::vector<NameCandidate> candidates;
    std::vector<NameCandidate> extract(std::span<const SegmentWithSpeaker>) override { return candidates; }
};

struct MemoryPeople final : qv::speaker::PersonDirectory {
    explicit MemoryPeople(std::shared_ptr<qv::db::Database> db) : store(std::move(db)) {}
    qv::Result<std::string> upsert_by_name(std::string_view name) override { return store.upsert_by_name(name); }
    qv::Status link_session(std::string_view id, std::string_view sid) override { return store.link_session(id, sid); }
    qv::memory::PersonStore store;
};

// Ten names for speakers 1..10 of a fresh session of 200 rows: find or create each person, link
// the session, store the speaker row and rename the speaker's rows. The people exist after the
// first iteration, as they do for people met before.
void BM_ResolveTenNamesWithoutModel(benchmark::State& st) {
    qv::test::LogCapture quiet{true};
    NamingState s;
    if (!s.state) return st.SkipWithError("no database");
    auto people_db = qv::db::Database::open(s.dir.path());
    if (!people_db) return st.SkipWithError("no people connection");
    MemoryPeople people(std::make_shared<qv::db::Database>(std::move(*people_db)));
    const char* names[] = {"Ann Lee", "Bo Chen", "Cy Park", "Di Ross", "Ed Moss",
                           "Flo Kim", "Gus Hale", "Hal Ivy", "Ida Fox", "Jo Wren"};
    FixedExtractor extractor;
    for (int i = 0; i < 10; ++i) extractor.candidates.push_back({names[i], "", i + 1, 0.95f});
    std::size_t applied = 0;
    for (auto _ : st) {
        st.PauseTiming();
        const std::string sid = qv::new_uuid_v4();
        (void)qv::db::create_session(s.state->db, sid, std::nullopt);
        s.add_rows(sid, 200);
        s.state->speaker_registry.clear();
        st.ResumeTiming();
        auto resolved = qv::speaker::name_resolver::resolve_names(extractor, people, s.state->speaker_registry,
                                                                  s.state->db, sid, {}, 0.85f, nullptr);
        applied = resolved ? static_cast<std::size_t>(std::ranges::count_if(*resolved, [](auto& r) { return r.applied; }))
                           : 0;
    }
    if (applied != 10) return st.SkipWithError("not every name was applied");
}
BENCHMARK(BM_ResolveTenNamesWithoutModel)->Unit(benchmark::kMicrosecond);

// The live request's prompt over its 30 rows.
void BM_NameExtractionPrompt(benchmark::State& st) {
    std::vector<SegmentWithSpeaker> rows;
    for (int i = 0; i < 30; ++i) rows.push_back({fmt::format("  {} ({})  ", kRowText, i), 1 + i % 3});
    const qv::speaker::NameExtractionCall call;
    std::size_t bytes = 0;
    for (auto _ : st) {
        auto prompt = call.format_prompt(rows);
        bytes = prompt.size();
        benchmark::DoNotOptimize(prompt);
    }
    if (bytes < 30 * 80) return st.SkipWithError("prompt too short");
    st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NameExtractionPrompt)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
