// Sessions for the tests of the final coalescing: rows from stored token runs with the speaker,
// lane, span metadata and times a phase looks at, and what the coalescing wrote back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/tokens.h"
#include "db_test_support.h"
#include "diarization/spans/span_rows.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::diarization::coalesce_test {

using Tokens = std::vector<db::SegmentTokenRow>;

// One stored token per white-space separated piece of `text`, each `len_s` long, the next one
// `step_s` after the previous start.
inline Tokens words(std::string_view text, double start, std::string source = "live_unsplit", float prob = 0.9f,
             double step_s = 0.3, double len_s = 0.25) {
    Tokens out;
    std::istringstream in{std::string(text)};
    for (std::string w; in >> w;) {
        const double at = start + step_s * static_cast<double>(out.size());
        out.push_back({.t_start = at, .t_end = at + len_s, .token_text = " " + w, .token_prob = prob, .source = source});
    }
    return out;
}

inline Tokens operator+(Tokens a, const Tokens& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Ends the last `n` tokens right after they start, as a decoder does for words it lost.
inline Tokens collapse_last(Tokens t, std::size_t n) {
    for (std::size_t i = t.size() - n; i < t.size(); ++i) t[i].t_end = t[i].t_start + 0.01;
    return t;
}

struct Meta {
    std::int32_t speaker = -1;
    std::string name = "(pending)";
    std::string lane = "system";
    double confidence = 0.5;
    std::optional<std::string> span_status;
    std::optional<double> span_confidence;
    std::optional<std::string> identity;
    std::optional<double> start, end;   // the row's own times, else its tokens'
};

// A settled speaker on a confident clean row: no phase takes such a row as its candidate.
inline Meta settled(std::int32_t speaker = 1) {
    return {.speaker = speaker, .name = fmt::format("Speaker {}", speaker), .confidence = 0.9,
            .span_status = "clean", .span_confidence = 0.9, .identity = "assigned"};
}

struct Session {
    db::Database& db;
    std::string sid;
    std::int32_t seq = 0;

    std::int64_t add(const Tokens& tokens, const Meta& m = {}) {
        std::string text;
        for (const auto& t : tokens) text += t.token_text;
        if (!text.empty()) text.erase(0, 1);
        auto id = db::insert_segment(
            db, {.session_id = sid, .sequence_number = ++seq, .speaker = m.name,
                 .speaker_index = m.lane == "microphone" ? 0 : -1,
                 .text = text, .start_time = m.start.value_or(tokens.front().t_start),
                 .end_time = m.end.value_or(tokens.back().t_end), .confidence = m.confidence,
                 .audio_source = m.lane});
        EXPECT_TRUE(id) << id.error().message();
        EXPECT_TRUE(db::replace_segment_token_rows(db, sid, id.value_or(0), tokens));
        // The index as later label writes may leave it, whatever the lane check at insert allows.
        EXPECT_TRUE(db.execute("UPDATE segments SET span_status = ?1, span_confidence = ?2, "
                               "speaker_identity_status = ?3, speaker_index = ?4 WHERE id = ?5",
                               {m.span_status, m.span_confidence, m.identity, m.speaker, id.value_or(0)}));
        return id.value_or(0);
    }
    bool exists(std::int64_t id) {
        return test::int_of(db, fmt::format("SELECT count(*) FROM segments WHERE id = {}", id)) == 1;
    }
    std::string text(std::int64_t id) {
        return test::text_of(db, fmt::format("SELECT text FROM segments WHERE id = {}", id));
    }
    std::pair<double, double> times(std::int64_t id) {
        auto all = db::get_segments(db, sid);
        EXPECT_TRUE(all);
        for (const auto& r : all.value_or(std::vector<db::TranscriptSegment>{}))
            if (r.id == id) return {r.start_time_seconds, r.end_time_seconds};
        ADD_FAILURE() << "no row " << id;
        return {};
    }
    // Text, times and stored tokens of a row, or "gone": what an edit must never half-write.
    std::string state(std::int64_t id) { return span_test::Rows{db, sid}.words_or_gone(id); }
    std::string source_of(std::int64_t id) {
        return test::text_of(db, fmt::format("SELECT group_concat(DISTINCT source) FROM segment_tokens "
                                             "WHERE segment_id = {}",
                                             id));
    }
};

struct CoalesceTest : ::testing::Test {
    test::TempDir dir{"span-coalesce"};
    db::Database db = test::open_db(dir.path());
    int sessions = 0;
    Session fresh() {
        std::string sid = fmt::format("s{}", ++sessions);
        EXPECT_TRUE(db::create_session(db, sid, "Meeting"));
        return Session{db, sid};
    }
};

inline std::vector<std::string> coalesce_lines(const test::LogCapture& log) {
    auto lines = log.lines_starting("[span-");
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("[span-row-tokens]"); });
    return lines;
}

// Every statement of the run fails once in turn, on a fresh file each time: the rows an edit
// writes read either as before or as fully edited, never half-written. `run` is the coalescing
// (or the part of it) under test.
inline void expect_whole_edits(const std::function<std::pair<std::int64_t, std::int64_t>(Session&)>& build,
                               std::string_view name,
                               const std::function<std::size_t(db::Database&, std::string_view)>& run) {
    test::TempDir root{fmt::format("span-coalesce-faults-{}", name)};
    auto open = [&](const std::string& folder, std::unique_ptr<db::Database>& database) {
        std::filesystem::create_directories(root.path() / folder);
        database = std::make_unique<db::Database>(test::open_db(root.path() / folder));
        EXPECT_TRUE(db::create_session(*database, "s", "Meeting"));
        Session s{*database, "s"};
        return std::pair{s, build(s)};
    };
    test::LogCapture log(true);
    std::unique_ptr<db::Database> reference;
    auto [done, ids] = open("reference", reference);
    const std::string before = done.state(ids.first) + "\n" + done.state(ids.second);
    ASSERT_GE(run(*reference, "s"), 1u);
    const std::string after = done.state(ids.first) + "\n" + done.state(ids.second);
    ASSERT_NE(after, before);

    int failed = 0;
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        std::unique_ptr<db::Database> database;
        auto [s, edited] = open(fmt::format("n{}", n), database);
        database->inject_fault({.skip = n});
        run(*database, "s");
        if (database->fault_pending()) break;   // the run has fewer statements than n + 1
        const std::string now = s.state(edited.first) + "\n" + s.state(edited.second);
        if (now != after) {
            EXPECT_EQ(now, before);
            ++failed;
        }
        ASSERT_LT(n, 400) << "the run never ran out of statements";
    }
    EXPECT_GE(failed, 3);   // at least the text and time write, the token write and the commit
}

}  // namespace qv::diarization::coalesce_test
