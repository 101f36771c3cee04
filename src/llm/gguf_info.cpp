#include "llm/gguf_info.h"

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <string_view>

#include <fmt/format.h>

namespace qv::llm {
namespace {

// Bounds on what a damaged or hostile file can make the header reader do. Real models carry a few
// dozen keys with names of tens of bytes; reading stops after this many keys.
constexpr std::uint64_t kMaxKeys = 4096;
constexpr std::uint64_t kMaxKeyBytes = 65536;
constexpr std::uint64_t kMaxKeptString = 4096;   // longer texts are skipped, not kept
// Model headers nest one level (lists of token strings); the bound keeps the skip's recursion shallow.
constexpr int kMaxArrayDepth = 2;

enum GgufType : std::uint32_t {
    kU8 = 0, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64,
};

// Width of a fixed-size value type; 0 for strings, arrays and unknown types.
std::uint64_t gguf_width(std::uint32_t type) {
    switch (type) {
        case kU8: case kI8: case kBool: return 1;
        case kU16: case kI16: return 2;
        case kU32: case kI32: case kF32: return 4;
        case kU64: case kI64: case kF64: return 8;
        default: return 0;
    }
}

// A bounded little-endian reader over the file: nothing is read past its end.
struct GgufReader {
    std::ifstream in;
    std::uint64_t left = 0;

    bool take(void* out, std::uint64_t n) {
        if (n > left) return false;
        in.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
        if (!in) return false;
        left -= n;
        return true;
    }
    bool skip(std::uint64_t n) {
        if (n > left) return false;
        in.seekg(static_cast<std::streamoff>(n), std::ios::cur);
        if (!in) return false;
        left -= n;
        return true;
    }
    template <typename T>
    bool number(T& out) {
        std::array<unsigned char, sizeof(T)> b{};
        if (!take(b.data(), b.size())) return false;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < b.size(); ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
        out = static_cast<T>(v);
        return true;
    }
    // A string: kept when short, skipped otherwise (`kept` false then).
    bool text(std::string& out, std::uint64_t keep_limit, bool& kept) {
        std::uint64_t n = 0;
        if (!number(n)) return false;
        kept = n <= keep_limit;
        if (!kept) return skip(n);
        out.assign(static_cast<std::size_t>(n), '\0');
        return take(out.data(), n);
    }
    bool skip_value(std::uint32_t type, int depth) {
        if (const auto width = gguf_width(type)) return skip(width);
        if (type == kString) {
            std::uint64_t n = 0;
            return number(n) && skip(n);
        }
        if (type != kArray || depth >= kMaxArrayDepth) return false;
        std::uint32_t item = 0;
        std::uint64_t count = 0;
        if (!number(item) || !number(count)) return false;
        if (const auto width = gguf_width(item)) return count <= left / width && skip(count * width);
        // Every string or array item takes at least 8 bytes: a larger count cannot be there.
        if (count > left / 8) return false;
        for (std::uint64_t i = 0; i < count; ++i)
            if (!skip_value(item, depth + 1)) return false;
        return true;
    }
    // An unsigned integer of any width; none for other types (the value is then skipped).
    bool unsigned_value(std::uint32_t type, std::optional<std::uint64_t>& out) {
        if (type == kU32) {
            std::uint32_t v = 0;
            if (!number(v)) return false;
            out = v;
            return true;
        }
        if (type == kU64) {
            std::uint64_t v = 0;
            if (!number(v)) return false;
            out = v;
            return true;
        }
        return skip_value(type, 0);
    }
};

}  // namespace

Result<GgufInfo> read_gguf_info(const std::filesystem::path& path) {
    const std::string where = path.filename().string();
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return failf("{}: {}", where, ec.message());
    GgufReader r{.in = std::ifstream(path, std::ios::binary), .left = size};
    if (!r.in) return failf("{}: cannot be opened", where);

    std::array<char, 4> magic{};
    if (!r.take(magic.data(), magic.size()) || std::memcmp(magic.data(), "GGUF", 4) != 0)
        return failf("{}: not a GGUF file", where);
    std::uint32_t version = 0;
    std::uint64_t tensors = 0, keys = 0;
    if (!r.number(version) || !r.number(tensors) || !r.number(keys)) return failf("{}: the header is cut short", where);
    if (version < 2 || version > 3) return failf("{}: GGUF version {} is not read here", where, version);

    GgufInfo info;
    // Numbers by key: the architecture that names them may come after them.
    std::map<std::string, std::uint64_t> numbers;
    for (std::uint64_t k = 0; k < std::min(keys, kMaxKeys); ++k) {
        std::string key;
        bool kept = false;
        std::uint32_t type = 0;
        if (!r.text(key, kMaxKeyBytes, kept) || !kept || !r.number(type))
            return failf("{}: the header is cut short", where);
        std::string* wanted = key == "general.architecture" ? &info.architecture
                              : key == "general.name"       ? &info.name
                              : key == "general.size_label" ? &info.size_label
                                                            : nullptr;
        bool ok = true;
        if (wanted && type == kString) {
            ok = r.text(*wanted, kMaxKeptString, kept);
            if (!kept) wanted->clear();
        } else if (key.ends_with(".context_length") || key.ends_with(".block_count")) {
            std::optional<std::uint64_t> n;
            ok = r.unsigned_value(type, n);
            if (n) numbers[key] = *n;
        } else {
            ok = r.skip_value(type, 0);
        }
        if (!ok) return failf("{}: the value of {} is cut short or malformed", where, key);
        const bool all = !info.architecture.empty() && !info.name.empty() && !info.size_label.empty() &&
                         numbers.contains(info.architecture + ".context_length") &&
                         numbers.contains(info.architecture + ".block_count");
        if (all) break;
    }
    if (!info.architecture.empty()) {
        if (auto it = numbers.find(info.architecture + ".context_length"); it != numbers.end())
            info.context_length = it->second;
        if (auto it = numbers.find(info.architecture + ".block_count"); it != numbers.end()) info.layers = it->second;
    }
    return info;
}

}  // namespace qv::llm
