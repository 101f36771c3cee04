/*
 * Turns the kernel's text about memory and processors into one plain profile. The detect step
 * gathers the inputs (two /proc files, the processor count, the GPU list) and hands them to
 * from_linux, which derives the figures from its arguments alone, so equal inputs give equal
 * profiles. Memory parsing reports errors in detail, but on the way into the profile an error
 * becomes a default.
 */
#include "llm/hardware.h"

#include <unistd.h>

#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/cpu.h"
#include "core/fs.h"
#include "core/number.h"
#include "core/switches.h"
#include "core/text.h"
#include "llm/llm_switches.h"

namespace qv::llm {
namespace {

// "Key   : value" lines of /proc files.
std::optional<std::string_view> hardware_field(std::string_view line, std::string_view key) {
    // The text before the first colon must equal the key once trimmed, so a "model" line is not
    // taken for "model name".
    auto colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != key) return std::nullopt;
    return trim(line.substr(colon + 1));
}

// An unsigned decimal (a leading '+' allowed) with a message that says what is wrong with it.
Result<std::uint64_t> hardware_parse_u64(std::string_view text) {
    if (text.empty()) return fail("cannot parse a number from empty text");
    // Only the check skips the sign; a lone "+" leaves no digits and is refused as an invalid
    // digit.
    auto digits = text.front() == '+' ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return failf("invalid digit in \"{}\"", escape_for_log(text));
    auto n = parse_unsigned<std::uint64_t>(text);
    // The text passed the digit check above, so a failure here is reported as overflow, for
    // example for 18446744073709551616.
    if (!n) return failf("number too large for 64 bits: \"{}\"", text);
    return *n;
}

}  // namespace

namespace hardware {
Result<std::uint64_t> meminfo_total(std::string_view meminfo) {
    // Stays empty without a MemTotal line, and hardware_parse_u64 then fails on the empty text.
    std::string_view value;
    for (auto line : split(meminfo, '\n')) {
        if (auto v = hardware_field(line, "MemTotal")) {
            value = *v;
            break;
        }
    }
    std::uint64_t unit = 1;
    // The suffix must match exactly; a number without it counts as bytes. "16318056 kB" becomes
    // 16318056 * 1024 = 16709689344.
    if (value.ends_with(" kB")) {
        value = trim(value.substr(0, value.size() - 3));
        unit = 1024;
    }
    auto n = hardware_parse_u64(value);
    if (!n) return std::unexpected(n.error());
    // Dividing the limit keeps the test itself from overflowing. With kB the largest number
    // accepted is 18014398509481983.
    if (*n > std::numeric_limits<std::uint64_t>::max() / unit) return failf("number too large for 64 bits: \"{} kB\"", *n);
    return *n * unit;
}

std::optional<std::uint64_t> meminfo_total_bytes(std::string_view meminfo) {
    auto bytes = meminfo_total(meminfo);
    return bytes ? std::optional(*bytes) : std::nullopt;
}
}  // namespace hardware

HardwareProfile HardwareProfile::from_linux(std::string_view meminfo, std::string_view cpuinfo,
                                            std::optional<std::uint32_t> online_cpus, std::optional<GpuDevice> gpu) {
    HardwareProfile p;
    p.gpu = std::move(gpu);
    auto bytes = hardware::meminfo_total_bytes(meminfo);
    // 16709689344 bytes give 16. A readable total below one gigabyte gives 0, not the default of
    // 8.
    p.total_ram_gb = bytes ? *bytes / 1'000'000'000ULL : 8;
    // A count of zero is treated as unknown, so total_cores is at least 1.
    p.total_cores = online_cpus && *online_cpus > 0 ? *online_cpus : 8;

    // Performance cores: physical cores (SMT siblings share one), the closest Linux has to a
    // performance-core count for choosing generation threads.
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical, core, model;
    bool have_physical = false, have_core = false;
    // Closes one processor's block. Clearing both flags keeps an id left over from this block from
    // being paired with one from the next.
    auto flush = [&] {
        // Core ids can repeat across packages, so the pair identifies a core: (0, 3) seen twice
        // counts once, (0, 3) and (1, 3) count as two.
        if (have_physical && have_core) cores.emplace(physical, core);
        have_physical = have_core = false;
    };
    for (auto line : split(cpuinfo, '\n')) {
        if (trim(line).empty()) {
            flush();
            continue;
        }
        if (auto v = hardware_field(line, "physical id")) physical = *v, have_physical = true;
        else if (auto c = hardware_field(line, "core id")) core = *c, have_core = true;
        else if (auto m = hardware_field(line, "model name"); m && model.empty()) model = *m;
    }
    // The text may end without a blank line; after one, the flags are already clear and this adds
    // nothing.
    flush();
    std::uint32_t physical_cores = static_cast<std::uint32_t>(cores.size());
    // Capped because cpuinfo may list more cores than the process may use: 4 physical cores with 2
    // usable processors give 2 here and 0 efficiency cores.
    p.perf_cores = physical_cores > 0 ? std::min(physical_cores, p.total_cores) : std::min(p.total_cores, 4u);
    p.efficiency_cores = p.total_cores > p.perf_cores ? p.total_cores - p.perf_cores : 0;
    p.chip_name = model.empty() ? "Unknown" : model;
    p.low_spec = p.total_ram_gb < 16 || p.perf_cores < 4;
    return p;
}

HardwareProfile HardwareProfile::detect() {
    auto meminfo = read_file("/proc/meminfo");
    auto cpuinfo = read_file("/proc/cpuinfo");
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // A process held to fewer CPUs (taskset, a container's cpuset) sizes its threads to those:
    // the model server's threads wait for each other spinning, and more of them than CPUs
    // slows every token many times over.
    if (auto allowed = available_parallelism(); allowed && (online <= 0 || static_cast<long>(*allowed) < online))
        online = static_cast<long>(*allowed);
    const auto gpus = gpu_devices();
    // A failed read is passed on as empty text, which from_linux turns into its defaults.
    return from_linux(meminfo ? *meminfo : std::string(), cpuinfo ? *cpuinfo : std::string(),
                      online > 0 ? std::optional(static_cast<std::uint32_t>(online)) : std::nullopt,
                      choose_gpu_device(gpus));
}

bool HardwareProfile::whisper_use_gpu() { return switches<LlmSwitches>().whisper_use_gpu; }

nlohmann::ordered_json HardwareProfile::to_json() const {
    return {{"total_ram_gb", total_ram_gb},
            {"perf_cores", perf_cores},
            {"efficiency_cores", efficiency_cores},
            {"total_cores", total_cores},
            {"chip_name", chip_name},
            {"low_spec", low_spec},
            {"gpu_name", gpu ? nlohmann::ordered_json(gpu->description) : nlohmann::ordered_json(nullptr)},
            {"gpu_memory_mb", gpu ? nlohmann::ordered_json(gpu->memory_total_mb()) : nlohmann::ordered_json(nullptr)}};
}

namespace hardware {
// The match is case-sensitive. The fallback means the result may not contain the tag, so a caller
// that needs a real match has to test for it first.
std::string find_model(const std::vector<std::string>& models, std::string_view tag) {
    for (const auto& m : models)
        if (m.find(tag) != std::string::npos) return m;
    return models.empty() ? std::string() : models.front();
}
}  // namespace hardware

}  // namespace qv::llm
