// The page's files, built into the program: a table of brotli-compressed files keyed by path
// ("/index.html", "/assets/main.js"), made at build time from ui/dist. Serving a request maps
// the request path onto the table (unknown paths get the page) and decompresses the file anew;
// nothing outside the table is ever read, so no request path can reach the file system.
// Thread rule: read-only; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::shell {

struct AssetRef {
    std::string_view key;
    std::string_view compressed;   // a complete brotli stream
    std::size_t size = 0;          // decompressed length
};

// Exact, case-sensitive lookup of a key (which starts with "/").
std::optional<AssetRef> find_asset(std::string_view key);
std::vector<std::string_view> asset_keys();

// Decompresses one file in full.
Result<std::string> read_asset(const AssetRef& asset);

struct ServedAsset {
    std::string key;
    std::string body;
    std::string content_type;
    std::string content_encoding;   // "br" when `body` is the stored brotli stream
    bool is_html = false;   // HTML pages carry the content security policy
};

// `path` is the request path, already percent-decoded, without the query. Tries the path, the
// path + ".html", the path + "/index.html", then "/index.html". With `brotli_ok` (the client
// accepts br) the stored stream is sent as it is, so nothing is compressed per request.
Result<ServedAsset> serve_asset(std::string_view path, bool brotli_ok = false);

// From the file's first bytes where the format is recognisable (images, fonts), otherwise from
// the extension; application/octet-stream when neither tells.
std::string content_type_for(std::string_view key, std::string_view bytes);

}  // namespace qv::shell
