// What a GGUF model file says about itself, read from its header: the architecture, the model's
// name and size label, the context it was trained for and its number of layers. The settings
// show these instead of a family name guessed from the file name.
//
// Layout (little-endian): "GGUF", u32 version (2 or 3), u64 tensor count, u64 key count, then
// the keys, each <u64 length><UTF-8 name><u32 type><value>. Values: u8/i8 (0, 1), u16/i16
// (2, 3), u32/i32 (4, 5), f32 (6), bool (7), string <u64 length><bytes> (8), array
// <u32 item type><u64 count><items> (9), u64/i64 (10, 11), f64 (12). The tensors follow and are
// never read.
//
// Files come from anywhere: every length is checked against the bytes left in the file, and the
// walk stops once every key wanted is read, or after 4096 keys. The vocabulary's strings are
// skipped by their lengths, never read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace qv::llm {

struct GgufInfo {
    std::string architecture;   // general.architecture, e.g. "llama", "gemma3"
    std::string name;           // general.name, empty when the file has none
    std::string size_label;     // general.size_label, e.g. "4B"
    std::optional<std::uint64_t> context_length;   // <architecture>.context_length
    std::optional<std::uint64_t> layers;           // <architecture>.block_count
};

// Errors name the file and what is wrong with it ("not a GGUF file", "the header is cut short").
Result<GgufInfo> read_gguf_info(const std::filesystem::path& path);

}  // namespace qv::llm
