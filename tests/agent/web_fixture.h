// The web tools on a real listener.db with a scripted reader in place of the browser: every
// read is recorded and answered by `answer`.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/tool_context.h"
#include "agent/web_reader.h"
#include "agent/web_tools.h"
#include "agent_fixture.h"
#include "db/state.h"

namespace qv::agent::test {

struct ScriptedReader final : WebReader {
    std::function<Result<std::string>(const PageRead&)> answer = [](const PageRead&) {
        return Result<std::string>(std::string("page text"));
    };
    Result<std::string> read(const PageRead& request) override {
        {
            std::lock_guard lock(mutex);
            reads.push_back(request);
        }
        return answer(request);
    }
    std::vector<PageRead> taken() {
        std::lock_guard lock(mutex);
        return reads;
    }
    std::mutex mutex;
    std::vector<PageRead> reads;
};

// Counters and prep mode are process-wide: every test starts and ends with them cleared.
struct WebTest : AgentTest {
    std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();

    WebTest() {
        set_web_reader(reader);
        reset_budget();
        setting(kSearchUrlSetting, "https://search.test/search");
        setting(kAllowPrivateHostsSetting, "true");
    }
    ~WebTest() override {
        set_web_reader(nullptr);
        reset_budget();
    }
    static void reset_budget() {
        PREP_MODE = false;
        SEARCH_COUNT = 0;
        FETCH_COUNT = 0;
    }
    void setting(std::string_view key, std::string_view value) { ASSERT_TRUE(db::set_setting(db, key, value)); }
};

}  // namespace qv::agent::test
