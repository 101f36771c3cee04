// Live answers: scoring and cutting, ranked lines and chunks, the answer card, the likely
// question, the structured card, and the relevant context over a real listener.db with a prep,
// its packet, memory facts and a continued session.
#include "meeting/live_answer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/text.h"
#include "db/database.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/db_test_support.h"
#include "meeting/briefing.h"
#include "memory/fact_store.h"
#include "support/temp_dir.h"

namespace qv::meeting {
namespace {

// The exact line expected wherever no usable answer line is left: from truncate_lines when it
// keeps nothing, and from parse_answer_card for an empty reply. A change of the wording in the
// code under test must be repeated here.
const std::string kFallback =
    "- Anchor on the question, give your frame, then support it with the strongest specific example you have.";

// ---- text functions ------------------------------------------------------------------------

TEST(LiveAnswerText, ScoreText) {
    struct Case {
        std::string text;
        std::vector<std::string> keywords;
        double want;
    };
    // The weights of the keywords found are added up. In the first case "pricing" gives 1.4 and
    // "price" 1.0, so 2.4; a keyword that is not found adds nothing and does not lower the score.
    // The accented keyword has three characters but five bytes and gives 1.0 like "price", so the
    // weight follows bytes.
    for (const auto& c : std::vector<Case>{
             {"Our PRICING and price", {"pricing", "price"}, 2.4},
             {"repricing", {"pricing"}, 1.4},            // inside a longer word still counts
             {"a price", {"price", "budget"}, 1.0},      // five bytes: 1.0
             {"\xC3\x89T\xC3\x89", {"\xC3\xA9t\xC3\xA9"}, 1.0},   // lower-cased as Unicode
             {"nothing here", {"price"}, 0.0},
             {"anything", {}, 0.0},
         }) {
        SCOPED_TRACE(c.text);
        // The scores are sums of fractions such as 1.4 that binary floating point cannot hold
        // exactly, so the comparison allows a few units in the last place.
        EXPECT_DOUBLE_EQ(score_text(c.text, c.keywords), c.want);
    }
}

TEST(LiveAnswerText, TruncateCleanAndLines) {
    // Ten characters fit a limit of ten, and the trimming then leaves eight. A text over the limit
    // keeps limit minus one characters, is trimmed, and gets three dots, so a result can be up to
    // two characters longer than the limit.
    EXPECT_EQ(truncate_clean(" 12345678 ", 10), "12345678");
    EXPECT_EQ(truncate_clean("  0123456789 ", 10), "0123456...");   // the spaces count
    // Limit 5 keeps four characters, and the dots bring the result to seven.
    EXPECT_EQ(truncate_clean("0123456789", 5), "0123...");
    // Six two-byte characters against limit 5: four whole characters stay, so the limit counts
    // characters and not bytes.
    EXPECT_EQ(truncate_clean("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 5),
              "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...");
    // Nine characters are over the limit, so the first four, three spaces and "a", are kept and
    // then trimmed to "a".
    EXPECT_EQ(truncate_clean("   abcdef", 5), "a...");   // counted before trimming

    // The total must stay below the limit: 900 bytes against 900 leaves no line at all, which
    // brings in the fallback, while 899 pass.
    EXPECT_EQ(truncate_lines({std::string(900, 'x')}, 6, 900), kFallback);
    EXPECT_EQ(truncate_lines({std::string(899, 'x')}, 6, 900), std::string(899, 'x'));
    // Blank lines do not use up the line count: "a" and "b" are the two lines, and "c" is one too
    // many.
    EXPECT_EQ(truncate_lines({"", "  a ", " ", "b", "c"}, 2, 900), "a\nb");
    // 3 + 4 = 7 is not below 7, so the reading ends at "bbbb" although the shorter "c" would still
    // fit. ranked_lines below differs here: it skips and goes on.
    EXPECT_EQ(truncate_lines({"aaa", "bbbb", "c"}, 6, 7), "aaa");   // stops, does not skip
    EXPECT_EQ(truncate_lines({" ", ""}, 6, 900), kFallback);
    EXPECT_EQ(truncate_lines({}, 6, 900), kFallback);
}

TEST(LiveAnswerText, NormalizeBullet) {
    struct Case {
        std::string in, want;
    };
    // The outer spaces go first, then leading dashes, then leading stars, and what is left is
    // trimmed and gets one "- ". The order shows in "*-x": no dash leads, the star goes, and the
    // dash behind it stays as text, giving "- -x". A text with nothing left gives an empty string,
    // not a bare bullet.
    for (const auto& c : std::vector<Case>{
             {"-- * word", "- * word"},   // dashes first; the space stops the stars
             {"***", ""},
             {"  - item ", "- item"},
             {"*-x", "- -x"},
             {"--**both", "- both"},
             {"", ""},
             {"plain", "- plain"},
         }) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_bullet(c.in), c.want);
    }
}

TEST(LiveAnswerText, RankedLines) {
    // The two items with score 1.0 must come out in their input order, so the sort by falling
    // score has to be stable.
    const std::vector<ScoredText> items{{0.0, "zero"}, {1.0, "one a"}, {2.0, "two"}, {1.0, "one b"}};
    EXPECT_EQ(ranked_lines(items, 100, false), "two\none a\none b\nzero");
    // With the flag set, lines without a score are dropped as long as some other line scores.
    EXPECT_EQ(ranked_lines(items, 100, true), "two\none a\none b");
    EXPECT_EQ(ranked_lines({{0.0, "a"}, {0.0, "b"}}, 100, true), "a\nb");   // nothing scores: all go
    // "two" (3) + "one a" (5) = 8 is not below 8: skipped; the shorter "zer" then fits.
    EXPECT_EQ(ranked_lines({{2.0, "two"}, {1.0, "one a"}, {0.0, "zer"}}, 8, false), "two\nzer");
    // A single line has its own cap of 520 characters, whatever the total allows: 519 are kept and
    // the dots added.
    const auto cut = ranked_lines({{1.0, std::string(600, 'y')}}, 10000, false);
    EXPECT_EQ(cut, std::string(519, 'y') + "...");
}

TEST(LiveAnswerText, RankTextChunks) {
    const std::string text =
        "# Pricing\n"
        "The list price is fixed for the year.\n"
        "Discounts need approval from finance.\n"
        "\r\n"
        "# Team\n"
        "Dana leads the account on their side.\n"
        "# Timeline\n"
        "Renewal is due in June of this year.\n";
    // With no keyword found, the first chunks in document order are used, here two. A heading
    // opens a chunk and stays with its lines, also without a blank line before it, as at "#
    // Timeline".
    EXPECT_EQ(rank_text_chunks(text, {"nothing"}, 2, 1000),
              "# Pricing\nThe list price is fixed for the year.\nDiscounts need approval from finance.\n"
              "# Team\nDana leads the account on their side.");
    // Five chunks are allowed, but the pricing chunk matches no keyword and is left out. The two
    // others have equal scores and keep document order.
    EXPECT_EQ(rank_text_chunks(text, {"june", "dana"}, 5, 1000),
              "# Team\nDana leads the account on their side.\n# Timeline\nRenewal is due in June of this year.");
    // Five sentence lines make a chunk.
    std::string long_para;
    for (int i = 0; i < 7; ++i) long_para += fmt::format("Sentence number {} ends here.\n", i);
    EXPECT_EQ(rank_text_chunks(long_para, {"number 6"}, 1, 1000),
              "Sentence number 5 ends here.\nSentence number 6 ends here.");
    // Text with nothing but whitespace has no chunks, so there is nothing to fall back on either.
    EXPECT_EQ(rank_text_chunks("  \n ", {"x"}, 3, 1000), "");
}

TEST(LiveAnswerText, AnswerCard) {
    // The one card that all three replies below must give. The question goes into the detail
    // untrimmed, with its trailing space, and the sections stand in a fixed order whatever order
    // the reply used.
    const AnswerCard ordered{
        "- Hold the price",
        "Question:\nWhat about price? \n\nKey facts:\n- List is 12k\n\nWhy this angle:\n- They asked"};
    // The replies vary label order, letter case, synonyms and layout. In the third a label stands
    // alone and the lines after it belong to it; the NONE line and the blank line are dropped, and
    // the star bullet becomes a dash.
    for (const char* reply : {"Answer: Hold the price\nWhy: They asked\nFacts: List is 12k",
                              "FACTS: List is 12k\nwhy: They asked\nresponse: - Hold the price",
                              "grounding:\n* List is 12k\nNONE\n\ndetail: They asked\nStructure:\nHold the price\n"}) {
        SCOPED_TRACE(reply);
        EXPECT_EQ(parse_answer_card(reply, "What about price? "), ordered);
    }
    // No answer lines: the reply's first four lines, labels included.
    EXPECT_EQ(parse_answer_card("Why: a\nFacts: b\nc\n\nd\ne", "Q").answer, "- Why: a\n- Facts: b\n- c\n- d");
    // A label must be the whole text before the colon.
    EXPECT_EQ(parse_answer_card("Answer : x\n**Why**: y", "Q"),
              (AnswerCard{"- Answer : x\n- Why**: y", "Question:\nQ"}));
    // An empty reply still yields a card that can be shown: the fallback answer and the question.
    EXPECT_EQ(parse_answer_card("", "Q"), (AnswerCard{kFallback, "Question:\nQ"}));
}

TEST(LiveAnswerText, LikelyQuestion) {
    struct Case {
        std::string recent;
        std::optional<std::string> want;
    };
    // Ten lines that do not read as questions. They push an earlier question to the eleventh line
    // from the end, out of reach; without the first of them the question is the tenth and is
    // found.
    std::string ten_plain;
    for (int i = 0; i < 10; ++i) ten_plain += fmt::format("Speaker 1: we keep talking about item {}\n", i);
    // The time mark and the speaker label are stripped from the result. A question mark is not
    // needed: "how did" at the start or "tell me about" further in is enough, and newer lines that
    // ask nothing are passed over. A 48-character prefix before the colon is too long to count as
    // a speaker label, so that line comes back whole.
    for (const auto& c : std::vector<Case>{
             {"[12] Speaker 2: Can we ship it by Friday?", "Can we ship it by Friday?"},
             {"Speaker 2: how did the pilot go\nYou: ok.\nYou: fine", "how did the pilot go"},
             {"You: Could you walk me through the rollout plan\r\n", "Could you walk me through the rollout plan"},
             {"Speaker 2: so maybe tell me about the budget", "so maybe tell me about the budget"},
             {"Speaker 1: What?", std::nullopt},                          // under 12 bytes
             {"Speaker 1: Is it fine now?\n" + ten_plain, std::nullopt},  // eleventh line back
             {"Speaker 1: Is it fine now?\n" + ten_plain.substr(ten_plain.find('\n') + 1), "Is it fine now?"},
             {std::string(48, 'x') + ": is this a label or not? yes",
              std::string(48, 'x') + ": is this a label or not? yes"},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(c.recent);
        EXPECT_EQ(extract_likely_question(c.recent), c.want);
    }
    const auto cut = extract_likely_question("You: why " + std::string(400, 'a'));
    ASSERT_TRUE(cut);
    // The cap is 320 characters, cut like truncate_clean does it: 319 kept plus three dots make
    // 322.
    EXPECT_EQ(utf8_length(*cut), 322u);
}

TEST(LiveAnswerText, StructuredCard) {
    // A blank trigger gets no section, the context is trimmed, and the given lines are joined as
    // they are, without adding bullets. The fallback "fb" is not used because there are lines.
    EXPECT_EQ(build_structured_card_text("  ", " ctx ", "facts", {"- a", "b"}, "fb"),
              (StructuredCard{"- a\nb", "Context:\nctx\n\nGrounding:\nfacts"}));
    // Without lines the trimmed fallback becomes the answer, and just the section that has text is
    // written.
    EXPECT_EQ(build_structured_card_text("why", "", "", {}, "  fallback "),
              (StructuredCard{"fallback", "Trigger:\nwhy"}));
    // With no section at all the detail is absent, not an empty string.
    EXPECT_EQ(build_structured_card_text("", " ", "\n", {}, ""), (StructuredCard{"", std::nullopt}));
}

TEST(LiveAnswerText, EveryByteCutOfNonAsciiText) {
    const std::string text =
        "[3] Zo\xC3\xAB: Wat kost het \xE2\x82\xAC-abonnement per jaar?\nAnswer: \xE2\x80\x94 \xF0\x9F\x92\xB6 "
        "twaalf\nWhy: \xC3\xA9\xC3\xA9n prijs";
    for (std::size_t n = 0; n <= text.size(); ++n) {
        SCOPED_TRACE(n);
        // Cutting at each byte offset, from nothing to the full text, also splits the two, three
        // and four byte characters, so the functions get input that ends in incomplete UTF-8.
        const std::string cut = text.substr(0, n);
        if (const auto q = extract_likely_question(cut)) {
            EXPECT_LE(utf8_length(*q), 322u);
        }
        const auto card = parse_answer_card(cut, cut);
        // Holds even for the empty cut at n = 0, where the fallback line is the answer.
        EXPECT_FALSE(card.answer.empty());
        // Limit 5 gives at most four characters plus three dots. The three calls below have no
        // expected value; they must just get through such input.
        EXPECT_LE(utf8_length(truncate_clean(cut, 5)), 7u);
        (void)normalize_bullet(cut);
        (void)rank_text_chunks(cut, {"prijs", "\xE2\x82\xAC"}, 2, 100);
        (void)score_text(cut, {"kost"});
    }
}

// ---- relevant context on a real database -----------------------------------------------------

struct RelevantContextTest : ::testing::Test {
    // The order of these members matters: db is opened inside dir, and members are destroyed in
    // reverse, so the database goes before its directory does.
    test::TempDir dir{"live-answer"};
    db::Database db = test::open_db(dir.path());

    // A failed ASSERT in a helper returns from the helper and marks the test as failed, but the
    // calling test body goes on.
    void session(std::string_view id) { ASSERT_TRUE(db::create_session(db, id, "Acme")); }
    // Adds one line spoken by Dana. The times follow from the sequence number, two seconds each:
    // seq 3 runs from 6.0 to 8.0.
    void say(std::string_view session_id, int seq, std::string_view text) {
        ASSERT_TRUE(db::insert_segment(db, {.session_id = std::string(session_id), .sequence_number = seq,
                                            .speaker = "Dana", .speaker_index = 1, .text = std::string(text),
                                            .start_time = seq * 2.0, .end_time = seq * 2.0 + 2.0,
                                            .audio_source = "system"}));
    }
    // Writes to prep "p1", the id that the tests below create before they call this.
    void prep_field(std::string_view field, std::string_view value) {
        ASSERT_TRUE(db::update_meeting_prep_field(db, "p1", field, value));
    }
    // The body of a section, as the context shows it.
    static std::string section(const std::string& context, std::string_view name) {
        // The blank line before the header is part of the match, so a title inside ordinary text
        // is not taken for a section. A missing section and an empty one both give an empty
        // string.
        const std::string header = fmt::format("\n\n=== {} ===\n", name);
        const auto at = context.find(header);
        if (at == std::string::npos) return {};
        const auto from = at + header.size();
        const auto next = context.find("\n\n=== ", from);
        // The body ends at the next header, or at the end of the context for the last section.
        return context.substr(from, next == std::string::npos ? std::string::npos : next - from);
    }
};

TEST_F(RelevantContextTest, ABareSessionGivesTheQuestionAndWindowOnly) {
    session("s1");
    const auto ctx = build_relevant_context(db, "s1", "What is our price? ", "  Dana: the price question ", " \n ");
    // The question keeps its trailing space while the window is trimmed. The blank vector matches
    // get no header, and neither do the sources this session lacks.
    EXPECT_EQ(ctx.context,
              "QUESTION TO ANSWER NOW:\nWhat is our price? \n\nRECENT TRANSCRIPT WINDOW:\nDana: the price question");
    // The question and the window are not evidence, so a session without sources has none.
    EXPECT_EQ(ctx.evidence, "");
}

TEST_F(RelevantContextTest, EverySourceInItsSectionInOrder) {
    session("s1");
    say("s1", 0, "Last time we agreed the pricing stays until June.");
    // "s0" is created here as the continuation of "s1", so the line spoken in "s1" must show up
    // when the context is built for "s0".
    ASSERT_TRUE(db::create_continued_session(db, "s1", "s0"));
    ASSERT_TRUE(db::create_meeting_prep(db, "p1", "Acme renewal", "Dana Reyes", "pricing", "Close the renewal"));
    // Ties the prep to "s0", the session that the context is asked for.
    prep_field("session_id", "s0");
    // Two chunks, of which "# Misc" shares no word with the question and must be missing from the
    // ranked briefing.
    prep_field("generated_notes", "# Pricing\nThe list price is 12k per seat for Acme.\n# Misc\nUnrelated words.");
    BriefingPacket packet;
    // The packet entries are filled by position. The person's history is empty on purpose, to pin
    // how the line ends in that case.
    packet.anticipated_questions = {{"What is our pricing?", "The list price holds"}};
    packet.facts = {{"acme.revenue", "4.2M", "10-K", "FY24", 0.9}};
    packet.people = {{"Dana Reyes", "CEO", "wants a discount", ""}};
    packet.open_commitments = {{"Lee", "send the deck", "open"}};
    packet.strategies = {"Anchor high on pricing"};
    // The packet is stored as JSON text in the prep, so this test also covers writing it and
    // reading it back.
    prep_field("context_cache", packet.to_json());
    prep_field("talking_points", "Pricing: hold the list price.\nIf challenged, offer a pilot.");
    prep_field("research_plan", "Frame the renewal around value delivered.");
    memory::LocalFactStore facts(db);
    ASSERT_TRUE(facts.upsert("acme", "list_price", "12k per seat", false, "contract", std::nullopt));

    const auto ctx = build_relevant_context(db, "s0", "What is our pricing for Acme?", "Dana: so what is the pricing",
                                            "Match one about pricing");
    const std::vector<std::string_view> names{"VECTOR MATCHES", "RANKED BRIEFING", "RANKED PREP FACTS",
                                              "TALKING POINTS", "MEETING FRAME",   "RANKED MEMORY FACTS",
                                              "PRIOR SESSION CONTEXT"};
    // Each header has to lie behind the one before it. Zero is a fitting start because the
    // question block stands before the first section.
    std::size_t last = 0;
    for (auto name : names) {
        SCOPED_TRACE(name);
        const auto at = ctx.context.find(fmt::format("\n\n=== {} ===\n", name));
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(at, last);
        last = at;
    }
    EXPECT_TRUE(ctx.context.starts_with("QUESTION TO ANSWER NOW:\nWhat is our pricing for Acme?\n\n"
                                        "RECENT TRANSCRIPT WINDOW:\nDana: so what is the pricing\n\n=== VECTOR"));
    EXPECT_EQ(section(ctx.context, "VECTOR MATCHES"), "Match one about pricing");
    EXPECT_EQ(section(ctx.context, "RANKED BRIEFING"), "# Pricing\nThe list price is 12k per seat for Acme.");
    // The commitment line comes last and is kept although it mentions neither pricing nor Acme, so
    // this list ranks its lines without dropping the weak ones. An empty history leaves "history:"
    // with no space after it.
    EXPECT_EQ(section(ctx.context, "RANKED PREP FACTS"),
              "- Anticipated: What is our pricing? Answer: The list price holds\n"
              "- acme.revenue: 4.2M (source: 10-K; context: FY24)\n"
              "- Dana Reyes - role: CEO; position: wants a discount; history:\n"
              "- Strategy: Anchor high on pricing\n"
              "- Lee -> send the deck [open]");
    EXPECT_EQ(section(ctx.context, "TALKING POINTS"), "Pricing: hold the list price.\nIf challenged, offer a pilot.");
    EXPECT_EQ(section(ctx.context, "MEETING FRAME"), "Frame the renewal around value delivered.");
    EXPECT_EQ(section(ctx.context, "RANKED MEMORY FACTS"), "[acme] list_price: 12k per seat (contract)");
    EXPECT_EQ(section(ctx.context, "PRIOR SESSION CONTEXT"), "Dana: Last time we agreed the pricing stays until June.");
    // The evidence joins the vector matches, the ranked briefing and the ranked prep facts with
    // newlines. Talking points, the meeting frame, memory facts and the prior session are in the
    // context but not in here.
    EXPECT_EQ(ctx.evidence,
              "Match one about pricing\n# Pricing\nThe list price is 12k per seat for Acme.\n"
              "- Anticipated: What is our pricing? Answer: The list price holds\n"
              "- acme.revenue: 4.2M (source: 10-K; context: FY24)\n"
              "- Dana Reyes - role: CEO; position: wants a discount; history:\n- Strategy: Anchor high on pricing\n"
              "- Lee -> send the deck [open]");
}

TEST_F(RelevantContextTest, LargeSourcesStayWithinTheirBudgets) {
    session("s1");
    for (int i = 0; i < 200; ++i)
        say("s1", i, fmt::format("We discussed the pricing of module {} at length today.", i));
    ASSERT_TRUE(db::create_continued_session(db, "s1", "s0"));
    ASSERT_TRUE(db::create_meeting_prep(db, "p1", "Acme pricing", std::nullopt, std::nullopt, std::nullopt));
    prep_field("session_id", "s0");
    std::string briefing;
    // Grows to at least 20000 bytes, far past the section's budget. The accented letter in each
    // line would expose a cut made in the middle of a character.
    for (int i = 0; briefing.size() < 20000; ++i)
        briefing += fmt::format("The pricing of item {} is set by the \xC3\xA9quipe at Acme this quarter.\n", i);
    prep_field("generated_notes", briefing);
    BriefingPacket packet;
    // 400 packet entries, half of them 700 characters long, for a section that must stay under
    // 1600 bytes.
    for (int i = 0; i < 200; ++i) {
        packet.facts.push_back({fmt::format("acme.f{}", i), "pricing detail", "crm", "", 0.8});
        packet.talking_points.push_back({"pricing", std::string(700, 'p'), "s", "i"});
    }
    prep_field("context_cache", packet.to_json());
    prep_field("talking_points", briefing);
    prep_field("research_plan", briefing);
    memory::LocalFactStore facts(db);
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(facts.upsert(fmt::format("acme{}", i), "pricing", "tiered", false, std::nullopt, std::nullopt));

    const auto ctx = build_relevant_context(db, "s0", "What is the pricing?", std::string(3000, 'w') + " pricing",
                                            std::string(3000, 'v'));
    // The whole context is capped at 7200 characters: 7199 kept plus three dots give 7202. The
    // dots checked next prove that the cap was reached.
    EXPECT_LE(utf8_length(ctx.context), 7202u);
    EXPECT_TRUE(ctx.context.ends_with("..."));
    // This section has its own cap of 1400 characters: 3000 go in, 1399 and the dots come out.
    EXPECT_EQ(section(ctx.context, "VECTOR MATCHES"), std::string(1399, 'v') + "...");
    EXPECT_LT(section(ctx.context, "RANKED BRIEFING").size(), 2200u);
    EXPECT_LT(section(ctx.context, "RANKED PREP FACTS").size(), 1600u);
    EXPECT_TRUE(is_valid_utf8(ctx.context));
    // Eight lines in all, however much the sources hold.
    EXPECT_EQ(split(ctx.evidence, '\n').size(), 8u);
}

}  // namespace
}  // namespace qv::meeting
