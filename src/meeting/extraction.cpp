/*
 * Turns a document's text into stored facts through several model requests per chunk.
 * `process_document` drives an `ExtractionRun`: each reply line goes through `parse_fact_line`,
 * then `resolve`, then `store_fact`, in that order because the resolved entity is the name the
 * fact is stored under. The run's `result` gathers entity names across chunks, and `link_parents`
 * later works from that list. Rating follows each chunk, while linking and compaction wait for the
 * last one. Failures while matching names, tagging, rating, linking or compacting cost only that
 * step; a failed analysis or fact request ends the whole call.
 */
#include "meeting/extraction.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/database.h"
#include "meeting/prompts.h"
#include "memory/chunker.h"
#include "memory/entity_key.h"
#include "memory/fact_store.h"

namespace qv::meeting {

namespace {

// About 3000 tokens of document per chunk, beside a reply of up to 3000; larger chunks risk a
// small model's context, smaller ones cost more calls. The overlap repeats a window's end at
// the next one's start, so a statement cut at the edge is still read whole once.
constexpr std::size_t kExtractionChunkBytes = 12000;
constexpr std::size_t kExtractionOverlapBytes = 1000;
// Shorter lines are list marks and stray words, not facts.
constexpr std::size_t kExtractionMinLineBytes = 5;
// A short key matches too many names by edit distance to be worth a model question.
constexpr std::size_t kExtractionMinMatchKeyBytes = 4;
// The model sees the few nearest names with their distances; more only lengthen the question.
constexpr std::size_t kExtractionMaxCandidates = 5;
// Names under six edits away are listed, so the model can pick among near spellings.
constexpr std::size_t kExtractionCandidateDistance = 6;
// The model is only asked when the nearest name is a typo away; further off, a new entity is
// likelier than a misspelling, and each question is a model call.
constexpr std::size_t kExtractionAskDistance = 3;
// The store is capped after an import; start-up decay keeps a larger cap.
constexpr std::int64_t kExtractionCompactAbove = 300;
// Cutting well below the trigger archives a batch at once, so the imports that follow do not
// each archive a fact or two.
constexpr std::size_t kExtractionCompactTo = 200;

// `resolve` reads the reply by its "match:" start, after lowercasing, and takes the rest as the
// name. The reply format asked for here and that parsing have to change together.
constexpr std::string_view kExtractionMatchSystem =
    "Is this new entity the same as any existing entity?\n"
    "Reply MATCH: <exact_existing_name> if yes, or NEW if it's a different entity.\n"
    "Only match if they clearly refer to the same person, company, or thing.\n"
    "Reply with ONLY \"MATCH: name\" or \"NEW\".";

// A case-sensitive substring test, so a needle also hits inside a longer word, as "price" does in
// "list_price".
bool extraction_contains_any(std::string_view s, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return s.find(n) != s.npos; });
}

// Strips repeats too: "- - x" becomes "x". The prefix must not be empty, since every string starts
// with an empty one and the loop would not end.
std::string_view extraction_strip_prefix_runs(std::string_view s, std::string_view prefix) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return s;
}

// Marks are removed in a fixed order, bullets before numbering, so "- 3. acme.role = CEO" comes
// out as "acme.role = CEO". The last trim drops the space that followed the number.
std::string_view extraction_clean_line(std::string_view line) {
    auto s = trim_unicode(line);
    s = extraction_strip_prefix_runs(s, "- ");
    s = extraction_strip_prefix_runs(s, "* ");
    while (!s.empty() && ((s.front() >= '0' && s.front() <= '9') || s.front() == '.' || s.front() == ')'))
        s.remove_prefix(1);
    return trim_unicode(s);
}

// The document's own entity: its file name without the usual document endings.
std::string extraction_document_entity(std::string_view source) {
    auto name = source;
    if (const auto slash = name.rfind('/'); slash != name.npos) name.remove_prefix(slash + 1);
    // Endings are tried once in list order, each as often as it repeats: "docs/a.md.txt" loses
    // ".txt" and then ".md", leaving "a". The comparison is case-sensitive.
    for (std::string_view ending : {".pdf", ".txt", ".md", ".docx"})
        while (name.ends_with(ending)) name.remove_suffix(ending.size());
    return memory::normalize_entity(name);
}

// Every form in `parse_fact_line` ends here, so a fact with an empty entity or value never leaves
// the parser. The last form passes the document's entity unchecked and relies on this test.
std::optional<ParsedFact> extraction_with_value(std::string entity, std::string attribute, std::string_view value) {
    const auto v = trim_unicode(value);
    if (v.empty() || entity.empty()) return std::nullopt;
    return ParsedFact{std::move(entity), std::move(attribute), std::string(v)};
}

// Parses a decimal score, clamped to 0..1; nullopt for anything else.
std::optional<double> extraction_parse_score(std::string_view s) {
    // `std::from_chars` does not accept a leading plus sign.
    if (s.starts_with('+')) s.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be the number, so "0.8 high" is refused. "nan" does parse and would pass
    // through the clamp unchanged, hence its own test; "inf" parses as well and is clamped to 1.
    if (ec != std::errc() || end != s.data() + s.size() || std::isnan(v)) return std::nullopt;
    return std::clamp(v, 0.0, 1.0);
}

// The state of one `process_document` call. It holds references and views of that call's arguments
// and of the pipeline's engine, so it must not outlive the call.
struct ExtractionRun {
    db::Database& db;
    memory::LocalFactStore store;
    const llm::SharedLlmEngine& engine;
    std::string_view source;
    std::string_view prep_id;
    ExtractionResult result;

    // Maps a parsed entity key to the name to store it under: first through the alias table, then
    // by exact match, and last by asking the model about near spellings. Every step that finds
    // nothing returns the key itself, which makes it a new entity.
    std::string resolve(const std::string& key, const std::vector<std::string>& existing) {
        if (auto canonical = store.resolve_entity(key); canonical != key) return canonical;
        if (std::find(existing.begin(), existing.end(), key) != existing.end()) return key;

        // The names are views into `existing`, which has to stay unchanged until the chosen one is
        // copied out at the end.
        std::vector<std::pair<std::string_view, std::size_t>> candidates;
        for (const auto& name : existing)
            if (const auto d = memory::levenshtein(name, key); d < kExtractionCandidateDistance)
                candidates.emplace_back(name, d);
        // Sorted before the cut, so the nearest names survive it and `front()` is the nearest of
        // all. Equal distances keep the order of `existing`.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
        if (candidates.size() > kExtractionMaxCandidates) candidates.resize(kExtractionMaxCandidates);
        // The empty test has to come before `front()`. With "john_smith" known, "jon_smith" is one
        // edit away and is asked about; a nearest name three edits away is not, although it was
        // listed as a candidate.
        if (candidates.empty() || key.size() < kExtractionMinMatchKeyBytes ||
            candidates.front().second >= kExtractionAskDistance)
            return key;

        std::vector<std::string> listed;
        for (const auto& [name, d] : candidates) listed.push_back(fmt::format("{} (distance: {})", name, d));
        const auto user = fmt::format("New: {}\nExisting: {}", key, join(listed, ", "));
        auto reply = engine.simple_chat(kExtractionMatchSystem, user, 100, 0.0f);
        // A failed question does not end the import; the key simply counts as new.
        if (!reply) return key;
        const auto answer = to_lower_full(trim_unicode(*reply));
        if (!answer.starts_with("match:")) return key;
        // Skips the six bytes of "match:" and puts the name into underscore form, so "MATCH: John
        // Smith" is compared as "john_smith".
        const auto named = replace_all(trim_unicode(std::string_view(answer).substr(6)), " ", "_");
        // Only a name that was offered is accepted. If the model answers with any other, the loop
        // finds nothing and the key stays.
        for (const auto& [name, d] : candidates) {
            if (to_lower_full(name) != named) continue;
            // With the alias stored, the alias lookup at the top can settle this spelling next
            // time without a model call. If storing it fails, the match still holds for this fact.
            log_if_failed(store.add_alias(key, name), "[extraction] Storing alias");
            return std::string(name);
        }
        return key;
    }

    // Stores one fact; false when the store did not take it.
    bool store_fact(const ParsedFact& fact) {
        auto id = store.upsert(fact.entity, fact.attribute, fact.value, false, source, prep_id);
        if (!id) {
            qv::log("[extraction] Store error [{}.{}]: {}", fact.entity, fact.attribute, id.error().describe());
            return false;
        }
        // The store can report success and still have refused the write, marked by this prefix on
        // the id. Such a fact is not tagged, counted or rated.
        if (id->starts_with(memory::kLockedPrefix)) return false;

        const auto topics = fact_topics(to_lower_full(fact.attribute), to_lower_full(fact.value));
        {
            auto lock = db.conn_for_embeddings();
            auto row = db.query_one("SELECT id FROM facts WHERE entity = ?1 AND attribute = ?2",
                                    {fact.entity, fact.attribute},
                                    [](const db::Statement& r) { return r.text(0); });
            // The outer test covers a failed query, the inner one a query that found no row; in
            // both cases the fact stays stored without topics.
            if (row && *row)
                for (const auto& topic : topics)
                    log_if_failed(db.execute("INSERT OR IGNORE INTO fact_topics (fact_id, topic) VALUES (?1, ?2)",
                                             {**row, topic}),
                                  "[extraction] Storing fact topic");
        }
        log_if_failed(db.execute("UPDATE domain_index SET facts_hash = '' WHERE entity = ?1", {fact.entity}),
                      "[extraction] Marking domain stale");
        if (std::find(result.entities.begin(), result.entities.end(), fact.entity) == result.entities.end())
            result.entities.push_back(fact.entity);
        ++result.facts_stored;
        return true;
    }

    // Asks the model to score the facts just stored and writes the scores back by entity and
    // attribute. Rating is optional: with no ready engine or no reply, the facts stay as they were
    // stored.
    void rate(const std::vector<ParsedFact>& facts) {
        if (facts.empty() || !engine.is_ready()) return;
        std::vector<std::string> lines;
        for (const auto& f : facts) lines.push_back(fmt::format("{}.{} = {}", f.entity, f.attribute, f.value));
        const auto prompt = prompts::rate_importance(join(lines, "\n"));
        auto reply = engine.simple_chat(prompt.system, prompt.user, 1000, 0.1f);
        if (!reply) return;
        // Taken only after the reply has arrived, so the connection is not held during the model
        // request.
        auto lock = db.conn_for_embeddings();
        for (const auto raw : split_lines(*reply)) {
            const auto line = trim_unicode(raw);
            // The last " = " sets off the score, while `parse_fact_line` splits at the first.
            // "acme.deal_size = 0.8" gives 0.8 for entity "acme" and attribute "deal_size"; lines
            // without a numeric score are passed over.
            const auto eq = line.rfind(" = ");
            if (eq == line.npos) continue;
            const auto score = extraction_parse_score(trim_unicode(line.substr(eq + 3)));
            if (!score) continue;
            const auto left = line.substr(0, eq);
            const auto dot = left.find('.');
            if (dot == left.npos) continue;
            log_if_failed(db.execute("UPDATE facts SET importance = ?1 WHERE entity = ?2 AND attribute = ?3",
                                     {*score, std::string(trim_unicode(left.substr(0, dot))),
                                      std::string(trim_unicode(left.substr(dot + 1)))}),
                          "[extraction] Storing importance");
        }
    }

    // Looks for parents only among the entities of this run, so it needs at least two. Running
    // after all chunks lets an entity from the last chunk become the parent of one from the first.
    void link_parents() {
        const auto& entities = result.entities;
        if (entities.size() < 2) return;
        for (const auto& e : entities) {
            auto facts = store.search(e);
            if (!facts) continue;
            for (const auto& fact : *facts) {
                const auto value = to_lower_full(fact.value);
                const auto& attribute = fact.attribute;
                // These words may be part of a longer attribute, but "role" must be the whole
                // attribute.
                const bool by_attribute = extraction_contains_any(attribute, {"company", "employer", "organization",
                                                                              "team", "department"}) ||
                                          attribute == "role";
                const bool by_value = extraction_contains_any(value, {" at ", " of ", " for "});
                if (!by_attribute && !by_value) continue;
                for (const auto& o : entities) {
                    if (o == e) continue;
                    // Entity names may hold underscores where the text has spaces, so both
                    // spellings are tried: "cto at acme corp" mentions "acme_corp" through the
                    // first.
                    const bool mentioned = value.find(replace_all(o, "_", " ")) != value.npos || value.find(o) != value.npos;
                    if (!mentioned) continue;
                    log_if_failed(store.set_parent(e, o), "[extraction] Storing parent link");
                    qv::log("[extraction] Set parent: {} → {}", e, o);
                    // Ends the search for this fact only. The entity's later facts are still read
                    // and may call `set_parent` again.
                    break;
                }
            }
        }
    }

    // Nothing happens at 300 facts; at 301 the store is asked to compact to 200. Errors are passed
    // over, as the document's facts are already stored.
    void compact() {
        auto n = store.count();
        if (!n || *n <= kExtractionCompactAbove) return;
        auto removed = store.compact(kExtractionCompactTo);
        if (removed && *removed > 0) qv::log("[extraction] Compacted: removed {} old facts", *removed);
    }
};

}  // namespace

// Tries the forms from strictest to loosest: "entity.attribute = value", "name - text", "name:
// text", then the whole line as a fact about the document. A form whose entity comes out empty
// falls through to the next.
std::optional<ParsedFact> parse_fact_line(std::string_view raw, std::string_view source) {
    const auto line = extraction_clean_line(raw);
    // Measured after cleaning, so "- 1. yes" counts as three bytes and is dropped.
    if (line.size() < kExtractionMinLineBytes) return std::nullopt;

    if (const auto eq = line.find(" = "); eq != line.npos) {
        const auto head = line.substr(0, eq);
        // The dot must stand before the " = ". "revenue = 2.5M" has none there, so it is not split
        // and ends as an "info" fact of the document.
        if (const auto dot = head.find('.'); dot != head.npos) {
            auto entity = memory::normalize_entity(head.substr(0, dot));
            auto attribute = replace_all(to_lower_full(trim_unicode(head.substr(dot + 1))), " ", "_");
            if (!entity.empty() && !attribute.empty())
                return extraction_with_value(std::move(entity), std::move(attribute), line.substr(eq + 3));
        }
    }
    if (const auto dash = line.find(" - "); dash != line.npos) {
        if (auto entity = memory::normalize_entity(line.substr(0, dash)); !entity.empty())
            return extraction_with_value(std::move(entity), "info", line.substr(dash + 3));
    }
    // The byte and word limits keep a sentence that merely contains a colon from being read as a
    // name. "Acme Corp: raised funding" passes, with the colon at byte 9 and two words before it.
    if (const auto colon = line.find(": "); colon != line.npos && colon < 40) {
        const auto head = line.substr(0, colon);
        if (count_unicode_words(head) <= 4) {
            if (auto entity = memory::normalize_entity(head); !entity.empty())
                return extraction_with_value(std::move(entity), "info", line.substr(colon + 2));
        }
    }
    return extraction_with_value(extraction_document_entity(source), "info", line);
}

// Expects lowercased input, as `store_fact` passes it. A fact can take several tags: attribute
// "contract_deadline" with value "due friday" gives "pricing" and "timeline".
std::vector<std::string> fact_topics(std::string_view attribute, std::string_view value) {
    std::vector<std::string> out;
    auto tag = [&](bool hit, std::string_view topic) {
        if (hit) out.emplace_back(topic);
    };
    const auto a = [&](std::initializer_list<std::string_view> n) { return extraction_contains_any(attribute, n); };
    const auto v = [&](std::initializer_list<std::string_view> n) { return extraction_contains_any(value, n); };
    tag(a({"price", "cost", "deal", "contract", "revenue"}) || v({"$"}), "pricing");
    tag(a({"role", "title", "team", "reports_to", "manager"}), "people_org");
    tag(a({"deadline", "timeline", "date", "schedule"}) || v({"by ", "due "}), "timeline");
    tag(a({"technical", "api", "architecture", "stack", "platform", "integration"}), "technical");
    tag(a({"competitor"}) || v({"versus", "alternative", "compared to"}), "competitive");
    tag(a({"commitment", "action", "owes", "promised", "agreed"}), "commitments");
    tag(a({"funding", "investment", "valuation", "headcount", "size"}), "company_profile");
    // Keeps the list from ever being empty, so each fact has at least one tag.
    if (out.empty()) out.emplace_back("general");
    return out;
}

Result<ExtractionResult> ExtractionPipeline::process_document(db::Database& db, std::string_view text,
                                                              std::string_view source,
                                                              std::string_view prep_id) const {
    ExtractionRun run{db, memory::LocalFactStore(db), engine_, source, prep_id, {}};
    const auto chunks = memory::chunker::chunk_text_with_overlap(text, kExtractionChunkBytes, kExtractionOverlapBytes);
    const auto total = chunks.size();
    qv::log("[extraction] {} chunks from {} ({} chars)", total, source, text.size());

    for (std::size_t i = 0; i < total; ++i) {
        const auto& chunk = chunks[i];
        if (trim_unicode(chunk).size() < memory::chunker::kMinChunkBytes) continue;
        const auto n = i + 1;
        qv::log("[extraction] Chunk {}/{} ({} chars)", n, total, chunk.size());

        const auto analysis_prompt = prompts::analyze_content(chunk);
        auto analysis = engine_.simple_chat(analysis_prompt.system, analysis_prompt.user, 3000, 0.2f);
        if (!analysis) return std::unexpected(analysis.error());
        // An empty analysis still counts as a processed chunk, because the model was asked.
        if (trim_unicode(*analysis).empty()) {
            ++run.result.chunks_processed;
            continue;
        }
        qv::log("[extraction] Analysis: {} chars", analysis->size());

        // The chunk goes along with its analysis, so details the analysis left out can still
        // become facts.
        const auto facts_prompt = prompts::extract_facts(fmt::format("{}\n\nOriginal text:\n{}", *analysis, chunk));
        auto reply = engine_.simple_chat(facts_prompt.system, facts_prompt.user, 3000, 0.1f);
        if (!reply) return std::unexpected(reply.error());
        if (trim_unicode(*reply).empty()) {
            ++run.result.chunks_processed;
            continue;
        }

        // Read once per chunk: names stored by this chunk's own lines are found through the alias
        // table or by the next chunk.
        auto existing = run.store.list_entities();
        // If the names cannot be listed, the chunk goes on with none: aliases still apply, but no
        // near spelling is looked for.
        const std::vector<std::string> names = existing ? std::move(*existing) : std::vector<std::string>{};

        std::vector<ParsedFact> stored;
        for (const auto line : split_lines(*reply)) {
            auto fact = parse_fact_line(line, source);
            if (!fact) continue;
            fact->entity = run.resolve(fact->entity, names);
            if (fact->entity.empty()) continue;
            // Only facts the store took are kept for rating. The move comes after `store_fact`,
            // which still reads the fact.
            if (run.store_fact(*fact)) stored.push_back(std::move(*fact));
        }
        run.rate(stored);
        qv::log("[extraction] Chunk {}/{}: {} facts, {} entities", n, total, stored.size(), run.result.entities.size());
        ++run.result.chunks_processed;
    }

    // Linking reads the stored facts, so it runs before compaction can remove any of them.
    run.link_parents();
    run.compact();
    // A member of a local object is not moved implicitly on return, so the move is spelled out.
    return std::move(run.result);
}

}  // namespace qv::meeting
