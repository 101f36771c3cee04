/*
 * Finishes a recording after the audio loop ends: it takes the audio still queued, decodes what
 * the lanes have left, stores the rows and closes the inputs. run_loop_stop_path sets the order,
 * since the drained messages go to the lanes before these are flushed. Each side, system and
 * microphone, has one flush: its turn stream if there is one, else its sliding stream. The system
 * turn flush commits its own tokens, while the others add rows to a list that stop_store_rows
 * writes at the end. Without an engine nothing is flushed or stored.
 */
#include "session/loop_stop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/sample_math.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "diarization/oracle.h"
#include "session/app_state.h"
#include "session/audio_loop.h"
#include "session/decode_lanes.h"
#include "session/live_commit.h"
#include "session/stop_tail_rescue.h"
#include "session/turn_token_commit.h"
#include "transcription/sliding_stream.h"
#include "transcription/turn_decoder.h"
#include "transcription/turn_stream.h"

namespace qv::session {
namespace {

using transcription::TranscriptionEngine;
using transcription::TurnStream;

// The turn stream's ring holds lane audio, so this stays equal to kLaneSampleRate.
constexpr double kStopRate = 16000.0;
// An undecoded system tail this loud is decoded even when the detector hears no voice.
constexpr float kStopTailSpeechRms = 0.02f;

// The ring from the first sample not decoded yet; all of it once everything was decoded.
std::span<const float> stop_undecoded_tail(const TurnStream& turn, bool& all_decoded) {
    const auto ring = turn.buffer();
    // Turns the decode point into a sample index within the ring. With the ring starting at 10.0 s
    // and decoded until 12.5 s, 2.5 s times 16000 gives index 40000, so a ring of 60000 samples
    // has a tail of 20000. A decode point before the ring's start counts as index 0.
    const double from = std::max(0.0, turn.decoded_until_s() - turn.buffer_start_s()) * kStopRate;
    all_decoded = !(from < static_cast<double>(ring.size()));
    return all_decoded ? ring : ring.subspan(static_cast<std::size_t>(from));
}

// Nothing left to hear: the decode point moves to the ring's end, an all-decoded ring empties.
void stop_cut_silent_tail(TurnStream& turn, bool all_decoded) { turn.skip_silent_audio(!all_decoded); }

struct RingDecode {
    std::vector<TokenTiming> tokens;
    double start = 0.0;
    double end = 0.0;
};
using RingDecoder = std::function<Result<std::vector<Segment>>(std::span<const float> samples, double offset)>;

// Decodes the head of the ring (at most its capacity) and moves the decode point behind it;
// none after a decode error, logged under `tag`.
std::optional<RingDecode> stop_decode_ring(TurnStream& turn, std::string_view tag, const RingDecoder& decode) {
    RingDecode out;
    out.start = turn.buffer_start_s();
    // Audio beyond the capacity is left out of this decode, and the end time below is computed
    // from the samples really passed on.
    const std::size_t n = std::min<std::size_t>(turn.buffer().size(), turn.capacity_samples());
    auto decoded = decode(turn.buffer().first(n), out.start);
    out.end = std::min(out.start + static_cast<double>(n) / kStopRate, turn.buffer_end_s());
    // The decode point moves before the error check, so audio that failed to decode still counts
    // as decoded.
    turn.mark_decoded(out.end);
    if (!decoded) {
        qv::log("{} final flush decode err: {}", tag, decoded.error().describe());
        return std::nullopt;
    }
    for (auto& segment : *decoded)
        std::move(segment.tokens.begin(), segment.tokens.end(), std::back_inserter(out.tokens));
    return out;
}

std::vector<TokenTiming> stop_filter(const AppState& state, std::span<const TokenTiming> tokens, double a, double t) {
    // A filter set in the hooks replaces the standard one for both turn streams.
    const auto& filter = state.hooks.loop.final_flush_filter;
    return filter ? filter(tokens, a, t) : filter_turn_stream_final_flush_tokens(tokens, a, t);
}

void stop_flush_system_turn(AppState& state, std::string_view sid, TurnStream& turn, TranscriptionEngine& engine,
                            const diarization::CurrentSpeaker& current) {
    const auto& seams = state.hooks.loop;
    // The rescue goes first because it may commit the tail by itself. When it reports the tail as
    // handled, the ring is discarded, since decoding it again below would commit the same speech
    // twice.
    const auto rescue = seams.tail_rescue ? seams.tail_rescue(state, &state.events(), sid, engine)
                                          : commit_turn_stream_stop_tail_rescue(state, &state.events(), sid, engine,
                                                                                state.switches.tail_rescue_window_secs);
    if (rescue.handled) {
        turn.skip_silent_audio(false);
        qv::log("[turn-stream.tail_rescue] stop-tail rescue handled final flush rows={}; residual TurnStream buffer "
                "discarded",
                rescue.rows);
        return;
    }

    bool all_decoded = false;
    const auto tail = stop_undecoded_tail(turn, all_decoded);
    // Without a detector the tail counts as voiced and is decoded. With one, the tail is skipped
    // only when the detector hears no voice and the level is also below the threshold.
    const bool voiced = state.vad.with([&](std::optional<audio::Vad>& vad) { return !vad || vad->is_speech_sys(tail); });
    if (!voiced && static_cast<float>(audio::rms(tail)) < kStopTailSpeechRms) {
        stop_cut_silent_tail(turn, all_decoded);
        qv::log("[turn-stream] final flush skipped silence tail");
        return;
    }
    if (turn.buffer().empty()) return;

    const auto decoded = stop_decode_ring(turn, "[turn-stream]", [&](std::span<const float> samples, double offset) {
        return transcription::whisper_once(engine, samples, offset, current.index);
    });
    if (!decoded) return;
    auto kept = stop_filter(state, decoded->tokens, decoded->start, decoded->end);
    // The decoder found tokens but the filter rejected them all, so the ring is discarded. When
    // the decoder found none either, the code goes on, and the stream decides whether it has
    // something left to commit.
    if (kept.empty() && !decoded->tokens.empty()) {
        turn.skip_silent_audio(false);
        qv::log("[turn-stream] final flush skipped unstable tail tokens raw={}", decoded->tokens.size());
        return;
    }
    auto committed = turn.flush_remaining(kept);
    if (!committed) {
        qv::log("[turn-stream] final flush produced no new uncommitted tokens");
        return;
    }
    // The count is taken before the tokens are moved into the commit call, as the log line needs
    // it afterwards.
    const std::size_t count = committed->tokens.size();
    const std::size_t rows =
        seams.commit_tokens
            ? seams.commit_tokens(state, &state.events(), sid, std::move(committed->tokens),
                                  WriteSource::initial_insert_turn_stream, "final_flush")
            : commit_turn_stream_committed_tokens(state, &state.events(), sid, std::move(committed->tokens),
                                                  WriteSource::initial_insert_turn_stream, "final_flush");
    qv::log("[turn-stream] final flush committed {} tokens into {} row(s)", count, rows);
}

void stop_flush_mic_turn(AppState& state, TurnStream& turn, TranscriptionEngine& engine, std::vector<Segment>& rows) {
    bool all_decoded = false;
    const auto tail = stop_undecoded_tail(turn, all_decoded);
    // The microphone has no voice detector here; the level alone decides. The gate comes from the
    // switches, not from the system tail's constant.
    if (static_cast<float>(audio::rms(tail)) < state.switches.mic_turn_rms_gate) {
        stop_cut_silent_tail(turn, all_decoded);
        return;
    }
    if (turn.buffer().empty()) return;
    const auto decoded = stop_decode_ring(turn, "[mic-turn]", [&](std::span<const float> samples, double offset) {
        return engine.transcribe_with_prompt(samples, std::nullopt, offset);
    });
    if (!decoded) return;
    // The stream gets the filtered tokens with no check for an empty list before it; an empty
    // result ends the flush here without a row.
    auto committed = turn.flush_remaining(stop_filter(state, decoded->tokens, decoded->start, decoded->end));
    if (!committed || committed->tokens.empty()) return;
    if (auto row = microphone_turn_row(state, user_speaker_label(state), std::move(committed->tokens)))
        rows.push_back(std::move(*row));
}

void stop_flush_sliding(AppState& state, transcription::SlidingWhisperStream& stream, TranscriptionEngine& engine,
                        const std::string& label, std::int32_t index, const char* source,
                        std::vector<Segment>& rows) {
    // A failed flush adds no rows and leaves those already in the list alone, so the other lane's
    // rows are still stored.
    auto flushed = stream.flush(engine);
    if (!flushed) {
        qv::log("[audio-loop] final {} flush failed: {}", source, flushed.error().describe());
        return;
    }
    for (auto& row : *flushed) {
        // The number is drawn per flushed row, and label, index and source are overwritten with
        // the lane's own, whatever the stream had set.
        row.sequence_number = static_cast<std::uint32_t>(state.next_sequence_number.fetch_add(1));
        row.speaker = label;
        row.speaker_index = index;
        row.audio_source = source;
        rows.push_back(std::move(row));
    }
}

void stop_store_rows(AppState& state, std::string_view sid, std::vector<Segment> rows) {
    for (auto& row : rows) {
        if (row.speaker_index >= 1 && is_placeholder_speaker_label(row.speaker))
            row.speaker = state.speaker_registry.label_for(row.speaker_index);
        // The source is copied first because the row is moved in the same call that takes the
        // source as an argument.
        const std::string source = row.audio_source;
        commit_segment_span_aware(state, &state.events(), sid, std::move(row), source,
                                  WriteSource::initial_insert_turn_stream, {.emit = true});
    }
}

}  // namespace

bool is_placeholder_speaker_label(std::string_view label) {
    // The prefixes are compared with case, the words below without it and only as a whole label.
    // "Speaker 3" and "Pending" are placeholders; "Unknown Caller" is not.
    if (label.empty() || label.starts_with("Speaker ") || label.starts_with("Speaker_")) return true;
    static constexpr std::array<std::string_view, 8> kNobody{"na",     "n/a",    "none",    "null",
                                                             "empty", "others", "pending", "unknown"};
    const std::string lower = to_lower_ascii(label);
    return std::find(kNobody.begin(), kNobody.end(), lower) != kNobody.end();
}

StopDrain drain_on_stop(AppState& state, AudioReceiver& audio, LiveLanes& lanes, IntakeState& intake,
                        const Clock& clock, std::chrono::steady_clock::time_point stop_start, const StopSleep& sleep) {
    StopDrain drain;
    // The quiet time is counted from the stop itself until a first message arrives, and from the
    // latest message after that.
    auto last_audio = stop_start;
    for (;;) {
        auto message = audio.try_recv();
        if (message) {
            ++drain.taken;
            last_audio = clock.steady_now();
            take_message_on_stop(state, lanes, intake, *message);
            // Messages that are already queued are taken one after another without a sleep; the
            // time limits are read only once the queue is found empty.
            continue;
        }
        if (message.error() == RecvError::Disconnected) {
            drain.disconnected = true;
            return drain;
        }
        const auto now = clock.steady_now();
        if (now - last_audio > kStopDrainQuiet) return drain;
        // The elapsed whole seconds past 9: chunks that keep coming cannot hold the stop longer.
        if (std::chrono::duration_cast<std::chrono::seconds>(now - stop_start) >= kStopDrainCap) return drain;
        // A sleep that returns false ends the drain early, with what was taken so far.
        if (!sleep(kStopDrainPoll)) return drain;
    }
}

void release_loop_inputs(AudioLoopInputs& inputs) {
    // Whatever is still queued is dropped with the channels; the senders see them closed.
    while (inputs.audio.try_recv()) {
    }
    inputs.audio = {};
    inputs.centroids = {};
    inputs.change_points = {};
    inputs.frames = {};
}

void run_loop_stop_path(LoopContext& ctx, const Clock& clock, const StopSleep& sleep) {
    AppState& state = ctx.state;
    LiveLanes& lanes = ctx.lanes;
    const std::string& sid = ctx.inputs.session_id;
    const auto stop_start = clock.steady_now();
    const auto drained = drain_on_stop(state, ctx.inputs.audio, lanes, ctx.intake, clock, stop_start, sleep);
    qv::log("[audio-loop] session {} stop drain took {} message(s) in {}ms", truncate_utf8(sid, 8), drained.taken,
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - stop_start).count());

    // The speaker and the label are read once, before the engine is entered, so all rows of the
    // flush use the same values.
    const diarization::CurrentSpeaker current = state.speaker_identity.current_speaker();
    const std::string mic_label = user_speaker_label(state);

    state.transcription_engine.with([&](std::optional<TranscriptionEngine>& engine) {
        if (!engine) return;
        std::vector<Segment> rows;
        // The turn and the sliding flush of a side exclude each other through the same check, so
        // no lane is flushed twice. System turn tokens are committed here, ahead of the rows
        // collected in the list.
        if (lanes.system_turn) stop_flush_system_turn(state, sid, *lanes.system_turn, *engine, current);
        if (lanes.mic_turn) stop_flush_mic_turn(state, *lanes.mic_turn, *engine, rows);
        if (!lanes.mic_turn) stop_flush_sliding(state, lanes.mic_sliding, *engine, mic_label, 0, "microphone", rows);
        if (!lanes.system_turn)
            stop_flush_sliding(state, lanes.system_sliding, *engine, current.name, current.index, "system", rows);
        stop_store_rows(state, sid, std::move(rows));
    });

    // This comes last and runs without an engine too, so the senders see closed channels on either
    // path.
    release_loop_inputs(ctx.inputs);
}

}  // namespace qv::session
