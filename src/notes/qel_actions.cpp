/*
 * Carries out one decision of the page-editing loop: run_action binds the decision, the run and
 * the scratchpad into an Action and hands it to one function. The gather functions add facts or
 * raise their relevance, and the hygiene functions re-score, drop or merge them. set_plan turns
 * the model's steps into a plan whose ids execute_step later looks up, and execute_step buffers
 * the ops that OpCheck accepts. The page itself is read but not changed here; accepted ops wait in
 * pad.draft_ops. Order matters between the two: a newly accepted plan renumbers the steps and
 * empties the draft, so ops have to come after the plan they belong to.
 */
#include "notes/qel_actions.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/json_parse.h"
#include "core/text.h"
#include "core/unicode.h"
#include "notes/records.h"

namespace qv::notes::qel_controller {
namespace {

using meeting::grounding::TargetContract;

// Relevances rank the facts in the prompt, which labels 0.75 and up HIGH and 0.5 up MED. An index entry is
// a preview, so it sits LOW under everything read in depth; gathering the block raises it to HIGH.
constexpr double kIndexedRelevance = 0.4;
// Doubles as a threshold: gather_block treats a block fact at or above this value as already
// gathered and refuses to gather it again.
constexpr double kGatheredRelevance = 0.8;
// Outside text ranks MED, under the page's gathered blocks; a memory fact about a named entity ranks just HIGH;
// a notes hit keeps its search score but never drops under MED, above the index previews.
constexpr double kWebRelevance = 0.7;
constexpr double kNoteFloorRelevance = 0.5;
constexpr double kEntityRelevance = 0.75;
// Prompts show a fact's first 200 characters; the whole text is kept in the scratchpad row, rewritten every
// iteration, and in the proposal, so these caps bound what a long search result or tree adds to both.
constexpr std::size_t kWebFactChars = 1200;
constexpr std::size_t kEntityFactChars = 1200;
// A notes hit keeps half a web result's text, and one search adds at most five facts; more hits reach
// further down the search's ranking, where the MED floor flatters weak matches.
constexpr std::size_t kNoteSnippetChars = 600;
constexpr std::size_t kNoteHits = 5;
// The tree's budget counts bytes and the fact's cap characters: a tree in a non-Latin script stays whole,
// while an ASCII one is cut to the same 1,200 characters as a web result.
constexpr std::size_t kEntityTreeBudget = 1500;

// Text the model writes when it has nothing real to put there; such an op only wastes a verify.
constexpr std::string_view kOpPlaceholders[] = {
    "[Placeholder",      "[placeholder",       "[PLACEHOLDER",    "[TBD]",           "[tbd]",
    "[TODO]",            "[todo]",             "[FILL IN",        "[fill in",        "[Fill in",
    "[To be filled",     "[to be filled",      "[INSERT",         "[insert",         "[Insert",
    "…(truncated)",      "...(truncated)",     "[Add specific",   "[Add concrete",   "Data Pending",
    "(Data Pending)",    "Requires live data", "requires live data", "Requires live API", "requires live api",
    "Data unavailable",  "(Data unavailable)"};

constexpr std::string_view kTruncatedReplace =
    "replace markdown ends with a truncation marker (`…` / `...`) — emit the FULL replacement content. A replace "
    "overwrites the whole matched block, so a cut-off text would replace it and every fact after the cut would be "
    "lost. For a small change inside a block use kind `replace_substring` with `find` and `replace_with`: it keeps "
    "the surrounding content as it is.";

// An optional field of the decision, trimmed; "" when absent.
std::string trimmed(const std::optional<std::string>& s) { return s ? std::string(trim_unicode(*s)) : std::string(); }

// Bundles what the action functions share, for the length of one run_action call. The members are
// references, so the const methods can still change the scratchpad, and an Action must not outlive
// the objects it was built from.
struct Action {
    const ControllerDecision& d;
    const ActionRun& run;
    Scratchpad& pad;

    void note(std::string_view kind, std::string_view text) const {
        pad.notes.push_back(scratch_note(kind, text, run.clock));
    }
    // The id is drawn before the fact is appended, from the facts that exist so far. The returned
    // reference points into the vector, so the next add_fact may invalidate it; copy what you need
    // from it at once, as gather_block does with the id.
    Fact& add_fact(std::string source, std::string text, double relevance, std::string why) const {
        auto id = next_fact_id(pad.facts, run.clock);
        return pad.facts.emplace_back(Fact{std::move(id), std::move(source), std::move(text), relevance, std::move(why)});
    }
    // Compares the whole source string exactly, so a name or query that differs in case or spacing
    // counts as another source.
    bool has_source(std::string_view source) const {
        return std::any_of(pad.facts.begin(), pad.facts.end(), [&](const Fact& f) { return f.source == source; });
    }
    // The model's own reason wins; a blank or absent one yields the fallback, so a fact added
    // through here carries a reason either way.
    std::string why_or(std::string fallback) const {
        auto why = trimmed(d.gather_why);
        return why.empty() ? std::move(fallback) : why;
    }
    // The refusal text once the run's research calls are spent.
    std::optional<std::string> budget_refusal() const {
        if (pad.research_calls < kResearchBudget) return std::nullopt;
        return fmt::format("Research budget exhausted ({} calls). Plan / execute with what you have.",
                           pad.research_calls);
    }
    // Called after the count has risen, so the first research call of a run reports 1 as used.
    std::string budget_tail() const { return fmt::format("(research budget {}/{})", pad.research_calls, kResearchBudget); }
};

// NaN and both infinities become 0, where std::clamp alone would let NaN through and break later
// comparisons. So 1.7 gives 1, -0.2 gives 0, and infinity gives 0 rather than 1.
double clamp01(double x) { return std::isfinite(x) ? std::clamp(x, 0.0, 1.0) : 0.0; }

// Lets callers append their own separator without doubling it: "cost;" plus "; " plus "dates"
// reads "cost; dates".
std::string without_trailing_semicolons(std::string_view s) {
    while (s.ends_with(';')) s.remove_suffix(1);
    return std::string(s);
}

// `why` appended to a fact's why unless that already says it.
void append_why(Fact& f, std::string_view why) {
    // The test is a plain substring search, so gathering or merging twice with the same reason
    // does not make the text grow.
    if (why.empty() || f.why.find(why) != std::string::npos) return;
    f.why = without_trailing_semicolons(f.why) + "; " + std::string(why);
}

// ---- gather ----

void gather_page_index(const Action& a) {
    // The views point into the facts' own source strings, so this set is valid just until the fact
    // vector changes.
    std::set<std::string_view> known;
    for (const auto& f : a.pad.facts)
        if (f.source.starts_with("block:")) known.insert(std::string_view(f.source).substr(6));
    // The new blocks are collected before the first add_fact. Adding while still consulting
    // `known` could reallocate the facts and leave its views dangling. Blocks that already have a
    // fact, at whatever relevance, are skipped, so indexing again neither duplicates them nor
    // resets their score.
    std::vector<const Block*> fresh;
    for (const auto& b : a.run.page.blocks())
        if (!known.contains(b.id)) fresh.push_back(&b);
    for (const auto* b : fresh)
        a.add_fact("block:" + b->id, trim_note(b->text), kIndexedRelevance, fmt::format("Page block ({}).", b->kind));
    a.note("gather", fmt::format("indexed {} blocks as facts", fresh.size()));
}

// Has three outcomes: the anchor names no block, and the note lists the page's headings so the
// model can choose a better one; the block is already a fact at 0.8 or more, and nothing changes;
// or the block's fact is raised, or created if there is none.
void gather_block(const Action& a) {
    const auto anchor = a.d.gather_anchor.value_or("");
    const auto* block = a.run.page.find(anchor);
    if (!block) {
        a.note("gather-empty", fmt::format("no block matched anchor '{}'; page headings: {}", trim_note(anchor),
                                           join(heading_outline(a.run.page.blocks()), " | ")));
        return;
    }
    const auto source = "block:" + block->id;
    auto& facts = a.pad.facts;
    auto same = [&](const Fact& f) { return f.source == source; };
    if (auto it = std::find_if(facts.begin(), facts.end(),
                               [&](const Fact& f) { return same(f) && f.relevance >= kGatheredRelevance; });
        it != facts.end()) {
        a.note("gather-block-skipped",
               fmt::format("anchor '{}' → block [{}] is already fact [{}] at relevance {:.2f}. Nothing to gather. Pick "
                           "a different anchor, plan with what you have, or move to execute/verify.",
                           trim_note(anchor), block->id, it->id, it->relevance));
        return;
    }
    std::string id;
    if (auto it = std::find_if(facts.begin(), facts.end(), same); it != facts.end()) {
        // Reached when the fact's relevance is below 0.8, either from indexing or because a rerank
        // lowered it. A gathered fact reranked to 0.3 therefore comes back to 0.8 here, and keeps
        // its id, so plan steps that rely on it still resolve.
        it->relevance = kGatheredRelevance;
        append_why(*it, trimmed(a.d.gather_why));
        id = it->id;
    } else {
        // The id is copied out of the returned reference within the same statement, before the
        // vector can change again.
        id = a.add_fact(source, block->text, kGatheredRelevance, a.why_or("Model gathered this block in depth.")).id;
    }
    a.note("gather-block", fmt::format("added fact {} from anchor '{}'", id, trim_note(anchor)));
}

void gather_web(const Action& a) {
    const auto query = a.d.gather_query.value_or("");
    if (a.pad.source_policy == "local_only") {
        a.note("gather-web-blocked", "Web research blocked by source_policy=local_only. Stay with local facts.");
        return;
    }
    // The refusals come before the count rises, so a blocked policy, a spent budget or a blank
    // query costs no research call.
    if (auto refusal = a.budget_refusal()) return a.note("gather-web-blocked", *refusal);
    if (trim_unicode(query).empty()) return a.note("gather-web-empty", "gather_web called with empty query — ignored");
    ++a.pad.research_calls;
    auto result = a.run.tools.web_search(query);
    if (!result) {
        a.note("gather-web-error", fmt::format("web search '{}' failed: {}", trim_note(query), result.error().message()));
        return;
    }
    std::size_t added = 0;
    // The trimmed view points into `result`, which stays alive through the block. A blank result
    // adds no fact, yet the call stays counted and the note reports 0 added.
    if (auto text = trim_unicode(*result); !text.empty()) {
        a.add_fact("web:" + query, trim_to_chars(text, kWebFactChars), kWebRelevance,
                   a.why_or(fmt::format("Web search for '{}'.", trim_note(query))));
        added = 1;
    }
    a.note("gather-web", fmt::format("web search '{}': added {} fact(s) {}", trim_note(query), added, a.budget_tail()));
}

// Joins the model's reason for asking with the search's reason for the hit when both are present,
// as in "check pricing — title match". With one of them it uses that one, and with neither it
// falls back to naming the query.
std::string note_hit_why(const Action& a, const SemanticNoteResult& hit, std::string_view query) {
    const auto asked = trimmed(a.d.gather_why);
    const auto reason = trim_unicode(hit.reason);
    if (!asked.empty() && !reason.empty()) return fmt::format("{} — {}", asked, reason);
    if (!reason.empty()) return std::string(reason);
    if (!asked.empty()) return asked;
    return fmt::format("Diary note matching '{}'.", trim_note(query));
}

void gather_note(const Action& a) {
    const auto query = a.d.gather_query.value_or("");
    if (auto refusal = a.budget_refusal()) return a.note("gather-note-blocked", *refusal);
    if (trim_unicode(query).empty()) return a.note("gather-note-empty", "gather_note called with empty query — ignored");
    ++a.pad.research_calls;
    // The limit applies inside the search, before the loop below skips hits. If two of five hits
    // belong to the page being edited, at most three facts are added.
    auto hits = a.run.tools.search_notes(query, kNoteHits);
    if (!hits) {
        a.note("gather-note-error", fmt::format("diary search '{}' failed: {}", trim_note(query), hits.error().message()));
        return;
    }
    std::size_t added = 0;
    for (const auto& hit : *hits) {
        if (hit.page_id && *hit.page_id == a.run.page_id) continue;
        // Hits are keyed by page where they have one, else by their own id. As the source is
        // checked again for each hit, two hits on one page in the same search yield one fact, from
        // the hit listed first.
        const auto source = "note:" + hit.page_id.value_or(hit.id);
        if (a.has_source(source)) continue;
        const auto snippet = trim_to_chars(hit.text, kNoteSnippetChars);
        // An absent or empty page title falls back to the hit's own title; if that is empty too,
        // the fact is the bare snippet without a leading newline.
        const auto& title = hit.page_title && !hit.page_title->empty() ? *hit.page_title : hit.title;
        // Clamping before the floor keeps the result within 0.5 to 1: a score of 0.3 becomes 0.5,
        // 0.82 stays, 1.4 becomes 1, and NaN becomes 0 and then 0.5.
        a.add_fact(source, title.empty() ? snippet : title + "\n" + snippet,
                   std::max(clamp01(hit.score), kNoteFloorRelevance), note_hit_why(a, hit, query));
        ++added;
    }
    a.note("gather-note", fmt::format("diary search '{}': added {} fact(s) {}", trim_note(query), added, a.budget_tail()));
}

void gather_entity(const Action& a) {
    const auto name = a.d.gather_entity_name.value_or("");
    if (auto refusal = a.budget_refusal()) return a.note("gather-entity-blocked", *refusal);
    if (trim_unicode(name).empty())
        return a.note("gather-entity-empty", "gather_entity called with empty name — ignored");
    ++a.pad.research_calls;
    auto tree = a.run.tools.entity_tree(name, kEntityTreeBudget);
    if (!tree) {
        a.note("gather-entity-error", fmt::format("entity '{}' lookup failed: {}", trim_note(name), tree.error().message()));
        return;
    }
    const auto source = "entity:" + name;
    if (auto text = trim_unicode(*tree); !text.empty() && !a.has_source(source)) {
        // A tree of 1,500 bytes in two-byte letters has about 750 characters and passes this cap
        // whole, while 1,500 ASCII characters are cut to 1,200.
        a.add_fact(source, trim_to_chars(text, kEntityFactChars), kEntityRelevance,
                   a.why_or(fmt::format("FactStore tree for entity '{}'.", trim_note(name))));
        a.note("gather-entity", fmt::format("entity '{}': added 1 fact(s) {}", trim_note(name), a.budget_tail()));
        return;
    }
    a.note("gather-entity-empty", fmt::format("no facts found in FactStore for entity '{}'", trim_note(name)));
}

// ---- fact hygiene ----

void rerank_facts(const Action& a) {
    std::size_t found = 0;
    for (const auto& r : a.d.fact_relevances) {
        // Ids that match no fact are passed over and not counted. If the list names a fact twice,
        // the later score stands.
        auto it = std::find_if(a.pad.facts.begin(), a.pad.facts.end(), [&](const Fact& f) { return f.id == r.fact_id; });
        if (it == a.pad.facts.end()) continue;
        it->relevance = clamp01(r.relevance);
        ++found;
    }
    a.note("rerank", fmt::format("re-scored {} facts", found));
}

void drop_fact(const Action& a) {
    const auto id = a.d.drop_fact_id.value_or("");
    std::size_t dropped = 0;
    // Without this test an absent id would be compared as "" and could match a fact whose id is
    // empty. With no id, nothing is dropped and the note says 0.
    if (a.d.drop_fact_id)
        dropped = std::erase_if(a.pad.facts, [&](const Fact& f) { return f.id == id; });
    a.note("drop-fact", fmt::format("dropped {} fact(s) with id '{}'", dropped, id));
}

// Returns trimmed views into `text`, which must outlive them; merge_facts copies the lines it
// wants to keep.
std::vector<std::string_view> nonblank_lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (auto line : split(text, '\n'))
        if (auto t = trim_unicode(line); !t.empty()) out.push_back(t);
    return out;
}

// Folds the facts named into the first one that matches: its id survives, new lines are appended
// to its text, and it takes the highest relevance of the group. The order of the ids decides the
// keeper, not the order of the facts.
void merge_facts(const Action& a) {
    const auto& ids = a.d.merge_fact_ids;
    if (ids.size() < 2) return a.note("merge-facts-empty", "merge_facts needs ≥2 fact ids — ignored");
    auto& facts = a.pad.facts;
    std::vector<std::size_t> positions;
    for (const auto& raw : ids) {
        const auto id = trim_unicode(raw);
        auto it = std::find_if(facts.begin(), facts.end(), [&](const Fact& f) { return f.id == id; });
        if (it == facts.end()) continue;
        const auto at = static_cast<std::size_t>(it - facts.begin());
        // Positions are kept distinct, so a repeated id cannot make a fact absorb itself. With
        // facts A, B, C and ids C, A, C the positions are 2, 0: C is the keeper and A is absorbed.
        if (std::find(positions.begin(), positions.end(), at) == positions.end()) positions.push_back(at);
    }
    // Checked again because unknown and repeated ids have dropped out: two ids that name the same
    // fact pass the first test and stop here, before anything is changed.
    if (positions.size() < 2) {
        a.note("merge-facts", fmt::format("merge_facts found only {} matching ids of {}; need ≥2 — ignored",
                                          positions.size(), ids.size()));
        return;
    }
    const std::vector<std::size_t> absorbed(positions.begin() + 1, positions.end());
    Fact& keeper = facts[positions.front()];
    // Holds the lines already present, compared after trimming. A keeper "a, b" on two lines that
    // absorbs "b, c" gains just "c", and a line shared by two absorbed facts is added once.
    std::set<std::string> lines;
    for (auto l : nonblank_lines(keeper.text)) lines.emplace(l);
    std::vector<std::string> collected;
    double relevance = keeper.relevance;
    for (auto at : absorbed) {
        const Fact& f = facts[at];
        for (auto l : nonblank_lines(f.text))
            if (lines.emplace(l).second) collected.emplace_back(l);
        append_why(keeper, trim_unicode(f.why));
        relevance = std::max(relevance, f.relevance);
    }
    keeper.relevance = clamp01(relevance);
    if (!collected.empty()) keeper.text += "\n" + join(collected, "\n");
    // The ids have to be read while the facts are still in place, since the positions in
    // `absorbed` mean nothing once the vector is rebuilt below.
    const auto absorbed_ids = absorbed_fact_ids(facts, absorbed);
    keeper.why = without_trailing_semicolons(keeper.why) + fmt::format(" [merged: {}]", join(absorbed_ids, ","));
    // A copy, because `keeper` refers to an element that is moved from and then replaced when
    // `facts` takes over `kept`.
    const auto keeper_id = keeper.id;
    std::vector<Fact> kept;
    // The subtraction cannot wrap: absorbed positions are distinct, valid and exclude the keeper.
    kept.reserve(facts.size() - absorbed.size());
    for (std::size_t i = 0; i < facts.size(); ++i)
        if (std::find(absorbed.begin(), absorbed.end(), i) == absorbed.end()) kept.push_back(std::move(facts[i]));
    facts = std::move(kept);
    a.note("merge-facts", fmt::format("merged {} fact(s) into {}", absorbed.size(), keeper_id));
}

// ---- planning ----

void revise_target(const Action& a) {
    // A target that is absent, does not parse or does not form a contract leaves the standing one
    // as it is, without a note.
    if (!a.d.target) return;
    auto value = parse_json(*a.d.target);
    if (!value) return;
    auto next = TargetContract::from_value(*value);
    if (!next) return;
    auto& standing = a.pad.target_contract;
    auto counts = [](const TargetContract& c) {
        return fmt::format("{} criteria, {} anchors", c.success_criteria.size(), c.relevance_anchors.size());
    };
    // The first contract is accepted without a reason. Its version is set to 0 and its revision
    // reason cleared, whatever the model wrote in those fields.
    if (!standing) {
        next->version = 0;
        next->revised_reason.reset();
        a.note("target", fmt::format("target contract v0: {}", counts(*next)));
        standing = std::move(next);
        return;
    }
    // The decision's update_reason takes precedence over the reason inside the contract; blank
    // ones count as missing.
    std::optional<std::string> reason;
    if (auto r = trimmed(a.d.update_reason); !r.empty())
        reason = std::move(r);
    else if (auto own = trimmed(next->revised_reason); !own.empty())
        reason = std::move(own);
    // A single target-drift note among the scratchpad's notes is enough to permit a revision
    // without a stated reason.
    const bool drift =
        std::any_of(a.pad.notes.begin(), a.pad.notes.end(), [](const ScratchNote& n) { return n.kind == "target-drift"; });
    if (!drift && !reason) {
        a.note("target-revision-ignored",
               fmt::format("a replacement target arrived with no revision reason while no contract drift has been "
                           "reported; contract v{} remains the standing target",
                           standing->version));
        return;
    }
    // Counted up from the standing contract, not taken from the model, so versions rise by one: a
    // revision of v2 is v3 even if its text claims v7.
    next->version = standing->version + 1;
    next->revised_reason = reason ? *reason : std::string("a prior measure pass reported contract drift");
    a.note("target", fmt::format("target contract v{}: {}", next->version, counts(*next)));
    standing = std::move(next);
}

// Validates the batch in two passes. Missing descriptions or anchors reject it whole, while
// unknown facts and unmatched anchors merely produce warnings. `update` changes the wording of the
// note, not the handling of the plan.
void set_plan(const Action& a, bool update) {
    // Runs before the steps are looked at, so a target revision can take effect even when the plan
    // is empty or rejected.
    revise_target(a);
    const auto& steps = a.d.plan_steps;
    if (steps.empty()) return a.note("plan-empty", "model picked Plan but supplied no steps — ignored");
    auto plan_note = [&](std::size_t n) {
        return update ? fmt::format("updated plan to {} steps — reason: {}", n,
                                    a.d.update_reason.value_or("(no reason given)"))
                      : fmt::format("committed {} of {} steps", n, steps.size());
    };
    // Placed after the empty check: a decision with no steps leaves an earlier verify outcome
    // standing, while a rejected batch clears it.
    a.pad.verify.reset();

    // The problems are gathered over the whole batch rather than stopping at the first, so one
    // reply tells the model what to repair. A rejected batch of three also leaves the note
    // "committed 0 of 3 steps".
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (trim_unicode(steps[i].description).empty())
            problems.push_back(fmt::format("step {} has empty 'description'", i + 1));
        if (trim_unicode(steps[i].anchor).empty()) problems.push_back(fmt::format("step {} has empty 'anchor'", i + 1));
    }
    if (!problems.empty()) {
        a.note("plan", plan_note(0));
        a.note("plan-warning", fmt::format("plan rejected (all-or-nothing): {}. Resubmit ALL steps with both "
                                           "description and anchor populated.",
                                           join(problems, "; ")));
        return;
    }

    std::vector<std::string> warnings;
    std::vector<PlanStep> plan;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        std::vector<std::string> unknown;
        for (const auto& id : s.relies_on_facts)
            if (std::none_of(a.pad.facts.begin(), a.pad.facts.end(), [&](const Fact& f) { return f.id == id; }))
                unknown.push_back(id);
        if (!unknown.empty())
            warnings.push_back(
                fmt::format("step {} references unknown fact ids: {} (proceeding anyway)", i + 1, join(unknown, ",")));
        // An append anchor means the end of the page and names no block, so it is exempt from the
        // lookup.
        if (!is_append_anchor(s.anchor) && !a.run.page.find(s.anchor))
            warnings.push_back(fmt::format(
                "step {} anchor '{}' did not match any current block (proceeding; execute will re-validate)", i + 1,
                trim_note(s.anchor)));
        // Ids follow the position in the batch, s1, s2 and so on, and the status starts as
        // Pending. After a replan the same id may therefore stand for a different step.
        plan.push_back({fmt::format("s{}", i + 1), std::string(trim_unicode(s.description)),
                        std::string(trim_unicode(s.anchor)), s.relies_on_facts, PlanStepStatus::Pending});
    }
    // Plan and draft change together: the buffered ops were written for the old steps, whose ids
    // the new plan reuses.
    a.pad.plan = std::move(plan);
    a.pad.draft_ops.clear();
    a.note("plan", plan_note(steps.size()));
    for (const auto& w : warnings) a.note("plan-warning", w);
}

// ---- execution ----

std::optional<std::string_view> placeholder_in(std::string_view markdown) {
    // A case-sensitive substring search, which is why the table lists spellings separately.
    // Entries without a closing bracket also catch longer forms such as "[Placeholder: cost]". The
    // first match in table order is the one reported.
    for (auto token : kOpPlaceholders)
        if (markdown.find(token) != std::string_view::npos) return token;
    return std::nullopt;
}

bool ends_truncated(std::string_view markdown) {
    auto s = trim_end_unicode(markdown);
    auto cut = [](std::string_view t) { return t.ends_with("…") || t.ends_with("..."); };
    if (cut(s)) return true;
    // Looks behind one closing bracket or quote, so "(and more...)" counts as cut off; with two
    // closers, as in `...")`, it does not. Comparing the last byte is sound in UTF-8, where bytes
    // of multi-byte characters are never ASCII.
    if (!s.empty() && std::string_view(")]\"'").find(s.back()) != std::string_view::npos) {
        s.remove_suffix(1);
        return cut(s);
    }
    return false;
}

// The reason the page cannot take `op`, or none.
class OpCheck {
public:
    // Keeps a reference to the page, so a check must not outlive it. std::visit needs an overload
    // for each alternative of the op type; an op added without one does not compile.
    explicit OpCheck(const BlockLookup& page) : page_(page) {}

    // A replace is the one op refused for a truncated ending, because it overwrites the block; an
    // insert that ends in "..." is accepted.
    std::optional<std::string> operator()(const ReplaceOp& op) const {
        if (auto bad = markdown_problem(op.markdown)) return bad;
        if (!page_.find(op.anchor)) return unmatched("replace anchor", op.anchor);
        if (ends_truncated(op.markdown)) return std::string(kTruncatedReplace);
        return std::nullopt;
    }
    // A missing or blank after_anchor, or one that means the end, is accepted; one that names an
    // unknown block is refused.
    std::optional<std::string> operator()(const InsertOp& op) const {
        if (auto bad = markdown_problem(op.markdown)) return bad;
        if (op.after_anchor && placed_nowhere(*op.after_anchor)) return unmatched("insert after_anchor", *op.after_anchor);
        return std::nullopt;
    }
    std::optional<std::string> operator()(const ReplaceSubstringOp& op) const {
        // An empty string is found at position 0 of every text, so without this test it would pass
        // the searches below.
        if (op.find.empty()) return "replace_substring `find` is empty — provide the exact substring to be replaced.";
        // With a page-wide anchor there is no single block to look in, and one block containing
        // the text is enough.
        if (is_page_anchor(op.anchor)) {
            const auto& blocks = page_.blocks();
            if (std::none_of(blocks.begin(), blocks.end(),
                             [&](const Block& b) { return b.text.find(op.find) != std::string::npos; }))
                return fmt::format("replace_substring (anchor=PAGE) `find` '{}' did not occur in ANY block on the page "
                                   "— the substring must appear verbatim somewhere.",
                                   trim_note(op.find));
            return std::nullopt;
        }
        const auto* block = page_.find(op.anchor);
        if (!block) return unmatched("replace_substring anchor", op.anchor);
        if (block->text.find(op.find) == std::string::npos)
            return fmt::format("replace_substring `find` '{}' did not occur in the matched block — the substring must "
                               "appear verbatim in the block text.",
                               trim_note(op.find));
        return std::nullopt;
    }
    std::optional<std::string> operator()(const RemoveOp& op) const {
        if (!page_.find(op.anchor)) return unmatched("remove anchor", op.anchor);
        return std::nullopt;
    }
    // The source must be a real block, but the destination may be blank or the end of the page.
    std::optional<std::string> operator()(const MoveOp& op) const {
        if (!page_.find(op.src_anchor)) return unmatched("move src_anchor", op.src_anchor);
        if (placed_nowhere(op.after_anchor)) return unmatched("move after_anchor", op.after_anchor);
        return std::nullopt;
    }
    // Collects the anchors that fail before answering, so the model can correct them in one go.
    std::optional<std::string> operator()(const MergeOp& op) const {
        if (op.anchors.size() < 2) return "merge needs ≥2 anchors";
        std::vector<std::string> missing;
        for (const auto& anchor : op.anchors)
            if (!page_.find(anchor)) missing.push_back(trim_note(anchor));
        if (!missing.empty()) return "merge anchors did not match: " + join(missing, ",");
        return std::nullopt;
    }
    std::optional<std::string> operator()(const SplitOp& op) const {
        const auto* block = page_.find(op.anchor);
        if (!block) return unmatched("split anchor", op.anchor);
        // The phrase is trimmed before the search, unlike `find` in a substring replace, whose
        // surrounding spaces have to match.
        const auto phrase = trim_unicode(op.at_phrase);
        if (phrase.empty()) return "split at_phrase is empty";
        if (block->text.find(phrase) == std::string::npos)
            return fmt::format("split at_phrase '{}' not found in block '{}'", trim_note(phrase), trim_note(op.anchor));
        return std::nullopt;
    }
    std::optional<std::string> operator()(const SetHeadingLevelOp& op) const {
        if (!page_.find(op.anchor)) return unmatched("set_heading_level anchor", op.anchor);
        if (op.level < 1 || op.level > 6) return fmt::format("set_heading_level level={} must be 1..=6", op.level);
        return std::nullopt;
    }

private:
    static std::optional<std::string> markdown_problem(std::string_view markdown) {
        if (trim_unicode(markdown).empty()) return "op markdown is empty";
        if (auto token = placeholder_in(markdown))
            return fmt::format("op markdown contains a self-flagged placeholder token '{}' — fill it with concrete "
                               "content drawn from your facts, or call ask_user_clarification if the user must "
                               "supply the info. Submitting placeholder text wastes verify cycles.",
                               *token);
        return std::nullopt;
    }
    static std::string unmatched(std::string_view what, std::string_view anchor) {
        return fmt::format("{} '{}' did not match any current block", what, trim_note(anchor));
    }
    // A place other than the end that names no block.
    bool placed_nowhere(std::string_view anchor) const {
        // Blank and append anchors are valid places, so they must be ruled out before the lookup,
        // which may find no block for them.
        return !trim_unicode(anchor).empty() && !is_append_anchor(anchor) && !page_.find(anchor);
    }

    const BlockLookup& page_;
};

// Tests the op against its step and the page, then buffers it. A refusal leaves the plan, the
// draft and the verify outcome unchanged.
void execute_step(const Action& a) {
    if (!a.d.op) return a.note("execute-empty", "Execute action had no op — ignored");
    const auto step_id = a.d.plan_step_id.value_or("");
    auto step = std::find_if(a.pad.plan.begin(), a.pad.plan.end(), [&](const PlanStep& s) { return s.id == step_id; });
    std::string label;
    if (step != a.pad.plan.end()) {
        label = fmt::format("step {} ('{}') anchor='{}' uses=[{}]", step->id, trim_note(step->description),
                            trim_note(step->anchor), join(step->relies_on_facts, ","));
    } else if (trim_unicode(step_id).empty()) {
        // A blank step id is allowed, and the op is buffered without marking a step. An id that is
        // given but unknown is refused, with the current ids listed, since it may come from a
        // replaced plan.
        label = "(no plan step referenced)";
    } else {
        std::vector<std::string> ids;
        for (const auto& s : a.pad.plan) ids.push_back(s.id);
        a.note("execute-rejected", fmt::format("no plan step with id '{}' (current ids: {})", step_id, join(ids, ",")));
        return;
    }
    if (auto rejection = std::visit(OpCheck(a.run.page), *a.d.op)) return a.note("execute-rejected", *rejection);
    // Marked after the check has passed, so a refused op leaves its step's status alone and the
    // model can try it again. The iterator is still valid because the plan has not changed since
    // the lookup.
    if (step != a.pad.plan.end()) step->status = PlanStepStatus::Done;
    a.note("execute", fmt::format("buffered {} for {}", op_summary(*a.d.op), label));
    a.pad.draft_ops.push_back(*a.d.op);
    // An earlier verify judged the draft without this op, so its outcome no longer applies.
    a.pad.verify.reset();
}

// ---- the rest ----

void think(const Action& a) {
    if (auto text = trimmed(a.d.think_text); !text.empty()) return a.note("think", text);
    a.note("think-empty", "think action with no text — ignored");
}

void ask_user(const Action& a) {
    // A blank question would leave the user with nothing to answer.
    const auto question = trimmed(a.d.clarification_question).empty() ? std::string(fallback_clarification_question())
                                                                      : *a.d.clarification_question;
    a.note("ask-user",
           fmt::format("Surfacing clarification question to user; controller exiting early: {}", trim_note(question)));
    // The pad gets the question in full as the model wrote it, while the note above carries the
    // form shortened by trim_note.
    a.pad.clarification_question = question;
}

}  // namespace

ActionOutcome run_action(const ControllerDecision& decision, const ActionRun& run, Scratchpad& pad) {
    const Action a{decision, run, pad};
    switch (decision.action) {
        case ControllerAction::GatherPageIndex: gather_page_index(a); break;
        case ControllerAction::GatherBlock: gather_block(a); break;
        case ControllerAction::GatherWeb: gather_web(a); break;
        case ControllerAction::GatherNote: gather_note(a); break;
        case ControllerAction::GatherEntity: gather_entity(a); break;
        case ControllerAction::RerankFacts: rerank_facts(a); break;
        case ControllerAction::DropFact: drop_fact(a); break;
        case ControllerAction::MergeFacts: merge_facts(a); break;
        case ControllerAction::CommitPlan: set_plan(a, false); break;
        case ControllerAction::UpdatePlan: set_plan(a, true); break;
        case ControllerAction::ExecuteStep: execute_step(a); break;
        case ControllerAction::Think: think(a); break;
        // Returns directly instead of breaking, since falling through to the end would report
        // Continue and the loop would go on without the user's answer.
        case ControllerAction::AskUserClarification: ask_user(a); return ActionOutcome::EndRun;
        case ControllerAction::Verify:
        case ControllerAction::Done: break;
    }
    return ActionOutcome::Continue;
}

}  // namespace qv::notes::qel_controller
