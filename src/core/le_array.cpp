#include "core/le_array.h"

namespace qv {

std::vector<float> s16le_to_f32(std::span<const std::uint8_t> bytes) {
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                           (static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8));
        out[i] = static_cast<float>(v) / 32768.0f;
    }
    return out;
}

}  // namespace qv
