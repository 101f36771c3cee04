// The web tools on a real listener.db with a scripted reader in place of the browser: every
// read is recorded and answered by `answer`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <vector>

#include "agent/tool_context.h"
#include "agent/web_reader.h"
#include "agent/web_tools.h"
#include "agent/web_trail.h"
#include "agent_fixture.h"
#include "db/state.h"

namespace qv::agent::test {

struct ScriptedReader final : WebReader {
    std::function<Result<std::string>(const PageRead&)> answer = [](const PageRead&) {
        return Result<std::string>(std::string("page text"));
    };
    // The hrefs of the page at each address; none elsewhere.
    std::map<std::string, std::vector<std::string>> links;
    Result<PageText> read(const PageRead& request) override {
        std::vector<std::string> hrefs;
        {
            std::lock_guard lock(mutex);
            reads.push_back(request);
            if (auto it = links.find(request.url); it != links.end()) hrefs = it->second;
        }
        auto text = answer(request);
        if (!text) return std::unexpected(text.error());
        return PageText{std::move(*text), std::move(hrefs)};
    }
    std::vector<PageRead> taken() {
        std::lock_guard lock(mutex);
        return reads;
    }
    std::mutex mutex;
    std::vector<PageRead> reads;
};

// The text between the outside-content marks of a web tool's answer, after checking them.
inline std::string inside_marks(const std::string& answer) {
    static const std::regex kMarked(
        R"re(<outside-content mark="([0-9a-f-]{13})" source="[^"\n]*">\n([\s\S]*)\n</outside-content mark="\1">)re");
    std::smatch m;
    if (!std::regex_match(answer, m, kMarked)) return "unmarked: " + answer;
    return m[2];
}

// Counters and prep mode are process-wide: every test starts and ends with them cleared.
struct WebTest : AgentTest {
    std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();

    WebTest() {
        set_web_reader(reader);
        reset_budget();
        // The addresses the tests read, as if the user had given them.
        ctx.web_trail = std::make_shared<WebTrail>();
        for (const char* url : {"http://127.0.0.1/", "https://example.org/", "http://93.184.216.34/",
                                "https://172.32.0.1/", "http://user:pw@8.8.8.8:81/x", "http://[2606:4700::1111]/"})
            ctx.web_trail->add(url);
        // And the queries, as lines they typed.
        for (const char* query : {"acme", "q", "a", "b", "x", "x y", "still allowed", "broken", "quiet"})
            ctx.web_trail->add_user_text(query);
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
    std::string read(const nlohmann::json& args) { return inside_marks(ok("read_page", args)); }
    std::string search(const nlohmann::json& args) { return inside_marks(ok("web_search", args)); }
};

}  // namespace qv::agent::test
