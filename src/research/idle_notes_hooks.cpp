#include "research/idle_notes_hooks.h"

#include <nlohmann/json.hpp>

#include "core/guarded.h"

namespace qv::research {

namespace {

Guarded<std::shared_ptr<const IdleNotesHooks>>& idle_notes_slot() {
    static Guarded<std::shared_ptr<const IdleNotesHooks>> slot;
    return slot;
}

}  // namespace

void set_idle_notes_hooks(IdleNotesHooks hooks) {
    const bool empty = !hooks.list_due_standing_work_ids && !hooks.queue_due_qel_work_tasks &&
                       !hooks.refresh_for_idle && !hooks.refresh_for_standing && !hooks.ingest_meeting &&
                       !hooks.create_work && !hooks.complete_work && !hooks.insert_activity;
    idle_notes_slot().set(empty ? nullptr : std::make_shared<const IdleNotesHooks>(std::move(hooks)));
}

std::shared_ptr<const IdleNotesHooks> idle_notes_hooks() { return idle_notes_slot().get(); }

}  // namespace qv::research
