/*
 * Plays a recorded conversation through the live audio loop on a manual clock, then runs the
 * re-pass over what was stored, and returns captions' latencies, rows and a diarization score.
 * Each 100 ms chunk is saved, sent and processed in turn, while a scripted engine answers every
 * decode with the known words that fall inside the decoded window. Caption events are stamped from
 * the same clock, so latencies do not depend on the machine's speed. The live rows are read before
 * the re-pass opens the same directory, and the final rows after it.
 */
#include "live_conversation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/sample_math.h"
#include "audio/vad.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/sessions.h"
#include "diarization/oracle.h"
#include "main/app_session_hooks.h"
#include "repass/ensemble_window.h"
#include "repass/session_driver.h"
#include "session/app_state.h"
#include "session/audio_loop.h"
#include "support/fake_llm_server.h"
#include "support/lane_fixture.h"
#include "support/scripted_context.h"
#include "support/spoken_words.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "support/wav.h"
#include "transcription/audio_buffer.h"
#include "transcription/engine.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// The captions' spans on the lanes' timeline (here the session clock) and when they went out.
struct LiveConversationEvents final : EventSink {
    // All three are seconds since `zero`: the span of speech the caption covers, and the moment it
    // was delivered.
    struct Caption {
        double start, end, at;
    };
    // Has to be set, together with `zero`, before the first caption arrives, because deliver reads
    // the clock through this pointer.
    const Clock* clock = nullptr;
    std::chrono::steady_clock::time_point zero;
    std::vector<Caption> provisional, committed;
    void deliver(std::string_view event, std::string_view payload) override {
        const bool prov = event == "transcript:provisional";
        if (!prov && event != "transcript:segment") return;
        const auto p = nlohmann::json::parse(payload, nullptr, false);
        // Parsing does not throw here: a malformed payload, or one without a numeric end, is
        // dropped and counts as no caption.
        if (!p.is_object() || !p.contains("end_time_seconds") || !p["end_time_seconds"].is_number()) return;
        const double end = p["end_time_seconds"].get<double>();
        // Without a start the caption shrinks to the single instant of its end, so it covers
        // practically no speech.
        const double start = p.value("start_time_seconds", end);
        (prov ? provisional : committed)
            .push_back({start, end, std::chrono::duration<double>(clock->steady_now() - zero).count()});
    }
};

// Per 100 ms of the truth's speech, the first caption covering it after it was heard.
std::vector<double> live_conversation_latencies(std::span<const LiveConversationEvents::Caption> captions,
                                                std::span<const SpeakerTurn> truth) {
    std::vector<double> out;
    for (const auto& turn : truth)
        for (double c = std::ceil(turn.start * 10.0) / 10.0 + 0.1; c <= turn.end; c += 0.1) {
            // The earliest delivery wins, whatever the order of the captions, and one sent before
            // the instant c was spoken does not count. A caption over 1.0 to 2.0 s delivered at
            // 2.2 s gives the instant 1.4 s a latency of 0.8 s.
            std::optional<double> first;
            for (const auto& x : captions)
                if (x.start <= c && c <= x.end && x.at >= c && (!first || x.at < *first)) first = x.at;
            // An instant no caption covers adds nothing, so missing captions show as fewer entries
            // and not as a large latency.
            if (first) out.push_back(*first - c);
        }
    return out;
}

// The words that lie whole in a window starting at `offset` on the session timeline.
ScriptedSegment live_conversation_words(std::span<const SpokenWord> spoken, std::size_t samples, double offset) {
    ScriptedSegment seg;
    const double end = offset + static_cast<double>(samples) / 16000.0;
    for (const auto& w : spoken) {
        // A word cut by either edge is left out entirely. For 16000 samples at offset 10.0 the
        // window is 10.0 to 11.0 s, and a word from 10.9 to 11.1 s is skipped.
        if (w.start < offset || w.end > end) continue;
        seg.text += w.text;
        // Token times are hundredths of a second from the window's start: a word starting at 10.5
        // s in a window at 10.0 s gets t0 = 50.
        seg.tokens.push_back({.text = w.text,
                              .t0 = static_cast<std::int64_t>(std::lround((w.start - offset) * 100.0)),
                              .t1 = static_cast<std::int64_t>(std::lround((w.end - offset) * 100.0))});
    }
    seg.t0 = seg.tokens.empty() ? 0 : seg.tokens.front().t0;
    seg.t1 = seg.tokens.empty() ? 0 : seg.tokens.back().t1;
    return seg;
}

// Returns each system-audio row as "start|end|speaker|text". When `labelled` is given, the rows
// with a speaker index of 1 or more are also appended to it as turns for scoring; rows below 1
// appear only in the text.
Result<std::vector<std::string>> live_conversation_rows(db::Database& db, const std::string& sid,
                                                        std::vector<SpeakerTurn>* labelled) {
    return db.query(
        "SELECT start_time, end_time, speaker_index, text FROM segments WHERE session_id = ?1 AND "
        "audio_source = 'system' ORDER BY start_time, sequence_number",
        {sid}, [&](const db::Statement& st) {
            if (labelled && st.int64(2) >= 1) labelled->push_back({st.real(0), st.real(1), std::to_string(st.int64(2)), ""});
            return fmt::format("{:.3f}|{:.3f}|{}|{}", st.real(0), st.real(1), st.int64(2), st.text(3));
        });
}

// The program's stop without a whole-recording decode: the buffer sealed, then the re-pass.
Status live_conversation_repass(const std::filesystem::path& dir, const std::string& sid, double audio_s) {
    transcription::AudioBufferManager buffers(dir);
    if (auto marked = buffers.mark_session_complete(sid, audio_s); !marked) return marked;
    auto db = db::Database::open(dir);
    if (!db) return std::unexpected(db.error());
    // The lanes are reset on both sides of the run, and the second reset comes before the error
    // check so that a failed run is cleaned up too.
    reset_lanes();
    FakeLlmServer srv;
    srv.answer_probes();
    repass::SessionDriverServices services;
    const std::string url = srv.url();
    services.cluster = repass::ensemble_window_clustering([url] { return std::optional<std::string>(url); });
    auto done = repass::run_for_session(sid, buffers, *db, voices_embedding_model(), services);
    reset_lanes();
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace

// Takes the recording through the same 16-bit rounding as the chunks sent to the loop, because
// window_start_in compares samples for exact equality. Full scale 1.0 becomes 32767 / 32768, not
// 1.0.
std::vector<float> as_heard(std::span<const float> audio) {
    std::vector<float> out(audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i)
        out[i] = static_cast<float>(std::lround(std::clamp(audio[i], -1.0f, 1.0f) * 32767.0f)) / 32768.0f;
    return out;
}

// Finds where a decoded window begins in the recording by matching its first 320 samples, 20 ms at
// 16 kHz. The first match wins, so a near-silent start is refused: it could match in many places.
// A match at sample 32000 returns 2.0.
std::optional<double> window_start_in(std::span<const float> audio, std::span<const float> window) {
    constexpr std::size_t kProbe = 320;
    if (window.size() < kProbe || audio::rms(window.first(kProbe)) < 1e-3) return std::nullopt;
    // Comparing one sample first keeps the scan cheap; the full comparison runs only where that
    // one agrees.
    for (std::size_t at = 0; at + kProbe <= audio.size(); ++at)
        if (audio[at] == window[0] && std::equal(window.begin(), window.begin() + kProbe, audio.begin() + at))
            return static_cast<double>(at) / 16000.0;
    return std::nullopt;
}

Result<LiveConversation> run_live_conversation(const std::filesystem::path& dir) {
    for (const auto& f : {voices_embedding_model(), conversation_wav(), conversation_truth(), silero_vad_path()})
        if (!generated_file_ready(f)) return failf("{} is missing (make test-data)", f.string());
    LiveConversation out;
    const auto pcm = read_wav_pcm16(conversation_wav());
    auto truth = read_speaker_turns(conversation_truth());
    if (!truth) return std::unexpected(truth.error());
    out.truth = std::move(*truth);
    std::vector<SpokenWord> spoken;
    for (const auto& turn : out.truth)
        for (auto& w : words_over_speech(pcm, turn)) spoken.push_back(std::move(w));

    auto opened = db::Database::open(dir);
    if (!opened) return std::unexpected(opened.error());
    // The events and the clock are declared before the state that points to them, so they are
    // destroyed after it.
    LiveConversationEvents events;
    ManualClock clock;
    events.clock = &clock;
    events.zero = clock.steady_now();
    session::SessionHooks hooks = main::app_session_hooks();
    hooks.clock = &clock;
    auto state = std::make_unique<session::AppState>(
        session::AppState::Parts{.db = std::move(*opened), .app_data_dir = dir, .events = &events, .hooks = std::move(hooks)});
    const std::string sid = new_uuid_v4();
    if (auto made = db::create_session(state->db, sid, std::nullopt); !made) return std::unexpected(made.error());
    diarization::oracle::begin_session(sid);
    state->vad.set(audio::Vad::create(silero_vad_path()));
    if (auto started = state->audio_buffer_manager.with([&](auto& b) { return b.start_session(sid); }); !started)
        return std::unexpected(started.error());
    state->is_recording.set(true);
    // Only system audio is sent below, and only system rows are read back.
    state->mic_muted.set(true);

    const auto heard = as_heard(pcm);
    ScriptedState script;
    // The engine is installed before the loop exists, so the script reaches the loop through this
    // pointer. It is valid only from its assignment to the end of the block below; a decode
    // outside that span would follow a bad pointer.
    session::AudioLoop* loop = nullptr;
    script.generate = [&](std::span<const float> samples) {
        // The lane's own buffer start is the fallback when the window opens quietly or is not
        // found in the recording.
        double offset = loop->lanes().system_turn->buffer_start_s();
        if (auto at = window_start_in(heard, samples)) offset = *at;
        return std::vector{live_conversation_words(spoken, samples.size(), offset)};
    };
    state->transcription_engine.set(transcription::TranscriptionEngine(std::make_unique<ScriptedContext>(script)));
    {
        auto [tx, rx] = make_channel<session::AudioMessage>();
        auto hand_over = std::make_shared<session::LiveHandOver>();
        session::AudioLoop running(*state, {.session_id = sid,
                                            .session_start = clock.steady_now(),
                                            .audio = std::move(rx),
                                            .hand_over = hand_over});
        loop = &running;
        // 1600 samples are 100 ms at 16 kHz, the same step the clock takes per chunk. A tail
        // shorter than that is not played.
        for (std::size_t at = 0; at + 1600 <= pcm.size(); at += 1600) {
            audio::SampleChunk chunk(1600);
            for (std::size_t i = 0; i < 1600; ++i)
                chunk[i] = static_cast<std::int16_t>(std::lround(std::clamp(pcm[at + i], -1.0f, 1.0f) * 32767.0f));
            // The session's writer keeps each chunk on disk as it is captured.
            const std::vector<float> kept = audio::pcm16_to_float(chunk);
            // Saved from the float copy and ahead of the send, which moves the chunk away.
            state->audio_buffer_manager.with(
                [&](auto& b) { return b.save_chunk(kept, static_cast<double>(at) / 16000.0); });
            tx.send({session::AudioSource::System, std::move(chunk)});
            // The clock moves before the turn, so the loop handles a chunk at the time its last
            // sample was heard: the first one at 0.1 s, not 0.
            clock.advance(100ms);
            (void)running.turn();
        }
        // End: the live loop decodes nothing more; the re-pass decodes what it did not.
        hand_over->end();
        state->is_recording.set(false);
        // Waits asked for while finishing advance the manual clock instead of sleeping.
        running.finish([&](std::chrono::milliseconds d) {
            clock.advance(d);
            return true;
        });
    }
    diarization::oracle::end_session();
    out.decodes = script.calls.size();
    out.provisional_latency_s = live_conversation_latencies(events.provisional, out.truth);
    out.committed_latency_s = live_conversation_latencies(events.committed, out.truth);
    auto live = live_conversation_rows(state->db, sid, nullptr);
    if (!live) return std::unexpected(live.error());
    out.live_rows = std::move(*live);

    // Rounded down to whole chunks to match what was saved: 4000 samples count as 3200, which is
    // 0.2 s.
    const double audio_s = static_cast<double>(pcm.size() / 1600 * 1600) / 16000.0;
    if (auto done = live_conversation_repass(dir, sid, audio_s); !done) return std::unexpected(done.error());
    auto reopened = db::Database::open(dir);
    if (!reopened) return std::unexpected(reopened.error());
    // This call also fills `out.stored`, which the score below compares with the truth.
    auto final_rows = live_conversation_rows(*reopened, sid, &out.stored);
    if (!final_rows) return std::unexpected(final_rows.error());
    out.final_rows = std::move(*final_rows);
    out.stored_score = diarization_error_rate(out.truth, out.stored);
    return out;
}

}  // namespace qv::test
