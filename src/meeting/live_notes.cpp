#include "meeting/live_notes.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"

namespace qv::meeting {
namespace {

using NoteJson = nlohmann::json;

// Bounds of the blocks after the main section, so the prompt stays within the model's context.
constexpr std::size_t kNoteAlsoActiveLines = 20;
constexpr std::size_t kNoteAlsoActiveBytes = 1500;
// An older note needs only enough text to be recognised by its handle, not read again whole.
constexpr std::size_t kNoteAlsoActiveTextChars = 140;
// The newest closed topics; older ones bear least on what is said now.
constexpr std::size_t kNoteSettledTopics = 12;
constexpr std::size_t kNoteSettledBytes = 1500;
// Added to the cost of every main-section line, for its handle.
constexpr std::size_t kNoteHandleCost = 6;
// Eight characters of the id tell a meeting's notes apart and are few for the model to copy
// back; the longer form is used only when two listed notes would share the short one.
constexpr std::size_t kNoteShortHandle = 8;
constexpr std::size_t kNoteLongHandle = 12;
// The first minutes are where a meeting says what it is for; the notes' target is authored
// from them.
constexpr double kNoteOpeningSeconds = 150.0;
// When nobody spoke that early, the first rows there are stand in for the opening.
constexpr std::size_t kNoteOpeningFallbackRows = 12;
// Bounds a long-winded opening in the authoring prompt, beside the prep context.
constexpr std::size_t kNoteOpeningBytes = 2400;

constexpr std::string_view kNoteAlsoActiveHeader = "\n=== Also active (older; refine or resolve by handle) ===\n";
constexpr std::string_view kNoteSettledHeader = "\n=== Settled topics (closed; context only, not addressable) ===\n";
constexpr std::string_view kNoteDriftWithoutDetail =
    "the model flagged that the target no longer matches the discussion (no detail given)";

struct NoteTags {
    bool ai = false;
    bool meeting_document = false;
    bool action_item = false;
    bool decision = false;
};

// None when the text is not a JSON array of strings.
std::optional<NoteTags> note_tags(std::string_view text) {
    const NoteJson tags = NoteJson::parse(text, nullptr, false);
    if (!tags.is_array()) return std::nullopt;
    NoteTags out;
    for (const auto& t : tags) {
        if (!t.is_string()) return std::nullopt;
        const auto& s = t.get_ref<const std::string&>();
        if (s == "ai") out.ai = true;
        else if (s == "meeting-document") out.meeting_document = true;
        else if (s == kActionItemKind) out.action_item = true;
        else if (s == kDecisionKind) out.decision = true;
    }
    return out;
}

bool note_active(const db::MeetingNote& note) { return note.status.value_or("active") == "active"; }

// The kind under which a live note is listed; none for a note outside the live set.
std::optional<std::string_view> live_kind(const db::MeetingNote& note, std::optional<std::string_view> current_topic) {
    const auto tags = note_tags(note.tags);
    if (!tags || !tags->ai || tags->meeting_document) return std::nullopt;
    if (tags->action_item) return kActionItemKind;
    if (tags->decision) return kDecisionKind;
    if (!note_active(note)) return std::nullopt;
    if (note.topic_id && (!current_topic || *current_topic != *note.topic_id)) return std::nullopt;
    return kKeyPointKind;
}

std::string note_one_line(std::string_view text) { return std::string(trim_unicode(replace_all(text, "\n", " "))); }

std::string note_handle(std::string_view note_id, std::size_t chars) {
    const std::string bare = replace_all(note_id, "-", "");
    return fmt::format("k_{}", take_utf8_chars(bare, chars));
}

struct NoteListed {
    const db::MeetingNote* note;
    std::string_view kind;
};

struct NoteSection {
    std::vector<std::pair<std::string, NoteListed>> lines;
    std::size_t used_bytes = 0;
};

NoteSection note_fill(const std::vector<NoteListed>& items, std::size_t skip, std::size_t max_items,
                      std::size_t max_chars) {
    NoteSection out;
    for (std::size_t i = skip; i < items.size() && out.lines.size() < max_items; ++i) {
        std::string line = fmt::format("({}) {}\n", items[i].kind, note_one_line(items[i].note->text));
        const std::size_t cost = line.size() + kNoteHandleCost;
        if (out.used_bytes + cost > max_chars) break;
        out.used_bytes += cost;
        out.lines.emplace_back(std::move(line), items[i]);
    }
    return out;
}

std::size_t note_saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

std::optional<std::string_view> tick_text(const NoteJson& reply, std::string_view key) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

const NoteJson* tick_array(const NoteJson& reply, std::string_view key) {
    if (!reply.is_object()) return nullptr;
    auto it = reply.find(key);
    return it != reply.end() && it->is_array() ? &*it : nullptr;
}

bool tick_resolve_op(std::string_view op) {
    return op == "remove" || op == "delete" || op == "resolve" || op == "dismiss";
}

std::optional<NoteOp> tick_operation(const NoteJson& element) {
    const std::string_view op = tick_text(element, "op").value_or("upsert");
    std::optional<std::string> id;
    if (auto raw = tick_text(element, "id")) {
        const std::string_view t = trim_unicode(*raw);
        if (!t.empty() && !iequals_ascii(t, "null")) id = std::string(t);
    }
    if (tick_resolve_op(op)) {
        if (!id) return std::nullopt;
        return NoteOp{.type = NoteOp::Type::Resolve, .id = std::move(id)};
    }
    return NoteOp{.type = NoteOp::Type::Upsert,
                  .kind = std::string(tick_text(element, "kind").value_or(kKeyPointKind)),
                  .id = std::move(id),
                  .payload = element};
}

NoteOp tick_older_upsert(std::string_view kind, NoteJson payload) {
    return NoteOp{.type = NoteOp::Type::Upsert, .kind = std::string(kind), .payload = std::move(payload)};
}

// The older reply shape: new topics, decisions, actions and questions, each a new note.
std::vector<NoteOp> tick_older_operations(const NoteJson& reply) {
    std::vector<NoteOp> out;
    if (const auto* topics = tick_array(reply, "new_topics")) {
        for (const auto& t : *topics) {
            if (!t.is_object()) continue;
            const auto content = tick_text(t, "content");
            if (!content || content->empty()) continue;
            const std::string_view name = tick_text(t, "name").value_or("Discussion");
            out.push_back(tick_older_upsert(kKeyPointKind, {{"text", fmt::format("{}: {}", name, *content)}}));
        }
    }
    auto each_text = [&](std::string_view key, auto&& make) {
        const auto* list = tick_array(reply, key);
        if (!list) return;
        for (const auto& e : *list) {
            if (!e.is_string()) continue;
            const std::string_view t = trim_unicode(e.get_ref<const std::string&>());
            if (!t.empty()) out.push_back(make(t));
        }
    };
    each_text("new_decisions", [](std::string_view t) { return tick_older_upsert(kDecisionKind, {{"text", t}}); });
    if (const auto* actions = tick_array(reply, "new_actions"))
        for (const auto& a : *actions) out.push_back(tick_older_upsert(kActionItemKind, a));
    each_text("new_questions", [](std::string_view t) {
        return tick_older_upsert(kKeyPointKind, {{"text", fmt::format("Question: {}", t)}});
    });
    return out;
}

bool tick_empty_word(std::string_view t, std::initializer_list<std::string_view> words) {
    if (t.empty()) return true;
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return iequals_ascii(t, w); });
}

std::string_view tick_strip_fences(std::string_view t) {
    constexpr std::string_view kFence = "```";
    while (t.starts_with(kFence)) t.remove_prefix(kFence.size());
    while (t.ends_with(kFence)) t.remove_suffix(kFence.size());
    return t;
}

}  // namespace

bool is_in_live_scope(const db::MeetingNote& note, std::optional<std::string_view> current_topic_id) {
    return live_kind(note, current_topic_id).has_value();
}

LiveNoteState build_live_note_state(const std::vector<db::MeetingNote>& notes,
                                    std::optional<std::string_view> current_topic_id,
                                    const std::vector<SettledTopic>& settled) {
    std::vector<NoteListed> key_points, actions;
    for (const auto& n : notes) {
        const auto kind = live_kind(n, current_topic_id);
        if (!kind) continue;
        (*kind == kKeyPointKind ? key_points : actions).push_back({&n, *kind});
    }
    std::reverse(key_points.begin(), key_points.end());
    std::reverse(actions.begin(), actions.end());

    // Each group has its own share; what one leaves unused the other may take, up to the total.
    const auto kp = note_fill(key_points, 0, kKeyPointLines, kKeyPointBytes);
    const auto ac = note_fill(actions, 0, kActionLines, kActionBytes);
    const std::size_t spare_lines = note_saturating_sub(kNoteStateLines, kp.lines.size() + ac.lines.size());
    const std::size_t spare_bytes = note_saturating_sub(kNoteStateBytes, kp.used_bytes + ac.used_bytes);
    const auto kp_more = note_fill(key_points, kp.lines.size(), spare_lines, spare_bytes);
    const auto ac_more = note_fill(actions, ac.lines.size(), note_saturating_sub(spare_lines, kp_more.lines.size()),
                                   note_saturating_sub(spare_bytes, kp_more.used_bytes));

    std::vector<const std::pair<std::string, NoteListed>*> listed;
    std::unordered_set<std::string_view> listed_ids;
    for (const auto* section : {&kp, &kp_more, &ac, &ac_more})
        for (const auto& entry : section->lines)
            if (listed_ids.insert(entry.second.note->id).second) listed.push_back(&entry);
    std::reverse(listed.begin(), listed.end());

    LiveNoteState state;
    for (const auto* entry : listed) {
        const auto& [line, item] = *entry;
        std::string handle = note_handle(item.note->id, kNoteShortHandle);
        if (state.handles.contains(handle)) handle = note_handle(item.note->id, kNoteLongHandle);
        state.text += fmt::format("[{}] {}", handle, line);
        state.handles.insert_or_assign(std::move(handle), LiveNoteHandle{item.note->id, std::string(item.kind)});
    }

    // Older notes that did not fit, key points first, each group newest first.
    std::vector<const NoteListed*> older;
    for (const auto* group : {&key_points, &actions})
        for (const auto& item : *group)
            if (!listed_ids.contains(item.note->id)) older.push_back(&item);
    std::string block(kNoteAlsoActiveHeader);
    std::vector<std::pair<std::string, LiveNoteHandle>> block_handles;
    std::unordered_set<std::string> block_used;
    auto taken = [&](const std::string& h) { return state.handles.contains(h) || block_used.contains(h); };
    for (const auto* item : older) {
        if (block_handles.size() >= kNoteAlsoActiveLines) break;
        std::string handle = note_handle(item->note->id, kNoteShortHandle);
        if (taken(handle)) handle = note_handle(item->note->id, kNoteLongHandle);
        if (taken(handle)) continue;
        const std::string text = note_one_line(item->note->text);
        std::string line =
            fmt::format("[{}] ({}) {}\n", handle, item->kind, take_utf8_chars(text, kNoteAlsoActiveTextChars));
        if (block.size() + line.size() > kNoteAlsoActiveBytes) break;
        block += line;
        block_used.insert(handle);
        block_handles.emplace_back(std::move(handle), LiveNoteHandle{item->note->id, std::string(item->kind)});
    }
    if (!block_handles.empty()) {
        state.text += block;
        for (auto& [h, note] : block_handles) state.handles.insert_or_assign(std::move(h), std::move(note));
    }

    if (!settled.empty()) {
        std::string topics(kNoteSettledHeader);
        bool any = false;
        for (std::size_t i = note_saturating_sub(settled.size(), kNoteSettledTopics); i < settled.size(); ++i) {
            std::string line =
                fmt::format("- {}: {}\n", note_one_line(settled[i].name), note_one_line(settled[i].summary));
            if (topics.size() + line.size() > kNoteSettledBytes) break;
            topics += line;
            any = true;
        }
        if (any) state.text += topics;
    }
    return state;
}

std::vector<NoteOp> collect_note_operations(const NoteJson& reply) {
    if (const auto* ops = tick_array(reply, "operations")) {
        std::vector<NoteOp> out;
        for (const auto& e : *ops)
            if (auto op = tick_operation(e)) out.push_back(std::move(*op));
        return out;
    }
    return tick_older_operations(reply);
}

std::optional<NoteJson> salvage_truncated_tick_json(std::string_view text) {
    const std::size_t key = text.find("\"operations\"");
    if (key == std::string_view::npos) return std::nullopt;
    const std::size_t open = text.find('[', key);
    if (open == std::string_view::npos || open + 1 >= text.size()) return std::nullopt;

    NoteJson kept = NoteJson::array();
    long depth = 0;
    bool in_string = false, escaped = false, started = false;
    std::size_t start = 0;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == ']' && depth == 0) {
            break;
        } else if (c == '{') {
            if (depth == 0) {
                start = i;
                started = true;
            }
            ++depth;
        } else if (c == '}') {
            if (--depth != 0) continue;
            if (started) {
                NoteJson v = NoteJson::parse(text.substr(start, i - start + 1), nullptr, false);
                if (!v.is_discarded()) kept.push_back(std::move(v));
            }
            depth = 0;
            started = false;
            in_string = false;
        }
    }
    if (kept.empty()) return std::nullopt;
    return NoteJson{{"operations", std::move(kept)}};
}

bool topic_is_new(const NoteJson& reply) {
    if (auto status = tick_text(reply, "topic_status")) return iequals_ascii(trim_unicode(*status), "new");
    if (!reply.is_object()) return false;
    auto it = reply.find("new_topic");
    return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> extract_sealed_topic_summary(const NoteJson& reply) {
    const auto raw = tick_text(reply, "sealed_topic_summary");
    if (!raw) return std::nullopt;
    const std::string_view t = trim_unicode(tick_strip_fences(trim_unicode(*raw)));
    if (tick_empty_word(t, {"n/a", "null", "none"})) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> extract_target_drift(const NoteJson& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find("target_drift");
    if (it == reply.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>() ? std::optional<std::string>(kNoteDriftWithoutDetail) : std::nullopt;
    if (!it->is_string()) return std::nullopt;
    const std::string_view t = trim_unicode(it->get_ref<const std::string&>());
    if (tick_empty_word(t, {"no", "n/a", "null", "none", "false"})) return std::nullopt;
    return std::string(t);
}

std::string tags_for_note_kind(std::string_view kind) {
    const std::string_view tag = kind == kDecisionKind || kind == kActionItemKind ? kind : kKeyPointKind;
    return fmt::format(R"(["ai","{}"])", tag);
}

std::string build_meeting_contract_context(std::string_view meeting_context,
                                           const std::vector<db::TranscriptSegment>& rows) {
    std::string out;
    if (!meeting_context.empty()) out = fmt::format("=== Meeting ===\n{}\n\n", meeting_context);
    std::vector<std::string> lines;
    for (const auto& r : rows)
        if (r.start_time_seconds <= kNoteOpeningSeconds) lines.push_back(fmt::format("{}: {}", r.speaker, r.text));
    if (lines.empty())
        for (std::size_t i = 0; i < rows.size() && i < kNoteOpeningFallbackRows; ++i)
            lines.push_back(fmt::format("{}: {}", rows[i].speaker, rows[i].text));
    std::string opening = join(lines, "\n");
    opening.resize(truncate_utf8(opening, kNoteOpeningBytes).size());
    out += "=== Opening transcript ===\n";
    out += opening;
    return out;
}

std::vector<SettledTopic> settled_topic_pairs(const std::vector<NoteJson>& topics) {
    std::vector<SettledTopic> out;
    for (const auto& t : topics) {
        const auto summary = tick_text(t, "summary");
        if (!summary || trim_unicode(*summary).empty()) continue;
        out.push_back({std::string(trim_unicode(tick_text(t, "topic_name").value_or("(topic)"))),
                       std::string(trim_unicode(*summary))});
    }
    return out;
}

std::vector<const NoteJson*> ended_topics(const std::vector<NoteJson>& topics) {
    std::vector<const NoteJson*> out;
    for (const auto& t : topics) {
        if (!t.is_object()) continue;
        if (auto it = t.find("end_time"); it != t.end() && !it->is_null()) out.push_back(&t);
    }
    return out;
}

std::vector<const db::MeetingNote*> current_topic_key_points(const std::vector<db::MeetingNote>& notes,
                                                             std::string_view current_topic_id) {
    std::vector<const db::MeetingNote*> out;
    for (const auto& n : notes) {
        if (!n.topic_id || *n.topic_id != current_topic_id || !note_active(n)) continue;
        const auto tags = note_tags(n.tags);
        if (!tags || !tags->ai || tags->meeting_document || tags->action_item || tags->decision) continue;
        out.push_back(&n);
    }
    return out;
}

}  // namespace qv::meeting
