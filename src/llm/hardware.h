// The machine's memory and processors, read fresh on every detect() (callers detect once per
// command or engine start, never per request). Plain values; copy freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/gpu_devices.h"

namespace qv::llm {

struct HardwareProfile {
    std::uint64_t total_ram_gb = 8;   // decimal gigabytes, rounded down
    std::uint32_t perf_cores = 4;
    std::uint32_t efficiency_cores = 4;   // total_cores - perf_cores
    std::uint32_t total_cores = 8;        // logical processors
    std::string chip_name = "Unknown";
    bool low_spec = false;                // under 16 GB or under 4 performance cores
    // The GPU speech and the model server compute on (choose_gpu_device); none on a machine
    // whose drivers offer no Vulkan GPU, where both run on the CPU.
    std::optional<GpuDevice> gpu;

    // Reads /proc/meminfo, /proc/cpuinfo, the online processor count and ggml's GPU devices.
    // Never fails: what cannot be read takes the defaults (8 GB, 8 cores, min(total, 4)
    // performance cores, "Unknown", no GPU).
    static HardwareProfile detect();
    // The same from given texts; `online_cpus` nullopt when the count is unknown.
    static HardwareProfile from_linux(std::string_view meminfo, std::string_view cpuinfo,
                                      std::optional<std::uint32_t> online_cpus,
                                      std::optional<GpuDevice> gpu = std::nullopt);
    // LlmSwitches' whisper_use_gpu (QEL_WHISPER_USE_GPU: exactly "0", "false" or "FALSE" turn
    // GPU use off).
    static bool whisper_use_gpu();

    // {"total_ram_gb", "perf_cores", "efficiency_cores", "total_cores", "chip_name", "low_spec",
    //  "gpu_name", "gpu_memory_mb"}; the two GPU keys are null without a GPU.
    nlohmann::ordered_json to_json() const;
};

namespace hardware {
// The first name that contains `tag`; else the first name; "" for an empty list.
std::string find_model(const std::vector<std::string>& models, std::string_view tag);
// MemTotal of a /proc/meminfo text in bytes ("MemTotal:  16318056 kB"); a missing line reads
// as an empty number. Errors say what the number's text is wrong with.
Result<std::uint64_t> meminfo_total(std::string_view meminfo);
// The same, nullopt when it is missing or unreadable.
std::optional<std::uint64_t> meminfo_total_bytes(std::string_view meminfo);
}  // namespace hardware

}  // namespace qv::llm
