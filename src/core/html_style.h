// What a page's own style sheets hide, for html_to_text: the rules of its <style> elements
// that set `display` or `visibility`, and which of them wins for an element, as the cascade
// decides (important, then specificity, then the later rule; an inline style beats a rule that
// is not important).
//
//   <style>.hide-me { display: none } .menu.open { display: block }</style>
//
// Only what can be decided from the element alone is read: selectors made of a tag, classes
// and an id (".a", "p.b", "#c", "div.a.b", "*"), in selector lists. A selector with a
// combinator, an attribute or a pseudo-class, and every rule inside an at-rule but "@media
// screen" and "@media all", is passed over, so text is shown rather than lost where the sheet
// is beyond this reading. Style sheets the page links to are not fetched.
//
// Thread rule: a value built once per page, read by one walk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

class HtmlStyleRules {
public:
    // The rules of the page's <style> elements (a media attribute other than screen or all
    // leaves its element out).
    static HtmlStyleRules from_page(std::string_view html);
    // The rules of one style sheet's text.
    static HtmlStyleRules from_sheet(std::string_view css);

    bool empty() const { return rules_.empty(); }

    // Whether the element with this tag name (lower case), class and id attribute values, and
    // inline style is left out: display none, or visibility hidden or collapse.
    bool hides(std::string_view tag, std::string_view classes, std::string_view id, std::string_view inline_style) const;

private:
    struct Selector {
        std::string tag;   // empty for any
        std::vector<std::string> classes;
        std::string id;
        unsigned specificity = 0;   // ids, classes and tags, a byte each
    };
    struct Declaration {
        std::string value;   // lower case, without !important; empty when the rule sets none
        bool important = false;
    };
    struct Rule {
        Selector selector;
        Declaration display, visibility;
        std::size_t order = 0;
    };

    void add_sheet(std::string_view css, int depth);
    void add_rule(std::string_view selectors, std::string_view body);

    std::vector<Rule> rules_;
    // Rules by the first class of their selector, else its id, else its tag; "*" for the rest.
    std::unordered_map<std::string, std::vector<std::size_t>> by_key_;
};

}  // namespace qv
