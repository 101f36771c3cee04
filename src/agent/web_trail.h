// What a chat run may send out without asking: only what the user typed. Everything else the
// model asks for (an address it wrote, a link of a page or of a results page, an address in a
// calendar entry, a document, a note or a transcript, a query of its own) can carry what it has
// read (the facts in its prompt, a briefing) to a host of someone else's choosing, one word or
// one chosen link at a time: it waits as a proposal the user approves (web_tools.h).
//
//   auto trail = std::make_shared<agent::WebTrail>();
//   trail->add_user_text(user_message);        // its addresses, the whole message as a query, its words as tickers
//   trail->add_user_addresses(earlier_line);   // a line the user sent in an earlier turn: its addresses only
//   if (!trail->allows(url)) ... file a proposal ...
//
// Addresses compare as the browser would fetch them, and then some: scheme and host in lower
// case and the default port dropped; path, query and fragment byte for byte. The fragment never
// reaches the host, but the page's own script reads it and can send it anywhere, so a fragment
// the user did not write makes another address. A query goes only as the whole message of this
// turn, trimmed, byte for byte: one line of it (the private middle line of three) or an earlier
// turn's line is words the model picked out of what it was shown. A ticker is a word of this
// turn's message, letter case aside.
//
// Thread rule: the calls of one turn run at once on worker threads; every member locks.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qv::agent {

// The address in its compared form; none when it is no http(s) address.
std::optional<std::string> trail_key(std::string_view url);

// The http(s) addresses written in a text, trailing punctuation left off.
std::vector<std::string> addresses_in_text(std::string_view text);

// The href values of the <a> and <area> elements of a DOM as Chromium prints it (attributes in
// double quotes, entities escaped), entities decoded, in order; at most `limit`.
std::vector<std::string> dom_links(std::string_view dom, std::size_t limit = 2000);

class WebTrail {
public:
    void add(std::string_view url);
    // What the user typed in this turn: the addresses in it, the whole text as a query, and its
    // words as tickers.
    void add_user_text(std::string_view text);
    // The addresses in a line the user sent earlier; nothing of it as a query or a ticker.
    void add_user_addresses(std::string_view text);
    bool allows(std::string_view url) const;
    bool allows_query(std::string_view query) const;
    // `symbol` in the form market_quote sends (letters upper-cased, "-" and "." kept).
    bool allows_symbol(std::string_view symbol) const;

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> keys_;
    std::unordered_set<std::string> queries_;
    std::unordered_set<std::string> symbols_;
};

}  // namespace qv::agent
