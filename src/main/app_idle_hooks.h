// The notes assistant's operations that the idle worker calls (research/idle_notes_hooks.h),
// over the notes library; the start-up installs them. An operation whose owner is not in this
// build stays empty and stands in kUnbuiltIdleNotesHooks with what the worker then does.
#pragma once

#include "main/app_session_hooks.h"
#include "research/idle_notes_hooks.h"

namespace qv::main {

research::IdleNotesHooks app_idle_notes_hooks();

inline constexpr UnbuiltHook kUnbuiltIdleNotesHooks[] = {
    {"list_due_standing_work_ids", "[idle] Standing note works are not in this build; none is queued"},
    {"queue_due_qel_work_tasks", "[idle] Living note works are not in this build; no refresh queued"},
    {"refresh_for_idle", "[idle] Task {} failed: Notes assistant not available"},
    {"refresh_for_standing", "[idle] Task {} failed: Notes assistant not available"},
    {"complete_work", "[idle] Task {} failed: Notes assistant not available"},
};

}  // namespace qv::main
