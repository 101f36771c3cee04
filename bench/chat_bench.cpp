// The assistant chat's own work. chat_general's overview before the agent runs, on 50 sessions,
// 20 meeting streams and 20 pending preps (target under 10 ms); chat_general_stream's prompt on
// 10 sessions of 200 rows each, 30 knowledge items and 10,000 facts (target under 30 ms); and the
// first "chat:token" at the page: chat_general_stream called through the bridge against the
// model-server double, which streams its reply at once, timed from the call to the first piece
// on the page's event stream (target under 50 ms, p95 reported).
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/assistant_chat.h"
#include "commands/chat_commands.h"
#include "core/events.h"
#include "core/log.h"
#include "core/runtime.h"
#include "db/database.h"
#include "db/knowledge.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/streams.h"
#include "llm/engine_start.h"
#include "main/dispatcher.h"
#include "model_double.h"
#include "session/app_state.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/bridge_client.h"
#include "support/fake_llm_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Times the chat at two depths: the text built before a model request, and the whole way from a
// command to an event on the page. The two text benchmarks each fill a ChatStore of their own,
// check that the expected section is present, and only then start timing. The page benchmark wires
// dispatcher, application state, shell and model double together in one process; a command goes in
// through the bridge client, and the reply's pieces come back through ChatBridgeSink to an event
// reader. That wiring depends on its order, since the sink is handed out before the bridge it
// forwards to exists.
qv::db::Database chat_open(const std::filesystem::path& dir) {
    auto db = qv::db::Database::open(dir);
    if (!db) throw std::runtime_error(db.error().describe());
    return std::move(*db);
}

// For set-up steps outside a transaction. Nothing here catches the exception, so a failed step
// ends the program instead of timing a half-filled store; inside the transaction callbacks errors
// are returned instead.
void chat_check(const qv::Status& s) {
    if (!s) throw std::runtime_error(s.error().describe());
}

// Made anew on each call of a benchmark function, and Google Benchmark may call one several times
// while it settles the iteration count. The filling is repeated then, but it stays outside the
// timed loop.
struct ChatStore {
    qv::test::TempDir dir{"chat-bench"};
    // Its initialiser reads dir, so dir has to be declared first.
    qv::db::Database db = chat_open(dir.path());
    ChatStore() { qv::set_log_to_stderr(false); }

    // Adds n sessions with the given number of segments each; zero rows leaves the sessions empty.
    // Ids start at s000 on every call, so a second call on the same store would use the same ids
    // again. One transaction spares a commit per row.
    void sessions(int n, int rows) {
        chat_check(db.transaction([&]() -> qv::Status {
            for (int s = 0; s < n; ++s) {
                auto id = fmt::format("s{:03}", s);
                if (auto r = qv::db::create_session(db, id, fmt::format("Meeting {}", s)); !r) return r;
                for (int k = 0; k < rows; ++k) {
                    // Segments lie end to end, one second each: k = 5 runs from 5.0 to 6.0, and
                    // 200 rows fill 200 seconds.
                    auto row = qv::db::insert_segment(db, {.session_id = id,
                                                           .sequence_number = k,
                                                           .speaker = "Dana",
                                                           .speaker_index = 1,
                                                           .text = fmt::format("We talked about the budget item {}", k),
                                                           .start_time = double(k),
                                                           .end_time = k + 1.0,
                                                           .audio_source = "system"});
                    if (!row) return std::unexpected(row.error());
                }
            }
            return {};
        }));
    }
};

void BM_GeneralChatOverview(benchmark::State& state) {
    ChatStore store;
    store.sessions(50, 0);
    for (int k = 0; k < 20; ++k) {
        if (!qv::db::create_stream(store.db, fmt::format("Stream {}", k), std::nullopt, std::nullopt))
            return state.SkipWithError("stream");
        chat_check(qv::db::create_meeting_prep(store.db, fmt::format("p{}", k), fmt::format("Prep {}", k),
                                               std::nullopt, std::nullopt, std::nullopt));
    }
    // Checked once before timing: without this heading the loop would measure a text that lacks
    // the preps just stored.
    if (qv::agent::general_chat_text(store.db, "Hi").find("Upcoming preps:") == std::string::npos)
        return state.SkipWithError("no overview");
    for (auto _ : state) benchmark::DoNotOptimize(qv::agent::general_chat_text(store.db, "How are things?"));
}
BENCHMARK(BM_GeneralChatOverview)->Unit(benchmark::kMillisecond);

void BM_StreamChatPrompt(benchmark::State& state) {
    ChatStore store;
    store.sessions(10, 200);
    for (int k = 0; k < 30; ++k)
        chat_check(qv::db::add_knowledge(store.db, {.id = fmt::format("k{}", k),
                                                    .type = "decision",
                                                    .content = fmt::format("Decision {} on the budget", k),
                                                    .entity = "acme"}));
    chat_check(store.db.transaction([&]() -> qv::Status {
        auto st = store.db.prepare(
            "INSERT INTO facts (id, entity, attribute, value, source, confidence) VALUES (?1, ?2, ?3, ?4, 'meeting', 0.8)");
        if (!st) return std::unexpected(st.error());
        for (int i = 0; i < 10000; ++i) {
            st->reset();
            // Each entity gets ten facts with different attributes: i = 4217 gives entity_0421,
            // attribute_7 and team 46. Every value contains "budget", a word of the question asked
            // below.
            st->bind_all({fmt::format("f{}", i), fmt::format("entity_{:04}", i / 10), fmt::format("attribute_{}", i % 10),
                          fmt::format("the budget plan agreed with team {}", i % 97)});
            if (auto r = st->run(); !r) return std::unexpected(r.error());
        }
        return {};
    }));
    auto first = qv::agent::stream_chat_prompt(store.db, "what did we decide about the budget", "");
    // A prompt without this section would leave the facts out of the measured work, so the run
    // stops here.
    if (!first || first->find("=== Relevant Facts ===") == std::string::npos) return state.SkipWithError("no facts");
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::agent::stream_chat_prompt(store.db, "what did we decide about the budget", ""));
}
BENCHMARK(BM_StreamChatPrompt)->Unit(benchmark::kMillisecond);

class ChatBridgeSink final : public qv::EventSink {
public:
    // Not owned. Null until the shell has started, because the application state and the chat
    // services need the sink's address earlier; events delivered before then are dropped.
    qv::shell::Bridge* bridge = nullptr;
    void deliver(std::string_view event, std::string_view payload) override {
        if (bridge) bridge->emit(event, payload);
    }
};

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t chat_count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

void BM_FirstChatTokenAtThePage(benchmark::State& state) {
    qv::test::TempDir dir{"chat-bridge-bench"};
    qv::test::ScopedHome home{dir.path()};
    qv::set_log_to_stderr(false);
    qv::test::FakeLlmServer model;
    // Declared before the dispatcher and the application state, which refer to it, so it is
    // destroyed after them.
    qv::Runtime runtime{qv::Runtime::Options{.task_threads = 2, .blocking_threads = 4}};
    qv::main::Dispatcher dispatcher{runtime};
    ChatBridgeSink sink;
    auto app = std::make_unique<qv::session::AppState>(qv::session::AppState::Parts{
        .db = chat_open(dir / "data"), .app_data_dir = dir / "data", .llm_models_dir = dir / "llm-models",
        .events = &sink, .runtime = &runtime});
    dispatcher.install(qv::commands::CommandServices().keep(qv::commands::ChatServices{
        .db = app->db, .llm = app->llm_host, .events = &sink, .app_data_dir = dir / "data"}));
    auto started = qv::shell::Shell::start({.headless = true, .ipc = &dispatcher, .print_line = [](const std::string&) {}});
    if (!started) return state.SkipWithError("shell");
    auto shell = std::move(*started);
    if (!shell->open_window(qv::shell::app_config().main_window)) return state.SkipWithError("window");
    // From here on events go to the bridge; this has to come before the first timed call, or its
    // tokens would be dropped.
    sink.bridge = &shell->bridge();
    auto address = *shell->bridge().window_address("main");
    // The 7 is the length of "#token=", so an address ending in "#token=abc" yields "abc". The
    // marker has to be present.
    const std::string token = address.substr(address.find("#token=") + 7);
    model.answer_probes();
    app->llm_host.engine.install(qv::llm::LlmEngineInner::attach(static_cast<std::uint16_t>(model.port())));
    if (!app->llm_host.engine.is_ready()) return state.SkipWithError("engine");
    // The wait below lets no call start before the page's event stream is connected, as an early
    // token could otherwise go unseen.
    qv::test::EventReader reader(shell->bridge().port(), token);
    while (shell->bridge().stream_count("main") == 0) std::this_thread::sleep_for(1ms);

    qv::test::BridgeClient client(shell->bridge().port());
    std::vector<double> ms;
    for (auto _ : state) {
        // One scripted reply per iteration, to match the single call made below.
        model.push({.chunks = {qv::test::sse_delta("First"), qv::test::sse_delta(" piece"), "data: [DONE]\n\n"}});
        // The reader's text keeps the events of earlier iterations, so a new token shows as a rise
        // above this count. The quotes in the needle keep longer event names from matching.
        const auto before = chat_count_of(reader.text(), "\"chat:token\"");
        const auto t0 = Clock::now();
        // The call must run on its own thread while this one watches for the token. Without
        // launch::async it could be deferred until get(). The clock is already running, so
        // starting the thread is part of the figure.
        auto call = std::async(std::launch::async,
                               [&] { return client.call("chat_general_stream", R"({"message":"Hi","history":""})", token); });
        while (chat_count_of(reader.text(), "\"chat:token\"") == before) {
            // On this return the future's destructor still waits for the call to finish.
            if (Clock::now() - t0 > 10s) return state.SkipWithError("no chat:token");
            // The polling step adds to the measured time, by about 100 microseconds or a little
            // more at worst.
            std::this_thread::sleep_for(100us);
        }
        // Taken before get(), so the rest of the reply is left out of this sample, while the
        // benchmark's own time covers the whole call.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // get() also makes sure that one call has ended before the next reply is queued.
        if (call.get().status != 200) return state.SkipWithError("the call failed");
    }
    state.counters["p95_ms"] = qv::bench::p95(ms);
}
// A fixed count avoids trial runs, each of which would build the whole application again, and
// gives the percentile 50 samples.
BENCHMARK(BM_FirstChatTokenAtThePage)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
