/*
 * Times four steps that turn meeting data into text or context: the tick prompt, joining
 * transcript rows into lines, the live note state and the context for a live answer. Each
 * benchmark builds its input once from loop counters, so runs are comparable, then makes one
 * untimed call and checks the result. A failed check ends the benchmark with an error, so that a
 * call which dropped its input cannot pass as a fast one. The timed loop then repeats the same
 * call on the same input. Only the last benchmark needs a database, which it fills in a temporary
 * folder before timing.
 */
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "db/database.h"
#include "db/preps.h"
#include "db/sessions.h"
#include "meeting/briefing.h"
#include "meeting/grounding/target_contract.h"
#include "meeting/live_answer.h"
#include "meeting/live_notes.h"
#include "meeting/prompts.h"
#include "meeting/transcript_coalesce.h"
#include "support/temp_dir.h"

using namespace qv::meeting;

// Text of about `bytes` bytes in lines of "Speaker N: ..." with some non-ASCII letters.
static std::string transcript_text(std::size_t bytes) {
    std::string out;
    // The loop overshoots by up to one line and the cut below takes off the excess. Speakers go
    // round from 1 to 4 while the week number keeps rising, so the lines differ.
    for (int i = 0; out.size() < bytes; ++i)
        out += fmt::format("Speaker {}: we moved the Zürich rollout to week {} after the review\n", i % 4 + 1, i);
    // Cutting at a character boundary keeps a two-byte "ü" whole, so the text can end just short
    // of `bytes`.
    out.resize(qv::truncate_utf8(out, bytes).size());
    return out;
}

// The tick of a long meeting: a 16,000-byte transcript tail, 60 new rows, a 20,000-byte note
// state and 500 known people.
static void BM_UnifiedMeetingTick(benchmark::State& state) {
    const std::string tail = transcript_text(16000);
    std::string fresh;
    for (int i = 0; i < 60; ++i) fresh += fmt::format("[{}] Speaker 2: the budget line moves again\n", 1000 + i);
    std::string notes;
    for (int i = 0; notes.size() < 20000; ++i)
        notes += fmt::format("- k_{} [key-point] the vendor shortlist is down to three names\n", 10000000 + i);
    std::string people;
    for (int i = 0; i < 500; ++i) people += fmt::format("{}Person {}", i ? ", " : "", i);
    const grounding::TargetContract contract{.intent = "Notes a missing teammate can act on",
                                             .success_criteria = {"owners named", "dates kept", "decisions explained"},
                                             .relevance_anchors = {"Q3 budget", "vendor shortlist"}};
    const std::string target = prompts::render_target_block(contract);
    const std::string outline = "OPEN: Vendor selection (opened on: the shortlist)\nClosed: Budget";
    const prompts::MeetingTickInput in{.transcript = tail, .new_segments = fresh, .note_state = notes,
                                       .meeting_context = "Quarterly planning with finance", .known_people = people,
                                       .target_block = target, .topic_outline = outline};
    // The prompt must be at least as long as its two largest inputs together, about 36,000 bytes.
    if (prompts::unified_meeting_tick(in).user.size() < tail.size() + notes.size())
        return state.SkipWithError("user text lost an input");
    for (auto _ : state) benchmark::DoNotOptimize(prompts::unified_meeting_tick(in));
}
BENCHMARK(BM_UnifiedMeetingTick)->Unit(benchmark::kMicrosecond);

// A two-hour meeting's rows: runs of one to four rows per speaker.
static void BM_CoalesceToLines(benchmark::State& state) {
    std::vector<qv::db::TranscriptSegment> rows(static_cast<std::size_t>(state.range(0)));
    double t = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& r = rows[i];
        r.sequence_number = static_cast<std::int32_t>(i);
        // Integer division makes the runs uneven: rows 0 to 3 all give speaker 0, while rows 4 to
        // 7 give 4, 2, 2 and 1 before the remainder, so speakers 1, 2, 2 and 1.
        r.speaker_index = static_cast<std::int32_t>((i / (i % 4 + 1)) % 3);
        r.speaker = r.speaker_index == 0 ? "You" : fmt::format("Speaker {}", r.speaker_index);
        r.text = "  and then we agreed the rollout waits for the security review ";
        r.start_time_seconds = t;
        // Each row lasts 1.2 s and the next starts 0.2 s after it ends; 5,000 rows span about
        // 7,000 s, just under two hours.
        r.end_time_seconds = t + 1.2;
        t += 1.4;
    }
    if (transcript_coalesce::coalesce_to_lines(rows, "Speaker", transcript_coalesce::kTurnGapSeconds).empty())
        return state.SkipWithError("rendered nothing");
    for (auto _ : state)
        benchmark::DoNotOptimize(
            transcript_coalesce::coalesce_to_lines(rows, "Speaker", transcript_coalesce::kTurnGapSeconds));
    // The library multiplies the row count by the iterations and divides by the time: 5,000 rows
    // in 1 ms would show as 5 million per second.
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(rows.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CoalesceToLines)->ArgName("rows")->Arg(5000)->Unit(benchmark::kMicrosecond);

// A long meeting's notes (target under 10 ms): 5,000 notes, a fifth decisions or action items,
// a third of the key points sealed or of another topic, and 30 settled topics.
static void BM_BuildLiveNoteState(benchmark::State& state) {
    std::vector<qv::db::MeetingNote> notes(5000);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        auto& n = notes[i];
        // The product scatters the first eight hex digits (row 1 gets 9e3779b1), so ids do not
        // sort in row order. The last twelve digits are the row number, which keeps each id
        // unique.
        n.id = fmt::format("{:08x}-1f2e-4d3c-8b4a-{:012x}", i * 2654435761u % 0xFFFFFFFFu, i);
        n.text = fmt::format("the vendor shortlist for region {} is down to three names after review", i);
        // The first match wins, so note 35, divisible by both 5 and 7, is an action item. That
        // makes 1,000 action items, 572 decisions and 3,428 key points.
        n.tags = i % 5 == 0 ? R"(["ai","action-item"])" : i % 7 == 0 ? R"(["ai","decision"])" : R"(["ai","key-point"])";
        // Odd multiples of 3 go to topic-a, the topic asked for below, and even ones to topic-b:
        // note 3 is in topic-a, note 6 in topic-b. The other notes keep no topic.
        if (i % 3 == 0) n.topic_id = i % 2 ? "topic-a" : "topic-b";
        if (i % 11 == 0) n.status = "sealed";
    }
    std::vector<SettledTopic> settled;
    for (int i = 0; i < 30; ++i) settled.push_back({fmt::format("Topic {}", i), "Agreed to revisit in the next sync."});
    if (build_live_note_state(notes, "topic-a", settled).handles.size() < 60)
        return state.SkipWithError("listed too few notes");
    for (auto _ : state) benchmark::DoNotOptimize(build_live_note_state(notes, "topic-a", settled));
}
BENCHMARK(BM_BuildLiveNoteState)->Unit(benchmark::kMillisecond);

// A live answer's context (target under 40 ms): a prep with a 20 KB briefing, a full packet,
// talking points and a frame, a continued session, and Arg memory facts (0 shows what the
// rest costs without the fact store's ranked lines).
static void BM_BuildRelevantContext(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    // Declared before the database, so the folder object is still there when the database closes.
    qv::test::TempDir dir("meeting-bench");
    auto opened = qv::db::Database::open(dir.path());
    if (!opened) return state.SkipWithError(opened.error().message().c_str());
    auto& db = *opened;
    const char* const topics[] = {"pricing", "renewal", "budget", "roadmap", "security", "migration", "contract"};
    // One transaction holds all the inserts, which spares a commit per row. The first failing
    // insert returns its error, and the benchmark then stops with that message.
    auto filled = db.transaction([&]() -> qv::Status {
        for (int i = 0; i < state.range(0); ++i) {
            // Ten facts share a company and differ in attribute, so no pair repeats. Fact 123 is
            // "attr 3" of "company 12" with the value "the security plan of roadmap was agreed".
            auto r = db.execute(
                "INSERT INTO facts (id, entity, attribute, value, confidence, importance) VALUES "
                "(?1, ?2, ?3, ?4, 0.8, 0.5)",
                {fmt::format("f{}", i), fmt::format("company {}", i / 10), fmt::format("attr {}", i % 10),
                 fmt::format("the {} plan of {} was agreed", topics[i % 7], topics[(i / 7) % 7])});
            if (!r) return std::unexpected(r.error());
        }
        if (auto r = qv::db::create_session(db, "prior", "Acme"); !r) return r;
        for (int i = 0; i < 300; ++i) {
            // The segments follow each other without a gap, 3 s each, so the prior session is 15
            // minutes long.
            auto r = db.execute(
                "INSERT INTO segments (session_id, sequence_number, speaker, text, start_time, end_time) "
                "VALUES ('prior', ?1, 'Dana', ?2, ?3, ?4)",
                {i, fmt::format("we went over the {} numbers for quarter {}", topics[i % 7], i % 4), i * 3.0,
                 i * 3.0 + 3.0});
            if (!r) return std::unexpected(r.error());
        }
        return {};
    });
    if (!filled) return state.SkipWithError(filled.error().message().c_str());
    // Order matters: "live" continues "prior", and the prep is tied to "live" only once both
    // exist. The && chain stops at the first step that fails. The timed call is given just the
    // session id, not the prep's.
    const bool made = qv::db::create_continued_session(db, "prior", "live") &&
                      qv::db::create_meeting_prep(db, "p", "Acme renewal", "Dana Reyes, Lee Park", "pricing, renewal",
                                                  "Close the renewal at list price") &&
                      qv::db::update_meeting_prep_field(db, "p", "session_id", "live");
    if (!made) return state.SkipWithError("could not make the session and prep");

    std::string briefing;
    for (int i = 0; briefing.size() < 20000; ++i)
        briefing += i % 6 == 0 ? fmt::format("## Section {}\n", i)
                               : fmt::format("The {} position of the account was reviewed with finance in week {}.\n",
                                             topics[i % 7], i);
    BriefingPacket packet;
    for (int i = 0; i < 40; ++i) {
        // Topics repeat every seven facts, but the number in the name keeps names distinct. Fact 9
        // is "acme.budget_9" with 0.5 as its last value, which runs from 0.3 to 0.9.
        packet.facts.push_back(
            {fmt::format("acme.{}_{}", topics[i % 7], i), "agreed", "crm", "FY25", 0.3 + i % 7 * 0.1});
        packet.talking_points.push_back({topics[i % 7], "hold the line on list price", "usage data", "offer a pilot"});
        packet.anticipated_questions.push_back({fmt::format("What about {}?", topics[i % 7]), "We keep the terms."});
    }
    for (int i = 0; i < 10; ++i) {
        packet.people.push_back({fmt::format("Person {}", i), "VP", "wants a discount", "met in May"});
        packet.watch_for.push_back({"budget|cost|spend", "alert", "Bring up ROI"});
        packet.open_commitments.push_back({"Lee", fmt::format("send deck {}", i), "open"});
        packet.strategies.push_back("Anchor high and trade terms for length");
    }
    packet.research_summary = "Acme grew 20% and renews in June.";
    // The first pair is spelled out so that the list's type can be deduced; the bare braces after
    // it take the same type. Both substr calls stay inside the briefing, which has at least 20,000
    // bytes.
    for (auto [field, value] : {std::pair<std::string_view, std::string>{"generated_notes", briefing},
                                {"context_cache", packet.to_json()},
                                {"talking_points", briefing.substr(0, 4000)},
                                {"research_plan", briefing.substr(4000, 3000)}})
        if (!qv::db::update_meeting_prep_field(db, "p", field, value)) return state.SkipWithError("prep field");

    std::string window;
    for (int i = 0; window.size() < 1500; ++i)
        window += fmt::format("Dana: the {} question keeps coming back in this call\n", topics[i % 7]);
    const std::string question = "What is our pricing position for the Acme renewal this year?";
    const auto first = build_relevant_context(db, "live", question, window, "");
    // The two sides are equal exactly when something is wrong: the heading is missing although
    // facts were stored, or present although there are none. With 0 facts and no heading, true is
    // compared with false and the run goes on.
    if ((first.context.find("=== RANKED MEMORY FACTS ===") == std::string::npos) == (state.range(0) > 0))
        return state.SkipWithError("memory facts missing from the context, or there without facts");
    for (auto _ : state) benchmark::DoNotOptimize(build_relevant_context(db, "live", question, window, ""));
    // Reports the context's size beside the time, so a faster run that merely built less text can
    // be told apart.
    state.counters["context_bytes"] = static_cast<double>(first.context.size());
}
BENCHMARK(BM_BuildRelevantContext)->ArgName("facts")->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
