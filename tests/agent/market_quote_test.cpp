// The market quote tool against a loopback CSV server: symbols, the request, the parse, the
// failures, and that a quote never touches the model server's request slot.
#include <future>

#include "agent/market_quote.h"
#include "agent/web_trail.h"
#include "agent_fixture.h"
#include "db/state.h"
#include "llm/llm_priority.h"
#include "support/fake_llm_server.h"
#include "support/temp_dir.h"

namespace qv::agent::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLine = "AAPL.US,20240315,160000,170.5,172.6,170.1,172.62,12345678\r\n";

struct MarketQuote : AgentTest {
    qv::test::FakeLlmServer quotes;
    MarketQuote() {
        EXPECT_TRUE(db::set_setting(db, kQuoteBaseUrlSetting, quotes.url() + "/"));
        // The symbols the tests quote, as the user typed them.
        ctx.web_trail = std::make_shared<WebTrail>();
        ctx.web_trail->add_user_text("aapl BTC-USD brk.b $^spx! 7203.jp");
    }
    void reply(std::string body, int status = 200) {
        quotes.push({.status = status, .body = std::move(body), .content_type = "text/csv"});
    }
    std::string expected(std::string_view shown, std::string_view q, std::string_view when) {
        return fmt::format(
            "{} quote ({} exchange time): open 170.5, high 172.6, low 170.1, close 172.62, volume 12345678. "
            "Source: Stooq ({}/q/?s={}). Public quote may be delayed 15-20 min.",
            shown, when, quotes.url(), q);
    }
};

TEST_F(MarketQuote, SymbolsAreNormalisedAndSuffixedOnlyWithoutADot) {
    struct Case {
        std::string symbol, q, shown;
    };
    const Case cases[] = {
        {" aapl ", "aapl.us", "AAPL"},
        {"BTC-USD", "btc-usd.us", "BTC-USD"},
        {"brk.b", "brk.b", "BRK.B"},
        {"$^spx!", "spx.us", "SPX"},
        {"7203.jp", "7203.jp", "7203.JP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        reply(std::string(kLine));
        EXPECT_EQ(ok("market_quote", {{"symbol", c.symbol}}), expected(c.shown, c.q, "2024-03-15 16:00:00"));
        EXPECT_EQ(quotes.requests().back().target, "/q/l/?s=" + c.q + "&i=d");
        EXPECT_EQ(quotes.requests().back().method, "GET");
    }
}

TEST_F(MarketQuote, RepliesWithoutAQuote) {
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    const std::string no_quote = "No quote data for AAPL: — symbol may be invalid, delisted, or after-hours-only.";
    const Case cases[] = {
        {"AAPL.US,N/D,N/D,N/D,N/D,N/D,N/D,N/D\r\n", 200, no_quote},
        {"AAPL.US,20240315,160000,1,2,3,N/D,5", 200, no_quote},
        {"AAPL.US,20240315,160000,1,2,3,4", 200, no_quote},   // seven fields
        {"AAPL.US,N/D,N/D,N/D,N/D,N/D,N/D,N/D", 404, no_quote},   // the body counts whatever the status
    };
    for (const auto& c : cases) {
        reply(c.body, c.status);
        EXPECT_EQ(ok("market_quote", {{"symbol", "aapl"}}), c.answer) << c.body;
    }
    for (std::string body : {"", "\r\n   \n\r\n"}) {
        reply(body);
        EXPECT_EQ(failure("market_quote", {{"symbol", "aapl"}}), "no data returned from Stooq");
    }
}

TEST_F(MarketQuote, DateAndTimeAreSplitOnlyWhenTheyFit) {
    struct Case {
        std::string date, time, shown;
    };
    const Case cases[] = {
        {"20240315", "160000", "2024-03-15 16:00:00"},
        {"2024315", "16000", "2024315 16000"},
        {"2024-03-15", "16:00:00", "2024-03-15 16:00:00"},
        {"202\xC3\xA9" "315", "1\xC3\xA9" "000", "202\xC3\xA9" "315 1\xC3\xA9" "000"},   // cuts inside "é"
    };
    for (const auto& c : cases) {
        reply(fmt::format("\n\n AAPL.US , {} , {} ,170.5,172.6,170.1,172.62,12345678\n", c.date, c.time));
        EXPECT_EQ(ok("market_quote", {{"symbol", "aapl"}}), expected("AAPL", "aapl.us", c.shown)) << c.date;
    }
}

TEST_F(MarketQuote, BadSymbolsAndFailedFetches) {
    EXPECT_EQ(failure("market_quote"), "symbol is required");
    EXPECT_EQ(failure("market_quote", {{"symbol", "   "}}), "symbol is required");
    EXPECT_EQ(failure("market_quote", {{"symbol", "日経!"}}), "symbol could not be normalized");
    EXPECT_EQ(quotes.request_count(), 0u);

    quotes.push({.body = std::string(kLine), .delay = 2500ms});
    auto slow = failure("market_quote", {{"symbol", "aapl"}});
    EXPECT_TRUE(slow.starts_with("market_quote fetch failed: ")) << slow;

    ASSERT_TRUE(db::set_setting(db, kQuoteBaseUrlSetting, "http://127.0.0.1:1"));
    EXPECT_TRUE(failure("market_quote", {{"symbol", "aapl"}}).starts_with("market_quote fetch failed: "));
    ASSERT_TRUE(db::set_setting(db, kQuoteBaseUrlSetting, ""));
    EXPECT_EQ(failure("market_quote", {{"symbol", "aapl"}}),
              "market_quote fetch failed: no quote service configured (setting market_quote.base_url)");
}

TEST_F(MarketQuote, AQuoteLeavesTheModelRequestInFlightCancellable) {
    namespace prio = llm::llm_priority;
    qv::test::FakeLlmServer model_server({{.body = "{}", .delay = 10s}});
    auto chat = std::async(std::launch::async, [&] {
        return prio::post_json(model_server.url() + "/v1/chat/completions", R"({"messages":[]})", 30);
    });
    ASSERT_TRUE(qv::test::wait_until([&] { return prio::ACTIVE_LLM_HTTP_PID.pid() != 0; }));
    auto pid = prio::ACTIVE_LLM_HTTP_PID.pid();
    reply(std::string(kLine));
    ok("market_quote", {{"symbol", "aapl"}});
    EXPECT_EQ(prio::ACTIVE_LLM_HTTP_PID.pid(), pid) << "the chat request still owns the slot";
    prio::cancel_active_llm_http("user_stop");
    auto r = chat.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("cancel"), std::string::npos) << r.error().message();
}

// A ticker is a few letters of the model's choosing: one the user did not type is fetched only on
// their Approve, exactly as shown.
TEST_F(MarketQuote, ASymbolTheUserDidNotTypeWaitsForThem) {
    const std::string task = proposed("market_quote", {{"symbol", "dana"}});
    EXPECT_TRUE(quotes.requests().empty()) << "nothing was sent";
    EXPECT_EQ(task_col("description", task),
              "Fetch the quote of DANA — Qel chose this symbol itself, and fetching it sends it to 127.0.0.1");
    reply(std::string(kLine));
    EXPECT_EQ(approved(task), expected("DANA", "dana.us", "2024-03-15 16:00:00"));
    ASSERT_EQ(quotes.requests().size(), 1u);
    EXPECT_EQ(quotes.requests().back().target, "/q/l/?s=dana.us&i=d");
    EXPECT_EQ(task_col("status", task), "done");
}

}  // namespace
}  // namespace qv::agent::test
