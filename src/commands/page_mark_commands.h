// Marks the page sets once for a data folder: the first-run guide finished, the look chosen, the
// two recording permissions answered, the limited-hardware card dismissed. The page keeps them in
// its local storage too, but a browser tab and the desktop window keep separate local storage for
// the same address, so the data folder holds them as well (the app_settings table, "page_mark:<key>").
// Only the names below are kept; any other is refused.
//
//   set_page_mark {key: "qel-onboarding-complete", value: "true"} -> null
//   get_page_marks -> {"qel-onboarding-complete": "true", "quorvane.atmosphere": "aurora"}
#pragma once

#include "commands/command_body.h"

namespace qv::commands {

Result<Json> get_page_marks(db::Database& db, const Args& args);
Result<Json> set_page_mark(db::Database& db, const Args& args);

}  // namespace qv::commands
