// Only this file of core reaches ggml; it is kept out of core's unity batches so that a program
// links ggml's back ends only when it asks for the devices.
#include "core/gpu_devices.h"

#include <ggml-backend.h>

#include <mutex>

#include <fmt/format.h>

#include "core/ggml_log.h"

namespace qv {

std::vector<GpuDevice> gpu_devices() {
    // Reading the registry loads the back ends and asks the drivers once; later calls read
    // what the first found.
    static std::mutex m;
    std::lock_guard lock(m);
    route_ggml_logs();
    std::vector<GpuDevice> out;
    int counted = 0;
    for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const auto type = ggml_backend_dev_type(dev);
        if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
        GpuDevice d;
        const char* name = ggml_backend_dev_name(dev);
        const char* description = ggml_backend_dev_description(dev);
        d.name = name ? name : "";
        d.description = description ? description : "";
        std::size_t free = 0, total = 0;
        ggml_backend_dev_memory(dev, &free, &total);
        d.memory_total_bytes = total;
        d.memory_free_bytes = free;
        d.integrated = type == GGML_BACKEND_DEVICE_TYPE_IGPU;
        d.whisper_index = counted++;
        out.push_back(std::move(d));
    }
    return out;
}

std::optional<GpuDevice> choose_gpu_device(std::span<const GpuDevice> devices) {
    for (const auto& d : devices)
        if (!d.integrated) return d;
    if (!devices.empty()) return devices.front();
    return std::nullopt;
}

std::string describe_gpu_device(const GpuDevice& d) {
    return fmt::format("{}: {} ({} MiB)", d.name, d.description, d.memory_total_mb());
}

}  // namespace qv
