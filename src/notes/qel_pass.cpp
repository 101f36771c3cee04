/*
 * Runs a work pass from page claim to finished proposal. The pass claims the page in a
 * process-wide set, waits for the engine, then tries the controller, the agent and a direct model
 * call in turn, ending with a fixed status text. A controller success is returned as it comes; the
 * other routes each produce a PendingNoteEdit, and assemble_from_edit turns that into the proposal
 * and its payload. Errors on the way are logged and lead to the next route, so the order of the
 * returns is the order of preference.
 */
#include "notes/qel_pass.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/agent_loop.h"
#include "core/guarded.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "llm/llm_priority.h"
#include "llm/shared_engine.h"
#include "meeting/grounding/measure.h"
#include "notes/document.h"
#include "notes/qel_contract.h"
#include "notes/qel_run_state.h"
#include "notes/qel_work_prompt.h"

namespace qv::notes::qel_loop {
namespace {

using Json = nlohmann::json;

// The last try before a status card: one call that sees the page's first 3,000 characters and may write
// a long section back. It writes new text rather than revising, so it runs warmer than the editors' 0.1.
constexpr std::size_t kDirectDraftPageChars = 3000;
constexpr std::uint32_t kDirectDraftTokens = 2200;
constexpr float kDirectDraftTemperature = 0.3f;

constexpr std::string_view kDirectDraftSystem =
    "You are Qel, a concrete-output notebook assistant. Output only the markdown the user can paste into a note.";
constexpr std::string_view kDirectDraftRules =
    "Produce concrete, directly-insertable markdown for the user's note. No placeholders, no [Insert X], no TBD. If "
    "something is unknown, say so explicitly instead of fabricating. Use headings/bullets/tables only when cells have "
    "real content. Return the markdown directly — no JSON wrapper, no preamble.";

// ACTIVE_PAGES: the pages a pass holds in this process. The lock is held only to test and insert
// or to remove, never across model calls.
struct ActivePages {
    std::mutex mutex;
    // The transparent comparator lets page_is_active look up a string_view without building a
    // string.
    std::set<std::string, std::less<>> pages;
};
// A function-local static is built once, on first use, even when several threads arrive together.
ActivePages& active_pages() {
    static ActivePages pages;
    return pages;
}

// Wraps bare markdown as an "add" edit with a single concern. The "[]" sources make
// assemble_from_edit leave source_refs empty and used_research false. Blocked and blocker are not
// set here; the status route sets them afterwards.
agent::PendingNoteEdit fallback_edit(std::string title, std::string rationale, std::string target, std::string markdown,
                                     std::string concern) {
    agent::PendingNoteEdit e;
    e.edit_kind = "add";
    e.title = std::move(title);
    e.rationale = std::move(rationale);
    e.target_summary = std::move(target);
    e.markdown = std::move(markdown);
    e.concerns = {std::move(concern)};
    e.sources_json = "[]";
    return e;
}

}  // namespace

ActivePageGuard::~ActivePageGuard() {
    // A moved-from guard holds no page and must leave before taking the lock. try_claim_page
    // relies on this: its temporary guard is moved into the optional and destroyed while the mutex
    // is still held, so locking here would deadlock.
    if (!page_id_) return;
    auto& a = active_pages();
    std::lock_guard lock(a.mutex);
    a.pages.erase(*page_id_);
}

std::optional<ActivePageGuard> try_claim_page(std::string_view page_id) {
    auto& a = active_pages();
    std::lock_guard lock(a.mutex);
    // emplace reports false when the page is already in the set. Test and insert are one step
    // under the lock, so two threads cannot both claim the same page.
    if (!a.pages.emplace(page_id).second) return std::nullopt;
    return ActivePageGuard(std::string(page_id));
}

// The answer is a snapshot that may be out of date once the lock is released. To take a page, call
// try_claim_page rather than testing here first.
bool page_is_active(std::string_view page_id) {
    auto& a = active_pages();
    std::lock_guard lock(a.mutex);
    return a.pages.find(page_id) != a.pages.end();
}

std::string status_markdown(std::string_view prompt) {
    // The doubled braces around "specific product" are format escapes and print as single braces;
    // the only argument is the trimmed prompt.
    return fmt::format(
        "**Qel couldn't draft this yet.**\n\nYou asked: _{}_\n\nTry rephrasing as a more concrete edit, for "
        "example:\n- \"add a section on X using my facts about Y\"\n- \"summarize what came up in recent meetings "
        "about Z\"\n- \"pull the latest pricing for {{specific product}} and add a comparison\"",
        trim_unicode(prompt));
}

// Turns an edit from the agent or a fallback into the proposal. The steps build on one another:
// sources are parsed first because the benchmark and the measurement both cite them, and the fit
// notes are merged into the concerns before the benchmark reads them.
BuiltQelProposal assemble_from_edit(const llm::SharedLlmEngine& engine, db::Database& db,
                                    const std::optional<std::string>& work_id, std::string_view prompt,
                                    const agent::PendingNoteEdit& edit, std::vector<Json> progress_events) {
    BuiltQelProposal out;
    out.title = edit.title;
    out.rationale = edit.rationale;
    out.markdown = std::string(trim_unicode(edit.markdown));
    // Text that does not parse, or parses to something other than an array, leaves source_refs as
    // the empty array it starts as, and used_research then comes out false.
    if (auto sources = parse_json(edit.sources_json); sources && sources->is_array()) out.source_refs = *sources;
    out.used_research = !out.source_refs.empty();

    Json nodes = Json::array();
    // A "remove" edit inserts nothing, so its nodes stay an empty array even if it carries
    // markdown.
    if (edit.edit_kind != "remove")
        for (auto& n : document::markdown_to_fragment_nodes(out.markdown)) nodes.push_back(Json(std::move(n)));
    const auto fit_check = qel_contract::validate_proposed_markdown(out.markdown, edit.edit_kind);
    // Works on a copy because the edit is const. A fit note already present word for word is not
    // added again; the payload also carries the fit notes under their own key.
    auto concerns = edit.concerns;
    for (const auto& note : fit_check.fit_notes)
        if (std::find(concerns.begin(), concerns.end(), note) == concerns.end()) concerns.push_back(note);

    meeting::grounding::QualityBenchmarkInput input(meeting::grounding::ArtifactType::Note, out.markdown);
    input.title = edit.title;
    input.why_it_matters = edit.rationale;
    for (const auto& s : out.source_refs) input.evidence_refs.push_back(s);
    input.seed_missing_information = concerns;
    out.benchmark = meeting::grounding::benchmark_artifact(input);

    // Stays empty for a blocked edit or empty markdown. The score then comes from the benchmark
    // alone and verification_status reads "unverified".
    std::optional<meeting::grounding::TargetFit> fit;
    if (!edit.blocked && !out.markdown.empty()) {
        std::optional<meeting::grounding::TargetContract> contract;
        // The contract stored for this work item wins, so the draft is judged by the target
        // already agreed for it; without a work id or a stored contract, one is seeded from the
        // prompt.
        if (work_id) contract = qel_work_prompt::persisted_target_contract(db, *work_id);
        if (!contract) contract = meeting::grounding::TargetContract::seeded_from_prompt(prompt);
        meeting::grounding::MeasureInput measure;
        measure.request = std::string(prompt);
        measure.draft = out.markdown;
        for (const auto& s : out.source_refs) measure.evidence.push_back(s);
        measure.why_it_matters = edit.rationale;
        fit = meeting::grounding::measure_against_target(engine, *contract, measure);
    }
    // A measured fit of 0 counts as no measurement and gives way to the benchmark score. A fit of
    // 72 yields a quality_score of 7.2; a fit of 0 with a benchmark of 55 yields 5.5.
    const auto score = fit && fit->fit != 0 ? fit->fit : out.benchmark.score;
    out.quality_score = static_cast<double>(score) / 10.0;

    Json criteria_fit = Json::array();
    Json verdict = nullptr;
    if (fit) {
        for (const auto& c : fit->criteria) criteria_fit.push_back(Json(c.to_json()));
        if (!trim_unicode(fit->verdict).empty()) verdict = fit->verdict;
    }
    // Every key is written on every route, with null or an empty array where there is no value, so
    // a reader need not test whether a key exists.
    Json& p = out.payload;
    p["format"] = "lexical-fragment-v1";
    p["operation"] = edit.edit_kind;
    p["edit_kind"] = edit.edit_kind;
    p["markdown"] = out.markdown;
    p["nodes"] = std::move(nodes);
    p["sources"] = out.source_refs;
    p["target_summary"] = edit.target_summary;
    p["concerns"] = concerns;
    p["fit_notes"] = fit_check.fit_notes;
    p["regression_class"] = fit_check.regression_class
                                ? Json(qel_contract::regression_class_word(*fit_check.regression_class))
                                : Json(nullptr);
    p["blocked"] = edit.blocked;
    p["blocker"] = edit.blocker ? Json(*edit.blocker) : Json(nullptr);
    p["used_research"] = out.used_research;
    p["quality_score"] = out.quality_score;
    p["verification_status"] = fit ? fit->verification_status : std::string("unverified");
    p["verify_verdict"] = std::move(verdict);
    p["criteria_fit"] = std::move(criteria_fit);
    p["missed_anchors"] = fit ? Json(fit->missed_anchors) : Json::array();
    p["progress_events"] = Json(std::move(progress_events));
    return out;
}

Result<BuiltQelProposal> build_note_qel_proposal_with_work(const llm::SharedLlmEngine& engine, db::Database& db,
                                                           std::string_view page_id,
                                                           const std::optional<std::string>& work_id,
                                                           std::string_view document_json, std::string_view prompt,
                                                           const PassOptions& options) {
    // Declared before the lane so that every way out releases the lane first and the page last.
    auto page = try_claim_page(page_id);
    // Returns before any model or database work, so a refused request does not disturb the pass
    // that holds the page.
    if (!page) return fail(std::string(kPageBusy));

    // A pass on another page may legitimately run past the stale limit; an open run on this page
    // belongs to a pass that died, since only one pass holds a page.
    auto stale = qel_run_state::recover_stale_note_qel_work(
        db, [page_id](std::string_view other) { return other != page_id && page_is_active(other); });
    // A failed scan is only logged; the new pass does not depend on it.
    if (!stale) log("[qel] stale-run scan failed: {}", stale.error().describe());

    llm::llm_priority::raise_user_priority("qel");
    // The lane must stay in a named local: a discarded temporary would give it up at the end of
    // this statement.
    auto lane = llm::llm_priority::enter_lane(llm::LlmLane::User, "qel");

    if (!engine.is_ready()) {
        // Up to 60 pauses of 500 ms, about 30 seconds in all. Readiness is tested once more after
        // the loop because the engine may come up during the last pause.
        for (int i = 0; i < kReadyPolls; ++i) {
            if (engine.is_ready()) break;
            if (options.sleep)
                options.sleep(kReadyPollInterval);
            else
                std::this_thread::sleep_for(kReadyPollInterval);
        }
        if (!engine.is_ready()) return fail(std::string(kNeverReady));
    }

    const auto page_text = document::document_plain_text(document_json);
    auto built = qel_controller::run_note_qel_controller(engine, db, page_id, work_id, document_json, prompt,
                                                         options.controller);
    if (built) {
        log("[qel] controller path produced proposal ({} chars markdown)", built->markdown.size());
        return built;
    }
    log("[qel] controller path bailed: {} — falling through to agent loop", built.error().describe());

    // The slot and the event list are shared with the tool context, which is how the agent's
    // staged edit and progress reach this function apart from its answer text.
    auto staged = std::make_shared<agent::PendingNoteEditSlot>();
    auto progress = std::make_shared<Guarded<std::vector<Json>>>();
    agent::ToolContext ctx;
    ctx.user_words = options.user_words;
    ctx.open_page_id = std::string(page_id);
    ctx.pending_note_edit = staged;
    // The callback holds its own reference to the list, so the list lives as long as any copy of
    // the context.
    ctx.progress = [progress](const Json& event) { progress->with([&](auto& list) { list.push_back(event); }); };
    auto answer = agent::agent_loop_v2_with_context(engine, db, std::nullopt, agent::AgentMode::Note, ctx, page_text,
                                                    prompt, std::nullopt, kAgentIterations,
                                                    std::chrono::steady_clock::now() + kAgentDeadline);
    auto events = progress->with([](auto& list) { return std::exchange(list, {}); });
    if (!answer) log("[qel] agent loop errored: {}", answer.error().describe());
    const std::string answer_text = answer ? std::string(trim_unicode(*answer)) : std::string();

    // Checked whether or not the loop succeeded, so an edit staged before an error or the deadline
    // is still delivered. It also outranks the answer text. Taking it with exchange empties the
    // slot.
    if (auto edit = staged->with([](auto& slot) { return std::exchange(slot, std::nullopt); }))
        return assemble_from_edit(engine, db, work_id, prompt, *edit, std::move(events));

    if (!answer_text.empty()) {
        log("[qel] fallback: wrapping agent's plain-text response as proposal");
        return assemble_from_edit(
            engine, db, work_id, prompt,
            fallback_edit("Qel's response", "Qel produced this but didn't stage a structured edit. Review and adapt.",
                          "Qel's plain-text response", answer_text,
                          "Qel did not call propose_note_edit; this is its raw response."),
            std::move(events));
    }

    const auto user = fmt::format("User request:\n{}\n\nOpen note (current content):\n{}\n\n{}", trim_unicode(prompt),
                                  take_utf8_chars(page_text, kDirectDraftPageChars), kDirectDraftRules);
    auto draft = engine.simple_chat(kDirectDraftSystem, user, kDirectDraftTokens, kDirectDraftTemperature);
    // An error and a whitespace-only draft are treated alike and fall through to the status
    // proposal. The events can be moved in each branch because each one returns.
    if (draft && !trim_unicode(*draft).empty()) {
        log("[qel] fallback: produced direct draft via simple_chat");
        return assemble_from_edit(engine, db, work_id, prompt,
                                  fallback_edit("Qel draft", "Qel produced this directly without tool research.",
                                                "Direct draft", std::string(trim_unicode(*draft)),
                                                "Direct draft — no tools used. May lack source-backed specifics."),
                                  std::move(events));
    }

    log("[qel] all paths exhausted — returning status proposal");
    auto status = fallback_edit("Qel couldn't complete this", "Qel investigated but couldn't produce a concrete draft.",
                                "Status", status_markdown(prompt), "Re-prompt with a more specific ask.");
    status.blocker = "Qel exhausted its tools without producing a usable draft.";
    // Blocked makes assemble_from_edit skip the model measurement, so this last route makes no
    // further measuring call for a text that is not a draft.
    status.blocked = true;
    return assemble_from_edit(engine, db, work_id, prompt, status, std::move(events));
}

}  // namespace qv::notes::qel_loop
