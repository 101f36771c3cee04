#include "core/html_text.h"

#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/html_depth.h"
#include "core/html_lean.h"
#include "core/html_style.h"
#include "core/text.h"

namespace qv {
namespace {

struct HtmlOutputFree {
    void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};
using HtmlDoc = std::unique_ptr<GumboOutput, HtmlOutputFree>;

// gumbo allocates every token, name and node on its own and frees them one by one; the tree of
// one parse lives exactly as long as the parse, so it is carved from blocks freed together.
class HtmlArena {
public:
    static void* allocate(void* self, std::size_t size) { return static_cast<HtmlArena*>(self)->take(size); }
    static void release(void*, void*) {}

private:
    void* take(std::size_t size) {
        size = (size + 15) & ~std::size_t{15};
        if (size > left_) {
            std::size_t block = std::max(size, next_block_);
            next_block_ = std::min<std::size_t>(next_block_ * 2, 8u << 20);
            blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block));
            at_ = blocks_.back().get();
            left_ = block;
        }
        void* p = at_;
        at_ += size;
        left_ -= size;
        return p;
    }

    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::byte* at_ = nullptr;
    std::size_t left_ = 0;
    std::size_t next_block_ = 64u << 10;
};

bool html_is_skipped(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_TEMPLATE:
        case GUMBO_TAG_HEAD: case GUMBO_TAG_TITLE: case GUMBO_TAG_META: case GUMBO_TAG_LINK:
        case GUMBO_TAG_INPUT: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_SELECT: case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED: case GUMBO_TAG_CANVAS: case GUMBO_TAG_VIDEO:
        case GUMBO_TAG_AUDIO:
            return true;
        default:
            return false;
    }
}

// Line breaks an element asks for before and after itself: two for a paragraph, one for any
// other block box.
int html_block_breaks(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_P:
            return 2;
        case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_CENTER: case GUMBO_TAG_DD: case GUMBO_TAG_DETAILS:
        case GUMBO_TAG_DIR: case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_FIELDSET:
        case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER: case GUMBO_TAG_FORM:
        case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
        case GUMBO_TAG_H6: case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP: case GUMBO_TAG_HR: case GUMBO_TAG_LEGEND:
        case GUMBO_TAG_LI: case GUMBO_TAG_MAIN: case GUMBO_TAG_MENU: case GUMBO_TAG_NAV: case GUMBO_TAG_OL:
        case GUMBO_TAG_PRE: case GUMBO_TAG_SECTION: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_TABLE:
        case GUMBO_TAG_CAPTION: case GUMBO_TAG_TR: case GUMBO_TAG_UL:
            return 1;
        default:
            return 0;
    }
}

bool html_is_cell(const GumboNode* node) {
    return node->type == GUMBO_NODE_ELEMENT &&
           (node->v.element.tag == GUMBO_TAG_TD || node->v.element.tag == GUMBO_TAG_TH);
}

std::string_view html_attribute(const GumboElement& el, const char* name) {
    const GumboAttribute* attr = gumbo_get_attribute(&el.attributes, name);
    return attr ? std::string_view(attr->value) : std::string_view();
}

// What the hidden attribute, an inline style and the page's own style sheets make of it.
HtmlElementStyle html_style_of(const GumboElement& el, const HtmlStyleRules& sheets) {
    const bool hidden = gumbo_get_attribute(&el.attributes, "hidden") != nullptr;
    const std::string_view style = html_attribute(el, "style");
    if (sheets.empty() && style.empty()) return {.display_none = hidden};
    std::string tag;
    if (el.tag != GUMBO_TAG_UNKNOWN) tag = gumbo_normalized_tagname(el.tag);
    return sheets.style_of(tag, html_attribute(el, "class"), html_attribute(el, "id"), style, hidden);
}

// A <details> without "open" shows its first <summary> child alone.
bool html_is_closed_details(const GumboElement& el) {
    return el.tag == GUMBO_TAG_DETAILS && !gumbo_get_attribute(&el.attributes, "open");
}

bool html_is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Builds the text: blanks collapse to one space that never starts or ends a line, and the
// line breaks blocks ask for merge into the largest count between two pieces of text.
class HtmlTextSink {
public:
    void text(std::string_view s) {
        for (std::size_t i = 0; i < s.size();) {
            if (html_is_blank(s[i])) {
                space_ = true;
                ++i;
                continue;
            }
            // After a word's first character the rest only append.
            std::size_t end = i + 1;
            while (end < s.size() && !html_is_blank(s[end])) ++end;
            put(s[i]);
            out_.append(s.substr(i + 1, end - i - 1));
            i = end;
        }
    }
    // Text inside <pre>: kept as written.
    void literal(std::string_view s) {
        for (char c : s) {
            if (c == '\n') {
                newline();
            } else {
                space_ = false;
                put(c);
            }
        }
    }
    void newline() {
        flush_breaks();
        space_ = false;
        out_ += '\n';
    }
    void tab() {
        flush_breaks();
        space_ = false;
        out_ += '\t';
    }
    void breaks(int n) {
        breaks_ = std::max(breaks_, n);
        space_ = false;
    }
    std::string take() { return std::move(out_); }

private:
    void flush_breaks() {
        if (breaks_ > 0 && !out_.empty()) {
            // Breaks meet a newline already written (a <br>, a line of <pre>) as one run.
            std::size_t have = 0;
            while (have < out_.size() && out_[out_.size() - 1 - have] == '\n') ++have;
            if (have < static_cast<std::size_t>(breaks_)) out_.append(breaks_ - have, '\n');
        }
        breaks_ = 0;
    }
    void put(char c) {
        bool had_breaks = breaks_ > 0;
        flush_breaks();
        bool line_start = out_.empty() || out_.back() == '\n' || out_.back() == '\t';
        if (space_ && !had_breaks && !line_start) out_ += ' ';
        space_ = false;
        out_ += c;
    }

    std::string out_;
    int breaks_ = 0;
    bool space_ = false;
};

const GumboNode* html_find_body(const GumboNode* root) {
    if (root->type != GUMBO_NODE_ELEMENT) return nullptr;
    const GumboVector& kids = root->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
        const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
        if (kid->type == GUMBO_NODE_ELEMENT && kid->v.element.tag == GUMBO_TAG_BODY) return kid;
    }
    return nullptr;
}

bool html_next_sibling_is_cell(const GumboNode* node) {
    const GumboNode* parent = node->parent;
    if (!parent || parent->type != GUMBO_NODE_ELEMENT) return false;
    const GumboVector& kids = parent->v.element.children;
    for (unsigned i = node->index_within_parent + 1; i < kids.length; ++i)
        if (html_is_cell(static_cast<const GumboNode*>(kids.data[i]))) return true;
    return false;
}

// The browser's own parser stops nesting at 512 and adds deeper elements beside the last one;
// past this depth the elements are taken out and their text kept (html_depth.h).
constexpr std::size_t kHtmlMaxDepth = 1500;

}  // namespace

std::string html_to_text(std::string_view html, HtmlParse parse) {
    std::string flat;
    html = html_within_depth(html, kHtmlMaxDepth, flat);
    const HtmlStyleRules sheets = HtmlStyleRules::from_page(html);
    HtmlLean lean;
    HtmlArena arena;
    HtmlDoc whole;
    const GumboOutput* doc = nullptr;
    if (parse == HtmlParse::Whole) {
        whole.reset(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
        doc = whole.get();
    } else {
        lean = html_lean(html, !sheets.empty());
        GumboOptions options = kGumboDefaultOptions;
        options.allocator = &HtmlArena::allocate;
        options.deallocator = &HtmlArena::release;
        options.userdata = &arena;
        // The parse errors are never read; recording them costs an allocation each.
        options.max_errors = 0;
        doc = gumbo_parse_with_options(&options, lean.html.data(), lean.html.size());
    }
    if (!doc) return {};
    const GumboNode* body = html_find_body(doc->root);
    if (!body) return {};

    // An explicit stack: a page's nesting depth must not decide our stack depth.
    // `visible`: visibility, which an element inside a hidden one may turn back on; only
    // what is visible gives text and line breaks.
    struct Frame {
        const GumboNode* node;
        unsigned next_child = 0;
        bool closed_details = false;
        bool summary_shown = false;
        bool visible = true;
    };
    HtmlTextSink sink;
    int pre_depth = 0;
    std::vector<Frame> stack{{body}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        const GumboVector& kids = top.node->v.element.children;
        if (top.next_child == kids.length) {
            const GumboNode* done = top.node;
            const bool visible = top.visible;
            stack.pop_back();
            GumboTag tag = done->v.element.tag;
            if (tag == GUMBO_TAG_PRE) --pre_depth;
            if (!visible) continue;
            if (int n = html_block_breaks(tag)) sink.breaks(n);
            if (html_is_cell(done) && html_next_sibling_is_cell(done)) sink.tab();
            continue;
        }
        const auto* kid = static_cast<const GumboNode*>(kids.data[top.next_child++]);
        if (top.closed_details) {
            if (top.summary_shown || kid->type != GUMBO_NODE_ELEMENT || kid->v.element.tag != GUMBO_TAG_SUMMARY) continue;
            top.summary_shown = true;
        }
        switch (kid->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                if (!top.visible) break;
                html_unlean(kid->v.text.text, lean.runs, [&](std::string_view piece) {
                    if (pre_depth > 0) sink.literal(piece);
                    else sink.text(piece);
                });
                break;
            case GUMBO_NODE_ELEMENT: {
                const GumboElement& el = kid->v.element;
                if (html_is_skipped(el.tag)) break;
                const HtmlElementStyle style = html_style_of(el, sheets);
                if (style.display_none) break;
                const bool visible = style.visibility == HtmlVisibility::Inherit ? top.visible
                                                                                  : style.visibility == HtmlVisibility::Visible;
                if (el.tag == GUMBO_TAG_BR) {
                    if (visible) sink.newline();
                    break;
                }
                if (int n = html_block_breaks(el.tag); n && visible) sink.breaks(n);
                if (el.tag == GUMBO_TAG_PRE) ++pre_depth;
                stack.push_back({.node = kid, .closed_details = html_is_closed_details(el), .visible = visible});
                break;
            }
            default:   // comments, documents, templates
                break;
        }
    }
    return sink.take();
}

}  // namespace qv
