// The idle worker on a real listener.db: the model-server double as the loaded model, the
// priority lanes on a hand-driven clock, jobs queued and read back by plain SQL, and a fake
// notes assistant whose calls are recorded.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/agent_tasks.h"
#include "db_test_support.h"
#include "llm/scripted_engine.h"
#include "research/idle_notes_hooks.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::research::test {

// A job's status and result.
using Ending = std::pair<std::string, std::string>;

// Holds all that an idle test needs and resets the shared state around it. Jobs go in through add
// or exec, are moved along by the code under test or by claimed, and come back as text through col
// and ending. Members are destroyed in reverse order, so db closes before dir goes away; keep dir
// declared first. The notes hooks outlive a single fixture, which is why they are cleared both
// before and after each test.
struct IdleTest : qv::test::LaneTest {
    qv::test::TempDir dir{"idle"};
    db::Database db = qv::test::open_db(dir.path());
    qv::test::ScriptedEngine model;
    qv::test::LogCapture logs{true};

    void SetUp() override {
        LaneTest::SetUp();
        model.settle_readiness();
        set_idle_notes_hooks({});
    }
    void TearDown() override {
        // Runs while the members of a derived fixture are still alive, so hooks pointing into its
        // FakeNotes are dropped before that object is destroyed.
        set_idle_notes_hooks({});
        LaneTest::TearDown();
    }

    void exec(std::string_view sql, db::Params params = {}) {
        auto r = db.execute(sql, params);
        // ASSERT leaves this helper alone and not the calling test, which carries on with the
        // failure recorded.
        ASSERT_TRUE(r) << sql << ": " << r.error().describe();
    }
    // Queues a job through the real insert and returns its id. A failed insert is reported and
    // gives an empty id, so later lookups by that id fail as well.
    std::string add(std::string_view type, std::string_view description = "a job",
                    std::optional<std::string> context = std::nullopt, int priority = 5) {
        auto id = db::add_agent_task(db, {.task_type = std::string(type),
                                          .description = std::string(description),
                                          .priority = priority,
                                          .context = std::move(context)});
        EXPECT_TRUE(id) << id.error().describe();
        return id.value_or("");
    }
    // The job as the queue reads it, claimed as the cycle would.
    db::AgentTask claimed(std::string_view id) {
        // The claim succeeds only on a pending job, so a test has to bring the row into that state
        // first.
        EXPECT_EQ(db::mark_task_in_progress(db, id), true);
        const auto tasks = db::get_recent_tasks(db, 1000);
        for (const auto& t : tasks.value())
            if (t.id == id) return t;
        // Reached when the id is not among the 1000 most recent jobs; the empty task returned lets
        // the test run on to its end.
        ADD_FAILURE() << "no job " << id;
        return {};
    }
    // Reads one column as text. SQL NULL comes back as the word NULL, which keeps it apart from an
    // empty string. A column name cannot be a bound parameter, so it is formatted into the
    // statement.
    std::string col(std::string_view id, std::string_view column) {
        return qv::test::text_of(db, fmt::format("SELECT COALESCE({}, 'NULL') FROM agent_tasks WHERE id = '{}'",
                                                 column, id));
    }
    Ending ending(std::string_view id) { return {col(id, "status"), col(id, "result")}; }
};

// A notes assistant that records what it is asked and answers from its fields.
struct FakeNotes {
    // Calls compare by operation and by arguments in order, so a test can state an expected call
    // as a literal.
    struct Call {
        std::string op;
        std::vector<std::string> args;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    std::vector<std::string> due;
    std::optional<std::string> fail;   // every operation fails with this text
    // The nested braces build a JSON object, {"created": 2}, and not an array.
    nlohmann::json ingest_summary = {{"created", 2}};
    int works = 0;

    Status outcome() const {
        // The member named fail hides the function of the same name here, hence the qualified
        // qv::fail.
        if (fail) return qv::fail(*fail);
        return {};
    }
    // The installed hooks keep a pointer to this object, so it must stay in place and alive until
    // they are replaced. They read the fields when called: changes to due or fail after install
    // take effect at once.
    void install() {
        set_idle_notes_hooks({
            .list_due_standing_work_ids = [this](db::Database&, std::size_t limit) -> Result<std::vector<std::string>> {
                // Recorded before the failure check, so a call that fails still shows up in calls.
                calls.push_back({"list_due", {std::to_string(limit)}});
                if (fail) return qv::fail(*fail);
                // The whole list is returned whatever the limit; a test that cares about the limit
                // checks the recorded argument.
                return due;
            },
            .queue_due_qel_work_tasks = [this](db::Database&, std::size_t) -> Result<std::int64_t> { return 0; },
            .refresh_for_idle = [this](db::Database&, const llm::SharedLlmEngine&, std::string_view id) {
                calls.push_back({"refresh_idle", {std::string(id)}});
                return outcome();
            },
            .refresh_for_standing = [this](db::Database&, const llm::SharedLlmEngine&, std::string_view id) {
                calls.push_back({"refresh_standing", {std::string(id)}});
                return outcome();
            },
            .ingest_meeting = [this](db::Database&, const llm::SharedLlmEngine&,
                                     std::string_view session) -> Result<nlohmann::json> {
                calls.push_back({"ingest", {std::string(session)}});
                if (fail) return qv::fail(*fail);
                return ingest_summary;
            },
            .create_work = [this](db::Database&, std::string_view page, const nlohmann::json& anchor,
                                  std::string_view prompt, std::string_view mode,
                                  std::string_view policy) -> Result<std::string> {
                // The anchor is recorded as compact JSON text, with object keys in sorted order,
                // which makes it comparable as a string.
                calls.push_back({"create", {std::string(page), anchor.dump(), std::string(prompt), std::string(mode),
                                            std::string(policy)}});
                if (fail) return qv::fail(*fail);
                // Counts up after the failure check, so failed creations use no number and the
                // first success is work-1.
                return fmt::format("work-{}", ++works);
            },
            .complete_work = [this](db::Database&, const llm::SharedLlmEngine&, std::string_view work,
                                    std::string_view document, std::string_view context) {
                calls.push_back({"complete", {std::string(work), std::string(document), std::string(context)}});
                return outcome();
            },
            .insert_activity = [this](db::Database&, std::string_view type, std::string_view title,
                                      std::string_view detail, std::optional<std::string_view> page) {
                // A missing page is recorded as "-", which keeps it distinct from an empty page
                // name.
                calls.push_back({"activity", {std::string(type), std::string(title), std::string(detail),
                                              std::string(page.value_or("-"))}});
                return outcome();
            },
        });
    }
    // The bare sequence of operations, for tests that care about order but not about arguments.
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.op);
        return out;
    }
};

}  // namespace qv::research::test
