// The prep documents' chat context (pack_context) and the assistant's inventory of them.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/unicode.h"
#include "db/database.h"
#include "llm/context_budget.h"
#include "memory/prep_documents.h"

namespace qv::memory::prep_documents {

namespace {

// Ranking counts each term in every document; a long question's later words add scans and mostly filler.
// Words under three bytes ("a", "of", "to") match everywhere and would rank nothing.
constexpr std::size_t kMaxQueryTerms = 12;
constexpr std::size_t kMinTermBytes = 3;
// The inventory lists every document in the prompt, so each summary is held to about two lines.
constexpr std::size_t kInventorySummaryChars = 240;
// Packing cuts a legacy upload that does not fit to this many characters per remaining token.
constexpr std::uint64_t kCharsPerTokenCut = 3;

constexpr std::string_view kPackPreamble =
    "ATTACHED / UPLOADED DOCUMENT CONTEXT\nUse this document text directly. Do not answer with placeholders.\n";
constexpr std::string_view kPackTruncatedNote =
    "\n\n[Context packed to the active local model budget. More document detail is indexed in the background and "
    "can be requested by document or topic.]\n";

struct PackedDoc {
    PrepDocumentSummary document;
    std::vector<PrepDocumentChunk> chunks;
};

// A legacy upload's "name" or "content" when it is a string.
std::optional<std::string> prep_ctx_legacy_text(const nlohmann::json& doc, const char* key) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::size_t prep_ctx_count_terms(std::string_view lowered, const std::vector<std::string>& terms, std::size_t weight) {
    std::size_t score = 0;
    for (const auto& t : terms)
        if (lowered.find(t) != std::string_view::npos) score += weight;
    return score;
}

// Sorts `items` by score, highest first; ties keep their order.
template <class T, class Score>
void prep_ctx_rank(std::vector<T>& items, Score&& score) {
    std::vector<std::pair<std::size_t, T>> scored;
    scored.reserve(items.size());
    for (auto& item : items) {
        auto s = score(item);
        scored.emplace_back(s, std::move(item));
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = std::move(scored[i].second);
}

Result<std::vector<PackedDoc>> prep_ctx_load(db::Database& db, std::string_view prep_id,
                                             const std::optional<std::vector<std::string>>& document_ids) {
    auto lock = db.lock();
    auto listed = list_documents(db, prep_id);
    if (!listed) return std::unexpected(listed.error());
    std::unordered_set<std::string_view> wanted;
    if (document_ids) wanted.insert(document_ids->begin(), document_ids->end());
    std::vector<PackedDoc> docs;
    for (auto& d : *listed) {
        if (document_ids && !wanted.contains(d.id)) continue;
        auto chunks = db.query(
            "SELECT chunk_index, text, token_estimate FROM prep_document_chunks WHERE document_id = ?1 "
            "ORDER BY chunk_index ASC",
            {d.id}, [](const db::Statement& row) -> Result<PrepDocumentChunk> {
                auto index = row.get<std::int64_t>(0);
                if (!index) return std::unexpected(index.error());
                auto text = row.get<std::string>(1);
                if (!text) return std::unexpected(text.error());
                auto tokens = row.get<std::optional<std::int64_t>>(2);
                if (!tokens) return std::unexpected(tokens.error());
                return PrepDocumentChunk{*index, std::move(*text), tokens->value_or(0)};
            });
        if (!chunks) return std::unexpected(chunks.error().context(fmt::format("load chunks of {}", d.id)));
        docs.push_back({std::move(d), std::move(*chunks)});
    }
    return docs;
}

}  // namespace

std::vector<std::string> query_terms(std::string_view query) {
    std::vector<std::string> terms;
    for (auto word : split_unicode_whitespace(query)) {
        auto term = to_lower_full(trim_non_alphanumeric(word));
        if (term.size() < kMinTermBytes) continue;
        terms.push_back(std::move(term));
        if (terms.size() == kMaxQueryTerms) break;
    }
    return terms;
}

Result<PackedPrepDocumentContext> pack_context(db::Database& db, std::string_view prep_id,
                                               const std::optional<std::vector<std::string>>& document_ids,
                                               std::uint64_t budget_tokens, std::optional<std::string_view> query) {
    auto loaded = prep_ctx_load(db, prep_id, document_ids);
    if (!loaded) return std::unexpected(loaded.error().context(fmt::format("pack documents of prep {}", prep_id)));
    auto& docs = *loaded;
    auto legacy = document_ids ? std::vector<nlohmann::json>{} : load_legacy_docs(db, prep_id);

    if (query && !trim_unicode(*query).empty()) {
        auto terms = query_terms(*query);
        if (docs.size() >= 2) {
            prep_ctx_rank(docs, [&](const PackedDoc& d) {
                return prep_ctx_count_terms(to_lower_full(d.document.filename), terms, 3) +
                       prep_ctx_count_terms(to_lower_full(d.document.summary.value_or("")), terms, 2);
            });
        }
        if (legacy.size() >= 2) {
            prep_ctx_rank(legacy, [&](const nlohmann::json& doc) {
                auto text = prep_ctx_legacy_text(doc, "name").value_or("") + " " +
                            prep_ctx_legacy_text(doc, "content").value_or("");
                return prep_ctx_count_terms(to_lower_full(text), terms, 1);
            });
        }
    }

    PackedPrepDocumentContext out;
    out.budget_tokens = budget_tokens;
    if (!docs.empty() || !legacy.empty()) out.text = kPackPreamble;
    std::uint64_t used = 0;

    for (const auto& [doc, chunks] : docs) {
        auto header = fmt::format("\n\n=== {} [{}] ({} chars, ~{} tokens, status: {}) ===\n", doc.filename, doc.id,
                                  doc.content_chars, doc.token_estimate, doc.status);
        auto header_cost = llm::estimate_tokens(header);
        if (used + header_cost >= budget_tokens) {
            out.truncated = true;
            break;
        }
        out.text += header;
        used += header_cost;
        out.document_ids.push_back(doc.id);
        for (const auto& chunk : chunks) {
            auto block = fmt::format("\n[chunk {}]\n{}\n", chunk.chunk_index + 1, chunk.text);
            auto cost = std::max(static_cast<std::uint64_t>(std::max<std::int64_t>(chunk.token_estimate, 0)),
                                 llm::estimate_tokens(block));
            if (used + cost > budget_tokens) {
                out.truncated = true;
                break;
            }
            out.text += block;
            used += cost;
        }
    }

    for (const auto& upload : legacy) {
        auto name = prep_ctx_legacy_text(upload, "name").value_or("legacy upload");
        auto content = prep_ctx_legacy_text(upload, "content").value_or("");
        if (trim_unicode(content).empty()) continue;
        auto block = fmt::format("\n\n=== {} (legacy upload) ===\n{}\n", name, content);
        auto cost = llm::estimate_tokens(block);
        if (used + cost > budget_tokens) {
            std::uint64_t remaining = budget_tokens > used ? budget_tokens - used : 0;
            std::uint64_t chars = remaining > std::numeric_limits<std::uint64_t>::max() / kCharsPerTokenCut
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : remaining * kCharsPerTokenCut;
            out.text += fmt::format("\n\n=== {} (legacy upload, partial) ===\n{}\n", name,
                                    safe_prefix(content, static_cast<std::size_t>(chars)));
            used = budget_tokens;
            out.truncated = true;
            break;
        }
        out.text += block;
        used += cost;
    }

    if (out.truncated) out.text += kPackTruncatedNote;
    out.used_tokens = used;
    return out;
}

Result<std::string> document_inventory_context(db::Database& db, std::string_view prep_id) {
    auto docs = list_documents(db, prep_id);
    if (!docs) return std::unexpected(docs.error().context(fmt::format("inventory of prep {}", prep_id)));
    auto legacy = load_legacy_docs(db, prep_id);
    if (docs->empty() && legacy.empty()) return std::string();
    std::string out = "\n\nUPLOADED DOCUMENT INVENTORY:";
    for (const auto& d : *docs) {
        out += fmt::format("\n- [{}] {}: {} chars, ~{} tokens, status {}", d.id, d.filename, d.content_chars,
                           d.token_estimate, d.status);
        if (d.summary && !trim_unicode(*d.summary).empty())
            out += fmt::format(" \u2014 {}", safe_prefix(*d.summary, kInventorySummaryChars));
    }
    if (!legacy.empty())
        out += fmt::format("\n- {} older upload(s) are available through get_uploaded_documents.", legacy.size());
    out += "\nUse get_uploaded_documents with budget_tokens when exact document details matter.";
    return out;
}

}  // namespace qv::memory::prep_documents
