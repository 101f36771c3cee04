// Page reads through the real headless Chromium against a loopback page server: text a script
// wrote, the cuts, blank pages, failures, a stuck browser, and nothing left behind.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent/web_reader.h"
#include "agent/web_tools.h"
#include "agent_fixture.h"
#include "core/fs.h"
#include "db/state.h"
#include "support/fake_llm_server.h"
#include "support/temp_dir.h"

namespace qv::agent::test {
namespace {

using namespace std::chrono_literals;

// Processes whose command line names `needle`.
std::vector<std::string> processes_naming(const std::string& needle) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmd.find(needle) != std::string::npos) found.push_back(entry.path().filename().string());
    }
    return found;
}

struct ChromiumReads : AgentTest {
    qv::test::TempDir profiles{"web-profiles"};
    qv::test::FakeLlmServer pages;

    ChromiumReads() {
        use_reader({});
        SEARCH_COUNT = 0;
        FETCH_COUNT = 0;
        EXPECT_TRUE(db::set_setting(db, kAllowPrivateHostsSetting, "on"));
    }
    ~ChromiumReads() override {
        set_web_reader(nullptr);
        SEARCH_COUNT = 0;
        FETCH_COUNT = 0;
    }
    void use_reader(ChromiumOptions options) {
        options.profile_root = profiles.path();
        set_web_reader(std::make_shared<ChromiumReader>(std::move(options)));
    }
    void serve(std::string html) { pages.set_fallback({.body = std::move(html), .content_type = "text/html"}); }
    std::string page_url() const { return pages.url() + "/page"; }
    void expect_nothing_left() {
        EXPECT_TRUE(std::filesystem::is_empty(profiles.path())) << "a profile folder was left";
        // A killed browser's helpers take a moment to die on a loaded machine.
        EXPECT_TRUE(qv::test::wait_until([&] { return processes_naming(profiles.path().string()).empty(); }, 10s))
            << "a browser was left: " << processes_naming(profiles.path().string()).size() << " processes";
    }
};

TEST_F(ChromiumReads, TextWrittenByThePagesScriptIsRead) {
    serve("<html><head><title>T</title></head><body><h1>Static</h1><div id=x></div><script>"
          "setTimeout(() => { document.getElementById('x').textContent = 'written later'; }, 1500);"
          "</script></body></html>");
    EXPECT_EQ(ok("read_page", {{"url", page_url()}}), "Static\nwritten later");
    EXPECT_EQ(idle_read_page(db, page_url()).value_or("failed"), "Static\nwritten later");
    ASSERT_TRUE(db::set_setting(db, kSearchUrlSetting, pages.url() + "/search"));
    EXPECT_EQ(ok("web_search", {{"query", "acme q3"}}), "Static\nwritten later");
    bool searched = false;
    for (const auto& r : pages.requests()) searched = searched || r.target == "/search?q=acme+q3";
    EXPECT_TRUE(searched);
    expect_nothing_left();
}

TEST_F(ChromiumReads, LongTextIsCutAndBlankPagesAreNamed) {
    // 6,001 bytes of text; byte 6,000 ends the "é".
    serve("<meta charset=utf-8><body><p>" + std::string(5998, 'a') + "\xC3\xA9" + "b</p></body>");
    auto text = ok("read_page", {{"url", page_url()}});
    EXPECT_EQ(text.size(), 6000u);
    EXPECT_TRUE(text == std::string(5998, 'a') + "\xC3\xA9") << text.substr(5990);
    serve("<body><script>var x = 1;</script>  <div hidden>not shown</div></body>");
    EXPECT_EQ(ok("read_page", {{"url", page_url()}}), "Page returned no readable text.");
    expect_nothing_left();
}

TEST_F(ChromiumReads, FailuresNameTheirCause) {
    std::string closed;
    {
        qv::test::FakeLlmServer gone;
        closed = gone.url() + "/";
    }
    EXPECT_EQ(failure("read_page", {{"url", closed}}), "Safari error: Page load failed: net::ERR_CONNECTION_REFUSED");

    use_reader({.program = (profiles.path() / "no-such-browser").string()});
    EXPECT_EQ(failure("read_page", {{"url", page_url()}}), "Safari automation failed: No such file or directory");
    auto idle = idle_read_page(db, page_url());
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().message(), "Safari background fetch failed: No such file or directory");
    expect_nothing_left();
}

TEST_F(ChromiumReads, AStuckBrowserIsKilledWithItsHelpers) {
    // A script that never yields stops the virtual clock: only the wall limit ends the read.
    serve("<body>spin<script>while (true) {}</script></body>");
    use_reader({.wall_limit = 3s});
    EXPECT_EQ(failure("read_page", {{"url", page_url()}}), "Safari error: no page after 3 s");
    expect_nothing_left();
}

}  // namespace
}  // namespace qv::agent::test
