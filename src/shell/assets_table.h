// The generated table behind assets.cpp (written by qv_embed_assets at build time).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::shell::detail {

struct AssetEntry {
    const char* key;
    std::uint64_t offset;       // into the blob
    std::uint64_t compressed;   // bytes in the blob
    std::uint64_t size;         // decompressed bytes
};

extern const AssetEntry kPageAssets[];
extern const std::size_t kPageAssetCount;
const unsigned char* page_assets_blob();

}  // namespace qv::shell::detail
