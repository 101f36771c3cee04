#include "memory/rtf_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "core/code_points.h"
#include "memory/formula_text.h"
#include "memory/textutil.h"

namespace qv::memory::textutil {
namespace {

// Groups whose text is not the document's when a reader does not know them. Unknown groups
// marked \* are left out too.
constexpr std::string_view kRtfSkipped[] = {
    "fonttbl",   "colortbl",  "stylesheet", "info",      "pict",       "header",   "headerl",   "headerr",
    "headerf",   "footer",    "footerl",    "footerr",   "footerf",    "fldinst",  "xe",        "tc",
    "ftnsep",    "ftnsepc",   "aftnsep",    "aftnsepc",  "listtable",  "listoverridetable",   "revtbl",
    "rsidtbl",   "pgdsctbl",  "sp",         "shprslt",   "nonshppict", "objdata",  "objclass",  "annotation",
    "atnid",     "atnauthor", "atndate",    "bkmkstart", "bkmkend",    "themedata", "datastore", "latentstyles",
    "xmlnstbl",  "generator", "template",   "filetbl",   "userprops",  "docvar",   "mmathPr",   "colorschememapping",
    "mmathPict",   // a formula's picture, beside the formula itself
    // A list item's number or bullet, written out for readers without lists: the DOCX and ODT
    // readers give the item's text alone.
    "listtext", "pntext",
};

// A control word standing for one character.
constexpr std::pair<std::string_view, char32_t> kRtfCharacters[] = {
    {"emdash", 0x2014},  {"endash", 0x2013},    {"emspace", 0x2003},   {"enspace", 0x2002},
    {"qmspace", 0x2005}, {"bullet", 0x2022},    {"lquote", 0x2018},    {"rquote", 0x2019},
    {"ldblquote", 0x201C}, {"rdblquote", 0x201D}, {"zwj", 0x200D},     {"zwnj", 0x200C},
};

// The code page of a font's \fcharset.
std::optional<int> rtf_charset_code_page(int charset) {
    switch (charset) {
        case 77: return 10000;
        case 128: return 932;
        case 129: return 949;
        case 134: return 936;
        case 136: return 950;
        case 161: return 1253;
        case 162: return 1254;
        case 163: return 1258;
        case 177: return 1255;
        case 178: return 1256;
        case 186: return 1257;
        case 204: return 1251;
        case 222: return 874;
        case 238: return 1250;
        case 254: return 437;
        case 255: return 850;
        default: return std::nullopt;   // ANSI, default and symbol fonts: the document's code page
    }
}

std::string rtf_code_page_name(int code_page) {
    if (code_page == 10000) return "macintosh";
    if (code_page == 437 || code_page == 850) return fmt::format("ibm-{}", code_page);
    return fmt::format("windows-{}", code_page);
}

enum class Target { Body, Footnote, Endnote };

struct GroupState {
    bool skip = false;      // a destination whose text is not the document's
    bool fonts = false;     // inside the font table
    Target target = Target::Body;
    bool deleted = false;   // a tracked deletion
    bool hidden = false;    // \v
    int font = -1;          // -1: the document's default font
    int fallbacks = 1;      // \ucN: the characters after each \uN that stand in for it
    int formula_elements = 0;   // the formula elements this group opened (\mr opens a run and its text)
};

class RtfReader {
public:
    RtfReader(std::string_view rtf, std::size_t cap) : rtf_(rtf), cap_(cap) {}

    Result<std::string> read() {
        groups_.push_back({});
        while (at_ < rtf_.size()) {
            if (held() > cap_) return failf("the text is larger than {} MB", cap_ >> 20);
            const char c = rtf_[at_];
            if (c == '{') {
                ++at_;
                flush_bytes();
                pending_fallbacks_ = 0;
                if (groups_.size() < kMaxDepth) {
                    groups_.push_back(groups_.back());
                    groups_.back().formula_elements = 0;
                } else {
                    ++deeper_;
                }
                ignorable_ = false;
            } else if (c == '}') {
                ++at_;
                flush_bytes();
                pending_fallbacks_ = 0;
                close_group();
            } else if (c == '\\') {
                control();
            } else {
                ++at_;
                if (c == '\r' || c == '\n') continue;
                if (take_fallback()) continue;
                if (static_cast<unsigned char>(c) >= 0x80) byte(static_cast<unsigned char>(c));
                else if (c == '\t' || static_cast<unsigned char>(c) >= 0x20) text(std::string_view(&c, 1));
            }
        }
        flush_bytes();
        flush_high();
        std::string out = std::move(body_);
        for (std::string* notes : {&footnotes_, &endnotes_})
            if (!notes->empty()) out.append("\n").append(*notes);
        return out;
    }

private:
    GroupState& state() { return groups_.back(); }
    std::size_t held() const { return body_.size() + footnotes_.size() + endnotes_.size() + formula_chars_.size(); }
    bool shown() { return !state().skip && !state().deleted && !state().hidden; }
    std::string& out() {
        if (formula_.active()) return formula_chars_;
        switch (state().target) {
            case Target::Footnote: return footnotes_;
            case Target::Endnote: return endnotes_;
            case Target::Body: break;
        }
        return body_;
    }

    void close_group() {
        if (deeper_ > 0) {
            --deeper_;
            return;
        }
        if (groups_.size() <= 1) return;   // a stray brace past the document's end
        const GroupState closed = groups_.back();
        if (closed.formula_elements > 0) feed_formula();
        for (int i = 0; i < closed.formula_elements; ++i)
            if (formula_.end()) {
                std::string linear = formula_.take();
                if (shown()) out().append(linear);
            }
        groups_.pop_back();
        // A note's last paragraph ends its line.
        if (closed.target != Target::Body && closed.target != state().target && !closed.skip) {
            std::string& notes = closed.target == Target::Footnote ? footnotes_ : endnotes_;
            if (!notes.empty() && notes.back() != '\n') notes += '\n';
        }
    }

    // One of the \uN fallbacks, which stands in for the character just written.
    bool take_fallback() {
        if (pending_fallbacks_ == 0) return false;
        --pending_fallbacks_;
        return true;
    }

    void control() {
        const std::size_t start = at_++;
        if (at_ >= rtf_.size()) return;
        const char symbol = rtf_[at_];
        if (!letter(symbol)) {
            ++at_;
            if (symbol == '\'') {
                const std::string_view hex = rtf_.substr(at_, std::min<std::size_t>(2, rtf_.size() - at_));
                at_ += hex.size();
                if (take_fallback()) return;
                unsigned value = 0;
                const auto parsed = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
                if (parsed.ec == std::errc() && parsed.ptr == hex.data() + hex.size() && hex.size() == 2) byte(value);
                return;
            }
            if (symbol == '*') {
                ignorable_ = true;
                return;
            }
            flush_bytes();
            if (take_fallback()) return;
            switch (symbol) {
                case '\\': case '{': case '}': text(std::string_view(&symbol, 1)); break;
                case '~': character(0x00A0); break;
                case '_': text("-"); break;
                case '\r': case '\n': paragraph(); break;
                default: break;   // \- an optional hyphen, \: and \| of an index entry
            }
            return;
        }
        while (at_ < rtf_.size() && letter(rtf_[at_]) && at_ - start <= 32) ++at_;
        const std::string_view word = rtf_.substr(start + 1, at_ - start - 1);
        std::optional<long> number;
        const std::size_t digits = at_;
        if (at_ < rtf_.size() && rtf_[at_] == '-') ++at_;
        while (at_ < rtf_.size() && digit(rtf_[at_]) && at_ - digits <= 10) ++at_;
        if (at_ > digits) {
            long value = 0;
            const auto parsed = std::from_chars(rtf_.data() + digits, rtf_.data() + at_, value);
            if (parsed.ec == std::errc()) number = value;
        }
        if (at_ < rtf_.size() && rtf_[at_] == ' ') ++at_;
        const bool ignorable = std::exchange(ignorable_, false);
        if (word != "u") flush_bytes();
        if (word == "bin") {
            // Binary data: its bytes are not text, whatever they hold.
            at_ = std::min(rtf_.size(), at_ + static_cast<std::size_t>(std::max(0L, number.value_or(0))));
            take_fallback();
            return;
        }
        if (word == "u" && number) {
            unicode(*number);
            return;
        }
        if (take_fallback()) return;
        control_word(word, number, ignorable);
    }

    void control_word(std::string_view word, std::optional<long> number, bool ignorable) {
        GroupState& s = state();
        const bool on = number.value_or(1) != 0;
        if (s.fonts) {
            if (word == "f" && number) font_ = static_cast<int>(*number);
            else if (word == "fcharset" && number && font_ >= 0) {
                if (auto page = rtf_charset_code_page(static_cast<int>(*number))) font_pages_[font_] = *page;
            } else if (word == "cpg" && number && font_ >= 0 && *number > 0) {
                font_pages_[font_] = static_cast<int>(*number);
            }
            return;
        }
        if (word == "footnote") {
            s.target = Target::Footnote;
            return;
        }
        if (word == "ftnalt" && s.target == Target::Footnote) {
            s.target = Target::Endnote;
            return;
        }
        if (std::find(std::begin(kRtfSkipped), std::end(kRtfSkipped), word) != std::end(kRtfSkipped)) {
            if (word == "fonttbl") s.fonts = true;
            s.skip = true;
            return;
        }
        // A formula is Office Math spelt in control words ({\*\moMath {\mr E}{\msSup ...}}): each
        // group's first \m word is an element of it.
        if (!s.skip && s.formula_elements == 0 && word.size() > 1 && word.starts_with('m') &&
            (formula_.active() || word == "moMath" || word == "moMathPara")) {
            feed_formula();
            formula_.start(FormulaText::Markup::OfficeMath, word.substr(1), {});
            s.formula_elements = 1;
            if (word == "mr") {
                formula_.start(FormulaText::Markup::OfficeMath, "t", {});
                s.formula_elements = 2;
            }
            return;
        }
        if (ignorable) {
            s.skip = true;
            return;
        }
        if (s.skip) return;
        if (word == "par" || word == "sect" || word == "page" || word == "line") paragraph();
        else if (word == "cell" || word == "nestcell" || word == "row" || word == "nestrow") end_line();
        else if (word == "tab") text("\t");
        else if (word == "uc" && number) s.fallbacks = static_cast<int>(std::clamp(*number, 0L, 16L));
        else if (word == "deleted") s.deleted = on;
        else if (word == "v") s.hidden = on;
        else if (word == "plain") s.deleted = s.hidden = false, s.font = -1;
        else if (word == "f" && number) s.font = static_cast<int>(*number);
        else if (word == "deff" && number) default_font_ = static_cast<int>(*number);
        else if (word == "ansicpg" && number && *number > 0) code_page_ = static_cast<int>(*number);
        else if (word == "mac") code_page_ = 10000;
        else if (word == "pc") code_page_ = 437;
        else if (word == "pca") code_page_ = 850;
        else {
            for (const auto& [name, c] : kRtfCharacters)
                if (word == name) character(c);
        }
    }

    // \uN is a signed 16-bit number; a character past 16 bits comes as a pair of halves.
    void unicode(long number) {
        flush_bytes();
        const long unit = number < 0 ? number + 65536 : number;
        pending_fallbacks_ = state().fallbacks;
        if (unit >= 0xDC00 && unit <= 0xDFFF && high_) {
            const char32_t code = 0x10000 + ((*high_ - 0xD800) << 10) + (static_cast<char32_t>(unit) - 0xDC00);
            high_.reset();
            character(code);
            return;
        }
        flush_high();
        if (unit >= 0xD800 && unit <= 0xDBFF) high_ = static_cast<char32_t>(unit);
        else if (unit > 0) character(static_cast<char32_t>(unit));
    }

    void character(char32_t c) {
        flush_bytes();
        if (!shown()) return;
        std::string utf8;
        append_utf8(utf8, c);
        out().append(utf8);
    }
    void text(std::string_view s) {
        flush_bytes();
        flush_high();
        if (shown()) out().append(s);
    }
    void paragraph() {
        flush_bytes();
        flush_high();
        if (!state().skip) out() += '\n';
    }
    void end_line() {
        flush_bytes();
        if (state().skip) return;
        std::string& o = out();
        if (!o.empty() && o.back() != '\n') o += '\n';
    }

    // The text gathered inside the formula's open element goes to it.
    void feed_formula() {
        flush_bytes();
        flush_high();
        if (!formula_chars_.empty()) formula_.chars(std::exchange(formula_chars_, {}));
    }

    // 8-bit text is gathered until it ends, so a character of two bytes (\'82\'a0) is read whole.
    void byte(unsigned value) {
        const int page = code_page();
        if (!bytes_.empty() && page != bytes_page_) flush_bytes();
        if (!shown()) return;
        bytes_page_ = page;
        bytes_target_ = &out();
        bytes_.push_back(static_cast<char>(value));
    }
    void flush_bytes() {
        if (bytes_.empty()) return;
        const std::string bytes = std::exchange(bytes_, {});
        flush_high();
        auto decoded = convert_charset(bytes, rtf_code_page_name(bytes_page_).c_str());
        if (!decoded) decoded = convert_charset(bytes, "windows-1252");
        if (decoded) bytes_target_->append(*decoded);
    }
    void flush_high() {
        if (high_) character(0xFFFD);
        high_.reset();
    }
    int code_page() const {
        const int font = groups_.back().font >= 0 ? groups_.back().font : default_font_;
        const auto it = font_pages_.find(font);
        return it != font_pages_.end() ? it->second : code_page_;
    }

    static bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    std::string_view rtf_;
    std::size_t cap_;
    std::size_t at_ = 0;
    // Writers nest groups a few dozen deep; past this a group shares the state of the one it is
    // in, so a file of braces cannot grow the stack with its size.
    static constexpr std::size_t kMaxDepth = 1024;
    std::vector<GroupState> groups_;
    std::size_t deeper_ = 0;   // groups open past kMaxDepth
    bool ignorable_ = false;   // \* just before
    int pending_fallbacks_ = 0;
    std::optional<char32_t> high_;   // a first half waiting for its second
    std::string body_, footnotes_, endnotes_;
    FormulaText formula_;
    std::string formula_chars_;
    // Fonts and code pages.
    int code_page_ = 1252;
    int default_font_ = -1;
    int font_ = -1;   // the font the font table describes now
    std::map<int, int> font_pages_;
    std::string bytes_;
    int bytes_page_ = 1252;
    std::string* bytes_target_ = nullptr;
};

}  // namespace

Result<std::string> rtf_to_text(std::string_view rtf, std::size_t max_output_bytes) {
    return RtfReader(rtf, max_output_bytes).read();
}

}  // namespace qv::memory::textutil
