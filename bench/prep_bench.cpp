// Meeting prep upkeep: deleting a prep with 200 documents, 20,000 chunks, 500 research-ledger
// rows and its session's cards (target under 200 ms), and cutting sections out of a 100 KB
// briefing (target under 5 ms).
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "db/database.h"
#include "db/preps.h"
#include "meeting/briefing_sections.h"
#include "support/temp_dir.h"

namespace {

// One fill_prep call writes 200 x 100 = 20,000 chunks of 400 characters, about 8 MB of chunk text.
constexpr int kDocuments = 200;
constexpr int kChunksPerDocument = 100;
constexpr int kLedgerRows = 500;
constexpr int kCards = 300;

// Turns a failed statement into an exception, so a half-filled database is never timed; the int it
// carries is ignored.
void prep_check(const qv::Result<int>& r) {
    if (!r) throw std::runtime_error(r.error().message());
}

// Everything goes in through one transaction, parents before the rows that refer to them. Row ids
// start with the prep's id, as in "prep-3-doc-7-42", so repeated calls with different preps don't
// collide.
void fill_prep(qv::db::Database& db, const std::string& prep, const std::string& session) {
    auto tx = db.begin_transaction();
    if (!tx) throw std::runtime_error(tx.error().message());
    prep_check(db.execute("INSERT INTO meeting_prep (id, title, session_id) VALUES (?1, 'Prep', ?2)", {prep, session}));
    const std::string chunk_text(400, 'x');
    for (int d = 0; d < kDocuments; ++d) {
        const auto doc = fmt::format("{}-doc-{}", prep, d);
        prep_check(db.execute("INSERT INTO prep_documents (id, prep_id, filename) VALUES (?1, ?2, 'a.txt')", {doc, prep}));
        for (int c = 0; c < kChunksPerDocument; ++c)
            prep_check(db.execute("INSERT INTO prep_document_chunks (id, document_id, chunk_index, text) "
                                  "VALUES (?1, ?2, ?3, ?4)",
                                  {fmt::format("{}-{}", doc, c), doc, c, chunk_text}));
    }
    for (int i = 0; i < kLedgerRows; ++i)
        prep_check(db.execute("INSERT INTO prep_research_ledger (id, prep_id, semantic_key, action_type) "
                              "VALUES (?1, ?2, ?3, 'search')",
                              {fmt::format("{}-l-{}", prep, i), prep, fmt::format("k{}", i)}));
    // Cards carry only the session id; the session_id in the meeting_prep row above is what ties
    // them to the prep.
    for (int i = 0; i < kCards; ++i)
        prep_check(db.execute("INSERT INTO briefing_cards (id, session_id, type, headline) VALUES (?1, ?2, 'fact', 'h')",
                              {fmt::format("{}-c-{}", prep, i), session}));
    if (auto done = tx->commit(); !done) throw std::runtime_error(done.error().message());
}

void BM_DeleteMeetingPrep(benchmark::State& state) {
    qv::test::TempDir dir("bench-prep");
    auto db = qv::db::Database::open(dir.path());
    if (!db) throw std::runtime_error(db.error().message());
    fill_prep(*db, "other", "other-session");   // rows that stay, as in a real database
    int n = 0;
    for (auto _ : state) {
        // Each delete uses up its prep, so a new one is filled with the clock stopped; otherwise
        // the inserts would be counted too.
        state.PauseTiming();
        const auto prep = fmt::format("prep-{}", n++);
        fill_prep(*db, prep, prep + "-session");
        state.ResumeTiming();
        if (auto r = qv::db::delete_meeting_prep(*db, prep); !r) throw std::runtime_error(r.error().message());
    }
}
// The count is fixed because the library would otherwise choose it from the timed part alone,
// repeating the long untimed fill many times.
BENCHMARK(BM_DeleteMeetingPrep)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_RemoveBriefingSection(benchmark::State& state) {
    std::string briefing = "Intro\n";
    for (int s = 0; briefing.size() < 100 * 1024; ++s) {
        // A section is about 422 bytes, so 100 KB takes about 243 of them; numbers 7, 47, 87, 127,
        // 167 and 207 get the "Open questions" title.
        briefing += fmt::format("## Section {}\n", s % 40 == 7 ? "Open questions" : std::to_string(s));
        for (int l = 0; l < 8; ++l) briefing += "A line of the briefing body with some words in it.\n";
    }
    // DoNotOptimize keeps the compiler from dropping the unused result.
    for (auto _ : state) benchmark::DoNotOptimize(qv::meeting::remove_briefing_sections(briefing, "Questions"));
}
BENCHMARK(BM_RemoveBriefingSection)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
