// The Qel work commands the page calls most, through the bridge with the model-server double
// answering every request after 5 s: create, resume and follow-up must answer before their pass
// (which then runs on the blocking pool), and get_note_qel_work is what the page polls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_services.h"
#include "commands/notes_qel_commands.h"
#include "core/runtime.h"
#include "db/database.h"
#include "llm/engine_start.h"
#include "main/dispatcher.h"
#include "model_double.h"
#include "notes/qel_work.h"
#include "notes/store.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/bridge_client.h"
#include "support/fake_llm_server.h"
#include "support/temp_dir.h"

namespace notes_qel_bench {

using namespace std::chrono_literals;

struct QelCore {
    qv::test::TempDir dir{"notes-qel-bench"};
    qv::test::ScopedHome home{dir.path()};
    std::optional<qv::db::Database> db;
    // The app's pool: commands and passes share it.
    qv::Runtime runtime{qv::Runtime::Options{.task_threads = 2, .blocking_threads = 8}};
    qv::main::Dispatcher dispatcher{runtime};
    qv::llm::LlmHost host;
    std::unique_ptr<qv::shell::Shell> shell;
    std::unique_ptr<qv::test::BridgeClient> client;
    std::string token;
    std::string page;
    // Last, so it goes first: its slow replies are cut short and the passes end.
    qv::test::FakeLlmServer srv;

    bool start() {
        auto opened = qv::db::Database::open(dir.path());
        if (!opened) return false;
        db.emplace(std::move(*opened));
        srv.answer_probes();
        srv.push({.body = R"({"n_ctx":8192})"});
        srv.set_fallback({.body = qv::test::chat_reply("Vendor delay is the main risk."), .delay = 5s});
        host.find_server = [] { return std::optional<std::filesystem::path>{}; };   // never a real server
        host.engine.install(qv::llm::LlmEngineInner::attach(static_cast<std::uint16_t>(srv.port())));
        if (!host.engine.is_ready()) return false;
        dispatcher.install(qv::commands::CommandServices().add(*db).keep(
            qv::commands::NotesJobs{.db = *db, .llm = host, .runtime = &runtime, .app_data_dir = dir.path()}));
        auto started =
            qv::shell::Shell::start({.headless = true, .ipc = &dispatcher, .print_line = [](const std::string&) {}});
        if (!started) return false;
        shell = std::move(*started);
        if (!shell->open_window(qv::shell::app_config().main_window)) return false;
        token = qv::test::token_of(*shell->bridge().window_address("main"));
        client = std::make_unique<qv::test::BridgeClient>(shell->bridge().port());
        auto made = qv::notes::store::create_note_page_data(*db, "Plan", std::nullopt);
        if (!made) return false;
        page = made->id;
        return true;
    }
    qv::test::HttpReply call(const std::string& command, const nlohmann::json& args) {
        return client->call(command, args.dump(), token);
    }
    nlohmann::json create_args(const std::optional<std::string>& work_id = std::nullopt) const {
        nlohmann::json anchor = nlohmann::json::object();
        if (work_id) anchor["workId"] = *work_id;
        return {{"pageId", page},     {"documentJson", "{}"},  {"anchorJson", anchor},
                {"prompt", "Draft"}, {"mode", "living"},      {"sourcePolicy", "local_first"}};
    }
};

void timed(benchmark::State& state, QelCore& core, const std::string& command, const nlohmann::json& args) {
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto r = core.call(command, args);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (r.status != 200) return state.SkipWithError(r.body.c_str());
    }
    state.counters["p95_ms"] = qv::bench::p95(ms);
}

// The create, resume and follow-up answers; the pass each starts is refused or left running.
void BM_QelPassStartingCommand(benchmark::State& state) {
    QelCore core;
    if (!core.start()) return state.SkipWithError("core did not start");
    auto first = core.call("create_note_qel_work", core.create_args());
    if (first.status != 200) return state.SkipWithError(first.body.c_str());
    const std::string id = nlohmann::json::parse(first.body)["id"];
    switch (state.range(0)) {
        case 0: return timed(state, core, "create_note_qel_work", core.create_args(id));
        case 1: return timed(state, core, "resume_note_qel_work", {{"workId", id}});
        default: return timed(state, core, "send_note_qel_followup", {{"workId", id}, {"message", "Also Q3"}});
    }
}
BENCHMARK(BM_QelPassStartingCommand)->ArgName("create_resume_followup")->DenseRange(0, 1)->Iterations(40)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
// Each follow-up's job holds a pool thread for its merge (5 s here) before its pass: a burst of
// more follow-ups than the pool has threads would queue the next commands behind them, which no
// page does, so a few only.
BENCHMARK(BM_QelPassStartingCommand)->ArgName("create_resume_followup")->Arg(2)->Iterations(6)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// get_note_qel_work of a work with a long history: 300 feed entries and a 20 KB proposal.
void BM_GetQelWorkCommand(benchmark::State& state) {
    QelCore core;
    if (!core.start()) return state.SkipWithError("core did not start");
    auto work = qv::notes::qel_work::create_note_qel_work_job_data(*core.db, core.page, nlohmann::json::object(),
                                                                   "Draft", "living", "local_first");
    if (!work) return state.SkipWithError(work.error().message().c_str());
    nlohmann::json feed = nlohmann::json::array();
    for (int i = 0; i < 300; ++i)
        feed.push_back({{"created_at", "2026-01-02T03:04:05.000Z"}, {"details", std::string(200, 'd')},
                        {"id", std::to_string(i)}, {"source_refs", nlohmann::json::array()},
                        {"summary", "Read the page and the linked meeting notes."}, {"title", "Qel activity"}});
    const nlohmann::json payload = {{"markdown", std::string(20000, 'm')}};
    if (!core.db->execute("UPDATE note_ai_blocks SET live_feed_json = ?2, proposal_payload_json = ?3 WHERE id = ?1",
                          {work->id, feed.dump(), payload.dump()}))
        return state.SkipWithError("fill failed");
    timed(state, core, "get_note_qel_work", {{"workId", work->id}});
}
BENCHMARK(BM_GetQelWorkCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace notes_qel_bench
