/*
 * Remembers addresses, texts and symbols, and answers whether a later request matches one of them.
 * Addresses are stored and looked up by trail_key, which evens out only spelling that makes no
 * difference to a browser, so both sides must go through it. Two scanners supply addresses, one
 * from plain text and one from a page's markup. The three sets share one mutex, taken for each
 * insertion or question.
 */
#include "agent/web_trail.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "agent/market_quote.h"
#include "core/text.h"
#include "core/unicode.h"

namespace qv::agent {
namespace {

// The blanks HTML recognises, spelled out so that the locale has no say, as it would with isspace.
bool trail_is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Only `s` is lowered, so `prefix` must be given in lower case.
bool trail_starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && to_lower_ascii(s.substr(0, prefix.size())) == prefix;
}

// Put together in order, with "://" after the scheme, the fields form the key. Query and fragment
// keep their leading sign, so an address ending in a bare "?" differs from one without it.
struct Parts {
    std::string scheme;      // lower case
    std::string authority;   // host lower case, default port dropped
    std::string path;        // "/" when empty
    std::string query;       // with its "?", or empty
    std::string fragment;    // with its "#", or empty
};

std::optional<Parts> trail_split(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    Parts p;
    p.scheme = to_lower_ascii(url.substr(0, colon));
    if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
    std::string_view rest = url.substr(colon + 3);
    // The fragment has to come off first: a "/" or "?" after the "#" belongs to it and must not be
    // taken for a path or a query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        p.fragment = std::string(rest.substr(hash));
        rest = rest.substr(0, hash);
    }
    // Browsers read a backslash in http addresses as a slash, so it ends the host too. The path
    // keeps it as written, so the two spellings give different keys.
    const auto end = rest.find_first_of("/?\\");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.empty()) return std::nullopt;
    // Credentials stay as written; the host and the port as the browser takes them.
    std::string_view credentials;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        credentials = authority.substr(0, at + 1);
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port;
    const auto close = authority.find(']');
    const auto port_colon = authority.rfind(':');
    // A colon inside brackets is part of an IPv6 address. In "[::1]" the last colon stands before
    // the bracket, so there is no port; in "[::1]:8080" it stands after it and the port is 8080.
    if (port_colon != std::string_view::npos && (close == std::string_view::npos || port_colon > close)) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    // Only the scheme's own default goes: port 80 is dropped for http but kept for https. With
    // http, "Host.Test:80" and "host.test/" therefore share a key.
    if ((p.scheme == "http" && port == "80") || (p.scheme == "https" && port == "443")) port = {};
    p.authority = fmt::format("{}{}{}{}", credentials, to_lower_ascii(host), port.empty() ? "" : ":", port);
    const auto q = rest.find('?');
    p.path = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) p.query = std::string(rest.substr(q));
    if (p.path.empty()) p.path = "/";
    return p;
}

// Makes a single pass and never rereads its output, so "&amp;lt;" becomes "&lt;" and not "<".
// Entities missing from the table stay as written.
std::string trail_decode_entities(std::string_view s) {
    static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&amp;", "&"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&nbsp;", "\u00a0"}, {"&#39;", "'"}};
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        bool replaced = false;
        if (s[i] == '&') {
            for (auto [from, to] : kEntities) {
                if (s.substr(i).starts_with(from)) {
                    out += to;
                    i += from.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += s[i++];
    }
    return out;
}

}  // namespace

// Path, query and fragment keep their case and escapes, so "%7E" and "~" give different keys.
// Anything but http or https gives no key.
std::optional<std::string> trail_key(std::string_view url) {
    auto p = trail_split(trim(url));
    if (!p) return std::nullopt;
    return fmt::format("{}://{}{}{}{}", p->scheme, p->authority, p->path, p->query, p->fragment);
}

std::vector<std::string> addresses_in_text(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto at = text.find("://", pos);
        if (at == std::string_view::npos) break;
        std::size_t start = at;
        while (start > 0 && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
        std::string_view scheme = text.substr(start, at - start);
        std::size_t end = at + 3;
        constexpr std::string_view kEnds = "\"'<>`";
        while (end < text.size() && !trail_is_blank(text[end]) && kEnds.find(text[end]) == std::string_view::npos) ++end;
        // Set before the tests below, so a rejected candidate is stepped over whole and the loop
        // moves forward each time.
        pos = end;
        // Five letters starting with "http" need not be "https"; trail_key sorts out the others
        // below.
        if (!trail_starts_with_nocase(scheme, "http") || (scheme.size() != 4 && scheme.size() != 5)) continue;
        std::string_view found = text.substr(start, end - start);
        // Removes punctuation that belongs to the sentence: a bracketed address followed by a full
        // stop loses the "." and then the ")".
        while (!found.empty() && std::string_view(".,;:!?)]}").find(found.back()) != std::string_view::npos)
            found.remove_suffix(1);
        if (trail_key(found)) out.emplace_back(found);
    }
    return out;
}

// Collects the href values of "a" and "area" tags in page order. Duplicates stay, and relative
// links come back as written, not resolved.
std::vector<std::string> dom_links(std::string_view dom, std::size_t limit) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (out.size() < limit) {
        pos = dom.find('<', pos);
        if (pos == std::string_view::npos) break;
        std::string_view rest = dom.substr(pos + 1);
        // Links inside a comment are not part of the page. A comment that never closes swallows
        // the rest.
        if (rest.starts_with("!--")) {
            auto close = dom.find("-->", pos);
            pos = close == std::string_view::npos ? dom.size() : close + 3;
            continue;
        }
        // Script and style bodies are text, whatever they hold.
        bool skipped = false;
        for (std::string_view raw : {"script", "style"}) {
            if (trail_starts_with_nocase(rest, raw) && rest.size() > raw.size() &&
                (trail_is_blank(rest[raw.size()]) || rest[raw.size()] == '>')) {
                auto close = to_lower_ascii(dom.substr(pos)).find(fmt::format("</{}", raw));
                // `close` counts from `pos`, and the 2 steps over "</", so the search resumes
                // inside the closing tag's name.
                pos = close == std::string::npos ? dom.size() : pos + close + 2;
                skipped = true;
                break;
            }
        }
        if (skipped) continue;
        std::size_t name_len = 0;
        // "area" is tried first because it also starts with "a". Names such as "abbr" get length 1
        // here and fail the blank test below.
        if (trail_starts_with_nocase(rest, "area")) name_len = 4;
        else if (trail_starts_with_nocase(rest, "a")) name_len = 1;
        ++pos;
        if (name_len == 0 || rest.size() <= name_len || !trail_is_blank(rest[name_len])) continue;
        // The attributes up to the tag's end, quoted values skipped whole.
        std::size_t i = name_len;
        while (i < rest.size() && rest[i] != '>') {
            while (i < rest.size() && trail_is_blank(rest[i])) ++i;
            std::size_t name_start = i;
            while (i < rest.size() && !trail_is_blank(rest[i]) && rest[i] != '=' && rest[i] != '>') ++i;
            std::string name = to_lower_ascii(rest.substr(name_start, i - name_start));
            if (i < rest.size() && rest[i] == '=') {
                ++i;
                std::string_view value;
                if (i < rest.size() && (rest[i] == '"' || rest[i] == '\'')) {
                    const char quote = rest[i];
                    auto close = rest.find(quote, i + 1);
                    if (close == std::string_view::npos) break;
                    value = rest.substr(i + 1, close - i - 1);
                    i = close + 1;
                } else {
                    std::size_t v = i;
                    while (i < rest.size() && !trail_is_blank(rest[i]) && rest[i] != '>') ++i;
                    value = rest.substr(v, i - v);
                }
                if (name == "href") {
                    // The first href of a tag wins, as in HTML, where a repeated attribute is
                    // ignored.
                    out.push_back(trail_decode_entities(value));
                    break;
                }
            } else if (name_start == i) {
                ++i;   // a stray character
            }
        }
        pos += i;
    }
    return out;
}

void WebTrail::add(std::string_view url) {
    if (auto key = trail_key(url)) {
        // The key is worked out before locking, so the mutex is held for the insertion alone.
        std::lock_guard lock(mutex_);
        keys_.insert(std::move(*key));
    }
}

void WebTrail::add_user_addresses(std::string_view text) {
    for (const auto& url : addresses_in_text(text)) add(url);
}

void WebTrail::add_user_text(std::string_view text) {
    // Must stay ahead of the lock below, because add takes mutex_ itself.
    add_user_addresses(text);
    std::lock_guard lock(mutex_);
    // Only the whole text counts as a query: after "find cheap flights", a search for "cheap
    // flights" is not allowed.
    if (auto whole = trim(text); !whole.empty()) queries_.emplace(whole);
    for (auto word : split_unicode_whitespace(text)) {
        // "AAPL." at the end of a sentence is the ticker AAPL.
        std::string symbol = normalize_symbol(word);
        while (symbol.ends_with('.')) symbol.pop_back();
        // An empty symbol must stay out of the set, or allows_symbol would accept an empty one.
        if (!symbol.empty()) symbols_.insert(std::move(symbol));
    }
}

// An address without a key is refused, never compared.
bool WebTrail::allows(std::string_view url) const {
    auto key = trail_key(url);
    if (!key) return false;
    std::lock_guard lock(mutex_);
    return keys_.contains(*key);
}

// Outer blanks are ignored, but case and inner spacing must match what was stored.
bool WebTrail::allows_query(std::string_view query) const {
    std::lock_guard lock(mutex_);
    return queries_.contains(std::string(trim(query)));
}

// Compared as given, so the caller must pass the form normalize_symbol produces.
bool WebTrail::allows_symbol(std::string_view symbol) const {
    std::lock_guard lock(mutex_);
    return symbols_.contains(std::string(symbol));
}

}  // namespace qv::agent
