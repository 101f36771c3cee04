// A session's rows with their stored tokens in a real database, for the tests of the passes that
// edit rows: add rows from token runs, add the feature rows the audio heard, and read back what a
// pass wrote (words() is what must never be half-written, state() adds metadata and features).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/code_points.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/token_features.h"
#include "db/tokens.h"
#include "db_test_support.h"
#include "support/log_capture.h"
#include "transcription/segment.h"
#include "transcription/segment_rows.h"

namespace qv::diarization::span_test {

struct Rows {
    db::Database& db;
    std::string sid;
    std::int32_t seq = 0;
    std::int32_t feature_index = 0;   // feature rows are keyed by (sequence, token index)

    // A row over the tokens (its text their concatenation), its tokens stored as "live_split".
    std::int64_t add(const std::vector<transcription::TokenTiming>& tokens, std::int32_t speaker = 1,
                     std::string lane = "system") {
        std::string text;
        for (const auto& t : tokens) text += t.text;
        auto id = db::insert_segment(db, {.session_id = sid, .sequence_number = ++seq, .speaker = "Speaker",
                                          .speaker_index = speaker, .text = std::string(trim_start_unicode(text)),
                                          .start_time = tokens.front().start, .end_time = tokens.back().end,
                                          .audio_source = std::move(lane)});
        EXPECT_TRUE(id) << id.error().message();
        auto stored = transcription::to_decoded_tokens(tokens);
        EXPECT_TRUE(db::replace_segment_tokens(db, sid, id.value_or(0), stored, "live_split"));
        return id.value_or(0);
    }
    // Feature rows carrying the pyannote speaker the audio heard.
    void heard(const std::vector<transcription::TokenTiming>& tokens, std::int32_t speaker) {
        for (const auto& t : tokens) {
            db::TokenFeatureRecord r{.session_id = sid, .segment_seq = seq, .token_index = feature_index++,
                                     .t_start = t.start, .t_end = t.end,
                                     .token_text = t.text,
                                     .segmentation = db::SegmentationWindowStats{.dom_speaker = speaker}};
            EXPECT_TRUE(db.add_token_features(r));
        }
    }
    db::TranscriptSegment row(std::int64_t id) {
        auto all = db::get_segments(db, sid);
        EXPECT_TRUE(all) << all.error().message();
        for (auto& r : all.value_or(std::vector<db::TranscriptSegment>{}))
            if (r.id == id) return r;
        ADD_FAILURE() << "no row " << id;
        return {};
    }
    std::string text(std::int64_t id) { return row(id).text; }
    // Text, times and stored tokens of a row.
    std::string words(std::int64_t id) {
        return test::text_of(
            db, fmt::format("SELECT text || '|' || start_time || '|' || end_time || '|' || "
                            "coalesce((SELECT group_concat(token_text || '@' || t_start || '@' || source, ',') "
                            "FROM (SELECT * FROM segment_tokens WHERE segment_id = {0} ORDER BY token_index)), '') "
                            "FROM segments WHERE id = {0}",
                            id));
    }
    // Everything an edit writes: words, span metadata and text features.
    std::string state(std::int64_t id) {
        return words(id) + "|" +
               test::text_of(db, fmt::format("SELECT coalesce(span_status, '-') || '|' || "
                                             "coalesce(span_boundary_source, '-') || '|' || "
                                             "coalesce(span_confidence, '-') || '|' || "
                                             "coalesce(span_evidence_json, '-') || '|' || "
                                             "coalesce(speaker_identity_status, '-') || '|' || "
                                             "coalesce(punct_density, '-') FROM segments WHERE id = {}",
                                             id));
    }
    // words(), or "gone" for a deleted row.
    std::string words_or_gone(std::int64_t id) {
        return test::count_rows(db, "segments", fmt::format("id = {}", id)) == 0 ? std::string("gone") : words(id);
    }
};

// Two neighbouring rows of session "s" for a fault test, seeded afresh for every run.
struct FaultPair {
    std::vector<transcription::TokenTiming> current, next;
    std::int32_t current_speaker = 1, next_speaker = 1;
    std::function<void(db::Database&, std::int64_t current, std::int64_t next)> prepare = nullptr;
};

// Runs a row edit of the pair once for each write statement it makes, with that statement
// failing, each time on a fresh database. An edit that reports failure must leave both rows as
// they were and log a line starting with `failure_prefix`; one that still reports success (only
// a text-feature or metadata write failed) must have written the same words as the edit without
// faults. Returns how many runs failed.
inline int fail_each_write(const std::filesystem::path& root, const FaultPair& pair,
                           const std::function<bool(db::Database&, std::int64_t current, std::int64_t next)>& edit,
                           std::string_view failure_prefix) {
    std::int64_t current = 0, next = 0;
    auto seed = [&](const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        auto database = std::make_unique<db::Database>(test::open_db(folder));
        EXPECT_TRUE(db::create_session(*database, "s", "Meeting"));
        Rows r{*database, "s"};
        current = r.add(pair.current, pair.current_speaker);
        next = r.add(pair.next, pair.next_speaker);
        if (pair.prepare) pair.prepare(*database, current, next);
        return database;
    };
    auto snapshot = [&](db::Database& database) {
        Rows r{database, "s"};
        return r.words_or_gone(current) + "\n" + r.words_or_gone(next);
    };
    std::string edited;
    {
        auto reference = seed(root / "reference");
        test::LogCapture quiet(true);
        EXPECT_TRUE(edit(*reference, current, next)) << "the edit does nothing without faults";
        edited = snapshot(*reference);
    }
    int failed = 0;
    static constexpr std::array<std::string_view, 7> kWrites = {"BEGIN",  "SAVEPOINT", "UPDATE", "DELETE",
                                                                "INSERT", "RELEASE",   "COMMIT"};
    for (std::string_view kind : kWrites) {
        for (int n = 0;; ++n) {
            SCOPED_TRACE(fmt::format("{} #{}", kind, n));
            auto database = seed(root / fmt::format("{}{}", kind, n));
            const std::string before = snapshot(*database);
            test::LogCapture log(true);
            database->inject_fault({.sql_contains = std::string(kind), .skip = n});
            const bool ok = edit(*database, current, next);
            if (database->fault_pending()) {   // fewer statements of this kind than n + 1
                database->clear_fault();
                EXPECT_TRUE(ok);
                break;
            }
            if (ok) {
                EXPECT_EQ(snapshot(*database), edited);
            } else {
                ++failed;
                EXPECT_EQ(snapshot(*database), before);
                EXPECT_FALSE(log.lines_starting(failure_prefix).empty()) << "no failure line";
            }
            if (n > 100) {
                ADD_FAILURE() << "the edit never ran out of " << kind << " statements";
                break;
            }
        }
    }
    return failed;
}

}  // namespace qv::diarization::span_test
