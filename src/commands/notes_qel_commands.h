// The page's commands for the assistant's work blocks and inline proposals. Three of them start a
// pass in the background and answer at once with the work in "working" (create, resume,
// follow-up); create_note_qel_proposal files a "researching" proposal and answers the same way.
// Those four wait for the model first (starting the server) and write nothing when it is not
// there; the others never wait and work while it is down. The page learns how a pass ended by
// reading the work or proposal again: no event is sent.
//
// A follow-up answers with its "Follow-up queued" entry; folding it into the work's request asks
// the model, so that runs in the job, before the pass.
//
// Resume and follow-up read the work's page before they change the work, so a page that cannot
// be read leaves the work as it was instead of "working" with no pass behind it.
#pragma once

#include <filesystem>

#include "commands/command_body.h"

namespace qv {
class Runtime;
}
namespace qv::llm {
struct LlmHost;
}

namespace qv::commands {

// What the pass-starting commands use: the state's database and model host, and where their
// jobs open a database of their own.
struct NotesJobs {
    db::Database& db;
    const llm::LlmHost& llm;
    Runtime* runtime = nullptr;
    std::filesystem::path app_data_dir;
};

Result<Json> create_note_qel_work(const NotesJobs& jobs, const Args& args);
Result<Json> resume_note_qel_work(const NotesJobs& jobs, const Args& args);
Result<Json> send_note_qel_followup(const NotesJobs& jobs, const Args& args);
Result<Json> create_note_qel_proposal(const NotesJobs& jobs, const Args& args);

Result<Json> get_note_qel_work(db::Database& db, const Args& args);
Result<Json> pause_note_qel_work(db::Database& db, const Args& args);
Result<Json> accept_note_qel_work(db::Database& db, const Args& args);
Result<Json> reject_note_qel_work(db::Database& db, const Args& args);
Result<Json> set_note_qel_work_auto_apply(db::Database& db, const Args& args);
Result<Json> create_standing_note_qel_work(db::Database& db, const Args& args);
Result<Json> accept_note_document_proposal(db::Database& db, const Args& args);
Result<Json> reject_note_document_proposal(db::Database& db, const Args& args);

}  // namespace qv::commands
