#include "memory/formula_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/code_points.h"
#include "core/text.h"
#include "core/unicode.h"

namespace qv::memory::textutil {
namespace {

    bool is_settings(std::string_view name) { return name.ends_with("Pr"); }
    bool word_char(std::optional<char32_t> c) { return c && is_unicode_alphanumeric(*c); }
    bool letter(std::optional<char32_t> c) { return c && is_unicode_alphabetic(*c); }
    bool is_script(std::string_view name) {
        for (std::string_view script : {"sSup", "sSub", "sSubSup", "limLow", "limUpp", "msup", "msub", "msubsup", "munder",
                                        "mover", "munderover"})
            if (name == script) return true;
        return false;
    }

    template <class Frame>
std::string join(const Frame& f, std::string_view between = {}) {
        std::string out;
        for (const auto& [name, text] : f.parts) {
            if (!out.empty() && !between.empty()) out.append(between);
            out.append(text);
        }
        return out;
    }
    template <class Frame>
std::string part(const Frame& f, std::string_view name) {
        for (const auto& [n, text] : f.parts)
            if (n == name) return text;
        return {};
    }
    template <class Frame>
std::string nth(const Frame& f, std::size_t i) { return i < f.parts.size() ? f.parts[i].second : std::string(); }
    template <class Frame>
std::string prop(const Frame& f, std::string_view name, std::string_view fallback) {
        const auto it = f.props.find(name);
        return it == f.props.end() ? std::string(fallback) : it->second;
    }
    template <class Frame>
bool on(const Frame& f, std::string_view name) {
        const std::string v = prop(f, name, "0");
        return v == "1" || v == "on" || v == "true";
    }
    // One sign, a word or a number stands alone (x^10, x_ij); anything else is put in parentheses.
    std::string group(std::string_view text) {
        const auto points = code_points(text);
        const auto all = [&](auto test) { return std::all_of(points.begin(), points.end(), test); };
        if (points.size() <= 1 || all(is_unicode_alphabetic) || all([](char32_t c) { return c >= '0' && c <= '9'; }))
            return std::string(text);
        return fmt::format("({})", text);
    }
    std::string scripts(std::string base, std::string_view sub, std::string_view sup) {
        if (!sub.empty()) base.append("_").append(group(sub));
        if (!sup.empty()) base.append("^").append(group(sup));
        return base;
    }
    std::string root(std::string_view degree, std::string_view base) {
        return degree.empty() ? "\u221A" + group(base) : fmt::format("\u221A({}&{})", degree, base);
    }
    std::string operand(std::string_view head, std::string_view body) {
        if (body.empty() || body.starts_with('(') || body.starts_with('[')) return std::string(head) + std::string(body);
        return fmt::format("{} {}", head, body);
    }

}  // namespace

void FormulaText::start(Markup markup, std::string_view name, const Attributes& attributes) {
    if (frames_.size() >= kMaxDepth || deeper_ > 0) {
        ++deeper_;
        return;
    }
    Frame frame{.math = markup == Markup::MathMl, .name = std::string(name)};
    for (const auto& [key, value] : attributes)
        if (frame.math || key == "val") frame.props.emplace(key, value);
    if (!frame.math && !is_settings(name))
        if (const auto val = frame.props.find("val"); val != frame.props.end()) set_on_owner(frame.name, val->second);
    frames_.push_back(std::move(frame));
}

// A setting goes to the element it is of: the innermost open one that is no settings element.
void FormulaText::set_on_owner(const std::string& setting, const std::string& value) {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
        if (!is_settings(it->name)) {
            it->props[setting] = value;
            return;
        }
}

bool FormulaText::end() {
    if (deeper_ > 0) {
        --deeper_;
        return false;
    }
    if (frames_.empty()) return false;   // an end the reader saw no start of
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frames_.empty()) {
        done_ = frame.math ? mathml(frame) : office_math(frame);
        return true;
    }
    if (!frame.math && is_settings(frame.name)) return false;
    // A setting written as text (RTF's {\mchr \u8721?}).
    if (!frame.math && is_settings(frames_.back().name)) {
        if (!frame.props.contains("val")) set_on_owner(frame.name, std::string(trim(frame.text)));
        return false;
    }
    std::string value = frame.math ? mathml(frame) : office_math(frame);
    auto& parts = frames_.back().parts;
    if (!parts.empty() && !value.empty() && !parts.back().second.empty() &&
        word_char(last_code_point(parts.back().second)) && word_char(first_code_point(value))) {
        const auto& [before, text] = parts.back();
        // A script's end is no operand's start ("c^2 x", "∑_(i=1)^n i"), and adjacent runs of
        // letters are one word only when each is a single letter (m c, a product): "sin"
        // before "x" is a function name before its argument.
        const bool runs = !frame.math && frame.name == "r" && before == "r" &&
                          (code_points(value).size() > 1 || code_points(text).size() > 1) &&
                          letter(last_code_point(text)) && letter(first_code_point(value));
        if (runs || is_script(before)) value.insert(value.begin(), ' ');
    }
    parts.emplace_back(std::move(frame.name), std::move(value));
    return false;
}

void FormulaText::chars(std::string_view text) {
    if (!frames_.empty() && deeper_ == 0) frames_.back().text.append(text);
}

std::string FormulaText::office_math(const Frame& f) {
    const std::string_view n = f.name;
    if (is_settings(n)) return {};
    if (n == "t") return f.text;
    if (n == "sSup") return scripts(part(f, "e"), {}, part(f, "sup"));
    if (n == "sSub") return scripts(part(f, "e"), part(f, "sub"), {});
    if (n == "sSubSup") return scripts(part(f, "e"), part(f, "sub"), part(f, "sup"));
    if (n == "sPre") return scripts({}, part(f, "sub"), part(f, "sup")) + part(f, "e");
    if (n == "f") return group(part(f, "num")) + "/" + group(part(f, "den"));
    if (n == "rad") return root(on(f, "degHide") ? std::string() : part(f, "deg"), part(f, "e"));
    if (n == "nary")
        return operand(scripts(prop(f, "chr", "\u222B"), on(f, "subHide") ? "" : part(f, "sub"),
                               on(f, "supHide") ? "" : part(f, "sup")),
                       part(f, "e"));
    if (n == "func") return operand(part(f, "fName"), part(f, "e"));
    if (n == "limLow") return scripts(part(f, "e"), part(f, "lim"), {});
    if (n == "limUpp") return scripts(part(f, "e"), {}, part(f, "lim"));
    if (n == "acc") return part(f, "e") + prop(f, "chr", "\u0302");
    if (n == "d") {
        std::string inner;
        const std::string separator = prop(f, "sepChr", "|");
        for (const auto& [name, text] : f.parts)
            if (name == "e") inner.append(inner.empty() ? "" : separator).append(text);
        return prop(f, "begChr", "(") + inner + prop(f, "endChr", ")");
    }
    if (n == "m") return "[" + join(f, "; ") + "]";
    if (n == "mr") return join(f, ", ");
    if (n == "eqArr") return join(f, "; ");
    if (n == "oMathPara") return join(f, "\n");
    return join(f);
}


std::string FormulaText::mathml(const Frame& f) {
    const std::string_view n = f.name;
    if (n == "mi" || n == "mn" || n == "mo" || n == "mtext" || n == "ms") return std::string(trim(f.text));
    if (n == "mspace") return " ";
    if (n == "mphantom" || n == "none" || n == "mprescripts" || n == "annotation" || n == "annotation-xml")
        return n == "annotation" ? std::string(trim(f.text)) : std::string();
    // The formula as shown first; its source text (LibreOffice's StarMath) only without it.
    if (n == "semantics") {
        for (const auto& [name, text] : f.parts)
            if (name != "annotation" && name != "annotation-xml" && !text.empty()) return text;
        return part(f, "annotation");
    }
    if (n == "msup") return scripts(nth(f, 0), {}, nth(f, 1));
    if (n == "msub") return scripts(nth(f, 0), nth(f, 1), {});
    if (n == "msubsup" || n == "munderover") return scripts(nth(f, 0), nth(f, 1), nth(f, 2));
    if (n == "munder") return prop(f, "accentunder", "false") == "true" ? nth(f, 0) + nth(f, 1) : scripts(nth(f, 0), nth(f, 1), {});
    if (n == "mover") return prop(f, "accent", "false") == "true" ? nth(f, 0) + nth(f, 1) : scripts(nth(f, 0), {}, nth(f, 1));
    if (n == "mfrac") return group(nth(f, 0)) + "/" + group(nth(f, 1));
    if (n == "msqrt") return root({}, join(f));
    if (n == "mroot") return root(nth(f, 1), nth(f, 0));
    if (n == "mfenced") return prop(f, "open", "(") + join(f, prop(f, "separators", ",").substr(0, 1)) + prop(f, "close", ")");
    if (n == "mtable") return "[" + join(f, "; ") + "]";
    if (n == "mtr") return join(f, ", ");
    if (n == "mlabeledtr") {
        Frame cells = f;
        if (!cells.parts.empty()) cells.parts.erase(cells.parts.begin());
        return join(cells, ", ");
    }
    return join(f);
}


}  // namespace qv::memory::textutil
