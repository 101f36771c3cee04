/*
 * Stores typed notes as labelled blocks and files requested block edits as pending proposals,
 * checking the local model's output before any of it reaches the database. Both paths read first,
 * ask the model next and write last, so a slow reply falls between database steps and not inside
 * one. The add path therefore looks for an equal block twice, before the question and again inside
 * the write. The edit path cuts a JSON object out of free text, refuses blank or placeholder
 * content and inserts a proposal row without touching the block. A failed label is tolerated,
 * while a failed edit reply ends the operation with an error.
 */
#include "notes/compose.h"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/database.h"
#include "llm/shared_engine.h"
#include "meeting/reply_records.h"
#include "notes/proposal_quality.h"
#include "notes/quality.h"
#include "notes/store.h"
#include "notes/store_rows.h"
#include "notes/store_shared.h"

namespace qv::notes::compose {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kClassifySystem =
    "You are a notes librarian. Infer useful structure from meaning, not keywords.";
constexpr std::string_view kClassifyTool = "classify_note";
constexpr std::string_view kClassifyDescription =
    "Classify a free-form note. Pick the most accurate kind, list short topics, and give a one-sentence rationale.";
constexpr std::string_view kPlaceholderRationale =
    "Stored as plain text because the note looks like a template or placeholder.";
// Characters of the note the model is shown, and what a classification may cost.
constexpr std::size_t kClassifyTextChars = 1800;
// The tool call's reply is small; the ceiling only stops a runaway answer, and a lower one could
// cut the JSON off.
constexpr std::uint32_t kClassifyMaxTokens = 2400;

constexpr std::string_view kEditSystem =
    "You are a careful notebook editor. Propose a useful edit, never mutate silently.";
// The reply rewrites the whole block as JSON: 1,400 tokens hold a rewrite of the 2,400 characters shown
// (about 600 tokens) with title and rationale. Near-greedy, so the rewrite keeps to the block's own facts.
constexpr std::uint32_t kEditMaxTokens = 1400;
constexpr float kEditTemperature = 0.1f;
constexpr std::size_t kEditBlockChars = 2400;
// The before text of a proposal and its evidence quote are previews for the review card; cut so a long
// block does not copy itself whole into every stored proposal.
constexpr std::size_t kPreviewChars = 1000;
constexpr std::size_t kQuoteChars = 800;

// Built once on first use and shared by later calls. Only "kind" is required, so a reply may leave
// out topics and rationale. The limit of five topics is mere wording here; clean_topics is what
// enforces it.
const Json& compose_classify_schema() {
    static const Json schema{
        {"type", "object"},
        {"properties",
         {{"kind",
           {{"type", "string"},
            {"description", "Most accurate label for this note."},
            {"enum", Json::array({"action", "decision", "topic", "insight", "analysis", "text"})}}},
          {"topics",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description", "Up to 5 short topic strings (single concept each)."}}},
          {"rationale", {{"type", "string"}, {"description", "One sentence explaining the kind/topics choice."}}}}},
        {"required", Json::array({"kind"})}};
    return schema;
}

// The defaults are the label for "no model". compose_label overwrites them only after a successful
// call, so an absent engine, one that is not ready and a failed call all give the same result.
struct ComposeLabel {
    std::string kind{"text"};
    std::vector<std::string> topics;
    std::string rationale{kFreeTextRationale};
};

ComposeLabel compose_label(const llm::SharedLlmEngine* llm, std::string_view content) {
    ComposeLabel label;
    if (llm && llm->is_ready()) {
        auto out = llm->structured_chat<meeting::NoteClassifyOutput>(
            kClassifySystem, fmt::format("Note:\n{}", store::truncate(content, kClassifyTextChars)), kClassifyTool,
            kClassifyDescription, compose_classify_schema(), kClassifyMaxTokens, 0.0f);
        if (out) {
            // The label ends up in a stored row, so the model's kind goes through
            // store::allowed_kind and its topics through clean_topics instead of being copied as
            // they came.
            label.kind = store::allowed_kind(out->kind);
            label.topics = clean_topics(out->topics);
            // A blank rationale keeps the default sentence. Trimming serves only the test: the
            // text stored is the reply's own, with any spaces around it.
            if (!trim_unicode(out->rationale).empty()) label.rationale = std::move(out->rationale);
        } else {
            // The block is added all the same; the label is only a help. The error may quote
            // the reply, which may quote the note: its words only in debug lines.
            qv::log("[notes] classify_note failed; the smart block is stored unlabelled");
            QV_DEBUG("[notes] classify_note: {}", out.error().describe());
        }
    }
    // Runs last because it replaces the whole label, topics included. Placed before the call, a
    // successful reply would overwrite the placeholder label again.
    if (quality::is_placeholder_or_low_value(content)) label = {"text", {}, std::string(kPlaceholderRationale)};
    return label;
}

// The block `id` of a page in the scope, wherever it stands on its page.
Result<std::optional<NoteBlock>> compose_find_block(db::Database& db, std::string_view id) {
    static const std::string sql =
        fmt::format("SELECT {} FROM note_blocks b JOIN note_pages p ON p.id = b.page_id "
                    "WHERE b.id = ?1 AND p.local_scope = ?2",
                    store::kBlockColumns);
    // The guard covers the scope lookup and the query and ends with this function, so
    // propose_note_block_edit_data does not hold it while the model runs.
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    // The id must match together with the page's scope, so a block of another scope gives an empty
    // optional, just like an id that does not exist.
    return db.query_one(sql, {id, *scope}, [&db](const db::Statement& row) { return store::row_block(db, row); });
}

std::string compose_edit_prompt(std::string_view instruction, std::string_view content) {
    // The shape the reply must take, in this key order.
    constexpr std::string_view example =
        R"({"title":"short proposal title","content":"replacement block text",)"
        R"("kind":"action|decision|topic|insight|analysis|text","topics":["topic"],)"
        R"("rationale":"why this improves the note"})";
    // The example is passed as an argument because its braces, written in the format string
    // itself, would be read as replacement fields.
    return fmt::format(
        "Revise this notebook block according to the user's instruction.\n"
        "Return JSON only: {}.\n"
        "Do not invent facts. Do not create bracketed blanks, templates, or TBD fields.\n"
        "\n"
        "Instruction: {}\n"
        "\n"
        "Current block:\n"
        "{}",
        example, instruction, store::truncate(content, kEditBlockChars));
}

// The JSON object from the reply's first "{" to its last "}".
Result<Json> compose_read_edit(std::string_view reply) {
    const Error invalid("invalid edit JSON");
    // The reply is plain text, so words may surround the object: from `Here: {"content":"x"} ok`
    // the part kept is `{"content":"x"}`.
    const auto open = reply.find('{');
    const auto close = reply.rfind('}');
    // In a reply such as "} {" the last closing brace stands before the first opening one. The
    // unsigned length computed below would then wrap around, so that order is refused here.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::unexpected(invalid);
    auto value = parse_json(reply.substr(open, close - open + 1));
    // Finding two braces proves little: two objects in one reply are cut as a single span, which
    // is not one JSON value.
    if (!value || !value->is_object()) return std::unexpected(invalid);
    return std::move(*value);
}

// An absent member and one of another type are treated alike, so a reply with "title": 5 takes the
// caller's fallback instead of throwing.
std::optional<std::string> compose_text(const Json& edit, std::string_view key) {
    auto it = edit.find(key);
    if (it == edit.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::vector<std::string> clean_topics(const std::vector<std::string>& topics) {
    std::vector<std::string> out;
    for (const auto& topic : topics) {
        // The limit counts topics kept, not topics seen: from "a", " ", "b", "c", "d", "e", "f"
        // the blank is skipped, a to e are kept and f is dropped. Repeated topics are not merged.
        if (out.size() == kMaxTopics) break;
        auto trimmed = trim_unicode(topic);
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

Result<NoteBlock> add_smart_note_block_data(db::Database& db, const llm::SharedLlmEngine* llm,
                                            std::string_view page_id, std::string_view content) {
    const std::string page(page_id);
    auto existing = store::find_exact_block(db, page, content);
    if (!existing) return std::unexpected(existing.error());
    // The outer test above is for a failed lookup, this one for a match; hence the double
    // dereference, first the Result and then the optional.
    if (*existing) return std::move(**existing);

    const auto label = compose_label(llm, content);
    // The block has no id yet, as it is generated further down, so the evidence carries a fixed
    // one.
    const SourceRef evidence{.source_type = "user_note",
                             .source_id = "pending-user-note",
                             .quote = store::truncate(content, kQuoteChars)};
    const auto benchmark = proposal_quality::benchmark_note_material(label.kind, "Manual note", label.rationale,
                                                                     content, 0.72, {evidence});
    // Label, benchmark and both JSON texts are finished before the write starts, which leaves only
    // database calls inside it.
    const auto semantic = dump_json(Json{{"topics", label.topics}});
    const auto context = dump_json(Json{{"ai_rationale", label.rationale},
                                        {"origin", "user_free_text"},
                                        {"quality_benchmark", Json(benchmark.to_json())}});

    const std::string id = new_uuid_v4();
    // The lambda has three outcomes: an error, a block that was already there, or an empty
    // optional after an insert. The empty one tells the code below to read the new block back.
    auto written = store::shared::scoped_write(db, [&](const std::string& scope) -> Result<std::optional<NoteBlock>> {
        // The same text may have been added while the model was asked.
        auto again = store::find_exact_block(db, page, content);
        // A failed lookup and a found block both leave through this return, so an insert happens
        // only when the lookup worked and found nothing.
        if (!again || *again) return again;
        // The sort order is asked for here and not prepared with the other values, because the
        // page may have gained blocks while the model was answering.
        auto inserted = store::shared::insert_block(db, scope,
                                                    {.id = id,
                                                     .page_id = page,
                                                     .kind = label.kind,
                                                     .content = content,
                                                     .semantic_json = semantic,
                                                     .ai_context_json = context,
                                                     .sort_order = store::shared::next_sort_order(db, scope, page),
                                                     .user_owned = true,
                                                     .created_by = "user"});
        if (!inserted) return std::unexpected(inserted.error());
        // A page of another scope, or none: nothing is written under it.
        if (*inserted == 0) return std::unexpected(Error("created block not found", ErrorKind::NotFound));
        if (auto touched = store::shared::touch_page(db, scope, page); !touched)
            return std::unexpected(touched.error());
        return std::optional<NoteBlock>{};
    });
    if (!written) return std::unexpected(written.error());
    if (*written) return std::move(**written);

    // The row is read back so that the caller gets the block as the store loads it, not a copy put
    // together from the values above.
    auto blocks = store::load_blocks(db, page, std::nullopt, store::kPageBlockLimit);
    if (!blocks) return std::unexpected(blocks.error());
    auto it = std::find_if(blocks->begin(), blocks->end(), [&](const NoteBlock& b) { return b.id == id; });
    if (it == blocks->end()) return std::unexpected(Error("created block not found", ErrorKind::NotFound));
    return std::move(*it);
}

Result<nlohmann::json> propose_note_block_edit_data(db::Database& db, const llm::SharedLlmEngine& llm,
                                                    std::string_view block_id, std::string_view instruction) {
    // Tested before the lookup, so without a ready model the caller sees this error even for an
    // unknown block id.
    if (!llm.is_ready()) return std::unexpected(Error("Local AI is not ready.", ErrorKind::Unavailable));
    auto found = compose_find_block(db, block_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(Error("note block not found", ErrorKind::NotFound));
    // Refers into `found`, which has to stay alive and unmoved until the function ends.
    const NoteBlock& block = **found;

    auto reply = llm.simple_chat(kEditSystem, compose_edit_prompt(instruction, block.content), kEditMaxTokens,
                                 kEditTemperature);
    if (!reply) return std::unexpected(reply.error());
    auto edit = compose_read_edit(*reply);
    if (!edit) return std::unexpected(edit.error());
    const auto raw_content = compose_text(*edit, "content");
    // Absent, non-text and blank content all become an empty string, refused on the next line.
    // raw_content is a named variable because the trimmed view points into it until the copy is
    // made.
    const std::string content(raw_content ? trim_unicode(*raw_content) : std::string_view{});
    if (content.empty()) return std::unexpected(Error("edit proposal had no content"));
    // For a typed note the same test only changes the label; for the model's text it rejects the
    // whole edit.
    if (quality::is_placeholder_or_low_value(content))
        return std::unexpected(Error("AI produced a placeholder edit; ignored."));

    // A reply without a usable kind keeps the block's present one, and either value passes through
    // allowed_kind.
    const auto kind = store::allowed_kind(compose_text(*edit, "kind").value_or(block.kind));
    // Topics that are absent or not an array become an empty list, so the payload has the member
    // in each case.
    const auto topics_it = edit->find("topics");
    const Json topics = topics_it != edit->end() && topics_it->is_array() ? *topics_it : Json::array();
    const auto title = compose_text(*edit, "title").value_or("Improve note");
    // Left optional because its two uses fall back differently: an empty string in the payload, a
    // fixed sentence in the proposal row.
    const auto rationale = compose_text(*edit, "rationale");
    // The new content is stored whole, here and as the after text. Only the old text is cut, since
    // the block still holds it.
    const Json payload{{"page_id", block.page_id},
                       {"kind", kind},
                       {"content", content},
                       {"semantic", Json{{"topics", topics}}},
                       {"ai_context", Json{{"origin", "note_block_ai_edit"},
                                           {"instruction", instruction},
                                           {"rationale", rationale.value_or("")}}}};
    const SourceRef evidence{.source_type = "note_block",
                             .source_id = block.id,
                             .quote = store::truncate(block.content, kQuoteChars),
                             .meeting_title = block.page_title};

    const std::string id = new_uuid_v4();
    {
        // The braces release this guard before the activity row is written, so the two writes are
        // separate steps.
        auto guard = db.conn_for_embeddings();
        auto scope = db.current_local_scope();
        if (!scope) return std::unexpected(scope.error());
        // Type, risk and confidence are literals in the statement, which leaves eleven bound
        // values for fourteen columns. Their order matters: ?6 is the old text and ?7 the new.
        auto inserted = db.execute(
            "INSERT INTO note_proposals (id, proposal_type, risk, target_page_id, target_block_id, title, rationale, "
            "confidence, before_preview, after_preview, user_visible_diff, block_payload_json, source_refs_json, "
            "local_scope) VALUES (?1, 'enrich_block', 'medium', ?2, ?3, ?4, ?5, 0.76, ?6, ?7, ?8, ?9, ?10, ?11)",
            {id, block.page_id, block.id, title, rationale.value_or("AI suggested an edit."),
             store::truncate(block.content, kPreviewChars), content,
             "Review this replacement before it changes the note.", dump_json(payload),
             dump_json(nlohmann::ordered_json::array({nlohmann::ordered_json(evidence)})), *scope});
        if (!inserted) return std::unexpected(inserted.error());
    }
    if (auto logged = store::insert_activity(db, "proposal_created", title, "AI proposed an edit for a note block.",
                                             block.page_id, block.id, id);
        !logged)
        return std::unexpected(logged.error());
    return Json{{"proposal_id", id}};
}

}  // namespace qv::notes::compose
