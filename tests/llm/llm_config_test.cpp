/*
 * Saves, damages and reloads an LLM settings file inside a temporary home, and checks the
 * resulting config, the text on disk and the log lines. Most tests go through a fixture that
 * writes a file, calls load_or_detect on it and compares the result with a balanced preset built
 * from the same hardware and model names. Two kinds of damage are told apart: a fault in the main
 * members replaces the whole file and keeps the old text as .bak, while a fault inside a
 * speculative section resets that section alone. The default path must match the fixture's path,
 * because preserve_speculative_sections takes no path of its own.
 */
#include "llm/llm_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::llm {
namespace {

namespace fs = std::filesystem;

// With a GPU: the presets' layer counts are for one.
HardwareProfile sixteen_gib() {
    HardwareProfile p;
    // 16 GiB is 17,179,869,184 bytes, which is 17 in whole decimal gigabytes. The thread counts
    // expected further down, 4 for quality and 3 for balanced, hold for this profile, so a change
    // here changes the expected texts too.
    p.total_ram_gb = 17;
    p.perf_cores = 4;
    p.total_cores = 8;
    // The ULL suffix is needed: 8 << 30 is 2^33, which does not fit a 32-bit int.
    p.gpu = GpuDevice{.name = "Vulkan0", .description = "Radeon", .memory_total_bytes = 8ULL << 30};
    return p;
}

// The balanced and quality presets are both expected to pick the E4B name out of this list.
const std::vector<std::string> kModels = {"gemma-E2B-q4", "gemma-E4B-q4"};

// Members are built in declaration order, and home and path both use dir, so dir has to stay
// first. Destruction runs in reverse, so the directory outlives the home that points into it.
struct ConfigTest : ::testing::Test {
    test::TempDir dir{"llm-config"};
    test::ScopedHome home{dir.path()};
    fs::path path = dir.path() / "home" / ".quorvane-listener" / "llm-config.json";
    // Built from the same profile and names that load() passes on, so a freshly detected config
    // must compare equal to it.
    LlmConfig balanced = LlmConfig::for_preset("balanced", sixteen_gib(), kModels);

    // The ASSERT macros need a void function and leave only this helper. A failed write marks the
    // test as failed, but the calling test still runs on.
    void write(const std::string& text) {
        ASSERT_TRUE(create_private_dir(path.parent_path()));
        ASSERT_TRUE(write_file_atomic(path, text));
    }
    // A file that cannot be read gives "<missing>", which equals no settings text, so a comparison
    // fails with a readable message instead of reading an empty result.
    std::string stored() const { return read_file(path).value_or("<missing>"); }
    LlmConfig load() { return LlmConfig::load_or_detect(path, sixteen_gib(), kModels); }
};

// A valid file with one extra member spliced in before the closing brace.
std::string file_with(const std::string& extra) {
    // The text is left open so that extra can follow the last member: "threads": 2 as extra gives
    // ..."preset": "quality", "threads": 2}. The values for threads_batch (6) and context_size
    // (65536) differ from the quality preset's 4 and 32768, so a test can tell a file that was
    // read from a preset that was worked out again.
    std::string base = R"({"model_name": "gemma-E4B-q4", "threads": 4, "threads_batch": 6, "context_size": 65536,
        "batch_size": 1024, "gpu_layers": 99, "preset": "quality")";
    return base + (extra.empty() ? "" : ", " + extra) + "}";
}

TEST_F(ConfigTest, SavedFileHasTheLayoutAndLoadsBackEqual) {
    auto path_or = default_llm_config_path();
    ASSERT_TRUE(path_or);
    EXPECT_EQ(*path_or, path);

    LlmConfig c = LlmConfig::for_preset("quality", sixteen_gib(), kModels);
    // 3 differs from the 2 used when the member is absent, so losing it on the way to disk or back
    // would break the equality check below.
    c.parallel_slots = 3;
    c.speculative.mode = LlmSpeculativeMode::ngram;
    c.speculative.draft_model_path = "/m/draft.gguf";
    c.speculative_canary = SpeculativeCanaryRecord{.server_build = "b1", .model_name = "gemma-E4B-q4",
                                                   .mode = "ngram", .tps = 21.5, .verdict = "pass",
                                                   .below_streak = 1};
    ASSERT_TRUE(c.save(path));
    // Compared as a whole text, so key order, the two-space indent and the absence of a final line
    // break all count. Unset optional values, here mtp_draft_model_path and baseline_tps, are
    // written as null and not left out.
    EXPECT_EQ(stored(), R"({
  "model_name": "gemma-E4B-q4",
  "threads": 4,
  "threads_batch": 4,
  "context_size": 32768,
  "batch_size": 1024,
  "gpu_layers": 99,
  "preset": "quality",
  "parallel_slots": 3,
  "speculative": {
    "mode": "ngram",
    "ngram_type": "ngram-simple",
    "draft_max": 64,
    "ngram_size_n": 12,
    "ngram_size_m": 48,
    "draft_model_path": "/m/draft.gguf",
    "draft_tokens": 16,
    "mtp_draft_model_path": null,
    "mtp_draft_n_max": 2
  },
  "speculative_canary": {
    "server_build": "b1",
    "model_name": "gemma-E4B-q4",
    "mode": "ngram",
    "tps": 21.5,
    "verdict": "pass",
    "baseline_tps": null,
    "below_streak": 1
  }
})");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 0077 covers the permission bits of group and others. Mode 0600 gives 0, while 0644
    // would give 044 and fail.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the settings file is private";

    // Capture starts after the save, so the exact list below holds only what loading writes. The
    // context is logged in units of 1024: 32768 becomes 32K.
    test::LogCapture logs(true);
    EXPECT_EQ(load(), c);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                "[config] Loaded LLM config: preset=quality, model=gemma-E4B-q4, threads=4, ctx=32K"});
}

TEST_F(ConfigTest, MissingFileIsDetectedAndSaved) {
    test::LogCapture logs(true);
    // This call also writes the file, so it must run before the checks on the stored text and on
    // .bak. With no earlier file there is nothing to back up.
    EXPECT_EQ(load(), balanced);
    EXPECT_EQ(stored(), balanced.to_file_text());
    EXPECT_FALSE(fs::exists(path.string() + ".bak"));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                "[config] Auto-detected LLM config: preset=balanced, model=gemma-E4B-q4, threads=3, ctx=32K"});
}

// The pair holds the test's name and the full text of the damaged file.
class DamagedFile : public ConfigTest, public ::testing::WithParamInterface<std::pair<const char*, std::string>> {};

// The backup must match the damaged text byte for byte, so a user's hand-edited file can be
// recovered after the balanced settings take its place.
TEST_P(DamagedFile, IsKeptAsBakAndReplacedByBalanced) {
    const std::string& text = GetParam().second;
    write(text);
    test::LogCapture logs(true);
    EXPECT_EQ(load(), balanced);
    EXPECT_EQ(stored(), balanced.to_file_text());
    EXPECT_EQ(read_file(path.string() + ".bak").value_or("<missing>"), text);
    EXPECT_TRUE(logs.contains("[config] Auto-detected LLM config: preset=balanced, model=gemma-E4B-q4, threads=3, ctx=32K"));
}

// The replace calls cut out exactly "threads": 4, which is 12 characters with its quotes, or the
// 14 characters of the quoted model name. The closing quote in the search text keeps it from
// matching threads_batch. 4294967296 is 2^32, one more than a u32 can hold. In the last case the
// bare word off makes the whole text invalid JSON, so the milder treatment of a bad section does
// not apply.
INSTANTIATE_TEST_SUITE_P(
    Config, DamagedFile,
    ::testing::Values(std::pair{"not_json", std::string("{\"model_name\": ")},
                      std::pair{"not_an_object", std::string("[1, 2]")},
                      std::pair{"missing_threads", std::string(R"({"model_name": "m", "threads_batch": 1, "context_size": 1,
                                "batch_size": 1, "gpu_layers": 1, "preset": "speed"})")},
                      std::pair{"fractional_threads", file_with("").replace(file_with("").find("\"threads\": 4"), 12, "\"threads\": 4.5")},
                      std::pair{"negative_threads", file_with("").replace(file_with("").find("\"threads\": 4"), 12, "\"threads\": -1")},
                      std::pair{"threads_over_u32", file_with("").replace(file_with("").find("\"threads\": 4"), 12, "\"threads\": 4294967296")},
                      std::pair{"duplicate_key", file_with(R"("threads": 2)")},
                      std::pair{"slots_as_text", file_with(R"("parallel_slots": "2")")},
                      std::pair{"model_name_number", file_with("").replace(file_with("").find("\"gemma-E4B-q4\""), 14, "5")},
                      std::pair{"not_json_inside_a_section", file_with(R"("speculative": {"mode": off})")}),
    [](const auto& info) { return std::string(info.param.first); });

// The settings form shows these texts, so each names the first fault.
TEST(ConfigParse, NamesTheFirstFault) {
    const std::string whole = file_with("");
    // Copies whole before replacing, because replace changes its string in place and each case
    // needs the intact text to start from.
    auto threads = [&](const char* value) {
        return std::string(whole).replace(whole.find("\"threads\": 4"), 12, std::string("\"threads\": ") + value);
    };
    struct Case {
        std::string text, error;
    };
    // The third text lacks five members, and only threads_batch, the first of them, is named. A
    // negative number is reported as a wrong type, whereas 2^32 is an integer of the right kind
    // and is reported as a wrong value, with the number in the message.
    for (const auto& c : {Case{"[1, 2]", "invalid type: sequence, expected struct LlmConfig"},
                          Case{"null", "invalid type: null, expected struct LlmConfig"},
                          Case{R"({"model_name": "m", "threads": 1})", "missing field `threads_batch`"},
                          Case{file_with(R"("threads": 2)"), "duplicate field `threads`"},
                          Case{threads("-1"), "invalid type: integer, expected u32"},
                          Case{threads("4.5"), "invalid type: floating point, expected u32"},
                          Case{threads("4294967296"), "invalid value: integer `4294967296`, expected u32"},
                          Case{R"({"model_name": 5, "threads": 1, "threads_batch": 1, "context_size": 1,
                                   "batch_size": 1, "gpu_layers": 1, "preset": "speed"})",
                               "invalid type: integer, expected a string"}}) {
        SCOPED_TRACE(c.text);
        auto parsed = LlmConfig::parse(c.text);
        // Must come before error() is read, which needs a failed parse. A text that parses by
        // mistake ends the loop here, and the trace above tells which one it was.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), c.error);
    }
}

struct SectionCase {
    const char* name;
    std::string extra;
    // Receives the loaded config and makes the checks that belong to this case alone.
    std::function<void(const LlmConfig&)> check;
    std::string message_start;   // "" when no line is expected
};

class LenientSection : public ConfigTest, public ::testing::WithParamInterface<SectionCase> {};

// The preset and context size prove that the file itself was used: detection would have given
// balanced and 32768. The absence of .bak shows that a bad section does not count as a damaged
// file.
TEST_P(LenientSection, OnlyTheDamagedSectionFallsBack) {
    write(file_with(GetParam().extra));
    test::LogCapture logs(true);
    auto c = load();
    EXPECT_EQ(c.preset, "quality") << "the rest of the file is used";
    EXPECT_EQ(c.context_size, 65536u);
    GetParam().check(c);
    // This prefix also matches lines about speculative_canary, so one search covers both sections,
    // and the size check rules out a second complaint about the other section.
    auto lines = logs.lines_starting("[config] speculative");
    if (GetParam().message_start.empty()) {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // line begins with the expected text.
        EXPECT_EQ(lines[0].rfind(GetParam().message_start, 0), 0u) << lines[0];
    }
    EXPECT_FALSE(fs::exists(path.string() + ".bak"));
}

const auto kDefaultSpeculative = [](const LlmConfig& c) { EXPECT_EQ(c.speculative, LlmSpeculativeConfig::default_()); };
const auto kNoRecord = [](const LlmConfig& c) { EXPECT_FALSE(c.speculative_canary); };
// Both prefixes end at the opening bracket, so the cases do not depend on the wording of the
// reason that follows it.
const std::string kSpecMsg = "[config] speculative section unreadable (";
const std::string kCanaryMsg = "[config] speculative_canary section unreadable (";

// A section is taken whole or not at all: with "draft_max": 4.5 even the valid "mode": "ngram"
// next to it is dropped. Null counts as a fault for speculative, but for speculative_canary it
// simply means that there is no record, so no line is logged.
INSTANTIATE_TEST_SUITE_P(
    Config, LenientSection,
    ::testing::Values(
        SectionCase{"absent_sections", "",
                    [](const LlmConfig& c) {
                        EXPECT_EQ(c.parallel_slots, 2u);
                        EXPECT_EQ(c.speculative, LlmSpeculativeConfig::default_());
                        EXPECT_FALSE(c.speculative_canary);
                    },
                    ""},
        SectionCase{"speculative_null", R"("speculative": null)", kDefaultSpeculative, kSpecMsg},
        SectionCase{"speculative_string", R"("speculative": "ngram")", kDefaultSpeculative, kSpecMsg},
        SectionCase{"speculative_unknown_mode", R"("speculative": {"mode": "warp"})", kDefaultSpeculative, kSpecMsg},
        SectionCase{"speculative_fractional", R"("speculative": {"mode": "ngram", "draft_max": 4.5})",
                    kDefaultSpeculative, kSpecMsg},
        SectionCase{"speculative_duplicate", R"("speculative": {"mode": "ngram", "mode": "off"})", kDefaultSpeculative,
                    kSpecMsg},
        SectionCase{"speculative_mode_only",
                    R"("speculative": {"mode": "ngram", "other": 1})",
                    [](const LlmConfig& c) {
                        // Members missing from the section keep their defaults, and the unknown
                        // member "other" is ignored without a message.
                        LlmSpeculativeConfig want;
                        want.mode = LlmSpeculativeMode::ngram;
                        EXPECT_EQ(c.speculative, want);
                    },
                    ""},
        SectionCase{"mtp_head_path_spelling",
                    R"("speculative": {"mode": "mtp_experiment", "mtp_head_path": "/m/head.gguf", "draft_model_path": null})",
                    [](const LlmConfig& c) {
                        EXPECT_EQ(c.speculative.mode, LlmSpeculativeMode::mtp_experiment);
                        // The file may spell this member mtp_head_path; the value lands in
                        // mtp_draft_model_path.
                        EXPECT_EQ(c.speculative.mtp_draft_model_path, "/m/head.gguf");
                        EXPECT_FALSE(c.speculative.draft_model_path);
                    },
                    ""},
        SectionCase{"canary_null_is_silent", R"("speculative_canary": null)", kNoRecord, ""},
        SectionCase{"canary_number", R"("speculative_canary": 5)", kNoRecord, kCanaryMsg},
        SectionCase{"canary_wrong_type", R"("speculative_canary": {"tps": "fast"})", kNoRecord, kCanaryMsg},
        SectionCase{"canary_defaults",
                    R"("speculative_canary": {"tps": 12})",
                    [](const LlmConfig& c) {
                        // Leaves only this lambda, but that is enough to keep the lines below from
                        // reading an empty optional.
                        ASSERT_TRUE(c.speculative_canary);
                        EXPECT_EQ(*c.speculative_canary, (SpeculativeCanaryRecord{.tps = 12}));
                        // The comparison above would still pass if the default verdict changed,
                        // since both sides would change together. This line fixes the actual word.
                        EXPECT_EQ(c.speculative_canary->verdict, "unknown");
                    },
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the two section readers directly on parsed JSON, without a file, to check the complete
// messages. Each message ends with the rejected section in compact form, so the dropped values can
// still be found in the log.
TEST_F(ConfigTest, SectionMessageShowsTheSection) {
    test::LogCapture logs(true);
    auto spec = lenient_speculative(nlohmann::ordered_json::parse(R"({"mode":"warp"})"));
    EXPECT_EQ(spec, LlmSpeculativeConfig::default_());
    auto canary = lenient_canary(nlohmann::ordered_json(5));
    EXPECT_FALSE(canary);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "[config] speculative section unreadable (unknown mode \"warp\", expected off, ngram, draft_model or "
                  "mtp_experiment); using default (mode: off). Section was: {\"mode\":\"warp\"}",
                  "[config] speculative_canary section unreadable (expected an object, found number); discarding "
                  "— it will be re-measured on next launch. Section was: 5"}));
}

TEST_F(ConfigTest, PreservingKeepsTheStoredSpeculativeSections) {
    LlmConfig stored_cfg = balanced;
    stored_cfg.speculative.mode = LlmSpeculativeMode::draft_model;
    stored_cfg.speculative.draft_model_path = "/m/draft.gguf";
    // All three values have to survive the save and the read back for the comparison with changed
    // to hold.
    stored_cfg.speculative_canary = SpeculativeCanaryRecord{.tps = 30, .verdict = "fail", .baseline_tps = 25.5};
    ASSERT_TRUE(stored_cfg.save(path));

    LlmConfig changed = LlmConfig::for_preset("speed", sixteen_gib(), kModels);
    // Finds the stored file through the default path, which is why the config was saved to path
    // first. Only the two speculative sections are taken over; the preset stays speed.
    preserve_speculative_sections(changed);
    EXPECT_EQ(changed.preset, "speed");
    EXPECT_EQ(changed.speculative, stored_cfg.speculative);
    EXPECT_EQ(changed.speculative_canary, stored_cfg.speculative_canary);

    stored_cfg.speculative_canary.reset();
    ASSERT_TRUE(stored_cfg.save(path));
    preserve_speculative_sections(changed);
    EXPECT_FALSE(changed.speculative_canary) << "a stored file without a record clears it";

    fs::remove(path);
    LlmConfig untouched = changed;
    // At this point changed holds no record, so one is added. Otherwise a call that wrongly
    // cleared the record for a missing file would go unnoticed.
    untouched.speculative_canary = SpeculativeCanaryRecord{.tps = 1};
    LlmConfig before = untouched;
    preserve_speculative_sections(untouched);
    EXPECT_EQ(untouched, before);
}

// The inner blocks end each HOME override before the next one begins, so the cases do not mix.
TEST_F(ConfigTest, WithoutHomeTheFileLivesInTheAppDataFolderNeverTmp) {
    {
        test::ScopedEnv no_home("HOME", nullptr);
        auto p = default_llm_config_path();
        ASSERT_TRUE(p);
        EXPECT_EQ(*p, dir.path() / "data" / "com.quorvane.listener" / "llm-config.json");
    }
    {
        // A relative HOME is treated like a missing one. Used as it is, it would make the file's
        // place depend on the working directory.
        test::ScopedEnv relative_home("HOME", "relative/home");
        auto p = default_llm_config_path();
        ASSERT_TRUE(p);
        EXPECT_EQ(*p, dir.path() / "data" / "com.quorvane.listener" / "llm-config.json");
    }
    test::ScopedEnv no_home("HOME", nullptr);
    // The data folder is the second choice after HOME, so both variables must be gone before the
    // lookup can fail.
    test::ScopedEnv no_data("XDG_DATA_HOME", nullptr);
    auto p = default_llm_config_path();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "Cannot find the folder for llm-config.json: HOME is not set");
}

TEST_F(ConfigTest, SaveReportsTheSystemError) {
    // A regular file stands where a folder is needed, so nothing can be created below it. Unlike
    // removed permissions, this also stops a test that runs as root.
    ASSERT_TRUE(write_file_atomic(dir.path() / "plain-file", "x"));
    auto st = balanced.save(dir.path() / "plain-file" / "llm-config.json");
    ASSERT_FALSE(st);
    // Looks only for the path, since the system's own wording of the error can differ.
    EXPECT_NE(st.error().message().find("plain-file"), std::string::npos) << st.error().message();

    // load_or_detect still returns the detected settings when it cannot save them.
    test::LogCapture logs(true);
    EXPECT_EQ(LlmConfig::load_or_detect(dir.path() / "plain-file" / "llm-config.json", sixteen_gib(), kModels),
              balanced);
}

}  // namespace
}  // namespace qv::llm
