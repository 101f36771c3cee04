// The overlapping text chunker: cuts a long text into bounded chunks for work done chunk by
// chunk (fact extraction with the local model) and for the stored, searchable chunks of prep
// documents.
//
//   auto chunks = chunker::chunk_text_with_overlap(text, 9000, 700);   // prep documents
//   auto spans = chunker::chunk_spans_with_overlap(text, 9000, 700);   // with their offsets
//
// Sizes are bytes of UTF-8 and no slice ever splits a character. A text that fits is one chunk.
// Otherwise paragraphs ("\n\n") are packed up to `max`, a longer paragraph is cut at sentence
// ends (". ", "! ", "? ") and then between words. With an overlap and at least two such chunks,
// the text is instead cut into windows of at most `max` bytes that end at the last paragraph
// break, sentence end or space in their second half and repeat the previous window's last
// `overlap` bytes, so a statement cut at one edge is whole in the next window. A window under
// 100 bytes is dropped only when the windows before it hold all of its text: every byte of the
// text is in some chunk. A word longer than `max` stays whole, so a chunk may exceed `max`.
//
// Pure: no state, no lock. Linear in the text's length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::memory::chunker {

// Windows shorter than this (trimmed) are dropped when the windows before them hold their text.
inline constexpr std::size_t kMinChunkBytes = 100;

// One chunk, trimmed. `offset` is where it starts in the trimmed text when the chunks are
// windows of it (and for a text that is one chunk); packed paragraphs carry none, since their
// joins may differ from the text between them.
struct ChunkSpan {
    std::string text;
    std::optional<std::size_t> offset;
};

std::vector<ChunkSpan> chunk_spans_with_overlap(std::string_view text, std::size_t max, std::size_t overlap);
std::vector<std::string> chunk_text_with_overlap(std::string_view text, std::size_t max, std::size_t overlap);

// The text the spans were cut from, trimmed, each overlapping passage once: a window continues
// where the previous one ended; chunks without offsets, or with a gap between them, are joined
// with a blank line.
std::string join_chunk_spans(const std::vector<ChunkSpan>& spans);

}  // namespace qv::memory::chunker
