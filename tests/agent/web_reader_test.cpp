// Page reads through the real headless Chromium against a loopback page server: text a script
// wrote, the cuts, blank pages, failures, a stuck browser, and nothing left behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent/web_reader.h"
#include "agent/web_tools.h"
#include "agent/web_trail.h"
#include "web_fixture.h"
#include "core/fd_io.h"
#include "core/fs.h"
#include "core/text.h"
#include "db/state.h"
#include "memory/textutil.h"
#include "support/fake_llm_server.h"
#include "support/page_host.h"
#include "support/temp_dir.h"

namespace qv::agent::test {
namespace {

using namespace std::chrono_literals;
using qv::test::PageHost;

// Processes whose command line names `needle`.
std::vector<std::string> processes_naming(const std::string& needle) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string cmd;
        try {
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            cmd.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue;   // the process ended while it was read (ESRCH)
        }
        if (cmd.find(needle) != std::string::npos) found.push_back(entry.path().filename().string());
    }
    return found;
}

struct ChromiumReads : AgentTest {
    qv::test::TempDir profiles{"web-profiles"};
    qv::test::FakeLlmServer pages;

    ChromiumReads() {
        use_reader({});
        ctx.web_trail = std::make_shared<WebTrail>();
        ctx.web_trail->add(page_url());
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
    EXPECT_EQ(inside_marks(ok("read_page", {{"url", page_url()}})), "Static\nwritten later");
    EXPECT_EQ(idle_read_page(db, page_url()).value_or("failed"), "Static\nwritten later");
    ASSERT_TRUE(db::set_setting(db, kSearchUrlSetting, pages.url() + "/search"));
    ctx.web_trail->add_user_text("acme q3");
    EXPECT_EQ(inside_marks(ok("web_search", {{"query", "acme q3"}})), "Static\nwritten later");
    bool searched = false;
    for (const auto& r : pages.requests()) searched = searched || r.target == "/search?q=acme+q3";
    EXPECT_TRUE(searched);
    expect_nothing_left();
}

// The reader gives what a person sees, which is what Chromium's own innerText holds: a class the
// page's style sheet hides and the body of a closed <details> are left out (as are inline
// display:none and the hidden attribute). The peer is the same page, whose script puts the
// browser's innerText of its body in place of the body before the DOM is taken.
TEST_F(ChromiumReads, TextThePageNeverShowsIsLeftOut) {
    const std::string page =
        "<html><head><style>.hide-me{display:none} .menu{display:none} .menu.open{display:block} "
        "#gone{visibility:hidden}</style></head><body><h1>Visible heading</h1><p class=\"hide-me\">Hidden by its "
        "class</p><div class=\"menu open\">Open menu</div><div class=menu>Closed menu</div><p id=gone>Gone by its "
        "id</p><p style=\"display:none\">Inline none</p><p hidden>Hidden attribute</p>"
        "<details><summary>Question one</summary>Answer one is folded away</details>"
        "<details open><summary>Question two</summary>Answer two shows</details><p>Last line</p>";
    const std::string inner_text =
        "<script>addEventListener('load', () => { const t = document.body.innerText; document.body.innerHTML = ''; "
        "const p = document.createElement('pre'); p.textContent = t; document.body.append(p); });</script>";
    auto read = [&](const std::string& html) {
        serve(html);
        auto got = web_reader()->read({.url = page_url(), .budget = std::chrono::milliseconds(2000), .allow_private = true});
        EXPECT_TRUE(got) << got.error().message();
        return got ? got->text : std::string();
    };
    const std::string ours = read(page + "</body></html>");
    const std::string chromium = read(page + inner_text + "</body></html>");
    EXPECT_EQ(ours, "Visible heading\nOpen menu\nQuestion one\nQuestion two\nAnswer two shows\n\nLast line");
    EXPECT_EQ(split_whitespace(ours), split_whitespace(chromium)) << chromium;
    expect_nothing_left();
}

// A page saved from the web reads on the prep route as the web reader's browser reads it
// online: the charset it declares, as browsers take the label (GB2312 and GBK as GB18030,
// Latin-1 as Windows-1252).
TEST_F(ChromiumReads, ASavedPageInALegacyCharsetReadsAsTheBrowserReadsIt) {
    struct Case {
        const char* name;
        std::string html;
    };
    const Case cases[] = {
        {"gb2312_holding_a_four_byte_sequence",
         "<html><head><meta charset=\"gb2312\"></head><body><p>\xD6\xD0\xCE\xC4 \x95\x32\x82\x36 end</p></body></html>"},
        {"gbk_label", "<html><head><meta charset=\"GBK\"></head><body><p>\x81\x30\x8A\x32 \xA1\xA4 \xD6\xD0</p></body></html>"},
        {"latin1_label", "<html><head><meta charset=\"iso-8859-1\"></head><body><p>caf\xE9 \x80 5</p></body></html>"},
        {"koi8_r", "<html><head><meta charset=\"koi8-r\"></head><body><p>\xF0\xD2\xC9\xD7\xC5\xD4</p></body></html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.html);
        auto browser = web_reader()->read({.url = page_url(), .budget = std::chrono::milliseconds(2000), .allow_private = true});
        ASSERT_TRUE(browser) << browser.error().message();
        EXPECT_EQ(memory::textutil::html_document_text(c.html), browser->text);
        EXPECT_EQ(browser->text.find("\xEF\xBF\xBD"), std::string::npos) << browser->text;
    }
    expect_nothing_left();
}

// A page's scripts see the desktop window the style reading matches its media queries against.
TEST_F(ChromiumReads, PagesAreLaidOutAtADesktopWidth) {
    serve("<body><p id=w>narrow window</p><script>if (matchMedia('(min-width: 1200px)').matches) "
          "document.getElementById('w').textContent = 'desktop window';</script></body>");
    EXPECT_EQ(inside_marks(ok("read_page", {{"url", page_url()}})), "desktop window");
    expect_nothing_left();
}

TEST_F(ChromiumReads, LongTextIsCutAndBlankPagesAreNamed) {
    // 6,001 bytes of text; byte 6,000 ends the "é".
    serve("<meta charset=utf-8><body><p>" + std::string(5998, 'a') + "\xC3\xA9" + "b</p></body>");
    auto text = inside_marks(ok("read_page", {{"url", page_url()}}));
    EXPECT_EQ(text.size(), 6000u);
    EXPECT_TRUE(text == std::string(5998, 'a') + "\xC3\xA9") << text.substr(5990);
    serve("<body><script>var x = 1;</script>  <div hidden>not shown</div></body>");
    EXPECT_EQ(ok("read_page", {{"url", page_url()}}), "Page returned no readable text.");
    expect_nothing_left();
}

TEST_F(ChromiumReads, FailuresNameTheirCause) {
    std::string closed;
    int closed_port = 0;
    {
        qv::test::FakeLlmServer gone;
        closed = gone.url() + "/";
        closed_port = gone.port();
    }
    ctx.web_trail->add(closed);
    // The guard makes the connection, so it names why there was none.
    EXPECT_EQ(failure("read_page", {{"url", closed}}),
              fmt::format("Browser error: Page load failed: 127.0.0.1 (no connection to port {}: Connection refused)",
                          closed_port));

    use_reader({.program = (profiles.path() / "no-such-browser").string()});
    EXPECT_EQ(failure("read_page", {{"url", page_url()}}), "Browser automation failed: No such file or directory");
    auto idle = idle_read_page(db, page_url());
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().message(), "Browser background fetch failed: No such file or directory");
    expect_nothing_left();
}

TEST_F(ChromiumReads, AStuckBrowserIsKilledWithItsHelpers) {
    // A script that never yields stops the virtual clock: only the wall limit ends the read.
    serve("<body>spin<script>while (true) {}</script></body>");
    use_reader({.wall_limit = 3s});
    EXPECT_EQ(failure("read_page", {{"url", page_url()}}), "Browser error: no page after 3 s");
    expect_nothing_left();
}

// The model's first URL is a public page (a loopback address standing in for one); what the page
// then does to reach the "internal" host on 127.0.0.1 (a redirect, a meta refresh, a script's
// navigation, images and fetches, a name that resolves to loopback) must fail, however it
// comes, and nothing of the internal page may reach the model.
struct GuardedReads : AgentTest {
    qv::test::TempDir profiles{"web-guarded"};
    PageHost internal{"127.0.0.1"};
    PageHost outside{"127.0.0.2"};

    // Every host and port the browser asked the guard for, read after read.
    std::mutex asked_mutex;
    std::vector<std::string> asked;
    // The tools' own check of the first URL knows no stand-in: the reader is asked directly.
    ChromiumReader reader{{.profile_root = profiles.path(),
                           .treat_as_public = {"127.0.0.2"},
                           .on_requests = [this](const std::vector<std::string>& hosts) {
                               std::lock_guard lock(asked_mutex);
                               asked.insert(asked.end(), hosts.begin(), hosts.end());
                           }}};

    GuardedReads() {
        internal.serve("/internal", {.body = "<body>INTERNAL-SECRET</body>"});
        internal.serve("/api", {.body = "INTERNAL-API", .content_type = "text/plain"});
    }
    std::string read_direct(const std::string& url) {
        auto r = reader.read({.url = url, .budget = 5s});
        return r ? r->text : "Error: " + r.error().message();
    }
    std::string read(std::string_view path) { return read_direct(outside.url(path)); }
};

TEST_F(GuardedReads, NoHopOfAReadReachesThisMachine) {
    const std::string secret_url = internal.url("/internal");
    outside.serve("/plain", {.body = "<body>public text</body>"});
    outside.serve("/redirect", {.status = 302, .location = secret_url});
    outside.serve("/named", {.status = 302, .location = fmt::format("http://localhost:{}/internal", internal.port)});
    outside.serve("/meta", {.body = "<head><meta http-equiv=refresh content=\"0;url=" + secret_url +
                                    "\"></head><body>waiting</body>"});
    outside.serve("/script", {.body = "<body>moving<script>location.href = '" + secret_url + "';</script></body>"});
    outside.serve("/resources",
                  {.body = "<body><p id=out>public</p><img src='" + internal.url("/pixel") + "'><script>"
                           "fetch('" + internal.url("/api") + "').then(r => r.text())"
                           ".then(t => { document.getElementById('out').textContent = t; })"
                           ".catch(() => { document.getElementById('out').textContent = 'fetch refused'; });"
                           "</script></body>"});

    EXPECT_EQ(read("/plain"), "public text") << "the public host is read through the guard";
    EXPECT_EQ(read_direct(internal.url("/internal")),
              "Error: Browser error: Page load failed: 127.0.0.1 (127.0.0.1 is a local or private address)")
        << "the first URL itself is refused, whatever the tools checked before";
    for (const char* path : {"/redirect", "/named", "/meta", "/script", "/resources"}) {
        SCOPED_TRACE(path);
        const std::string text = read(path);
        EXPECT_EQ(text.find("INTERNAL"), std::string::npos) << text;
    }
    EXPECT_EQ(read("/resources"), "fetch refused");
    EXPECT_EQ(internal.hits, 0) << "a request reached the internal host";
}

// The browser's own calls home (its clock, component updates, the account check) would tell
// the vendor a read happened and from where: a plain page read asks for the page's host alone.
TEST_F(GuardedReads, TheBrowserCallsNoHostOfItsOwn) {
    outside.serve("/plain", {.body = "<body>public text</body>"});
    EXPECT_EQ(read("/plain"), "public text");
    std::lock_guard lock(asked_mutex);
    ASSERT_FALSE(asked.empty());
    for (const auto& host : asked) EXPECT_EQ(host, outside.authority());
}

// WebRTC and WebTransport speak UDP beside the proxy: a page's STUN request or QUIC handshake to
// a host of this machine must not leave the browser. An image that comes late keeps the page
// loading while candidates gather.
TEST_F(GuardedReads, APagesUdpSendsNothingToThisMachine) {
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(udp.valid());
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
    outside.serve("/slow", {.body = "", .content_type = "image/png", .delay = 3s});
    outside.serve("/udp",
                  {.body = fmt::format("<body>calling<img src='{}'><script>"
                                       "const pc = new RTCPeerConnection({{iceServers: [{{urls: 'stun:127.0.0.1:{}'}}]}});"
                                       "pc.createDataChannel('x');"
                                       "pc.createOffer().then(o => pc.setLocalDescription(o));"
                                       "try {{ new WebTransport('https://127.0.0.1:{}/'); }} catch (e) {{}}"
                                       "</script></body>",
                                       outside.url("/slow"), ntohs(at.sin_port), ntohs(at.sin_port))});
    EXPECT_EQ(read("/udp"), "calling");
    char packet[2048];
    EXPECT_LT(::recv(udp.get(), packet, sizeof packet, MSG_DONTWAIT), 0) << "a UDP packet reached 127.0.0.1";
}

}  // namespace
}  // namespace qv::agent::test
