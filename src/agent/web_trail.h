// Where a chat's page reads may go without asking: the addresses that came from the user (their
// message, a document they attached, the meeting's own links), from a search result, or from a
// link on a page already read in the same run. Any other address is one the model made up, and
// one it made up can carry what it read (the facts in its prompt, a briefing) to any host: a
// read of it waits for the user's approval (web_tools.h).
//
//   auto trail = std::make_shared<agent::WebTrail>();
//   trail->add_text(user_message);                       // every http(s) address in it
//   trail->add_links(page_url, links_of_the_page);       // hrefs, resolved against the page
//   if (!trail->allows(url)) ... file a proposal ...
//
// Addresses compare as the browser would fetch them: scheme and host in lower case, the default
// port and the fragment dropped; path and query byte for byte, so a single changed query
// parameter is another address.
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

// `href` as the browser resolves it against the page at `base` (absolute, scheme-relative,
// root-relative or relative; fragments and non-web schemes give none).
std::optional<std::string> resolve_link(std::string_view base, std::string_view href);

// The http(s) addresses written in a text, trailing punctuation left off.
std::vector<std::string> addresses_in_text(std::string_view text);

// The href values of the <a> and <area> elements of a DOM as Chromium prints it (attributes in
// double quotes, entities escaped), entities decoded, in order; at most `limit`.
std::vector<std::string> dom_links(std::string_view dom, std::size_t limit = 2000);

class WebTrail {
public:
    void add(std::string_view url);
    void add_text(std::string_view text);
    void add_links(std::string_view page_url, const std::vector<std::string>& hrefs);
    bool allows(std::string_view url) const;

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> keys_;
};

}  // namespace qv::agent
