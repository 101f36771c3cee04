/*
 * Turns a request path into a page file from the embedded table, with its content type and, if the
 * client takes it, its stored brotli form. A path is normalised, tried as several candidate keys
 * through a lazily built index, and the first hit is decoded in full or just far enough to
 * recognise its format. Lookups hand out views into the table and blob rather than copies; the
 * file's bytes are copied only when an answer is made.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <unordered_map>

#include "core/log.h"
#include "shell/assets_table.h"

namespace qv::shell {

namespace {

const std::unordered_map<std::string_view, std::size_t>& assets_index() {
    static const std::unordered_map<std::string_view, std::size_t> index = [] {
        std::unordered_map<std::string_view, std::size_t> m;
        // The map's keys are views of the table's own strings, which must therefore outlive it. On
        // a duplicate key emplace keeps the first entry.
        for (std::size_t i = 0; i < detail::kPageAssetCount; ++i) m.emplace(detail::kPageAssets[i].key, i);
        return m;
    }();
    return index;
}

bool assets_ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string_view assets_extension_type(std::string_view key) {
    // Suffixes are compared case-sensitively, so ".HTML" falls through to the generic type.
    if (assets_ends_with(key, ".html")) return "text/html";
    if (assets_ends_with(key, ".css")) return "text/css";
    if (assets_ends_with(key, ".js") || assets_ends_with(key, ".mjs")) return "text/javascript";
    if (assets_ends_with(key, ".json")) return "application/json";
    if (assets_ends_with(key, ".ico")) return "image/vnd.microsoft.icon";
    if (assets_ends_with(key, ".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

std::string_view assets_sniffed_type(std::string_view b) {
    auto has = [&](std::size_t at, std::string_view magic) { return b.substr(at, magic.size()) == magic; };
    if (has(0, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (has(0, "\xFF\xD8\xFF")) return "image/jpeg";
    if (has(0, "GIF87a") || has(0, "GIF89a")) return "image/gif";
    if (has(0, "RIFF") && has(8, "WEBP")) return "image/webp";
    if (has(0, "wOF2")) return "font/woff2";
    if (has(0, "wOFF")) return "font/woff";
    // The explicit length 4 matters: this signature begins with a zero byte, so a plain literal
    // would become an empty view and match every file.
    if (has(0, std::string_view("\x00\x01\x00\x00", 4)) || has(0, "OTTO")) return "font/ttf";
    return {};
}

// The first `n` bytes of a file, decoding no further: enough to recognise its format.
Result<std::string> assets_read_prefix(const AssetRef& asset, std::size_t n) {
    // A file shorter than the prefix is wanted whole: with n = 16, a 5000-byte file yields 16
    // bytes and a 10-byte file yields 10.
    std::string out(std::min(n, asset.size), '\0');
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (decoder == nullptr) return failf("Failed to decompress asset {}", asset.key);
    std::size_t in_left = asset.compressed.size();
    const auto* in = reinterpret_cast<const std::uint8_t*>(asset.compressed.data());
    std::size_t out_left = out.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
    const auto rc = BrotliDecoderDecompressStream(decoder, &in_left, &in, &out_left, &next_out, nullptr);
    BrotliDecoderDestroyInstance(decoder);
    // Stopping with more output pending is the normal outcome for a longer file, so success is not
    // required. Unfilled output means the stream ended or ran dry before the length the table
    // promises.
    if (rc == BROTLI_DECODER_RESULT_ERROR || out_left != 0) return failf("Failed to decompress asset {}", asset.key);
    return out;
}

}  // namespace

std::optional<AssetRef> find_asset(std::string_view key) {
    auto it = assets_index().find(key);
    if (it == assets_index().end()) return std::nullopt;
    const auto& e = detail::kPageAssets[it->second];
    const char* blob = reinterpret_cast<const char*>(detail::page_assets_blob());
    return AssetRef{e.key, std::string_view(blob + e.offset, e.compressed), e.size};
}

std::vector<std::string_view> asset_keys() {
    std::vector<std::string_view> keys;
    for (std::size_t i = 0; i < detail::kPageAssetCount; ++i) keys.emplace_back(detail::kPageAssets[i].key);
    return keys;
}

Result<std::string> read_asset(const AssetRef& asset) {
    std::string out(asset.size, '\0');
    // In and out: the buffer's capacity before the call, the number of bytes written after it. A
    // stream that decodes to fewer bytes than the table states is refused too.
    std::size_t decoded = out.size();
    auto rc = BrotliDecoderDecompress(asset.compressed.size(),
                                      reinterpret_cast<const std::uint8_t*>(asset.compressed.data()), &decoded,
                                      reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
        return failf("Failed to decompress asset {}", asset.key);
    }
    return out;
}

std::string content_type_for(std::string_view key, std::string_view bytes) {
    // SVG is text with no signature in the list, so its extension decides.
    if (!assets_ends_with(key, ".svg")) {
        auto sniffed = assets_sniffed_type(bytes);
        if (!sniffed.empty()) return std::string(sniffed);
    }
    auto type = std::string(assets_extension_type(key));
    // Text types name their charset so that the browser doesn't have to guess; "text/css" becomes
    // "text/css; charset=utf-8".
    if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml") type += "; charset=utf-8";
    return type;
}

Result<ServedAsset> serve_asset(std::string_view path, bool brotli_ok) {
    std::string p(path);
    // One trailing slash and all leading ones go, so "/docs/" becomes "docs" and then the key
    // "/docs", while "/" ends up as index.html.
    if (!p.empty() && p.back() == '/') p.pop_back();
    while (!p.empty() && p.front() == '/') p.erase(p.begin());
    if (p.empty()) p = "index.html";
    const std::string key = "/" + p;
    // For "/docs" the order is "/docs", "/docs.html", "/docs/index.html", "/index.html". The last
    // lets addresses that only the page's own routing knows still load the page.
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        auto asset = find_asset(candidate);
        if (!asset) continue;
        // The stored stream goes out as it is, so only the bytes that tell its type are decoded.
        constexpr std::size_t kSniffBytes = 16;
        auto body = brotli_ok ? assets_read_prefix(*asset, kSniffBytes) : read_asset(*asset);
        // A damaged file ends the request; falling on to the next candidate would answer with the
        // wrong content.
        if (!body) {
            qv::log("[shell] {}", body.error().message());
            return std::unexpected(body.error());
        }
        ServedAsset out;
        out.key = candidate;
        // The type follows the candidate that was found, not the request: "/docs" answered by
        // "/index.html" must go out as HTML.
        out.content_type = content_type_for(candidate, *body);
        out.is_html = candidate.ends_with(".html");
        if (brotli_ok) {
            out.body = std::string(asset->compressed);
            out.content_encoding = "br";
        } else {
            out.body = std::move(*body);
        }
        return out;
    }
    qv::log("[shell] No page file for {} and no index.html", key);
    return fail("Asset not found", ErrorKind::NotFound);
}

}  // namespace qv::shell
