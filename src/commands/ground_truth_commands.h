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

#include <vector>

#include "commands/command_body.h"

namespace qv::db {
class Database;
}

namespace qv::commands {

// add_ground_truth_label, delete_ground_truth_label, list_ground_truth_labels and
// export_session_labels; `db` is the application state's handle and outlives the bodies.
std::vector<NamedBody> ground_truth_command_bodies(db::Database& db);

}  // namespace qv::commands
