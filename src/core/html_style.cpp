/*
 * Decides from CSS text whether a page element is taken out of display or made invisible, reading
 * just the display and visibility properties. from_page and from_sheet strip comments and hand the
 * text to add_sheet, which recurses into at-rules and passes plain rules to add_rule. That parses
 * the selectors and files rules in rules_ under keys of by_key_, which style_of looks up for an
 * element. Media conditions are judged in three values against a fixed desktop window, and doubt
 * travels down as certain = false. A rule in doubt is kept as not applied: it can stop an element
 * from being reported hidden but cannot hide one.
 */
#include "core/html_style.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <optional>

#include "core/code_points.h"
#include "core/text.h"

namespace qv {
namespace {

// At-rules nest; a sheet deeper than this is not read further.
constexpr int kStyleMaxDepth = 8;

// Vertical tab is left out, which std::isspace would accept, and the result does not hang on the
// locale.
bool style_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool style_is_name_char(char c) {
    // Any byte from 0x80 up counts, so a UTF-8 name is taken whole without decoding it; the cast
    // is needed because char may be signed.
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
            // An unclosed comment swallows the rest of the sheet.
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
    // The scan starts on the opening brace itself, so the depth is 1 after the first step and gets
    // back to 0 at its partner. For "{a{b}c}" with `open` 0 it goes 1, 2, 1, 0 and the result is
    // 7.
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
            // An open quote gives the same answer as nothing found, so add_sheet stops there
            // instead of taking a brace from inside the string.
            if (close == std::string_view::npos) return std::string_view::npos;
            i = close;
        } else if (chars.find(c) != std::string_view::npos) {
            return i;
        }
    }
    return std::string_view::npos;
}

struct StyleDeclarations {
    // An empty optional means the property was not declared; the value is trimmed and lower-case,
    // with everything from the "!" cut off.
    std::optional<std::pair<std::string, bool>> display, visibility;   // value, important
};

// The last display and visibility declarations of a block's text.
StyleDeclarations style_declarations(std::string_view body) {
    StyleDeclarations found;
    for (auto declaration : split(body, ';')) {
        const auto colon = declaration.find(':');
        // Text without a colon is no declaration, which also drops blank pieces.
        if (colon == std::string_view::npos) continue;
        const std::string name = to_lower_ascii(trim(declaration.substr(0, colon)));
        if (name != "display" && name != "visibility") continue;
        std::string value = to_lower_ascii(trim(declaration.substr(colon + 1)));
        bool important = false;
        // "none !important" becomes "none" and true. Both sides are trimmed, so "none ! important"
        // reads the same; another word after the "!" is cut off too but leaves the flag false.
        if (const auto bang = value.find('!'); bang != std::string::npos) {
            important = trim(std::string_view(value).substr(bang + 1)) == "important";
            value = std::string(trim(std::string_view(value).substr(0, bang)));
        }
        (name == "display" ? found.display : found.visibility) = std::pair{std::move(value), important};
    }
    return found;
}


// The desktop window media queries are read against, in CSS pixels.
constexpr double kMediaWidth = kDesktopWindowWidth, kMediaHeight = kDesktopWindowHeight, kMediaFontSize = 16;

// Unknown stays Unknown when negated, so "not" cannot turn an unread condition into a firm answer.
HtmlMediaMatch media_not(HtmlMediaMatch m) {
    return m == HtmlMediaMatch::Yes ? HtmlMediaMatch::No : m == HtmlMediaMatch::No ? HtmlMediaMatch::Yes : m;
}
// No outranks Unknown: "print and (odd)" is No whatever the unread feature would have said.
HtmlMediaMatch media_and(HtmlMediaMatch a, HtmlMediaMatch b) {
    if (a == HtmlMediaMatch::No || b == HtmlMediaMatch::No) return HtmlMediaMatch::No;
    return a == HtmlMediaMatch::Unknown || b == HtmlMediaMatch::Unknown ? HtmlMediaMatch::Unknown : HtmlMediaMatch::Yes;
}
// One Yes settles it, and Unknown outranks No, so a list with one unread query is not ruled out.
HtmlMediaMatch media_or(HtmlMediaMatch a, HtmlMediaMatch b) {
    if (a == HtmlMediaMatch::Yes || b == HtmlMediaMatch::Yes) return HtmlMediaMatch::Yes;
    return a == HtmlMediaMatch::Unknown || b == HtmlMediaMatch::Unknown ? HtmlMediaMatch::Unknown : HtmlMediaMatch::No;
}
HtmlMediaMatch media_of(bool b) { return b ? HtmlMediaMatch::Yes : HtmlMediaMatch::No; }

// A number with its unit, in CSS pixels for lengths, dots per pixel for resolutions, width over
// height for ratios.
std::optional<double> media_value(std::string_view text) {
    text = trim(text);
    // Both sides of a ratio go through this same function: "16/9" is about 1.778. A zero divisor
    // gives no value.
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        auto a = media_value(text.substr(0, slash)), b = media_value(text.substr(slash + 1));
        if (!a || !b || *b == 0) return std::nullopt;
        return *a / *b;
    }
    std::size_t i = 0;
    // The end of the number is found first and from_chars is held to it, so an exponent is not
    // read: "1e3" leaves the unit "e3" and has no value.
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.' ||
                               (i == 0 && (text[i] == '-' || text[i] == '+'))))
        ++i;
    if (i == 0) return std::nullopt;
    double number = 0;
    // from_chars takes a leading minus but not a plus, so a plus is stepped over.
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    // The whole run must be used up, which turns down "1.2.3" and a bare sign.
    if (auto [end, ec] = std::from_chars(first, text.data() + i, number); ec != std::errc() || end != text.data() + i)
        return std::nullopt;
    const std::string unit = to_lower_ascii(trim(text.substr(i)));
    // Each factor turns one unit into its base: "48em" is 48 * 16 = 768, "72pt" is 96 and "192dpi"
    // is 2. A unit not in the table gives no value, which media_feature turns into Unknown.
    static const std::pair<std::string_view, double> kUnits[] = {
        {"", 1},          {"px", 1},      {"em", kMediaFontSize}, {"rem", kMediaFontSize}, {"vw", kMediaWidth / 100},
        {"vh", kMediaHeight / 100}, {"cm", 96 / 2.54}, {"mm", 96 / 25.4}, {"in", 96}, {"pt", 96.0 / 72},
        {"pc", 16},       {"dppx", 1},    {"x", 1},             {"dpi", 1.0 / 96},       {"dpcm", 2.54 / 96}};
    for (const auto& [name, factor] : kUnits)
        if (unit == name) return number * factor;
    return std::nullopt;
}

// One feature: "(name: value)", "(name)", or a range "(name >= value)", "(a < name <= b)".
HtmlMediaMatch media_feature(std::string_view text) {
    text = trim(text);
    // Numeric features with the assumed desktop's values. The names in this table are the ones
    // that work with min-, max- and the comparison operators.
    static const std::pair<std::string_view, double> kRange[] = {
        {"width", kMediaWidth},         {"height", kMediaHeight},     {"device-width", kMediaWidth},
        {"device-height", kMediaHeight}, {"aspect-ratio", kMediaWidth / kMediaHeight},
        {"device-aspect-ratio", kMediaWidth / kMediaHeight},          {"resolution", 1},
        {"-webkit-device-pixel-ratio", 1}, {"device-pixel-ratio", 1}, {"color", 8}, {"color-index", 0},
        {"monochrome", 0},              {"grid", 0}};
    // Keyword features, each with the one value that the assumed desktop answers to: "(pointer:
    // fine)" is Yes and "(pointer: coarse)" is No. A name found in neither table ends as Unknown.
    static const std::pair<std::string_view, std::string_view> kKeyword[] = {
        {"orientation", "landscape"},   {"hover", "hover"},          {"any-hover", "hover"},
        {"pointer", "fine"},            {"any-pointer", "fine"},     {"prefers-color-scheme", "light"},
        {"prefers-reduced-motion", "no-preference"}, {"prefers-contrast", "no-preference"},
        {"prefers-reduced-transparency", "no-preference"}, {"prefers-reduced-data", "no-preference"},
        {"forced-colors", "none"},      {"inverted-colors", "none"}, {"display-mode", "browser"},
        {"scripting", "enabled"},       {"update", "fast"},          {"color-gamut", "srgb"},
        {"dynamic-range", "standard"},  {"overflow-block", "scroll"}, {"overflow-inline", "scroll"},
        {"scan", "progressive"}};
    auto range_of = [&](std::string_view name) -> std::optional<double> {
        for (const auto& [n, v] : kRange)
            if (name == n) return v;
        return std::nullopt;
    };
    // Range syntax: split at the comparison operators.
    std::vector<std::string_view> parts;
    std::vector<std::string_view> ops;
    // The loop runs one past the last character so that the closing part is pushed too. There is
    // then one more part than operators, which parts[k + 1] below relies on. "400px <= width <
    // 900px" gives the parts 400px, width, 900px and the operators "<=" and "<".
    for (std::size_t i = 0, start = 0; i <= text.size(); ++i) {
        if (i == text.size()) {
            parts.push_back(trim(text.substr(start)));
            break;
        }
        const char c = text[i];
        if (c == '<' || c == '>' || c == '=') {
            const std::size_t len = (c != '=' && i + 1 < text.size() && text[i + 1] == '=') ? 2 : 1;
            parts.push_back(trim(text.substr(start, i - start)));
            ops.push_back(text.substr(i, len));
            i += len - 1;
            start = i + 1;
        }
    }
    if (!ops.empty()) {
        auto compare = [](double a, std::string_view op, double b) {
            // The tolerance absorbs rounding from unit conversions and ratios, so values that are
            // equal on paper also compare equal here.
            constexpr double kEps = 1e-9;
            if (op == "<") return a < b - kEps;
            if (op == "<=") return a <= b + kEps;
            if (op == ">") return a > b + kEps;
            if (op == ">=") return a >= b - kEps;
            return std::abs(a - b) <= kEps;
        };
        HtmlMediaMatch all = HtmlMediaMatch::Yes;
        for (std::size_t k = 0; k < ops.size(); ++k) {
            auto left = range_of(to_lower_ascii(parts[k]));
            auto right = range_of(to_lower_ascii(parts[k + 1]));
            std::optional<double> a = left ? left : media_value(parts[k]);
            std::optional<double> b = right ? right : media_value(parts[k + 1]);
            // At least one side must be a known numeric feature: two plain values say nothing
            // about the window, and a name missing from the table has no value.
            if (!a || !b || (!left && !right)) return HtmlMediaMatch::Unknown;
            // Each operator joins its own two neighbours, so both halves of a double range must
            // hold.
            all = media_and(all, media_of(compare(*a, ops[k], *b)));
        }
        return all;
    }
    const auto colon = text.find(':');
    // With no colon, `colon` is npos and substr takes the whole text as the name.
    std::string name = to_lower_ascii(trim(text.substr(0, colon)));
    // Cutting the 8 characters of "-webkit-" turns "-webkit-min-device-pixel-ratio" into
    // "min-device-pixel-ratio"; the min- cut further down then leaves "device-pixel-ratio", which
    // kRange holds.
    if (name.starts_with("-webkit-min-") || name.starts_with("-webkit-max-")) name = name.substr(8);
    if (colon == std::string_view::npos) {   // boolean context
        // A bare name asks whether the feature is there at all: "(color)" is Yes since 8 is not 0,
        // "(grid)" is No, "(hover)" is Yes, and "(prefers-reduced-motion)" is No because its value
        // here is "no-preference".
        if (auto v = range_of(name)) return media_of(*v != 0);
        for (const auto& [n, v] : kKeyword)
            if (name == n) return media_of(v != "none" && v != "no-preference");
        return HtmlMediaMatch::Unknown;
    }
    const std::string value = to_lower_ascii(trim(text.substr(colon + 1)));
    const bool at_least = name.starts_with("min-"), at_most = name.starts_with("max-");
    if (at_least || at_most) name = name.substr(4);
    if (auto have = range_of(name)) {
        auto want = media_value(value);
        // A value that cannot be read gives Unknown and not No, so the rules behind it are still
        // read, as doubtful ones.
        if (!want) return HtmlMediaMatch::Unknown;
        constexpr double kEps = 1e-9;
        return media_of(at_least ? *have >= *want - kEps : at_most ? *have <= *want + kEps : std::abs(*have - *want) <= kEps);
    }
    // The min- and max- prefixes have a meaning for numbers alone, so on any other name they leave
    // the answer open.
    if (at_least || at_most) return HtmlMediaMatch::Unknown;
    for (const auto& [n, v] : kKeyword)
        if (name == n) return media_of(value == v);
    return HtmlMediaMatch::Unknown;
}

// A condition: "(feature)", "not (...)", "(...) and (...)", "(...) or (...)", nested.
HtmlMediaMatch media_condition(std::string_view text) {
    text = trim(text);
    if (text.empty()) return HtmlMediaMatch::Unknown;
    // Words are matched in the lower-case copy and the terms are cut from `text`, so the two must
    // keep the same byte offsets.
    const std::string lower = to_lower_ascii(text);
    if (lower.starts_with("not") && lower.size() > 3 && (style_is_space(lower[3]) || lower[3] == '('))
        return media_not(media_condition(text.substr(3)));
    // Split at "and" / "or" outside parentheses.
    std::vector<std::string_view> terms;
    std::string joiner;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        else if (text[i] == ')') --depth;
        else if (depth == 0 && style_is_space(text[i])) {
            for (std::string_view word : {std::string_view("and"), std::string_view("or")}) {
                // A joining word counts when white space stands before it and white space or "("
                // after it. In "(a) and (b)" the space at 3 starts the match and `end` is 7: the
                // first term is "(a)" and the next one begins at 7.
                const std::size_t end = i + 1 + word.size();
                if (lower.compare(i + 1, word.size(), word) == 0 && end < text.size() &&
                    (style_is_space(text[end]) || text[end] == '(')) {
                    if (!joiner.empty() && joiner != word) return HtmlMediaMatch::Unknown;   // mixed without brackets
                    joiner = word;
                    terms.push_back(text.substr(start, i - start));
                    start = end;
                    // The loop's own step lands on `end`, so white space there can start the next
                    // match.
                    i = end - 1;
                    break;
                }
            }
        }
    }
    // With unbalanced brackets the split above cannot be relied on, so no term is evaluated.
    if (depth != 0) return HtmlMediaMatch::Unknown;
    if (!terms.empty()) {
        terms.push_back(text.substr(start));
        // The fold starts from the value that changes nothing: Yes for "and", No for "or".
        HtmlMediaMatch all = joiner == "and" ? HtmlMediaMatch::Yes : HtmlMediaMatch::No;
        for (auto t : terms) all = joiner == "and" ? media_and(all, media_condition(t)) : media_or(all, media_condition(t));
        return all;
    }
    // What is left must be one bracketed group; a bare word or a function form such as
    // "style(...)" is Unknown.
    if (text.front() != '(' || text.back() != ')') return HtmlMediaMatch::Unknown;
    const std::string_view inner = trim(text.substr(1, text.size() - 2));
    // Extra brackets are peeled one level per call: "((a) or (b))" comes back in as "(a) or (b)"
    // and is split there.
    if (!inner.empty() && inner.front() == '(') return media_condition(inner);
    const std::string inner_lower = to_lower_ascii(inner);
    if (inner_lower.starts_with("not ") || inner_lower.starts_with("not(")) return media_condition(inner);
    return media_feature(inner);
}

// One query: "[not|only] type [and condition]" or a condition.
HtmlMediaMatch media_query(std::string_view text) {
    text = trim(text);
    if (text.empty()) return HtmlMediaMatch::Unknown;
    if (text.front() == '(') return media_condition(text);
    const std::string lower = to_lower_ascii(text);
    std::size_t i = 0;
    // Reads on from the shared `i`. When something other than a name character comes next it
    // returns "" and stays in front of it.
    auto word = [&]() {
        while (i < lower.size() && style_is_space(lower[i])) ++i;
        const std::size_t from = i;
        while (i < lower.size() && style_is_name_char(lower[i])) ++i;
        return lower.substr(from, i - from);
    };
    std::string first = word();
    bool negate = false;
    if (first == "not" || first == "only") {
        // "only" is read past and has no effect on the result.
        negate = first == "not";
        // "not (hover)" has no media type, so the condition itself is negated here; "not print"
        // goes on to read its type and is negated at the end.
        if (negate && i < lower.size() && trim(std::string_view(lower).substr(i)).starts_with("("))
            return media_not(media_condition(text.substr(i)));
        first = word();
    }
    static const std::string_view kNever[] = {"print", "speech", "aural", "braille", "embossed",
                                              "handheld", "projection", "tty", "tv"};
    // A type that is neither accepted here nor listed in kNever stays Unknown, as a misspelt one
    // would.
    HtmlMediaMatch type = first == "screen" || first == "all" ? HtmlMediaMatch::Yes : HtmlMediaMatch::Unknown;
    for (auto never : kNever)
        if (first == never) type = HtmlMediaMatch::No;
    if (first.empty()) type = HtmlMediaMatch::Unknown;
    HtmlMediaMatch match = type;
    // Kept because word() returns "" in front of a bracket: without this position, leftovers as in
    // "screen (hover)" would pass for a complete query.
    const std::size_t after_type = i;
    const std::string next = word();
    if (next == "and") {
        // For "screen and (min-width: 600px)" `i` is 10 here and the rest is read as a condition.
        // A type that is No stays No whatever the condition gives.
        match = media_and(type, media_condition(text.substr(i)));
    } else if (!next.empty() || trim(std::string_view(lower).substr(after_type)) != "") {
        match = HtmlMediaMatch::Unknown;
    }
    return negate ? media_not(match) : match;
}

// A CSS identifier at `i`, its escapes decoded ("md\:block" is "md:block"); `i` moves past it.
std::string style_identifier(std::string_view text, std::size_t& i) {
    std::string out;
    while (i < text.size()) {
        const char c = text[i];
        // A backslash at the very end is not an escape and stops the loop below. The result can
        // then be empty with `i` unmoved, so a caller that loops must step on by itself.
        if (c == '\\' && i + 1 < text.size()) {
            std::size_t j = i + 1;
            unsigned code = 0;
            std::size_t hex = 0;
            while (j < text.size() && hex < 6 && std::isxdigit(static_cast<unsigned char>(text[j]))) {
                const char h = static_cast<char>(std::tolower(static_cast<unsigned char>(text[j])));
                code = code * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : h - 'a' + 10);
                ++j;
                ++hex;
            }
            if (hex > 0) {
                // One white space character after the digits belongs to the escape and ends it:
                // "\31 0" is "10", while "\310" would be a single code point.
                if (j < text.size() && style_is_space(text[j])) ++j;
                // Six digits reach 0xFFFFFF at most, so `code` cannot overflow, but it can pass
                // the last code point; that and zero become the replacement character U+FFFD.
                append_utf8(out, code == 0 || code > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(code));
                i = j;
            } else {
                out += text[i + 1];
                i += 2;
            }
            continue;
        }
        if (!style_is_name_char(c)) break;
        out += c;
        ++i;
    }
    return out;
}

// Past the bracketed or parenthesised run that opens at `i`.
std::size_t style_skip_group(std::string_view text, std::size_t i) {
    // Just the kind of bracket found at `i` is counted, so the round one in "[a(b]" is ignored.
    // The result is at least i + 1, which style_selector_list needs to move forward after
    // subtracting 1.
    const char open = text[i], close = open == '[' ? ']' : ')';
    int depth = 0;
    for (; i < text.size(); ++i) {
        if (text[i] == '"' || text[i] == '\'') {
            const auto end = text.find(text[i], i + 1);
            if (end == std::string_view::npos) return text.size();
            i = end;
        } else if (text[i] == '\\') {
            // Steps over the escaped character too, so an escaped bracket or quote neither closes
            // the group nor opens a string.
            ++i;
        } else if (text[i] == open) {
            ++depth;
        } else if (text[i] == close && --depth == 0) {
            return i + 1;
        }
    }
    return text.size();
}

// The selector list split at its top-level commas.
std::vector<std::string_view> style_selector_list(std::string_view selectors) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < selectors.size(); ++i) {
        const char c = selectors[i];
        if (c == '(' || c == '[') {
            // The group is jumped whole, so the comma in ":not(.a, .b)" splits nothing; the 1
            // taken off is put back by the loop.
            i = style_skip_group(selectors, i) - 1;
        } else if (c == '\\') {
            ++i;
        } else if (c == ',') {
            out.push_back(trim(selectors.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The last piece is pushed even when it is empty, so the result holds at least one entry: "a,"
    // gives "a" and "". Callers have to cope with empty pieces.
    out.push_back(trim(selectors.substr(start)));
    return out;
}


// The value of a <style> tag's media attribute ("" when it has none); `tag` runs from its "<".
std::string style_media_attribute(std::string_view tag) {
    // Starts behind the tag name. A tag with nothing after its name gives npos and so "", which
    // html_media_matches takes as a match.
    std::size_t i = tag.find_first_of(" \t\n\r\f/");
    while (i != std::string_view::npos && i < tag.size()) {
        while (i < tag.size() && (style_is_space(tag[i]) || tag[i] == '/')) ++i;
        const std::size_t name_at = i;
        while (i < tag.size() && !style_is_space(tag[i]) && tag[i] != '=' && tag[i] != '/') ++i;
        const std::string name = to_lower_ascii(tag.substr(name_at, i - name_at));
        while (i < tag.size() && style_is_space(tag[i])) ++i;
        std::string_view value;
        if (i < tag.size() && tag[i] == '=') {
            ++i;
            while (i < tag.size() && style_is_space(tag[i])) ++i;
            if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
                const auto close = tag.find(tag[i], i + 1);
                // Without a closing quote the value runs to the end of the tag. `i` then ends up
                // past tag.size(), where the loop condition stops the scan.
                const std::size_t end = close == std::string_view::npos ? tag.size() : close;
                value = tag.substr(i + 1, end - i - 1);
                i = end + 1;
            } else {
                const std::size_t from = i;
                while (i < tag.size() && !style_is_space(tag[i])) ++i;
                value = tag.substr(from, i - from);
            }
        }
        // The first media attribute wins, even when its value is empty.
        if (name == "media") return std::string(value);
        // An empty name means the end of the tag or a stray "=", and nothing after it is read.
        if (name.empty()) break;
    }
    return {};
}
}  // namespace

HtmlStyleRules HtmlStyleRules::from_sheet(std::string_view css) {
    HtmlStyleRules rules;
    // The stripped text is a temporary that lives until add_sheet returns, so no view cut from it
    // may be kept in the rules.
    rules.add_sheet(style_without_comments(css), 0, true);
    return rules;
}

HtmlStyleRules HtmlStyleRules::from_page(std::string_view html) {
    HtmlStyleRules rules;
    // Positions found in `lower` are used to cut `html`, which holds only while lower-casing keeps
    // every byte offset.
    const std::string lower = to_lower_ascii(html);
    // Forward, past comments and scripts: a "<style" in either opens nothing.
    auto opens = [&](std::size_t at, std::string_view name) {
        // The name must end here, so "<styled>" is not taken for "<style"; the end of the text
        // counts as an end as well.
        const std::size_t end = at + name.size();
        return lower.compare(at, name.size(), name) == 0 &&
               (end >= lower.size() || style_is_space(lower[end]) || lower[end] == '>' || lower[end] == '/');
    };
    for (std::size_t at = lower.find('<'); at != std::string::npos; at = lower.find('<', at + 1)) {
        if (lower.compare(at, 4, "<!--") == 0) {
            // `at` now stands on the "-->", and the loop goes on from the character after it. An
            // unclosed comment hides the rest of the page.
            at = lower.find("-->", at + 4);
            if (at == std::string::npos) break;
            continue;
        }
        const bool script = opens(at, "<script");
        if (!script && !opens(at, "<style")) continue;
        const auto tag_end = lower.find('>', at);
        if (tag_end == std::string::npos) break;
        // The tag is closed by its own kind of end tag alone, so a "</script" within a style body
        // ends nothing.
        const auto close = lower.find(script ? "</script" : "</style", tag_end);
        const std::size_t body_end = close == std::string::npos ? lower.size() : close;
        // The cuts below come from `html` and not from `lower`, since class names and ids are
        // matched with their case. A script's body is just passed over.
        if (!script) {
            const HtmlMediaMatch media = html_media_matches(style_media_attribute(html.substr(at, tag_end - at)));
            if (media != HtmlMediaMatch::No)
                rules.add_sheet(style_without_comments(html.substr(tag_end + 1, body_end - tag_end - 1)), 0,
                                media == HtmlMediaMatch::Yes);
        }
        // An unclosed body ran to the end of the page, so no tag can follow it.
        if (close == std::string::npos) break;
        at = body_end;
    }
    return rules;
}

// `certain` says that every condition around this text is known to hold; on the way down it can
// turn false but not true again. The sheet itself is depth 0, so levels 0 to 8 are read and deeper
// blocks are left out.
void HtmlStyleRules::add_sheet(std::string_view css, int depth, bool certain) {
    if (depth > kStyleMaxDepth) return;
    // Stray ";" and "}" between rules are skipped first, or they would become part of the next
    // selector.
    for (std::size_t i = 0; i < css.size();) {
        while (i < css.size() && (style_is_space(css[i]) || css[i] == ';' || css[i] == '}')) ++i;
        if (i >= css.size()) return;
        // An at-rule may end at ";" with no block, so both ends are looked for; otherwise "@import
        // x; p {}" would take the braces of p as its own.
        const auto open = style_find(css, i, css[i] == '@' ? "{;" : "{");
        if (open == std::string_view::npos) return;
        const std::string_view prelude = trim(css.substr(i, open - i));
        if (css[open] == ';') {   // @import, @charset, @layer's order
            i = open + 1;
            continue;
        }
        const std::size_t end = style_block_end(css, open);
        // `end` is one past the closing brace, so both braces come off: in "p{a:b}" `open` is 1,
        // `end` is 6 and the body is the 3 characters "a:b". A "{" as the last character gives an
        // empty body.
        const std::string_view body = css.substr(open + 1, (end > open + 1 ? end - 1 : end) - open - 1);
        if (prelude.starts_with('@')) {
            std::size_t name_end = 1;
            while (name_end < prelude.size() && style_is_name_char(prelude[name_end])) ++name_end;
            const std::string at_rule = to_lower_ascii(prelude.substr(1, name_end - 1));
            if (at_rule == "media") {
                const HtmlMediaMatch media = html_media_matches(prelude.substr(name_end));
                // Rules under a No query are dropped here; under an Unknown one they are read on
                // as doubtful.
                if (media != HtmlMediaMatch::No) add_sheet(body, depth + 1, certain && media == HtmlMediaMatch::Yes);
            } else if (at_rule == "layer") {
                add_sheet(body, depth + 1, certain);
            } else if (at_rule == "supports" || at_rule == "container" || at_rule == "scope" || at_rule == "document" ||
                       at_rule == "-moz-document" || at_rule == "starting-style") {
                add_sheet(body, depth + 1, false);   // may apply: it can show, never hide
            }
            // @font-face, @keyframes, @page and the like set nothing of an element's own.
        } else {
            add_rule(prelude, body, certain);
        }
        i = end;
    }
}

// Reads a :not() argument made of a tag or "*" followed by classes or an id: "p.b" gives tag p and
// class b. Combinators, attributes and pseudo-classes give nullopt, and so do an empty text and a
// bare "*", leaving the caller's rule not applied.
std::optional<HtmlStyleRules::Compound> HtmlStyleRules::plain_compound(std::string_view text) {
    text = trim(text);
    Compound out;
    std::size_t i = 0;
    if (!text.empty() && text[0] == '*') ++i;
    else out.tag = to_lower_ascii(style_identifier(text, i));
    while (i < text.size()) {
        const char kind = text[i++];
        std::string name = style_identifier(text, i);
        if (name.empty() || (kind != '.' && kind != '#')) return std::nullopt;
        if (kind == '.') out.classes.push_back(std::move(name));
        else out.id = std::move(name);
    }
    if (out.tag.empty() && out.classes.empty() && out.id.empty()) return std::nullopt;
    return out;
}

void HtmlStyleRules::add_rule(std::string_view selectors, std::string_view body, bool certain) {
    const StyleDeclarations declarations = style_declarations(body);
    // Rules that set neither property leave before any selector is parsed.
    if (!declarations.display && !declarations.visibility) return;
    for (auto text : style_selector_list(selectors)) {
        if (text.empty()) continue;
        // The compound the element itself must match is the last one; any other part, and any
        // attribute or pseudo-class this reading does not evaluate, leaves the rule unapplied.
        Selector selector;
        unsigned ids = 0, classes = 0, tags = 0;
        bool applied = certain, pseudo_element = false;
        std::size_t i = 0;
        while (i < text.size() && !pseudo_element) {
            const char c = text[i];
            if (style_is_space(c) || c == '>' || c == '+' || c == '~') {
                while (i < text.size() && (style_is_space(text[i]) || text[i] == '>' || text[i] == '+' || text[i] == '~'))
                    ++i;
                // Just the part after the last combinator is kept: ".menu > li" is filed as "li"
                // and not applied, as ancestors and siblings are not known here. The counts run
                // on, but style_of does not compare the specificity of rules not applied.
                selector = Selector{};
                applied = false;
                continue;
            }
            if (c == '*') {
                ++i;
            } else if (c == '.' || c == '#') {
                ++i;
                std::string name = style_identifier(text, i);
                if (name.empty()) {
                    applied = false;
                    // Without this step the loop would stand still when no name follows and the
                    // next character is not one it can pass.
                    ++i;
                } else if (c == '.') {
                    selector.classes.push_back(std::move(name));
                    ++classes;
                } else {
                    // An element has one id, so "#a#b" with two different ids is not applied.
                    if (!selector.id.empty() && selector.id != name) applied = false;
                    selector.id = std::move(name);
                    ++ids;
                }
            } else if (c == '[') {
                const std::size_t end = style_skip_group(text, i);
                const std::string inside = to_lower_ascii(trim(text.substr(i + 1, end >= i + 2 ? end - i - 2 : 0)));
                if (inside == "hidden") {
                    // An attribute selector weighs as much as a class, hence the count. A test on
                    // the value, such as [hidden=x], is not read.
                    selector.hidden_attribute = true;
                    ++classes;
                } else {
                    applied = false;
                }
                i = end;
            } else if (c == ':') {
                std::size_t j = i + 1;
                if (j < text.size() && text[j] == ':') {
                    // A pseudo-element is a box of its own: "p::before { display: none }" says
                    // nothing about p, so the whole selector is dropped and not merely left in
                    // doubt.
                    pseudo_element = true;
                    break;
                }
                const std::string name = to_lower_ascii(style_identifier(text, j));
                // CSS also accepts these four with a single colon.
                if (name == "before" || name == "after" || name == "first-line" || name == "first-letter") {
                    pseudo_element = true;
                    break;
                }
                // Without brackets this stays at `j`, so ":hover" is passed over by its name
                // alone.
                std::size_t args_end = j;
                if (j < text.size() && text[j] == '(') args_end = style_skip_group(text, j);
                // ":not(.a, p.b)" of plain compounds is read; other pseudo-classes are not.
                bool read = false;
                if (name == "not" && args_end > j + 1) {
                    read = true;
                    // In ":not(.a)" with `i` at 0, `j` is 4 and args_end is 8, so the arguments
                    // are the 2 characters from 5 on.
                    for (auto arg : style_selector_list(text.substr(j + 1, args_end - j - 2))) {
                        auto plain = plain_compound(arg);
                        if (!plain) {
                            // Arguments read before this one stay in `nots` and go on narrowing
                            // the match: an element that matches one of them is excluded whatever
                            // the others say.
                            read = false;
                            break;
                        }
                        ids += plain->id.empty() ? 0 : 1;
                        classes += static_cast<unsigned>(plain->classes.size());
                        tags += plain->tag.empty() ? 0 : 1;
                        selector.nots.push_back(std::move(*plain));
                    }
                }
                // The rest of the compound is still kept, to limit which elements the doubtful
                // rule may show.
                if (!read) applied = false;
                i = args_end;
            } else if (style_is_name_char(c) || c == '\\') {
                selector.tag = to_lower_ascii(style_identifier(text, i));
                ++tags;
                if (selector.tag.empty()) {   // a lone backslash
                    applied = false;
                    ++i;
                }
            } else {
                applied = false;
                ++i;
            }
        }
        if (pseudo_element) continue;
        // One byte per count, ids highest, so a plain integer compare orders them: "p.a.b" is 2 *
        // 256 + 1 = 513 and "#x" is 65536. The cap at 255 keeps a count from spilling into the
        // next byte, so no number of classes outweighs an id.
        selector.specificity = std::min(ids, 255u) << 16 | std::min(classes, 255u) << 8 | std::min(tags, 255u);
        // An element that matches must carry this part, so a lookup by its own classes, id and tag
        // finds the rule: "p.a" is filed under ".a". The "." and "#" keep a class "nav" apart from
        // the tag "nav".
        std::string key = !selector.classes.empty() ? "." + selector.classes.front()
                          : !selector.id.empty()    ? "#" + selector.id
                          : !selector.tag.empty()   ? selector.tag
                                                    : std::string("*");
        // `key` has to be built before this move empties the selector. `order` is the index the
        // rule will have in rules_, so a later rule has the higher one.
        Rule rule{.selector = std::move(selector), .display = {}, .visibility = {}, .order = rules_.size(), .applied = applied};
        if (declarations.display) rule.display = {declarations.display->first, declarations.display->second};
        if (declarations.visibility) rule.visibility = {declarations.visibility->first, declarations.visibility->second};
        // A rule not applied matters only where it could show.
        if (!applied && (rule.display.value.empty() || rule.display.value == "none") && rule.visibility.value != "visible")
            continue;
        // Files the index that the push below is about to fill, so these two lines must stay in
        // this order.
        by_key_[key].push_back(rules_.size());
        rules_.push_back(std::move(rule));
    }
}

HtmlElementStyle HtmlStyleRules::style_of(std::string_view tag, std::string_view classes, std::string_view id,
                                          std::string_view inline_style, bool hidden_attribute) const {
    const auto own = split_whitespace(classes);
    // Generic so that it serves both the selector itself and the compounds in its `nots`. A field
    // left empty asks for nothing, so an empty selector ("*") matches every element.
    auto plain_matches = [&](const auto& s) {
        // The compare is exact and selector tags were lower-cased, so `tag` must come in
        // lower-case to match.
        if (!s.tag.empty() && s.tag != tag) return false;
        if (!s.id.empty() && s.id != id) return false;
        for (const auto& c : s.classes)
            if (std::find(own.begin(), own.end(), c) == own.end()) return false;
        return true;
    };
    auto matches = [&](const Selector& s) {
        if (!plain_matches(s) || (s.hidden_attribute && !hidden_attribute)) return false;
        return std::none_of(s.nots.begin(), s.nots.end(), plain_matches);
    };
    // The winning rule for each property: important first, then specificity, then order.
    const Rule* display = nullptr;
    const Rule* visibility = nullptr;
    bool may_display = false, may_be_visible = false;
    // `field` names the property at stake, as one rule may win display and lose visibility. True
    // means that `a` takes the place of `b`; with no holder yet, any rule does.
    auto beats = [](const Rule& a, const Declaration& da, const Rule* b, const Declaration Rule::*field) {
        if (!b) return true;
        const Declaration& db = b->*field;
        if (da.important != db.important) return da.important;
        if (a.selector.specificity != b->selector.specificity) return a.selector.specificity > b->selector.specificity;
        // A rule met a second time, through a class name listed twice, is not later than itself
        // and changes nothing.
        return a.order > b->order;
    };
    // The keys passed in must be spelt as add_rule builds them, prefix included.
    auto consider = [&](const std::string& key) {
        const auto it = by_key_.find(key);
        if (it == by_key_.end()) return;
        for (std::size_t index : it->second) {
            const Rule& rule = rules_[index];
            if (!matches(rule.selector)) continue;
            // A rule in doubt does not compete for the win; it raises a flag when its value would
            // show the element.
            if (!rule.applied) {
                may_display = may_display || (!rule.display.value.empty() && rule.display.value != "none");
                may_be_visible = may_be_visible || rule.visibility.value == "visible";
                continue;
            }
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
        // The style attribute wins unless the sheet's rule is important and the attribute is not:
        // an inline "block" loses to "none !important", while an inline "block !important" beats
        // it.
        if (inline_value && (!rule || !(rule->*field).important || inline_value->second)) return inline_value->first;
        return rule ? (rule->*field).value : std::string();
    };
    std::string shown = winner(display, &Rule::display, inline_declarations.display);
    // The hidden attribute is the browser's own rule, which any rule of the page's beats.
    if (shown.empty() && hidden_attribute) shown = "none";
    const std::string seen = winner(visibility, &Rule::visibility, inline_declarations.visibility);
    HtmlElementStyle out;
    // One doubtful rule that could show the element is enough to withhold the verdict, even when
    // the winning value is "none".
    out.display_none = shown == "none" && !may_display;
    // "collapse" counts as hidden. A doubtful "visible" rule softens the answer to Inherit; an
    // empty or other value leaves the field as it was constructed.
    if (seen == "hidden" || seen == "collapse")
        out.visibility = may_be_visible ? HtmlVisibility::Inherit : HtmlVisibility::Hidden;
    else if (seen == "visible")
        out.visibility = HtmlVisibility::Visible;
    return out;
}

HtmlMediaMatch html_media_matches(std::string_view query_list) {
    query_list = trim(query_list);
    // A missing or blank media attribute and an @media with no query both come through here and
    // apply.
    if (query_list.empty()) return HtmlMediaMatch::Yes;
    HtmlMediaMatch any = HtmlMediaMatch::No;
    // The selector splitter serves here as well, since queries too are parted by commas outside
    // brackets. "print, screen" folds No and then Yes into Yes.
    for (auto query : style_selector_list(query_list)) any = media_or(any, media_query(query));
    return any;
}

}  // namespace qv
