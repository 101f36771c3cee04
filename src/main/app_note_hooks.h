// The notebook reads the agent's note tools use (agent/note_tools.h), over the notes library;
// the start-up installs them.
#pragma once

#include "agent/note_tools.h"

namespace qv::main {

agent::NoteStoreHooks app_note_store_hooks();

}  // namespace qv::main
