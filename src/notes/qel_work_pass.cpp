/*
 * Runs one pass of a work from the stored row to a stored proposal, and turns a follow-up message
 * into the request for another pass. A pass opens a run row, builds the proposal, extracts lens
 * items, then updates the work and closes the run. A follow-up is first queued, which records the
 * message and marks the work, and then folded, which gets a merge decision and clears the old
 * proposal. Sending does both and returns the request text; starting the pass is left to the
 * caller.
 */
#include "notes/qel_work_pass.h"

#include <fmt/format.h>

#include "core/log_failure.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/database.h"
#include "llm/llm_priority.h"
#include "meeting/grounding/quality_log.h"
#include "notes/qel_lens_items.h"
#include "notes/qel_pass.h"
#include "notes/qel_run_state.h"
#include "notes/qel_work_events.h"
#include "notes/qel_work_prompt.h"
#include "notes/store.h"

namespace qv::notes::qel_work {
namespace {

using Json = nlohmann::json;

// Progress events of a pass that reach the feed: the newest ones only.
constexpr std::size_t kFeedEvents = 12;

// The fallback also replaces a value of another type, such as null or 3. A text that is present
// but empty is returned as it is.
std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
    if (!object.is_object()) return std::string(fallback);
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// The work's feed, the pass's last progress events (edits staged by propose_note_edit are shown
// by the closing entry instead) and the closing entry.
Json pass_feed(const NoteQelWork& work, const qel_loop::BuiltQelProposal& built) {
    auto feed = as_array(work.live_feed);
    // The test for the key comes first because `built` is const here, and operator[] on a const
    // object must not be given a missing key. The null used instead becomes [] in as_array.
    const auto events = as_array(built.payload.is_object() && built.payload.contains("progress_events")
                                     ? built.payload["progress_events"]
                                     : Json());
    // With 15 events the loop starts at 3 and covers the last 12; with 5 it starts at 0. The
    // comparison guards the unsigned subtraction, which would wrap for 5 - 12.
    const std::size_t first = events.size() > kFeedEvents ? events.size() - kFeedEvents : 0;
    for (std::size_t i = first; i < events.size(); ++i) {
        const auto& event = events[i];
        // Skipped edits still count towards the twelve: if 4 of the last 12 events are staged
        // edits, 8 entries are added.
        if (text_or(event, "tool_name", "") == "propose_note_edit") continue;
        feed.push_back(qel_work_events::live_feed_entry(text_or(event, "title", "Qel activity"),
                                                        text_or(event, "summary", text_or(event, "text", "")),
                                                        std::nullopt, Json::array()));
    }
    // Added last, so the outcome is the newest entry. It carries the draft as its details and is
    // the only entry of the pass with sources.
    feed.push_back(qel_work_events::live_feed_entry(work.mode == "living" ? "Qel updated this block" : "Proposal ready",
                                                    built.rationale, built.markdown, built.source_refs));
    return feed;
}

// Next refresh of a living work, as SQL: sooner when the pass flagged a weakness in its draft.
std::string_view next_refresh_sql(const NoteQelWork& work, const Json& payload) {
    // The result is pasted into the UPDATE as an SQL expression. Bound as a parameter, "NULL" or
    // datetime(...) would be stored as plain text.
    if (work.mode != "living") return "NULL";
    // A pass that ends at 10:00 is due again at 10:30, or at 10:02 when regression_class holds any
    // text. A missing class, or one that is not text, counts as empty.
    return text_or(payload, "regression_class", "").empty() ? "datetime('now', '+30 minutes')"
                                                            : "datetime('now', '+2 minutes')";
}

// Marks the run and then the work, and returns the pass's own error once both are written. If one
// of these writes fails, its error is returned instead and the remaining steps are skipped.
Status fail_pass(db::Database& db, std::string_view run_id, std::string_view work_id, const Error& error) {
    const auto text = error.describe();
    if (auto closed = qel_run_state::mark_run_failed(db, run_id, text); !closed) return closed;
    if (auto marked = qel_run_state::update_work_failed(db, work_id, text); !marked) return marked;
    return std::unexpected(error);
}

}  // namespace

Status complete_note_qel_work_data(db::Database& db, const llm::SharedLlmEngine& engine, std::string_view work_id,
                                   std::string_view document_json, std::string_view request,
                                   const PassSteps& steps, std::string_view typed) {
    if (auto schema = ensure_qel_work_schema(db); !schema) return schema;
    auto loaded = get_note_qel_work_data(db, work_id);
    if (!loaded) return std::unexpected(loaded.error());
    // This is the row as it stood before the pass. The mode, the feed and the earlier lens items
    // used further down come from it.
    const auto& work = *loaded;
    // A paused work counts as success and leaves no run row, because the check comes before the
    // insert.
    if (work.status == "paused") return {};

    const auto run_id = new_uuid_v4();
    // Inserted before the model is called, so that a failed pass has a row for fail_pass to mark.
    // It keeps the request as received, without the typed words that the prompt adds.
    if (auto run = db.execute("INSERT INTO note_ai_block_runs (id, work_id, status, request) VALUES (?1, ?2, 'working', ?3)",
                              {run_id, work.id, request});
        !run)
        return std::unexpected(run.error());

    const auto prompt =
        qel_work_prompt::build_work_prompt(db, work, qel_work_prompt::request_with_typed_words(request, typed));
    const std::optional<std::string> id = work.id;
    // An empty function in `steps` selects the built-in pass; one that is set replaces it. In the
    // built-in call the typed words are also handed over separately from the prompt.
    auto built = steps.pass ? steps.pass(engine, db, work.page_id, id, document_json, prompt)
                            : qel_loop::build_note_qel_proposal_with_work(engine, db, work.page_id, id, document_json,
                                                                          prompt, {.user_words = std::string(typed)});
    if (!built) return fail_pass(db, run_id, work.id, built.error());

    // A lost quality record must not throw away the proposal the user waits for.
    log_if_failed(meeting::grounding::record_quality_benchmark(db, "note_qel_work", work.id, work.id, built->benchmark),
                  "[notes] Recording the Qel work quality benchmark");

    // The pass claimed user priority and dropped its lane on return: in the background lane the
    // extraction would be refused by that very claim for its hold time. It is the same work.
    auto lens = [&] {
        // The lane belongs to the lambda's scope, so it covers the extraction and ends before the
        // database writes below.
        auto lane = llm::llm_priority::enter_lane(llm::LlmLane::User, "qel lens items");
        return steps.lens ? steps.lens(engine, work.page_id, document_json, *built)
                          : extract_lens_items(engine, work.page_id, document_json, built->markdown, built->source_refs);
    }();
    // Extraction that failed (not: found nothing) keeps the items the work already has.
    Json lens_items = as_array(work.lens_items);
    if (lens) {
        // The items are stored on their own and also copied into the work's JSON column further
        // down. A failure to store them ends the pass before the work row is updated.
        if (auto stored = store_lens_items(db, work.id, work.page_id, *lens); !stored) return stored;
        // Emptied only after a successful extraction, so finding nothing clears the earlier list.
        lens_items = Json::array();
        for (const auto& item : *lens) {
            // The item converts to ordered JSON; dumping and parsing it again gives the plain
            // type, whose keys are sorted like those of the other stored columns.
            nlohmann::ordered_json j = item;
            lens_items.push_back(Json::parse(j.dump()));
        }
    } else {
        log("[notes] Qel lens extraction failed, earlier items kept: {}", lens.error().describe());
    }

    // Only "living" gets its own path. A "standing" work is handled like "once": it ends as
    // "ready", with next_run_after set to NULL.
    const bool living = work.mode == "living";
    // The key is tested first because `built` can be modified here: operator[] on a missing key
    // would add a null "criteria" to the payload that is stored below.
    const Json criteria =
        built->payload.is_object() && built->payload.contains("criteria") ? built->payload["criteria"] : Json::array();
    const auto feed = pass_feed(work, *built);
    // This summary goes to the run's row, so each run keeps its own title, score and items after a
    // later pass overwrites the work.
    Json result = Json::object();
    result["title"] = built->title;
    result["rationale"] = built->rationale;
    result["quality_score"] = built->quality_score;
    result["quality_benchmark"] = Json::parse(built->benchmark.to_json().dump());
    result["lens_items"] = lens_items;
    {
        auto guard = db.lock();
        // A pause while the pass ran stands; what the pass found is still kept for review.
        auto updated = db.execute(
            fmt::format("UPDATE note_ai_blocks SET status = CASE WHEN status = 'paused' THEN 'paused' ELSE ?2 END, "
                        "title = ?3, criteria_json = ?4, live_feed_json = ?5, proposal_payload_json = ?6, "
                        "source_refs_json = ?7, lens_items_json = ?8, run_count = run_count + 1, "
                        "last_run_at = datetime('now'), next_run_after = {}, updated_at = datetime('now') WHERE id = ?1",
                        next_refresh_sql(work, built->payload)),
            {work.id, living ? "live" : "ready", built->title, criteria.dump(), feed.dump(), built->payload.dump(),
             built->source_refs.dump(), lens_items.dump()});
        if (!updated) return std::unexpected(updated.error());
        // The run's status describes the pass and not the work: it becomes "ready" even when the
        // work stays "paused" or is "live".
        auto closed = db.execute("UPDATE note_ai_block_runs SET status = 'ready', result_json = ?2, "
                                 "completed_at = datetime('now') WHERE id = ?1",
                                 {run_id, result.dump()});
        if (!closed) return std::unexpected(closed.error());
    }
    // Comes last, once the work and the run are stored. An error here is returned to the caller
    // but undoes neither of them.
    return store::insert_activity(db, living ? "qel_work_updated" : "qel_work_ready", built->title, built->rationale,
                                  work.page_id);
}

Result<NoteQelWork> queue_note_qel_followup_data(db::Database& db, std::string_view work_id, std::string_view message) {
    if (auto schema = ensure_qel_work_schema(db); !schema) return std::unexpected(schema.error());
    const auto trimmed = trim_unicode(message);
    // Rejected before the work is read, so a blank message changes neither the feed nor the
    // status.
    if (trimmed.empty()) return fail(std::string(kEmptyFollowup));
    auto work = get_note_qel_work_data(db, work_id);
    if (!work) return std::unexpected(work.error());
    auto feed = as_array(work->live_feed);
    feed.push_back(qel_work_events::live_feed_entry("Follow-up queued", trimmed, std::nullopt, Json::array()));
    // The proposal is left in place on purpose: fold_note_qel_followup_data still needs its
    // markdown as the draft.
    auto written = db.execute("UPDATE note_ai_blocks SET status = 'working', live_feed_json = ?2, "
                              "updated_at = datetime('now') WHERE id = ?1",
                              {work->id, feed.dump()});
    if (!written) return std::unexpected(written.error());
    return get_note_qel_work_data(db, work->id);
}

Result<std::string> fold_note_qel_followup_data(db::Database& db, const llm::SharedLlmEngine& engine,
                                                std::string_view work_id, std::string_view message,
                                                const FollowupMerge& merge) {
    const auto trimmed = std::string(trim_unicode(message));
    auto work = get_note_qel_work_data(db, work_id);
    if (!work) return std::unexpected(work.error());
    // Stays nullopt when there is no pending markdown, so the merge can tell "no draft" from an
    // empty one.
    std::optional<std::string> draft;
    if (work->proposal_payload.is_object() && work->proposal_payload.contains("markdown") &&
        work->proposal_payload["markdown"].is_string())
        draft = work->proposal_payload["markdown"].get<std::string>();

    const auto decision = merge ? merge(engine, *work, trimmed, draft)
                                : qel_followup_merge::merge_followup_into_request(engine, *work, trimmed, draft);
    const bool enhance = decision.kind == "enhance";
    // Three cases lead to the chosen text. "enhance" takes the merged prompt; "fix_output" takes
    // its instructions when they are not blank; blank instructions or any other kind fall back to
    // the merged prompt.
    const std::string chosen = !enhance && decision.kind == "fix_output" && !trim_unicode(decision.fix_instructions).empty()
                                   ? decision.fix_instructions
                                   : decision.merged_prompt;

    auto feed = as_array(work->live_feed);
    // Every kind other than "enhance" is titled "Fixing draft", including one that fell back to
    // the merged prompt. The entry shows the text the next pass will be asked to follow.
    feed.push_back(qel_work_events::live_feed_entry(enhance ? "Re-running with merged request" : "Fixing draft",
                                                    fmt::format("{}\n\nReason: {}", chosen, decision.rationale),
                                                    std::nullopt, Json::array()));
    // Only "enhance" replaces the stored prompt, so later passes build on the merged request. A
    // fix leaves the prompt alone and lives only in the returned text. Both clear the payload, so
    // the old draft is no longer pending. No fmt call is involved here, so the braces are single.
    auto written =
        enhance ? db.execute("UPDATE note_ai_blocks SET status = 'working', prompt = ?2, live_feed_json = ?3, "
                             "proposal_payload_json = '{}', updated_at = datetime('now') WHERE id = ?1",
                             {work->id, decision.merged_prompt, feed.dump()})
                : db.execute("UPDATE note_ai_blocks SET status = 'working', live_feed_json = ?2, "
                             "proposal_payload_json = '{}', updated_at = datetime('now') WHERE id = ?1",
                             {work->id, feed.dump()});
    if (!written) return std::unexpected(written.error());
    return chosen;
}

Result<std::pair<NoteQelWork, std::string>> send_note_qel_followup_data(db::Database& db,
                                                                        const llm::SharedLlmEngine& engine,
                                                                        std::string_view work_id,
                                                                        std::string_view message,
                                                                        const FollowupMerge& merge) {
    // Queued first so that the message and the "working" status are stored before the merge, which
    // may call the model. If the merge step then fails, the queued entry remains.
    auto queued = queue_note_qel_followup_data(db, work_id, message);
    if (!queued) return std::unexpected(queued.error());
    auto request = fold_note_qel_followup_data(db, engine, queued->id, message, merge);
    if (!request) return std::unexpected(request.error());
    // Read again because folding changed the feed, the payload and perhaps the prompt after
    // `queued` was loaded.
    auto reloaded = get_note_qel_work_data(db, queued->id);
    if (!reloaded) return std::unexpected(reloaded.error());
    return std::pair{std::move(*reloaded), std::move(*request)};
}

}  // namespace qv::notes::qel_work
