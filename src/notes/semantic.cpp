/*
 * Turns stored notes into prompts for the local model and the model's tool arguments back into
 * search hits or composer chips. Search gathers candidates from four sources, renders as many as
 * the prompt budget takes, asks for a ranking and maps the returned ids onto the gathered
 * candidates; the gathering order is the answer when the model gives none. The composer does no
 * ranking: it lists notes and pending proposals in one prompt and filters the suggestions that
 * come back. Both replies pass through one list reader, which refuses a reply when one of its
 * items cannot be read.
 */
#include "notes/semantic.h"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent/outside_content.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/unicode.h"
#include "db/database.h"
#include "llm/json_checked.h"
#include "llm/structured_record.h"
#include "notes/qel_work.h"
#include "notes/quality.h"
#include "notes/store.h"
#include "notes/store_proposals.h"

namespace qv::notes::semantic {
namespace {

using Json = nlohmann::json;
using ReplyJson = nlohmann::ordered_json;
using Duplicates = std::vector<std::string>;

// Silence is offered as a valid answer here, which is why the search uses the optional form of the
// structured call and treats a missing ranking as normal rather than as an error.
constexpr std::string_view kRankSystem =
    "You are a semantic retrieval ranker for a durable notes diary. If the candidate order already looks right, you "
    "can stay silent — only call rank_candidates when you have a meaningful refinement.";
constexpr std::string_view kRankTool = "rank_candidates";
constexpr std::string_view kCandidatesSource = "the notebook's notes";
constexpr std::string_view kRankDescription = "Return the candidate IDs reordered by semantic relevance.";
constexpr std::string_view kFallbackReason = "Ranked by embedding similarity.";
constexpr std::string_view kRankedReason = "Semantically relevant.";
// The fallback keeps the search's own order; the score is only what callers see, so a candidate with no
// vector score claims the middle of the scale and no more.
constexpr double kFallbackScore = 0.5;

constexpr std::string_view kComposerSystem =
    "You are a helpful notebook copilot. Suggest next useful notes, not UI instructions.";
constexpr std::string_view kComposerTool = "suggest_note_additions";
constexpr std::string_view kComposerDescription =
    "Suggest concrete additions for the user's notes page. Return an empty list when context is thin.";
// At most 55 lines of 350 characters, about 5,000 tokens, so the prompt and the reply still fit the CPU
// fallback's 8,192-token window; more context would crowd the reply out there.
constexpr std::int64_t kComposerBlocks = 30;
constexpr std::int64_t kComposerProposals = 25;
constexpr std::size_t kComposerLineChars = 350;
// Enough for six suggestions (the most shown) with title, content and rationale; the low temperature
// keeps them tied to the page's own notes rather than generic ideas.
constexpr std::uint32_t kComposerMaxTokens = 1400;
constexpr float kComposerTemperature = 0.2f;

Error semantic_missing(std::string_view field) {
    return Error(fmt::format("missing field `{}`", field), ErrorKind::InvalidArgument);
}

// The callback's index follows the order of the field names: 0 is id, 1 is score, 2 is reason.
// Only id is demanded, because an entry without it cannot be matched to a candidate. {"id":"a1"}
// reads as a1 with score 0.0 and an empty reason, which the search fills in later.
Result<RankedItem> semantic_ranked_item(const ReplyJson& v, const std::string& pointer, const Duplicates& duplicates) {
    RankedItem item;
    bool has_id = false;
    auto st = llm::read_record_fields(v, "struct RankedItem", {"id", "score", "reason"}, pointer, duplicates,
                                      [&](std::size_t i, const ReplyJson& f, const std::string&) -> Status {
                                          if (i == 0) {
                                              has_id = true;
                                              return llm::read_record_string(f, item.id);
                                          }
                                          if (i == 1) return llm::read_record_real(f, item.score);
                                          return llm::read_record_string(f, item.reason);
                                      });
    if (!st) return std::unexpected(st.error());
    if (!has_id) return std::unexpected(semantic_missing("id"));
    return item;
}

// Nothing is demanded at this stage: absent fields leave empty strings, and the composer later
// drops suggestions whose title or content is blank. A field that cannot be read still fails the
// item.
Result<SuggestionItem> semantic_suggestion(const ReplyJson& v, const std::string& pointer,
                                           const Duplicates& duplicates) {
    SuggestionItem item;
    // The order must match the first four field names passed below, since the callback writes text
    // i through pointer i; adding or moving a name means changing both, and the i < 4 test with
    // them.
    std::string* texts[] = {&item.title, &item.content, &item.kind, &item.rationale};
    auto st = llm::read_record_fields(
        v, "struct SuggestionItem", {"title", "content", "kind", "rationale", "source_proposal_id"}, pointer,
        duplicates, [&](std::size_t i, const ReplyJson& f, const std::string&) -> Status {
            if (i < 4) return llm::read_record_string(f, *texts[i]);
            if (f.is_null()) return {};
            std::string id;
            if (auto s = llm::read_record_string(f, id); !s) return s;
            item.source_proposal_id = std::move(id);
            return {};
        });
    if (!st) return std::unexpected(st.error());
    return item;
}

// `{"<key>": [items]}` with each item read by `one`; an absent key is an empty list.
template <class T, class ReadOne>
Result<std::vector<T>> semantic_read_list(std::string_view text, std::string_view type_name, std::string_view key,
                                          ReadOne one) {
    ReplyJson v;
    auto duplicates = llm::parse_json_checked(text, v);
    if (!duplicates) return std::unexpected(duplicates.error());
    std::vector<T> out;
    auto st = llm::read_record_fields(
        v, type_name, {key}, "", *duplicates, [&](std::size_t, const ReplyJson& f, const std::string& at) {
            return llm::read_record_array(f, at, [&](const ReplyJson& e, const std::string& e_at) -> Status {
                // The first item that `one` refuses ends the read with its error. Items already
                // collected in `out` are then dropped, so callers get the full list or an error
                // and no partial list in between.
                auto item = one(e, e_at, *duplicates);
                if (!item) return std::unexpected(item.error());
                out.push_back(std::move(*item));
                return {};
            });
        });
    if (!st) return std::unexpected(st.error());
    return out;
}

// Lets a row with unreadable JSON stay searchable by its title and text: the caller picks what
// replaces it, {} for a lens item and [] for a work's feed.
Json semantic_parsed_or(const std::string& text, Json fallback) {
    auto v = parse_json(text);
    return v ? std::move(*v) : std::move(fallback);
}

Candidate semantic_block(const NoteBlock& b) {
    Json sources = Json::array();
    for (const auto& s : b.sources) sources.push_back(Json(nlohmann::ordered_json(s)));
    return {.id = b.id,
            .result_type = "block",
            .title = b.page_title.value_or("Note"),
            .kind = b.kind,
            .text = b.content,
            .page_id = b.page_id,
            .page_title = b.page_title,
            .metadata = Json{{"ai_context", b.ai_context}, {"semantic", b.semantic}, {"sources", std::move(sources)}}};
}

// The kind comes from the payload when it holds a string there: {"kind":"decision"} gives
// "decision", while {"kind":3}, a missing key or a payload that is no object gives "proposal". The
// page title is a fixed label; page_id still names the target page.
Candidate semantic_proposal(const NoteProposal& p) {
    auto kind = p.block_payload.is_object() ? p.block_payload.find("kind") : p.block_payload.end();
    const bool string_kind = p.block_payload.is_object() && kind != p.block_payload.end() && kind->is_string();
    return {.id = p.id,
            .result_type = "proposal",
            .title = p.title,
            .kind = string_kind ? kind->get<std::string>() : "proposal",
            .text = p.after_preview,
            .page_id = p.target_page_id,
            .page_title = "AI proposals",
            .metadata = Json{{"rationale", p.rationale}, {"source_refs", p.source_refs}}};
}

// Rows of one direct query: a query that cannot be prepared adds nothing, a row that cannot be
// read is skipped, a stepping error ends the rows.
template <class ReadRow>
void semantic_direct_rows(db::Database& db, std::string_view sql, const std::string& scope, std::string_view what,
                          std::vector<Candidate>& out, ReadRow read_row) {
    auto st = db.prepare(sql);
    if (!st) {
        qv::log("[notes] search: {} query failed: {}", what, st.error().describe());
        return;
    }
    st->bind_all({scope});
    for (;;) {
        auto more = st->step();
        if (!more) {
            qv::log("[notes] search: reading {} stopped: {}", what, more.error().describe());
            return;
        }
        if (!*more) return;
        if (auto c = read_row(*st)) out.push_back(std::move(*c));
    }
}

// Columns are read by position, so the numbers must follow the SELECT list of lens_sql in
// gather_candidates: id, page_id, lens, title, summary, status, item_json. The lens name becomes
// the candidate's kind and the summary its text.
std::optional<Candidate> semantic_lens_row(const db::Statement& row) {
    auto id = row.get<std::string>(0);
    auto page = row.get<std::string>(1);
    auto lens = row.get<std::string>(2);
    auto title = row.get<std::string>(3);
    auto summary = row.get<std::string>(4);
    auto status = row.get<std::string>(5);
    auto item = row.get<std::string>(6);
    if (!id || !page || !lens || !title || !summary || !status || !item) return std::nullopt;
    return Candidate{.id = std::move(*id),
                     .result_type = "lens_item",
                     .title = std::move(*title),
                     .kind = std::move(*lens),
                     .text = std::move(*summary),
                     .page_id = std::move(*page),
                     .page_title = std::nullopt,
                     .metadata = Json{{"item", semantic_parsed_or(*item, Json::object())}, {"status", *status}}};
}

// Positions follow the SELECT list of work_sql: id, page_id, mode, prompt, title, live_feed_json.
// The prompt serves as the candidate's text and the mode as its kind.
std::optional<Candidate> semantic_work_row(const db::Statement& row) {
    auto id = row.get<std::string>(0);
    auto page = row.get<std::string>(1);
    auto mode = row.get<std::string>(2);
    auto prompt = row.get<std::string>(3);
    auto title = row.get<std::string>(4);
    auto feed = row.get<std::string>(5);
    if (!id || !page || !mode || !prompt || !title || !feed) return std::nullopt;
    return Candidate{.id = std::move(*id),
                     .result_type = "qel_work",
                     .title = std::move(*title),
                     .kind = std::move(*mode),
                     .text = std::move(*prompt),
                     .page_id = std::move(*page),
                     .page_title = std::nullopt,
                     .metadata = Json{{"live_feed", semantic_parsed_or(*feed, Json::array())}}};
}

// The ID is written whole because the model has to return it exactly; text and metadata are cut,
// to at most 703 and 503 characters with the mark truncate adds. The metadata may end in the
// middle of a JSON value, as it is cut after dumping.
std::string semantic_render(const Candidate& c) {
    return fmt::format("ID: {}\nTYPE: {}\nTITLE: {}\nKIND: {}\nTEXT: {}\nMETA: {}\n", c.id, c.result_type, c.title,
                       c.kind, store::truncate(c.text, kCandidateTextChars),
                       store::truncate(dump_json(c.metadata), kCandidateMetaChars));
}

// Built on the first call and shared afterwards. rank_prompt measures this same object, so longer
// descriptions here leave room for fewer candidates. The property names must match those
// semantic_ranked_item and RankedOutput::read ask for.
const Json& semantic_rank_schema() {
    static const Json schema{
        {"type", "object"},
        {"properties",
         {{"ranked",
           {{"type", "array"},
            {"description", "Candidate IDs ordered by semantic relevance to the query."},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"id", {{"type", "string"}, {"description", "ID of a candidate from the input list."}}},
                {"score", {{"type", "number"}, {"description", "Relevance score 0.0-1.0."}}},
                {"reason", {{"type", "string"}, {"description", "Short semantic reason (one sentence)."}}}}},
              {"required", Json::array({"id", "score", "reason"})}}}}}}},
        {"required", Json::array({"ranked"})}};
    return schema;
}

// The six kinds offered are all among the block kinds the store accepts, so add_note_block_data
// would keep them instead of storing "text". The reader, semantic_suggestion, is laxer than this
// schema and accepts items without the required fields.
const Json& semantic_composer_schema() {
    static const Json schema{
        {"type", "object"},
        {"properties",
         {{"suggestions",
           {{"type", "array"},
            {"description", "3-6 chips. Empty array if context is too thin to be useful."},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"title", {{"type", "string"}, {"description", "Short chip label."}}},
                {"content", {{"type", "string"}, {"description", "Note text to add."}}},
                {"kind",
                 {{"type", "string"},
                  {"enum", Json::array({"action", "decision", "topic", "insight", "analysis", "text"})}}},
                {"rationale", {{"type", "string"}, {"description", "Why this suggestion is useful."}}},
                {"source_proposal_id",
                 {{"type", "string"},
                  {"description", "ID of the pending AI proposal this suggestion turns into, or empty."}}}}},
              {"required", Json::array({"title", "content", "kind"})}}}}}}},
        {"required", Json::array({"suggestions"})}};
    return schema;
}

SemanticNoteResult semantic_result(const Candidate& c, double score, std::string reason) {
    return {.id = c.id,
            .result_type = c.result_type,
            .title = c.title,
            .page_id = c.page_id,
            .page_title = c.page_title,
            .kind = c.kind,
            .text = c.text,
            .score = score,
            .reason = std::move(reason),
            .metadata = c.metadata};
}

// Takes the first `limit` candidates as they were gathered. A numeric vector_score in the metadata
// becomes the score: 0.82 gives 0.82, while the string "0.82" or no such key gives 0.5. The score
// does not change the order.
std::vector<SemanticNoteResult> semantic_fallback(const std::vector<Candidate>& candidates, std::size_t limit) {
    std::vector<SemanticNoteResult> out;
    for (std::size_t i = 0; i < std::min(limit, candidates.size()); ++i) {
        const auto& meta = candidates[i].metadata;
        auto vector_score = meta.is_object() ? meta.find("vector_score") : meta.end();
        const double score = meta.is_object() && vector_score != meta.end() && vector_score->is_number()
                                 ? vector_score->get<double>()
                                 : kFallbackScore;
        out.push_back(semantic_result(candidates[i], score, std::string(kFallbackReason)));
    }
    return out;
}

}  // namespace

// Reached through the StructuredReader specialisation in the header when the model's arguments are
// turned into a RankedOutput. A reply without "ranked" reads as an empty list, which the search
// treats like a declined ranking.
Result<RankedOutput> RankedOutput::read(std::string_view json_text) {
    auto ranked = semantic_read_list<RankedItem>(json_text, "struct RankedOutput", "ranked", &semantic_ranked_item);
    if (!ranked) return std::unexpected(ranked.error());
    return RankedOutput{std::move(*ranked)};
}

Result<SuggestionsOutput> SuggestionsOutput::read(std::string_view json_text) {
    auto items =
        semantic_read_list<SuggestionItem>(json_text, "struct SuggestionsOutput", "suggestions", &semantic_suggestion);
    if (!items) return std::unexpected(items.error());
    return SuggestionsOutput{std::move(*items)};
}

// The order of the pushes matters: it decides which candidates reach the prompt when the window is
// small and what comes back when the model does not rank. Up to 90 + 40 + 80 + 40 = 250 candidates
// result.
Result<std::vector<Candidate>> gather_candidates(db::Database& db) {
    std::vector<Candidate> out;
    auto blocks = store::load_blocks(db, std::nullopt, std::nullopt, kBlockCandidates);
    if (!blocks) return std::unexpected(blocks.error());
    for (const auto& b : *blocks) out.push_back(semantic_block(b));
    auto proposals = store::load_proposals(db, std::string("pending"), kProposalCandidates);
    if (!proposals) return std::unexpected(proposals.error());
    for (const auto& p : *proposals) out.push_back(semantic_proposal(p));

    // Runs before the direct queries because one of them reads the works. A failed upgrade is
    // logged and the search goes on; if the works cannot be queried after that, they are left out.
    log_if_failed(qel_work::ensure_qel_work_schema(db), "[notes] search: work tables upgrade");
    auto guard = db.lock();
    // A scope that cannot be read shows nothing of these two sources rather than the legacy
    // scope's rows to a signed-in account.
    auto scope = db.current_local_scope();
    if (!scope) {
        qv::log("[notes] search: scope read failed: {}", scope.error().describe());
        return out;
    }
    // The scope is tested on the page, so the join supplies it for lens items, and a row whose
    // page is missing drops out. The limit is a constant written into the text, which leaves the
    // scope as the one bound parameter.
    static const std::string lens_sql = fmt::format(
        "SELECT l.id, l.page_id, l.lens, l.title, l.summary, l.status, l.item_json FROM note_lens_items l "
        "JOIN note_pages p ON p.id = l.page_id WHERE p.local_scope = ?1 ORDER BY l.updated_at DESC LIMIT {}",
        kLensCandidates);
    static const std::string work_sql = fmt::format(
        "SELECT w.id, w.page_id, w.mode, w.prompt, w.title, w.live_feed_json FROM note_ai_blocks w "
        "JOIN note_pages p ON p.id = w.page_id WHERE p.local_scope = ?1 ORDER BY w.updated_at DESC LIMIT {}",
        kWorkCandidates);
    semantic_direct_rows(db, lens_sql, *scope, "lens items", out, &semantic_lens_row);
    semantic_direct_rows(db, work_sql, *scope, "works", out, &semantic_work_row);
    return out;
}

// The comparison guards an unsigned subtraction: with n_ctx below reply_tokens the difference
// would wrap to a huge budget, so 0 is returned instead. The default window gives (32768 - 1600) *
// 4 = 124672 characters, an 8192-token window gives 26368.
std::size_t prompt_budget_chars(std::uint64_t n_ctx, std::uint32_t reply_tokens) {
    return n_ctx > reply_tokens ? static_cast<std::size_t>(n_ctx - reply_tokens) * kCharsPerToken : 0;
}

// Candidates go in whole until the first one that does not fit; later, shorter ones are not tried,
// so the prompt holds a prefix of the list and the count alone describes it. The text is built
// even when nothing was rendered.
std::string rank_prompt(std::string_view query, const std::vector<Candidate>& candidates, std::size_t limit,
                        std::size_t budget_chars, std::size_t* rendered) {
    const std::string head = fmt::format("User query:\n{}\n\nCandidates:\n", query);
    const std::string tail =
        fmt::format("\n\nRank by meaning, source fit, and usefulness. Include at most {} IDs.", limit);
    // The system text, the tool's schema and the marks around the notes (others' words: imported
    // notes, pasted mail) take their share of the window too.
    const std::size_t fixed = head.size() + tail.size() + kRankSystem.size() +
                              dump_json(semantic_rank_schema()).size() + kRankDescription.size() +
                              agent::wrap_outside_content("", kCandidatesSource).size();
    std::string body;
    std::size_t n = 0;
    for (const auto& c : candidates) {
        auto block = semantic_render(c);
        // The 5 is the length of "\n---\n", which goes before each block but the first: 1,000
        // bytes gathered and a 300-byte block make 1,305. Sizes are bytes, so text outside ASCII
        // uses up the budget faster.
        const std::size_t grown = body.size() + (n ? 5 : 0) + block.size();
        if (fixed + grown > budget_chars) break;
        if (n) body += "\n---\n";
        body += block;
        ++n;
    }
    if (rendered) *rendered = n;
    return head + agent::wrap_outside_content(body, kCandidatesSource) + tail;
}

// Readiness is tested first, so an unready model costs no database work, and an empty notebook
// returns an empty list without asking the model.
Result<std::vector<SemanticNoteResult>> search_notes_semantic_data(db::Database& db, const llm::SharedLlmEngine& llm,
                                                                   std::string_view query, std::size_t limit) {
    if (!llm.is_ready()) return std::unexpected(Error("Local AI is not ready; semantic Notes retrieval cannot run."));
    auto candidates = gather_candidates(db);
    if (!candidates) return std::unexpected(candidates.error());
    if (candidates->empty()) return std::vector<SemanticNoteResult>{};

    std::size_t rendered = 0;
    const auto budget =
        prompt_budget_chars(llm.context_window().value_or(kDefaultContextWindow), kRankMaxTokens);
    const auto user = rank_prompt(query, *candidates, limit, budget, &rendered);
    // Zero means that not even the first candidate fitted beside the fixed text. The model would
    // have nothing to rank, so it is not asked.
    if (rendered == 0) {
        qv::log("[notes] search: no candidate fits the context window; gathering order kept");
        return semantic_fallback(*candidates, limit);
    }
    if (rendered < candidates->size())
        qv::log("[notes] search: {} of {} candidates fit the context window", rendered, candidates->size());

    auto ranked = llm.structured_chat_optional<RankedOutput>(kRankSystem, user, kRankTool, kRankDescription,
                                                             semantic_rank_schema(), kRankMaxTokens, 0.0f);
    // A failed call, a silent model and an empty ranking end the same way, in the fallback over
    // the full candidate list, including those that were left out of the prompt.
    if (!ranked || ranked->ranked.empty()) {
        if (!ranked) QV_DEBUG("[notes] search: ranking declined: {}", ranked.error().describe());
        return semantic_fallback(*candidates, limit);
    }
    std::vector<SemanticNoteResult> out;
    const std::size_t walk = std::min(limit, ranked->ranked.size());
    for (std::size_t i = 0; i < walk; ++i) {
        auto& entry = ranked->ranked[i];
        // An id that matches no gathered candidate is dropped, so one made up by the model cannot
        // become a result. The model supplies the order, the score and the reason; the rest of the
        // result comes from the candidate.
        auto found = std::find_if(candidates->begin(), candidates->end(),
                                  [&](const Candidate& c) { return c.id == entry.id; });
        if (found == candidates->end()) continue;
        std::string reason =
            trim_unicode(entry.reason).empty() ? std::string(kRankedReason) : std::move(entry.reason);
        out.push_back(semantic_result(*found, entry.score, std::move(reason)));
    }
    return out;
}

// With a page id the blocks come in page order, from the top; without one they are the latest
// changed across the scope, as load_blocks chooses its query by the filter given.
Result<std::vector<NoteSuggestion>> suggest_note_composer_data(db::Database& db, const llm::SharedLlmEngine& llm,
                                                               const std::optional<std::string>& page_id) {
    if (!llm.is_ready()) return std::unexpected(Error("Local AI is not ready; Notes suggestions cannot run."));
    auto blocks = store::load_blocks(db, page_id, std::nullopt, kComposerBlocks);
    if (!blocks) return std::unexpected(blocks.error());
    auto proposals = store::load_proposals(db, std::string("pending"), kComposerProposals);
    if (!proposals) return std::unexpected(proposals.error());

    std::string notes;
    for (const auto& b : *blocks) {
        if (!notes.empty()) notes += '\n';
        notes += fmt::format("- [{}] {}: {}", b.kind, b.page_title.value_or("Page"),
                             store::truncate(b.content, kComposerLineChars));
    }
    std::string pending;
    // The id is written out so the model can return it as source_proposal_id and the chip can name
    // the proposal it came from.
    for (const auto& p : *proposals) {
        if (!pending.empty()) pending += '\n';
        pending += fmt::format("- id={} {}: {}", p.id, p.title, store::truncate(p.after_preview, kComposerLineChars));
    }
    const auto user = fmt::format(
        "Suggest 3-6 one-click additions for a user's notes page. Suggestions should be concise, useful, and editable "
        "as plain text. Prefer turning unresolved proposals into useful action/decision/topic notes. Do not produce "
        "generic templates, bracketed blanks, placeholder field names, or TBD. If there is not enough concrete "
        "context, return an empty suggestions array.\n\nExisting page notes:\n{}\n\nPending AI proposals:\n{}",
        notes, pending);

    auto out = llm.structured_chat<SuggestionsOutput>(kComposerSystem, user, kComposerTool, kComposerDescription,
                                                      semantic_composer_schema(), kComposerMaxTokens,
                                                      kComposerTemperature);
    std::vector<NoteSuggestion> chips;
    if (!out) {
        QV_DEBUG("[notes] composer: no usable suggestions: {}", out.error().describe());
        return chips;
    }
    // Six positions are examined, not six usable items: a dropped suggestion is not replaced by a
    // seventh. The position also names the chip, so if the second of three is dropped the ids are
    // suggestion-0 and suggestion-2.
    for (std::size_t i = 0; i < std::min(kMaxChips, out->suggestions.size()); ++i) {
        auto& item = out->suggestions[i];
        auto title = trim_unicode(item.title);
        auto content = trim_unicode(item.content);
        if (title.empty() || content.empty() || quality::is_placeholder_or_low_value(content)) continue;
        std::optional<std::string> source;
        if (item.source_proposal_id && !trim_unicode(*item.source_proposal_id).empty())
            source = std::move(item.source_proposal_id);
        chips.push_back({.id = fmt::format("suggestion-{}", i),
                         .title = std::string(title),
                         .content = std::string(content),
                         .kind = trim_unicode(item.kind).empty() ? std::string("text") : std::move(item.kind),
                         .rationale = std::move(item.rationale),
                         .source_proposal_id = std::move(source)});
    }
    return chips;
}

}  // namespace qv::notes::semantic
