/*
 * Checks how a machine is measured and how that measurement becomes settings for the model server.
 * Profiles come from made-up /proc texts for the table of cases, from the real machine in the two
 * detect tests, and from machine() for the presets, so the expected settings do not depend on the
 * host. The profile and a list of model names then go into LlmConfig, whose results are compared
 * field by field. One test narrows the CPU affinity of the running thread and has to put it back,
 * because later tests run on the same thread.
 */
#include "llm/hardware.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/cpu.h"
#include "llm/llm_config.h"
#include "support/temp_dir.h"

namespace qv::llm {
namespace {

// /proc/cpuinfo for `cores` physical cores with `threads_per_core` logical processors each.
std::string cpuinfo(int cores, int threads_per_core, const std::string& model = "AMD Ryzen 7 5800X") {
    std::string s;
    // Logical processors are numbered through all cores: core 2, thread 1 of 2 is processor 5.
    // Threads of one core repeat its core id, and that repetition is what lets a reader count 4
    // cores in 8 entries.
    for (int c = 0; c < cores; ++c)
        for (int t = 0; t < threads_per_core; ++t)
            s += fmt::format("processor\t: {}\nmodel name\t: {}\nphysical id\t: 0\ncore id\t\t: {}\n\n",
                             c * threads_per_core + t, model, c);
    return s;
}

// The kB of /proc/meminfo are 1024 bytes, while the profile counts whole decimal gigabytes,
// rounded down. 16 GiB is 17.18 GB and reads as 17; 8 GiB is 8.59 GB and reads as 8.
std::string meminfo_kb(std::uint64_t kb) { return fmt::format("MemTotal:       {} kB\nMemFree:         1000 kB\n", kb); }

struct ProfileCase {
    const char* name;
    std::string meminfo;
    std::string cpuinfo;
    // The online processor count, or nullopt when the system does not give one.
    std::optional<std::uint32_t> online;
    std::uint64_t ram_gb;
    std::uint32_t perf, efficiency, total;
    std::string chip;
    bool low_spec;
};

class LinuxProfile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(LinuxProfile, FromProcFiles) {
    const auto& c = GetParam();
    auto p = HardwareProfile::from_linux(c.meminfo, c.cpuinfo, c.online);
    EXPECT_EQ(p.total_ram_gb, c.ram_gb);
    EXPECT_EQ(p.perf_cores, c.perf);
    EXPECT_EQ(p.efficiency_cores, c.efficiency);
    EXPECT_EQ(p.total_cores, c.total);
    EXPECT_EQ(p.chip_name, c.chip);
    EXPECT_EQ(p.low_spec, c.low_spec);
}

// Efficiency cores are what the total leaves after the performance cores, so 4 cores with 8
// threads give 4 + 4. Without core ids the performance count is min(total, 4), here 2. Unreadable
// memory counts as 8 GB, which alone makes a machine low-spec even with 8 good cores; with no
// processor count either, the total is taken as 8.
INSTANTIATE_TEST_SUITE_P(
    Hardware, LinuxProfile,
    ::testing::Values(
        ProfileCase{"16gib_4_cores_smt", meminfo_kb(16 * 1024 * 1024), cpuinfo(4, 2), 8, 17, 4, 4, 8,
                    "AMD Ryzen 7 5800X", false},
        ProfileCase{"8gib_is_low_spec", meminfo_kb(8 * 1024 * 1024), cpuinfo(4, 1), 4, 8, 4, 0, 4,
                    "AMD Ryzen 7 5800X", true},
        ProfileCase{"two_cores_are_low_spec", meminfo_kb(64ull * 1024 * 1024), cpuinfo(2, 2), 4, 68, 2, 2, 4,
                    "AMD Ryzen 7 5800X", true},
        ProfileCase{"no_topology_takes_min_of_total_and_4", meminfo_kb(32ull * 1024 * 1024),
                    "processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\n\n", 2, 34, 2, 0, 2, "Unknown", true},
        ProfileCase{"nothing_readable", "", "", std::nullopt, 8, 4, 4, 8, "Unknown", true},
        ProfileCase{"garbage_meminfo", "MemTotal: lots\n", cpuinfo(8, 1), 8, 8, 8, 0, 8, "AMD Ryzen 7 5800X",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hardware, DetectReadsThisMachine) {
    auto p = HardwareProfile::detect();
    // An unknown limit becomes the largest 32-bit value and so drops out of the minimum, leaving
    // the online count.
    EXPECT_EQ(p.total_cores, std::min(static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)),
                                      static_cast<std::uint32_t>(available_parallelism().value_or(~0u))));
    EXPECT_GE(p.total_ram_gb, 1u);
    EXPECT_FALSE(p.chip_name.empty());
    EXPECT_EQ(p.perf_cores + p.efficiency_cores, p.total_cores);
    // The description goes through the JSON library to get its quotes and escapes. Without a GPU
    // both members are expected as a bare null, not left out.
    const std::string gpu_name = p.gpu ? nlohmann::json(p.gpu->description).dump() : "null";
    const std::string gpu_mb = p.gpu ? std::to_string(p.gpu->memory_total_mb()) : "null";
    // Comparing the text also pins the order of the members, which is not alphabetical. The
    // doubled braces are fmt's escape for a single one.
    EXPECT_EQ(p.to_json().dump(),
              fmt::format(R"({{"total_ram_gb":{},"perf_cores":{},"efficiency_cores":{},"total_cores":{},"chip_name":{},"low_spec":{},"gpu_name":{},"gpu_memory_mb":{}}})",
                          p.total_ram_gb, p.perf_cores, p.efficiency_cores, p.total_cores,
                          nlohmann::json(p.chip_name).dump(), p.low_spec, gpu_name, gpu_mb));
}

// The GPU is the one speech and the model server use: a discrete one before an integrated one,
// else the first; its place among whisper.cpp's GPUs is kept for the engine.
TEST(Hardware, TheChosenGpuIsTheFirstDiscreteOne) {
    auto dev = [](const char* name, bool integrated, int index) {
        return GpuDevice{.name = name, .description = name, .integrated = integrated, .whisper_index = index};
    };
    EXPECT_FALSE(choose_gpu_device({}));
    // The winner stands neither first nor last, so the test tells "first discrete" apart from both
    // "first" and "last discrete".
    const std::vector<GpuDevice> igpu_first = {dev("Vulkan0", true, 0), dev("Vulkan1", false, 1), dev("Vulkan2", false, 2)};
    EXPECT_EQ(choose_gpu_device(igpu_first)->name, "Vulkan1");
    EXPECT_EQ(choose_gpu_device(igpu_first)->whisper_index, 1);
    const std::vector<GpuDevice> integrated_only = {dev("Vulkan0", true, 0), dev("Vulkan1", true, 1)};
    EXPECT_EQ(choose_gpu_device(integrated_only)->name, "Vulkan0");
    EXPECT_EQ(describe_gpu_device(GpuDevice{.name = "Vulkan0", .description = "AMD Radeon RX 6600",
                                            .memory_total_bytes = 8176ULL << 20}),
              "Vulkan0: AMD Radeon RX 6600 (8176 MiB)");
}

// Held to one CPU (as taskset or a container's cpuset does), the profile counts that one.
TEST(Hardware, DetectCountsOnlyTheCpusTheProcessMayUse) {
    // Pid 0 means the calling thread. The mask is saved first because the test cannot assume that
    // every CPU was allowed to begin with.
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(before), &before), 0);
    // CPU 0 may lie outside the allowed set, and asking for a CPU the process may not use makes
    // sched_setaffinity fail, so the first permitted one is looked up.
    int first = -1;
    for (int c = 0; c < CPU_SETSIZE && first < 0; ++c)
        if (CPU_ISSET(c, &before)) first = c;
    ASSERT_GE(first, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    auto p = HardwareProfile::detect();
    // The old mask returns before the profile is checked, so whatever the checks find, the tests
    // after this one are not held to a single CPU.
    ASSERT_EQ(::sched_setaffinity(0, sizeof(before), &before), 0);
    EXPECT_EQ(p.total_cores, 1u);
    EXPECT_EQ(p.perf_cores, 1u);
    EXPECT_EQ(p.efficiency_cores, 0u);
}

TEST(Hardware, FindModelPrefersTheTagThenTheFirstName) {
    // The tag may stand anywhere in the name, and of two names that carry it the earlier wins. If
    // none does, the first name is taken; an empty list gives an empty name.
    EXPECT_EQ(hardware::find_model({"a-E2B", "b-E4B", "c-E4B"}, "E4B"), "b-E4B");
    EXPECT_EQ(hardware::find_model({"a-E2B"}, "E4B"), "a-E2B");
    EXPECT_EQ(hardware::find_model({"plain", "other"}, "26B"), "plain");
    EXPECT_EQ(hardware::find_model({}, "E2B"), "");
}

// The presets' layer counts are for a machine with a GPU to offload to.
HardwareProfile machine(std::uint64_t ram_gb, std::uint32_t perf) {
    HardwareProfile p;
    p.total_ram_gb = ram_gb;
    p.perf_cores = perf;
    p.total_cores = perf + 4;
    p.efficiency_cores = 4;
    // The same limits as in the /proc cases above: machine(17, 4) is just good enough, while
    // machine(8, 4) and machine(17, 2) each fail one half. The field is set by hand, so it has to
    // follow if the rule in the profile changes.
    p.low_spec = ram_gb < 16 || perf < 4;
    p.gpu = GpuDevice{.name = "Vulkan0", .description = "Radeon", .memory_total_bytes = 8ULL << 30};
    return p;
}

// Works on its own copy and leaves low_spec alone, so a preset case with and without the GPU
// differs in nothing else.
HardwareProfile without_gpu(HardwareProfile p) {
    p.gpu.reset();
    return p;
}

// E2B stands first on purpose of the lookup: a result of E4B can then come from its tag alone, not
// from the fallback to the first name.
const std::vector<std::string> kSmall = {"gemma-E2B-q4", "gemma-E4B-q4"};
const std::vector<std::string> kAll = {"gemma-E2B-q4", "gemma-E4B-q4", "gemma-26B-q4"};

struct PresetCase {
    const char* name;
    std::string preset;
    HardwareProfile hw;
    std::vector<std::string> models;
    // model, threads, threads_batch, context, batch, gpu layers, slots, preset
    std::string model;
    // Six neighbours of one type: two values swapped in a table row still compile, so keep to the
    // order given above.
    std::uint32_t threads, threads_batch, context, batch, gpu, slots;
    // The preset the result reports, which differs from the one asked for when the name is not a
    // known preset: "custom", "" and "Speed" all come back as "balanced", so names are
    // case-sensitive.
    std::string preset_out;
};

class Presets : public ::testing::TestWithParam<PresetCase> {};

TEST_P(Presets, SettingsFromHardwareAndModels) {
    const auto& c = GetParam();
    auto cfg = LlmConfig::for_preset(c.preset, c.hw, c.models);
    EXPECT_EQ(cfg.model_name, c.model);
    EXPECT_EQ(cfg.threads, c.threads);
    EXPECT_EQ(cfg.threads_batch, c.threads_batch);
    EXPECT_EQ(cfg.context_size, c.context);
    EXPECT_EQ(cfg.batch_size, c.batch);
    EXPECT_EQ(cfg.gpu_layers, c.gpu);
    EXPECT_EQ(cfg.parallel_slots, c.slots);
    EXPECT_EQ(cfg.preset, c.preset_out);
    EXPECT_EQ(cfg.speculative, LlmSpeculativeConfig::default_());
    EXPECT_FALSE(cfg.speculative_canary);
}

// The memory steps are bracketed from both sides: 23 GB stays with E4B and 25 GB, which is 24 GiB,
// takes the 26B model and a context of 65536. In balanced, a low-spec machine gets a batch of 512
// and 32 GPU layers instead of 1024 and 99; quality cuts the batch but keeps 99 layers. Battery
// stays small even with 68 GB. Without a GPU the layers are 0 and the other values are those of
// the same machine with one.
INSTANTIATE_TEST_SUITE_P(
    Hardware, Presets,
    ::testing::Values(
        PresetCase{"balanced_16gib", "balanced", machine(17, 4), kSmall, "gemma-E4B-q4", 3, 3, 32768, 1024, 99, 1, "balanced"},
        PresetCase{"balanced_8gib_takes_e2b", "balanced", machine(8, 4), kSmall, "gemma-E2B-q4", 3, 3, 16384, 512, 32, 1, "balanced"},
        PresetCase{"balanced_10gb_takes_e4b", "balanced", machine(10, 4), kSmall, "gemma-E4B-q4", 3, 3, 32768, 512, 32, 1, "balanced"},
        PresetCase{"balanced_24gib_26b", "balanced", machine(25, 8), kAll, "gemma-26B-q4", 3, 4, 65536, 1024, 99, 1, "balanced"},
        PresetCase{"balanced_23gb_no_26b", "balanced", machine(23, 8), kAll, "gemma-E4B-q4", 3, 3, 32768, 1024, 99, 1, "balanced"},
        PresetCase{"balanced_64gib", "balanced", machine(68, 12), kSmall, "gemma-E4B-q4", 3, 3, 131072, 1024, 99, 1, "balanced"},
        PresetCase{"balanced_two_cores", "balanced", machine(17, 2), kSmall, "gemma-E4B-q4", 2, 2, 32768, 512, 32, 1, "balanced"},
        PresetCase{"quality_24gib_26b", "quality", machine(25, 8), kAll, "gemma-26B-q4", 4, 6, 65536, 1024, 99, 3, "quality"},
        PresetCase{"quality_64gib", "quality", machine(68, 12), kSmall, "gemma-E4B-q4", 4, 6, 131072, 1024, 99, 3, "quality"},
        PresetCase{"quality_8gib_still_e4b", "quality", machine(8, 4), kSmall, "gemma-E4B-q4", 4, 4, 32768, 512, 99, 3, "quality"},
        PresetCase{"speed", "speed", machine(17, 10), kAll, "gemma-E4B-q4", 4, 6, 32768, 1024, 99, 1, "speed"},
        PresetCase{"speed_e2b_only", "speed", machine(17, 4), {"only-E2B"}, "only-E2B", 4, 4, 32768, 1024, 99, 1, "speed"},
        PresetCase{"speed_untagged_takes_first", "speed", machine(17, 4), {"first", "second"}, "first", 4, 4, 32768, 1024, 99, 1, "speed"},
        PresetCase{"battery", "battery", machine(68, 12), kAll, "gemma-E2B-q4", 2, 2, 16384, 512, 99, 1, "battery"},
        PresetCase{"custom_is_balanced", "custom", machine(17, 4), kSmall, "gemma-E4B-q4", 3, 3, 32768, 1024, 99, 1, "balanced"},
        PresetCase{"empty_name_is_balanced", "", machine(17, 4), kSmall, "gemma-E4B-q4", 3, 3, 32768, 1024, 99, 1, "balanced"},
        PresetCase{"capitalised_is_balanced", "Speed", machine(17, 4), kSmall, "gemma-E4B-q4", 3, 3, 32768, 1024, 99, 1, "balanced"},
        PresetCase{"balanced_without_gpu", "balanced", without_gpu(machine(17, 4)), kSmall, "gemma-E4B-q4", 3, 3, 32768, 1024, 0, 1, "balanced"},
        PresetCase{"low_spec_without_gpu", "balanced", without_gpu(machine(8, 4)), kSmall, "gemma-E2B-q4", 3, 3, 16384, 512, 0, 1, "balanced"},
        PresetCase{"speed_without_gpu", "speed", without_gpu(machine(17, 10)), kAll, "gemma-E4B-q4", 4, 6, 32768, 1024, 0, 1, "speed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hardware, NoModelFilesGiveAnEmptyNameInEveryPreset) {
    for (const char* preset : {"balanced", "speed", "quality", "battery"}) {
        SCOPED_TRACE(preset);
        // The machine is large, so the empty name can come from nothing but the empty list.
        EXPECT_EQ(LlmConfig::for_preset(preset, machine(68, 12), {}).model_name, "");
    }
}

TEST(Hardware, CpuFallbackKeepsTheModelAndUsesNoGpu) {
    // machine() has a GPU, so the zero layers below are the fallback's own choice. The context is
    // 8192 where the presets would give this machine 32768.
    auto c = LlmConfig::cpu_fallback("gemma-E4B-q4", machine(17, 10));
    EXPECT_EQ(c.model_name, "gemma-E4B-q4");
    EXPECT_EQ(c.threads, 4u);
    EXPECT_EQ(c.threads_batch, 6u);
    EXPECT_EQ(c.context_size, 8192u);
    EXPECT_EQ(c.batch_size, 512u);
    EXPECT_EQ(c.gpu_layers, 0u);
    EXPECT_EQ(c.parallel_slots, 1u);
    EXPECT_EQ(c.preset, "cpu-fallback");
    // One performance core still gives two threads; the count has a floor.
    EXPECT_EQ(LlmConfig::cpu_fallback("m", machine(8, 1)).threads, 2u);
}

}  // namespace
}  // namespace qv::llm
