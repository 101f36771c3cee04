// Choosing the model file by name tags, memory and back end, and the listing of the pickers.
#include <gtest/gtest.h>

#include "core/fs.h"
#include "llm/model_manager.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::llm {
namespace {

namespace fs = std::filesystem;

// manager's folders are built from dir, so dir has to be declared first. Both folders exist and
// are empty at the start of each test.
struct ModelDirs : ::testing::Test {
    test::TempDir dir{"models"};
    LlmModelManager manager{.models_dir = dir / "models", .fallback_dir = dir / "fallback"};

    void SetUp() override {
        ASSERT_TRUE(create_private_dir(manager.models_dir));
        ASSERT_TRUE(create_private_dir(*manager.fallback_dir));
    }
    // Uses EXPECT because ASSERT cannot stand in a function that returns a value. The files hold
    // nothing but the letter x, so the choice can rest on names and sizes only.
    fs::path put(const fs::path& folder, const std::string& name, std::size_t bytes = 1) {
        auto p = folder / name;
        EXPECT_TRUE(write_file_atomic(p, std::string(bytes, 'x'), 0644));
        return p;
    }
};

// An empty want means that no model is found, and an empty line that nothing is logged under
// [model].
struct MemoryCase { const char* name; std::vector<std::string> files; std::uint64_t memory_mb; std::string want; std::string line; };

class ChoiceByMemory : public ModelDirs, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(ChoiceByMemory, PicksByTagAndMemory) {
    const auto& c = GetParam();
    for (const auto& f : c.files) put(manager.models_dir, f);
    test::LogCapture logs(true);
    auto got = manager.best_model_for_system(c.memory_mb);
    EXPECT_EQ(got ? got->filename().string() : "", c.want);
    EXPECT_EQ(logs.lines_starting("[model]"), c.line.empty() ? std::vector<std::string>{} : std::vector{c.line});
}

// With both files present the limit is 10000 MB: 9999 takes E2B and 10000 takes E4B. The log
// divides by 1000 and drops the rest, so 9999 shows as 9GB and 16000 as 16GB. A lower-case tag
// does not count as one; the file is still picked, but without a Selected line.
INSTANTIATE_TEST_SUITE_P(
    Models, ChoiceByMemory,
    ::testing::Values(
        MemoryCase{"e4b_at_16000", {"gemma-4-E4B-it-Q4_K_M.gguf"}, 16000, "gemma-4-E4B-it-Q4_K_M.gguf",
                   "[model] Selected Gemma 4 E4B (16GB RAM available)"},
        MemoryCase{"e2b_below_10000", {"gemma-4-E4B-it.gguf", "gemma-4-E2B-it.gguf"}, 9999, "gemma-4-E2B-it.gguf",
                   "[model] Selected Gemma 4 E2B (9GB RAM available)"},
        MemoryCase{"e4b_from_10000", {"gemma-4-E4B-it.gguf", "gemma-4-E2B-it.gguf"}, 10000, "gemma-4-E4B-it.gguf",
                   "[model] Selected Gemma 4 E4B (10GB RAM available)"},
        MemoryCase{"e2b_when_no_e4b_file", {"gemma-4-E2B-it.gguf"}, 32000, "gemma-4-E2B-it.gguf",
                   "[model] Selected Gemma 4 E2B (32GB RAM available)"},
        MemoryCase{"tags_are_case_sensitive", {"gemma-4-e4b-it.gguf"}, 32000, "gemma-4-e4b-it.gguf", ""},
        MemoryCase{"upper_case_extension_is_no_model", {"gemma-4-E4B-it.GGUF"}, 32000, "", ""},
        MemoryCase{"nothing", {}, 32000, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelDirs, TheFallbackFolderComesSecond) {
    put(*manager.fallback_dir, "gemma-4-E2B-fallback.gguf");
    EXPECT_EQ(manager.find_model("E2B"), *manager.fallback_dir / "gemma-4-E2B-fallback.gguf");
    // The fallback file stays in place, so this shows that a match in models_dir wins as soon as
    // there is one.
    auto own = put(manager.models_dir, "gemma-4-E2B-own.gguf");
    EXPECT_EQ(manager.find_model("E2B"), own);
    EXPECT_EQ(find_gguf_model(manager), own);
    EXPECT_EQ(manager.find_model("E4B"), std::nullopt);
}

// Matching goes by name and does not check for a regular file. Such a folder is listed with size
// 0.
TEST_F(ModelDirs, AFolderNamedLikeAModelCountsAsOne) {
    ASSERT_TRUE(create_private_dir(manager.models_dir / "odd-E2B.gguf"));
    EXPECT_EQ(manager.find_model("E2B"), manager.models_dir / "odd-E2B.gguf");
    auto list = manager.list_available_models();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].size, 0u);
}

TEST_F(ModelDirs, WithoutAGpuTheSmallModelIsTakenWhateverTheMemory) {
    put(manager.models_dir, "gemma-4-E4B-it.gguf");
    auto e2b = put(manager.models_dir, "gemma-4-E2B-it.gguf");
    test::LogCapture logs(true);
    // 64000 MB would be ample for E4B, but without a GPU memory is not considered. The exact log
    // below shows that only the CPU notice is written, with no Selected line.
    EXPECT_EQ(select_llama_model_for_backend(manager, 64000, false), e2b);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "[llm] llama.cpp runs on the ggml CPU backend; using CPU-safe model/config fallback"}));
    EXPECT_EQ(select_llama_model_for_backend(manager, 64000, true), manager.models_dir / "gemma-4-E4B-it.gguf");
}

TEST_F(ModelDirs, WithoutTagsAnyModelFileServes) {
    auto any = put(manager.models_dir, "tiny-random.gguf");
    // A file without the .gguf extension must never be offered, even when no name carries a tag.
    put(manager.models_dir, "notes.txt");
    EXPECT_EQ(select_llama_model_for_backend(manager, 8000, false), any);
    EXPECT_EQ(select_llama_model_for_backend(manager, 8000, true), any);
}

TEST_F(ModelDirs, NoModelsAnywhere) {
    EXPECT_EQ(select_llama_model_for_backend(manager, 16000, true), std::nullopt);
    EXPECT_EQ(select_llama_model_for_backend(manager, 16000, false), std::nullopt);
    EXPECT_EQ(find_gguf_model(manager), std::nullopt);
    EXPECT_TRUE(manager.list_available_models().empty());
    // A folder that does not exist gives an empty list and not an error, and the fallback may be
    // left out altogether.
    LlmModelManager missing{.models_dir = dir / "absent", .fallback_dir = std::nullopt};
    EXPECT_TRUE(missing.list_available_models().empty());
}

TEST_F(ModelDirs, ListIsSmallestFirstAndOwnNamesHideFallbackNames) {
    auto big = put(manager.models_dir, "a-big.gguf", 5000);
    auto small = put(manager.models_dir, "z-small.gguf", 3000);
    put(manager.models_dir, "lower-e4b.gguf", 4000);
    // Shares its name with the 5000-byte file in models_dir and is hidden by it. If it were
    // listed, its 10 bytes would put it first and make five entries.
    put(*manager.fallback_dir, "a-big.gguf", 10);
    auto extra = put(*manager.fallback_dir, "extra.gguf", 4000);
    auto list = manager.list_available_models();
    std::vector<std::string> names;
    for (const auto& m : list) names.push_back(m.name);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list.front(), (ModelListEntry{"z-small", small, 3000}));
    EXPECT_EQ(list.back(), (ModelListEntry{"a-big", big, 5000}));
    // Equal sizes keep the folder order: models_dir before the fallback.
    EXPECT_EQ(names[1], "lower-e4b");
    // Both middle entries have 4000 bytes. Sorting ties by name would put extra before lower-e4b,
    // so this order can come only from the folders.
    EXPECT_EQ(list[2].path, extra);
}

// The root path has no file name to take a stem from, and the byte FF is never valid in UTF-8.
// Both give "unknown".
TEST(ModelNames, StemOrUnknown) {
    EXPECT_EQ(model_name_from_path("/m/gemma-4-E4B-it-Q4_K_M.gguf"), "gemma-4-E4B-it-Q4_K_M");
    EXPECT_EQ(model_name_from_path("/"), "unknown");
    EXPECT_EQ(model_name_from_path("/m/bad\xFF.gguf"), "unknown");
}

// 16777216 kB times 1024 is 17,179,869,184 bytes, or 17179 whole decimal megabytes. Text without a
// usable number gives 8000. The last check reads the machine it runs on, so it can only ask for
// more than 0.
TEST(SystemMemory, DecimalMegabytesOrTheDefault) {
    EXPECT_EQ(system_memory_mb_from_meminfo("MemTotal:       16777216 kB\nMemFree: 1 kB\n"), 17179u);
    EXPECT_EQ(system_memory_mb_from_meminfo(""), 8000u);
    EXPECT_EQ(system_memory_mb_from_meminfo("MemTotal: lots\n"), 8000u);
    EXPECT_GT(get_system_memory_mb_internal(), 0u);
}

}  // namespace
}  // namespace qv::llm
