// Steps 14 to 16 and 21 to 23 of the re-clustering pass and the boundary verification after it,
// on a real listener.db with the model-server double: the cluster boundaries and their
// refinement, the span probe, the two boundary audits (which change nothing), the final label
// write with its clean-ups, and the whole pass over a synthetic meeting.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/acoustic_features.h"
#include "audio/final_repass_progress.h"
#include "core/fs.h"
#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/speaker_labels.h"
#include "db/token_features.h"
#include "db_test_support.h"
#include "diarization/diar_debug.h"
#include "repass/boundary_audits.h"
#include "repass/ensemble_window.h"
#include "repass/final_boundaries.h"
#include "repass/final_label_write.h"
#include "speaker/boundary_lists.h"
#include "speaker/boundary_snap.h"
#include "speaker/prototype_feedback.h"
#include "support/fake_llm_server.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_switches.h"
#include "support/synthetic_speakers.h"
#include "support/temp_dir.h"

namespace qv::repass {
namespace second_half_test {

using diarization::SegmentRow;

constexpr const char* kSession = "sess-second-half-01";

// The sequence number is copied from the id. Rows that are also stored get their id from the
// database, so tests that look up tokens or segments by sequence set that number again afterwards.
SegmentRow row_at(std::int64_t id, double start, double end, std::string speaker = "Speaker 1",
                  std::int32_t index = 1) {
    SegmentRow r;
    r.id = id;
    r.sequence_number = static_cast<std::int32_t>(id);
    r.start = start;
    r.end = end;
    r.speaker = std::move(speaker);
    r.speaker_index = index;
    return r;
}

// Token feature rows 0.3 s apart, glued, without punctuation or signals: one span of no signal.
std::vector<db::TokenFeatureRow> plain_features(std::size_t n, double start = 10.0) {
    std::vector<db::TokenFeatureRow> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        out[k].token_index = static_cast<std::int32_t>(k);
        out[k].t_start = start + 0.3 * static_cast<double>(k);
        out[k].t_end = out[k].t_start + 0.3;
        out[k].token_text = " word";
    }
    return out;
}

// Every table's rows as text, to show nothing changed.
std::string database_checksum(db::Database& db) {
    // Reads the table list from the schema, so a table added later is covered without a change
    // here. Two equal strings mean that no row was added, removed or altered between the two
    // calls.
    std::string all;
    for (const auto& table : test::texts(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        std::string cols;
        // SQLite's quote() keeps NULL, numbers and text apart, and it also stops a NULL column
        // from turning the whole concatenated row into NULL.
        for (const auto& c : test::column_names(db, table)) cols += (cols.empty() ? "" : " || '|' || ") + ("quote(" + c + ")");
        if (cols.empty()) continue;
        for (const auto& line : test::texts(db, "SELECT " + cols + " FROM \"" + table + "\" ORDER BY rowid"))
            all += table + ":" + line + "\n";
    }
    return all;
}

// Holds what the steps of the second half work on. A test fills the rows, the first-half state and
// the working labels, then builds the context and calls the steps directly, so one step can be
// tested without the clustering before it.
struct SecondHalf : ::testing::Test {
    test::LogCapture log{true};
    // Must stay above the database: members are built in order and destroyed in reverse, so the
    // folder exists before the database opens in it and outlasts the connection.
    test::TempDir dir{"second-half"};
    db::Database db = test::open_db(dir.path());
    std::vector<SegmentRow> rows;
    FirstHalf state;
    SecondHalfState work;
    FinalRepassResult result;
    std::vector<float> samples = std::vector<float>(16000 * 20, 0.0f);
    std::string session = kSession;

    void SetUp() override { ASSERT_TRUE(db::create_session(db, kSession, "Second half")); }
    SecondHalfContext context() { return {samples, rows, session, db, state, work, result}; }

    // Returns the new row's id, or 0 after recording a test failure. Index 0 stores the row as
    // "You" and any other index as "Speaker 1", so the label of a stored row does not follow its
    // index.
    std::int64_t store(std::int32_t seq, double start, double end, std::string text = "words here",
                       std::int32_t index = 1, std::string source = "system") {
        auto id = db::insert_segment(db, {.session_id = kSession,
                                          .sequence_number = seq,
                                          .speaker = index == 0 ? "You" : "Speaker 1",
                                          .speaker_index = index,
                                          .text = std::move(text),
                                          .start_time = start,
                                          .end_time = end,
                                          .audio_source = std::move(source)});
        EXPECT_TRUE(id);
        return id.value_or(0);
    }
    // Tokens belong to a segment through its sequence number, not its id. Loudness and first
    // formant are derived from the pitch, so one argument shifts the whole voice: 110 gives 0.11
    // and 330, while 210 gives 0.21 and 630.
    void add_token(std::int32_t seq, std::int32_t index, double t0, double t1, std::string text, float f0 = 120.0f) {
        db::TokenFeatureRecord r;
        r.session_id = kSession;
        r.segment_seq = seq;
        r.token_index = index;
        r.t_start = t0;
        r.t_end = t1;
        r.token_text = std::move(text);
        r.summary.f0_mean = f0;
        r.summary.rms_mean = f0 / 1000.0f;
        r.summary.formant_f1 = 3.0f * f0;
        ASSERT_TRUE(db.add_token_features(r));
    }
};

// ---- cluster boundaries, anchors and the span probe ----

TEST(PureClusterBoundaries, FollowLabelChangesAndBreakAtUnlabelledRows) {
    const std::vector<SegmentRow> rows{row_at(1, 0, 1), row_at(2, 1, 2), row_at(3, 2, 3), row_at(4, 3, 4)};
    using L = diarization::ClusterLabels;
    EXPECT_TRUE(pure_cluster_boundaries(rows, L{std::nullopt, std::nullopt, std::nullopt, std::nullopt}).empty());
    EXPECT_TRUE(pure_cluster_boundaries(rows, L{0, std::nullopt, 1, 1}).empty()) << "A, none, B";
    // A boundary is the start of the row whose label differs from the row before. Rows three and
    // four both change, which gives 2.0 and 3.0.
    EXPECT_EQ(pure_cluster_boundaries(rows, L{0, 0, 1, 0}), (std::vector<double>{2.0, 3.0}));
}

TEST(TokenAnchors, OnlyAfterPunctuation) {
    const std::vector<std::pair<double, std::string>> tokens{
        {10.0, " Well,"}, {12.4, " then"}, {13.0, " done.  "}, {13.5, " Next"}, {14.0, " word"}, {14.5, " more?"}};
    // An anchor is the start of the token after the punctuation, not of the token carrying it.
    // "Well," gives 12.4 and "done.  " gives 13.5 despite its trailing spaces. "more?" gives none
    // because no token follows it.
    const auto anchors = token_anchors(tokens);
    ASSERT_EQ(anchors.size(), 2u);
    EXPECT_EQ(anchors[0].time_s, 12.4);
    EXPECT_TRUE(anchors[0].is_comma);
    EXPECT_EQ(anchors[1].time_s, 13.5);
    EXPECT_FALSE(anchors[1].is_comma);
}

TEST(SpanTextPreview, CutsAtACharacterBoundary) {
    EXPECT_EQ(span_text_preview(std::string(60, 'a')), std::string(48, 'a') + "...");
    // Exactly 48 bytes still fit, so the text is returned without dots. The dots are added on top
    // of the 48 bytes and do not count towards them.
    EXPECT_EQ(span_text_preview(std::string(48, 'a')), std::string(48, 'a'));
    // "é" takes bytes 48 and 49: left out whole.
    EXPECT_EQ(span_text_preview(std::string(47, 'a') + "\xC3\xA9" + "bcd"), std::string(47, 'a') + "...");
    EXPECT_EQ(span_text_preview("two\nlines"), "two lines");
}

TEST(LiveBoundaries, SettledRowsByLiveIndexAndNamesBeforeThem) {
    // Builds a row with both statuses the test relies on: a clean span and an assigned identity.
    // The plain rows from row_at have neither, so they count as unsettled.
    auto settled = [](std::int64_t id, double s, std::int32_t index) {
        auto r = row_at(id, s, s + 1, "Speaker " + std::to_string(index), index);
        r.span_status = "clean";
        r.speaker_identity_status = "assigned";
        return r;
    };
    const std::vector<SegmentRow> rows{row_at(1, 0, 1, "Ann"),     row_at(2, 1, 2, "(pending)"), row_at(3, 2, 3, "Bob"),
                                       settled(4, 3, 2),           row_at(5, 4, 5, "Cy"),        settled(6, 5, 2),
                                       settled(7, 6, 3)};
    // Ann to Bob gives 2.0, with the pending row between them passed over. Bob to the first
    // settled row gives nothing at 3.0. From there Cy is ignored, the two rows with index 2 agree,
    // and the change to index 3 gives 6.0.
    EXPECT_EQ(live_boundaries(rows), (std::vector<double>{2.0, 6.0}));
}

TEST(SpanProbe, ContextTimesWithinTheTokenToleranceBecomeSplits) {
    const auto features = plain_features(10);   // token k starts at 10 + 0.3 k
    const auto r = row_at(7, 10.0, 13.0);
    struct Case {
        const char* name;
        std::vector<double> context;
        std::vector<double> want;
    };
    // Token 3 starts at 10.9. A context time 0.12 s away counts as that token and 0.13 s does not,
    // and the split returned is the token's start, not the context time. The first token is
    // excluded because a split there would leave nothing on its left.
    for (const auto& c : {Case{"at_0.12_used", {10.9 + 0.12}, {10.9}}, Case{"at_0.13_not", {10.9 + 0.13}, {}},
                          Case{"first_token_never", {10.0}, {}}, Case{"no_entry", {}, {}}}) {
        SCOPED_TRACE(c.name);
        ContextSplits context;
        // Context times are looked up by row id, here 7. The last case leaves the map without an
        // entry, which must act like having no times.
        if (!c.context.empty()) context[7] = c.context;
        SpanProbeCounters counters;
        const auto times = probe_long_row(r, features, context, counters);
        ASSERT_EQ(times.size(), c.want.size());
        for (std::size_t k = 0; k < times.size(); ++k) EXPECT_NEAR(times[k], c.want[k], 1e-9);
        EXPECT_EQ(counters.with_tokens, 1u);
        // The row counts as having tokens whether or not it is split, while this counter rises
        // only when a split was found. Together they tell "nothing to look at" from "looked and
        // found nothing".
        EXPECT_EQ(counters.material_fired, c.want.empty() ? 0u : 1u);
    }
    SpanProbeCounters counters;
    EXPECT_TRUE(probe_long_row(r, plain_features(5), {}, counters).empty());
    EXPECT_EQ(counters.with_tokens, 0u) << "too few feature rows";
}

TEST_F(SecondHalf, BoundaryStepsWithoutLabelsSnapNothingAndProbeOnlyLongRows) {
    // The two rows lie on either side of the 1.5 s limit for probing: the first lasts exactly 1.5
    // s and is probed, the second lasts 1.49 s and is not. No tokens are stored, so even the
    // probed row has nothing to split on.
    rows = {row_at(store(1, 0.0, 1.5), 0.0, 1.5), row_at(store(2, 2.0, 3.49), 2.0, 3.49)};
    rows[0].sequence_number = 1, rows[1].sequence_number = 2;
    state.labels = {std::nullopt, std::nullopt};
    SecondHalfSteps steps;
    set_boundary_steps(steps);
    auto ctx = context();
    // The steps run in the order of the pass. With no labelled row there are no cluster
    // boundaries, and each step must still log its zero counts without failing on the empty list.
    steps.boundaries(ctx);
    steps.span_probe(ctx);
    steps.diagnostic_union(ctx);
    EXPECT_TRUE(result.cluster_boundaries.empty());
    EXPECT_EQ(log.lines_starting("[final-repass] mm-filter (off): 0 → 0 boundaries (rejected 0)").size(), 1u);
    const auto refined = log.lines_starting("[final-repass] boundary refinement: ");
    ASSERT_EQ(refined.size(), 1u);
    EXPECT_TRUE(refined[0].ends_with(" 0 token anchors → 0/0 snapped (mean shift 0.000s)")) << refined[0];
    const auto spans = log.lines_starting("[final-repass] speaker spans: probed ");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_TRUE(spans[0].starts_with("[final-repass] speaker spans: probed 1 segs ≥1.5s, 0 with ≥6 tokens,")) << spans[0];
    EXPECT_TRUE(result.span_boundary_union.empty());
    EXPECT_EQ(log.lines_starting("[final-repass] cascade union: 0 boundaries (diagnostic)").size(), 1u);
}

// ---- boundary audits ----

TEST(BoundaryAudit, NearestReportableTokenTakesTheEarlierOnTies) {
    std::vector<db::TokenFeatures> tokens(10);
    // Start and end are equal, so the token's position is simply its index, whichever of the two
    // times is used.
    for (std::size_t k = 0; k < tokens.size(); ++k) tokens[k].t_start = tokens[k].t_end = static_cast<double>(k);
    EXPECT_EQ(nearest_reportable_token(tokens, 3, 4.5), 4u);
    EXPECT_EQ(nearest_reportable_token(tokens, 3, 0.0), 3u) << "no full window before index 3";
    // A reportable token needs three tokens before it and three from itself onwards. With ten
    // tokens that leaves indexes 3 to 7, so a time far past the end gives 7.
    EXPECT_EQ(nearest_reportable_token(tokens, 3, 99.0), 7u);
    // Five tokens are too few: the first usable index would be 3 and the last 2, so there is no
    // answer instead of a nearest guess.
    EXPECT_EQ(nearest_reportable_token(std::span(tokens).first(5), 3, 1.0), std::nullopt);
}

// Builds tokens one second apart whose pitch rises by 40 halfway, at index n / 2. The small sine
// keeps the values on each side from being identical, so their spread is not zero.
std::vector<db::TokenFeatures> audit_tokens(std::size_t n) {
    std::vector<db::TokenFeatures> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        out[k].t_start = static_cast<double>(k);
        out[k].t_end = static_cast<double>(k) + 0.5;
        out[k].f0_mean = static_cast<float>(100.0 + (k >= n / 2 ? 40.0 : 0.0) + std::sin(static_cast<double>(k)));
    }
    return out;
}

TEST_F(SecondHalf, TooFewDenseRowsSkipToTheTokenAudit) {
    rows = {row_at(1, 0, 2), row_at(2, 2, 4)};
    work.labels = {std::nullopt, std::nullopt};
    SecondHalfSteps steps;
    set_boundary_audit_step(steps);
    auto ctx = context();
    steps.boundary_audits(ctx);
    // This prefix has no closing bracket, so it matches the lines of both audits. The second line
    // shows that the token audit is still tried after the dense one gave up.
    EXPECT_EQ(log.lines_starting("[final-repass.boundary-signal"),
              (std::vector<std::string>{"[final-repass.boundary-signal-dense] skipped: only 0 dense rows",
                                        "[final-repass.boundary-signal] skipped: only 0 token-feature rows"}));
}

TEST_F(SecondHalf, AbsentLabelsPrintNullAndNoAuditedEdgeMeansZeroOffset) {
    rows = {row_at(1, 0.0, 7.0), row_at(2, 7.0, 14.0)};
    // With 14 tokens the pitch changes at token 7, which starts at 7.0 s, exactly where the second
    // row begins. Requested time and token time therefore agree in the line below.
    const auto tokens = audit_tokens(14);
    const auto counts = audit_token_boundaries(rows, {std::nullopt, std::nullopt}, tokens, session);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->audited_edges, 1u);
    // Two absent labels compare as equal, so the edge is audited but not reported as a label
    // change.
    const auto edges = log.lines_starting("[final-repass.boundary-signal] edge idx=1 seq=1→2 requested_t=7.00s "
                                          "token_t=7.00s labels=NULL→NULL label_changed=false ");
    EXPECT_EQ(edges.size(), 1u) << fmt::format("{}", fmt::join(log.lines(), "\n"));

    // A single row has no edge to audit. The mean is then taken over nothing and must print as
    // 0.00, not as the result of a division by zero.
    const auto one_row = std::vector<SegmentRow>{row_at(1, 0.0, 14.0)};
    const auto dense = audit_dense_boundaries(one_row, {"Speaker 1"}, tokens, 0, session);
    ASSERT_TRUE(dense);
    EXPECT_EQ(dense->audited_edges, 0u);
    const auto summary = log.lines_starting("[final-repass.boundary-signal-dense] audited_edges=0 ");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_NE(summary[0].find(" mean_offset=0.00s max_offset=0.00s source=voice_frames+dense_wespeaker_1s2s"),
              std::string::npos)
        << summary[0];
}

TEST_F(SecondHalf, AFailedTokenReadSkipsTheTokenAuditOnly) {
    // The failed read is passed in as a value, so the error path is tested without damaging a
    // database. The audit returns no counts and puts the error text into its log line.
    const Result<std::vector<db::TokenFeatures>> failed = std::unexpected(Error("no such table: token_features"));
    rows = {row_at(1, 0, 2), row_at(2, 2, 4)};
    EXPECT_FALSE(audit_token_boundaries(rows, {"Speaker 1", "Speaker 2"}, failed, session));
    // The closing bracket in this prefix keeps out the lines of the dense audit, whose tag
    // continues with "-dense".
    EXPECT_EQ(log.lines_starting("[final-repass.boundary-signal]"),
              std::vector<std::string>{
                  "[final-repass.boundary-signal] skipped: token feature fetch failed: no such table: token_features"});
}

// The records go to the debug log with sorted keys at every level; the database is untouched.
TEST_F(SecondHalf, AuditsWriteRecordsAndChangeNothing) {
    // The home folder has to be redirected before the debug log is opened on the next line.
    // Otherwise the records would go to the real application folder.
    test::ScopedHome home{dir.path()};
    diarization::diar_debug::ScopedLog debug_log{*app_data_dir(), "diar.jsonl"};
    // Two stretches of clearly different voice, as word tokens and as dense windows.
    const std::int64_t a = store(1, 0.0, 20.0), b = store(2, 20.0, 40.0);
    rows = {row_at(a, 0.0, 20.0), row_at(b, 20.0, 40.0)};
    rows[0].sequence_number = 1, rows[1].sequence_number = 2;
    // The token index starts again at 0 in the second segment. The remainder of k by 3 varies the
    // pitch slightly, so the first voice lies between 110 and 112 and the second between 210 and
    // 212.
    for (int k = 0; k < 40; ++k)
        add_token(k < 20 ? 1 : 2, k % 20, k, k + 0.8, " word", k < 20 ? 110.0f + k % 3 : 210.0f + k % 3);
    for (int k = 0; k < 40; ++k) {
        const bool first = k < 20;
        // The two voices point in different directions, along the first and the second axis. The
        // small third value keeps windows of the same voice from being exact copies.
        std::vector<float> v{first ? 1.0f : 0.0f, first ? 0.0f : 1.0f, 0.01f * static_cast<float>(k % 5)};
        state.dense_1s.embeddings.push_back(v);
        state.dense_1s.midpoints.push_back(k + 0.5);
        state.dense_2s.embeddings.push_back(v);
        state.dense_2s.midpoints.push_back(k + 0.5);
    }
    // And as voice frames: a low quiet voice, then a higher louder one.
    samples.assign(16000 * 40, 0.0f);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const bool first = i < samples.size() / 2;
        const double t = static_cast<double>(i) / 16000.0, f = first ? 130.0 : 240.0;
        double v = 0.0;
        // Six harmonics, each weaker than the one before, give the signal a voice-like spectrum
        // instead of a pure tone.
        for (int h = 1; h <= 6; ++h) v += std::sin(2.0 * std::numbers::pi * f * h * t) / h;
        samples[i] = static_cast<float>((first ? 0.05 : 0.3) * v);
    }
    work.voice_frames = audio::AcousticFeatures::extract_voice_identity_frames(samples);
    work.labels = {"Speaker 1", "Speaker 2"};
    // Taken after all the setup writes and just before the step, so a difference can only come
    // from the audits.
    const std::string before = database_checksum(db);
    SecondHalfSteps steps;
    set_boundary_audit_step(steps);
    auto ctx = context();
    steps.boundary_audits(ctx);
    EXPECT_EQ(database_checksum(db), before);
    EXPECT_EQ(work.labels, (diarization::WorkingLabels{"Speaker 1", "Speaker 2"}));

    std::ifstream in(app_data_dir().value() / "diar.jsonl");
    // An event that was not logged reads as 0 from this map, so a missing record fails the checks
    // below with a plain count.
    std::map<std::string, int> events;
    for (std::string line; std::getline(in, line);) {
        // Keys in ascending order at every level: re-dumping the parsed record gives the line.
        const auto record = nlohmann::json::parse(line);
        EXPECT_EQ(record.dump(), line);
        ++events[record["event"].get<std::string>()];
        if (record["event"] == "boundary_signal.edge") {
            EXPECT_EQ(record["left_label"], "Speaker 1");
            EXPECT_EQ(record["label_changed"], true);
            // Only the dense records carry a time offset, so the two kinds of edge record must not
            // be treated as having the same fields.
            EXPECT_FALSE(record.contains("time_offset_secs"));
        }
        if (record["event"] == "boundary_signal_dense.edge") {
            EXPECT_TRUE(record.contains("time_offset_secs"));
        }
    }
    EXPECT_EQ(events["boundary_signal.edge"], 1);
    EXPECT_EQ(events["boundary_signal_dense.edge"], 1);
    // Two rows have one edge, so edges are counted exactly. The number of candidates depends on
    // how the signals score, and therefore only a minimum is checked.
    EXPECT_GE(events["boundary_signal.candidate"], 1);
    EXPECT_GE(events["boundary_signal_dense.candidate"], 1);
}

// ---- final label write and clean-ups ----

TEST_F(SecondHalf, LabelWriteKeepsAbsentLabelsCountsMicrophoneRowsAndMarksOnlyLabelledRows) {
    const std::int64_t kept = store(1, 0, 2), mic = store(2, 2, 4, "hi", 0, "microphone"), settled = store(3, 4, 6),
                       unlabelled = store(4, 6, 8);
    // Gives the first row an earlier final label. Its working label is absent, and absent must
    // mean "leave alone" and not "clear", so "Speaker 7" has to survive.
    ASSERT_TRUE(db::set_segment_label_final_by_id(db, kept, "Speaker 7"));
    rows = {row_at(kept, 0, 2), row_at(mic, 2, 4, "You", 0), row_at(settled, 4, 6), row_at(unlabelled, 6, 8)};
    const diarization::WorkingLabels labels{std::nullopt, "Speaker 1", "Speaker 2", std::nullopt};
    const auto counts = write_final_labels(db, rows, labels, {2, 3}, 5);
    EXPECT_EQ(counts.written, 2u) << "the microphone row counts";
    EXPECT_EQ(counts.marked, 1u);
    EXPECT_EQ(db::get_segment_label_final_by_id(db, kept).value(), "Speaker 7");
    // The microphone row adds to the written count although its own final label stays empty. That
    // count is therefore not the number of final labels in the table.
    EXPECT_EQ(db::get_segment_label_final_by_id(db, mic).value(), std::nullopt);
    EXPECT_EQ(db::get_segment_label_final_by_id(db, settled).value(), "Speaker 2");
    EXPECT_EQ(test::text_of(db, fmt::format("SELECT speaker_identity_status FROM segments WHERE id = {}", settled)),
              "final");
    // COALESCE turns a missing status into an empty string, so a row without any status can be
    // compared as text too.
    EXPECT_NE(test::text_of(db, fmt::format("SELECT COALESCE(speaker_identity_status, '') FROM segments WHERE id = {}",
                                            unlabelled)),
              "final");
    EXPECT_TRUE(log.contains("[final-repass.live-ledger] marked 1 clean live-cohort rows identity=final"));
    EXPECT_TRUE(log.contains("[final-repass] wrote final labels for 2/4 segments (pure-cluster boundaries: 5)"));
}

TEST_F(SecondHalf, CleanupsRunAgainOnlyAfterAReviewThatSplit) {
    for (const std::size_t split : {0u, 2u}) {
        SCOPED_TRACE(split);
        log.clear();
        std::vector<std::string> ran;
        auto pass = [&ran](std::string name, std::size_t n) {
            return [&ran, name, n](db::Database&, std::string_view) { ran.push_back(name); return n; };
        };
        PostLabelCleanups passes{.coalesce = pass("coalesce", 1),
                                 .lane_conflicts = pass("lane_conflicts", 0),
                                 .span_boundary_review = pass("review", split),
                                 .splice_repairs = pass("splice_repairs", 3)};
        run_post_label_cleanups(db, session, passes);
        if (split == 0) {
            EXPECT_EQ(ran, (std::vector<std::string>{"coalesce", "lane_conflicts", "review"}));
            EXPECT_TRUE(log.lines_starting("[final-repass] final LLM span-boundary").empty());
        } else {
            // After a split the repairs run first, then merging and the lane check again, since
            // new rows may need both. The review itself is not repeated, so its splits cannot set
            // off another round.
            EXPECT_EQ(ran, (std::vector<std::string>{"coalesce", "lane_conflicts", "review", "splice_repairs",
                                                     "coalesce", "lane_conflicts"}));
            EXPECT_EQ(log.lines_starting("[final-repass] final LLM span-boundary"),
                      std::vector<std::string>{"[final-repass] final LLM span-boundary split=2 post_llm_repairs=3 "
                                               "recoalesced=1 lane_conflicts=0"});
        }
        // One line even when merging ran twice: the second round's result appears only as
        // "recoalesced" in the summary line. The lane check found 0 conflicts and therefore logs
        // no line of its own.
        EXPECT_EQ(log.lines_starting("[final-repass] final labeled span coalesce merged 1 adjacent rows").size(), 1u);
        EXPECT_TRUE(log.lines_starting("[final-repass] final full-decode lane conflicts").empty());
    }
}

// ---- the boundary verification and the whole pass ----

TEST(PrototypeFeedbackLengths, OnlyTheFirstContributingLengthBuildsPrototypes) {
    const std::vector<SegmentRow> rows{row_at(1, 0, 1), row_at(2, 1, 2), row_at(3, 2, 3)};
    const diarization::RowEmbeddings emb{std::vector<float>{1, 0}, std::vector<float>{0, 1, 0},
                                         std::vector<float>{0, 2}};
    // The first row fixes the length at two. The three-value row is skipped, so "Speaker 2" gets
    // no prototype and only key 0, "Speaker 1", remains.
    const auto protos = speaker::build_prototypes(rows, emb, {"Speaker 1", "Speaker 2", "Speaker 1"});
    ASSERT_EQ(protos.size(), 1u);
    // Equal parts show that each row is scaled to length one before averaging: {1, 0} and {0, 2}
    // then weigh the same. Without that the longer row would pull the result to about 0.45 and
    // 0.89.
    EXPECT_NEAR(protos.at(0)[0], std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR(protos.at(0)[1], std::sqrt(0.5f), 1e-6);
}

// Each time is compared with the last one kept, not with its neighbour.
TEST(FinalBoundaryThinning, KeepsTimesFiftyMillisecondsAfterTheLastKept) {
    // The input is unsorted on purpose. 10.04 is dropped for being 0.04 s after 10.00, while 10.08
    // is compared with 10.00 and stays, although it is only 0.04 s after the dropped time.
    EXPECT_EQ(speaker::sort_dedup_times({10.08, 10.00, 10.04}), (std::vector<double>{10.00, 10.08}));
    EXPECT_EQ(speaker::sort_dedup_times({5.0, 5.03}), std::vector<double>{5.0});
}

// Adds a model server to the fixture. The base SetUp must be called explicitly because the
// override replaces it, and without it no session would exist. Lanes are global, so they are reset
// both before and after each test.
struct WholePass : SecondHalf {
    test::FakeLlmServer srv;
    void SetUp() override {
        SecondHalf::SetUp();
        test::reset_lanes();
        srv.answer_probes();
    }
    void TearDown() override { test::reset_lanes(); }
};

TEST_F(WholePass, WritesFinalLabelsAndVerifiesTheBoundaries) {
    test::ScopedSwitches snap{speaker::SpeakerSwitches{}};
    test::SyntheticMeeting m(2, 120.0, 5);
    for (auto& r : m.rows) {
        r.sequence_number += 1;
        // The id from the database replaces the synthetic one, because final labels are written
        // and read back by id.
        r.id = store(r.sequence_number, r.start, r.end, "we talked about it");
    }
    ReclusterOptions options;
    options.switches = ClusteringSwitches{};
    auto result = run_final_repass_with_ensemble_window(m.extract(), m.silence(), m.rows, session, 300.0, db,
                                                        {.server_url = srv.url(), .recluster = options});
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->final_labels.size(), m.rows.size());
    std::size_t labelled = 0;
    for (std::size_t i = 0; i < m.rows.size(); ++i) {
        if (!result->final_labels[i]) continue;
        ++labelled;
        EXPECT_EQ(db::get_segment_label_final_by_id(db, m.rows[i].id).value(), result->final_labels[i]);
    }
    // Unlabelled rows are skipped in the loop above, so it would pass with no label at all. This
    // check makes sure that more than half of the rows were really compared.
    EXPECT_GT(labelled, m.rows.size() / 2);
    EXPECT_EQ(result->k_clusters, 2u);
    EXPECT_FALSE(result->cluster_boundaries.empty());
    EXPECT_EQ(result->ensemble_records.size(), result->cluster_boundaries.size());
    EXPECT_EQ(result->snap_mode, "off");
    EXPECT_TRUE(log.lines_starting("[boundary-snap]").empty());
    // Without snapping the final boundaries are the thinned union of kept, promoted and recovered.
    std::vector<double> all = result->promotion_union;
    all.insert(all.end(), result->recovered.begin(), result->recovered.end());
    std::sort(all.begin(), all.end());
    std::vector<double> thinned;
    // Writes the thinning rule out again instead of calling sort_dedup_times, so an error in that
    // function cannot hide in the expected value.
    for (double t : all)
        if (thinned.empty() || t - thinned.back() >= 0.05) thinned.push_back(t);
    EXPECT_EQ(result->final_boundaries, thinned);
    EXPECT_EQ(log.lines_starting("[final-repass] complete in ").size(), 1u);
}

TEST_F(WholePass, SnappingIsLoggedAndThinsCloseTimes) {
    test::ScopedSwitches snap{speaker::SpeakerSwitches{.boundary_snap = speaker::BoundarySnapMode::parse("1")}};
    rows = {row_at(store(1, 0.0, 10.0), 0.0, 10.0), row_at(store(2, 10.0, 20.0), 10.0, 20.0)};
    rows[0].sequence_number = 1, rows[1].sequence_number = 2;
    // Fills by hand what the clustering would have left behind: one boundary with a labelled row
    // and an embedding on each side. The verification can then run without the whole pass.
    result.cluster_boundaries = {10.0};
    result.final_labels = {"Speaker 1", "Speaker 2"};
    result.row_embeddings = {std::vector<float>{1, 0}, std::vector<float>{0, 1}};
    verify_final_boundaries(result, samples, rows, session, db, srv.url());
    EXPECT_EQ(result.snap_mode, "on");
    EXPECT_EQ(result.final_boundaries, std::vector<double>{10.0});
    EXPECT_EQ(log.lines_starting("[boundary-snap] mode=on n_in=1 n_out=1 ").size(), 1u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
}

TEST_F(WholePass, UnusableLabelsGiveNoPrototypesAndAFailedReadStillRunsTheEnsemble) {
    rows = {row_at(store(1, 0.0, 10.0), 0.0, 10.0), row_at(store(2, 10.0, 20.0), 10.0, 20.0)};
    rows[0].sequence_number = 1, rows[1].sequence_number = 2;
    // Dropped only after both rows were stored, as storing needs the table. From here on each read
    // of the segments fails, while the rows in memory are still complete.
    test::raw_exec(dir.path(), "DROP TABLE segments");
    result.cluster_boundaries = {10.0};
    rows.push_back(row_at(3, 20.0, 30.0, "You", 0));
    // None of the three labels can build a prototype: numbering starts at "Speaker 1", the second
    // label is absent, and "You" is not a numbered speaker. The embeddings are valid, so the
    // labels alone cause the count of 0.
    result.final_labels = {"Speaker 0", std::nullopt, "You"};
    result.row_embeddings = {std::vector<float>{1, 0}, std::vector<float>{0, 1}, std::vector<float>{1, 1}};
    verify_final_boundaries(result, samples, rows, session, db, srv.url());
    const auto failed = log.lines_starting("[ensemble] DB get_segments failed (");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].ends_with("); using empty transcripts (LLM will fail-safe)")) << failed[0];
    // The failed read costs only the transcripts. The one boundary still goes through the
    // ensemble.
    EXPECT_EQ(log.lines_starting("[ensemble] computing 3 signals over 1 cluster boundaries").size(), 1u);
    EXPECT_EQ(result.prototypes, 0u);
    EXPECT_TRUE(result.recovered.empty());
    // Without prototypes there is nothing to compare windows with, so no feedback line may report
    // candidates. The loop also passes when no such line was logged.
    for (const auto& line : log.lines_starting("[prototype-fb] "))
        EXPECT_EQ(line.find(" candidates → "), std::string::npos) << line;
}

}  // namespace second_half_test
}  // namespace qv::repass
