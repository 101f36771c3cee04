// The per-iteration user prompt of the page-editor controller.
#include <algorithm>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "notes/qel_controller.h"

namespace qv::notes::qel_controller {
namespace {

// Always the loop's iteration ceiling, whatever cap a run computed.
constexpr int kIterationDenominator = 60;
// Other blocks fill the index up to 60 after the pre-loaded ones and the headings: more costs
// prompt on every iteration, fewer leaves the model more to pull in with gather_block.
constexpr std::size_t kIndexBudget = 60;
// The prompt's cluster heading says "same first-120-chars": the two move together.
constexpr std::size_t kClusterKeyChars = 120;
// Short blocks (a label, a date) repeat by nature and are not duplicates worth removing.
constexpr std::size_t kClusterKeyMinChars = 20;
// The biggest clusters, cut keys and the first ids are enough to steer a dedupe; the rest is
// only counted, to keep the prompt short.
constexpr std::size_t kClustersListed = 6;
constexpr std::size_t kClusterKeyShown = 70;
constexpr std::size_t kClusterIdsShown = 8;
// The most relevant facts only: each line costs prompt on every iteration.
constexpr std::size_t kFactsListed = 20;
// The recent decisions the model reads to avoid repeating itself; older ones cost prompt
// and say little about what it is doing now.
constexpr std::size_t kDecisionGroups = 8;
// Counts printed outcomes only; notes of other kinds inside a group do not use up this limit.
constexpr std::size_t kOutcomesPerDecision = 2;
// Twice in a row can be a deliberate retry; the third time the model is stuck and is told to pivot.
constexpr std::size_t kRepeatThreshold = 3;
// Enough of the outcome to name the target, short enough for a warning line.
constexpr std::size_t kRepeatTargetChars = 80;
// The prompt's section heading says "last 10": the two move together.
constexpr std::size_t kRawNotes = 10;

// The note kinds recent_actions prints beneath a decision. A kind that is not listed here is
// passed over there and appears only in the raw notes, so a new outcome kind has to be added to be
// seen.
constexpr std::string_view kOutcomeKinds[] = {
    "gather",         "gather-block",        "gather-block-skipped", "gather-empty",      "gather-web",
    "gather-web-blocked", "gather-web-empty", "gather-web-error",    "gather-note",       "gather-note-blocked",
    "gather-note-empty", "gather-note-error", "gather-entity",       "gather-entity-blocked", "gather-entity-empty",
    "gather-entity-error", "rerank",          "drop-fact",           "merge-facts",       "merge-facts-empty",
    "plan",           "plan-empty",          "plan-warning",         "execute",           "execute-empty",
    "execute-rejected", "verify",            "verify-skipped",       "done",              "done-blocked",
    "think",          "ask-user",            "controller-error",     "controller-bail"};
// The note kinds whose text can stand for the target of a decision in repeat_warning. The list is
// narrower than kOutcomeKinds: a decision followed only by, say, a "think" note has the target
// "(no outcome)".
constexpr std::string_view kSubjectKinds[] = {
    "plan",         "done",          "verify",           "execute",           "gather-web",
    "plan-empty",   "gather-note",   "gather-block",     "gather-empty",      "plan-warning",
    "done-blocked", "gather-entity", "execute-rejected", "gather-web-blocked", "gather-block-skipped"};

// Taking the array by reference lets N be deduced, so the lists above can grow without a separate
// count. The match is exact.
template <std::size_t N>
bool one_of(std::string_view kind, const std::string_view (&kinds)[N]) {
    return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

// The first test that matches wins, so their order sets the priority. A failed verify comes before
// plan progress: with 3 of 5 steps done and a failed verify the hint is FIX, not EXECUTE.
std::string phase_hint(const Scratchpad& pad) {
    // Facts read from page blocks carry a source beginning with "block:". Facts from elsewhere do
    // not count, so a pad holding only web facts is still told to gather the page index.
    const bool seeded =
        std::any_of(pad.facts.begin(), pad.facts.end(), [](const Fact& f) { return f.source.starts_with("block:"); });
    const auto done = std::count_if(pad.plan.begin(), pad.plan.end(),
                                    [](const PlanStep& s) { return s.status == PlanStepStatus::Done; });
    if (!seeded) return "GATHER — call gather_page_index (no chunked seed ran)";
    if (pad.plan.empty()) return "PLAN — chunks are read; commit a fact-grounded plan now (do NOT skip to execute)";
    if (pad.verify && !pad.verify->pass) return "FIX — verify failed; address the failed dimensions then re-verify";
    if (done == 0) return "EXECUTE — work the plan, one step per iteration";
    if (static_cast<std::size_t>(done) < pad.plan.size()) return "EXECUTE — keep working through the plan";
    if (!pad.verify) return "VERIFY — run verify against the draft";
    // Reached only with a seeded page, every plan step done and a verify that passed.
    return "DONE — verify passed; call done";
}

// Lower-cased ASCII, whitespace collapsed, cut to 120 characters.
std::string cluster_key(std::string_view text) {
    return std::string(take_utf8_chars(collapse_whitespace(to_lower_ascii(text)), kClusterKeyChars));
}

// Groups blocks by the start of their normalized text and describes the groups of two or more. It
// returns an empty string when there are none, so page_index can append the result without a test.
std::string cluster_text(const std::vector<Block>& blocks) {
    std::map<std::string, std::vector<std::string_view>> by_key;
    for (const auto& b : blocks) {
        auto key = cluster_key(b.text);
        // The length is taken after whitespace is collapsed, so blank and padded short blocks drop
        // out too. Counting characters rather than bytes treats non-ASCII text the same way.
        if (utf8_length(key) < kClusterKeyMinChars) continue;
        by_key[std::move(key)].push_back(b.id);
    }
    // The pointers refer to entries of by_key, which must stay alive and unchanged until the lines
    // are built; the ids in turn are views into the caller's blocks.
    std::vector<std::pair<const std::string*, const std::vector<std::string_view>*>> clusters;
    for (const auto& [key, ids] : by_key)
        if (ids.size() >= 2) clusters.emplace_back(&key, &ids);
    if (clusters.empty()) return "";
    // Keys come sorted from the map, so a stable sort by size keeps ties in key order.
    std::stable_sort(clusters.begin(), clusters.end(),
                     [](const auto& a, const auto& b) { return a.second->size() > b.second->size(); });
    std::vector<std::string> lines;
    // With 9 clusters, the 6 largest are listed and the closing text counts 3 more.
    for (std::size_t i = 0; i < std::min(clusters.size(), kClustersListed); ++i) {
        const auto& [key, ids] = clusters[i];
        std::vector<std::string> shown(ids->begin(), ids->begin() + std::min(ids->size(), kClusterIdsShown));
        // A cluster of 11 ids prints the first 8, in page order, followed by " + 3 more".
        const auto more =
            ids->size() > kClusterIdsShown ? fmt::format(" + {} more", ids->size() - kClusterIdsShown) : std::string();
        lines.push_back(fmt::format("  • '{}…' appears in {} blocks: [{}]{}", take_utf8_chars(*key, kClusterKeyShown),
                                    ids->size(), join(shown, ", "), more));
    }
    const auto rest = clusters.size() > kClustersListed
                          ? fmt::format(" (+ {} more cluster(s) not shown)", clusters.size() - kClustersListed)
                          : std::string();
    // Begins with a blank line because page_index places it straight after its summary sentence.
    return "\n\n📋 DUPLICATE BLOCK CLUSTERS DETECTED in this page (same first-120-chars across multiple blocks):\n" +
           join(lines, "\n") + rest +
           "\n→ If your task asks you to dedupe / consolidate / collapse duplicates: consider issuing `remove` ops "
           "against the redundant block ids (keep the first, remove the rest) OR a `merge` op combining cluster "
           "members. A pure `replace` on one anchor only changes that one block — the duplicates remain.";
}

// Picks blocks in three rounds: those already held as facts, then headings, then the rest in page
// order until 60 are shown. With 200 blocks, 12 held as facts and 10 other headings, 38 more are
// added; the summary then reports 12 pre-loaded, 48 previewed and 140 omitted.
std::string page_index(const std::vector<Block>& blocks, const std::vector<Fact>& facts) {
    std::unordered_map<std::string_view, std::string_view> fact_of_block;
    // Cuts the 6 characters of "block:" to get the block id. The source is made a string_view
    // before substr because a substring of the string itself would be a temporary, leaving the map
    // key dangling. When several facts name one block, the last one supplies the annotation.
    for (const auto& f : facts)
        if (f.source.starts_with("block:")) fact_of_block[std::string_view(f.source).substr(6)] = f.id;

    std::vector<char> chosen(blocks.size(), 0);
    std::size_t pre = 0, shown = 0;
    // Counts blocks, not facts: two facts from one block add one, and a fact whose block is not on
    // the page adds none.
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (fact_of_block.contains(blocks[i].id)) chosen[i] = 1, ++pre, ++shown;
    // Facts and headings ignore the budget. If they come to 70, all 70 are shown and the next loop
    // adds nothing. The chosen test keeps a heading that is already a fact from being counted
    // twice.
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (!chosen[i] && blocks[i].kind.starts_with("heading_")) chosen[i] = 1, ++shown;
    for (std::size_t i = 0; i < blocks.size() && shown < kIndexBudget; ++i)
        if (!chosen[i]) chosen[i] = 1, ++shown;
    // Cannot wrap below zero, since each block raises shown at most once.
    const auto omitted = blocks.size() - shown;

    std::string out = fmt::format(
        "Page has {} blocks. {} are pre-loaded as facts (annotated with their fact id below); {} more are previewed "
        "here. {}{}\n\n",
        blocks.size(), pre, shown - pre,
        omitted == 0 ? std::string("All blocks shown.")
                     : fmt::format("{} blocks omitted to keep the prompt focused — use `gather_block` with a phrase "
                                   "from a chunked-seed summary or known heading to pull any of them into facts.",
                                   omitted),
        cluster_text(blocks));
    bool first = true;
    // Output follows page order, not the order in which the rounds chose the blocks, so headings
    // stay above the text they introduce.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (!chosen[i]) continue;
        const auto& b = blocks[i];
        if (!first) out += '\n';
        first = false;
        if (auto it = fact_of_block.find(b.id); it != fact_of_block.end())
            out += fmt::format("- [{}] {} ({}): {}", b.id, b.kind, it->second, trim_note(b.text));
        else
            out += fmt::format("- [{}] {}: {}        ← preview only; gather_block to read in depth", b.id, b.kind,
                               trim_note(b.text));
    }
    return out;
}

std::string facts_section(const std::vector<Fact>& facts) {
    if (facts.empty()) return "(none yet — gather some)";
    // Sorts pointers, which leaves the pad's own order alone and copies no facts. The stable sort
    // keeps facts of equal relevance in the order they were gathered into the list.
    std::vector<const Fact*> sorted;
    for (const auto& f : facts) sorted.push_back(&f);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Fact* a, const Fact* b) { return a->relevance > b->relevance; });
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < std::min(sorted.size(), kFactsListed); ++i) {
        const auto& f = *sorted[i];
        // Both bounds are inclusive: 0.75 is HIGH and 0.5 is MED. The level uses the unrounded
        // value, so 0.748 prints as r=0.75 but is labelled MED.
        const char* level = f.relevance >= 0.75 ? "HIGH" : f.relevance >= 0.5 ? "MED" : "LOW";
        lines.push_back(fmt::format("- [{}] {} (r={:.2f}) source={} :: {} — why: {}", f.id, level, f.relevance, f.source,
                                    trim_note(f.text), trim_note(f.why)));
    }
    return join(lines, "\n");
}

std::string plan_section(const Scratchpad& pad) {
    if (pad.plan.empty()) {
        // Searches from the newest note back, so only the latest rejection is repeated, even when
        // other notes came after it. Once a plan is committed this branch is not reached and old
        // warnings vanish from the section.
        for (auto it = pad.notes.rbegin(); it != pad.notes.rend(); ++it)
            if (it->kind == "plan-warning")
                return fmt::format(
                    "(no plan committed yet)\n\n⚠️  YOUR LAST CommitPlan ATTEMPT WAS REJECTED:\n   {}\n   → Re-submit "
                    "CommitPlan now with EVERY step's `description` and `anchor` filled in. Do not gather more before "
                    "retrying — you already have facts; the issue was structural, not informational.",
                    trim_note(it->text));
        return "(no plan yet)";
    }
    std::vector<std::string> lines;
    for (const auto& s : pad.plan)
        lines.push_back(fmt::format("- [{}] [{}] anchor='{}' uses=[{}] :: {}", s.id, status_name(s.status),
                                    trim_note(s.anchor), join(s.relies_on_facts, ","), trim_note(s.description)));
    return join(lines, "\n");
}

std::string ops_section(const std::vector<BlockOp>& ops) {
    if (ops.empty()) return "(no buffered ops yet)";
    std::vector<std::string> lines;
    // Numbers run from 1 in buffer order.
    for (std::size_t i = 0; i < ops.size(); ++i) lines.push_back(fmt::format("{}. {}", i + 1, op_summary(ops[i])));
    return join(lines, "\n");
}

std::string verify_section(const std::optional<VerifyState>& v) {
    if (!v) return "(not run yet)";
    if (v->pass) return fmt::format("PASSED at iter {} — {}", v->last_attempt_iter, trim_note(v->summary));
    // Starts with its own line break and stays empty without failures, so the format below leaves
    // no gap after the summary.
    std::string dims;
    if (!v->failures.empty()) {
        std::vector<std::string> lines;
        for (const auto& f : v->failures) lines.push_back(fmt::format("    - {}: {}", f.dimension, trim_note(f.why)));
        dims = "\n  Failed dimensions:\n" + join(lines, "\n");
    }
    // A completed step prints as "s1=ok"; an incomplete one prints its comment, or nothing after
    // the equals sign when it has none.
    std::vector<std::string> checks;
    for (const auto& c : v->per_step)
        checks.push_back(fmt::format("{}={}", c.step_id, c.completed ? std::string("ok") : c.comment.value_or("")));
    return fmt::format("FAILED at iter {} — {}{}\n  per_step: {}\n  missing_facts: {}\n  concerns: {}",
                       v->last_attempt_iter, trim_note(v->summary), dims, join(checks, " | "),
                       v->missing_facts.empty() ? std::string("none") : join(v->missing_facts, ","),
                       join(v->concerns, "; "));
}

// Restates the failure together with the permitted next moves. It repeats part of verify_section
// on purpose of placement: it comes after the state sections, and the caller uses it only when the
// verify did not pass.
std::string verify_warning(const VerifyState& v) {
    std::vector<std::string> dims;
    for (const auto& f : v.failures) dims.push_back(fmt::format("{}={}", f.dimension, trim_note(f.why)));
    return fmt::format(
        "⚠️  VERIFY FAILED: {}\n   failed dims: {}\n   concerns: {}\n"
        "   → NEXT action: pick ONE structured tool call:\n"
        "     • `execute_step` — re-execute a failing step with corrected content drawn from the facts. DO NOT "
        "submit placeholders.\n"
        "     • `update_plan` — when the plan itself must change; every step MUST have a non-empty `description` AND "
        "`anchor`.\n"
        "     • `ask_user_clarification` — only when a required fact is missing from both the facts and the page.\n"
        "   Do NOT call commit_plan again with the SAME steps that just failed; either change them OR pick a different "
        "action.\n"
        "   Do NOT return prose; prose ends the run.",
        trim_note(v.summary), dims.empty() ? std::string("(none cited)") : join(dims, "; "),
        v.concerns.empty() ? std::string("(none)") : join(v.concerns, "; "));
}

// Positions of the "decision" notes, each with the end of its group.
std::vector<std::pair<std::size_t, std::size_t>> decision_groups(const std::vector<ScratchNote>& notes) {
    // Each pair is a half-open range from a decision to the next one. For 5 notes with decisions
    // at 0 and 3 the result is (0, 3) and (3, 5). Notes before the first decision belong to no
    // group.
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (notes[i].kind != "decision") continue;
        // Closes the previous group and so must run before the new one is added; the new group
        // provisionally reaches the end of the notes.
        if (!groups.empty()) groups.back().second = i;
        groups.emplace_back(i, notes.size());
    }
    return groups;
}

// Reduces each decision to an action and a target, then counts how many of the newest pairs are
// identical. Returns an empty string below three.
std::string repeat_warning(const std::vector<ScratchNote>& notes,
                           const std::vector<std::pair<std::size_t, std::size_t>>& groups) {
    if (groups.size() < kRepeatThreshold) return "";
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [at, end] : groups) {
        const auto& text = notes[at].text;
        // The action is the text before the first colon. Without a colon, find returns npos and
        // substr keeps the whole text.
        std::string action(trim(std::string_view(text).substr(0, text.find(':'))));
        std::string target = "(no outcome)";
        for (auto i = at + 1; i < end; ++i)
            if (one_of(notes[i].kind, kSubjectKinds)) {
                // The first matching note in the group names the target. It is cut before the
                // comparison, so outcomes that differ only after 80 characters count as the same.
                target = std::string(take_utf8_chars(trim_note(notes[i].text), kRepeatTargetChars));
                break;
            }
        pairs.emplace_back(std::move(action), std::move(target));
    }
    std::size_t count = 0;
    // Counts back from the newest pair and stops at the first that differs. A, B, B, B gives 3 and
    // warns; B, B, A, B gives 1 and stays silent, so a single different action resets the run. The
    // early return above ensures that pairs.back() exists.
    for (auto it = pairs.rbegin(); it != pairs.rend() && *it == pairs.back(); ++it) ++count;
    if (count < kRepeatThreshold) return "";
    return fmt::format(
        "⚠️  YOU HAVE PICKED THE SAME ACTION+TARGET {} TIMES IN A ROW:\n   action: {}\n   target: {}\n"
        "   → THE DISPATCHER WILL KEEP REFUSING THIS NO-OP. You MUST pivot:\n"
        "     • gather_block on a DIFFERENT block — try a heading from the page block index that's not yet a fact;\n"
        "     • commit_plan with the facts you already have;\n"
        "     • execute_step on a step you have already committed;\n"
        "     • verify, when every step is done;\n"
        "     • ask_user_clarification, when the request is genuinely ambiguous.\n"
        "   Continuing to pick the same action+target wastes your iteration budget.",
        count, pairs.back().first, pairs.back().second);
}

std::string recent_actions(const std::vector<ScratchNote>& notes,
                           const std::vector<std::pair<std::size_t, std::size_t>>& groups) {
    if (groups.empty()) return "(no decisions yet — your next action will be the first)";
    std::vector<std::string> shown;
    // Starts at the eighth group from the end: with 11 groups, at index 3. The size test comes
    // first because the subtraction is unsigned and would wrap with fewer than 8.
    for (auto g = groups.size() > kDecisionGroups ? groups.size() - kDecisionGroups : 0; g < groups.size(); ++g) {
        const auto [at, end] = groups[g];
        std::string lines = "decision: " + trim_note(notes[at].text);
        std::size_t outcomes = 0;
        // Keeps the earliest two outcomes of the decision and ignores later ones in the same
        // group.
        for (auto i = at + 1; i < end && outcomes < kOutcomesPerDecision; ++i)
            if (one_of(notes[i].kind, kOutcomeKinds)) {
                lines += fmt::format("\n  → [{}] {}", notes[i].kind, trim_note(notes[i].text));
                ++outcomes;
            }
        shown.push_back(std::move(lines));
    }
    return join(shown, "\n");
}

std::string raw_notes(const std::vector<ScratchNote>& notes) {
    std::vector<std::string> lines;
    // Takes the last 10 notes whatever their kind, decisions included, so it also shows the kinds
    // recent_actions leaves out. With 25 notes it starts at index 15; with none it returns an
    // empty string.
    for (auto i = notes.size() > kRawNotes ? notes.size() - kRawNotes : 0; i < notes.size(); ++i)
        lines.push_back(fmt::format("- [{}] {}", notes[i].kind, trim_note(notes[i].text)));
    return join(lines, "\n");
}

}  // namespace

// Builds the whole prompt afresh from the pad and the blocks and changes neither. Standing data
// comes first and the warning, recent actions and closing instruction come last.
std::string controller_user_prompt(std::string_view request, const std::vector<Block>& blocks, const Scratchpad& pad) {
    const auto groups = decision_groups(pad.notes);
    // At most one warning is shown. A failed verify takes precedence, so the repeat check is not
    // run while one stands and the model does not get two competing sets of next moves.
    std::string warning;
    if (pad.verify && !pad.verify->pass)
        warning = verify_warning(*pad.verify);
    else
        warning = repeat_warning(pad.notes, groups);

    std::string out;
    out.reserve(16 * 1024);
    out += "User's original request: ";
    out += trim(request);
    out += fmt::format("\n\nIteration: {} / {}    Phase hint: {}", pad.iter_count, kIterationDenominator,
                       phase_hint(pad));
    // The exhausted notice uses at-or-above, so it still shows if the count ever passes the
    // budget. It is independent of the blocked notice, and both can appear.
    out += fmt::format("\n\nSource policy: {} · Research budget: {} / {} calls used{}{}", pad.source_policy,
                       pad.research_calls, kResearchBudget,
                       pad.source_policy == "local_only" ? " (web research is BLOCKED)" : "",
                       pad.research_calls >= kResearchBudget
                           ? " (research budget exhausted — plan / execute with what you have)"
                           : "");
    out += "\n\nPage block index (id, kind, preview):\n" + page_index(blocks, pad.facts);
    out += "\n\nFacts (sorted by relevance):\n" + facts_section(pad.facts);
    out += "\n\nTarget contract (what the verify pass measures the draft against):\n";
    // Dumped compactly on one line with non-ASCII text left readable. The replace handler matters:
    // by default the library throws on invalid UTF-8, whereas here bad bytes become replacement
    // characters and the prompt is still built.
    out += pad.target_contract
               ? pad.target_contract->as_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
               : "(not authored yet — author it with your commit_plan `target` field)";
    out += "\n\nPlan:\n" + plan_section(pad);
    out += "\n\nBuffered draft ops:\n" + ops_section(pad.draft_ops);
    out += "\n\nVerify state: " + verify_section(pad.verify);
    // Tested for empty so that a run without a warning gets no stray blank lines.
    if (!warning.empty()) out += "\n\n" + warning;
    out += "\n\nYour recent actions and their outcomes (most recent at bottom — read this to avoid repeating "
           "yourself):\n" +
           recent_actions(pad.notes, groups);
    out += "\n\nRecent decisions/notes (last 10, raw):\n" + raw_notes(pad.notes);
    out += "\n\nPick the next action and supply ONLY the fields it needs.";
    return out;
}

}  // namespace qv::notes::qel_controller
