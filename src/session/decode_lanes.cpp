/*
 * Turns the audio waiting on the microphone and system lanes into shown words and committed
 * tokens, one pass per call of `run`. A turn lane goes through `decode_turn_stream`, which gates,
 * decodes and remembers a window; the lane method then drops words already committed, shows the
 * rest as provisional, looks for an utterance end and commits up to it. Microphone rows and
 * sliding-window segments leave in `out.batches`, a system commit in `out.system_block`. Whether
 * words still wait, and each lane's last decode, carry over between calls and steer the gate and
 * the reuse of a decode.
 */
#include "session/decode_lanes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <map>
#include <utility>

#include "audio/sample_math.h"
#include "audio/vad.h"
#include "core/code_points.h"
#include "core/fd_io.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/number.h"
#include "core/text.h"
#include "session/app_state.h"
#include "session/audio_intake.h"
#include "session/live_commit.h"
#include "session/live_gap_repair.h"
#include "session/loop_trace.h"
#include "transcription/engine.h"
#include "transcription/forced_align.h"
#include "transcription/row_reconciliation/system_row_cleanup.h"
#include "transcription/provisional_event.h"
#include "transcription/sliding_stream.h"
#include "transcription/token_text.h"
#include "transcription/token_timeline.h"
#include "transcription/turn_stream.h"

namespace qv::session {

// One stretch of a lane as it was decoded, `start` and `end` in lane time. The samples are a copy,
// because a commit changes the ring while they are still needed: `system_turn_lane` moves them
// into its block afterwards. `forced` marks a window from a full ring, which skipped the gate.
struct DecodeLanes::Window {
    std::vector<float> samples;
    double start = 0.0;
    double end = 0.0;
    bool forced = false;
    bool reused = false;   // the lane's last decode, offered again unchanged
    std::vector<TokenTiming> tokens;
};

namespace {

using SteadyClock = std::chrono::steady_clock;
using transcription::CommitReason;
using transcription::Committed;
using transcription::TurnStream;

// The microphone gate's default level, fixed for the system lane. Lower spends whisper on faint background
// sound the detector rejected; higher leaves a quiet remote voice to the detector alone.
constexpr float kSystemGateRms = 0.02f;
// Forced alignment costs decode time, so from the lag at which model work is held off (kLagSoftS) it is
// skipped and the lane catches up; rows then keep whisper's own, rougher word starts.
constexpr double kAlignMaxLagS = 6.0;
// Three seconds of lane past the newest held token count as a pause that finishes the rows; shorter cuts a
// sentence at a breath, longer keeps the text provisional on screen for longer.
constexpr double kProvisionalFlushS = 3.0;
// Log lines quote the head of a row's text: enough to find the row, short enough to keep a line readable.
constexpr std::size_t kCommitLogChars = 60;
constexpr std::size_t kHeldTailLogChars = 80;
constexpr double kRate = static_cast<double>(kLaneSampleRate);

// Tokens bring their own leading spaces, so they are joined as they stand and only the front is
// trimmed: " Good" and " day" give "Good day".
std::string dl_text(std::span<const TokenTiming> tokens) {
    std::string out;
    for (const auto& t : tokens) out += t.text;
    return std::string(trim_start_unicode(out));
}

// Every sample exactly zero: what a sound server delivers while nothing plays.
bool dl_digital_silence(std::span<const float> samples) {
    return std::all_of(samples.begin(), samples.end(), [](float x) { return x == 0.0f; });
}

double dl_buffer_s(const TurnStream& turn) { return static_cast<double>(turn.buffer().size()) / kRate; }

// Whether any decoded word may still be committed by a later decode.
bool dl_words_waiting(std::span<const TokenTiming> tokens, const TurnStream& turn) {
    return std::any_of(tokens.begin(), tokens.end(),
                       [&](const TokenTiming& t) { return t.start >= turn.committed_until_s(); });
}

// Where the decision may cut: a MaxSpan decision does not take a short closing sentence the
// decoding does not support; it waits for the next decode.
std::size_t dl_supported_cut(std::span<const TokenTiming> tokens, const transcription::UtteranceEnd& decision,
                             bool log) {
    // `k` is the last token to commit, inclusive. With k = 9 and an unsupported sentence starting
    // at token 7, the cut moves to 6 and tokens 7 to 9 wait for a later decode. A tail starting at
    // 0 would leave nothing to commit, and one starting past `k` takes nothing away, so both keep
    // `k`.
    std::size_t k = decision.index;
    if (decision.reason != CommitReason::MaxSpan || k >= tokens.size()) return k;
    auto tail = transcription::unsupported_sparse_terminal_tail_start_index(tokens.first(k + 1));
    if (!tail || *tail < 1 || *tail - 1 >= k) return k;
    const std::size_t cut = *tail - 1;
    if (log) {
        const std::string held = dl_text(tokens.subspan(cut + 1, k - cut));
        qv::log("[utterance] withholding unsupported terminal max-span tail cutoff={} -> {} tail=\"{}\"", k, cut,
                take_utf8_chars(held, kHeldTailLogChars));
    }
    return cut;
}

std::optional<Committed> dl_commit(TurnStream& turn, std::span<const TokenTiming> tokens,
                                   std::span<const double> ends, const transcription::UtteranceEnd& decision,
                                   bool log) {
    if (decision.reason == CommitReason::SentenceFinal) return std::nullopt;   // names a reason, commits nothing
    const std::size_t k = dl_supported_cut(tokens, decision, log);
    return turn.commit_up_to(tokens, k, live_commit_trim_time(tokens, ends, k));
}

// A full ring is all the audio a decode can see: words in it that settle on no utterance end
// would be offered unchanged at every turn, since no new audio enters the window, and the lane
// would decode nothing else. They are committed as they stand, as a span too long to wait on.
std::optional<transcription::UtteranceEnd> dl_decide(std::optional<transcription::UtteranceEnd> decision,
                                                     bool forced, std::span<const TokenTiming> tokens,
                                                     double window_start, double window_end, std::string_view lane) {
    if (decision || !forced || tokens.empty()) return decision;
    qv::log("{} full buffer {:.2f}-{:.2f}s settled no utterance end; committing its {} decoded token(s)", lane,
            window_start, window_end, tokens.size());
    // The index is inclusive, so 12 tokens give 11. As the reason is `MaxSpan`, `dl_supported_cut`
    // may still hold back an unsupported closing sentence.
    return transcription::UtteranceEnd{tokens.size() - 1, CommitReason::MaxSpan};
}

}  // namespace

std::optional<Segment> microphone_turn_row(AppState& state, const std::string& label,
                                          std::vector<TokenTiming> tokens) {
    // The sequence number is drawn after the checks, so tokens without a valid span or with
    // nothing but white space give no row and use up no number.
    std::string text = dl_text(tokens);
    const auto span = transcription::token_window_span(tokens);
    if (!span || text.empty()) return std::nullopt;
    return transcription::final_token_row(static_cast<std::uint32_t>(state.next_sequence_number.fetch_add(1)),
                                          "microphone", {label, 0}, std::move(tokens), std::move(text), span->first,
                                          span->second);
}

std::filesystem::path live_text_file_path(const std::filesystem::path& app_data_dir) {
    return app_data_dir / "quorvane_live.txt";
}

// Gives one end per token, so callers can index both lists together. A token's own end counts if
// it is finite and after its start, else the next token's later start, else the start itself: a
// start of 2.0 without a usable end, before a token at 2.4, gives 2.4. The result is held inside
// the window but not before the start: start 9.8 and end 10.3 in a window ending at 10.0 give
// 10.0.
std::vector<double> live_token_end_times(std::span<const TokenTiming> tokens, double window_end) {
    std::vector<double> ends(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const TokenTiming& t = tokens[i];
        double e = t.start;
        if (std::isfinite(t.end) && t.end > t.start) e = t.end;
        else if (i + 1 < tokens.size() && std::isfinite(tokens[i + 1].start) && tokens[i + 1].start > t.start)
            e = tokens[i + 1].start;
        ends[i] = std::max(std::min(e, window_end), t.start);
    }
    return ends;
}

void write_live_text_file(const std::filesystem::path& app_data_dir, double end, std::string_view speaker,
                          std::string_view text) {
    // Each call replaces the whole file, so it holds one tab-separated line with the latest text.
    // A failed write is logged and does not disturb the decode.
    if (app_data_dir.empty()) return;
    log_if_failed(write_whole_file(live_text_file_path(app_data_dir),
                                   fmt::format("{}\tsystem\t{}\t{}\n", shortest_decimal(end), speaker, text)),
                  "[live] Writing the live text file");
}

DecodeLanes::DecodeLanes(AppState& state, std::string session_id)
    : state_(state), session_id_(std::move(session_id)), mic_rms_gate_(state.switches.mic_turn_rms_gate) {}

// Both lanes decode one after the other inside the engine's `with`, microphone first. With no
// engine loaded nothing is decoded or marked as decoded. While muted the microphone lane is passed
// over whole, so its stream is not told the session time either.
void DecodeLanes::run(LiveLanes& lanes, double session_time_s, DecodeOutput& out, TurnTrace* trace) {
    const bool muted = state_.mic_muted.get();
    state_.transcription_engine.with([&](std::optional<transcription::TranscriptionEngine>& engine) {
        if (!engine) return;
        if (!muted) {
            if (lanes.mic_turn) mic_turn_lane(*lanes.mic_turn, *engine, session_time_s, out, trace ? &trace->mic : nullptr);
            else mic_sliding_lane(lanes.mic_sliding, *engine, out);
        }
        if (lanes.system_turn)
            system_turn_lane(*lanes.system_turn, *engine, session_time_s, out, trace ? &trace->system : nullptr);
        else system_sliding_lane(lanes.system_sliding, *engine, out);
    });
}

// Gives none when no decode is due, the gate heard nothing or the engine failed. The tokens can
// include words already committed, which callers have to drop before deciding.
std::optional<DecodeLanes::Window> DecodeLanes::decode_turn_stream(TurnStream& turn,
                                                                   transcription::TranscriptionEngine& engine,
                                                                   double session_time_s, bool system,
                                                                   LaneDecodeTrace* trace) {
    turn.observe_wall_clock(session_time_s);
    const auto ring = turn.buffer();
    if (ring.empty() || !turn.decode_due()) return std::nullopt;

    // A full ring goes past the gate even when quiet: the lane methods empty a ring without a
    // commit only for a forced window.
    const bool forced = turn.buffer_full();
    if (!forced) {
        StageTimer timer(trace ? &trace->gate : nullptr);
        // The gate judges the audio no decode has taken yet. With the ring starting at 100.0 s and
        // decoded up to 102.5 s, the first 2.5 s are left out. A decoded point before the ring's
        // start counts as 0; one at or past its end sets `from` to 0 too, so the whole ring is
        // judged, not an empty span.
        const double decoded = std::max(turn.decoded_until_s() - turn.buffer_start_s(), 0.0) * kRate;
        const std::size_t from = decoded < static_cast<double>(ring.size()) ? static_cast<std::size_t>(decoded) : 0;
        const auto fresh = ring.subspan(from);
        const bool waiting = system ? system_words_waiting_ : mic_words_waiting_;
        bool heard;
        if (system) {
            // Without a detector, only loudness can rule audio out.
            const bool speech =
                state_.vad.with([&](std::optional<audio::Vad>& vad) { return !vad || vad->is_speech_sys(fresh); });
            // Either the detector or loudness is enough. With no detector loaded `speech` is true,
            // so the check for pure zeros below is then what can still reject the audio.
            heard = speech || static_cast<float>(audio::rms(fresh)) >= kSystemGateRms;
            // Digital silence holds no voice, whatever the detector makes of it (its threshold
            // passes zeros). Decoded only while words wait: their commit needs the silence after them.
            if (heard && !waiting && dl_digital_silence(fresh)) heard = false;
        } else {
            heard = static_cast<float>(audio::rms(fresh)) >= mic_rms_gate_;
        }
        if (!heard) {
            // The system lane notes the stretch the gate judged as wordless, from the first
            // undecoded sample to the stream's end: from 102.5 s on, in the example above. What
            // was decoded earlier is left out of the note.
            if (system)
                note_wordless_system_audio(state_, session_id_, turn.buffer_start_s() + static_cast<double>(from) / kRate,
                                           turn.stream_end_s());
            turn.skip_silent_audio(waiting);
            return std::nullopt;
        }
    }

    Window w;
    const std::size_t length = std::min<std::size_t>(ring.size(), turn.capacity_samples());
    w.samples.assign(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(length));
    w.start = turn.buffer_start_s();
    w.end = w.start + static_cast<double>(length) / kRate;
    w.forced = forced;
    // Set before the engine runs, so a failed decode counts as made too and the next gate does not
    // take the same audio as new. `mark_heard` waits for a success.
    turn.mark_decoded(w.end);
    if (trace) {
        trace->decoded = true;
        trace->began = std::chrono::steady_clock::now();
        trace->window_start = w.start;
        trace->window_end = w.end;
        trace->lag_s = turn.lag_s();
    }

    // A full ring that settled nothing is offered again, unchanged, at every turn until audio
    // leaves it: its decode is the one already made.
    LastDecode& last = system ? system_last_ : mic_last_;
    // Start and samples must match exactly. The tokens are copied, as callers change or move
    // theirs, and are those from before any alignment or filtering. A failed decode does not
    // update this memory, so its window cannot come back as a result.
    if (last.start == w.start && last.samples == w.samples) {
        w.tokens = last.tokens;
        w.reused = true;
        if (trace) trace->reused = true;
        return w;
    }
    auto segments = [&] {
        StageTimer timer(trace ? &trace->whisper : nullptr);
        return engine.transcribe_with_prompt(w.samples, std::nullopt, w.start);
    }();
    if (!segments) {
        if (system) qv::log("[turn-stream] decode err: {}", segments.error().describe());
        else qv::log("[mic-turn] decode err: {}", segments.error().describe());
        return std::nullopt;
    }
    turn.mark_heard(w.end);
    for (auto& segment : *segments) {
        segment.speaker_index = 0;
        std::move(segment.tokens.begin(), segment.tokens.end(), std::back_inserter(w.tokens));
    }
    last.start = w.start;
    last.samples = w.samples;
    last.tokens = w.tokens;
    return w;
}

// Shows and commits the microphone's words without forced alignment or embeddings, so their ends
// come from whisper's own times. `ends` has to be built after the committed words are erased, or
// its indexes would not fit `tokens`.
void DecodeLanes::mic_turn_lane(TurnStream& turn, transcription::TranscriptionEngine& engine, double session_time_s,
                                DecodeOutput& out, LaneDecodeTrace* trace) {
    auto w = decode_turn_stream(turn, engine, session_time_s, false, trace);
    // The same tokens again decide as they did: nothing new to show or commit.
    if (!w || w->reused) return;
    // As on the system lane, the context kept behind the committed point decodes again but is
    // stored already: deciding over it would hold a commit back for words already committed
    // (a fragment there reads as an unclean start) and keep a full ring that has nothing new.
    auto& tokens = w->tokens;
    // The negated `>=` also drops a token whose start is not a number.
    std::erase_if(tokens, [&](const TokenTiming& t) { return !(t.start >= turn.committed_until_s()); });
    const std::string label = user_speaker_label(state_);
    if (!tokens.empty()) {
        transcription::emit_transcript_provisional(state_.events(), session_id_, "microphone", label, true, 0,
                                                   tokens.front().start, w->end, dl_text(tokens));
        if (trace) trace->shown = std::chrono::steady_clock::now();
    }
    if (trace) trace->tokens = tokens.size();

    const auto ends = live_token_end_times(tokens, w->end);
    const bool tail = !tokens.empty() && live_decode_tail_has_speech_after(w->samples, w->start, ends.back(), w->end);
    const auto decision = dl_decide(
        transcription::find_utterance_end_with_tail_speech(tokens, ends, {}, tail, kLiveUtteranceEnd, w->end),
        w->forced, tokens, w->start, w->end, "[mic-turn]");
    std::optional<Committed> committed;
    if (decision) committed = dl_commit(turn, tokens, ends, *decision, false);

    if (committed) {
        if (auto row = microphone_turn_row(state_, label, std::move(committed->tokens)))
            out.batches.push_back({label, 0, "microphone", {std::move(*row)}});
    }
    // A full ring that holds no words, or only committed ones, would come back unchanged; dropping
    // its decoded head makes room for new audio.
    if (tokens.empty() && w->forced) turn.discard_decoded_head_window(w->end);
    mic_words_waiting_ = dl_words_waiting(tokens, turn);
}

// Unlike the microphone lane, this one aligns the words first, keeps their ends and embeddings in
// step with `tokens`, and hands on a whole block, window and undecided words included, instead of
// a finished row.
void DecodeLanes::system_turn_lane(TurnStream& turn, transcription::TranscriptionEngine& engine,
                                   double session_time_s, DecodeOutput& out, LaneDecodeTrace* trace) {
    auto w = decode_turn_stream(turn, engine, session_time_s, true, trace);
    if (!w) return;
    auto& tokens = w->tokens;
    const double lane_lag = turn.lag_s();
    // The same tokens decide as they did, unless the lag has since turned forced alignment on
    // or off, which changes their end times.
    const bool aligning = lane_lag < kAlignMaxLagS;
    // A window first decoded at a lag of 7 s went without alignment; offered again at 5 s it is
    // worked through once more, now aligned. At exactly 6 s alignment is off, here as in `align`.
    if (w->reused && aligning == system_last_.aligning) return;
    system_last_.aligning = aligning;

    std::vector<double> aligned_ends;
    std::vector<std::vector<float>> embeddings;
    if (!tokens.empty())
        align(*w, lane_lag, aligned_ends, embeddings, trace);

    // Audio kept behind the committed point (the margin a commit leaves, or a resumed session's
    // stored tail) decodes again as context; its words are shown and stored already.
    const double watermark = turn.committed_until_s();
    if (watermark > 0.0 &&
        std::any_of(tokens.begin(), tokens.end(), [&](const TokenTiming& t) { return t.start < watermark; })) {
        // The three parallel lists are cut together: of 10 tokens with 3 before the watermark, 7
        // remain, each with its own end and embedding. A list whose length did not match to begin
        // with cannot be paired up and comes out empty, so it is not used further down.
        const bool keep_aligned = aligned_ends.size() == tokens.size();
        const bool keep_embeddings = embeddings.size() == tokens.size();
        std::vector<TokenTiming> kept;
        std::vector<double> kept_ends;
        std::vector<std::vector<float>> kept_embeddings;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (!(tokens[i].start >= watermark)) continue;
            kept.push_back(std::move(tokens[i]));
            if (keep_aligned) kept_ends.push_back(aligned_ends[i]);
            if (keep_embeddings) kept_embeddings.push_back(std::move(embeddings[i]));
        }
        qv::log("[turn-stream] dropped {} read-only pad token(s) below watermark={:.2f} (decode-visible, "
                "commit-invisible)",
                tokens.size() - kept.size(), watermark);
        tokens = std::move(kept);
        aligned_ends = std::move(kept_ends);
        embeddings = std::move(kept_embeddings);
    }

    // A text that is not empty implies a first token, which `front()` relies on. Without new words
    // the live file keeps its last line.
    if (const std::string text = dl_text(tokens); !text.empty()) {
        const diarization::CurrentSpeaker speaker = state_.speaker_identity.current_speaker();
        transcription::emit_transcript_provisional(state_.events(), session_id_, "system", speaker.name, true,
                                                   speaker.index, tokens.front().start, w->end, text);
        if (trace) trace->shown = std::chrono::steady_clock::now();
        write_live_text_file(state_.app_data_dir, w->end, speaker.name, text);
    }
    if (trace) trace->tokens = tokens.size();
    record_system_row_boundary_hints(state_.system_row_boundary_hints, session_id_, tokens, w->end);

    const bool aligned = !aligned_ends.empty() && aligned_ends.size() == tokens.size();
    std::vector<double> ends = live_token_end_times(tokens, w->end);
    // Aligned ends replace whisper's under the same limits: an aligned end of 31.2 for a token
    // starting at 29.5, in a window ending at 30.0, becomes 30.0.
    if (aligned)
        for (std::size_t i = 0; i < ends.size(); ++i)
            ends[i] = std::max(std::min(aligned_ends[i], w->end), tokens[i].start);
    const bool tail = !tokens.empty() && live_decode_tail_has_speech_after(w->samples, w->start, ends.back(), w->end);
    if (tail && tokens.size() < 4 && !transcription::token_ends_sentence(tokens.back()))
        qv::log("[utterance] holding short nonterminal: speech continues after last safe token tokens={} "
                "last_end={:.2f} buffer_end={:.2f}",
                tokens.size(), ends.back(), w->end);

    const auto decision = dl_decide(
        transcription::find_utterance_end_with_tail_speech(
            tokens, ends,
            embeddings.size() == tokens.size() ? std::span<const std::vector<float>>(embeddings)
                                               : std::span<const std::vector<float>>(),
            tail, kLiveUtteranceEnd, w->end),
        w->forced, tokens, w->start, w->end, "[turn-stream]");
    std::optional<Committed> committed;
    if (decision) {
        qv::log("[utterance] decision reason={} cutoff={}/{} tokens",
                transcription::commit_reason_name(decision->reason), decision->index, tokens.size());
        committed = dl_commit(turn, tokens, ends, *decision, true);
    }
    // Has to stand between the commit, which moves the committed point, and the move of `tokens`
    // into the block, after which there would be nothing left to ask about.
    system_words_waiting_ = dl_words_waiting(tokens, turn);

    if (!committed) {
        // An empty forced window has its audio noted as wordless and dropped, so that the ring can
        // take new audio. Otherwise the audio stays in the ring and is decoded again together with
        // what follows it.
        if (w->forced && tokens.empty()) {
            note_wordless_system_audio(state_, session_id_, w->start, w->end);
            const double before = dl_buffer_s(turn);
            turn.discard_decoded_head_window(w->end);
            qv::log("[turn-stream] forced head decode produced no accepted tokens; discarded window {:.2f}-{:.2f}s "
                    "buffer {:.2f}->{:.2f}s",
                    w->start, w->end, before, dl_buffer_s(turn));
        } else {
            qv::log("[turn-stream] decode produced no durable commit yet; tokens={} force={} window={:.2f}-{:.2f}s "
                    "buffer {:.2f}s",
                    tokens.size(), w->forced, w->start, w->end, dl_buffer_s(turn));
        }
        return;
    }

    std::string text = dl_text(committed->tokens);
    qv::log("[turn-stream] commit {} tokens up to t={:.2f}s wall={}ms: {}", committed->tokens.size(),
            committed->horizon, committed->pending_ms, take_utf8_chars(text, kCommitLogChars));
    const diarization::CurrentSpeaker speaker = state_.speaker_identity.current_speaker();
    const auto span = transcription::token_window_span(committed->tokens);
    if (!span) {
        qv::log("[turn-stream] skipped commit with invalid token span tokens={} cursor={:.2f}",
                committed->tokens.size(), turn.committed_until_s());
        return;
    }
    SystemTokenBlock block;
    block.base_sequence = static_cast<std::uint32_t>(state_.next_sequence_number.fetch_add(1));
    block.tokens = std::move(committed->tokens);
    block.horizon = committed->horizon;
    block.pending_ms = committed->pending_ms;
    block.text = std::move(text);
    block.speaker_label = speaker.name;
    block.speaker_index = speaker.index;
    block.span_start = span->first;
    block.span_end = span->second;
    block.lane_lag_s = lane_lag;
    // The samples, tokens and ends are moved, not copied, so every other use of them comes
    // earlier. `decoded_tokens` holds the words left after the filter, uncommitted ones included,
    // with `token_ends` in the same order.
    block.window = std::move(w->samples);
    block.window_start = w->start;
    block.decoded_tokens = std::move(tokens);
    block.token_ends = std::move(ends);
    if (aligned) {
        block.aligned_ends = std::move(aligned_ends);
        block.aligned_embeddings = std::move(embeddings);
    }
    out.system_block = std::move(block);
}

// Fills `ends` and `embeddings` on success only; after a skip, a missing aligner or an error they
// stay empty, and the caller goes on with whisper's times. The lag is tested before the aligner,
// so skips are counted even when none is loaded.
void DecodeLanes::align(Window& w, double lane_lag_s, std::vector<double>& ends,
                        std::vector<std::vector<float>>& embeddings, LaneDecodeTrace* trace) {
    StageTimer timer(trace ? &trace->align : nullptr);
    bool stored = false;
    state_.forced_aligner.with([&](std::optional<transcription::ForcedAligner>& aligner) {
        if (lane_lag_s >= kAlignMaxLagS) {
            const auto skipped = FORCED_ALIGN_SKIP_COUNT.fetch_add(1) + 1;
            if (skipped <= 5 || skipped % 20 == 0)
                qv::log("[forced-align] skipped (decode behind, lag={:.1f}s) — tokens keep whisper native starts",
                        lane_lag_s);
            return;
        }
        if (!aligner) return;
        const auto began = SteadyClock::now();
        auto result = aligner->align(w.samples, w.tokens, w.start);
        if (!result) {
            qv::log("[forced-align] fallback to whisper starts: {}", result.error().describe());
            return;
        }
        const auto with_embedding = std::count_if(result->embeddings.begin(), result->embeddings.end(),
                                                  [](const auto& e) { return !e.empty(); });
        qv::log("[forced-align] replaced {} token starts in {}ms (emb={})", result->applied,
                std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - began).count(), with_embedding);
        ends = std::move(result->word_ends);
        embeddings = std::move(result->embeddings);
        stored = true;
    });
    // Done outside the aligner's `with`, and with the whole window's tokens: `system_turn_lane`
    // filters them later, so both lists still pair up here.
    if (stored) store_embeddings(w.tokens, embeddings);
}

void DecodeLanes::store_embeddings(std::span<const TokenTiming> tokens,
                                   std::span<const std::vector<float>> embeddings) {
    const auto [stored, total, took_us] = state_.speaker_identity.store_aligned_embeddings(tokens, embeddings);
    qv::log("[emb-store] tick stored={} total_size={}", stored, total);
    qv::log("[lag-probe] emb-scan dur={}us store={}", took_us, total);
}


void DecodeLanes::mic_sliding_lane(transcription::SlidingWhisperStream& stream,
                                   transcription::TranscriptionEngine& engine, DecodeOutput& out) {
    // The quiet check is asked only when a tick is due. What a tick returns goes out at once as
    // one batch, without the utterance decision of the turn lanes.
    if (!stream.is_due() || stream.skip_quiet_tick()) return;
    auto segments = stream.tick(engine);
    if (!segments) {
        qv::log("[whisper-slide] mic tick err: {}", segments.error().describe());
        return;
    }
    if (segments->empty()) return;
    const std::string label = user_speaker_label(state_);
    std::vector<std::string> texts;
    for (const auto& s : *segments) texts.push_back(s.text);
    transcription::emit_transcript_provisional(state_.events(), session_id_, "microphone", label, true, 0,
                                               segments->front().start_time_seconds,
                                               segments->back().end_time_seconds, join(texts, " "));
    out.batches.push_back({label, 0, "microphone", std::move(*segments)});
}

void DecodeLanes::system_sliding_lane(transcription::SlidingWhisperStream& stream,
                                      transcription::TranscriptionEngine& engine, DecodeOutput& out) {
    if (stream.is_due() && !stream.skip_quiet_tick()) {
        // Read before the decode, so the rows carry whoever was the current speaker when it began.
        const diarization::CurrentSpeaker speaker = state_.speaker_identity.current_speaker();
        auto segments = stream.tick(engine);
        // An error is logged without returning, unlike on the microphone lane, because the held
        // rows below still need their flush.
        if (!segments) qv::log("[whisper-slide] sys tick err: {}", segments.error().describe());
        else if (!segments->empty())
            out.batches.push_back({speaker.name, speaker.index, "system", std::move(*segments)});
    }

    // Rows held back once the lane has run 3 s past the newest of them.
    const double lane_end = stream.buffer_end_s();
    auto rows = state_.provisional_buffer.with([&](std::optional<transcription::ProvisionalBuffer>& buffer) {
        if (!buffer || buffer->runs().empty() || !buffer->latest_end_s()) return std::vector<Segment>{};
        // With the newest held row ending at 40.0 s, a lane that has reached 42.9 s keeps waiting
        // and one at 43.0 s flushes.
        if (!(lane_end - *buffer->latest_end_s() >= kProvisionalFlushS)) return std::vector<Segment>{};
        return buffer->finalize_runs(false);
    });
    for (auto& row : rows) flush_buffer_segment_to_db(state_, &state_.events(), session_id_, std::move(row));
}

}  // namespace qv::session
