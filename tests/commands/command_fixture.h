// The commands as the page meets them: the real bridge on loopback with a main window, the
// dispatcher with every built command registered over the state and the shell, and an
// application state on a real SQLite file in a fresh folder (HOME and the app data there too).
// The page's "llm:status" events are read back from the bridge's event stream.
//
// The model server listens on a free port, never on the program's own; nothing is installed in
// the engine at the start and every process-wide model flag starts clear.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/command_bodies.h"
#include "core/events.h"
#include "core/runtime.h"
#include "llm/engine_start.h"
#include "support/lane_fixture.h"
#include "main/dispatcher.h"
#include "session/app_state.h"
#include "shell/path_chooser.h"
#include "shell/shell.h"
#include "support/bridge_client.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::test {

class BridgeEventSink final : public EventSink {
public:
    shell::Bridge* bridge = nullptr;
    void deliver(std::string_view event, std::string_view payload) override {
        if (bridge) bridge->emit(event, payload);
    }
};

struct CommandTest : ::testing::Test {
    TempDir dir{"commands"};
    ScopedHome home{dir.path()};
    LogCapture logs{true};
    std::unique_ptr<Runtime> runtime =
        std::make_unique<Runtime>(Runtime::Options{.task_threads = 1, .blocking_threads = 6});
    main::Dispatcher dispatcher{*runtime};
    std::unique_ptr<shell::Shell> shell;
    BridgeEventSink events;
    std::unique_ptr<session::AppState> state;
    std::unique_ptr<EventReader> reader;
    std::filesystem::path models_dir = dir / "llm-models";
    // The shell's browser opener: never a real browser here. A test may replace it before it
    // calls a command that opens an address.
    std::function<Status(const std::string&)> open_external = [](const std::string&) -> Status {
        return fail("no browser in tests");
    };

    void SetUp() override {
        reset_lanes();
        llm::llm_priority::set_clock(nullptr);
        llm::INIT_IN_PROGRESS = false;
        llm::SharedLlmEngine::set_model_name("");

        auto started = shell::Shell::start({.headless = true,
                                            .ipc = &dispatcher,
                                            .print_line = [](const std::string&) {},
                                            .open_external = [this](const std::string& a) { return open_external(a); }});
        ASSERT_TRUE(started) << started.error().describe();
        shell = std::move(*started);
        ASSERT_TRUE(shell->open_window({.label = "main", .title = "main"}));
        events.bridge = &shell->bridge();

        std::filesystem::create_directories(models_dir);
        auto db = db::Database::open(dir / "data");
        ASSERT_TRUE(db) << db.error().describe();
        state = std::make_unique<session::AppState>(session::AppState::Parts{.db = std::move(*db),
                                                                             .app_data_dir = dir / "data",
                                                                             .llm_models_dir = models_dir,
                                                                             .events = &events,
                                                                             .runtime = runtime.get()});
        auto port = free_loopback_port();
        ASSERT_TRUE(port);
        state->llm_host.start_options.port = static_cast<std::uint16_t>(*port);
        state->llm_host.models.fallback_dir = std::nullopt;
        dispatcher.install(main::app_command_services(*state, *shell));

        reader = std::make_unique<EventReader>(shell->bridge().port(), token());
        ASSERT_TRUE(wait_until([&] { return shell->bridge().stream_count("main") == 1; }));
    }
    void TearDown() override {
        reader.reset();
        // A call the client gave up on may still run: its task ends before the state it uses.
        runtime.reset();
        llm::llm_priority::set_clock(nullptr);
        reset_lanes();
        llm::INIT_IN_PROGRESS = false;
    }

    llm::LlmHost& host() { return state->llm_host; }
    std::uint16_t model_port() const { return state->llm_host.start_options.port; }
    std::string token() { return token_of(*shell->bridge().window_address("main")); }
    // The person's choice of these files in the main window, as its chooser or a drop gives it:
    // what a command that reads a path the page names wants first.
    void chosen(const std::vector<std::string>& paths) {
        for (const auto& path : paths) shell::remember_chosen_path("main", path);
    }
    HttpReply call(const std::string& command, const std::string& args = "{}") {
        BridgeClient client(shell->bridge().port());
        return client.call(command, args, token());
    }
    nlohmann::json call_json(const std::string& command, const std::string& args = "{}") {
        auto r = call(command, args);
        EXPECT_EQ(r.status, 200) << command << ": " << r.body;
        return nlohmann::json::parse(r.body, nullptr, false);
    }

    // The payloads of the "llm:status" events received so far, in order.
    std::vector<nlohmann::json> statuses() const {
        std::vector<nlohmann::json> out;
        const std::string text = reader->text();
        for (std::size_t at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at + 1)) {
            auto end = text.find('\n', at);
            auto message = nlohmann::json::parse(text.substr(at + 6, end - at - 6), nullptr, false);
            if (message.is_object() && message.value("event", "") == "llm:status") out.push_back(message["payload"]);
        }
        return out;
    }
    // Waits until `n` status events arrived (the stream lags the replies a little).
    std::vector<nlohmann::json> statuses(std::size_t n) const {
        wait_until([&] { return statuses().size() >= n; });
        return statuses();
    }

    // The payloads of the page events named `event` that arrived before a marker sent now, so
    // an event that was not sent is known to be missing.
    std::vector<nlohmann::json> page_events(std::string_view event) {
        const std::string marker = std::to_string(++markers_);
        shell->bridge().emit("test:marker", marker);
        std::vector<nlohmann::json> out;
        wait_until([&] {
            out.clear();
            bool seen = false;
            const std::string text = reader->text();
            for (std::size_t at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at + 1)) {
                auto end = text.find('\n', at);
                auto message = nlohmann::json::parse(text.substr(at + 6, end - at - 6), nullptr, false);
                if (!message.is_object()) continue;
                if (message.value("event", "") == "test:marker" && message["payload"].dump() == marker) seen = true;
                if (message.value("event", "") == event) out.push_back(message["payload"]);
            }
            return seen;
        });
        return out;
    }

    void install_model(const std::string& name, const std::filesystem::path& model = tiny_gguf_model_hd32()) {
        ASSERT_TRUE(generated_file_ready(model));
        std::filesystem::create_symlink(model, models_dir / (name + ".gguf"));
    }

private:
    int markers_ = 0;
};

inline nlohmann::json status_event(const char* status, const std::string& detail) {
    return {{"status", status}, {"detail", detail}};
}
inline nlohmann::json ready_event(const std::string& model) {
    return {{"status", "ready"}, {"detail", "AI ready"}, {"model_name", model}};
}

}  // namespace qv::test
