#include "agent/web_tools.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/tool_args.h"
#include "agent/tool_context.h"
#include "agent/tool_proposals.h"
#include "agent/web_guard.h"
#include "agent/web_reader.h"
#include "agent/web_trail.h"
#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/state.h"

namespace qv::agent {
namespace {

// Reads per counter reset. Each costs seconds of browser time and a few thousand bytes of prompt;
// a prep-deep run researches on purpose, so it gets about three times a chat's reads.
constexpr std::uint32_t kSearchCap = 5;
constexpr std::uint32_t kPrepSearchCap = 15;
constexpr std::uint32_t kFetchCap = 8;
constexpr std::uint32_t kPrepFetchCap = 20;
// parallel_research draws on the same counter with its own cap; the topic limit is also spelled
// out in the refusal text, so the two change together.
constexpr std::uint32_t kTopicSearchCap = 5;
constexpr std::size_t kMaxTopics = 5;
// First cuts, by kind of read. Above 5000 bytes the agent loop keeps only the two ends of web text,
// so raising these mostly lengthens what it drops there (a page's middle, the middle topics).
constexpr std::size_t kSearchBytes = 4000;
constexpr std::size_t kPageBytes = 6000;
constexpr std::size_t kTopicBytes = 3000;
// An approved read is stored as the task's result, which the activity view shows; its start is enough
// to confirm what the page was.
constexpr std::size_t kApprovedReadBytes = 600;
constexpr std::string_view kOutsideTag = "outside-content";

struct WebSettings {
    std::optional<std::string> search_url;
    std::chrono::milliseconds foreground{5000};
    std::chrono::milliseconds background{3000};
    bool allow_private = false;
};

std::chrono::milliseconds budget_setting(db::Database& db, std::string_view key, std::chrono::milliseconds fallback) {
    auto raw = db::get_setting(db, key);
    if (!raw) return fallback;
    auto v = parse_int(trim(*raw));
    // Zero would leave the browser waiting for ever.
    if (!v || *v <= 0) return fallback;
    return std::chrono::milliseconds(*v);
}

WebSettings web_settings(db::Database& db) {
    WebSettings s;
    if (auto url = db::get_setting(db, kSearchUrlSetting); url && !trim(*url).empty())
        s.search_url = std::string(trim(*url));
    s.foreground = budget_setting(db, kForegroundBudgetSetting, s.foreground);
    s.background = budget_setting(db, kBackgroundBudgetSetting, s.background);
    if (auto allow = db::get_setting(db, kAllowPrivateHostsSetting)) s.allow_private = parse_truthy(trim(*allow));
    return s;
}

Result<std::string> results_url(const WebSettings& s, std::string_view query) {
    if (!s.search_url) return failf("Web search is not configured (setting {})", kSearchUrlSetting);
    return fmt::format("{}{}q={}", *s.search_url, s.search_url->find('?') == std::string::npos ? '?' : '&',
                       encode_query(query));
}

Result<PageText> read_text(const std::string& url, ReadMode mode, const WebSettings& settings) {
    const auto budget = mode == ReadMode::Foreground ? settings.foreground : settings.background;
    return web_reader()->read({.url = url, .mode = mode, .budget = budget, .allow_private = settings.allow_private});
}

bool is_blank_text(std::string_view text) { return trim(text).empty(); }

struct AddrInfoFree {
    void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// A model-chosen URL: the http(s) rule, then the host rule.
Status check_model_url(std::string_view url, bool allow_private) {
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return fail("URL must start with http:// or https://");
    return check_url_host(url, allow_private);
}

}  // namespace

// The authority's host as the browser's URL parser would take it: the authority ends at "/",
// "?", "#" or "\", credentials end at its last "@", a port follows the last ":" outside
// brackets.
std::string url_host(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return to_lower_ascii(authority.substr(0, authority.rfind(':')));
}

std::string encode_query(std::string_view query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(query.size());
    for (unsigned char c : query) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

Status check_url_host(std::string_view url, bool allow_private) {
    if (allow_private) return {};
    std::string host = url_host(url);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return failf("URL host is not allowed: {}", host);
    std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
    for (const addrinfo* ai = found; ai; ai = ai->ai_next)
        if (is_private_address(ai->ai_addr)) return failf("URL host is not allowed: {}", host);
    return {};
}

ToolResult execute_web_search(db::Database& db, const nlohmann::json& args, WebTrail* trail) {
    const std::uint32_t before = SEARCH_COUNT.fetch_add(1);
    const std::uint32_t cap = PREP_MODE ? kPrepSearchCap : kSearchCap;
    if (before >= cap) return failf("Search limit reached ({} per session). Work with what you have.", cap);
    std::string query = arg_text(args, "query");
    if (query.empty()) return fail("Query is required");
    log("[research] web_search({}) — search #{}", take_utf8_chars(query, 60), before + 1);
    auto settings = web_settings(db);
    auto url = results_url(settings, query);
    if (!url) return std::unexpected(url.error());
    auto page = read_text(*url, ReadMode::Foreground, settings);
    if (!page) return std::unexpected(page.error());
    if (trail) trail->add_links(*url, page->links);
    if (is_blank_text(page->text)) return std::string("Search returned no results. Try a different query.");
    std::string out(truncate_utf8(page->text, kSearchBytes));
    log("[research] web_search returned {} chars", out.size());
    return wrap_outside_content(out, "web search results");
}

ToolResult execute_read_page(db::Database& db, const nlohmann::json& args, WebTrail* trail) {
    const std::uint32_t before = FETCH_COUNT.fetch_add(1);
    const std::uint32_t cap = PREP_MODE ? kPrepFetchCap : kFetchCap;
    if (before >= cap) return failf("Page fetch limit reached ({} per session). Work with what you've read.", cap);
    std::string url = arg_text(args, "url");
    auto settings = web_settings(db);
    if (auto ok = check_model_url(url, settings.allow_private); !ok) return std::unexpected(ok.error());
    if (!trail || !trail->allows(url)) {
        log("[research] read_page({}) — an address of the model's own, filed for approval", take_utf8_chars(url, 80));
        return file_proposal(db, "read_page",
                             fmt::format("Read the page {} — Qel put this address together itself, and reading it "
                                         "sends all of it to {}",
                                         take_utf8_chars(url, 300), url_host(url)),
                             {{"action", "read_page"}, {"url", url}});
    }
    log("[research] read_page({}) — fetch #{}", take_utf8_chars(url, 80), before + 1);
    auto page = read_text(url, ReadMode::Foreground, settings);
    if (!page) return std::unexpected(page.error());
    trail->add_links(url, page->links);
    if (is_blank_text(page->text)) return std::string("Page returned no readable text.");
    std::string out(truncate_utf8(page->text, kPageBytes));
    log("[research] read_page returned {} chars", out.size());
    return wrap_outside_content(out, url);
}

Result<std::string> read_approved_page(db::Database& db, std::string_view url) {
    auto settings = web_settings(db);
    if (auto ok = check_model_url(url, settings.allow_private); !ok) return std::unexpected(ok.error());
    log("[research] read_page({}) — approved by the user", take_utf8_chars(url, 80));
    auto page = read_text(std::string(url), ReadMode::Foreground, settings);
    if (!page) return std::unexpected(page.error());
    std::string_view text = trim(page->text);
    if (text.empty()) return fmt::format("Read {}: the page has no readable text.", url);
    std::string_view start = truncate_utf8(text, kApprovedReadBytes);
    return fmt::format("Read {}: {}{}", url, start, start.size() < text.size() ? " …" : "");
}

std::string wrap_outside_content(std::string_view text, std::string_view source) {
    // A page that writes the tag itself must not close the block early or open one of its own.
    std::string defused(text);
    const std::string lower = to_lower_ascii(text);
    for (std::size_t at = lower.find(kOutsideTag); at != std::string::npos; at = lower.find(kOutsideTag, at + 1))
        defused[at + kOutsideTag.find('-')] = ' ';
    const std::string mark = new_uuid_v4().substr(0, 13);
    return fmt::format("<{0} mark=\"{1}\" source=\"{2}\">\n{3}\n</{0} mark=\"{1}\">", kOutsideTag, mark,
                       replace_all(take_utf8_chars(source, 200), "\"", "%22"), defused);
}

ToolResult execute_parallel_research(db::Database& db, const nlohmann::json& args, WebTrail* trail) {
    const nlohmann::json* topics = nullptr;
    if (args.is_object())
        if (auto it = args.find("topics"); it != args.end()) topics = &*it;
    if (!topics || !topics->is_array()) return fail("topics must be an array");
    if (topics->empty()) return fail("No topics provided");
    if (topics->size() > kMaxTopics) return fail("Maximum 5 topics per research call");
    log("[research] parallel_research: {} topics", topics->size());
    auto settings = web_settings(db);
    std::vector<std::string> sections;
    for (const auto& item : *topics) {
        if (!item.is_string() || item.get_ref<const std::string&>().empty()) continue;
        const std::string& topic = item.get_ref<const std::string&>();
        if (SEARCH_COUNT.fetch_add(1) > kTopicSearchCap - 1) {
            sections.push_back(fmt::format("=== {} ===\n[Search limit reached]", topic));
            continue;
        }
        log("[research] Searching: {}", topic);
        auto url = results_url(settings, topic);
        auto page = url ? read_text(*url, ReadMode::Foreground, settings)
                        : Result<PageText>(std::unexpected(url.error()));
        if (!page) {
            sections.push_back(fmt::format("=== {} ===\n[Error: {}]", topic, page.error().message()));
            continue;
        }
        if (trail) trail->add_links(*url, page->links);
        sections.push_back(fmt::format("=== {} ===\n{}", topic, truncate_utf8(page->text, kTopicBytes)));
    }
    std::string joined = join(sections, "\n\n");
    log("[research] parallel_research complete: {} chars total", joined.size());
    return wrap_outside_content(joined, "web search results");
}

ToolResult idle_web_search(db::Database& db, std::string_view query) {
    log("[idle-research] Background search: {}", take_utf8_chars(query, 60));
    auto settings = web_settings(db);
    auto url = results_url(settings, query);
    if (!url) return std::unexpected(url.error());
    auto page = read_text(*url, ReadMode::Background, settings);
    if (!page) return std::unexpected(page.error());
    if (is_blank_text(page->text)) return std::string("Search returned no results.");
    return std::string(truncate_utf8(page->text, kSearchBytes));
}

ToolResult idle_read_page(db::Database& db, std::string_view url) {
    auto settings = web_settings(db);
    if (auto ok = check_model_url(url, settings.allow_private); !ok) return std::unexpected(ok.error());
    log("[idle-research] Background page read: {}", take_utf8_chars(url, 80));
    auto page = read_text(std::string(url), ReadMode::Background, settings);
    if (!page) return std::unexpected(page.error());
    if (is_blank_text(page->text)) return std::string("Page returned no readable text.");
    return std::string(truncate_utf8(page->text, kPageBytes));
}

namespace tools {
ToolResult web_search(const ToolCall& call) { return execute_web_search(call.db, call.args, call.ctx.web_trail.get()); }
ToolResult read_page(const ToolCall& call) { return execute_read_page(call.db, call.args, call.ctx.web_trail.get()); }
ToolResult parallel_research(const ToolCall& call) {
    return execute_parallel_research(call.db, call.args, call.ctx.web_trail.get());
}
}  // namespace tools

}  // namespace qv::agent
