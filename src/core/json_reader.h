// A fast strict reader of JSON text that reports what it reads to a handler, one event per
// value (SAX), without building a tree. It reads exactly nlohmann's grammar (RFC 8259: UTF-8
// checked byte by byte, control characters refused in strings, \u escapes with their surrogate
// pairs, nothing after the value but white space) and hands over the values nlohmann would
// decode, at a small part of its cost: nlohmann's lexer copies every byte of a string twice
// and checks it one call at a time, which made a 1 MB note document cost more to parse than
// everything else of its save.
//
// It answers false for every text it does not read, and also for the few it leaves to nlohmann
// (a byte-order mark, an integer past 64 bits, a decimal number out of double's range): a
// caller that must tell bad JSON from those asks nlohmann, which then decides and words the
// error. True means the events given are exactly nlohmann's.
//
//   struct Count { int strings = 0; void string(std::string&) { ++strings; } ... };
//   if (!read_json(text, handler, kJsonMaxDepth)) return parse_json(text);   // nlohmann decides
//
// Events (the handler must have all of them): null(), boolean(bool),
// number_integer(std::int64_t) for a negative integer, number_unsigned(std::uint64_t) for any
// other integer, number_float(double), string(std::string&), key(std::string&) for each object
// member before its value, start_object(), end_object(), start_array(), end_array(). The string
// handed over may be moved from. Objects and arrays nested deeper than `max_depth` are refused.
//
// Thread rule: a pure function of its arguments; the handler is the caller's.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/code_points.h"

namespace qv {
namespace json_reader_detail {

// What a byte of a string needs: 0 copied as it is, 1 ends the string ("), 2 starts an escape
// (\), 3 refused (a control character, or a byte that never starts UTF-8), 4 to 7 starts a
// UTF-8 sequence whose continuation bytes the table of its first byte bounds.
constexpr std::array<std::uint8_t, 256> kStringBytes = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 3;
    t['"'] = 1;
    t['\\'] = 2;
    for (int c = 0x80; c < 0xC2; ++c) t[c] = 3;
    for (int c = 0xC2; c < 0xE0; ++c) t[c] = 4;
    for (int c = 0xE0; c < 0xF0; ++c) t[c] = 5;
    for (int c = 0xF0; c < 0xF5; ++c) t[c] = 6;
    for (int c = 0xF5; c < 0x100; ++c) t[c] = 3;
    return t;
}();

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool in_range(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

class Cursor {
public:
    explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool at_end() const { return p_ == end_; }
    char peek() const { return *p_; }
    void skip_blanks() {
        while (p_ != end_ && is_blank(*p_)) ++p_;
    }
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // The string whose opening quote is at the cursor, decoded into `out`.
    bool string(std::string& out) {
        out.clear();
        ++p_;
        for (;;) {
            const char* run = p_;
            while (p_ != end_ && kStringBytes[static_cast<unsigned char>(*p_)] == 0) ++p_;
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            switch (kStringBytes[c]) {
                case 1:
                    ++p_;
                    return true;
                case 2:
                    if (!escape(out)) return false;
                    break;
                case 4:
                case 5:
                case 6:
                    if (!utf8(out)) return false;
                    break;
                default:
                    return false;
            }
        }
    }

    // A number: nlohmann's token grammar, then its conversions. Integers that do not fit 64
    // bits and decimals out of double's range are left to nlohmann.
    template <class Handler>
    bool number(Handler& h) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return false;
        }
        const char* int_end = p_;
        bool decimal = false;
        if (p_ != end_ && *p_ == '.') {
            decimal = true;
            ++p_;
            if (!digits()) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            decimal = true;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
        }
        if (decimal) {
            double value = 0;
            auto [end, ec] = std::from_chars(start, p_, value);
            if (ec != std::errc() || end != p_) return false;
            h.number_float(value);
            return true;
        }
        std::uint64_t value = 0;
        for (const char* d = negative ? start + 1 : start; d != int_end; ++d) {
            const auto digit = static_cast<std::uint64_t>(*d - '0');
            if (value > (UINT64_MAX - digit) / 10) return false;
            value = value * 10 + digit;
        }
        if (!negative) {
            h.number_unsigned(value);
            return true;
        }
        if (value > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
        h.number_integer(value == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                           : -static_cast<std::int64_t>(value));
        return true;
    }

private:
    bool digits() {
        const char* first = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != first;
    }

    bool hex4(std::uint32_t& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            std::uint32_t v = 0;
            if (c >= '0' && c <= '9') v = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v = static_cast<std::uint32_t>(c - 'A' + 10);
            else return false;
            out = out << 4 | v;
        }
        return true;
    }

    bool escape(std::string& out) {
        ++p_;
        if (p_ == end_) return false;
        switch (*p_++) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;   // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
    }

    // One UTF-8 sequence, bounded as Unicode bounds it: no overlong forms, no surrogates,
    // nothing past U+10FFFF.
    bool utf8(std::string& out) {
        const auto* s = reinterpret_cast<const unsigned char*>(p_);
        const auto left = static_cast<std::size_t>(end_ - p_);
        std::size_t n = 0;
        const unsigned char c = s[0];
        if (c <= 0xDF) {
            n = 2;
            if (left < 2 || !in_range(s[1], 0x80, 0xBF)) return false;
        } else if (c <= 0xEF) {
            n = 3;
            if (left < 3) return false;
            const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
            const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
            if (!in_range(s[1], lo, hi) || !in_range(s[2], 0x80, 0xBF)) return false;
        } else {
            n = 4;
            if (left < 4) return false;
            const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
            const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
            if (!in_range(s[1], lo, hi) || !in_range(s[2], 0x80, 0xBF) || !in_range(s[3], 0x80, 0xBF)) return false;
        }
        out.append(p_, n);
        p_ += n;
        return true;
    }

    const char* p_;
    const char* end_;
};

}  // namespace json_reader_detail

template <class Handler>
bool read_json(std::string_view text, Handler& h, std::size_t max_depth) {
    using json_reader_detail::Cursor;
    Cursor in(text);
    // One entry per open container: true for an object.
    std::vector<bool> open;
    std::string scratch;
    in.skip_blanks();
    for (;;) {
        // A value.
        if (in.at_end()) return false;
        switch (in.peek()) {
            case '{':
                if (open.size() >= max_depth) return false;
                in.literal("{");
                h.start_object();
                in.skip_blanks();
                if (!in.at_end() && in.peek() == '}') {
                    in.literal("}");
                    h.end_object();
                    break;
                }
                open.push_back(true);
                if (in.at_end() || in.peek() != '"' || !in.string(scratch)) return false;
                h.key(scratch);
                in.skip_blanks();
                if (!in.literal(":")) return false;
                in.skip_blanks();
                continue;
            case '[':
                if (open.size() >= max_depth) return false;
                in.literal("[");
                h.start_array();
                in.skip_blanks();
                if (!in.at_end() && in.peek() == ']') {
                    in.literal("]");
                    h.end_array();
                    break;
                }
                open.push_back(false);
                continue;
            case '"':
                if (!in.string(scratch)) return false;
                h.string(scratch);
                break;
            case 't':
                if (!in.literal("true")) return false;
                h.boolean(true);
                break;
            case 'f':
                if (!in.literal("false")) return false;
                h.boolean(false);
                break;
            case 'n':
                if (!in.literal("null")) return false;
                h.null();
                break;
            default:
                if (in.peek() != '-' && (in.peek() < '0' || in.peek() > '9')) return false;
                if (!in.number(h)) return false;
                break;
        }
        // After a value: the next member or element, or the ends of containers.
        for (;;) {
            in.skip_blanks();
            if (open.empty()) return in.at_end();
            if (in.at_end()) return false;
            const bool object = open.back();
            const char c = in.peek();
            if (c == ',') {
                in.literal(",");
                in.skip_blanks();
                if (object) {
                    if (in.at_end() || in.peek() != '"' || !in.string(scratch)) return false;
                    h.key(scratch);
                    in.skip_blanks();
                    if (!in.literal(":")) return false;
                    in.skip_blanks();
                }
                break;
            }
            if (c != (object ? '}' : ']')) return false;
            in.literal(object ? "}" : "]");
            open.pop_back();
            if (object) h.end_object();
            else h.end_array();
        }
    }
}

}  // namespace qv
