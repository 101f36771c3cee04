#include "core/html_lean.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace qv {
namespace {

// gumbo pays per character and a key is one: any run longer than one byte is keyed.
constexpr std::size_t kMinRun = 2;

bool lean_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool lean_is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool lean_is_alnum(char c) { return lean_is_alpha(c) || (c >= '0' && c <= '9'); }

bool lean_name_is(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The ASCII bytes a text run holds: all printable ones but "<" and "&", and the blanks but CR.
constexpr std::array<bool, 128> kLeanRunAscii = [] {
    std::array<bool, 128> table{};
    for (int b = 0x20; b < 0x7F; ++b) table[b] = b != '<' && b != '&';
    table['\t'] = table['\n'] = table['\f'] = true;
    return table;
}();

// The bytes at `at` of a text run: characters the tokenizer hands on one by one as they are,
// in any context this scan follows. 0 where the run ends. The page is valid UTF-8 here.
std::size_t lean_run_char(std::string_view s, std::size_t at) {
    auto b = static_cast<unsigned char>(s[at]);
    if (b < 0x80) return kLeanRunAscii[b] ? 1 : 0;
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
    // C1 controls, the byte-order mark and the non-characters draw the tokenizer's notice.
    if (cp < 0xA0 || cp == 0xFEFF || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return 0;
    return len;
}

void lean_put_key(std::string& out, std::size_t n) {
    char32_t cp = n < 0xFFFE ? 0xF0000 + n : 0x100000 + (n - 0xFFFE);
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
}

// Whether the page holds a code point of the key planes (U+F0000 and up: F3 B0.. and F4).
bool lean_holds_key_plane(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b == 0xF4 || (b == 0xF3 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xB0)) return true;
    }
    return false;
}

// One tag as the tokenizer reads it, from its "<".
struct LeanTag {
    bool end = false;
    std::string_view name_as_written;
    std::string name;                          // lower case
    std::vector<std::string_view> kept;        // the attributes kept, each whole as written
    bool self_closing = false;
    std::size_t after = 0;                     // just past its ">"
    bool keep_selectors = false;               // keep class and id too
};

// Attributes a tree-building rule or the walk reads; every other one goes.
bool lean_keeps_attribute(std::string_view name, bool keep_selectors) {
    return iequals_ascii(name, "hidden") || iequals_ascii(name, "style") || iequals_ascii(name, "type") ||
           iequals_ascii(name, "open") ||
           (keep_selectors && (iequals_ascii(name, "class") || iequals_ascii(name, "id")));
}

// False when the page ends inside the tag (the tokenizer drops such a tag).
bool lean_read_tag(std::string_view s, std::size_t at, LeanTag& tag) {
    tag.end = false;
    tag.self_closing = false;
    tag.kept.clear();
    std::size_t i = at + 1;
    if (s[i] == '/') {
        tag.end = true;
        ++i;
    }
    std::size_t name_at = i;
    while (i < s.size() && !lean_is_space(s[i]) && s[i] != '/' && s[i] != '>') ++i;
    tag.name_as_written = s.substr(name_at, i - name_at);
    tag.name.assign(tag.name_as_written);
    tag.name = to_lower_ascii(tag.name);
    while (i < s.size()) {
        char c = s[i];
        if (lean_is_space(c)) {
            ++i;
            continue;
        }
        if (c == '>') {
            tag.after = i + 1;
            return true;
        }
        if (c == '/') {
            ++i;
            if (i < s.size() && s[i] == '>') {
                tag.self_closing = true;
                tag.after = i + 1;
                return true;
            }
            continue;
        }
        // An attribute; a leading "=" belongs to its name.
        std::size_t attr_at = i++;
        while (i < s.size() && !lean_is_space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
        bool keep = lean_keeps_attribute(s.substr(attr_at, i - attr_at), tag.keep_selectors);
        std::size_t attr_end = i;
        std::size_t j = i;
        while (j < s.size() && lean_is_space(s[j])) ++j;
        if (j < s.size() && s[j] == '=') {
            ++j;
            while (j < s.size() && lean_is_space(s[j])) ++j;
            if (j >= s.size()) return false;
            if (s[j] == '"' || s[j] == '\'') {
                auto close = s.find(s[j], j + 1);
                if (close == std::string_view::npos) return false;
                j = close + 1;
            } else if (s[j] != '>') {
                while (j < s.size() && !lean_is_space(s[j]) && s[j] != '>') ++j;
            }
            attr_end = j;
            i = j;
        }
        if (keep) tag.kept.push_back(s.substr(attr_at, attr_end - attr_at));
    }
    return false;
}

// The end of a comment's "<!--": just past its "-->" or "--!>", npos when the page ends first.
std::size_t lean_comment_end(std::string_view s, std::size_t at) {
    std::size_t i = at + 4;
    if (s.substr(i, 1) == ">") return i + 1;
    if (s.substr(i, 2) == "->") return i + 2;
    for (; i + 2 < s.size(); ++i) {
        if (s[i] != '-' || s[i + 1] != '-') continue;
        if (s[i + 2] == '>') return i + 3;
        if (s[i + 2] == '!' && i + 3 < s.size() && s[i + 3] == '>') return i + 4;
    }
    return std::string_view::npos;
}

// Where a raw text element's body ends: the "<" of its end tag, npos when it runs to the end.
std::size_t lean_raw_end(std::string_view s, std::size_t at, std::string_view name) {
    for (std::size_t i = at; (i = s.find("</", i)) != std::string_view::npos; i += 2) {
        std::size_t after = i + 2 + name.size();
        if (after >= s.size()) return std::string_view::npos;
        if (!iequals_ascii(s.substr(i + 2, name.size()), name)) continue;
        char c = s[after];
        if (lean_is_space(c) || c == '/' || c == '>') return i;
    }
    return std::string_view::npos;
}

// Shapes an svg may hold for the scan to follow it: none breaks out of the svg, holds HTML or
// raw text. The names as the tokenizer gives them, in lower case.
bool lean_is_plain_svg(std::string_view name) {
    static constexpr std::array<std::string_view, 34> kPlain = {
        "svg",      "g",        "path",           "circle",         "rect",       "line",   "polyline",
        "polygon",  "ellipse",  "defs",           "use",            "symbol",     "lineargradient",
        "radialgradient",       "stop",           "clippath",       "mask",       "pattern", "filter",
        "text",     "tspan",    "marker",         "fegaussianblur", "feoffset",   "feflood", "fecomposite",
        "femerge",  "femergenode", "fecolormatrix", "feblend",      "animate",    "animatetransform",
        "set",      "switch"};
    return std::find(kPlain.begin(), kPlain.end(), name) != kPlain.end();
}

// Past the svg whose start tag `open` is, as written; npos where the scan cannot follow it.
std::size_t lean_svg_end(std::string_view s, const LeanTag& open) {
    if (open.self_closing) return open.after;
    std::vector<std::string> stack{"svg"};
    LeanTag tag;
    std::size_t i = open.after;
    while (!stack.empty()) {
        i = s.find('<', i);
        if (i == std::string_view::npos || i + 1 >= s.size()) return std::string_view::npos;
        char next = s[i + 1];
        if (s.substr(i, 4) == "<!--") {
            i = lean_comment_end(s, i);
            if (i == std::string_view::npos) return i;
            continue;
        }
        bool end = next == '/';
        if (!lean_is_alpha(end ? (i + 2 < s.size() ? s[i + 2] : ' ') : next)) {
            if (next == '!' || next == '?' || end) return std::string_view::npos;
            ++i;   // a "<" as text
            continue;
        }
        if (!lean_read_tag(s, i, tag) || !lean_is_plain_svg(tag.name)) return std::string_view::npos;
        if (tag.end) {
            if (tag.name != stack.back()) return std::string_view::npos;
            stack.pop_back();
        } else if (!tag.self_closing) {
            stack.push_back(tag.name);
        }
        i = tag.after;
    }
    return i;
}

// Start tags after which the scan stops: their content is parsed by rules it does not follow.
bool lean_stops_at(std::string_view name) {
    return lean_name_is(name, {"select", "frameset", "frame", "plaintext", "math", "template", "isindex", "keygen",
                               "option", "optgroup", "image"});
}

// Elements whose body is raw text or markup as the tree builder's state decides.
bool lean_is_either(std::string_view name) {
    return lean_name_is(name, {"noscript", "iframe", "noembed", "noframes", "xmp"});
}

bool lean_is_raw(std::string_view name) { return lean_name_is(name, {"script", "style", "title", "textarea"}); }

// The "<" of the end tag of an element opened just before `at` whose body may be read as raw
// text or as markup; npos unless both readings end it there and leave the same state: the
// body holds no comment, no bogus comment and nothing whose own reading differs (raw text
// elements other than empty ones, svg, math or what the scan stops at).
std::size_t lean_either_end(std::string_view s, std::size_t at, std::string_view name) {
    const std::size_t end = lean_raw_end(s, at, name);
    if (end == std::string_view::npos) return end;
    LeanTag tag;
    for (std::size_t i = at; (i = s.find('<', i)) != std::string_view::npos && i < end;) {
        char next = s[i + 1];
        if (next == '!' || next == '?') return std::string_view::npos;
        bool end_tag = next == '/';
        if (!lean_is_alpha(end_tag ? s[i + 2] : next)) {
            if (end_tag) return std::string_view::npos;
            ++i;
            continue;
        }
        if (!lean_read_tag(s, i, tag) || tag.after > end) return std::string_view::npos;
        if (!tag.end && (tag.name == "svg" || lean_stops_at(tag.name) || lean_is_either(tag.name) || lean_is_raw(tag.name))) {
            // A raw text element with nothing in it reads the same either way.
            bool empty = !tag.self_closing && s.substr(tag.after, 2) == "</" &&
                         lean_raw_end(s, tag.after, tag.name) == tag.after && tag.name != "svg" &&
                         !lean_stops_at(tag.name);
            if (!empty) return std::string_view::npos;
        }
        i = tag.after;
    }
    return end;
}

}  // namespace

HtmlLean html_lean(std::string_view s, bool keep_selectors) {
    HtmlLean lean;
    if (s.find('\0') != std::string_view::npos || !is_valid_utf8(s) || lean_holds_key_plane(s)) {
        lean.html = s;
        return lean;
    }
    std::string& out = lean.html;
    out.reserve(s.size());
    LeanTag tag;
    tag.keep_selectors = keep_selectors;
    std::size_t i = 0;
    auto rest_as_written = [&](std::size_t from) {
        out.append(s.substr(from));
        i = s.size();
    };
    while (i < s.size()) {
        char c = s[i];
        if (c == '&') {
            // A character reference: everything it might take stays.
            std::size_t j = i + 1;
            while (j < s.size() && (lean_is_alnum(s[j]) || s[j] == '#' || s[j] == ';')) ++j;
            out.append(s.substr(i, j - i));
            i = j;
            continue;
        }
        if (c != '<') {
            std::size_t j = i;
            while (j < s.size()) {
                auto b = static_cast<unsigned char>(s[j]);
                if (b < 0x80 && kLeanRunAscii[b]) {
                    ++j;
                    continue;
                }
                std::size_t n = lean_run_char(s, j);
                if (n == 0) break;
                j += n;
            }
            if (j == i) {
                // One character the run stops at, all its bytes.
                auto b = static_cast<unsigned char>(c);
                std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
                out.append(s.substr(i, len));
                i += len;
                continue;
            }
            // Leading blanks stay: some insertion modes treat them apart from what follows.
            std::size_t text_at = i;
            while (text_at < j && lean_is_space(s[text_at])) ++text_at;
            out.append(s.substr(i, text_at - i));
            if (j - text_at >= kMinRun && lean.runs.size() < kHtmlKeys) {
                lean_put_key(out, lean.runs.size());
                lean.runs.push_back(s.substr(text_at, j - text_at));
            } else {
                out.append(s.substr(text_at, j - text_at));
            }
            i = j;
            continue;
        }
        if (i + 1 >= s.size()) {
            out += c;
            ++i;
            continue;
        }
        char next = s[i + 1];
        if (next == '!') {
            if (s.substr(i, 4) == "<!--") {
                std::size_t end = lean_comment_end(s, i);
                if (end == std::string_view::npos) {
                    rest_as_written(i);
                    break;
                }
                // A comment counts as a token, its words do not.
                out += "<!---->";
                i = end;
                continue;
            }
        }
        // gumbo carries state past an empty end tag "</>" into later raw text: it stays as it is.
        if (s.substr(i, 3) == "</>") {
            rest_as_written(i);
            break;
        }
        // A doctype or a bogus comment ("<?xml ...?>", "</ x>"): up to the first ">".
        if (next == '!' || next == '?' || (next == '/' && (i + 2 >= s.size() || !lean_is_alpha(s[i + 2])))) {
            std::size_t end = s.find('>', i + 2);
            if (end == std::string_view::npos) {
                rest_as_written(i);
                break;
            }
            out.append(s.substr(i, end + 1 - i));
            i = end + 1;
            continue;
        }
        if (next != '/' && !lean_is_alpha(next)) {
            out += c;   // a "<" as text
            ++i;
            continue;
        }
        if (!lean_read_tag(s, i, tag) || (!tag.end && lean_stops_at(tag.name))) {
            rest_as_written(i);
            break;
        }
        if (tag.end) {
            out += "</";
            out.append(tag.name_as_written);
            out += '>';
            i = tag.after;
            continue;
        }
        if (tag.name == "svg") {
            std::size_t end = lean_svg_end(s, tag);
            if (end == std::string_view::npos) {
                rest_as_written(i);
                break;
            }
            out.append(s.substr(i, end - i));
            i = end;
            continue;
        }
        out += '<';
        out.append(tag.name_as_written);
        for (std::string_view attribute : tag.kept) {
            out += ' ';
            out.append(attribute);
        }
        if (tag.self_closing) out += " /";
        out += '>';
        i = tag.after;
        if (lean_is_either(tag.name)) {
            std::size_t end = lean_either_end(s, i, tag.name);
            if (end == std::string_view::npos) {
                rest_as_written(i);
                break;
            }
            out.append(s.substr(i, end - i));
            i = end;
        } else if (lean_is_raw(tag.name)) {
            std::size_t end = lean_raw_end(s, i, tag.name);
            // A script that opens a comment may hide its end tag in it.
            if (end == std::string_view::npos ||
                (tag.name == "script" && s.substr(i, end - i).find("<!--") != std::string_view::npos)) {
                rest_as_written(i);
                break;
            }
            i = end;   // the body goes: nothing walks it
        }
    }
    return lean;
}

}  // namespace qv
