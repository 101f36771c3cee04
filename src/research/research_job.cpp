/*
 * Takes one research job through up to three stages: deciding on a query, searching, and reading
 * one page. exec_research rebuilds a Run from the task each time, filling it with stored facts,
 * earlier results, meeting knowledge, the ledger row and the target contract, and then either asks
 * the strategist or carries out the requests that were approved. Between stages nothing is kept in
 * memory; hold writes what the next run needs into the task's context. The steps share the Run's
 * ledger id and contract, so both are looked up before a step runs.
 */
#include "research/research_job.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/background_requests.h"
#include "agent/web_tools.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "db/agent_tasks.h"
#include "db/database.h"
#include "db/state.h"
#include "llm/shared_engine.h"
#include "llm/structured_chat.h"
#include "memory/fact_store.h"
#include "meeting/grounding/contract_store.h"
#include "meeting/grounding/target_contract.h"
#include "research/briefing_jobs.h"
#include "research/ledger.h"
#include "research/web_facts.h"

namespace qv::research {

namespace {

namespace grounding = meeting::grounding;

constexpr std::string_view kContractSurface = "research";
// What the memory knows about the meeting goes into the strategist and retry prompts, beside
// the entity's facts and the search text; this bounds its share.
constexpr std::size_t kKnowledgeBytes = 3000;
// A search query, not a sentence: a model that goes on past the query is cut off.
constexpr std::size_t kRetryQueryBytes = 60;
// Results shorter than this are an empty results page. The retried search asks one byte more;
// the tests pin both edges.
constexpr std::size_t kMinResultsBytes = 50;
constexpr std::size_t kMinRetryResultsBytes = 51;
// Shorter is a bare scheme or a cut-off host, not a page. Five candidates give the model a
// choice and keep the URL prompt short.
constexpr std::size_t kMinUrlBytes = 16;
constexpr std::size_t kMaxUrls = 5;
// A page this short is an error or a redirect text; the snippets alone say more then.
constexpr std::size_t kMinPageBytes = 201;
// With a page the snippets are cut, so the extraction prompt stays about 7 KB.
constexpr std::size_t kPageBytes = 5000;
constexpr std::size_t kSnippetBytes = 2000;
// The context key under which a run held for its picked page keeps the search's results.
constexpr const char* kHeldResults = "held_results";
// Keeps the log line to one screen line.
constexpr std::size_t kLoggedUrlBytes = 80;
// A line or a short list of facts; the kind is one word, and the structured plan carries a
// target contract beside the action, so it gets a little more.
constexpr std::uint32_t kReplyTokens = 1000;
constexpr std::uint32_t kKindTokens = 500;
constexpr std::uint32_t kPlanTokens = 1100;
// The model's own memory, checked against no source: stored lower than any source's facts,
// and below the web threshold, so it is labelled idle research.
constexpr double kKnowledgeConfidence = 0.5;

constexpr std::string_view kStrategistSystem =
    "You are a research strategist. Given the entity, meeting context, and what's already known:\n\n1. Can you search "
    "for this entity specifically enough to find the RIGHT one (not random strangers)?\n2. If yes, what search query "
    "would find information that helps the user succeed in this meeting?\n\nConsider: what's the meeting about, what "
    "do we already know, what's MISSING that would matter, and what NEW ANGLE haven't we explored yet?";
// exec_research and skip_or_retry recognise these two words by their lower-cased prefix, and the
// offsets 7 and 5 that cut them off are the lengths of "SEARCH:" and "SKIP:"; a new wording needs
// new offsets.
constexpr std::string_view kTextProtocol =
    "\n\nReply with EXACTLY one of:\nSEARCH: your_specific_google_query\nSKIP: reason why you can't search accurately";
constexpr std::string_view kRetrySystem =
    "The initial assessment said this topic can't be searched alone. But we have context about the meeting. Can you "
    "combine the topic with what we know to create a SPECIFIC search query?\n\nReply SEARCH: query if you can make it "
    "specific enough.\nReply GIVE_UP if there's truly not enough to work with.";
// ensure_entity_kind looks for the first three words alone, so an answer of topic or concept is
// stored as "topic".
constexpr std::string_view kKindSystem =
    "What type of entity is this? Reply ONE word: person, company, project, topic, or concept.";
constexpr std::string_view kFallbackSystem =
    "Extract key facts about this entity from your knowledge. Format: entity.attribute = value";
constexpr std::string_view kUrlSystem =
    "Which URL is most likely to have useful, detailed information about this entity? Reply with just the URL number "
    "(1, 2, 3...).";
constexpr std::string_view kPlanTool = "plan_research";
constexpr std::string_view kPlanDescription =
    "Decide whether this entity can be searched accurately, give the query or the reason, and author the target "
    "contract this research must satisfy.";

nlohmann::json plan_parameters() {
    // In nlohmann::json a brace list becomes an object when each element is a two-item list that
    // starts with a string, else an array. So {"action", "target"} is an array of two names, while
    // {{"type", "string"}, ...} is an object.
    return {{"type", "object"},
            {"required", {"action", "target"}},
            {"properties",
             {{"action",
               {{"type", "string"},
                {"enum", {"search", "skip"}},
                {"description", "search when a query can find the RIGHT entity specifically; skip when it cannot be "
                                "searched accurately."}}},
              {"query", {{"type", "string"}, {"description", "The specific search query, when action is search."}}},
              {"reason",
               {{"type", "string"},
                {"description", "Why this query was chosen, or why an accurate search is not possible."}}},
              {"target", grounding::contract_schema_fragment()}}}};
}

// One research run: the job's inputs and what the run has decided so far.
struct Run {
    // The three references are borrowed from exec_research's caller and must outlive the run;
    // read_run fills the first five members by position, so their order matters.
    db::Database& db;
    const llm::SharedLlmEngine& engine;
    const db::AgentTask& task;
    nlohmann::json context;
    std::string entity;
    std::string name;    // the entity spaced, for prompts and texts
    std::string topic;
    std::uint64_t depth = 0;
    std::string goal;
    std::string meeting_title;
    std::string prep_id;
    std::string objective_id;
    std::string search_query;   // "" when none was chosen beforehand
    std::string expected_use;
    std::string known_facts;
    std::string previous;
    std::string knowledge;   // the meeting knowledge summary, cut
    // Set by start_ledger. While it is empty, ledger() does nothing, so callers need not ask
    // whether the job has a row.
    std::optional<std::string> ledger_id;
    // Loaded from an earlier run or authored by structured_plan; when neither gave one, extract
    // seeds one from seed_request.
    std::optional<grounding::TargetContract> contract;

    void progress(std::string_view text) const {
        log_if_failed(db::update_task_progress(db, task.id, text), "[research] Progress");
    }
    void ledger(std::string_view status, std::string_view decision, std::string_view reason) const {
        if (ledger_id)
            log_if_failed(update_status(db, *ledger_id, status, decision, reason, std::nullopt), "[research] Ledger update");
    }
    // Prep p1 and entity acme_corp give "p1|acme_corp"; without a prep the key is "|acme_corp",
    // shared by the prep-less runs on that entity.
    std::string contract_key() const { return fmt::format("{}|{}", prep_id, entity); }
    std::string seed_request() const {
        return fmt::format("Background research on {} ahead of {}: {}. Expected use: {}", name,
                           meeting_title.empty() ? "an upcoming meeting" : meeting_title,
                           goal.empty() ? "help the user prepare" : goal, expected_use);
    }
};

// Up to five finished research results whose task description contains the spaced name, newest
// first and cut to 200 characters each. A failed query gives an empty text: the strategist then
// just lacks the list of angles to avoid.
std::string previous_research(db::Database& db, std::string_view name) {
    auto rows = db.query(
        "SELECT substr(result, 1, 200) FROM agent_tasks\n"
        "         WHERE task_type = 'research' AND status = 'done' AND description LIKE ?1\n"
        "         ORDER BY completed_at DESC LIMIT 5",
        {fmt::format("%{}%", name)}, [](const db::Statement& row) -> std::optional<std::string> {
            auto text = row.get<std::string>(0);
            if (!text) return std::nullopt;
            return std::move(*text);
        });
    if (!rows) return {};
    std::vector<std::string> lines;
    for (auto& line : *rows)
        if (line) lines.push_back(std::move(*line));
    return join(lines, "\n");
}

// Asks the model once per entity. The stored setting is the mark that it was done, so an engine
// that is not ready must return before anything is written, while a failed or unclear answer is
// stored as "topic".
void ensure_entity_kind(const Run& r) {
    const auto key = fmt::format("entity_kind:{}", r.entity);
    if (db::get_setting(r.db, key) || !r.engine.is_ready()) return;
    std::string kind = "topic";
    if (auto reply = r.engine.simple_chat(kKindSystem, fmt::format("Entity: {}\nFacts:\n{}", r.name, r.known_facts),
                                          kKindTokens, 0.0f)) {
        const auto said = to_lower_utf8(trim(*reply));
        for (std::string_view k : {"person", "company", "project"})
            if (said.find(k) != std::string::npos) {
                kind = k;
                break;
            }
    }
    log_if_failed(db::set_setting(r.db, key, kind), "[research] Entity kind");
}

std::string research_context_text(const Run& r) {
    auto text = fmt::format("Entity/topic to research: {}", r.name);
    if (!r.known_facts.empty()) text += fmt::format("\n\nKnown about this entity:\n{}", r.known_facts);
    if (!r.meeting_title.empty()) text += fmt::format("\n\nMeeting: {}", r.meeting_title);
    if (!r.goal.empty()) text += fmt::format("\nGoal: {}", r.goal);
    if (!r.knowledge.empty())
        text += fmt::format("\n\nFull meeting knowledge (use this to make searches specific):\n{}", r.knowledge);
    if (!r.previous.empty()) text += fmt::format("\n\nPREVIOUS RESEARCH (DO NOT REPEAT — find a NEW angle):\n{}", r.previous);
    return text;
}

// The structured strategist: its reply in the text protocol's form, authoring the contract.
Result<std::string> structured_plan(Run& r, const std::string& research_text) {
    auto plan = r.engine.structured_chat<nlohmann::json>(
        kStrategistSystem,
        fmt::format("{}\n\n{}", research_text, grounding::contract_authoring_guidance(grounding::ArtifactType::Research)),
        kPlanTool, kPlanDescription, plan_parameters(), kPlanTokens, 0.2f);
    if (!plan) return std::unexpected(plan.error());
    if (!plan->is_object()) return fail("strategist reply is not an object");
    const auto action = to_lower_ascii(context_text(*plan, "action"));
    std::string reply;
    if (action == "search") {
        const auto query = std::string(trim(context_text(*plan, "query")));
        if (query.empty()) return fail("strategist chose search without a query");
        reply = fmt::format("SEARCH: {}", query);
    } else {
        // Any action but "search", an absent one included, is a skip. The type check comes first
        // so that a reason that is absent or not text gets the default wording.
        const auto reason = plan->contains("reason") && (*plan)["reason"].is_string()
                                ? std::string(trim(context_text(*plan, "reason")))
                                : std::string("not enough context to search accurately");
        reply = fmt::format("SKIP: {}", reason);
    }
    // An absent target becomes JSON null for from_value to judge; if it yields no contract, the
    // search or skip decision still stands.
    const auto target = plan->contains("target") ? (*plan)["target"] : nlohmann::json();
    if (auto contract = grounding::TargetContract::from_value(target)) {
        // Saved before the move below gives the local one away, and for a skip as well as a
        // search. A later run for this prep and entity loads it, and strategist_reply then goes
        // straight to the text protocol.
        grounding::save_grounding_contract(r.db, kContractSurface, r.contract_key(), *contract);
        r.contract = std::move(contract);
    }
    return reply;
}

Result<std::string> strategist_reply(Run& r) {
    // A preset query such as "acme funding" comes back as "SEARCH: acme funding", the form
    // exec_research parses anyway. No model is asked, so no contract is authored here either.
    if (!trim(r.search_query).empty()) return fmt::format("SEARCH: {}", r.search_query);
    const auto text = research_context_text(r);
    if (!r.contract) {
        auto structured = structured_plan(r, text);
        if (structured) return structured;
        log("[research] structured strategist declined ({}); using text protocol", structured.error().describe());
    }
    auto reply = r.engine.simple_chat(fmt::format("{}{}", kStrategistSystem, kTextProtocol), text, kReplyTokens, 0.2f);
    if (!reply) return std::unexpected(reply.error().context("research strategist"));
    return reply;
}

// Nothing of what the research would send goes before the user's yes: the job goes back to the
// queue holding its requests, and sends them when approved. `kept` goes into the held job's
// context for the approved run, which decides nothing again: why a search was retried, the
// results a picked page goes with.
Status hold(const Run& r, const agent::BackgroundRequests& wanted,
            const nlohmann::json& kept = nlohmann::json::object()) {
    db::AgentTask held = r.task;
    if (!kept.empty()) {
        nlohmann::json context = r.context;
        // update overwrites keys that already exist and leaves the rest, so the entity, goal and
        // meeting title are still there when read_run reads the context again.
        context.update(kept);
        held.context = context.dump();
    }
    agent::ProposalPlace place{.entity = r.entity};
    if (!r.prep_id.empty()) place.prep_id = r.prep_id;
    auto id = agent::hold_for_approval(r.db, held, fmt::format("Background research on '{}'", r.name), wanted, place);
    if (!id) return std::unexpected(id.error());
    // Written after the hold succeeded, so the ledger does not show a wait that was not set up;
    // wanted.page tells which of the two approvals is pending.
    r.ledger("queued", "awaiting_approval",
             fmt::format("Waiting for the user to approve {} (task {}).", wanted.page ? "the page read" : "the search",
                         *id));
    return {};
}

// The job ends as complete with zero facts, not through db::skip_task, and the reason is kept both
// in the ledger row and in the result text.
Status record_skip(const Run& r, std::string_view reason) {
    r.ledger("skipped", "watching_for_context", reason);
    return db::complete_task(r.db, r.task.id, fmt::format("Skipped: {}", reason), 0);
}

// The search a retry with the meeting's knowledge made specific: its results alone, when usable.
Status retry_search(const Run& r, const std::string& query, std::string_view reason) {
    r.progress(fmt::format("Searching with context: '{}'...", query));
    auto results = agent::idle_web_search(r.db, query);
    if (!results) return fail(results.error().message());
    // A 50-byte text is still too short here, 51 bytes pass. An unusable search brings back the
    // reason of the first skip, not the model's general knowledge, which search_and_pick falls
    // back on.
    if (results->size() < kMinRetryResultsBytes || results->find("no results") != std::string::npos)
        return record_skip(r, reason);
    // No page was picked and no target is passed, so this path extracts from the search results
    // without a contract, unlike extract().
    auto found = extract_and_store_from_web(r.db, r.engine, r.entity, r.known_facts, *results, r.task, r.depth,
                                            std::nullopt, nullptr);
    if (!found) return std::unexpected(found.error());
    // The score is read just to be written back unchanged; the second value is replaced by the
    // number of facts this pass found. The extraction has already succeeded by then, so a failed
    // update is only logged.
    const auto [score, yield] = db::get_entity_completeness(r.db, r.entity);
    log_if_failed(db::set_entity_completeness(r.db, r.entity, score, static_cast<std::int32_t>(*found)),
                  "[research] Completeness");
    return {};
}

// A skip: one retry with the meeting's knowledge, else the skip recorded.
Status skip_or_retry(const Run& r, std::string_view trimmed_reply) {
    // Cuts off "skip" and the character after it: "SKIP: too vague" gives "too vague". A bare
    // "SKIP" has 4 bytes, and substr(5) would throw on it, hence the length test.
    const auto reason = trimmed_reply.size() < 5 ? std::string("not enough context")
                                                 : std::string(trim(trimmed_reply.substr(5)));
    if (!r.knowledge.empty()) {
        auto retry = r.engine.simple_chat(
            kRetrySystem, fmt::format("Topic: {}\nReason it was skipped: {}\n\nMeeting knowledge:\n{}", r.name, reason, r.knowledge),
            kReplyTokens, 0.2f);
        // A failed call counts as an empty answer and so ends in the recorded skip, as do GIVE_UP
        // and any other text without the search prefix.
        const auto answer = retry ? trim(*retry) : std::string_view();
        if (to_lower_ascii(answer).starts_with("search:")) {
            const auto query = std::string(truncate_utf8(trim(answer.substr(7)), kRetryQueryBytes));
            // Leaves result_page out, which sends the approved run to retry_search rather than
            // search_and_pick. skip_reason travels along because that run reports it if the search
            // finds nothing usable.
            return hold(r, {.searches = {query}}, {{"skip_reason", reason}});
        }
    }
    return record_skip(r, reason);
}

// Reached when a search gave nothing usable. The answer is stored at kKnowledgeConfidence, and the
// result text says where the facts come from, so a reader does not take them for web findings.
Status knowledge_fallback(const Run& r) {
    auto reply = r.engine.simple_chat(kFallbackSystem, fmt::format("Entity: {}\nAlready known:\n{}", r.topic, r.known_facts),
                                      kReplyTokens, 0.2f);
    if (!reply) return std::unexpected(reply.error().context("knowledge fallback"));
    const auto stored = parse_and_store_facts_with_confidence(r.db, *reply, "", kKnowledgeConfidence);
    const auto result =
        stored.count > 0 ? fmt::format("No web results found. From general knowledge (lower confidence): {}", stored.summary)
                         : std::string("No web results found and no relevant information available.");
    r.ledger("done", "no_web_results", result);
    return db::complete_task(r.db, r.task.id, result, static_cast<std::int32_t>(stored.count));
}

// Hosts are lower-cased and blanks dropped. Dropping matters: research_url_candidates looks for
// each host inside the URL, and an empty string is found in every URL, which would leave no
// candidates.
std::vector<std::string> excluded_hosts(db::Database& db) {
    std::vector<std::string> hosts;
    auto search_host = db::get_setting(db, agent::kSearchHostSetting);
    if (!search_host)
        if (auto url = db::get_setting(db, agent::kSearchUrlSetting)) search_host = agent::url_host(trim(*url));
    for (auto& host : {search_host, db::get_setting(db, agent::kVideoHostSetting)})
        if (host && !trim(*host).empty()) hosts.push_back(to_lower_ascii(trim(*host)));
    return hosts;
}

// Every doubt ends in the first URL: a failed call, an answer without a leading digit, or a number
// past the list. With one URL the model is not asked at all.
std::optional<std::string> choose_url(const Run& r, const std::vector<std::string>& urls) {
    if (urls.empty()) return std::nullopt;
    if (urls.size() == 1) return urls.front();
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < urls.size(); ++i) lines.push_back(fmt::format("{}. {}", i + 1, urls[i]));
    auto reply = r.engine.simple_chat(kUrlSystem, fmt::format("Entity: {}\n\nURLs:\n{}", r.name, join(lines, "\n")),
                                      kReplyTokens, 0.0f);
    if (!reply) return urls.front();
    const auto answer = trim(*reply);
    if (answer.empty() || answer[0] < '0' || answer[0] > '9') return urls.front();
    // One digit is enough because research_url_candidates returns at most five links. With three
    // URLs, "2. the profile" picks the second, "0" is raised to 1, and "7" is past the end and
    // gives the first.
    const std::size_t pick = std::max(1, answer[0] - '0');
    return pick <= urls.size() ? urls[pick - 1] : urls.front();
}

// The extraction of what the run found, which ends the job; `url` is the page picked, read or not.
Status extract(const Run& r, const std::string& text, const std::optional<std::string>& url) {
    const auto seeded = grounding::TargetContract::seeded_from_prompt(r.seed_request());
    const auto seed = r.seed_request();
    const ResearchTarget target{r.contract ? *r.contract : seeded, seed};
    auto found = extract_and_store_from_web(r.db, r.engine, r.entity, r.known_facts, text, r.task, r.depth, url, &target);
    if (!found) return std::unexpected(found.error());
    log("[research] {} pass complete ({} new facts; target fit recorded with the result)", r.entity, *found);
    return {};
}

// The approved search and the page of its results the model picks: that page waits for the
// user's yes with the results kept; without one (or with one that names this machine or the
// local network, which is never read) the results alone are extracted.
Status search_and_pick(const Run& r, const std::string& query) {
    r.progress(fmt::format("Searching: '{}'...", query));
    auto results = agent::idle_web_search(r.db, query);
    if (!results) return fail(results.error().message());
    if (results->size() < kMinResultsBytes || results->find("no results") != std::string::npos)
        return knowledge_fallback(r);

    r.progress("Reading page...");
    const auto url = choose_url(r, research_url_candidates(*results, excluded_hosts(r.db)));
    // Keeping the results spares the approved run a second search; read_and_extract takes them
    // back from kHeldResults.
    if (url && agent::check_address_to_file(r.db, *url)) return hold(r, {.page = *url}, {{kHeldResults, *results}});
    return extract(r, *results, url);
}

// The approved page of the results the held run kept, and the extraction.
Status read_and_extract(const Run& r, const std::string& url) {
    const std::string results = context_text(r.context, kHeldResults);
    r.progress("Reading page...");
    // Starts as the uncut results, which stay the text when the page fails to load or has fewer
    // than 201 bytes; the snippets are cut only when a page joins them.
    std::string text = results;
    if (auto page = agent::idle_read_page(r.db, url); page && page->size() >= kMinPageBytes) {
        const auto used = truncate_utf8(*page, kPageBytes);
        log("[research] Read page: {} ({} chars)", truncate_utf8(url, kLoggedUrlBytes), used.size());
        text = fmt::format("Search snippets:\n{}\n\nFull page content:\n{}", truncate_utf8(results, kSnippetBytes), used);
    }
    return extract(r, text, url);
}

Run read_run(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task, nlohmann::json context,
             std::string entity) {
    Run r{db, engine, task, std::move(context), std::move(entity)};
    r.name = display_name(r.entity);
    r.topic = context_text(r.context, "topic");
    if (r.topic.empty()) r.topic = r.entity;
    // A parsed JSON 2 is unsigned and accepted; -1, 1.5 and "2" leave the depth at 0 instead of
    // throwing.
    if (auto depth = r.context.find("depth"); depth != r.context.end() && depth->is_number_unsigned())
        r.depth = depth->get<std::uint64_t>();
    r.goal = context_text(r.context, "goal");
    r.meeting_title = context_text(r.context, "meeting_title");
    r.prep_id = task.prep_id.value_or(context_text(r.context, "prep_id"));
    r.objective_id = context_text(r.context, "objective_id");
    r.search_query = context_text(r.context, "search_query");
    // Makes a query of blanks equal to none, so the plain empty() tests in start_ledger hold.
    if (trim(r.search_query).empty()) r.search_query.clear();
    r.expected_use = context_text(r.context, "expected_use");
    if (r.expected_use.empty()) r.expected_use = kDefaultResearchUse;
    return r;
}

// Finds or makes the row that later ledger() calls write to. It must run after known_facts is
// loaded, because the scores take it as input, and before the steps that report to the ledger.
void start_ledger(Run& r) {
    const std::string_view query = r.search_query.empty() ? std::string_view(r.topic) : r.search_query;
    const auto scores = scores_from_context_or_default(r.context, r.meeting_title, r.goal, r.topic, query,
                                                       r.expected_use, r.known_facts);
    r.ledger_id = task_ledger_id(r.db, r.context, r.task.id);
    if (r.ledger_id) {
        r.ledger("in_progress", "researching", "Research task is executing.");
        return;
    }
    if (r.prep_id.empty()) return;
    const std::string_view objective = r.objective_id.empty() ? std::string_view("legacy_objective") : r.objective_id;
    auto adopted = record_decision(
        r.db, r.prep_id, r.objective_id.empty() ? std::nullopt : std::optional<std::string_view>(r.objective_id),
        semantic_key({r.prep_id, objective, r.topic, query}), kWebSearch, "in_progress", r.entity, r.topic,
        r.search_query.empty() ? std::nullopt : std::optional<std::string_view>(r.search_query), scores, "researching",
        "Adopted an existing research task into the prep research ledger.", r.task.id);
    if (log_if_failed(adopted, "[research] Ledger adoption")) r.ledger_id = std::move(*adopted);
}

}  // namespace

std::vector<std::string> research_url_candidates(std::string_view results, const std::vector<std::string>& excluded_hosts) {
    std::vector<std::string> urls;
    for (const auto line : split_lines(results)) {
        const auto start = line.find("https://");
        if (start == std::string_view::npos) continue;
        auto url = line.substr(start);
        // These characters end a quoted, bracketed or Markdown link; if none follows,
        // find_first_of gives npos and the rest of the line is taken.
        url = url.substr(0, url.find_first_of(" \t\r\v\f\")]"));
        // A host is looked for anywhere in the URL, so its subdomains are excluded too, as is a
        // link carrying the host in its path or query.
        const bool excluded = std::ranges::any_of(excluded_hosts, [&](const std::string& host) {
            return url.find(host) != std::string_view::npos;
        });
        if (url.size() < kMinUrlBytes || excluded || url.find("accounts.") != std::string_view::npos ||
            std::ranges::find(urls, url) != urls.end())
            continue;
        urls.emplace_back(url);
        if (urls.size() == kMaxUrls) break;
    }
    return urls;
}

// The order of the setup follows what each step reads: known_facts before the ledger scores and
// the entity kind, the prep id before the contract key. It is repeated in approved runs too, since
// a Run is not stored.
Status exec_research(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task) {
    auto context = research_context(task);
    auto entity = context_text(context, "entity");
    if (entity.empty()) return db::skip_task(db, task.id, "missing entity");
    Run r = read_run(db, engine, task, std::move(context), std::move(entity));

    r.progress(fmt::format("Loading existing facts about '{}'...", r.name));
    if (auto known = memory::LocalFactStore(db).format_entity_context(r.entity)) r.known_facts = std::move(*known);
    r.previous = previous_research(db, r.name);
    r.progress(fmt::format("Evaluating if '{}' can be researched accurately...", r.name));
    r.knowledge = truncate_utf8(build_meeting_knowledge_summary(db, r.meeting_title), kKnowledgeBytes);
    start_ledger(r);
    r.contract = grounding::load_grounding_contract(db, kContractSurface, r.contract_key());
    ensure_entity_kind(r);

    // The run the user approved sends what they saw and decides nothing again.
    if (const auto approved = agent::approved_requests(task)) {
        // Tested first because a page request belongs to the last stage: its search is done and
        // the results are already in the context.
        if (approved->page) return read_and_extract(r, *approved->page);
        if (approved->searches.empty()) return db::skip_task(db, task.id, "nothing was approved to search");
        const auto& query = approved->searches.front();
        // result_page is set when the strategist chose the search and left out by the retry; it
        // alone tells the two kinds of approved search apart.
        if (approved->result_page) return search_and_pick(r, query);
        const auto reason = context_text(r.context, "skip_reason");
        return retry_search(r, query, reason.empty() ? std::string_view("not enough context") : std::string_view(reason));
    }

    auto reply = strategist_reply(r);
    if (!reply) return std::unexpected(reply.error());
    const auto trimmed = trim(*reply);
    // Lower-casing ASCII keeps the byte positions, so offsets found in test are valid in trimmed,
    // where the query keeps its capitals.
    const auto test = to_lower_ascii(trimmed);
    if (test.size() >= 4 && test.starts_with("skip")) return skip_or_retry(r, trimmed);
    std::string query;
    if (test.starts_with("search:")) {
        query = trim(trimmed.substr(7));
    } else {
        // A reply outside the protocol is taken as the query itself, first line only; with no
        // lines at all the topic is searched.
        const auto lines = split_lines(*reply);
        query = lines.empty() ? r.topic : std::string(trim(lines.front()));
    }

    // result_page asks for the page stage as well, so the approved run ends up in search_and_pick.
    return hold(r, {.searches = {query}, .result_page = true});
}

}  // namespace qv::research
