#include "memory/chunker.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace qv::memory::chunker {
namespace {

using Chunks = std::vector<std::string>;

// `n` bytes of lower-case words of five letters, single spaces, no sentence end.
std::string words(std::size_t n, char letter = 'w') {
    std::string out;
    while (out.size() < n) {
        if (!out.empty()) out += ' ';
        out.append(5, letter);
    }
    out.resize(n);
    if (out.back() == ' ') out.back() = letter;
    return out;
}

struct ChunkCase {
    const char* name;
    std::string text;
    std::size_t max;
    std::size_t overlap;
    Chunks want;
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ChunkText : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkText, CutsAsExpected) {
    const auto& c = GetParam();
    EXPECT_EQ(chunk_text_with_overlap(c.text, c.max, c.overlap), c.want);
}

const std::string kP1 = words(150, 'a');
const std::string kP2 = words(150, 'b');
const std::string kP3 = words(150, 'c');
const std::string kLongP1 = words(8980, 'a');
// 120-byte sentences; ".\n" inside the first does not end it.
const std::string kS1 = words(60, 'd') + ".\n" + words(57, 'd') + ".";
const std::string kS2 = words(119, 'e') + "!";
const std::string kS3 = words(119, 'f') + "?";

INSTANTIATE_TEST_SUITE_P(
    Chunker, ChunkText,
    ::testing::Values(
        ChunkCase{"empty", "", 100, 10, {}},
        ChunkCase{"white_space_only", " \n\t\u00a0 ", 100, 10, {}},
        ChunkCase{"fits_is_one_trimmed_chunk_even_when_short", "  short text \n", 9000, 700, {"short text"}},
        // Windows from the last paragraph break: the 40-byte paragraph is in the second one.
        ChunkCase{"short_last_paragraph_kept_in_a_window", kLongP1 + "\n\n" + words(40, 'z'), 9000, 700,
                  {kLongP1, (kLongP1 + "\n\n" + words(40, 'z')).substr(8282)}},
        ChunkCase{"paragraphs_packed_with_blank_lines_without_overlap",
                  kP1 + "\n\n  " + kP2 + "\n\n\n\n" + kP3, 320, 0, {kP1 + "\n\n" + kP2, kP3}},
        // 120 + 1 + 120 = 241 fits 250; the third sentence starts a new piece. A ".\n" stays inside.
        ChunkCase{"long_paragraph_cut_at_sentence_ends", kS1 + " " + kS2 + " " + kS3, 250, 0,
                  {kS1 + " " + kS2, kS3}},
        // 52 words in one 311-byte sentence over max 200: 33 words fill 197 bytes, 19 are left.
        ChunkCase{"long_sentence_cut_between_words", words(311, 'g'), 200, 0, {words(197, 'g'), words(113, 'g')}},
        // Without an overlap a 59-byte last piece is a chunk of its own: its text is in no other.
        ChunkCase{"short_last_piece_kept", words(311, 'g'), 130, 0, {words(125, 'g'), words(125, 'g'), words(59, 'g')}},
        ChunkCase{"word_longer_than_max_stays_whole", std::string(500, 'x'), 200, 0, {std::string(500, 'x')}},
        ChunkCase{"word_longer_than_max_stays_whole_with_overlap", std::string(500, 'x'), 200, 50,
                  {std::string(500, 'x')}}),
    [](const auto& info) { return std::string(info.param.name); });

// Windows: with an overlap and two base chunks the text is cut again.
TEST(ChunkWindows, LastParagraphBreakInSecondHalfBeatsALaterSentenceEnd) {
    // Window one is [0, 300): "\n\n" at 250 and ". " at 264 are both past the half; the break wins.
    auto text = kP1 + words(100, 'a') + "\n\nSecond part. " + words(300, 'b');
    auto chunks = chunk_text_with_overlap(text, 300, 40);
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], kP1 + words(100, 'a'));
}

TEST(ChunkWindows, NoMarkInSecondHalfCutsAtMaxOnACharacterBoundary) {
    // 101 + 2 bytes, then two-byte characters without spaces: 300 falls inside one, so 299.
    std::string text = std::string(101, 'x') + "\n\n";
    for (int i = 0; i < 200; ++i) text += "\u00e9";
    auto spans = chunk_spans_with_overlap(text, 300, 50);
    ASSERT_GE(spans.size(), 2u);
    EXPECT_EQ(spans[0].text, text.substr(0, 299));
    // The next window starts `overlap` bytes back, moved back onto a boundary.
    EXPECT_EQ(spans[1].offset, 249u);
    EXPECT_EQ(spans.back().offset.value() + spans.back().text.size(), text.size());
}

// Consecutive windows repeat exactly `overlap` bytes of the text (before trimming), every
// window but the last ends at a mark, and the last reaches the end.
TEST(ChunkWindows, ShareExactlyTheOverlapAndEndAtTheText) {
    std::string text;
    for (int i = 0; text.size() < 40000; ++i) {
        text += words(40 + (i * 37) % 200, static_cast<char>('a' + i % 26));
        text += i % 7 == 6 ? ".\n\n" : ". ";
    }
    auto t = std::string(trim(text));
    constexpr std::size_t kOverlap = 700;
    auto spans = chunk_spans_with_overlap(t, 9000, kOverlap);
    ASSERT_GE(spans.size(), 5u);
    for (std::size_t i = 0; i + 1 < spans.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(spans[i].offset && spans[i + 1].offset);
        std::size_t end = *spans[i].offset + spans[i].text.size();
        // The raw cut lies after the trimmed end, past the white space the trim removed.
        std::size_t cut = t.find_first_not_of(" \n", end);
        std::size_t start = *spans[i + 1].offset;
        std::size_t raw_start = t.find_last_not_of(" \n", start - 1) + 1;
        EXPECT_LE(raw_start, cut - kOverlap);
        EXPECT_GE(start, cut - kOverlap);
        EXPECT_LE(spans[i].text.size(), 9000u);
        char last = spans[i].text.back();
        EXPECT_TRUE(last == '.') << "ends with '" << last << "'";
    }
    EXPECT_EQ(*spans.back().offset + spans.back().text.size(), t.size());
    EXPECT_EQ(join_chunk_spans(spans), t);
}

// Texts of two- to four-byte characters with spaces, sentence ends and paragraph breaks
// scattered through them: no chunk ever starts or ends inside a character.
TEST(ChunkWindows, RandomMultiByteTextsAreNeverSplitInsideACharacter) {
    const std::vector<std::string> pieces = {"\u00e9", "\u00df", "\u4e2d", "\u20ac", "\U0001F600", "\U00010348",
                                             " ",      ". ",     "\n\n",   "! ",     "?",          "a"};
    std::mt19937 rng(20261217);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    for (int round = 0; round < 40; ++round) {
        std::string text;
        std::size_t target = 500 + round * 173;
        while (text.size() < target) {
            auto p = pick(rng);
            // Mostly characters, so marks are sparse and cuts often fall at max.
            if (p >= 6 && rng() % 4 != 0) p = pick(rng) % 6;
            text += pieces[p];
        }
        std::size_t max = 101 + round * 7;
        std::size_t overlap = round % 3 == 0 ? 0 : 13 + round;
        SCOPED_TRACE(::testing::Message() << "round " << round << " max " << max << " overlap " << overlap);
        auto t = std::string(trim(text));
        for (const auto& s : chunk_spans_with_overlap(text, max, overlap)) {
            EXPECT_TRUE(is_valid_utf8(s.text));
            if (s.offset) {
                EXPECT_EQ(t.compare(*s.offset, s.text.size(), s.text), 0);
            }
        }
    }
}

// Texts just over one chunk that end in a short paragraph, with paragraphs of sentences and
// with lines alone: every line is in some chunk.
TEST(ChunkWindows, TextsJustOverOneChunkKeepTheirShortTail) {
    const std::string tail = "DECISION-LINE: the contract is signed on Friday.";
    for (bool lines : {false, true}) {
        for (std::size_t n = 9001; n <= 9100; ++n) {
            SCOPED_TRACE(::testing::Message() << (lines ? "lines" : "paragraphs") << " of " << n << " bytes");
            std::string body;
            for (int i = 0; body.size() < n; ++i)
                body += lines ? fmt::format("item {} of the list\n", i)
                              : fmt::format("Clause {} is agreed. {}", i, i % 12 == 11 ? "\n\n" : "");
            body.resize(n - tail.size() - 2);
            for (auto it = body.rbegin(); it != body.rend() && (*it == ' ' || *it == '\n'); ++it) *it = 'x';
            const std::string text = body + "\n\n" + tail;
            ASSERT_EQ(text.size(), n);
            auto spans = chunk_spans_with_overlap(text, 9000, 700);
            ASSERT_FALSE(spans.empty());
            EXPECT_TRUE(spans.back().text.ends_with(tail));
            for (auto line : split(text, '\n')) {
                line = trim(line);
                bool kept = line.empty();
                for (const auto& span : spans) kept = kept || span.text.find(line) != std::string::npos;
                EXPECT_TRUE(kept) << line;
            }
            // Windows hold the text as it stands, line breaks and all.
            if (spans.size() > 1 || spans[0].offset) EXPECT_EQ(join_chunk_spans(spans), text);
        }
    }
}

// A window under 100 bytes that holds text no window before it holds is kept.
TEST(ChunkWindows, ShortLastWindowWithNewTextIsKept) {
    // 300-byte windows, 40 of overlap: the last one is the 40 repeated bytes and 10 new ones.
    std::string text = words(299, 'a') + " " + words(10, 'b');
    auto spans = chunk_spans_with_overlap(text, 300, 40);
    ASSERT_FALSE(spans.empty());
    EXPECT_TRUE(spans.back().text.ends_with(words(10, 'b')));
    EXPECT_EQ(join_chunk_spans(spans), text);
}

TEST(JoinChunkSpans, ChunksWithoutOffsetsOrWithAGapJoinWithABlankLine) {
    EXPECT_EQ(join_chunk_spans({}), "");
    EXPECT_EQ(join_chunk_spans({{"one", std::nullopt}, {"two", std::nullopt}}), "one\n\ntwo");
    EXPECT_EQ(join_chunk_spans({{"abcdef", 0}, {"defgh", 3}}), "abcdefgh");
    EXPECT_EQ(join_chunk_spans({{"abc", 0}, {"xyz", 10}}), "abc\n\nxyz");
    EXPECT_EQ(join_chunk_spans({{"abcdef", 0}, {"cd", 2}, {"efg", 4}}), "abcdefg");
}

}  // namespace
}  // namespace qv::memory::chunker
