/*
 * Finds one or two rows whose speaker label interrupts another speaker's talk and rewrites labels
 * in the caller's span. The acoustic pass compares the run's voice with the rows on either side.
 * The other pass applies rules of text and timing, rescans for the runs that remain, and sends
 * those to a model in chunks, applying the verdicts as replies come in. Both passes find runs
 * through one scan, neighbor_for_each_island, and the rules and verdicts must also pass
 * acoustic_relabel_guard. Labels are edited in place, so an earlier relabel changes what later
 * steps read and the order of steps matters.
 */
#include "speaker/speaker_label_neighbor_repair.h"

#include <algorithm>
#include <cmath>

#include "core/code_points.h"
#include "core/log.h"
#include "core/quoted_text.h"
#include "core/unicode.h"
#include "core/vector_math.h"
#include "speaker/label_review_request.h"
#include "transcription/token_text.h"

namespace qv::speaker::speaker_label_neighbor_repair {
namespace {

// 0 where no cosine is defined: the guard then sees no fit rather than a perfect one.
float guard_cosine(std::span<const float> a, std::span<const float> b) {
    // As a target fit, 0 is below kGuardMinFit and refuses the relabel; as a current fit, it is
    // too low to block one.
    return static_cast<float>(cosine_similarity(a, b).value_or(0.0));
}

// Island shape: one or two rows, at most this long, this close to both neighbours.
// A brief label change tight between two rows of one speaker is more often a clustering slip than
// a turn; a longer or further-off run is more likely a real interjection, and is left alone.
constexpr double kIslandMaxSeconds = 8.0;
// Also the largest pause the punctuation and adjacent rules accept, so changing it moves more than
// the island test.
constexpr double kIslandMaxGapSeconds = 1.5;
// The guard: the proposed speaker's profile must fit at least this well, and the current one
// must not fit better by the margin (while fitting well itself).
constexpr float kGuardMinFit = 0.68f;
// A lower fit lets the text move rows to a voice that barely matches them; a smaller margin
// takes rows from a current voice that plainly fits them better.
constexpr float kGuardCurrentMargin = 0.05f;
// The acoustic pass: both neighbours' voices close to the island's.
constexpr float kAcousticMinCosine = 0.72f;
// Each neighbour must sound like the island and the two together a little more, so one close
// neighbour cannot carry the change; lower bars merge similar-sounding speakers.
constexpr float kAcousticMinMeanCosine = 0.75f;
// Fewer words carry too little voice (and text) to judge.
constexpr std::size_t kMinIslandWords = 4;
// The overlap-question rule: a short question answered over its end.
constexpr double kOverlapMinSeconds = 0.05;
// Less overlap is timing noise, more is two voices really speaking at once; a longer last
// question is a turn of its own, so the rule keeps to short ones.
constexpr double kOverlapMaxSeconds = 1.25;
constexpr std::size_t kQuestionMaxWords = 3;
// The model review.
// A failed request loses all its cases, and each adds 28 answer tokens: 24 keep one answer
// near 720 tokens.
constexpr std::size_t kCasesPerRequest = 24;
// A relabel changes who said the rows, so only a sure answer moves them; an answer without a
// confidence counts as 0.5, unsure.
constexpr double kMinConfidence = 0.78;
constexpr double kDefaultConfidence = 0.5;

// NeighborModelReview::apply compares against these verdict words, so a word renamed here has to
// be renamed there as well.
constexpr std::string_view kNeighborSystemPrompt =
    "You repair noisy speaker labels in meeting transcripts.\n\n"
    "Each case shows nearby transcript rows and the current speaker labels. Decide if the TARGET row(s) are:\n"
    "SAME_PREV: the same person as the previous context,\n"
    "SAME_NEXT: the same person as the next context,\n"
    "KEEP: a real different speaker,\n"
    "UNSURE: ambiguous.\n\n"
    "Use text and turn-taking semantics only. Do not infer names. Do not use outside knowledge.\n"
    "Speaker means acoustic person, not quoted speech. A quotation, imagined thought, aside,\n"
    "emphasis, or sentence fragment spoken by the same acoustic person is SAME_PREV/SAME_NEXT.\n"
    "Use KEEP only for an actual reply, interjection, answer, or floor handoff by another person.\n"
    "When previous and next labels are the same, default to SAME_PREV/SAME_NEXT unless\n"
    "the target clearly reads as a standalone response from someone else.\n"
    "Answer one compact line per case and nothing else:\n"
    "C1 SAME_PREV 0.91 short_reason";

// Opens the user message of each request, ahead of the cases. Its "C1" has the form of the ids
// collect_candidates gives out.
constexpr std::string_view kNeighborInstruction =
    "Answer exactly one line per case: C1 SAME_PREV 0.91 reason. Valid verdicts: SAME_PREV, SAME_NEXT, KEEP, "
    "UNSURE. No prose.";

// The view points into the label, so use it before that label is changed. "NULL" reaches the
// model's prompt as well as the log.
std::string_view neighbor_label_text(const Label& label) { return label ? std::string_view(*label) : "NULL"; }

// Two missing labels do not count as the same. The scan therefore never joins unlabelled rows into
// a run, and the punctuation rule can give a label to a row that has none.
bool neighbor_same_label(const Label& a, const Label& b) { return a && b && *a == *b; }

// "Some(0.7)" or "None".
std::string neighbor_fit(std::optional<float> fit) { return fit ? fmt::format("Some({})", *fit) : "None"; }
std::string neighbor_fit3(std::optional<float> fit) { return fit ? fmt::format("Some({:.3f})", *fit) : "None"; }

// The first present, non-empty vector fixes the length; vectors of other lengths are left out.
class NeighborMean {
public:
    // Vectors of lengths 3, 2 and 3 give a sum of the first and third with count_ 2, so the
    // skipped one does not water down the mean.
    void add(const Embedding& e) {
        if (!e || e->empty()) return;
        if (count_ == 0) {
            sum_ = *e;
            count_ = 1;
            return;
        }
        if (e->size() != sum_.size()) return;
        for (std::size_t k = 0; k < sum_.size(); ++k) sum_[k] += (*e)[k];
        ++count_;
    }
    // Callable only on an rvalue because it moves the sum out and leaves the object spent. The
    // count check also keeps the division from meeting a zero. [1, 0] and [0, 1] give [0.5, 0.5].
    std::optional<std::vector<float>> take() && {
        if (count_ == 0) return std::nullopt;
        const auto n = static_cast<float>(count_);
        for (float& v : sum_) v /= n;
        return std::move(sum_);
    }

private:
    std::vector<float> sum_;
    std::size_t count_ = 0;
};

// Expects s <= e, since the unsigned length e - s + 1 would wrap otherwise. In a two-row island
// where one row has no embedding, the other row's voice stands for both.
std::optional<std::vector<float>> neighbor_island_mean(std::span<const Embedding> embeddings, std::size_t s,
                                                       std::size_t e) {
    if (e >= embeddings.size()) return std::nullopt;
    return mean_embedding(embeddings.subspan(s, e - s + 1));
}

// Does no bounds check of its own: both passes compare the list lengths before they get here.
std::size_t neighbor_words(std::span<const std::string> texts, std::size_t s, std::size_t e) {
    return island_token_count(texts.subspan(s, e - s + 1));
}

bool neighbor_is_island(std::span<const SegmentRow> rows, std::span<const Label> labels, std::size_t s,
                        std::size_t e) {
    // Row 0 must be ruled out before labels[s - 1] is read, as the unsigned index would wrap. e -
    // s > 1 means three rows or more.
    if (s == 0 || e - s > 1) return false;
    const Label& before = labels[s - 1];
    const Label& after = labels[e + 1];
    // Equal neighbours that differ from the run: a run found behind a relabel is no island.
    if (!neighbor_same_label(before, after) || *before == *labels[s]) return false;
    // Covers the neighbours too: one split child on either side is enough to disqualify the run.
    for (std::size_t r = s - 1; r <= e + 1; ++r)
        if (is_split_child(rows[r])) return false;
    // The length runs from the first row's start to the last row's end, so a pause between two
    // rows counts. Overlapping rows give a negative gap, which passes.
    return rows[e].end - rows[s].start <= kIslandMaxSeconds &&
           rows[s].start - rows[s - 1].end <= kIslandMaxGapSeconds &&
           rows[e + 1].start - rows[e].end <= kIslandMaxGapSeconds;
}

// Calls on_island(s, e) for each island, scanning run by run from row 0. The labels are read as
// the scan reaches them, so a callback that relabels affects only the runs after its island.
template <class OnIsland>
void neighbor_for_each_island(std::span<const SegmentRow> rows, std::span<const Label> labels, OnIsland&& on_island) {
    // collect_candidates does not compare the list lengths, so the shorter one bounds the scan.
    const std::size_t n = std::min(rows.size(), labels.size());
    std::size_t i = 0;
    while (i < n) {
        if (!labels[i]) {
            ++i;
            continue;
        }
        std::size_t e = i;
        while (e + 1 < n && neighbor_same_label(labels[e + 1], labels[i])) ++e;
        // The run touches the last row, so nothing follows that could frame it, and no further run
        // is left to look at.
        if (e + 1 >= n) break;
        if (neighbor_is_island(rows, labels, i, e)) on_island(i, e);
        // The next run starts right after this one, so islands can be neighbours of each other. In
        // A B A B A, with no relabel on the way, rows 1, 2 and 3 are each reported.
        i = e + 1;
    }
}

// Marks that belong to text already begun, so a row opening with one is read as the tail of the
// row before. The punctuation rule uses this set alone; starts_with_continuation_shape adds the
// apostrophe and lower-case letters.
bool neighbor_closing_punctuation(char32_t c) {
    return c == U')' || c == U',' || c == U'.' || c == U':' || c == U';' || c == U']' || c == U'}';
}

// The last sentence of a text that ends in "?": what follows the sentence end before that "?".
std::string_view neighbor_last_question(std::string_view question) {
    question = trim_end_unicode(question);
    // Drops the final "?" so that the search finds the sentence end before it: "We ship Friday.
    // You agree?" yields "You agree", two words. The caller must have checked for that "?",
    // because removing a character from an empty view is undefined.
    question.remove_suffix(1);
    const std::size_t end = question.find_last_of(".!?");
    return trim_unicode(end == std::string_view::npos ? question : question.substr(end + 1));
}

// The relabel rules share their shape: a row, the label it would take, and what the guard said.
struct NeighborStructural {
    std::span<const SegmentRow> rows;
    // Shared by the rules and the guard, so a relabel also shifts the speaker profiles that later
    // guard calls average.
    std::span<Label> labels;
    std::span<const std::string> texts;
    std::span<const Embedding> embeddings;
    // Counts relabels, not distinct rows: a row moved by two rules adds 2.
    std::uint64_t changed = 0;

    std::size_t words(std::size_t r) const { return count_unicode_words(texts[r]); }

    AcousticGuardDecision guard(std::size_t s, std::size_t e, std::string_view proposed) const {
        return acoustic_relabel_guard(labels, embeddings, s, e, proposed);
    }

    // The guard's answer for row i taking `proposed`; a refusal is logged under the rule's name.
    bool allowed(std::size_t i, std::string_view proposed, std::string_view rule) const {
        const auto g = guard(i, i, proposed);
        if (!g.allowed)
            log("[span-label-llm] acoustic guard blocked structural {} row={} seq={} {} -> {} reason={} target_fit={} "
                "current_fit={}",
                rule, i, rows[i].sequence_number, neighbor_label_text(labels[i]), proposed, g.reason,
                neighbor_fit(g.target_fit), neighbor_fit(g.current_fit));
        return g.allowed;
    }

    // Takes the new label by value, so the row owns its own copy of the text it was given from a
    // neighbouring row.
    void relabel(std::size_t i, std::string proposed) {
        labels[i] = std::move(proposed);
        ++changed;
    }

    // Row i takes the previous label when it starts while a short question is still being spoken
    // and is itself a question that opens mid-sentence. Example: "We ship Friday. You agree?" ends
    // at 12.4 s and "and who signs it off?" starts at 12.0 s. The overlap is 0.4 s, the last
    // question has two words and row i has five, so only the guard is left to decide.
    void overlap_question(std::size_t i) {
        const Label& prev = labels[i - 1];
        if (!prev || !labels[i] || *prev == *labels[i]) return;
        const double overlap = rows[i - 1].end - rows[i].start;
        if (overlap < kOverlapMinSeconds || overlap > kOverlapMaxSeconds || words(i) < kMinIslandWords) return;
        if (!trim_end_unicode(texts[i - 1]).ends_with('?') || !trim_start_unicode(texts[i]).ends_with('?')) return;
        if (count_unicode_words(neighbor_last_question(texts[i - 1])) > kQuestionMaxWords) return;
        // The guard comes last because it averages embeddings over the whole list and logs its
        // refusals; rows that fail the cheaper tests cost neither.
        if (!starts_with_continuation_shape(texts[i]) || !allowed(i, *prev, "overlap-question")) return;
        log("[span-label-llm] structural overlap-question relabel row={} seq={} {} -> {} overlap={:.2f}", i,
            rows[i].sequence_number, *labels[i], *prev, overlap);
        relabel(i, *prev);
    }

    // Has no minimum word count, unlike the other rules, since the opening mark is the evidence.
    // It also accepts a row without a label; the guard then has no current speaker to weigh and
    // judges by the target fit alone.
    void punctuation(std::size_t i) {
        const Label& prev = labels[i - 1];
        if (!prev || neighbor_same_label(labels[i], prev)) return;
        if (rows[i].start - rows[i - 1].end > kIslandMaxGapSeconds) return;
        const auto first = first_code_point(trim_start_unicode(texts[i]));
        if (!first || !neighbor_closing_punctuation(*first) || !allowed(i, *prev, "punctuation")) return;
        log("[span-label-llm] structural punctuation relabel row={} seq={} {} -> {}", i, rows[i].sequence_number,
            neighbor_label_text(labels[i]), *prev);
        relabel(i, *prev);
    }

    // Looks at the row before and not at the row after, so it can move a row that is no island,
    // the last row included. "We could move the" followed by "meeting to next Tuesday" meets the
    // text test: no sentence end, a lower-case start and four words.
    void adjacent_continuation(std::size_t i) {
        const Label& prev = labels[i - 1];
        if (!prev || !labels[i] || *prev == *labels[i]) return;
        if (std::max(0.0, rows[i].start - rows[i - 1].end) > kIslandMaxGapSeconds) return;
        if (words(i) < kMinIslandWords || !continues_sentence(texts[i - 1], texts[i])) return;
        if (!allowed(i, *prev, "adjacent")) return;
        log("[span-label-llm] structural adjacent continuation relabel row={} seq={} {} -> {}", i,
            rows[i].sequence_number, *labels[i], *prev);
        relabel(i, *prev);
    }

    void continuation_island(std::size_t s, std::size_t e) {
        if (neighbor_words(texts, s, e) < kMinIslandWords) return;
        if (!continues_sentence(texts[s - 1], texts[s]) || !continues_sentence(texts[e], texts[e + 1])) return;
        const std::string proposed = *labels[s - 1];
        // One decision covers the run, based on the mean of its rows, so a two-row island moves
        // whole or stays whole.
        const auto g = guard(s, e, proposed);
        if (!g.allowed) {
            log("[span-label-llm] acoustic guard blocked structural continuation rows={}..{} seq={} {} -> {} reason={} "
                "target_fit={} current_fit={}",
                s, e, rows[s].sequence_number, *labels[s], proposed, g.reason, neighbor_fit(g.target_fit),
                neighbor_fit(g.current_fit));
            return;
        }
        for (std::size_t r = s; r <= e; ++r) {
            log("[span-label-llm] structural continuation relabel row={} seq={} {} -> {}", r, rows[r].sequence_number,
                neighbor_label_text(labels[r]), proposed);
            relabel(r, proposed);
        }
    }

    // Each rule sweeps the list before the next one starts. Within a sweep, row i reads the label
    // row i - 1 may just have received, so a correction can travel down several rows, with a guard
    // check at each. The sweeps start at 1 because the rules read the row before.
    void run() {
        const std::size_t n = rows.size();
        for (std::size_t i = 1; i < n; ++i)
            if (!is_split_child(rows[i])) overlap_question(i);
        for (std::size_t i = 1; i < n; ++i)
            if (!is_split_child(rows[i])) punctuation(i);
        for (std::size_t i = 1; i < n; ++i)
            if (!is_split_child(rows[i])) adjacent_continuation(i);
        // Runs after the row rules, so it sees just the islands they left standing.
        neighbor_for_each_island(rows, labels, [&](std::size_t s, std::size_t e) { continuation_island(s, e); });
    }
};

// "{tag} label={} t={:.2}-{:.2}: {quoted trimmed text}"
void neighbor_row_line(std::string& out, std::string_view tag, const SegmentRow& row, const Label& label,
                       std::string_view text) {
    out += fmt::format("\n{} label={} t={:.2f}-{:.2f}: {}", tag, neighbor_label_text(label), row.start, row.end,
                       quoted_text(trim_unicode(text)));
}

// A two-row island yields one Before line, two TARGET lines and one After line. Collected islands
// have a row on both sides; the bounds checks matter for a candidate built some other way.
std::string neighbor_user_text(std::span<const SegmentRow> rows, std::span<const Label> labels,
                               std::span<const std::string> texts, std::span<const Candidate> chunk) {
    std::string out(kNeighborInstruction);
    for (const Candidate& c : chunk) {
        out += fmt::format("\n\nCase {}", c.case_id);
        if (c.start_row > 0)
            neighbor_row_line(out, "Before", rows[c.start_row - 1], labels[c.start_row - 1], texts[c.start_row - 1]);
        for (std::size_t r = c.start_row; r <= c.end_row; ++r) neighbor_row_line(out, "TARGET", rows[r], labels[r], texts[r]);
        if (c.end_row + 1 < rows.size())
            neighbor_row_line(out, "After", rows[c.end_row + 1], labels[c.end_row + 1], texts[c.end_row + 1]);
    }
    return out;
}

// keep, unsure and failures count cases, while changed counts rows, so the four need not add up to
// the number of candidates. A two-row island that moves adds 2 to changed.
struct NeighborModelReview {
    std::span<const SegmentRow> rows;
    std::span<Label> labels;
    std::span<const std::string> texts;
    std::span<const Embedding> embeddings;
    // The caller's own object, already holding the structural relabels, so the review adds to its
    // counters and must not reset them.
    LabelReviewSummary& summary;

    void apply(const Candidate& c, const parse::Decision& d) {
        const double confidence = std::clamp(d.confidence.value_or(kDefaultConfidence), 0.0, 1.0);
        // A verdict that cannot be normalised becomes UNSURE and leaves the rows alone.
        const std::string_view verdict = parse::normalize_verdict(d.verdict).value_or("UNSURE");
        // The bar is inclusive: 0.78 goes on, 0.77 stops here. It applies to KEEP as well, so a
        // hesitant KEEP is counted as unsure.
        if (confidence < kMinConfidence || verdict == "UNSURE") {
            ++summary.unsure;
            return;
        }
        if (verdict == "KEEP") {
            ++summary.keep;
            return;
        }
        // Whatever is not SAME_PREV by this point takes the label of the row after. The two sides
        // were equal when the island was collected, but an earlier verdict may have relabelled one
        // of them since, so the choice of side matters.
        const Label& side = verdict == "SAME_PREV" ? labels[c.start_row - 1] : labels[c.end_row + 1];
        if (!side) {   // neighbours of an island carry labels, and no pass here removes one
            ++summary.unsure;
            return;
        }
        const std::string proposed = *side;
        const std::size_t s = c.start_row;
        const std::size_t e = c.end_row;
        // Judged against the labels as they stand now, including changes made by earlier cases.
        const auto g = acoustic_relabel_guard(labels, embeddings, s, e, proposed);
        if (!g.allowed) {
            log("[span-label-llm] acoustic guard blocked llm relabel rows={}..{} seq={} {} -> {} verdict={} "
                "conf={:.2f} reason={} target_fit={} current_fit={}",
                s, e, rows[s].sequence_number, neighbor_label_text(labels[s]), proposed, verdict, confidence, g.reason,
                neighbor_fit3(g.target_fit), neighbor_fit3(g.current_fit));
            // The model asked for a move but the voice did not support it. The rows keep their
            // label, so the case is counted as keep.
            ++summary.keep;
            return;
        }
        for (std::size_t r = s; r <= e; ++r) {
            // The row may already have this label because a neighbouring island moved first;
            // skipping it keeps changed to real changes.
            if (labels[r] && *labels[r] == proposed) continue;
            log("[span-label-llm] relabel rows={}..{} seq={} {} -> {} verdict={} conf={:.2f} reason={}", s, e,
                rows[r].sequence_number, neighbor_label_text(labels[r]), proposed, verdict, confidence,
                d.reason.value_or(""));
            labels[r] = proposed;
            ++summary.changed;
        }
    }

    void chunk(std::string_view server_url, std::span<const Candidate> cases) {
        const std::size_t k = cases.size();
        // The message is built from the current labels, so a later chunk shows the model what
        // earlier chunks changed. The answer allowance follows the chunk's size: 28 * 1 + 48 = 76
        // for a single case.
        const auto reply = post_review_request(server_url, kNeighborSystemPrompt,
                                               neighbor_user_text(rows, labels, texts, cases),
                                               static_cast<std::uint32_t>(28 * k + 48));
        if (!reply.body) {
            summary.failures += k;
            log("[span-label-llm] transport skipped {} cases: {}", k, reply.body.error().message());
            return;
        }
        // Added once a body has arrived: a reply that then fails to parse still counts towards the
        // latency, a failed transport does not.
        summary.latency_ms += reply.elapsed_ms;
        auto decisions = parse::parse_response(*reply.body);
        if (!decisions) {
            summary.failures += k;
            log("[span-label-llm] parse skipped {} cases: {} resp={}", k, decisions.error().message(),
                quoted_text(parse::response_snippet(*reply.body)));
            return;
        }
        // Decisions take effect one after another, so a later one in the same reply can meet
        // labels that differ from those the model was shown.
        parse::match_decisions(
            cases, *decisions, [&](const Candidate& c, const parse::Decision& d) { apply(c, d); },
            [&](const Candidate&) { ++summary.failures; });
    }
};

}  // namespace

bool is_split_child(const SegmentRow& row) { return row.parent_segment_id || row.split_index.value_or(0) > 0; }

std::vector<Candidate> collect_candidates(std::span<const SegmentRow> rows, std::span<const Label> labels) {
    std::vector<Candidate> out;
    neighbor_for_each_island(rows, labels, [&](std::size_t s, std::size_t e) {
        // The number comes from the list's size before the push and runs on across requests: the
        // second chunk of 24 starts at C25, so an id names one island within the whole pass.
        out.push_back({.case_id = fmt::format("C{}", out.size() + 1), .start_row = s, .end_row = e});
    });
    return out;
}

// The missing unit scaling does not disturb the guard or the acoustic pass, because cosine ignores
// a vector's overall length.
std::optional<std::vector<float>> mean_embedding(std::span<const Embedding> embeddings) {
    NeighborMean mean;
    for (const Embedding& e : embeddings) mean.add(e);
    return std::move(mean).take();
}

// Leaving out the rows under test keeps a voice from being compared with itself, which would
// favour its current label. If those rows are the label's only ones, there is no profile.
std::optional<std::vector<float>> mean_label_embedding(std::span<const Label> labels,
                                                       std::span<const Embedding> embeddings,
                                                       std::string_view label, std::size_t exclude_start,
                                                       std::size_t exclude_end) {
    NeighborMean mean;
    for (std::size_t j = 0; j < labels.size(); ++j) {
        if (!labels[j] || *labels[j] != label || (j >= exclude_start && j <= exclude_end)) continue;
        if (j < embeddings.size()) mean.add(embeddings[j]);
    }
    return std::move(mean).take();
}

std::size_t island_token_count(std::span<const std::string> texts) {
    std::size_t n = 0;
    for (const std::string& t : texts) n += count_unicode_words(t);
    return n;
}


// Two hurdles: the current speaker must not fit clearly better, and the proposed one must fit well
// enough. With a target fit of 0.70, a current fit of 0.74 is within the 0.05 margin and the move
// is allowed; at 0.78 it is refused.
AcousticGuardDecision acoustic_relabel_guard(std::span<const Label> labels, std::span<const Embedding> embeddings,
                                             std::size_t start_row, std::size_t end_row, std::string_view proposed) {
    // The first row speaks for the range, which holds for islands because their rows share one
    // label. Null means unlabelled.
    const Label* current = start_row < labels.size() && labels[start_row] ? &labels[start_row] : nullptr;
    // Answered before embeddings are looked at, so a range already on target is allowed even
    // without a voice.
    if (current && **current == proposed) return {.allowed = true, .reason = "already_target"};
    const auto island = neighbor_island_mean(embeddings, start_row, end_row);
    if (!island) return {.allowed = false, .reason = "missing_target_embedding"};
    const auto profile = mean_label_embedding(labels, embeddings, proposed, start_row, end_row);
    if (!profile) return {.allowed = false, .reason = "missing_target_profile"};

    AcousticGuardDecision d{.target_fit = guard_cosine(*island, *profile)};
    if (current) {
        // A speaker with no usable rows outside the range has no profile to defend the current
        // label; current_fit stays empty and the target fit decides.
        if (auto own = mean_label_embedding(labels, embeddings, **current, start_row, end_row)) {
            d.current_fit = guard_cosine(*island, *own);
            if (*d.current_fit >= *d.target_fit + kGuardCurrentMargin && *d.current_fit >= kGuardMinFit) {
                d.reason = "current_profile_fits_better";
                return d;
            }
        }
    }
    d.allowed = *d.target_fit >= kGuardMinFit;
    d.reason = d.allowed ? "target_profile_supported" : "weak_target_profile_fit";
    return d;
}

// Does not use the guard: the island is compared with the two adjacent rows themselves, not with
// speaker profiles.
std::size_t repair_acoustic_singleton_islands(std::span<const SegmentRow> rows, std::span<Label> labels,
                                              std::span<const std::string> texts,
                                              std::span<const Embedding> embeddings) {
    if (labels.size() != rows.size() || texts.size() != rows.size() || embeddings.size() != rows.size()) {
        log("[span-label-acoustic] skipped: length mismatch segments={} labels={} texts={} embeddings={}", rows.size(),
            labels.size(), texts.size(), embeddings.size());
        return 0;
    }
    std::size_t changed = 0;
    // The list is fixed before the first relabel, while labels are read afresh for each island. In
    // A B A B A, once row 1 becomes A, the island at row 2 finds A as its target and changes
    // nothing, and row 3 then also becomes A.
    for (const Candidate& c : collect_candidates(rows, labels)) {
        const std::size_t s = c.start_row;
        const std::size_t e = c.end_row;
        if (neighbor_words(texts, s, e) < kMinIslandWords) continue;
        // A short run after a question may well be another person's answer, so a similar voice is
        // not taken as enough.
        if (trim_end_unicode(texts[s - 1]).ends_with('?')) continue;
        const Embedding& before = embeddings[s - 1];
        const Embedding& after = embeddings[e + 1];
        if (!before || !after) continue;
        const auto island = neighbor_island_mean(embeddings, s, e);
        if (!island) continue;
        const float prev_cos = guard_cosine(*before, *island);
        const float next_cos = guard_cosine(*after, *island);
        // Cosines of 0.73 and 0.75 each clear 0.72 but average 0.74 and fail; 0.73 and 0.79
        // average 0.76 and pass.
        if (!(prev_cos >= kAcousticMinCosine && next_cos >= kAcousticMinCosine &&
              (prev_cos + next_cos) / 2.0f >= kAcousticMinMeanCosine))
            continue;
        const std::string target = *labels[s - 1];
        for (std::size_t r = s; r <= e; ++r) {
            if (neighbor_same_label(labels[r], labels[s - 1])) continue;
            log("[span-label-acoustic] relabel rows={}..{} seq={} {} -> {} prev_cos={:.3f} next_cos={:.3f}", s, e,
                rows[r].sequence_number, neighbor_label_text(labels[r]), target, prev_cos, next_cos);
            labels[r] = target;
            ++changed;
        }
    }
    return changed;
}

// Judges one character. A capital, a digit or an accented letter such as "é" does not count, so
// rows opening with those are not taken as continuations. Blank text gives false.
bool starts_with_continuation_shape(std::string_view text) {
    const auto first = first_code_point(trim_start_unicode(text));
    if (!first) return false;
    const char32_t c = *first;
    return neighbor_closing_punctuation(c) || c == U'\'' || (c >= U'a' && c <= U'z');
}

bool continues_sentence(std::string_view previous, std::string_view next) {
    previous = trim_unicode(previous);
    // Blank text on either side gives no evidence of an open sentence; without this check, an
    // empty previous row would depend on how the sentence-end test treats empty text.
    if (previous.empty() || trim_start_unicode(next).empty()) return false;
    return !transcription::ends_sentence_past_closing_marks(previous) && starts_with_continuation_shape(next);
}

LabelReviewSummary repair_neighbor_label_noise_with_llm(std::span<const SegmentRow> rows, std::span<Label> labels,
                                                        std::span<const std::string> texts,
                                                        std::span<const Embedding> embeddings,
                                                        std::string_view server_url) {
    LabelReviewSummary summary;
    // The lists are read by the same row index, so unequal lengths stop the pass before a label is
    // touched. This counts as one failure, whatever the number of rows.
    if (labels.size() != rows.size() || texts.size() != rows.size() || embeddings.size() != rows.size()) {
        log("[span-label-llm] skipped: length mismatch segments={} labels={} texts={} embeddings={}", rows.size(),
            labels.size(), texts.size(), embeddings.size());
        summary.failures = 1;
        return summary;
    }
    NeighborStructural structural{.rows = rows, .labels = labels, .texts = texts, .embeddings = embeddings};
    structural.run();
    // Assigned before the review starts, because the review increments the same counter and a
    // later assignment would wipe out its count.
    summary.changed = structural.changed;

    // Must follow the structural rules: they remove islands and can create new ones, and row
    // numbers collected earlier would no longer describe the labels.
    const std::vector<Candidate> islands = collect_candidates(rows, labels);
    if (islands.empty()) return summary;
    log("[span-label-llm] verifying {} neighbor label candidates", islands.size());
    summary.candidates = islands.size();
    NeighborModelReview review{
        .rows = rows, .labels = labels, .texts = texts, .embeddings = embeddings, .summary = summary};
    // Chunks go out one at a time, in row order: 50 islands make requests of 24, 24 and 2. The min
    // keeps the last subspan inside the list.
    for (std::size_t at = 0; at < islands.size(); at += kCasesPerRequest)
        review.chunk(server_url, std::span(islands).subspan(at, std::min(kCasesPerRequest, islands.size() - at)));
    log("[span-label-llm] done candidates={} changed={} keep={} unsure={} failures={} latency_ms={}",
        summary.candidates, summary.changed, summary.keep, summary.unsure, summary.failures, summary.latency_ms);
    return summary;
}

}  // namespace qv::speaker::speaker_label_neighbor_repair
