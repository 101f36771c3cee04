/*
 * Turns a ticker into one line of quote text for the model. The tool entry cleans the symbol and
 * reads the service address from the settings; it then fetches at once when the run's web trail
 * allows the symbol, and otherwise files a proposal and sends nothing. The approval path starts
 * from a symbol that is already cleaned and shares the address lookup and the fetch, so both paths
 * word a quote the same way. Transport and setup problems come back as errors, while a reply
 * without figures is an ordinary answer.
 */
#include "agent/market_quote.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "agent/tool_args.h"
#include "agent/tool_proposals.h"
#include "agent/web_tools.h"
#include "agent/web_trail.h"
#include "core/http_client.h"
#include "core/text.h"
#include "db/state.h"

namespace qv::agent {
namespace {

// The call blocks an agent turn; a quote that takes longer is better reported as failed than waited on.
constexpr std::chrono::seconds kQuoteTimeout{2};
// An end-of-day line is a few dozen bytes; anything far larger is not a quote.
constexpr std::size_t kMaxQuoteBytes = 64 * 1024;

// In UTF-8 the bytes 0x80 to 0xBF continue a character, so a separator put before one would split
// that character and leave invalid text.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `field` with separators put at the byte offsets `cuts`, when it has `length` bytes and every
// cut falls on a character boundary; otherwise as received.
std::string split_field(std::string_view field, std::size_t length, std::initializer_list<std::size_t> cuts,
                        char sep) {
    // The length test has to come first: it keeps field[at] in range for the cuts the caller
    // passes (4 and 6 of 8 bytes, 2 and 4 of 6).
    if (field.size() != length) return std::string(field);
    for (auto at : cuts)
        if (is_continuation(field[at])) return std::string(field);
    std::string out;
    std::size_t from = 0;
    // For "20240131" with cuts 4 and 6 the loop appends "2024-" and "01-", and the append after it
    // adds the remaining "31".
    for (auto at : cuts) {
        out.append(field.substr(from, at - from));
        out += sep;
        from = at;
    }
    out.append(field.substr(from));
    return out;
}

Result<std::string> quote_base_url(db::Database& db) {
    auto base = db::get_setting(db, kQuoteBaseUrlSetting);
    std::string_view base_url = base ? trim(*base) : std::string_view();
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    // A setting that is blank or made up of slashes is empty by now and counts as not configured.
    if (base_url.empty())
        return failf("market_quote fetch failed: no quote service configured (setting {})", kQuoteBaseUrlSetting);
    return std::string(base_url);
}

Result<std::string> fetch_quote(std::string_view base_url, std::string_view symbol) {
    // "AAPL" is requested as "aapl.us"; a symbol that already has a dot, such as "VOD.UK", is just
    // lower-cased.
    std::string q = to_lower_ascii(symbol);
    if (q.find('.') == std::string::npos) q += ".us";
    auto client = HttpsClient::create(std::chrono::milliseconds(kQuoteTimeout));
    if (!client) return failf("market_quote fetch failed: {}", client.error().message());
    auto reply = client->get(fmt::format("{}/q/l/?s={}&i=d", base_url, q), {}, kMaxQuoteBytes);
    if (!reply) return failf("market_quote fetch failed: {}", reply.error().message);

    std::string_view data;
    // No header line is expected: the first line that is not blank is taken as the data.
    for (auto line : split_lines(reply->body))
        if (!trim(line).empty()) {
            data = line;
            break;
        }
    if (data.empty()) return fail("no data returned from Stooq");
    std::vector<std::string_view> fields;
    for (auto f : split(data, ',')) fields.push_back(trim(f));
    // The size test comes first and also covers the reads of fields[1] to fields[7] below. A
    // single "N/D" field is enough to treat the whole line as having no quote.
    bool missing = fields.size() < 8 || std::find(fields.begin(), fields.end(), "N/D") != fields.end();
    if (missing)
        return fmt::format("No quote data for {}: — symbol may be invalid, delisted, or after-hours-only.", symbol);
    return fmt::format(
        "{} quote ({} {} exchange time): open {}, high {}, low {}, close {}, volume {}. Source: Stooq ({}/q/?s={}). "
        "Public quote may be delayed 15-20 min.",
        symbol, split_field(fields[1], 8, {4, 6}, '-'), split_field(fields[2], 6, {2, 4}, ':'), fields[3], fields[4],
        fields[5], fields[6], fields[7], base_url, q);
}

}  // namespace

// Other characters are dropped, not rejected: " $brk.b " gives "BRK.B" and "€" gives an empty
// string, which the tool reports as an error. What is left needs no escaping in the query string.
std::string normalize_symbol(std::string_view symbol) {
    std::string out;
    for (char c : symbol) {
        if ((c >= 'a' && c <= 'z')) out += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') out += c;
    }
    return out;
}

// Does not ask the web trail, since the user's approval takes the place of that check.
Result<std::string> quote_approved_symbol(db::Database& db, std::string_view symbol) {
    auto base = quote_base_url(db);
    if (!base) return std::unexpected(base.error());
    return fetch_quote(*base, symbol);
}

namespace tools {

ToolResult market_quote(const ToolCall& call) {
    const std::string given = arg_text(call.args, "symbol");   // trim returns a view into it
    auto raw = trim(given);
    if (raw.empty()) return fail("symbol is required");
    std::string symbol = normalize_symbol(raw);
    if (symbol.empty()) return fail("symbol could not be normalized");
    // Read before the trail is asked, because the proposal names the host the symbol would go to,
    // and because without a service there is nothing to propose.
    auto base = quote_base_url(call.db);
    if (!base) return std::unexpected(base.error());
    // A ticker is a few letters of the model's choosing, enough to spell a name with.
    if (!call.ctx.web_trail || !call.ctx.web_trail->allows_symbol(symbol)) {
        // A run without a web trail is handled like a symbol the trail does not allow. The action
        // stores the cleaned symbol, which is the form quote_approved_symbol expects.
        auto id = file_proposal_task(call.db, "market_quote",
                                     fmt::format("Fetch the quote of {} — Qel chose this symbol itself, and fetching it "
                                                 "sends it to {}",
                                                 symbol, url_host(*base)),
                                     {{"action", "market_quote"}, {"symbol", symbol}});
        if (!id) return std::unexpected(id.error());
        return waiting_request_answer(*id, fmt::format("a quote of {}", symbol));
    }
    return fetch_quote(*base, symbol);
}

}  // namespace tools
}  // namespace qv::agent
