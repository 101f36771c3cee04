// What a page's own style sheets hide, for html_to_text: the rules of its <style> elements
// that set `display` or `visibility`, and which of them wins for an element, as the cascade
// decides (important, then specificity, then the later rule; an inline style beats a rule that
// is not important; any rule that sets `display` beats the hidden attribute).
//
//   <style>.hidden{display:none} @media (min-width:768px){.md\:block{display:block}}</style>
//
// Media queries are read as a desktop browser window would match them: a screen 1280 by 800
// CSS pixels, landscape, one device pixel per CSS pixel, a fine pointer that hovers, a light
// colour scheme, never print. Only what can be decided from the element alone is applied:
// selectors made of a tag, classes, an id, `[hidden]` and `:not()` of those ("p.b", "#c",
// "div.a.b", "*", ".collapse:not(.show)"), in selector lists. A rule beyond that (a combinator, another attribute, a pseudo-class, a media
// query or at-rule this reading does not evaluate) never hides; when it would show an element
// whose own tag, classes and id it names, a hide of that element is passed over, so text the
// page may show is kept. Style sheets the page links to are not fetched.
//
// Thread rule: a value built once per page, read by one walk.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

// The desktop window pages are read in, in CSS pixels: the web reader's browser has this size,
// and the style reading matches media queries against it.
inline constexpr int kDesktopWindowWidth = 1280;
inline constexpr int kDesktopWindowHeight = 800;

enum class HtmlVisibility { Inherit, Visible, Hidden };

struct HtmlElementStyle {
    bool display_none = false;   // the element and all inside it are left out
    HtmlVisibility visibility = HtmlVisibility::Inherit;
};

// Whether a media query list matches the desktop window above; one that cannot be read, or
// asks what this reading does not know, is Unknown.
enum class HtmlMediaMatch { Yes, No, Unknown };
HtmlMediaMatch html_media_matches(std::string_view query_list);

class HtmlStyleRules {
public:
    // The rules of the page's <style> elements (a media attribute that does not match leaves its
    // element out).
    static HtmlStyleRules from_page(std::string_view html);
    // The rules of one style sheet's text.
    static HtmlStyleRules from_sheet(std::string_view css);

    bool empty() const { return rules_.empty(); }

    // The element with this tag name (lower case), class and id attribute values, inline style
    // and hidden attribute.
    HtmlElementStyle style_of(std::string_view tag, std::string_view classes, std::string_view id,
                              std::string_view inline_style, bool hidden_attribute) const;

private:
    struct Compound {
        std::string tag;   // empty for any
        std::vector<std::string> classes;
        std::string id;
    };
    struct Selector {
        std::string tag;   // empty for any
        std::vector<std::string> classes;
        std::string id;
        bool hidden_attribute = false;   // [hidden]
        std::vector<Compound> nots;      // :not() of tags, classes and ids
        unsigned specificity = 0;        // ids, classes and tags, a byte each
    };
    struct Declaration {
        std::string value;   // lower case, without !important; empty when the rule sets none
        bool important = false;
    };
    struct Rule {
        // Of a rule that is not applied, the part naming the element itself.
        Selector selector;
        Declaration display, visibility;
        std::size_t order = 0;
        bool applied = true;   // false: it may match, but this reading cannot tell
    };

    // "p.a#b" of a tag, classes and an id; nothing for any other selector.
    static std::optional<Compound> plain_compound(std::string_view text);
    void add_sheet(std::string_view css, int depth, bool certain);
    void add_rule(std::string_view selectors, std::string_view body, bool certain);

    std::vector<Rule> rules_;
    // Rules by the first class of their selector, else its id, else its tag; "*" for the rest.
    std::unordered_map<std::string, std::vector<std::size_t>> by_key_;
};

}  // namespace qv
