// Ground-truth labels: who really spoke between two times of a recorded session, marked by the
// user to score the speaker separation. Nothing in the program reads them back; they leave only
// through the export document, compact JSON text such as
//
//   {"labels":[{"speaker_name":"Host","t_end":3.5,"t_start":1.0}],"session_id":"<id>"}
//
// with the labels by start time. Names are stored trimmed and never empty; a label ends after
// it starts. Labels belong to sessions of the active account: another account's session reads
// as missing.
#pragma once

#include "commands/command_body.h"

namespace qv::commands {

Result<Json> add_ground_truth_label(db::Database& db, const Args& args);   // the new label's id
Result<Json> delete_ground_truth_label(db::Database& db, const Args& args);
Result<Json> list_ground_truth_labels(db::Database& db, const Args& args);
Result<Json> export_session_labels(db::Database& db, const Args& args);   // the document as a string

}  // namespace qv::commands
