// The linear text of a formula, Word's (Office Math, in DOCX and RTF) or OpenDocument's
// (MathML), built as its elements close: scripts as "c^2" and "x_i", fractions as "(a+b)/2",
// roots as "√x", sums as "∑_(i=1)^n i", delimiters and matrices with their brackets. A script or
// an operand that is more than one sign, word or number gets parentheses, so the text reads back
// as the formula it was.
//
//   FormulaText formula;
//   formula.start(FormulaText::Markup::OfficeMath, "oMath", {});   // then its elements, in order
//   ...
//   if (formula.end()) out += formula.take();                      // the outermost one closed
//
// A reader feeds it the elements of one formula at a time. Thread rule: one owner.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::memory::textutil {

class FormulaText {
public:
    enum class Markup { OfficeMath, MathMl };
    using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;

    bool active() const { return !frames_.empty(); }
    // An element opens, named without its namespace; `attributes` by their local names. Office
    // Math keeps an element's settings in children of a settings element (m:naryPr holding
    // m:chr): a setting's value is its "val" attribute, or else its text (as RTF writes it).
    void start(Markup markup, std::string_view name, const Attributes& attributes);
    // The innermost open element closes; true when it was the formula's own, whose text take()
    // then gives.
    bool end();
    void chars(std::string_view text);
    std::string take() { return std::move(done_); }

private:
    // Real formulas nest a few dozen levels; what lies deeper is left out, so a crafted one
    // cannot make each level copy the text of all below it.
    static constexpr std::size_t kMaxDepth = 256;

    struct Frame {
        bool math = false;   // MathML, else Office Math
        std::string name;
        std::map<std::string, std::string, std::less<>> props;   // attributes, and Office Math's settings
        std::vector<std::pair<std::string, std::string>> parts;  // the children's texts, in order
        std::string text;
    };
    static std::string office_math(const Frame& f);
    static std::string mathml(const Frame& f);
    void set_on_owner(const std::string& setting, const std::string& value);

    std::vector<Frame> frames_;
    std::size_t deeper_ = 0;   // open elements past kMaxDepth
    std::string done_;
};

}  // namespace qv::memory::textutil
