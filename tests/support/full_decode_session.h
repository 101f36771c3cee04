// Transcript rows and decodes for the full-decode reconciliation's tests and benchmark: rows and
// tokens from spoken text, and a synthetic long session whose second decode re-words some rows,
// repeats some tokens and jitters every time. Deterministic: the same arguments give the same
// session on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "transcription/row_reconciliation/full_decode_reconcile.h"
#include "transcription/segment.h"

namespace qv::test {

// The words of `text` as recogniser tokens (each with its leading space), `step` seconds apiece
// from `start`.
inline std::vector<transcription::TokenTiming> spoken(std::string_view text, double start, double step = 0.3,
                                                    float prob = 0.9f) {
    std::vector<transcription::TokenTiming> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        const std::size_t j = text.find(' ', i);
        const std::size_t stop = j == std::string_view::npos ? text.size() : j;
        if (stop > i) {
            const double t = start + step * static_cast<double>(out.size());
            out.push_back({.text = " " + std::string(text.substr(i, stop - i)), .start = t, .end = t + step, .prob = prob});
        }
        i = stop;
    }
    return out;
}

inline std::vector<std::string> token_texts(const std::vector<transcription::TokenTiming>& tokens) {
    std::vector<std::string> out;
    for (const auto& t : tokens) out.push_back(t.text);
    return out;
}

inline db::TranscriptSegment transcript_row(std::int64_t id, std::string text, double start, double end,
                                            std::string audio_source = "system", std::int32_t speaker_index = 1) {
    db::TranscriptSegment row;
    row.id = id;
    row.text = std::move(text);
    row.start_time_seconds = start;
    row.end_time_seconds = end;
    row.audio_source = std::move(audio_source);
    row.speaker_index = speaker_index;
    return row;
}

// The rows as the references the reconciliation's row tests take.
inline std::vector<const db::TranscriptSegment*> row_refs(const std::vector<db::TranscriptSegment>& rows) {
    std::vector<const db::TranscriptSegment*> out;
    for (const auto& r : rows) out.push_back(&r);
    return out;
}

inline transcription::Segment decoded_segment(std::vector<transcription::TokenTiming> tokens) {
    transcription::Segment s;
    s.audio_source = "system";
    for (const auto& t : tokens) s.text += t.text;
    if (!tokens.empty()) {
        s.start_time_seconds = tokens.front().start;
        s.end_time_seconds = tokens.back().end;
    }
    s.tokens = std::move(tokens);
    return s;
}

struct FullDecodeSession {
    std::vector<db::TranscriptSegment> rows;
    std::vector<transcription::Segment> segments;
    transcription::StoredRowTokens stored;
    std::size_t decoded_tokens = 0;
    std::size_t reworded_rows = 0;
    std::size_t lost_rows = 0;
};

// `rows` system rows spread over `seconds`, `tokens` decoded tokens in all (before the lattice
// clean-up; rows * 11 <= tokens). Every fourth row is re-worded by the second decode; every
// tenth has one token repeated at nearly the same time; five rows make one decoded segment.
// With `lost_every` n > 0, every n-th row (counting from the third) was never stored: only the
// second decode has its words, as a gap between two stored rows.
inline FullDecodeSession synthetic_full_decode_session(std::size_t rows = 1500, double seconds = 7200.0,
                                                       std::size_t tokens = 20000, std::size_t lost_every = 0) {
    static constexpr std::string_view kWords[] = {
        "budget", "quarter", "marketing", "sales", "review", "plan", "team", "launch", "customer", "meeting",
        "numbers", "forecast", "hiring", "product", "feature", "release", "schedule", "design", "support", "growth",
        "revenue", "costs", "partner", "contract", "roadmap", "question", "answer", "update", "issue", "priority",
        "we", "should", "could", "think", "maybe", "really", "next", "week", "today", "tomorrow",
        "the", "a", "and", "for", "with", "about", "from", "into", "this", "that"};
    constexpr std::size_t kVocabulary = std::size(kWords);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    };
    // Decoded times move by up to 10 ms either way; more would make neighbours overlap enough
    // to read as alternatives of one another.
    const auto jitter = [&] { return (static_cast<double>(next() % 21) - 10.0) / 1000.0; };

    constexpr int kSpread[] = {-2, 2, -1, 1, 0, 0};
    constexpr double kStep = 0.28;
    FullDecodeSession session;
    const double slot = seconds / static_cast<double>(rows);
    std::vector<transcription::TokenTiming> pending;
    for (std::size_t i = 0; i < rows; ++i) {
        std::size_t n = tokens / rows + (i < tokens % rows ? 1 : 0);
        n = static_cast<std::size_t>(static_cast<int>(n) + kSpread[i % std::size(kSpread)]);
        const bool repeats = i % 10 == 3;   // one word fewer, heard twice
        if (repeats) --n;
        const double start = static_cast<double>(i) * slot;
        std::vector<std::string> words;
        for (std::size_t k = 0; k < n; ++k) words.emplace_back(kWords[next() % kVocabulary]);
        words.front()[0] = static_cast<char>(words.front()[0] - 'a' + 'A');
        if (i % 3 != 2) words.back() += '.';

        std::vector<transcription::TokenTiming> live, decoded;
        std::string text;
        for (std::size_t k = 0; k < n; ++k) {
            const double t = start + kStep * static_cast<double>(k);
            const float prob = 0.6f + static_cast<float>(next() % 40) / 100.0f;
            live.push_back({.text = " " + words[k], .start = t, .end = t + kStep, .prob = prob});
            text += (k ? " " : "") + words[k];
            std::string heard = words[k];
            if (i % 4 == 1 && k == n / 2) heard = std::string(kWords[(next() % kVocabulary)]) + "s";
            const double d = t + jitter();
            decoded.push_back({.text = " " + heard, .start = d, .end = d + kStep - 0.01, .prob = prob});
            if (repeats && k == 2) decoded.push_back({.text = " " + heard, .start = d + 0.01, .end = d + kStep});
        }
        const std::int32_t speaker = i % 13 == 5 ? -1 : static_cast<std::int32_t>((i / 3) % 3 + 1);
        if (lost_every > 0 && i % lost_every == 2) {
            ++session.lost_rows;
        } else {
            if (i % 4 == 1) ++session.reworded_rows;
            session.rows.push_back(transcript_row(static_cast<std::int64_t>(i + 1), text, start,
                                                  live.back().end, "system", speaker));
            session.stored.emplace(static_cast<std::int64_t>(i + 1), std::move(live));
        }
        session.decoded_tokens += decoded.size();
        pending.insert(pending.end(), decoded.begin(), decoded.end());
        if (i % 5 == 4 || i + 1 == rows) {
            session.segments.push_back(decoded_segment(std::move(pending)));
            pending.clear();
        }
    }
    return session;
}

}  // namespace qv::test
