#include "agent/tool_catalogue.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace qv::agent {
namespace {

using nlohmann::json;

// A parameters schema, built in the order the parameters are listed; `required` keeps that
// order. A parameter without description text holds `type` alone.
class Params {
public:
    Params& req(std::string_view name, std::string_view type, std::string_view description) {
        return add(name, type, description, true);
    }
    Params& opt(std::string_view name, std::string_view type, std::string_view description) {
        return add(name, type, description, false);
    }
    Params& req_array(std::string_view name, std::string_view items, std::string_view description) {
        add(name, "array", description, true);
        properties_[std::string(name)]["items"] = {{"type", items}};
        return *this;
    }
    Params& opt_array(std::string_view name, std::string_view items, std::string_view description) {
        add(name, "array", description, false);
        properties_[std::string(name)]["items"] = {{"type", items}};
        return *this;
    }
    Params& with_enum(std::string_view name, std::initializer_list<std::string_view> values) {
        json list = json::array();
        for (auto v : values) list.push_back(v);
        properties_[std::string(name)]["enum"] = std::move(list);
        return *this;
    }
    json schema() const { return {{"type", "object"}, {"properties", properties_}, {"required", required_}}; }

private:
    Params& add(std::string_view name, std::string_view type, std::string_view description, bool required) {
        json p = {{"type", type}};
        if (!description.empty()) p["description"] = description;
        properties_[std::string(name)] = std::move(p);
        if (required) required_.push_back(name);
        return *this;
    }
    json properties_ = json::object();
    json required_ = json::array();
};

constexpr std::string_view S = "string";
constexpr std::string_view I = "integer";
constexpr std::string_view B = "boolean";

json none() { return Params().schema(); }

constexpr std::array<std::string_view, 23> kGeneral = {
    "think", "search_facts", "get_entity", "store_fact", "list_meetings", "get_meeting_summary",
    "get_commitments", "get_person_history", "web_search", "read_page", "parallel_research", "audit_knowledge",
    "create_commitment", "resolve_commitment", "add_note", "create_prep", "merge_entities", "delete_fact",
    "archive_meeting", "list_archived_meetings", "unarchive_meeting", "create_stream", "get_stats"};
constexpr std::array<std::string_view, 20> kMeeting = {
    "think", "search_facts", "get_entity", "store_fact", "get_meeting_summary", "get_commitments",
    "get_person_history", "web_search", "read_page", "create_commitment", "resolve_commitment", "add_note",
    "update_note", "get_meeting_notes", "update_meeting_notes", "rename_speaker", "edit_transcript_segment",
    "list_meetings", "archive_meeting", "get_stats"};
constexpr std::array<std::string_view, 17> kPrep = {
    "think", "get_briefing", "add_to_briefing", "update_briefing", "remove_from_briefing", "search_facts",
    "get_entity", "store_fact", "web_search", "read_page", "parallel_research", "get_uploaded_documents",
    "generate_briefing", "delete_fact", "list_meetings", "get_meeting_summary", "get_stats"};
// Also the note-session guard of tool execution: a note-agent run may call exactly these.
constexpr std::array<std::string_view, 13> kNote = {
    "think", "search_facts", "get_entity", "inspect_open_note", "search_notes", "read_note", "list_meetings",
    "get_meeting_summary", "get_person_history", "web_search", "read_page", "market_quote", "propose_note_edit"};

}  // namespace

json tool_def(std::string_view name, std::string_view description, const json& parameters) {
    return {{"type", "function"},
            {"function", {{"name", name}, {"description", description}, {"parameters", parameters}}}};
}

std::vector<json> all_tool_definitions() {
    std::vector<json> out;
    out.reserve(kToolCount);
    auto add = [&](std::string_view name, std::string_view description, const json& parameters) {
        out.push_back(tool_def(name, description, parameters));
    };

    // 1-24: knowledge, meetings, commitments, notes, transcripts, preps, maintenance.
    add("think",
        "Use this to reason step-by-step before acting. Think about: what is the user really asking? What do I "
        "already know from facts? Do I need tools or can I respond directly? Call this FIRST for any non-trivial "
        "request. You can call it multiple times to refine your plan.",
        Params().req("thought", S, "Your reasoning about what to do and why").schema());
    add("search_facts", "Search the knowledge base for facts matching a query. Returns top results.",
        Params().req("query", S, "Search query").schema());
    add("get_entity", "Get all known facts about a specific entity (person, company, project).",
        Params().req("name", S, "Entity name (e.g., tavik_orlen, acme_corp)").schema());
    add("list_meetings", "List recent meetings with title and date.",
        Params().opt("count", I, "Number of meetings to return (default 10)").schema());
    add("get_meeting_summary", "Get summary, action items, and decisions for a specific meeting.",
        Params().req("session_id", S, "Meeting session ID").schema());
    add("get_commitments", "Get action items/commitments. Filter by status: open, completed, or all.",
        Params().req("status", S, "Filter: open, completed, or all").schema());
    add("get_person_history", "Get all meetings, facts, and open items involving a person.",
        Params().req("name", S, "Person name").schema());
    add("store_fact",
        "Store a fact about an entity. ALWAYS include context — how/why/where you learned this. Facts without "
        "context are useless in future meetings.",
        Params()
            .req("entity", S, "Entity name (e.g., acme_corp)")
            .req("attribute", S, "Attribute name (e.g., revenue, role)")
            .req("value", S, "Fact value")
            .opt("source", S, "Where: 'user', 'web:url', etc.")
            .opt("context", S, "HOW/WHY: 'Mentioned during demo when discussing pricing'")
            .opt("stream_scope", S, "Stream name if this fact only matters within one stream. Empty = universal.")
            .schema());
    add("delete_fact", "Delete/archive a fact about an entity.",
        Params().req("entity", S, "Entity name").req("attribute", S, "Attribute to delete").schema());
    add("create_commitment", "Create a new action item or commitment.",
        Params()
            .req("owner", S, "Who owns this action item")
            .req("description", S, "What needs to be done")
            .opt("deadline", S, "Optional deadline (e.g., 'Friday', '2024-03-20')")
            .schema());
    add("resolve_commitment", "Mark a commitment/action item as completed.",
        Params().req("commitment_id", S, "ID of the commitment to resolve").schema());
    add("add_note", "Add a note to a specific meeting.",
        Params().req("session_id", S, "Meeting session ID").req("text", S, "Note text").schema());
    add("update_note",
        "Update/edit an existing meeting note's text. Use when the user wants to change, improve, or rewrite a "
        "note.",
        Params().req("note_id", S, "ID of the note to update").req("text", S, "New text for the note").schema());
    add("get_meeting_notes", "Get all notes for a meeting session. Returns note ID, text, tags, and timestamps.",
        Params().req("session_id", S, "Meeting session ID").schema());
    add("update_meeting_notes",
        "Replace the comprehensive meeting notes (the executive summary document) for a session. Use when the "
        "user wants to rewrite, restructure, or edit the main meeting notes document.",
        Params()
            .req("session_id", S, "Meeting session ID")
            .req("text", S, "New full text for the meeting notes")
            .schema());
    add("rename_speaker",
        "Rename a speaker in the transcript. Changes all segments from that speaker index to the new name.",
        Params()
            .req("session_id", S, "Meeting session ID")
            .req("speaker_index", I, "Speaker index number to rename")
            .req("new_name", S, "New display name for the speaker")
            .schema());
    add("edit_transcript_segment",
        "Edit the text of a specific transcript segment. Use for fixing transcription errors.",
        Params()
            .req("session_id", S, "Meeting session ID")
            .req("sequence_number", I, "Segment sequence number")
            .req("new_text", S, "Corrected text")
            .schema());
    add("create_prep", "Create a meeting prep with participants and topics.",
        Params()
            .req("title", S, "Meeting title")
            .opt("people", S, "Comma-separated participant names")
            .opt("topics", S, "Comma-separated topics to discuss")
            .schema());
    add("merge_entities", "Merge two entities that are the same (e.g., tavik and tavik_orlen).",
        Params()
            .req("source", S, "Entity to merge FROM (will be removed)")
            .req("target", S, "Entity to merge INTO (will be kept)")
            .schema());
    add("rebuild_domains", "Rebuild stale knowledge domains for better context retrieval.", none());
    add("run_maintenance", "Run knowledge maintenance: decay old facts, archive stale ones.", none());
    add("compare_meetings", "Compare two meetings: what changed, new decisions, updated items.",
        Params().req("session_id_1", S, "").req("session_id_2", S, "").schema());
    add("summarize_topic", "Summarize what's been discussed about a topic across all meetings.",
        Params().req("topic", S, "Topic to summarize").schema());
    add("get_stats", "Get system stats: fact count, entity count, meeting count.", none());

    // 25-49: documents and briefings, audit, archive, streams, web, notes, reviews.
    add("get_uploaded_documents",
        "Get budgeted content from documents uploaded to a meeting prep (resumes, job descriptions, briefs, etc). "
        "Use this when the user asks about uploaded files. Set mode='full' only for small docs; otherwise use "
        "mode='relevant' with query and budget_tokens so the result fits the local context.",
        Params()
            .req("prep_id", S, "Prep ID to get documents for")
            .opt("document_id", S, "Optional specific document ID from the uploaded document inventory")
            .opt("query", S, "What you need from the documents")
            .opt("mode", S, "How much content to return")
            .with_enum("mode", {"full", "relevant", "summary"})
            .opt("budget_tokens", I, "Approximate max tokens for returned document context; default 12000")
            .schema());
    add("audit_knowledge",
        "Run a full audit of your knowledge base and meetings. Returns a detailed report of: how many facts per "
        "entity (which are shallow), possible duplicate entities, vague facts that need detail, stale facts, "
        "meeting list health (empty/orphaned sessions), and pending items needing user approval. Use this to "
        "understand what needs attention before taking specific cleanup actions. ALWAYS call this before doing "
        "any cleanup work.",
        none());
    add("generate_briefing",
        "Generate or regenerate the ENTIRE meeting briefing from scratch. Only use this for full regeneration. "
        "For adding specific content (a section, visual aid, talking point), use add_to_briefing instead.",
        Params().req("prep_id", S, "Prep ID to generate notes for").schema());
    add("get_briefing",
        "Read the current meeting briefing so you can see what's there before editing. Returns the full briefing "
        "text. Call this BEFORE update_briefing to know what sections exist.",
        Params().req("prep_id", S, "Prep ID").schema());
    add("add_to_briefing",
        "Add a NEW section to the end of the meeting briefing. The user sees it immediately. Use ▸ headers for "
        "sections. For flows: Step A → Step B → Step C. For comparisons, use bullet lists with Option A / Option "
        "B.",
        Params()
            .req("prep_id", S, "Prep ID")
            .req("content", S, "The content to append (markdown with ▸ headers)")
            .schema());
    add("update_briefing",
        "Replace or update a specific section in the existing briefing. Use this to edit, improve, or rewrite a "
        "section the user mentions. Call get_briefing first to see the current content, then provide the section "
        "title to find and the new content to replace it with. The user sees changes immediately.",
        Params()
            .req("prep_id", S, "Prep ID")
            .req("section_title", S,
                 "Title of the section to replace (partial match OK — e.g. 'Talking Points', 'Strategy')")
            .req("new_content", S,
                 "The complete new content for this section (including ▸ header). Write it as you want it to "
                 "appear.")
            .schema());
    add("remove_from_briefing",
        "Remove a section from the briefing by title. Use when the user says to remove/delete a section.",
        Params()
            .req("prep_id", S, "Prep ID")
            .req("section_title", S, "Title of the section to remove (partial match OK)")
            .schema());
    add("archive_meeting",
        "Archive a meeting — removes from the active list but preserves all data. Use list_meetings to find the "
        "session ID. Include a reason: duplicate, test, stale, user requested, etc.",
        Params()
            .req("session_id", S, "Session ID to archive")
            .req("reason", S, "Why: duplicate, test recording, no longer relevant, etc.")
            .schema());
    add("list_archived_meetings", "List meetings that have been archived, with the reason each was archived.",
        none());
    add("unarchive_meeting", "Restore an archived meeting back to the active list.",
        Params().req("session_id", S, "Session ID to restore").schema());
    add("create_stream",
        "Create a meeting stream — groups related meetings together (e.g., 'Acme Sales', 'Google Interview'). "
        "Meetings in a stream share context automatically.",
        Params()
            .req("name", S, "Stream name")
            .opt("description", S, "What this stream is about")
            .opt("stream_type", S, "sales, interview, project, recurring, or custom")
            .schema());
    add("add_to_stream", "Add a meeting to a stream. Use list_meetings to find the session ID.",
        Params().req("session_id", S, "Session ID to add").req("stream_name", S, "Stream name to add to").schema());
    add("list_streams", "List all meeting streams with their meeting counts.", none());
    add("merge_streams",
        "Merge two streams into one — all meetings, preps, and stream-scoped facts move to the target stream.",
        Params()
            .req("keep_stream", S, "Stream name to keep")
            .req("merge_stream", S, "Stream name to merge into the other (will be deleted)")
            .schema());
    add("move_meeting", "Move a meeting from one stream to another, or into a stream if it's currently ungrouped.",
        Params().req("session_id", S, "Meeting to move").req("target_stream", S, "Stream name to move it to").schema());
    add("web_search",
        "Search Google using the program's own browser, which the user does not see. Returns full search results "
        "including AI Overview summaries. Use specific queries. Do NOT access login-required or paywalled "
        "content.",
        Params()
            .req("query", S,
                 "Google search query — be specific (e.g., 'Meta Platforms MAU revenue 2024' not just 'Meta')")
            .schema());
    add("read_page",
        "Open a URL in the program's own browser and return the rendered page text. The user does not see the "
        "page, so name it as your source. Handles JavaScript-heavy sites. Do NOT access login-required or "
        "paywalled pages — skip them.",
        Params().req("url", S, "URL to read (must start with http:// or https://)").schema());
    add("parallel_research",
        "Research multiple topics simultaneously using the browser. Searches for each topic in parallel. Returns "
        "combined results from all topics. MUCH faster than searching one at a time. The user does not see the "
        "results, so name your sources. Use this instead of multiple web_search calls.",
        Params().req_array("topics", S, "Topics to research (max 5). Each becomes a Google search.").schema());
    add("inspect_open_note",
        "Return a structured block-by-block view of the open note Qel is editing — block position, kind "
        "(heading/paragraph/list/etc.), and content. Use this when planning a coherence review or surgical "
        "revision: it tells you which sections exist, which are stale, and where new content fits. The full plain "
        "text is already in the OPEN NOTE preamble — only call this when you need the structural breakdown.",
        none());
    add("search_notes",
        "Semantic search across the user's notes diary. Returns matching notes with title + excerpt. Use to find "
        "what the user has already written on a topic before drafting new content.",
        Params()
            .req("query", S, "Natural-language query — what you're looking for in other notes")
            .opt("limit", I, "Max results (default 5)")
            .schema());
    add("read_note",
        "Read another note's full content by page id. Use after search_notes to pull the specific note you need "
        "to reference.",
        Params().req("page_id", S, "The page id returned by search_notes (or list_notes)").schema());
    add("market_quote",
        "Fetch the current end-of-day quote for a stock, ETF, index, or crypto symbol. Returns open/high/low/close, "
        "volume, and timestamp from Stooq (free public data; may be delayed 15-20 min). Use this to turn "
        "placeholder rows like '[TICKER] - [PRICE]' into real candidates with values. When the user's note "
        "involves trading or markets, prefer calling this multiple times in parallel for a list of candidate "
        "tickers over searching for advice articles.",
        Params()
            .req("symbol", S, "Ticker (e.g., AAPL, SPY, BTC-USD). Resolve company names to tickers first if needed.")
            .schema());
    add("propose_note_edit",
        "Stage a concrete edit against the open note for the user to review. This is the ONLY way Qel produces a "
        "result; do NOT respond with natural-language prose instead of calling this. edit_kind: 'add' inserts new "
        "content at the anchor; 'replace' rewrites existing content; 'remove' deletes (only when user explicitly "
        "asks to remove). markdown: the actual content, directly insertable. No placeholders ([Insert X], [Data], "
        "TBD). If you can't proceed because evidence is missing, set blocked=true with a concrete blocker; "
        "markdown may be empty.",
        Params()
            .req("edit_kind", S, "add | replace | remove")
            .with_enum("edit_kind", {"add", "replace", "remove"})
            .opt("title", S, "Short title for this proposal (3-7 words)")
            .req("markdown", S,
                 "The actual content to insert/replace. Use real headings, bullets, tables — only when cells "
                 "contain real values.")
            .opt("target_summary", S, "One-line description of what this edit does")
            .req("rationale", S, "One-line why this helps the user")
            .opt_array("sources", "object", R"(Optional citations: [{"url":"...","label":"..."}])")
            .opt("blocked", B, "true if you cannot proceed; markdown may then be empty")
            .opt("blocker", S, "When blocked=true, the exact missing evidence")
            .opt_array("concerns", S, "Optional uncertainties to flag to the user")
            .schema());
    add("approve_review",
        "Approve a pending review item that the background agent identified. Examples: merging duplicate "
        "meetings, archiving unused preps, updating outdated facts. Call this when the user agrees to the "
        "proposed action.",
        Params().req("task_id", S, "The review task ID to approve").schema());
    add("dismiss_review", "Dismiss a pending review item. The user doesn't want this action taken.",
        Params().req("task_id", S, "The review task ID to dismiss").schema());
    return out;
}

std::vector<json> select_tools(std::span<const std::string_view> names) {
    auto catalogue = all_tool_definitions();
    std::vector<json> out;
    out.reserve(names.size());
    for (auto name : names) {
        for (const auto& def : catalogue) {
            const auto& n = def["function"]["name"];
            if (n.is_string() && n.get_ref<const std::string&>() == name) {
                out.push_back(def);
                break;
            }
        }
    }
    return out;
}

std::span<const std::string_view> tool_names(AgentMode mode) {
    switch (mode) {
    case AgentMode::General: return kGeneral;
    case AgentMode::Meeting: return kMeeting;
    case AgentMode::Prep: return kPrep;
    case AgentMode::Note: return kNote;
    }
    return {};
}

bool gives_outside_content(std::string_view tool) {
    static constexpr std::array<std::string_view, 15> kOutside = {
        "list_meetings",   "get_meeting_summary", "compare_meetings",       "get_commitments",   "get_meeting_notes",
        "get_person_history", "list_archived_meetings", "list_streams", "get_briefing",      "generate_briefing",
        "get_uploaded_documents", "inspect_open_note", "read_note",          "search_notes",      "market_quote"};
    return std::find(kOutside.begin(), kOutside.end(), tool) != kOutside.end();
}

}  // namespace qv::agent
