/*
 * Checks the table of compressed page files against the ui-dist folder it was built from, and how
 * requests are resolved over it. asset_keys lists the table, find_asset looks up one exact key,
 * and read_asset decompresses the entry found. serve_asset works one level higher: it maps a
 * request path to a key, falls back to the index page, and returns the body with its type and
 * encoding. content_type_for supplies that type from a key and the first bytes of the content. The
 * tests go from the raw table up to served paths and end with the type rules.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/test_paths.h"

namespace qv::shell {
namespace {

// Binary mode keeps the bytes as they are, and the empty braces make the end-of-stream iterator. A
// file that cannot be opened reads as an empty string, which then fails the comparison with the
// asset's content.
std::string assets_test_read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Assets, EveryEntryDecompressesToTheBuiltFile) {
    const auto dist = test::binary_dir() / "ui-dist";
    auto keys = asset_keys();
    // With an empty table the loop below would check nothing and pass.
    ASSERT_FALSE(keys.empty());
    std::size_t files = 0;
    // Folders are visited too but add 0, since the bool counts as 0 or 1. The equal counts find
    // built files that are missing from the table, which the loop over the keys could not notice.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) files += e.is_regular_file();
    EXPECT_EQ(keys.size(), files);
    for (auto key : keys) {
        SCOPED_TRACE(std::string(key));
        auto asset = find_asset(key);
        ASSERT_TRUE(asset);
        auto body = read_asset(*asset);
        ASSERT_TRUE(body);
        // Keys start with a slash. It has to go, because joining a path with an absolute one drops
        // the left side, and the read would leave dist.
        EXPECT_EQ(*body, assets_test_read(dist / std::string(key.substr(1))));
    }
}

// The stored stream goes out undecoded, so its type comes from its first bytes alone; it must
// still be the type the whole file gives.
TEST(Assets, StoredStreamKeepsTheTypeOfTheWholeFile) {
    for (auto key : asset_keys()) {
        SCOPED_TRACE(std::string(key));
        auto plain = serve_asset(key);
        auto stored = serve_asset(key, true);
        ASSERT_TRUE(plain);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->content_type, plain->content_type);
        // The reference type is worked out from the fully decompressed content, so a type guessed
        // wrongly from the compressed form shows up here.
        EXPECT_EQ(stored->content_type, content_type_for(key, *read_asset(*find_asset(key))));
        EXPECT_EQ(stored->content_encoding, "br");
        // The body is the table's own compressed bytes, passed on unchanged.
        EXPECT_EQ(stored->body, find_asset(key)->compressed);
        EXPECT_EQ(plain->content_encoding, "");
    }
}

// A raw lookup needs the leading slash and the exact case, and it has no fallback page. Those
// allowances belong to serve_asset.
TEST(Assets, RawLookupIsExact) {
    EXPECT_TRUE(find_asset("/index.html"));
    EXPECT_FALSE(find_asset("index.html"));
    EXPECT_FALSE(find_asset("/Index.html"));
    EXPECT_FALSE(find_asset("/assets/MAIN.js"));
}

struct ServeCase {
    const char* name;
    const char* path;
    const char* key;
};

class ServePath : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServePath, MapsOntoTheTable) {
    auto served = serve_asset(GetParam().path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, GetParam().key);
    // The flag follows the key that was found, not the path asked for: "/settings" has no
    // extension but is served as HTML.
    EXPECT_EQ(served->is_html, served->key.ends_with(".html"));
}

// One trailing slash still finds the script. A path that matches no key, be it a page route, a
// climb out of the folder or a name in the wrong case, gets the index page instead of an error.
INSTANTIATE_TEST_SUITE_P(
    Shell, ServePath,
    ::testing::Values(ServeCase{"root", "/", "/index.html"}, ServeCase{"empty", "", "/index.html"},
                      ServeCase{"index", "/index.html", "/index.html"}, ServeCase{"unknown", "/settings", "/index.html"},
                      ServeCase{"script", "/assets/main.js", "/assets/main.js"},
                      ServeCase{"trailing_slash", "/assets/main.js/", "/assets/main.js"},
                      ServeCase{"dot_dot", "/../../etc/passwd", "/index.html"},
                      ServeCase{"dot_dot_to_source", "/../src/main.ts", "/index.html"},
                      ServeCase{"case", "/ASSETS/main.js", "/index.html"}),
    [](const auto& info) { return std::string(info.param.name); });

// bytes is a std::string so that a case can hold zero bytes; the ico and webp cases pass a length,
// without which the literal would end at its first zero.
struct TypeCase {
    const char* name;
    const char* key;
    std::string bytes;
    const char* want;
};

class ContentType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ContentType, FromContentThenExtension) {
    EXPECT_EQ(content_type_for(GetParam().key, GetParam().bytes), GetParam().want);
}

// The PNG signature wins over the .bin name. Where neither the content nor the extension says
// anything, the answer is application/octet-stream.
INSTANTIATE_TEST_SUITE_P(
    Shell, ContentType,
    ::testing::Values(
        TypeCase{"html", "/index.html", "<!doctype html>", "text/html; charset=utf-8"},
        TypeCase{"css", "/assets/main.css", "body{}", "text/css; charset=utf-8"},
        TypeCase{"js", "/assets/main.js", "let a", "text/javascript; charset=utf-8"},
        TypeCase{"json", "/m/manifest.json", "{}", "application/json; charset=utf-8"},
        TypeCase{"svg", "/a.svg", "<svg/>", "image/svg+xml; charset=utf-8"},
        TypeCase{"ico", "/favicon.ico", std::string("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
        TypeCase{"png", "/logo.png", "\x89PNG\r\n\x1a\n....", "image/png"},
        TypeCase{"png_named_oddly", "/logo.bin", "\x89PNG\r\n\x1a\n....", "image/png"},
        TypeCase{"webp", "/a.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        TypeCase{"woff2", "/fonts/a.woff2", "wOF2\0\1\0\0", "font/woff2"},
        TypeCase{"unknown", "/a.bin", "plain", "application/octet-stream"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::shell
