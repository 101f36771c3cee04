// What the identity aggregator adds to the audio loop while a meeting records, on a real SQLite
// file: a synthetic two-hour meeting of four voices, one benchmark iteration per minute of audio
// (20 utterances with a pending row each, turns of three ending in a question, 120 archive
// steps, the event tap and a tick every half second); the loop's wait for the aggregator's lock
// ("[lag-probe] wave11 lock_wait") while the memory watch sheds and a stop reads the evidence;
// and what the archive holds in memory and on disk after an hour.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/uuid.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "diarization/identity/wave11/wave11_diarizer.h"
#include "diarization/live/identity_aggregator.h"
#include "diarization/oracle.h"
#include "session/app_state.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace diar = qv::diarization;
namespace w11 = qv::diarization::wave11;
using qv::session::AppState;

constexpr int kVoices = 4;
constexpr int kUtterancesPerMinute = 20;
constexpr int kStepsPerMinute = 120;   // 0.5 s of audio each, as the diarization thread sends them

std::vector<float> unit(std::vector<float> v) {
    double n = 0.0;
    for (float x : v) n += static_cast<double>(x) * x;
    for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
    return v;
}

// A recording with its aggregator, the taps the diarization thread would fill, and four voices.
struct Meeting {
    qv::test::TempDir dir{"bench-aggregator"};
    std::unique_ptr<AppState> state;
    std::string sid = qv::new_uuid_v4();
    qv::diarization::DiarizeHistory history;
    qv::Sender<diar::IdentityTapItem> utterances_tx;
    qv::Receiver<diar::IdentityTapItem> utterances_rx;
    qv::Sender<diar::AudioTapChunk> audio_tx;
    qv::Receiver<diar::AudioTapChunk> audio_rx;
    std::vector<std::vector<float>> voices;
    std::mt19937 rng{7};
    double t = 0.0;   // session seconds of audio so far
    std::int32_t seq = 1;
    qv::diarization::wave11::TurnSignalRecorder record_turn_signal;

    Meeting() {
        qv::set_log_to_stderr(false);   // several lines per utterance; their formatting is measured
        auto db = qv::db::Database::open(dir.path());
        state = std::make_unique<AppState>(AppState::Parts{.db = std::move(*db), .app_data_dir = dir.path()});
        (void)qv::db::create_session(state->db, sid, std::nullopt);
        state->current_session_id.set(sid);
        diar::oracle::begin_session(sid);
        qv::diarization::start_identity_aggregator(state->speaker_identity, {.clock = state->hooks.clock});
        record_turn_signal = qv::diarization::aggregator_turn_signal_recorder(state->speaker_identity);
        auto [utx, urx] = qv::make_channel<diar::IdentityTapItem>();
        auto [atx, arx] = qv::make_channel<diar::AudioTapChunk>();
        utterances_tx = std::move(utx);
        utterances_rx = std::move(urx);
        audio_tx = std::move(atx);
        audio_rx = std::move(arx);
        std::normal_distribution<float> g(0.0f, 1.0f);
        for (int v = 0; v < kVoices; ++v) {
            std::vector<float> e(diar::EMBEDDING_DIM);
            for (float& x : e) x = g(rng);
            voices.push_back(unit(std::move(e)));
        }
    }
    ~Meeting() {
        state->current_session_id.set(std::nullopt);
        diar::oracle::end_session();
        state.reset();
        qv::set_log_to_stderr(true);
    }

    std::vector<float> sample_of(int voice) {
        std::normal_distribution<float> g(0.0f, 0.03f);
        std::vector<float> e = voices[static_cast<std::size_t>(voice)];
        for (float& x : e) x += g(rng);
        return unit(std::move(e));
    }

    // One minute of audio: the pending rows the commit step would have stored, then the loop's
    // turns with their intake and tick; `timed` wraps only the aggregator's share.
    template <class Timed>
    void minute(Timed&& timed) {
        const double start = t;
        std::vector<diar::IdentityTapItem> items;
        for (int u = 0; u < kUtterancesPerMinute; ++u) {
            const double a = start + 3.0 * u, b = a + 2.8;
            const int voice = (u / 3) % kVoices;   // turns of three utterances
            // Each turn ends with a question, the text cue the commit step records: the
            // aggregator founds a new voice's cluster only with such a corroborating cue.
            if (u % 3 == 2)
                record_turn_signal(w11::TextQuestionTerminal{}, w11::SignalSource::Text, b, 0.9f);
            (void)diar::oracle::route_insert_segment(
                state->db,
                {.session_id = sid, .sequence_number = seq++, .speaker = "(pending)", .speaker_index = -1,
                 .text = "words", .start_time = a, .end_time = b, .audio_source = "system"},
                diar::WriteSource::initial_insert_tick);
            items.push_back({.event = {.speaker = static_cast<std::uint64_t>(voice), .start = a, .end = b,
                                       .confidence = 0.8f, .is_change = true},
                             .embedding = {.embedding = sample_of(voice), .time = (a + b) / 2}});
        }
        timed([&] {
            for (int step = 0; step < kStepsPerMinute; ++step) {
                const double end = start + 0.5 * (step + 1);
                audio_tx.send({std::vector<float>(8000, 0.01f), end});
                if (step % 6 == 5) utterances_tx.send(std::move(items[static_cast<std::size_t>(step / 6)]));
                const auto sid_now = state->current_session_id.get();
                qv::diarization::drain_event_tap(state->speaker_identity, state->speaker_registry, sid_now, history);
                qv::diarization::ingest_archive_audio(state->speaker_identity, audio_rx);
                qv::diarization::ingest_utterances(state->speaker_identity, state->speaker_registry, sid_now,
                                                   utterances_rx, history);
                qv::diarization::tick_identity_aggregator(state->speaker_identity, end);
            }
        });
        t = start + 60.0;
        if (history.size() > 600) history.erase(history.begin(), history.begin() + 300);
    }
};

void BM_IntakeAndTickPerMinuteOfTwoHours(benchmark::State& state) {
    Meeting m;
    for (auto _ : state) {
        m.minute([&](auto&& run) { run(); });
    }
    const auto snap = slots(m.state->speaker_identity).identity_aggregator.with([](auto& a) { return a->snapshot(); });
    if (snap.live_clusters == 0) return state.SkipWithError("no voice became a cluster");
    state.counters["clusters"] = static_cast<double>(snap.live_clusters);
    const auto rows = qv::db::get_segments(m.state->db, m.sid).value_or(std::vector<qv::db::TranscriptSegment>{});
    state.counters["rows_still_pending"] = static_cast<double>(
        std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.speaker_index == -1; }));
    state.counters["rows"] = static_cast<double>(rows.size());
}
// One iteration is one minute of audio; 120 make the meeting two hours long.
BENCHMARK(BM_IntakeAndTickPerMinuteOfTwoHours)->Iterations(120)->Unit(benchmark::kMillisecond);

// p95 of the loop's wait for the aggregator lock while another thread sheds the archive and
// reads the stop's evidence as fast as it can.
void BM_LockWaitWhileShedAndStopContend(benchmark::State& state) {
    Meeting m;
    for (int i = 0; i < 10; ++i) m.minute([](auto&& run) { run(); });   // clusters and history to read
    std::mutex waits_mutex;
    std::vector<double> waits_us;
    const int observer = qv::add_log_observer([&](std::string_view line) {
        constexpr std::string_view kProbe = "[lag-probe] wave11 lock_wait=";
        if (!line.starts_with(kProbe)) return;
        double us = 0;
        const auto rest = line.substr(kProbe.size());
        std::from_chars(rest.data(), rest.data() + rest.size(), us);
        std::lock_guard lock(waits_mutex);
        waits_us.push_back(us);
    });
    std::atomic<bool> stop{false};
    std::thread contender([&] {
        while (!stop.load()) {
            (void)qv::diarization::shed_aggregator_archive(m.state->speaker_identity);
            slots(m.state->speaker_identity).identity_aggregator.with([](auto& a) {
                benchmark::DoNotOptimize(a->history_overlapping(0.0, 1e300));
                benchmark::DoNotOptimize(a->centroid_similarity_pairs());
                benchmark::DoNotOptimize(a->snapshot());
            });
        }
    });
    for (auto _ : state) m.minute([](auto&& run) { run(); });
    stop = true;
    contender.join();
    qv::remove_log_observer(observer);
    if (waits_us.empty()) return state.SkipWithError("no lock wait was logged");
    std::sort(waits_us.begin(), waits_us.end());
    state.counters["lock_wait_p95_us"] = waits_us[waits_us.size() * 95 / 100];
    state.counters["lock_wait_max_us"] = waits_us.back();
    state.counters["samples"] = static_cast<double>(waits_us.size());
}
BENCHMARK(BM_LockWaitWhileShedAndStopContend)->Iterations(20)->Unit(benchmark::kMillisecond);

// What an hour leaves: the archive's memory (its 600 s cut) and its record file on disk.
void BM_ArchiveAfterAnHour(benchmark::State& state) {
    for (auto _ : state) {
        Meeting m;
        for (int i = 0; i < 60; ++i) m.minute([](auto&& run) { run(); });
        const auto usage =
            slots(m.state->speaker_identity).identity_aggregator.with([](auto& a) { return a->archive().usage(); });
        state.counters["ram_mib"] = static_cast<double>(usage.ram_bytes) / (1 << 20);
        state.counters["disk_mb"] = static_cast<double>(usage.disk_bytes) / 1e6;
        state.counters["held_s"] = usage.seconds;
        if (usage.disk_bytes == 0) return state.SkipWithError("nothing reached the disk");
    }
}
BENCHMARK(BM_ArchiveAfterAnHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
