// The GPUs this process can compute on: the devices ggml's GPU back ends offer (Vulkan on Linux,
// through whatever driver the machine has), the same list whisper.cpp and the model server see,
// since both are built on this ggml. A CPU-type Vulkan device (Mesa's llvmpipe) is left out by
// ggml unless GGML_VK_VISIBLE_DEVICES names it; the tests do that, a user's machine does not.
//
// The device everything decodes on is chosen by one rule, the model server's own: the first
// discrete GPU, else the first integrated one.
//
// Thread rule: every function here may be called from any thread. ggml reads its devices once
// per process, at the first call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv {

struct GpuDevice {
    std::string name;          // ggml's name, such as "Vulkan0"
    std::string description;   // the driver's name of the device
    std::uint64_t memory_total_bytes = 0;
    std::uint64_t memory_free_bytes = 0;
    bool integrated = false;
    // The device's place among the GPUs whisper.cpp counts (its `gpu_device` parameter).
    int whisper_index = 0;

    std::uint64_t memory_total_mb() const { return memory_total_bytes / (1024 * 1024); }
};

// ggml's GPU devices in its own order; empty without any.
std::vector<GpuDevice> gpu_devices();

// The first discrete device, else the first integrated one; nullopt for an empty list.
std::optional<GpuDevice> choose_gpu_device(std::span<const GpuDevice> devices);

// "Vulkan0: <description> (<total> MiB)", the form start-up logs name a device by.
std::string describe_gpu_device(const GpuDevice& device);

}  // namespace qv
