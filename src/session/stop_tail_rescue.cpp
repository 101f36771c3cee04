#include "session/stop_tail_rescue.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/sample_math.h"
#include "core/code_points.h"
#include "core/events.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/segment_edits.h"
#include "db/segments.h"
#include "session/app_state.h"
#include "session/live_commit.h"
#include "session/system_row_bounds.h"
#include "transcription/engine.h"
#include "transcription/token_text.h"
#include "transcription/token_timeline.h"

namespace qv::session {
namespace {

using transcription::starts_with_space_or_punctuation;
using transcription::token_end_or_start;
using transcription::token_ends_sentence;
using Tokens = std::span<const TokenTiming>;
using Rows = std::span<const db::TranscriptSegment>;

constexpr double kTrRate = 16000.0;   // the session buffer's sample rate
// Less audio than this holds no sentence worth a second decode.
constexpr double kTrMinAudioS = 1.0;
// Rows and tokens this close to the anchor or the audio's end still count as inside.
constexpr double kTrMarginS = 0.25;
// A last word may end this far past the audio's end: the decoder stretches a final token's end.
constexpr double kTrEndAllowanceS = 0.75;
// A last word less sure than this at the very end is more often noise than speech; it is dropped.
constexpr float kTrTrailingMinProb = 0.4f;
// A few unsure words after a long pause at the very end are usually the decoder's invention.
constexpr double kTrIslandGapS = 2.0;
constexpr std::size_t kTrIslandMaxContent = 3;
// Above this a first word (or a repeat's first word) is taken as heard, not guessed.
constexpr float kTrSureProb = 0.65f;
// Content words starting more than this before the anchor belong to the row before it.
constexpr double kTrEarlyLeadS = 0.08;
// How far before a "." token a lone letter may start and still form one abbreviation ("U" ". S.").
constexpr double kTrDotLookBackS = 0.65;
// The owned prefix: a long exact run of the text shown just before the anchor. Shorter runs
// match by chance; rows further back than the reach are not on screen near the tail.
constexpr double kTrPrefixReachS = 24.0;
constexpr std::size_t kTrPrefixMinChars = 30;
// The run must also hold ten words and cross a boundary between shown rows: lower, and a phrase
// one row merely contains is cut from the rescue as if already on screen.
constexpr std::size_t kTrPrefixMinUnits = 10;
constexpr std::size_t kTrPrefixMinRows = 2;
// Words found in a row that ended this recently are the row's own, not a new sentence.
constexpr double kTrOwnedRecentS = 12.0;
// A rescue of at most this many content words is too little to replace rows that exist.
constexpr std::size_t kTrWeakMaxContent = 2;
// Tail rows long enough to judge must be spanned this much by the new decode to be replaced.
constexpr double kTrCoverMinRowS = 1.2;
constexpr std::size_t kTrCoverMinWords = 4;
// Spanning 60 % of a row counts as having heard it; higher keeps rows the rescue could replace,
// lower replaces rows the new decode only touched.
constexpr double kTrCoverMin = 0.6;
// An uncovered span is appended only when it is a few sure words of some length: less is
// usually the decoder filling silence.
constexpr std::size_t kTrSpanMinContent = 3;
constexpr float kTrSpanMeanProb = 0.75f;
constexpr double kTrSpanMinS = 0.75;
// A row's last words said again this soon after it ended are its own, cut a beat early.
constexpr double kTrRunReachS = 1.5;
// A decoder loop: the same word at least this many times, this share of the tail, and spread
// over this long or held in tokens this long (whisper's repeat on silence).
// Four repeats making 40 % of the tail are more than a speaker's "no, no, no"; the 4 s spread
// or a 1.2 s token tells a loop over silence from a quick real repeat.
constexpr std::size_t kTrLoopMinUnits = 4;
constexpr double kTrLoopMinShare = 0.4;
constexpr double kTrLoopSpanS = 4.0;
constexpr double kTrLoopLongTokenS = 1.2;
// Rescued words ending this long before the audio's end leave speech undecoded: the rest is
// decoded once more, from this far back, unless it is quieter than speech.
constexpr double kTrSuffixGapS = 4.0;
// Starting a second before the last rescued word gives the decode that word to start on;
// further back decodes again more of what was kept.
constexpr double kTrSuffixBackS = 1.0;
constexpr double kTrSuffixMinRms = 0.01;
constexpr std::size_t kTrPreviewChars = 120;   // characters of a text shown in a log line

constexpr double kTrNan = std::numeric_limits<double>::quiet_NaN();

std::string_view tr_ltrim(std::string_view s) { return trim_start_unicode(s); }
bool tr_begins_with_dot(const TokenTiming& t) { return tr_ltrim(t.text).starts_with('.'); }
bool tr_proper(const TokenTiming& t) { return std::isfinite(t.start) && std::isfinite(t.end) && t.end > t.start; }

std::string tr_normalized(std::string_view text) {
    std::string out;
    char32_t c = 0;
    for (std::size_t i = 0; i < text.size();) {
        i += code_point_at(text, i, c);
        if (is_unicode_alphanumeric(c)) append_lowercase_full(out, c);
    }
    return out;
}

bool tr_fuzzy(std::string_view a, std::string_view b) {
    if (a == b) return true;
    const auto& shorter = a.size() <= b.size() ? a : b;
    const auto& longer = a.size() <= b.size() ? b : a;
    return utf8_length(shorter) >= 4 && longer.find(shorter) != std::string_view::npos;
}

bool tr_system(const db::TranscriptSegment& row) {
    auto lane = db::normalize_audio_source(row.audio_source);
    return lane && *lane == db::kSystemLane;
}

bool tr_valid(const db::TranscriptSegment& row) {
    return tr_system(row) && std::isfinite(row.start_time_seconds) && std::isfinite(row.end_time_seconds) &&
           row.end_time_seconds > row.start_time_seconds;
}

std::vector<db::TranscriptSegment> tr_valid_rows(Rows rows) {
    std::vector<db::TranscriptSegment> out;
    for (const auto& r : rows)
        if (tr_valid(r)) out.push_back(r);
    return out;
}

std::string tr_text(Tokens tokens) {
    std::string text;
    for (const auto& t : tokens) text += t.text;
    return std::string(tr_ltrim(text));
}

std::string tr_preview(std::string_view text) { return escape_for_log(take_utf8_chars(text, kTrPreviewChars)); }

std::vector<std::string> tr_token_words(Tokens tokens) {
    std::vector<std::string> out;
    for (const auto& t : tokens)
        if (auto w = tr_normalized(t.text); !w.empty()) out.push_back(std::move(w));
    return out;
}

std::size_t tr_sample_index(double seconds) { return static_cast<std::size_t>(std::llround(seconds * kTrRate)); }

std::size_t tr_row_count(Tokens tokens, double cap) {
    const auto ranges = bounded_system_token_ranges_with_hints(tokens, {}, cap);
    return std::max<std::size_t>(ranges.size(), 1);
}

// A pending system row of the rescued tokens, numbered from the live counter.
Segment tr_row(AppState& state, Tokens tokens, double start, double end, std::string text) {
    return transcription::pending_system_row(static_cast<std::uint32_t>(state.next_sequence_number.fetch_add(1)),
                                             {tokens.begin(), tokens.end()}, std::move(text), start, end);
}

LiveCommitOutcome tr_commit(AppState& state, EventSink* app, std::string_view session_id, Segment row) {
    return commit_segment_span_aware(state, app, session_id, std::move(row), "system",
                                     WriteSource::initial_insert_turn_stream, {.emit = true, .sync = true});
}

// ---- the anchor ---------------------------------------------------------------------------

// The single-letter token just before a token that opens with "." ("U" ". S."): the anchor
// moves back to it so an abbreviation is not cut in two.
std::optional<double> tr_letter_before_dot(Tokens raw, std::size_t i) {
    for (std::size_t j = i; j-- > 0;) {
        const auto& t = raw[j];
        if (tail_rescue_single_letter_content_token(t) && token_end_or_start(t) <= raw[i].start + kTrMarginS &&
            raw[i].start - t.start <= kTrDotLookBackS)
            return t.start;
    }
    return std::nullopt;
}

double tr_refine_anchor(Tokens raw, double a, double t) {
    if (!std::isfinite(a)) return a;
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto& tok = raw[i];
        if (std::isfinite(tok.start) && tok.start >= a - kTrMarginS && tok.start <= t + kTrMarginS &&
            token_end_or_start(tok) <= t + kTrEndAllowanceS) {
            found = i;
            break;
        }
    }
    if (!found) return a;
    std::size_t i = *found;
    if (tr_begins_with_dot(raw[i]) && i > 0) return tr_letter_before_dot(raw, i).value_or(a);
    if (i > 0 && tr_begins_with_dot(raw[i - 1]) && raw[i - 1].start >= a - kTrDotLookBackS &&
        raw[i].start - token_end_or_start(raw[i - 1]) <= kTrMarginS) {
        i -= 1;
        if (i > 0) return tr_letter_before_dot(raw, i).value_or(a);
    }
    return a;
}

// ---- the owned prefix ---------------------------------------------------------------------

// Leading kept tokens that spell, character for character, 30 or more characters of at least
// two rows shown just before the anchor: they are dropped with what ends their sentence.
std::size_t tr_drop_character_prefix(std::vector<TokenTiming>& kept, Rows rows, double a) {
    std::vector<const db::TranscriptSegment*> prefix;
    for (const auto& r : rows)
        if (tr_valid(r) && r.start_time_seconds < a - kTrMarginS && r.end_time_seconds + kTrPrefixReachS >= a)
            prefix.push_back(&r);
    std::sort(prefix.begin(), prefix.end(), [](const auto* x, const auto* y) {
        if (x->start_time_seconds != y->start_time_seconds) return x->start_time_seconds < y->start_time_seconds;
        if (x->end_time_seconds != y->end_time_seconds) return x->end_time_seconds < y->end_time_seconds;
        return x->id < y->id;
    });
    std::u32string seq;
    std::vector<std::int64_t> owner;
    for (const auto* r : prefix)
        for (const auto& word : tail_rescue_row_words(r->text))
            for (char32_t c : code_points(word)) {
                seq.push_back(c);
                owner.push_back(r->id);
            }
    if (seq.size() < kTrPrefixMinChars) return 0;

    struct Unit {
        std::size_t token;
        std::u32string chars;
    };
    std::vector<Unit> units;
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (auto w = tr_normalized(kept[i].text); !w.empty()) units.push_back({i, code_points(w)});
    if (units.empty()) return 0;

    struct Attempt {
        std::size_t at = 0, units = 0, chars = 0, last = 0;
    } best;
    for (std::size_t u0 = 0; u0 < std::min<std::size_t>(units.size(), 2); ++u0)
        for (std::size_t p = 0; p < seq.size(); ++p) {
            std::size_t pos = p, matched = 0;
            for (std::size_t u = u0; u < units.size(); ++u) {
                const auto& c = units[u].chars;
                if (pos + c.size() > seq.size() || seq.compare(pos, c.size(), c) != 0) break;
                pos += c.size();
                ++matched;
            }
            if (pos - p > best.chars) best = {p, matched, pos - p, u0 + matched - 1};
        }
    std::size_t rows_matched = best.chars > 0 ? 1 : 0;
    for (std::size_t k = best.at + 1; k < best.at + best.chars; ++k)
        if (owner[k] != owner[k - 1]) ++rows_matched;
    if (best.units < kTrPrefixMinUnits || best.chars < kTrPrefixMinChars || rows_matched < kTrPrefixMinRows) return 0;

    std::size_t cut = units[best.last].token + 1;
    while (cut < kept.size() && !tail_rescue_token_has_content(kept[cut]) && token_ends_sentence(kept[cut])) ++cut;
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(cut));
    return cut;
}

struct TrSentence {
    bool found = false;
    std::size_t end = 0;   // one past its sentence end
    std::vector<std::string> words;
    RowOwnership owned = RowOwnership::not_owned;
};

// The sentence that starts at `from`: up to the first sentence end at or after its first
// content token.
TrSentence tr_sentence(const std::vector<TokenTiming>& kept, std::size_t from, Rows visible, double a) {
    TrSentence s;
    std::size_t c = from;
    while (c < kept.size() && !tail_rescue_token_has_content(kept[c])) ++c;
    std::size_t e = c;
    while (e < kept.size() && !token_ends_sentence(kept[e])) ++e;
    if (c >= kept.size() || e >= kept.size()) return s;
    s.found = true;
    s.end = e + 1;
    s.words = tr_token_words(Tokens(kept).subspan(from, s.end - from));
    if (!s.words.empty()) s.owned = tail_rescue_unit_owned_by_visible_rows(s.words, visible, a);
    return s;
}

bool tr_usable(const TrSentence& s) { return s.found && !s.words.empty() && s.owned != RowOwnership::not_owned; }

// Whether the opening sentence repeats a visible row. A short one (under 3 words) is judged by
// what follows it: it goes when the next sentence is long, or when the next ones are short
// repeats too.
bool tr_drop_first_sentence(const std::vector<TokenTiming>& kept, Rows visible, double a, std::size_t& end) {
    const auto s1 = tr_sentence(kept, 0, visible, a);
    if (!tr_usable(s1)) return false;
    end = s1.end;
    if (s1.words.size() >= 3) return s1.owned == RowOwnership::owned_recently;
    const auto s2 = tr_sentence(kept, s1.end, visible, a);
    if (!tr_usable(s2)) return false;
    if (s2.words.size() >= 3) return true;
    if (s2.owned != RowOwnership::owned_recently) return false;
    const auto s3 = tr_sentence(kept, s2.end, visible, a);
    if (!tr_usable(s3) || (s3.owned == RowOwnership::owned_long_ago && s3.words.size() <= 2)) return false;
    if (s2.words.size() + s3.words.size() > 2) return true;
    const auto s4 = tr_sentence(kept, s3.end, visible, a);
    if (!s4.found || s4.words.empty()) return false;
    return s4.owned == RowOwnership::owned_recently || s4.words.size() > 2;
}

std::size_t tr_drop_sentence_prefix(std::vector<TokenTiming>& kept, Rows rows, double a) {
    std::vector<db::TranscriptSegment> visible;
    for (const auto& r : rows)
        if (tr_valid(r) && r.start_time_seconds < a - kTrMarginS) visible.push_back(r);
    if (visible.empty()) return 0;
    std::size_t dropped = 0;
    while (!kept.empty()) {
        if (!tail_rescue_token_has_content(kept.front())) {
            kept.erase(kept.begin());
            ++dropped;
        }
        std::size_t end = 0;
        if (!tr_drop_first_sentence(kept, visible, a, end)) break;
        kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(end));
        dropped += end;
    }
    return dropped;
}

}  // namespace

// ---- predicates -----------------------------------------------------------------------------

bool tail_rescue_token_has_content(const TokenTiming& token) { return has_alphanumeric(token.text); }

bool tail_rescue_single_letter_content_token(const TokenTiming& token) {
    std::string_view s = trim_unicode(token.text);
    while (!s.empty() && is_ascii_punctuation(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_ascii_punctuation(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return utf8_length(s) == 1;
}

std::vector<std::string> tail_rescue_row_words(std::string_view text) {
    std::vector<std::string> out;
    for (auto piece : split_unicode_whitespace(text))
        if (auto w = tr_normalized(piece); !w.empty()) out.push_back(std::move(w));
    return out;
}

RowOwnership tail_rescue_unit_owned_by_visible_rows(std::span<const std::string> words, Rows visible_rows, double a) {
    bool contained = false;
    for (const auto& row : visible_rows) {
        const auto row_words = tail_rescue_row_words(row.text);
        if (words.empty() || row_words.size() < words.size()) continue;
        for (std::size_t i = 0; i + words.size() <= row_words.size(); ++i) {
            bool all = true;
            for (std::size_t j = 0; j < words.size() && all; ++j) all = tr_fuzzy(words[j], row_words[i + j]);
            if (!all) continue;
            if (row.end_time_seconds >= a - kTrOwnedRecentS) return RowOwnership::owned_recently;
            contained = true;
            break;
        }
    }
    return contained ? RowOwnership::owned_long_ago : RowOwnership::not_owned;
}

bool tail_rescue_covers_existing_rows(Tokens tokens, Rows tail_rows) {
    for (const auto& row : tail_rows) {
        const double start = row.start_time_seconds, end = row.end_time_seconds;
        const double length = end - start;
        if (!(length >= kTrCoverMinRowS) || tail_rescue_row_words(row.text).size() < kTrCoverMinWords) continue;
        double earliest = std::numeric_limits<double>::infinity(), latest = -earliest;
        for (const auto& t : tokens) {
            if (!tail_rescue_token_has_content(t)) continue;
            const double s = std::max(t.start, start), e = std::min(token_end_or_start(t), end);
            if (!(e > s)) continue;
            earliest = std::min(earliest, s);
            latest = std::max(latest, e);
        }
        const double cover = latest > earliest ? std::clamp((latest - earliest) / length, 0.0, 1.0) : 0.0;
        if (cover < kTrCoverMin) return false;
    }
    return true;
}

bool tail_rescue_residual_range_has_degenerate_final_unigram_loop(Tokens tokens, std::size_t start, std::size_t end) {
    end = std::min(end, tokens.size());
    std::vector<std::size_t> units;
    std::vector<std::string> words;
    for (std::size_t i = start; i < end; ++i)
        if (auto w = tr_normalized(tokens[i].text); !w.empty()) {
            units.push_back(i);
            words.push_back(std::move(w));
        }
    if (units.size() < kTrLoopMinUnits) return false;
    std::size_t run = 1;
    while (run < units.size() && words[units.size() - 1 - run] == words.back()) ++run;
    if (run < kTrLoopMinUnits || static_cast<double>(run) < kTrLoopMinShare * static_cast<double>(units.size()))
        return false;
    const auto& first = tokens[units[units.size() - run]];
    const auto& last = tokens[units.back()];
    if (token_end_or_start(last) - first.start >= kTrLoopSpanS) return true;
    for (std::size_t k = units.size() - run; k < units.size(); ++k) {
        const auto& t = tokens[units[k]];
        if (tr_proper(t) && t.end - t.start >= kTrLoopLongTokenS) return true;
    }
    return first.prob < kTrSureProb;
}

std::optional<std::pair<std::size_t, std::size_t>> tail_rescue_valid_uncovered_range(Tokens tokens, std::size_t start,
                                                                                     std::size_t end) {
    end = std::min(end, tokens.size());
    while (start < end && !tail_rescue_token_has_content(tokens[start])) ++start;
    while (end > start && !tail_rescue_token_has_content(tokens[end - 1]) && !token_ends_sentence(tokens[end - 1])) --end;
    if (start >= end || !starts_with_space_or_punctuation(tokens[start].text)) return std::nullopt;
    std::size_t content = 0;
    double sum = 0.0;
    float first_prob = 0.0f;
    for (std::size_t i = start; i < end; ++i) {
        if (!tail_rescue_token_has_content(tokens[i])) continue;
        if (content == 0) first_prob = tokens[i].prob;
        ++content;
        sum += tokens[i].prob;
    }
    if (content < kTrSpanMinContent || first_prob < kTrSureProb ||
        sum / static_cast<double>(content) < static_cast<double>(kTrSpanMeanProb))
        return std::nullopt;
    const double s = tokens[start].start, e = token_end_or_start(tokens[end - 1]);
    if (!std::isfinite(s) || !std::isfinite(e) || e - s < kTrSpanMinS) return std::nullopt;
    if (!token_ends_sentence(tokens[end - 1])) return std::nullopt;
    if (tail_rescue_residual_range_has_degenerate_final_unigram_loop(tokens, start, end)) return std::nullopt;
    return std::pair{start, end};
}

// ---- filters --------------------------------------------------------------------------------

std::vector<TokenTiming> filter_tail_rescue_tokens(Tokens tokens, double a, double t) {
    std::vector<TokenTiming> out;
    for (const auto& tok : tokens)
        if (std::isfinite(tok.start) && tok.start >= a - kTrMarginS && tok.start <= t + kTrMarginS &&
            token_end_or_start(tok) <= t + kTrEndAllowanceS)
            out.push_back(tok);

    while (!out.empty()) {
        const auto& last = out.back();
        bool drop = last.start > t + kTrMarginS || token_end_or_start(last) > t + kTrEndAllowanceS;
        if (!drop) {
            // Trailing punctuation is as sure as the word it closes.
            std::optional<float> prob;
            for (std::size_t k = out.size(); k-- > 0 && !prob;)
                if (tail_rescue_token_has_content(out[k])) prob = out[k].prob;
            drop = prob && *prob < kTrTrailingMinProb;
        }
        if (!drop) break;
        out.pop_back();
    }

    if (out.size() >= 2)
        for (std::size_t k = out.size() - 1; k >= 1; --k) {
            if (!(out[k].start - token_end_or_start(out[k - 1]) >= kTrIslandGapS)) continue;
            std::size_t content = 0;
            float first_prob = 1.0f;
            for (std::size_t i = k; i < out.size(); ++i)
                if (tail_rescue_token_has_content(out[i]) && content++ == 0) first_prob = out[i].prob;
            if (content >= 1 && content <= kTrIslandMaxContent && first_prob < kTrSureProb) out.resize(k);
            break;
        }

    std::size_t first = 0;
    while (first < out.size() && !tail_rescue_token_has_content(out[first])) ++first;
    while (first < out.size() && tail_rescue_token_has_content(out[first]) && out[first].start + kTrEarlyLeadS < a &&
           !tr_begins_with_dot(out[first]))
        ++first;
    while (first < out.size() && !starts_with_space_or_punctuation(out[first].text) && out[first].start <= a + kTrMarginS) {
        // A lone letter stays when it is an abbreviation's ("U." or "U" before ".S.").
        const auto& tok = out[first];
        if (tail_rescue_single_letter_content_token(tok) &&
            (trim_unicode(tok.text).find('.') != std::string_view::npos ||
             (first + 1 < out.size() && tr_begins_with_dot(out[first + 1]))))
            break;
        ++first;
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first));
    return out;
}

std::vector<TokenTiming> filter_turn_stream_final_flush_tokens(Tokens tokens, double a, double t) {
    auto out = filter_tail_rescue_tokens(tokens, a, t);
    std::size_t content = 0;
    const TokenTiming* first = nullptr;
    for (const auto& tok : out)
        if (tail_rescue_token_has_content(tok) && content++ == 0) first = &tok;
    if (content == 0 || content >= 7) return out;
    if (content <= 3 && first->prob < kTrSureProb) return {};
    if (std::any_of(out.begin(), out.end(), token_ends_sentence)) return out;
    // Without a sentence end, a piece that opens mid-sentence is an unfinished fragment.
    const auto opening = first_code_point(tr_ltrim(first->text));
    const bool mid_sentence = opening && (is_unicode_lowercase(*opening) ||
                                          (is_unicode_alphanumeric(*opening) && !is_unicode_alphabetic(*opening)) ||
                                          is_ascii_punctuation(*opening));
    return mid_sentence ? std::vector<TokenTiming>{} : out;
}

// ---- rows -----------------------------------------------------------------------------------

std::vector<TailRow> system_tail_rows_for_rescue(AppState& state, std::string_view session_id, double a) {
    auto rows = db::get_segments(state.db, session_id);
    if (!rows) {
        qv::log("[turn-stream.tail_rescue] delete skipped: failed to load rows: {}", rows.error().describe());
        return {};
    }
    std::vector<TailRow> out;
    for (const auto& r : *rows)
        if (tr_system(r) && std::isfinite(r.start_time_seconds) && r.start_time_seconds >= a - kTrMarginS)
            out.push_back({r.id, r.start_time_seconds});
    return out;
}

std::size_t delete_system_tail_rows_for_rescue(AppState& state, std::string_view session_id,
                                               std::span<const TailRow> rows) {
    std::size_t deleted = 0;
    for (const auto& r : rows) {
        if (auto ok = db::delete_segment_and_tokens_by_id(state.db, session_id, r.id); !ok) {
            qv::log("[turn-stream.tail_rescue] failed to delete tail row id={} start={:.2f}: {}", r.id, r.start,
                    ok.error().describe());
            continue;
        }
        ++deleted;
    }
    return deleted;
}

std::size_t commit_tail_rescue_uncovered_spans(AppState& state, EventSink* app, std::string_view session_id,
                                               Tokens tokens, Rows rows) {
    if (tokens.empty() || rows.empty()) return 0;
    const auto valid = tr_valid_rows(rows);
    std::vector<std::string> norm;
    std::vector<std::size_t> lexical;   // tokens with a normalized text
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        norm.push_back(tr_normalized(tokens[i].text));
        if (!norm.back().empty()) lexical.push_back(i);
    }
    std::vector<bool> covered(tokens.size(), false);
    for (const auto& row : valid) {
        const auto words = tail_rescue_row_words(row.text);
        std::size_t cursor = 0;
        std::optional<std::size_t> last_covered;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const auto& t = tokens[i];
            if (!tr_proper(t)) continue;
            const double mid = (t.start + t.end) / 2.0;
            if (mid < row.start_time_seconds - kTrMarginS || mid > row.end_time_seconds + kTrMarginS) continue;
            if (!norm[i].empty()) {
                for (std::size_t w = cursor; w < words.size(); ++w)
                    if (tr_fuzzy(norm[i], words[w])) {
                        covered[i] = true;
                        last_covered = i;
                        cursor = w + 1;
                        break;
                    }
            } else if (last_covered && *last_covered + 1 == i && token_ends_sentence(t) && cursor >= words.size()) {
                covered[i] = true;
                last_covered = i;
            }
        }
        // The row's last words said again just after it (the live row ended a beat early).
        if (words.size() < 3 || lexical.size() < 3) continue;
        bool run_found = false;
        for (std::size_t k = 0; k < lexical.size() && !run_found; ++k) {
            const double s = tokens[lexical[k]].start;
            if (!(s > row.end_time_seconds + kTrMarginS && s <= row.end_time_seconds + kTrRunReachS)) continue;
            for (std::size_t p = 0; p + 3 <= words.size() && !run_found; ++p) {
                const std::size_t r = words.size() - p;
                if (k + r > lexical.size()) continue;
                bool all = true;
                for (std::size_t j = 0; j < r && all; ++j) all = tr_fuzzy(norm[lexical[k + j]], words[p + j]);
                if (!all) continue;
                run_found = true;
                for (std::size_t j = 0; j < r; ++j) covered[lexical[k + j]] = true;
                for (std::size_t i = lexical[k + r - 1] + 1;
                     i < tokens.size() && norm[i].empty() && token_ends_sentence(tokens[i]); ++i)
                    covered[i] = true;
            }
        }
    }

    std::size_t committed = 0;
    auto commit_range = [&](std::size_t from, std::size_t to) {
        auto range = tail_rescue_valid_uncovered_range(tokens, from, to);
        if (!range) return;
        const auto span = tokens.subspan(range->first, range->second - range->first);
        double start = std::numeric_limits<double>::infinity(), end = -start;
        for (const auto& t : span) {
            start = std::min(start, t.start);
            end = std::max(end, token_end_or_start(t));
        }
        if (!std::isfinite(start) || !std::isfinite(end) || !(end > start)) return;
        std::string text = tr_text(span);
        if (trim_unicode(text).empty()) return;
        const std::size_t rows_made = tr_row_count(span, state.switches.system_row_max_secs);
        qv::log("[turn-stream.tail_rescue] appended uncovered span start={:.2f} end={:.2f} tokens={} rows={} "
                "text=\"{}\"",
                start, end, span.size(), rows_made, tr_preview(text));
        if (tr_commit(state, app, session_id, tr_row(state, span, start, end, std::move(text))).stored > 0)
            committed += rows_made;
    };
    std::optional<std::size_t> run_start;
    for (std::size_t i = 0; i <= tokens.size(); ++i) {
        const bool open = i < tokens.size() && !covered[i] && tr_proper(tokens[i]);
        if (open && !run_start) run_start = i;
        if (!open && run_start) {
            commit_range(*run_start, i);
            run_start.reset();
        }
    }
    return committed;
}

std::size_t commit_tail_rescue_suffix_uncovered(AppState& state, EventSink* app, std::string_view session_id,
                                                transcription::TranscriptionEngine& engine,
                                                std::span<const float> samples, double rescued_end, double t) {
    const double s = std::max(rescued_end - kTrSuffixBackS, 0.0);
    const std::size_t from = tr_sample_index(s);
    if (from >= samples.size()) return 0;
    const std::size_t tail_from = std::min(tr_sample_index(rescued_end), samples.size());
    const double rms = audio::rms(samples.subspan(tail_from));
    if (rms < kTrSuffixMinRms) {
        qv::log("[turn-stream.tail_rescue] suffix repair skipped: low speech energy end={:.2f} audio={:.2f} rms={:.4f}",
                rescued_end, t, rms);
        return 0;
    }
    auto decoded = engine.transcribe_with_prompt(samples.subspan(from), std::nullopt, s);
    if (!decoded) {
        qv::log("[turn-stream.tail_rescue] suffix repair decode err: {}", decoded.error().describe());
        return 0;
    }
    std::vector<TokenTiming> raw;
    for (const auto& seg : *decoded) raw.insert(raw.end(), seg.tokens.begin(), seg.tokens.end());
    if (raw.empty()) {
        qv::log("[turn-stream.tail_rescue] suffix repair decoded no tokens start={:.2f} audio={:.2f}", s, t);
        return 0;
    }
    const auto kept = filter_tail_rescue_tokens(raw, std::max(rescued_end - kTrMarginS, s), t);
    auto rows = db::get_segments(state.db, session_id);
    if (!rows) {
        qv::log("[turn-stream.tail_rescue] suffix repair skipped: row snapshot failed: {}", rows.error().describe());
        return 0;
    }
    const auto valid = tr_valid_rows(*rows);
    const std::size_t appended = commit_tail_rescue_uncovered_spans(state, app, session_id, kept, valid);
    qv::log("[turn-stream.tail_rescue] suffix repair rescue_end={:.2f} audio={:.2f} raw_tokens={} kept_tokens={} "
            "appended_uncovered={}",
            rescued_end, t, raw.size(), kept.size(), appended);
    return appended;
}

// ---- the rescue -----------------------------------------------------------------------------

TailRescueOutcome commit_turn_stream_stop_tail_rescue(AppState& state, EventSink* app, std::string_view session_id,
                                                      transcription::TranscriptionEngine& engine, double window_secs) {
    auto loaded = state.audio_buffer_manager.with(
        [&](transcription::AudioBufferManager& buffer) { return buffer.load_session_audio(session_id); });
    if (!loaded) {
        qv::log("[turn-stream.tail_rescue] unavailable: failed to load archived audio: {}", loaded.error().describe());
        return {};
    }
    const std::vector<float>& samples = *loaded;
    if (samples.empty()) {
        qv::log("[turn-stream.tail_rescue] unavailable: archived audio is empty");
        return {};
    }
    const double t = static_cast<double>(samples.size()) / kTrRate;
    if (t < kTrMinAudioS) return {};
    const double ws = std::max(t - window_secs, 0.0);
    const std::size_t first_sample = tr_sample_index(ws);
    if (first_sample >= samples.size()) return {};

    std::vector<db::TranscriptSegment> rows;
    if (auto read = db::get_segments(state.db, session_id)) rows = std::move(*read);
    else
        qv::log("[turn-stream.tail_rescue] row snapshot failed; using token anchor only: {}", read.error().describe());
    double a = kTrNan;
    for (const auto& r : rows)
        if (tr_system(r) && std::isfinite(r.start_time_seconds) && r.start_time_seconds >= ws - kTrMarginS)
            a = std::isnan(a) ? r.start_time_seconds : std::min(a, r.start_time_seconds);

    auto decoded = engine.transcribe_with_prompt(std::span(samples).subspan(first_sample), std::nullopt, ws);
    if (!decoded) {
        qv::log("[turn-stream.tail_rescue] decode err: {}", decoded.error().describe());
        return {};
    }
    std::vector<TokenTiming> raw;
    for (auto& seg : *decoded) {
        seg.speaker_index = 0;
        raw.insert(raw.end(), seg.tokens.begin(), seg.tokens.end());
    }
    if (raw.empty()) {
        qv::log("[turn-stream.tail_rescue] decoded no tokens window={:.2f}-{:.2f}", ws, t);
        return {};
    }
    if (std::isnan(a)) a = raw.front().start;
    a = tr_refine_anchor(raw, a, t);

    auto kept = filter_tail_rescue_tokens(raw, a, t);
    std::size_t trimmed = 0;
    if (std::isfinite(a) && !kept.empty()) {
        trimmed += tr_drop_character_prefix(kept, rows, a);
        trimmed += tr_drop_sentence_prefix(kept, rows, a);
    }

    const auto content =
        static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), tail_rescue_token_has_content));
    std::vector<db::TranscriptSegment> tail;
    for (const auto& r : rows)
        if (tr_valid(r) && r.start_time_seconds >= a - kTrMarginS) tail.push_back(r);
    if (content == 0 || (content <= kTrWeakMaxContent && !tail.empty())) {
        qv::log("[turn-stream.tail_rescue] skipped weak rescue raw_tokens={} kept={} content={} existing_tail_rows={} "
                "replace_start={:.2f}",
                raw.size(), kept.size(), content, tail.size(), a);
        return {};
    }

    if (!tail.empty() && !tail_rescue_covers_existing_rows(kept, tail)) {
        const auto valid = tr_valid_rows(rows);
        const std::size_t appended = commit_tail_rescue_uncovered_spans(state, app, session_id, kept, valid);
        qv::log("[turn-stream.tail_rescue] skipped rescue: token coverage insufficient for existing tail rows "
                "replace_start={:.2f} rows={} kept_tokens={} appended_uncovered={}",
                a, tail.size(), kept.size(), appended);
        if (appended == 0) return {};
        std::size_t suffix = 0;
        if (const double e = token_end_or_start(kept.back()); e + kTrSuffixGapS < t)
            suffix = commit_tail_rescue_suffix_uncovered(state, app, session_id, engine, samples, e, t);
        return {true, appended + suffix};
    }

    auto span = transcription::token_window_span(kept);
    if (!span || !std::isfinite(span->first)) return {};
    const double start = span->first, end = std::min(span->second, t + kTrEndAllowanceS);
    if (!(end > start)) return {};
    std::string text = tr_text(kept);
    if (trim_unicode(text).empty()) return {};
    const std::string preview = tr_preview(text);
    const std::size_t rows_made = tr_row_count(kept, state.switches.system_row_max_secs);

    // The rows to replace are noted before the new row exists (it would count among them), and
    // go only once it is stored: a failed commit must not cost the tail its text.
    const auto replaced = system_tail_rows_for_rescue(state, session_id, a);
    const auto stored = tr_commit(state, app, session_id, tr_row(state, kept, start, end, std::move(text)));
    if (stored.stored == 0) return {};
    const std::size_t deleted =
        stored.all_stored() ? delete_system_tail_rows_for_rescue(state, session_id, replaced) : 0;
    qv::log("[turn-stream.tail_rescue] replacing tail window={:.2f}-{:.2f} replace_start={:.2f} raw_tokens={} "
            "kept_tokens={} trimmed_owned_prefix={} deleted_rows={} rows={} text=\"{}\"",
            ws, t, a, raw.size(), kept.size(), trimmed, deleted, rows_made, preview);
    if (deleted > 0 && app) {
        app->emit("transcript:corrected", std::to_string(deleted));
    }
    std::size_t total = rows_made;
    if (end + kTrSuffixGapS < t)
        total += commit_tail_rescue_suffix_uncovered(state, app, session_id, engine, samples, end, t);
    return {true, total};
}

}  // namespace qv::session
