// The outbound client's GETs against a scripted loopback server: the body in memory and in a
// file, each with its cap, the headers sent, a broken stream; and the address and header checks.
#include "core/http_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/fs.h"
#include "support/fake_llm_server.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Every request in these tests goes through this one configuration. The 10 s total is ample for
// loopback exchanges of a few hundred kilobytes.
HttpsClient http_test_client() { return HttpsClient::create(HttpLimits{.total = 10s}).value(); }

// The server answers in script order, one reply for each request. A 204 and a 404 still come back
// as results, not errors: an error is kept for a transfer that fails, and the caller reads the
// status.
TEST(HttpGet, BodyInMemorySendsTheHeadersAndKeepsTheStatus) {
    test::FakeLlmServer srv({{.body = "manifest"}, {.status = 204}, {.status = 404, .body = "gone"}});
    auto client = http_test_client();
    const HttpHeaders headers = {{"Authorization", "Bearer t0k"}};
    // "manifest" is exactly 8 bytes, so a body that just fills the cap of 8 must pass.
    auto ok = client.get(srv.url() + "/m?a=1", headers, 8);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "manifest");
    auto empty = client.get(srv.url() + "/m", {}, 8);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 204);
    auto missing = client.get(srv.url() + "/m", {}, 8);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    const auto sent = srv.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, "/m?a=1");
    EXPECT_EQ(sent[0].headers.find("Authorization")->second, "Bearer t0k");
    EXPECT_EQ(sent[1].headers.count("Authorization"), 0u) << "headers belong to their own request";
}

TEST(HttpGet, ABodyPastItsCapFails) {
    // Both replies hold 9 bytes, one whole and one as 5 + 4. In the second the first chunk fits
    // the cap of 8 and only the sum passes it, so the count has to run across chunks.
    test::FakeLlmServer srv({{.body = "123456789"}, {.chunks = {"12345", "6789"}}});
    auto client = http_test_client();
    for (int i = 0; i < 2; ++i) {
        auto r = client.get(srv.url(), {}, 8);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().too_large);
        EXPECT_EQ(r.error().message, "reply larger than 8 bytes");
    }
}

// Members are built in this order: the path needs dir, and open needs the path. The client writes
// through fd while the tests read back by path, so no seek is needed. The destructor closes fd
// before dir is destroyed.
struct FileGet : ::testing::Test {
    test::TempDir dir{"http"};
    std::filesystem::path file = dir / "body";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ~FileGet() override { ::close(fd); }
    // A failed read gives "?", which differs from the expected body and so shows up as a mismatch.
    std::string written() { return read_file(file).value_or("?"); }
};

TEST_F(FileGet, StreamsTheBodyIntoTheFile) {
    const std::string body(300000, 'x');
    test::FakeLlmServer srv({{.chunks = {body.substr(0, 100000), body.substr(100000)}}});
    // The cap equals the body's 300000 bytes, sent as 100000 + 200000, so a file that just reaches
    // its cap is accepted.
    auto r = http_test_client().get_to_file(srv.url() + "/pkg", {{"X-A", "1"}}, fd, body.size());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->bytes, body.size());
    EXPECT_EQ(written(), body);
    EXPECT_EQ(srv.requests()[0].headers.find("X-A")->second, "1");
}

TEST_F(FileGet, CapBrokenStreamAndErrorStatus) {
    // One reply for each call below: 11 bytes against a cap of 10, a stream cut after its first
    // chunk, and a 404 with a short body.
    test::FakeLlmServer srv({{.body = std::string(11, 'a')},
                             {.chunks = {"abc", "def"}, .cut_after = 1},
                             {.status = 404, .body = "no"}});
    auto client = http_test_client();
    auto big = client.get_to_file(srv.url(), {}, fd, 10);
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().too_large);
    EXPECT_EQ(big.error().message, "reply larger than 10 bytes");

    auto cut = client.get_to_file(srv.url(), {}, fd, 10);
    ASSERT_FALSE(cut) << "a stream that breaks off is no reply";
    // Only "abc" was sent, 3 bytes of the 10 allowed, so the error must not be blamed on the cap.
    EXPECT_FALSE(cut.error().too_large);
    EXPECT_FALSE(cut.error().message.empty());

    auto missing = client.get_to_file(srv.url(), {}, fd, 10);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404) << "the status is the caller's to judge";
}

TEST_F(FileGet, AWriteErrorStopsTheTransfer) {
    test::FakeLlmServer srv({{.body = "abc"}});
    // The fixture has already created the file, so this open works, but writing through a
    // read-only descriptor fails with EBADF. The expected message is the system's text for it; 3
    // bytes are well under the cap.
    const int read_only = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    auto r = http_test_client().get_to_file(srv.url(), {}, read_only, 10);
    ::close(read_only);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Bad file descriptor");
}

TEST(HttpChecks, UrlsAndHeaderValues) {
    EXPECT_TRUE(check_url("https://updates.test/api?x={{arch}}"));
    EXPECT_TRUE(check_url("http://127.0.0.1:9/x"));
    for (const char* bad : {"not a url", "", "/api/qel/releases/check", "https://"}) {
        SCOPED_TRACE(bad);
        auto r = check_url(bad);
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().message().empty());
    }
    // A tab is a control character too, yet it is accepted; line feed, carriage return and DEL
    // (0x7f) are not.
    EXPECT_TRUE(check_header_value("Bearer abc.def-\t~"));
    for (const char* bad : {"Bearer a\nX-Evil: 1", "Bearer a\r", "a\x7f"}) {
        SCOPED_TRACE(bad);
        auto r = check_header_value(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "control character in header value");
    }
}

}  // namespace
}  // namespace qv
