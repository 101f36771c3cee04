/*
 * Starts, continues and settles Qel's works and proposals on a note. The commands that need the
 * model share one path: wait for it, store the request as a record, then spawn a job that does the
 * model pass under that record's id. They answer with the record as stored, not with the outcome
 * of the pass. The other commands read or change a stored work or proposal through one operation
 * and start no job.
 */
#include "commands/notes_qel_commands.h"

#include <nlohmann/json.hpp>

#include "commands/model_access.h"
#include "core/log_failure.h"
#include "llm/engine_start.h"
#include "notes/document_qel.h"
#include "notes/document_store.h"
#include "notes/qel_work.h"
#include "notes/qel_work_job.h"
#include "notes/qel_run_state.h"
#include "notes/qel_work_pass.h"
#include "notes/store.h"

namespace qv::commands {
namespace {

namespace qel_work = notes::qel_work;

// For the commands without a job. Those that spawn one build their Json by hand, because they
// still need the record's id after the operation has succeeded.
template <class T>
Result<Json> answer(Result<T> done) {
    if (!done) return std::unexpected(std::move(done.error()));
    return Json(std::move(*done));
}

// Used when a work is created; the work step runs only if the document step succeeded. Resume and
// follow-up start from a work that exists, and run the work step alone.
Status both_upgrades(db::Database& db) {
    if (auto done = notes::document::ensure_document_schema(db); !done) return done;
    return qel_work::ensure_qel_work_schema(db);
}

// The job's own pass: everything it finds is filed on the work. `typed` is what the user typed
// for it; empty for a pass of ours (a resume).
void start_pass(const NotesJobs& jobs, std::string work_id, std::string document_json, std::string request,
                std::string typed) {
    // `typed` is moved into the closure because the pass may run after the command has returned,
    // when its arguments are gone. The closure captures nothing else: database, engine and texts
    // are handed to it by the job when it is called.
    auto complete = [typed = std::move(typed)](db::Database& db, const llm::SharedLlmEngine& engine,
                                               std::string_view work_id, std::string_view document_json,
                                               std::string_view request) {
        return qel_work::complete_note_qel_work_data(db, engine, work_id, document_json, request, {}, typed);
    };
    // The job gets the data folder and the engine slot, not jobs.db, so nothing in it leans on the
    // command's database reference. The strings are this function's own copies and are moved on to
    // the job.
    notes::notes_diary::spawn_qel_work_job(*jobs.runtime, jobs.app_data_dir, jobs.llm.engine.slot(),
                                           std::move(work_id), std::move(document_json), std::move(request),
                                           std::move(complete));
}

// What the user typed into the block: the page sends it beside the prompt it composes, which
// also holds the note's text at the anchor. Without it nothing of the prompt is theirs.
std::string typed_request(const Args& args) { return args.opt_text("typedRequest").value_or(""); }

// The stored document of the work's page ("" when it has none), read the way opening the page
// reads it; the work's error or the page's when either cannot be read.
Result<std::pair<qel_work::NoteQelWork, std::string>> work_and_page(db::Database& db, std::string_view work_id) {
    // The work is read first because it alone knows its page: resume and follow-up are sent a work
    // id and no page id. A failure on either read comes back before anything has been changed.
    auto work = qel_work::get_note_qel_work_data(db, work_id);
    if (!work) return std::unexpected(work.error());
    auto page = notes::store::get_note_page_data(db, work->page_id);
    if (!page) return std::unexpected(page.error());
    return std::pair{std::move(*work), page->page.document_json.value_or("")};
}

}  // namespace

Result<Json> create_note_qel_work(const NotesJobs& jobs, const Args& args) {
    // The wait comes before anything is stored. If the model cannot be made ready, the command
    // ends without leaving a work that no job would ever pick up.
    if (auto ready = wait_for_model(jobs.llm); !ready) return std::unexpected(ready.error());
    if (auto ready = both_upgrades(jobs.db); !ready) return std::unexpected(ready.error());
    const auto& prompt = args.text("prompt");
    // Stored before the job is spawned, because the job needs the work's id to file what it finds.
    // `prompt` is a reference into `args`, so it stays good for the second use below.
    auto work = qel_work::create_note_qel_work_job_data(jobs.db, args.text("pageId"), args.value("anchorJson"), prompt,
                                                        args.text("mode"), args.text("sourcePolicy"));
    if (!work) return std::unexpected(work.error());
    // Here the document is the text the page sent with the call; resume and follow-up read the
    // stored one instead. The id is copied, not moved, since the record is still needed whole for
    // the answer.
    start_pass(jobs, work->id, args.text("documentJson"), prompt, typed_request(args));
    return Json(*work);
}

Result<Json> resume_note_qel_work(const NotesJobs& jobs, const Args& args) {
    if (auto ready = wait_for_model(jobs.llm); !ready) return std::unexpected(ready.error());
    if (auto ready = qel_work::ensure_qel_work_schema(jobs.db); !ready) return std::unexpected(ready.error());
    // Work and page are both read before the work's state is touched, so a page that cannot be
    // read leaves the work as it was.
    auto found = work_and_page(jobs.db, args.text("workId"));
    if (!found) return std::unexpected(found.error());
    auto work = qel_work::resume_note_qel_work_data(jobs.db, found->first.id);
    if (!work) return std::unexpected(work.error());
    // Nothing new was typed on a resume, so a fixed sentence serves as the request. The document
    // can be moved out because `found` is not used again, while the answer comes from `work`, the
    // record after the change.
    start_pass(jobs, work->id, std::move(found->second), "Resume this always-updated Qel work block.", "");
    return Json(*work);
}

Result<Json> send_note_qel_followup(const NotesJobs& jobs, const Args& args) {
    if (auto ready = wait_for_model(jobs.llm); !ready) return std::unexpected(ready.error());
    if (auto ready = qel_work::ensure_qel_work_schema(jobs.db); !ready) return std::unexpected(ready.error());
    auto found = work_and_page(jobs.db, args.text("workId"));
    if (!found) return std::unexpected(found.error());
    const auto& message = args.text("message");
    // The message is stored with the work before the job exists. If that fails, no job is spawned
    // and the page gets the error at once.
    auto queued = qel_work::queue_note_qel_followup_data(jobs.db, found->first.id, message);
    if (!queued) return std::unexpected(queued.error());
    // The merge asks the model, so it runs in the job, before the pass; the job's request is the message.
    auto fold_then_pass = [](db::Database& db, const llm::SharedLlmEngine& engine, std::string_view work_id,
                             std::string_view document_json, std::string_view message) -> Status {
        // The lambda captures nothing and works only with what the job hands it. The merge must
        // come first because its result is the request that the pass is run with.
        auto request = qel_work::fold_note_qel_followup_data(db, engine, work_id, message);
        // A failed merge means the pass is never reached, so the failure is put on the work here;
        // otherwise the work would not show why it stopped. If that write fails too, it is only
        // logged, and the job still gets the merge's error.
        if (!request) {
            log_if_failed(notes::qel_run_state::update_work_failed(db, work_id, request.error().describe()),
                          "[notes] Marking the follow-up's work failed");
            return std::unexpected(request.error());
        }
        // The merged request is the model's; only the message is what the user typed.
        return qel_work::complete_note_qel_work_data(db, engine, work_id, document_json, *request, {}, message);
    };
    // Spawned directly, because start_pass would run the pass on the bare message without the
    // merge. The id and message are copied, as `queued` is still needed for the answer.
    notes::notes_diary::spawn_qel_work_job(*jobs.runtime, jobs.app_data_dir, jobs.llm.engine.slot(), queued->id,
                                           std::move(found->second), message, fold_then_pass);
    return Json(*queued);
}

Result<Json> create_note_qel_proposal(const NotesJobs& jobs, const Args& args) {
    if (auto ready = wait_for_model(jobs.llm); !ready) return std::unexpected(ready.error());
    const auto& page_id = args.text("pageId");
    const auto& prompt = args.text("prompt");
    // The same order as for a work, wait, store, spawn, but the record is a document proposal with
    // a job of its own. The page id comes with the call, so no work has to be read to find it.
    auto filed = notes::document::create_note_qel_proposal_job_data(jobs.db, page_id, args.value("anchorJson"), prompt);
    if (!filed) return std::unexpected(filed.error());
    notes::document::spawn_qel_proposal_job(*jobs.runtime, jobs.app_data_dir, jobs.llm.engine.slot(), filed->id,
                                            page_id, args.text("documentJson"), prompt, typed_request(args));
    return Json(*filed);
}

Result<Json> get_note_qel_work(db::Database& db, const Args& args) {
    return answer(qel_work::get_note_qel_work_data(db, args.text("workId")));
}

Result<Json> pause_note_qel_work(db::Database& db, const Args& args) {
    return answer(qel_work::pause_note_qel_work_data(db, args.text("workId")));
}

Result<Json> accept_note_qel_work(db::Database& db, const Args& args) {
    // currentDocumentJson is passed on as an optional, so the operation can tell a call without
    // the page's current text from one that sends it.
    return answer(qel_work::accept_note_qel_work_data(db, args.text("workId"), args.opt_text("currentDocumentJson")));
}

Result<Json> reject_note_qel_work(db::Database& db, const Args& args) {
    return answer(qel_work::reject_note_qel_work_data(db, args.text("workId")));
}

Result<Json> set_note_qel_work_auto_apply(db::Database& db, const Args& args) {
    // This may be the first command to touch works in a database, so the schema is brought up to
    // date before the setting is written.
    if (auto ready = qel_work::ensure_qel_work_schema(db); !ready) return std::unexpected(ready.error());
    return answer(qel_work::set_note_qel_work_auto_apply_data(db, args.text("workId"), args.flag("enabled")));
}

Result<Json> create_standing_note_qel_work(db::Database& db, const Args& args) {
    if (auto ready = qel_work::ensure_qel_work_schema(db); !ready) return std::unexpected(ready.error());
    // Only stores the standing work: there is no wait for the model and no job, so it can be
    // created while no server is loaded.
    return answer(qel_work::create_standing_note_qel_work_data(db, args.text("pageId"), args.text("title"),
                                                               args.text("prompt"),
                                                               args.opt_text("cadence").value_or("")));
}

Result<Json> accept_note_document_proposal(db::Database& db, const Args& args) {
    // Unlike the accept for a work, this one also passes a base version. Text and version are
    // separate optionals, so either may be sent without the other.
    return answer(notes::document::accept_note_document_proposal_data(
        db, args.text("proposalId"), args.opt_text("currentDocumentJson"), args.opt_int64("baseVersion")));
}

Result<Json> reject_note_document_proposal(db::Database& db, const Args& args) {
    return answer(notes::document::reject_note_document_proposal_data(db, args.text("proposalId")));
}

}  // namespace qv::commands
