// The decode step of an audio-loop turn: the buffered audio of each lane becomes decoded text.
// It runs after the turn's intake and lag handling and before the commit step, with the whisper
// engine's slot locked throughout (commands that want the engine wait for the step).
//
//   microphone (unless muted)  turn stream: provisional text; a settled utterance becomes one
//                              row, batched        | sliding stream: provisional text and a batch
//   system audio               turn stream: alignment, provisional text and the live text file,
//                              boundary hints, and a settled utterance becomes the committed
//                              token block for row forming | sliding stream: a batch, then the
//                              provisional buffer's flush
//
// A turn stream decodes its whole ring when 3 s of new audio arrived (1.5 s while it lags 12 s
// or more) and the new audio passes its gate: RMS for the microphone, voice activity or RMS 0.02
// for system audio, where digital silence passes only while decoded words wait for their commit.
// Audio that fails the gate is not decoded, and the ring stays one stretch of the timeline
// (TurnStream::skip_silent_audio): it keeps its audio while decoded words still wait for their
// commit, and empties otherwise. A full ring is decoded at once; one that yields nothing is
// dropped from the head and one whose words settle on no utterance end commits them as they
// stand, or it would stay full forever and the lane would decode nothing else (one offered again
// unchanged reuses its decode). Both lanes decide only over the words after their committed
// point: the context kept behind it decodes again but is stored already. What the system lane
// finds no words in (audio its gate cut, a full ring that decoded to nothing new) is noted for
// the gap repair (live_gap_repair.h). A sliding stream ticks when due, unless nothing but quiet
// came since its last decode.
//
// Side file: <app data>/quorvane_live.txt (0600, never through a symbolic link), replaced at
// every system provisional text by one line "<window end>\tsystem\t<speaker>\t<text>\n".
//
// Thread rule: the audio loop's thread. Inside the engine slot it takes, one at a time and
// never nested with each other, the detector, the aligner, the embedding store,
// `current_speaker`, the hint store, the gap repair's memory and the provisional buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diarization/live/system_token_block.h"
#include "transcription/segment.h"
#include "transcription/utterance_tracker.h"

namespace qv::transcription {
class SlidingWhisperStream;
class TranscriptionEngine;
class TurnStream;
}  // namespace qv::transcription

namespace qv::session {

struct AppState;
struct LiveLanes;
struct LaneDecodeTrace;
struct TurnTrace;

using transcription::Segment;
using transcription::TokenTiming;

// One decoded batch of a turn, for the commit step.
struct LaneBatch {
    std::string speaker_label;
    std::int32_t speaker_index = 0;   // 0 on the microphone; the current speaker's cluster on system audio
    std::string audio_source;         // "microphone" or "system"
    std::vector<Segment> segments;
};

using diarization::SystemTokenBlock;

// What the decode step of one turn leaves for the commit step.
struct DecodeOutput {
    std::vector<LaneBatch> batches;
    std::optional<SystemTokenBlock> system_block;
};

// What the loop passes to the utterance decision.
inline constexpr transcription::UtteranceEndConfig kLiveUtteranceEnd{
    .silence_commit_s = 0.6, .min_span_s = 10.0, .max_span_factor = 1.25, .single_word_hold_s = 1.25,
    .short_utterance_hold_s = 4.0, .max_short_words = 3, .speaker_change_margin = 1.01f};

// Skipped forced alignments of the process, for the log's throttle.
inline std::atomic<std::uint64_t> FORCED_ALIGN_SKIP_COUNT{0};

// The microphone row of committed turn-stream tokens, numbered from the live counter: their
// text (leading white space removed), span, mean probability and text features. None when
// the tokens have no span or no text.
std::optional<Segment> microphone_turn_row(AppState& state, const std::string& label, std::vector<TokenTiming> tokens);

std::filesystem::path live_text_file_path(const std::filesystem::path& app_data_dir);
// Replaces the live text file with its one line; nothing without an app data folder, and a
// failed write is ignored.
void write_live_text_file(const std::filesystem::path& app_data_dir, double end, std::string_view speaker,
                          std::string_view text);

// Each token's end: its own when after its start, else the next token's start when after it,
// else its start; never past the window's end nor before the token's start.
std::vector<double> live_token_end_times(std::span<const TokenTiming> tokens, double window_end);

class DecodeLanes {
public:
    DecodeLanes(AppState& state, std::string session_id);

    // One turn's decode step; what it decodes goes to `out`, and its timings to `trace` when given.
    void run(LiveLanes& lanes, double session_time_s, DecodeOutput& out, TurnTrace* trace = nullptr);

private:
    struct Window;
    std::optional<Window> decode_turn_stream(transcription::TurnStream& turn,
                                             transcription::TranscriptionEngine& engine, double session_time_s,
                                             bool system, LaneDecodeTrace* trace);
    void mic_turn_lane(transcription::TurnStream& turn, transcription::TranscriptionEngine& engine,
                       double session_time_s, DecodeOutput& out, LaneDecodeTrace* trace);
    void system_turn_lane(transcription::TurnStream& turn, transcription::TranscriptionEngine& engine,
                          double session_time_s, DecodeOutput& out, LaneDecodeTrace* trace);
    void mic_sliding_lane(transcription::SlidingWhisperStream& stream, transcription::TranscriptionEngine& engine,
                          DecodeOutput& out);
    void system_sliding_lane(transcription::SlidingWhisperStream& stream, transcription::TranscriptionEngine& engine,
                             DecodeOutput& out);
    void align(Window& window, double lane_lag_s, std::vector<double>& ends,
               std::vector<std::vector<float>>& embeddings, LaneDecodeTrace* trace);
    void store_embeddings(std::span<const TokenTiming> tokens, std::span<const std::vector<float>> embeddings);

    // A lane's last decoded window and its tokens as the engine gave them.
    struct LastDecode {
        double start = -1.0;
        std::vector<float> samples;
        std::vector<TokenTiming> tokens;
        bool aligning = false;   // whether the system lane's lag let alignment run when it decided
    };

    AppState& state_;
    std::string session_id_;
    float mic_rms_gate_;
    // Whether the lane's last decode left words that still wait for their commit.
    bool mic_words_waiting_ = false;
    bool system_words_waiting_ = false;
    LastDecode mic_last_;
    LastDecode system_last_;
};

}  // namespace qv::session
