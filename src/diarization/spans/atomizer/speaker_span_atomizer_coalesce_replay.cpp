// Phases 7 and 8 of each coalescing pass. While recording, the live decoder sometimes emits a
// stretch of one speaker's words again a little later as new rows, which survive with a pending
// speaker: such replay windows are deleted. And a short visible live row whose words, but for a
// short opening, reappear in a repair row has that opening carried into the repair row and is
// deleted.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/segment_edits.h"
#include "db/tokens.h"
#include "diarization/spans/live_replay.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_coalesce_pass.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "transcription/row_reconciliation/full_decode_reconcile.h"
#include "transcription/segment_rows.h"

namespace qv::diarization::speaker_span_atomizer::coalesce {
namespace {

using Tokens = std::span<const TokenTiming>;
using live_replay::OrderedWordCoverage;
using live_replay::ReplayRow;

// Replay windows: 2 to 4 rows, each following the previous within 0.85 s, at most 16 s long.
constexpr std::size_t kReplayMaxWindow = 4;
// A single row is scan C's case, with its own word counts.
constexpr std::size_t kReplayMinWindow = 2;
// Rows of a window follow on as one run of speech; a longer pause between them starts another.
constexpr double kReplayChainS = 0.85;
// Longer windows gather enough words to match almost anything said twice in a meeting.
constexpr double kReplayMaxSpanS = 16.0;
// A replay starts from 0.85 s before its owner's end to 4.25 s after it (a window owner), or
// 12 s after it (one earlier owner row, at most 6 rows back).
constexpr double kReplayMinLagS = -0.85;
// The decoder re-emits a window soon after the one it repeats; a longer lag is more likely the
// words said again.
constexpr double kReplayWindowMaxLagS = 4.25;
// Against one row the replay must repeat that row's very end, a tighter match, so the owner may lie
// further back, though only among the rows just before.
constexpr double kReplayRowMaxLagS = 12.0;
constexpr std::size_t kReplayOwnerLookback = 6;
// Scan B rows are weak live rows.
constexpr double kReplayMaxConfidence = 0.7;
// Coverage of a replay: 92 % of its words in order, first and last included.
constexpr double kReplayMinCover = 0.92;
// Deleting needs enough matched speech to rule out chance: ten words and 30 characters for a
// window; a lone row, with no second row backing it, 32 characters on eight words.
constexpr std::size_t kReplayMinWindowWords = 9;   // more than this
constexpr std::size_t kReplayMinWindowChars = 29;
constexpr std::size_t kReplayMinRowWords = 7;
constexpr std::size_t kReplayMinRowChars = 31;
// Two rows of the window must each replay the owner on their own, so one echoing row cannot carry
// rows that only share a few common words.
constexpr std::size_t kReplayMinOwnRowChars = 9;
constexpr std::size_t kReplayMinOwnRows = 2;
// The replayed words are the end of the owner row: they start past its first five words and
// leave at most two after them.
constexpr std::size_t kReplayMinFirstMatch = 4;   // more than this
// A replay repeats the owner's last words; a match further inside is the speaker repeating a phrase.
constexpr std::size_t kReplayMaxOwnerTail = 2;

// Prefix carry: after an opening of 1 to 4 entries, more than 3 words left, 70 % of them in the
// repair rows; the opening itself 1 to 4 words within 2 s, not a finished sentence.
constexpr double kCarryNearS = 6.0;
// Four words or fewer leave too little beside the opening to compare with the owner.
constexpr std::size_t kCarryMinEntries = 4;   // more than this
// The opening is a short lead-in the repair decode missed; a longer one is speech of its own.
constexpr std::size_t kCarryMaxOpening = 4;
constexpr std::size_t kCarryMinSuffixWords = 3;   // more than this
// Looser than the supersession covers (0.8 and up), since the words the repair lacks most, the
// opening, are kept: they move into the owner.
constexpr double kCarryMinCover = 0.7;
// A few short words match by chance; the cover must hold real text.
constexpr std::size_t kCarryMinChars = 7;
// The carried words go in front of the owner, so they must be a short lead-in said just before it.
constexpr std::size_t kCarryMaxPrefixWords = 4;
constexpr double kCarryMaxPrefixS = 2.0;
constexpr double kCarryOwnerStartS = 1.25;
constexpr std::string_view kCarrySource = "span_atomizer_visible_prefix_carry";

// The entry list of one pass: every working row with its stored tokens and replay words.
struct ReplayEntries {
    std::vector<ReplayRow> rows;
    std::vector<std::vector<std::string>> words;
    std::vector<char> live_unsplit;   // has a "live_unsplit" token
    std::vector<char> owner;          // may own a replay
    std::vector<char> weak_live;      // may be part of a scan B window
};

bool replay_weak_live(const db::TranscriptSegment& row, const StoredTokens& t) {
    bool live = false;
    for (const auto& token : t.rows) {
        if (!token.source) continue;
        const std::string& s = *token.source;
        if (s.starts_with("full_decode")) return false;
        live = live || s == "live_split" || s == "live_unsplit" || s == "span_atomizer_leading_completion" ||
               s == "span_atomizer_terminal_bridge_tail" || s == "span_atomizer_live_continuation_append";
    }
    const bool settled = row.speaker_index > 0 && row.speaker_identity_status &&
                         iequals_ascii(*row.speaker_identity_status, "assigned");
    return live && effective_confidence(row) <= kReplayMaxConfidence && !settled;
}

bool replay_owner(const StoredTokens& t) {
    return std::any_of(t.rows.begin(), t.rows.end(), [](const auto& token) {
        return token.source && (*token.source == "live_split" || *token.source == "live_unsplit" ||
                                token.source->starts_with("span_atomizer_"));
    });
}

ReplayEntries replay_entries(CoalescePass& pass) {
    ReplayEntries e;
    const auto rows = pass.rows();
    for (const auto& row : rows) {
        auto stored = pass.tokens(row);
        if (!stored)
            log("[span-atomize.live-repair] live replay token fetch failed id={}: {}", row.id, stored.error().message());
        const StoredTokens* t = stored ? *stored : nullptr;
        e.rows.push_back({.row = &row, .tokens = t ? std::span<const db::SegmentTokenRow>(t->rows)
                                                   : std::span<const db::SegmentTokenRow>()});
        e.words.push_back(live_replay::replay_words(e.rows.back()));
        const bool has_tokens = t && !t->rows.empty();
        e.live_unsplit.push_back(has_tokens && t->has_source("live_unsplit"));
        e.owner.push_back(has_tokens && replay_owner(*t));
        e.weak_live.push_back(has_tokens && replay_weak_live(row, *t));
    }
    return e;
}

const db::TranscriptSegment& replay_row(const ReplayEntries& e, std::size_t i) { return *e.rows[i].row; }

bool replay_within(double value, double lo, double hi) { return value >= lo && value <= hi; }

// Every row of [from, to) carries the flag and follows the one before it within 0.85 s.
bool replay_chained(const ReplayEntries& e, const std::vector<char>& flag, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        if (!flag[i]) return false;
        if (i > from && !(std::abs(replay_row(e, i).start_time_seconds - replay_row(e, i - 1).end_time_seconds) <=
                          kReplayChainS))
            return false;
    }
    return true;
}

bool replay_span_ok(const ReplayEntries& e, std::size_t from, std::size_t to) {
    const double span = replay_row(e, to - 1).end_time_seconds - replay_row(e, from).start_time_seconds;
    return span > 0.0 && span <= kReplayMaxSpanS;
}

std::vector<std::string> replay_window_words(const ReplayEntries& e, std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < to; ++i) out.insert(out.end(), e.words[i].begin(), e.words[i].end());
    return out;
}

bool replay_covers(const OrderedWordCoverage& c, std::size_t words, std::size_t min_chars) {
    return static_cast<double>(c.matched_words) / static_cast<double>(words) >= kReplayMinCover &&
           c.matched_chars > min_chars && c.first_word_matched && c.last_word_matched;
}

// At least two rows of the window replay the owner words on their own.
bool replay_rows_replay_alone(const ReplayEntries& e, std::size_t from, std::size_t to,
                              const std::vector<std::string>& owner_words) {
    std::size_t alone = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (e.words[i].empty()) continue;
        if (replay_covers(live_replay::ordered_word_coverage(e.words[i], owner_words), e.words[i].size(),
                          kReplayMinOwnRowChars))
            ++alone;
    }
    return alone >= kReplayMinOwnRows;
}

// The replayed words sit at the end of the owner: past its opening, with at most `max_after`
// owner words after them.
bool replay_at_owner_end(const OrderedWordCoverage& c, std::size_t owner_words, std::size_t max_after) {
    return c.first_match && c.last_match && *c.first_match > kReplayMinFirstMatch &&
           owner_words - 1 - *c.last_match <= max_after;
}

struct ReplayHit {
    std::size_t from = 0, to = 0;   // the duplicate rows
    std::vector<std::size_t> owners;
};

// Scan A: a window of live rows that replays the window of live rows right before it.
std::optional<ReplayHit> replay_scan_windows(const ReplayEntries& e) {
    const std::size_t n = e.rows.size();
    if (n <= 3) return std::nullopt;
    for (std::size_t a = 2; a + 2 <= n; ++a) {
        for (std::size_t w = std::min(kReplayMaxWindow, n - a); w >= kReplayMinWindow; --w) {
            if (!replay_chained(e, e.live_unsplit, a, a + w) || !replay_span_ok(e, a, a + w) ||
                !live_replay::candidate_window_has_pending_projection(e.rows, a, a + w))
                continue;
            const auto words = replay_window_words(e, a, a + w);
            if (words.size() <= kReplayMinWindowWords) continue;
            for (std::size_t u = std::min(a, kReplayMaxWindow); u >= kReplayMinWindow; --u) {
                const std::size_t o = a - u;
                if (!replay_chained(e, e.live_unsplit, o, a)) continue;
                if (!(replay_row(e, o).start_time_seconds < replay_row(e, a - 1).end_time_seconds)) continue;
                if (!replay_within(replay_row(e, a).start_time_seconds - replay_row(e, a - 1).end_time_seconds,
                                   kReplayMinLagS, kReplayWindowMaxLagS))
                    continue;
                const auto owner_words = replay_window_words(e, o, a);
                if (owner_words.empty()) continue;
                if (!replay_covers(live_replay::ordered_word_coverage(words, owner_words), words.size(),
                                   kReplayMinWindowChars) ||
                    !replay_rows_replay_alone(e, a, a + w, owner_words))
                    continue;
                ReplayHit hit{.from = a, .to = a + w};
                for (std::size_t i = o; i < a; ++i) hit.owners.push_back(i);
                return hit;
            }
        }
    }
    return std::nullopt;
}

// The earlier owner rows of a replay starting at entry `a`: a-1 back to a-6.
template <class F>
std::optional<std::size_t> replay_find_owner(const ReplayEntries& e, std::size_t a, F&& accepts) {
    const std::size_t lowest = a >= kReplayOwnerLookback ? a - kReplayOwnerLookback : 0;
    for (std::size_t o = a; o-- > lowest;) {
        if (!e.owner[o] || e.words[o].empty()) continue;
        if (!replay_within(replay_row(e, a).start_time_seconds - replay_row(e, o).end_time_seconds, kReplayMinLagS,
                           kReplayRowMaxLagS))
            continue;
        if (accepts(o)) return o;
    }
    return std::nullopt;
}

// Scan B: a window of weak live rows that replays the end of one earlier row.
std::optional<ReplayHit> replay_scan_window_against_row(const ReplayEntries& e) {
    const std::size_t n = e.rows.size();
    for (std::size_t a = 1; a + 2 <= n; ++a) {
        for (std::size_t w = std::min(kReplayMaxWindow, n - a); w >= kReplayMinWindow; --w) {
            if (!replay_chained(e, e.weak_live, a, a + w) || !replay_span_ok(e, a, a + w) ||
                !live_replay::candidate_window_has_pending_projection(e.rows, a, a + w))
                continue;
            const auto words = replay_window_words(e, a, a + w);
            if (words.size() <= kReplayMinWindowWords) continue;
            auto owner = replay_find_owner(e, a, [&](std::size_t o) {
                const auto c = live_replay::ordered_word_coverage(words, e.words[o]);
                return replay_at_owner_end(c, e.words[o].size(), kReplayMaxOwnerTail) &&
                       replay_covers(c, words.size(), kReplayMinWindowChars) &&
                       replay_rows_replay_alone(e, a, a + w, e.words[o]);
            });
            if (owner) return ReplayHit{.from = a, .to = a + w, .owners = {*owner}};
        }
    }
    return std::nullopt;
}

// Scan C: one live row that replays the end of one earlier row.
std::optional<ReplayHit> replay_scan_row(const ReplayEntries& e) {
    for (std::size_t r = 1; r < e.rows.size(); ++r) {
        const auto& row = replay_row(e, r);
        const double duration = row.end_time_seconds - row.start_time_seconds;
        if (!e.live_unsplit[r] || !(duration > 0.0 && duration <= kReplayMaxSpanS) ||
            !live_replay::candidate_window_has_pending_projection(e.rows, r, r + 1))
            continue;
        const auto& words = e.words[r];
        if (words.size() <= kReplayMinRowWords) continue;
        auto owner = replay_find_owner(e, r, [&](std::size_t o) {
            const auto c = live_replay::ordered_word_coverage(words, e.words[o]);
            return replay_at_owner_end(c, e.words[o].size(), kReplayMaxOwnerTail) &&
                   replay_covers(c, words.size(), kReplayMinRowChars);
        });
        if (owner) return ReplayHit{.from = r, .to = r + 1, .owners = {*owner}};
    }
    return std::nullopt;
}

std::string replay_ids(const ReplayEntries& e, const std::vector<std::size_t>& at) {
    std::vector<std::int64_t> ids;
    for (std::size_t i : at) ids.push_back(replay_row(e, i).id);
    return fmt::format("[{}]", fmt::join(ids, ", "));
}

}  // namespace

std::size_t delete_live_replay_window_duplicate(CoalescePass& pass) {
    const ReplayEntries e = replay_entries(pass);
    auto hit = replay_scan_windows(e);
    if (!hit) hit = replay_scan_window_against_row(e);
    if (!hit) hit = replay_scan_row(e);
    if (!hit) return 0;
    std::vector<std::size_t> duplicates;
    std::size_t deleted = 0;
    for (std::size_t i = hit->from; i < hit->to; ++i) {
        duplicates.push_back(i);
        const auto& row = replay_row(e, i);
        if (auto r = db::delete_segment_and_tokens_by_id(pass.db(), pass.session_id(), row.id); !r) {
            log("[span-coalesce] failed deleting live replay duplicate id={}: {}", row.id, r.error().message());
            continue;
        }
        ++deleted;
    }
    if (deleted == 0) return 0;
    log("[span-coalesce] deleted live replay window duplicate_ids={} owner_ids={} text=\"{}\"",
        replay_ids(e, duplicates), replay_ids(e, hit->owners),
        preview_text(live_replay::preview_window(e.rows, hit->from, hit->to)));
    return deleted;
}

std::size_t carry_visible_prefix_into_repair_owner(CoalescePass& pass) {
    for (const auto& v : pass.rows()) {
        const StoredTokens* vt = pass.tokens_or_log(v, "visible suffix supersession");
        if (!vt) continue;
        const Tokens tokens = vt->timing;
        if (tokens.empty() || vt->repair_generated || !is_visible_supersede_candidate(v)) continue;
        const auto owners = repair_owners_near(pass, v, kCarryNearS);
        if (owners.empty()) continue;
        const auto owner_words = owner_text_words(owners);

        // (token position, word) of every token that has a word.
        std::vector<std::size_t> at;
        std::vector<std::string> words;
        for (std::size_t i = 0; i < tokens.size(); ++i)
            if (auto w = normalized_word_for_alignment(tokens[i].text)) at.push_back(i), words.push_back(std::move(*w));
        if (words.size() <= kCarryMinEntries) continue;

        std::optional<std::size_t> opening;
        for (std::size_t j = 1; j <= kCarryMaxOpening && !opening; ++j) {
            const std::span<const std::string> suffix = std::span(words).subspan(j);
            if (suffix.size() <= kCarryMinSuffixWords) break;
            const auto cover = normalized_word_coverage(suffix, owner_words);
            if (static_cast<double>(cover.words) / static_cast<double>(suffix.size()) < kCarryMinCover ||
                cover.chars <= kCarryMinChars)
                continue;
            if (std::any_of(owners.begin(), owners.end(), [&](const auto* o) { return row_first_word_matches(*o, suffix[0]); }))
                opening = j;
        }
        if (!opening) continue;

        const Tokens prefix = tokens.first(at[*opening]);
        const std::size_t prefix_words = span_boundary_tokens::lexical_word_count(prefix);
        const double prefix_end = prefix.back().end;
        const double prefix_span = prefix_end - prefix.front().start;
        if (prefix_words < 1 || prefix_words > kCarryMaxPrefixWords || !(prefix_span > 0.0 && prefix_span <= kCarryMaxPrefixS) ||
            span_boundary_tokens::ends_with_terminal_mark(prefix.back().text))
            continue;
        const auto rest = token_alignment_words(tokens.subspan(at[*opening]));
        if (rest.empty()) continue;
        // Owners are in start order: the first whose opening matches starts earliest.
        auto carry = std::find_if(owners.begin(), owners.end(),
                                  [&](const auto* o) { return row_first_word_matches(*o, rest.front()); });
        if (carry == owners.end()) continue;
        const db::TranscriptSegment& owner = **carry;
        if (!(std::abs(owner.start_time_seconds - prefix_end) <= kCarryOwnerStartS) || !(tokens.front().start < prefix_end))
            continue;

        // Read afresh: these are the tokens written back behind the prefix.
        auto stored = db::get_segment_tokens(pass.db(), pass.session_id(), owner.id);
        if (!stored) {
            log("[span-coalesce] visible suffix owner token fetch failed id={}: {}", owner.id, stored.error().message());
            return 0;
        }
        std::vector<TokenTiming> carried(prefix.begin(), prefix.end());
        std::vector<TokenTiming> owner_tokens;
        for (const auto& t : *stored)
            owner_tokens.push_back(
                {.text = t.token_text, .start = t.t_start, .end = t.t_end, .prob = static_cast<float>(t.token_prob)});
        transcription::trim_duplicate_splice_boundary(carried, owner_tokens);
        carried.insert(carried.end(), owner_tokens.begin(), owner_tokens.end());
        if (carried.empty()) continue;
        const double start = carried.front().start, end = carried.back().end;
        const std::string text(trim_unicode(reconstruct_text_from_tokens(carried)));
        if (!std::isfinite(start) || !(start < end) || text.empty()) continue;

        db::Database& db = pass.db();
        const bool written = commit_edit(
            db,
            [&]() -> Status {
                if (auto r = db::update_segment_text_time_by_id(db, owner.id, text, start, end); !r) {
                    log("[span-coalesce] failed carrying visible prefix to repair owner id={}: {}", owner.id,
                        r.error().message());
                    return r;
                }
                if (auto r = db::replace_segment_tokens(db, pass.session_id(), owner.id,
                                                        transcription::to_decoded_tokens(carried), kCarrySource);
                    !r) {
                    log("[span-coalesce] failed rewriting carried-prefix owner tokens id={}: {}", owner.id,
                        r.error().message());
                    return r;
                }
                if (auto r = db::delete_segment_and_tokens_by_id(db, pass.session_id(), v.id); !r) {
                    log("[span-coalesce] failed deleting carried-prefix candidate id={}: {}", v.id, r.error().message());
                    return r;
                }
                return {};
            },
            [&](const Error& e) {
                log("[span-coalesce] failed carrying visible prefix to repair owner id={}: {}", owner.id, e.message());
            });
        if (!written) return 0;
        log("[span-coalesce] carried visible prefix candidate_id={} owner_id={} prefix=\"{}\" owner=\"{}\"", v.id,
            owner.id, preview_text(trim_unicode(reconstruct_text_from_tokens(prefix))), preview_text(text));
        return 1;
    }
    return 0;
}

}  // namespace qv::diarization::speaker_span_atomizer::coalesce
