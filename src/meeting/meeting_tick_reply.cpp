// The tick's second half: from the model's reply text to stored notes, action items, speaker
// corrections, a coaching card, the topic switch and the revised target, then the answer.
#include "meeting/meeting_tick_reply.h"

#include <limits>

#include <fmt/format.h>

#include "core/events.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/cards.h"
#include "db/notes.h"
#include "db/segments.h"
#include "db/speakers.h"
#include "db/topics.h"
#include "diarization/oracle.h"
#include "meeting/grounding/contract_store.h"
#include "meeting/live_answer.h"
#include "meeting/meeting_action_items.h"
#include "speaker/speaker_registry.h"

namespace qv::meeting {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using diarization::WriteSource;
namespace oracle = diarization::oracle;

constexpr std::string_view kDismissed = "dismissed";
// Log previews: enough of a bad reply to see how it went wrong, and of a drift note or a
// headline to know which it was, without a tick flooding the log.
constexpr std::size_t kRawPreviewBytes = 200;
constexpr std::size_t kDriftLogChars = 120;
constexpr std::size_t kCardLogBytes = 80;

// Operation counts and the changed flag of one tick.
struct TickCounts {
    int create = 0, refine = 0, resolve = 0;
    int refine_miss = 0, resolve_reachable = 0, resolve_miss = 0;
    int actions_stored = 0;
    int corrections = 0;
    bool changed = false;
};

const json* reply_field(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string_view reply_text(const json& object, const char* key) {
    const json* v = reply_field(object, key);
    return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

// Absent values read "none"; anything else is its JSON text, so a quoted text stays quoted.
std::string reply_debug_form(const json& object, const char* key) {
    const json* v = reply_field(object, key);
    return v ? escape_for_log(dump_json(*v)) : std::string("none");
}

void reply_emit(const TickServices& services, std::string_view event, const json& payload) {
    if (services.events) services.events->emit(event, dump_json(payload));
}

// Leading ```json and ``` openers and trailing ``` closers, each as often as they repeat.
std::string clean_reply(std::string_view text) {
    std::string_view s = trim_unicode(text);
    while (s.starts_with("```json")) s.remove_prefix(7);
    while (s.starts_with("```")) s.remove_prefix(3);
    while (s.ends_with("```")) s.remove_suffix(3);
    return std::string(trim_unicode(s));
}

std::string normalized_kind(std::string_view kind) {
    if (kind == kDecisionKind || kind == kActionItemKind) return std::string(kind);
    return std::string(kKeyPointKind);
}

bool is_removal_word(const json& op) {
    const json* word = reply_field(op, "op");
    return word && word->is_string() && iequals_ascii(word->get_ref<const std::string&>(), "resolve");
}

void count_operation_mix(const json& reply, TickCounts& counts) {
    const json* ops = reply_field(reply, "operations");
    if (!ops || !ops->is_array()) return;
    for (const auto& op : *ops) {
        if (is_removal_word(op)) ++counts.resolve;
        else if (!trim_unicode(reply_text(op, "id")).empty()) ++counts.refine;
        else ++counts.create;
    }
}

// The note text an upsert carries: "<assignee>: <task>" for an action item (and the item to
// store), the trimmed "text" (or "content") otherwise. None drops the operation.
struct UpsertContent {
    std::string text;
    std::optional<MeetingActionItem> item;
};

std::optional<UpsertContent> upsert_content(std::string_view kind, const json& payload) {
    if (kind == kActionItemKind) {
        auto item = parse_meeting_action_item(payload);
        if (!item) return std::nullopt;
        std::string text = fmt::format("{}: {}", item->assignee_name.value_or("Unassigned"), item->task);
        return UpsertContent{std::move(text), std::move(item)};
    }
    const json* text = reply_field(payload, "text");
    if (!text) text = reply_field(payload, "content");
    if (!text || !text->is_string()) return std::nullopt;
    const std::string_view trimmed = trim_unicode(text->get_ref<const std::string&>());
    if (trimmed.empty() || iequals_ascii(trimmed, "n/a") || iequals_ascii(trimmed, "none")) return std::nullopt;
    return UpsertContent{std::string(trimmed), std::nullopt};
}

class NoteApplier {
public:
    NoteApplier(const TickServices& services, const TickContext& ctx, TickCounts& counts)
        : services_(services), ctx_(ctx), counts_(counts),
          note_time_(ctx.tail.empty() ? 0.0 : ctx.tail.back().start_time_seconds) {}

    void apply(const NoteOp& op) {
        const LiveNoteHandle* target = nullptr;
        if (op.id) {
            if (auto it = ctx_.handles.find(*op.id); it != ctx_.handles.end()) target = &it->second;
        }
        if (op.type == NoteOp::Type::Resolve) {
            if (!target) {
                ++counts_.resolve_miss;
                return;
            }
            ++counts_.resolve_reachable;
            if (db::set_note_status(services_.db, target->note_id, kDismissed)) counts_.changed = true;
            return;
        }
        const std::string kind = normalized_kind(op.kind);
        if (op.id && !target) ++counts_.refine_miss;
        // Read before anything changes: a replacement that gives nothing keeps the old note.
        auto content = upsert_content(kind, op.payload);
        if (!content) return;
        if (target && target->kind == kind) {
            if (db::update_note(services_.db, target->note_id, content->text)) counts_.changed = true;
            return;
        }
        if (!create(kind, *content)) return;
        // A note of another kind is replaced: dismissed only once its successor is stored.
        if (target && db::set_note_status(services_.db, target->note_id, kDismissed)) counts_.changed = true;
    }

private:
    bool create(const std::string& kind, const UpsertContent& content) {
        if (content.item && store_meeting_action_item(services_.db, ctx_.session_id, *content.item))
            ++counts_.actions_stored;
        const std::string id = new_uuid_v4();
        if (!db::add_note(services_.db, id, ctx_.session_id, content.text, note_time_, std::nullopt,
                          tags_for_note_kind(kind)))
            return false;
        if (ctx_.topic) log_if_failed(db::tag_note_with_topic(services_.db, id, ctx_.topic->id), "[meeting-tick] Tagging a note with its topic");
        counts_.changed = true;
        return true;
    }

    const TickServices& services_;
    const TickContext& ctx_;
    TickCounts& counts_;
    double note_time_;
};

void revise_target(const TickServices& services, const TickContext& ctx, const json& reply) {
    auto drift = extract_target_drift(reply);
    if (!drift || !ctx.stored_contract) return;
    const auto& prior = *ctx.stored_contract;
    const std::string request =
        build_meeting_contract_context(ctx.prep_context, ctx.opening) +
        fmt::format("\n\n=== Prior target (v{}) ===\n{}\n\n=== Observed drift ===\n{}", prior.version, prior.intent,
                    *drift);
    auto revised = grounding::author_target_contract(services.engine, request, grounding::ArtifactType::Brief);
    if (!revised) {
        log("[meeting-tick] drift observed but re-authoring declined: {}", revised.error().message());
        return;
    }
    revised->version = prior.version + 1;
    revised->revised_reason = *drift;
    grounding::save_grounding_contract(services.db, kMeetingNotesSurface, ctx.session_id, *revised);
    log("[meeting-tick] target re-authored to v{} (drift: {})", revised->version,
        escape_for_log(take_utf8_chars(*drift, kDriftLogChars)));
}

// A row number the model may name: a plain JSON integer from 1 to 2^31 - 1. Wider values are
// refused rather than wrapped, so they cannot land on another row.
std::optional<std::int32_t> correction_seq(const json* seq) {
    if (!seq || !seq->is_number_integer()) return std::nullopt;
    if (seq->is_number_unsigned()) {
        const auto v = seq->get<std::uint64_t>();
        if (v < 1 || v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    const auto v = seq->get<std::int64_t>();
    if (v < 1 || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

std::int32_t current_speaker_index(const TickContext& ctx, std::int32_t seq) {
    for (const auto* rows : {&ctx.tail, &ctx.since})
        for (const auto& r : *rows)
            if (r.sequence_number == seq) return r.speaker_index;
    return 1;
}

int apply_speaker_corrections(const TickServices& services, const TickContext& ctx, const json& reply) {
    const json* list = reply_field(reply, "speaker_corrections");
    if (!list || !list->is_array()) return 0;
    int corrections = 0;
    for (const auto& c : *list) {
        const auto seq = correction_seq(reply_field(c, "seq"));
        const json* speaker = reply_field(c, "speaker");
        if (!seq || !speaker || !speaker->is_string() || speaker->get_ref<const std::string&>().empty()) continue;
        const std::string& name = speaker->get_ref<const std::string&>();
        const std::int32_t index = services.speakers.resolve_index_for(name, current_speaker_index(ctx, *seq));
        log_if_failed(oracle::route_update_segment_speaker(services.db, ctx.session_id, *seq, name, index,
                                                           WriteSource::llm_correction),
                      "[meeting-tick] Correcting a row's speaker");
        ++corrections;
    }
    if (corrections == 0) return 0;

    // Rows still carrying a generic label take the names the session's speakers now have.
    if (auto named = db::get_identified_speakers(services.db, ctx.session_id))
        for (auto& [index, name] : *named) services.speakers.set(index, name);
    const auto names = services.speakers.snapshot();
    if (auto generic = db::get_generic_segments(services.db, ctx.session_id)) {
        for (const auto& row : *generic) {
            auto it = names.find(row.speaker_index);
            if (it == names.end() || it->second == row.speaker) continue;
            log_if_failed(oracle::route_update_segment_speaker(services.db, ctx.session_id, row.sequence_number,
                                                               it->second, row.speaker_index, WriteSource::llm_correction),
                          "[meeting-tick] Naming a generic row");
        }
    }
    reply_emit(services, "transcript:corrected", corrections);
    return corrections;
}

void add_coaching_card(const TickServices& services, const TickContext& ctx, const json& reply) {
    const json* coaching = reply_field(reply, "coaching");
    if (!coaching || !coaching->is_object()) return;
    const std::string_view trigger = reply_text(*coaching, "trigger");
    const std::string_view advice = reply_text(*coaching, "coaching");
    if (trigger.empty() || advice.empty()) return;
    std::vector<std::string> lines;
    for (std::string_view line : split(advice, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto t = trim_unicode(line); !t.empty()) lines.emplace_back(t);
    }
    const auto card = build_structured_card_text(trigger, reply_text(*coaching, "context"),
                                                 reply_text(*coaching, "connection"), lines, advice);
    db::NewBriefingCard row{.id = new_uuid_v4(),
                            .session_id = ctx.session_id,
                            .type = "suggest",
                            .headline = card.headline,
                            .detail = card.detail,
                            .depth = "0",
                            .triggered_by = std::string(trigger),
                            .segment_seq = ctx.row_count};
    if (!ctx.tail.empty()) row.timestamp_seconds = ctx.tail.back().end_time_seconds;
    log_if_failed(db::add_briefing_card(services.db, row), "[meeting-tick] Storing a card");
    log("[meeting-tick] Card: {}", escape_for_log(truncate_utf8(card.headline, kCardLogBytes)));
}

void switch_topic(const TickServices& services, const TickContext& ctx, const json& reply) {
    const std::string topic(trim_unicode(reply_text(reply, "topic")));
    if (topic.empty()) return;
    const bool is_new = topic_is_new(reply);
    auto read = db::get_current_topic(services.db, ctx.session_id);
    const std::optional<db::CurrentTopic> current = read ? *read : std::nullopt;

    if (current && !is_new) {
        if (topic == current->name) return;
        log_if_failed(db::rename_topic(services.db, current->id, topic), "[meeting-tick] Renaming the topic");
        log("[meeting-tick] Topic RE-LABELED (continue): {} -> {}", escape_for_log(dump_json(json(current->name))),
            escape_for_log(dump_json(json(topic))));
        return;
    }
    const double at_time = ctx.tail.empty() ? 0.0 : ctx.tail.back().end_time_seconds;
    const std::int32_t at_seq = ctx.tail.empty() ? 0 : ctx.tail.back().sequence_number;
    services.current_topic_slot.with([&](std::optional<std::string>& slot) {
        if (current) {
            log_if_failed(db::close_topic(services.db, current->id, at_seq, at_time), "[meeting-tick] Closing the topic");
            if (auto summary = extract_sealed_topic_summary(reply))
                log_if_failed(db::set_topic_summary(services.db, ctx.session_id, current->id, *summary),
                              "[meeting-tick] Storing the topic's summary");
            auto sealed = db::seal_topic_notes(services.db, ctx.session_id, current->id);
            if (sealed && *sealed > 0) log("[meeting-tick] Sealed {} key-point(s) on topic close", *sealed);
        }
        auto opened = db::open_topic(services.db, ctx.session_id, topic, std::nullopt, at_time, at_seq);
        if (!opened) return;
        slot = *opened;
        log("[meeting-tick] Topic OPENED (semantic boundary): {}", escape_for_log(topic));
    });
}

}  // namespace

ordered_json apply_tick_reply(const TickServices& services, const TickContext& ctx, const Result<std::string>& reply) {
    if (!reply) {
        log("[meeting-tick] LLM failed: {}", reply.error().message());
        return early_stop("llm_error");
    }
    const std::string cleaned = clean_reply(*reply);
    json parsed;
    if (auto read = parse_json(cleaned)) {
        parsed = std::move(*read);
    } else if (auto salvaged = salvage_truncated_tick_json(cleaned)) {
        log("[meeting-tick] JSON truncated ({}); salvaged {} operation(s)", read.error().message(),
            (*salvaged)["operations"].size());
        parsed = std::move(*salvaged);
    } else {
        log("[meeting-tick] JSON parse failed: {}. Raw: {}", read.error().message(),
            escape_for_log(truncate_utf8(cleaned, kRawPreviewBytes)));
        ordered_json out = early_stop("parse_error");
        out["last_seq"] = ctx.last_seq;
        return out;
    }

    TickCounts counts;
    count_operation_mix(parsed, counts);
    log("[meeting-tick] SIGNAL topic_status={} topic={} | op-mix create={} refine={} resolve={}",
        reply_debug_form(parsed, "topic_status"), reply_debug_form(parsed, "topic"), counts.create, counts.refine, counts.resolve);

    revise_target(services, ctx, parsed);

    NoteApplier notes(services, ctx, counts);
    for (const auto& op : collect_note_operations(parsed)) notes.apply(op);
    log("[meeting-tick] RECONCILE refine_miss={} resolve_reachable={} resolve_miss={}", counts.refine_miss,
        counts.resolve_reachable, counts.resolve_miss);
    if (counts.changed) reply_emit(services, "notes-updated", ctx.session_id);

    counts.corrections = apply_speaker_corrections(services, ctx, parsed);
    add_coaching_card(services, ctx, parsed);
    switch_topic(services, ctx, parsed);

    const json* topic = reply_field(parsed, "topic");
    const bool topic_is_text = topic && topic->is_string();
    log("[meeting-tick] Done: {} doc chars, {} corrections, topic={}", ctx.document.size(), counts.corrections,
        topic_is_text ? escape_for_log(dump_json(*topic)) : std::string("\"unchanged\""));

    std::optional<db::CurrentTopic> current;
    if (auto read = db::get_current_topic(services.db, ctx.session_id)) current = *read;
    std::optional<std::string_view> current_id;
    if (current) current_id = current->id;
    std::int64_t active = 0;
    if (auto stored = db::get_notes(services.db, ctx.session_id))
        for (const auto& n : *stored) active += is_in_live_scope(n, current_id) ? 1 : 0;

    const json* coaching = reply_field(parsed, "coaching");
    return ordered_json{{"processed", true},
                        {"document", ctx.document},
                        {"last_seq", ctx.last_seq},
                        {"corrections", counts.corrections},
                        {"actions_stored", counts.actions_stored},
                        {"has_coaching", coaching && !coaching->is_null()},
                        {"topic", topic_is_text ? ordered_json(topic->get<std::string>()) : ordered_json(nullptr)},
                        {"current_topic", current ? ordered_json(current->name) : ordered_json(nullptr)},
                        {"active_note_count", active}};
}

}  // namespace qv::meeting
