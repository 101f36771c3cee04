// The run's trail of addresses: how addresses compare, how a page's links resolve, which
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
        {"https://example.org:443/a?b=1#top", "https://example.org/a?b=1"},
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

TEST(WebTrail, LinksResolveAgainstTheirPage) {
    const std::string base = "https://example.org/news/today.html?x=1";
    struct Case {
        const char* href;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"/about", "https://example.org/about"},
        {"more.html", "https://example.org/news/more.html"},
        {"../team/", "https://example.org/team/"},
        {"./a/../b", "https://example.org/news/b"},
        {"?page=2", "https://example.org/news/today.html?page=2"},
        {"//cdn.example.net/x", "https://cdn.example.net/x"},
        {"  https://Other.test/p?q=1#f  ", "https://other.test/p?q=1"},
        {"#section", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"mailto:dana@example.org", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_link(base, c.href), c.url) << c.href;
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

    WebTrail trail;
    trail.add_links("https://example.org/page", dom_links(dom));
    EXPECT_TRUE(trail.allows("https://example.org/one?a=1&b=2"));
    EXPECT_TRUE(trail.allows("https://EXAMPLE.org/two#x"));
    EXPECT_FALSE(trail.allows("https://example.org/one?a=1&b=3"));
    EXPECT_FALSE(trail.allows("https://example.org/script"));
    EXPECT_FALSE(trail.allows("not an address"));
}

}  // namespace
}  // namespace qv::agent
