/*
 * Turns a session's stored transcript into pending action items with a single model request.
 * run_local_extraction opens the resources and hands them to extract_locally_blocking, which
 * checks engine readiness, active rows and transcript size before it spends that request. The
 * reply then passes two stages: read_action_item_reply recovers the JSON from fences or
 * surrounding prose, and action_item_rows drops what is blank or too uncertain. Errors travel
 * upward as Result values and end as a log line in run_local_extraction.
 */
#include "meeting/local_action_items.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/telemetry.h"
#include "llm/shared_engine.h"
#include "meeting/transcript_coalesce.h"

namespace qv::meeting {
namespace {

// The keys in the sample object match the RawActionItem fields that action_item_rows reads, so
// renaming one here must go with a change to the reply reader.
constexpr std::string_view kExtractionPrompt =
    "You extract concrete action items from a meeting transcript.\n"
    "An action item is a spoken commitment by a participant to do one specific thing (\"I'll send Maria the "
    "revised budget by Thursday\", \"I will set up the staging server tomorrow\").\n"
    "Vague intentions and conversational fillers (\"we should think about that\", \"let me check\", \"sounds "
    "good\") are NOT action items.\n"
    "Every item must be concrete, specific and ready to execute: someone who missed the meeting must know exactly "
    "what is to be done and who does it.\n"
    "\n"
    "Output ONLY a JSON object of the form:\n"
    "{\n"
    "  \"action_items\": [\n"
    "    { \"action_summary\": \"…\", \"evidence_quote\": \"…\", \"confidence\": 0.0 }\n"
    "  ]\n"
    "}\n"
    "\n"
    "Rules:\n"
    "- action_summary: one-sentence imperative. Must be specific and carry context (e.g. \"Update the project "
    "timeline with new hire start dates\", NOT \"Clean this up\").\n"
    "- evidence_quote: a short verbatim fragment from the transcript that justifies the item.\n"
    "- confidence: 0.0..1.0. Use 0.8+ only for explicit, unambiguous commitments. Reject conversational chit-chat "
    "(confidence should be < 0.3 for casual fillers, which gets filtered out).\n"
    "- If there are no concrete, specific, actionable commitments, output {\"action_items\": []}.\n"
    "- Output ONLY the JSON. No prose before or after.";

// Added on top of the byte limit, not counted within it.
constexpr std::string_view kTruncatedLine = "…(transcript truncated)\n";
// Enough of a bad reply to see how it went wrong without flooding the log.
constexpr std::size_t kParseLogBytes = 200;

// The fence models put around the JSON, "```json" or bare; a reply without one is kept whole.
std::string_view items_unfence(std::string_view text) {
    constexpr std::string_view kFence = "```";
    if (!text.starts_with(kFence)) return text;
    // The labelled fence is tested first because it also starts with the bare one; dropping only
    // three bytes would leave "json" in front of the object. "```json\n{}\n```" loses 7 bytes
    // here, then its closing fence, and ends as "{}".
    text.remove_prefix(text.starts_with("```json") ? 7 : kFence.size());
    text = trim(text);
    while (text.ends_with(kFence)) text.remove_suffix(kFence.size());
    return trim(text);
}

// A number the model wrote as text; 0 when it is not one.
double items_text_number(std::string_view text) {
    text = trim(text);
    // std::from_chars rejects a leading plus sign, so "+0.8" would otherwise read as 0.
    if (text.starts_with('+')) text.remove_prefix(1);
    double v = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The number must use up the whole text: "0.9" gives 0.9, while "90%" stops at the percent
    // sign and gives 0.
    if (ec != std::errc() || end != text.data() + text.size()) return 0.0;
    return v;
}

// Brings both spellings of a confidence to one scale: 1.4 becomes 1.0 and the text "0.85" becomes
// 0.85. A value that is neither number nor text stays 0, so action_item_rows drops its item.
double items_confidence(const RawConfidence& c) {
    double v = 0.0;
    if (const auto* n = std::get_if<double>(&c)) v = *n;
    else if (const auto* s = std::get_if<std::string>(&c)) v = items_text_number(*s);
    // NaN stays NaN and fails the floor below.
    return std::isnan(v) ? v : std::clamp(v, 0.0, 1.0);
}

}  // namespace

std::string_view local_extraction_system_prompt() { return kExtractionPrompt; }

std::string build_action_item_transcript(std::span<const db::TranscriptSegment> segments) {
    const auto turns = transcript_coalesce::coalesce_turns(segments, transcript_coalesce::kTurnGapSeconds);
    std::string out;
    for (const auto& turn : turns) {
        // Both branches are views, so the label is not copied into a temporary string.
        out += turn.speaker.empty() ? std::string_view("Speaker") : std::string_view(turn.speaker);
        out += ": ";
        out += turn.text;
        out += '\n';
        // Checked after the append, so a turn is kept whole and the text may pass the limit. The
        // subtraction leaves out the newline just added.
        if (out.size() - 1 >= kActionItemTranscriptBytes) {
            out += kTruncatedLine;
            break;
        }
    }
    return out;
}

std::vector<RawActionItem> read_action_item_reply(std::string_view reply) {
    std::string_view text = trim(reply);
    if (text.empty()) return {};
    text = items_unfence(text);
    // The readings go from strict to loose, and the first that succeeds wins. An object with an
    // empty list counts as success, so it ends here without the log line below.
    if (auto whole = RawExtraction::read(text)) return std::move(whole->action_items);
    if (auto bare = RawExtraction::read_items(text)) return std::move(*bare);
    // Last resort for prose around the object: in "Sure: {…} Done." only the part from the first
    // to the last brace is read.
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close)
        if (auto inner = RawExtraction::read(text.substr(open, close - open + 1))) return std::move(inner->action_items);
    // Cut before escaping, so the limit counts bytes of the reply and the logged text can be
    // longer.
    log("[action-items] could not parse LLM JSON: {}…", escape_for_log(truncate_utf8(text, kParseLogBytes)));
    return {};
}

std::vector<db::LocalActionItemRow> action_item_rows(std::string_view session_id,
                                                     const std::vector<RawActionItem>& items) {
    std::vector<db::LocalActionItemRow> rows;
    for (const auto& item : items) {
        const auto summary = trim(item.action_summary);
        if (summary.empty()) continue;
        const double confidence = items_confidence(item.confidence);
        // Written as a negated >= because NaN fails every comparison; "confidence < minimum" would
        // let it through. 0.7 is kept, 0.69 is dropped.
        if (!(confidence >= kActionItemMinConfidence)) continue;
        // A missing quote and a blank one are both stored as no quote.
        std::optional<std::string> quote;
        if (item.evidence_quote && !trim(*item.evidence_quote).empty()) quote = std::string(trim(*item.evidence_quote));
        rows.push_back({.id = new_uuid_v4(),
                        .session_id = std::string(session_id),
                        .action_summary = std::string(summary),
                        .evidence_quote = std::move(quote),
                        .confidence = confidence,
                        .status = "pending"});
    }
    return rows;
}

Result<std::vector<db::LocalActionItemRow>> extract_locally_blocking(std::string_view session_id, db::Database& db,
                                                                     const llm::SharedLlmEngine& engine) {
    const auto short_id = db::short_session_id(session_id);
    // An engine that is not ready is an error, whereas the short-transcript exits below return an
    // empty list as success.
    if (!engine.is_ready()) return fail("LLM not ready", ErrorKind::Unavailable);

    // Counted before anything is read or asked, and a failed count ends the run instead of passing
    // for zero.
    auto active = db::local_action_items_count_active(db, session_id);
    if (!active) return std::unexpected(active.error());
    if (*active > 0) {
        log("[action-items] session={} already has {} pending/confirmed items — skipping", short_id, *active);
        return db::local_action_items_list(db, session_id);
    }

    auto segments = db::get_segments(db, session_id);
    if (!segments) return std::unexpected(segments.error());
    // Counts raw segments, before neighbouring ones are merged into turns.
    if (segments->size() < 3) {
        log("[action-items] session={} too few segments ({}) — skipping", short_id, segments->size());
        return std::vector<db::LocalActionItemRow>{};
    }
    const auto transcript = build_action_item_transcript(*segments);
    // Labels and line ends count too: three turns like "A: yes" make 21 bytes and stop here.
    if (transcript.size() < kActionItemMinTranscriptBytes) return std::vector<db::LocalActionItemRow>{};

    auto reply = engine.simple_chat(kExtractionPrompt, "# Meeting transcript\n\n" + transcript, 2500, 0.1f);
    if (!reply) return std::unexpected(reply.error());
    auto rows = action_item_rows(session_id, read_action_item_reply(*reply));
    // Covers a reply without usable items as well as an unreadable one. Nothing is stored, so a
    // later run finds no active rows from this one and asks the model again.
    if (rows.empty()) return rows;
    // The ids were made before the insert, so the returned rows carry the same ids as the stored
    // ones.
    if (auto stored = db::local_action_items_insert_many(db, rows); !stored) return std::unexpected(stored.error());
    return rows;
}

void run_local_extraction(const LocalExtractionJob& job) {
    const auto short_id = db::short_session_id(job.session_id);
    const auto engine = llm::SharedLlmEngine::from_arc(job.slot);
    auto db = db::Database::open(job.app_data_dir);
    if (!db) {
        log("[action-items] DB open failed: {}", db.error().describe());
        return;
    }
    auto rows = extract_locally_blocking(job.session_id, *db, engine);
    if (!rows) {
        log("[action-items] session={} extraction failed: {}", short_id, rows.error().describe());
        return;
    }
    log("[action-items] session={} extracted {} items", short_id, rows->size());
    if (!job.events) return;
    // The ordered variant keeps session_id ahead of items; plain json would sort the keys.
    nlohmann::ordered_json payload;
    payload["session_id"] = job.session_id;
    // An empty result is sent too, as [], and so are the rows of an earlier extraction when the
    // model was not asked.
    payload["items"] = *rows;
    job.events->emit("action-items://digest", payload.dump());
}

}  // namespace qv::meeting
