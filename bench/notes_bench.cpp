/*
 * Times the notes code with Google Benchmark, partly by direct calls on a database in a fresh temp
 * directory and partly through the bridge as commands of a client. Fill helpers build pages,
 * proposals, documents or controller states before the timed part, and the benchmark body then
 * repeats one operation on them. Benchmarks check what the operation produced and end in
 * SkipWithError when it is not as expected, so a call that fails quickly is not reported as a fast
 * one. notes_timed_reads and notes_timed_calls hold the shared loop with its own clock and
 * percentile; the benchmarks with a model behind them use the double from model_double.h instead
 * of a real server.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "commands/notes_commands.h"
#include "core/runtime.h"
#include "db/database.h"
#include "commands/command_services.h"
#include "main/dispatcher.h"
#include "model_double.h"
#include "notes/chat_agent.h"
#include "notes/document.h"
#include "notes/document_store.h"
#include "notes/lenses.h"
#include "notes/qel_actions.h"
#include "notes/qel_controller.h"
#include "notes/qel_controller_run.h"
#include "notes/qel_draft.h"
#include "notes/records.h"
#include "notes/qel_run_state.h"
#include "notes/qel_work.h"
#include "notes/quality.h"
#include "notes/semantic.h"
#include "notes/store.h"
#include "notes/store_proposals.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/bridge_client.h"
#include "support/temp_dir.h"

namespace {

// One page of `blocks` blocks with `sources` sources each, written in one transaction.
std::string notes_fill_page(qv::db::Database& db, int blocks, int sources) {
    // The page is created before the transaction opens, so the transaction covers just the blocks
    // and sources. With `blocks` at 0 it writes nothing and the result is an empty page, which the
    // save benchmarks start from.
    auto page = qv::notes::store::create_note_page_data(db, "Quarterly planning", std::nullopt);
    // The helper has no benchmark state to report through, so a failed fill leaves as an exception
    // instead of a skipped run.
    if (!page) throw std::runtime_error(page.error().message());
    // 500 blocks with 3 sources each are 2,000 rows; inside one transaction they share a commit
    // instead of paying for one each. An error returned from the lambda comes back in `done`.
    auto done = db.transaction([&]() -> qv::Status {
        for (int b = 0; b < blocks; ++b) {
            // The id holds the block number but not the page, for example "block-0007". A second
            // fill of the same database therefore repeats the ids of the first, and works only
            // once those blocks are gone, as in BM_DeletePageCommand.
            auto id = fmt::format("block-{:04}", b);
            // sort_order is b + 1, so the blocks sort in the order they are written, from 1.0 up.
            // The week wraps at 52: block 60 speaks of week 8.
            auto r = db.execute(
                "INSERT INTO note_blocks (id, page_id, kind, content, semantic_json, ai_context_json, sort_order) "
                "VALUES (?1, ?2, 'decision', ?3, '{\"topics\":[\"pricing\",\"launch\"]}', '{\"origin\":\"user\"}', ?4)",
                {id, page->id,
                 fmt::format("Decision {}: the launch moves to week {} after the pricing review with legal.", b, b % 52),
                 static_cast<double>(b + 1)});
            if (!r) return std::unexpected(r.error());
            for (int s = 0; s < sources; ++s) {
                // Source 1 of block 2 becomes "block-0002-s1" at 37.5 seconds, from 12.5 * (2 +
                // 1), with segment 7, from 2 * 3 + 1. Up to three sources per block the segment
                // numbers do not repeat across the page.
                auto src = db.execute(
                    "INSERT INTO note_sources (id, block_id, source_type, source_id, quote, speaker, timestamp_seconds, "
                    "segment_seq) VALUES (?1, ?2, 'meeting_note', ?3, ?4, 'Speaker 2', ?5, ?6)",
                    {fmt::format("{}-s{}", id, s), id, fmt::format("note-{}-{}", b, s),
                     fmt::format("We agreed to move the launch, point {}.", s), 12.5 * (b + s), b * 3 + s});
                if (!src) return std::unexpected(src.error());
            }
        }
        return {};
    });
    if (!done) throw std::runtime_error(done.error().message());
    return page->id;
}

// Runs `read` (true when its result is complete) once per iteration, each run also timed on its
// own for the 95th percentile.
template <class Read>
void notes_timed_reads(benchmark::State& state, const char* incomplete, Read&& read) {
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // Whatever `read` holds in local variables is destroyed before it returns, so the time
        // covers freeing the result as well as producing it.
        bool complete = read();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // Leaving the loop early is allowed once SkipWithError has been called. The run is then
        // reported as an error and the percentile counter is not set.
        if (!complete) return state.SkipWithError(incomplete);
    }
    std::sort(ms.begin(), ms.end());
    // An integer index into the sorted times: 100 runs give ms[95], the 96th smallest, and a
    // single run gives ms[0]. It needs at least one recorded run, which a loop that ended normally
    // has supplied.
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_GetNotePage(benchmark::State& state) {
    qv::test::TempDir dir("notes-bench");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError(db.error().message().c_str());
    const int blocks = static_cast<int>(state.range(0));
    const int sources = static_cast<int>(state.range(1));
    // Filling happens before the loop starts, so it is not part of the measured time.
    const auto page_id = notes_fill_page(*db, blocks, sources);
    notes_timed_reads(state, "page read incomplete", [&] {
        auto detail = qv::notes::store::get_note_page_data(*db, page_id);
        // The block count is compared before back() is used, so a page that came back without its
        // 500 blocks ends the check there. The last block stands in for the rest in the source
        // check: sources are written block by block, so it is the one a cut-off read would miss
        // first.
        bool complete = detail && static_cast<int>(detail->blocks.size()) == blocks &&
                        static_cast<int>(detail->blocks.back().sources.size()) == sources;
        // Keeps the compiler from dropping the result as unused, and part of the read with it.
        benchmark::DoNotOptimize(detail);
        return complete;
    });
    state.counters["blocks"] = blocks;
}
// Args are positional: 500 arrives as range(0) and 3 as range(1). ArgNames only labels them in the
// report.
BENCHMARK(BM_GetNotePage)->ArgNames({"blocks", "sources"})->Args({500, 3})->Unit(benchmark::kMillisecond);

// Texts as the gate meets them: mostly real note lines of varied length, some templates and
// filler, a few with non-ASCII letters.
std::vector<std::string> notes_gate_texts(int n) {
    const char* shapes[] = {
        "Follow up with legal about pricing for account {}",
        "Decision: ship release {} on Friday after the QA sign-off and the customer call",
        "[Owner] to confirm budget line {}",
        "Revenue TBD for region {}",
        "hahahaha {}",
        "Todo",
        "Kundenfeedback zur Preisgestaltung \u00fcberarbeiten, Punkt {}",
        "Risk {}: the vendor contract renews automatically unless we cancel by the end of the quarter, which "
        "would lock the old rate for another year.",
        "see [{}] and [2] for details",
        "  ",
    };
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(n));
    // The shapes are taken in turn, so text 13 uses the fourth, "Revenue TBD for region 13", and
    // 10,000 texts contain each of the ten shapes 1,000 times. fmt::runtime is needed because the
    // format string is picked at run time; shapes without a placeholder simply ignore the number.
    for (int i = 0; i < n; ++i) texts.push_back(fmt::format(fmt::runtime(shapes[i % std::size(shapes)]), i));
    return texts;
}

void BM_PlaceholderGate(benchmark::State& state) {
    const auto texts = notes_gate_texts(static_cast<int>(state.range(0)));
    int flagged = 0;
    for (auto _ : state) {
        // Reset in each iteration, so the counter shows the hits of one pass over the texts and
        // not a sum that grows with the number of iterations.
        flagged = 0;
        for (const auto& t : texts) flagged += qv::notes::quality::is_placeholder_or_low_value(t) ? 1 : 0;
        benchmark::DoNotOptimize(flagged);
    }
    // The texts include obvious filler, so a pass without a single hit means the gate did not do
    // its work and its time says nothing.
    if (flagged == 0) return state.SkipWithError("flagged nothing");
    state.counters["flagged"] = flagged;
}
BENCHMARK(BM_PlaceholderGate)->ArgNames({"texts"})->Arg(10000)->Unit(benchmark::kMillisecond);

// `pages` pages (one in 50 pinned) and `proposals` ready pending proposals filed the way
// meeting ingestion files them, plus a feed of 200 activity rows.
void notes_fill_home(qv::db::Database& db, int pages, int proposals) {
    // Pages need a notebook to belong to; the id returned here goes into each planted page row.
    auto notebook = qv::notes::store::ensure_default_notebook(db);
    if (!notebook) throw std::runtime_error(notebook.error().message());
    auto done = db.transaction([&]() -> qv::Status {
        for (int p = 0; p < pages; ++p) {
            // Page p was last updated p minutes ago, which gives the pages distinct times with
            // page-00000 as the newest. p % 50 pins pages 0, 50, 100 and so on, which makes 40 of
            // 2,000.
            auto r = db.execute(
                "INSERT INTO note_pages (id, notebook_id, title, tags, pinned, updated_at) "
                "VALUES (?1, ?2, ?3, '[\"user-created\",\"planning\"]', ?4, datetime('now', ?5))",
                {fmt::format("page-{:05}", p), *notebook, fmt::format("Planning notes {}", p), p % 50 == 0 ? 1 : 0,
                 fmt::format("-{} minutes", p)});
            if (!r) return std::unexpected(r.error());
        }
        for (int a = 0; a < 200; ++a) {
            // The rows all point at page-00001, so `pages` has to be at least 2 for that page to
            // exist.
            auto r = db.execute("INSERT INTO note_activity (id, event_type, title, detail, page_id) "
                                "VALUES (?1, 'page_renamed', 'Page renamed', 'Planning notes', 'page-00001')",
                                {fmt::format("activity-{}", a)});
            if (!r) return std::unexpected(r.error());
        }
        return {};
    });
    if (!done) throw std::runtime_error(done.error().message());
    const qv::notes::store::Classification decision{
        .kind = "decision", .topics = {"launch", "pricing"}, .rationale = "The date moved", .confidence = 0.8};
    for (int i = 0; i < proposals; ++i) {
        // Source id, segment and timestamp follow i, as do the title and the content below, so no
        // two proposals are alike. Proposal 2 cites note-2 at 123 seconds, from 61.5 * 2.
        const std::vector<qv::notes::SourceRef> refs{{.source_type = "meeting_note",
                                                      .source_id = fmt::format("note-{}", i),
                                                      .quote = "legal needs one more pass before we announce",
                                                      .speaker = "Speaker 2",
                                                      .timestamp_seconds = 61.5 * i,
                                                      .segment_seq = i,
                                                      .session_id = "session-1",
                                                      .meeting_title = "Launch review"}};
        // Proposals go through the store's own function and not through a plain INSERT, after the
        // transaction above has ended. They all target page-00000, which that transaction planted.
        auto filed = qv::notes::store::insert_proposal(
            db, "page-00000", fmt::format("Launch moved, point {}", i), "Launch timing drives the marketing plan",
            decision,
            fmt::format("Point {}: the launch moves from June 3 to June 17 because the legal review of the pricing "
                        "page is still open and needs one more pass before the announcement.",
                        i),
            refs);
        // Two failures are caught: the call returned an error, or it succeeded but reports that
        // nothing was filed. The second would otherwise show up only later, as a pending list that
        // is too short.
        if (!filed || !*filed) throw std::runtime_error("proposal not filed");
    }
}

void BM_NotesHome(benchmark::State& state) {
    qv::test::TempDir dir("notes-bench");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError(db.error().message().c_str());
    const int pages = static_cast<int>(state.range(0));
    const int proposals = static_cast<int>(state.range(1));
    notes_fill_home(*db, pages, proposals);
    // The inbox page joins the planted ones; every proposal is rated ready and listed.
    notes_timed_reads(state, "home incomplete", [&] {
        auto home = qv::notes::store::get_notes_home_data(*db);
        // With 2,000 planted pages the list has to hold 2,001. Of the 200 activity rows exactly 30
        // are expected back, so both a feed returned whole and one cut shorter fail the run.
        bool complete = home && static_cast<int>(home->pages.size()) == pages + 1 &&
                        static_cast<int>(home->pending_proposals.size()) == proposals && home->activity.size() == 30;
        benchmark::DoNotOptimize(home);
        return complete;
    });
}
BENCHMARK(BM_NotesHome)->ArgNames({"pages", "proposals"})->Args({2000, 60})->Unit(benchmark::kMillisecond);

// A long meeting note of about `bytes` bytes: headings, paragraphs, bullet, numbered and check
// lists and a table in every section, as a page payload carries them.
std::string notes_long_markdown(std::size_t bytes) {
    std::string md;
    // The size is tested before each section, so the text ends with a whole section and can pass
    // `bytes` by up to one section's length; no table or list is cut in half. `bytes` of 0 gives
    // an empty string.
    for (int s = 0; md.size() < bytes; ++s) {
        md += fmt::format("## Section {}: launch review\n\n", s);
        md += fmt::format("The launch of release {} moves to week {} after the pricing review with legal; the "
                          "support plan follows the same dates and **marketing** waits for the final copy.\n\n",
                          s, s % 52);
        // The three bullet markers -, * and + each occur, as do "1." and "3)" among the numbers
        // and both [x] and [X] among the checks below, so the converter meets each spelling in
        // every section.
        md += "- Ship the pricing page after legal signs off\n* Keep the old rate for existing customers\n"
              "+ Move the webinar to the following Tuesday\n\n";
        md += "1. Draft the announcement\n2. Review it with legal\n3) Publish on the blog\n\n";
        md += "- [ ] Ann sends the contract draft\n- [x] Ben books the room\n- [X] Cleo updates the roadmap\n\n";
        md += "| Owner | Task | Due |\n|---|---|---|\n| Ann | Contract | Friday |\n| Ben | Room | Monday |\n\n";
        md += "### Open questions\nWho approves the final price list? See [the brief](https://example.invalid/b).\n\n";
    }
    return md;
}

void BM_MarkdownToFragmentNodes(benchmark::State& state) {
    const auto md = notes_long_markdown(static_cast<std::size_t>(state.range(0)));
    std::size_t nodes = 0;
    for (auto _ : state) {
        auto out = qv::notes::document::markdown_to_fragment_nodes(md);
        nodes = out.size();
        benchmark::DoNotOptimize(out);
    }
    // `nodes` holds the count of the last iteration. A converter that returned little or nothing
    // would look very fast, and this turns that into an error.
    if (nodes < 100) return state.SkipWithError("converted too little");
    state.counters["nodes"] = static_cast<double>(nodes);
    // Uses the real length of the text, which can be longer than the requested size, so the
    // reported throughput matches what was converted.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(md.size()));
}
BENCHMARK(BM_MarkdownToFragmentNodes)->ArgNames({"bytes"})->Arg(100 * 1024)->Unit(benchmark::kMillisecond);

// The notes commands as the page meets them: the bridge on loopback, the dispatcher with the
// notes bodies over a real listener.db, one keep-alive client.
struct NotesCore {
    // The order of the members matters. `home` takes the path of `dir`, and `dispatcher` is built
    // on `runtime`, so each must come after what it uses. Destruction runs backwards: the client
    // goes before the shell it talks to, the shell before the dispatcher it was given, and the
    // database before the temp directory that holds its file.
    qv::test::TempDir dir{"notes-bench-bridge"};
    qv::test::ScopedHome home{dir.path()};
    // Empty until start() has opened the file. The benchmarks dereference it only after start()
    // returned true.
    std::optional<qv::db::Database> db;
    qv::Runtime runtime{qv::Runtime::Options{.task_threads = 2, .blocking_threads = 4}};
    qv::main::Dispatcher dispatcher{runtime};
    std::unique_ptr<qv::shell::Shell> shell;
    std::unique_ptr<qv::test::BridgeClient> client;
    std::string token;

    // Builds the chain in the order its parts depend on each other: database, command bodies over
    // it, shell over the dispatcher, window, token, client. It stops with false at the first step
    // that reports failure, and call() may be used only after it returned true, since `client` is
    // null before that.
    bool start() {
        auto opened = qv::db::Database::open(dir.path());
        if (!opened) return false;
        db.emplace(std::move(*opened));
        // Installed before the shell starts, so the commands have their bodies by the time the
        // bridge can deliver a call.
        dispatcher.install(qv::commands::CommandServices().add(*db).keep(
            qv::commands::NotesFiles{.db = *db, .app_data_dir = dir.path()}));
        // The empty print_line drops the lines the shell would print, which keeps them out of the
        // benchmark report.
        auto started =
            qv::shell::Shell::start({.headless = true, .ipc = &dispatcher, .print_line = [](const std::string&) {}});
        if (!started) return false;
        shell = std::move(*started);
        // The window has to be open before its address is asked for: the token that goes with each
        // call is taken from the address of "main".
        if (!shell->open_window(qv::shell::app_config().main_window)) return false;
        token = qv::test::token_of(*shell->bridge().window_address("main"));
        client = std::make_unique<qv::test::BridgeClient>(shell->bridge().port());
        return true;
    }
    // The arguments are turned into text inside the call, so a timed call includes that step. For
    // the large document this means escaping about 1 MB of JSON once more per iteration.
    qv::test::HttpReply call(const std::string& command, const nlohmann::json& args) {
        return client->call(command, args.dump(), token);
    }
};

// One call per iteration, timed with what `setup` (untimed) prepares for it; p95 as a counter.
template <class Setup, class Call>
void notes_timed_calls(benchmark::State& state, Setup&& setup, Call&& call) {
    std::vector<double> ms;
    for (auto _ : state) {
        // Pausing keeps `setup` out of the benchmark's own time. The percentile does not depend on
        // it, because its clock starts only after `setup` has returned.
        state.PauseTiming();
        auto prepared = setup();
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        // `r` lives until the end of the loop body, so freeing the reply is not in the recorded
        // time, unlike the results in notes_timed_reads.
        auto r = call(prepared);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // The body of the failed reply becomes the error text, so the report shows what the
        // command answered.
        if (r.status != 200) return state.SkipWithError(r.body.c_str());
    }
    std::sort(ms.begin(), ms.end());
    // The same index rule as in notes_timed_reads: 40 calls give ms[38], the 39th smallest.
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// get_note_page of a 500-block page through the bridge: the read, the document upgrade and the
// work upgrade it runs first. BM_NotePageUpgrades times the two upgrades alone on the same file.
void BM_GetNotePageCommand(benchmark::State& state) {
    NotesCore core;
    if (!core.start()) return state.SkipWithError("core did not start");
    const auto page = notes_fill_page(*core.db, 500, 3);
    const nlohmann::json args{{"pageId", page}};
    // One untimed call checks that the command works and takes the work that only a first read of
    // a freshly filled page has to do. The timed calls then measure the repeated read.
    if (core.call("get_note_page", args).status != 200) return state.SkipWithError("first read failed");
    // Nothing has to be prepared per call, so `setup` returns a dummy 0 that the call ignores.
    notes_timed_calls(state, [] { return 0; }, [&](int) { return core.call("get_note_page", args); });
}
BENCHMARK(BM_GetNotePageCommand)->Unit(benchmark::kMillisecond);

void BM_NotePageUpgrades(benchmark::State& state) {
    qv::test::TempDir dir("notes-bench");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError(db.error().message().c_str());
    const auto page = notes_fill_page(*db, 500, 3);
    // There is no untimed first call here: the first iteration meets the page as it was filled,
    // the later ones as the earlier calls left it. The second upgrade runs only if the first
    // succeeded.
    notes_timed_reads(state, "upgrade failed", [&] {
        return qv::notes::document::ensure_note_page_document(*db, page) &&
               qv::notes::qel_work::ensure_qel_work_schema(*db);
    });
}
BENCHMARK(BM_NotePageUpgrades)->Unit(benchmark::kMillisecond);

// A page document of at least `bytes` bytes of JSON, built from a long meeting note.
std::string notes_large_document(std::size_t bytes) {
    std::string doc;
    // The JSON is larger than the markdown it comes from by a factor not known beforehand, so the
    // size is found by trying. For 1,048,576 bytes the first round asks for 104,857 bytes of
    // markdown, the next for 115,342, a tenth more each time, and the whole document is rebuilt
    // until it is long enough.
    for (std::size_t md = bytes / 10; doc.size() < bytes; md += md / 10) {
        nlohmann::ordered_json children = nlohmann::ordered_json::array();
        for (auto& node : qv::notes::document::markdown_to_fragment_nodes(notes_long_markdown(md)))
            children.push_back(std::move(node));
        // ordered_json writes keys in the order they were added, so "children" stands before
        // "type" in the text.
        doc = nlohmann::ordered_json{{"root", {{"children", std::move(children)}, {"type", "root"}}}}.dump();
    }
    return doc;
}

// save_note_document of a 1 MB document through the bridge, with the rebuild of its snapshot
// and checklist blocks.
void BM_SaveLargeDocumentCommand(benchmark::State& state) {
    NotesCore core;
    if (!core.start()) return state.SkipWithError("core did not start");
    // The page starts without blocks, so what the count below finds was derived by the saves.
    const auto page = notes_fill_page(*core.db, 0, 0);
    const nlohmann::json args{{"pageId", page}, {"documentJson", notes_large_document(1 << 20)}};
    // Each iteration saves the same document to the same page, so from the second one on the save
    // meets the blocks of the save before it.
    notes_timed_calls(state, [] { return 0; }, [&](int) { return core.call("save_note_document", args); });
    auto derived = core.db->query_one("SELECT COUNT(*) FROM note_blocks WHERE created_by LIKE 'document_%'", {},
                                      [](const qv::db::Statement& row) { return row.get<std::int64_t>(0); });
    // `derived` is a result around an optional: the first test catches a failed query, value_or(0)
    // a missing row. Past this line the value is known to exist, which the double dereference
    // below relies on.
    if (!derived || derived->value_or(0) < 100) return state.SkipWithError("derived too few blocks");
    // get_ref reads the string in place instead of copying 1 MB. The counter gives the length of
    // the document itself; the request is longer, because quotes inside it are escaped.
    state.counters["doc_bytes"] = static_cast<double>(args["documentJson"].get_ref<const std::string&>().size());
    state.counters["derived_blocks"] = static_cast<double>(**derived);
}
BENCHMARK(BM_SaveLargeDocumentCommand)->Unit(benchmark::kMillisecond);

// The same save on the store alone, without the bridge and the payload's parse.
void BM_SaveLargeDocument(benchmark::State& state) {
    qv::test::TempDir dir("notes-bench");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError(db.error().message().c_str());
    const auto page = notes_fill_page(*db, 0, 0);
    const auto doc = notes_large_document(1 << 20);
    notes_timed_reads(state, "save failed", [&] {
        auto saved = qv::notes::document::save_note_document_data(*db, page, doc, std::nullopt);
        // A call can succeed without having stored the document, so the status in the reply is
        // checked too.
        return saved && (*saved)["status"] == "saved";
    });
}
BENCHMARK(BM_SaveLargeDocument)->Unit(benchmark::kMillisecond);

// delete_note_page of a page of 500 blocks with 3 sources each and an index record per block,
// through the bridge; a fresh page per iteration (untimed).
void BM_DeletePageCommand(benchmark::State& state) {
    NotesCore core;
    if (!core.start()) return state.SkipWithError("core did not start");
    // Each round fills a page with the same block ids as the round before. That works because the
    // timed call in between has deleted them; the two steps depend on each other.
    auto setup = [&] {
        auto page = notes_fill_page(*core.db, 500, 3);
        (void)core.db->execute(
            "INSERT INTO note_embeddings (id, source_type, source_id, text_for_embedding) "
            "SELECT 'note_block:' || id, 'note_block', id, content FROM note_blocks WHERE page_id = ?1",
            {page});
        return page;
    };
    // The page id made by `setup` is handed to the call, so each timed delete has a full page of
    // its own to remove.
    notes_timed_calls(state, setup,
                      [&](const std::string& page) { return core.call("delete_note_page", {{"pageId", page}}); });
    // Counts sources across the whole database, not for one page: all pages filled here have been
    // deleted, so the total must be 0. value_or(1) makes a missing row count as a failure, where
    // the save benchmark uses value_or(0) for the same purpose.
    auto left = core.db->query_one("SELECT COUNT(*) FROM note_sources", {},
                                   [](const qv::db::Statement& row) { return row.get<std::int64_t>(0); });
    if (!left || left->value_or(1) != 0) return state.SkipWithError("rows left behind");
}
BENCHMARK(BM_DeletePageCommand)->Unit(benchmark::kMillisecond);

// The controller's state on a large page: 1,000 blocks (every tenth a heading, some repeated),
// 500 facts of which 300 pre-load a block, 200 notes in decision groups, a 20-step plan, 50
// buffered ops and a failed verify.
struct ControllerState {
    std::vector<qv::notes::qel_controller::Block> blocks;
    qv::notes::qel_controller::Scratchpad pad;
};

ControllerState controller_big_state() {
    namespace qc = qv::notes::qel_controller;
    ControllerState s;
    // Blocks whose number is a multiple of 40 say "Block 0", and the week depends on b % 52, so 40
    // and 560 carry exactly the same text, both with week 40. Being multiples of 10, these
    // repeated blocks are headings as well.
    for (int b = 1; b <= 1000; ++b)
        s.blocks.push_back({fmt::format("b{}", b), b % 10 == 0 ? "heading_h2" : "paragraph",
                            fmt::format("Block {} of the plan: the launch moves to week {} after the pricing review "
                                        "with legal, and the team keeps the notes in sync across every region.",
                                        b % 40 == 0 ? 0 : b, b % 52)});
    // Facts 1 to 300 point at every third block, from b3 to b900; the other 200 share the source
    // "web:pricing". Their fourth field cycles from 0.00 to 0.99 with f % 100.
    for (int f = 1; f <= 500; ++f)
        s.pad.facts.push_back({fmt::format("f{}", f), f <= 300 ? fmt::format("block:b{}", f * 3) : "web:pricing",
                               std::string(400, 'x'), (f % 100) / 100.0, "matters for the request"});
    // Four notes form a group: a decision, one gather-block and two thinks, which makes 50 groups.
    // Only the decision has a readable short text; the others are 300 characters of filler for
    // size.
    for (int n = 0; n < 200; ++n)
        s.pad.notes.push_back({"2026-01-02T03:04:05.123+00:00", n % 4 == 0 ? "decision" : n % 4 == 1 ? "gather-block" : "think",
                               n % 4 == 0 ? "GatherBlock: read the pricing section" : std::string(300, 'n')});
    // Steps 1 to 9 are done and 10 to 20 pending, so the state has both kinds of step.
    for (int p = 1; p <= 20; ++p)
        s.pad.plan.push_back({fmt::format("s{}", p), "rewrite the pricing paragraph with the new week", "pricing review",
                              {"f1", "f2"}, p < 10 ? qc::PlanStepStatus::Done : qc::PlanStepStatus::Pending});
    for (int o = 0; o < 50; ++o)
        s.pad.draft_ops.push_back(qc::ReplaceSubstringOp{fmt::format("Block {}", o), "week", "sprint"});
    // The verify was tried in iteration 12 and iter_count below is 13, so the state stands one
    // iteration after the failed attempt.
    s.pad.verify = qc::VerifyState{.summary = "two steps are thin", .concerns = {"thin"}, .last_attempt_iter = 12};
    // Made from the same request text that BM_ControllerPrompt passes along, so contract and
    // request agree.
    s.pad.target_contract = qv::meeting::grounding::TargetContract::seeded_from_prompt("update the pricing plan");
    s.pad.iter_count = 13;
    return s;
}

void BM_ControllerPrompt(benchmark::State& state) {
    const auto s = controller_big_state();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The state is const and the prompt is built from nothing else, so each iteration does the
        // same work and the last size can stand for them all.
        auto prompt = qv::notes::qel_controller::controller_user_prompt("update the pricing plan", s.blocks, s.pad);
        bytes = prompt.size();
        benchmark::DoNotOptimize(prompt);
    }
    state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ControllerPrompt)->Unit(benchmark::kMillisecond);

// One whole-row write of the same state to a real file.
void BM_ScratchpadWrite(benchmark::State& state) {
    qv::test::TempDir dir("notes-bench");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError(db.error().message().c_str());
    // The schema has to exist before the first write, as the loop itself only writes.
    if (!qv::notes::qel_work::ensure_qel_work_schema(*db)) return state.SkipWithError("schema");
    auto s = controller_big_state();
    for (auto _ : state) {
        // Changing the counter makes each row differ from the one written before, so no iteration
        // writes an identical state.
        ++s.pad.iter_count;
        qv::notes::qel_controller::persist_scratchpad_logged(*db, "work-1", s.pad);
    }
}
BENCHMARK(BM_ScratchpadWrite)->Unit(benchmark::kMillisecond);

// The decisions lens of a 200-block page with no stored items: every block a fallback candidate,
// benchmarked once (the gate's result is the item's).
void BM_LensFallback(benchmark::State& state) {
    qv::test::TempDir dir("notes-bench");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError(db.error().message().c_str());
    const auto page = notes_fill_page(*db, static_cast<int>(state.range(0)), 3);
    // An empty object sets no filter, so none of the blocks is left out on that account.
    const auto filters = nlohmann::json::object();
    notes_timed_reads(state, "not every block became an item", [&] {
        auto items = qv::notes::lenses::get_note_lenses_data(*db, page, "decisions", filters);
        // notes_fill_page gives its blocks the kind "decision", which is why the decisions lens
        // can return as many items as there are blocks. One item fewer or more fails the run.
        return items && static_cast<std::int64_t>(items->size()) == state.range(0);
    });
}
BENCHMARK(BM_LensFallback)->ArgNames({"blocks"})->Arg(200)->Unit(benchmark::kMillisecond);

// The stale-run scan over `runs` runs of which `stale` are open and old; each iteration first
// (untimed) reopens them and empties the feeds, so every scan fails the same runs and their works.
void BM_StaleRunRecovery(benchmark::State& state) {
    qv::test::TempDir dir("notes-bench");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError(db.error().message().c_str());
    if (!qv::notes::qel_work::ensure_qel_work_schema(*db)) return state.SkipWithError("schema");
    // The page is needed only as the owner of the works below, so one block without sources is
    // enough.
    const auto page = notes_fill_page(*db, 1, 0);
    const auto runs = state.range(0);
    const auto stale = state.range(1);
    auto filled = db->transaction([&]() -> qv::Status {
        for (int w = 0; w < 100; ++w) {
            auto made = db->execute("INSERT INTO note_ai_blocks (id, page_id, prompt, title) VALUES (?1, ?2, 'x', 'x')",
                                    {fmt::format("work-{}", w), page});
            if (!made) return std::unexpected(made.error());
        }
        for (std::int64_t r = 0; r < runs; ++r) {
            // Run r belongs to work r % 100, so 10,000 runs spread as 100 per work. With `stale`
            // at 10, runs 0 to 9 are the old ones and fall on works 0 to 9, one each.
            auto made = db->execute(
                "INSERT INTO note_ai_block_runs (id, work_id, status, request, started_at) "
                "VALUES (?1, ?2, ?3, 'x', datetime('now', ?4))",
                {fmt::format("run-{}", r), fmt::format("work-{}", r % 100), r < stale ? "working" : "ready",
                 r < stale ? "-20 minutes" : "-1 minutes"});
            if (!made) return std::unexpected(made.error());
        }
        return {};
    });
    if (!filled) return state.SkipWithError(filled.error().message().c_str());
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        // The old runs are found by age, since the last scan has changed their status. The limit
        // of 15 minutes lies between the two planted ages, 20 minutes and 1 minute; the young runs
        // stay on their side of it for about 14 minutes after the fill.
        auto reopened = db->execute("UPDATE note_ai_block_runs SET status = 'working' WHERE started_at < "
                                    "datetime('now', '-15 minutes')");
        // Feeds only grow: start each scan from the same ones.
        auto cleared = db->execute("UPDATE note_ai_blocks SET live_feed_json = '[]'");
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        auto n = qv::notes::qel_run_state::recover_stale_note_qel_work(*db);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // The two untimed updates are checked only here, after the clock has stopped, to keep the
        // checks out of the time. The count must match exactly: a scan that fails too many runs is
        // as wrong as one that misses some.
        if (!reopened || !cleared || !n || static_cast<std::int64_t>(*n) != stale)
            return state.SkipWithError("the scan did not fail exactly the stale runs");
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}
BENCHMARK(BM_StaleRunRecovery)->ArgNames({"runs", "stale"})->Args({10000, 10})->Unit(benchmark::kMillisecond);

// The search prompt from a full candidate set (250, each at its longest rendering) held to the
// window of n_ctx tokens: the time to build it and how much of the set it shows.
std::vector<qv::notes::semantic::Candidate> notes_full_candidates() {
    std::vector<qv::notes::semantic::Candidate> out;
    const std::string body(1000, 'w');
    // Each candidate has over 1,000 characters of text and 600 more in its metadata, so 250 of
    // them come to more than 400,000 characters.
    for (int i = 0; i < 250; ++i)
        out.push_back({.id = fmt::format("cand-{:04}", i),
                       .result_type = "block",
                       .title = "Quarterly planning",
                       .kind = "decision",
                       .text = fmt::format("Decision {}: {}", i, body),
                       .page_id = "page-1",
                       .page_title = "Quarterly planning",
                       .metadata = nlohmann::json{{"ai_context", {{"origin", std::string(600, 'm')}}}}});
    return out;
}

void BM_SearchPrompt(benchmark::State& state) {
    using namespace qv::notes::semantic;
    const auto candidates = notes_full_candidates();
    const auto n_ctx = static_cast<std::uint64_t>(state.range(0));
    // The limit in characters follows from the context window and from kRankMaxTokens, so the two
    // registered windows, 8,192 and 32,768, get budgets of their own.
    const auto budget = prompt_budget_chars(n_ctx, kRankMaxTokens);
    std::size_t rendered = 0;
    std::string prompt;
    for (auto _ : state) {
        prompt = rank_prompt("launch date after the legal review", candidates, 10, budget, &rendered);
        benchmark::DoNotOptimize(prompt);
    }
    // Both ends are checked: a prompt that shows no candidate at all, and one that is longer than
    // its budget.
    if (rendered == 0 || prompt.size() > budget) return state.SkipWithError("the prompt left its window");
    std::size_t all = 0;
    // Built once more with no effective limit and outside the timing, to report how large the
    // prompt would be if nothing were cut.
    const auto unbounded = rank_prompt("launch date after the legal review", candidates, 10, SIZE_MAX, &all);
    state.counters["prompt_chars"] = static_cast<double>(prompt.size());
    state.counters["budget_chars"] = static_cast<double>(budget);
    state.counters["rendered"] = static_cast<double>(rendered);
    state.counters["unbounded_chars"] = static_cast<double>(unbounded.size());
}
BENCHMARK(BM_SearchPrompt)->ArgName("n_ctx")->Arg(8192)->Arg(32768)->Unit(benchmark::kMillisecond);

// One chat turn on a page of 60 blocks in a notebook of 90 blocks, against a double
// that answers every request at once in prose (the search keeps its order, the chat answers).
void BM_ChatTurn(benchmark::State& state) {
    qv::test::TempDir dir{"bench-notes-chat"};
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError(db.error().message().c_str());
    const auto page = notes_fill_page(*db, 60, 2);
    auto other = qv::notes::store::create_note_page_data(*db, "Hiring", std::nullopt);
    if (!other) return state.SkipWithError(other.error().message().c_str());
    // These 30 blocks sit on a second page and add to the 60 above, so a search over the notebook
    // meets notes from outside the page being asked about.
    for (int i = 0; i < 30; ++i)
        if (!qv::notes::store::add_note_block_data(*db, other->id, "text",
                                                   fmt::format("Support hires agent {} for the spring launch.", i)))
            return state.SkipWithError("a block was not added");
    // Constructed before the loop, so starting the double and the first readiness check are not
    // part of a turn.
    qv::bench::DoubleEngine model("The launch moves to week 12.");
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto reply = qv::notes::semantic::chat_notes_data(*db, model.engine, "When does the launch move?", page);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // The turn must end in an answer; an error or another action would be a different and
        // perhaps shorter path.
        if (!reply || (*reply)["action"] != "answer") return state.SkipWithError("the turn did not answer");
    }
    // qv::bench::p95 rounds the rank up and then subtracts one, so 100 turns give the 95th
    // smallest time, where the index used in the other benchmarks gives the 96th.
    state.counters["p95_ms"] = qv::bench::p95(ms);
    // A mean over all turns: 30 requests in 10 turns would show as 3.
    state.counters["requests_per_turn"] =
        static_cast<double>(model.srv.request_count()) / static_cast<double>(ms.size());
}
// Much of a turn is spent waiting for the double's replies, which the CPU time of this thread does
// not show, so wall time is what the benchmark goes by.
BENCHMARK(BM_ChatTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

// A page of `n` blocks of about 1 KB each; "Section <i> covers" names block i, and the text
// around it repeats the letters of every anchor, as a real page does.
std::vector<qv::notes::qel_controller::Block> draft_page(int n) {
    std::vector<qv::notes::qel_controller::Block> blocks;
    for (int i = 1; i <= n; ++i) {
        auto text = fmt::format("Section {} covers the launch plan for region {}: ", i, i % 7);
        // The filler is added in whole pieces until 1,000 bytes are reached, so a text can be
        // somewhat longer. Each piece contains the current length as its item number, so the
        // pieces within a block differ.
        while (text.size() < 1000)
            text += fmt::format("the team reviews the pricing of item {} and the schedule with legal; ", text.size());
        // i % 25 == 1 makes headings of b1, b26, b51 and so on, 20 in a page of 500.
        blocks.push_back({fmt::format("b{}", i), i % 25 == 1 ? "heading_h2" : "paragraph", std::move(text)});
    }
    return blocks;
}

// The anchor differs from the text of its block in case and ends in an ellipsis, so a
// byte-for-byte search would not find it. The word after the number keeps section 5 apart from
// section 50.
std::string section(int i) { return fmt::format("SECTION {} COVERS…", i); }

// 60 ops of every kind over 500 blocks of 1 KB, anchors spread across the page.
void BM_RenderDraft(benchmark::State& state) {
    namespace qc = qv::notes::qel_controller;
    const auto blocks = draft_page(500);
    std::vector<qc::BlockOp> ops;
    for (int k = 0; k < 60; ++k) {
        // The result lies between 1 and 480, so at + 2 in the merge case still names a block of
        // the 500. 97 and 480 share no factor, so the 60 anchors all differ: k = 1 gives 98, k = 5
        // gives 486 - 480 = 6.
        const int at = 1 + (k * 97) % 480;
        // 60 ops over 8 kinds make eight each of the first four and seven each of the rest.
        switch (k % 8) {
            case 0: ops.push_back(qc::ReplaceSubstringOp{section(at), "pricing", "price"}); break;
            case 1: ops.push_back(qc::ReplaceOp{section(at), fmt::format("Section {} covers the new plan.", at)}); break;
            case 2: ops.push_back(qc::InsertOp{section(at), fmt::format("Inserted after {}.", at)}); break;
            case 3: ops.push_back(qc::RemoveOp{section(at)}); break;
            // The target lies in the first half of the page, at most section 241. For k = 4 the
            // block is 389 and the target 195.
            case 4: ops.push_back(qc::MoveOp{section(at), section(at / 2 + 1)}); break;
            case 5: ops.push_back(qc::MergeOp{{section(at), section(at + 1), section(at + 2)}}); break;
            // "the schedule" occurs in the filler of every block, so the split has a place to cut.
            case 6: ops.push_back(qc::SplitOp{section(at), "the schedule"}); break;
            default: ops.push_back(qc::SetHeadingLevelOp{section(at), 2}); break;
        }
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto markdown = qc::render_draft_markdown(blocks, ops);
        bytes = markdown.size();
        benchmark::DoNotOptimize(markdown);
    }
    // The drafts made in the loop are gone, so one more is rendered, untimed, to look at its text.
    // "Inserted after" occurs in no block of the page and can come only from an insert op.
    auto once = qc::render_draft_markdown(blocks, ops);
    if (once.find("Inserted after") == std::string::npos || once.find("## Section") == std::string::npos)
        return state.SkipWithError("ops were not applied");
    state.counters["draft_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderDraft)->Unit(benchmark::kMillisecond);

// One action on the 500-block page with its scratchpad of 60 facts and a 10-step plan: a notes
// search whose five hits come from a fake, and a replace checked against the page.
void BM_ControllerAction(benchmark::State& state) {
    namespace qc = qv::notes::qel_controller;
    const auto blocks = draft_page(500);
    // The lookup is built once and shared by all iterations, so building it is not in the time of
    // an action. It stands after `blocks`, which it is made from.
    const qc::BlockLookup page(blocks);
    std::vector<qv::notes::SemanticNoteResult> hits;
    for (int h = 0; h < 5; ++h) {
        qv::notes::SemanticNoteResult hit;
        hit.id = fmt::format("blk-{}", h);
        hit.page_id = fmt::format("p-{}", h);
        hit.page_title = "Roadmap";
        hit.text = std::string(900, 'r');
        hit.score = 0.8;
        hit.reason = "names the launch";
        hits.push_back(std::move(hit));
    }
    // The fakes answer at once, so no real search or fetch enters the time. The notes search
    // returns a copy of the five hits per call, and that copy is part of what is measured.
    qc::ControllerTools tools{
        [](std::string_view) -> qv::Result<std::string> { return std::string("result"); },
        [&](std::string_view, std::size_t) -> qv::Result<std::vector<qv::notes::SemanticNoteResult>> { return hits; },
        [](std::string_view, std::size_t) -> qv::Result<std::string> { return std::string("tree"); }};
    const qc::ActionRun run{page, "page-1", tools};
    qc::Scratchpad start;
    for (int f = 1; f <= 60; ++f)
        start.facts.push_back({fmt::format("f{}", f), fmt::format("block:b{}", f), std::string(200, 'x'), 0.4, "seed"});
    // Step p points at section p * 40, so s10 names section 400. The execute decision below uses
    // that same step and section; change one and the other has to follow.
    for (int p = 1; p <= 10; ++p)
        start.plan.push_back({fmt::format("s{}", p), "rewrite the section", section(p * 40), {"f1"}});

    qc::ControllerDecision decision;
    // The benchmark argument picks the action: 0 searches the notes, 1 executes plan step s10 with
    // a replace.
    if (state.range(0) == 0) {
        decision.action = qc::ControllerAction::GatherNote;
        decision.gather_query = "launch pricing";
    } else {
        decision.action = qc::ControllerAction::ExecuteStep;
        decision.plan_step_id = "s10";
        decision.op = qc::ReplaceOp{section(400), "Section 400 covers the revised launch plan with the new dates."};
    }
    std::size_t notes = 0;
    for (auto _ : state) {
        // The action changes the scratchpad, so each iteration works on a new copy of `start`;
        // otherwise notes and ops would pile up from one iteration to the next. The time includes
        // this copy of 60 facts and 10 steps.
        auto pad = start;
        qc::run_action(decision, run, pad);
        notes = pad.notes.size();
        benchmark::DoNotOptimize(pad);
    }
    auto pad = start;
    qc::run_action(decision, run, pad);
    // `start` has no notes, so a count of exactly 1 shows that the action left one note, and the
    // kind of that note shows it was one of the two expected actions.
    if (notes != 1 || (pad.notes.back().kind != "gather-note" && pad.notes.back().kind != "execute"))
        return state.SkipWithError("the action did not do its work");
}
BENCHMARK(BM_ControllerAction)->ArgName("execute")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The controller's loop on a 500-block page against the double answering every call at once
// with a think decision: 5 chunk reads and 20 decisions fill the run's cap of 25 iterations.
// Each iteration also makes the same number of decision calls alone, untimed, right before:
// the difference, taken side by side, is the loop's own cost beyond its replies.
std::string controller_bench_reply() {
    // The decision travels as a tool call, whose arguments are JSON text inside the JSON reply,
    // hence the separate dump() of this object below.
    const nlohmann::json arguments{{"action", "think"}, {"reasoning", "keep going"}, {"think_text", "Check pricing."}};
    const nlohmann::json call{{"id", "c1"},
                              {"type", "function"},
                              {"function", {{"name", "page_editor_decide"}, {"arguments", arguments.dump()}}}};
    const nlohmann::json message{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}};
    return nlohmann::json{{"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}}}}.dump();
}

// Gives the chosen clock in milliseconds: 2 s and 500,000,000 ns become 2500.0. Only differences
// between two readings of the same clock mean anything. CLOCK_THREAD_CPUTIME_ID counts the calling
// thread alone, so work done on other threads is not in it.
double controller_bench_ms(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_ControllerLoop(benchmark::State& state) {
    namespace qc = qv::notes::qel_controller;
    constexpr int kIterations = 25;
    qv::test::TempDir dir("notes-bench-loop");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError(db.error().message().c_str());
    qv::bench::DoubleEngine model("");
    // Replaces the plain chat reply the constructor set with one that carries a decision, before
    // any decision call is made.
    model.srv.set_fallback({.body = controller_bench_reply()});

    nlohmann::json children = nlohmann::json::array();
    std::vector<qc::Block> blocks;
    for (int b = 1; b <= 500; ++b) {
        auto text = fmt::format("Block {}: ", b);
        while (text.size() < 106) text += "the launch moves after the pricing review with legal, ";
        text.resize(106);   // 53,000 bytes: 17 spans of 3,192 characters at the double's n_ctx of 8,192
        // Document and block list are built side by side from the same text: the controller run
        // gets the document, while the cap check and the calls made alone use the list.
        children.push_back({{"type", "paragraph"}, {"children", {{{"type", "text"}, {"text", text}}}}});
        blocks.push_back({fmt::format("b{}", b), "paragraph", text});
    }
    const auto document = nlohmann::json{{"root", {{"type", "root"}, {"children", children}}}}.dump();
    const std::string request = "Update the launch dates after the pricing review";
    const auto budgets = qc::controller_budgets(model.engine.context_window());
    // The benchmark depends on the cap being exactly 25, since that is also the number of calls
    // subtracted and the divisor at the end. If budgets or page size change, it stops here and
    // reports the cap it found.
    if (qc::iteration_cap(qc::page_text_bytes(blocks), budgets.chunk_span) != kIterations)
        return state.SkipWithError(
            fmt::format("the page gives a cap of {} at n_ctx {}",
                        qc::iteration_cap(qc::page_text_bytes(blocks), budgets.chunk_span), budgets.n_ctx)
                .c_str());
    // Built once, with an empty scratchpad, so the calls made alone do not include building a user
    // prompt. The cost of building prompts in the run therefore stays in the difference.
    const auto alone_prompt = qc::controller_user_prompt(request, blocks, qc::Scratchpad{});

    double beyond_wall = 0.0, beyond_cpu = 0.0;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double alone_wall = controller_bench_ms(CLOCK_MONOTONIC), alone_cpu = controller_bench_ms(CLOCK_THREAD_CPUTIME_ID);
        // Uses the same engine, function name, schema and token limit as a decision needs, so what
        // is subtracted is the round trip with reading the reply.
        for (int i = 0; i < kIterations; ++i)
            if (!model.engine.structured_chat<qc::ControllerDecision>(qc::controller_system_prompt(), alone_prompt,
                                                                        "page_editor_decide", "d",
                                                                        qc::controller_decision_schema(),
                                                                        budgets.decision_tokens, 0.1f))
                return state.SkipWithError("the double's reply was not read");
        const double calls_wall = controller_bench_ms(CLOCK_MONOTONIC) - alone_wall;
        const double calls_cpu = controller_bench_ms(CLOCK_THREAD_CPUTIME_ID) - alone_cpu;
        // A new id per run, "bench-0", "bench-1" and so on, so no run picks up the stored state of
        // an earlier one.
        const auto work_id = fmt::format("bench-{}", run++);
        state.ResumeTiming();
        const double wall = controller_bench_ms(CLOCK_MONOTONIC), cpu = controller_bench_ms(CLOCK_THREAD_CPUTIME_ID);
        auto built = qc::run_note_qel_controller(model.engine, *db, "page-1", work_id, document, request);
        // Adds what the run took beyond the calls alone: a run of 400 ms after 300 ms of calls
        // adds 100 ms. The CPU line below does the same for this thread.
        beyond_wall += controller_bench_ms(CLOCK_MONOTONIC) - wall - calls_wall;
        beyond_cpu += controller_bench_ms(CLOCK_THREAD_CPUTIME_ID) - cpu - calls_cpu;
        // An error is the expected end here. Think decisions produce no draft ops, so a run that
        // uses up its iterations has nothing to build and closes with this message; success or
        // another error means it took a different path.
        if (built || built.error().message() != "controller bail: no draft ops accumulated")
            return state.SkipWithError("the run did not end at its cap");
    }
    // Five runs of 25 iterations make 125, so a total of 500 ms beyond the replies is reported as
    // 4 ms per iteration.
    const auto per = static_cast<double>(state.iterations()) * kIterations;
    state.counters["beyond_replies_ms_per_iter"] = beyond_wall / per;
    state.counters["beyond_replies_cpu_ms_per_iter"] = beyond_cpu / per;
}
// The number of runs is fixed at five instead of being chosen from the measured time.
BENCHMARK(BM_ControllerLoop)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
