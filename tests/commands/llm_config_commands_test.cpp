// The model configuration and catalogue commands through the real bridge, with llm-config.json
// under a temporary HOME, a meminfo file of the test's own and no model server program unless
// a case names one: reading and writing the launch settings, the model catalogue, the context
// window and the memory figure.
#include <atomic>
#include <fstream>

#include "command_fixture.h"
#include "commands/llm_config_commands.h"
#include "core/fs.h"
#include "core/gpu_devices.h"
#include "llm/hardware.h"
#include "llm/llm_config.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A stored file with a speculative section and a throughput record of its own.
const json kStored = {
    {"model_name", "gemma-4-E2B-it"},
    {"threads", 3},
    {"threads_batch", 3},
    {"context_size", 16384},
    {"batch_size", 512},
    {"gpu_layers", 32},
    {"preset", "balanced"},
    {"parallel_slots", 1},
    {"speculative",
     {{"mode", "ngram"}, {"ngram_type", "ngram-mod"}, {"draft_max", 32}, {"ngram_size_n", 8}, {"ngram_size_m", 24},
      {"draft_model_path", nullptr}, {"draft_tokens", 16}, {"mtp_draft_model_path", nullptr}, {"mtp_draft_n_max", 2}}},
    {"speculative_canary",
     {{"server_build", "version: 7"}, {"model_name", "gemma-4-E2B-it"}, {"mode", "ngram:ngram-mod"}, {"tps", 21.5},
      {"verdict", "pass"}, {"baseline_tps", 20.0}, {"below_streak", 0}}},
};

// What the settings form sends: no parallel_slots, no speculative sections.
const json kForm = {{"model_name", "gemma-4-E4B-it"}, {"threads", 4},      {"threads_batch", 6}, {"context_size", 32768},
                    {"batch_size", 1024},             {"gpu_layers", 99}, {"preset", "speed"}};

// Changes a copy, since base is taken by value, so the shared constants stay as they are. update
// works on top-level keys: a key found in both gets the whole value from changes, so with(kStored,
// {{"speculative", x}}) swaps the entire section and merges nothing inside it.
json with(json base, const json& changes) {
    base.update(changes);
    return base;
}
// Also works on a copy. Erasing a key that is not there does nothing, so a check that needs the
// key to have been present has to say so itself.
json without(json base, const char* key) {
    base.erase(key);
    return base;
}

// Base for the suites below. The paths are built from the base class's dir, which is constructed
// first. After SetUp there is no model file, no llm-config.json and no meminfo file; a test adds
// what it needs, so a missing file is the default state here.
struct ConfigCommandsTest : test::CommandTest {
    fs::path config_path = dir / "home" / ".quorvane-listener" / "llm-config.json";
    fs::path meminfo = dir / "meminfo";
    // Counts calls of the finder that no_server installs. A test that puts its own lambda in
    // host().find_server stops the counting, so the figure means something only while the default
    // finder is in place. It is atomic so that a call from another thread is counted correctly.
    std::atomic<int> server_lookups{0};

    // A fatal assertion in the base SetUp returns from that function alone, so the check is needed
    // before host() is used. no_server comes last and makes "no program found" the starting point
    // of each test.
    void SetUp() override {
        test::CommandTest::SetUp();
        if (HasFatalFailure()) return;
        host().meminfo = meminfo;
        no_server();
    }
    // Installs a finder that answers with no path and counts the question. It can be called again
    // in the middle of a test to take back a finder set earlier.
    void no_server() {
        host().find_server = [this] {
            ++server_lookups;
            return std::optional<fs::path>();
        };
    }
    // The folder is created first because the write needs it. A failed ASSERT leaves this helper
    // and not the calling test, which then goes on with whatever file is there.
    void store(const json& config) {
        ASSERT_TRUE(create_private_dir(config_path.parent_path()));
        ASSERT_TRUE(write_file_atomic(config_path, config.dump(2)));
    }
    std::string stored_text() const { return read_file(config_path).value_or("<missing>"); }
    // Parses with exceptions turned off: a missing or broken file gives a discarded value, which
    // equals no expected object, so the comparison fails as an ordinary test failure.
    json stored() const { return json::parse(stored_text(), nullptr, false); }
    // Until this is called the memory probe finds no file at its path, which is how the cases
    // without a meminfo text make it fail.
    void write_meminfo(const std::string& text) { ASSERT_TRUE(write_file_atomic(meminfo, text)); }
    // The E2B and E4B files, the stored file and a server that cannot start, with or without a
    // GPU back end: a setter saves, then fails to load.
    void two_models_and_a_server(bool gpu) {
        // kStored names the first of these models and kForm the second, so the tests can tell from
        // the saved name whether the choice was kept or replaced.
        add_model_file("gemma-4-E2B-it.gguf", 3'000'000);
        add_model_file("gemma-4-E4B-it.gguf", 5'000'000);
        store(kStored);
        // The lookup succeeds, so the setters get past "No AI server found" and reach the load,
        // which then fails because nothing can be started from this path. This finder does not
        // count, so server_lookups says nothing in tests that use it.
        host().find_server = [] { return std::optional<fs::path>("/nowhere/llama-server"); };
        host().gpu_available = [gpu](const fs::path&) { return gpu; };
    }
    // A model file of `bytes` bytes that takes no disk space.
    void add_model_file(const std::string& file, std::uint64_t bytes) {
        { std::ofstream(models_dir / file).put('\0'); }
        // resize_file needs an existing file, hence the single byte written above. The inner
        // braces close the stream first, so that byte is on disk before the size changes. The
        // added part reads as zeros, which is why such a file has a size but no header.
        fs::resize_file(models_dir / file, bytes);
    }
    // Wraps the settings the way the page sends them and returns the whole reply, because most
    // callers expect an error text and not a JSON answer.
    test::HttpReply advanced(const json& config) { return call("set_llm_advanced_config", json{{"configJson", config}}.dump()); }
};

// The first call finds no file and writes one; the second finds it and must leave it alone. The
// two model files are there before the first call so that a preset has models to choose from.
TEST_F(ConfigCommandsTest, GetLlmConfigWritesTheBalancedFileOnceAndAnswersIt) {
    add_model_file("gemma-4-E2B-it.gguf", 3'000'000);
    add_model_file("gemma-4-E4B-it.gguf", 5'000'000);
    auto first = call("get_llm_config");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_TRUE(first.body.starts_with(R"({"batch_size":)")) << "keys in ascending order: " << first.body;
    auto answer = json::parse(first.body);
    EXPECT_EQ(answer["speculative_resolved"], (json{{"mode", "off"}, {"warning", nullptr}}));
    EXPECT_EQ(answer["preset"], "balanced");
    EXPECT_EQ(answer["speculative"]["mode"], "off");
    EXPECT_FALSE(answer.contains("speculative_canary")) << "written only when a record exists";
    // speculative_resolved and preset_choices are worked out for the answer and never stored. With
    // both removed, the answer has to equal the file key for key, so a new computed key that is
    // also not stored has to be removed here too.
    EXPECT_EQ(without(without(answer, "speculative_resolved"), "preset_choices"), stored());

    // Taken after the first call, so it holds what that call wrote. The second reply and the file
    // are compared as text, which would also show a change of key order or layout.
    const std::string file = stored_text();
    EXPECT_EQ(call("get_llm_config").body, first.body);
    EXPECT_EQ(stored_text(), file) << "an existing file is only read";
}

// One server path and the launch it leads to. The stored request is the same ngram section in each
// case, so the path alone makes the difference.
struct ResolveCase {
    const char* name;
    std::optional<fs::path> server;
    json resolved;
};

class GetLlmConfigResolution : public ConfigCommandsTest, public ::testing::WithParamInterface<ResolveCase> {};

// With no program, or one that is not a llama-server, the ngram request becomes "off" without a
// warning. With a llama-server it is checked against the program's help text, and a refusal
// carries the reason.
TEST_P(GetLlmConfigResolution, AsksOnlyALlamaServerForTheSpeculativeLaunch) {
    store(kStored);
    // The path is copied into the lambda, so the finder does not depend on the parameter object.
    host().find_server = [server = GetParam().server] { return server; };
    // A server with a GPU back end runs the stored settings; a CPU-only one is another test's.
    host().gpu_available = [](const fs::path&) { return true; };
    // Comparing the whole answer shows that the stored sections, the throughput record among them,
    // come through unchanged next to the resolved launch.
    EXPECT_EQ(without(call_json("get_llm_config"), "preset_choices"),
              with(kStored, {{"speculative_resolved", GetParam().resolved}}));
    // The file still asks for ngram although the launch resolved to "off": resolving never
    // rewrites the request, so another server may still honour it.
    EXPECT_EQ(stored(), kStored);
}

// A null warning means speculation is off with nothing to tell the user, unlike the refused
// request in the last case below.
const json kResolvedOff = {{"mode", "off"}, {"warning", nullptr}};

// The lambda makes the case name part of the test name, so names have to be unique within a suite
// and consist of letters, digits and underscores. The same holds for the other suites in this
// file.
INSTANTIATE_TEST_SUITE_P(
    Llm, GetLlmConfigResolution,
    ::testing::Values(
        ResolveCase{"no_server_program", std::nullopt, kResolvedOff},
        ResolveCase{"mlx_python", "/opt/homebrew/bin/python3.12", kResolvedOff},
        ResolveCase{"mlx_env", "/home/u/mlx-env/bin/mlx_lm.server", kResolvedOff},
        // A llama-server that cannot be run advertises nothing: the requested mode is refused.
        ResolveCase{"llama_server_without_help", "/nowhere/llama-server",
                    {{"mode", "off"},
                     {"warning", "requested ngram speculation but this llama-server's --help does not advertise --spec-type"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A config to send and the complete reply body expected for it. Apart from null and the array,
// each config is kForm with one thing wrong, so the message can be traced to that one change.
struct RejectedCase {
    const char* name;
    json config;
    std::string error;
};

class AdvancedConfigRejected : public ConfigCommandsTest, public ::testing::WithParamInterface<RejectedCase> {};

// A config that cannot be read is refused before the server is looked up and before anything is
// saved. The file is compared as text, so even a rewrite with equal content in another layout
// would fail.
TEST_P(AdvancedConfigRejected, AnswersTheReadersMessageAndTouchesNothing) {
    store(kStored);
    const std::string before = stored_text();
    auto r = advanced(GetParam().config);
    EXPECT_EQ(r.body, GetParam().error);
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(stored_text(), before);
    EXPECT_EQ(server_lookups, 0) << "nothing was reloaded";
}

// A u32 ends at 4294967295, so 4294967296 is one too many. It is reported as an invalid value
// because its type is right, while the text "4" is an invalid type and is not converted to a
// number.
INSTANTIATE_TEST_SUITE_P(
    Llm, AdvancedConfigRejected,
    ::testing::Values(
        RejectedCase{"without_preset", without(kForm, "preset"), "Invalid config: missing field `preset`"},
        RejectedCase{"null", nullptr, "Invalid config: invalid type: null, expected struct LlmConfig"},
        RejectedCase{"array", json::array({"gemma-4-E4B-it", 4}),
                     "Invalid config: invalid type: sequence, expected struct LlmConfig"},
        RejectedCase{"threads_as_text", with(kForm, {{"threads", "4"}}),
                     "Invalid config: invalid type: string, expected u32"},
        RejectedCase{"threads_beyond_u32", with(kForm, {{"threads", 4294967296ULL}}),
                     "Invalid config: invalid value: integer `4294967296`, expected u32"}),
    [](const auto& info) { return std::string(info.param.name); });

// What is sent and the complete file expected after it.
struct AcceptedCase {
    const char* name;
    // Whether kStored is on disk before the call. This decides which throughput record ends up in
    // the file.
    bool stored_first;
    json sent;
    json saved;
};

class AdvancedConfigSaved : public ConfigCommandsTest, public ::testing::WithParamInterface<AcceptedCase> {};

// The save comes before the reload, so a failed reload is reported while the new settings stay on
// disk. Without a server program the reload stops at its lookup, which gives the same error in
// each case.
TEST_P(AdvancedConfigSaved, StoresItAsCustomWithTheStoredSectionsAndKeepsItWhenTheReloadFails) {
    if (GetParam().stored_first) store(kStored);
    auto r = advanced(GetParam().sent);
    EXPECT_EQ(r.body, "No AI server found");
    // One to learn what the server would run before saving, one for the reload.
    EXPECT_EQ(server_lookups, 2);
    // The whole file is compared, so a key that is lost, added or changed on the way fails the
    // case.
    EXPECT_EQ(stored(), GetParam().saved);
}

// Gives two keys of the section and leaves the rest to the reader.
const json kDraftSection = {{"mode", "draft_model"}, {"draft_model_path", "/m/draft.gguf"}};
// The same section after it was read and written back: the two sent keys are kept and the seven
// others are filled with defaults, not with kStored's values. For example draft_max becomes 64
// although kStored has 32.
const json kDraftSectionRead = {{"mode", "draft_model"},        {"ngram_type", "ngram-simple"},
                                {"draft_max", 64},              {"ngram_size_n", 12},
                                {"ngram_size_m", 48},           {"draft_model_path", "/m/draft.gguf"},
                                {"draft_tokens", 16},           {"mtp_draft_model_path", nullptr},
                                {"mtp_draft_n_max", 2}};
// Differs from the stored record in every field, so the saved file shows plainly which of the two
// was kept.
const json kSentCanary = {{"server_build", "b1"}, {"model_name", "x"},       {"mode", "off"},     {"tps", 9.0},
                          {"verdict", "fail"},    {"baseline_tps", nullptr}, {"below_streak", 3}};
// What becomes of kForm on saving: the sent preset "speed" turns into "custom", and
// parallel_slots, which the form does not send, is 2 although kStored holds 1, so it is not
// carried over like the sections. This constant is computed from kForm when the program starts and
// must stay below it in the file.
const json kFormSaved = with(kForm, {{"preset", "custom"}, {"parallel_slots", 2}});
// Taken from a default LlmConfig and not written out, so it follows the defaults when they change.
const json kDefaultSection = json(llm::LlmConfig{}.to_json())["speculative"];

// The two sections follow different rules. A speculative section that is sent wins over the stored
// one, and if it cannot be read it becomes the default and not the stored one; the stored one is
// used when none is sent. The throughput record is the other way round: the stored one wins, and a
// sent one is kept when there is no file.
INSTANTIATE_TEST_SUITE_P(
    Llm, AdvancedConfigSaved,
    ::testing::Values(
        AcceptedCase{"form_keeps_the_stored_sections", true, kForm,
                     with(kFormSaved, {{"speculative", kStored["speculative"]},
                                       {"speculative_canary", kStored["speculative_canary"]}})},
        AcceptedCase{"sent_section_with_the_stored_canary", true,
                     with(kForm, {{"speculative", kDraftSection}, {"speculative_canary", kSentCanary}}),
                     with(kFormSaved, {{"speculative", kDraftSectionRead},
                                       {"speculative_canary", kStored["speculative_canary"]}})},
        AcceptedCase{"unreadable_sent_section_is_the_default", true, with(kForm, {{"speculative", "fast"}}),
                     with(kFormSaved, {{"speculative", kDefaultSection},
                                       {"speculative_canary", kStored["speculative_canary"]}})},
        AcceptedCase{"without_a_stored_file_the_sent_sections_stay", false,
                     with(kForm, {{"speculative", kDraftSection}, {"speculative_canary", kSentCanary}}),
                     with(kFormSaved, {{"speculative", kDraftSectionRead}, {"speculative_canary", kSentCanary}})}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the server lookup succeeds and the reload fails one step later, on the model, because the
// models folder is empty. The settings were saved before that, so the file names a model that is
// not installed.
TEST_F(ConfigCommandsTest, AReloadWithoutTheNamedModelKeepsTheNewFile) {
    store(kStored);
    host().find_server = [] { return std::optional<fs::path>("/opt/llama/llama-server"); };
    host().gpu_available = [](const fs::path&) { return true; };
    EXPECT_EQ(advanced(kForm).body, "Model not found: gemma-4-E4B-it");
    EXPECT_EQ(stored()["model_name"], "gemma-4-E4B-it");
    EXPECT_EQ(stored()["preset"], "custom");
}

// create_directories also makes the parent folder, so the save gets as far as its last step, the
// rename onto the final name, and fails there because a folder has that name.
TEST_F(ConfigCommandsTest, ASaveThatFailsIsAnsweredAndReloadsNothing) {
    // Root may write into read-only folders, so a folder stands where the file goes.
    fs::create_directories(config_path / "in-the-way");
    // The reply is the file error itself, with no words added by the commands, and is the same for
    // both setters.
    const std::string error = "rename " + config_path.string() + ": Is a directory";
    EXPECT_EQ(advanced(kForm).body, error);
    EXPECT_EQ(call("set_llm_preset", R"({"preset":"speed"})").body, error);
    // Each setter looks the server up once, to save what it would run; a reload would be a second.
    EXPECT_EQ(server_lookups, 2);
    // The failed save must not have cleared away what stood at the target.
    EXPECT_TRUE(fs::is_directory(config_path / "in-the-way"));
}

// A preset name that is not known is no error: the command goes on with the balanced preset, and
// the reply is the usual one for a missing server.
TEST_F(ConfigCommandsTest, AnUnknownPresetStoresTheBalancedOneWithTheStoredSections) {
    add_model_file("gemma-4-E2B-it.gguf", 3'000'000);
    add_model_file("gemma-4-E4B-it.gguf", 5'000'000);
    store(kStored);
    EXPECT_EQ(call("set_llm_preset", R"({"preset":"x"})").body, "No AI server found");
    // Worked out from this machine's own hardware profile, so the expected numbers differ between
    // machines and cannot be written down. The names are those of the files added above without
    // their ending. Going through the file text compares what would really be written.
    auto balanced = json::parse(
        llm::LlmConfig::for_preset("balanced", llm::HardwareProfile::detect(), {"gemma-4-E2B-it", "gemma-4-E4B-it"})
            .to_file_text());
    EXPECT_EQ(stored(), with(balanced, {{"speculative", kStored["speculative"]},
                                        {"speculative_canary", kStored["speculative_canary"]}}));
    // The comparison above would also pass if for_preset gave both sides another preset, so the
    // name is checked by itself.
    EXPECT_EQ(stored()["preset"], "balanced");
}

// 15,625,000 kB are exactly 16,000 MB of 1,000,000 bytes.
const std::string kMeminfo16000 = "MemTotal:       15625000 kB\nMemFree:         1000 kB\n";
// One kB less: 15,624,999 times 1024 is 15,999,998,976 bytes, which rounds down to 15999 MB and so
// falls just short of the limit.
const std::string kMeminfo15999 = "MemTotal:       15624999 kB\nMemFree:         1000 kB\n";

// A memory size and which of the two models it makes the recommended one.
struct CatalogueCase {
    const char* name;
    std::optional<std::string> meminfo;   // none: the probe fails
    bool recommends_e4b;
};

class ModelCatalogue : public ConfigCommandsTest, public ::testing::WithParamInterface<CatalogueCase> {};

// The files are added out of order, and the expected list runs from the smallest to the largest.
// Without a meminfo text no file is written, the probe fails, and the smaller model is
// recommended.
TEST_P(ModelCatalogue, ClassifiesByNameAndRecommendsByMemory) {
    if (GetParam().meminfo) write_meminfo(*GetParam().meminfo);
    add_model_file("gemma-4-E4B-it.gguf", 4'520'000'000);
    // The name holds both 26B and E4B. It is described as the 26B model, yet it counts as an E4B
    // when the recommendation is made, so both entries are marked in the large-memory case.
    add_model_file("gemma-4-26B-A4B-E4B-it.gguf", 16'900'000'000);
    add_model_file("tinyllama.gguf", 700'000'000);
    // One byte short of 2,950 MB: size_mb is rounded down to 2949 and the shown size is 2.9 GB.
    add_model_file("gemma-4-E2B-it.gguf", 2'949'999'999);
    // The ending is matched with its case, so this file has to be missing from the list, just like
    // the text file below.
    add_model_file("shouting.GGUF", 1'000);
    add_model_file("notes.txt", 1'000);

    const bool e4b = GetParam().recommends_e4b;
    // The files hold no header, so nothing is read from them.
    auto entry = [](const char* name, std::uint64_t mb, const char* shown, const char* min_ram, bool recommended) {
        // Builds one expected entry. The recommendation appears twice, as a flag and as a suffix
        // of the shown name, and both come from the same argument so they cannot disagree.
        return json{{"name", name},
                    {"size_mb", mb},
                    {"display_name", std::string(shown) + (recommended ? " ⭐ Recommended" : "")},
                    {"recommended", recommended},
                    {"min_ram", min_ram},
                    {"architecture", nullptr},
                    {"model_label", nullptr},
                    {"parameters", nullptr},
                    {"context_length", nullptr},
                    {"layers", nullptr}};
    };
    auto r = call("list_llm_models");
    ASSERT_EQ(r.status, 200) << r.body;
    // The list is compared as an array, so the order counts as well as the entries. Exactly one or
    // two entries are marked, depending on e4b.
    EXPECT_EQ(json::parse(r.body),
              (json{entry("tinyllama", 700, "tinyllama (700 MB)", "8GB", false),
                    entry("gemma-4-E2B-it", 2949, "Gemma 4 E2B (2.9 GB) — Good quality", "8GB", !e4b),
                    entry("gemma-4-E4B-it", 4520, "Gemma 4 E4B (4.5 GB) — Great quality", "16GB", e4b),
                    entry("gemma-4-26B-A4B-E4B-it", 16900, "Gemma 4 26B MoE (16.9 GB) — Frontier quality", "32GB", e4b)}));
    // Parsing loses the order in which keys were sent, so the order is checked on the raw text.
    // The raw strings need their own delimiter because the text contains a closing bracket
    // followed by a quote, which would end a plain raw string.
    EXPECT_TRUE(r.body.starts_with(R"x([{"architecture":null,"context_length":null,"display_name":"tinyllama (700 MB)",)x"
                                   R"x("layers":null,"min_ram":"8GB","model_label":null,"name":"tinyllama",)x"
                                   R"x("parameters":null,"recommended":false,"size_mb":700},)x"))
        << r.body;
}

// A real model file is shown by what its header says, and named by no family it is not of.
TEST_F(ConfigCommandsTest, AModelFileIsShownByItsHeader) {
    // The model file is generated, so the test stops here if it is not ready; the copy and the
    // size query below would otherwise throw.
    ASSERT_TRUE(test::generated_file_ready(test::tiny_gguf_model()));
    fs::copy_file(test::tiny_gguf_model(), models_dir / "tiny-random.gguf");
    const auto bytes = fs::file_size(test::tiny_gguf_model());
    auto list = call_json("list_llm_models");
    ASSERT_EQ(list.size(), 1u) << list.dump();
    // The integer division rounds down, so a file of less than 1,000,000 bytes is shown as 0 MB.
    EXPECT_EQ(list[0]["display_name"], fmt::format("tiny-random ({} MB)", bytes / 1'000'000));
    EXPECT_EQ(list[0]["architecture"], "llama");
    EXPECT_EQ(list[0]["model_label"], "tiny-random");
    EXPECT_EQ(list[0]["context_length"], 2048);
    EXPECT_EQ(list[0]["layers"], 2);
}

// What each preset runs here, as the reload would start it: the presets' own rows where the
// server has a GPU back end (or none is found), the CPU fallback's for all four where it has not.
TEST_F(ConfigCommandsTest, PresetChoicesSayWhatEachPresetRunsHere) {
    add_model_file("gemma-4-E2B-it.gguf", 3'000'000);
    add_model_file("gemma-4-E4B-it.gguf", 5'000'000);
    const auto profile = llm::HardwareProfile::detect();
    const std::vector<std::string> names = {"gemma-4-E2B-it", "gemma-4-E4B-it"};
    // Turns a config into the row a preset card shows. The key is passed separately because the
    // CPU fallback is built without being told a preset.
    auto row = [](std::string_view key, const llm::LlmConfig& c) {
        return json{{"preset", key}, {"model_name", c.model_name}, {"threads", c.threads},
                    {"context_size", c.context_size}, {"gpu_layers", c.gpu_layers}};
    };
    json own = json::array(), cpu = json::array();
    // The order of these keys is the order expected in the answer. The cpu rows are alike except
    // for the key.
    for (std::string_view key : {"battery", "balanced", "quality", "speed"}) {
        own.push_back(row(key, llm::LlmConfig::for_preset(key, profile, names)));
        cpu.push_back(row(key, llm::LlmConfig::cpu_fallback("gemma-4-E2B-it", profile)));
    }
    struct Case {
        const char* name;
        std::optional<bool> gpu;   // none: no server program
        json want;
    };
    // gpu_backend has three states: null when there is no server to ask, true and false. Null goes
    // with the presets' own rows, like true. The cpu_only case has to stay last, because the check
    // after the loop still runs with its finder and its GPU answer.
    for (const auto& c : std::vector<Case>{{"no_server", std::nullopt, json{{"gpu_backend", nullptr}, {"presets", own}}},
                                           {"gpu", true, json{{"gpu_backend", true}, {"presets", own}}},
                                           {"cpu_only", false, json{{"gpu_backend", false}, {"presets", cpu}}}}) {
        SCOPED_TRACE(c.name);
        // Each case sets up its own finder, and no_server takes back one left by an earlier case.
        // The GPU answer is copied into the lambda, so it outlives the loop variable.
        if (c.gpu) {
            host().find_server = [] { return std::optional<fs::path>("/opt/llama/llama-server"); };
            host().gpu_available = [gpu = *c.gpu](const fs::path&) { return gpu; };
        } else {
            no_server();
        }
        EXPECT_EQ(call_json("get_llm_config")["preset_choices"], c.want);
    }
    // Before any model file is added a CPU-only server would still start its CPU settings: the
    // cards say so under the line that every preset runs alike, not the presets' own rows.
    fs::remove(models_dir / "gemma-4-E2B-it.gguf");
    fs::remove(models_dir / "gemma-4-E4B-it.gguf");
    // With no model file there is no name to give, so the expected rows carry an empty model name
    // while threads, context and GPU layers are still those of the CPU fallback.
    json bare = json::array();
    for (std::string_view key : {"battery", "balanced", "quality", "speed"})
        bare.push_back(row(key, llm::LlmConfig::cpu_fallback("", profile)));
    EXPECT_EQ(call_json("get_llm_config")["preset_choices"], (json{{"gpu_backend", false}, {"presets", bare}}));
}

// A server without a GPU back end runs the CPU fallback's settings whatever was chosen: the
// file keeps those with the chosen preset's name, so the page reads back what runs.
TEST_F(ConfigCommandsTest, ACpuOnlyServerStoresWhatItRuns) {
    // The load fails after the save, so the file can be examined without a running server.
    two_models_and_a_server(false);
    auto r = call("set_llm_preset", R"({"preset":"quality"})");
    // Just the start is compared; what follows is the reason the server did not start.
    EXPECT_TRUE(r.body.starts_with("Failed to load AI: ")) << r.body;
    const auto runs = llm::LlmConfig::cpu_fallback("gemma-4-E2B-it", llm::HardwareProfile::detect());
    // The name of the chosen preset stays, while the values below are the fallback's and not the
    // quality preset's.
    EXPECT_EQ(stored()["preset"], "quality");
    EXPECT_EQ(stored()["context_size"], runs.context_size);
    EXPECT_EQ(stored()["gpu_layers"], 0);
    EXPECT_EQ(stored()["threads"], runs.threads);
    EXPECT_EQ(stored()["model_name"], "gemma-4-E2B-it");
    EXPECT_EQ(stored()["speculative"], kStored["speculative"]);
    EXPECT_EQ(stored()["speculative_canary"], kStored["speculative_canary"]);

    // The model choice there stores the CPU fallback too, with the same sections kept.
    store(kStored);
    r = call("load_llm_model", R"({"modelName":"gemma-4-E4B-it"})");
    // The second model was asked for, but the reply already names the fallback's model: the
    // replacement takes place before the load, and the file below agrees with it.
    EXPECT_TRUE(r.body.starts_with("Failed to load gemma-4-E2B-it: ")) << r.body;
    EXPECT_EQ(stored()["gpu_layers"], 0);
    EXPECT_EQ(stored()["model_name"], "gemma-4-E2B-it");
    EXPECT_EQ(stored()["speculative"], kStored["speculative"]);
    EXPECT_EQ(stored()["speculative_canary"], kStored["speculative_canary"]);
}

// A server with a GPU back end runs what was chosen: the file keeps the user's own settings.
TEST_F(ConfigCommandsTest, AGpuServerStoresWhatWasChosen) {
    two_models_and_a_server(true);
    auto r = advanced(kForm);
    EXPECT_TRUE(r.body.starts_with("Failed to load AI: ")) << r.body;
    // The sent values are in the file as they came, for example 99 GPU layers and a context of
    // 32768, apart from the changes kFormSaved describes.
    EXPECT_EQ(stored(), with(kFormSaved, {{"speculative", kStored["speculative"]},
                                          {"speculative_canary", kStored["speculative_canary"]}}));

    r = call("set_llm_preset", R"({"preset":"quality"})");
    EXPECT_TRUE(r.body.starts_with("Failed to load AI: ")) << r.body;
    auto quality = llm::LlmConfig::for_preset("quality", llm::HardwareProfile::detect(),
                                              {"gemma-4-E2B-it", "gemma-4-E4B-it"});
    // The file is not reset between the two calls, so this also shows that the sections survive
    // two saves in a row. The preset's own speculative section gives way to the stored one.
    EXPECT_EQ(stored(), with(json(quality.to_json()), {{"speculative", kStored["speculative"]},
                                                       {"speculative_canary", kStored["speculative_canary"]}}));
}

// The limit itself counts as enough: 16000 MB recommends the E4B and 15999 MB does not. A failed
// probe is handled as a small machine and is not reported as an error.
INSTANTIATE_TEST_SUITE_P(Llm, ModelCatalogue,
                         ::testing::Values(CatalogueCase{"at_16000_mb", kMeminfo16000, true},
                                           CatalogueCase{"at_15999_mb", kMeminfo15999, false},
                                           CatalogueCase{"probe_failed_reads_8000", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty models folder is a normal state and gives an empty array, not an error or null.
TEST_F(ConfigCommandsTest, NoModelFileGivesAnEmptyCatalogue) {
    EXPECT_EQ(call("list_llm_models").body, "[]");
}

// The first question must come before store, since any saved file would be used ahead of the
// default. Without a file there is no model or preset to name, so both are null.
TEST_F(ConfigCommandsTest, ContextWindowWithoutAServerFallsBackToTheSavedFileThenToTheDefault) {
    EXPECT_EQ(call("get_llm_context_window").body, R"({"nCtx":32768,"source":"fallback","modelName":null,"preset":null})");
    store(kStored);
    EXPECT_EQ(call("get_llm_context_window").body,
              R"({"nCtx":16384,"source":"saved-config","modelName":"gemma-4-E2B-it","preset":"balanced"})");
}

TEST_F(ConfigCommandsTest, HardwareProfileHasItsKeysAndTheGpu) {
    auto r = call("get_hardware_profile");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"chip_name":)")) << r.body;
    auto p = json::parse(r.body);
    // This has to come before the lookups below: indexing a parsed object with a missing key adds
    // it as null, so a missing gpu_name would otherwise pass the null check.
    ASSERT_EQ(p.size(), 8u) << r.body;
    // CI machines have none (a software device is not one); a developer's may.
    const auto devices = gpu_devices();
    // The expected device is chosen with the same function on the same machine, so the test holds
    // with and without a GPU.
    if (const auto gpu = choose_gpu_device(devices)) {
        EXPECT_EQ(p["gpu_name"], gpu->description);
        EXPECT_EQ(p["gpu_memory_mb"], gpu->memory_total_mb());
    } else {
        EXPECT_TRUE(p["gpu_name"].is_null()) << r.body;
        EXPECT_TRUE(p["gpu_memory_mb"].is_null()) << r.body;
    }
    for (const char* key : {"total_ram_gb", "perf_cores", "efficiency_cores", "total_cores"})
        EXPECT_TRUE(p[key].is_number_unsigned()) << key;
    EXPECT_FALSE(p["chip_name"].get<std::string>().empty());
    // The efficiency cores are what remains: 8 cores in total with 6 performance cores leave 2.
    EXPECT_EQ(p["efficiency_cores"], p["total_cores"].get<int>() - p["perf_cores"].get<int>());
    // Either shortage is enough. A machine with 16 GB and 4 performance cores is not low_spec;
    // with 15 GB or with 3 such cores it is.
    EXPECT_EQ(p["low_spec"], p["total_ram_gb"].get<int>() < 16 || p["perf_cores"].get<int>() < 4);
}

// A meminfo text and the reply it leads to.
struct MemoryCase {
    const char* name;
    std::optional<std::string> meminfo;   // none: no file
    bool answered;
    // May hold the placeholder {meminfo}, because the temporary path is not known when the cases
    // are written down.
    std::string body;
};

class SystemMemory : public ConfigCommandsTest, public ::testing::WithParamInterface<MemoryCase> {};

// Success is a bare number and failure a plain sentence, so the status is checked too, to tell
// which of the two was meant.
TEST_P(SystemMemory, AnswersMegabytesOrWhyNot) {
    if (GetParam().meminfo) write_meminfo(*GetParam().meminfo);
    auto r = call("get_system_memory_mb");
    std::string want = GetParam().body;
    // 9 is the length of the placeholder. Cases without it are compared as they stand.
    if (auto at = want.find("{meminfo}"); at != std::string::npos) want.replace(at, 9, meminfo.string());
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.status == 200, GetParam().answered);
}

// The figure is kB times 1024, divided by 1,000,000 and rounded down: 1000000 kB give 1024. The
// too_large number is 2^54, and times 1024 that is 2^64, one more than 64 bits can hold. A file
// without a MemTotal line reads the same as an empty one.
INSTANTIATE_TEST_SUITE_P(
    Llm, SystemMemory,
    ::testing::Values(MemoryCase{"megabytes_rounded_down", kMeminfo15999, true, "15999"},
                      MemoryCase{"plus_sign", "MemTotal: +1000000 kB\n", true, "1024"},
                      MemoryCase{"unreadable", std::nullopt, false,
                                 "Failed to get memory: open {meminfo}: No such file or directory"},
                      MemoryCase{"empty", "", false, "Failed to parse memory: cannot parse a number from empty text"},
                      MemoryCase{"no_memtotal_line", "MemFree: 1000 kB\n", false,
                                 "Failed to parse memory: cannot parse a number from empty text"},
                      MemoryCase{"garbled", "MemTotal: lots kB\n", false, "Failed to parse memory: invalid digit in \"lots\""},
                      MemoryCase{"too_large", "MemTotal: 18014398509481984 kB\n", false,
                                 "Failed to parse memory: number too large for 64 bits: \"18014398509481984 kB\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::commands
