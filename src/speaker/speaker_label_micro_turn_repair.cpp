/*
 * Finds short rows whose label looks misplaced, asks a language model about them in batches, and
 * copies another row's label onto a row when the answer is confident enough. The batch runner
 * knows nothing of the case shapes: a Pass supplies constant texts and parsers, and Hooks supply
 * the wording, the target row and the meaning of each verdict. Cases are collected once, before
 * the first request, but labels are rewritten in place as answers are settled. Later batches and
 * later cases therefore work with labels already changed, which makes the order of the cases
 * matter.
 */
#include "speaker/speaker_label_micro_turn_repair.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/quoted_text.h"
#include "core/unicode.h"
#include "llm/llm_priority.h"
#include "speaker/label_review_request.h"

namespace qv::speaker {
namespace {

using diarization::SegmentRow;
namespace parse = speaker_label_neighbor_repair::parse;

// The final re-pass waits on this probe; a server silent for 5 s is taken as down and every case counts failed.
constexpr std::uint32_t kHealthProbeSeconds = 5;
// A failed request loses all its cases, so batches stay small: 24 cases of 32 answer tokens plus 48 for the
// reply's framing keep one answer near 800 tokens.
constexpr std::size_t kCompactCasesPerRequest = 24;
constexpr std::uint32_t kAnswerBaseTokens = 48;
// Short replies have the least text to judge by, so only a confident answer moves one; an answer without a
// confidence sits at 0.5 and counts unsure.
constexpr double kCompactMinConfidence = 0.84;
constexpr double kCompactDefaultConfidence = 0.5;

// Enclosed-outside shape: a compact target inside a run, after a substantial outside row.
// A short reply is what a run of the other voice swallows; the outside row must hold enough speech
// to be a turn worth answering, and end within 2 s of the run. Looser bounds send more rows to the model.
constexpr std::size_t kEnclosedMaxWords = 6;
constexpr double kEnclosedMaxSeconds = 2.25;
constexpr double kOutsideMinSeconds = 2.0;
constexpr std::size_t kOutsideMinWords = 5;
constexpr double kOutsideMaxGapSeconds = 2.0;
// Singleton shape.
// A lone row with a label of its own is suspect only while short; longer, it is more likely a real turn.
constexpr std::size_t kSingletonMaxWords = 8;
constexpr double kSingletonMaxSeconds = 4.0;
// Both shapes: the rows around the target follow closely.
// Past this pause a change of speaker around the target is plausible, and the label is left alone.
constexpr double kMicroMaxGapSeconds = 0.85;

// The verdict words offered here are the ones the settle hook compares against, and the sample
// line starts with the pass's case letter. Changing either one means changing the code that reads
// it.
constexpr std::string_view kMicroSystemPrompt =
    "You repair compact speaker-label mistakes in meeting transcripts.\n\n"
    "Each case shows local neighboring rows and one TARGET row. Decide whether the\n"
    "TARGET row is a compact reply/acknowledgement attached to the wrong label.\n\n"
    "Use meeting turn-taking semantics, not names or outside knowledge.\n"
    "Speaker means the acoustic person speaking the words.\n"
    "Names in text are just words; they are not identity labels by themselves.\n\n"
    "For SINGLETON cases, TARGET has its own label between two neighboring labels:\n"
    "- Return SAME_PREV only when TARGET clearly belongs to the previous row speaker.\n"
    "- Return SAME_NEXT only when TARGET clearly belongs to the next row speaker.\n"
    "- Return KEEP when TARGET is its own speaker or ambiguous.\n\n"
    "For ENCLOSED cases, TARGET is currently labeled as part of a surrounding run:\n"
    "- Return SAME_OUTSIDE only when TARGET is a compact response from the outside\n"
    "  speaker to the run speaker, and the surrounding run continues after it.\n"
    "- Return KEEP when TARGET belongs to the surrounding run or is ambiguous.\n\n"
    "Answer one compact line per case and nothing else:\n"
    "M1 SAME_PREV 0.91 short_reason";

// Heads the user text of each batch. UNSURE matches no test in the settle hook, so it leaves the
// label alone.
constexpr std::string_view kMicroInstruction =
    "Answer exactly one line per case: M1 SAME_PREV 0.91 reason. Valid verdicts: SAME_PREV, SAME_NEXT, SAME_OUTSIDE, "
    "KEEP, UNSURE. No prose.";

// The letter has to agree with case_letter in kMicroPass, from which batch() builds the ids.
std::optional<std::string> micro_case_id(std::string_view token) { return parse::normalize_case_id(token, 'M'); }

// A pass's line, its format checked where the pass was declared.
template <class Format>
void pass_log(const Format& format, fmt::format_args args) {
    // Formatted at run time, so the compiler doesn't compare these arguments with the text. Each
    // caller has to pass them in the order and with the types that Pass declares for that line.
    log_line(fmt::vformat(fmt::string_view(format), args));
}

// Two missing labels don't count as the same.
bool micro_same(const compact_review::Label& a, const compact_review::Label& b) { return a && b && *a == *b; }

// The pause from the end of row a to the start of the later row b. It is negative when the rows
// overlap, which passes the upper limits used below.
double micro_gap(std::span<const SegmentRow> rows, std::size_t a, std::size_t b) { return rows[b].start - rows[a].end; }

}  // namespace

namespace compact_review {

std::size_t word_count(std::string_view text) { return count_alphanumeric_words(text); }

bool compact_target(std::span<const SegmentRow> rows, std::span<const std::string> texts, std::size_t index,
                    std::size_t max_words, double max_duration_secs) {
    const double d = rows[index].end - rows[index].start;
    // Written as a negated range test so that a NaN duration is refused too, as is a row that ends
    // before it starts.
    if (!(d >= 0.0 && d <= max_duration_secs)) return false;
    const std::size_t words = word_count(texts[index]);
    if (words < 1 || words > max_words) return false;
    // Reads the rows on both sides, so the index can be neither the first nor the last. Neighbours
    // need text because they are the context the model is shown.
    return !trim_unicode(texts[index - 1]).empty() && !trim_unicode(texts[index]).empty() &&
           !trim_unicode(texts[index + 1]).empty();
}

std::string row_line(std::string_view name, std::size_t index, std::span<const SegmentRow> rows,
                     std::span<const Label> labels, std::span<const std::string> texts) {
    return fmt::format("{} label={} t={:.2f}-{:.2f}: {}", name,
                       labels[index] ? std::string_view(*labels[index]) : std::string_view("NULL"), rows[index].start,
                       rows[index].end, quoted_text(trim_unicode(texts[index])));
}

std::vector<parse::Decision> read_answer(const Pass& pass, std::string_view body) {
    auto outer = parse_ordered_json(body);
    // An empty list makes batch() count all its cases as failed, the same as an answer with no
    // usable line.
    if (!outer) return {};
    const parse::LineRules rules{.keep_percent = true,
                                 .case_id = pass.case_id,
                                 .verdict = pass.verdict,
                                 .prefix = pass.case_letter};
    return parse::read_decision_lines(parse::answer_text(*outer), rules);
}

namespace {

// Lives only inside run(): it refers to the caller's pass, hooks and labels and adds to run()'s
// own summary.
struct CompactRun {
    const Pass& pass;
    const Hooks& hooks;
    std::span<Label> labels;
    LabelReviewSummary& summary;

    // Applies one decision to case c. It raises one counter, except when the target already
    // carries the wanted label, so the counters can add up to less than the number of candidates.
    void settle(std::size_t c, const parse::Decision& d) {
        // A missing confidence becomes 0.5 and a value above 1 becomes 1.
        const double confidence = std::clamp(d.confidence.value_or(kCompactDefaultConfidence), 0.0, 1.0);
        // A word the pass doesn't know becomes UNSURE, so the hook sees only canonical verdicts.
        const std::string_view verdict = pass.verdict(d.verdict).value_or("UNSURE");
        // Tested before the verdict, so a KEEP at 0.83 is counted as unsure, not as keep.
        if (confidence < kCompactMinConfidence) {
            ++summary.unsure;
            return;
        }
        const Outcome outcome = hooks.settle(c, verdict);
        if (std::holds_alternative<Keep>(outcome)) {
            ++summary.keep;
            return;
        }
        const std::size_t* source = std::get_if<std::size_t>(&outcome);
        // A null pointer means the hook answered Unsure. A source row without a label has nothing
        // to give, so it counts as unsure too.
        if (!source || !labels[*source]) {
            ++summary.unsure;
            return;
        }
        const std::size_t target = hooks.target(c);
        // The source label is read as it is now. If an earlier case moved row 5 from A to B, a
        // SAME_PREV for row 6 gives it B.
        const std::string to = *labels[*source];
        // An earlier relabel can have made the two rows agree already; then nothing is logged or
        // counted.
        if (labels[target] && *labels[target] == to) return;
        hooks.relabel_line(c, to, confidence, verdict, d.reason.value_or(""));
        labels[target] = to;
        ++summary.changed;
    }

    void batch(std::string_view server_url, std::size_t first, std::size_t k) {
        // The user text is built here, just before sending, so it shows the labels left by earlier
        // batches. The answer budget follows the batch size: 24 cases allow 24 * 32 + 48 = 816
        // tokens, 2 cases allow 112.
        const auto reply = post_review_request(server_url, pass.system_prompt, hooks.user_text(first, k),
                                               static_cast<std::uint32_t>(pass.tokens_per_case * k + kAnswerBaseTokens));
        // A failed request costs only its own batch; run() goes on with the next one.
        if (!reply.body) {
            pass_log(pass.transport, fmt::make_format_args(k, reply.body.error().message()));
            summary.failures += k;
            return;
        }
        // Adds the time of answered requests only, including those whose answer then yields no
        // decision.
        summary.latency_ms += reply.elapsed_ms;
        const std::vector<parse::Decision> decisions = read_answer(pass, *reply.body);
        if (decisions.empty()) {
            summary.failures += k;
            return;
        }
        struct Case {
            std::string case_id;
            std::size_t index = 0;
        };
        std::vector<Case> cases;
        // Numbers run on across batches: the second batch starts at c = 24, which is "M25". They
        // have to equal the ids written in the user text.
        for (std::size_t c = first; c < first + k; ++c)
            cases.push_back({.case_id = fmt::format("{}{}", pass.case_letter, c + 1), .index = c});
        parse::match_decisions(
            std::span<const Case>(cases), decisions,
            [&](const Case& c, const parse::Decision& d) { settle(c.index, d); },
            [&](const Case&) { ++summary.failures; });
    }
};

}  // namespace

LabelReviewSummary run(const Pass& pass, const Hooks& hooks, std::span<Label> labels, std::string_view server_url) {
    LabelReviewSummary summary;
    const std::size_t n = hooks.cases;
    // Without cases there is no probe, no request and no log line.
    if (n == 0) return summary;
    const std::string health = std::string(server_url) + "/health";
    // Any answer counts, an error status too: only a server that does not answer is down.
    if (!llm::llm_priority::get(health, kHealthProbeSeconds)) {
        pass_log(pass.unavailable, fmt::make_format_args(health, n));
        // With the server down, each case is counted both as a candidate and as failed, and no
        // label changes.
        summary.candidates = summary.failures = n;
        return summary;
    }
    pass_log(pass.verifying, fmt::make_format_args(n));
    summary.candidates = n;
    CompactRun run{.pass = pass, .hooks = hooks, .labels = labels, .summary = summary};
    // Batches run one after another, because each may change labels that the next one shows. 50
    // cases go out as 24, 24 and 2; the minimum keeps the last batch inside the case list.
    for (std::size_t first = 0; first < n; first += kCompactCasesPerRequest)
        run.batch(server_url, first, std::min(kCompactCasesPerRequest, n - first));
    // The values fill the placeholders by position, so this order has to match the "done" text of
    // each pass.
    pass_log(pass.done, fmt::make_format_args(summary.candidates, summary.changed, summary.keep, summary.unsure,
                                              summary.failures, summary.latency_ms));
    return summary;
}

}  // namespace compact_review

namespace speaker_label_micro_turn_repair {

// The name also goes into the case heading that the model reads, so changing it changes the
// prompt.
std::string_view kind_name(MicroTurnKind kind) {
    return kind == MicroTurnKind::Singleton ? "Singleton" : "EnclosedOutside";
}

// The shared verdict words are tried first; only a word they don't cover is compared with the
// outside forms. Both of those give the same literal, which outlives the token.
std::optional<std::string_view> normalize_verdict(std::string_view token) {
    if (auto v = parse::normalize_verdict(token)) return v;
    const std::string word = parse::verdict_word(token);
    if (word == "SAME_OUTSIDE" || word == "OUTSIDE") return "SAME_OUTSIDE";
    return std::nullopt;
}

std::vector<MicroTurnCandidate> collect_candidates(std::span<const SegmentRow> rows, std::span<const Label> labels,
                                                   std::span<const std::string> texts) {
    const std::size_t n = rows.size();
    std::vector<MicroTurnCandidate> out;
    std::vector<bool> taken(n, false);
    // Looks at four rows in a line: outside, run before, target, run after. With labels A B B B on
    // rows 4 to 7, row 6 is the target and row 4 the outside. Since the outside row directly
    // precedes the run, only a run's second row can qualify. The bound is written as a sum because
    // n - 3 would wrap around for fewer than three rows.
    for (std::size_t o = 0; o + 3 < n; ++o) {
        const std::size_t b = o + 1, t = o + 2, a = o + 3;
        if (!labels[o] || !labels[b] || !labels[t] || !labels[a]) continue;
        if (*labels[b] == *labels[o] || !micro_same(labels[t], labels[b]) || !micro_same(labels[a], labels[b]))
            continue;
        if (!compact_target(rows, texts, t, kEnclosedMaxWords, kEnclosedMaxSeconds)) continue;
        // Either measure is enough: an outside row of 1.5 s still qualifies with five words.
        if (!(rows[o].end - rows[o].start >= kOutsideMinSeconds || word_count(texts[o]) >= kOutsideMinWords))
            continue;
        // The pause before the run may be longer than those around the target: 1.4 s, 0.3 s and
        // 0.5 s pass, while 1.4 s, 0.9 s and 0.5 s don't.
        if (micro_gap(rows, o, b) > kOutsideMaxGapSeconds || micro_gap(rows, b, t) > kMicroMaxGapSeconds ||
            micro_gap(rows, t, a) > kMicroMaxGapSeconds)
            continue;
        out.push_back({.kind = MicroTurnKind::EnclosedOutside, .target = t, .outside = o});
        taken[t] = true;
    }
    for (std::size_t t = 1; t + 1 < n; ++t) {
        if (taken[t] || !labels[t - 1] || !labels[t] || !labels[t + 1]) continue;
        // The two neighbours may share a label, so A B A qualifies as well as A B C. Adjacent rows
        // can both become cases: in A B C D, both B and C are tested.
        if (*labels[t] == *labels[t - 1] || *labels[t] == *labels[t + 1]) continue;
        if (!compact_target(rows, texts, t, kSingletonMaxWords, kSingletonMaxSeconds)) continue;
        if (micro_gap(rows, t - 1, t) > kMicroMaxGapSeconds || micro_gap(rows, t, t + 1) > kMicroMaxGapSeconds)
            continue;
        out.push_back({.kind = MicroTurnKind::Singleton, .target = t});
    }
    // Numbered last, over both shapes, so the case at position c is "M<c+1>". batch() rebuilds the
    // ids from positions and depends on this.
    for (std::size_t c = 0; c < out.size(); ++c) out[c].id = fmt::format("M{}", c + 1);
    return out;
}

LabelReviewSummary repair_local_micro_turn_labels_with_llm(std::span<const SegmentRow> rows, std::span<Label> labels,
                                                           std::span<const std::string> texts,
                                                           std::string_view server_url) {
    // The loops below use one index for all three lists, so unequal lengths end the call before
    // any access. The summary then shows one failure and no candidates.
    if (labels.size() != rows.size() || texts.size() != rows.size()) {
        log("[span-label-micro-llm] skipped: length mismatch segments={} labels={} texts={}", rows.size(),
            labels.size(), texts.size());
        return LabelReviewSummary{.failures = 1};
    }
    const std::vector<MicroTurnCandidate> cases = collect_candidates(rows, labels, texts);
    // A compile-time constant, so the placeholders of each text are checked against the types
    // declared in Pass when this is built.
    static constexpr compact_review::Pass kMicroPass{
        .unavailable = "[span-label-micro-llm] server unavailable at {} - skipped {} compact-turn cases",
        .verifying = "[span-label-micro-llm] verifying {} compact-turn label candidate(s)",
        .transport = "[span-label-micro-llm] transport skipped {} cases: {}",
        .done = "[span-label-micro-llm] done candidates={} changed={} keep={} unsure={} failures={} latency_ms={}",
        .system_prompt = kMicroSystemPrompt,
        .tokens_per_case = 32,
        .case_letter = 'M',
        .case_id = &micro_case_id,
        .verdict = &normalize_verdict,
    };
    // The hooks capture the case list and the caller's spans by reference. That holds because
    // run() calls them only before it returns.
    const compact_review::Hooks hooks{
        .cases = cases.size(),
        .user_text =
            [&](std::size_t first, std::size_t count) {
                std::string out(kMicroInstruction);
                const auto line = [&](std::string_view name, std::size_t row) {
                    out += '\n';
                    out += row_line(name, row, rows, labels, texts);
                };
                for (const MicroTurnCandidate& c : std::span(cases).subspan(first, count)) {
                    out += fmt::format("\n\nCase {} {}", c.id, kind_name(c.kind));
                    // An enclosed case shows four rows and a singleton three. The outside index is
                    // set only for enclosed cases, so it may be read only in this branch.
                    if (c.kind == MicroTurnKind::EnclosedOutside) {
                        line("Outside speaker", *c.outside);
                        line("Run before", c.target - 1);
                        line("TARGET", c.target);
                        line("Run after", c.target + 1);
                    } else {
                        line("Prev", c.target - 1);
                        line("TARGET", c.target);
                        line("Next", c.target + 1);
                    }
                }
                return out;
            },
        .target = [&](std::size_t c) { return cases[c].target; },
        .settle = [&](std::size_t c, std::string_view verdict) -> compact_review::Outcome {
            const MicroTurnCandidate& m = cases[c];
            if (verdict == "KEEP") return compact_review::Keep{};
            // The label comes from the outside row, not from the row just before the target, which
            // already has the target's label.
            if (m.kind == MicroTurnKind::EnclosedOutside && verdict == "SAME_OUTSIDE") return *m.outside;
            if (m.kind == MicroTurnKind::Singleton && verdict == "SAME_PREV") return m.target - 1;
            if (m.kind == MicroTurnKind::Singleton && verdict == "SAME_NEXT") return m.target + 1;
            return compact_review::Unsure{};
        },
        .relabel_line =
            [&](std::size_t c, const std::string& to, double confidence, std::string_view verdict,
                std::string_view reason) {
                const std::size_t t = cases[c].target;
                log("[span-label-micro-llm] relabel target row={} seq={} {} -> {} conf={:.2f} verdict={} reason={}", t,
                    rows[t].sequence_number, labels[t] ? std::string_view(*labels[t]) : std::string_view("NULL"), to,
                    confidence, verdict, reason);
            },
    };
    return compact_review::run(kMicroPass, hooks, labels, server_url);
}

}  // namespace speaker_label_micro_turn_repair
}  // namespace qv::speaker
