/*
 * Drives run_action with hand-built decisions against a small five-block page and checks what each
 * one leaves in the scratchpad: facts, notes, plan steps, buffered ops and the verify state. Web,
 * note and entity lookups go to a scripted fake, and time comes from a manual clock, so expected
 * values can be written out in full. Most checks compare notes as "kind: text", which makes the
 * exact wording part of what is tested. Within a test the pad carries over from one action to the
 * next, so fact ids, budget counts and later expectations depend on the order of the calls. The
 * derived fixtures seed a plan, ops or a verdict first, so that a test can tell what an action
 * cleared from what it left alone.
 */
#include "notes/qel_actions.h"

#include <gtest/gtest.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/time.h"
#include "notes/records.h"

namespace qv::notes::qel_controller {
namespace {

// The web, note and entity refusals share this sentence and differ only in the note kind put
// before it. The 5 is the same limit that accepted calls report as "1/5" up to "5/5".
constexpr const char* kBudgetText = "Research budget exhausted (5 calls). Plan / execute with what you have.";

// The outside calls, recorded; each answers from its script, then with its default.
struct FakeTools {
    // Owned strings rather than views, because the callbacks receive string_views that need not
    // outlive the call. They hold the argument exactly as passed, so the tests can see whether it
    // was trimmed on the way.
    std::vector<std::string> web_queries, note_queries, entity_names;
    // The numeric argument of each call: limits belongs to the note search, budgets to the entity
    // lookup.
    std::vector<std::size_t> limits, budgets;
    // A scripted entry can be a value or a failure, so error paths are set up in the same way as
    // successes.
    std::deque<Result<std::string>> web_replies, entity_replies;
    std::deque<Result<std::vector<SemanticNoteResult>>> note_replies;

    // The lambdas capture this, so the returned tools work only while this FakeTools stays alive
    // at the same address. Copying or moving the fake would leave them recording into the old
    // object.
    ControllerTools tools() {
        return {
            [this](std::string_view q) -> Result<std::string> {
                web_queries.emplace_back(q);
                return next(web_replies, Result<std::string>("web result"));
            },
            [this](std::string_view q, std::size_t limit) -> Result<std::vector<SemanticNoteResult>> {
                note_queries.emplace_back(q);
                limits.push_back(limit);
                return next(note_replies, Result<std::vector<SemanticNoteResult>>());
            },
            [this](std::string_view name, std::size_t budget) -> Result<std::string> {
                entity_names.emplace_back(name);
                budgets.push_back(budget);
                return next(entity_replies, Result<std::string>("Acme\n  parent: Holdings"));
            },
        };
    }
    // Takes replies in the order they were pushed and removes each one, so a scripted reply serves
    // a single call. Once the script is empty the fallback answers, however many calls follow.
    template <class T>
    static T next(std::deque<T>& script, T fallback) {
        if (script.empty()) return fallback;
        auto r = std::move(script.front());
        script.pop_front();
        return r;
    }
};

// Members are initialised in declaration order, and page, tools and run are each built from
// members above them. Moving one of them up would hand it objects that are not constructed yet.
struct ActionsTest : ::testing::Test {
    // The run of spaces and the line break in b2 let the tests tell squeezed text from verbatim
    // text. The two headings, b1 and b4, are the ones listed when an anchor matches nothing.
    std::vector<Block> blocks = {{"b1", "heading_h2", "Launch plan"},
                                 {"b2", "paragraph", "Alpha   ships in\nMarch"},
                                 {"b3", "paragraph", "Beta follows in May"},
                                 {"b4", "heading_h3", "Owners"},
                                 {"b5", "list_bullet", "Ann\nBen"}};
    BlockLookup page{blocks};
    FakeTools fake;
    ControllerTools tools = fake.tools();
    ManualClock clock;
    // "page-1" is the id of the page being edited; the note search test relies on it, since hits
    // from that page must not become facts.
    ActionRun run{page, "page-1", tools, clock};
    Scratchpad pad;

    ActionOutcome act(ControllerDecision d) { return run_action(d, run, pad); }
    ControllerDecision of(ControllerAction a) {
        ControllerDecision d;
        d.action = a;
        return d;
    }
    // The notes written since `from`, as "kind: text".
    std::vector<std::string> notes_since(std::size_t from) const {
        // The argument is an index into pad.notes, not a count. Pass the size taken before an
        // action to get what it wrote, or size() - 3 for the last three notes; a start at or past
        // the end gives an empty list.
        std::vector<std::string> out;
        for (auto i = from; i < pad.notes.size(); ++i) out.push_back(pad.notes[i].kind + ": " + pad.notes[i].text);
        return out;
    }
    std::string last_note() const { return pad.notes.empty() ? "" : pad.notes.back().kind + ": " + pad.notes.back().text; }
    // Returns the first fact with exactly this id, or null. The pointer goes into pad.facts, so
    // look the fact up again after an action that may add or remove facts instead of keeping it.
    const Fact* fact(std::string_view id) const {
        for (const auto& f : pad.facts)
            if (f.id == id) return &f;
        return nullptr;
    }
    // Puts text into the one field that belongs to the chosen action: anchor, query or entity
    // name. The other fields stay unset, and a nullopt text leaves the action without its
    // argument, which is how the missing-query case is made.
    ControllerDecision gather(ControllerAction a, std::optional<std::string> text, std::optional<std::string> why = {}) {
        auto d = of(a);
        d.gather_why = std::move(why);
        if (a == ControllerAction::GatherBlock) d.gather_anchor = text;
        if (a == ControllerAction::GatherWeb || a == ControllerAction::GatherNote) d.gather_query = text;
        if (a == ControllerAction::GatherEntity) d.gather_entity_name = text;
        return d;
    }
};

TEST_F(ActionsTest, NotesCarryTheClockTime) {
    // The timestamp can be compared after the fact because the manual clock still gives the same
    // time once the action has returned.
    act(of(ControllerAction::GatherPageIndex));
    EXPECT_EQ(pad.notes.back().ts, to_rfc3339_utc(clock.system_now()));
}

TEST_F(ActionsTest, PageIndexAddsEachBlockOnce) {
    pad.facts.push_back({"f1", "user_prompt", "Tidy", 1.0, "asked"});
    // Block b3 is already known through its source "block:b3", although the fact's text differs
    // from the block's. Indexing therefore adds 4 of the 5 blocks, 2 + 4 = 6 facts in page order,
    // with ids continuing at f3.
    pad.facts.push_back({"f2", "block:b3", "Beta", 0.9, "seeded"});
    act(of(ControllerAction::GatherPageIndex));
    EXPECT_EQ(last_note(), "gather: indexed 4 blocks as facts");
    ASSERT_EQ(pad.facts.size(), 6u);
    EXPECT_EQ(pad.facts[2], (Fact{"f3", "block:b1", "Launch plan", 0.4, "Page block (heading_h2)."}));
    // The index stores b2 with its whitespace squeezed to single spaces; gathering the same block
    // in depth keeps the text as it stands.
    EXPECT_EQ(pad.facts[3].text, "Alpha ships in March");
    EXPECT_EQ(pad.facts[5].source, "block:b5");

    // On the second pass all five sources are present, so nothing is added, yet a note with the
    // count 0 is still written.
    act(of(ControllerAction::GatherPageIndex));
    EXPECT_EQ(last_note(), "gather: indexed 0 blocks as facts");
    EXPECT_EQ(pad.facts.size(), 6u);
}

TEST_F(ActionsTest, GatherBlockAddsRaisesOrSkips) {
    // An unmatched anchor adds no fact. The note offers the text of the heading blocks, h2 and h3
    // alike, as anchors to try next.
    act(gather(ControllerAction::GatherBlock, "budget"));
    EXPECT_EQ(last_note(), "gather-empty: no block matched anchor 'budget'; page headings: Launch plan | Owners");

    // The anchor matches b2 despite its capitals and its trailing ellipsis. The note shows the
    // anchor with spaces squeezed, while the fact keeps the block's own spacing and a trimmed
    // reason.
    act(gather(ControllerAction::GatherBlock, "ALPHA   ships…", "  dates matter "));
    EXPECT_EQ(last_note(), "gather-block: added fact f1 from anchor 'ALPHA ships…'");
    EXPECT_EQ(*fact("f1"), (Fact{"f1", "block:b2", "Alpha   ships in\nMarch", 0.8, "dates matter"}));
    // The block is already a fact at 0.8, the relevance that an in-depth gather gives, so a repeat
    // would gain nothing. The note names both the block and the fact, and the fact count stays at
    // 1.
    act(gather(ControllerAction::GatherBlock, "alpha"));
    EXPECT_EQ(last_note(),
              "gather-block-skipped: anchor 'alpha' → block [b2] is already fact [f1] at relevance 0.80. Nothing to "
              "gather. Pick a different anchor, plan with what you have, or move to execute/verify.");
    EXPECT_EQ(pad.facts.size(), 1u);

    // A block indexed at 0.4 is raised in place, its why extended once.
    pad.facts.push_back({"f2", "block:b3", "Beta follows in May", 0.4, "Page block (paragraph);;"});
    act(gather(ControllerAction::GatherBlock, "beta", "the May date"));
    EXPECT_EQ(last_note(), "gather-block: added fact f2 from anchor 'beta'");
    // The seeded reason ends in ";;". Those separators are cut before the new reason is joined
    // with "; ", so the result has a single one between the two parts.
    EXPECT_EQ(*fact("f2"), (Fact{"f2", "block:b3", "Beta follows in May", 0.8, "Page block (paragraph); the May date"}));
    // Lowering the relevance sets this repeat apart from the skipped one above, where the fact
    // stood at 0.8. The reason is already part of why, so it is not appended a second time.
    pad.facts[1].relevance = 0.5;
    act(gather(ControllerAction::GatherBlock, "beta", "the May date"));
    EXPECT_EQ(fact("f2")->why, "Page block (paragraph); the May date");
    // Without a reason from the model the fact gets a stock why, so the field is not left blank.
    act(gather(ControllerAction::GatherBlock, "Owners"));
    EXPECT_EQ(fact("f3")->why, "Model gathered this block in depth.");
}

TEST_F(ActionsTest, WebResearchObeysPolicyAndBudget) {
    // The policy check comes before the budget and the call: a blocked web search costs nothing
    // and never reaches the tool.
    pad.source_policy = "local_only";
    act(gather(ControllerAction::GatherWeb, "acme"));
    EXPECT_EQ(last_note(), "gather-web-blocked: Web research blocked by source_policy=local_only. Stay with local facts.");
    EXPECT_EQ(pad.research_calls, 0);
    EXPECT_TRUE(fake.web_queries.empty());
    // The policy does not restrict the notes and the entities.
    act(gather(ControllerAction::GatherNote, "acme"));
    act(gather(ControllerAction::GatherEntity, "Acme"));
    EXPECT_EQ(pad.research_calls, 2);

    pad.source_policy = "research_ok";
    act(gather(ControllerAction::GatherWeb, "  "));
    EXPECT_EQ(last_note(), "gather-web-empty: gather_web called with empty query — ignored");
    // A failed call still uses up budget. The note and entity calls above spent 2, the blank query
    // spent none, this failure is the third, and the next search reports 4/5.
    fake.web_replies.push_back(fail("search page unreachable"));
    act(gather(ControllerAction::GatherWeb, " acme q3 "));
    EXPECT_EQ(last_note(), "gather-web-error: web search 'acme q3' failed: search page unreachable");
    // The reply is 1300 characters plus two spaces, and the fact keeps 1200 of them followed by an
    // ellipsis.
    fake.web_replies.push_back(std::string(1300, 'x') + "  ");
    act(gather(ControllerAction::GatherWeb, " acme q3 "));
    EXPECT_EQ(last_note(), "gather-web: web search 'acme q3': added 1 fact(s) (research budget 4/5)");
    // The tool receives the query with its outer spaces, and the fact's source below keeps them
    // too; only the notes and the why show the trimmed form.
    EXPECT_EQ(fake.web_queries, (std::vector<std::string>{" acme q3 ", " acme q3 "}));
    // This reference points into the facts vector, so it must not be read after a later gather has
    // added a fact.
    const auto& web = pad.facts.back();
    EXPECT_EQ(web.source, "web: acme q3 ");
    EXPECT_EQ(web.text, std::string(1200, 'x') + "…");
    EXPECT_EQ(web.relevance, 0.7);
    EXPECT_EQ(web.why, "Web search for 'acme q3'.");
    // A reply of pure whitespace counts as a successful call that found nothing: no fact is added,
    // but the last unit of the budget is spent.
    fake.web_replies.push_back(std::string(" \n "));
    act(gather(ControllerAction::GatherWeb, "acme", "for the numbers"));
    EXPECT_EQ(last_note(), "gather-web: web search 'acme': added 0 fact(s) (research budget 5/5)");

    // The sixth call of any kind is refused and not made.
    const auto facts = pad.facts.size();
    act(gather(ControllerAction::GatherWeb, "more"));
    act(gather(ControllerAction::GatherNote, "more"));
    act(gather(ControllerAction::GatherEntity, "More"));
    EXPECT_EQ(notes_since(pad.notes.size() - 3),
              (std::vector<std::string>{std::string("gather-web-blocked: ") + kBudgetText,
                                        std::string("gather-note-blocked: ") + kBudgetText,
                                        std::string("gather-entity-blocked: ") + kBudgetText}));
    EXPECT_EQ(pad.research_calls, 5);
    // The three recorded searches are the failed one, the long one and the whitespace one. The
    // policy block, the blank query and the refusal at 5/5 left no trace in the fake.
    EXPECT_EQ(fake.web_queries.size(), 3u);
    EXPECT_EQ(pad.facts.size(), facts);
}

// Page id and page title are optional separately, because a hit may belong to no page; such a hit
// is then identified by its own id.
SemanticNoteResult hit(std::string id, std::optional<std::string> page, std::optional<std::string> page_title,
                       std::string title, std::string text, double score, std::string reason) {
    SemanticNoteResult h;
    h.id = std::move(id);
    h.page_id = std::move(page);
    h.page_title = std::move(page_title);
    h.title = std::move(title);
    h.text = std::move(text);
    h.score = score;
    h.reason = std::move(reason);
    return h;
}

TEST_F(ActionsTest, NoteSearchSkipsThisPageAndKnownPages) {
    pad.facts.push_back({"f1", "note:p-known", "Known", 0.6, "earlier"});
    // Three of the six hits become facts. The first is from the page being edited, the second from
    // a page that f1 already covers, and the fifth repeats p-2, which the third hit has just
    // added. The last two without a page are kept under their own ids.
    fake.note_replies.push_back(std::vector<SemanticNoteResult>{
        hit("blk-1", "page-1", "This page", "Own block", "ours", 0.9, "same page"),
        hit("blk-2", "p-known", "Known", "Old", "again", 0.9, "known"),
        hit("blk-3", "p-2", "Roadmap", "Block title", std::string(700, 'r'), 1.7, "  names the launch "),
        hit("prop-4", std::nullopt, "", "Proposal", "Launch moved", 0.2, ""),
        hit("blk-5", "p-2", "Roadmap", "Again", "second hit of the page", 0.8, "dup"),
        hit("lens-6", std::nullopt, std::nullopt, "", "bare", 0.6, " ")});
    act(gather(ControllerAction::GatherNote, " launch ", " for dates "));
    EXPECT_EQ(last_note(), "gather-note: diary search 'launch': added 3 fact(s) (research budget 1/5)");
    EXPECT_EQ(fake.note_queries, (std::vector<std::string>{" launch "}));
    // Each search asks for at most five hits, a limit separate from the five-call research budget.
    EXPECT_EQ(fake.limits, (std::vector<std::size_t>{5}));
    ASSERT_EQ(pad.facts.size(), 4u);
    // The page title wins over the block title as the first line. The body is cut from 700 to 600
    // characters plus an ellipsis, the score 1.7 is capped at 1.0, and the model's reason is
    // joined to the trimmed reason of the hit.
    EXPECT_EQ(pad.facts[1], (Fact{"f2", "note:p-2", "Roadmap\n" + std::string(600, 'r') + "…", 1.0,
                                  "for dates — names the launch"}));
    // With no page title to use, the hit's own title heads the text. The score 0.2 is lifted to
    // the floor of 0.5, and without a reason from the hit the model's reason stands alone.
    EXPECT_EQ(pad.facts[2], (Fact{"f3", "note:prop-4", "Proposal\nLaunch moved", 0.5, "for dates"}));
    // With no title of either kind the text stands alone, without a leading line break. The score
    // 0.6 lies between 0.5 and 1.0 and is kept.
    EXPECT_EQ(pad.facts[3], (Fact{"f4", "note:lens-6", "bare", 0.6, "for dates"}));

    // The model gives no reason here, so why falls back to the hit's reason; when the next hit has
    // none either, a stock sentence naming the query is used.
    fake.note_replies.push_back(std::vector<SemanticNoteResult>{hit("x", "p-9", "T", "", "t", 0.7, "why it fits")});
    act(gather(ControllerAction::GatherNote, "plan"));
    EXPECT_EQ(pad.facts.back().why, "why it fits");
    fake.note_replies.push_back(std::vector<SemanticNoteResult>{hit("y", "p-10", "T", "", "t", 0.7, "")});
    act(gather(ControllerAction::GatherNote, "plan"));
    EXPECT_EQ(pad.facts.back().why, "Diary note matching 'plan'.");
    fake.note_replies.push_back(fail("Local AI is not ready; semantic Notes retrieval cannot run."));
    act(gather(ControllerAction::GatherNote, "plan"));
    EXPECT_EQ(last_note(),
              "gather-note-error: diary search 'plan' failed: Local AI is not ready; semantic Notes retrieval cannot run.");
    // One search for "launch" and three for "plan" make 4, with the failed one included.
    EXPECT_EQ(pad.research_calls, 4);
    act(gather(ControllerAction::GatherNote, std::nullopt));
    EXPECT_EQ(last_note(), "gather-note-empty: gather_note called with empty query — ignored");
}

TEST_F(ActionsTest, EntityTreeOncePerEntity) {
    // As with the web search, the lookup and the fact's source get the name with its spaces, while
    // the notes and the why show it trimmed.
    act(gather(ControllerAction::GatherEntity, " Acme "));
    EXPECT_EQ(last_note(), "gather-entity: entity 'Acme': added 1 fact(s) (research budget 1/5)");
    EXPECT_EQ(fake.entity_names, (std::vector<std::string>{" Acme "}));
    EXPECT_EQ(fake.budgets, (std::vector<std::size_t>{1500}));
    EXPECT_EQ(pad.facts.back(),
              (Fact{"f1", "entity: Acme ", "Acme\n  parent: Holdings", 0.75, "FactStore tree for entity 'Acme'."}));
    // The fake returns the same tree again, but a fact with this source exists, so nothing is
    // added and the note reads as if nothing was found. The lookup was still made and counts
    // toward the budget.
    act(gather(ControllerAction::GatherEntity, " Acme "));
    EXPECT_EQ(last_note(), "gather-entity-empty: no facts found in FactStore for entity 'Acme'");
    fake.entity_replies.push_back(std::string("  "));
    act(gather(ControllerAction::GatherEntity, "Nobody"));
    EXPECT_EQ(last_note(), "gather-entity-empty: no facts found in FactStore for entity 'Nobody'");
    fake.entity_replies.push_back(fail("database is locked"));
    act(gather(ControllerAction::GatherEntity, "Acme"));
    EXPECT_EQ(last_note(), "gather-entity-error: entity 'Acme' lookup failed: database is locked");
    act(gather(ControllerAction::GatherEntity, ""));
    EXPECT_EQ(last_note(), "gather-entity-empty: gather_entity called with empty name — ignored");
    // Four lookups were made: Acme twice, Nobody, and the one that failed. The call with an empty
    // name was ignored before it could cost anything.
    EXPECT_EQ(pad.research_calls, 4);
    EXPECT_EQ(pad.facts.size(), 1u);
}

// Facts f3 and f7 share two lines that differ in order and outer spaces, and the why of f3 ends in
// a stray semicolon, which gives merging something to clean up. The gaps in the ids show that
// facts are found by id and not by position.
std::vector<Fact> hygiene_facts() {
    return {{"f1", "user_prompt", "Tidy", 1.0, "asked"},
            {"f3", "block:b2", "Alpha ships\nin March", 0.4, "dates;"},
            {"f5", "web:x", "other", 0.3, "w"},
            {"f7", "block:b3", " in March \nBeta in May\n\nAlpha ships", 0.9, "owners; dates"}};
}

TEST_F(ActionsTest, MergeKeepsTheFirstFactFound) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::vector<std::string> notes;
        std::vector<Fact> facts;
    };
    // In the first case f3 gains just "Beta in May": the other lines of f7 are repeats once
    // trimmed, or blank. Relevance becomes the higher of 0.4 and 0.9, and "dates;" loses its
    // semicolon before the reasons are joined. The keeper stays at its own place in the list and
    // the merged facts vanish. Ids are trimmed and unknown ones skipped, but two different known
    // facts are needed; the refusal counts the ids as given, so f3, f9, f3 reads "1 matching ids
    // of 3".
    const Case cases[] = {
        {"repeated keeper counts once",
         {"f3", " f7 ", "f3"},
         {"merge-facts: merged 1 fact(s) into f3"},
         {{"f1", "user_prompt", "Tidy", 1.0, "asked"},
          {"f3", "block:b2", "Alpha ships\nin March\nBeta in May", 0.9, "dates; owners; dates [merged: f7]"},
          {"f5", "web:x", "other", 0.3, "w"}}},
        {"the first id is the keeper",
         {"f7", "f3"},
         {"merge-facts: merged 1 fact(s) into f7"},
         {{"f1", "user_prompt", "Tidy", 1.0, "asked"},
          {"f5", "web:x", "other", 0.3, "w"},
          {"f7", "block:b3", " in March \nBeta in May\n\nAlpha ships", 0.9, "owners; dates; dates [merged: f3]"}}},
        {"three facts", {"f5", "f1", "f9", "f3"}, {"merge-facts: merged 2 fact(s) into f5"},
         {{"f5", "web:x", "other\nTidy\nAlpha ships\nin March", 1.0, "w; asked; dates [merged: f1,f3]"},
          {"f7", "block:b3", " in March \nBeta in May\n\nAlpha ships", 0.9, "owners; dates"}}},
        {"one id", {"f3"}, {"merge-facts-empty: merge_facts needs ≥2 fact ids — ignored"}, hygiene_facts()},
        {"one known id", {"f3", "f9", "f3"},
         {"merge-facts: merge_facts found only 1 matching ids of 3; need ≥2 — ignored"}, hygiene_facts()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pad for each case keeps merged facts out of the next one and lets notes_since(0)
        // return exactly the notes of this merge.
        pad = Scratchpad{};
        pad.facts = hygiene_facts();
        auto d = of(ControllerAction::MergeFacts);
        d.merge_fact_ids = c.ids;
        act(d);
        EXPECT_EQ(notes_since(0), c.notes);
        EXPECT_EQ(pad.facts, c.facts);
    }
}

TEST_F(ActionsTest, RerankAndDropMatchIdsExactly) {
    pad.facts = hygiene_facts();
    auto rerank = of(ControllerAction::RerankFacts);
    // Scores are clamped to the range 0 to 1, so 1.4 becomes 1.0 and -2 becomes 0.0. "F7" differs
    // in case and f9 does not exist; both are passed over and left out of the count.
    rerank.fact_relevances = {{"f3", 1.4}, {"f5", -2}, {"F7", 0.1}, {"f9", 0.5}};
    act(rerank);
    EXPECT_EQ(last_note(), "rerank: re-scored 2 facts");
    EXPECT_EQ(fact("f3")->relevance, 1.0);
    EXPECT_EQ(fact("f5")->relevance, 0.0);
    EXPECT_EQ(fact("f7")->relevance, 0.9);

    auto drop = of(ControllerAction::DropFact);
    drop.drop_fact_id = "f1";
    // A second fact with the id f1 shows that a drop removes all matches, not just the first. Of
    // the five facts three remain, and the two later drops change nothing.
    pad.facts.push_back({"f1", "web:y", "dup id", 0.5, "w"});
    act(drop);
    EXPECT_EQ(last_note(), "drop-fact: dropped 2 fact(s) with id 'f1'");
    // Here the id is compared untrimmed, unlike in a merge, so the leading space keeps it from
    // matching f3.
    drop.drop_fact_id = " f3";
    act(drop);
    EXPECT_EQ(last_note(), "drop-fact: dropped 0 fact(s) with id ' f3'");
    act(of(ControllerAction::DropFact));
    EXPECT_EQ(last_note(), "drop-fact: dropped 0 fact(s) with id ''");
    EXPECT_EQ(pad.facts.size(), 3u);
}

NewPlanStep step(std::string description, std::string anchor, std::vector<std::string> facts = {}) {
    return {std::move(description), std::move(anchor), std::move(facts)};
}

// Starts from a finished step, a buffered op and a verdict, so a test can check separately which
// of the three an action discards.
struct PlanTest : ActionsTest {
    void SetUp() override {
        pad.facts = hygiene_facts();
        pad.plan = {{"s1", "old", "Alpha", {}, PlanStepStatus::Done}};
        pad.draft_ops = {RemoveOp{"Beta"}};
        pad.verify = VerifyState{.summary = "was judged"};
    }
};

TEST_F(PlanTest, ABatchWithABlankFieldChangesNoStep) {
    auto d = of(ControllerAction::CommitPlan);
    // The first step is valid, but the blank fields in the other two reject the whole batch. The
    // warning lists each blank field by its 1-based step number, so one reply tells the model
    // everything to correct.
    d.plan_steps = {step("Rewrite alpha", "Alpha", {"f3"}), step("  ", " "), step("Owners", "")};
    act(d);
    EXPECT_EQ(notes_since(0),
              (std::vector<std::string>{
                  "plan: committed 0 of 3 steps",
                  "plan-warning: plan rejected (all-or-nothing): step 2 has empty 'description'; step 2 has empty "
                  "'anchor'; step 3 has empty 'anchor'. Resubmit ALL steps with both description and anchor populated."}));
    EXPECT_EQ(pad.plan.size(), 1u);
    EXPECT_EQ(pad.plan[0].description, "old");
    EXPECT_EQ(pad.draft_ops.size(), 1u);
    // The verdict is cleared even though the rejected batch left the old plan and its op in place.
    EXPECT_FALSE(pad.verify);

    pad.notes.clear();
    auto u = of(ControllerAction::UpdatePlan);
    // An update with no reason still produces a note, with a stock phrase in the reason's place.
    u.plan_steps = {step("x", "")};
    act(u);
    EXPECT_EQ(notes_since(0).front(), "plan: updated plan to 0 steps — reason: (no reason given)");
}

TEST_F(PlanTest, AnAcceptedPlanReplacesThePlanAndDropsTheOps) {
    auto d = of(ControllerAction::UpdatePlan);
    d.update_reason = "owners changed";
    // None of these flaws stops the plan. Unknown fact ids and the unmatched "Budget table" cause
    // warnings and are stored as given, while "append" names a position and needs no matching
    // block.
    d.plan_steps = {step("  Rewrite alpha ", " alpha ", {"f3", "f9", "f11"}), step("Add a summary", " append "),
                    step("Fix budget", "Budget table", {"f1"})};
    act(d);
    EXPECT_EQ(notes_since(0),
              (std::vector<std::string>{
                  "plan: updated plan to 3 steps — reason: owners changed",
                  "plan-warning: step 1 references unknown fact ids: f9,f11 (proceeding anyway)",
                  "plan-warning: step 3 anchor 'Budget table' did not match any current block (proceeding; execute "
                  "will re-validate)"}));
    // Steps are renumbered from s1 and hold trimmed text. The old step s1 was Done, but its status
    // does not carry over to the new step with the same id.
    EXPECT_EQ(pad.plan, (std::vector<PlanStep>{{"s1", "Rewrite alpha", "alpha", {"f3", "f9", "f11"}},
                                                {"s2", "Add a summary", "append", {}},
                                                {"s3", "Fix budget", "Budget table", {"f1"}}}));
    EXPECT_TRUE(pad.draft_ops.empty());
    EXPECT_FALSE(pad.verify);

    pad.notes.clear();
    auto c = of(ControllerAction::CommitPlan);
    c.plan_steps = {step("One", "Owners")};
    act(c);
    EXPECT_EQ(notes_since(0), (std::vector<std::string>{"plan: committed 1 of 1 steps"}));

    pad.notes.clear();
    pad.verify = VerifyState{};
    // An empty step list is ignored altogether: plan and verdict both survive, in contrast to a
    // rejected batch, which clears the verdict.
    act(of(ControllerAction::CommitPlan));
    EXPECT_EQ(notes_since(0), (std::vector<std::string>{"plan-empty: model picked Plan but supplied no steps — ignored"}));
    EXPECT_TRUE(pad.verify);
    EXPECT_EQ(pad.plan.size(), 1u);
}

TEST_F(PlanTest, TargetContractRevisions) {
    using meeting::grounding::TargetContract;
    const char* contract = R"({"intent":"Track the launch","success_criteria":["owner","date"],"relevance_anchors":["Acme"]})";
    struct Case {
        const char* name;
        std::optional<TargetContract> standing;
        const char* target;
        std::optional<std::string> update_reason;
        bool drift;
        std::vector<std::string> notes;   // before the plan's own notes
        std::uint32_t version;
        std::optional<std::string> reason;
    };
    // A standing contract at version 2 with its own reason, so that a case can tell an accepted
    // revision (version 3, new reason) from an ignored one (still 2, "earlier").
    TargetContract v2;
    v2.intent = "older";
    v2.version = 2;
    v2.revised_reason = "earlier";
    // A first contract is taken as version 0 and carries no revision reason, even when one is
    // supplied. Replacing a standing contract needs a reason, from the update or from the contract
    // itself, or an earlier drift report, which supplies a stock reason if none is given. Each
    // accepted revision adds one to the version. JSON that is not an object changes nothing and
    // writes no target note.
    const Case cases[] = {
        {"first contract", std::nullopt,
         R"({"intent":"Track the launch","success_criteria":["owner","date"],"relevance_anchors":["Acme"],)"
         R"("revised_reason":"ignored"})",
         "why not", false, {"target: target contract v0: 2 criteria, 1 anchors"}, 0, std::nullopt},
        {"drift without a reason", v2, contract, std::nullopt, true, {"target: target contract v3: 2 criteria, 1 anchors"},
         3, "a prior measure pass reported contract drift"},
        {"drift with a reason", v2, contract, " scope grew ", true, {"target: target contract v3: 2 criteria, 1 anchors"},
         3, "scope grew"},
        {"no drift, no reason", v2, contract, "  ", false,
         {"target-revision-ignored: a replacement target arrived with no revision reason while no contract drift has "
          "been reported; contract v2 remains the standing target"},
         2, "earlier"},
        {"no drift, a reason", v2, contract, "user asked for dates", false,
         {"target: target contract v3: 2 criteria, 1 anchors"}, 3, "user asked for dates"},
        {"the contract's own reason", v2,
         R"({"intent":"Track the launch","success_criteria":["owner","date"],"relevance_anchors":["Acme"],)"
         R"("revised_reason":" dates added "})",
         std::nullopt, false, {"target: target contract v3: 2 criteria, 1 anchors"}, 3, "dates added"},
        {"not a contract", v2, "[1,2]", "reason", true, {}, 2, "earlier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pad = Scratchpad{};
        pad.target_contract = c.standing;
        // Drift is recognised from a note of kind "target-drift" in the pad. It is pushed before
        // the size is taken, so it does not appear among the notes compared below.
        if (c.drift) pad.notes.push_back(scratch_note("target-drift", "criteria moved", clock));
        const auto before = pad.notes.size();
        auto d = of(ControllerAction::UpdatePlan);
        d.target = c.target;
        d.update_reason = c.update_reason;
        act(d);
        auto notes = notes_since(before);
        ASSERT_FALSE(notes.empty());
        // The decisions carry no steps, so each run ends with this note. It shows that the target
        // is handled before the steps and even without them; it is removed so that only the target
        // notes are compared.
        EXPECT_EQ(notes.back(), "plan-empty: model picked Plan but supplied no steps — ignored");
        notes.pop_back();
        EXPECT_EQ(notes, c.notes);
        ASSERT_TRUE(pad.target_contract);
        EXPECT_EQ(pad.target_contract->version, c.version);
        EXPECT_EQ(pad.target_contract->revised_reason, c.reason);
    }
}

// The verdict is set here because an accepted op must clear it and a rejected one must leave it.
struct ExecuteTest : ActionsTest {
    void SetUp() override {
        pad.facts = hygiene_facts();
        pad.plan = {{"s1", "Rewrite alpha", "Alpha ships", {"f3", "f7"}}, {"s2", "Owners", "Owners", {}}};
        pad.verify = VerifyState{};
    }
    // A nullopt or blank step_id means that the op belongs to no plan step; an id that is given
    // has to exist in the plan.
    ActionOutcome execute(std::optional<std::string> step_id, BlockOp op) {
        auto d = of(ControllerAction::ExecuteStep);
        d.plan_step_id = std::move(step_id);
        d.op = std::move(op);
        return act(d);
    }
};

TEST_F(ExecuteTest, AcceptedOpsAreBufferedAndClearVerify) {
    // The op's anchor "alpha" and the step's anchor "Alpha ships" are reported separately and need
    // not be equal. The count of 24 is the length of the new markdown, and only the referenced
    // step becomes Done.
    execute("s1", ReplaceOp{"alpha", "Alpha ships on 12 March."});
    EXPECT_EQ(last_note(), "execute: buffered replace @ 'alpha' ← 24 chars for step s1 ('Rewrite alpha') "
                           "anchor='Alpha ships' uses=[f3,f7]");
    EXPECT_EQ(pad.plan[0].status, PlanStepStatus::Done);
    EXPECT_EQ(pad.plan[1].status, PlanStepStatus::Pending);
    EXPECT_FALSE(pad.verify);
    pad.verify = VerifyState{};
    execute(std::nullopt, InsertOp{"append", "A closing line."});
    EXPECT_EQ(last_note(), "execute: buffered insert after 'append' ← 15 chars for (no plan step referenced)");
    // The anchor "page" stands for the whole page, so it is enough that "May" occurs in some
    // block, here b3.
    execute(" ", ReplaceSubstringOp{"page", "May", "June"});
    EXPECT_EQ(pad.draft_ops.size(), 3u);
    EXPECT_FALSE(pad.verify);

    pad.verify = VerifyState{};
    // The op itself would be valid, since "Beta" matches b3; the unknown step id alone rejects it.
    // The note lists the current ids so that the model can choose again.
    execute("s9", RemoveOp{"Beta"});
    EXPECT_EQ(last_note(), "execute-rejected: no plan step with id 's9' (current ids: s1,s2)");
    act(of(ControllerAction::ExecuteStep));
    EXPECT_EQ(last_note(), "execute-empty: Execute action had no op — ignored");
    EXPECT_EQ(pad.draft_ops.size(), 3u);
    EXPECT_TRUE(pad.verify);
}

TEST_F(ExecuteTest, OpsTheFirstPageCannotTakeAreRejected) {
    // Three cases share this rejection. The marker is found even when a parenthesis, whitespace or
    // a quote follows it, while dots in the middle of the text are accepted.
    const std::string truncated =
        "replace markdown ends with a truncation marker (`…` / `...`) — emit the FULL replacement content.";
    struct Case {
        const char* name;
        BlockOp op;
        std::string rejection;   // the start of it; "" when accepted
    };
    // Anchors match without regard to case, but searched text does not: "Beta" finds its block,
    // yet "march" is not found in it. Insert and move accept a position word, and an insert may
    // also leave its anchor blank. A merge reports all its unmatched anchors at once, trimmed.
    // Heading levels are tried on both sides of the range 1 to 6.
    const Case cases[] = {
        {"blank markdown", ReplaceOp{"Alpha", " \n"}, "op markdown is empty"},
        {"placeholder in a replace", ReplaceOp{"Alpha", "Ships [TBD] and (Data Pending)"},
         "op markdown contains a self-flagged placeholder token '[TBD]' — fill it with concrete content drawn from your "
         "facts, or call ask_user_clarification if the user must supply the info. Submitting placeholder text wastes "
         "verify cycles."},
        {"placeholder in an insert", InsertOp{std::nullopt, "Requires live data"},
         "op markdown contains a self-flagged placeholder token 'Requires live data'"},
        {"placeholders are case-sensitive", InsertOp{std::nullopt, "[Tbd] later"}, ""},
        {"replace anchor unmatched", ReplaceOp{"Budget", "x"}, "replace anchor 'Budget' did not match any current block"},
        {"dots and parenthesis", ReplaceOp{"Alpha", "Alpha ships in March (and more...)"}, truncated},
        {"ellipsis and a space", ReplaceOp{"Alpha", "Alpha ships… \n"}, truncated},
        {"ellipsis and a quote", ReplaceOp{"Alpha", "He said \"wait…\""}, truncated},
        {"dots inside", ReplaceOp{"Alpha", "Alpha... ships."}, ""},
        {"insert after unmatched", InsertOp{"Budget", "x"}, "insert after_anchor 'Budget' did not match any current block"},
        {"insert after blank", InsertOp{" ", "x"}, ""},
        {"substring find empty", ReplaceSubstringOp{"Alpha", "", "x"},
         "replace_substring `find` is empty — provide the exact substring to be replaced."},
        {"substring on the page", ReplaceSubstringOp{" Page ", "June", "July"},
         "replace_substring (anchor=PAGE) `find` 'June' did not occur in ANY block on the page — the substring must "
         "appear verbatim somewhere."},
        {"substring anchor unmatched", ReplaceSubstringOp{"Budget", "a", "b"},
         "replace_substring anchor 'Budget' did not match any current block"},
        {"substring not in the block", ReplaceSubstringOp{"Beta", "march", "April"},
         "replace_substring `find` 'march' did not occur in the matched block — the substring must appear verbatim in "
         "the block text."},
        {"remove unmatched", RemoveOp{"Budget"}, "remove anchor 'Budget' did not match any current block"},
        {"move source unmatched", MoveOp{"Budget", "APPEND"}, "move src_anchor 'Budget' did not match any current block"},
        {"move target unmatched", MoveOp{"Beta", "Budget"}, "move after_anchor 'Budget' did not match any current block"},
        {"move to the end", MoveOp{"Beta", "Append"}, ""},
        {"merge of one", MergeOp{{"Alpha"}}, "merge needs ≥2 anchors"},
        {"merge unmatched", MergeOp{{"Alpha", "Budget", " Costs "}}, "merge anchors did not match: Budget,Costs"},
        {"split unmatched", SplitOp{"Budget", "x"}, "split anchor 'Budget' did not match any current block"},
        {"split phrase blank", SplitOp{"Beta", "  "}, "split at_phrase is empty"},
        {"split phrase missing", SplitOp{"Beta", " June "}, "split at_phrase 'June' not found in block 'Beta'"},
        {"heading anchor unmatched", SetHeadingLevelOp{"Budget", 2},
         "set_heading_level anchor 'Budget' did not match any current block"},
        {"heading level 0", SetHeadingLevelOp{"Owners", 0}, "set_heading_level level=0 must be 1..=6"},
        {"heading level 7", SetHeadingLevelOp{"Owners", 7}, "set_heading_level level=7 must be 1..=6"},
        {"heading level 6", SetHeadingLevelOp{"Owners", 6}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Notes, ops and verdict are reset for each case, while the facts and the plan from SetUp
        // stay. Setting the verdict again is what lets the last check show that a rejection leaves
        // it in place.
        pad.notes.clear();
        pad.draft_ops.clear();
        pad.verify = VerifyState{};
        execute(std::nullopt, c.op);
        ASSERT_EQ(pad.notes.size(), 1u);
        if (c.rejection.empty()) {
            EXPECT_EQ(pad.notes[0].kind, "execute") << pad.notes[0].text;
            EXPECT_EQ(pad.draft_ops.size(), 1u);
            continue;
        }
        EXPECT_EQ(pad.notes[0].kind, "execute-rejected");
        EXPECT_TRUE(pad.notes[0].text.starts_with(c.rejection)) << pad.notes[0].text;
        EXPECT_TRUE(pad.draft_ops.empty());
        EXPECT_TRUE(pad.verify);
    }
}

TEST_F(ActionsTest, ThinkAndTheQuestionThatEndsTheRun) {
    auto t = of(ControllerAction::Think);
    t.think_text = "  weigh the dates \n";
    EXPECT_EQ(act(t), ActionOutcome::Continue);
    EXPECT_EQ(last_note(), "think: weigh the dates");
    t.think_text = " ";
    act(t);
    EXPECT_EQ(last_note(), "think-empty: think action with no text — ignored");

    auto ask = of(ControllerAction::AskUserClarification);
    // The note squeezes the question onto one line, but the stored question keeps its spacing and
    // line break, as the user is to see the model's own wording.
    ask.clarification_question = "Which   launch\ndate?";
    EXPECT_EQ(act(ask), ActionOutcome::EndRun);
    EXPECT_EQ(last_note(), "ask-user: Surfacing clarification question to user; controller exiting early: Which launch "
                           "date?");
    EXPECT_EQ(pad.clarification_question, "Which   launch\ndate?");
    // Without a question the run still ends, and a stock question replaces the one stored before.
    EXPECT_EQ(act(of(ControllerAction::AskUserClarification)), ActionOutcome::EndRun);
    EXPECT_EQ(pad.clarification_question, "I need more information to help — can you clarify?");

    const auto before = pad.notes.size();
    // For Verify and Done, run_action writes no note and returns Continue, so a caller cannot
    // learn from the outcome that the model chose Done; it has to look at the decision itself.
    EXPECT_EQ(act(of(ControllerAction::Verify)), ActionOutcome::Continue);
    EXPECT_EQ(act(of(ControllerAction::Done)), ActionOutcome::Continue);
    EXPECT_EQ(pad.notes.size(), before);
}

}  // namespace
}  // namespace qv::notes::qel_controller
