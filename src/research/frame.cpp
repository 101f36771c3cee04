/*
 * Plans the preparation for one meeting: first a frame of objectives, then research candidates
 * that name an objective id. ensure_meeting_frame reuses the plan stored in the prep's
 * "research_plan" field when it reads well and has objectives; otherwise it asks the model, reads
 * the reply strictly, repairs it in normalise_frame and stores it. derive_research_candidates puts
 * that frame and the recent ledger into a second prompt and keeps the usable entries of the reply,
 * so the frame has to exist first. When a model call fails or gives nothing usable, both steps
 * build their result from the prep's own fields instead.
 */
#include "research/frame.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/outside_content.h"
#include "core/code_points.h"
#include "core/json_parse.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/preps.h"
#include "db/state.h"
#include "llm/json_checked.h"
#include "llm/shared_engine.h"
#include "memory/entity_key.h"
#include "memory/fact_store.h"
#include "research/context_resolution.h"
#include "research/ledger.h"
#include "research/scoring.h"

namespace qv::research {

namespace {

using OJson = nlohmann::ordered_json;

// What the memory adds to the frame prompt: the first dozen words of four bytes or more from
// the prep's fields find the facts; shorter words ("the", "and") match everything.
constexpr std::size_t kFrameContextBytes = 4000;
constexpr std::size_t kFrameFactTerms = 12;
constexpr std::size_t kFrameFactTermBytes = 4;
// Most of the context cap, so the profile and the facts both fit in it.
constexpr std::size_t kFrameFactBudget = 2500;
// Room for the whole JSON object a plan is; a reply cut short does not parse. A candidate
// list holds several objects with their scores, so it gets more.
constexpr std::uint32_t kFrameReplyTokens = 2200;
constexpr std::uint32_t kCandidateReplyTokens = 2600;
// A plan should follow the prep closely rather than vary from run to run.
constexpr float kPlanTemperature = 0.2f;
// The latest research tried for the prep, so the model does not propose it again.
constexpr std::int64_t kLedgerRowsInPrompt = 15;
// A frame below this quality target would let thin briefings pass as done.
constexpr std::int32_t kLowestQualityTarget = 75;

constexpr std::string_view kFrameSystem = "You design autonomous meeting preparation work. Output valid JSON only.";
constexpr std::string_view kCandidateSystem = "You propose autonomous research actions. Output valid JSON array only.";

// A run-time fmt format string, so each literal brace of the JSON shape is doubled; a single one
// would be taken as a placeholder. The two {} take the wrapped calendar entry and then the local
// context, in that order.
constexpr std::string_view kFramePrompt =
    "Create a freeform meeting prep contract as JSON only. Do NOT classify into a fixed meeting type.\n"
    "The contract should say what would actually help the user walk in sharper.\n"
    "\n"
    "Required shape:\n"
    "{{\"working_hypothesis\":\"...\",\"confidence\":0.0-1.0,\"assumptions\":[...],\"objectives\":[{{\"id\":\"obj_1\","
    "\"objective\":\"...\",\"useful_outputs\":[...],\"evidence_needed\":[...],\"priority\":1}}],\"desired_outputs\":[...],"
    "\"unresolved_uncertainties\":[...],\"steering_message\":\"...\",\"quality_target\":85}}\n"
    "\n"
    "{}\n"
    "\n"
    "Local/user context:\n"
    "{}";
// The prep's fields are often a calendar entry's, which whoever sent the invitation wrote.
constexpr std::string_view kFrameEntry = "Meeting title: {}\nPeople: {}\nTopics: {}\nGoal: {}";
constexpr std::string_view kCandidateEntry = "Meeting: {}\nPeople: {}\nTopics: {}\nGoal: {}";
constexpr std::string_view kEntrySource = "the meeting's calendar entry";

// The four {} take the candidate limit, the wrapped entry, the wrapped frame and the ledger text.
// The limit is only a request to the model; derive_research_candidates cuts the list itself. The
// keys of the shape are the ones candidate_from_element looks up, so a renamed key has to change
// in both.
constexpr std::string_view kCandidatePrompt =
    "Generate at most {} high-value research candidates as JSON array only. Each candidate must serve one "
    "objective and should be specific enough to be useful. Do not create generic entity lookups. Internal "
    "artifacts like budget proposals should prefer local context, not web search.\n"
    "\n"
    "Candidate shape: {{\"objective_id\":\"obj_1\",\"entity\":\"normalized_key\",\"topic\":\"human topic\","
    "\"query\":\"specific search or local lookup phrase\",\"expected_use\":\"how this helps the user stand out\"}}\n"
    "\n"
    "{}\n"
    "\n"
    "Frame:\n"
    "{}\n"
    "\n"
    "Recent research ledger:\n"
    "{}";

// --- reading the frame ---

// The JSON pointers of members given twice, and the frame's own field names checked against
// them per object.
struct FrameReader {
    // Filled from llm::parse_json_checked. The parsed object holds one value per key, so a repeat
    // can no longer be seen in it and has to be carried beside it.
    std::vector<std::string> duplicates;

    // Refuses a repeat only when the key is one the object's reader uses: "id" twice in
    // "/objectives/0" fails, while an unknown "note" given twice passes, since its value is never
    // read.
    Status no_repeated_field(const std::string& pointer, std::initializer_list<std::string_view> fields) const {
        for (const auto& key : llm::duplicate_keys_in(duplicates, pointer))
            if (std::find(fields.begin(), fields.end(), key) != fields.end()) return failf("duplicate field {}", key);
        return {};
    }
};

Result<std::string> read_text(const OJson& v, std::string_view field) {
    if (!v.is_string()) return failf("invalid type for {}", field);
    return v.get<std::string>();
}

// One item that is not a string fails the whole list; nothing is skipped or converted.
Result<std::vector<std::string>> read_texts(const OJson& v, std::string_view field) {
    if (!v.is_array()) return failf("invalid type for {}", field);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string()) return failf("invalid type for {}", field);
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Takes whole numbers that fit 32 bits: 85 passes, while 85.0 (a float), "85" and 3000000000 all
// end in the error at the bottom.
Result<std::int32_t> read_i32(const OJson& v, std::string_view field) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    // Has to be tested before is_number_integer, which is true for unsigned values too. Read as a
    // signed 64-bit number, 18446744073709551615 would turn into -1 and pass the range check.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(u);
    } else if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i >= lo && i <= hi) return static_cast<std::int32_t>(i);
    }
    return failf("invalid type for {}", field);
}

// Accepts integers as well as floats, so a confidence of 1 reads as 1.0. The range is not checked
// here; normalise_frame clamps it for a new frame.
Result<double> read_number(const OJson& v, std::string_view field) {
    if (!v.is_number()) return failf("invalid type for {}", field);
    return v.get<double>();
}

Result<std::optional<std::string>> read_optional_text(const OJson& v, std::string_view field) {
    // Null is a successful read of "no text", which differs from the error returned for a number
    // or a list.
    if (v.is_null()) return std::optional<std::string>();
    auto t = read_text(v, field);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
}

// Reads `field` of an object into `out` with `read`; leaves `out` alone when the key is absent.
template <class T, class Read>
Status read_member(const OJson& object, std::string_view field, bool required, T& out, Read read) {
    // Only an absent key counts as missing. A key given as null still goes to `read`, so null
    // fails for a list or a number and passes only with read_optional_text. On failure `out` keeps
    // its earlier value too.
    const auto it = object.find(field);
    if (it == object.end()) {
        if (required) return failf("missing field {}", field);
        return {};
    }
    auto v = read(*it, field);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
}

// An objective comes either as an object or as a bare array of its five values, such as
// ["obj_1","Know the budget",[],[],1].
Result<PrepObjective> read_objective(const FrameReader& reader, const OJson& v, const std::string& pointer) {
    PrepObjective o;
    if (v.is_array()) {
        // The array form has no names to match, so position decides the field and all five must be
        // there. The object form may leave out the last three, which then keep PrepObjective's
        // initial values.
        if (v.size() != 5) return fail("invalid length for an objective");
        auto id = read_text(v[0], "id");
        auto objective = read_text(v[1], "objective");
        auto useful = read_texts(v[2], "useful_outputs");
        auto evidence = read_texts(v[3], "evidence_needed");
        auto priority = read_i32(v[4], "priority");
        if (!id || !objective || !useful || !evidence || !priority) return fail("invalid objective");
        return PrepObjective{*id, *objective, *useful, *evidence, *priority};
    }
    if (!v.is_object()) return fail("invalid type for an objective");
    if (auto ok = reader.no_repeated_field(pointer, {"id", "objective", "useful_outputs", "evidence_needed", "priority"});
        !ok)
        return std::unexpected(ok.error());
    // `ok` is carried through the chain, so the first failure stops the later reads and its
    // message, naming the field, is the one returned.
    Status ok = read_member(v, "id", true, o.id, read_text);
    if (ok) ok = read_member(v, "objective", true, o.objective, read_text);
    if (ok) ok = read_member(v, "useful_outputs", false, o.useful_outputs, read_texts);
    if (ok) ok = read_member(v, "evidence_needed", false, o.evidence_needed, read_texts);
    if (ok) ok = read_member(v, "priority", false, o.priority, read_i32);
    if (!ok) return std::unexpected(ok.error());
    return o;
}

// One bad objective fails the list and with it the whole frame; a plan is not accepted with some
// of its objectives silently dropped.
Result<std::vector<PrepObjective>> read_objectives(const FrameReader& reader, const OJson& v,
                                                   const std::string& pointer) {
    if (!v.is_array()) return fail("invalid type for objectives");
    std::vector<PrepObjective> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The path carries the element's index, for example "/objectives/2" for the third, so that
        // repeated keys are looked up in this objective and not in its neighbours.
        auto o = read_objective(reader, v[i], fmt::format("{}/{}", pointer, i));
        if (!o) return std::unexpected(o.error());
        out.push_back(std::move(*o));
    }
    return out;
}

Result<MeetingFrame> read_frame_value(const FrameReader& reader, const OJson& v) {
    MeetingFrame f;
    if (v.is_array()) {
        // The same two forms as an objective: nine values in the order of meeting_frame_json's
        // keys, or an object in which only working_hypothesis is required.
        if (v.size() != 9) return fail("invalid length for a frame");
        auto version = read_i32(v[0], "version");
        auto hypothesis = read_text(v[1], "working_hypothesis");
        auto confidence = read_number(v[2], "confidence");
        auto assumptions = read_texts(v[3], "assumptions");
        // In the array form the objectives sit at index 4, so their paths begin with "/4" instead
        // of "/objectives".
        auto objectives = read_objectives(reader, v[4], "/4");
        auto outputs = read_texts(v[5], "desired_outputs");
        auto uncertainties = read_texts(v[6], "unresolved_uncertainties");
        auto steering = read_optional_text(v[7], "steering_message");
        auto target = read_i32(v[8], "quality_target");
        if (!version || !hypothesis || !confidence || !assumptions || !objectives || !outputs || !uncertainties ||
            !steering || !target)
            return fail("invalid frame");
        return MeetingFrame{*version, *hypothesis, *confidence, *assumptions, *objectives,
                            *outputs, *uncertainties, *steering, *target};
    }
    if (!v.is_object()) return fail("invalid type for a frame");
    if (auto ok = reader.no_repeated_field("", {"version", "working_hypothesis", "confidence", "assumptions",
                                                "objectives", "desired_outputs", "unresolved_uncertainties",
                                                "steering_message", "quality_target"});
        !ok)
        return std::unexpected(ok.error());
    // Fits read_objectives to the (value, field) call that read_member makes. The path must match
    // the member's key, or repeats inside an objective would be looked up in the wrong place and
    // go unnoticed.
    auto objectives = [&](const OJson& value, std::string_view) { return read_objectives(reader, value, "/objectives"); };
    Status ok = read_member(v, "version", false, f.version, read_i32);
    if (ok) ok = read_member(v, "working_hypothesis", true, f.working_hypothesis, read_text);
    if (ok) ok = read_member(v, "confidence", false, f.confidence, read_number);
    if (ok) ok = read_member(v, "assumptions", false, f.assumptions, read_texts);
    // A frame without objectives still reads successfully here. Its callers have to look:
    // ensure_meeting_frame ignores such a stored plan, and normalise_frame replaces such a reply.
    if (ok) ok = read_member(v, "objectives", false, f.objectives, objectives);
    if (ok) ok = read_member(v, "desired_outputs", false, f.desired_outputs, read_texts);
    if (ok) ok = read_member(v, "unresolved_uncertainties", false, f.unresolved_uncertainties, read_texts);
    if (ok) ok = read_member(v, "steering_message", false, f.steering_message, read_optional_text);
    if (ok) ok = read_member(v, "quality_target", false, f.quality_target, read_i32);
    if (!ok) return std::unexpected(ok.error());
    return f;
}

// The whole text as JSON, else the part from the first `open` through the last `close`.
template <class Read>
auto read_enclosed(std::string_view reply, char open, char close, std::string_view no_start, std::string_view no_end,
                   Read read) -> decltype(read(reply)) {
    const std::string_view text = trim_unicode(reply);
    // The whole text goes first so that a clean reply is not cut. The cut serves replies with
    // prose or a wrapper around the JSON: "Here you go: {...} Good luck" is reduced to {...}, and
    // a candidate list given as {"items":[...]} is reduced to its array.
    if (auto whole = read(text)) return whole;
    const auto first = text.find(open);
    if (first == std::string_view::npos) return fail(std::string(no_start));
    // Searching from the end keeps nested brackets inside the cut. It also means that two separate
    // objects, "{a} or {b}", are taken as one span, which `read` then refuses.
    const auto last = text.rfind(close);
    if (last == std::string_view::npos || last < first) return fail(std::string(no_end));
    return read(text.substr(first, last - first + 1));
}

// --- prep fields and local context ---

std::string or_not_specified(const std::string& s) { return s.empty() ? std::string("not specified") : s; }

// Only a missing title or one that is not a string becomes "Meeting"; a title stored as blank text
// is returned as it is.
std::string prep_title_or_meeting(const nlohmann::json& prep) {
    const auto it = prep.find("title");
    return it != prep.end() && it->is_string() ? it->get<std::string>() : std::string("Meeting");
}

// Other punctuation stays part of the word, so "(budget)" is kept with its parentheses.
bool is_term_separator(char32_t c) { return is_unicode_whitespace(c) || c == U',' || c == U'-' || c == U':'; }

// Words of the prep's fields long enough to find facts by, in field order.
std::vector<std::string> frame_fact_terms(const std::vector<std::string_view>& fields) {
    std::vector<std::string> terms;
    for (const auto field : fields) {
        std::size_t start = 0;
        std::size_t i = 0;
        // Length is counted in bytes of UTF-8, not letters. "Q3-budget: plan" gives "budget" and
        // "plan", as "Q3" has two bytes, while a two-letter Cyrillic word has four and passes.
        // Once the cap is reached nothing more is added, and a repeated word takes up a slot each
        // time.
        auto flush = [&](std::size_t end) {
            if (end - start >= kFrameFactTermBytes && terms.size() < kFrameFactTerms)
                terms.emplace_back(field.substr(start, end - start));
        };
        while (i < field.size()) {
            char32_t c = 0;
            const std::size_t n = code_point_at(field, i, c);
            if (is_term_separator(c)) {
                flush(i);
                // The next word begins after the separator's full length, which can be several
                // bytes. Two separators in a row leave a word of zero bytes, which flush drops.
                start = i + n;
            }
            i += n;
        }
        // Ends the last word of the field, which has no separator after it. Words therefore never
        // run from one field into the next.
        flush(field.size());
    }
    return terms;
}

std::string frame_local_context(db::Database& db, const std::vector<std::string_view>& fields) {
    std::vector<std::string> parts;
    if (auto profile = profile_evidence(db)) parts.push_back(std::move(*profile));
    const auto terms = frame_fact_terms(fields);
    if (!terms.empty()) {
        // A failed lookup is treated like an empty one: the prompt simply goes out with less
        // context.
        auto facts = memory::LocalFactStore(db).build_context_ranked(terms, kFrameFactBudget);
        if (facts && !facts->text.empty()) parts.push_back("Relevant facts:\n" + facts->text);
    }
    // The cut falls at the end, so the facts, placed after the profile, are the first to lose
    // text.
    return std::string(truncate_utf8(join(parts, "\n\n"), kFrameContextBytes));
}

// Brings a frame into the ranges the rest of the code expects. It runs on the fallback frame as
// well as on the model's, but not on a stored plan that is reused.
void normalise_frame(MeetingFrame& f, const std::string& title, const std::string& people, const std::string& topics) {
    f.version = 1;
    f.confidence = std::clamp(f.confidence, 0.0, 1.0);
    if (trim_unicode(f.working_hypothesis).empty()) f.working_hypothesis = "Prepare the user for " + title;
    // Without objectives there is nothing for a candidate to serve, so the whole frame is
    // replaced, including the hypothesis the model gave. The early return is fine because
    // fallback_frame sets a version, confidence and target already in range and at least one
    // objective.
    if (f.objectives.empty()) {
        f = fallback_frame(title, people, topics, "");
        return;
    }
    // Gaps are filled from the position: the third objective with a blank id and priority 0
    // becomes "obj_3" with priority 3. Values the model did give are kept, and the order of the
    // list is not changed.
    for (std::size_t i = 0; i < f.objectives.size(); ++i) {
        auto& o = f.objectives[i];
        const auto n = static_cast<std::int32_t>(i + 1);
        if (trim_unicode(o.id).empty()) o.id = fmt::format("obj_{}", n);
        if (o.priority < 1) o.priority = n;
    }
    // A target that is too low goes to the usual 85 and not to the limit: 74 becomes 85, while 75
    // and 80 stay as they are.
    if (f.quality_target < kLowestQualityTarget) f.quality_target = 85;
}

// --- candidates ---

std::optional<ResearchCandidate> candidate_from_element(const nlohmann::json& e) {
    // An element that cannot be used gives nullopt and is dropped alone; the rest of the list
    // survives, unlike the strict reading of a frame.
    if (!e.is_object()) return std::nullopt;
    auto text_of = [&](std::string_view key) -> std::optional<std::string> {
        const auto it = e.find(key);
        if (it == e.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto objective = text_of("objective_id");
    if (!objective) return std::nullopt;
    const auto raw_query = text_of("query");
    // Topic and query stand in for each other, so one of them is enough:
    // {"objective_id":"obj_1","query":"harbour budget"} gives "harbour budget" as topic, query and
    // source of the entity.
    const auto raw_topic = text_of("topic") ? text_of("topic") : raw_query;
    if (!raw_topic) return std::nullopt;
    ResearchCandidate c;
    c.objective_id = std::string(trim_unicode(*objective));
    c.topic = std::string(trim_unicode(*raw_topic));
    c.query = std::string(trim_unicode(raw_query ? *raw_query : c.topic));
    const auto raw_entity = text_of("entity");
    c.entity = memory::normalize_entity(raw_entity ? *raw_entity : c.topic);
    // Tested after trimming, so a field of spaces counts as missing. The objective id is only
    // required to be present; it is not compared with the frame's ids.
    if (c.objective_id.empty() || c.topic.empty() || c.query.empty()) return std::nullopt;
    c.expected_use = text_of("expected_use").value_or("helps the user prepare with more specific context");
    // Built from the trimmed and normalised values, so stray spaces around a field in the reply do
    // not lead to a different key.
    c.semantic_key = semantic_key({c.objective_id, c.entity, c.topic, c.query});
    return c;
}

// An unreadable reply and one without a usable element both give an empty list, which
// derive_research_candidates takes as the sign to use fallback_candidates.
std::vector<ResearchCandidate> candidates_from_reply(std::string_view reply) {
    auto read_array = [](std::string_view text) -> Result<nlohmann::json> {
        auto v = parse_json(text);
        if (!v) return std::unexpected(v.error());
        if (!v->is_array()) return fail("invalid type: expected an array");
        return v;
    };
    auto array = read_enclosed(reply, '[', ']', "no json array", "no json array end", read_array);
    std::vector<ResearchCandidate> out;
    if (!array) return out;
    for (const auto& element : *array)
        if (auto c = candidate_from_element(element)) out.push_back(std::move(*c));
    return out;
}

// With topics "pricing, , hiring" and title "Offsite", gives the queries "pricing Offsite current
// context" and "hiring Offsite current context"; the blank part is skipped. People come before
// topics, so they are the ones kept when the caller cuts the list to its limit.
std::vector<ResearchCandidate> fallback_candidates(const nlohmann::json& prep, const MeetingFrame& frame) {
    // Every fallback candidate is attached to the frame's first objective, since nothing here says
    // which person or topic belongs to which.
    const std::string objective = frame.objectives.empty() ? std::string("obj_1") : frame.objectives.front().id;
    const std::string title = prep_string(prep, "title");
    const std::string people = prep_string(prep, "people");
    const std::string topics = prep_string(prep, "topics");
    std::vector<ResearchCandidate> out;
    for (const auto part : split(people, ',')) {
        const std::string person(trim_unicode(part));
        if (person.empty()) continue;
        out.push_back(make_candidate(objective, person, person, fmt::format("{} {} background priorities", person, title),
                                     "helps the user tailor talking points to the person"));
    }
    for (const auto part : split(topics, ',')) {
        const std::string topic(trim_unicode(part));
        if (topic.empty()) continue;
        out.push_back(make_candidate(objective, topic, topic, fmt::format("{} {} current context", topic, title),
                                     "helps the user use specific, non-generic context"));
    }
    // The title is used alone only when no person or topic was named. The placeholder title "New
    // Meeting" says nothing to search for, so the list can end up empty.
    if (out.empty() && !trim_unicode(title).empty() && title != "New Meeting")
        out.push_back(make_candidate(objective, title, title, fmt::format("{} useful meeting preparation context", title),
                                     "finds the highest-value context implied by the meeting title"));
    return out;
}

}  // namespace

// Missing, null and non-text values all come back as an empty string, so a caller cannot tell them
// from a field that was left blank.
std::string prep_string(const nlohmann::json& prep, std::string_view key) {
    if (!prep.is_object()) return {};
    const auto it = prep.find(key);
    return it != prep.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps the order of the chat. Text that is not a JSON array gives an empty list, and a message
// without text content is skipped without affecting the others.
std::vector<std::string> chat_user_messages(std::string_view chat_json) {
    std::vector<std::string> out;
    auto chat = parse_json(chat_json);
    if (!chat || !chat->is_array()) return out;
    for (const auto& message : *chat) {
        if (!message.is_object()) continue;
        auto role = message.find("role");
        auto content = message.find("content");
        if (role != message.end() && *role == "user" && content != message.end() && content->is_string())
            out.push_back(content->get<std::string>());
    }
    return out;
}

Result<MeetingFrame> read_meeting_frame(std::string_view json_text) {
    // Runs on the raw text, so input nested too deeply is refused before any JSON tree is built
    // from it.
    if (!json_depth_within(json_text)) return fail("JSON nested deeper than 256 levels");
    OJson v;
    auto duplicates = llm::parse_json_checked(json_text, v);
    if (!duplicates) return std::unexpected(duplicates.error());
    return read_frame_value(FrameReader{std::move(*duplicates)}, v);
}

// Writes the keys that read_frame_value accepts, because the stored plan is read back through
// read_meeting_frame; a field added here needs its reader there. The ordered JSON type keeps the
// keys in the order they are set.
std::string meeting_frame_json(const MeetingFrame& frame) {
    OJson objectives = OJson::array();
    for (const auto& o : frame.objectives) {
        OJson j = OJson::object();
        j["id"] = o.id;
        j["objective"] = o.objective;
        j["useful_outputs"] = o.useful_outputs;
        j["evidence_needed"] = o.evidence_needed;
        j["priority"] = o.priority;
        objectives.push_back(std::move(j));
    }
    OJson j = OJson::object();
    j["version"] = frame.version;
    j["working_hypothesis"] = frame.working_hypothesis;
    j["confidence"] = frame.confidence;
    j["assumptions"] = frame.assumptions;
    j["objectives"] = std::move(objectives);
    j["desired_outputs"] = frame.desired_outputs;
    j["unresolved_uncertainties"] = frame.unresolved_uncertainties;
    // Written as null when there is none, which read_optional_text accepts on the way back.
    j["steering_message"] = frame.steering_message ? OJson(*frame.steering_message) : OJson(nullptr);
    j["quality_target"] = frame.quality_target;
    // Text that is not valid UTF-8 gets replacement characters; with the library's default handler
    // dump would throw instead.
    return j.dump(2, ' ', false, OJson::error_handler_t::replace);
}

// Needs no model or database and gives at least one objective, which normalise_frame and the check
// on a stored plan rely on. The ids are fixed by kind and not by count: a prep with topics but no
// people gets obj_1 and obj_3.
MeetingFrame fallback_frame(std::string_view title, std::string_view people, std::string_view topics,
                            std::string_view goal) {
    MeetingFrame f;
    f.version = 1;
    f.confidence = 0.6;
    f.quality_target = 85;
    f.working_hypothesis =
        !trim_unicode(goal).empty()
            ? fmt::format("This meeting should prepare the user to: {}", goal)
            : fmt::format("This meeting likely requires concise, specific preparation around '{}'.", title);
    f.assumptions = {"Proceed with the most useful interpretation unless later context contradicts it."};
    const std::string_view named = trim_unicode(title).empty() ? std::string_view("this meeting") : title;
    f.objectives.push_back(
        {"obj_1",
         fmt::format("Help the user walk into '{}' with specific, useful context and a sharp point of view.", named),
         {"specific talking points", "smart questions to ask", "risks or generic claims to avoid"},
         {"meeting-specific context", "credible external or local evidence"},
         1});
    if (!trim_unicode(people).empty())
        f.objectives.push_back({"obj_2",
                                fmt::format("Understand the people involved: {}", people),
                                {"counterparty context", "likely priorities"},
                                {"roles, affiliations, recent activity"},
                                2});
    if (!trim_unicode(topics).empty())
        f.objectives.push_back(
            {"obj_3",
             fmt::format("Understand the topics in a way that helps the user sound prepared: {}", topics),
             {"topic framing", "non-obvious angles"},
             {"specific facts and current context"},
             3});
    f.desired_outputs = {"sharp briefing", "talking points", "smart questions"};
    f.steering_message = "I am preparing the most useful angle I can infer and will revise if new context changes it.";
    return f;
}

Result<MeetingFrame> ensure_meeting_frame(db::Database& db, const llm::SharedLlmEngine& engine,
                                          const nlohmann::json& prep) {
    // A usable stored plan is returned as it stands, without a model call, so later changes to the
    // prep's title or people do not alter it here. One that does not read or has no objectives is
    // made again and overwritten.
    if (const auto stored = prep_string(prep, "research_plan"); !stored.empty())
        if (auto frame = read_meeting_frame(stored); frame && !frame->objectives.empty()) return frame;

    const std::string title = prep_title_or_meeting(prep);
    const std::string people = prep_string(prep, "people");
    const std::string topics = prep_string(prep, "topics");
    const std::string goal = prep_string(prep, "goal");
    const std::string context = frame_local_context(db, {title, people, topics, goal});
    const std::string entry = fmt::format(fmt::runtime(kFrameEntry), title, or_not_specified(people),
                                          or_not_specified(topics), or_not_specified(goal));
    const std::string prompt =
        fmt::format(fmt::runtime(kFramePrompt), agent::wrap_outside_content(entry, kEntrySource), context);

    std::optional<MeetingFrame> frame;
    // A failed call and an unreadable reply both leave `frame` empty and lead to the fallback, so
    // a model problem does not reach the caller as an error.
    if (auto reply = engine.simple_chat(kFrameSystem, prompt, kFrameReplyTokens, kPlanTemperature)) {
        auto read = read_enclosed(*reply, '{', '}', "no json object", "no json object end", read_meeting_frame);
        if (read) frame = std::move(*read);
    }
    if (!frame) frame = fallback_frame(title, people, topics, goal);
    normalise_frame(*frame, title, people, topics);

    // Storing is not a condition for success: a failed write is logged and the frame is still
    // returned. Without a usable stored plan, the next call then asks the model again. A prep
    // without an id is not stored at all.
    if (const auto id = prep_string(prep, "id"); !id.empty())
        log_if_failed(db::update_meeting_prep_field(db, id, "research_plan", meeting_frame_json(*frame)),
                      "[research-plan] Storing the meeting frame");
    return std::move(*frame);
}

Result<std::vector<ResearchCandidate>> derive_research_candidates(db::Database& db,
                                                                  const llm::SharedLlmEngine& engine,
                                                                  const nlohmann::json& prep,
                                                                  const MeetingFrame& frame, std::size_t max) {
    const std::string title = prep_title_or_meeting(prep);
    auto ledger = ledger_summary_for_prep(db, prep_string(prep, "id"), kLedgerRowsInPrompt);
    // A ledger that could not be read looks to the model like an empty one; research already tried
    // may then be proposed again.
    const std::string ledger_text = ledger && !ledger->empty() ? *ledger : std::string("none");
    const std::string entry = fmt::format(fmt::runtime(kCandidateEntry), title, or_not_specified(prep_string(prep, "people")),
                                          or_not_specified(prep_string(prep, "topics")),
                                          or_not_specified(prep_string(prep, "goal")));
    // The frame is a model's reading of that entry, its working hypothesis quoting it.
    const std::string prompt = fmt::format(
        fmt::runtime(kCandidatePrompt), max, agent::wrap_outside_content(entry, kEntrySource),
        agent::wrap_outside_content(meeting_frame_json(frame), "the meeting frame a model wrote from it"), ledger_text);

    std::vector<ResearchCandidate> out;
    if (auto reply = engine.simple_chat(kCandidateSystem, prompt, kCandidateReplyTokens, kPlanTemperature))
        out = candidates_from_reply(*reply);
    if (out.empty()) out = fallback_candidates(prep, frame);
    // The model may ignore the limit and the fallback does not know it, so both are cut here. The
    // first `max` entries are kept in the order given, with no ranking at this point, and a limit
    // of 0 gives an empty list.
    if (out.size() > max) out.resize(max);
    return out;
}

// Does not trim or refuse blank text, unlike candidate_from_element, so the caller has to do that
// first, as fallback_candidates does. The named initialisers must follow the order in which
// ResearchCandidate declares its members.
ResearchCandidate make_candidate(std::string_view objective_id, std::string_view entity, std::string_view topic,
                                 std::string_view query, std::string_view expected_use) {
    return {.semantic_key = semantic_key({objective_id, entity, topic, query}),
            .objective_id = std::string(objective_id),
            .entity = memory::normalize_entity(entity),
            .topic = std::string(topic),
            .query = std::string(query),
            .expected_use = std::string(expected_use)};
}

}  // namespace qv::research
