// The tick's first half: the gates, the context and the one model request. The reply is
// applied in meeting_tick_reply.cpp.
#include "meeting/meeting_tick.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/notes.h"
#include "db/people.h"
#include "db/preps.h"
#include "db/segments.h"
#include "llm/llm_priority.h"
#include "llm/shared_engine.h"
#include "meeting/grounding/contract_store.h"
#include "meeting/meeting_tick_reply.h"
#include "meeting/prompts.h"

namespace qv::meeting {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace lanes = llm::llm_priority;

constexpr std::string_view kSeededNotesTarget =
    "Live meeting notes that let someone who missed the meeting reconstruct what was discussed, decided, and "
    "owed.\n{}";
// The model judges a topic change against what the open topic opened on: its first two key
// points, one line's worth, say that; later points drift with the talk.
constexpr std::size_t kOpenedOnNotes = 2;
constexpr std::size_t kOpenedOnChars = 160;
// The latest closed topics, a line each, let the model name a return to one of them; more
// only lengthens the prompt of every tick.
constexpr std::size_t kOutlineEarlierTopics = 12;
constexpr std::size_t kOutlineSummaryChars = 120;
// Notes should keep to what was said; the reply must also hold to its schema.
constexpr float kTickTemperature = 0.2f;

// Reply bounds: at most this many operations and corrections, note texts of 800 characters.
// A tick adds the notes of at most kTickNewRows new rows; the cap also stops a reply that
// repeats itself before kTickReplyTokens cuts it mid-object.
constexpr int kReplyOperations = 30;
// Speaker fixes are far fewer than notes in a tick.
constexpr int kReplyCorrections = 10;
// A few sentences: longer lets a note copy the talk rather than note it, shorter cuts a
// decision off from its reason.
constexpr int kReplyNoteChars = 800;

std::string transcript_line(const db::TranscriptSegment& row) {
    return fmt::format("[{}] {}: {}", row.sequence_number, row.speaker, row.text);
}

std::string render_tail(const std::vector<db::TranscriptSegment>& rows) {
    std::vector<std::string> lines;
    lines.reserve(rows.size());
    for (const auto& r : rows) lines.push_back(transcript_line(r));
    std::string text = join(lines, "\n");
    if (text.size() > kTickTailBytes) return std::string(utf8_tail(text, kTickTailBytes));
    return text;
}

std::string render_new_rows(const TickServices& services, const std::vector<db::TranscriptSegment>& rows) {
    std::vector<std::string> lines;
    lines.reserve(rows.size());
    for (const auto& r : rows) {
        const bool changed =
            services.change_point_within && services.change_point_within(r.start_time_seconds, r.end_time_seconds);
        lines.push_back(changed ? fmt::format("[{}] [VOICE_CHANGE] {}: {}", r.sequence_number, r.speaker, r.text)
                                : transcript_line(r));
    }
    return join(lines, "\n");
}

bool has_tag(const db::MeetingNote& note, std::string_view tag) {
    const json tags = parse_json(note.tags).value_or(json());
    if (!tags.is_array()) return false;
    return std::any_of(tags.begin(), tags.end(), [&](const json& t) { return t.is_string() && t == tag; });
}

std::string document_text_of(const std::vector<db::MeetingNote>& notes) {
    for (const auto& n : notes)
        if (has_tag(n, "meeting-document")) return n.text;
    return {};
}

// What the open topic opened on: its first two live key points, oldest first.
std::string opened_on_snippet(const std::vector<db::MeetingNote>& notes, std::string_view topic_id) {
    auto points = current_topic_key_points(notes, topic_id);
    std::stable_sort(points.begin(), points.end(),
                     [](const db::MeetingNote* a, const db::MeetingNote* b) { return a->created_at < b->created_at; });
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < points.size() && i < kOpenedOnNotes; ++i)
        if (auto t = trim_unicode(points[i]->text); !t.empty()) texts.emplace_back(t);
    return std::string(take_utf8_chars(join(texts, " / "), kOpenedOnChars));
}

std::string render_topic_outline(const std::vector<db::TopicRow>& topics, std::string_view snippet) {
    std::string out;
    auto open = std::find_if(topics.begin(), topics.end(), [](const db::TopicRow& t) { return t.open(); });
    if (open == topics.end()) {
        out = "OPEN now: (none yet)\n";
    } else if (snippet.empty()) {
        out = fmt::format("OPEN now: {}\n", trim_unicode(open->topic_name));
    } else {
        out = fmt::format("OPEN now: {} — opened on: {}\n", trim_unicode(open->topic_name), snippet);
    }
    std::vector<const db::TopicRow*> earlier;
    for (auto it = topics.rbegin(); it != topics.rend() && earlier.size() < kOutlineEarlierTopics; ++it)
        if (!it->open()) earlier.push_back(&*it);
    if (earlier.empty()) return out;
    out += "Earlier topics this meeting:\n";
    for (const auto* t : earlier) {
        const std::string_view summary = t->summary ? trim_unicode(*t->summary) : std::string_view();
        if (summary.empty()) out += fmt::format("- {}\n", trim_unicode(t->topic_name));
        else out += fmt::format("- {}: {}\n", trim_unicode(t->topic_name), take_utf8_chars(summary, kOutlineSummaryChars));
    }
    return out;
}

std::string prep_context_of(const std::optional<json>& prep) {
    if (!prep || !prep->is_object()) return {};
    std::string out;
    auto text = [&](const char* key) -> const std::string* {
        auto it = prep->find(key);
        return it != prep->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    if (auto* t = text("title")) out += fmt::format("Meeting: {}\n", *t);
    if (auto* g = text("goal")) out += fmt::format("Goal: {}\n", *g);
    if (auto* p = text("people"); p && !p->empty()) out += fmt::format("Participants: {}\n", *p);
    return out;
}

std::string people_names(db::Database& db) {
    auto people = db::get_people(db);
    if (!people) return {};
    std::vector<std::string> names;
    for (const auto& p : *people)
        if (auto it = p.find("name"); it != p.end() && it->is_string()) names.push_back(it->get<std::string>());
    return join(names, ", ");
}

// The notes' target: the stored one, else one authored now (once the meeting is long enough or
// has a prep), else the seeded fallback for this tick alone.
std::optional<grounding::TargetContract> notes_target(const TickServices& services, TickContext& ctx) {
    if (auto stored = grounding::load_grounding_contract(services.db, kMeetingNotesSurface, ctx.session_id)) {
        ctx.stored_contract = stored;
        return stored;
    }
    const bool long_enough = !ctx.tail.empty() && ctx.tail.back().start_time_seconds >= kTickTargetAfterSeconds;
    if (!long_enough && ctx.prep_context.empty()) return std::nullopt;
    const auto request = build_meeting_contract_context(ctx.prep_context, ctx.opening);
    const Clock& clock = services.clock ? *services.clock : SystemClock::instance();
    if (grounding::author_attempt_due(kMeetingNotesSurface, ctx.session_id, clock)) {
        auto authored = grounding::author_target_contract(services.engine, request, grounding::ArtifactType::Brief);
        if (authored && (!trim_unicode(authored->intent).empty() || !authored->success_criteria.empty())) {
            grounding::save_grounding_contract(services.db, kMeetingNotesSurface, ctx.session_id, *authored);
            ctx.stored_contract = *authored;
            return ctx.stored_contract;
        }
    }
    return grounding::TargetContract::seeded_from_prompt(fmt::format(fmt::runtime(kSeededNotesTarget), ctx.prep_context));
}

json text_schema(int max_chars, bool nullable = false) {
    return {{"type", nullable ? json::array({"string", "null"}) : json("string")}, {"maxLength", max_chars}};
}

json closed_object(json properties, json required) {
    return {{"type", "object"},
            {"properties", std::move(properties)},
            {"required", std::move(required)},
            {"additionalProperties", false}};
}

}  // namespace

ordered_json early_stop(std::string_view reason) {
    return ordered_json{{"processed", false}, {"reason", reason}};
}

json meeting_tick_reply_schema(bool with_target) {
    const json operation = closed_object(
        {{"op", {{"type", "string"}, {"enum", {"upsert", "resolve"}}}},
         {"id", text_schema(24, true)},
         {"kind", {{"type", "string"}, {"enum", {"key-point", "decision", "action-item"}}}},
         {"text", text_schema(kReplyNoteChars)},
         {"order", {{"type", "integer"}}},
         {"task", text_schema(kReplyNoteChars)},
         {"assignee_name", text_schema(80, true)},
         {"deadline", text_schema(80, true)},
         {"priority", {{"type", "string"}, {"enum", {"high", "medium", "low"}}}},
         {"evidence", text_schema(240)},
         {"confidence", {{"type", "number"}, {"minimum", 0}, {"maximum", 1}}}},
        {"op"});
    const json correction = closed_object(
        {{"seq", {{"type", "integer"}, {"minimum", 1}, {"maximum", std::numeric_limits<std::int32_t>::max()}}},
         {"speaker", {{"type", "string"}, {"minLength", 1}, {"maxLength", 80}}},
         {"evidence", text_schema(240)}},
        {"seq", "speaker"});
    json coaching = closed_object({{"trigger", text_schema(300)},
                                   {"context", text_schema(200)},
                                   {"connection", text_schema(300)},
                                   {"coaching", text_schema(kReplyNoteChars)}},
                                  {"trigger", "coaching"});
    coaching["type"] = json::array({"object", "null"});
    json properties = {
        {"topic_status", {{"type", "string"}, {"enum", {"continue", "new"}}}},
        {"topic", text_schema(120)},
        {"sealed_topic_summary", text_schema(400, true)},
        {"operations", {{"type", "array"}, {"maxItems", kReplyOperations}, {"items", operation}}},
        {"speaker_corrections", {{"type", "array"}, {"maxItems", kReplyCorrections}, {"items", correction}}},
        {"coaching", std::move(coaching)},
    };
    if (with_target) properties["target_drift"] = text_schema(300, true);
    return closed_object(std::move(properties), {"topic_status", "topic", "operations"});
}

ordered_json run_meeting_tick(const TickServices& services, std::string_view session_id,
                              std::int32_t last_processed_seq) {
    db::Database& db = services.db;
    if (!services.is_recording || !services.is_recording()) return early_stop("not_recording");
    if (!services.engine.is_ready()) return early_stop("llm_not_ready");

    const std::uint64_t now = lanes::now_ms();
    if (lanes::ACTIVE_USER_REQUESTS.load() != 0 || lanes::USER_PRIORITY_UNTIL_MS.load() > now)
        return early_stop("deferred_to_user");
    const std::uint64_t last_run = lanes::LAST_NOTES_RUN_MS.load();
    if (lanes::TRANSCRIPTION_CRITICAL_UNTIL_MS.load() > now && last_run != 0 &&
        (now > last_run ? now - last_run : 0) < kTickWhisperDeferMs)
        return early_stop("deferred_to_whisper");

    TickContext ctx;
    ctx.session_id = std::string(session_id);
    ctx.row_count = db::count_segments(db, session_id).value_or(0);
    if (ctx.row_count < 3) return early_stop("too_few_segments");

    ctx.tail = db::get_segments_tail_bytes(db, session_id, kTickTailBytes).value_or(std::vector<db::TranscriptSegment>{});
    const std::string tail_text = render_tail(ctx.tail);
    ctx.opening = db::get_segments_head(db, session_id, kTickOpeningRows).value_or(std::vector<db::TranscriptSegment>{});
    ctx.since = db::get_segments_since(db, session_id, last_processed_seq).value_or(std::vector<db::TranscriptSegment>{});
    if (ctx.since.empty()) return early_stop("no_new_segments");
    const std::vector<db::TranscriptSegment> fresh(ctx.since.begin(),
                                                   ctx.since.begin() + std::min(ctx.since.size(), kTickNewRows));
    ctx.last_seq = fresh.back().sequence_number;
    const std::string fresh_text = render_new_rows(services, fresh);

    const auto notes = db::get_notes(db, session_id).value_or(std::vector<db::MeetingNote>{});
    ctx.document = document_text_of(notes);

    auto current = db::get_current_topic(db, session_id);
    if (current) ctx.topic = *current;
    const auto topics = db::get_topics(db, session_id).value_or(std::vector<db::TopicRow>{});
    std::vector<json> topic_objects(topics.begin(), topics.end());
    const std::string snippet = ctx.topic ? opened_on_snippet(notes, ctx.topic->id) : std::string();
    const std::string outline = render_topic_outline(topics, snippet);

    std::optional<std::string_view> topic_id;
    if (ctx.topic) topic_id = ctx.topic->id;
    auto note_state = build_live_note_state(notes, topic_id, settled_topic_pairs(topic_objects));
    ctx.handles = std::move(note_state.handles);

    ctx.prep_context = prep_context_of(db::get_meeting_prep_by_session(db, session_id));
    const std::string people = people_names(db);

    const auto target = notes_target(services, ctx);
    const std::string target_block = target ? prompts::render_target_block(*target) : std::string();

    log("[meeting-tick] Processing: {} total segments, {} new, {} doc chars", ctx.row_count, ctx.since.size(),
        ctx.document.size());

    const auto prompt = prompts::unified_meeting_tick({.transcript = tail_text,
                                                       .new_segments = fresh_text,
                                                       .note_state = note_state.text,
                                                       .meeting_context = ctx.prep_context,
                                                       .known_people = people,
                                                       .target_block = target_block,
                                                       .topic_outline = outline});
    Result<std::string> reply;
    {
        auto lane = lanes::enter_notes_lane("meeting_tick");
        if (!lane) return early_stop("user_priority_active");
        reply = services.engine.simple_chat_schema(prompt.system, prompt.user, "meeting_tick",
                                                   meeting_tick_reply_schema(!target_block.empty()),
                                                   kTickReplyTokens, kTickTemperature);
    }
    if (reply) lanes::mark_notes_run();
    return apply_tick_reply(services, ctx, reply);
}

}  // namespace qv::meeting
