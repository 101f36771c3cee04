// The prompt library: every builder's user text (blocks, their order, which are optional, which
// input lands where), the reply-contract lines the readers depend on, and the clipping and
// target-block rules.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "meeting/grounding/target_contract.h"
#include "meeting/prompts.h"

namespace qv::meeting::prompts {
namespace {

// A user-text block: the header line and the content.
struct Block {
    std::string header;
    std::string content;
};
// Builds a block whose header has the usual "=== name ===" form, so the tables need to give just
// the name.
Block B(const std::string& name, std::string content) { return {"=== " + name + " ===", std::move(content)}; }
// Takes the header line as it stands, for blocks that do not use the "===" form, such as
// "QUESTION:" or the new-segments line.
Block H(std::string header_line, std::string content) { return {std::move(header_line), std::move(content)}; }

// Joins blocks the way the builders are expected to: header, newline, content, and one blank line
// before the next header. A block with empty content still ends in the newline after its header,
// so B("Transcript", "") gives "=== Transcript ===\n". Tests on bare input rely on that trailing
// newline.
std::string blocks(const std::vector<Block>& bs) {
    std::string out;
    for (const auto& b : bs) {
        if (!out.empty()) out += "\n\n";
        out += b.header + "\n" + b.content;
    }
    return out;
}

// Joins with single newlines and adds none at the end, to match a system text that is made up of
// exactly these lines.
std::string lines(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += (out.empty() ? "" : "\n") + l;
    return out;
}

// The name of the topics block when an outline is given. With a blank outline the tick uses the
// short name "Topics so far" and a placeholder, so the two forms are spelled out separately in its
// case.
const std::string kTopicsHeader =
    "Topics so far (reconcile the new discussion against these: continue the OPEN one, or open a NEW topic if it "
    "moved to / circled back to a different subject)";
// Used when there are notes to maintain; with blank notes the block is called just "Current Notes"
// and holds a placeholder.
const std::string kNotesHeader = "Current Notes (the set you maintain; refine/resolve by handle)";
// A complete header line with its own dashes, so it goes through H and not B.
const std::string kNewSegments = "--- NEW SEGMENTS (analyze these, output operations) ---";

// Lines that must each appear whole in the system text of answer_live_question_structure. Its case
// does not claim that they are the entire text, so other lines may stand around them, and their
// order is not checked.
const std::vector<std::string> kLiveAnswerContract = {
    "OUTPUT EXACTLY:",
    "ANSWER:",
    "- **Frame** - [high-level answer frame]",
    "- **Approach** - [2-3 concrete steps or principles]",
    "- **Proof** - [specific fact/example to cite, or \"use your best example of ...\"]",
    "- **Close** - [how to land it or transition]",
    "FACTS:",
    "- [only facts from context that support the answer]",
    "WHY:",
    "- [why this structure fits the question]",
    "Keep ANSWER under 110 words total. Keep FACTS and WHY short."};

// The entire system text of card_relevance_gate, compared as one string after lines() has joined
// it. A changed word, an added line or a different order therefore fails the case.
const std::vector<std::string> kRelevanceGate = {
    "You are a relevance filter. Does this coaching card directly relate to the conversation in the transcript?",
    "Answer \"yes\" if the card references topics, people, or issues present in the transcript.",
    "Answer \"no\" if the card discusses unrelated topics, different people, or context from a different "
    "conversation.",
    "Reply with ONLY \"yes\" or \"no\"."};

// One prompt builder with its expected output. build is called twice, once with filled inputs and
// once with empty ones, so a single row shows which blocks are required and which disappear. The
// filled inputs are short, distinct words, so a value that lands in the wrong block changes
// full_user.
struct BuilderCase {
    const char* name;
    std::function<Prompt(bool)> build;   // true: every input set; false: every input empty or blank
    std::string full_user;
    std::string bare_user;
    std::vector<std::string> contract;   // whole lines of the system text
    // When true, the joined contract must equal the system text; when false, the lines only have
    // to occur in it. Set it for a prompt whose full text is listed, and leave it out where the
    // contract is an excerpt.
    bool contract_is_whole_system = false;
};

// Gives failure output the case name; the default would print the bytes of a struct that holds a
// std::function.
void PrintTo(const BuilderCase& c, std::ostream* os) { *os << c.name; }
class Builder : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(Builder, UserTextAndReplyContract) {
    const auto& c = GetParam();
    const Prompt full = c.build(true);
    const Prompt bare = c.build(false);
    EXPECT_EQ(full.user, c.full_user);
    EXPECT_EQ(bare.user, c.bare_user);
    // The added newlines let the first and last lines be found by the same search as the others. A
    // contract line then matches only as a complete line: text that merely begins with it, or
    // contains it, does not count.
    const std::string system = "\n" + full.system + "\n";
    for (const auto& line : c.contract) EXPECT_NE(system.find("\n" + line + "\n"), std::string::npos) << line;
    if (c.contract_is_whole_system) {
        // Stricter than the search above, since it also catches extra lines and a changed order.
        EXPECT_EQ(full.system, lines(c.contract));
    }
    // The inputs never change the system text, but for the tick's target paragraph.
    if (std::string(c.name) != "unified_meeting_tick") {
        // If an input leaked into the system text, the filled and empty builds would differ.
        // Options such as the rewrite style are the same in both builds, so this says nothing
        // about them; the style and type tests further down vary those.
        EXPECT_EQ(full.system, bare.system);
    }
}

// The rows show three ways to treat an empty input. An optional block such as "Meeting Context" is
// left out together with its header. A required block such as "Recent Transcript" keeps its header
// with nothing below it. A few required blocks carry a placeholder instead, such as "(empty —
// create initial structure)" for a missing document. A builder that takes a single text passes it
// on as the whole user text, unchanged: rewrite_note keeps the spaces and newline around " a note
// \n".
INSTANTIATE_TEST_SUITE_P(
    Prompts, Builder,
    ::testing::Values(
        BuilderCase{"unified_meeting_tick",
                    [](bool all) {
                        // The transcript and the new segments are set in both builds. Notes and
                        // outline made up of white space count as missing and bring in the
                        // placeholders. When present they are treated differently: the outline is
                        // trimmed, so "  OPEN: Budget \n" becomes "OPEN: Budget", while the notes
                        // are pasted as they are, with the leading space and the final newline.
                        return unified_meeting_tick({.transcript = "TAIL",
                                                     .new_segments = "NEW",
                                                     .note_state = all ? " k_1 key-point: x\n" : " \t\n",
                                                     .meeting_context = all ? "PREP" : "",
                                                     .known_people = all ? "Ana, Bo" : "",
                                                     .target_block = all ? "Intent: x" : "",
                                                     .topic_outline = all ? "  OPEN: Budget \n" : " \n"});
                    },
                    blocks({B("Meeting Context", "PREP"), B("Target", "Intent: x"), B("Known People", "Ana, Bo"),
                            B(kTopicsHeader, "OPEN: Budget"), B(kNotesHeader, " k_1 key-point: x\n"),
                            B("Full Transcript", "TAIL"), H(kNewSegments, "NEW")}),
                    blocks({B("Topics so far", "(none yet — name the first topic with topic_status \"new\")"),
                            B("Current Notes", "(none yet — create the first notes)"), B("Full Transcript", "TAIL"),
                            H(kNewSegments, "NEW")}),
                    {"OUTPUT FORMAT: Valid JSON object, no markdown fences, no preamble.",
                     "If nothing changed this cycle, return an empty \"operations\" array.",
                     "Output VALID JSON. No trailing commas. No markdown. No explanation."}},
        BuilderCase{"extract_live_notes",
                    [](bool all) { return extract_live_notes(all ? "RECENT" : "", all ? "OLD" : "", all ? "CTX" : ""); },
                    blocks({B("Meeting Context", "CTX"), B("Already Captured", "OLD"), B("Recent Transcript", "RECENT")}),
                    blocks({B("Recent Transcript", "")}),
                    {"Be concise (under 20 words each).", "If nothing new, reply with \"none\""}},
        BuilderCase{"update_meeting_document",
                    [](bool all) {
                        // The order of the blocks is not the order of the fields: context, target
                        // and topics come first, then the document, then the new transcript. An
                        // empty document is replaced by a placeholder, but an empty transcript
                        // leaves a bare header.
                        return update_meeting_document({.current_document = all ? "DOC" : "",
                                                        .recent_transcript = all ? "RECENT" : "",
                                                        .meeting_context = all ? "CTX" : "",
                                                        .topics = all ? "Budget, Hiring" : "",
                                                        .target_block = all ? "Intent: x" : ""});
                    },
                    blocks({B("Meeting Context", "CTX"), B("Target (what these notes are meant to achieve)", "Intent: x"),
                            B("Topics Detected", "Budget, Hiring"), B("Current Document", "DOC"),
                            B("Recent Transcript (new since last update)", "RECENT")}),
                    blocks({B("Current Document", "(empty — create initial structure)"),
                            B("Recent Transcript (new since last update)", "")}),
                    {"If the current document is empty, create the initial structure from the transcript.",
                     "If nothing new to add from the recent transcript, return the document unchanged.",
                     "Output ONLY the document — no preamble, no explanation.", "## Summary", "## Topics Discussed",
                     "## Decisions", "## Action Items", "## Open Questions"}},
        BuilderCase{"rewrite_note", [](bool all) { return rewrite_note(all ? " a note \n" : "", "concise"); },
                    " a note \n", "",
                    {"Rewrite this note to be concise and clear. Keep the same meaning in fewer words. Return ONLY the "
                     "rewritten note, nothing else."},
                    true},
        BuilderCase{"meeting_title", [](bool all) { return meeting_title(all ? "T" : ""); }, "T", "",
                    {"Generate a short title (5 words max) for this meeting based on the transcript. Return ONLY the "
                     "title, nothing else."},
                    true},
        BuilderCase{"meeting_summary", [](bool all) { return meeting_summary(all ? "T" : ""); }, "T", "",
                    {"Summarize this meeting in 2-3 sentences. Focus on the key topics discussed and any outcomes."},
                    true},
        BuilderCase{"extract_decisions", [](bool all) { return extract_decisions(all ? "T" : ""); }, "T", "",
                    {"Extract decisions made in this meeting transcript. Return a JSON array where each item has: "
                     "\"decision\" (what was decided), \"context\" (brief context for why).",
                     "If there are no decisions, return an empty array [].", "Return ONLY valid JSON, no other text."},
                    true},
        BuilderCase{"extract_action_items", [](bool all) { return extract_action_items(all ? "T" : ""); }, "T", "",
                    {"Extract concrete action items from this meeting transcript.",
                     "Return a JSON array where each item has:",
                     "If there are no action items meeting this bar, return an empty array [].",
                     "Return ONLY valid JSON, no other text."}},
        BuilderCase{"summarize_meeting",
                    [](bool all) { return summarize_meeting(all ? "T" : "", all ? "INFO" : ""); },
                    blocks({B("Meeting Info", "INFO"), B("Transcript", "T")}), blocks({B("Transcript", "")}),
                    {"Summarize this meeting transcript in 3-5 sentences. Cover:",
                     "Be specific — use names, numbers, and details from the transcript."}},
        BuilderCase{"generate_meeting_notes",
                    [](bool all) { return generate_meeting_notes(all ? "CHUNK" : "", all ? "INFO" : "", all ? "QS" : ""); },
                    blocks({B("Meeting Info", "INFO"), B("Quick Summary", "QS"), B("Full Transcript", "CHUNK")}),
                    blocks({B("Full Transcript", "")}),
                    {"## Summary", "## Key Discussion Points", "## Decisions Made", "## Action Items & Follow-ups",
                     "## Open Questions"}},
        BuilderCase{"repair_meeting_notes",
                    [](bool all) {
                        // Findings, draft and excerpt are required and keep their headers when
                        // empty, while context and target drop out. The draft is the first field
                        // but follows the findings in the text.
                        return repair_meeting_notes({.current_draft = all ? "DRAFT" : "",
                                                     .target_block = all ? "Intent: x" : "",
                                                     .review_findings = all ? "FINDINGS" : "",
                                                     .transcript_excerpt = all ? "EXCERPT" : "",
                                                     .meeting_context = all ? "CTX" : ""});
                    },
                    blocks({B("Meeting Context", "CTX"), B("Target", "Intent: x"),
                            B("Review findings (observed gaps)", "FINDINGS"), B("Current draft", "DRAFT"),
                            B("Transcript excerpt", "EXCERPT")}),
                    blocks({B("Review findings (observed gaps)", ""), B("Current draft", ""), B("Transcript excerpt", "")}),
                    {"You revise a meeting-notes document.",
                     "Output ONLY the revised document — no preamble, no commentary about the findings."}},
        BuilderCase{"analyze_meeting_holistic",
                    [](bool all) {
                        // The chunk is the first field and the last block, so the model reads the
                        // background before the text it has to analyze. It is also the one block
                        // that stays when all inputs are empty.
                        return analyze_meeting_holistic({.transcript_chunk = all ? "CHUNK" : "",
                                                         .meeting_context = all ? "CTX" : "",
                                                         .meeting_summary = all ? "SUM" : "",
                                                         .already_identified = all ? "IDS" : "",
                                                         .known_people = all ? "Ana" : ""});
                    },
                    blocks({B("Meeting Context", "CTX"), B("Meeting Summary (full conversation)", "SUM"),
                            B("Already Identified", "IDS"), B("Known People", "Ana"),
                            B("Transcript Chunk to Analyze", "CHUNK")}),
                    blocks({B("Transcript Chunk to Analyze", "")}),
                    {"SPEAKER [seq] confidence=high|medium: \"[speaker label]\" is likely \"[person name]\" | [evidence]",
                     "TEXT [seq] confidence=high|medium: \"[words as transcribed]\" -> \"[corrected words]\" | [reason]",
                     "ASK: [question for the user] | [what evidence you have and what's missing]",
                     "ACTION: [who] will [what] by [when] | [full context — what was discussed, why this matters]",
                     "DECISION: [what was decided] by [who] | [what alternatives were considered, why this was chosen]",
                     "KEY: [insight] | [context — what led to this, why it's important]",
                     "- If nothing to suggest for a section, output: none"}},
        BuilderCase{"diarization_lm_correct",
                    [](bool all) { return diarization_lm_correct(all ? "T" : "", all ? "Ana, Bo" : ""); },
                    blocks({B("Transcript", "T"), B("Known People", "Ana, Bo")}), blocks({B("Transcript", "")}),
                    {"You correct transcription errors and speaker attribution in meeting transcripts.",
                     "Do NOT rewrite for style. Do NOT guess at genuinely unclear words. Only fix when you're confident.",
                     "OUTPUT FORMAT — one correction per line:", "[sequence_number] TEXT: corrected text",
                     "[sequence_number] SPEAKER: speaker_name", "If no corrections needed, output exactly: none"}},
        BuilderCase{"extract_people_from_transcript",
                    [](bool all) { return extract_people_from_transcript(all ? "T" : ""); }, "T", "",
                    {"Extract information about each person mentioned or speaking in this transcript.",
                     "Return ONLY valid JSON:"}},
        BuilderCase{"extract_facts", [](bool all) { return extract_facts(all ? "T" : ""); }, "T", "",
                    {"Extract ALL information as structured facts, one per line.",
                     "Format: entity_name.attribute = value",
                     "IMPORTANT: Extract at least ONE fact from every message. If the user said it, it matters.",
                     "Never return empty. Always find something to extract."}},
        BuilderCase{"analyze_content", [](bool all) { return analyze_content(all ? "T" : ""); }, "T", "",
                    {"You are reading a document to extract information for meeting preparation.",
                     "List everything important: people and their roles, companies, numbers, dates, skills, "
                     "achievements, decisions, relationships.",
                     "Be thorough. Write each important fact on its own line."},
                    true},
        BuilderCase{"rate_importance", [](bool all) { return rate_importance(all ? "a.b = c" : ""); }, "a.b = c", "",
                    {"Rate the importance of each fact on a 0.0-1.0 scale.",
                     "         0.9 = monetary values, deal sizes, revenue figures",
                     "         0.3 = small talk, greetings, filler",
                     "Reply with one line per fact: entity.attribute = score",
                     "Return ONLY the scored lines, nothing else."}},
        BuilderCase{"generate_talking_points",
                    [](bool all) {
                        // Nothing is optional here. Each label stays when its value is empty, so
                        // the bare text has "Title: " with its trailing space. The empty knowledge
                        // block leaves its header's newline plus the blank line between blocks,
                        // which makes three newlines in a row.
                        return generate_talking_points({.title = all ? "Q3" : "",
                                                        .attendees = all ? "Ana" : "",
                                                        .topics = all ? "Budget" : "",
                                                        .goal = all ? "Agree" : "",
                                                        .relevant_knowledge = all ? "K" : "",
                                                        .open_commitments = all ? "C" : ""});
                    },
                    "=== Meeting ===\nTitle: Q3\nAttendees: Ana\nTopics: Budget\nGoal: Agree\n\n=== Relevant "
                    "Knowledge ===\nK\n\n=== Open Commitments From Attendees ===\nC",
                    "=== Meeting ===\nTitle: \nAttendees: \nTopics: \nGoal: \n\n=== Relevant Knowledge ===\n\n\n=== "
                    "Open Commitments From Attendees ===\n",
                    {"You are a meeting prep assistant. Generate talking points for an upcoming meeting.",
                     "Return ONLY valid JSON:", "Keep each item concise."}},
        BuilderCase{"generate_domain_briefing",
                    [](bool all) {
                        // The fourth argument is appended as given, right after the newline that
                        // ends the relationships line. It therefore has to bring its own leading
                        // newline to get a blank line: "bolt\n" plus "\nOpen items:" gives the gap
                        // in the full text. When it is empty, the user text simply ends after
                        // "Relationships: \n".
                        return generate_domain_briefing(all ? "acme" : "", all ? "acme.size = 5" : "",
                                                        all ? "acme -> bolt" : "", all ? "\nOpen items:\n- call" : "");
                    },
                    "Entity: acme\n\nFacts:\nacme.size = 5\n\nRelationships: acme -> bolt\n\nOpen items:\n- call",
                    "Entity: \n\nFacts:\n\n\nRelationships: \n",
                    {"Write a 2-5 sentence briefing about this entity for a live meeting coach.",
                     "Structure: WHO they are → WHAT matters now (key numbers, status) → HISTORY (last interaction, "
                     "what was discussed) → OPEN items.",
                     "Be specific — names, numbers, dates. Skip obvious filler.",
                     "Write in third person. Keep it actionable."},
                    true},
        BuilderCase{"analyze_transcript_for_coaching",
                    [](bool all) {
                        // The arguments are transcript, prep notes, background, but the text puts
                        // the background before the prep notes. Both are plain strings, so a
                        // swapped call would compile; the values PREP and BG make it visible here.
                        return analyze_transcript_for_coaching(all ? "T" : "", all ? "PREP" : "", all ? "BG" : "");
                    },
                    blocks({B("Transcript", "T"), B("Your background", "BG"), B("Prep notes", "PREP")}),
                    blocks({B("Transcript", "")}),
                    {"You are a real-time meeting coach for \"You\". Speak up only with an insight that would change "
                     "how the user handles the next 30 seconds. Silence is better than noise.",
                     "EVERY card MUST have these layers — a card without context is useless:",
                     "OUTPUT FORMAT (each card is one block):", "ANSWER:", "SUGGEST:", "ALERT:",
                     "TRIGGER: [Speaker] said \"[exact quote]\"", "- **Frame** — [one-sentence answer frame]",
                     "- **Tie-back** — [specific fact or meeting goal to connect it to]",
                     "- **Use** — [specific data/fact to bring in]",
                     "- If you cannot fill all 4 layers with specific, non-generic information, output \"none\".",
                     "- If nothing meets the confidence bar, output \"none\"."}},
        BuilderCase{"card_relevance_gate", [](bool all) { return card_relevance_gate(all ? "CARD" : "", all ? "T" : ""); },
                    "Card: CARD\n\nTranscript: T", "Card: \n\nTranscript: ", kRelevanceGate, true},
        BuilderCase{"generate_card_headline",
                    [](bool all) { return generate_card_headline(all ? "SAID" : "", all ? "CTX" : ""); },
                    "What was said: SAID\nContext: CTX", "What was said: \nContext: ",
                    {"Write a short headline (max 10 words) about what just happened."}, true},
        BuilderCase{"generate_card_detail",
                    [](bool all) { return generate_card_detail(all ? "HEAD" : "", all ? "CTX" : ""); },
                    "Headline: HEAD\nContext: CTX", "Headline: \nContext: ",
                    {"Explain this in one sentence with specific data."}, true},
        BuilderCase{"detect_entity_mention",
                    [](bool all) { return detect_entity_mention(all ? "TEXT" : "", all ? "acme, bolt" : ""); },
                    "Entities: acme, bolt\nText: TEXT", "Entities: \nText: ",
                    {"Which entity from this list is mentioned in the text? Return the entity name or \"none\"."}, true},
        BuilderCase{"detect_commitment_made", [](bool all) { return detect_commitment_made(all ? " T " : ""); }, " T ",
                    "",
                    {"Did someone make an explicit commitment in this text? (\"I will...\", \"by Friday\", etc.)",
                     "Return \"Person → Task (by Deadline)\" or \"none\"."},
                    true},
        BuilderCase{"fact_is_contradicted",
                    [](bool all) { return fact_is_contradicted(all ? "CLAIM" : "", all ? "FACTS" : ""); },
                    "Known:\nFACTS\n\nClaim: \"CLAIM\"", "Known:\n\n\nClaim: \"\"",
                    {"Compare the CLAIM against KNOWN FACTS. Do they contradict?",
                     "If values differ, reply \"yes: [known value] vs [claimed value]\"", "If they match, reply \"no\""},
                    true},
        BuilderCase{"answer_live_question_structure",
                    [](bool all) {
                        // The question is given in both builds and is the one block that must
                        // remain. All three inputs are trimmed, so " Why Rust? \n" becomes "Why
                        // Rust?", and a context of " \n" or a background of "\t" is blank after
                        // trimming and loses its block. The background goes before the question
                        // and the context after it, although the arguments put the question first.
                        return answer_live_question_structure(" Why Rust? \n", all ? "\n CTX \n" : " \n",
                                                              all ? " BG " : "\t");
                    },
                    blocks({H("USER BACKGROUND:", "BG"), H("QUESTION:", "Why Rust?"), H("RANKED CONTEXT:", "CTX")}),
                    "QUESTION:\nWhy Rust?",
                    kLiveAnswerContract},
        BuilderCase{"expand_answer",
                    [](bool all) { return expand_answer(all ? "SO FAR" : "", "breakdown", all ? "FACTS" : ""); },
                    "What was said so far:\n\"SO FAR\"\n\nFacts available:\nFACTS",
                    "What was said so far:\n\"\"\n\nFacts available:\n",
                    {"CONTINUE by breaking this down into clear steps.",
                     "IMPORTANT: This text will be shown as a CONTINUATION of the original — same speaker, same flow. "
                     "Do NOT repeat, summarize, or reference the original. Just continue talking.",
                     "Use **bold** for key points. Use tables (| col1 | col2 |) for comparisons. Use numbered lists "
                     "for sequences."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelevanceGate, IsTheWholeFourLineText) {
    // The four lines have 106, 88, 111 and 30 bytes, which with three newlines makes 338. The case
    // above compares the prompt with kRelevanceGate; this number also catches an edit made to both
    // at once if it changes the length.
    EXPECT_EQ(card_relevance_gate("", "").system.size(), 338u);
}

// ---- Clipping and the target block ----------------------------------------------------------

struct ClipCase {
    const char* name;
    std::string in;
    // Limits the characters kept from the text. The ellipsis is not counted, so a maximum of 4
    // turns "abcdefghij" into "abcd…", which is five characters long.
    std::size_t max;
    std::string want;
};
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }
class ClipChars : public ::testing::TestWithParam<ClipCase> {};
// The order matters: "  abc  " has seven characters but fits a maximum of 5, because the spaces
// are removed before the length is compared. Cutting first would give a shorter text and an
// ellipsis it does not need.
TEST_P(ClipChars, TrimsThenCutsByCharacter) { EXPECT_EQ(clip_chars(GetParam().in, GetParam().max), GetParam().want); }
// The cases around the limit are a text of exactly the maximum, which stays whole without an
// ellipsis, and a longer one, which is cut. In never_splits_a_character a two-byte and a four-byte
// character make up the maximum of 2, so six bytes are kept before the ellipsis. White space
// outside ASCII is trimmed at both ends too, and text that is nothing but white space becomes
// empty, with no ellipsis.
INSTANTIATE_TEST_SUITE_P(
    Prompts, ClipChars,
    ::testing::Values(ClipCase{"trimmed_fits", "  abc  ", 5, "abc"},
                      ClipCase{"longer_gets_ellipsis", "abcdefghij", 4, "abcd…"},
                      ClipCase{"exactly_max_is_whole", "abcd", 4, "abcd"},
                      // Counted in characters: four two-byte letters fit a maximum of 4.
                      ClipCase{"multibyte_counted_as_characters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4,
                               "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
                      ClipCase{"never_splits_a_character", "\xC3\xA9\xF0\x9F\x98\x80xyz", 2,
                               "\xC3\xA9\xF0\x9F\x98\x80…"},
                      ClipCase{"unicode_space_trimmed", "\xC2\xA0 abc\xE3\x80\x80", 3, "abc"},
                      ClipCase{"blank_is_empty", " \t\n", 10, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Makes n different entries counted from 1, so numbered("a", 3) is a1, a2, a3. The numbers show
// which entries a limit kept and that they are the first ones in their original order.
std::vector<std::string> numbered(const char* prefix, int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

struct TargetCase {
    const char* name;
    // Fields that a case does not name keep their defaults, so each case shows the effect of just
    // the fields it sets. A contract with nothing set renders as an empty string, which the prompt
    // builders treat as having no target.
    grounding::TargetContract contract;
    std::string want;
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }
class RenderTargetBlock : public ::testing::TestWithParam<TargetCase> {};
TEST_P(RenderTargetBlock, RendersTheSetFieldsClipped) {
    // The output order is intent, audience, anchors, criteria, avoid, which is not the order of
    // the fields: success_criteria is declared before relevance_anchors. The domain context, the
    // output level and the minimum word count do not show up in the result.
    EXPECT_EQ(render_target_block(GetParam().contract), GetParam().want);
}
// Each list has its own limit: 8 anchors, 6 criteria and 3 things to avoid. The cases give one
// entry more than that, and the surplus is dropped without a mark. Text length is limited
// separately and does get an ellipsis: an intent of 300 characters is cut to 240, and an anchor of
// 61 to 60. Anchors and avoid entries share one line with a dot between them, while criteria get a
// line each.
INSTANTIATE_TEST_SUITE_P(
    Prompts, RenderTargetBlock,
    ::testing::Values(
        TargetCase{"empty", {}, ""},
        TargetCase{"intent_only", {.intent = "  Ship the notes  "}, "Intent: Ship the notes"},
        TargetCase{"blank_texts_left_out", {.intent = " \n", .audience_use = "\t"}, ""},
        TargetCase{"nine_anchors_render_eight",
                   {.relevance_anchors = numbered("a", 9)},
                   "Must address: a1 · a2 · a3 · a4 · a5 · a6 · a7 · a8"},
        TargetCase{"seven_criteria_render_six",
                   {.success_criteria = numbered("c", 7)},
                   "Done when:\n- c1\n- c2\n- c3\n- c4\n- c5\n- c6"},
        TargetCase{"four_avoid_render_three", {.disallowed = numbered("d", 4)}, "Avoid: d1 · d2 · d3"},
        TargetCase{"every_field_in_order_others_ignored",
                   {.intent = "Recap",
                    .domain_context = "finance",
                    .audience_use = "CFO reads it",
                    .success_criteria = {"names owners"},
                    .relevance_anchors = {"Q3 budget"},
                    .disallowed = {"invented numbers"},
                    .output_level = "living_update",
                    .minimum_words = 200},
                   "Intent: Recap\nRead by / used for: CFO reads it\nMust address: Q3 budget\nDone when:\n- names "
                   "owners\nAvoid: invented numbers"},
        TargetCase{"entries_clipped",
                   {.intent = std::string(300, 'i'), .relevance_anchors = {std::string(61, 'a')}},
                   "Intent: " + std::string(240, 'i') + "…\nMust address: " + std::string(60, 'a') + "…"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The meeting tick -------------------------------------------------------------------------

TEST(UnifiedMeetingTick, TargetBlockAddsTheDriftKeyOnly) {
    // The two calls differ only in the target block, so any difference between the system texts
    // comes from it.
    const auto without = unified_meeting_tick({.transcript = "T", .new_segments = "N"});
    const auto with = unified_meeting_tick({.transcript = "T", .new_segments = "N", .target_block = "Intent: x"});
    EXPECT_EQ(without.user.find("=== Target ==="), std::string::npos);
    EXPECT_EQ(without.system.find("target_drift"), std::string::npos);
    EXPECT_EQ(without.system.find("=== Target ==="), std::string::npos);
    // The target paragraph is appended at the end, so the text without a target must be a prefix
    // of the text with one. This has to be an ASSERT: the substr below takes that length as its
    // start position, which is meaningful only if the prefix holds.
    ASSERT_TRUE(with.system.starts_with(without.system));
    const std::string paragraph = with.system.substr(without.system.size());
    // The paragraph refers to the target by the header the user text gives it, so renaming the
    // block means changing both places.
    EXPECT_NE(paragraph.find("=== Target ==="), std::string::npos);
    EXPECT_NE(paragraph.find("Include ONE additional key in the same JSON object: \"target_drift\""),
              std::string::npos);
}

TEST(UnifiedMeetingTick, ReplySkeletonKeysInOrder) {
    // Empty inputs are enough, because the reply format is part of the fixed system text.
    const std::string system = unified_meeting_tick({}).system;
    // The search starts at the format line together with the opening brace, so a key that the
    // instructions mention earlier cannot be taken for the one in the skeleton.
    std::size_t at = system.find("OUTPUT FORMAT: Valid JSON object, no markdown fences, no preamble.\n{");
    ASSERT_NE(at, std::string::npos);
    // The closing quote is part of each key, so "topic" does not match inside "topic_status".
    // Where a sample value is listed, such as the null for coaching, that value is fixed as well.
    for (const char* key : {"\"topic_status\": \"continue|new\"", "\"topic\": ", "\"sealed_topic_summary\": null",
                            "\"operations\": [", "\"op\": \"upsert\"", "\"kind\": \"key-point|decision|action-item\"",
                            "\"confidence\": 0.0", "\"speaker_corrections\": [", "\"seq\": 7",
                            "\"speaker\": \"Speaker_2\"", "\"coaching\": null"}) {
        // Each search begins where the previous key was found. A key that appears only before that
        // point is reported as missing, which is how the loop checks the order.
        const std::size_t next = system.find(key, at);
        ASSERT_NE(next, std::string::npos) << key << " missing or out of order";
        at = next;
    }
}

TEST(UnifiedMeetingTick, KnownPeopleEndBeforeACharacterAcrossByte500) {
    // A two-byte letter takes bytes 499 and 500 (0-based): the block keeps the 499 bytes before it.
    const std::string people = std::string(499, 'a') + "\xC3\xA9" + "bob";
    // The list has 499 + 2 + 3 = 504 bytes. A cut at 500 would keep half of the two-byte letter
    // and produce invalid UTF-8, so the cut moves back to 499. The next block has to follow at
    // once, which shows that no ellipsis is added here, unlike in clip_chars.
    const std::string user = unified_meeting_tick({.known_people = people}).user;
    EXPECT_NE(user.find("=== Known People ===\n" + std::string(499, 'a') + "\n\n=== Topics so far"),
              std::string::npos);

    // One byte less in front: the letter now takes bytes 498 and 499, the kept text is exactly 500
    // bytes long, and only "bob" is dropped. Together the two inputs show that the limit counts
    // bytes, not characters.
    const std::string fits = std::string(498, 'a') + "\xC3\xA9" + "bob";
    EXPECT_NE(unified_meeting_tick({.known_people = fits}).user.find(std::string(498, 'a') + "\xC3\xA9\n\n"),
              std::string::npos);
}

// ---- Style and type tables --------------------------------------------------------------------

TEST(RewriteNote, InstructionByExactStyle) {
    // Styles are compared exactly and with case, so "Professional" and the empty string both get
    // the general instruction instead of an error.
    const std::pair<const char*, const char*> cases[] = {
        {"professional", "Rewrite this note in a professional, business-appropriate tone."},
        {"detailed", "Expand this note with more detail and context while keeping it accurate."},
        {"concise", "Rewrite this note to be concise and clear. Keep the same meaning in fewer words."},
        {"Professional", "Improve this note."},
        {"", "Improve this note."}};
    // SCOPED_TRACE adds the style to a failure message, which would otherwise not tell which row
    // of the table failed.
    for (const auto& [style, instruction] : cases) {
        SCOPED_TRACE(style);
        // The closing sentence is shared by all styles, so a new style has to supply just its own
        // instruction. Comparing the entire text also shows that nothing stands between the two.
        EXPECT_EQ(rewrite_note("n", style).system,
                  std::string(instruction) + " Return ONLY the rewritten note, nothing else.");
    }
}

TEST(ExpandAnswer, InstructionByExactType) {
    // Most entries end with a newline, so an instruction that goes on along the same line would
    // fail. "Detail" differs from "detail" only in case and gets the general instruction; its
    // expected text runs on to "IMPORTANT:" to show that the shared rules follow directly after
    // one blank line.
    const std::pair<const char*, const char*> cases[] = {
        {"detail", "CONTINUE this answer — the user is still speaking. Add the WHY and HOW:\n"},
        {"angle", "CONTINUE by adding a complementary perspective.\n"},
        {"examples", "CONTINUE by adding a concrete example.\n"},
        {"breakdown", "CONTINUE by breaking this down into clear steps.\n"},
        {"objection", "CONTINUE by preemptively addressing the likely pushback.\n"},
        {"Detail", "CONTINUE this answer with more substance. Pick up where it left off naturally.\n\nIMPORTANT:"}};
    for (const auto& [type, start] : cases) {
        SCOPED_TRACE(type);
        const std::string system = expand_answer("a", type, "f").system;
        // Only the two ends are compared, because the instruction comes first and the shared
        // formatting rules come last. The full text is printed on failure, since a failed
        // starts_with shows nothing but false.
        EXPECT_TRUE(system.starts_with(start)) << system;
        EXPECT_TRUE(system.ends_with("Use numbered lists for sequences.")) << system;
    }
}

}  // namespace
}  // namespace qv::meeting::prompts
