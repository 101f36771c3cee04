#include "diarization/spans/atomizer/speaker_span_atomizer_completion.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/code_points.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/database.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_merge.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_shape.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "diarization/spans/speaker_span_materializer.h"
#include "diarization/spans/speaker_span_row_tokens.h"
#include "transcription/token_timeline.h"

namespace qv::diarization::speaker_span_atomizer {
namespace {

using Tokens = std::span<const TokenTiming>;
using transcription::token_ends_sentence;
using span_boundary_tokens::ends_with_terminal_mark;
using span_boundary_tokens::lexical_word_count;
using span_boundary_tokens::normalize_split_index;
using transcription::token_end_or_start;

// Row tokens are read 50 ms past the stored edges, as in the other row passes: words timed just
// outside still belong to the row; wider would take in the neighbour's edge words.
constexpr double kLeadPaddingS = 0.05;
// The next row starts this close to the end of the current one.
constexpr double kLeadMinGapS = -0.85;
// Rows may overlap by most of a second after re-decodes; after a pause past 0.75 s the next row's
// opening is a sentence of its own.
constexpr double kLeadMaxGapS = 0.75;
// A closed compact turn takes back one confident word said within 0.7 s, when a pause (or a weak
// or capitalised word) follows it: "Sounds good." + "Thanks. So the plan ...".
constexpr float kLeadClosedMinProb = 0.75f;
// The next row must keep a sentence of its own after giving the word away.
constexpr std::size_t kLeadClosedMinRestWords = 6;
// A one-word reply is quick; a word drawn out longer is the next speaker's hesitation.
constexpr double kLeadClosedMaxWordS = 0.7;
// The word follows the closed turn without a real pause: the same speaker finishing.
constexpr double kLeadClosedSeamMinS = -0.05;
constexpr double kLeadClosedSeamMaxS = 0.85;
// Then a pause marks where the next speaker begins: shorter runs the word into their sentence,
// longer than 1.25 s is silence rather than a hand-over.
constexpr double kLeadClosedPauseMinS = 0.2;
constexpr double kLeadClosedPauseMaxS = 1.25;
// A weak or capitalised word after the pause opens a new start; a confident lower-case one
// continues the taken word's sentence.
constexpr float kLeadClosedWeakProb = 0.72f;
// An open row takes back 1 to 3 words said within 1.35 s.
constexpr std::size_t kLeadMaxWords = 3;
// What stays must open a sentence of three words or more, or the cut only moves a fragment.
constexpr std::size_t kLeadNewUnitMinWords = 3;
// The same 1.35 s as the final coalescing's partial prefix move; longer is a sentence said on its own.
constexpr double kLeadMaxPrefixS = 1.35;
// "Dr." "Inc." "USA.": the last lettered token is this short and capitalised.
constexpr std::size_t kLeadAbbrevMinChars = 2;
constexpr std::size_t kLeadAbbrevMaxChars = 4;
// Under the 0.75 of a confident clean row, so the final coalescing may still trim or merge both rows.
constexpr float kLeadConfidence = 0.57f;
constexpr std::string_view kLeadSource = "span_atomizer_leading_completion";

// A row's own sentence after the continuation: 1 to 6 words before, 6 and 1 s after, and the
// continuation said within 2.25 s.
constexpr std::size_t kPartialMinTokens = 4;
// The continuation finishes the previous row's sentence in a few words; the rest must be a sentence
// of its own (6 words over 1 s), or moving the prefix leaves a fragment.
constexpr std::size_t kPartialMaxPrefixWords = 6;
constexpr std::size_t kPartialMinRestWords = 6;
constexpr double kPartialMinRestS = 1.0;
// Looser than the leading completion's 1.35 s, as this prefix may hold six words.
constexpr double kPartialMaxPrefixS = 2.25;

// Fewer synthetic words than this give no dialogue to cut.
constexpr std::size_t kSyntheticMinTokens = 6;
constexpr std::string_view kSyntheticSource = "span_atomizer_synthetic";

bool lead_within(double x, double lo, double hi) { return std::isfinite(x) && x >= lo && x <= hi; }
bool lead_content(const TokenTiming& t) { return has_alphanumeric(t.text); }
bool lead_ends_question(const TokenTiming& t) { return trim_end_unicode(t.text).ends_with('?'); }

bool lead_contains_terminal(std::string_view text) { return text.find_first_of(".!?") != std::string_view::npos; }

bool lead_has_ascii_letter(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

std::string_view lead_trim_trailing_ascii_punctuation(std::string_view s) {
    while (!s.empty() && is_ascii_punctuation(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The row ends with an abbreviation ("... with Dr."), whose period ends no sentence.
bool lead_abbreviation_tail(Tokens c) {
    if (c.empty() || !token_ends_sentence(c.back())) return false;
    auto lettered =
        std::find_if(c.rbegin(), c.rend(), [](const TokenTiming& t) { return lead_has_ascii_letter(t.text); });
    if (lettered == c.rend()) return false;
    std::string_view stem = lead_trim_trailing_ascii_punctuation(trim_unicode(lettered->text));
    const std::size_t chars = utf8_length(stem);
    auto first = first_code_point(stem);
    return chars >= kLeadAbbrevMinChars && chars <= kLeadAbbrevMaxChars && first && is_unicode_uppercase(*first);
}

bool lead_clause_open(const TokenTiming& last) { return last.text.find_first_of(",:;") != std::string::npos; }

struct LeadShape {
    bool closed = false;
    bool clause_open = false;
    bool joined = false;
    bool abbreviation = false;
};

LeadShape lead_shape(const db::TranscriptSegment& row, Tokens c, Tokens n) {
    LeadShape s;
    s.closed = current_text_or_tokens_end_terminal(row.text, c);
    s.clause_open = !s.closed && lead_clause_open(c.back());
    s.joined = joined_boundary_is_initialism_or_extension_continuation(c, n);
    s.abbreviation = lead_abbreviation_tail(c);
    return s;
}

// A closed compact turn: the next row's one opening word finishes it.
std::optional<std::size_t> lead_closed_split(Tokens c, Tokens n) {
    const std::size_t nn = n.size();
    if (!compact_supported_turn_slice(c, c.size()) || nn < 3 || !token_ends_sentence(c.back())) return std::nullopt;
    auto first = std::find_if(n.begin(), n.end(), lead_content);
    if (first == n.end()) return std::nullopt;
    const std::size_t j = static_cast<std::size_t>(first - n.begin());
    const TokenTiming& word = n[j];
    if (j > 1 || token_starts_with_bare_alphanumeric_fragment(word.text)) return std::nullopt;
    if (!first_word_char_is_capital(word.text) && !token_starts_like_continuation(word.text))
        return std::nullopt;
    if (!(word.prob >= kLeadClosedMinProb)) return std::nullopt;
    auto s = normalize_split_index(n, j + 1);
    if (!s || *s == 0 || *s >= nn) return std::nullopt;
    if (lexical_word_count(n.first(*s)) != 1 ||
        lexical_word_count(n.subspan(*s)) < kLeadClosedMinRestWords)
        return std::nullopt;
    const double t0 = n.front().start, said = n[*s - 1].end;
    if (!std::isfinite(t0) || !std::isfinite(said) || !(said > t0) || said - t0 > kLeadClosedMaxWordS)
        return std::nullopt;
    auto after = std::find_if(n.begin() + static_cast<std::ptrdiff_t>(*s), n.end(), lead_content);
    if (after == n.end()) return std::nullopt;
    const double g1 = word.start - token_end_or_start(c.back());
    const double g2 = after->start - token_end_or_start(n[*s - 1]);
    if (!lead_within(g1, kLeadClosedSeamMinS, kLeadClosedSeamMaxS) ||
        !lead_within(g2, kLeadClosedPauseMinS, kLeadClosedPauseMaxS))
        return std::nullopt;
    if (!(after->prob <= kLeadClosedWeakProb) && !first_word_char_is_capital(after->text)) return std::nullopt;
    return s;
}

// Words after the current row's last interior sentence end, when it has a real one (no
// initialism or extension); none without.
std::optional<std::size_t> lead_open_tail_words(Tokens c) {
    bool real_end = false;
    for (std::size_t k = 1; k < c.size(); ++k)
        if (token_ends_sentence(c[k - 1]) && !joined_boundary_is_initialism_or_extension_continuation(c.first(k), c[k]))
            real_end = true;
    if (!real_end) return std::nullopt;
    std::size_t last = 0;
    for (std::size_t k = 0; k + 1 < c.size(); ++k)
        if (token_ends_sentence(c[k])) last = k;
    return lexical_word_count(c.subspan(last + 1));
}

// Any other current row: the next row's first 1 to 3 words up to a sentence end finish it.
std::optional<std::size_t> lead_open_split(Tokens c, Tokens n, const LeadShape& shape) {
    const std::size_t nn = n.size();
    const auto open_tail = shape.joined ? std::nullopt : lead_open_tail_words(c);
    for (std::size_t j = 0; j + 1 < nn; ++j) {
        const bool candidate = token_ends_sentence(n[j]) || (shape.joined && lead_contains_terminal(n[j].text));
        if (!candidate) continue;
        auto s = normalize_split_index(n, j + 1);
        if (!s || *s >= nn) continue;
        const Tokens prefix = n.first(*s);
        const std::size_t w1 = lexical_word_count(prefix);
        if (w1 < 1 || w1 > kLeadMaxWords) continue;
        const std::size_t w2 = lexical_word_count(n.subspan(*s));
        bool flag = false;
        if (shape.abbreviation && w2 >= kLeadNewUnitMinWords && starts_new_spoken_unit_after_terminal(n[*s].text))
            flag = flag || std::any_of(prefix.begin(), prefix.end(), [](const TokenTiming& t) {
                       return first_word_char_is_capital(t.text);
                   });
        if (shape.clause_open && token_ends_sentence(n[*s - 1]) && w2 >= kLeadNewUnitMinWords)
            flag = flag || starts_new_spoken_unit_after_terminal(n[*s].text);
        // After a finished sentence of its own, a row whose new sentence already runs two words
        // takes back no single word.
        if (w1 == 1 && c.size() > 1 && open_tail && *open_tail > 1) continue;
        const double t0 = n.front().start, said = n[*s - 1].end;
        if (!std::isfinite(t0) || !std::isfinite(said) || !(said > t0)) continue;
        auto bounds = lexical_token_time_bounds(prefix);
        const double prefix_s = bounds ? bounds->second - bounds->first : said - t0;
        if (!(prefix_s <= kLeadMaxPrefixS)) continue;
        const bool glued = !n.front().text.empty() && !span_boundary_tokens::begins_with_whitespace(n.front().text);
        if (glued || shape.joined || flag || token_starts_like_continuation(n.front().text)) return s;
    }
    return std::nullopt;
}

// Moves next[0, s) to the end of the current row; true when it was written.
bool lead_move(db::Database& db, std::string_view session_id, const db::TranscriptSegment& current,
               const db::TranscriptSegment& next, Tokens c, Tokens n, std::size_t s) {
    const Tokens moved = n.first(s), rest = n.subspan(s);
    if (moved.empty() || rest.empty()) return false;
    std::vector<TokenTiming> joined(c.begin(), c.end());
    joined.insert(joined.end(), moved.begin(), moved.end());
    const RowMove move{.current = current,
                       .next = next,
                       .current_tokens = joined,
                       .current_text = reconstruct_text_from_joined_token_slices(c, moved),
                       .next_tokens = rest,
                       .next_text = reconstruct_text_from_tokens(rest),
                       .source = kLeadSource,
                       .line = "[span-atomize] leading-completion",
                       .boundary = boundary_source_name(BoundarySource::TokenPunctuation),
                       .confidence = kLeadConfidence,
                       .evidence = row_move_evidence(next.id, current.id, lexical_word_count(moved),
                                                     kLeadSource, s)};
    if (!write_row_move(db, session_id, move)) return false;
    log("[span-atomize] leading completion moved next_id={} current_id={} moved=\"{}\"", next.id, current.id,
        preview_text(reconstruct_text_from_tokens(moved)));
    return true;
}

// Known speakers of a pair agree (a pending or unknown index agrees with any).
bool lead_speakers_allow(const db::TranscriptSegment& current, const db::TranscriptSegment& next) {
    return current.speaker_index <= 0 || next.speaker_index <= 0 || next.speaker_index == current.speaker_index;
}

}  // namespace

std::size_t repair_leading_completion_fragments(db::Database& db, std::string_view session_id) {
    auto loaded = session_system_rows(db, session_id);
    if (!loaded) {
        log("[span-atomize] leading-completion repair skipped; segment fetch failed: {}", loaded.error().message());
        return 0;
    }
    const auto& rows = *loaded;
    std::size_t moves = 0;
    for (std::size_t k = 0; k + 1 < rows.size(); ++k) {
        const auto& current = rows[k];
        const auto& next = rows[k + 1];
        if (!lead_speakers_allow(current, next)) continue;
        const auto c = speaker_span_row_tokens::recover_row_token_timings(
            db, session_id, current, "span-atomize leading-completion current", kLeadPaddingS);
        if (c.empty() || std::any_of(c.begin(), c.end(), lead_ends_question)) continue;
        const auto n = speaker_span_row_tokens::recover_row_token_timings(
            db, session_id, next, "span-atomize leading-completion next", kLeadPaddingS);
        if (n.size() < 2) continue;
        if (!lead_within(n.front().start - token_end_or_start(c.back()), kLeadMinGapS, kLeadMaxGapS)) continue;
        const LeadShape shape = lead_shape(current, c, n);
        const auto s = shape.closed && !shape.joined && !shape.abbreviation ? lead_closed_split(c, n)
                                                                            : lead_open_split(c, n, shape);
        if (s && lead_move(db, session_id, current, next, c, n, *s)) ++moves;
    }
    return moves;
}

std::optional<std::size_t> live_continuation_partial_split_index(std::span<const TokenTiming> tokens) {
    const std::size_t n = tokens.size();
    if (n < kPartialMinTokens || !token_starts_like_continuation(tokens[0].text) ||
        token_starts_with_bare_alphanumeric_fragment(tokens[0].text))
        return std::nullopt;
    for (std::size_t i = 1; i < n; ++i) {
        if (!token_ends_sentence(tokens[i - 1])) continue;
        auto g = normalize_split_index(tokens, i);
        if (!g) return std::nullopt;
        if (*g >= n || joined_boundary_is_initialism_or_extension_continuation(tokens.first(*g), tokens[*g]) ||
            !starts_new_spoken_unit_after_terminal(tokens[*g].text))
            continue;
        const std::size_t p = lexical_word_count(tokens.first(*g));
        const std::size_t q = lexical_word_count(tokens.subspan(*g));
        if (p < 1 || p > kPartialMaxPrefixWords || q < kPartialMinRestWords) continue;
        const double m = token_end_or_start(tokens[*g - 1]), u = token_end_or_start(tokens.back());
        const double w = tokens[*g].start, t0 = tokens[0].start;
        if (!(w < u) || !(u - w >= kPartialMinRestS)) continue;
        if (m > t0 && m - t0 > kPartialMaxPrefixS) continue;
        const std::size_t a = adjust_partial_prefix_split_index_for_leading_numeric_unit(tokens, *g);
        return adjust_partial_prefix_split_index_for_weak_trailing_new_unit(tokens, a);
    }
    return live_continuation_low_confidence_prefix_split_index(tokens);
}

std::vector<TokenTiming> synthetic_dialogue_tokens(const db::TranscriptSegment& row) {
    std::vector<TokenTiming> out;
    const auto words = split_unicode_whitespace(row.text);
    if (!(row.start_time_seconds < row.end_time_seconds) || words.empty()) return out;
    std::vector<double> weights;
    double total = 0.0;
    for (auto w : words) total += weights.emplace_back(static_cast<double>(std::max<std::size_t>(utf8_length(w), 1)));
    total = std::max(total, 1.0);
    const double duration = std::max(row.end_time_seconds - row.start_time_seconds, 0.0);
    double at = row.start_time_seconds;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const bool glued = i == 0 || is_ascii_punctuation(static_cast<unsigned char>(words[i].front()));
        const double end = i + 1 == words.size() ? row.end_time_seconds : at + duration * weights[i] / total;
        std::string text = glued ? std::string() : std::string(" ");
        text.append(words[i]);
        out.push_back({.text = std::move(text), .start = at, .end = end, .prob = 1.0f});
        at = end;
    }
    return out;
}

void try_synthetic_dialogue_materialization(db::Database& db, std::string_view session_id,
                                            const db::TranscriptSegment& row, const SpeakerSpanBuilder& settings,
                                            SpanAtomizeSummary& summary) {
    const auto tokens = synthetic_dialogue_tokens(row);
    if (tokens.size() < kSyntheticMinTokens) return;
    SpanBuildInputs inputs{.external_candidates = speaker_span_materializer::dialogue_turn_candidates(tokens)};
    if (inputs.external_candidates.empty()) return;
    const auto spans = settings.build(tokens, inputs);
    if (spans.size() < 2) return;
    for (const auto& span : spans) count_span_purity(summary, span.purity);

    std::vector<CutProposal> turns;
    for (const auto& span : spans)
        if (span.boundary_left == BoundarySource::TurnCue)
            turns.push_back({.token_index = span.token_start, .source = BoundarySource::TurnCue});
    if (turns.empty()) return;
    ++summary.raw_fired;
    summary.raw_splits += turns.size();

    auto splits = kContextMaterializer.materialize(tokens, turns);
    std::stable_sort(splits.begin(), splits.end(),
                     [](const auto& a, const auto& b) { return a.token_index < b.token_index; });
    splits.erase(std::unique(splits.begin(), splits.end(),
                             [](const auto& a, const auto& b) { return a.token_index == b.token_index; }),
                 splits.end());
    if (splits.empty()) return;
    ++summary.material_fired;
    summary.material_splits += splits.size();
    const std::string described = describe_split_points(splits);
    log("[span-atomize] synthetic materializing seq={} id={} t={:.2f}-{:.2f} material_splits=[{}]",
        row.sequence_number, row.id, row.start_time_seconds, row.end_time_seconds, described);

    auto children = split_row_at_points(row, tokens, splits);
    if (!children) {
        ++summary.failed;
        log("[span-atomize] synthetic split rejected seq={} id={}: {}", row.sequence_number, row.id,
            children.error().message());
        return;
    }
    if (std::any_of(children->begin(), children->end(), span_boundary_tokens::is_unstable_span_child)) {
        log("[span-atomize] synthetic split rejected seq={} id={} unstable_child children={} material_splits=[{}]",
            row.sequence_number, row.id, children->size(), described);
        return;
    }
    write_split_children(db, session_id, row,
                         {.children = *children,
                          .splits = splits,
                          .token_source = kSyntheticSource,
                          .metadata_source = kSyntheticSource,
                          .line = "[span-atomize] synthetic"},
                         summary);
}

}  // namespace qv::diarization::speaker_span_atomizer
