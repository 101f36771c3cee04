// The notes assistant's operations that the idle worker calls (research/idle_notes_hooks.h),
// over the notes library; the start-up installs them. An operation whose owner is not in this
// build stays empty and stands in kUnbuiltIdleNotesHooks with what the worker then does.
#pragma once

#include "main/app_session_hooks.h"
#include "research/idle_notes_hooks.h"

namespace qv::main {

research::IdleNotesHooks app_idle_notes_hooks();

inline constexpr std::array<UnbuiltHook, 0> kUnbuiltIdleNotesHooks{};

}  // namespace qv::main
