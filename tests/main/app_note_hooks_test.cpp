// The agent's note tools over the real notes library, as the start-up installs them.
#include "main/app_note_hooks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/tool_catalogue.h"
#include "agent/tool_exec.h"
#include "db/database.h"
#include "llm/shared_engine.h"
#include "notes/store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::main {
namespace {

// Runs real note tools over a page of two blocks through app_note_store_hooks: a read by page id,
// a read of an unknown id, the open page taken from the context, and a search that fails because
// no model is loaded.
TEST(AppNoteHooks, TheNoteToolsReadTheNotebook) {
    test::TempDir dir{"note-hooks"};
    test::LogCapture logs{true};
    auto db = db::Database::open(dir.path());
    ASSERT_TRUE(db) << db.error().describe();
    auto page = notes::store::create_note_page_data(*db, "Launch plan", std::nullopt);
    ASSERT_TRUE(page) << page.error().describe();
    ASSERT_TRUE(notes::store::add_note_block_data(*db, page->id, "decision", "Ship on Friday"));
    ASSERT_TRUE(notes::store::add_note_block_data(*db, page->id, "action", "Dana writes the notes"));

    // The hooks are set outside any one test's objects. They go in before the first tool call and
    // come out again before the first check on the answers, so a failed ASSERT, which returns at
    // once, cannot leave them for a later test.
    agent::set_note_store_hooks(app_note_store_hooks());
    const llm::SharedLlmEngine engine;   // not loaded: the search must say so, the reads need none
    agent::ToolContext ctx;
    auto run = [&](std::string_view tool, const nlohmann::json& args) {
        return agent::execute_tool(*db, engine, ctx, agent::tool_names(agent::AgentMode::Note), tool, args);
    };
    auto read = run("read_note", {{"page_id", page->id}});
    auto missing = run("read_note", {{"page_id", "nope"}});
    // run captures ctx by reference, so the page opened here is seen by the calls that follow. The
    // inspect call passes no arguments and so depends on it.
    ctx.open_page_id = page->id;
    auto inspected = run("inspect_open_note", nlohmann::json::object());
    auto searched = run("search_notes", {{"query", "launch"}});
    agent::set_note_store_hooks({});

    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(*read, "Title: Launch plan\n\n[decision]\nShip on Friday\n\n[action]\nDana writes the notes");
    EXPECT_FALSE(missing);
    ASSERT_TRUE(inspected) << inspected.error().describe();
    EXPECT_NE(inspected->find("Note title: Launch plan\nBlock count: 2\n"), std::string::npos) << *inspected;
    ASSERT_FALSE(searched) << *searched;
    EXPECT_NE(searched.error().message().find("not ready"), std::string::npos) << searched.error().message();
}

}  // namespace
}  // namespace qv::main
