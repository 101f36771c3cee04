#include "memory/textutil.h"

#include <expat.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/html_text.h"
#include "core/process.h"
#include "core/text.h"
#include "memory/document_extraction.h"
#include "memory/formula_text.h"
#include "memory/rtf_text.h"

namespace qv::memory::textutil {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWordMl = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kMarkupCompat = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr std::string_view kOdfText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr std::string_view kOdfOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kOdfDraw = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0";
// Where a page declares its charset: the start of the file, as browsers look.
constexpr std::size_t kCharsetScanBytes = 4096;
// Control characters a decoded text may hold, per thousand characters, and still be text.
constexpr std::size_t kMaxControlPerMille = 5;

// ---- encodings -----------------------------------------------------------------------------

// Labels a browser reads as a wider charset than their name (the web reader's Chromium does):
// Latin-1 and plain ASCII as Windows-1252, GB2312 and GBK as GB18030, whose four-byte sequences
// a page so labelled may well hold (a strict GB2312 reading turns each into two U+FFFD).
const char* textutil_charset(std::string_view label) {
    struct Wider {
        std::string_view label;
        const char* charset;
    };
    static constexpr Wider kWider[] = {
        {"iso-8859-1", "windows-1252"}, {"iso8859-1", "windows-1252"},  {"latin1", "windows-1252"},
        {"latin-1", "windows-1252"},    {"l1", "windows-1252"},         {"us-ascii", "windows-1252"},
        {"ascii", "windows-1252"},      {"cp819", "windows-1252"},      {"iso_8859-1", "windows-1252"},
        {"iso-ir-100", "windows-1252"}, {"gb2312", "gb18030"},          {"gb_2312", "gb18030"},
        {"gb_2312-80", "gb18030"},      {"gbk", "gb18030"},             {"x-gbk", "gb18030"},
        {"chinese", "gb18030"},         {"csgb2312", "gb18030"},        {"csiso58gb231280", "gb18030"},
        {"iso-ir-58", "gb18030"},
    };
    const std::string lower = to_lower_ascii(trim(label));
    for (const auto& wider : kWider)
        if (lower == wider.label) return wider.charset;
    return nullptr;
}

std::optional<std::string> textutil_convert_label(std::string_view bytes, std::string_view label) {
    if (const char* alias = textutil_charset(label)) return convert_charset(bytes, alias);
    const std::string name(trim(label));
    if (name.empty()) return std::nullopt;
    return convert_charset(bytes, name.c_str());
}

// UTF-16 without a mark: one byte of each pair is zero in Latin text.
const char* textutil_utf16_guess(std::string_view bytes) {
    if (bytes.size() < 4 || bytes.size() % 2 != 0) return nullptr;
    std::size_t even = 0, odd = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        even += bytes[i] == '\0';
        odd += bytes[i + 1] == '\0';
    }
    const std::size_t pairs = bytes.size() / 2;
    if (odd * 10 >= pairs * 4 && even * 10 < pairs) return "UTF-16LE";
    if (even * 10 >= pairs * 4 && odd * 10 < pairs) return "UTF-16BE";
    return nullptr;
}

// ICU's best guess among the 8-bit charsets; Windows-1252 when it has none.
std::string textutil_detect(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> detector(ucsdet_open(&status), &ucsdet_close);
    if (U_FAILURE(status)) return "windows-1252";
    ucsdet_setText(detector.get(), bytes.data(), static_cast<int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX)),
                   &status);
    const UCharsetMatch* match = ucsdet_detect(detector.get(), &status);
    if (U_FAILURE(status) || !match) return "windows-1252";
    const char* name = ucsdet_getName(match, &status);
    if (U_FAILURE(status) || !name) return "windows-1252";
    if (const char* alias = textutil_charset(name)) return alias;
    // EBCDIC guesses come from short Latin texts, never from a file someone exported here; UTF-16
    // and UTF-32 without a mark are told by their zero bytes, before ICU is asked.
    const std::string_view guessed(name);
    if (guessed.starts_with("IBM42") || guessed.starts_with("UTF-16") || guessed.starts_with("UTF-32"))
        return "windows-1252";
    return name;
}

// Text has few control characters; a binary file read in some charset has many.
bool textutil_reads_as_text(std::string_view text) {
    std::size_t controls = 0, chars = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;
        ++chars;
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F) ++controls;
    }
    // U+FFFD (a sequence the charset has no character for) counts too.
    for (std::size_t at = text.find("\xEF\xBF\xBD"); at != std::string_view::npos; at = text.find("\xEF\xBF\xBD", at + 3))
        ++controls;
    return chars == 0 || controls * 1000 <= chars * kMaxControlPerMille;
}

// The charset a page declares near its start, if any.
std::optional<std::string> textutil_declared_charset(std::string_view bytes) {
    const std::string head = to_lower_ascii(bytes.substr(0, kCharsetScanBytes));
    for (std::size_t meta = head.find("<meta"); meta != std::string::npos; meta = head.find("<meta", meta + 5)) {
        const std::size_t end = head.find('>', meta);
        const std::string_view tag = std::string_view(head).substr(meta, end == std::string::npos ? end : end - meta);
        const std::size_t at = tag.find("charset");
        if (at == std::string_view::npos) continue;
        std::size_t i = at + 7;
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '=' || tag[i] == '"' || tag[i] == '\'')) ++i;
        std::size_t j = i;
        while (j < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[j])) || tag[j] == '-' || tag[j] == '_' ||
                                  tag[j] == '.' || tag[j] == ':'))
            ++j;
        if (j > i) return std::string(tag.substr(i, j - i));
    }
    return std::nullopt;
}

// The byte-order mark's charset and its length.
std::optional<std::pair<const char*, std::size_t>> textutil_bom(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::pair{"UTF-8", std::size_t{3}};
    if (bytes.starts_with(std::string_view("\xFF\xFE\0\0", 4))) return std::pair{"UTF-32LE", std::size_t{4}};
    if (bytes.starts_with(std::string_view("\0\0\xFE\xFF", 4))) return std::pair{"UTF-32BE", std::size_t{4}};
    if (bytes.starts_with("\xFF\xFE")) return std::pair{"UTF-16LE", std::size_t{2}};
    if (bytes.starts_with("\xFE\xFF")) return std::pair{"UTF-16BE", std::size_t{2}};
    return std::nullopt;
}

// ---- office archives -----------------------------------------------------------------------

// Paragraph text from an archive member's XML events; subclasses decide what each element is.
class XmlText {
public:
    explicit XmlText(std::size_t cap) : cap_(cap) {}
    virtual ~XmlText() = default;
    virtual void start(std::string_view ns, std::string_view name, const XML_Char** attributes) = 0;
    virtual void end(std::string_view ns, std::string_view name) = 0;
    virtual void chars(std::string_view text) = 0;
    bool over_cap() const { return held() > cap_; }
    std::string take() { return std::move(out_); }

protected:
    // The text gathered so far, against the cap.
    virtual std::size_t held() const { return out_.size(); }
    std::string out_;
    int skip_ = 0;   // depth inside an element whose text is left out

private:
    std::size_t cap_;
};

// An expat name ("<namespace> <local>") split in two; no namespace when it has none.
std::pair<std::string_view, std::string_view> textutil_split_name(const XML_Char* name) {
    const std::string_view whole(name);
    const auto space = whole.rfind(' ');
    if (space == std::string_view::npos) return {{}, whole};
    return {whole.substr(0, space), whole.substr(space + 1)};
}

// ---- formulas ------------------------------------------------------------------------------

constexpr std::string_view kOfficeMath = "http://schemas.openxmlformats.org/officeDocument/2006/math";
constexpr std::string_view kMathMl = "http://www.w3.org/1998/Math/MathML";

// An element of a formula, from expat's names, to the formula's text.
void textutil_formula_start(FormulaText& formula, std::string_view ns, std::string_view name,
                            const XML_Char** attributes) {
    FormulaText::Attributes named;
    for (const XML_Char** a = attributes; a && *a; a += 2) named.emplace_back(textutil_split_name(a[0]).second, a[1]);
    formula.start(ns == kMathMl ? FormulaText::Markup::MathMl : FormulaText::Markup::OfficeMath, name, named);
}

// Whether an on/off property element (w:vanish, w:val="0" to turn it off) says on.
bool textutil_toggle(const XML_Char** attributes) {
    for (const XML_Char** a = attributes; a && *a; a += 2)
        if (std::string_view(a[0]).ends_with(" val")) {
            const std::string_view v(a[1]);
            return !(v == "0" || v == "false" || v == "off");
        }
    return true;
}

// The attribute `local` of any namespace, or "".
std::string_view textutil_attribute(const XML_Char** attributes, std::string_view local) {
    for (const XML_Char** a = attributes; a && *a; a += 2) {
        const std::string_view key(a[0]);
        if (key == local || (key.ends_with(local) && key[key.size() - local.size() - 1] == ' ')) return a[1];
    }
    return {};
}

// Which of a Word document's styles set the hidden font (w:vanish), their own or through the
// styles they are based on, and whether the document's default run does.
class DocxStyles final : public XmlText {
public:
    using XmlText::XmlText;
    void start(std::string_view ns, std::string_view name, const XML_Char** attributes) override {
        if (ns != kWordMl) return;
        if (name == "rPrChange" || name == "pPrChange" || changed_ > 0) {
            ++changed_;   // the settings a tracked change replaced
            return;
        }
        if (name == "style") {
            current_ = std::string(textutil_attribute(attributes, "styleId"));
            styles_[current_];
            out_.append(current_);   // counted against the cap
        } else if (name == "rPrDefault") {
            current_.clear();
            in_default_ = true;
        } else if (name == "basedOn" && !current_.empty()) {
            styles_[current_].based_on = textutil_attribute(attributes, "val");
        } else if (name == "pPr") {
            ++in_paragraph_settings_;   // w:pPr/w:rPr is the paragraph mark's, not the text's
        } else if (name == "vanish" && in_paragraph_settings_ == 0) {
            if (in_default_) default_hidden_ = textutil_toggle(attributes);
            else if (!current_.empty()) styles_[current_].vanish = textutil_toggle(attributes);
        }
    }
    void end(std::string_view ns, std::string_view name) override {
        if (ns != kWordMl) return;
        if (changed_ > 0) --changed_;
        else if (name == "style") current_.clear();
        else if (name == "rPrDefault") in_default_ = false;
        else if (name == "pPr" && in_paragraph_settings_ > 0) --in_paragraph_settings_;
    }
    void chars(std::string_view) override {}

    // The style's hidden font, through its bases; none when no style in the chain sets it.
    std::optional<bool> hidden(std::string_view id) const {
        for (int hops = 0; !id.empty() && hops < 64; ++hops) {   // a loop of bases ends too
            const auto it = styles_.find(id);
            if (it == styles_.end()) break;
            if (it->second.vanish) return it->second.vanish;
            id = it->second.based_on;
        }
        return std::nullopt;
    }
    bool default_hidden() const { return default_hidden_; }

private:
    struct Style {
        std::string based_on;
        std::optional<bool> vanish;
    };
    std::map<std::string, Style, std::less<>> styles_;
    std::string current_;
    bool in_default_ = false;
    bool default_hidden_ = false;
    int in_paragraph_settings_ = 0;
    int changed_ = 0;
};

class DocxText final : public XmlText {
public:
    DocxText(std::size_t cap, const DocxStyles* styles) : XmlText(cap), styles_(styles) {}
    void start(std::string_view ns, std::string_view name, const XML_Char** attributes) override {
        if (skip_ > 0 || (ns == kMarkupCompat && name == "Fallback") ||
            // A tracked move keeps the text where it was (moveFrom) beside where it went.
            (ns == kWordMl && (name == "del" || name == "delText" || name == "instrText" || name == "moveFrom" ||
                                // the formatting a tracked change replaced
                                name == "rPrChange" || name == "pPrChange"))) {
            ++skip_;
            return;
        }
        if (formula_.active() || (ns == kOfficeMath && (name == "oMathPara" || name == "oMath"))) {
            if (!hidden()) textutil_formula_start(formula_, ns, name, attributes);
            else ++skip_;
            return;
        }
        if (ns != kWordMl) return;
        if (name == "p") {
            paragraphs_.push_back({});
        } else if (name == "pPr") {
            ++in_paragraph_settings_;
        } else if (name == "pStyle" && !paragraphs_.empty()) {
            paragraphs_.back().style_hidden = style_hidden(textutil_attribute(attributes, "val"));
        } else if (name == "r") {
            runs_.push_back({});
        } else if (in_paragraph_settings_ > 0 || runs_.empty()) {
            // Only inside a run: a paragraph's tab stops are w:tab elements of its settings, and
            // its w:rPr is the paragraph mark's.
            return;
        } else if (name == "rStyle") {
            runs_.back().style_hidden = style_hidden(textutil_attribute(attributes, "val"));
        } else if (name == "vanish") {
            runs_.back().vanish = textutil_toggle(attributes);
        } else if (hidden()) {
            return;
        } else if (name == "t") {
            in_text_ = true;
        } else if (name == "tab") {
            out_ += '\t';
        } else if (name == "br" || name == "cr") {
            out_ += '\n';
        } else if (name == "noBreakHyphen") {
            out_ += '-';
        }
    }
    void end(std::string_view ns, std::string_view name) override {
        if (skip_ > 0) {
            --skip_;
            return;
        }
        if (formula_.active()) {
            if (formula_.end()) out_.append(formula_.take());
            return;
        }
        if (ns != kWordMl) return;
        if (name == "t") in_text_ = false;
        else if (name == "r" && !runs_.empty()) runs_.pop_back();
        else if (name == "pPr" && in_paragraph_settings_ > 0) --in_paragraph_settings_;
        else if (name == "p") {
            if (!paragraphs_.empty()) paragraphs_.pop_back();
            out_ += '\n';
        }
    }
    void chars(std::string_view text) override {
        if (skip_ > 0) return;
        if (formula_.active()) formula_.chars(text);
        else if (in_text_ && !hidden()) out_.append(text);
    }

private:
    struct Run {
        std::optional<bool> vanish;         // its own w:vanish
        std::optional<bool> style_hidden;   // its character style's
    };
    struct Paragraph {
        std::optional<bool> style_hidden;   // its paragraph style's
    };

    std::optional<bool> style_hidden(std::string_view id) const {
        return styles_ ? styles_->hidden(id) : std::nullopt;
    }
    // Text in the hidden font, which Word does not show: the run's own setting first, then its
    // character style's, its paragraph style's and the document's default.
    bool hidden() const {
        if (!runs_.empty()) {
            if (runs_.back().vanish) return *runs_.back().vanish;
            if (runs_.back().style_hidden) return *runs_.back().style_hidden;
        }
        if (!paragraphs_.empty() && paragraphs_.back().style_hidden) return *paragraphs_.back().style_hidden;
        return styles_ && styles_->default_hidden();
    }

    const DocxStyles* styles_;
    bool in_text_ = false;
    std::vector<Run> runs_;               // w:r, nested through text boxes
    std::vector<Paragraph> paragraphs_;   // w:p, nested likewise
    int in_paragraph_settings_ = 0;
    FormulaText formula_;
};

// A note (footnote or endnote) is cut out of the sentence that cites it, its citation left
// out, and its paragraphs follow the body, in the order the body cites them.
//
// A formula is an embedded object, a sub-document of the archive that `object_text` reads (or,
// in a flat file, MathML in place): its linear text stands where the object is.
class OdtText final : public XmlText {
public:
    using ObjectText = std::function<std::string(std::string_view href)>;
    OdtText(std::size_t cap, ObjectText object_text) : XmlText(cap), object_text_(std::move(object_text)) {}
    void start(std::string_view ns, std::string_view name, const XML_Char** attributes) override {
        if (skip_ > 0 || (ns == kOdfText && (name == "tracked-changes" || name == "note-citation")) ||
            (ns == kOdfOffice && name == "annotation")) {
            ++skip_;
            return;
        }
        if (formula_.active() || (ns == kMathMl && name == "math")) {
            textutil_formula_start(formula_, ns, name, attributes);
            return;
        }
        if (ns == kOdfDraw && name == "object" && object_text_) {
            formula(object_text_(textutil_attribute(attributes, "href")));
            return;
        }
        if (ns != kOdfText) return;
        if (name == "note") {
            if (notes_depth_++ == 0) {
                cited_space_ = space_;
                cited_paragraphs_ = paragraphs_;
                paragraphs_ = 0;
            }
            return;
        }
        std::string& out = text();
        if (name == "p" || name == "h") {
            // A paragraph inside another (a note's body) starts a line of its own.
            if (paragraphs_ > 0 && !out.empty() && out.back() != '\n') out += '\n';
            ++paragraphs_;
            space_ = true;   // leading white space of a paragraph goes
        } else if (name == "s") {
            int count = 1;
            for (const XML_Char** a = attributes; a && *a; a += 2)
                if (std::string_view(a[0]).ends_with(" c")) count = std::clamp(std::atoi(a[1]), 1, 1000);
            out.append(static_cast<std::size_t>(count), ' ');
            space_ = false;
        } else if (name == "tab") {
            out += '\t';
            space_ = false;
        } else if (name == "line-break") {
            out += '\n';
            space_ = true;
        }
    }
    void end(std::string_view ns, std::string_view name) override {
        if (skip_ > 0) {
            --skip_;
            return;
        }
        if (formula_.active()) {
            if (formula_.end()) formula(formula_.take());
            return;
        }
        if (ns == kOdfText && name == "note" && notes_depth_ > 0) {
            if (--notes_depth_ == 0) {
                if (!notes_.empty() && notes_.back() != '\n') notes_ += '\n';
                space_ = cited_space_;
                paragraphs_ = cited_paragraphs_;
            }
            return;
        }
        if (ns == kOdfText && (name == "p" || name == "h") && paragraphs_ > 0) {
            --paragraphs_;
            text() += '\n';
            space_ = true;
        }
        if (ns == kOdfOffice && name == "text" && !notes_.empty()) {
            out_ += '\n';
            out_ += notes_;
            notes_.clear();
        }
    }
    // ODF collapses runs of white space in a paragraph to one space; text:s writes the rest.
    void chars(std::string_view chunk) override {
        if (skip_ == 0 && formula_.active()) formula_.chars(chunk);
        if (paragraphs_ == 0 || skip_ > 0 || formula_.active()) return;
        std::string& out = text();
        for (char c : chunk) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                if (!space_) out += ' ';
                space_ = true;
            } else {
                out += c;
                space_ = false;
            }
        }
    }

private:
    std::size_t held() const override { return out_.size() + notes_.size(); }
    std::string& text() { return notes_depth_ > 0 ? notes_ : out_; }
    void formula(std::string_view linear) {
        if (linear.empty()) return;
        text().append(linear);
        space_ = false;
    }

    ObjectText object_text_;
    FormulaText formula_;

    int paragraphs_ = 0;
    bool space_ = true;
    std::string notes_;   // the bodies of the notes cited so far
    int notes_depth_ = 0;
    // The citing paragraph's state, taken up again after its note.
    bool cited_space_ = false;
    int cited_paragraphs_ = 0;
};

// An embedded formula's own content.xml: the linear text of its MathML; nothing for an object
// of another kind (a chart).
class OdfFormula final : public XmlText {
public:
    using XmlText::XmlText;
    void start(std::string_view ns, std::string_view name, const XML_Char** attributes) override {
        if (formula_.active() || (ns == kMathMl && name == "math")) textutil_formula_start(formula_, ns, name, attributes);
    }
    void end(std::string_view, std::string_view) override {
        if (formula_.active() && formula_.end()) out_.append(formula_.take());
    }
    void chars(std::string_view text) override { formula_.chars(text); }

private:
    FormulaText formula_;
};

// A package's relationships (an _rels/*.rels member): the target of each kind, by the last
// segment of its type, which the transitional and strict forms share ("officeDocument").
class RelsTargets final : public XmlText {
public:
    using XmlText::XmlText;
    void start(std::string_view, std::string_view name, const XML_Char** attributes) override {
        if (name != "Relationship") return;
        std::string_view type, target;
        bool external = false;
        for (const XML_Char** a = attributes; a && *a; a += 2) {
            const std::string_view key(a[0]);
            if (key == "Type") type = a[1];
            else if (key == "Target") target = a[1];
            else if (key == "TargetMode") external = std::string_view(a[1]) == "External";
        }
        const auto slash = type.rfind('/');
        if (external || target.empty() || slash == std::string_view::npos) return;
        targets_.emplace_back(type.substr(slash + 1), target);
        out_.append(target);   // counted against the cap
    }
    void end(std::string_view, std::string_view) override {}
    void chars(std::string_view) override {}
    std::vector<std::string> of(std::string_view kind) const {
        std::vector<std::string> found;
        for (const auto& [k, target] : targets_)
            if (k == kind) found.push_back(target);
        return found;
    }

private:
    std::vector<std::pair<std::string, std::string>> targets_;
};

struct XmlRun {
    XmlText* text;
    XML_Parser parser;
    bool refused = false;
};

// Elements write text too (an ODF space element up to 1,000 blanks): every event checks the cap.
void textutil_check_cap(XmlRun* run) {
    if (run->text->over_cap()) XML_StopParser(run->parser, XML_FALSE);
}

void XMLCALL textutil_on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* run = static_cast<XmlRun*>(data);
    auto [ns, local] = textutil_split_name(name);
    run->text->start(ns, local, attributes);
    textutil_check_cap(run);
}

void XMLCALL textutil_on_end(void* data, const XML_Char* name) {
    auto* run = static_cast<XmlRun*>(data);
    auto [ns, local] = textutil_split_name(name);
    run->text->end(ns, local);
    textutil_check_cap(run);
}

void XMLCALL textutil_on_chars(void* data, const XML_Char* s, int len) {
    auto* run = static_cast<XmlRun*>(data);
    run->text->chars(std::string_view(s, static_cast<std::size_t>(len)));
    textutil_check_cap(run);
}

// Office formats carry no DTD; one could only be there to define entities.
void XMLCALL textutil_on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* run = static_cast<XmlRun*>(data);
    run->refused = true;
    XML_StopParser(run->parser, XML_FALSE);
}

using ZipArchive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

// The member `name` of the archive streamed through `text`; false when it is missing.
Result<bool> textutil_read_member(zip_t* archive, const char* name, XmlText& text, const TextutilOptions& options) {
    const zip_int64_t index = zip_name_locate(archive, name, 0);
    if (index < 0) return false;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0),
                                                            &zip_fclose);
    if (!file) return failf("cannot open {} in the archive", name);
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreateNS(nullptr, ' '),
                                                                                         &XML_ParserFree);
    if (!parser) return fail("out of memory");
    XmlRun run{.text = &text, .parser = parser.get()};
    XML_SetUserData(parser.get(), &run);
    XML_SetElementHandler(parser.get(), textutil_on_start, textutil_on_end);
    XML_SetCharacterDataHandler(parser.get(), textutil_on_chars);
    XML_SetStartDoctypeDeclHandler(parser.get(), textutil_on_doctype);
    std::array<char, 64 * 1024> buffer;
    std::size_t total = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
        if (got < 0) return failf("cannot read {} in the archive", name);
        total += static_cast<std::size_t>(got);
        if (total > options.max_input_bytes) return failf("{} is larger than {} MB", name, options.max_input_bytes >> 20);
        const bool last = got == 0;
        if (XML_Parse(parser.get(), buffer.data(), static_cast<int>(got), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            if (run.refused) return failf("{} declares a DTD", name);
            if (text.over_cap()) return failf("the text is larger than {} MB", options.max_output_bytes >> 20);
            return failf("{} is not well-formed XML (line {})", name, XML_GetCurrentLineNumber(parser.get()));
        }
        if (last) return true;
    }
}

// Lines without trailing blanks, runs of empty lines as one, no empty lines around the text.
std::string textutil_tidy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    int empty = 0;
    for (auto line : split(text, '\n')) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty()) {
            ++empty;
            continue;
        }
        if (!out.empty()) out.append(empty > 0 ? "\n\n" : "\n");
        empty = 0;
        out.append(line);
    }
    return out;
}

// A relationship's target as a member name: from the package's root when it starts with '/',
// else from the folder of the part that names it.
std::string textutil_part_name(std::string_view folder, std::string_view target) {
    if (target.starts_with('/')) return fs::path(target.substr(1)).lexically_normal().generic_string();
    return (fs::path(folder) / target).lexically_normal().generic_string();
}

// The relationships of a rels member; none when the archive has no such member.
Result<RelsTargets> textutil_rels(zip_t* archive, const std::string& name, const TextutilOptions& options) {
    // Real relationship lists are a few kilobytes; the cap keeps a crafted archive from inflating one into memory.
    constexpr std::size_t kRelsCap = 1 << 20;
    RelsTargets rels(kRelsCap);
    auto read = textutil_read_member(archive, name.c_str(), rels, options);
    if (!read) return std::unexpected(read.error());
    return rels;
}

Result<std::string> textutil_archive(const fs::path& path, std::string_view extension, const TextutilOptions& options) {
    int err = 0;
    ZipArchive archive(zip_open(path.c_str(), ZIP_RDONLY, &err), &zip_discard);
    if (!archive) return fail("not a zip archive");
    std::string text;
    if (extension == "odt") {
        // An object's href names its folder in the archive ("./Object 1", "Formula-0/").
        auto object_text = [&](std::string_view href) -> std::string {
            if (href.starts_with("./")) href.remove_prefix(2);
            while (href.ends_with('/')) href.remove_suffix(1);
            if (href.empty() || href.find(':') != std::string_view::npos) return {};   // outside the archive
            const std::string member = textutil_part_name("", fmt::format("{}/content.xml", href));
            if (member.starts_with("..")) return {};
            OdfFormula formula(options.max_output_bytes);
            // A formula that does not read leaves its place empty, never the document unread.
            if (!textutil_read_member(archive.get(), member.c_str(), formula, options).value_or(false)) return {};
            return formula.take();
        };
        OdtText odt(options.max_output_bytes, object_text);
        auto read = textutil_read_member(archive.get(), "content.xml", odt, options);
        if (!read) return std::unexpected(read.error());
        if (!*read) return fail("no content.xml in the archive");
        text = odt.take();
    } else {
        // The main part is where the package's relationships say: not always word/document.xml.
        auto package = textutil_rels(archive.get(), "_rels/.rels", options);
        if (!package) return std::unexpected(package.error());
        const auto named = package->of("officeDocument");
        const std::string body = named.empty() ? "word/document.xml" : textutil_part_name("", named.front());
        const auto folder = fs::path(body).parent_path().generic_string();
        auto body_rels = textutil_rels(
            archive.get(), textutil_part_name(folder, fmt::format("_rels/{}.rels", fs::path(body).filename().string())),
            options);
        if (!body_rels) return std::unexpected(body_rels.error());
        // The styles come first: whether a run's text is shown can depend on its style.
        const auto named_styles = body_rels->of("styles");
        const std::string styles_part = textutil_part_name(folder, named_styles.empty() ? "styles.xml" : named_styles.front());
        // Real style sheets are well under a megabyte of names.
        constexpr std::size_t kStylesCap = 4 << 20;
        DocxStyles styles(kStylesCap);
        // A style sheet that does not read loses the styles' hidden font, never the text.
        const bool styled = textutil_read_member(archive.get(), styles_part.c_str(), styles, options).value_or(false);
        DocxText docx(options.max_output_bytes, styled ? &styles : nullptr);
        auto read = textutil_read_member(archive.get(), body.c_str(), docx, options);
        if (!read) return std::unexpected(read.error());
        if (!*read) return failf("no {} in the archive", body);
        std::vector<std::string> notes;
        for (const char* kind : {"footnotes", "endnotes"})
            for (const auto& target : body_rels->of(kind)) notes.push_back(textutil_part_name(folder, target));
        if (notes.empty()) notes = {"word/footnotes.xml", "word/endnotes.xml"};
        for (const auto& part : notes) {
            auto more = textutil_read_member(archive.get(), part.c_str(), docx, options);
            if (!more) return std::unexpected(more.error());
        }
        text = docx.take();
    }
    return textutil_tidy(text);
}

// ---- rich text through catdoc ----------------------------------------------------------------

// catdoc's place, looked up once and made absolute: a PATH changed later, or a relative entry
// in it read from another working folder, never decides which program reads a document.
const std::optional<fs::path>& textutil_catdoc_program() {
    static const std::optional<fs::path> found = []() -> std::optional<fs::path> {
        auto program = find_program("catdoc");
        if (!program) return std::nullopt;
        std::error_code ec;
        auto absolute = fs::absolute(*program, ec);
        return ec ? std::nullopt : std::optional<fs::path>(absolute);
    }();
    return found;
}

Result<std::string> textutil_catdoc(const fs::path& path, const TextutilOptions& options) {
    const auto& catdoc = textutil_catdoc_program();
    if (!catdoc) return fail("catdoc could not read it (is the catdoc package installed?)");
    document_extraction::ExtractionOptions tool;
    tool.tool_timeout = options.tool_timeout;
    tool.max_output_bytes = options.max_output_bytes;
    // "--": a relative path may start with '-'.
    auto out = document_extraction::command_text({catdoc->string(), "-d", "utf-8", "-w", "--", path.string()}, tool);
    if (!out) return fail("catdoc could not read it");
    return textutil_tidy(*out);
}

Result<std::string> textutil_rtf(std::string_view bytes, const TextutilOptions& options) {
    auto text = rtf_to_text(bytes, options.max_output_bytes);
    if (!text) return text;
    return textutil_tidy(*text);
}

enum class Sniffed { Ole, Rtf, Html, Zip, Other };

Sniffed textutil_sniff(std::string_view bytes) {
    if (bytes.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return Sniffed::Ole;
    if (bytes.starts_with("PK\x03\x04")) return Sniffed::Zip;
    std::string_view start = bytes;
    if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
    start = trim_start(start);
    if (start.starts_with("{\\rtf")) return Sniffed::Rtf;
    const std::string head = to_lower_ascii(start.substr(0, 512));
    if (head.starts_with("<!doctype html") || head.starts_with("<html") || head.find("<html") != std::string::npos)
        return Sniffed::Html;
    return Sniffed::Other;
}

bool textutil_is_html(std::string_view extension) {
    return extension == "html" || extension == "htm" || extension == "xhtml";
}

// Office and OpenDocument kinds, which are zip archives.
bool textutil_is_package(std::string_view extension) {
    for (std::string_view kind : {"docx", "xlsx", "pptx", "odt", "ods", "odp"})
        if (extension == kind) return true;
    return false;
}

// An encrypted Office file is an OLE container holding the package as its "EncryptedPackage"
// stream; the directory writes the stream's name in UTF-16.
bool textutil_encrypted_office(std::string_view bytes) {
    static constexpr std::string_view kName{"E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0", 32};
    return textutil_sniff(bytes) == Sniffed::Ole && bytes.find(kName) != std::string_view::npos;
}

// An OpenDocument file saved with a password lists how each member is encrypted in its manifest.
std::optional<bool> textutil_encrypted_odf(zip_t* archive) {
    zip_stat_t st;
    if (zip_stat(archive, "META-INF/manifest.xml", 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
    // The manifest is read whole into memory; real ones are a few kilobytes, so a larger one is not trusted.
    constexpr zip_uint64_t kManifestCap = 1 << 20;
    if (st.size > kManifestCap) return std::nullopt;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen(archive, "META-INF/manifest.xml", 0), &zip_fclose);
    if (!file) return std::nullopt;
    std::string manifest(static_cast<std::size_t>(st.size), '\0');
    if (zip_fread(file.get(), manifest.data(), st.size) != static_cast<zip_int64_t>(st.size)) return std::nullopt;
    return manifest.find("encryption-data") != std::string::npos;
}

// The archive in `bytes`, which must outlive it; none when it does not open.
ZipArchive textutil_open_bytes(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    ZipArchive archive(source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr, &zip_discard);
    if (!archive && source) zip_source_free(source);
    zip_error_fini(&error);
    return archive;
}

// What an archive holds by its members: an OpenDocument text by its mimetype, a Word, PowerPoint
// or Excel package by its folders; empty for anything else.
std::string textutil_zip_kind(std::string_view bytes) {
    ZipArchive archive = textutil_open_bytes(bytes);
    if (!archive) return {};
    if (std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen(archive.get(), "mimetype", 0), &zip_fclose);
        file) {
        std::array<char, 64> head{};
        const zip_int64_t got = zip_fread(file.get(), head.data(), head.size());
        const std::string_view type(head.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
        if (type.starts_with("application/vnd.oasis.opendocument.text")) return "odt";
    }
    const zip_int64_t n = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        const std::string_view member = name ? name : "";
        if (member == "word/document.xml") return "docx";
        if (member.starts_with("ppt/slides/")) return "pptx";
        if (member.starts_with("xl/worksheets/")) return "xlsx";
    }
    return {};
}

}  // namespace

std::string document_kind(std::string_view bytes, std::string_view extension) {
    std::string_view start = bytes;
    if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
    if (trim_start(start).starts_with("%PDF-")) return "pdf";
    bool office = false;
    for (std::string_view kind : {"doc", "docx", "odt", "rtf", "pptx", "xlsx"}) office = office || extension == kind;
    if (!office) return std::string(extension);
    switch (textutil_sniff(bytes)) {
        case Sniffed::Zip:
            if (auto kind = textutil_zip_kind(bytes); !kind.empty()) return kind;
            break;
        case Sniffed::Rtf: return "rtf";
        case Sniffed::Ole: return "doc";
        case Sniffed::Html: case Sniffed::Other: break;
    }
    return std::string(extension);
}

std::string_view no_text_cause_text(NoTextCause cause) {
    switch (cause) {
        case NoTextCause::Empty: return "the file is empty";
        case NoTextCause::PasswordProtected: return "it is password-protected";
        case NoTextCause::NoTextLayer: return "its pages are images with no text layer, as a scan's are";
        case NoTextCause::Damaged: return "the file is damaged or cut short";
    }
    return "it holds no readable text";
}

std::optional<NoTextCause> no_text_cause(std::string_view bytes, std::string_view extension) {
    if (trim(bytes).empty()) return NoTextCause::Empty;
    if (textutil_encrypted_office(bytes)) return NoTextCause::PasswordProtected;
    if (!textutil_is_package(extension) || textutil_sniff(bytes) != Sniffed::Zip) return std::nullopt;
    ZipArchive archive = textutil_open_bytes(bytes);
    if (!archive) return NoTextCause::Damaged;
    if (extension.starts_with("od") && textutil_encrypted_odf(archive.get()).value_or(false))
        return NoTextCause::PasswordProtected;
    return std::nullopt;
}

bool converts(std::string_view extension) {
    return textutil_is_html(extension) || extension == "docx" || extension == "odt" || extension == "rtf" ||
           extension == "doc";
}

std::optional<std::string> convert_charset(std::string_view bytes, const char* charset) {
    UErrorCode status = U_ZERO_ERROR;
    const auto length = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX / 4));
    const int32_t needed = ucnv_convert("UTF-8", charset, nullptr, 0, bytes.data(), length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::string out(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    ucnv_convert("UTF-8", charset, out.data(), needed, bytes.data(), length, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
    return out;
}

Result<std::string> decode_text(std::string_view bytes) {
    std::optional<std::string> text;
    if (auto bom = textutil_bom(bytes)) {
        const std::string_view body = bytes.substr(bom->second);
        text = std::string_view(bom->first) == "UTF-8" ? sanitize_utf8(body) : convert_charset(body, bom->first);
    } else if (const char* utf16 = textutil_utf16_guess(bytes)) {
        // Before the UTF-8 test: zero bytes are valid UTF-8.
        text = convert_charset(bytes, utf16);
    } else if (is_valid_utf8(bytes)) {
        // Zero bytes in UTF-8 text (a log padded by a crash, a field a program left unset) are
        // no characters of it: what is left is the text, as an editor shows it.
        text = std::string(bytes);
        std::erase(*text, '\0');
    } else if (bytes.find('\0') == std::string_view::npos) {
        text = convert_charset(bytes, textutil_detect(bytes).c_str());
    }
    if (!text || !textutil_reads_as_text(*text)) return fail("not a text file");
    return std::move(*text);
}

std::string html_document_text(std::string_view bytes) {
    std::optional<std::string> utf8;
    if (auto bom = textutil_bom(bytes)) {
        const std::string_view body = bytes.substr(bom->second);
        utf8 = std::string_view(bom->first) == "UTF-8" ? sanitize_utf8(body) : convert_charset(body, bom->first);
    } else if (auto declared = textutil_declared_charset(bytes)) {
        // A page that says UTF-8 but is not gets its bad bytes replaced, as a browser does.
        if (iequals_ascii(*declared, "utf-8") || iequals_ascii(*declared, "utf8")) utf8 = sanitize_utf8(bytes);
        else utf8 = textutil_convert_label(bytes, *declared);
    }
    if (!utf8) {
        if (is_valid_utf8(bytes)) utf8 = std::string(bytes);
        else utf8 = convert_charset(bytes, textutil_detect(bytes).c_str());
    }
    return html_to_text(utf8 ? *utf8 : sanitize_utf8(bytes));
}

Result<std::string> convert_to_text(const fs::path& path, std::string_view extension, const TextutilOptions& options) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return fail(ec.message());
    if (size > options.max_input_bytes) return failf("larger than {} MB", options.max_input_bytes >> 20);
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());

    Result<std::string> text = fail("no reader for this kind of file");
    const Sniffed kind = textutil_sniff(*bytes);
    // A file saved under another kind's name (an ODT called .docx) is read as what it is.
    const std::string actual = document_kind(*bytes, extension);
    if (actual != extension && converts(actual)) extension = actual;
    if (auto cause = no_text_cause(*bytes, extension)) return fail(std::string(no_text_cause_text(*cause)));
    if (extension == "docx" || extension == "odt") {
        text = kind == Sniffed::Zip ? textutil_archive(path, extension, options) : fail("not a zip archive");
    } else if (textutil_is_html(extension)) {
        text = html_document_text(*bytes);
    } else if (extension == "rtf" || extension == "doc") {
        // Word saves HTML, RTF and Word 2007 files under .doc too: the bytes say which.
        switch (kind) {
            case Sniffed::Rtf: text = textutil_rtf(*bytes, options); break;
            case Sniffed::Ole: text = textutil_catdoc(path, options); break;
            case Sniffed::Html: text = html_document_text(*bytes); break;
            case Sniffed::Zip: text = textutil_archive(path, "docx", options); break;
            case Sniffed::Other: text = decode_text(*bytes); break;
        }
    } else {
        text = decode_text(*bytes);
    }
    if (!text) return text;
    if (text->size() > options.max_output_bytes)
        return failf("the text is larger than {} MB", options.max_output_bytes >> 20);
    if (trim(*text).empty()) return fail("no readable text in it");
    return text;
}

}  // namespace qv::memory::textutil
