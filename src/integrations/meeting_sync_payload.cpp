/*
 * Turns a locally stored session into the JSON body of a push. build_payload loads the session and
 * its segments first, since only these two reads can fail the push, then adds a digest from the
 * prep and the notes, and decides by that digest's size whether the speaker turns go along. The
 * render and normalize functions shape single parts for it and hold no state. encode_payload then
 * writes the filled struct as text without touching the database. The one thing kept between
 * pushes is the device id, in the account's secret store.
 */
#include "integrations/meeting_sync_payload.h"

#include <set>

#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/json_parse.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/commitments.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "integrations/time_text.h"
#include "meeting/transcript_coalesce.h"
#include "memory/account_secrets.h"
#include "memory/qel_session.h"

namespace qv::integrations::meeting_sync {
namespace {

// The key of the id in the secret store. Under another key the stored id would not be found, and
// the next push would create a new one.
constexpr std::string_view kDeviceId = "device-id";

// The member's trimmed text when it is a string with something left after trimming.
std::optional<std::string> payload_trimmed_string(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const std::string_view trimmed = trim_unicode(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The stored tags as a list of strings; none when they are not such an array.
std::optional<std::set<std::string>> payload_note_tags(const db::MeetingNote& note) {
    // One element that is not a string discards the whole list: ["ai", 3] gives none, and
    // render_structured_notes then passes over the note.
    auto parsed = parse_json(note.tags);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::set<std::string> tags;
    for (const auto& tag : *parsed) {
        if (!tag.is_string()) return std::nullopt;
        tags.insert(tag.get<std::string>());
    }
    return tags;
}

// Searches the stored text without parsing it, so it also answers for tags that payload_note_tags
// rejects.
bool payload_tags_text_has(const db::MeetingNote& note, std::string_view needle) {
    return note.tags.find(needle) != std::string::npos;
}

// Adds one digest segment and counts the caller's sequence down, so the first call uses -1 and the
// next -2. A digest entry has no duration: start and end are both the given time.
void payload_add_digest(SyncPayload& payload, std::int32_t& sequence, std::string label, std::string text,
                        double at = 0.0) {
    // The size has to be taken before the text is moved into the segment below. Labels do not
    // count towards it.
    payload.digest_bytes += text.size();
    payload.transcript_segments.push_back(
        {.speaker_label = std::move(label), .text = std::move(text), .start_time = at, .end_time = at,
         .sequence_number = sequence--});
}

}  // namespace

std::optional<std::string> render_meeting_info(const std::optional<nlohmann::json>& prep) {
    if (!prep || !prep->is_object()) return std::nullopt;
    std::vector<std::string> lines;
    // The table fixes the order of the lines, and a blank or non-string member drops only its own
    // line. A title "Plan" and people "Ann, Bo" without a goal give "Meeting: Plan", a line break,
    // then "Participants: Ann, Bo".
    for (auto [key, label] : {std::pair{"title", "Meeting: "}, {"goal", "Goal: "}, {"people", "Participants: "}})
        if (auto value = payload_trimmed_string(*prep, key)) lines.push_back(label + *value);
    if (lines.empty()) return std::nullopt;
    std::string out;
    for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
    return out;
}

std::optional<std::string> render_structured_notes(const std::vector<db::MeetingNote>& notes) {
    std::vector<std::string> decisions, actions, key_points;
    for (const auto& note : notes) {
        auto tags = payload_note_tags(note);
        if (!tags || !tags->contains("ai") || tags->contains("meeting-document")) continue;
        const std::string_view text = trim_unicode(note.text);
        if (text.empty()) continue;
        // Each note lands in one group only: one tagged both "action-item" and "decision" counts
        // as an action item, and one with neither tag becomes a key point.
        if (tags->contains("action-item")) actions.emplace_back(text);
        else if (tags->contains("decision")) decisions.emplace_back(text);
        else key_points.emplace_back(text);
    }
    std::string out;
    for (const auto& [heading, items] : {std::pair<const char*, const std::vector<std::string>*>{"Decisions:", &decisions},
                                         {"Action items:", &actions},
                                         {"Key points:", &key_points}}) {
        if (items->empty()) continue;
        // The previous group already ended with a line break, so this second one leaves an empty
        // line between groups. The break after the very last item is trimmed off at the end.
        if (!out.empty()) out += '\n';
        out += heading;
        out += '\n';
        for (const auto& item : *items) out += "- " + item + "\n";
    }
    if (out.empty()) return std::nullopt;
    return std::string(trim_end_unicode(out));
}

std::vector<ClaimedActionItemPayload> build_claimed_action_items(db::Database& db, std::string_view session_id,
                                                                 std::string_view owner_email,
                                                                 const std::optional<std::string>& title) {
    auto commitments = db::get_session_commitments(db, session_id, "open");
    if (!commitments) return {};
    std::string context;
    // Without a usable title the context stays an empty string. It is still sent with each item.
    if (title && !trim_unicode(*title).empty()) context = "From meeting: " + std::string(trim_unicode(*title));
    std::vector<ClaimedActionItemPayload> items;
    for (const auto& c : *commitments) {
        const auto type = c.find("type");
        const auto mine = c.find("mine");
        // The type checks come before the read because get<bool>() throws on another JSON type. A
        // missing "mine" counts as not the user's.
        if (type == c.end() || *type != "action_item" || mine == c.end() || !mine->is_boolean() || !mine->get<bool>())
            continue;
        auto description = payload_trimmed_string(c, "description");
        if (!description) continue;
        items.push_back({.description = std::move(*description), .owner_email = std::string(owner_email),
                         .context = context});
    }
    return items;
}

std::string normalize_sqlite_datetime(std::string_view text, SystemTime now) {
    const std::string_view trimmed = trim_unicode(text);
    if (auto instant = parse_rfc3339(trimmed)) return to_rfc3339_seconds(*instant);
    // The date takes 10 characters, the space 1 and the time 8, which makes 19. Testing the size
    // first also keeps the look at index 10 within the text.
    if (trimmed.size() == 19 && trimmed[10] == ' ')
        if (auto instant = parse_sqlite_utc(trimmed)) return to_rfc3339_seconds(*instant);
    return to_rfc3339_seconds(now);
}

std::optional<std::string> read_device_id() {
    auto secrets = memory::account_secrets();
    auto stored = secrets->read(kDeviceId);
    // A failed read ends here without creating an id, because an existing one may be there and
    // storing a new one would replace it. Only a read that succeeds and finds nothing goes on to
    // create one.
    if (!stored) return std::nullopt;
    if (*stored) return **stored;
    // First use: an id that is not kept would change with every push, so none is sent then.
    std::string created = new_uuid_v4();
    if (!secrets->store(kDeviceId, created)) return std::nullopt;
    return created;
}

Result<SyncPayload> build_payload(db::Database* db, std::string_view session_id,
                                  const memory::qel_session::AccountIdentity& identity, bool include_raw,
                                  SystemTime now) {
    if (db == nullptr) return fail("Local app state not available");
    auto session = db::get_session_info(*db, session_id);
    if (!session) return failf("Couldn't read session: {}", session.error().message());
    if (!*session) return fail("Session not found locally", ErrorKind::NotFound);
    auto segments = db::get_segments(*db, session_id);
    if (!segments) return failf("Couldn't read transcript: {}", segments.error().message());

    SyncPayload payload;
    // This set and the one below hold views of the speaker names inside the segments, so the
    // segments must stay unchanged while the sets are in use.
    std::set<std::string_view> own_labels;
    // A full pass before the participants are built: one microphone or speaker 0 segment marks its
    // label as the user's own, even when it comes after other segments with that label.
    for (const auto& s : *segments)
        if (s.speaker_index == 0 || s.audio_source == "microphone") own_labels.insert(s.speaker);
    std::set<std::string_view> seen;
    for (const auto& s : *segments) {
        // Participants keep the order in which their labels first appear, one entry per label.
        if (!seen.insert(s.speaker).second) continue;
        payload.participants.push_back(
            {.speaker_label = s.speaker,
             .email = own_labels.contains(s.speaker) ? std::optional(identity.email) : std::nullopt});
    }

    auto notes_read = db::get_notes(*db, session_id);
    const std::vector<db::MeetingNote> notes = notes_read ? std::move(*notes_read) : std::vector<db::MeetingNote>{};
    // Shared by all the digest calls below, so their order sets the numbers. A part that is absent
    // uses none up: without meeting info, the structured notes get -1.
    std::int32_t sequence = -1;
    if (auto info = render_meeting_info(db::get_meeting_prep_by_session(*db, session_id)))
        payload_add_digest(payload, sequence, "Meeting info", std::move(*info));
    if (auto structured = render_structured_notes(notes))
        payload_add_digest(payload, sequence, "Structured notes", std::move(*structured));
    for (const auto& note : notes) {
        if (!payload_tags_text_has(note, "meeting-document")) continue;
        const std::string_view document = trim_unicode(note.text);
        if (!document.empty()) payload_add_digest(payload, sequence, "Meeting document", std::string(document));
        // Only the first note tagged as a document is considered. If its text is blank, no later
        // one takes its place.
        break;
    }
    for (const auto& note : notes) {
        if (payload_tags_text_has(note, "ai") || payload_tags_text_has(note, "meeting-document")) continue;
        // The prefix adds 12 bytes to the digest's size, and the note's text goes in untrimmed.
        payload_add_digest(payload, sequence, "You (Note)", "[User Note] " + note.text,
                           note.timestamp_seconds.value_or(0.0));
    }

    // Must follow the last digest call, when the size is final. A lone note "Call Ann" makes 12 +
    // 8 = 20 bytes, under 80, so the turns go along even if the workspace did not ask for them.
    payload.turns_included = payload.digest_bytes < kShortDigestBytes || include_raw;
    if (payload.turns_included) {
        const auto turns = meeting::transcript_coalesce::coalesce_turns(
            *segments, meeting::transcript_coalesce::kTurnGapSeconds);
        std::int32_t position = 0;
        for (const auto& turn : turns)
            payload.transcript_segments.push_back(
                {.speaker_label = trim_unicode(turn.speaker).empty() ? std::string("Speaker") : turn.speaker,
                 .text = turn.text,
                 .start_time = turn.start_time_seconds,
                 .end_time = turn.end_time_seconds,
                 .sequence_number = position++});
    }

    payload.claimed_action_items = build_claimed_action_items(*db, session_id, identity.email, (*session)->title);
    payload.device_id = read_device_id().value_or("unknown");
    payload.local_meeting_id = std::string(session_id);
    payload.started_at = normalize_sqlite_datetime((*session)->started_at, now);
    // A session with no end time is reported as ending now.
    payload.ended_at = (*session)->ended_at ? normalize_sqlite_datetime(*(*session)->ended_at, now)
                                            : to_rfc3339_utc(now);
    payload.title = (*session)->title;
    return payload;
}

Result<std::string> encode_payload(const SyncPayload& p) {
    try {
        // The ordered type writes keys in the order they are added; the plain json type would sort
        // them by name.
        nlohmann::ordered_json body;
        body["device_id"] = p.device_id;
        body["local_meeting_id"] = p.local_meeting_id;
        body["started_at"] = p.started_at;
        body["ended_at"] = p.ended_at;
        if (p.title) body["title"] = *p.title;
        // The reference points into the body, whose ordered object keeps its members in a vector.
        // Adding another key may move them, so each array is filled completely before the next key
        // is added.
        auto& participants = body["participants"] = nlohmann::ordered_json::array();
        for (const auto& participant : p.participants) {
            nlohmann::ordered_json j{{"speaker_label", participant.speaker_label}};
            // Participants other than the user have no email key at all, rather than a null.
            if (participant.email) j["email"] = *participant.email;
            participants.push_back(std::move(j));
        }
        auto& segments = body["transcript_segments"] = nlohmann::ordered_json::array();
        for (const auto& s : p.transcript_segments)
            segments.push_back({{"speaker_label", s.speaker_label},
                                {"text", s.text},
                                {"start_time", s.start_time},
                                {"end_time", s.end_time},
                                {"sequence_number", s.sequence_number}});
        if (!p.claimed_action_items.empty()) {
            auto& items = body["claimed_action_items"] = nlohmann::ordered_json::array();
            for (const auto& item : p.claimed_action_items)
                items.push_back(
                    {{"description", item.description}, {"owner_email", item.owner_email}, {"context", item.context}});
        }
        // A stray byte that is not UTF-8 must not cost the whole meeting its push.
        return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
        // Exceptions from the JSON library stop here and become an ordinary error result for the
        // caller.
        return failf("Couldn't encode meeting payload: {}", e.what());
    }
}

}  // namespace qv::integrations::meeting_sync
