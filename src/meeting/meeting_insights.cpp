#include "meeting/meeting_insights.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/highlights.h"
#include "db/notes.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "llm/llm_priority.h"
#include "llm/shared_engine.h"
#include "meeting/meeting_action_items.h"
#include "meeting/prompts.h"

namespace qv::meeting {
namespace {

// As far back as the prior transcript reaches; the bound also ends a chain that loops.
constexpr std::size_t kPriorNoteSessions = 20;
// A few short lines or "none" is the whole reply; a low temperature keeps it to what was said.
constexpr std::uint32_t kLiveNotesMaxTokens = 600;
constexpr float kLiveNotesTemperature = 0.2f;

// Summary, actions and decisions read the meeting's opening 4000 bytes; more gives a fuller
// summary but slower calls, three of them. The first rows say what the meeting is about,
// enough for a title.
constexpr std::size_t kInsightTranscriptBytes = 4000;
constexpr std::size_t kTitleRows = 20;
// A summary or one list; a title uses little of it.
constexpr std::uint32_t kInsightMaxTokens = 1500;
// Prose may vary its wording; lists should keep to what was said.
constexpr float kProseTemperature = 0.3f;
constexpr float kExtractTemperature = 0.2f;

// Titles the program gives a session by itself; a generated title may replace only these.
constexpr std::array<std::string_view, 3> kDefaultTitles = {"Untitled Meeting", "New Meeting", "Untitled"};
constexpr std::string_view kContinuedSuffix = "(continued)";
constexpr std::string_view kTitleLabel = "title:";

// The session's own notes, then those of the sessions it continues.
std::string captured_notes(db::Database& db, const std::string& session_id) {
    auto own = db::get_notes(db, session_id);
    std::vector<db::MeetingNote> notes = own ? std::move(*own) : std::vector<db::MeetingNote>{};
    auto prior = db::get_prior_notes(db, session_id, kPriorNoteSessions);
    notes.insert(notes.end(), std::make_move_iterator(prior.begin()), std::make_move_iterator(prior.end()));
    std::vector<std::string> texts;
    texts.reserve(notes.size());
    for (auto& n : notes) texts.push_back(std::move(n.text));
    return join(texts, "; ");
}

std::string meeting_context(db::Database& db, std::string_view session_id) {
    const auto prep = db::get_meeting_prep_by_session(db, session_id);
    if (!prep) return {};
    auto text_of = [&](const char* key) {
        auto it = prep->find(key);
        return it != prep->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string people = text_of("people"), goal = text_of("goal");
    if (people.empty() && goal.empty()) return {};
    return fmt::format("Participants: {}. Goal: {}", people, goal);
}

std::string transcript_lines(const std::vector<db::TranscriptSegment>& rows, std::size_t limit) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < rows.size() && i < limit; ++i)
        lines.push_back(fmt::format("{}: {}", rows[i].speaker, rows[i].text));
    return join(lines, "\n");
}

// The reply trimmed, or none when the request failed or the reply is blank; the next step runs
// either way.
std::optional<std::string> ask_model(const llm::SharedLlmEngine& engine, const prompts::Prompt& prompt,
                                     float temperature) {
    auto reply = engine.simple_chat(prompt.system, prompt.user, kInsightMaxTokens, temperature);
    if (!reply) return std::nullopt;
    auto text = trim_unicode(*reply);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

void store_insight(db::Database& db, const std::string& session_id, std::string_view type,
                   const std::optional<std::string>& content) {
    if (content)
        log_if_failed(db::insert_insight(db, new_uuid_v4(), session_id, type, *content), "[insights] Storing insight");
}

// A label at the start of the line, ASCII case ignored: the rest, trimmed; none without it.
std::optional<std::string_view> after_label(std::string_view line, std::string_view label) {
    if (line.size() < label.size() || !iequals_ascii(line.substr(0, label.size()), label)) return std::nullopt;
    return trim_unicode(line.substr(label.size()));
}

}  // namespace

bool is_default_session_title(const std::optional<std::string>& title) {
    if (!title) return true;
    std::string_view t = trim_unicode(*title);
    if (t.ends_with(kContinuedSuffix)) t = trim_unicode(t.substr(0, t.size() - kContinuedSuffix.size()));
    return t.empty() || std::any_of(kDefaultTitles.begin(), kDefaultTitles.end(),
                                    [&](std::string_view d) { return iequals_ascii(t, d); });
}

std::optional<std::string> generated_session_title(std::string_view reply) {
    std::string_view line;
    for (std::string_view candidate : split_lines(reply)) {
        line = trim_unicode(candidate);
        if (!line.empty()) break;
    }
    auto strip = [&line] {
        const std::string_view before = line;
        while (!line.empty() && (line.front() == '#' || line.front() == '*' || line.front() == '"')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == '*' || line.back() == '"')) line.remove_suffix(1);
        line = trim_unicode(line);
        if (line.size() >= kTitleLabel.size() && iequals_ascii(line.substr(0, kTitleLabel.size()), kTitleLabel))
            line = trim_unicode(line.substr(kTitleLabel.size()));
        return line != before;
    };
    while (strip()) {
    }
    const auto words = split_unicode_whitespace(line);
    const std::string one_line = join(std::vector<std::string>(words.begin(), words.end()), " ");
    if (one_line.empty()) return std::nullopt;
    std::string_view cut = take_utf8_chars(one_line, kGeneratedTitleChars);
    if (cut.size() < one_line.size()) {
        // Cut at the last blank when there is one: a title ends on a whole word.
        if (auto blank = cut.rfind(' '); blank != std::string_view::npos && blank > 0) cut = cut.substr(0, blank);
    }
    return std::string(cut);
}

std::vector<LiveNoteItem> parse_live_note_reply(std::string_view reply) {
    std::vector<LiveNoteItem> out;
    for (std::string_view raw : split(reply, '\n')) {
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        std::string_view line = trim_unicode(raw);
        while (line.starts_with('-')) line.remove_prefix(1);
        while (line.starts_with('*')) line.remove_prefix(1);
        line = trim_unicode(line);
        if (line.empty()) continue;
        const std::string lower = to_lower_full(line);
        if (lower == "none" || lower.starts_with("no ")) continue;
        if (auto rest = after_label(line, "action:")) {
            if (!rest->empty()) out.push_back({std::string(*rest), "action-item"});
        } else if (auto rest = after_label(line, "decision:")) {
            if (!rest->empty()) out.push_back({std::string(*rest), "decision"});
        } else {
            out.push_back({std::string(line), "key-point"});
        }
    }
    return out;
}

Result<std::vector<LiveNoteItem>> extract_live_notes(db::Database& db, const llm::SharedLlmEngine& engine,
                                                     const std::string& session_id, std::string_view recent) {
    const auto prompt =
        prompts::extract_live_notes(recent, captured_notes(db, session_id), meeting_context(db, session_id));
    auto reply = engine.simple_chat(prompt.system, prompt.user, kLiveNotesMaxTokens, kLiveNotesTemperature);
    if (!reply) return std::unexpected(reply.error());
    return parse_live_note_reply(*reply);
}

Status generate_meeting_insights(db::Database& db, const llm::SharedLlmEngine& engine, const std::string& session_id) {
    auto rows = db::get_segments(db, session_id);
    if (!rows) return failf("Failed to load transcript: {}", rows.error().message());
    if (rows->empty()) return {};

    const std::string all = transcript_lines(*rows, rows->size());
    const std::string_view transcript = truncate_utf8(all, kInsightTranscriptBytes);
    // What the user's End click asked for, and waits for.
    const llm::UserTurn turn("generate_insights");

    // A title the user (or a prep) gave stays: only a default one is worth a model call.
    auto info = db::get_session_info(db, session_id);
    if (info && *info && is_default_session_title((*info)->title)) {
        auto reply = ask_model(engine, prompts::meeting_title(transcript_lines(*rows, kTitleRows)), kProseTemperature);
        // The model takes seconds to minutes: a title the user typed meanwhile stays.
        if (auto title = reply ? generated_session_title(*reply) : std::nullopt) {
            auto stored = db::update_session_title_if(db, session_id, *title, (*info)->title);
            if (!stored) qv::log("[insights] Storing session title failed: {}", stored.error().describe());
            else if (!*stored) qv::log("[insights] the title of {} changed meanwhile; it stays", truncate_utf8(session_id, 8));
        }
    }
    store_insight(db, session_id, "summary", ask_model(engine, prompts::meeting_summary(transcript), kProseTemperature));

    const auto actions = ask_model(engine, prompts::extract_action_items(transcript), kExtractTemperature);
    store_insight(db, session_id, "action_items", actions);
    // Only a bare array becomes commitments; a fenced or chatty reply stays an insight alone.
    if (actions) {
        if (auto parsed = parse_json(*actions); parsed && parsed->is_array())
            for (const auto& value : *parsed)
                if (auto item = parse_meeting_action_item(value)) store_meeting_action_item(db, session_id, *item);
    }
    store_insight(db, session_id, "decisions",
                  ask_model(engine, prompts::extract_decisions(transcript), kExtractTemperature));
    return {};
}

}  // namespace qv::meeting
