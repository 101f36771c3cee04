/*
 * Asks the model for lens items, filters its proposals and swaps the survivors in for the rows a
 * work already has. Extraction builds the prompt and schema, makes one call and hands each
 * proposal to build_lens_item, whose steps run in a fixed order: shape checks, enrichment, context
 * gate, benchmark, each using what the one before produced. The schema guides the model, but the
 * gates still read every proposal as untyped JSON. Storing is a separate call, so the caller
 * decides whether old rows are replaced, and row_lens_item turns stored rows back into items.
 */
#include "notes/qel_lens_items.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/database.h"
#include "llm/shared_engine.h"
#include "llm/structured_chat.h"
#include "notes/document.h"
#include "notes/quality.h"
#include "notes/store.h"
#include "notes/store_rows.h"

namespace qv::notes::qel_work {
namespace {

using Json = nlohmann::json;

// Page, output and sources come to about 3,400 tokens; with the reply's 1,700 and the rules they still fit
// the CPU fallback's 8,192-token window. Longer cuts would push the reply out there.
constexpr std::size_t kPageTextChars = 6000;
constexpr std::size_t kOutputChars = 5000;
constexpr std::size_t kSourcesChars = 2500;
constexpr std::uint32_t kExtractMaxTokens = 1700;

constexpr std::string_view kExtractSystem =
    "Extract semantic notebook lens items for the topics, actions, decisions, and meetings lenses.";
constexpr std::string_view kExtractTool = "extract_lens_items";
constexpr std::string_view kExtractDescription =
    "Pull lens items (topics/actions/decisions/meetings) out of a notes page and its Qel output. Skip items whose "
    "context/evidence is thin.";
constexpr std::string_view kExtractRules =
    "\n\nEvery item must be understandable without opening the note. Summary must be 2-4 concrete sentences with "
    "high-level meaning, why it matters, source/evidence, current state, and specific details. Actions must be real "
    "commitments or concrete to-dos, not validation checks, analysis categories, prerequisites, or generic process "
    "steps. Topics must explain what specifically happened or was learned on this page, not an abstract category. "
    "Decisions must include the decision, rationale, and who/when when available. Meetings must say what that "
    "meeting changed. If the context/evidence is thin, omit the item instead of inventing a high-level label.";

// The same four names stand in the schema's enum and in the branches of lens_item_has_context; a
// new lens needs all three, or its items are dropped.
constexpr std::array<std::string_view, 4> kLenses = {"topics", "actions", "meetings", "decisions"};
// Label and item key; the order here is the order of the paragraphs in the enriched summary.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kEnrichments = {
    {{"Context", "context"}, {"Why it matters", "why"}, {"Evidence", "evidence"}, {"Source quote", "source_quote"}}};
// Any one of these, if not blank, lets an item pass the context gate with a short summary. The
// schema's "topic" and "open_questions" are not among them and do not count.
constexpr std::array<std::string_view, 7> kDetailKeys = {"context", "why",   "evidence", "source_quote",
                                                         "meeting", "owner", "due"};

// The object's string member `key`, or none.
const std::string* lens_string(const Json& object, std::string_view key) {
    // The returned pointer aims into `object`, so it holds only while that value lives and the
    // member is not changed.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Case-sensitive, and an empty needle is always found, so callers with a possibly empty needle
// must test for that first.
bool lens_contains(std::string_view text, std::string_view needle) { return text.find(needle) != text.npos; }

}  // namespace

// The required members are those build_lens_item cannot do without. The limit of 16 is only
// wording in a description here; extract_lens_items enforces it through kMaxLensItems, so change
// both together.
Json lens_items_schema() {
    const Json text{{"type", "string"}};
    Json detail_properties = Json::object();
    for (auto key : {"owner", "due", "topic", "meeting", "context", "why", "evidence", "source_quote"})
        detail_properties[key] = text;
    detail_properties["open_questions"] = Json{{"type", "array"}, {"items", text}};
    const Json item{
        {"type", "object"},
        {"required", {"lens", "title", "summary"}},
        {"properties",
         {{"lens", {{"type", "string"}, {"enum", {"topics", "actions", "decisions", "meetings"}}}},
          {"title", {{"type", "string"}, {"description", "Specific user-visible title."}}},
          {"summary",
           {{"type", "string"},
            {"description", "2-4 concrete sentences with meaning, why, source/evidence, state, details."}}},
          {"status", {{"type", "string"}, {"enum", {"active", "open", "done", "decided", "changed"}}}},
          {"anchor_text", {{"type", "string"}, {"description", "Short quote to jump back to in the note."}}},
          {"score", {{"type", "number"}, {"description", "0.0-1.0 importance."}}},
          {"item", {{"type", "object"}, {"properties", std::move(detail_properties)}}}}}};
    return Json{{"type", "object"},
                {"required", {"items"}},
                {"properties",
                 {{"items",
                   {{"type", "array"},
                    {"description",
                     "Lens items. Up to 16. Skip items whose context/evidence is thin instead of inventing labels."},
                    {"items", item}}}}}};
}

std::string lens_items_prompt(std::string_view document_json, std::string_view output_markdown,
                              const Json& source_refs) {
    // The page is cut after its conversion to plain text, so document markup uses none of its
    // budget. The sources are cut as serialized text and may end in the middle of a JSON value,
    // which is why they serve only as reading matter for the model.
    return fmt::format("Open document:\n{}\n\nQel output:\n{}\n\nSources:\n{}{}",
                       store::truncate(document::document_plain_text(document_json), kPageTextChars),
                       store::truncate(output_markdown, kOutputChars),
                       store::truncate(source_refs.dump(), kSourcesChars), kExtractRules);
}

Result<std::vector<NoteLensItem>> extract_lens_items(const llm::SharedLlmEngine& engine, std::string_view page_id,
                                                     std::string_view document_json,
                                                     std::string_view output_markdown, const Json& source_refs) {
    auto reply = engine.structured_chat<Json>(kExtractSystem, lens_items_prompt(document_json, output_markdown, source_refs),
                                              kExtractTool, kExtractDescription, lens_items_schema(), kExtractMaxTokens,
                                              0.0f);
    if (!reply) return std::unexpected(reply.error().context("extract lens items"));
    // find on a value that is not an object gives end() and does not throw, so it may come before
    // the is_object test.
    auto items = reply->find("items");
    if (!reply->is_object() || items == reply->end() || !items->is_array())
        return std::unexpected(Error("extract lens items: the reply has no items list"));
    std::vector<NoteLensItem> out;
    // The limit counts proposals, not survivors: of 20 proposals with five of the first 16
    // failing, 11 are kept and the last four do not move up.
    const std::size_t n = std::min(items->size(), kMaxLensItems);
    for (std::size_t i = 0; i < n; ++i)
        if (auto item = build_lens_item((*items)[i], page_id, source_refs)) out.push_back(std::move(*item));
    return out;
}

std::optional<NoteLensItem> build_lens_item(const Json& proposed, std::string_view page_id,
                                            const Json& pass_source_refs) {
    if (!proposed.is_object()) return std::nullopt;
    const auto* lens_text = lens_string(proposed, "lens");
    if (!lens_text) return std::nullopt;
    // Surrounding blanks are forgiven but case is not: " topics " passes, "Topics" is dropped.
    const auto lens = trim_unicode(*lens_text);
    if (std::find(kLenses.begin(), kLenses.end(), lens) == kLenses.end()) return std::nullopt;
    const auto* title_text = lens_string(proposed, "title");
    const auto* summary_text = lens_string(proposed, "summary");
    if (!title_text || !summary_text) return std::nullopt;
    const auto title = trim_unicode(*title_text);
    const auto summary = trim_unicode(*summary_text);
    if (title.empty() || summary.empty()) return std::nullopt;

    auto it = proposed.find("item");
    // A copy, because the benchmark is written into it below. It may be any JSON type: with
    // "item": null or a string, lens_string finds no details and the context gate falls back on
    // the summary's length.
    Json details = it != proposed.end() ? *it : Json::object();
    // Enriched before the gates, so they judge the text that will be stored. An action whose
    // evidence mentions a "validation check" is therefore rejected even when its own summary does
    // not.
    auto enriched = enriched_lens_summary(summary, details);
    if (!lens_item_has_context(lens, title, enriched, details)) return std::nullopt;

    const auto* anchor_text = lens_string(proposed, "anchor_text");
    auto refs_it = proposed.find("source_refs");
    // The item's own list wins only when it is an array with entries; a missing, empty or wrongly
    // typed one takes the pass's sources. The schema does not offer this member, so the pass's
    // list is the usual case.
    Json refs = refs_it != proposed.end() && refs_it->is_array() && !refs_it->empty() ? *refs_it : pass_source_refs;
    const auto* status_text = lens_string(proposed, "status");
    std::string status = status_text ? *status_text : "active";

    // Runs before "quality_benchmark" is added, so the benchmark does not see its own result among
    // the details.
    auto benchmark = quality::benchmark_lens_parts(lens, title, enriched, status, details, refs);
    if (benchmark.status != meeting::grounding::QualityStatus::Ready) return std::nullopt;
    // Only an object can take the new key: indexing an array or a string by key throws in
    // nlohmann::json.
    if (details.is_object()) details["quality_benchmark"] = Json(benchmark.to_json());
    auto score_it = proposed.find("score");
    // A score sent as a string, such as "0.8", is not a number and gives way to the benchmark's; a
    // benchmark score of 85 becomes 0.85.
    const double score = score_it != proposed.end() && score_it->is_number() ? score_it->get<double>()
                                                                            : benchmark.score / 100.0;
    // The id is new on every extraction, so ids do not survive a later pass. The two times stay
    // empty here, as the insert does not write them; they are filled when a row is read back.
    return NoteLensItem{.id = new_uuid_v4(),
                        .page_id = std::string(page_id),
                        .lens = std::string(lens),
                        .title = std::string(title),
                        .summary = std::move(enriched),
                        .status = std::move(status),
                        .anchor = Json{{"anchor_text", anchor_text ? trim_unicode(*anchor_text) : ""}},
                        .source_refs = std::move(refs),
                        .item = std::move(details),
                        .score = score,
                        .created_at = {},
                        .updated_at = {}};
}

std::string enriched_lens_summary(std::string_view summary, const Json& item) {
    std::string out(trim_unicode(summary));
    for (auto [label, key] : kEnrichments) {
        const auto* value = lens_string(item, key);
        if (!value) continue;
        const auto detail = trim_unicode(*value);
        // Compares with the summary as passed in, not with the text built so far. For "Budget cut
        // by 10%", the context "Budget" is skipped, while the evidence "CFO mail" adds "Evidence:
        // CFO mail"; if the context were also "CFO mail", both paragraphs would appear.
        if (detail.empty() || lens_contains(summary, detail)) continue;
        fmt::format_to(std::back_inserter(out), "\n\n{}: {}", label, detail);
    }
    return out;
}

bool lens_item_has_context(std::string_view lens, std::string_view title, std::string_view summary,
                           const Json& item) {
    // Comes first, so a placeholder title or summary fails even when the item has details.
    if (quality::is_placeholder_or_low_value(title) || quality::is_placeholder_or_low_value(summary)) return false;
    const auto words = count_unicode_words(summary);
    bool detail = false;
    for (auto key : kDetailKeys) {
        const auto* value = lens_string(item, key);
        if (value && !trim_unicode(*value).empty()) {
            detail = true;
            break;
        }
    }
    // The limits are strict: without a detail, a topic of 23 words fails and one of 24 passes.
    if (lens == "topics") return detail || words > 23;
    if (lens == "actions") {
        const auto t = to_lower_ascii(title);
        const auto s = to_lower_ascii(summary);
        // Tested before the details count, so nothing can rescue a match. The title words match
        // anywhere: "Send confirmation mail" is dropped even with an owner and a due date.
        if (lens_contains(t, "validation") || lens_contains(t, "confirmation") || lens_contains(s, "validation check") ||
            lens_contains(s, "verifying if") || lens_contains(s, "prerequisite for analysis"))
            return false;
        return detail || words > 13;
    }
    if (lens == "decisions" || lens == "meetings") return detail || words > 17;
    // build_lens_item has already turned unknown lenses away; this answers direct callers.
    return false;
}

Status store_lens_items(db::Database& db, std::string_view work_id, std::string_view page_id,
                        const std::vector<NoteLensItem>& items) {
    // Held until the function returns, so the lock covers the whole transaction, commit or
    // rollback included.
    auto guard = db.lock();
    return db.transaction(
        [&]() -> Status {
            // Clears by work, whatever page the rows belong to. An empty `items` therefore leaves
            // the work with no rows, so pass one only after an extraction that succeeded.
            auto cleared = db.execute("DELETE FROM note_lens_items WHERE work_id = ?1", {work_id});
            if (!cleared) return std::unexpected(cleared.error());
            for (const auto& item : items) {
                // The page comes from the argument, not from item.page_id, so every row of one
                // call lands on the same page.
                auto added = db.execute(
                    "INSERT INTO note_lens_items (id, page_id, work_id, lens, title, summary, status, anchor_json, "
                    "source_refs_json, item_json, score) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                    {item.id, page_id, work_id, item.lens, item.title, item.summary, item.status, item.anchor.dump(),
                     item.source_refs.dump(), item.item.dump(), item.score});
                // Returning the error leaves the lambda early and undoes the delete as well, so
                // the earlier rows come back.
                if (!added) return std::unexpected(added.error());
            }
            return {};
        },
        db::TxMode::Immediate);
}

Result<NoteLensItem> row_lens_item(const db::Statement& row) {
    // The cursor reads by position, so these calls must keep the order of kLensItemColumns. Most
    // columns are text, and swapping two of them would mix up fields without an error.
    store::RowsCursor c(row);
    NoteLensItem l;
    l.id = c.next<std::string>();
    l.page_id = c.next<std::string>();
    l.lens = c.next<std::string>();
    l.title = c.next<std::string>();
    l.summary = c.next<std::string>();
    l.status = c.next<std::string>();
    l.anchor = c.next_json(Json::object());
    l.source_refs = c.next_json(Json::array());
    l.item = c.next_json(Json::object());
    l.score = c.next<double>();
    l.created_at = c.next<std::string>();
    l.updated_at = c.next<std::string>();
    // Checked once after all twelve reads, so a failure in any column surfaces here and the
    // half-filled item is never returned.
    if (c.error()) return std::unexpected(*c.error());
    return l;
}

}  // namespace qv::notes::qel_work
