// The memory watch with a scripted resident size and a hand-driven clock: the report line and
// its label, the shed at the watermark with its cool-down, and the 30-second counter lines.
#include <gtest/gtest.h>

#include <fstream>

#include "core/clock.h"
#include "core/fs.h"
#include "core/page_event_counters.h"
#include "diarization/identity/wave11/wave11_diarizer.h"
#include "diarization/live/identity_aggregator.h"
#include "llm/llm_rollups.h"
#include "meeting/card_state.h"
#include "session/app_state.h"
#include "transcription/engine.h"
#include "main/memory_watch.h"
#include "support/log_capture.h"
#include "support/scripted_context.h"
#include "support/temp_dir.h"

namespace qv::main {
namespace {

using namespace std::chrono_literals;

struct MemoryTest : ::testing::Test {
    test::TempDir dir{"memory"};
    std::unique_ptr<AppState> state = make_state();
    ManualClock clock;
    std::optional<std::uint64_t> rss_kb;
    std::uint64_t model_bytes = 0;
    MemoryWatch watch{*state, {.rss_kb = [this] { return rss_kb; }, .relieve = [] { return std::uint64_t{4096}; },
                               .model_bytes = [this] { return model_bytes; }, .clock = &clock}};
    test::LogCapture log{true};

    std::unique_ptr<AppState> make_state() {
        auto db = db::Database::open(dir.path());
        EXPECT_TRUE(db);
        return std::make_unique<AppState>(AppState::Parts{.db = std::move(*db), .app_data_dir = dir.path()});
    }
    void report_at_mb(std::uint64_t mb) {
        rss_kb = mb * 1024;
        watch.log_memory_and_maybe_shed();
    }
    void fill_collections() {
        state->speaker_identity.embedding_history()->with([](auto& v) { v.resize(5); });
        slots(state->speaker_identity).segmentation_frames.with([](auto& v) { v.resize(6); });
        slots(state->speaker_identity).acoustic_changes.with([](auto& v) { v.resize(7); });
    }
};

TEST_F(MemoryTest, ReportLineWithItsCountsAndTheLabelAbove1500) {
    state->pending_speaker_changes.with([](auto& v) {
        v.resize(2);
        v[0].entries.resize(3);
        v[1].entries.resize(4);
    });
    state->token_gaps.with([](auto& m) { m[1] = {0.5, "x"}; });
    slots(state->speaker_identity).speaker_centroids.with([](auto& v) { v.resize(2); });
    fill_collections();
    ASSERT_TRUE(state->db.execute("INSERT INTO facts (id, entity, attribute, value) VALUES ('f1', 'e', 'a', 'v')"));
    ASSERT_TRUE(state->db.execute("INSERT INTO agent_tasks (id, task_type, description, status) VALUES "
                                  "('t1', 'x', 'd', 'pending'), ('t2', 'x', 'd', 'in_progress'), ('t3', 'x', 'd', 'done')"));

    report_at_mb(1500);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[mem] RSS 1500 MB pending=2/7 emb_hist=5 acoustic=7 tok_gaps=1 "
                                                    "centroids=2 card_domains=0 card_triggered_facts=0 facts=1 idle_queue=2"});
    log.clear();
    rss_kb = 1501 * 1024 + 1023;
    watch.log_memory_and_maybe_shed();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("[mem] RSS 1501 MB "));
    EXPECT_TRUE(log.lines()[0].ends_with(" idle_queue=2 — above 1.5 GB watermark"));
}

TEST_F(MemoryTest, TheReportCountsWhatTheCardPipelineHolds) {
    meeting::CARD_ACTIVE_DOMAINS.with([](auto& d) { d.resize(2); });
    meeting::CARD_TRIGGERED_FACTS.with([](auto& by_session) {
        by_session["s1"] = {"a", "b"};
        by_session["s2"] = {"a"};
    });
    report_at_mb(100);
    meeting::reset_card_pipeline_state();
    ASSERT_FALSE(log.lines().empty());
    EXPECT_NE(log.lines()[0].find(" card_domains=2 card_triggered_facts=3 "), std::string::npos) << log.lines()[0];
}

TEST_F(MemoryTest, NoSizeNoLine) {
    rss_kb.reset();
    watch.log_memory_and_maybe_shed();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(MemoryTest, ShedsAtTheWatermarkAtMostOnceAMinute) {
    fill_collections();
    report_at_mb(2499);
    EXPECT_EQ(watch.shed_count(), 0u);
    EXPECT_EQ(state->speaker_identity.embedding_history()->with([](auto& v) { return v.size(); }), 5u);

    log.clear();
    report_at_mb(2500);
    EXPECT_EQ(watch.shed_count(), 1u);
    EXPECT_EQ(log.lines_starting("[mem-shed]"),
              std::vector<std::string>{"[mem-shed] FIRED #1 at RSS 2500 MB ≥ 2500 MB watermark — freed: audio_archive=0KB "
                                       "(0 embeddings) emb_hist=5 pyannote_frames=6 acoustic_changes=7 | malloc_trim "
                                       "reclaimed 4096 bytes | next eligible in 60s"});
    EXPECT_EQ(state->speaker_identity.embedding_history()->with([](auto& v) { return v.size(); }), 0u);
    EXPECT_EQ(slots(state->speaker_identity).segmentation_frames.with([](auto& v) { return v.size(); }), 0u);
    EXPECT_EQ(slots(state->speaker_identity).acoustic_changes.with([](auto& v) { return v.size(); }), 0u);

    log.clear();
    fill_collections();
    clock.advance(10s);
    report_at_mb(2600);
    EXPECT_EQ(log.lines_starting("[mem-shed]"),
              std::vector<std::string>{"[mem-shed] watermark crossed (RSS 2600 MB ≥ 2500 MB) but cool-down active (50s remaining)"});
    EXPECT_EQ(watch.shed_count(), 1u);
    EXPECT_EQ(state->speaker_identity.embedding_history()->with([](auto& v) { return v.size(); }), 5u);

    log.clear();
    clock.advance(50s);
    report_at_mb(2600);
    EXPECT_EQ(watch.shed_count(), 2u);
    ASSERT_EQ(log.lines_starting("[mem-shed] FIRED #2 at RSS 2600 MB").size(), 1u);
}

// A speech model held in memory is the program's working memory for as long as it transcribes:
// the watermarks measure what lies beside it, and the line says so.
TEST_F(MemoryTest, TheWatermarksMeasureWhatLiesBesideTheSpeechModel) {
    model_bytes = 1600ULL << 20;
    report_at_mb(3000);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[mem] RSS 3000 MB pending=0/0 emb_hist=0 acoustic=0 tok_gaps=0 "
                                                    "centroids=0 card_domains=0 card_triggered_facts=0 facts=0 "
                                                    "idle_queue=0 | speech model 1600 MB, watermarks on the other 1400 MB"});
    log.clear();
    report_at_mb(3101);
    EXPECT_TRUE(log.lines()[0].ends_with(" — above 1.5 GB watermark | speech model 1600 MB, watermarks on the other 1501 MB"))
        << log.lines()[0];
    EXPECT_EQ(watch.shed_count(), 0u);
    report_at_mb(4099);
    EXPECT_EQ(watch.shed_count(), 0u);
    report_at_mb(4100);
    EXPECT_EQ(watch.shed_count(), 1u);
    EXPECT_EQ(log.lines_starting("[mem-shed] FIRED #1 at RSS 4100 MB ≥ 2500 MB watermark").size(), 1u);
}

// Between recordings a shed lets go of the idle speech engine (the next start loads it again);
// while a session records, starts or stops it is kept.
TEST_F(MemoryTest, AShedReleasesTheSpeechEngineOnlyBetweenRecordings) {
    test::ScriptedState decodes;
    auto engine_held = [&] { return state->transcription_engine.with([](auto& e) { return e.has_value(); }); };
    state->transcription_engine.with([&](auto& e) {
        e.emplace(transcription::TranscriptionEngine(std::make_unique<test::ScriptedContext>(decodes)));
    });
    const std::string released = "[mem-shed] speech engine: released between recordings (the next start loads it again)";
    struct Busy {
        const char* name;
        std::function<void(AppState&, bool)> set;
    };
    const std::vector<Busy> busy = {
        {"recording", [](AppState& s, bool on) { s.is_recording.set(on); }},
        {"starting", [](AppState& s, bool on) { s.session_start_in_progress.set(on); }},
        {"stopping", [](AppState& s, bool on) { s.session_stop_in_progress.store(on); }},
        {"session held", [](AppState& s, bool on) { s.current_session_id.set(on ? std::optional<std::string>("s") : std::nullopt); }},
    };
    for (const auto& b : busy) {
        SCOPED_TRACE(b.name);
        b.set(*state, true);
        log.clear();
        clock.advance(61s);
        report_at_mb(2600);
        EXPECT_TRUE(engine_held());
        EXPECT_FALSE(log.contains(released));
        b.set(*state, false);
    }
    log.clear();
    clock.advance(61s);
    report_at_mb(2600);
    EXPECT_FALSE(engine_held());
    EXPECT_TRUE(log.contains(released));
}

// The recording's audio archive lets go of its memory; its record file on disk stays.
TEST_F(MemoryTest, ShedEmptiesTheAggregatorsArchiveInMemory) {
    diarization::start_identity_aggregator(state->speaker_identity, {.clock = state->hooks.clock});
    const std::vector<float> second(16000, 0.25f);
    const auto record = slots(state->speaker_identity).identity_aggregator.with([&](auto& aggregator) {
        aggregator->archive().ingest_audio(second, aggregator->session_key(), 0.0);
        aggregator->archive().ingest_audio(second, aggregator->session_key(), 1.0);
        return diarization::wave11::AudioArchive::record_path(aggregator->archive().scratch_dir(),
                                                                     aggregator->session_key());
    });
    log.clear();
    report_at_mb(2600);
    // 2 x 64,000 bytes of samples held; 2 x (16 + 64,000) bytes of records on disk.
    EXPECT_EQ(log.lines_starting("[mem-shed]"),
              (std::vector<std::string>{
                  "[mem-shed] audio_archive: ram_before=125KB embeddings_before=0 → freed 125KB / 0 embeddings "
                  "(disk preserved: 125KB)",
                  "[mem-shed] FIRED #1 at RSS 2600 MB ≥ 2500 MB watermark — freed: audio_archive=125KB (0 embeddings) "
                  "emb_hist=0 pyannote_frames=0 acoustic_changes=0 | malloc_trim reclaimed 4096 bytes | next eligible "
                  "in 60s"}));
    const auto usage = slots(state->speaker_identity).identity_aggregator.with(
        [](auto& aggregator) { return aggregator->archive().usage(); });
    EXPECT_EQ(usage.ram_bytes, 0u);
    EXPECT_EQ(usage.disk_bytes, 128032u);
    EXPECT_EQ(std::filesystem::file_size(record), 128032u);
}

TEST_F(MemoryTest, ShedCollectsOldAudioArchives) {
    const auto old_archive = dir.path() / "audio_buffer" / "_archive" / "1000";
    const auto fresh = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
    const auto new_archive = dir.path() / "audio_buffer" / "_archive" / std::to_string(fresh);
    ASSERT_TRUE(create_private_dir(old_archive));
    ASSERT_TRUE(create_private_dir(new_archive));
    report_at_mb(3000);
    EXPECT_FALSE(std::filesystem::exists(old_archive));
    EXPECT_TRUE(std::filesystem::exists(new_archive));
}

TEST_F(MemoryTest, ReliefPrintsAndResetsTheCounters) {
    llm::ROLLUP_GEN_CALLS = 3;
    llm::ROLLUP_STREAM_CALLS = 1;
    llm::ROLLUP_GEN_REQ_KB = 10;
    llm::ROLLUP_STREAM_REQ_KB = 5;
    llm::ROLLUP_GEN_RESP_KB = 2;
    llm::ROLLUP_STREAM_RESP_KB = 1;
    llm::ROLLUP_PEAK_INFLIGHT_GEN = 2;
    llm::ROLLUP_PEAK_INFLIGHT_STREAM = 1;
    llm::INFLIGHT_GEN = 1;
    page_events::EMIT_TRANSCRIPT_SEGMENT = 12;
    page_events::EMIT_TRANSCRIPT_RELABELED = 2;
    page_events::EMIT_TRANSCRIPT_CORRECTED = 1;
    page_events::EMIT_CHAT_TOKEN = 40;
    watch.relieve_memory_and_log_counters();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[reclaim] malloc_trim reclaimed 4096 bytes",
                               "[llm-summary] last 30s: gen=3 stream=1 req_total=15KB resp_total=3KB peak_inflight_gen=2 "
                               "peak_inflight_stream=1 current_inflight_gen=1 current_inflight_stream=0",
                               "[emit-summary] last 30s: segment=12 relabeled=2 corrected=1 chat_token=40"}));
    log.clear();
    watch.relieve_memory_and_log_counters();
    EXPECT_EQ(log.lines()[1], "[llm-summary] last 30s: gen=0 stream=0 req_total=0KB resp_total=0KB peak_inflight_gen=0 "
                              "peak_inflight_stream=0 current_inflight_gen=1 current_inflight_stream=0");
    EXPECT_EQ(log.lines()[2], "[emit-summary] last 30s: segment=0 relabeled=0 corrected=0 chat_token=0");
    llm::INFLIGHT_GEN = 0;
}

}  // namespace
}  // namespace qv::main
