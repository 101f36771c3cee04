// The web tools over a scripted reader: budgets and their caps under concurrency, the query
// encoding and results address, the URL rules, the cuts, parallel research and the idle
// variants.
#include <array>
#include <atomic>
#include <thread>

#include "core/text.h"
#include "web_fixture.h"

namespace qv::agent::test {
namespace {

using namespace std::chrono_literals;
using WebTools = WebTest;

TEST_F(WebTools, SearchBudgetIsFiveOrFifteenInPrepModeAndCountsEveryCall) {
    for (int i = 0; i < 5; ++i) ok("web_search", {{"query", "acme"}});
    EXPECT_EQ(failure("web_search", {{"query", "acme"}}),
              "Search limit reached (5 per session). Work with what you have.");
    EXPECT_EQ(reader->taken().size(), 5u);

    reset_budget();
    EXPECT_EQ(failure("web_search"), "Query is required") << "a call without query still takes a unit";
    EXPECT_EQ(failure("web_search", {{"query", 7}}), "Query is required");
    for (int i = 0; i < 3; ++i) ok("web_search", {{"query", "acme"}});
    EXPECT_EQ(failure("web_search", {{"query", "acme"}}),
              "Search limit reached (5 per session). Work with what you have.");

    reset_budget();
    PREP_MODE = true;
    for (int i = 0; i < 15; ++i) ok("web_search", {{"query", "acme"}});
    EXPECT_EQ(failure("web_search", {{"query", "acme"}}),
              "Search limit reached (15 per session). Work with what you have.");
}

TEST_F(WebTools, InPrepModeParallelResearchStopsAtFiveWhileWebSearchGoesOn) {
    PREP_MODE = true;
    for (int i = 0; i < 5; ++i) ok("web_search", {{"query", "acme"}});
    EXPECT_EQ(ok("parallel_research", {{"topics", {"a", "b"}}}),
              "=== a ===\n[Search limit reached]\n\n=== b ===\n[Search limit reached]");
    ok("web_search", {{"query", "still allowed"}});
    EXPECT_EQ(reader->taken().size(), 6u);
}

TEST_F(WebTools, ReadBudgetIsEightOrTwenty) {
    for (int i = 0; i < 8; ++i) ok("read_page", {{"url", "http://127.0.0.1/"}});
    EXPECT_EQ(failure("read_page", {{"url", "http://127.0.0.1/"}}),
              "Page fetch limit reached (8 per session). Work with what you've read.");
    reset_budget();
    PREP_MODE = true;
    EXPECT_EQ(failure("read_page", {{"url", "nope"}}), "URL must start with http:// or https://");
    for (int i = 0; i < 19; ++i) ok("read_page", {{"url", "http://127.0.0.1/"}});
    EXPECT_EQ(failure("read_page", {{"url", "http://127.0.0.1/"}}),
              "Page fetch limit reached (20 per session). Work with what you've read.");
}

TEST_F(WebTools, CallsAtOnceNeverPassACap) {
    // Slow reads keep the calls overlapping.
    reader->answer = [](const PageRead&) {
        std::this_thread::sleep_for(20ms);
        return Result<std::string>(std::string("text"));
    };
    for (std::string_view tool : {"web_search", "read_page"}) {
        SCOPED_TRACE(tool);
        reset_budget();
        std::atomic<int> passed{0};
        std::vector<std::jthread> threads;
        for (int i = 0; i < 16; ++i)
            threads.emplace_back([&] {
                if (run(tool, {{"query", "q"}, {"url", "http://127.0.0.1/"}})) ++passed;
            });
        threads.clear();
        EXPECT_EQ(passed.load(), tool == "web_search" ? 5 : 8);
    }
}

TEST_F(WebTools, TheQueryTravelsAsAFormFieldOfTheConfiguredResultsPage) {
    struct Case {
        std::string query, encoded;
    };
    const Case cases[] = {
        {"acme q3 revenue", "acme+q3+revenue"},
        {"\"exact phrase\" & more", "%22exact+phrase%22+%26+more"},
        {"C++ #1 50%", "C%2B%2B+%231+50%25"},
        {"Zürich a-b_c.d~e/f?", "Z%C3%BCrich+a-b_c.d~e%2Ff%3F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_query(c.query), c.encoded) << c.query;
        reset_budget();
        ok("web_search", {{"query", c.query}});
        EXPECT_EQ(reader->taken().back().url, "https://search.test/search?q=" + c.encoded);
    }
    setting(kSearchUrlSetting, "https://search.test/search?lang=en");
    ok("web_search", {{"query", "x y"}});
    EXPECT_EQ(reader->taken().back().url, "https://search.test/search?lang=en&q=x+y");
    setting(kSearchUrlSetting, "  ");
    EXPECT_EQ(failure("web_search", {{"query", "x"}}), "Web search is not configured (setting web_reading.search_url)");
}

TEST_F(WebTools, ReadsUseTheirModeAndBudgetSettings) {
    ok("web_search", {{"query", "a"}});
    ok("read_page", {{"url", "https://example.org/"}});
    ASSERT_TRUE(idle_web_search(db, "b"));
    ASSERT_TRUE(idle_read_page(db, "https://example.org/"));
    auto reads = reader->taken();
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0].mode, ReadMode::Foreground);
    EXPECT_EQ(reads[0].budget, 5000ms);
    EXPECT_EQ(reads[1].mode, ReadMode::Foreground);
    EXPECT_EQ(reads[2].mode, ReadMode::Background);
    EXPECT_EQ(reads[2].budget, 3000ms);
    EXPECT_EQ(reads[3].mode, ReadMode::Background);

    setting(kForegroundBudgetSetting, "1500");
    setting(kBackgroundBudgetSetting, "0");   // never passed on: the browser would hang
    ok("read_page", {{"url", "https://example.org/"}});
    ASSERT_TRUE(idle_read_page(db, "https://example.org/"));
    reads = reader->taken();
    EXPECT_EQ(reads[4].budget, 1500ms);
    EXPECT_EQ(reads[5].budget, 3000ms);
}

TEST_F(WebTools, BothPageReadsTakeOnlyHttpAndHttps) {
    for (std::string url : {"", "example.org/page", "ftp://example.org/f", "HTTP://example.org/", "file:///etc/passwd",
                            "javascript:alert(1)"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(failure("read_page", {{"url", url}}), "URL must start with http:// or https://");
        auto idle = idle_read_page(db, url);
        ASSERT_FALSE(idle);
        EXPECT_EQ(idle.error().message(), "URL must start with http:// or https://");
    }
    EXPECT_EQ(failure("read_page", {{"url", 5}}), "URL must start with http:// or https://");
    EXPECT_TRUE(reader->taken().empty());
}

TEST_F(WebTools, LocalHostsAreRefusedUnlessTheSettingAllowsThem) {
    setting(kAllowPrivateHostsSetting, "false");
    struct Case {
        std::string url, host;
    };
    const Case refused[] = {
        {"http://127.0.0.1:8787/v1/models", "127.0.0.1"},
        {"http://localhost/", "localhost"},
        {"http://LOCALHOST./", "localhost."},
        {"https://10.2.3.4/", "10.2.3.4"},
        {"https://172.16.0.9/", "172.16.0.9"},
        {"https://192.168.1.1/admin", "192.168.1.1"},
        {"http://169.254.169.254/latest/meta-data", "169.254.169.254"},
        {"http://0.0.0.0/", "0.0.0.0"},
        {"http://[::1]:9000/", "::1"},
        {"http://[fe80::1]/", "fe80::1"},
        {"http://[fd00::5]/", "fd00::5"},
        {"http://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1"},
        {"http://2130706433/", "2130706433"},                  // 127.0.0.1 written as one number
        {"http://127.0.0.1\\@93.184.216.34/", "127.0.0.1"},   // the browser ends the host at "\"
        {"http://no-such-host.invalid/", "no-such-host.invalid"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.url);
        reset_budget();
        EXPECT_EQ(failure("read_page", {{"url", c.url}}), "URL host is not allowed: " + c.host);
        auto idle = idle_read_page(db, c.url);
        ASSERT_FALSE(idle);
        EXPECT_EQ(idle.error().message(), "URL host is not allowed: " + c.host);
    }
    EXPECT_TRUE(reader->taken().empty());
    for (std::string url : {"http://93.184.216.34/", "https://172.32.0.1/", "http://user:pw@8.8.8.8:81/x",
                            "http://[2606:4700::1111]/"}) {
        reset_budget();
        EXPECT_TRUE(run("read_page", {{"url", url}})) << url;
    }
}

TEST_F(WebTools, TextIsCutOnACharacterBoundaryAndBlankTextIsNamed) {
    // Byte 6000 falls inside "é" (bytes 5999-6000): the cut keeps 5999.
    std::string page = std::string(5999, 'a') + "é";
    reader->answer = [&](const PageRead&) { return Result<std::string>(page); };
    EXPECT_EQ(ok("read_page", {{"url", "https://example.org/"}}), std::string(5999, 'a'));
    page = std::string(6001, 'b');
    EXPECT_EQ(ok("read_page", {{"url", "https://example.org/"}}), std::string(6000, 'b'));
    EXPECT_EQ(idle_read_page(db, "https://example.org/").value_or(""), std::string(6000, 'b'));
    EXPECT_EQ(ok("web_search", {{"query", "q"}}), std::string(4000, 'b'));
    EXPECT_EQ(idle_web_search(db, "q").value_or(""), std::string(4000, 'b'));
    page = "  \n\t ";
    EXPECT_EQ(ok("read_page", {{"url", "https://example.org/"}}), "Page returned no readable text.");
    EXPECT_EQ(idle_read_page(db, "https://example.org/").value_or(""), "Page returned no readable text.");
    EXPECT_EQ(ok("web_search", {{"query", "q"}}), "Search returned no results. Try a different query.");
    EXPECT_EQ(idle_web_search(db, "q").value_or(""), "Search returned no results.");
    page = "\n  text kept as read  \n";
    EXPECT_EQ(ok("read_page", {{"url", "https://example.org/"}}), page);
}

TEST_F(WebTools, ReaderErrorsReachTheModelAsTheyAre) {
    reader->answer = [](const PageRead&) { return Result<std::string>(fail("Browser error: Page load failed: x")); };
    EXPECT_EQ(failure("read_page", {{"url", "https://example.org/"}}), "Browser error: Page load failed: x");
    EXPECT_EQ(failure("web_search", {{"query", "q"}}), "Browser error: Page load failed: x");
    EXPECT_EQ(idle_web_search(db, "q").error().message(), "Browser error: Page load failed: x");
}

TEST_F(WebTools, ParallelResearchArgumentsAreCheckedAsAWhole) {
    EXPECT_EQ(failure("parallel_research"), "topics must be an array");
    EXPECT_EQ(failure("parallel_research", {{"topics", "a, b"}}), "topics must be an array");
    EXPECT_EQ(failure("parallel_research", {{"topics", nlohmann::json::array()}}), "No topics provided");
    EXPECT_EQ(failure("parallel_research", {{"topics", {"1", "2", "3", "4", "5", "6"}}}),
              "Maximum 5 topics per research call");
    EXPECT_TRUE(reader->taken().empty());
    EXPECT_EQ(SEARCH_COUNT.load(), 0u);
}

TEST_F(WebTools, ParallelResearchWritesOneSectionPerSearchedTopic) {
    reader->answer = [](const PageRead& r) {
        if (r.url.ends_with("q=broken")) return Result<std::string>(fail("Browser error: boom"));
        return Result<std::string>(std::string(3001, 'x'));
    };
    auto text = ok("parallel_research", {{"topics", {"acme", 42, "", "broken"}}});
    EXPECT_EQ(text, "=== acme ===\n" + std::string(3000, 'x') + "\n\n=== broken ===\n[Error: Browser error: boom]");
    EXPECT_EQ(SEARCH_COUNT.load(), 2u) << "skipped topics use no budget";
    EXPECT_TRUE(logs.contains("[research] parallel_research: 4 topics"));
    EXPECT_TRUE(logs.contains(fmt::format("[research] parallel_research complete: {} chars total", text.size())));

    reader->answer = [](const PageRead&) { return Result<std::string>(std::string("  ")); };
    EXPECT_EQ(ok("parallel_research", {{"topics", {"quiet"}}}), "=== quiet ===\n  ") << "untrimmed, even when blank";
}

TEST_F(WebTools, IdleVariantsSpendNoBudget) {
    SEARCH_COUNT = 100;
    FETCH_COUNT = 100;
    EXPECT_EQ(idle_web_search(db, "q").value_or(""), "page text");
    EXPECT_EQ(idle_read_page(db, "https://example.org/").value_or(""), "page text");
    EXPECT_EQ(SEARCH_COUNT.load(), 100u);
    EXPECT_EQ(FETCH_COUNT.load(), 100u);
    EXPECT_TRUE(logs.contains("[idle-research] Background search: q"));
    EXPECT_TRUE(logs.contains("[idle-research] Background page read: https://example.org/"));
}

}  // namespace
}  // namespace qv::agent::test
