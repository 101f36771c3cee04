// What a run may send out at once: how addresses compare, what of the user's text counts, which
// addresses a text holds and which links a printed DOM holds.
#include <gtest/gtest.h>

#include "agent/web_trail.h"

namespace qv::agent {
namespace {

TEST(WebTrail, AddressesCompareAsTheBrowserFetchesThem) {
    struct Case {
        const char* url;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"HTTPS://Example.ORG", "https://example.org/"},
        {"https://example.org:443/a?b=1#top", "https://example.org/a?b=1#top"},
        {"http://example.org:80/a#", "http://example.org/a#"},
        {"http://example.org:80/", "http://example.org/"},
        {"http://example.org:8080/A", "http://example.org:8080/A"},
        {"http://User:Pw@Example.org/", "http://User:Pw@example.org/"},
        {"http://[2606:4700::1111]:443/", "http://[2606:4700::1111]:443/"},
        {"ftp://example.org/", std::nullopt},
        {"example.org/page", std::nullopt},
        {"http:///path", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(trail_key(c.url), c.key) << c.url;
}

// Only the user's own bytes go out: the fragment counts (a page's script reads it and sends it
// on), while the letter case of scheme and host and a written default port do not.
TEST(WebTrail, AUserAddressAllowsItselfAndNothingItCouldCarry) {
    WebTrail trail;
    trail.add_user_text("What does https://Example.org/news?id=7 say? And http://b.test/p#intro");
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.org/news?id=7", true},
        {"HTTPS://EXAMPLE.ORG:443/news?id=7", true},
        {"http://b.test:80/p#intro", true},
        {"https://example.org/news?id=7#d=acme_corp.ceo%3DDana", false},
        {"https://example.org:443/news?id=7#d=x", false},
        {"https://example.org/news?id=7#", false},
        {"https://example.org/news?id=8", false},
        {"https://example.org/News?id=7", false},
        {"http://b.test/p", false},
        {"http://b.test/p#other", false},
        {"https://example.org/news?id=7&d=x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(trail.allows(c.url), c.allowed) << c.url;
}

// A query goes at once only as the user wrote it this turn: the whole message, trimmed. One line
// of it (the private middle line of three) is words picked out of it; a ticker is one of its
// words, letter case aside. An earlier line gives its addresses and nothing else.
TEST(WebTrail, QueriesAndTickersAreTheUsersWordsWhole) {
    WebTrail trail;
    trail.add_user_text("  acme pricing 2024 \nour offer is 40M, keep it secret\nCompare AAPL and msft.\r\n");
    trail.add_user_addresses("earlier: see https://a.test/x and search GOOG prices");
    const std::string whole = "acme pricing 2024 \nour offer is 40M, keep it secret\nCompare AAPL and msft.";
    for (const std::string& q : {whole, " " + whole + "  "}) EXPECT_TRUE(trail.allows_query(q)) << q;
    for (const char* q : {"acme pricing 2024", "our offer is 40M, keep it secret", "Compare AAPL and msft.",
                          "acme pricing", "earlier: see https://a.test/x and search GOOG prices", ""})
        EXPECT_FALSE(trail.allows_query(q)) << q;
    for (const char* symbol : {"AAPL", "MSFT", "ACME"}) EXPECT_TRUE(trail.allows_symbol(symbol)) << symbol;
    for (const char* symbol : {"DANA", "AAP", "MSFT.", "ACMEPRICING", "GOOG"})
        EXPECT_FALSE(trail.allows_symbol(symbol)) << symbol;
    EXPECT_TRUE(trail.allows("https://a.test/x"));
}

TEST(WebTrail, AddressesInTextLeaveTrailingPunctuationOff) {
    EXPECT_EQ(addresses_in_text("See https://a.test/x, then (http://b.test/y?z=1). Not ftp://c.test or "
                                "javascript://d. \"https://e.test/q\"\nHTTPS://F.test!"),
              (std::vector<std::string>{"https://a.test/x", "http://b.test/y?z=1", "https://e.test/q",
                                        "HTTPS://F.test"}));
    EXPECT_TRUE(addresses_in_text("no address here: example.org").empty());
}

TEST(WebTrail, DomLinksAreTheHrefsOfAnchorsOutsideScriptsAndComments) {
    const std::string dom =
        "<html><head><style>a[href=\"/css\"] {}</style></head><body>"
        "<a href=\"/one?a=1&amp;b=2\">one</a><A class=\"x\" HREF='/two'>two</A>"
        "<area shape=\"rect\" href=\"/three\"><abbr href=\"/not-a-link\">x</abbr>"
        "<!-- <a href=\"/comment\"> --><script>document.write('<a href=\"/script\">')</script>"
        "<a name=\"anchor\">no href</a><a href=/bare>bare</a></body></html>";
    EXPECT_EQ(dom_links(dom), (std::vector<std::string>{"/one?a=1&b=2", "/two", "/three", "/bare"}));
    EXPECT_EQ(dom_links(dom, 2).size(), 2u);
}

}  // namespace
}  // namespace qv::agent
