#include "repass/reprocess.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/notes.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/suggestions.h"
#include "db/telemetry.h"
#include "llm/engine_start.h"
#include "llm/shared_engine.h"
#include "memory/fact_store.h"
#include "meeting/prompts.h"
#include "repass/pass_context.h"

namespace qv::repass {
namespace {

constexpr std::string_view kFence = "```";
// The log shows how the summary starts; the whole of it goes on into every chunk's prompt.
constexpr std::size_t kSummaryLogBytes = 200;

std::string_view rp_unquote(std::string_view s) {
    while (s.starts_with('"')) s.remove_prefix(1);
    while (s.ends_with('"')) s.remove_suffix(1);
    return s;
}

std::optional<std::int32_t> rp_int(std::string_view s) {
    s = trim(s);
    if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The number in the first "[...]" of `s` and what follows its "]"; none when the brackets or
// the number are missing.
std::optional<std::pair<std::int32_t, std::string_view>> rp_bracketed(std::string_view s) {
    const auto open = s.find('[');
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = s.find(']', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    auto n = rp_int(s.substr(open + 1, close - open - 1));
    if (!n) return std::nullopt;
    return std::pair{*n, s.substr(close + 1)};
}

double rp_confidence(std::string_view s) {
    const auto lower = to_lower_ascii(s);
    if (lower.find("confidence=high") != std::string::npos) return 0.9;
    if (lower.find("confidence=medium") != std::string::npos) return 0.7;
    return 0.8;
}

struct RpBody {
    std::string_view text;
    std::string_view reason;
};

// The text after the first ":", with the reason after its last "|" split off.
std::optional<RpBody> rp_body(std::string_view s) {
    const auto colon = s.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view body = trim(s.substr(colon + 1));
    const auto bar = body.rfind('|');
    if (bar == std::string_view::npos) return RpBody{body, {}};
    return RpBody{trim(body.substr(0, bar)), trim(body.substr(bar + 1))};
}

// "before -> after" (or "→"): the two sides without their quotes.
std::optional<std::pair<std::string, std::string>> rp_arrow(std::string_view s) {
    std::string_view arrow = "->";
    auto at = s.find(arrow);
    if (at == std::string_view::npos) {
        arrow = "\u2192";
        at = s.find(arrow);
    }
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view after = rp_unquote(trim(s.substr(at + arrow.size())));
    while (after.starts_with('>')) after.remove_prefix(1);
    return std::pair{std::string(rp_unquote(trim(s.substr(0, at)))), std::string(rp_unquote(trim(after)))};
}

std::string_view rp_after_prefix(std::string_view line, std::size_t n) { return trim(line.substr(n)); }

std::optional<ReprocessItem> rp_classify(std::string_view line) {
    const std::string upper = [&] {
        std::string u(line);
        std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return u;
    }();
    auto begins = [&](std::string_view p) { return upper.starts_with(p); };
    if (begins("TEXT ") || begins("TEXT[")) {
        auto t = parse_text_suggestion(line);
        return t ? std::optional<ReprocessItem>(std::move(*t)) : std::nullopt;
    }
    if (begins("SPEAKER ") || begins("SPEAKER[")) {
        auto s = parse_speaker_suggestion(line);
        return s ? std::optional<ReprocessItem>(std::move(*s)) : std::nullopt;
    }
    if (begins("ASK:") || begins("ASK :")) {
        std::string_view q = rp_after_prefix(line, 4);
        while (q.starts_with(':')) q.remove_prefix(1);
        q = trim(q.substr(0, q.find('|')));
        if (q.empty()) return std::nullopt;
        return ReprocessQuestion{std::string(q)};
    }
    struct NoteKind {
        std::string_view prefix;
        std::string_view tags;
    };
    static constexpr NoteKind kNotes[] = {{"ACTION:", R"(["ai","action-item"])"},
                                          {"DECISION:", R"(["ai","decision"])"},
                                          {"KEY:", R"(["ai","key-point"])"}};
    for (const auto& kind : kNotes) {
        if (!begins(kind.prefix)) continue;
        const auto text = rp_after_prefix(line, kind.prefix.size());
        if (text.empty()) return std::nullopt;
        return ReprocessNote{std::string(text), kind.tags};
    }
    return std::nullopt;
}

std::vector<std::string> rp_known_people(db::Database& db, std::string_view session_id) {
    std::vector<std::string> names;
    if (auto prep = db::get_meeting_prep_by_session(db, session_id); prep && prep->is_object())
        if (auto people = prep->find("people"); people != prep->end() && people->is_string())
            for (auto piece : split(people->get_ref<const std::string&>(), ','))
                if (auto name = trim(piece); !name.empty()) names.emplace_back(name);
    if (auto entities = memory::LocalFactStore(db).list_entities())
        for (const auto& e : *entities) names.push_back(replace_all(e, "_", " "));
    std::stable_sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::string rp_chunk_text(std::span<const db::TranscriptSegment> rows) {
    std::string out;
    for (const auto& s : rows) {
        if (!out.empty()) out += '\n';
        out += fmt::format("[{}] {}: {}", s.sequence_number, s.speaker, s.text);
    }
    return out;
}

// Stores one item; true when it reached the database. Speakers named here are added to
// `identified` for the chunks that follow.
bool rp_store(db::Database& db, std::string_view session_id, const ReprocessItem& item, std::string& identified) {
    Status stored;
    if (const auto* t = std::get_if<TextSuggestion>(&item)) {
        stored = db::add_suggestion(db, {.id = new_uuid_v4(),
                                         .session_id = std::string(session_id),
                                         .suggestion_type = "text_correction",
                                         .sequence_number = t->sequence_number,
                                         .original_text = t->original_text,
                                         .suggested_text = t->suggested_text,
                                         .confidence = t->confidence,
                                         .reason = t->reason});
    } else if (const auto* s = std::get_if<SpeakerSuggestion>(&item)) {
        identified += s->sequence_number
                          ? fmt::format("Speaker {} identified as {} (from segment {})\n", s->original_speaker,
                                        s->suggested_speaker, *s->sequence_number)
                          : fmt::format("Speaker {} identified as {}\n", s->original_speaker, s->suggested_speaker);
        stored = db::add_suggestion(db, {.id = new_uuid_v4(),
                                         .session_id = std::string(session_id),
                                         .suggestion_type = "speaker_identification",
                                         .sequence_number = s->sequence_number,
                                         .original_speaker = s->original_speaker,
                                         .suggested_speaker = s->suggested_speaker,
                                         .confidence = s->confidence,
                                         .reason = s->reason});
    } else if (const auto* q = std::get_if<ReprocessQuestion>(&item)) {
        stored = db::add_suggestion(db, {.id = new_uuid_v4(),
                                         .session_id = std::string(session_id),
                                         .suggestion_type = "question",
                                         .confidence = 0.5,
                                         .reason = q->question});
    } else {
        const auto& n = std::get<ReprocessNote>(item);
        stored = db::add_note(db, new_uuid_v4(), session_id, n.text, std::nullopt, std::nullopt, n.tags);
    }
    if (!stored) log("[reprocess] Failed to store a suggestion or note: {}", stored.error().describe());
    return stored.has_value();
}

}  // namespace

std::optional<TextSuggestion> parse_text_suggestion(std::string_view line) {
    if (line.size() <= 3 || !(line.starts_with("TEXT") || line.starts_with("text"))) return std::nullopt;
    auto numbered = rp_bracketed(trim(line.substr(4)));
    if (!numbered) return std::nullopt;
    const std::string_view rest = trim(numbered->second);
    auto body = rp_body(rest);
    if (!body) return std::nullopt;
    auto sides = rp_arrow(body->text);
    if (!sides) return std::nullopt;
    return TextSuggestion{.original_text = std::move(sides->first),
                          .suggested_text = std::move(sides->second),
                          .reason = std::string(body->reason),
                          .confidence = rp_confidence(rest),
                          .sequence_number = numbered->first};
}

std::optional<SpeakerSuggestion> parse_speaker_suggestion(std::string_view line) {
    if (line.size() <= 6 || !(line.starts_with("SPEAKER") || line.starts_with("speaker"))) return std::nullopt;
    const std::string_view rest = trim(line.substr(7));
    std::optional<std::int32_t> sequence;
    if (rest.find('[') != std::string_view::npos) {
        auto numbered = rp_bracketed(rest);
        if (!numbered) return std::nullopt;
        sequence = numbered->first;
    }
    auto body = rp_body(rest);
    if (!body) return std::nullopt;
    std::string label, name;
    if (const auto at = body->text.find("is likely"); at != std::string_view::npos) {
        label = rp_unquote(trim(body->text.substr(0, at)));
        name = rp_unquote(trim(body->text.substr(at + 9)));
    } else if (auto sides = rp_arrow(body->text)) {
        label = std::move(sides->first);
        name = std::move(sides->second);
    } else {
        return std::nullopt;
    }
    return SpeakerSuggestion{.original_speaker = std::move(label),
                             .suggested_speaker = std::move(name),
                             .reason = std::string(body->reason),
                             .sequence_number = sequence,
                             .confidence = rp_confidence(rest)};
}

std::vector<ReprocessItem> read_reprocess_reply(std::string_view reply) {
    std::string_view text = trim(reply);
    while (text.starts_with(kFence)) text.remove_prefix(kFence.size());
    while (text.ends_with(kFence)) text.remove_suffix(kFence.size());
    text = trim(text);
    std::vector<ReprocessItem> items;
    if (iequals_ascii(text, "none")) return items;
    for (std::string_view line : split(text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        while (line.starts_with("- ")) line.remove_prefix(2);
        while (line.starts_with("* ")) line.remove_prefix(2);
        line = trim(line);
        if (line.empty() || iequals_ascii(line, "none") || line.starts_with(kFence)) continue;
        if (auto item = rp_classify(line)) items.push_back(std::move(*item));
    }
    return items;
}

Result<std::uint32_t> reprocess_transcript(db::Database& db, const llm::LlmHost& host, std::string_view session_id) {
    if (pass_blocked("[reprocess]")) return 0u;
    if (auto ready = pass_model_ready(host); !ready) return std::unexpected(ready.error());
    auto segments = db::get_segments(db, session_id);
    if (!segments) return failf("Failed to get segments: {}", segments.error().message());
    if (segments->size() < 3) return 0u;

    const llm::SharedLlmEngine& engine = host.engine;
    const std::string context = pass_meeting_context(db, session_id, true);
    const std::string people = join(rp_known_people(db, session_id), "\n");
    const std::size_t later = segments->size() > kReprocessChunkRows ? segments->size() - kReprocessChunkRows : 0;
    const std::string summary = pass_summary(engine, pass_speaker_lines(*segments), context,
                                             fmt::format("...\n[transcript continues for {} more segments]", later));
    log("[reprocess] Meeting summary: {}", escape_for_log(truncate_utf8(summary, kSummaryLogBytes)));

    std::string identified;
    std::uint32_t produced = 0;
    const std::span<const db::TranscriptSegment> all(*segments);
    for (std::size_t at = 0; at < all.size(); at += kReprocessChunkRows) {
        const auto chunk = rp_chunk_text(all.subspan(at, std::min(kReprocessChunkRows, all.size() - at)));
        const auto prompt = meeting::prompts::analyze_meeting_holistic({.transcript_chunk = chunk,
                                                                        .meeting_context = context,
                                                                        .meeting_summary = summary,
                                                                        .already_identified = identified,
                                                                        .known_people = people});
        auto reply = engine.simple_chat(prompt.system, prompt.user, 3000, 0.2f);
        if (!reply) {
            log("[reprocess] LLM call failed: {}", reply.error().describe());
            continue;
        }
        // Failed writes are logged and not counted: the page is told what was stored.
        for (const auto& item : read_reprocess_reply(*reply))
            if (rp_store(db, session_id, item, identified)) ++produced;
    }
    log("[reprocess] Generated {} suggestions/notes for session {}", produced, db::short_session_id(session_id));
    return produced;
}

}  // namespace qv::repass
