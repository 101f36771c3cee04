/*
 * Carries out web searches and page reads for the model and for the idle worker, or files them as
 * tasks that wait for the user. A model's call is held to a counter and to the trail of what the
 * user gave; what passes is read through read_text, cut to a byte limit and wrapped as outside
 * content. Approved and idle calls skip counter and trail, but a page address still passes the
 * scheme and host checks. Settings are loaded from the database on each call and passed down, so a
 * change shows at the next call.
 */
#include "agent/web_tools.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/outside_content.h"
#include "agent/tool_args.h"
#include "agent/tool_context.h"
#include "agent/tool_proposals.h"
#include "agent/web_guard.h"
#include "agent/web_reader.h"
#include "agent/web_trail.h"
#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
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
// Enough of an address or a query for the model to recognise it in a tool result. A proposal itself
// shows the whole request: the user approves all of what is sent, not its start.
constexpr std::size_t kProposalShownChars = 300;

// One call's copy of the settings. The initial values are what an unset setting leaves in place;
// an empty search_url makes results_url fail, which is how a missing search set-up reaches the
// caller.
struct WebSettings {
    std::optional<std::string> search_url;
    std::chrono::milliseconds foreground{5000};
    std::chrono::milliseconds background{3000};
    bool allow_private = false;
};

// An unusable value falls back without an error: "8000" gives eight seconds, while "0", "-5" or a
// word gives the fallback.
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
    // A blank value counts as unset, so clearing the setting switches searching off instead of
    // producing an address that is nothing but a query.
    if (auto url = db::get_setting(db, kSearchUrlSetting); url && !trim(*url).empty())
        s.search_url = std::string(trim(*url));
    // The struct's own value is handed in as the fallback, so the defaults stand in WebSettings
    // alone.
    s.foreground = budget_setting(db, kForegroundBudgetSetting, s.foreground);
    s.background = budget_setting(db, kBackgroundBudgetSetting, s.background);
    if (auto allow = db::get_setting(db, kAllowPrivateHostsSetting)) s.allow_private = parse_truthy(trim(*allow));
    return s;
}

// The separator depends on the configured address: for the query "a b", one ending in /find gives
// /find?q=a+b, and one ending in /find?lang=en gives /find?lang=en&q=a+b.
Result<std::string> results_url(const WebSettings& s, std::string_view query) {
    if (!s.search_url) return failf("Web search is not configured (setting {})", kSearchUrlSetting);
    return fmt::format("{}{}q={}", *s.search_url, s.search_url->find('?') == std::string::npos ? '?' : '&',
                       encode_query(query));
}

// No host check happens here. Callers that take a page address must run it first; a search goes to
// the configured address without one.
Result<PageText> read_text(const std::string& url, ReadMode mode, const WebSettings& settings) {
    const auto budget = mode == ReadMode::Foreground ? settings.foreground : settings.background;
    return web_reader()->read({.url = url, .mode = mode, .budget = budget, .allow_private = settings.allow_private});
}

bool is_blank_text(std::string_view text) { return trim(text).empty(); }

// Lets unique_ptr release a getaddrinfo result. freeaddrinfo frees the whole chain from its head,
// so only the head may be owned this way.
struct AddrInfoFree {
    void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

Status check_scheme(std::string_view url) {
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return fail("URL must start with http:// or https://");
    // A character that shows as nothing makes the address read another than the one shown: no such
    // address is read, nor filed for approval.
    if (const std::string shown = shown_as_sent(url); shown != url)
        return failf("URL holds characters that show as nothing, so the page read would not be the one shown: {}",
                     shown);
    return {};
}

// A model-chosen URL: the http(s) rule, then the host rule.
Status check_model_url(std::string_view url, bool allow_private) {
    // The text test comes first, so an address with another scheme or with hidden characters never
    // causes a name look-up.
    if (auto ok = check_scheme(url); !ok) return ok;
    return check_url_host(url, allow_private);
}

// `host` refused when one of the addresses getaddrinfo gives it by `flags` is private, or when
// it gives none and `refuse_unresolved` is set.
Status check_host_addresses(const std::string& host, int flags, bool refuse_unresolved) {
    // Refused whatever the flags are: a URL without "://" gives an empty host, and with
    // `refuse_unresolved` off a failed parse below would let it pass.
    if (host.empty()) return failf("URL host is not allowed: {}", host);
    addrinfo hints{};
    // Both IPv4 and IPv6 answers are wanted, since a host may be public in one family and private
    // in the other. Naming one socket type keeps the same address from being listed once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    // Failure means different things to the two callers. After a real look-up the name leads
    // nowhere and is refused; with AI_NUMERICHOST it only means that the host is a name and not a
    // written address, which is let through.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        if (refuse_unresolved) return failf("URL host is not allowed: {}", host);
        return {};
    }
    // Takes over the list before the loop, whose early return would otherwise leak it.
    std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
    // A single private address among several is enough to refuse the host, because a connection
    // may go to any of them.
    for (const addrinfo* ai = found; ai; ai = ai->ai_next)
        if (is_private_address(ai->ai_addr)) return failf("URL host is not allowed: {}", host);
    return {};
}

// "localhost", "LOCALHOST." and any name below it: this machine, whatever a name server says.
bool names_this_machine(std::string_view host) {
    while (host.ends_with('.')) host.remove_suffix(1);
    // The dot in the suffix matters: "app.localhost" matches, "mylocalhost" does not. The
    // comparison expects lower case, which url_host gives for names.
    return host == "localhost" || host.ends_with(".localhost");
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
        // For "[::1]:8080" the closing bracket is at index 4, so three characters from index 1
        // give "::1", in the bare form getaddrinfo takes. Without a closing bracket, all that
        // follows the opening one is the host.
        return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    // With no colon, rfind gives npos and the whole authority is kept.
    return to_lower_ascii(authority.substr(0, authority.rfind(':')));
}

std::string encode_query(std::string_view query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(query.size());
    // The bytes must be unsigned: where char is signed, a UTF-8 byte above 127 would be negative
    // and the shift below would index outside kHex.
    for (unsigned char c : query) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // High half first: "&" is 0x26 and becomes %26. A character of several bytes gets one
            // escape per byte, so "é" becomes %C3%A9.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The zero flags passed below let getaddrinfo ask a name server, so this can block and the host
// name leaves the machine. Addresses still waiting for approval go through
// check_url_host_without_lookup instead.
Status check_url_host(std::string_view url, bool allow_private) {
    if (allow_private) return {};
    // A name that resolves nowhere is refused too: the browser would read it differently.
    return check_host_addresses(url_host(url), 0, true);
}

Status check_url_host_without_lookup(std::string_view url, bool allow_private) {
    if (allow_private) return {};
    std::string host = url_host(url);
    // Tested by name because the numeric parse below lets names pass, and "localhost" is one.
    if (names_this_machine(host)) return failf("URL host is not allowed: {}", host);
    // A written address is parsed here; a name is never sent anywhere.
    return check_host_addresses(host, AI_NUMERICHOST, false);
}

// file_read_proposal makes no check of its own, so this has to run before it. The check is
// narrower than the one made at reading time, where names are resolved as well.
Status check_address_to_file(db::Database& db, std::string_view url) {
    if (auto ok = check_scheme(url); !ok) return ok;
    return check_url_host_without_lookup(url, web_settings(db).allow_private);
}

Result<std::string> results_host(db::Database& db) {
    auto settings = web_settings(db);
    // The address built from an empty query is dropped; only the check counts. Once it succeeds,
    // search_url holds a value and can be dereferenced.
    if (auto url = results_url(settings, ""); !url) return std::unexpected(url.error());
    return url_host(*settings.search_url);
}

Result<std::string> file_search_proposal(db::Database& db, std::string_view query) {
    auto settings = web_settings(db);
    // Built only to learn whether a search could run at all. Success also guarantees the value
    // dereferenced on the next line.
    if (auto url = results_url(settings, query); !url) return std::unexpected(url.error());
    const std::string host = url_host(*settings.search_url);
    log("[research] web_search({}) — words of the model's own, filed for approval", take_utf8_chars(query, 60));
    return file_proposal_task(db, "web_search",
                              fmt::format("Search the web for '{}' — Qel chose these words itself, and searching "
                                          "sends them to {}",
                                          query, host),
                              {{"action", "web_search"}, {"query", query}});
}

// `why` is put directly after the address, so a text that isn't empty must bring its own leading
// space. The host named at the end comes from url_host, so it shows the real destination even when
// credentials in front of it look like another host.
Result<std::string> file_read_proposal(db::Database& db, std::string_view url, std::string_view why,
                                       const ProposalPlace& place) {
    log("[research] read_page({}) — an address the user did not give, filed for approval", take_utf8_chars(url, 80));
    return file_proposal_task(db, "read_page",
                              fmt::format("Read the page {}{} — the address is not one you typed, and reading it "
                                          "sends all of it to {}",
                                          url, why, url_host(url)),
                              {{"action", "read_page"}, {"url", url}}, place);
}

ToolResult execute_web_search(db::Database& db, const nlohmann::json& args, WebTrail* trail) {
    // Counted before anything can fail, so blank queries and filed proposals use up a number too.
    // fetch_add returns the value before the increment: with a cap of 5, callers that get 0 to 4
    // go on and the one that gets 5 is refused.
    const std::uint32_t before = SEARCH_COUNT.fetch_add(1);
    const std::uint32_t cap = PREP_MODE ? kPrepSearchCap : kSearchCap;
    if (before >= cap) return failf("Search limit reached ({} per session). Work with what you have.", cap);
    std::string query = arg_text(args, "query");
    if (query.empty()) return fail("Query is required");
    if (!trail || !trail->allows_query(query)) {
        auto id = file_search_proposal(db, query);
        // Filing can fail as well, for instance with no results page configured; the model then
        // gets that error and not a notice that something waits.
        if (!id) return std::unexpected(id.error());
        const auto what = fmt::format("a web search for '{}'", take_utf8_chars(query, kProposalShownChars));
        return waiting_request_answer(*id, what);
    }
    log("[research] web_search({}) — search #{}", take_utf8_chars(query, 60), before + 1);
    auto settings = web_settings(db);
    // Trimmed because allows_query compares trimmed text: what goes out is then exactly the text
    // that was matched.
    auto url = results_url(settings, trim(query));
    if (!url) return std::unexpected(url.error());
    auto page = read_text(*url, ReadMode::Foreground, settings);
    if (!page) return std::unexpected(page.error());
    // A blank page is an answer, not an error. The sentence is the program's own, so it goes back
    // without the outside-content marks.
    if (is_blank_text(page->text)) return std::string("Search returned no results. Try a different query.");
    // Cut before wrapping, so that the limit applies to the page's text and cannot cut off the
    // marks.
    std::string out(truncate_utf8(page->text, kSearchBytes));
    log("[research] web_search returned {} chars", out.size());
    return wrap_outside_content(out, "web search results");
}

ToolResult execute_read_page(db::Database& db, const nlohmann::json& args, WebTrail* trail) {
    // Page reads have a counter apart from searches. It moves before the address is looked at, so
    // a refused or filed address costs a read too.
    const std::uint32_t before = FETCH_COUNT.fetch_add(1);
    const std::uint32_t cap = PREP_MODE ? kPrepFetchCap : kFetchCap;
    if (before >= cap) return failf("Page fetch limit reached ({} per session). Work with what you've read.", cap);
    std::string url = arg_text(args, "url");
    auto settings = web_settings(db);
    // Needed for allowed addresses as well: the trail compares a normalised key, so a match does
    // not prove that this exact spelling passes.
    if (auto ok = check_scheme(url); !ok) return std::unexpected(ok.error());
    if (!trail || !trail->allows(url)) {
        // Not even a name look-up: the name itself can carry what the model read.
        if (auto ok = check_address_to_file(db, url); !ok) return std::unexpected(ok.error());
        auto id = file_read_proposal(db, url, "");
        if (!id) return std::unexpected(id.error());
        return waiting_request_answer(*id, fmt::format("a read of {}", take_utf8_chars(url, kProposalShownChars)));
    }
    // The trail has allowed the address by now, so the full check with its name look-up may run.
    if (auto ok = check_url_host(url, settings.allow_private); !ok) return std::unexpected(ok.error());
    log("[research] read_page({}) — fetch #{}", take_utf8_chars(url, 80), before + 1);
    auto page = read_text(url, ReadMode::Foreground, settings);
    if (!page) return std::unexpected(page.error());
    if (is_blank_text(page->text)) return std::string("Page returned no readable text.");
    std::string out(truncate_utf8(page->text, kPageBytes));
    log("[research] read_page returned {} chars", out.size());
    return wrap_outside_content(out, url);
}

// The user's approval stands in for counter and trail, but the host is checked again, this time
// with a look-up: filing tested only written addresses, so a name that resolves to a private one
// is first refused here.
Result<std::string> read_approved_page(db::Database& db, std::string_view url) {
    auto settings = web_settings(db);
    if (auto ok = check_model_url(url, settings.allow_private); !ok) return std::unexpected(ok.error());
    log("[research] read_page({}) — approved by the user", take_utf8_chars(url, 80));
    auto page = read_text(std::string(url), ReadMode::Foreground, settings);
    if (!page) return std::unexpected(page.error());
    std::string_view text = trim(page->text);
    if (text.empty()) return fmt::format("Read {}: the page has no readable text.", url);
    std::string_view start = truncate_utf8(text, kApprovedReadBytes);
    // Both sizes are taken after trimming, so the ellipsis appears only when readable text was
    // cut, not for trailing blanks.
    return fmt::format("Read {}: {}{}", url, start, start.size() < text.size() ? " …" : "");
}

Result<std::string> search_approved_query(db::Database& db, std::string_view query) {
    auto settings = web_settings(db);
    // The query is not trimmed here: the words encoded are the ones passed in, outer blanks
    // included.
    auto url = results_url(settings, query);
    if (!url) return std::unexpected(url.error());
    log("[research] web_search({}) — approved by the user", take_utf8_chars(query, 60));
    auto page = read_text(*url, ReadMode::Foreground, settings);
    if (!page) return std::unexpected(page.error());
    std::string_view text = trim(page->text);
    if (text.empty()) return fmt::format("Searched the web for '{}': no results.", query);
    std::string_view start = truncate_utf8(text, kApprovedReadBytes);
    return fmt::format("Searched the web for '{}': {}{}", query, start, start.size() < text.size() ? " …" : "");
}

// Sorts the topics into `sections` (text read, or why there is none) and `waiting` (tasks filed,
// or why filing failed). A topic that fails becomes an entry in its list and the rest still run;
// only a malformed `topics` argument fails the whole call.
ToolResult execute_parallel_research(db::Database& db, const nlohmann::json& args, WebTrail* trail) {
    const nlohmann::json* topics = nullptr;
    if (args.is_object())
        if (auto it = args.find("topics"); it != args.end()) topics = &*it;
    if (!topics || !topics->is_array()) return fail("topics must be an array");
    if (topics->empty()) return fail("No topics provided");
    // Counts raw elements, before blank ones are dropped: six elements are refused even if three
    // of them are empty strings.
    if (topics->size() > kMaxTopics) return fail("Maximum 5 topics per research call");
    log("[research] parallel_research: {} topics", topics->size());
    auto settings = web_settings(db);
    std::vector<std::string> sections;
    std::vector<std::string> waiting;
    for (const auto& item : *topics) {
        // Dropped without a section, a task or a use of the counter.
        if (!item.is_string() || item.get_ref<const std::string&>().empty()) continue;
        const std::string& topic = item.get_ref<const std::string&>();
        // The trail is asked before the counter moves, so a filed topic costs no search, unlike in
        // execute_web_search.
        if (!trail || !trail->allows_query(topic)) {
            auto id = file_search_proposal(db, topic);
            waiting.push_back(id ? fmt::format("- '{}': task {}", take_utf8_chars(topic, kProposalShownChars), *id)
                                 : fmt::format("- '{}': [Error: {}]", take_utf8_chars(topic, kProposalShownChars),
                                               id.error().message()));
            continue;
        }
        // Old values 0 to 4 search, 5 and above do not. Single searches move the same counter:
        // after three of them, two allowed topics still run here and the next gets the refusal.
        // The loop goes on, since later topics may still have to be filed.
        if (SEARCH_COUNT.fetch_add(1) > kTopicSearchCap - 1) {
            sections.push_back(fmt::format("=== {} ===\n[Search limit reached]", topic));
            continue;
        }
        log("[research] Searching: {}", topic);
        auto url = results_url(settings, trim(topic));
        // A missing results address is turned into a failed read, so both kinds of error take the
        // branch below.
        auto page = url ? read_text(*url, ReadMode::Foreground, settings)
                        : Result<PageText>(std::unexpected(url.error()));
        if (!page) {
            sections.push_back(fmt::format("=== {} ===\n[Error: {}]", topic, page.error().message()));
            continue;
        }
        // A blank page is not singled out here; its topic keeps a heading with nothing readable
        // under it.
        sections.push_back(fmt::format("=== {} ===\n{}", topic, truncate_utf8(page->text, kTopicBytes)));
    }
    std::string joined = join(sections, "\n\n");
    log("[research] parallel_research complete: {} chars total", joined.size());
    // Only what was searched is outside content; a call that searched nothing says only what waits.
    std::string out = sections.empty() && !waiting.empty() ? std::string()
                                                           : wrap_outside_content(joined, "web search results");
    // The list of waiting tasks stays outside the wrapped part, because the model should act on
    // it, whereas wrapped text is only data.
    if (!waiting.empty()) {
        if (!out.empty()) out += "\n\n";
        out += fmt::format(
            "Waiting for the user: nothing was sent for these topics, each is filed as a search task:\n{}\nTell the "
            "user they wait for their Approve beside the chat or in Activity.",
            join(waiting, "\n"));
    }
    return out;
}

// Gives back the cut text without outside-content marks, unlike the model's own tools, so a caller
// that puts it into a prompt has to mark it.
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

// No trail is asked, but the scheme and host rules hold, name look-up included.
ToolResult idle_read_page(db::Database& db, std::string_view url) {
    auto settings = web_settings(db);
    if (auto ok = check_model_url(url, settings.allow_private); !ok) return std::unexpected(ok.error());
    log("[idle-research] Background page read: {}", take_utf8_chars(url, 80));
    auto page = read_text(std::string(url), ReadMode::Background, settings);
    if (!page) return std::unexpected(page.error());
    // Reported as a success, so a caller cannot tell this sentence from page text by the error
    // state.
    if (is_blank_text(page->text)) return std::string("Page returned no readable text.");
    return std::string(truncate_utf8(page->text, kPageBytes));
}

namespace tools {
// These adapters lend the trail for the length of the call. An empty pointer arrives as null,
// which the functions treat as a trail that allows nothing.
ToolResult web_search(const ToolCall& call) { return execute_web_search(call.db, call.args, call.ctx.web_trail.get()); }
ToolResult read_page(const ToolCall& call) { return execute_read_page(call.db, call.args, call.ctx.web_trail.get()); }
ToolResult parallel_research(const ToolCall& call) {
    return execute_parallel_research(call.db, call.args, call.ctx.web_trail.get());
}
}  // namespace tools

}  // namespace qv::agent
