// Headerless little-endian arrays: the element bytes one after another, no length prefix.
// Feature columns and audio chunk files use this layout; the element count is the byte length
// divided by the element size, so a length that is not a multiple of it is malformed.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace qv {

static_assert(std::endian::native == std::endian::little, "this build assumes a little-endian host");

template <class T>
std::string encode_le(std::span<const T> values) {
    static_assert(std::is_arithmetic_v<T>);
    std::string out(values.size() * sizeof(T), '\0');
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// nullopt when the byte length is not a multiple of the element size.
template <class T>
std::optional<std::vector<T>> decode_le(std::span<const std::uint8_t> bytes) {
    static_assert(std::is_arithmetic_v<T>);
    if (bytes.size() % sizeof(T) != 0) return std::nullopt;
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

template <class T>
std::optional<std::vector<T>> decode_le(std::string_view bytes) {
    return decode_le<T>(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// 16-bit signed PCM to floats in [-1, 1): s / 32768.
std::vector<float> s16le_to_f32(std::span<const std::uint8_t> bytes);

}  // namespace qv
