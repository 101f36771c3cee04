// What a model file's header says: the generated tiny model as llama.cpp's own writer made it,
// and headers of our own making that end early, lie about their lengths or are no GGUF at all.
#include <gtest/gtest.h>

#include <cstring>

#include "core/fs.h"
#include "llm/gguf_info.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::llm {
namespace {

// A GGUF header written byte by byte, so a case can cut it or lie in it.
struct Header {
    std::string bytes;
    void raw(const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); }
    // The lowest byte goes first by shifting, so the result is little-endian on any host. T sets
    // the field's width: num<std::uint32_t>(9) gives 09 00 00 00, and a 64-bit count has to name
    // std::uint64_t or every field after it shifts.
    template <typename T>
    Header& num(T v) {
        unsigned char b[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i));
        raw(b, sizeof b);
        return *this;
    }
    // A GGUF string is a 64-bit length and then the bytes, with no terminator: "bc" takes ten
    // bytes, "" just the eight of its length.
    Header& str(std::string_view s) {
        num<std::uint64_t>(s.size());
        raw(s.data(), s.size());
        return *this;
    }
    // The tensor count is written as zero. `keys` is a promise that nothing here checks against
    // the keys appended later, so the caller has to count them for a well-formed header.
    Header& start(std::uint64_t keys, std::uint32_t version = 3) {
        raw("GGUF", 4);
        return num(version).num<std::uint64_t>(0).num(keys);
    }
    Header& text_key(std::string_view key, std::string_view value) { return str(key).num<std::uint32_t>(8).str(value); }
    Header& u32_key(std::string_view key, std::uint32_t value) { return str(key).num<std::uint32_t>(4).num(value); }
};

struct GgufTest : ::testing::Test {
    test::TempDir dir{"gguf"};
    // A second write in the same test replaces model.gguf, so each case in a loop is read under
    // one name and its error text can be compared whole.
    std::filesystem::path write(const std::string& bytes) {
        auto p = dir / "model.gguf";
        EXPECT_TRUE(write_file_atomic(p, bytes));
        return p;
    }
};

TEST_F(GgufTest, ReadsWhatTheGeneratedModelSays) {
    ASSERT_TRUE(test::generated_file_ready(test::tiny_gguf_model()));
    auto info = read_gguf_info(test::tiny_gguf_model());
    ASSERT_TRUE(info) << info.error().describe();
    EXPECT_EQ(info->architecture, "llama");
    EXPECT_EQ(info->name, "tiny-random");
    EXPECT_EQ(info->size_label, "");
    EXPECT_EQ(info->context_length, 2048u);
    EXPECT_EQ(info->layers, 2u);
}

// The architecture's numbers may come before the key that names it; vocabularies and other
// values in between are skipped by their lengths.
TEST_F(GgufTest, FindsTheArchitecturesNumbersWhereverTheyStand) {
    Header h;
    // Six keys are promised and six follow. The reader meets gemma3.context_length before it can
    // know that gemma3 is the architecture.
    h.start(6).u32_key("gemma3.context_length", 32768);
    // Strings have no common width, so getting past these three means reading three lengths; the
    // scores below are a plain 2 * 4 = 8 bytes. One wrong step here and the architecture key
    // behind them is lost.
    h.str("tokenizer.ggml.tokens").num<std::uint32_t>(9).num<std::uint32_t>(8).num<std::uint64_t>(3).str("a").str("bc").str("");
    h.str("tokenizer.ggml.scores").num<std::uint32_t>(9).num<std::uint32_t>(6).num<std::uint64_t>(2).num<std::uint32_t>(0).num<std::uint32_t>(0);
    h.text_key("general.architecture", "gemma3").text_key("general.size_label", "4B");
    h.str("gemma3.block_count").num<std::uint32_t>(10).num<std::uint64_t>(34);
    auto info = read_gguf_info(write(h.bytes));
    ASSERT_TRUE(info) << info.error().describe();
    EXPECT_EQ(info->architecture, "gemma3");
    EXPECT_EQ(info->size_label, "4B");
    EXPECT_EQ(info->name, "");
    EXPECT_EQ(info->context_length, 32768u);
    EXPECT_EQ(info->layers, 34u);
}

TEST_F(GgufTest, RefusesWhatIsNoWholeHeader) {
    Header long_string;
    // The key is whole, but its value claims a billion bytes where three follow, so the error can
    // still name the key.
    long_string.start(1).str("general.name").num<std::uint32_t>(8).num<std::uint64_t>(1'000'000'000).raw("abc", 3);
    Header huge_array;
    // The lengths alone of 2^60 strings would fill 2^63 bytes. None follow, and the count has to
    // end in an error, not in an allocation.
    huge_array.start(1).str("tokenizer.ggml.tokens").num<std::uint32_t>(9).num<std::uint32_t>(8).num<std::uint64_t>(1ull << 60);
    Header nested;
    nested.start(1).str("x").num<std::uint32_t>(9).num<std::uint32_t>(9).num<std::uint64_t>(1).num<std::uint32_t>(9)
        .num<std::uint64_t>(1).num<std::uint32_t>(9).num<std::uint64_t>(1);
    Header unknown_type;
    unknown_type.start(1).str("x").num<std::uint32_t>(99);
    Header version;
    // With zero keys promised this header is complete, which leaves the version as the one reason
    // to refuse it.
    version.start(0, 1);
    struct Case {
        const char* name;
        std::string bytes;
        std::string want;
    };
    // The last case has one good key of five promised. It fails on reaching for the second,
    // outside any value, hence the text about the header and not about a key.
    for (const auto& c : std::vector<Case>{
             {"empty", "", "model.gguf: not a GGUF file"},
             {"other_magic", "GGML\x03\0\0\0", "model.gguf: not a GGUF file"},
             {"cut_after_magic", "GGUF\x03\0", "model.gguf: the header is cut short"},
             {"old_version", version.bytes, "model.gguf: GGUF version 1 is not read here"},
             {"string_past_the_end", long_string.bytes, "model.gguf: the value of general.name is cut short or malformed"},
             {"array_past_the_end", huge_array.bytes,
              "model.gguf: the value of tokenizer.ggml.tokens is cut short or malformed"},
             {"arrays_too_deep", nested.bytes, "model.gguf: the value of x is cut short or malformed"},
             {"unknown_type", unknown_type.bytes, "model.gguf: the value of x is cut short or malformed"},
             {"key_count_past_the_keys", Header().start(5).text_key("general.name", "m").bytes,
              "model.gguf: the header is cut short"}}) {
        SCOPED_TRACE(c.name);
        auto info = read_gguf_info(write(c.bytes));
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().message(), c.want);
    }
    auto missing = read_gguf_info(dir / "absent.gguf");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("absent.gguf: ")) << missing.error().message();
}

}  // namespace
}  // namespace qv::llm
