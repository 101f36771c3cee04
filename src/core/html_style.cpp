#include "core/html_style.h"

#include <algorithm>
#include <optional>

#include "core/text.h"

namespace qv {
namespace {

// At-rules nest; a sheet deeper than this is not read further.
constexpr int kStyleMaxDepth = 8;

bool style_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool style_is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// The sheet without its comments.
std::string style_without_comments(std::string_view css) {
    std::string out;
    out.reserve(css.size());
    for (std::size_t i = 0; i < css.size();) {
        if (css.substr(i, 2) == "/*") {
            const auto end = css.find("*/", i + 2);
            if (end == std::string_view::npos) break;
            out += ' ';
            i = end + 2;
            continue;
        }
        out += css[i++];
    }
    return out;
}

// The index just past the block that opens at `open` (a "{"), quotes skipped; the end of the
// text when the block is not closed.
std::size_t style_block_end(std::string_view css, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < css.size(); ++i) {
        const char c = css[i];
        if (c == '"' || c == '\'') {
            const auto close = css.find(c, i + 1);
            if (close == std::string_view::npos) return css.size();
            i = close;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return i + 1;
        }
    }
    return css.size();
}

// The first of `chars` at or after `from` outside quotes.
std::size_t style_find(std::string_view css, std::size_t from, std::string_view chars) {
    for (std::size_t i = from; i < css.size(); ++i) {
        const char c = css[i];
        if (c == '"' || c == '\'') {
            const auto close = css.find(c, i + 1);
            if (close == std::string_view::npos) return std::string_view::npos;
            i = close;
        } else if (chars.find(c) != std::string_view::npos) {
            return i;
        }
    }
    return std::string_view::npos;
}

struct StyleDeclarations {
    std::optional<std::pair<std::string, bool>> display, visibility;   // value, important
};

// The last display and visibility declarations of a block's text.
StyleDeclarations style_declarations(std::string_view body) {
    StyleDeclarations found;
    for (auto declaration : split(body, ';')) {
        const auto colon = declaration.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = to_lower_ascii(trim(declaration.substr(0, colon)));
        if (name != "display" && name != "visibility") continue;
        std::string value = to_lower_ascii(trim(declaration.substr(colon + 1)));
        bool important = false;
        if (const auto bang = value.find('!'); bang != std::string::npos) {
            important = trim(std::string_view(value).substr(bang + 1)) == "important";
            value = std::string(trim(std::string_view(value).substr(0, bang)));
        }
        (name == "display" ? found.display : found.visibility) = std::pair{std::move(value), important};
    }
    return found;
}

}  // namespace

HtmlStyleRules HtmlStyleRules::from_sheet(std::string_view css) {
    HtmlStyleRules rules;
    rules.add_sheet(style_without_comments(css), 0);
    return rules;
}

HtmlStyleRules HtmlStyleRules::from_page(std::string_view html) {
    HtmlStyleRules rules;
    const std::string lower = to_lower_ascii(html);
    // Forward, past comments and scripts: a "<style" in either opens nothing.
    auto opens = [&](std::size_t at, std::string_view name) {
        const std::size_t end = at + name.size();
        return lower.compare(at, name.size(), name) == 0 &&
               (end >= lower.size() || style_is_space(lower[end]) || lower[end] == '>' || lower[end] == '/');
    };
    for (std::size_t at = lower.find('<'); at != std::string::npos; at = lower.find('<', at + 1)) {
        if (lower.compare(at, 4, "<!--") == 0) {
            at = lower.find("-->", at + 4);
            if (at == std::string::npos) break;
            continue;
        }
        const bool script = opens(at, "<script");
        if (!script && !opens(at, "<style")) continue;
        const auto tag_end = lower.find('>', at);
        if (tag_end == std::string::npos) break;
        const auto close = lower.find(script ? "</script" : "</style", tag_end);
        const std::size_t body_end = close == std::string::npos ? lower.size() : close;
        if (!script) {
            const std::string_view tag = std::string_view(lower).substr(at, tag_end - at);
            const auto media = tag.find("media");
            const bool screen = media == std::string_view::npos || tag.find("screen", media) != std::string_view::npos ||
                                tag.find("all", media) != std::string_view::npos;
            if (screen) rules.add_sheet(style_without_comments(html.substr(tag_end + 1, body_end - tag_end - 1)), 0);
        }
        if (close == std::string::npos) break;
        at = body_end;
    }
    return rules;
}

void HtmlStyleRules::add_sheet(std::string_view css, int depth) {
    if (depth > kStyleMaxDepth) return;
    for (std::size_t i = 0; i < css.size();) {
        while (i < css.size() && (style_is_space(css[i]) || css[i] == ';' || css[i] == '}')) ++i;
        if (i >= css.size()) return;
        const auto open = style_find(css, i, css[i] == '@' ? "{;" : "{");
        if (open == std::string_view::npos) return;
        const std::string_view prelude = trim(css.substr(i, open - i));
        if (css[open] == ';') {   // @import, @charset
            i = open + 1;
            continue;
        }
        const std::size_t end = style_block_end(css, open);
        const std::string_view body = css.substr(open + 1, (end > open + 1 ? end - 1 : end) - open - 1);
        if (prelude.starts_with('@')) {
            const std::string at_rule = to_lower_ascii(prelude);
            if (at_rule == "@media screen" || at_rule == "@media all") add_sheet(body, depth + 1);
        } else {
            add_rule(prelude, body);
        }
        i = end;
    }
}

void HtmlStyleRules::add_rule(std::string_view selectors, std::string_view body) {
    const StyleDeclarations declarations = style_declarations(body);
    if (!declarations.display && !declarations.visibility) return;
    for (auto text : split(selectors, ',')) {
        text = trim(text);
        if (text.empty()) continue;
        Selector selector;
        unsigned ids = 0, classes = 0, tags = 0;
        bool simple = true;
        std::size_t i = 0;
        if (text[0] == '*') {
            ++i;
        } else {
            while (i < text.size() && style_is_name_char(text[i])) ++i;
            selector.tag = to_lower_ascii(text.substr(0, i));
            tags += selector.tag.empty() ? 0 : 1;
        }
        while (simple && i < text.size()) {
            const char kind = text[i++];
            const std::size_t start = i;
            while (i < text.size() && style_is_name_char(text[i])) ++i;
            const std::string name(text.substr(start, i - start));
            if (name.empty() || (kind != '.' && kind != '#')) {
                simple = false;
            } else if (kind == '.') {
                selector.classes.push_back(name);
                ++classes;
            } else {
                if (!selector.id.empty() && selector.id != name) simple = false;
                selector.id = name;
                ++ids;
            }
        }
        if (!simple) continue;
        selector.specificity = std::min(ids, 255u) << 16 | std::min(classes, 255u) << 8 | std::min(tags, 255u);
        std::string key = !selector.classes.empty() ? "." + selector.classes.front()
                          : !selector.id.empty()    ? "#" + selector.id
                          : !selector.tag.empty()   ? selector.tag
                                                    : std::string("*");
        Rule rule{.selector = std::move(selector), .display = {}, .visibility = {}, .order = rules_.size()};
        if (declarations.display) rule.display = {declarations.display->first, declarations.display->second};
        if (declarations.visibility) rule.visibility = {declarations.visibility->first, declarations.visibility->second};
        by_key_[key].push_back(rules_.size());
        rules_.push_back(std::move(rule));
    }
}

bool HtmlStyleRules::hides(std::string_view tag, std::string_view classes, std::string_view id,
                           std::string_view inline_style) const {
    const auto own = split_whitespace(classes);
    auto matches = [&](const Selector& s) {
        if (!s.tag.empty() && s.tag != tag) return false;
        if (!s.id.empty() && s.id != id) return false;
        for (const auto& c : s.classes)
            if (std::find(own.begin(), own.end(), c) == own.end()) return false;
        return true;
    };
    // The winning rule for each property: important first, then specificity, then order.
    const Rule* display = nullptr;
    const Rule* visibility = nullptr;
    auto beats = [](const Rule& a, const Declaration& da, const Rule* b, const Declaration Rule::*field) {
        if (!b) return true;
        const Declaration& db = b->*field;
        if (da.important != db.important) return da.important;
        if (a.selector.specificity != b->selector.specificity) return a.selector.specificity > b->selector.specificity;
        return a.order > b->order;
    };
    auto consider = [&](const std::string& key) {
        const auto it = by_key_.find(key);
        if (it == by_key_.end()) return;
        for (std::size_t index : it->second) {
            const Rule& rule = rules_[index];
            if (!matches(rule.selector)) continue;
            if (!rule.display.value.empty() && beats(rule, rule.display, display, &Rule::display)) display = &rule;
            if (!rule.visibility.value.empty() && beats(rule, rule.visibility, visibility, &Rule::visibility))
                visibility = &rule;
        }
    };
    // A rule is filed under one key, so each is considered once.
    for (auto c : own) consider("." + std::string(c));
    if (!id.empty()) consider("#" + std::string(id));
    consider(std::string(tag));
    consider("*");

    const StyleDeclarations inline_declarations = style_declarations(inline_style);
    auto winner = [](const Rule* rule, const Declaration Rule::*field,
                     const std::optional<std::pair<std::string, bool>>& inline_value) -> std::string {
        if (inline_value && (!rule || !(rule->*field).important || inline_value->second)) return inline_value->first;
        return rule ? (rule->*field).value : std::string();
    };
    const std::string shown = winner(display, &Rule::display, inline_declarations.display);
    const std::string seen = winner(visibility, &Rule::visibility, inline_declarations.visibility);
    return shown == "none" || seen == "hidden" || seen == "collapse";
}

}  // namespace qv
