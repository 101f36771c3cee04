#include "core/html_depth.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <unordered_map>
#include <vector>

#include "core/text.h"

namespace qv {
namespace {

bool html_depth_is(GumboTag tag, std::initializer_list<GumboTag> set) {
    return std::find(set.begin(), set.end(), tag) != set.end();
}

bool html_depth_list_heading(GumboTag t) {
    return html_depth_is(t, {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6});
}

// Elements without content: a start tag opens nothing.
bool html_depth_list_void(GumboTag t) {
    return html_depth_is(t, {GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BR,
                             GUMBO_TAG_COL, GUMBO_TAG_EMBED, GUMBO_TAG_FRAME, GUMBO_TAG_HR, GUMBO_TAG_IMAGE,
                             GUMBO_TAG_IMG, GUMBO_TAG_INPUT, GUMBO_TAG_ISINDEX, GUMBO_TAG_KEYGEN, GUMBO_TAG_LINK,
                             GUMBO_TAG_MENUITEM, GUMBO_TAG_META, GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK,
                             GUMBO_TAG_WBR});
}

// Elements whose body is text up to their end tag.
bool html_depth_list_raw(GumboTag t) {
    return html_depth_is(t, {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TITLE, GUMBO_TAG_XMP,
                             GUMBO_TAG_IFRAME, GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOSCRIPT});
}

// A start tag of these closes an open <p>.
bool html_depth_list_closes_p(GumboTag t) {
    return html_depth_list_heading(t) ||
           html_depth_is(t, {GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE, GUMBO_TAG_BLOCKQUOTE,
                             GUMBO_TAG_CENTER, GUMBO_TAG_DETAILS, GUMBO_TAG_DIR, GUMBO_TAG_DIV, GUMBO_TAG_DL,
                             GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER,
                             GUMBO_TAG_HEADER, GUMBO_TAG_HGROUP, GUMBO_TAG_MAIN, GUMBO_TAG_MENU, GUMBO_TAG_NAV,
                             GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_UL,
                             GUMBO_TAG_PRE, GUMBO_TAG_LISTING, GUMBO_TAG_FORM, GUMBO_TAG_LI, GUMBO_TAG_DD,
                             GUMBO_TAG_DT, GUMBO_TAG_PLAINTEXT, GUMBO_TAG_TABLE, GUMBO_TAG_HR, GUMBO_TAG_XMP});
}

bool html_depth_list_formatting(GumboTag t) {
    return html_depth_is(t, {GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM, GUMBO_TAG_FONT,
                             GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE,
                             GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U});
}

// The tree builder's "special" elements: an end tag of another name does not pass them.
bool html_depth_list_special(GumboTag t) {
    return html_depth_list_closes_p(t) || html_depth_list_void(t) || html_depth_list_raw(t) ||
           html_depth_is(t, {GUMBO_TAG_APPLET, GUMBO_TAG_BODY, GUMBO_TAG_BUTTON, GUMBO_TAG_CAPTION,
                             GUMBO_TAG_COLGROUP, GUMBO_TAG_FRAMESET, GUMBO_TAG_HEAD, GUMBO_TAG_HTML,
                             GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_SELECT, GUMBO_TAG_TBODY, GUMBO_TAG_TD,
                             GUMBO_TAG_TEMPLATE, GUMBO_TAG_TFOOT, GUMBO_TAG_TH, GUMBO_TAG_THEAD, GUMBO_TAG_TR,
                             GUMBO_TAG_FOREIGNOBJECT, GUMBO_TAG_DESC, GUMBO_TAG_MI, GUMBO_TAG_MO, GUMBO_TAG_MN,
                             GUMBO_TAG_MS, GUMBO_TAG_MTEXT, GUMBO_TAG_ANNOTATION_XML});
}

// Start tags that leave svg and math content for HTML.
bool html_depth_list_breaks_out(GumboTag t) {
    return html_depth_list_heading(t) ||
           html_depth_is(t, {GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY, GUMBO_TAG_BR,
                             GUMBO_TAG_CENTER, GUMBO_TAG_CODE, GUMBO_TAG_DD, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT,
                             GUMBO_TAG_EM, GUMBO_TAG_EMBED, GUMBO_TAG_HEAD, GUMBO_TAG_HR, GUMBO_TAG_I, GUMBO_TAG_IMG,
                             GUMBO_TAG_LI, GUMBO_TAG_LISTING, GUMBO_TAG_MENU, GUMBO_TAG_META, GUMBO_TAG_NOBR,
                             GUMBO_TAG_OL, GUMBO_TAG_P, GUMBO_TAG_PRE, GUMBO_TAG_RUBY, GUMBO_TAG_S, GUMBO_TAG_SMALL,
                             GUMBO_TAG_SPAN, GUMBO_TAG_STRONG, GUMBO_TAG_STRIKE, GUMBO_TAG_SUB, GUMBO_TAG_SUP,
                             GUMBO_TAG_TABLE, GUMBO_TAG_TT, GUMBO_TAG_U, GUMBO_TAG_UL, GUMBO_TAG_VAR});
}

bool html_depth_list_table_section(GumboTag t) {
    return html_depth_is(t, {GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT});
}


// The sets above as bits of one table by tag, built once: a scan asks them for every tag.
constexpr unsigned kHeading = 1, kVoid = 2, kRaw = 4, kClosesP = 8, kFormatting = 16, kSpecial = 32, kBreaksOut = 64,
                   kSection = 128;
bool html_depth_has(GumboTag t, unsigned bit) {
    static const auto table = [] {
        std::array<unsigned char, GUMBO_TAG_LAST + 1> bits{};
        for (int i = 0; i <= GUMBO_TAG_LAST; ++i) {
            const auto t = static_cast<GumboTag>(i);
            bits[i] = static_cast<unsigned char>(
                (html_depth_list_heading(t) ? kHeading : 0) | (html_depth_list_void(t) ? kVoid : 0) |
                (html_depth_list_raw(t) ? kRaw : 0) | (html_depth_list_closes_p(t) ? kClosesP : 0) |
                (html_depth_list_formatting(t) ? kFormatting : 0) | (html_depth_list_special(t) ? kSpecial : 0) |
                (html_depth_list_breaks_out(t) ? kBreaksOut : 0) | (html_depth_list_table_section(t) ? kSection : 0));
        }
        return bits;
    }();
    return (table[t] & bit) != 0;
}
bool html_depth_is_heading(GumboTag t) { return html_depth_has(t, kHeading); }
bool html_depth_is_void(GumboTag t) { return html_depth_has(t, kVoid); }
bool html_depth_is_raw(GumboTag t) { return html_depth_has(t, kRaw); }
bool html_depth_closes_p(GumboTag t) { return html_depth_has(t, kClosesP); }
bool html_depth_is_formatting(GumboTag t) { return html_depth_has(t, kFormatting); }
bool html_depth_is_special(GumboTag t) { return html_depth_has(t, kSpecial); }
bool html_depth_breaks_out_of_foreign(GumboTag t) { return html_depth_has(t, kBreaksOut); }
bool html_depth_is_table_section(GumboTag t) { return html_depth_has(t, kSection); }

bool html_depth_confuses_foreign(GumboTag t) {
    return html_depth_is_table_section(t) ||
           html_depth_is(t, {GUMBO_TAG_TABLE, GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_COL, GUMBO_TAG_TR,
                             GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_SELECT, GUMBO_TAG_OPTION, GUMBO_TAG_OPTGROUP,
                             GUMBO_TAG_HTML, GUMBO_TAG_BODY, GUMBO_TAG_HEAD, GUMBO_TAG_FRAMESET, GUMBO_TAG_TEMPLATE});
}

enum class HtmlScope { Default, ListItem, Button, Table, Select };

bool html_depth_bounds(GumboTag t, HtmlScope scope) {
    switch (scope) {
        case HtmlScope::Table: return html_depth_is(t, {GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE});
        case HtmlScope::Select: return t != GUMBO_TAG_OPTGROUP && t != GUMBO_TAG_OPTION;
        case HtmlScope::ListItem:
            if (t == GUMBO_TAG_OL || t == GUMBO_TAG_UL) return true;
            break;
        case HtmlScope::Button:
            if (t == GUMBO_TAG_BUTTON) return true;
            break;
        case HtmlScope::Default: break;
    }
    return html_depth_is(t, {GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TD,
                             GUMBO_TAG_TH, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE});
}

struct HtmlOpen {
    GumboTag tag;
    std::string name;   // lower case; for the elements gumbo has no tag of its own, and in svg or math
    bool foreign = false;

    bool is(GumboTag t, std::string_view n) const { return tag == t && (t != GUMBO_TAG_UNKNOWN || name == n); }
};

// The tree builder's stack of open elements, by name alone.
class HtmlDepthScan {
public:
    HtmlDepthScan(std::string_view html, std::size_t max_depth) : html_(html), max_(max_depth) {}

    void run();
    std::size_t deepest() const { return deepest_; }
    bool flattened() const { return flattened_; }
    std::string take() {
        out_.append(html_.substr(copied_));
        return std::move(out_);
    }

private:
    // The index of the nearest open element `pred` accepts, walking down until `scope` bounds
    // the search; -1 when there is none.
    template <typename Pred>
    long find(Pred&& pred, HtmlScope scope) const {
        for (std::size_t i = open_.size(); i-- > 0;) {
            if (pred(open_[i])) return static_cast<long>(i);
            if (html_depth_bounds(open_[i].tag, scope)) return -1;
        }
        return -1;
    }
    long find(GumboTag tag, HtmlScope scope) const {
        if (count_[tag] == 0) return -1;
        return find([tag](const HtmlOpen& o) { return o.tag == tag && !o.foreign; }, scope);
    }
    bool top_is(GumboTag tag) const { return !open_.empty() && open_.back().tag == tag && !open_.back().foreign; }
    void pop_to(long index) {
        if (index < 0) return;
        while (open_.size() > static_cast<std::size_t>(index)) erase(open_.size() - 1);
        over_.clear();
    }
    void erase(std::size_t index) {
        --count_[open_[index].tag];
        if (open_[index].foreign) --foreign_;
        open_.erase(open_.begin() + static_cast<long>(index));
    }
    void pop_if_top(GumboTag tag) {
        if (top_is(tag)) pop_to(static_cast<long>(open_.size()) - 1);
    }
    void close_p() { pop_to(find(GUMBO_TAG_P, HtmlScope::Button)); }
    long foreign_root() const {
        if (foreign_ == 0) return -1;
        for (std::size_t i = 0; i < open_.size(); ++i)
            if (open_[i].foreign) return static_cast<long>(i);
        return -1;
    }
    // `implied`: an element the parser adds without a tag (a table's body, a row).
    void push(GumboTag tag, std::string name, bool foreign = false, bool implied = false);
    // The tag being read goes from the page; `keep_lines`: a block's becomes an empty block.
    void drop_tag(bool keep_lines = true);

    void start_tag(GumboTag tag, std::string name, bool self_closing);
    void end_tag(GumboTag tag, const std::string& name);
    void start_in_table(GumboTag tag, long table);
    void end_formatting(GumboTag tag);

    std::string_view html_;
    std::size_t max_;
    std::vector<HtmlOpen> open_;
    // Open elements by tag, and those in svg or math: most searches end here.
    std::array<std::size_t, GUMBO_TAG_LAST + 1> count_{};
    std::size_t foreign_ = 0;
    // Elements past the limit, by name: their end tags go with them.
    std::unordered_map<std::string, std::size_t> over_;
    std::size_t deepest_ = 0;
    // The tag being read, and what has been written of the page so far.
    std::size_t tag_start_ = 0, tag_end_ = 0, copied_ = 0;
    GumboTag tag_ = GUMBO_TAG_UNKNOWN;
    bool flattened_ = false;
    std::string out_;
};

void HtmlDepthScan::drop_tag(bool keep_lines) {
    if (copied_ > tag_start_) return;   // dropped already
    flattened_ = true;
    out_.append(html_.substr(copied_, tag_start_ - copied_));
    // A block's lines stay apart; empty blocks in a row give one line break.
    if (keep_lines && html_depth_closes_p(tag_)) out_ += "<div></div>";
    copied_ = tag_end_;
}

void HtmlDepthScan::push(GumboTag tag, std::string name, bool foreign, bool implied) {
    if (open_.size() >= max_) {
        if (implied) return;
        ++over_[name];
        drop_tag();
        return;
    }
    ++count_[tag];
    if (foreign) ++foreign_;
    open_.push_back({tag, std::move(name), foreign});
    deepest_ = std::max(deepest_, open_.size());
}

void HtmlDepthScan::start_in_table(GumboTag tag, long table) {
    // The section and row the table has open, when they sit right above it.
    auto at = [&](long i) -> const HtmlOpen* {
        return i < static_cast<long>(open_.size()) ? &open_[static_cast<std::size_t>(i)] : nullptr;
    };
    long section = at(table + 1) && html_depth_is_table_section(at(table + 1)->tag) ? table + 1 : -1;
    if (tag == GUMBO_TAG_CAPTION || tag == GUMBO_TAG_COLGROUP || html_depth_is_table_section(tag) ||
        tag == GUMBO_TAG_TABLE) {
        pop_to(tag == GUMBO_TAG_TABLE ? table : table + 1);
        push(tag, std::string(gumbo_normalized_tagname(tag)));
        return;
    }
    if (section < 0) {
        pop_to(table + 1);
        push(GUMBO_TAG_TBODY, "tbody", false, true);
        section = table + 1;
    }
    if (tag == GUMBO_TAG_TR) {
        pop_to(section + 1);
        push(tag, "tr");
        return;
    }
    if (!(at(section + 1) && at(section + 1)->tag == GUMBO_TAG_TR)) {
        pop_to(section + 1);
        push(GUMBO_TAG_TR, "tr", false, true);
    }
    pop_to(section + 2);
    push(tag, std::string(gumbo_normalized_tagname(tag)));
}

void HtmlDepthScan::start_tag(GumboTag tag, std::string name, bool self_closing) {
    if (html_depth_is(tag, {GUMBO_TAG_HTML, GUMBO_TAG_HEAD, GUMBO_TAG_BODY, GUMBO_TAG_FRAMESET})) return;
    if (const long root = foreign_root(); root >= 0) {
        if (!html_depth_breaks_out_of_foreign(tag)) {
            if (!self_closing) push(tag, std::move(name), true);
            return;
        }
        pop_to(root);
    }
    if (html_depth_is_void(tag)) {
        if (tag == GUMBO_TAG_HR) close_p();
        return;
    }
    if (tag == GUMBO_TAG_SVG || tag == GUMBO_TAG_MATH) {
        if (!self_closing) push(tag, std::move(name), true);
        return;
    }
    // Inside a <select> only options and groups nest; other tags are left out.
    if (const long select = find(GUMBO_TAG_SELECT, HtmlScope::Select); select >= 0) {
        if (tag == GUMBO_TAG_OPTION || tag == GUMBO_TAG_OPTGROUP) {
            pop_if_top(GUMBO_TAG_OPTION);
            if (tag == GUMBO_TAG_OPTGROUP) pop_if_top(GUMBO_TAG_OPTGROUP);
            push(tag, std::move(name));
        } else if (html_depth_is(tag, {GUMBO_TAG_SELECT, GUMBO_TAG_INPUT, GUMBO_TAG_KEYGEN, GUMBO_TAG_TEXTAREA})) {
            pop_to(select);
        }
        return;
    }
    const bool table_part = tag == GUMBO_TAG_CAPTION || tag == GUMBO_TAG_COLGROUP || html_depth_is_table_section(tag) ||
                            tag == GUMBO_TAG_TR || tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH;
    if (const long table = find(GUMBO_TAG_TABLE, HtmlScope::Table); table >= 0) {
        const bool in_cell = find([](const HtmlOpen& o) {
                                 return !o.foreign && html_depth_is(o.tag, {GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_CAPTION});
                             },
                             HtmlScope::Table) >= 0;
        // A table's parts close what is open in the one before; a table outside a cell ends the one open.
        if (table_part || (tag == GUMBO_TAG_TABLE && !in_cell)) {
            start_in_table(tag, table);
            return;
        }
    } else if (table_part) {
        return;   // outside a table they are left out
    }
    switch (tag) {
        case GUMBO_TAG_LI:
        case GUMBO_TAG_DD:
        case GUMBO_TAG_DT:
            for (std::size_t i = open_.size(); i-- > 0;) {
                const HtmlOpen& o = open_[i];
                const bool same = tag == GUMBO_TAG_LI ? o.tag == GUMBO_TAG_LI
                                                      : o.tag == GUMBO_TAG_DD || o.tag == GUMBO_TAG_DT;
                if (same) {
                    pop_to(static_cast<long>(i));
                    break;
                }
                if (html_depth_is_special(o.tag) && !html_depth_is(o.tag, {GUMBO_TAG_ADDRESS, GUMBO_TAG_DIV, GUMBO_TAG_P}))
                    break;
            }
            close_p();
            break;
        case GUMBO_TAG_FORM:
            if (find(GUMBO_TAG_FORM, HtmlScope::Table) >= 0) return;   // a form inside a form is left out
            close_p();
            break;
        case GUMBO_TAG_A:
        case GUMBO_TAG_NOBR:
            end_formatting(tag);
            break;
        case GUMBO_TAG_BUTTON:
            pop_to(find(GUMBO_TAG_BUTTON, HtmlScope::Default));
            break;
        case GUMBO_TAG_OPTION:
        case GUMBO_TAG_OPTGROUP:
            pop_if_top(GUMBO_TAG_OPTION);
            break;
        default:
            if (html_depth_closes_p(tag)) {
                close_p();
                if (html_depth_is_heading(tag) && !open_.empty() && html_depth_is_heading(open_.back().tag))
                    pop_to(static_cast<long>(open_.size()) - 1);
            }
            break;
    }
    push(tag, std::move(name));
}

// An end tag of a formatting element closes it; when blocks opened inside it are still open,
// they stay open and only it leaves the stack.
void HtmlDepthScan::end_formatting(GumboTag tag) {
    if (count_[tag] == 0) return;
    for (std::size_t i = open_.size(); i-- > 0;) {
        const HtmlOpen& o = open_[i];
        if (o.tag == tag && !o.foreign) {
            bool block_inside = false;
            for (std::size_t j = i + 1; j < open_.size() && !block_inside; ++j)
                block_inside = html_depth_is_special(open_[j].tag);
            if (block_inside) {
                erase(i);
                over_.clear();
            } else {
                pop_to(static_cast<long>(i));
            }
            return;
        }
        if (html_depth_bounds(o.tag, HtmlScope::Default)) return;
    }
}

void HtmlDepthScan::end_tag(GumboTag tag, const std::string& name) {
    if (auto it = over_.empty() ? over_.end() : over_.find(name); it != over_.end()) {
        if (--it->second == 0) over_.erase(it);
        drop_tag();
        return;
    }
    if (const long root = foreign_root(); root >= 0) {
        for (std::size_t i = open_.size(); i-- > static_cast<std::size_t>(root);)
            if (open_[i].name == name) return pop_to(static_cast<long>(i));
    }
    switch (tag) {
        case GUMBO_TAG_HTML: case GUMBO_TAG_BODY: case GUMBO_TAG_HEAD: case GUMBO_TAG_BR:
            return;
        case GUMBO_TAG_P: return pop_to(find(GUMBO_TAG_P, HtmlScope::Button));
        case GUMBO_TAG_LI: return pop_to(find(GUMBO_TAG_LI, HtmlScope::ListItem));
        case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
        case GUMBO_TAG_H6:
            return pop_to(find([](const HtmlOpen& o) { return html_depth_is_heading(o.tag); }, HtmlScope::Default));
        case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TFOOT: case GUMBO_TAG_TR:
        case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_CAPTION: case GUMBO_TAG_COLGROUP:
            return pop_to(find(tag, HtmlScope::Table));
        case GUMBO_TAG_SELECT: return pop_to(find(GUMBO_TAG_SELECT, HtmlScope::Select));
        case GUMBO_TAG_OPTION: case GUMBO_TAG_OPTGROUP: return pop_if_top(tag);
        default: break;
    }
    if (html_depth_is_formatting(tag)) return end_formatting(tag);
    if (html_depth_is_special(tag)) return pop_to(find(tag, HtmlScope::Default));
    for (std::size_t i = open_.size(); i-- > 0;) {
        if (open_[i].is(tag, name)) return pop_to(static_cast<long>(i));
        if (html_depth_is_special(open_[i].tag)) return;
    }
}

// The index just past the tag that starts at `from` ("<" and its name read), quoted attribute
// values stepped over.
std::size_t html_depth_tag_end(std::string_view html, std::size_t from) {
    for (std::size_t i = from; i < html.size(); ++i) {
        const char c = html[i];
        if (c == '>') return i + 1;
        if (c == '=') {
            std::size_t j = i + 1;
            while (j < html.size() && std::isspace(static_cast<unsigned char>(html[j]))) ++j;
            if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
                const auto close = html.find(html[j], j + 1);
                if (close == std::string_view::npos) return html.size();
                i = close;
            }
        }
    }
    return html.size();
}

// Where the end tag "</name" (any case) first starts at or after `from`.
std::size_t html_depth_find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
    for (auto at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
        const std::size_t end = at + 2 + name.size();
        if (end > html.size()) return std::string_view::npos;
        if (!iequals_ascii(html.substr(at + 2, name.size()), name)) continue;
        if (end == html.size() || std::isspace(static_cast<unsigned char>(html[end])) || html[end] == '/' ||
            html[end] == '>')
            return at;
    }
    return std::string_view::npos;
}

void HtmlDepthScan::run() {
    const std::string_view html = html_;
    std::size_t i = 0;
    auto skip_past = [&](std::string_view end) {
        const auto at = html.find(end, i);
        i = at == std::string_view::npos ? html.size() : at + end.size();
    };
    while ((i = html.find('<', i)) != std::string_view::npos) {
        tag_start_ = i;
        if (html.substr(i, 4) == "<!--") {
            i += 4;
            skip_past("-->");
            continue;
        }
        const bool end = html.substr(i, 2) == "</";
        std::size_t name_at = i + (end ? 2 : 1);
        std::size_t name_end = name_at;
        if (name_end < html.size() && std::isalpha(static_cast<unsigned char>(html[name_end]))) {
            while (name_end < html.size() && !std::isspace(static_cast<unsigned char>(html[name_end])) &&
                   html[name_end] != '/' && html[name_end] != '>')
                ++name_end;
        }
        if (name_end == name_at) {
            // "<!...>", "<?...>" and "</ ...>" are passed over whole; a "<" before anything else is text.
            if (end || html.substr(i + 1, 1) == "!" || html.substr(i + 1, 1) == "?") {
                ++i;
                skip_past(">");
            } else {
                ++i;
            }
            continue;
        }
        std::string name = to_lower_ascii(html.substr(name_at, name_end - name_at));
        tag_end_ = i = html_depth_tag_end(html, name_end);
        tag_ = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
        const bool self_closing = i >= 2 && html[i - 1] == '>' && html[i - 2] == '/';
        // gumbo 0.10 takes a table's or a select's tag inside svg or math for the HTML one and
        // aborts the process on what follows; the tag goes, its text stays.
        if (foreign_root() >= 0 && html_depth_confuses_foreign(tag_) && !html_depth_breaks_out_of_foreign(tag_)) {
            drop_tag(false);
            out_ += ' ';   // the words on either side stay apart
            continue;
        }
        if (end) {
            end_tag(tag_, name);
            continue;
        }
        const bool foreign = foreign_root() >= 0 && !html_depth_breaks_out_of_foreign(tag_);
        start_tag(tag_, name, self_closing);
        if (foreign) continue;
        // Raw text: its "<" opens nothing.
        if (html_depth_is_raw(tag_) && !self_closing) {
            const std::size_t close_at = html_depth_find_end_tag(html, i, name);
            if (close_at == std::string_view::npos) break;
            tag_start_ = close_at;
            tag_end_ = i = html_depth_tag_end(html, close_at + 2 + name.size());
            end_tag(tag_, name);
        } else if (tag_ == GUMBO_TAG_PLAINTEXT) {
            break;   // the rest is text
        }
    }
}

}  // namespace

std::string_view html_within_depth(std::string_view html, std::size_t max_depth, std::string& storage) {
    HtmlDepthScan scan(html, max_depth);
    scan.run();
    if (!scan.flattened()) return html;
    storage = scan.take();
    return storage;
}

std::size_t html_tree_depth(std::string_view html) {
    HtmlDepthScan scan(html, static_cast<std::size_t>(-1));
    scan.run();
    return scan.deepest();
}

}  // namespace qv
