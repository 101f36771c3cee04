#include "memory/chunker.h"

#include <algorithm>
#include <array>

#include "core/unicode.h"

namespace qv::memory::chunker {

namespace {

constexpr std::string_view kParagraphBreak = "\n\n";
// Preferred window ends, best first; a single space is the last resort.
constexpr std::array<std::string_view, 4> kWindowMarks = {"\n\n", ". ", "! ", "? "};

bool chunker_is_boundary(std::string_view t, std::size_t i) {
    return i == 0 || i >= t.size() || (static_cast<unsigned char>(t[i]) & 0xC0) != 0x80;
}
std::size_t chunker_floor_boundary(std::string_view t, std::size_t i) {
    i = std::min(i, t.size());
    while (i > 0 && !chunker_is_boundary(t, i)) --i;
    return i;
}
std::size_t chunker_ceil_boundary(std::string_view t, std::size_t i) {
    while (i < t.size() && !chunker_is_boundary(t, i)) ++i;
    return i;
}

// Greedy packing of units joined by `sep` up to `max` bytes. A unit longer than `max` ends the
// buffer and goes to `cut`, whose pieces never join a buffer.
template <class Cut>
void chunker_pack(const std::vector<std::string_view>& units, std::size_t max, std::string_view sep, Cut&& cut,
                  std::vector<std::string>& out) {
    std::string buf;
    auto emit = [&] {
        if (buf.empty()) return;
        if (auto t = trim_unicode(buf); !t.empty()) out.emplace_back(t);
        buf.clear();
    };
    for (auto u : units) {
        if (u.empty()) continue;
        if (!buf.empty() && buf.size() + sep.size() + u.size() > max) emit();
        if (u.size() > max) {
            emit();
            cut(u, out);
            continue;
        }
        if (!buf.empty()) buf += sep;
        buf += u;
    }
    emit();
}

// A sentence ends at '.', '!' or '?' followed by a space; the space is dropped. A mark before a
// line feed or any other character does not end one.
std::vector<std::string_view> chunker_sentences(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
        char c = p[i];
        if ((c == '.' || c == '!' || c == '?') && p[i + 1] == ' ') {
            if (auto s = trim_unicode(p.substr(start, i + 1 - start)); !s.empty()) out.push_back(s);
            start = i + 2;
            ++i;
        }
    }
    if (start < p.size())
        if (auto s = trim_unicode(p.substr(start)); !s.empty()) out.push_back(s);
    return out;
}

void chunker_cut_words(std::string_view sentence, std::size_t max, std::vector<std::string>& out) {
    // A word longer than `max` is a piece of its own: words are never cut.
    chunker_pack(split_unicode_whitespace(sentence), max, " ",
                 [](std::string_view w, std::vector<std::string>& o) { o.emplace_back(w); }, out);
}

void chunker_cut_paragraph(std::string_view paragraph, std::size_t max, std::vector<std::string>& out) {
    chunker_pack(chunker_sentences(paragraph), max, " ",
                 [max](std::string_view s, std::vector<std::string>& o) { chunker_cut_words(s, max, o); }, out);
}

std::vector<std::string> chunker_base_chunks(std::string_view t, std::size_t max) {
    std::vector<std::string_view> paragraphs;
    for (std::size_t start = 0;;) {
        auto at = t.find(kParagraphBreak, start);
        auto p = trim_unicode(t.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (!p.empty()) paragraphs.push_back(p);
        if (at == std::string_view::npos) break;
        start = at + kParagraphBreak.size();
    }
    std::vector<std::string> out;
    chunker_pack(paragraphs, max, kParagraphBreak,
                 [max](std::string_view p, std::vector<std::string>& o) { chunker_cut_paragraph(p, max, o); }, out);
    // A short chunk is kept: dropping it would lose its text, which is in no other chunk.
    return out;
}

// Where the window [s, e) ends: just after the last preferred mark in its second half, else
// after its last space there, else at e.
std::size_t chunker_window_cut(std::string_view t, std::size_t s, std::size_t e) {
    auto window = t.substr(s, e - s);
    auto half = window.size() / 2;
    for (auto mark : kWindowMarks) {
        auto at = window.rfind(mark);
        if (at != std::string_view::npos && at > half) return s + at + mark.size();
    }
    auto space = window.rfind(' ');
    if (space != std::string_view::npos && space > half) return s + space + 1;
    return e;
}

std::vector<ChunkSpan> chunker_windows(std::string_view t, std::size_t max, std::size_t overlap) {
    std::vector<ChunkSpan> out;
    const std::size_t n = t.size();
    std::size_t s = 0;
    std::size_t covered = 0;   // where the text of the windows kept so far ends
    while (s < n) {
        std::size_t e = chunker_floor_boundary(t, s + std::min(max, n - s));
        if (e <= s) e = chunker_ceil_boundary(t, s + 1);   // a character longer than `max`
        std::size_t c = e >= n ? n : chunker_window_cut(t, s, e);
        auto piece = trim_unicode(t.substr(s, c - s));
        const auto offset = static_cast<std::size_t>(piece.data() - t.data());
        // A short window goes only when the windows before it already hold all of its text.
        if (!piece.empty() && (piece.size() >= kMinChunkBytes || offset + piece.size() > covered)) {
            out.push_back({std::string(piece), offset});
            covered = offset + piece.size();
        }
        if (c == n) break;
        // A window no longer than the overlap is not repeated.
        std::size_t next = c - s > overlap ? c - overlap : c;
        std::size_t back = chunker_floor_boundary(t, next);
        s = back > s ? back : chunker_ceil_boundary(t, next);
    }
    return out;
}

}  // namespace

std::vector<ChunkSpan> chunk_spans_with_overlap(std::string_view text, std::size_t max, std::size_t overlap) {
    auto t = trim_unicode(text);
    if (t.empty()) return {};
    if (t.size() <= max) return {ChunkSpan{std::string(t), 0}};
    auto base = chunker_base_chunks(t, max);
    if (overlap == 0 || base.size() < 2) {
        std::vector<ChunkSpan> out;
        out.reserve(base.size());
        for (auto& c : base) out.push_back({std::move(c), std::nullopt});
        return out;
    }
    return chunker_windows(t, max, overlap);
}

std::vector<std::string> chunk_text_with_overlap(std::string_view text, std::size_t max, std::size_t overlap) {
    auto spans = chunk_spans_with_overlap(text, max, overlap);
    std::vector<std::string> out;
    out.reserve(spans.size());
    for (auto& s : spans) out.push_back(std::move(s.text));
    return out;
}

std::string join_chunk_spans(const std::vector<ChunkSpan>& spans) {
    std::string out;
    bool end_known = false;   // where the text written so far ends in the source
    std::size_t end = 0;
    for (const auto& span : spans) {
        if (out.empty()) {
            out = span.text;
        } else if (span.offset && end_known && *span.offset < end) {
            auto repeated = end - *span.offset;
            if (repeated < span.text.size()) out.append(span.text, repeated);
        } else {
            out += "\n\n";
            out += span.text;
        }
        if (span.offset) {
            end = std::max(end_known ? end : 0, *span.offset + span.text.size());
            end_known = true;
        } else {
            end_known = false;
        }
    }
    return out;
}

}  // namespace qv::memory::chunker
