/*
 * Turns one meeting's stored rows into proposals on the inbox page, in two stages. ingest_items
 * first reads the four sources and brings their rows into one shape: the text, a reference to the
 * source, and either a fallback kind or a finished classification. The run then takes the items
 * one at a time: classify, insert the proposal and, if it was newly filed, index the same text. A
 * failed model call is absorbed by a fallback and counted, while a failed write ends the run.
 * Nothing is remembered between runs except what the database holds.
 */
#include "notes/ingest.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/highlights.h"
#include "db/notes.h"
#include "db/records.h"
#include "db/sessions.h"
#include "db/topics.h"
#include "llm/shared_engine.h"
#include "meeting/reply_records.h"
#include "notes/compose.h"
#include "notes/store.h"

namespace qv::notes::ingest {
namespace {

using Json = nlohmann::json;
using store::Classification;

// Items of each source looked at per meeting, skipped ones included.
// Every kept item is a proposal in the inbox and, with a model ready, a classification call: the caps
// keep one meeting from burying the inbox or holding the model for long.
constexpr std::size_t kMaxNotes = 80;
constexpr std::size_t kMaxInsights = 40;
constexpr std::size_t kMaxHighlights = 40;
constexpr std::size_t kMaxTopicItems = 30;
// The quote is a preview for the review card; cut so a long item does not copy itself whole
// into every stored proposal.
constexpr std::size_t kQuoteChars = 800;
// A long item is classified by its first 1800 characters (about 450 tokens), to keep the call
// short. The tool call's reply is small; the ceiling only stops a runaway answer.
constexpr std::size_t kClassifyTextChars = 1800;
constexpr std::uint32_t kClassifyMaxTokens = 2400;

constexpr std::string_view kClassifySystem =
    "You are a careful notes librarian. Classify by meaning, not keyword matching.";
constexpr std::string_view kClassifyTool = "classify_ingested_item";
constexpr std::string_view kClassifyDescription =
    "Classify an item ingested from a meeting / structured source into the notes diary.";

// The schema is built on the first call and handed out by reference afterwards, so callers must
// not expect a fresh copy. Only "kind" is required of the model. The enum guides the model but is
// not relied on, since ingest_ask still passes the answer through allowed_kind.
const Json& ingest_classify_schema() {
    static const Json schema{
        {"type", "object"},
        {"properties",
         {{"kind",
           {{"type", "string"},
            {"description", "One of: action, decision, topic, insight, meeting_summary, table, file, analysis, text."},
            {"enum", Json::array({"action", "decision", "topic", "insight", "meeting_summary", "table", "file",
                                  "analysis", "text"})}}},
          {"topics",
           {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "1-5 durable topic labels."}}},
          {"confidence", {{"type", "number"}, {"description", "Classifier confidence 0.0-1.0."}}},
          {"rationale", {{"type", "string"}, {"description", "One sentence reason."}}}}},
        {"required", Json::array({"kind"})}};
    return schema;
}

// Needs neither model nor database, so it is the answer that is always available. With the source
// label "Weekly sync" and the kind "action" it gives allowed_kind("action"), the one topic "Weekly
// sync" and confidence 0.55; without a kind, "text" is looked up instead.
Classification ingest_fallback(std::string_view source_label, std::optional<std::string_view> fallback_kind) {
    return {.kind = std::string(store::allowed_kind(fallback_kind.value_or("text"))),
            .topics = {std::string(source_label)},
            .rationale = "Classified from structured source metadata; semantic ranking will refine this later.",
            .confidence = 0.55};
}

// The model's classification; the call's error when it fails.
Result<Classification> ingest_ask(const llm::SharedLlmEngine& llm, std::string_view source_label,
                                  std::string_view text) {
    // Only the prompt sees the shortened text; the caller files and indexes the item at full
    // length.
    auto out = llm.structured_chat<meeting::IngestClassifyOutput>(
        kClassifySystem,
        fmt::format("Source: {}\nItem:\n{}\n\nClassify this item for a long-lived personal Notes diary. Topics should "
                    "be 1-5 durable labels a user may browse tomorrow.",
                    source_label, store::truncate(text, kClassifyTextChars)),
        kClassifyTool, kClassifyDescription, ingest_classify_schema(), kClassifyMaxTokens, 0.0f);
    if (!out) return std::unexpected(out.error());
    // Tested before the move below empties the string. Trimming serves the test only: a rationale
    // with any visible text is kept exactly as the model wrote it.
    const bool has_rationale = !trim_unicode(out->rationale).empty();
    return Classification{.kind = std::string(store::allowed_kind(out->kind)),
                          .topics = compose::clean_topics(out->topics),
                          .rationale = has_rationale ? std::move(out->rationale) : "Classified from meeting context.",
                          .confidence = out->confidence};
}

// Three outcomes are possible: not asked and no failure, asked and answered, or asked with a
// failure. The classification is filled in all three, so a caller may use it without looking at
// the other two fields, which exist for the run's summary log.
struct IngestClassified {
    Classification classification;
    bool asked = false;                 // the model was ready and asked
    std::optional<Error> failure;       // its call failed: the fallback stands
};

// Turns the fallible ingest_ask into a call that always yields a classification. The error travels
// along as data, so the run can go on with the next item and still report what happened.
IngestClassified ingest_classify(const llm::SharedLlmEngine* llm, std::string_view source_label,
                                 std::string_view text, std::optional<std::string_view> fallback_kind) {
    // The null test must come first, as the engine may be absent altogether. An engine that is not
    // ready leaves `asked` false, so a run without a model reports no failed classifications.
    if (!llm || !llm->is_ready()) return {.classification = ingest_fallback(source_label, fallback_kind)};
    auto answer = ingest_ask(*llm, source_label, text);
    if (answer) return {.classification = std::move(*answer), .asked = true};
    return {.classification = ingest_fallback(source_label, fallback_kind),
            .asked = true,
            .failure = std::move(answer.error())};
}

// One meeting item as it is filed and indexed.
struct IngestItem {
    std::string title;
    std::string rationale;
    std::string text;
    SourceRef ref;
    // A view, not a copy: ingest_items sets it from string literals only, which outlive every
    // item. A value taken from a row would dangle once that row's vector is gone.
    std::string_view index_type;
    Json metadata;
    // Notes, insights and highlights are classified with this fallback; topics carry their own.
    // Owned: a kind can be the source row's own type, and the rows are gone once the items are built.
    std::optional<std::string> fallback_kind;
    // When set, this classification is used as it stands, the model is not asked and fallback_kind
    // is not read.
    std::optional<Classification> fixed;
};

// What every reference and index entry of the meeting carries.
struct IngestMeeting {
    std::string session_id;
    std::string title;

    // Copies the session id and title into each reference, so a reference does not depend on this
    // object's lifetime. The timestamp and segment number are not set here; callers add them where
    // their source has them.
    SourceRef ref(std::string_view type, std::string id, std::string_view text) const {
        return {.source_type = std::string(type),
                .source_id = std::move(id),
                .quote = store::truncate(text, kQuoteChars),
                .session_id = session_id,
                .meeting_title = title};
    }
    // Builds a new object per call, so an item can add its own "type" key without changing the
    // metadata of the others.
    Json metadata() const { return Json{{"meeting_title", title}, {"session_id", session_id}}; }
};

// Narrows a stored 64-bit sequence number to the 32 bits a reference holds. A value that does not
// fit becomes none instead of wrapping to some other segment: 2147483647 passes, 2147483648 gives
// nullopt.
std::optional<std::int32_t> ingest_seq(std::optional<std::int64_t> seq) {
    if (!seq || *seq < std::numeric_limits<std::int32_t>::min() || *seq > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*seq);
}

// Maps the row's type to a notebook kind, with "insight" for any type not named here. The result
// is always a literal, so it stays valid after the row is gone.
std::string_view ingest_insight_kind(std::string_view type) {
    if (type == "action" || type == "commitment") return "action";
    if (type == "decision") return "decision";
    if (type == "summary") return "meeting_summary";
    return "insight";
}

// For "action" and "decision" the argument itself is returned, so the view is only good while the
// highlight's string lives. ingest_items copies it into an owned fallback_kind for that reason.
std::string_view ingest_highlight_kind(std::string_view type) {
    if (type == "action" || type == "decision") return type;
    return "insight";
}

// A source read that fails offers nothing; the meeting's other sources still are.
template <class T>
std::vector<T> ingest_read(Result<std::vector<T>> read, std::string_view source, std::string_view session_id,
                           std::size_t limit) {
    if (!read) {
        qv::log("[notes] Meeting ingest of {}: {} not read: {}", session_id, source, read.error().describe());
        return {};
    }
    // The cap is applied to the rows as read, before the blank test in ingest_items. If 10 of the
    // first 80 notes are blank, 70 are offered; later notes do not move up to fill the gap.
    if (read->size() > limit) read->resize(limit);
    return std::move(*read);
}

// The order of the loops is the order of filing: notes, insights, highlights, then topics. All
// rows are read before the first model call, so a slow model does not stretch the reads over the
// run.
std::vector<IngestItem> ingest_items(db::Database& db, const IngestMeeting& m) {
    std::vector<IngestItem> items;
    for (auto& note : ingest_read(db::get_notes(db, m.session_id), "notes", m.session_id, kMaxNotes)) {
        if (trim_unicode(note.text).empty()) continue;
        // The reference has to be built first, because its quote is cut from the text that is
        // moved into the item below.
        auto ref = m.ref("meeting_note", note.id, note.text);
        ref.timestamp_seconds = note.timestamp_seconds;
        ref.segment_seq = note.linked_segment_seq;
        items.push_back({.title = "Add meeting note to Notes",
                         .rationale = fmt::format(
                             "Imported from '{}'; ready for review before it changes the notebook.", m.title),
                         .text = std::move(note.text),
                         .ref = std::move(ref),
                         .index_type = "meeting_note",
                         .metadata = m.metadata(),
                         .fallback_kind = "text",
                         .fixed = std::nullopt});
    }
    for (auto& insight : ingest_read(db::get_insights(db, m.session_id), "insights", m.session_id, kMaxInsights)) {
        if (trim_unicode(insight.content).empty()) continue;
        const auto kind = ingest_insight_kind(insight.type);
        auto metadata = m.metadata();
        // Keeps the row's own type, which the mapped kind can lose: a "commitment" is offered as
        // an action but still indexed with the type "commitment".
        metadata["type"] = insight.type;
        // Underscores are replaced for display only, so "meeting_summary" reads "Add meeting
        // summary from meeting" while fallback_kind keeps the underscore form.
        items.push_back({.title = fmt::format("Add {} from meeting", replace_all(kind, "_", " ")),
                         .rationale = fmt::format("The meeting intelligence pipeline found this in '{}'.", m.title),
                         .text = insight.content,
                         .ref = m.ref("local_insight", insight.id, insight.content),
                         .index_type = "local_insight",
                         .metadata = std::move(metadata),
                         .fallback_kind = std::string(kind),
                         .fixed = std::nullopt});
    }
    for (auto& highlight :
         ingest_read(db::get_highlights(db, m.session_id), "highlights", m.session_id, kMaxHighlights)) {
        const auto kind = ingest_highlight_kind(highlight.type);
        auto ref = m.ref("highlight", highlight.id, highlight.text);
        ref.segment_seq = ingest_seq(highlight.segment_start);
        auto metadata = m.metadata();
        metadata["type"] = highlight.type;
        items.push_back({.title = fmt::format("Add highlighted {}", kind),
                         .rationale = fmt::format("This was explicitly highlighted during '{}'.", m.title),
                         .text = highlight.text,
                         .ref = std::move(ref),
                         .index_type = "highlight",
                         .metadata = std::move(metadata),
                         .fallback_kind = std::string(kind),
                         .fixed = std::nullopt});
    }
    for (const auto& row : ingest_read(db::get_topics(db, m.session_id), "topics", m.session_id, kMaxTopicItems)) {
        // The row goes through its JSON form so that topic_item, which is also open to other
        // callers, stays the one place that decides a topic's name, text and reference.
        auto topic = topic_item(Json(row), m.session_id, m.title);
        items.push_back({.title = "Add meeting topic to Notes",
                         .rationale = fmt::format("Topic detected during '{}'.", m.title),
                         .text = std::move(topic.text),
                         .ref = std::move(topic.ref),
                         .index_type = "meeting_topic",
                         .metadata = m.metadata(),
                         .fallback_kind = std::nullopt,
                         .fixed = Classification{.kind = "topic",
                                                 .topics = {std::move(topic.name)},
                                                 .rationale = "Topic came from meeting topic tracking.",
                                                 .confidence = 0.8}});
    }
    return items;
}

}  // namespace

// Drops the `asked` flag and the error, so a caller here cannot tell a model answer from a
// fallback except by its content.
store::Classification classify_candidate(const llm::SharedLlmEngine* llm, std::string_view source_label,
                                         std::string_view text, std::optional<std::string_view> fallback_kind) {
    return ingest_classify(llm, source_label, text, fallback_kind).classification;
}

TopicItem topic_item(const nlohmann::json& topic, std::string_view session_id, std::string_view meeting_title) {
    // Gives a pointer into `topic`, or null when the key is missing or not a string. The pointers
    // are valid only while `topic` is unchanged, so the item below copies what it keeps. A `topic`
    // that is not an object finds no key and yields the defaults.
    auto text_of = [&](const char* key) -> const std::string* {
        auto it = topic.find(key);
        return it != topic.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    TopicItem item;
    const auto* name = text_of("topic_name");
    item.name = name ? *name : "Topic";
    const auto* summary = text_of("summary");
    // The name "Budget" with the summary "cut by 5%" gives "Budget: cut by 5%"; a missing or empty
    // summary gives "Topic discussed: Budget". The text is therefore never empty.
    item.text = summary && !summary->empty() ? fmt::format("{}: {}", item.name, *summary)
                                             : fmt::format("Topic discussed: {}", item.name);
    const auto* id = text_of("id");
    item.ref = {.source_type = "meeting_topic",
                .source_id = id ? *id : item.name,
                .quote = store::truncate(item.text, kQuoteChars),
                .session_id = std::string(session_id),
                .meeting_title = std::string(meeting_title)};
    if (auto it = topic.find("start_time"); it != topic.end() && it->is_number())
        item.ref.timestamp_seconds = it->get<double>();
    // Stricter than the start time above: a number stored as a float, such as 12.0, is not taken
    // as a sequence number, and an integer must still fit 32 bits.
    if (auto it = topic.find("start_segment_seq"); it != topic.end() && it->is_number_integer())
        item.ref.segment_seq = ingest_seq(it->get<std::int64_t>());
    return item;
}

Result<nlohmann::json> run_notes_ingest_for_meeting_internal(db::Database& db, const llm::SharedLlmEngine* llm,
                                                             std::string_view session_id) {
    // Fetched before anything else because every proposal and the activity row need its id. A
    // failure here ends the run before any model time is spent.
    auto inbox = store::ensure_inbox_page(db);
    if (!inbox) return std::unexpected(inbox.error());
    auto info = db::get_session_info(db, session_id);
    if (!info) return std::unexpected(info.error());
    IngestMeeting meeting{.session_id = std::string(session_id), .title = "Meeting"};
    // Three things can be missing: the session, its title, or visible text in the title. Each
    // leaves "Meeting" in place, and a title that is used keeps its outer spaces.
    if (*info && (*info)->title && !trim_unicode(*(*info)->title).empty()) meeting.title = *(*info)->title;

    std::int64_t created = 0;
    std::size_t asked = 0;
    std::size_t fell_back = 0;
    std::optional<Error> first_failure;
    for (auto& item : ingest_items(db, meeting)) {
        Classification classification;
        if (item.fixed) {
            classification = std::move(*item.fixed);
        } else {
            auto classified = ingest_classify(llm, meeting.title, item.text,
                                              item.fallback_kind ? std::optional<std::string_view>(*item.fallback_kind)
                                                                 : std::nullopt);
            // Counts failed calls too, so the log line reads as "fell back" out of "asked". Topics
            // and items handled without a ready model are in neither number.
            asked += classified.asked ? 1 : 0;
            if (classified.failure) {
                ++fell_back;
                if (!first_failure) first_failure = std::move(classified.failure);
            }
            classification = std::move(classified.classification);
        }
        // Classification comes before the duplicate test inside this call, so an item that turns
        // out to be a duplicate has already had its model call.
        auto filed = store::insert_proposal(db, *inbox, item.title, item.rationale, classification, item.text,
                                            {item.ref});
        // Leaving here, or at the index write below, also skips the fallback log lines and the
        // activity row at the end.
        if (!filed) return std::unexpected(filed.error());
        // Success without a filed proposal is not an error. The item is neither counted nor
        // indexed again, which keeps `created` equal to the new proposals.
        if (!*filed) continue;
        ++created;
        if (auto indexed = store::store_index_record(db, item.index_type, item.ref.source_id, item.text, item.metadata);
            !indexed)
            return std::unexpected(indexed.error());
    }
    // One line for the run, not one per item: a model that fails tends to fail for all of them.
    // The error may quote the reply, and with it the meeting: its words only in debug lines.
    if (first_failure) {
        qv::log("[notes] Meeting ingest of {}: {} of {} classifications fell back to item types", session_id,
                fell_back, asked);
        QV_DEBUG("[notes] Meeting ingest of {}: first classification failure: {}", session_id,
                 first_failure->describe());
    }

    // Written even when nothing was filed, so a repeated run shows up as "0 proposal(s) prepared".
    if (auto logged = store::insert_activity(db, "meeting_ingested", "Meeting reviewed for Notes",
                                             fmt::format("{} proposal(s) prepared from '{}'.", created, meeting.title),
                                             *inbox);
        !logged)
        return std::unexpected(logged.error());
    return Json{{"created", created}, {"meeting_title", meeting.title}, {"target_page_id", *inbox}};
}

}  // namespace qv::notes::ingest
