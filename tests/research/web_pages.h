// The browser's stand-in for the idle worker's web reads: the real web tools over a scripted
// page reader. The results page answers `results`, any other address its page or a load
// failure; every address read is kept.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "agent/review_actions.h"
#include "agent/web_reader.h"
#include "agent/web_tools.h"
#include "db/state.h"
#include "plan_fixture.h"

namespace qv::research::test {

inline constexpr std::string_view kSearchPrefix = "https://search.test/search?q=";

struct Pages final : agent::WebReader {
    std::string results = std::string(120, 'r');
    std::map<std::string, std::string> pages;
    std::vector<std::string> reads;
    bool search_fails = false;
    std::mutex mutex;
    Result<agent::PageText> read(const agent::PageRead& request) override {
        std::lock_guard lock(mutex);
        reads.push_back(request.url);
        if (request.url.starts_with(kSearchPrefix)) {
            if (search_fails) return fail("search engine unreachable");
            return agent::PageText{results, {}};
        }
        auto page = pages.find(request.url);
        if (page == pages.end()) return fail("page failed to load");
        return agent::PageText{page->second, {}};
    }
    std::vector<std::string> searches() {
        std::vector<std::string> out;
        for (const auto& url : reads)
            if (url.starts_with(kSearchPrefix)) out.push_back(url.substr(kSearchPrefix.size()));
        return out;
    }
};

// A job test whose web reads go to `web`; model calls past the script fail, as a busy or absent
// model does.
struct WebJobTest : PlanTest {
    std::shared_ptr<Pages> web = std::make_shared<Pages>();

    void SetUp() override {
        PlanTest::SetUp();
        agent::set_web_reader(web);
        ASSERT_TRUE(db::set_setting(db, agent::kSearchUrlSetting, "https://search.test/search"));
        ASSERT_TRUE(db::set_setting(db, agent::kVideoHostSetting, "video.test"));
        ASSERT_TRUE(db::set_setting(db, agent::kAllowPrivateHostsSetting, "on"));
        model.srv.set_fallback({.status = 500});
    }
    void TearDown() override {
        agent::set_web_reader(nullptr);
        PlanTest::TearDown();
    }
    // The proposal that holds `job` with the requests it would send; "" when none does.
    std::string holding(std::string_view job) {
        auto ids = qv::test::texts(db, fmt::format("SELECT id FROM agent_tasks WHERE task_type = 'user_review' AND "
                                                   "status = 'needs_approval' AND json_extract(user_action, "
                                                   "'$.task_id') = '{}'",
                                                   job));
        return ids.empty() ? std::string() : ids.front();
    }
    // The user's Approve of what holds `job`; false when nothing does.
    bool approve_held(std::string_view job) {
        const auto proposal = holding(job);
        if (proposal.empty()) return false;
        auto approved = agent::execute_review_action(db, proposal, true, std::nullopt);
        EXPECT_TRUE(approved) << approved.error().describe();
        return true;
    }
};

}  // namespace qv::research::test
