/*
 * Reads one reported item from JSON and files it as a commitment of the session.
 * parse_meeting_action_item reduces a text or an object to a MeetingActionItem whose optional
 * fields are already free of placeholder words, so the store can take a present assignee as a
 * name. store_meeting_action_item looks for an open match, resolves the person, then refreshes the
 * match or inserts a new row. Its false result covers both a repeated item and a failed insert.
 */
#include "meeting/meeting_action_items.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/log_failure.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/commitments.h"
#include "db/people.h"

namespace qv::meeting {
namespace {

constexpr std::string_view kCheckboxPrefix = "- [ ]";
// clean_optional_action_string drops this word in any case, so a model that echoes it does not
// create a person of that name.
constexpr std::string_view kUnassignedOwner = "Unassigned";

// The value of the first of `keys` present in `object`, whatever its kind.
const nlohmann::json* first_present(const nlohmann::json& object, std::initializer_list<const char*> keys) {
    // The order of the keys is their precedence, and a key holding null still counts as present.
    // The returned pointer refers into the object and is valid only while that object is
    // unchanged.
    for (const char* key : keys)
        if (auto it = object.find(key); it != object.end()) return &*it;
    return nullptr;
}

std::optional<std::string> cleaned_string_of(const nlohmann::json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return clean_optional_action_string(value->get_ref<const std::string&>());
}

struct ResolvedAssignee {
    std::string name;
    std::optional<std::string> person_id;
};

// The person behind a confident assignee, found or created by name, with this meeting counted.
std::optional<ResolvedAssignee> resolve_assignee(db::Database& db, std::string_view session_id,
                                                 const MeetingActionItem& item) {
    // Tested before the upsert, which can create a person: an unsure name leaves nothing in the
    // people memory. Exactly 0.7 passes.
    if (item.confidence < kAssigneeMinConfidence || !item.assignee_name) return std::nullopt;
    auto person = db::upsert_person_by_name(db, *item.assignee_name, session_id);
    if (!person) return std::nullopt;
    // The model's spelling is only the fallback; a name in the person's record replaces it, and
    // the id stays empty when the record has none.
    ResolvedAssignee out{*item.assignee_name, std::nullopt};
    if (auto it = person->find("name"); it != person->end() && it->is_string()) out.name = it->get<std::string>();
    if (auto it = person->find("id"); it != person->end() && it->is_string()) out.person_id = it->get<std::string>();
    return out;
}

}  // namespace

std::optional<std::string> clean_optional_action_string(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim_unicode(*text);
    if (trimmed.empty()) return std::nullopt;
    // The whole text must match, so "None" is dropped and "None of the vendors" is kept.
    for (std::string_view word : {"unassigned", "none", "null"})
        if (iequals_ascii(trimmed, word)) return std::nullopt;
    return std::string(trimmed);
}

std::optional<MeetingActionItem> parse_meeting_action_item(const nlohmann::json& value) {
    if (value.is_string()) {
        std::string_view line = trim_unicode(value.get_ref<const std::string&>());
        while (line.starts_with(kCheckboxPrefix)) line.remove_prefix(kCheckboxPrefix.size());
        // Removes the blank left behind the prefix: "- [ ] Send notes" becomes "Send notes", and a
        // lone "- [ ]" ends as no item.
        line = trim_unicode(line);
        if (line.empty()) return std::nullopt;
        return MeetingActionItem{.task = std::string(line)};
    }
    if (!value.is_object()) return std::nullopt;

    // A present key that is not a string ends the search: a later key is not tried.
    const nlohmann::json* task = first_present(value, {"task", "description", "action"});
    if (!task || !task->is_string()) return std::nullopt;
    const std::string_view trimmed = trim_unicode(task->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;

    // Confidence starts at 0 and only a JSON number changes it. The text "0.9" leaves it at 0,
    // which keeps the item but rules out its assignee.
    MeetingActionItem item{.task = std::string(trimmed)};
    if (auto it = value.find("confidence"); it != value.end() && it->is_number())
        item.confidence = std::clamp(it->get<double>(), 0.0, 1.0);
    item.assignee_name = cleaned_string_of(first_present(value, {"assignee_name", "assignee", "owner"}));
    item.deadline = cleaned_string_of(first_present(value, {"deadline"}));
    item.priority = cleaned_string_of(first_present(value, {"priority"}));
    item.evidence = cleaned_string_of(first_present(value, {"evidence"}));
    return item;
}

bool store_meeting_action_item(db::Database& db, std::string_view session_id, const MeetingActionItem& item) {
    auto found = db::find_open_commitment_by_description(db, session_id, item.task);
    // A failed lookup counts as no match, so the item goes on to the insert.
    const std::optional<std::string> match = found ? *found : std::nullopt;
    // Done before the branch, so a repeated item also upserts its person for this session.
    const auto assignee = resolve_assignee(db, session_id, item);

    if (match) {
        if (assignee) {
            // The name may come from the person's record, which has not been through the cleaning
            // above, so it can still be blank.
            const std::string_view name = trim_unicode(assignee->name);
            if (!name.empty())
                log_if_failed(db::refresh_ai_commitment_assignee(db, *match, name, assignee->person_id, item.confidence),
                              "[meeting-tick] Refreshing a commitment's assignee");
        }
        return false;
    }

    // Only the task and deadline are carried over; priority and evidence are not written.
    db::NewCommitment c{.id = new_uuid_v4(),
                        .session_id = std::string(session_id),
                        .type = "action_item",
                        .owner = std::string(kUnassignedOwner),
                        .description = item.task,
                        .deadline = item.deadline};
    // Without an assignee the owner keeps its placeholder and the assignment fields keep their
    // defaults.
    if (assignee) {
        c.owner = assignee->name;
        c.assignee = assignee->name;
        c.assignee_person_id = assignee->person_id;
        c.assignee_source = "ai";
        c.assignee_confidence = item.confidence;
    }
    return db::add_commitment_with_assignment(db, c).has_value();
}

}  // namespace qv::meeting
