/*
 * Turns recognised tokens into a finished Segment and writes a Segment out as JSON.
 * final_token_row takes the confidence from the tokens, hands them to the row and then runs
 * populate_segment_text_features, which gets its ratios from derive_text_features. On the JSON
 * side, to_json passes times and confidence through a finite check. The filler word test stands
 * apart from both paths.
 */
#include "transcription/segment.h"

#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/code_points.h"
#include "core/text.h"
#include "core/unicode.h"
#include "transcription/token_text.h"

namespace qv::transcription {
namespace {

// Entries must stay lower case, since is_filler_word lower-cases its input before comparing for
// equality.
constexpr std::array<std::string_view, 16> kSegmentFillers = {
    "uh", "um", "mm", "oh", "ah", "er", "hm", "eh", "hmm", "mhm", "huh", "erm", "uhm", "ugh", "mm-hmm", "uh-huh"};

bool segment_all_ascii_punct(std::string_view s) {
    for (char c : s)
        if (!is_ascii_punctuation(static_cast<unsigned char>(c))) return false;
    return true;
}

nlohmann::ordered_json segment_number(double v) {
    // NaN and infinity have no JSON number form, so they become null.
    if (!std::isfinite(v)) return nullptr;
    return v;
}

}  // namespace

bool is_filler_word(std::string_view token_text) {
    std::string t = to_lower_utf8(trim_unicode(token_text));
    for (auto f : kSegmentFillers)
        if (t == f) return true;
    return false;
}

// For " Hello", ",", " wor", "ld" the counts are content 4, punct 1, words 3, ten characters and
// one continuation, giving 0.25, about 3.33 and about 0.33. A zero count leaves its ratios at the
// default 0 instead of dividing by it.
TextFeatures derive_text_features(std::span<const TokenTiming> tokens) {
    std::size_t content = 0, punct = 0, words = 0, word_chars = 0, continuations = 0;
    for (const auto& tok : tokens) {
        std::string_view t = trim_unicode(tok.text);
        if (t.empty()) continue;
        ++content;
        if (segment_all_ascii_punct(t)) {
            ++punct;
            continue;
        }
        ++words;
        word_chars += utf8_length(t);
        // Tests the untrimmed text, because the leading space that marks a word start is gone from
        // t.
        if (tok.text.empty() || tok.text.front() != ' ') ++continuations;
    }
    TextFeatures f;
    if (content > 0) f.punct_density = static_cast<float>(punct) / static_cast<float>(content);
    if (words > 0) {
        f.mean_token_len = static_cast<float>(word_chars) / static_cast<float>(words);
        f.bpe_split_ratio = static_cast<float>(continuations) / static_cast<float>(words);
    }
    return f;
}

void populate_segment_text_features(Segment& segment) {
    // Cleared first, so a segment with no tokens or a non-finite mean ends with no value, not an
    // old one.
    segment.avg_logprob.reset();
    if (!segment.tokens.empty()) {
        float sum = 0.0f;
        for (const auto& tok : segment.tokens) sum += tok.logprob;
        float mean = sum / static_cast<float>(segment.tokens.size());
        if (std::isfinite(mean)) segment.avg_logprob = mean;
    }
    segment.text_features = derive_text_features(segment.tokens);
}

Segment final_token_row(std::uint32_t sequence_number, std::string_view audio_source, RowSpeaker speaker,
                        std::vector<TokenTiming> tokens, std::string text, double start, double end) {
    Segment row;
    row.sequence_number = sequence_number;
    row.speaker = std::move(speaker.label);
    row.speaker_index = speaker.index;
    row.audio_source = std::string(audio_source);
    row.text = std::move(text);
    row.start_time_seconds = start;
    row.end_time_seconds = end;
    // Must run before tokens is moved from; the features read row.tokens and so come after the
    // move.
    row.confidence = mean_token_prob(tokens);
    row.is_final = true;
    row.tokens = std::move(tokens);
    populate_segment_text_features(row);
    return row;
}

void to_json(nlohmann::ordered_json& j, const Segment& s) {
    j = nlohmann::ordered_json::object();
    j["sequence_number"] = s.sequence_number;
    j["speaker"] = s.speaker;
    j["speaker_index"] = s.speaker_index;
    j["audio_source"] = s.audio_source;
    j["text"] = s.text;
    j["start_time_seconds"] = segment_number(s.start_time_seconds);
    j["end_time_seconds"] = segment_number(s.end_time_seconds);
    j["confidence"] = segment_number(s.confidence);
    j["is_final"] = s.is_final;
}

std::string segment_to_json_text(const Segment& segment) {
    nlohmann::ordered_json j = segment;
    return dump_json(j);
}

}  // namespace qv::transcription
