/*
 * Repairs speaker changes that cut a sentence in two, by asking a language model about
 * neighbouring rows and checking its answers against the voices. llm_text_continuity_fix gathers
 * the pairs, sends them in one request, and hands each same-person answer to Settle::pair, which
 * merges two clusters, moves a single row or leaves the boundary. Merges go into the union-find
 * and moves into a working copy of the labels; a last pass resolves both into the result. Voice
 * evidence is drawn from the labels as received plus the merges so far, so the order of the pairs
 * matters. If the server or its reply fails, the labels come back unchanged.
 */
#include "repass/text_continuity_fix.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/number.h"
#include "core/quoted_text.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/vector_math.h"
#include "db/database.h"
#include "db/telemetry.h"
#include "db/token_features.h"
#include "llm/llm_priority.h"
#include "speaker/label_review_request.h"
#include "speaker/text_continuity_policy.h"

namespace qv::repass {
namespace {

using diarization::SegmentRow;

// Boundaries up to this pause are asked about; a longer one is seldom a sentence cut in two, and
// every pair lengthens the one batched request.
constexpr double kMaxPairGapSecs = 2.0;
// A "same person" answer merges whole clusters only at the cosine the pass's other merges ask for
// (0.82 there too); below it at most the one fragment moves.
constexpr double kStrongMergeCosine = 0.82;
// Same-person answers with a cosine between this and kStrongMergeCosine are rejected; below it voice
// votes or the text decide. Under five rows a centroid is noisy, so the rejected band is wider.
constexpr double kColdVetoThreshold = 0.45;
constexpr double kSettledVetoThreshold = 0.65;
constexpr std::size_t kSettledMinMembers = 5;
// A window view of the two rows counts as a voice vote from here; lower lets a neighbour's voice vote.
constexpr double kViewVoteCosine = 0.72;
// Multi-signal repair: enough voice families and views judged the same.
constexpr std::size_t kMultisignalMinVotes = 4;
// More than four compared, so four of four (a row with few measures) is not enough; lower
// numbers let a couple of coincidences join two people.
constexpr std::size_t kMultisignalMinTotal = 4;   // exclusive
// An answer line takes some ten tokens; the rest is room for a reply that strays into prose, so
// the last pairs' lines are not cut off.
constexpr std::uint32_t kAnswerTokensPerPair = 256;
// A local server answers its health at once; one that does not is skipped rather than holding
// up the re-pass.
constexpr std::uint32_t kHealthProbeSeconds = 5;
// One request carries every pair of the meeting, which a slow machine may take minutes over;
// past this the fix is skipped and the labels stay.
constexpr std::uint32_t kRequestSeconds = 300;
// Enough of a fragment to recognise it in the log, and of the reply to see its format.
constexpr std::size_t kLogTextBytes = 60;
constexpr std::size_t kLogReplyBytes = 300;

// The answer form asked for here is what read_same_person_pairs looks for: a number, a dot and the
// decision words. Change one and the other must follow.
constexpr std::string_view kSystemPrompt =
    "You are a transcript speaker-change classifier. You receive numbered fragment pairs and decide whether each "
    "boundary is a SAME_PERSON continuation or a DIFFERENT_SPEAKER change. Respond with exactly one line per pair: "
    "\"N. SAME_PERSON\" or \"N. DIFFERENT_SPEAKER\". No prose, no explanations.";

// Goes in front of the numbered pairs in user_message; the trailing blank line separates the rules
// from the first pair.
constexpr std::string_view kUserPreamble =
    "You are deciding if two adjacent transcript fragments are from the SAME speaker or DIFFERENT speakers.\n"
    "\n"
    "ALWAYS DIFFERENT_SPEAKER if ANY of these apply:\n"
    "- Fragment B starts with a self-introduction: \"I'm [Name]\", \"My name is\", \"Hi I'm\", \"Hello I'm\", "
    "\"I am [Name]\"\n"
    "- Fragment A ends with facilitation/handoff language: \"you go next\", \"your turn\", \"over to you\", "
    "\"go ahead\", \"[name] go\", \"[name]'s turn\"\n"
    "- Fragment A ends with \"thank you\" or \"thanks\" followed by Fragment B starting a new topic\n"
    "- Gap between fragments is > 1.0 seconds AND Fragment A ends with a complete sentence (ends with . ? !)\n"
    "\n"
    "SAME_PERSON only if ALL of these apply:\n"
    "- Fragment A ends with an incomplete clause (ends with: a conjunction, preposition, comma, or mid-word)\n"
    "- OR gap \u2264 0.3s (whisper micro-segmentation artifact)\n"
    "- Fragment B flows as the grammatical/semantic continuation of Fragment A\n"
    "\n"
    "Default to DIFFERENT_SPEAKER when uncertain.\n"
    "\n"
    "Answer ONLY with the number and the decision: \"N. SAME_PERSON\" or \"N. DIFFERENT_SPEAKER\"\n"
    "One answer per line. No explanations.\n"
    "\n";

// The labels are those received, from before any merge; Settle::pair looks up their current roots
// itself.
struct Pair {
    std::size_t a = 0;   // row index; b = a + 1
    std::size_t label_a = 0, label_b = 0;
    double gap = 0.0;
};

// A running sum with its count; n covers only members that have a vector, so it can be lower than
// the cluster's row count.
struct Centroid {
    std::vector<double> sum;
    std::size_t n = 0;
};

// A row past the end of the texts reads as empty, which later drops its pair. The view points into
// `texts` and must not outlive it.
std::string_view text_at(std::span<const std::string> texts, std::size_t i) {
    return i < texts.size() ? trim_unicode(texts[i]) : std::string_view();
}

// The trimmed text as a log line shows it: cut to 60 bytes, kept on one line.
std::string log_text(std::span<const std::string> texts, std::size_t i) {
    return escape_for_log(truncate_utf8(text_at(texts, i), kLogTextBytes));
}

// Missing, empty and out-of-range vectors all come back as null, so callers need one test. The
// pointer borrows from the list.
const std::vector<float>* vector_at(std::span<const std::optional<std::vector<float>>> list, std::size_t i) {
    return i < list.size() && list[i] && !list[i]->empty() ? &*list[i] : nullptr;
}

// Counts the values in use rather than taking the highest plus one, because the fix keeps the
// received ids and may leave gaps in them.
std::size_t distinct_labels(const ClusterLabels& labels) {
    std::set<std::size_t> seen;
    for (const auto& l : labels)
        if (l) seen.insert(*l);
    return seen.size();
}

std::string nan_or(const std::optional<float>& v) { return v ? fmt::format("{:.1f}", *v) : std::string("NaN"); }

// The union-find over label values of one run of the fix.
struct Clusters {
    // Indexed by label value: labels 0, 2 and 5 give six entries, three of them with size 0 and no
    // rows.
    std::vector<std::size_t> parents;
    std::vector<std::size_t> sizes;   // rows per label; a root's grows with its merges

    explicit Clusters(const ClusterLabels& labels) {
        std::size_t top = 0;
        for (const auto& l : labels)
            if (l) top = std::max(top, *l + 1);
        parents.resize(top);
        for (std::size_t i = 0; i < top; ++i) parents[i] = i;
        sizes.assign(top, 0);
        for (const auto& l : labels)
            if (l) ++sizes[*l];
    }
    // Shortens the path as it climbs, so it writes to `parents`; the array is not resized, and
    // spans over it stay valid.
    std::size_t find(std::size_t x) {
        while (parents[x] != x) {
            parents[x] = parents[parents[x]];
            x = parents[x];
        }
        return x;
    }
};

// Rows in cluster `root` on the labels the fix received.
std::vector<std::size_t> rows_of(std::size_t root, std::span<const std::optional<std::size_t>> labels,
                                 std::span<const std::size_t> parents) {
    // A row moved by a local repair still counts in its old cluster, since the repair changes only
    // the working labels. Merges do show, through `parents`.
    std::vector<std::size_t> out;
    // Caches the root per label value, so that each label is climbed only once however many rows
    // carry it.
    std::vector<std::optional<std::size_t>> root_of(parents.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (!labels[i] || *labels[i] >= parents.size()) continue;
        auto& r = root_of[*labels[i]];
        if (!r) r = cluster_root(parents, *labels[i]);
        if (*r == root) out.push_back(i);
    }
    return out;
}

// Averages only members that have a vector, and gives nullopt when none has: the caller then
// treats the voice evidence as unavailable instead of comparing against a zero vector.
std::optional<Centroid> centroid(std::span<const std::size_t> members,
                                 std::span<const std::optional<std::vector<float>>> joined) {
    Centroid c;
    for (std::size_t i : members) {
        const auto* v = vector_at(joined, i);
        if (!v) continue;
        // The first vector found fixes the length; longer ones are cut to it and shorter ones add
        // only what they have.
        if (c.n == 0) c.sum.assign(v->size(), 0.0);
        const std::size_t len = std::min(c.sum.size(), v->size());
        for (std::size_t d = 0; d < len; ++d) c.sum[d] += (*v)[d];
        ++c.n;
    }
    if (c.n == 0) return std::nullopt;
    return c;
}

// Needs n above 0, which holds for every centroid that `centroid` returns.
std::vector<double> centroid_mean(const Centroid& c) {
    std::vector<double> mean(c.sum.size());
    for (std::size_t d = 0; d < mean.size(); ++d) mean[d] = c.sum[d] / c.n;
    return mean;
}

// Both centroids sum the same fixed list of voice measures, so their lengths agree.
double centroid_cosine(const Centroid& a, const Centroid& b) {
    return cosine_over_shared_length(centroid_mean(a), centroid_mean(b), 1e-9);
}

// Sums and counts of each voice measure, kept by slot. Each slot has its own count, so a source
// lacking one measure still contributes the others.
class StatSums {
public:
    void add(const VoiceFamilyStats& s) {
        std::size_t f = 0;
        VoiceFamilyStats::for_each_value([&](auto m) { take(f++, s.*m); });
    }
    // The order of this list is binding: means() writes slot f into the f-th member that
    // for_each_value visits, so a swapped or added entry would put values under the wrong measure.
    void add(const db::MultimodalTokenRow& t) {
        const std::optional<double> values[] = {t.f0_mean,     t.formant_f1,  t.formant_f2,       t.formant_f3,
                                                t.jitter_pct,  t.shimmer_pct, t.hnr_db,           t.rms_mean,
                                                t.spectral_centroid, t.spectral_rolloff, t.voiced_fraction};
        for (std::size_t f = 0; f < std::size(values); ++f) take(f, values[f]);
    }
    VoiceFamilyStats means() const {
        VoiceFamilyStats out;
        std::size_t f = 0;
        // A measure with no usable value is left unset rather than written as 0, which would look
        // like a real reading.
        VoiceFamilyStats::for_each_value([&](auto m) {
            if (count_[f] > 0) out.*m = static_cast<float>(sum_[f] / static_cast<double>(count_[f]));
            ++f;
        });
        return out;
    }

private:
    template <class T>
    void take(std::size_t f, const std::optional<T>& v) {
        // Zero, negative, NaN and infinite values are left out of both sum and count: pitches of
        // 120, 0 and 130 average 125, not 83. The negated comparison is what catches NaN.
        if (!v || !(*v > 0) || !std::isfinite(*v)) return;
        sum_[f] += static_cast<double>(*v);
        ++count_[f];
    }
    double sum_[11] = {};
    std::size_t count_[11] = {};
};

struct ViewEvidence {
    std::size_t available = 0;
    std::size_t votes = 0;
    std::string detail;
};

// Compares two rows in each kind of vector they both have. Cosines of 0.80, 0.70 and 0.75 give
// three available views and two votes.
ViewEvidence view_evidence(const ViewSpans& views, std::size_t a, std::size_t b) {
    ViewEvidence out;
    std::vector<std::string> entries;
    const std::pair<std::span<const std::optional<std::vector<float>>>, std::string_view> named[] = {
        {views.joined, "joined"}, {views.one_s, "1s"}, {views.two_s, "2s"}};
    for (const auto& [list, name] : named) {
        const auto* va = vector_at(list, a);
        const auto* vb = vector_at(list, b);
        // Vectors of different lengths are not comparable; such a view counts neither as available
        // nor as a vote against.
        if (!va || !vb || va->size() != vb->size()) continue;
        // A plain dot product, so the vectors must have unit length for it to be a cosine; the
        // clamp only trims values outside -1 to 1.
        double dot = 0.0;
        for (std::size_t d = 0; d < va->size(); ++d) dot += static_cast<double>((*va)[d]) * (*vb)[d];
        const double cosine = std::clamp(dot, -1.0, 1.0);
        ++out.available;
        out.votes += cosine >= kViewVoteCosine;
        entries.push_back(fmt::format("{}={:.3f}", name, cosine));
    }
    out.detail = join(entries, ";");
    return out;
}

// Pairs are numbered from 1, as read_same_person_pairs expects. Texts go out trimmed but at full
// length; the 60-byte cut applies to the log alone.
std::string user_message(const std::vector<Pair>& pairs, std::span<const std::string> texts) {
    std::string out(kUserPreamble);
    for (std::size_t p = 0; p < pairs.size(); ++p)
        out += fmt::format("{}. [A: \"{}\"] [B: \"{}\"] (gap: {:.2f}s)\n", p + 1, text_at(texts, pairs[p].a),
                           text_at(texts, pairs[p].a + 1), pairs[p].gap);
    out += "\nAnswers:";
    return out;
}

// Walks choices[0].message.content and checks the type at every step, so an unexpected reply gives
// an empty string instead of an exception. An empty string marks no pair as the same person, which
// keeps every boundary.
std::string reply_content(std::string_view body) {
    auto json = parse_json(body);
    if (!json || !json->is_object()) return {};
    const auto choices = json->find("choices");
    if (choices == json->end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return {};
    const auto message = (*choices)[0].find("message");
    if (message == (*choices)[0].end() || !message->is_object()) return {};
    const auto content = message->find("content");
    return content != message->end() && content->is_string() ? content->get<std::string>() : std::string();
}

// One SAME_PERSON pair weighed and settled on the union-find and the working labels.
struct Settle {
    // The spans, references and the token index are borrowed: everything they point to must
    // outlive the struct and keep its place while pairs are settled.
    std::span<const SegmentRow> rows;
    const ClusterLabels& labels;
    std::span<const std::string> texts;
    std::span<const std::optional<std::vector<float>>> joined;
    const ViewSpans& views;
    std::span<const VoiceFamilyStats> row_stats;
    bool stats_from_rows = false;
    const TokenMidpointIndex* tokens = nullptr;   // cluster statistics from tokens when set
    Clusters& uf;
    // Takes the single-row moves. Kept apart from `labels` so that a move does not alter the
    // evidence for later pairs.
    ClusterLabels& working;
    TextContinuityResult& out;

    // Statistics measured per row come first, token features are the second choice, and with
    // neither the result is empty. The two sources are not mixed within a run.
    VoiceFamilyStats cluster_stats(std::size_t root) const {
        if (stats_from_rows) return cluster_voice_stats_from_segments(root, labels, uf.parents, row_stats);
        if (tokens) return cluster_voice_stats_from_token_rows(root, labels, uf.parents, rows, *tokens);
        return {};
    }

    // `number` is the pair's number in the request and serves the log only. Gathers all evidence
    // first and then takes one branch, ending in a merge, a local repair or a rejection, unless
    // the two sides are already one cluster.
    void pair(std::size_t number, const Pair& p) {
        const std::size_t a = p.a, b = p.a + 1;
        // Looked up now rather than when the pairs were gathered, because an earlier pair may have
        // merged either side.
        const std::size_t ra = uf.find(p.label_a), rb = uf.find(p.label_b);
        // An earlier merge already removed this boundary. The pair then counts as neither a merge,
        // a repair nor a kept boundary, so those totals can fall short of the candidates.
        if (ra == rb) return;

        const auto ca = centroid(rows_of(ra, labels, uf.parents), joined);
        const auto cb = centroid(rows_of(rb, labels, uf.parents), joined);
        const bool acoustic = ca && cb;
        // The 0.0 is a placeholder for the log; without both centroids the branches below do not
        // look at the cosine.
        const double cosine = acoustic ? centroid_cosine(*ca, *cb) : 0.0;
        const std::size_t n_a = ca ? ca->n : 0, n_b = cb ? cb->n : 0;
        const bool settled = n_a >= kSettledMinMembers && n_b >= kSettledMinMembers;
        // Both sides need five rows with vectors for the settled limit. At a cosine of 0.5, sizes
        // 5 and 4 use 0.45 and the pair lies in the rejected band; sizes 5 and 5 use 0.65, and it
        // goes on to votes and text.
        const double veto_threshold = settled ? kSettledVetoThreshold : kColdVetoThreshold;
        const std::string_view threshold_name = settled ? "SETTLED" : "COLD";

        const VoiceFamilyStats stats_a = cluster_stats(ra), stats_b = cluster_stats(rb);
        // Agreement is measured at two levels: between the whole clusters here, and between just
        // the two rows in `direct`. The clusters can raise a veto, the rows can lift it.
        const VoiceFamilyAgreement cluster = voice_family_agreement(stats_a, stats_b);
        VoiceFamilyAgreement direct;
        if (a < row_stats.size() && b < row_stats.size() && row_stats[a].any() && row_stats[b].any())
            direct = voice_family_agreement(row_stats[a], row_stats[b]);
        const ViewEvidence view = view_evidence(views, a, b);

        // The first way needs at least five comparisons, four votes and one of them from a view: 2
        // of 3 measures plus 2 of 3 views is 4 of 6 and passes. The second serves rows without any
        // comparable view and asks for more, five votes out of at least six measures, with
        // formants not judged different.
        const bool direct_authorized =
            (direct.total + view.available > 4 && direct.votes + view.votes > 3 && view.votes > 0) ||
            (direct.votes >= 5 && view.available == 0 && direct.total >= 6 &&
             direct.formant != FormantVerdict::Different);
        // Strong agreement between the two rows outweighs a difference between their clusters,
        // whose averages may include rows of other speakers.
        const bool f0_veto = cluster.f0_veto && !direct_authorized;
        const bool formant_veto = cluster.formant_veto && !direct_authorized;
        const bool veto = f0_veto || formant_veto;
        // Zero unless authorized, so agreement that fell short cannot pass the vote test further
        // down.
        const std::size_t voice_votes = direct_authorized ? direct.votes + view.votes : 0;
        // The larger of the two comparison counts, so the logged total may come from the clusters
        // while the votes come from the rows.
        const std::size_t voice_total = std::max(cluster.total, direct.total + view.available);
        const std::string voice_detail = fmt::format("cluster=[{}];direct=[{}];emb=[{}];direct_authorized={}",
                                                     cluster.detail, direct.detail, view.detail, direct_authorized);
        const double gap = rows[b].start - rows[a].end;
        const std::string text_a = log_text(texts, a), text_b = log_text(texts, b);

        // A lambda so that the text policy runs only in the branches that the voice leaves open.
        auto text_override = [&] {
            return speaker::text_continuity_policy::acoustic_veto_override_for_llm_same_person(
                       text_at(texts, a), text_at(texts, b), gap)
                .has_value();
        };
        // Moves only one row and leaves the union-find alone, so the rest of both clusters stays
        // apart. This is the choice where the evidence supports the continuation but not that both
        // clusters are one person.
        auto repair = [&](std::string_view reason) {
            // The row on the side of the smaller cluster moves to the larger; on equal sizes the
            // second row moves to the first one's cluster. The sizes are not adjusted for it.
            std::size_t moved = b, from = rb, to = ra;
            if (uf.sizes[ra] < uf.sizes[rb]) moved = a, from = ra, to = rb;
            // `to` is a root now but may go under another one later, which the final pass over the
            // labels resolves. A later pair that moves the same row overwrites this.
            working[moved] = to;
            ++out.repairs;
            qv::log("[llm-tc-fix] SAME_PERSON local_fragment_repair reason={} pair {} \u2014 reassigned seg {} root "
                    "{}\u2192{} without cluster union (cosine={:.4f}, veto_threshold={:.2f} {}, n_a={} n_b={}, "
                    "f0_veto={} formant_veto={}, voice_votes={}/{}, gap={:.2f}s, voice_detail={}): A=\"{}\" B=\"{}\"",
                    reason, number, rows[moved].sequence_number, from, to, cosine, veto_threshold, threshold_name,
                    n_a, n_b, f0_veto, formant_veto, voice_votes, voice_total, gap, voice_detail, text_a, text_b);
        };
        // Leaves the labels as they are. These pairs share the `kept` counter with the ones the
        // model itself called different.
        auto reject = [&](std::string_view reason) {
            ++out.kept;
            qv::log("[llm-tc-fix] SAME_PERSON rejected reason={} centroid_a={} centroid_b={} cosine={:.3f} "
                    "weak_floor={:.2f} veto_threshold={:.2f} ({}) acoustic_available={} n_a={} n_b={} f0_a={} "
                    "f0_b={} f0_diff={} formant_f1_a={} formant_f1_b={} f0_veto={} formant_veto={} voice_votes={}/{} "
                    "voice_detail={} pair {} segs {} / {} A=\"{}\" B=\"{}\"",
                    reason, p.label_a, p.label_b, cosine, kStrongMergeCosine, veto_threshold, threshold_name,
                    acoustic, n_a, n_b, nan_or(stats_a.f0_mean), nan_or(stats_b.f0_mean), nan_or(cluster.f0_diff),
                    nan_or(stats_a.formant_f1), nan_or(stats_b.formant_f1), f0_veto, formant_veto, voice_votes,
                    voice_total, voice_detail, number, rows[a].sequence_number, rows[b].sequence_number, text_a,
                    text_b);
        };
        // The last resort when voice speaks against the pair or says too little: the text policy
        // may still allow a repair, but not a merge.
        auto text_decides = [&] {
            if (text_override()) return repair("protected_unfinished_continuation");
            ++out.acoustic_veto;
            reject("acoustic_veto");
        };

        // The order of the branches matters: a merge needs a high cosine and no veto, and a veto
        // is tested before the band of weak cosines so that its pairs still get the text check.
        if (!acoustic) {
            if (text_override()) repair("protected_unfinished_continuation");
            else reject("acoustic_unavailable");
        } else if (cosine >= kStrongMergeCosine && !veto) {
            // Union by size; on equal sizes B's root goes under A's.
            std::size_t keep = ra, under = rb;
            if (uf.sizes[ra] < uf.sizes[rb]) std::swap(keep, under);
            // Only the parent link changes here. The rows receive their new label in the final
            // pass, while later pairs see the union at once through find.
            uf.parents[under] = keep;
            uf.sizes[keep] += uf.sizes[under];
            ++out.merges;
            qv::log("[llm-tc-fix] SAME_PERSON identity_merge pair {} \u2014 merged cluster {} + {} (cosine={:.4f}, "
                    "strong_threshold={:.2f}, segs {} / {}): A=\"{}\" B=\"{}\"",
                    number, p.label_a, p.label_b, cosine, kStrongMergeCosine, rows[a].sequence_number,
                    rows[b].sequence_number, text_a, text_b);
        } else if (veto) {
            // Reached even at a cosine of 0.9: pitch or formants that differ between the clusters
            // rule out a merge whatever the embedding says.
            text_decides();
        } else if (cosine >= veto_threshold) {
            // Rejected without asking the text: the cosine is too high to ignore and too low for a
            // merge.
            reject("weak_acoustic_identity");
        } else if (voice_votes >= kMultisignalMinVotes && voice_total > kMultisignalMinTotal) {
            // The vote test holds exactly when direct_authorized does: both ways to be authorized
            // bring at least four votes out of five, and without it voice_votes is 0. Changing the
            // constants or the conditions above breaks that match.
            repair("multisignal_same_voice_continuation");
        } else {
            text_decides();
        }
    }
};

}  // namespace

// Keeps a view of the token rows, not a copy, so the rows must outlive the index.
TokenMidpointIndex::TokenMidpointIndex(std::span<const db::MultimodalTokenRow> tokens) : tokens_(tokens) {
    by_midpoint_.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const double mid = (tokens[i].t_start + tokens[i].t_end) / 2.0;
        // A NaN midpoint has no place in an ordering and would break both the sort and the binary
        // search, so such tokens are left out.
        if (std::isfinite(mid)) by_midpoint_.emplace_back(mid, i);
    }
    std::sort(by_midpoint_.begin(), by_midpoint_.end());
}

// Finds the tokens whose midpoint lies in [t0, t1], both ends included. A token from 1.0 to 1.5 s
// has its midpoint at 1.25, so it counts for a row ending there and for one starting there. `out`
// is cleared first and can be reused between calls.
void TokenMidpointIndex::within(double t0, double t1, std::vector<std::size_t>& out) const {
    out.clear();
    // Index 0 is the lowest possible partner, so the search lands on the first of several tokens
    // whose midpoint is exactly t0.
    auto it = std::lower_bound(by_midpoint_.begin(), by_midpoint_.end(), std::pair<double, std::size_t>(t0, 0));
    for (; it != by_midpoint_.end() && it->first <= t1; ++it) out.push_back(it->second);
    // Back to the order of the token list; the search yields them by midpoint.
    std::sort(out.begin(), out.end());
}

// Read-only counterpart of Clusters::find for callers that hold only a const span. The step limit
// ends the climb even if the parents form a loop, and a label outside the array is returned as its
// own root.
std::size_t cluster_root(std::span<const std::size_t> parents, std::size_t label) {
    std::size_t x = label;
    for (std::size_t step = 0; step < parents.size() && x < parents.size() && parents[x] != x; ++step) x = parents[x];
    return x;
}

// Averages the per-row statistics over the cluster, so each row weighs the same however long it
// lasts.
VoiceFamilyStats cluster_voice_stats_from_segments(std::size_t root, std::span<const std::optional<std::size_t>> labels,
                                                   std::span<const std::size_t> parents,
                                                   std::span<const VoiceFamilyStats> row_stats) {
    StatSums sums;
    for (std::size_t i : rows_of(root, labels, parents))
        if (i < row_stats.size()) sums.add(row_stats[i]);
    return sums.means();
}

// Here every token weighs the same, so a long row with many tokens counts for more than a short
// one. A token whose midpoint falls on the shared edge of two member rows is added twice.
VoiceFamilyStats cluster_voice_stats_from_token_rows(std::size_t root, std::span<const std::optional<std::size_t>> labels,
                                                     std::span<const std::size_t> parents,
                                                     std::span<const SegmentRow> rows,
                                                     const TokenMidpointIndex& tokens) {
    StatSums sums;
    std::vector<std::size_t> inside;
    for (std::size_t i : rows_of(root, labels, parents)) {
        if (i >= rows.size()) continue;
        tokens.within(rows[i].start, rows[i].end, inside);
        for (std::size_t t : inside) sums.add(tokens.tokens()[t]);
    }
    return sums.means();
}

// Pairs without a readable answer stay false, so a cut-off reply only keeps boundaries. A later
// line with the same number cannot take back an earlier SAME_PERSON.
std::vector<bool> read_same_person_pairs(std::string_view content, std::size_t pairs) {
    std::vector<bool> same(pairs, false);
    for (std::string_view line : split_lines(content)) {
        line = trim_unicode(line);
        const auto dot = line.find('.');
        // Lines without a dot cannot carry an answer in the requested form; prose that does have
        // one is dropped below, when the part before the dot is not a number.
        if (line.empty() || dot == std::string_view::npos) continue;
        const auto number = parse_unsigned<std::uint64_t>(trim_unicode(line.substr(0, dot)));
        if (!number || *number < 1 || *number > pairs) continue;
        const std::string decision = to_upper_full(trim_unicode(line.substr(dot + 1)));
        // The text is already in upper case, and the form with a space is accepted too. "3. same
        // person" therefore sets index 2.
        if (decision.find("SAME_PERSON") != std::string::npos || decision.find("SAME PERSON") != std::string::npos)
            same[*number - 1] = true;
    }
    return same;
}

TextContinuityResult llm_text_continuity_fix(std::span<const SegmentRow> rows, const ClusterLabels& labels,
                                             std::span<const std::string> texts,
                                             std::span<const std::optional<std::vector<float>>> joined,
                                             const ViewSpans& views, std::span<const VoiceFamilyStats> row_stats,
                                             db::Database& db, const std::string& session_id,
                                             std::string_view server_url) {
    TextContinuityResult out;
    // Filled in before anything can fail, so every early return hands back the received labels
    // with their matching k.
    out.labels = labels;
    out.k = distinct_labels(labels);

    auto token_rows = db.get_multimodal_token_features(session_id);
    if (!token_rows) {
        qv::log("[llm-tc-fix] token feature rows unreadable for {}: {}", db::short_session_id(session_id),
                token_rows.error().describe());
        // Puts an empty list in place of the error, so that the code below can dereference
        // token_rows; the fix goes on without token statistics.
        token_rows.emplace();
    }
    if (token_rows->empty())
        qv::log("[llm-tc-fix] no multimodal token rows for {} \u2014 f0/formant VETO inactive (cosine veto still "
                "active)",
                db::short_session_id(session_id));
    // A single row with statistics is enough to make Settle take cluster statistics from the rows
    // instead of the tokens.
    const std::size_t with_stats =
        static_cast<std::size_t>(std::count_if(row_stats.begin(), row_stats.end(), [](const auto& s) { return s.any(); }));
    if (with_stats > 0)
        qv::log("[llm-tc-fix] pcm voice stats available for {}/{} final rows; token_feature_rows={} (late boundaries "
                "can still use scalar voice families)",
                with_stats, rows.size(), token_rows->size());

    // A short probe ahead of the real request, which may wait up to 300 s.
    const std::string health = std::string(server_url) + "/health";
    if (!llm::llm_priority::get(health, kHealthProbeSeconds)) {
        qv::log("[llm-tc-fix] LLM server not available at {} \u2014 skipping text-continuity D2 fix (degrade "
                "gracefully, AXIS 8)",
                health);
        return out;
    }

    std::vector<Pair> pairs;
    for (std::size_t i = 1; i < rows.size() && i < labels.size(); ++i) {
        const auto& la = labels[i - 1];
        const auto& lb = labels[i];
        // A row without a label cannot be merged or compared, and equal labels leave no boundary
        // to question.
        if (!la || !lb || *la == *lb) continue;
        const double gap = rows[i].start - rows[i - 1].end;
        // Overlapping rows have a negative gap and are left out, as is a NaN gap; a pause of
        // exactly 2.0 s is still asked about.
        if (!(gap >= 0.0 && gap <= kMaxPairGapSecs)) continue;
        // The model judges by the words, so a pair with an empty side would give it nothing to go
        // on.
        if (text_at(texts, i - 1).empty() || text_at(texts, i).empty()) continue;
        pairs.push_back({.a = i - 1, .label_a = *la, .label_b = *lb, .gap = gap});
    }
    out.candidates = pairs.size();
    if (pairs.empty()) {
        qv::log("[llm-tc-fix] no adjacent pairs with gap\u2264{:.1f}s and different labels \u2014 nothing to do",
                kMaxPairGapSecs);
        return out;
    }
    qv::log("[llm-tc-fix] {} candidate pairs (gap\u2264{:.1f}s, different labels) \u2014 batching ONE LLM call",
            pairs.size(), kMaxPairGapSecs);

    // One share more than there are pairs, as slack for text around the answers: three pairs allow
    // 256 * 4 = 1024 tokens. The minimum keeps the cast from wrapping round.
    const auto tokens = static_cast<std::uint32_t>(
        std::min<std::size_t>(kAnswerTokensPerPair * (pairs.size() + 1), std::numeric_limits<std::uint32_t>::max()));
    const auto reply =
        speaker::post_review_request(server_url, kSystemPrompt, user_message(pairs, texts), tokens, kRequestSeconds);
    if (!reply.body) {
        qv::log("[llm-tc-fix] request failed: {} \u2014 skipping D2 fix", reply.body.error().describe());
        return out;
    }
    const std::string content = reply_content(*reply.body);
    qv::log("[llm-tc-fix] LLM responded in {}ms, content ({} chars): {}", reply.elapsed_ms, content.size(),
            quoted_text(truncate_utf8(content, kLogReplyBytes)));
    const std::vector<bool> same = read_same_person_pairs(content, pairs.size());

    // Built once from the received labels and then changed by each settled pair in turn.
    Clusters uf(labels);
    ClusterLabels working = labels;
    // Lives next to token_rows in this function, since it only views them; Settle gets a pointer
    // to it when there is something to look up.
    const TokenMidpointIndex token_index(*token_rows);
    Settle settle{.rows = rows,
                  .labels = labels,
                  .texts = texts,
                  .joined = joined,
                  .views = views,
                  .row_stats = row_stats,
                  .stats_from_rows = with_stats > 0,
                  .tokens = token_rows->empty() ? nullptr : &token_index,
                  .uf = uf,
                  .working = working,
                  .out = out};
    // Pairs are settled in row order, and each sees the merges of those before it. A merge can
    // thus shift the centroids, sizes and threshold that a later pair is judged by.
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        if (same[p]) {
            // Counts the model's answers, not their outcome: rejected pairs and those already in
            // one cluster are included.
            ++out.same_person;
            settle.pair(p + 1, pairs[p]);
            continue;
        }
        ++out.kept;
        qv::log("[llm-tc-fix] DIFFERENT_SPEAKER pair {} \u2014 keeping boundary (segs {} / {}): A=\"{}\" B=\"{}\"", p + 1,
                rows[pairs[p].a].sequence_number, rows[pairs[p].a + 1].sequence_number, log_text(texts, pairs[p].a),
                log_text(texts, pairs[p].a + 1));
    }

    qv::log("[llm-tc-fix] acoustic_veto={} local_fragment_repair={} identity_merge={} same_person_decisions={}",
            out.acoustic_veto, out.repairs, out.merges, out.same_person);
    qv::log("[llm-tc-fix] {} SAME_PERSON identity merges, {} local repairs, {} DIFFERENT_SPEAKER kept (of {} "
            "candidates)",
            out.merges, out.repairs, out.kept, pairs.size());
    // Without a change the received labels are returned as they are, not even rewritten to roots.
    if (out.merges == 0 && out.repairs == 0) return out;

    // Has to wait until all pairs are settled: a row moved to cluster 2 must end up in 0 if a
    // later pair put 2 under 0. Each label becomes its root's number, and the ids are not closed
    // up afterwards.
    for (auto& l : working)
        if (l) l = uf.find(*l);
    const std::size_t before = out.k;
    out.labels = std::move(working);
    // Recounted from the labels rather than derived from the number of merges, since a repair can
    // also empty a cluster by moving its only row.
    out.k = distinct_labels(out.labels);
    qv::log("[llm-tc-fix] {} identity merges + {} local repairs -> k {} -> {} (preserve_ids)", out.merges, out.repairs,
            before, out.k);
    return out;
}

}  // namespace qv::repass
