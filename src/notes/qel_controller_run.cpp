// The page-editor controller's loop: set-up, seeding, decisions, verify, done and the end step.
#include "notes/qel_controller_run.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/web_tools.h"
#include "core/hash.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/database.h"
#include "llm/shared_engine.h"
#include "llm/structured_chat.h"
#include "meeting/grounding/measure.h"
#include "memory/fact_store.h"
#include "notes/document.h"
#include "notes/qel_draft.h"
#include "notes/qel_work.h"
#include "notes/records.h"
#include "notes/semantic.h"

namespace qv::notes::qel_controller {
namespace {

using Json = nlohmann::json;
using meeting::grounding::TargetContract;
using meeting::grounding::TargetFit;

// A model that does not report its window is budgeted as 32k: there both reply budgets already sit at
// their caps (4,000 and 8,000 tokens), so assuming more would change nothing and less would only shrink them.
constexpr std::uint64_t kUnknownContextWindow = 32768;
// Every iteration is one model call. A page gets eight plus one per chunk of its text, so a long page
// has room to gather more of itself; the cap keeps a huge page's run to a bounded number of calls.
constexpr std::int64_t kBaseIterations = 8;
constexpr std::int64_t kMaxIterations = 60;
// A long page with fewer blocks is still read in one call: chunks hold four to six blocks, so a shorter
// page would only split into two uneven reads and cost an extra iteration.
constexpr std::size_t kLongPageMinBlocks = 7;
// At most five chunks of up to six blocks (30 blocks) are pre-read, one iteration each; later blocks wait
// for a gather. More eats the iteration cap before any planning. seed_chunks' (n + 4) / 5 uses the same five.
constexpr std::size_t kMaxSeedChunks = 5;
// A block the read did not rate, or whose read failed, is kept but below any block the model called
// relevant. The same default as an unrated entry of the chunk read's reply.
constexpr double kNeutralRelevance = 0.4;
// Chunk ratings are read greedily so a rerun rates a page the same; the decision gets a little spread so a
// stuck state need not repeat the same action, while staying low enough for the reply to fit its schema.
constexpr float kDecisionTemperature = 0.1f;
constexpr float kChunkTemperature = 0.0f;
// Two premature Dones are refused, each wasting an iteration; the third ends the run with the draft as it
// stands rather than spending the rest of the cap on a model that will not verify first.
constexpr int kDoneRefusalsAllowed = 2;
// Only the first six failed criteria become notes: every note is shown back in each later prompt, so
// more would crowd the window; the rest show again at the next verify if still unmet.
constexpr std::size_t kTargetGapNotes = 6;

constexpr std::string_view kChunkSystem =
    "You are reading one chunk of a notes page. The user has a request; your job is to assess each block in this "
    "chunk for relevance to that request. Be honest — if a block has nothing to do with the request, score it low. "
    "If a block contains the user's actual context (existing sections to edit, placeholder slots to fill, named "
    "topics, prior facts) that the editor will need to act on, score it HIGH.";
// Added to the stored verify concerns when a run ends on its third refused Done while the last
// verify still lists a completeness failure.
constexpr std::string_view kHeldConcern =
    "Held: user asked for a count the draft did not meet, and the model would not gather more. Review carefully "
    "before accepting.";

// Brings a model's rating into 0..1: 1.7 becomes 1.0 and -0.2 becomes 0.0. The finite test comes
// first because std::clamp would hand a NaN straight back; an infinite rating also ends as 0.0,
// not 1.0.
double unit_relevance(double x) { return std::isfinite(x) ? std::clamp(x, 0.0, 1.0) : 0.0; }
std::string_view plural(std::size_t n) { return n == 1 ? "" : "s"; }

// `summary` and `note` are left optional, so a reply without them is still usable; seed() puts in
// a stock reason when a note is blank.
Json chunk_schema() {
    Json entry = {{"type", "object"},
                  {"properties",
                   {{"block_id", {{"type", "string"}}}, {"relevance", {{"type", "number"}}}, {"note", {{"type", "string"}}}}},
                  {"required", {"block_id", "relevance"}}};
    return {{"type", "object"},
            {"properties",
             {{"summary",
               {{"type", "string"},
                {"description", "1-2 sentences on what this chunk contains relevant to the request."}}},
              {"per_block", {{"type", "array"}, {"items", entry}}}}},
            {"required", {"per_block"}}};
}

// The six list and object columns and the count of a stored row; a NULL among them fails it.
struct StoredPad {
    // The contract is the exception to the NULL rule: a NULL there is loaded as the text "null"
    // and means that no contract was stored.
    std::string plan, notes, ops, verify, facts, contract;
    std::int64_t iter_count = 0;
};

// Each column is read by itself, and one that does not parse leaves its member at the default
// while the others are kept. An unreadable facts column therefore gives an empty fact list, which
// makes the run seed again.
Scratchpad parse_stored(const StoredPad& row) {
    Scratchpad pad;
    if (auto v = read_plan(row.plan)) pad.plan = std::move(*v);
    if (auto v = read_notes(row.notes)) pad.notes = std::move(*v);
    if (auto v = read_draft_ops(row.ops)) pad.draft_ops = std::move(*v);
    if (auto v = read_verify(row.verify)) pad.verify = std::move(*v);
    if (auto v = read_facts(row.facts)) pad.facts = std::move(*v);
    // A JSON null is skipped before from_value, leaving the contract unset; verify then derives
    // one from the request.
    if (auto value = parse_json(row.contract); value && !value->is_null())
        pad.target_contract = TargetContract::from_value(*value);
    pad.iter_count = row.iter_count;
    return pad;
}

// Gives the stored state of `work_id`, or a fresh Scratchpad when there is no row or the read
// fails. The upgrades must run before the SELECT, which names target_contract_json and would fail
// on a table without that column. Their own failures are logged, and the read is tried regardless.
Scratchpad load_scratchpad(db::Database& db, std::string_view work_id) {
    auto guard = db.lock();
    log_if_failed(qel_work::ensure_qel_work_schema(db), "[qel-scratchpad] work tables upgrade");
    log_if_failed(ensure_scratchpad_contract_column(db), "[qel-scratchpad] contract column");
    auto row = db.query_one(
        "SELECT plan_json, notes_json, draft_ops_json, verify_json, facts_json, iter_count, target_contract_json "
        "FROM note_qel_scratchpad WHERE work_id = ?1",
        {work_id}, [](const db::Statement& r) -> Result<StoredPad> {
            static constexpr const char* kNames[] = {"plan_json", "notes_json", "draft_ops_json", "verify_json",
                                                     "facts_json", "iter_count"};
            // Covers columns 0 to 5, iter_count included. Column 6, the contract, may be NULL and
            // is handled in the return below.
            for (int c = 0; c < 6; ++c)
                if (r.is_null(c)) return fail(fmt::format("column {} is NULL", kNames[c]));
            // Values follow the field order of StoredPad, not of the SELECT: column 6 fills
            // `contract` before column 5 fills `iter_count`. A change to either order has to be
            // matched here.
            return StoredPad{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4),
                             r.is_null(6) ? std::string("null") : r.text(6), r.int64(5)};
        });
    if (!row) {
        log("[qel-scratchpad] load failed: {}", row.error().describe());
        return {};
    }
    return *row ? parse_stored(**row) : Scratchpad{};
}

// Falls back to "local_first" when the lookup fails, the row is missing, or the column is NULL or
// blank, so the caller gets a non-blank policy in each case.
std::string load_source_policy(db::Database& db, std::string_view work_id) {
    std::string policy = "local_first";
    auto guard = db.lock();
    auto row = db.query_one("SELECT source_policy FROM note_ai_blocks WHERE id = ?1", {work_id},
                            [](const db::Statement& r) {
                                return r.is_null(0) ? std::optional<std::string>() : std::optional(r.text(0));
                            });
    if (!row) {
        log("[qel-controller] source_policy lookup failed for work {}: {}", work_id, row.error().describe());
        return policy;
    }
    // The three dereferences peel off the Result, the optional row and the optional column value.
    // Trimming serves the blank test; the policy is kept as stored.
    if (*row && **row && !trim_unicode(***row).empty()) policy = ***row;
    return policy;
}

// One controller run's state beside the scratchpad.
struct Run {
    // The references and the request view are borrowed from the caller and must outlive the Run.
    // `pad` is the caller's own object, so what the methods change is seen at once by the loop and
    // by run_action.
    const llm::SharedLlmEngine& llm;
    db::Database& db;
    std::string work_id;
    std::string_view request;
    const std::vector<Block>& blocks;
    const Clock& clock;
    ControllerBudgets budgets;
    Scratchpad& pad;
    std::int64_t run_iterations = 0;   // this run's, seeding included: what the cap bounds

    void note(std::string_view kind, std::string_view text) { pad.notes.push_back(scratch_note(kind, text, clock)); }
    void persist() { persist_scratchpad_logged(db, work_id, pad); }
    // The id is worked out before the push because it depends on the facts already held. The
    // source is the block id with a prefix, such as "block:b3", and the block's text is copied
    // whole.
    void add_block_fact(const Block& b, double relevance, std::string why) {
        auto id = next_fact_id(pad.facts, clock);
        pad.facts.push_back(Fact{std::move(id), "block:" + b.id, b.text, relevance, std::move(why)});
    }

    void seed();
    // Whether the run ends; `written` is false when the iteration must not write the scratchpad.
    bool verify(const ControllerDecision& d, bool& written);
    // `refused` lives in the caller, so the count of refused Dones lasts across iterations of the
    // same run.
    bool done(const ControllerDecision& d, int& refused);
};

// Expects an empty fact list. The request becomes the first fact, then each chunk is sent to the
// model and its blocks become facts in page order. Every block of a chunk that is read gets
// exactly one fact, whether it was rated, left unrated or its call failed; blocks beyond the last
// chunk get none.
void Run::seed() {
    // With no facts yet, next_fact_id gives "f1", the id that the note below mentions.
    pad.facts.push_back(Fact{next_fact_id(pad.facts, clock), "user_prompt", std::string(trim_unicode(request)), 1.0,
                             "The user's original request — every step must serve this."});
    note("seed", "Initialised facts with the user's original prompt as f1.");
    const auto chunks = seed_chunks(blocks, budgets.chunk_span);
    note("seed-start", fmt::format("Reading {} block{} across {} chunk{} before planning", blocks.size(),
                                   plural(blocks.size()), chunks.size(), plural(chunks.size())));
    const auto schema = chunk_schema();
    const auto asked = trim_unicode(request);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto [begin, end] = chunks[i];
        std::vector<std::string> parts;
        for (auto b = begin; b < end; ++b)
            parts.push_back(fmt::format("[{}] {}\n{}", blocks[b].id, blocks[b].kind, blocks[b].text));
        const auto user = fmt::format(
            "User's request: {}\n\nChunk {}/{} (these {} blocks):\n\n{}\n\nFor each block, return:\n  block_id, "
            "relevance (0.0-1.0), note (1 sentence on why it matters / doesn't matter for this request).\nAlso return "
            "a `summary` (1-2 sentences on what's in this chunk that the editor should know).",
            asked, i + 1, chunks.size(), end - begin, join(parts, "\n\n---\n\n"));
        // Counted before the call, so a failed read uses up an iteration too. iter_count is stored
        // and grows over all runs of the work; run_iterations starts at 0 in each run and is what
        // the cap is compared with.
        ++pad.iter_count;
        ++run_iterations;
        auto read = llm.structured_chat<llm::ChunkReadResult>(
            kChunkSystem, user, "read_page_chunk",
            "Read a chunk of the page and rate each block's relevance to the user's request.", schema,
            budgets.read_tokens, kChunkTemperature);
        // A failed read does not stop seeding: the decisions can still see these blocks as facts,
        // and the next chunk is tried.
        if (!read) {
            for (auto b = begin; b < end; ++b)
                add_block_fact(blocks[b], kNeutralRelevance, "Seed read failed; block committed at neutral relevance.");
            note("seed-chunk-fallback",
                 fmt::format("chunk {}/{}: read call failed ({}); committed {} blocks at neutral relevance", i + 1,
                             chunks.size(), read.error().describe(), end - begin));
            continue;
        }
        // Walks the page's blocks rather than the reply. Ids the model made up are ignored, a
        // block rated twice takes its first rating, and the number of facts added is always end -
        // begin, as the note below reports.
        for (auto b = begin; b < end; ++b) {
            auto rated = std::find_if(read->per_block.begin(), read->per_block.end(),
                                      [&](const auto& e) { return trim_unicode(e.block_id) == blocks[b].id; });
            if (rated == read->per_block.end()) {
                add_block_fact(blocks[b], kNeutralRelevance, "Read via chunked seed (no per-block rating).");
                continue;
            }
            auto why = std::string(trim_unicode(rated->note));
            add_block_fact(blocks[b], unit_relevance(rated->relevance), why.empty() ? "Read via chunked seed." : why);
        }
        note("seed-chunk", fmt::format("chunk {}/{} ({} blocks): {} — added {} facts", i + 1, chunks.size(),
                                       end - begin, trim_note(read->summary), end - begin));
    }
    // Written once, after the last chunk. The run seeds only when it loads no facts, so storing a
    // half-finished seed would keep a later run from reading the remaining chunks.
    persist();
}

// One line per fact, for example "[f2] r=0.80 block:b1 :: Budget table — why: holds the totals".
std::string facts_text(const std::vector<const Fact*>& facts) {
    std::vector<std::string> lines;
    for (const auto* f : facts)
        lines.push_back(fmt::format("[{}] r={:.2f} {} :: {} — why: {}", f->id, f->relevance, f->source,
                                    trim_note(f->text), trim_note(f->why)));
    return join(lines, "\n");
}

// One line per step, for example "- [s1] anchor='APPEND' uses=[f1,f3] :: Add a summary". The
// step's status is left out, so the measurement is not told which steps were marked done earlier.
std::string plan_text(const std::vector<PlanStep>& plan) {
    std::vector<std::string> lines;
    for (const auto& s : plan)
        lines.push_back(fmt::format("- [{}] anchor='{}' uses=[{}] :: {}", s.id, trim_note(s.anchor),
                                    join(s.relies_on_facts, ","), trim_note(s.description)));
    return join(lines, "\n");
}

// Renders the buffered ops into a draft, measures it against the contract and records the outcome
// in pad.verify. Returns true only when the measurement came back "unverified"; even a pass
// returns false, since ending the run is left to a Done.
bool Run::verify(const ControllerDecision& d, bool& written) {
    if (pad.draft_ops.empty()) {
        note("verify-skipped", "no buffered ops to verify yet");
        // Skips this iteration's write. The note stays in memory and goes out with the next
        // persist, at the latest the one after the loop.
        written = false;
        return false;
    }
    const auto& focus = d.verify_focus_facts;
    std::vector<const Fact*> considered;
    // An empty focus means all facts, the same rule fact_evidence follows, so the fact lines and
    // the evidence cover the same set. The pointers stay valid because nothing adds to pad.facts
    // while they are in use.
    for (const auto& f : pad.facts)
        if (focus.empty() || std::find(focus.begin(), focus.end(), f.id) != focus.end()) considered.push_back(&f);

    meeting::grounding::MeasureInput input;
    input.facts = facts_text(considered);
    input.plan = plan_text(pad.plan);
    input.request = std::string(request);
    input.draft = render_draft_markdown(blocks, pad.draft_ops);
    for (auto& e : fact_evidence(pad.facts, focus)) input.evidence.push_back(std::move(e));
    // A contract derived here is used for this measurement and is not put into the pad, so the
    // next verify derives it again.
    const auto contract = pad.target_contract ? *pad.target_contract : TargetContract::seeded_from_prompt(request);
    const TargetFit fit = meeting::grounding::measure_against_target(llm, contract, input);

    VerifyState v;
    v.summary = fit.summary;
    v.concerns = fit.concerns;
    v.failures = fit.failures;
    v.verdict = fit.verdict;
    v.score = fit.fit;
    v.last_attempt_iter = pad.iter_count;
    // Leaves early with just the fields set above: pass stays false, no step checks are stored and
    // the plan's statuses are untouched. Returning true ends the run with the draft held.
    if (fit.verification_status == "unverified") {
        v.verification_status = "unverified";
        pad.verify = std::move(v);
        note("controller-bail", "verify LLM declined both schemas; holding draft as unverified");
        return true;
    }
    const bool criteria_pass = std::all_of(fit.criteria.begin(), fit.criteria.end(), [](const auto& c) { return c.pass; });
    // All four conditions must hold: a "ready" verdict with one missed anchor is still a fail.
    // With no criteria at all, all_of is true and the other three decide.
    v.pass = fit.verdict == "ready" && fit.failures.empty() && criteria_pass && fit.missed_anchors.empty();
    v.per_step = fit.per_step;
    v.missing_facts = fit.missing_facts;
    v.criteria_fit = fit.criteria;
    v.missed_anchors = fit.missed_anchors;
    v.requested_count = fit.requested_count;
    v.actual_count = fit.actual_count;
    v.entity_type = fit.entity_type;
    v.verification_status = fit.verification_status;
    // Statuses can move backwards: a step marked Done returns to Pending if this check finds it
    // incomplete. Steps without a check keep their status, and checks naming an unknown step are
    // ignored.
    for (const auto& check : fit.per_step) {
        auto step = std::find_if(pad.plan.begin(), pad.plan.end(), [&](const auto& s) { return s.id == check.step_id; });
        if (step != pad.plan.end()) step->status = check.completed ? PlanStepStatus::Done : PlanStepStatus::Pending;
    }

    std::vector<std::string> failed;
    for (const auto& f : fit.failures) failed.push_back(fmt::format("{}={}", f.dimension, trim_note(f.why)));
    const auto passed = std::count_if(fit.criteria.begin(), fit.criteria.end(), [](const auto& c) { return c.pass; });
    note("verify", fmt::format("{} — {} | {}{} | missing_facts: {}", v.pass ? "PASS" : "FAIL", trim_note(fit.summary),
                               failed.empty() ? std::string("no failed dimensions") : join(failed, " · "),
                               fit.criteria.empty()
                                   ? std::string()
                                   : fmt::format(" | criteria: {}/{} pass", passed, fit.criteria.size()),
                               fit.missing_facts.empty() ? std::string("none") : join(fit.missing_facts, ",")));
    auto gaps = fit.failed_criteria_facts();
    for (std::size_t i = 0; i < std::min(gaps.size(), kTargetGapNotes); ++i) note("target-gap", gaps[i]);
    if (fit.contract_drift) note("target-drift", *fit.contract_drift);
    // Steers the model through the prompt, which shows notes back to it, and does not force the
    // action. With 10 requested, 4 found and type "companies" the text reads "user asked for 10
    // companies, draft has 4"; missing values read as "more", "fewer" and "items".
    if (completeness_failed(fit.failures)) {
        const auto entity = fit.entity_type.value_or("items");
        note("gather-required",
             fmt::format("COMPLETENESS failed: user asked for {} {}, draft has {}. Next action MUST be gather_web or "
                         "gather_entity for '{}' — do not propose another draft until facts cover the gap.",
                         fit.requested_count ? std::to_string(*fit.requested_count) : std::string("more"), entity,
                         fit.actual_count ? std::to_string(*fit.actual_count) : std::string("fewer"), entity));
    }
    // Has to come last: the verify note above still reads v.pass, and `v` is emptied by the move.
    pad.verify = std::move(v);
    return false;
}

// Returns true when the run should end: either the draft has ops and the last verify passed, or
// the model has used up its refusals.
bool Run::done(const ControllerDecision& d, int& refused) {
    if (!pad.draft_ops.empty() && pad.verify && pad.verify->pass) {
        const auto rationale = d.done_rationale && !trim_unicode(*d.done_rationale).empty()
                                   ? *d.done_rationale
                                   : std::string("verified — stopping");
        note("done", rationale);
        return true;
    }
    note("done-blocked", pad.draft_ops.empty() ? "Done picked with no ops — keep going"
                                               : "Done picked without a passing verify — must verify first");
    // The count goes 0 to 1 and 1 to 2 with a refusal each time, and the third premature Done
    // falls through. Other actions in between do not reset it. If there are still no ops by then,
    // the run ends and the caller reports an error instead of a draft.
    if (refused < kDoneRefusalsAllowed) {
        ++refused;
        return false;
    }
    // A known shortfall in the requested count must travel with the draft, so the stored outcome
    // is marked unverified and gains a concern. Other unfinished states leave pad.verify as it is.
    if (pad.verify && completeness_failed(pad.verify->failures)) {
        pad.verify->verification_status = "unverified";
        pad.verify->concerns.emplace_back(kHeldConcern);
        note("controller-bail", "three premature Done attempts after COMPLETENESS-fail; holding draft as unverified");
    } else {
        note("controller-bail", "three premature Done attempts; assembling current draft anyway");
    }
    return true;
}

}  // namespace

// With a window of 8,192 tokens a chunk read gets 1,064 (0.13 of it, rounded down), a decision
// 2,048, and the chunk span is 3,192. With the assumed 32,768 the shares would be 4,259 and 8,192,
// so both caps apply and the span is 12,000.
ControllerBudgets controller_budgets(std::optional<std::uint64_t> context_window) {
    ControllerBudgets b;
    b.n_ctx = context_window.value_or(kUnknownContextWindow);
    // The lower bound of 96 keeps a tiny or zero window from giving a reply budget of nothing.
    const auto share = [&](double f, std::uint64_t hi) {
        const auto v = static_cast<std::uint64_t>(std::floor(f * static_cast<double>(b.n_ctx)));
        return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, 96, hi));
    };
    b.read_tokens = share(0.13, 4000);
    // Counted in bytes of page text, three for each token of the read budget; seed_chunks and
    // iteration_cap compare it with page_text_bytes.
    b.chunk_span = 3 * static_cast<std::size_t>(b.read_tokens);
    b.decision_tokens = share(0.25, 8000);
    return b;
}

// UTF-8 bytes of the block texts alone, not characters: "é" counts as two.
std::size_t page_text_bytes(const std::vector<Block>& blocks) {
    std::size_t n = 0;
    for (const auto& b : blocks) n += b.text.size();
    return n;
}

// Rounds the chunk count up: with a span of 12,000, a page of 12,000 bytes is one chunk and gets 9
// iterations, while 12,001 bytes make two and get 10. The limit of 60 is reached at 52 chunks. A
// span of zero is raised to 1 to avoid dividing by zero.
std::int64_t iteration_cap(std::size_t page_bytes, std::size_t chunk_span) {
    const auto span = std::max<std::size_t>(chunk_span, 1);
    const auto chunks = page_bytes == 0 ? 0 : (page_bytes - 1 + span) / span;
    return std::min<std::int64_t>(kBaseIterations + static_cast<std::int64_t>(chunks), kMaxIterations);
}

// Returns half-open index ranges in page order. Expects at least one block; an empty page would
// give the range {0, 0} and cost a model call with nothing to read. A long page exceeds 1.5 spans,
// which gives it a cap of at least 10, so its five seed reads at most leave five iterations or
// more for decisions.
std::vector<std::pair<std::size_t, std::size_t>> seed_chunks(const std::vector<Block>& blocks, std::size_t chunk_span) {
    const auto n = blocks.size();
    const bool long_page =
        static_cast<double>(page_text_bytes(blocks)) > 1.5 * static_cast<double>(chunk_span) && n >= kLongPageMinBlocks;
    if (!long_page) return {{0, n}};
    // 7 blocks give size 4 and the ranges 0-4 and 4-7; 23 blocks give size 5 and five ranges, the
    // last 20-23; 40 blocks would need 8, are held to 6, and the last ten stay unread.
    const auto size = std::clamp<std::size_t>((n + 4) / 5, 4, 6);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t begin = 0; begin < n && out.size() < kMaxSeedChunks; begin += size)
        out.emplace_back(begin, std::min(n, begin + size));
    return out;
}

// The same page and request always give the same id, so a repeated run without a work id finds its
// earlier scratchpad. The byte 0xFF cannot occur in valid UTF-8, so as a separator it keeps "ab" +
// "c" apart from "a" + "bc".
std::string transient_work_id(std::string_view page_id, std::string_view request) {
    std::string bytes;
    bytes.reserve(page_id.size() + request.size() + 2);
    bytes.append(page_id).push_back('\xFF');
    bytes.append(request).push_back('\xFF');
    return fmt::format("transient-{:x}", siphash13(bytes));
}

// The returned functions hold references to `db` and `llm`, so both must outlive them.
ControllerTools real_controller_tools(db::Database& db, const llm::SharedLlmEngine& llm) {
    return {
        // The controller's queries are the model's own words: each waits for the user's approval,
        // and the run goes on without its results.
        [&db](std::string_view query) -> Result<std::string> {
            auto id = agent::file_search_proposal(db, query);
            if (!id) return std::unexpected(id.error());
            // Filing the proposal succeeded, yet this is returned as an error, because there are
            // no results that could be turned into facts.
            return failf("nothing was sent: the search waits for the user's approval as task {}", *id);
        },
        [&db, &llm](std::string_view query, std::size_t limit) {
            return semantic::search_notes_semantic_data(db, llm, query, limit);
        },
        [&db](std::string_view name, std::size_t budget) -> Result<std::string> {
            return memory::LocalFactStore(db).get_entity_tree(name, budget);
        },
    };
}

// Loads or seeds the scratchpad, then repeats decide, act and store until an action ends the run,
// the cap is used up or the deadline passes. Whatever ops are buffered by then are assembled, with
// or without a passing verify. An error comes back if the engine is not ready, the page has no
// blocks, two decisions in a row fail or no op was buffered.
Result<qel_loop::BuiltQelProposal> run_note_qel_controller(const llm::SharedLlmEngine& llm, db::Database& db,
                                                           std::string_view page_id,
                                                           const std::optional<std::string>& work_id,
                                                           std::string_view document_json, std::string_view request,
                                                           const ControllerRunOptions& options) {
    const Clock& clock = options.clock ? *options.clock : SystemClock::instance();
    if (!llm.is_ready()) return fail("controller bail: engine not ready");
    const auto wid = work_id ? *work_id : transient_work_id(page_id, request);

    const auto blocks = page_blocks(document_json);
    const auto doc_chars = utf8_length(document_json);
    log("[qel-controller] start work={} page_id={} doc_json_chars={} page_text_chars={} blocks={}", wid, page_id,
        doc_chars, utf8_length(document::document_plain_text(document_json)), blocks.size());
    if (blocks.empty()) {
        log("[qel-controller] page text empty for work {} (doc_json={}chars) — bailing to legacy", wid, doc_chars);
        return fail(fmt::format(
            "controller bail: page text is empty (document_plain_text returned no content from {}-char document_json)",
            doc_chars));
    }

    Scratchpad pad = load_scratchpad(db, wid);
    // A run under a transient id has no work to look up and keeps the default policy.
    if (work_id) pad.source_policy = load_source_policy(db, *work_id);
    // Set before seeding, so slow chunk reads use up part of it. It is checked between decisions
    // only; a model call already under way is not cut short.
    const auto deadline = clock.steady_now() + kRunDeadline;

    // A copy, since the options are const. Each missing tool is filled in by itself, so a caller
    // can replace one and keep the real versions of the others.
    auto tools = options.tools;
    if (!tools.web_search || !tools.search_notes || !tools.entity_tree) {
        auto real = real_controller_tools(db, llm);
        if (!tools.web_search) tools.web_search = std::move(real.web_search);
        if (!tools.search_notes) tools.search_notes = std::move(real.search_notes);
        if (!tools.entity_tree) tools.entity_tree = std::move(real.entity_tree);
    }

    Run run{llm, db, wid, request, blocks, clock, controller_budgets(llm.context_window()), pad};
    // A resumed pad that already has facts skips seeding and has the whole cap for decisions.
    if (pad.facts.empty()) run.seed();
    const auto cap = iteration_cap(page_text_bytes(blocks), run.budgets.chunk_span);

    const BlockLookup lookup(blocks);
    const ActionRun action_run{lookup, page_id, tools, clock};
    const auto schema = controller_decision_schema();
    bool previous_failed = false;
    int refused_done = 0;
    // Compares this run's own count; pad.iter_count includes earlier runs and would leave a
    // resumed work with fewer iterations or none.
    while (run.run_iterations < cap) {
        if (clock.steady_now() > deadline) {
            run.note("deadline", "controller deadline reached — assembling whatever the draft holds");
            break;
        }
        ++pad.iter_count;
        ++run.run_iterations;
        auto decision = llm.structured_chat<ControllerDecision>(
            controller_system_prompt(), controller_user_prompt(request, blocks, pad), "page_editor_decide",
            "Decide the next action in the gather → plan → execute → verify loop. Provide ONLY the fields required "
            "for that action.",
            schema, run.budgets.decision_tokens, kDecisionTemperature);
        if (!decision) {
            const auto why = decision.error().describe();
            run.note("controller-error", fmt::format("decide call failed: {}", why));
            // Only two failures in a row give up, since a success resets the flag. The pad is
            // stored before returning, so ops already buffered are there for a later run with the
            // same id.
            if (previous_failed) {
                run.persist();
                return fail(fmt::format("controller bail: decide failed twice ({})", why));
            }
            previous_failed = true;
            continue;
        }
        previous_failed = false;
        // Noted before the action runs, so the notes the action adds come after the decision that
        // caused them.
        run.note("decision",
                 fmt::format("{}: {}", action_display_name(decision->action), trim_note(decision->reasoning)));

        bool ends = false, written = true;
        switch (decision->action) {
            case ControllerAction::Verify: ends = run.verify(*decision, written); break;
            case ControllerAction::Done: ends = run.done(*decision, refused_done); break;
            default: ends = run_action(*decision, action_run, pad) == ActionOutcome::EndRun; break;
        }
        // Stored before the check for the end, so the state after each completed action survives
        // an interruption in the next one.
        if (written) run.persist();
        if (ends) break;
    }

    // Needed for the exits that have not written yet: the deadline note, a failed decision on the
    // last iteration and a skipped verify.
    run.persist();
    if (pad.draft_ops.empty()) return fail("controller bail: no draft ops accumulated");
    return assemble_from_block_ops(request, blocks, pad);
}

}  // namespace qv::notes::qel_controller
