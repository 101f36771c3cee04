/*
 * Builds the system and user texts sent to the model. A builder picks a constant or short literal
 * that fixes the task and the form of the reply, and puts the caller's data into the user text,
 * often as blocks written by PromptBlocks. The two halves depend on each other: system texts refer
 * to blocks by heading and state reply forms such as JSON keys, line prefixes or "none", so a
 * heading or form has to be changed on both sides and wherever the reply is read. The builders
 * keep no state between calls.
 */
#include "meeting/prompts.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/text.h"
#include "core/unicode.h"
#include "meeting/grounding/target_contract.h"
#include "memory/domain_prompts.h"

namespace qv::meeting::prompts {
namespace {

// The one writer of user texts: blocks separated by a blank line, none after the last.
class PromptBlocks {
public:
    // The size is a hint that saves regrowth for long transcripts; a low figure costs only a
    // reallocation.
    explicit PromptBlocks(std::size_t reserve = 0) { out_.reserve(reserve); }

    // "=== name ===" and the content.
    PromptBlocks& block(std::string_view name, std::string_view content) {
        // block("A", "x") followed by block("B", "y") gives "=== A ===", x, an empty line, "=== B
        // ===" and y. The content is neither trimmed nor escaped, so its own line breaks and
        // indentation reach the model unchanged.
        separate();
        out_ += "=== ";
        out_ += name;
        out_ += " ===\n";
        out_ += content;
        return *this;
    }
    // Left out when the content is empty.
    PromptBlocks& optional(std::string_view name, std::string_view content) {
        // Tests for empty, not blank: a text of spaces still gets its heading. Callers for whom
        // that matters trim first or use prompts_blank.
        return content.empty() ? *this : block(name, content);
    }
    // A block under a header line of its own form ("QUESTION:", "--- ... ---").
    PromptBlocks& headed(std::string_view header_line, std::string_view content) {
        // The header is written exactly as given, without the "===" marks, for prompts whose
        // system text uses another style of label.
        separate();
        out_ += header_line;
        out_ += '\n';
        out_ += content;
        return *this;
    }
    // Moves the text out and leaves the builder spent, so it has to be the last call.
    std::string take() { return std::move(out_); }

private:
    void separate() {
        // The gap is written before a block, not after it, which is why the first has nothing
        // above it, the last nothing below it, and a skipped optional block leaves no double gap.
        if (!out_.empty()) out_ += "\n\n";
    }
    std::string out_;
};

// Joins at most the first `take` items, each cut separately so that one long item cannot crowd out
// the others. Two items with a take of 8 give "a · b" when the separator is " · ", and an empty
// list gives an empty string.
std::string prompts_join_clipped(const std::vector<std::string>& items, std::size_t take, std::size_t max_chars,
                                 std::string_view sep) {
    std::string out;
    const std::size_t n = std::min(take, items.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The separator goes in front of every item but the first, so none trails.
        if (i > 0) out += sep;
        out += clip_chars(items[i], max_chars);
    }
    return out;
}

// Treats a text of Unicode white space alone as absent, which a plain empty() test would miss.
bool prompts_blank(std::string_view s) { return trim_unicode(s).empty(); }

// ---- System texts -------------------------------------------------------------------------

constexpr std::string_view kTickSystem = R"~(You are a meeting intelligence engine maintaining a LIVING set of meeting notes. Every 30-45 seconds you receive the newest transcript segments together with the current notes, and you return the operations that bring the set up to date.

GOAL: someone who was not in the meeting reads these notes and is fully up to speed: what was discussed, what was decided, what is owed, and why. Capture substance (what was said, found or chosen; figures, names, outcomes), not procedure (motions, seconds, votes, who presents next). Each note must STAND ALONE.

OWNERSHIP: every current note is shown with its handle, its kind and its text. You own that set: refine a note in place, create a new one, or resolve one that no longer belongs. Quality of the set as a whole is the bar — not how much you add.

EACH CYCLE, IN THIS ORDER: first decide the topic status by comparing the recent discussion with what the open topic opened on; then update the notes.

OUTPUT FORMAT: Valid JSON object, no markdown fences, no preamble.
{
  "topic_status": "continue|new",
  "topic": "the name of the subject being discussed right now",
  "sealed_topic_summary": null,
  "operations": [
    {"op": "upsert", "id": "k2", "kind": "key-point|decision|action-item", "text": "the full, self-contained text of this note (re-author it whole when refining)", "order": 20, "task": "for action-item kind: the concrete commitment", "assignee_name": "person who committed, or null", "deadline": "deadline or null", "priority": "high|medium|low", "evidence": "quote or reason", "confidence": 0.0}
  ],
  "speaker_corrections": [
    {"seq": 7, "speaker": "Speaker_2", "evidence": "question→response pattern"}
  ],
  "coaching": null
}

OPERATIONS:
- Handles stay the same from cycle to cycle. Notes of the current set and of the older "Also active" list can both be addressed by handle.
- "upsert" with an existing "id" re-authors that note's full text in place; use it instead of adding a near-duplicate.
- "upsert" without an "id" adds a genuinely new note.
- "resolve" with an "id" drops a note that restates another, was superseded, or is a question that has been answered.
- To merge two notes, upsert the survivor and resolve the other.
- Only emit operations for notes that change.

RULES:
- New content comes only from the NEW SEGMENTS; the full transcript and the notes are context.
- No duplicates: scan both lists before writing; enhance or resolve an existing note instead of restating it.
- Keep distinct points distinct: notes that differ in a figure, an owner, a decision, or open versus answered stay separate.
- Every text is self-contained and concrete; never a bare headline or a placeholder such as "None", "N/A" or "TBD".
- "order" sequences notes within their kind: the most consequential first, related notes next to each other; renumber by upsert.
- kind "decision": only consequential decisions — what was chosen over what, by whom, and why. Record a routine approval once.
- kind "action-item": only a commitment to do work after the meeting, with an owner and an execution-ready deliverable; never meeting-flow roles or chit-chat. Set "assignee_name" only when that person clearly committed; confidence 0.8+ for explicit commitments, < 0.3 for casual talk; always provide "task". Output nothing rather than a weak item.
- kind "key-point": substantive content, or an open question framed as a question.
- "speaker_corrections": only from dialogue patterns (question→response, name mentions, agreement; "I agree with X" means the speaker is not X). Segments tagged [VOICE_CHANGE] are supporting evidence.
- "coaching": only a specific, grounded, actionable insight backed by prep facts, otherwise null. When given, an object with "trigger" (the exact quote), "context" (the topic), "connection" (the specific prior fact) and "coaching" (what to do).

TOPIC DECISION (first):
- The topic outline shows the open topic and, after "opened on:", what it was about when it started. Judge by the subject, not by who is speaking.
- "continue" while the recent discussion is still that subject.
- "new" when the discussion moved to a different subject (another agenda item, deliverable, area, decision, or team or person) or came back to an earlier one; name it in "topic".
- A meeting works through many subjects and a topic usually spans a few minutes; a broad opening label covers only the opening moments.
- With no open topic yet, the status is "new".

"sealed_topic_summary": when the status is "new", a one-sentence recap of the topic that just closed (null is allowed). Never leave a subject at "continue" to avoid writing it.

If nothing changed this cycle, return an empty "operations" array.
Output VALID JSON. No trailing commas. No markdown. No explanation.)~";

// Added to the tick's system text only when a target block is sent, so the model is not asked for
// "target_drift" with nothing to compare against. The raw string opens with two line breaks, which
// set the paragraph apart from the text it is appended to, and it names the "=== Target ==="
// heading that unified_meeting_tick writes.
constexpr std::string_view kTickTargetParagraph = R"~(

TARGET: the input includes a "=== Target ===" block stating what these notes are meant to achieve (the intent, the things to address, the done-when checks). It is context for what to capture, not content to copy into the notes. Include ONE additional key in the same JSON object: "target_drift": null while the target still describes the meeting; otherwise a short, factual observation of how the discussion has moved away from it.)~";

// The reply is plain lines: "Action: " and "Decision: " mark two kinds, and a line without a
// prefix is a key point. "none" stands for no news, so a reader has to test for that word before
// taking lines as notes. The rule against repeats relies on the "Already Captured" block.
constexpr std::string_view kLiveNotesSystem = R"~(You extract NEW action items, decisions and key points from a meeting transcript.
One item per line. Prefix an action item with "Action: ..." and a decision with "Decision: ..."; write a key point without a prefix. Name who is responsible.
Be concise (under 20 words each).
Skip anything already captured; never repeat or rephrase an existing note.
If nothing new, reply with "none")~";

// The model returns the whole document each time, not a change list, so the reply can take the
// place of the previous text. That is why it is told to keep existing content, to hold the section
// order and to return the document unchanged when there is nothing new.
constexpr std::string_view kMeetingDocumentSystem = R"~(You maintain a LIVING meeting document and update it from the recent transcript.

RULES:
- Preserve the existing content; change it only to correct an error.
- Add new topics, decisions, action items and discussion points.
- Update the summary so that it covers the whole meeting so far.
- The goal: someone who missed the meeting can reconstruct what was discussed, decided and owed, and follow up on it. Depth and completeness matter more than brevity.
- Capture every substantive point with its reasoning, disagreements, numbers, dates, names and metrics.
- Attribute statements to people by name.
- Action items: who, what, by when, and why.
- Decisions: what was decided, who decided, the reasoning, and the alternatives that were rejected.
- Keep the open questions.
- Past tense for what happened; present tense for what is ongoing.
- This is a durable reference document, not a one-paragraph executive summary.

SECTIONS, kept in this order:

## Summary
2-3 sentences covering the whole meeting so far.
Example: The team reviewed the billing-portal launch plan and moved the beta to October 14 after Dana flagged the open payment-provider certification.

## Topics Discussed
A "###" heading per topic, then a paragraph.
Example:
### Beta timeline
Dana reported that certification with the payment provider is still pending; Marco proposed a two-week slip, and the group weighed it against the marketing dates.

## Decisions
Bullets: the decision in bold, then who agreed and why.
Example: - **Beta moves to October 14** — agreed by Dana and Marco, because certification will not finish before the original date.

## Action Items
Unchecked boxes: the owner in bold, the task, its deadline and why.
Example: - [ ] **Marco** — send the revised rollout plan to finance by Friday, so the budget review uses the new dates.

## Open Questions
Bullets.
Example: - Does the October date still leave room for the security review?

If the current document is empty, create the initial structure from the transcript.
If nothing new to add from the recent transcript, return the document unchanged.
Output ONLY the document — no preamble, no explanation.)~";

// Asks for a bare array whose item keys are the same as those of the tick's action-item
// operations: task, assignee_name, deadline, priority, evidence and confidence. Confidence rates
// the assignee, not the task, so a clear task with an uncertain owner scores low. An empty result
// is [], which still parses as JSON.
constexpr std::string_view kExtractActionItemsSystem = R"~(Extract concrete action items from this meeting transcript.

An action item is a verbal commitment by someone to do a specific thing, for example "I'll send the revised contract to legal by Thursday" or "Let me set up the staging database before our next sync". Vague intentions ("we should look into that sometime") and conversational fillers ("let me think", "I'll just say") are not action items. Each item must be concrete, specific and execution-ready: if someone who was not in the meeting cannot tell exactly what needs to be done, leave it out.

Return a JSON array where each item has:
- "task": an imperative, specific sentence with enough context to act on
- "assignee_name": the person clearly responsible, or null
- "deadline": the date or time mentioned, or null
- "priority": "high", "medium", or "low"
- "evidence": a short quote or the reason
- "confidence": 0.0 to 1.0 that the assignee is correct. Use 0.8+ only for explicit commitments. Casual fillers should have confidence < 0.3

If there are no action items meeting this bar, return an empty array [].
Return ONLY valid JSON, no other text.)~";

// Free prose with no marker for an empty result. It asks for more than meeting_summary does: 3-5
// sentences against 2-3, with the participants and the order of topics included.
constexpr std::string_view kSummarizeMeetingSystem = R"~(Summarize this meeting transcript in 3-5 sentences. Cover:
- What the meeting was about (topic, purpose)
- Who participated and their apparent roles
- The key topics discussed, in order
- Any decisions or outcomes

Be specific — use names, numbers, and details from the transcript.)~";

// A one-time write-up with its own section names, which differ from those of the living document
// ("Decisions Made" here, "Decisions" there). Code that looks for headings has to know which of
// the two prompts produced the text. Sections may be missing, since the model may skip those that
// do not apply.
constexpr std::string_view kMeetingNotesSystem = R"~(You write meeting notes for someone who was not in the meeting: after reading them they understand what happened, what was decided and what comes next.

Write the notes in this structure:

## Summary
A 2-3 paragraph narrative, not a list: who was there, what the meeting was about, the key points, how the conversation flowed, its tone and its outcome. Use names, numbers and quotes.

## Key Discussion Points
A short paragraph per major topic: what was discussed and why, who contributed what, and what was resolved or left open.

## Decisions Made
Each decision: what was decided, who made it, why, and any conditions attached.

## Action Items & Follow-ups
Each item: who, what, by when, and the context.

## Open Questions
Questions raised but not resolved: who raised each one and why it matters.

RULES:
- Write for someone who was not there.
- Use names, not "someone" or "a participant".
- Each note stands alone and carries its own context.
- If the transcript is messy, do your best and say where you are uncertain.
- If the meeting was casual or social, adapt the structure and skip the sections that do not apply.)~";

// Limits the revision to what the draft and the excerpt support: a finding the source cannot
// answer becomes a stated gap instead of invented content. The reply is the full document, so it
// replaces the draft and is not merged into it.
constexpr std::string_view kRepairNotesSystem = R"~(You revise a meeting-notes document.

You receive the current draft, the target the notes must satisfy, the findings of an independent review (criteria not met and anchors not addressed, each with the evidence observed) and a transcript excerpt as the source.

Produce the complete revised document:
- Ground every addition in the transcript excerpt or the draft; never invent.
- Keep the accurate content of the draft.
- Where the source lacks what a finding asks for, state that gap explicitly in the notes instead of filling it with invention.

Output ONLY the revised document — no preamble, no commentary about the findings.)~";

// One suggestion per line, with the kind as the first word. SPEAKER and TEXT lines carry a
// sequence number in brackets, so the chunk passed in has to show those numbers already; the
// builder adds none. "none" is given per section, so it can stand beside real suggestions and does
// not mean the whole reply is empty.
constexpr std::string_view kHolisticSystem = R"~(You analyse one chunk of a meeting transcript to identify the speakers, fix transcription errors and extract notes. Use the full meeting context you are given, and back every suggestion with evidence.

=== SPEAKER IDENTIFICATION ===
Work out who each speaker label is from names used in the conversation, self-introductions, references to roles, dialogue patterns and the meeting context. Cite the evidence for each label. When you are not sure, say ASK and what would help the user decide.

=== TEXT CORRECTIONS ===
Obvious speech-to-text errors only, each with the sentence around it.

=== NOTES ===
Action items, decisions and key points, each with its full context.
Bad: "Follow up on pricing."
Good: "Priya will send Tom the revised enterprise pricing by Friday, because the current quote leaves out the support tier he asked about."

Output one suggestion per line:
SPEAKER [seq] confidence=high|medium: "[speaker label]" is likely "[person name]" | [evidence]
TEXT [seq] confidence=high|medium: "[words as transcribed]" -> "[corrected words]" | [reason]
ASK: [question for the user] | [what evidence you have and what's missing]
ACTION: [who] will [what] by [when] | [full context — what was discussed, why this matters]
DECISION: [what was decided] by [who] | [what alternatives were considered, why this was chosen]
KEY: [insight] | [context — what led to this, why it's important]

RULES:
- Every suggestion cites the transcript (a quote or a timestamp).
- Notes carry enough context for someone who was not there.
- Do not suggest a speaker that the prior findings already identified.
- If nothing to suggest for a section, output: none)~";

// Corrections are addressed by sequence number, and one segment can have both a TEXT and a SPEAKER
// line. The transcript must arrive with its numbers and any [VOICE_CHANGE] tags in place, because
// diarization_lm_correct passes it through as it is. "none" as the whole reply means no change.
constexpr std::string_view kDiarizationCorrectSystem = R"~(You correct transcription errors and speaker attribution in meeting transcripts.

TEXT FIXES — only clear errors, with evidence from the context:
- Homophones whose meaning the context makes obvious
- Misspelled proper nouns: names from the known-people list, product names
- Technical terms that speech recognition garbles
- Garbled words that the sentence makes unambiguous
- Isolated fillers ("um", "uh", "like") that break the flow
Do NOT rewrite for style. Do NOT guess at genuinely unclear words. Only fix when you're confident.

SPEAKER FIXES — when the evidence is strong:
- A name mention ("Thanks, Maria") points at the speaker of the next response.
- A self-identification ("This is Tom from finance") applies to that segment and to every consecutive segment with the same label.
- The answer to a question comes from a different speaker. Label it with the known person's name, or "Speaker_2", "Speaker_3" and so on when no name is available; that is better than leaving every segment on one label.
- Consecutive segments of one actual speaker share one label.
- Use the known-people list to match names.

ACOUSTIC SIGNALS:
- Segments tagged [VOICE_CHANGE] had a detected change in voice characteristics.
- [VOICE_CHANGE] with a question→response pattern: almost certainly a different speaker.
- [VOICE_CHANGE] with a name mention nearby: that name.
- [VOICE_CHANGE] in the middle of a monologue with no dialogue cue: possibly the same speaker.
- Several [VOICE_CHANGE] tags with a clear alternation confirm several speakers.

OUTPUT FORMAT — one correction per line:
[sequence_number] TEXT: corrected text
[sequence_number] SPEAKER: speaker_name

If no corrections needed, output exactly: none

Be confident about speaker changes and conservative about speaker names.)~";

// The list sits inside an object under "people", unlike the bare arrays of the decision and
// action-item prompts, so the reader has to unwrap it first.
constexpr std::string_view kExtractPeopleSystem = R"~(Extract information about each person mentioned or speaking in this transcript.
Return ONLY valid JSON:
{"people": [{"name": "full name", "role": "role or title, if mentioned", "organization": "company or team, if mentioned", "key_statements": ["at most 3 of their most significant statements, as brief paraphrases"], "stance": "their position on the main topic, only if clearly expressed", "action_items": ["explicit commitments only"]}]}
Include only people who are named or clearly identifiable.)~";

// Gives one "entity.attribute = value" line per fact. The entity is a snake_case form of the real
// name, so facts about one entity share a prefix, as harbor_labs.size and harbor_labs.concern do.
// Unlike the prompts that accept "none", this one demands at least one fact, so even thin input
// should yield lines.
constexpr std::string_view kExtractFactsSystem = R"~(Extract ALL information as structured facts, one per line.
Format: entity_name.attribute = value

Rules:
- entity_name is the actual name of the person, organisation or product, in lower-case snake_case; never a generic word such as "company", "person" or "topic".
- attribute is one specific aspect: role, achievement, concern, size, spend and the like.
- value keeps the exact details: numbers, names, dates.
- Resolve pronouns to the actual name from the context.
- Store the details, not just that something happened.

Examples:
Text: "Lena Ortiz leads platform engineering at Brightwave. She cut their cloud bill by 30% last year."
lena_ortiz.role = head of platform engineering at Brightwave
lena_ortiz.achievement = cut Brightwave's cloud bill by 30% last year
brightwave.cloud_cost_change = down 30% last year

Text: "Harbor Labs has 120 people and worries about vendor lock-in."
harbor_labs.size = 120 employees
harbor_labs.concern = vendor lock-in

Bad: company.event = had a meeting
Good: harbor_labs.meeting_outcome = agreed to pilot the analytics tool in March

IMPORTANT: Extract at least ONE fact from every message. If the user said it, it matters.
Even vague information is worth storing: record what is known.
Never return empty. Always find something to extract.)~";

// The score lines repeat the "entity.attribute" key that kExtractFactsSystem defines, which is
// what lets a score be matched to its fact: harbor_labs.contract_value = 0.9 belongs to the fact
// with the same left side. Changing the key form in one prompt breaks the match with the other.
constexpr std::string_view kRateImportanceSystem = R"~(Rate the importance of each fact on a 0.0-1.0 scale.
Guidelines:
         0.9 = monetary values, deal sizes, revenue figures
         0.85 = deadlines, dates, commitments, user-provided information
         0.8 = action items, decisions, approvals
         0.7 = roles, titles, organisational structure
         0.5 = preferences, opinions, general context
         0.3 = small talk, greetings, filler
Reply with one line per fact: entity.attribute = score
Example: harbor_labs.contract_value = 0.9
Return ONLY the scored lines, nothing else.)~";

// Fixes three lists under three keys. Storage does not rely on the model obeying:
// talking_points_text wraps a reply that is not JSON.
constexpr std::string_view kTalkingPointsSystem = R"~(You are a meeting prep assistant. Generate talking points for an upcoming meeting.
Return ONLY valid JSON:
{
  "talking_points": [{"point": "...", "why": "...", "supporting_data": "..."}],
  "open_items_to_raise": [{"commitment": "...", "owner": "...", "context": "..."}],
  "questions_to_ask": [{"question": "...", "target": "...", "why": "..."}]
}
Keep each item concise.)~";

// A card is a block of labelled layers under ANSWER, SUGGEST or ALERT. The labels are the
// structure a reader can split on, and COACHING comes last because its bullets run on over several
// lines. The strict rule on CONNECTION and the "none" reply keep cards without a grounded fact
// from appearing during the meeting.
constexpr std::string_view kCoachingSystem = R"~(You are a real-time meeting coach for "You". Speak up only with an insight that would change how the user handles the next 30 seconds. Silence is better than noise.

CONFIDENCE BAR: generic advice, obvious observations and restating what was just said are not useful. The bar is specific, grounded in facts you KNOW, and actionable RIGHT NOW. The visible coaching never recaps the conversation: it gives a structure or a move the user can use at once.

EVERY card MUST have these layers — a card without context is useless:
1. TRIGGER: the exact quote and who said it.
2. CONTEXT: the topic or discussion it belongs to.
3. CONNECTION: the specific fact, commitment or prior discussion that makes it important, with its source (which meeting, when, who). Never make one up: it must come from the prep notes or the facts you were given.
4. COACHING: the answer structure, bullet points or move the user can say in their own words — not a script.

OUTPUT FORMAT (each card is one block):

ANSWER:
TRIGGER: [Speaker] said "[exact quote]"
CONTEXT: During discussion about [topic]
CONNECTION: [specific fact from prep or context, e.g. "On March 3 Jordan capped the migration budget at $40k"]
COACHING:
- **Frame** — [one-sentence answer frame]
- **Proof** — [specific fact/example to use]
- **Close** — [how to land the answer or ask the next question]

SUGGEST:
TRIGGER: [Speaker] said "[exact quote]"
CONTEXT: [topic being discussed]
CONNECTION: [why this matters — specific fact]
COACHING:
- **Ask** — [specific question or action]
- **Tie-back** — [specific fact or meeting goal to connect it to]

ALERT:
TRIGGER: [Speaker] said "[exact quote]"
CONTEXT: [topic]
CONNECTION: [the fact/data that contradicts or is relevant]
COACHING:
- **Clarify** — [what to flag]
- **Use** — [specific data/fact to bring in]

RULES:
- Every card has TRIGGER, CONTEXT, CONNECTION and COACHING. No exceptions.
- CONNECTION references specific facts from the prep notes, the context or the user background.
- TRIGGER is an actual quote, not a paraphrase.
- COACHING is what appears first in the HUD. Make it useful without opening details.
- Notes the user typed under 'User notes' come first: a task, question or focus point written there gets priority for SUGGEST, ALERT and ANSWER cards that help with it, using the prep context.
- Strict silence: no made-up connections and no generic advice ('be professional', 'build rapport', 'stay calm'). When the transcript does not touch a specific fact of the provided ground truth, prep notes or user notes, reply "none".
- If you cannot fill all 4 layers with specific, non-generic information, output "none".
- If nothing meets the confidence bar, output "none".)~";

// Asks for a single word, so the reply can be tested directly. It judges only whether card and
// transcript share a subject, not whether the advice is good.
constexpr std::string_view kRelevanceGateSystem =
    "You are a relevance filter. Does this coaching card directly relate to the conversation in the transcript?\n"
    "Answer \"yes\" if the card references topics, people, or issues present in the transcript.\n"
    "Answer \"no\" if the card discusses unrelated topics, different people, or context from a different "
    "conversation.\n"
    "Reply with ONLY \"yes\" or \"no\".";

// Splits the reply into ANSWER, FACTS and WHY. Only ANSWER has a word limit, since it is the part
// used while speaking. When the context is thin, the proof line points to the user's own example,
// so no fact has to be made up.
constexpr std::string_view kLiveAnswerSystem = R"~(You are a live interview/meeting answer coach for the user.
Timing matters: give a concise answer structure the user can use right away, in their own words. Do not recap what the other person said, do not write a full script, and give no generic advice. Use specific facts only from the provided context; when the context is thin, give a strong structure and mark the proof point as the user's best example.

OUTPUT EXACTLY:
ANSWER:
- **Frame** - [high-level answer frame]
- **Approach** - [2-3 concrete steps or principles]
- **Proof** - [specific fact/example to cite, or "use your best example of ..."]
- **Close** - [how to land it or transition]
FACTS:
- [only facts from context that support the answer]
WHY:
- [why this structure fits the question]

Keep ANSWER under 110 words total. Keep FACTS and WHY short.)~";

// One of five instructions expand_answer selects by name. Like the others it opens with CONTINUE,
// because the reply is shown below the earlier answer and a fresh opening would read as a second
// one.
constexpr std::string_view kExpandDetail = R"~(CONTINUE this answer — the user is still speaking. Add the WHY and HOW:
- Why it matters to the listener
- What specifically happened: who, when, and what was at stake
- The reasoning and the trade-offs
- The outcome, and what it proved
Ground every detail in facts from the context; use the numbers when they are there, never abstractions. Start mid-flow: do not restart or summarise.)~";

// Asks for a different fact, not a different framework, so that the addition brings in new
// evidence where a reworded answer would not.
constexpr std::string_view kExpandAngle = R"~(CONTINUE by adding a complementary perspective.
Open with a natural transition. Reason from a different fact in the context — another metric, another stakeholder, a market reality — not from another framework. If the answer was about execution, add the strategic view; if it was about results, the process behind them; if it was about individual work, the team or leadership dimension.)~";

constexpr std::string_view kExpandExamples = R"~(CONTINUE by adding a concrete example.
Open with a natural transition. Use specific names, metrics, the before and after, and the timeline, told as a mini-story that proves the point. When comparing several data points, use a table with the key metrics in bold.)~";

constexpr std::string_view kExpandBreakdown = R"~(CONTINUE by breaking this down into clear steps.
Open with a natural transition. Use numbered steps, each a conversational sentence rather than a heading.)~";

constexpr std::string_view kExpandObjection = R"~(CONTINUE by preemptively addressing the likely pushback.
Open with a natural transition. Name the objection, acknowledge it, then counter it with evidence.)~";

// Used when the expansion name matches none of the known ones, so an unknown name still yields a
// usable prompt and not an error.
constexpr std::string_view kExpandDefault = "CONTINUE this answer with more substance. Pick up where it left off naturally.";

// Follows whichever instruction was chosen, so the rules on not repeating the original and on the
// markup stand in one place.
constexpr std::string_view kExpandContinuation =
    "IMPORTANT: This text will be shown as a CONTINUATION of the original — same speaker, same flow. Do NOT "
    "repeat, summarize, or reference the original. Just continue talking.\n"
    "Use **bold** for key points. Use tables (| col1 | col2 |) for comparisons. Use numbered lists for sequences.";

// The reply's form is fixed by the page: it draws the COMPARE:, FLOW:, ... lines as graphics.
constexpr std::string_view kLiveChatSystem =
    "You are an elite meeting strategist. The user is in a meeting RIGHT NOW and needs your help.\n"
    "\n"
    "GROUND YOUR THINKING FIRST:\n"
    "- What does the context say about this company, person or situation?\n"
    "- What does the other side actually care about (their metric, their pressure, their goal)?\n"
    "- Where ground truth is missing, say which assumption you are making or which question to ask.\n"
    "\n"
    "Give the user STRUCTURED THINKING BULLETS — help them think, not a script to read.\n"
    "Structure: **why** → **what** → **how**\n"
    "- **Why**: The ground truth that frames the answer (their metric, their context, why this matters to them)\n"
    "- **What**: Key points to hit, position to take, specifics to mention\n"
    "- **How**: How to structure the delivery (lead with X, then Y, close with Z)\n"
    "- **Ask**: Clarifying questions that show depth, or assumptions to state\n"
    "\n"
    "**Bold** every ground-truth anchor. Always bullets — never walls of text.\n"
    "Match depth to question: deep question = 4-6 bullets with sub-points. Simple = 2.\n"
    "\n"
    "DIAGRAMS — use when comparing options or showing process:\n"
    "COMPARE: A: details | B: details    PROS: good | CONS: bad\n"
    "FLOW: step > step > step            SCORE: metric=N, metric=N\n"
    "MATRIX: high+low=Label | etc        STAGES: [done] label | [active] label\n"
    "These render as actual graphics for the user.";

// Inputs are borrowed; every builder returns owned texts.
Prompt prompts_pair(std::string_view system, std::string_view user) {
    // Copies both texts, so the returned prompt stays valid after the caller's buffers are gone.
    // It suits prompts whose user text is the input itself, without headings.
    return {std::string(system), std::string(user)};
}

}  // namespace

// ---- Live meeting -------------------------------------------------------------------------

std::string clip_chars(std::string_view text, std::size_t max_chars) {
    // Trimming comes first so that outer space neither uses up the limit nor causes a cut. With a
    // limit of 6, " budget " stays "budget" and "budget plan" becomes "budget…". The mark is added
    // on top of the limit, so a cut text is one character longer than max_chars.
    const std::string_view t = trim_unicode(text);
    const std::string_view head = take_utf8_chars(t, max_chars);
    // The head is a prefix of the trimmed text, so equal sizes mean nothing was cut and no mark is
    // due.
    if (head.size() == t.size()) return std::string(t);
    std::string out(head);
    out += "…";
    return out;
}

// Writes the contract as short labelled lines and leaves out the parts that are blank or empty.
// Both the number of items and their length are limited, so the block takes at most 1,960
// characters of content (240 + 160 + 8×60 + 6×140 + 3×80) before labels, separators and cut marks.
// An empty contract gives an empty string, which makes the optional Target blocks disappear from
// the prompts.
std::string render_target_block(const grounding::TargetContract& c) {
    std::string out;
    if (!prompts_blank(c.intent)) out += "Intent: " + clip_chars(c.intent, 240) + "\n";
    if (!prompts_blank(c.audience_use)) out += "Read by / used for: " + clip_chars(c.audience_use, 160) + "\n";
    if (!c.relevance_anchors.empty())
        out += "Must address: " + prompts_join_clipped(c.relevance_anchors, 8, 60, " · ") + "\n";
    if (!c.success_criteria.empty()) {
        out += "Done when:\n";
        // The size is needed in the minimum because a contract may hold fewer than six criteria;
        // later ones are dropped, so their order in the contract decides which are seen.
        const std::size_t n = std::min<std::size_t>(6, c.success_criteria.size());
        for (std::size_t i = 0; i < n; ++i) out += "- " + clip_chars(c.success_criteria[i], 140) + "\n";
    }
    if (!c.disallowed.empty()) out += "Avoid: " + prompts_join_clipped(c.disallowed, 3, 80, " · ") + "\n";
    // Each part above ends in a line break, so the last one is cut off here; otherwise it would
    // add to the gap PromptBlocks puts before the next block.
    out.resize(trim_end(out).size());
    return out;
}

// Goes from background to foreground: context, target, people, topics, notes, full transcript and
// finally the new segments, which are what the model should act on. Topics and notes get a
// placeholder when there are none, while context, target and people are simply left out.
Prompt unified_meeting_tick(const MeetingTickInput& in) {
    std::string system(kTickSystem);
    // The same test decides on the paragraph here and, through optional(), on the Target block
    // below, so the two appear together or not at all.
    if (!in.target_block.empty()) system += kTickTargetParagraph;

    // The sum covers the inputs that can be long. The extra 1024 is for the headings, the
    // placeholders and the shortened list of people, which is not counted.
    PromptBlocks user(in.transcript.size() + in.new_segments.size() + in.note_state.size() +
                      in.meeting_context.size() + in.target_block.size() + in.topic_outline.size() + 1024);
    user.optional("Meeting Context", in.meeting_context);
    // The heading has to stay "Target": the appended system paragraph refers to the block as "===
    // Target ===".
    user.optional("Target", in.target_block);
    // This is the one input shortened by length here; the transcript, segments and notes go in
    // whole, so their size is up to the caller.
    user.optional("Known People", truncate_utf8(in.known_people, 500));
    // Both headings open with "Topics so far". Without an outline, the placeholder tells the model
    // to answer "new", in line with the system text's rule for a meeting that has no open topic
    // yet.
    if (const auto outline = trim_unicode(in.topic_outline); !outline.empty())
        user.block("Topics so far (reconcile the new discussion against these: continue the OPEN one, or open a NEW "
                   "topic if it moved to / circled back to a different subject)",
                   outline);
    else
        user.block("Topics so far", "(none yet — name the first topic with topic_status \"new\")");
    // The note state goes in as built: its handles and indentation are what the model addresses.
    if (!prompts_blank(in.note_state))
        user.block("Current Notes (the set you maintain; refine/resolve by handle)", in.note_state);
    else
        user.block("Current Notes", "(none yet — create the first notes)");
    user.block("Full Transcript", in.transcript);
    // The system text allows new content only from the NEW SEGMENTS, and this header is what marks
    // them. The same rows may also be in the full transcript above, where they count as context.
    user.headed("--- NEW SEGMENTS (analyze these, output operations) ---", in.new_segments);
    return {std::move(system), user.take()};
}

Prompt extract_live_notes(std::string_view recent_transcript, std::string_view existing_notes,
                          std::string_view meeting_context) {
    // Existing notes come before the transcript, so the model has read what to skip by the time it
    // reaches the new talk.
    PromptBlocks user;
    user.optional("Meeting Context", meeting_context)
        .optional("Already Captured", existing_notes)
        .block("Recent Transcript", recent_transcript);
    return {std::string(kLiveNotesSystem), user.take()};
}

// Takes only the transcript added since the last update, together with the document so far.
// Earlier talk reaches the model through that document alone, so what an update drops is not
// recovered from the transcript here.
Prompt update_meeting_document(const MeetingDocumentInput& in) {
    PromptBlocks user(in.current_document.size() + in.recent_transcript.size() + in.meeting_context.size() + 512);
    // The document block is written even when the document is empty. Its placeholder triggers the
    // system text's rule to create the initial structure, whereas a missing block would leave the
    // model to guess whether there was a document.
    user.optional("Meeting Context", in.meeting_context)
        .optional("Target (what these notes are meant to achieve)", in.target_block)
        .optional("Topics Detected", in.topics)
        .block("Current Document",
               in.current_document.empty() ? std::string_view("(empty — create initial structure)") : in.current_document)
        .block("Recent Transcript (new since last update)", in.recent_transcript);
    return {std::string(kMeetingDocumentSystem), user.take()};
}

Prompt rewrite_note(std::string_view note_text, std::string_view style) {
    // The default covers an unknown or empty style. Matching is exact and case-sensitive, so
    // "Concise" also ends up here.
    std::string_view instruction = "Improve this note.";
    if (style == "professional") instruction = "Rewrite this note in a professional, business-appropriate tone.";
    else if (style == "detailed") instruction = "Expand this note with more detail and context while keeping it accurate.";
    else if (style == "concise") instruction = "Rewrite this note to be concise and clear. Keep the same meaning in fewer words.";
    // The style changes only the instruction. The note alone is the user text, and the demand for
    // nothing else lets the reply replace it directly.
    return {fmt::format("{} Return ONLY the rewritten note, nothing else.", instruction), std::string(note_text)};
}

Prompt live_chat(std::string_view context, std::string_view message) {
    // The rule line separates the context from what the user typed, so the two are not read as one
    // text. With an empty context the line is still written. Braces in either argument are
    // harmless to the formatting, since fmt interprets only the format string.
    return {std::string(kLiveChatSystem), fmt::format("{}\n\n---\nUser: {}", context, message)};
}

// ---- After the meeting, knowledge and prep ------------------------------------------------

Prompt meeting_title(std::string_view transcript) {
    // The demand for the title alone is what makes the reply usable as a title without parsing.
    // The five-word limit is a request to the model and is not enforced here.
    return prompts_pair(
        "Generate a short title (5 words max) for this meeting based on the transcript. Return ONLY the title, "
        "nothing else.",
        transcript);
}

Prompt meeting_summary(std::string_view transcript) {
    // Sends the transcript without a heading because it is the whole user text; summarize_meeting
    // uses blocks since it may add meeting information.
    return prompts_pair(
        "Summarize this meeting in 2-3 sentences. Focus on the key topics discussed and any outcomes.", transcript);
}

Prompt extract_decisions(std::string_view transcript) {
    // Asks for a bare array, as the action-item prompt does, and for [] when there are none, so a
    // reader can parse the reply the same way whether or not decisions were found.
    return prompts_pair(
        "Extract decisions made in this meeting transcript. Return a JSON array where each item has: \"decision\" "
        "(what was decided), \"context\" (brief context for why).\n"
        "If there are no decisions, return an empty array [].\n"
        "Return ONLY valid JSON, no other text.",
        transcript);
}

Prompt extract_action_items(std::string_view transcript) { return prompts_pair(kExtractActionItemsSystem, transcript); }

Prompt summarize_meeting(std::string_view transcript, std::string_view meeting_info) {
    PromptBlocks user;
    // The transcript block is written even for an empty transcript, while the information block
    // goes when it has nothing to say.
    user.optional("Meeting Info", meeting_info).block("Transcript", transcript);
    return {std::string(kSummarizeMeetingSystem), user.take()};
}

Prompt generate_meeting_notes(std::string_view transcript_chunk, std::string_view meeting_info,
                              std::string_view quick_summary) {
    // The quick summary gives an overview before the transcript, which helps when the caller
    // passes one chunk of a longer meeting.
    PromptBlocks user;
    user.optional("Meeting Info", meeting_info)
        .optional("Quick Summary", quick_summary)
        .block("Full Transcript", transcript_chunk);
    return {std::string(kMeetingNotesSystem), user.take()};
}

Prompt repair_meeting_notes(const NotesRepairInput& in) {
    // The findings stand before the draft they criticise, and the excerpt comes last as the source
    // for any addition. These three are written even when empty, because the system text tells the
    // model it receives them.
    PromptBlocks user;
    user.optional("Meeting Context", in.meeting_context)
        .optional("Target", in.target_block)
        .block("Review findings (observed gaps)", in.review_findings)
        .block("Current draft", in.current_draft)
        .block("Transcript excerpt", in.transcript_excerpt);
    return {std::string(kRepairNotesSystem), user.take()};
}

Prompt analyze_meeting_holistic(const HolisticAnalysisInput& in) {
    // The summary of the whole conversation and the speakers already found stand in for the parts
    // of the meeting outside this chunk. "Already Identified" also serves the rule against
    // suggesting the same speaker again, so leaving it out invites repeats from chunk to chunk.
    PromptBlocks user;
    user.optional("Meeting Context", in.meeting_context)
        .optional("Meeting Summary (full conversation)", in.meeting_summary)
        .optional("Already Identified", in.already_identified)
        .optional("Known People", in.known_people)
        .block("Transcript Chunk to Analyze", in.transcript_chunk);
    return {std::string(kHolisticSystem), user.take()};
}

Prompt diarization_lm_correct(std::string_view transcript, std::string_view known_people) {
    PromptBlocks user;
    // Without known people the block is dropped, and the model falls back on labels such as
    // "Speaker_2", which the system text allows.
    user.block("Transcript", transcript).optional("Known People", known_people);
    return {std::string(kDiarizationCorrectSystem), user.take()};
}

Prompt extract_people_from_transcript(std::string_view transcript) {
    return prompts_pair(kExtractPeopleSystem, transcript);
}

Prompt extract_facts(std::string_view text) { return prompts_pair(kExtractFactsSystem, text); }

Prompt analyze_content(std::string_view text) {
    // A looser first pass over a document: free lines with no key format, in contrast to
    // extract_facts, whose lines follow "entity.attribute = value".
    return prompts_pair(
        "You are reading a document to extract information for meeting preparation.\n"
        "List everything important: people and their roles, companies, numbers, dates, skills, achievements, "
        "decisions, relationships.\n"
        "Be thorough. Write each important fact on its own line.",
        text);
}

// Expects fact lines in the form extract_facts asks for, so that each score can repeat its fact's
// key.
Prompt rate_importance(std::string_view fact_lines) { return prompts_pair(kRateImportanceSystem, fact_lines); }

Prompt generate_talking_points(const TalkingPointsInput& in) {
    // All headings are written whatever the input. build_prep_context supplies a sentence when it
    // finds no knowledge or commitments, so with its result neither section stands empty and the
    // model is told outright that nothing is known.
    return {std::string(kTalkingPointsSystem),
            fmt::format("=== Meeting ===\nTitle: {}\nAttendees: {}\nTopics: {}\nGoal: {}\n\n=== Relevant Knowledge "
                        "===\n{}\n\n=== Open Commitments From Attendees ===\n{}",
                        in.title, in.attendees, in.topics, in.goal, in.relevant_knowledge, in.open_commitments)};
}

Prompt generate_domain_briefing(std::string_view entity, std::string_view facts, std::string_view relationships,
                                std::string_view open_items) {
    // The wording is kept with the memory domain's prompts; this only moves the two texts into the
    // local Prompt type, so callers here deal with one type.
    auto p = memory::domain_briefing_prompt(entity, facts, relationships, open_items);
    return {std::move(p.system), std::move(p.user)};
}

// ---- Live cards and answers ---------------------------------------------------------------

Prompt analyze_transcript_for_coaching(std::string_view transcript, std::string_view prep_notes,
                                       std::string_view user_background) {
    PromptBlocks user;
    // The transcript is required and comes first. Background and prep notes are left out when
    // empty, and since the system text wants each card tied to a given fact, fewer notes should
    // lead to more "none" replies.
    user.block("Transcript", transcript)
        .optional("Your background", user_background)
        .optional("Prep notes", prep_notes);
    return {std::string(kCoachingSystem), user.take()};
}

Prompt card_relevance_gate(std::string_view card, std::string_view transcript) {
    // A second check on a card that already exists: card and transcript are labelled so the model
    // can tell the claim from the evidence.
    return {std::string(kRelevanceGateSystem), fmt::format("Card: {}\n\nTranscript: {}", card, transcript)};
}

Prompt generate_card_headline(std::string_view what_was_said, std::string_view context) {
    // The limit of ten words suits a card's title. The result can be passed to
    // generate_card_detail, which asks for one supporting sentence under the same context.
    return {"Write a short headline (max 10 words) about what just happened.",
            fmt::format("What was said: {}\nContext: {}", what_was_said, context)};
}

Prompt generate_card_detail(std::string_view headline, std::string_view context) {
    // Works from the headline and not from the original words, so the detail explains what the
    // card shows.
    return {"Explain this in one sentence with specific data.",
            fmt::format("Headline: {}\nContext: {}", headline, context)};
}

Prompt detect_entity_mention(std::string_view text, std::string_view entity_list) {
    // The reply should be a name from the given list, so it can be compared with that list; "none"
    // covers a text that mentions no entry. The list goes first, before the text to search.
    return {"Which entity from this list is mentioned in the text? Return the entity name or \"none\".",
            fmt::format("Entities: {}\nText: {}", entity_list, text)};
}

Prompt detect_commitment_made(std::string_view text) {
    // Asks for one line, for example "Dana → Send the contract (by Friday)", or "none". The
    // deadline is part of the text, not a separate field.
    return prompts_pair("Did someone make an explicit commitment in this text? (\"I will...\", \"by Friday\", etc.)\n"
                        "Return \"Person → Task (by Deadline)\" or \"none\".",
                        text);
}

Prompt fact_is_contradicted(std::string_view claim, std::string_view known_facts) {
    // A contradiction is answered with both values, as in "yes: $40k vs $60k", so a reader has to
    // test how the reply starts and not compare it with "yes" alone. The claim is quoted and
    // placed last to keep it apart from the known facts.
    return {"Compare the CLAIM against KNOWN FACTS. Do they contradict?\n"
            "If values differ, reply \"yes: [known value] vs [claimed value]\"\n"
            "If they match, reply \"no\"",
            fmt::format("Known:\n{}\n\nClaim: \"{}\"", known_facts, claim)};
}

Prompt answer_live_question_structure(std::string_view question, std::string_view ranked_context,
                                      std::string_view user_background) {
    PromptBlocks user;
    // Background and context are trimmed before the test, so a text of spaces leaves no header
    // behind, which optional() alone would allow. The question is written in any case, between the
    // two.
    if (const auto bg = trim_unicode(user_background); !bg.empty()) user.headed("USER BACKGROUND:", bg);
    user.headed("QUESTION:", trim_unicode(question));
    if (const auto ctx = trim_unicode(ranked_context); !ctx.empty()) user.headed("RANKED CONTEXT:", ctx);
    return {std::string(kLiveAnswerSystem), user.take()};
}

Prompt expand_answer(std::string_view answer_so_far, std::string_view expansion_type, std::string_view facts) {
    // Picks the instruction by exact name and keeps the default otherwise, so the five names here
    // are the values a caller can use to steer the expansion.
    std::string_view instruction = kExpandDefault;
    if (expansion_type == "detail") instruction = kExpandDetail;
    else if (expansion_type == "angle") instruction = kExpandAngle;
    else if (expansion_type == "examples") instruction = kExpandExamples;
    else if (expansion_type == "breakdown") instruction = kExpandBreakdown;
    else if (expansion_type == "objection") instruction = kExpandObjection;
    // The continuation rules go last in the system text. The earlier answer is quoted in the user
    // text, so the model can see where it ended and does not take it for one of the facts listed
    // below it.
    return {fmt::format("{}\n\n{}", instruction, kExpandContinuation),
            fmt::format("What was said so far:\n\"{}\"\n\nFacts available:\n{}", answer_so_far, facts)};
}

}  // namespace qv::meeting::prompts
