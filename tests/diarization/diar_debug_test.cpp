/*
 * Checks the structured debug log from its pure parts up to the open file. Record formatting and
 * path resolution are called directly, while the sink tests open a log for a scope, emit events
 * and read the file back. emit takes no log handle, so it writes to state shared by the whole
 * process, and that is what the threads compete for. The fixture moves the home folder into a
 * temporary one, so the app folder used here is not the user's.
 */
#include "diarization/diar_debug.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/fs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::diarization {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(DiarDebugRecord, Format) {
    struct Case {
        const char* name;
        json payload;
        std::string want;
    };
    // A payload that is not an object is placed under "value". An object keeps its fields, but the
    // arguments win over fields of the same name: "mine" and -1 become "e" and 5.
    const std::vector<Case> cases = {
        {"bare number", 3, R"({"event":"e","t_ms":5,"value":3})"},
        {"keys sorted", {{"zeta", 1}, {"alpha", "x"}}, R"({"alpha":"x","event":"e","t_ms":5,"zeta":1})"},
        {"own event replaced", {{"event", "mine"}, {"t_ms", -1}}, R"({"event":"e","t_ms":5})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diar_debug::format_record("e", c.payload, 5), c.want);
    }
}

TEST(DiarDebugRecord, PathStaysInTheAppFolder) {
    test::TempDir dir{"diar-debug-path"};
    const fs::path app = dir.path() / "app";
    // The wanted paths are canonicalised too, since the temporary folder may itself be reached
    // through a link. The weak form accepts files that do not exist yet.
    EXPECT_EQ(diar_debug::log_path_for(app, "diar.jsonl"), fs::weakly_canonical(app / "diar.jsonl"));
    EXPECT_EQ(diar_debug::log_path_for(app, (app / "logs/d.jsonl").string()),
              fs::weakly_canonical(app / "logs/d.jsonl"));
    // An absolute path is refused for lying outside the folder, not for being absolute, as the
    // case above shows. The last two name the folder itself instead of a file in it.
    for (std::string_view outside : {"/tmp/diar.jsonl", "../diar.jsonl", "", "."}) {
        EXPECT_EQ(diar_debug::log_path_for(app, outside), std::nullopt) << outside;
    }
}

// Member order matters: the home folder must be switched before app_data_dir() is asked, and the
// temporary folder must exist before both.
struct DiarDebugSink : ::testing::Test {
    test::TempDir dir{"diar-debug"};
    test::ScopedHome home{dir.path()};
    fs::path app = *app_data_dir();

    // A file that cannot be opened gives no lines, the same result as an empty one.
    std::vector<std::string> lines(const fs::path& file) {
        std::ifstream in(file);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

TEST_F(DiarDebugSink, AppendsWholeLinesFromManyThreads) {
    // The old line is written with a plain stream, which does not create folders, so the folder
    // has to exist first.
    ASSERT_TRUE(create_private_dir(app));
    { std::ofstream(app / "diar.jsonl") << "{\"old\":1}\n"; }
    test::LogCapture log(true);
    diar_debug::ScopedLog debug_log{app, "diar.jsonl"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) diar_debug::emit("cluster.decision", {{"thread", t}, {"i", i}});
        });
    }
    for (auto& th : threads) th.join();
    auto got = lines(app / "diar.jsonl");
    // One old line plus 4 threads times 200 events. A truncated file would lose the old line, and
    // a lost event would lower the count.
    ASSERT_EQ(got.size(), 801u);
    EXPECT_EQ(got[0], "{\"old\":1}");
    for (std::size_t i = 1; i < got.size(); ++i) {
        // Lines mixed together by two threads would not parse, and the exception would fail the
        // test. The order of events between threads is left open.
        auto record = json::parse(got[i]);
        EXPECT_EQ(record["event"], "cluster.decision");
        EXPECT_GT(record["t_ms"].get<std::uint64_t>(), 0u);
    }
    EXPECT_TRUE(log.contains("[diar-debug] writing structured events to " +
                             fs::weakly_canonical(app / "diar.jsonl").string()));
}

TEST_F(DiarDebugSink, NewFileIsPrivate) {
    // Neither the app folder nor logs exists yet, so opening the log has to create both.
    diar_debug::ScopedLog debug_log{app, "logs/diar.jsonl"};
    diar_debug::emit("emit_utterance", 1);
    struct stat st {};
    ASSERT_EQ(::stat((app / "logs/diar.jsonl").c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(lines(app / "logs/diar.jsonl").size(), 1u);
}

TEST_F(DiarDebugSink, LinkIsNotFollowed) {
    ASSERT_TRUE(create_private_dir(app));
    { std::ofstream(dir.path() / "victim") << "keep\n"; }
    // The link's own path is inside the app folder but its target is not, so a check of the name
    // alone would let the event reach the victim.
    fs::create_symlink(dir.path() / "victim", app / "diar.jsonl");
    diar_debug::ScopedLog debug_log{app, "diar.jsonl"};
    diar_debug::emit("emit_utterance", 1);
    EXPECT_EQ(lines(dir.path() / "victim"), std::vector<std::string>{"keep"});
}

// The fixture already derives from Test, so only the parameter interface is added.
struct DiarDebugOff : DiarDebugSink, ::testing::WithParamInterface<const char*> {};

TEST_P(DiarDebugOff, NothingOpenedOrPrinted) {
    test::LogCapture log(true);
    EXPECT_FALSE(diar_debug::open_log(app, GetParam()));
    EXPECT_FALSE(diar_debug::enabled());
    diar_debug::emit("emit_utterance", 1);
    EXPECT_TRUE(log.lines_starting("[diar-debug]").empty());
    EXPECT_FALSE(fs::exists("/tmp/qv-diar-debug-test.jsonl"));
    // The app folder must not appear either, so a refused value has to be turned down before any
    // folder is created.
    EXPECT_FALSE(fs::exists(app));
}

INSTANTIATE_TEST_SUITE_P(Values, DiarDebugOff, ::testing::Values("", "/tmp/qv-diar-debug-test.jsonl", "../up.jsonl"));

}  // namespace
}  // namespace qv::diarization
