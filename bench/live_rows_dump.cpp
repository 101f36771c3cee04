// Prints the transcript rows that the live path stores for the benchmarks' recordings, so two
// builds can be compared row by row (`diff` of the two outputs): the whole session loop (intake,
// the real Silero detector, the decode lanes, row forming with the speaker work the program
// installs, the commit step, the stop path) on a real database, with a scripted recogniser that
// hears a word every 0.35 s of the timeline wherever the audio is loud (every eighth word, and
// the last before a pause, ends a sentence). Time is a manual clock and every 100 ms chunk is
// its own turn, so a run repeats exactly.
//
// Also prints the number of decodes per recording and every token feature row the speaker work
// stored (arrays as a hash of their bytes). Then the two-voice conversation once more with the
// truth's words where they were spoken, and the session's final re-pass over what the live path
// stored (main/live_conversation.h): the rows as stored and after the re-pass, with the error
// rate scored on them beside the one scored on the streaming utterances as rows (what the
// final-labels benchmark scores). `--final` prints only that. Not a test and not a benchmark:
// built by `cmake --build <dir> --target live_rows_dump`, run from the build folder with test
// data made; QV_DUMP_LOG=1 keeps the program's log lines on standard error.
#include <cmath>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "audio/sample_math.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/log.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/sessions.h"
#include "diarization/oracle.h"
#include "live_conversation.h"
#include "main/app_session_hooks.h"
#include "repass/conversation_labels.h"
#include "scripted_speech.h"
#include "session/app_state.h"
#include "session/audio_loop.h"
#include "support/scripted_context.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/wav.h"
#include "transcription/engine.h"
#include "transcription/sliding_stream.h"
#include "transcription/turn_stream.h"

namespace {

using namespace std::chrono_literals;
using qv::session::AudioSource;

struct NoEvents final : qv::EventSink {
    void deliver(std::string_view, std::string_view) override {}
};

constexpr double kWordEveryS = 0.35;

// FNV-1a over the bytes of an array column.
std::uint64_t dump_hash(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}
constexpr long kWordsPerSentence = 8;

// Loud: the 10 ms at the word's slot reaches an RMS of 0.01.
bool loud_at(std::span<const float> samples, double offset, double t) {
    const double from = (t - offset) * 16000.0;
    if (from < 0.0) return false;
    const auto at = static_cast<std::size_t>(from);
    if (at + 160 > samples.size()) return false;
    return qv::audio::rms(samples.subspan(at, 160)) >= 0.01;
}

qv::test::ScriptedSegment words_in(std::span<const float> samples, double offset) {
    qv::test::ScriptedSegment seg;
    const double seconds = static_cast<double>(samples.size()) / 16000.0;
    for (long k = std::lround(std::ceil(offset / kWordEveryS)); k * kWordEveryS < offset + seconds - 0.2; ++k) {
        const double t = static_cast<double>(k) * kWordEveryS;
        if (!loud_at(samples, offset, t)) continue;
        const bool opens = k % kWordsPerSentence == 0 || !loud_at(samples, offset, t - kWordEveryS);
        const bool ends = k % kWordsPerSentence == kWordsPerSentence - 1 || !loud_at(samples, offset, t + kWordEveryS);
        std::string word = (opens ? " W" : " w") + std::to_string(k) + (ends ? "." : "");
        const auto t0 = static_cast<std::int64_t>(std::lround((t - offset) * 100.0));
        seg.text += word;
        seg.tokens.push_back({.text = word, .t0 = t0, .t1 = t0 + 25});
    }
    seg.t0 = seg.tokens.empty() ? 0 : seg.tokens.front().t0;
    seg.t1 = seg.tokens.empty() ? 0 : seg.tokens.back().t1;
    return seg;
}

void dump(const std::string& name, const std::vector<float>& audio, bool turn_stream) {
    qv::test::TempDir dir("live-rows-dump");
    auto db = qv::db::Database::open(dir.path());
    if (!db) return (void)std::printf("%s: no database\n", name.c_str());
    NoEvents events;
    qv::ManualClock clock;
    qv::session::SessionHooks hooks = qv::main::app_session_hooks();
    hooks.clock = &clock;
    auto state = std::make_unique<qv::session::AppState>(qv::session::AppState::Parts{
        .db = std::move(*db),
        .app_data_dir = dir.path(),
        .switches = {.turn_stream = turn_stream},
        .events = &events,
        .hooks = std::move(hooks)});
    const std::string sid = qv::new_uuid_v4();
    (void)qv::db::create_session(state->db, sid, std::nullopt);
    qv::diarization::oracle::begin_session(sid);
    state->vad.set(qv::audio::Vad::create(qv::test::silero_vad_path()));
    state->is_recording.set(true);
    state->mic_muted.set(true);
    qv::test::ScriptedState script;
    qv::session::AudioLoop* loop = nullptr;
    // Where a decoded window lies: the stop's tail rescue decodes audio read back from the disk
    // buffer, not the lane's ring, and timed from the ring its words went where they were not said.
    const auto heard = qv::test::as_heard(audio);
    script.generate = [&](std::span<const float> samples) {
        const auto& lanes = loop->lanes();
        double offset = lanes.system_turn ? lanes.system_turn->buffer_start_s() : lanes.system_sliding.buffer_start_s();
        if (auto at = qv::test::window_start_in(heard, samples)) offset = *at;
        return std::vector{words_in(samples, offset)};
    };
    state->transcription_engine.set(
        qv::transcription::TranscriptionEngine(std::make_unique<qv::test::ScriptedContext>(script)));

    auto [tx, rx] = qv::make_channel<qv::session::AudioMessage>();
    qv::session::AudioLoop running(*state,
                                   {.session_id = sid, .session_start = clock.steady_now(), .audio = std::move(rx)});
    loop = &running;
    for (std::size_t at = 0; at + 1600 <= audio.size(); at += 1600) {
        qv::audio::SampleChunk chunk(1600);
        for (std::size_t i = 0; i < 1600; ++i)
            chunk[i] = static_cast<std::int16_t>(std::lround(std::clamp(audio[at + i], -1.0f, 1.0f) * 32767.0f));
        tx.send({AudioSource::System, std::move(chunk)});
        clock.advance(100ms);
        running.turn();
    }
    state->is_recording.set(false);
    running.finish([&](std::chrono::milliseconds d) {
        clock.advance(d);
        return true;
    });
    qv::diarization::oracle::end_session();

    std::printf("== %s (%s): %zu decodes\n", name.c_str(), turn_stream ? "turn stream" : "sliding",
                script.calls.size());
    auto rows = state->db.query(
        "SELECT audio_source, speaker, speaker_index, start_time, end_time, text FROM segments WHERE session_id = ?1 "
        "ORDER BY start_time, sequence_number",
        {sid}, [](const qv::db::Statement& st) {
            return fmt::format("{}|{}|{}|{:.3f}|{:.3f}|{}", st.text(0), st.text(1), st.int64(2), st.real(3), st.real(4),
                               st.text(5));
        });
    if (!rows) return (void)std::printf("rows not read: %s\n", rows.error().describe().c_str());
    for (const auto& r : *rows) std::printf("%s\n", r.c_str());

    // Every column but the session and the wall-clock time it was written.
    auto features = state->db.query(
        "SELECT * FROM token_features WHERE session_id = ?1 ORDER BY segment_seq, token_index", {sid},
        [](const qv::db::Statement& st) {
            std::string line;
            for (int c = 0; c < st.column_count(); ++c) {
                const std::string name = st.column_name(c);
                if (name == "session_id" || name == "created_at") continue;
                line += line.empty() ? "" : "|";
                switch (st.column_type(c)) {
                case qv::db::ColumnType::Null: line += "-"; break;
                case qv::db::ColumnType::Integer: line += std::to_string(st.int64(c)); break;
                case qv::db::ColumnType::Real: line += fmt::format("{}", st.real(c)); break;
                case qv::db::ColumnType::Text: line += st.text(c); break;
                default: line += fmt::format("#{:016x}", dump_hash(st.blob(c))); break;
                }
            }
            return line;
        });
    if (!features) return (void)std::printf("token features not read: %s\n", features.error().describe().c_str());
    std::printf("-- %zu token feature rows\n", features->size());
    for (const auto& r : *features) std::printf("%s\n", r.c_str());
}

}  // namespace

// The conversation through the live path and its final re-pass, scored on the stored rows.
void dump_final_rows() {
    qv::test::TempDir dir("live-rows-final");
    auto run = qv::test::run_live_conversation(dir.path());
    if (!run) return (void)std::printf("conversation, final re-pass: %s\n", run.error().describe().c_str());
    std::printf("== conversation-16k.wav, the truth's words (turn stream): %zu decodes\n", run->decodes);
    std::printf("-- as the live path stored them (start|end|index|text)\n");
    for (const auto& r : run->live_rows) std::printf("%s\n", r.c_str());
    std::printf("-- after the final re-pass\n");
    for (const auto& r : run->final_rows) std::printf("%s\n", r.c_str());
    auto pct = [](std::vector<double> v, double p) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1)];
    };
    std::printf("-- the schedule alone (decodes take no time): provisional caption p50 %.2f s p95 %.2f s, committed "
                "p50 %.2f s p95 %.2f s, over the speech's 100 ms chunks\n",
                pct(run->provisional_latency_s, 50), pct(run->provisional_latency_s, 95),
                pct(run->committed_latency_s, 50), pct(run->committed_latency_s, 95));
    const auto& s = run->stored_score;
    std::printf("-- DER on the stored rows: %.1f %% (missed %.2f s, false alarm %.2f s, confusion %.2f s of %.1f s)\n",
                s.rate() * 100.0, s.missed_s, s.false_alarm_s, s.confusion_s, s.scored_s);
    qv::test::TempDir utterances("live-rows-utterances");
    if (auto u = qv::test::label_conversation(utterances.path()))
        std::printf("-- DER on the streaming utterances as rows: %.1f %% (missed %.2f s, false alarm %.2f s, "
                    "confusion %.2f s)\n",
                    u->final_score.rate() * 100.0, u->final_score.missed_s, u->final_score.false_alarm_s,
                    u->final_score.confusion_s);
}

int main(int argc, char** argv) {
    qv::set_log_to_stderr(std::getenv("QV_DUMP_LOG") != nullptr);
    if (argc > 1 && std::string_view(argv[1]) == "--final") {
        dump_final_rows();
        return 0;
    }
    const auto data = qv::test::test_data_dir();
    struct Recording {
        std::string name;
        std::vector<float> audio;
    };
    std::vector<Recording> recordings = {
        {"tone 60 s", qv::bench::lane_audio(60.0, 0.0)},
        {"tone 5 s on, 5 s off, 60 s", qv::bench::lane_audio(60.0, 5.0)},
    };
    for (const char* file : {"speech-16k.wav", "voice-a-16k.wav", "voice-b-16k.wav", "conversation-16k.wav",
                             "speech-60s.wav", "speech-180s.wav"})
        if (auto pcm = qv::test::read_wav_pcm16(data / file); !pcm.empty())
            recordings.push_back({file, std::move(pcm)});
    for (const auto& r : recordings)
        for (bool turn : {true, false}) dump(r.name, r.audio, turn);
    dump_final_rows();
    return 0;
}
