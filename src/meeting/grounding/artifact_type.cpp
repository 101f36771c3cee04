/*
 * Answers questions about an artifact type from one constant table. The enum value is the row
 * index, so the name, word floor, criteria and gold example of a type come from the same row and
 * cannot drift apart. The way in from text is the kind mapping, which turns a free-form kind into
 * an enum value that the other functions accept. Nothing here changes after compilation, so calls
 * need no order and no locking.
 */
#include "meeting/grounding/artifact_type.h"

#include "core/text.h"
#include "core/unicode.h"

namespace qv::meeting::grounding {
namespace {

// One row of the table. Rows are filled by position, so a field added or moved here has to be
// added or moved in each row too. The text is held as views of string literals, which live as long
// as the program.
struct ArtifactTraits {
    std::string_view name;
    std::size_t minimum_words;
    // Exactly three per type; the function that copies them out names the three positions one by
    // one, so a change of this size has to be made there as well.
    std::array<std::string_view, 3> criteria;
    GoldExample gold;
};

// In enum order.
constexpr std::array<ArtifactTraits, 9> kArtifactTraits = {{
    {"note",
     20,
     {"states what changed or matters", "includes why it matters", "carries source-backed specifics"},
     {"Discussed launch.",
      "Launch timing moved from June 3 to June 17 because legal review is still open. Evidence: the launch lead "
      "said, \"legal needs one more pass before we announce.\" Open dependency: final approval from Legal.",
      "Captures change, reason, evidence, and unresolved state.",
      "Does it explain what changed, why, and how we know?"}},
    {"task",
     14,
     {"names the deliverable", "tracks owner or unresolved owner state", "includes evidence and status"},
     {"Follow up.",
      "Owner the launch lead should send the launch checklist to Legal by Friday so announcement approval can "
      "unblock. Evidence: transcript segment 42. Status: ready.",
      "Has owner, deliverable, reason, due-state, evidence, and status.",
      "Could someone execute it without rereading the transcript?"}},
    {"action",
     14,
     {"states the next action", "separates known fields from unknown fields", "includes source evidence"},
     {"Send the doc.",
      "Send the launch checklist to the partner contact after finance confirms pricing. Owner confidence 0.8. Due "
      "date unknown. Source: transcript segment 42.",
      "Does not invent missing details; separates known from unknown.",
      "Are missing fields explicit instead of guessed?"}},
    {"topic",
     18,
     {"summarizes current state", "captures movement or open question", "links related evidence"},
     {"Pricing.",
      "Pricing: current state is enterprise pricing is approved, but self-serve remains unresolved. Movement: "
      "finance accepted the annual floor. Open question: monthly tier packaging. Evidence: transcript segments 18 "
      "and 27.",
      "Treats a topic as a living semantic object, not a keyword.",
      "Does it summarize evolution, not just label content?"}},
    {"decision",
     18,
     {"states the decision", "captures rationale or alternatives when known", "includes audit evidence and confidence"},
     {"They chose option A.",
      "Decision: ship the private beta before public launch. Rationale: customer calls are producing higher-quality "
      "feedback than waitlist surveys. Rejected alternative: public Product Hunt launch this week. Evidence: "
      "transcript segment 31. Confidence 0.86.",
      "Separates decision, rationale, alternatives, evidence, and certainty.",
      "Can the decision be audited later?"}},
    {"brief",
     40,
     {"synthesizes high-level meaning", "explains why it matters",
      "provides concrete evidence, risks, open loops, and next steps"},
     {"Here is what happened.",
      "The meeting is mainly about removing launch risk: legal approval is the blocker, pricing is partly settled, "
      "and the strongest next move is to send Legal the final checklist before committing to a date. Evidence: "
      "transcript segments 18, 27, and 42. Open loop: self-serve packaging.",
      "Moves from summary to prepared intelligence.",
      "Would the user be better prepared after reading it?"}},
    {"plan",
     30,
     {"defines done", "lists ordered work", "has validation checks and blocked conditions"},
     {"I will improve notes.",
      "Goal: produce evidence-backed notes. Done means every generated note has source refs, why-it-matters, "
      "confidence, and validation. Steps: add contract, wire generation, reject source-thin outputs, test "
      "weak/strong fixtures. Blocked if source refs are unavailable.",
      "Execution-ready and falsifiable.",
      "Can the system verify whether the plan was completed?"}},
    {"answer",
     20,
     {"answers directly", "states basis and caveats", "uses evidence or labels inference"},
     {"Yes, that is probably true.",
      "Yes. The transcript supports it because the launch lead moved the date after legal review came up. Evidence: "
      "segment 42. Caveat: there is no explicit final approval yet, so the launch date should stay tentative.",
      "Direct answer with basis, evidence, caveat, and uncertainty.",
      "Are claims traceable or explicitly marked as inference?"}},
    {"research",
     30,
     {"states finding", "explains relevance", "includes source-backed evidence and next use"},
     {"The market is growing.",
      "Finding: buyers are prioritizing local data control in AI meeting tooling. Why it matters: this strengthens "
      "the local-first positioning. Evidence: source card 12 quotes an IT buyer rejecting cloud recording. Next use: "
      "include this in enterprise security copy.",
      "Connects finding, relevance, source evidence, and next use.",
      "Does the research become usable context, not just a fact?"}},
}};

// Plan has the value 6 and so reads the seventh row, "plan" with a floor of 30 words. The index is
// not checked: the type must be one of the nine enumerators, and a new enumerator needs its row at
// the matching place.
const ArtifactTraits& artifact_traits(ArtifactType type) { return kArtifactTraits[static_cast<std::size_t>(type)]; }

}  // namespace

// The view points at a literal in the table, so callers may keep it without copying.
std::string_view artifact_type_name(ArtifactType type) { return artifact_traits(type).name; }

// Each name in the table maps back to its own type, "note" by way of the final fallback, so a
// stored name survives the round trip. A new type needs a line here, or its name would come back
// as a note.
ArtifactType artifact_type_from_kind(std::string_view kind) {
    // Normalising first lets the comparisons below be exact: " Action_Item " becomes "action_item"
    // and gives an action, while "action item" with a space inside matches nothing and becomes a
    // note.
    auto k = to_lower_ascii(trim_unicode(kind));
    if (k == "task") return ArtifactType::Task;
    if (k == "action" || k == "action_item") return ArtifactType::Action;
    if (k == "topic") return ArtifactType::Topic;
    if (k == "decision") return ArtifactType::Decision;
    if (k == "brief" || k == "meeting_summary") return ArtifactType::Brief;
    if (k == "plan") return ArtifactType::Plan;
    if (k == "answer") return ArtifactType::Answer;
    if (k == "research" || k == "analysis") return ArtifactType::Research;
    // An unknown kind is not reported. Something like "email" is then held to the note's floor of
    // 20 words and its criteria.
    return ArtifactType::Note;
}

std::size_t artifact_minimum_words(ArtifactType type) { return artifact_traits(type).minimum_words; }

// Returns fresh strings, so a caller can edit or extend its list without affecting the defaults
// that others get.
std::vector<std::string> default_acceptance_criteria(ArtifactType type) {
    const auto& c = artifact_traits(type).criteria;
    return {std::string(c[0]), std::string(c[1]), std::string(c[2])};
}

// Refers straight into the constant table, so the reference stays valid for the whole run and
// nothing is copied.
const GoldExample& gold_example(ArtifactType type) { return artifact_traits(type).gold; }

}  // namespace qv::meeting::grounding
