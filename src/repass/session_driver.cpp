/*
 * Runs the pass that follows a meeting: it takes the finished recording, waits for the live rows
 * to reach the database, decodes the audio again to correct and complete them, and hands the
 * system rows to the caller's clustering step. run_for_session sets the order and
 * decode_transcript does the text work. A RepassDecoder, alive only during that text work, owns
 * the engine, remembers slices already decoded and keeps the time estimate. Stages share their
 * results through the database, so `rows` has to be read again after a stage changes it. A decode
 * that fails is logged and the pass goes on, while a stop request seen between phases or a failed
 * re-read ends it with an error.
 */
#include "repass/session_driver.h"

#include <cassert>
#include <chrono>
#include <cmath>
#include <tuple>

#include <nlohmann/json.hpp>

#include "audio/final_repass_progress.h"
#include "audio/sample_math.h"
#include "core/events.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/telemetry.h"
#include "diarization/segment_row.h"
#include "diarization/spans/full_decode_lane_conflict.h"
#include "diarization/spans/atomizer/speaker_span_atomizer.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_post_decode.h"
#include "diarization/streaming/embedding_model.h"
#include "llm/llm_priority.h"
#include "memory/user_profile.h"
#include "repass/full_decode_focus.h"
#include "repass/full_decode_rows.h"
#include "repass/microphone_decode.h"
#include "transcription/audio_buffer.h"
#include "transcription/engine.h"
#include "transcription/model_manager.h"

namespace qv::repass {

namespace {

namespace atomizer = diarization::speaker_span_atomizer;
using Rows = std::vector<db::TranscriptSegment>;
using Decode = std::vector<transcription::Segment>;

// Rows are clustered five minutes at a time and joined across windows after: a window's clustering
// grows with the square of its rows, and a shorter one sees fewer turns of each speaker.
constexpr double kClusterWindowSecs = 300.0;
// The owner of rows made straight from the decode, before any clustering. Its index is -1 rather
// than 0, because the clustering filter drops index 0 and these rows still need a speaker.
const DecodedRowOwner kPendingSystem{.audio_source = "system", .speaker = "(pending)", .speaker_index = -1};
// Whisper's own window: audio this short was decoded in one pass.
constexpr double kOneWindowSecs = 30.0;
// More threads embed a long meeting sooner but take cores from whatever runs meanwhile; the live
// diarizer uses two.
constexpr int kEmbeddingThreads = 4;

// Reports the phase; a stop request ends the re-pass here.
Status phase(const SessionDriverServices& services, std::string name) {
    // Tested before the heartbeat, so a closing program announces no new phase. Callers pass the
    // error up at once, and what earlier phases stored stays in the database.
    if (services.stop.stop_requested())
        return std::unexpected(Error("the final re-pass was stopped: the program is closing"));
    audio::final_repass_progress::heartbeat_current(std::move(name));
    return {};
}

// The rows that decoded text is compared with by time. A row whose end equals its start, or lies
// before it, covers no audio and is left out; the order of the others is kept.
Rows timed_system_rows(std::span<const db::TranscriptSegment> rows) {
    Rows out;
    for (const auto& r : rows)
        if (r.audio_source == "system" && r.start_time_seconds < r.end_time_seconds) out.push_back(r);
    return out;
}

// The test is "not 0", so rows with the pending index -1 count as well. Times are not looked at,
// so this can exceed the number of timed_system_rows.
std::size_t count_speaker_bearing(std::span<const db::TranscriptSegment> rows) {
    std::size_t n = 0;
    for (const auto& r : rows) n += r.audio_source == "system" && r.speaker_index != 0;
    return n;
}

// Rows without duration stay in, unlike in timed_system_rows, so the atomizer is handed them too.
Rows speaker_bearing_rows(std::span<const db::TranscriptSegment> rows) {
    Rows out;
    for (const auto& r : rows)
        if (r.audio_source == "system" && r.speaker_index != 0) out.push_back(r);
    return out;
}

std::size_t token_count(const Decode& segments) {
    std::size_t n = 0;
    for (const auto& s : segments) n += s.tokens.size();
    return n;
}

// Each decode tells the worker's heartbeat that it works on: a whole recording's decode is one
// call of many minutes on a CPU, and without this the supervisor would call it stalled.
void keep_alive_while_decoding(transcription::TranscriptionEngine& engine) {
    // The callback captures nothing, so it can stay on the engine after its setter returns.
    // decode_whole replaces it for its own progress and puts it back afterwards.
    engine.set_progress([](double, double) { audio::final_repass_progress::still_working_current(); });
}

// A re-pass engine stops with the program, takes every processor while nothing records, pays a
// slice's encoder pass by its length, gives way to work the user waits for and keeps the
// heartbeat.
Result<transcription::TranscriptionEngine> prepared(Result<transcription::TranscriptionEngine> engine,
                                                    const SessionDriverServices& services) {
    if (!engine) return engine;
    // The stop token is copied into the callback, so the check does not depend on `services`
    // staying alive.
    engine->set_abort([stop = services.stop] { return stop.stop_requested(); });
    engine->set_decode_threads(transcription::DecodeThreads::AllUnlessRecording);
    engine->set_encoder_fits_audio(true);
    // A hold test supplied by the caller replaces the default one, which asks whether a user turn
    // is active.
    engine->set_hold(services.hold ? services.hold : [] { return llm::llm_priority::user_turn_active(); });
    keep_alive_while_decoding(*engine);
    return engine;
}

// The live engine still holds the model when the re-pass starts, and this engine shares its
// weights (TranscriptionEngine::load), so the session's end costs one model, not two.
Result<transcription::TranscriptionEngine> make_engine(const SessionDriverServices& services,
                                                       const std::filesystem::path& path) {
    // A loader supplied by the caller takes the place of the real one; in both cases the engine
    // goes through prepared, so stop, hold and heartbeat behave alike.
    return prepared(services.load_engine ? services.load_engine(path) : transcription::TranscriptionEngine::load(path.string()),
                    services);
}

// Carries identity, times and speaker fields but not the text, which clustering is therefore not
// given. An unset split index stays unset, and a set one is narrowed to 32 bits.
diarization::SegmentRow clustering_row(const db::TranscriptSegment& r) {
    diarization::SegmentRow out;
    if (r.split_index) out.split_index = static_cast<std::int32_t>(*r.split_index);
    out.parent_segment_id = r.parent_segment_id;
    out.speaker = r.speaker;
    out.span_status = r.span_status;
    out.span_boundary_source = r.span_boundary_source;
    out.speaker_identity_status = r.speaker_identity_status;
    out.id = r.id;
    out.start = r.start_time_seconds;
    out.end = r.end_time_seconds;
    out.sequence_number = r.sequence_number;
    out.speaker_index = r.speaker_index;
    return out;
}

// The samples of a coverage window: [first, last), the first clamped to the samples.
std::pair<std::size_t, std::size_t> window_samples(const CoverageFocusWindow& w, std::size_t n_samples) {
    // The max keeps the range from running backwards: a window that ends before it starts gives
    // {a, a}, which callers drop for its length. At 16000 samples a second a window from 2 s to 5
    // s gives {32000, 80000}.
    const std::size_t a = sample_index(w.start, n_samples);
    return {a, std::max(a, sample_index(w.end, n_samples))};
}

// Whether the whole decode holds text for a slice's audio (whole_decode_holds); before the
// whole decode, nothing is held.
bool held(const RepassDecoder& decoder, double start, double end) {
    const Decode* whole = decoder.whole();
    return whole && whole_decode_holds(decoder.samples(), *whole, start, end);
}

// The coverage windows decoded one by one, on `engine` unless the first pass decoded one without
// a draw, and none whose audio the whole decode holds text for; only lists with a segment are
// kept.
std::vector<Decode> decode_coverage_focus(RepassDecoder& decoder, transcription::TranscriptionEngine* engine,
                                          std::string_view short_id, std::span<const CoverageFocusWindow> windows) {
    std::vector<Decode> out;
    if (windows.empty()) return out;
    const auto samples = decoder.samples();
    qv::log("[full-decode-reconcile] coverage focus candidates={} session={}", windows.size(), short_id);
    for (const auto& w : windows) {
        const auto [a, b] = window_samples(w, samples.size());
        const double dur = static_cast<double>(b - a) / kSampleRate;
        // These skips have to match the tests in decodable. That function decides whether an
        // engine is made at all, and a window it left out must not reach a decode that needs one.
        if (b == a || dur < kMinDecodeSliceSecs) continue;
        if (held(decoder, w.start, w.end)) {
            qv::log("[full-decode-reconcile] coverage focus held by the whole decode gap={:.2f}-{:.2f} start={:.2f} "
                    "dur={:.2f} session={}",
                    w.gap_start, w.gap_end, w.start, dur, short_id);
            continue;
        }
        // The window's start goes in unrounded as the offset. Reuse compares offsets exactly, so
        // the lookup in decodable passes this same value.
        auto decoded = decoder.decode_slice(engine, a, b, w.start);
        if (!decoded) {
            qv::log("[full-decode-reconcile] coverage focus decode failed gap={:.2f}-{:.2f} start={:.2f} dur={:.2f} "
                    "session={}: {}",
                    w.gap_start, w.gap_end, w.start, dur, short_id, decoded.error().message());
            continue;
        }
        qv::log("[full-decode-reconcile] coverage focus decoded gap={:.2f}-{:.2f} start={:.2f} dur={:.2f} rms={:.4f} "
                "segments={} tokens={} session={}",
                w.gap_start, w.gap_end, w.start, dur, w.rms, decoded->size(), token_count(*decoded), short_id);
        if (!decoded->empty()) out.push_back(std::move(*decoded));
    }
    return out;
}

// The windows of `windows` that will be decoded, their times: 3 s or more of samples, not held by
// the whole decode, and with `again`, not decoded before without a draw.
std::vector<SliceTimes> decodable(const RepassDecoder& decoder, std::span<const CoverageFocusWindow> windows,
                                  bool again = false) {
    // With `again` set, an empty answer means that each window is either skipped or already
    // remembered, so the caller can go on without an engine.
    std::vector<SliceTimes> out;
    for (const auto& w : windows) {
        const auto [a, b] = window_samples(w, decoder.samples().size());
        const double secs = static_cast<double>(b - a) / kSampleRate;
        if (secs >= kMinDecodeSliceSecs && !(again && decoder.decoded_before(a, b, w.start)) &&
            !held(decoder, w.start, w.end))
            out.push_back({static_cast<double>(a) / kSampleRate, static_cast<double>(b) / kSampleRate});
    }
    return out;
}

// The terminal slices that will be decoded: long enough and not silent.
struct TerminalSlice {
    double start = 0.0;
    std::size_t from = 0;
    double dur = 0.0;
    float rms = 0.0f;
    // A silent slice stays in the list so that it can be logged as skipped; both the plan and the
    // decoding leave it out.
    bool silent = false;
};
std::vector<TerminalSlice> terminal_slices(std::span<const float> samples) {
    std::vector<TerminalSlice> out;
    for (const double start : terminal_focus_starts(static_cast<double>(samples.size()) / kSampleRate)) {
        TerminalSlice t{.start = start, .from = sample_index(start, samples.size())};
        // Each slice runs to the end of the recording, so slices overlap: in a recording of 100 s,
        // starts at 80 s and 90 s would give slices of 20 s and 10 s.
        const auto slice = samples.subspan(t.from);
        t.dur = static_cast<double>(slice.size()) / kSampleRate;
        if (t.dur < kMinDecodeSliceSecs) continue;
        t.rms = static_cast<float>(audio::rms(slice));
        t.silent = t.rms < kSilenceRms;
        out.push_back(t);
    }
    return out;
}

// Inserts the gap spans of each decode in turn, re-reading the timed system rows after every
// insert (a failed read keeps the rows it had). Answers the rows inserted.
std::size_t insert_each(const std::string& session_id, db::Database& db, Rows& timed,
                        const std::vector<Decode>& decodes, std::size_t* lattice_segments = nullptr) {
    std::size_t inserted = 0;
    for (const auto& decode : decodes) {
        // Counts the segments offered, whether or not a row comes of them; it only feeds the log
        // line.
        if (lattice_segments) *lattice_segments += decode.size();
        const std::size_t n = insert_full_decode_gap_spans(session_id, db, timed, decode);
        inserted += n;
        // No insert means nothing to read again. After an insert the fresh rows matter, because
        // the next decode may cover the same audio and has to be compared with what was just
        // stored.
        if (n == 0) continue;
        if (auto fresh = db::get_segments(db, session_id)) timed = timed_system_rows(*fresh);
    }
    return inserted;
}

// Loads the stored tokens of the given rows, builds patches from the difference to the whole
// decode and writes them. Pass the rows as they now stand in the database, since the patches are
// built against them. The answer is what the write reports, not the number of patches built.
std::size_t patch_against(const std::string& session_id, db::Database& db, std::span<const db::TranscriptSegment> timed,
                          const Decode& whole) {
    const auto stored = load_stored_row_tokens(db, session_id, timed);
    const auto patches = transcription::build_full_decode_row_patches_with_existing_tokens(timed, whole, stored);
    return apply_full_decode_row_patches(session_id, db, patches);
}

// Reads the session's rows again after a change.
Status reread(db::Database& db, const std::string& session_id, Rows& rows) {
    // `rows` is replaced only after a successful read; on an error it keeps its earlier contents.
    auto fresh = db::get_segments(db, session_id);
    if (!fresh) return std::unexpected(fresh.error());
    rows = std::move(*fresh);
    return {};
}

double microphone_audio_s(std::span<const MicrophoneWindow> windows) {
    double s = 0.0;
    for (const auto& w : windows) s += w.end - w.start;
    return s;
}

// The microphone's stretches no live row holds, decoded as the user's rows.
std::size_t decode_microphone(const std::string& session_id, db::Database& db, RepassDecoder& decoder,
                              std::span<const float> samples, std::span<const MicrophoneWindow> windows,
                              std::span<const db::TranscriptSegment> rows) {
    // A missing model answers 0 rather than an error, so the pass still goes on to the speaker
    // labels.
    if (!decoder.has_model()) {
        qv::log("[full-decode-reconcile] microphone decode skipped: whisper model not found for session {}",
                db::short_session_id(session_id));
        return 0;
    }
    // Each window is decoded through the RepassDecoder, not on an engine directly, so its time
    // enters the estimate and the closing log line.
    return decode_uncovered_microphone(
        session_id, db, [&](std::span<const float> audio, double offset) { return decoder.decode_microphone(audio, offset); },
        samples, windows, rows, memory::UserProfile::load(db).display_label());
}

}  // namespace

std::optional<std::filesystem::path> full_decode_reconcile_model_path(const std::filesystem::path& app_data_dir) {
    const auto path = app_data_dir / "models" / transcription::kAccuracyModelFile;
    // With the error_code overload a folder that cannot be read counts as having no model, instead
    // of throwing.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    return path;
}

// A slice decoded without a draw, by its samples.
struct RepassDecoder::Slice {
    // The range is half-open, [from, to). The offset belongs to the key because the segment times
    // already include it: the same samples at another offset would need other times.
    std::size_t from = 0, to = 0;
    double offset = 0.0;
    Decode segments;
};

RepassDecoder::RepassDecoder(const SessionDriverServices& services, std::string session_id,
                             std::span<const float> samples)
    : services_(services), session_id_(std::move(session_id)), samples_(samples) {
    // The samples are kept as a span and not copied, so the recording has to outlive the decoder.
    work_.audio_s = static_cast<double>(samples.size()) / kSampleRate;
}

// Defined here because Slice is complete only in this file, and destroying the stored slices needs
// the complete type.
RepassDecoder::~RepassDecoder() = default;

// Loads the model on the first call and returns the same engine afterwards, so a session that
// needs no decode loads nothing. The decoder keeps ownership of the returned pointer. A failed
// load leaves engine_ empty, so a later call tries again.
Result<transcription::TranscriptionEngine*> RepassDecoder::first_engine() {
    if (engine_) return engine_.get();
    if (!services_.whisper_model) return fail("no whisper model");
    auto engine = make_engine(services_, *services_.whisper_model);
    if (!engine) return std::unexpected(engine.error());
    engine_ = std::make_unique<transcription::TranscriptionEngine>(std::move(*engine));
    return engine_.get();
}

// One decoding state at a time: a stage that decodes as a new engine would gets the engine's
// state made anew, the old one freed first.
Result<transcription::TranscriptionEngine*> RepassDecoder::fresh_engine() {
    // Read before first_engine, which fills engine_. An engine loaded by this very call has a new
    // state already, so only one that existed before is renewed.
    const bool loaded = engine_ != nullptr;
    auto engine = first_engine();
    if (!engine) return engine;
    if (loaded) {
        if (auto renewed = (*engine)->renew_state(); !renewed) return std::unexpected(renewed.error());
    }
    (*engine)->set_window_observer([this](const transcription::DecodeWindow& w) { window_done(w, false); });
    return engine;
}

void RepassDecoder::report(RepassStage stage) {
    // Once the whole decode is done the full length is reported, even if its last progress call
    // stopped a little short of the end.
    FullDecodeProgress p{.stage = stage, .decoded_s = work_.whole_done ? work_.audio_s : work_.whole_decoded_s,
                         .audio_s = work_.audio_s};
    // Refreshed before the estimate below, which takes the slice count and their audio from work_.
    std::tie(work_.slices_left, work_.slices_left_audio_s) = expected_slices();
    p.remaining_s = stage == RepassStage::Labeling ? std::optional<double>(0.0) : remaining_decode_seconds(work_);
    // The supervisor sizes its limit by it.
    if (p.remaining_s) audio::final_repass_progress::expect_remaining_current(*p.remaining_s);
    if (!services_.on_full_decode_progress) return;
    // Stays false without a listener and until the first report, so the reports guarded by it in
    // decode_slice, decode_microphone and finish are skipped in both cases.
    reported_ = true;
    // While labelling, the supervisor was told that 0 seconds of decoding remain, but the listener
    // gets no figure, since the pass itself is not over.
    if (stage == RepassStage::Labeling) p.remaining_s.reset();
    services_.on_full_decode_progress(p);
}

void RepassDecoder::window_done(const transcription::DecodeWindow& w, bool whole) {
    audio::final_repass_progress::still_working_current();
    // Waiting time is summed apart from wall_ms. finish takes the whole decode's share off its
    // clock time, while slices are summed from wall_ms as it is.
    held_s_ += w.held_ms / 1000.0;
    if (whole) {
        whole_held_s_ += w.held_ms / 1000.0;
        ++work_.whole_windows;
        // The words heard so far let expected_slices judge, before the whole decode ends, which
        // planned slices will be needed. A word whose end lies before its start is kept with zero
        // length.
        for (const auto& t : w.heard) whole_words_.emplace_back(t.start_s, std::max(t.end_s, t.start_s));
        work_.whole_s += w.wall_ms / 1000.0;
        work_.whole_encode_s += w.encode_ms / 1000.0;
        // Its audio runs to where the next window begins, told before this one is reported.
        if (w.looped < w.attempts) {
            // Text time is wall time less encoder time, paired with the audio the window moved
            // past. With wall_ms 900 and encode_ms 600 that is 0.3 s; a window begun at 30 s with
            // progress at 58 s adds 28 s of audio. A window whose attempts all looped adds nothing
            // to either sum.
            work_.whole_ended_text_s += std::max(w.wall_ms - w.encode_ms, 0.0) / 1000.0;
            work_.whole_ended_audio_s += std::max(work_.whole_decoded_s - w.from_s, 0.0);
        }
    } else {
        slice_s_ += w.wall_ms / 1000.0;
        slice_encode_s_ += w.encode_ms / 1000.0;
    }
}

// Closes one slice or microphone window. The caller zeroes slice_s_ and slice_encode_s_ before the
// decode, and window_done fills them during it. Failed decodes are counted too, because their time
// was spent.
void RepassDecoder::piece_done(double audio_s) {
    ++work_.slices;
    work_.slices_audio_s += audio_s;
    work_.slices_s += slice_s_;
    work_.slices_encode_s += slice_encode_s_;
}

Result<Decode> RepassDecoder::decode_whole() {
    auto engine = first_engine();
    if (!engine) return std::unexpected(engine.error());
    auto& e = **engine;
    // With a listener, this callback makes only the first report, so that progress shows before
    // the first window is finished; after that the window observer below reports once per window.
    e.set_progress([this](double done_s, double) {
        audio::final_repass_progress::still_working_current();
        work_.whole_decoded_s = done_s;
        if (!reported_) report(RepassStage::Whole);
    });
    e.set_window_observer([this](const transcription::DecodeWindow& w) {
        window_done(w, true);
        report(RepassStage::Whole);
    });
    const auto started = std::chrono::steady_clock::now();
    // The decode sits in a lambda so that ScopedDecoding ends with the call itself, before the
    // result is clamped and stored.
    auto whole = [&] {
        audio::final_repass_progress::ScopedDecoding decoding;
        return e.transcribe_with_prompt(samples_, std::nullopt, 0.0);
    }();
    if (whole) clamp_to_audio(*whole, 0.0, static_cast<double>(samples_.size()) / kSampleRate);
    whole_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Both callbacks are put back whether or not the decode succeeded. Later slices run on this
    // same engine, and with the old callbacks they would move whole_decoded_s and count as windows
    // of the whole decode.
    keep_alive_while_decoding(e);
    e.set_window_observer([this](const transcription::DecodeWindow& w) { window_done(w, false); });
    if (whole) {
        // A copy is kept because `held` compares later slices with it while the caller works on
        // the returned one. After a failure nothing is kept, and `held` then answers false.
        whole_ = *whole;
        work_.whole_done = true;
        // A recording of one window is also its own first terminal slice.
        if (!e.last_decode_sampled() && work_.audio_s <= kOneWindowSecs)
            slices_.push_back({0, samples_.size(), 0.0, *whole});
        report(RepassStage::Slices);
    }
    return whole;
}

// Replaces the earlier plan instead of adding to it; an empty list clears it.
void RepassDecoder::expect_slices(std::vector<SliceTimes> slices) { planned_ = std::move(slices); }

std::pair<double, double> RepassDecoder::expected_slices() const {
    // Sums the planned slices weighted by the chance that each will be needed, so the count can be
    // a fraction. Three slices of 30 s with chances 1, 0 and 0.5 give 1.5 slices and 45 s.
    double n = 0.0, audio_s = 0.0;
    const double heard = work_.whole_decoded_s;
    const std::size_t uncovered = work_.whole_done ? 0 : stretches_without_words(samples_, whole_words_, 0.0, heard);
    const auto chance = [&](const SliceTimes& s) {
        if (work_.whole_done) return 1.0;
        // Comes before the test for a slice heard to its end, so that a slice with sound but no
        // words in its heard part counts in full and not as 0.
        if (s.start < heard && !words_hold_audio(samples_, whole_words_, s.start, std::min(s.end, heard))) return 1.0;
        if (s.end <= heard) return 0.0;
        // Only the unheard part enters the chance: for a slice from 50 s to 80 s with 60 s heard,
        // that is 80 - max(50, 60) = 20 s.
        return slice_decode_chance(s.end - std::max(s.start, heard), heard, uncovered);
    };
    for (const auto& s : planned_) {
        const double c = chance(s);
        n += c;
        audio_s += c * (s.end - s.start);
    }
    return {n, audio_s};
}

bool RepassDecoder::decoded_before(std::size_t from, std::size_t to, double offset) const {
    // The offsets are compared exactly as doubles. That works because both sides pass on the same
    // window start; a start that differs by a rounding step counts as a slice not yet decoded.
    return std::ranges::any_of(slices_,
                               [&](const Slice& s) { return s.from == from && s.to == to && s.offset == offset; });
}

Result<Decode> RepassDecoder::decode_slice(transcription::TranscriptionEngine* engine, std::size_t from,
                                           std::size_t to, double offset) {
    // It is off the plan: the nearest planned slice is the one.
    if (!planned_.empty()) {
        // Matched by the nearest start because planned times may have been rounded to samples
        // while others were not. A slice from 12.0 s with planned starts 5, 11.98 and 20 takes
        // 11.98 off the plan.
        const double at = static_cast<double>(from) / kSampleRate;
        planned_.erase(std::ranges::min_element(
            planned_, {}, [&](const SliceTimes& s) { return std::abs(s.start - at); }));
    }
    // Looked up before the engine is touched, which is why a caller may pass a null engine when
    // its slices are all remembered. The segments are returned as a copy, so the caller can move
    // from them.
    for (const auto& s : slices_)
        if (s.from == from && s.to == to && s.offset == offset) {
            ++slices_reused_;
            if (reported_) report(RepassStage::Slices);
            return s.segments;
        }
    assert(engine && "an engine is made for every slice not decoded before");
    // Zeroed right before the decode, so that piece_done adds only this slice's windows.
    slice_s_ = slice_encode_s_ = 0.0;
    auto decoded = [&] {
        audio::final_repass_progress::ScopedDecoding decoding;
        return engine->transcribe_with_prompt(samples_.subspan(from, to - from), std::nullopt, offset);
    }();
    // The bounds are in recording time: an offset of 40 s with 160000 samples at 16 kHz gives 40 s
    // to 50 s.
    if (decoded) clamp_to_audio(*decoded, offset, offset + static_cast<double>(to - from) / kSampleRate);
    piece_done(static_cast<double>(to - from) / kSampleRate);
    // Only a decode made without random draws is remembered; a sampled one could give other text
    // when repeated, so a later stage decodes that audio anew. The flag describes the engine's
    // last decode and is read before the next one starts.
    if (decoded && !engine->last_decode_sampled()) slices_.push_back({from, to, offset, *decoded});
    if (reported_) report(RepassStage::Slices);
    return decoded;
}

// Sets the figures and does not add to them. It is called with an early count before the whole
// decode and again with the final windows.
void RepassDecoder::expect_microphone(std::size_t n, double audio_s) {
    work_.microphone_left = n;
    work_.microphone_left_audio_s = audio_s;
}

Result<Decode> RepassDecoder::decode_microphone(std::span<const float> audio, double offset) {
    // The window leaves the plan before its decode, so one that fails is not expected any longer.
    // The max keeps the remaining audio from going below zero.
    if (work_.microphone_left > 0) {
        --work_.microphone_left;
        work_.microphone_left_audio_s =
            std::max(work_.microphone_left_audio_s - static_cast<double>(audio.size()) / kSampleRate, 0.0);
    }
    // The microphone's recording decodes on a state of its own, as its own engine would.
    auto engine = microphone_fresh_ ? first_engine() : fresh_engine();
    if (!engine) return std::unexpected(engine.error());
    // Set only once an engine was obtained, so after a failed renewal the next window asks for a
    // fresh state again. Later windows then share the state of the first.
    microphone_fresh_ = true;
    slice_s_ = slice_encode_s_ = 0.0;
    auto decoded = [&] {
        audio::final_repass_progress::ScopedDecoding decoding;
        return (*engine)->transcribe_with_prompt(audio, std::nullopt, offset);
    }();
    piece_done(static_cast<double>(audio.size()) / kSampleRate);
    ++microphone_decoded_;
    microphone_s_ += slice_s_;
    if (reported_) report(RepassStage::Microphone);
    return decoded;
}

// Does its work once, and is meant to follow the last decode. Without an engine there are no times
// to log. piece_done counts slices and microphone windows together, so the log line subtracts the
// microphone's share: 12 pieces with 4 of the microphone show as slices=8.
void RepassDecoder::finish() {
    if (finished_) return;
    finished_ = true;
    if (reported_) report(RepassStage::Labeling);
    if (!engine_) return;
    // The times are the decodes' own: what they waited for the user's model work is apart.
    qv::log("[full-decode-reconcile] decodes done: whole={:.1f}s windows={} slices={} reused={} slices_time={:.1f}s "
            "microphone={} microphone_time={:.1f}s held={:.1f}s session={}",
            std::max(whole_s_ - whole_held_s_, 0.0), work_.whole_windows, work_.slices - microphone_decoded_,
            slices_reused_, work_.slices_s - microphone_s_, microphone_decoded_, microphone_s_, held_s_,
            db::short_session_id(session_id_));
}

// Works from coarse to fine: the whole decode patches existing rows and fills gaps, then the last
// seconds and finally the uncovered windows are decoded alone. The answer is patches plus inserted
// rows. Each early exit returns 0, which the caller reads as an unchanged transcript and not as an
// error.
std::size_t reconcile_with_full_decode(const std::string& session_id, db::Database& db, RepassDecoder& decoder,
                                       std::span<const db::TranscriptSegment> rows) {
    const auto short_id = db::short_session_id(session_id);
    const auto samples = decoder.samples();
    // Without live rows the whole decode is the transcript: it runs all the same.
    const Rows timed_at_start = timed_system_rows(rows);
    if (!decoder.has_model()) {
        qv::log("[full-decode-reconcile] skipped: whisper model not found for session {}", short_id);
        return 0;
    }
    if (samples.empty()) {
        qv::log("[full-decode-reconcile] skipped: no system audio for session {}", short_id);
        return 0;
    }
    auto engine = decoder.first_engine();
    if (!engine) {
        qv::log("[full-decode-reconcile] skipped: engine init failed for {}: {}", short_id, engine.error().message());
        return 0;
    }
    // The slices to come, as far as they are known before the whole decode changes the rows.
    const auto terminal_plan = terminal_slices(samples);
    const double audio_end = static_cast<double>(samples.size()) / kSampleRate;
    // The whole decode does not exist yet, so `held` rules nothing out here and the plan lists
    // more than may be needed; expected_slices weighs it down as words are heard.
    auto expected = decodable(decoder, full_decode_coverage_focus_windows(samples, timed_at_start));
    for (const auto& t : terminal_plan)
        if (!t.silent) expected.push_back({t.start, audio_end});
    decoder.expect_slices(std::move(expected));
    auto whole = decoder.decode_whole();
    if (!whole) {
        qv::log("[full-decode-reconcile] skipped: full decode failed for {}: {}", short_id, whole.error().message());
        return 0;
    }

    // Existing rows are corrected first, so that the gap search below runs on rows read after the
    // patches.
    std::size_t patches = patch_against(session_id, db, timed_at_start, *whole);
    std::size_t gap_rows = 0;
    std::size_t lattice = whole->size();
    // The early plan was made from the rows before the patches. It is cleared here and worked out
    // again from the rows as they are now.
    decoder.expect_slices({});
    // If this read fails, the gap filling and the focus slices are skipped, but the patches
    // already stored still count in the answer.
    if (auto fresh = db::get_segments(db, session_id)) {
        Rows timed = timed_system_rows(*fresh);
        // Gap spans sit between two live rows; with fewer the decode's own segments are the rows.
        if (timed.size() < 2) {
            if (const std::size_t n = insert_uncovered_decoded_rows(session_id, db, timed, *whole, kPendingSystem)) {
                gap_rows += n;
                if (auto again = db::get_segments(db, session_id)) timed = timed_system_rows(*again);
            }
        }
        gap_rows += insert_full_decode_gap_spans(session_id, db, timed, *whole);
        if (auto again = db::get_segments(db, session_id)) {
            timed = timed_system_rows(*again);
            // The last seconds decoded alone, where the whole decode left sound without words.
            auto coming = decodable(decoder, full_decode_coverage_focus_windows(samples, timed));
            // The pointers refer to elements of terminal_plan, which is not changed while they are
            // in use.
            std::vector<const TerminalSlice*> to_decode;
            for (const auto& t : terminal_plan) {
                if (t.silent) {
                    qv::log("[full-decode-reconcile] terminal focus skipped start={:.2f} dur={:.2f} rms={:.4f} "
                            "session={}",
                            t.start, t.dur, t.rms, short_id);
                } else if (held(decoder, t.start, audio_end)) {
                    qv::log("[full-decode-reconcile] terminal focus held by the whole decode start={:.2f} dur={:.2f} "
                            "session={}",
                            t.start, t.dur, short_id);
                } else {
                    to_decode.push_back(&t);
                    coming.push_back({t.start, audio_end});
                }
            }
            decoder.expect_slices(std::move(coming));
            std::vector<Decode> terminal;
            for (const auto* t : to_decode) {
                auto decoded = decoder.decode_slice(*engine, t->from, samples.size(), t->start);
                if (!decoded) {
                    qv::log("[full-decode-reconcile] terminal focus decode failed start={:.2f} dur={:.2f} session={}: {}",
                            t->start, t->dur, short_id, decoded.error().message());
                    continue;
                }
                qv::log("[full-decode-reconcile] terminal focus decoded start={:.2f} dur={:.2f} segments={} tokens={} "
                        "session={}",
                        t->start, t->dur, decoded->size(), token_count(*decoded), short_id);
                if (!decoded->empty()) terminal.push_back(std::move(*decoded));
            }
            // The terminal rows are stored before the coverage windows are computed, so audio they
            // now cover is not decoded once more as an uncovered window.
            gap_rows += insert_each(session_id, db, timed, terminal, &lattice);
            const auto windows = full_decode_coverage_focus_windows(samples, timed);
            decoder.expect_slices(decodable(decoder, windows));
            const auto coverage = decode_coverage_focus(decoder, *engine, short_id, windows);
            gap_rows += insert_each(session_id, db, timed, coverage, &lattice);
        }
    }
    // Rows inserted since the first round have not been compared with the whole decode, so a
    // second round runs over the fresh rows. Without inserts it would find the same rows again.
    if (gap_rows > 0) {
        if (auto fresh = db::get_segments(db, session_id))
            patches += patch_against(session_id, db, timed_system_rows(*fresh), *whole);
    }
    qv::log("[full-decode-reconcile] decoded_segments={} gap_lattice_segments={} patches_applied={} "
            "gap_spans_inserted={} rows_seen={} session={}",
            whole->size(), lattice, patches, gap_rows, timed_at_start.size(), short_id);
    return patches + gap_rows;
}

// A second coverage round for audio that the cleanup steps left without rows. It needs the rows as
// they were read after the cleanup, and returns how many rows it added.
std::size_t repair_system_rows_with_coverage_focus(const std::string& session_id, db::Database& db,
                                                   RepassDecoder& decoder,
                                                   std::span<const db::TranscriptSegment> rows) {
    const auto short_id = db::short_session_id(session_id);
    const auto samples = decoder.samples();
    Rows timed = timed_system_rows(rows);
    if (samples.empty() || timed.empty()) return 0;
    const auto windows = full_decode_coverage_focus_windows(samples, timed);
    if (windows.empty()) return 0;
    if (!decoder.has_model()) {
        qv::log("[full-decode-reconcile] post-cleanup coverage focus skipped: whisper model not found for session {}",
                short_id);
        return 0;
    }
    // Its own engine only for a window the first pass did not decode without a draw.
    transcription::TranscriptionEngine* engine = nullptr;
    // Lists only the windows that need an engine. When it is empty although `windows` is not, the
    // work still goes on: remembered decodes are inserted without renewing the engine's state.
    auto coming = decodable(decoder, windows, true);
    if (!coming.empty()) {
        auto made = decoder.fresh_engine();
        if (!made) {
            qv::log("[full-decode-reconcile] post-cleanup coverage focus skipped: engine init failed for {}: {}",
                    short_id, made.error().message());
            return 0;
        }
        engine = *made;
    }
    decoder.expect_slices(std::move(coming));
    const auto decodes = decode_coverage_focus(decoder, engine, short_id, windows);
    const std::size_t inserted = insert_each(session_id, db, timed, decodes);
    if (inserted > 0)
        qv::log("[full-decode-reconcile] post-cleanup coverage focus inserted={} session={}", inserted, short_id);
    return inserted;
}

namespace {

// The transcript's decodes after the meeting: the rows made to agree with the whole recording's
// decode and cleaned up after it, then the microphone's stretches no live row holds. `rows`
// follows every change.
Status decode_transcript(const std::string& session_id, db::Database& db, const SessionDriverServices& services,
                         std::span<const float> samples, std::span<const float> microphone, Rows& rows) {
    {
        const Rows bearing = speaker_bearing_rows(rows);
        if (auto go = phase(services, fmt::format("pre_hac_atomize rows={}", bearing.size())); !go)
            return std::unexpected(go.error());
        const auto summary = atomizer::atomize_session_spans(db, session_id, bearing);
        // Either count means that the stored rows differ from the ones in hand, so they are read
        // again before the decode is compared with them.
        if (summary.children > 0 || summary.cross_row_splices > 0) {
            if (auto r = reread(db, session_id, rows); !r) return std::unexpected(r.error());
            qv::log("[final-repass] pre-HAC span atomization changed transcript: children={} rows_now={}",
                    summary.children, rows.size());
        }
    }

    if (auto go = phase(services, fmt::format("full_decode_reconcile rows={}", count_speaker_bearing(rows))); !go)
        return std::unexpected(go.error());
    RepassDecoder decoder(services, session_id, samples);
    // The live lane's microphone rows are what they will be: the estimate counts its windows from the start.
    const auto microphone_windows = microphone_uncovered_windows(microphone, rows);
    // Announced before the whole decode, so that the first estimates include the microphone's
    // windows; the figures are replaced once the rows are final.
    decoder.expect_microphone(microphone_windows.size(), microphone_audio_s(microphone_windows));
    const std::size_t corrections = reconcile_with_full_decode(session_id, db, decoder, rows);

    if (auto go = phase(services, fmt::format("post_full_decode_cleanup corrections={}", corrections)); !go)
        return std::unexpected(go.error());
    // The cleanups deal with rows the decode changed or added, so with 0 corrections they are
    // skipped, and the second coverage round with them.
    if (corrections > 0) {
        if (auto r = reread(db, session_id, rows); !r) return std::unexpected(r.error());
        // Each cleanup once, in order; the rows are read again after any that changed something.
        const auto step = [&](std::size_t changed, auto&& log_line) -> Status {
            // The cleanup itself has already run as the argument of the call; this only reads the
            // rows again and logs. A count of 0 costs no database read.
            if (changed == 0) return {};
            if (auto r = reread(db, session_id, rows); !r) return r;
            log_line(changed, rows.size());
            return {};
        };
        Status s = step(atomizer::repair_post_full_decode_boundary_splices(db, session_id), [](auto n, auto now) {
            qv::log("[final-repass] post-full-decode boundary cleanup changed transcript: cross_row_splices={} "
                    "rows_now={}",
                    n, now);
        });
        if (!s) return std::unexpected(s.error());
        // The count is kept because it decides whether the boundary repair has to run a second
        // time.
        const std::size_t split = atomizer::split_post_full_decode_readable_terminal_spans(db, session_id);
        s = step(split, [](auto n, auto now) {
            qv::log("[final-repass] post-full-decode readable terminal split rows={} rows_now={}", n, now);
        });
        if (!s) return std::unexpected(s.error());
        // Splitting rows creates new boundaries that the first repair did not see, so the same
        // repair runs again, but only after an actual split.
        if (split > 0) {
            s = step(atomizer::repair_post_full_decode_boundary_splices(db, session_id), [](auto n, auto now) {
                qv::log("[final-repass] post-readable-split boundary cleanup changed transcript: cross_row_splices={} "
                        "rows_now={}",
                        n, now);
            });
            if (!s) return std::unexpected(s.error());
        }
        // Runs after the splits and boundary repairs, so it joins short continuations in rows
        // whose boundaries those steps have settled.
        s = step(atomizer::coalesce_post_full_decode_short_continuations(db, session_id), [](auto n, auto now) {
            qv::log("[final-repass] post-full-decode short continuation coalesce rows={} rows_now={}", n, now);
        });
        if (!s) return std::unexpected(s.error());
        s = step(diarization::full_decode_lane_conflict::repair_final_full_decode_lane_conflicts(db, session_id),
                 [](auto n, auto now) {
                     qv::log("[final-repass] post-full-decode lane conflicts resolved={} rows_now={}", n, now);
                 });
        if (!s) return std::unexpected(s.error());

        // Comes last because the steps above may have reshaped or removed rows, and the uncovered
        // windows follow from the rows that remain.
        const std::size_t inserted = repair_system_rows_with_coverage_focus(session_id, db, decoder, rows);
        if (inserted > 0) {
            if (auto r = reread(db, session_id, rows); !r) return std::unexpected(r.error());
            qv::log("[final-repass] post-cleanup coverage focus rows={} rows_now={}", inserted, rows.size());
        }
    }

    // Computed anew, because `rows` may have changed since the early estimate. Without open
    // windows the phase is not announced.
    if (const auto windows = microphone_uncovered_windows(microphone, rows); !windows.empty()) {
        if (auto go = phase(services, fmt::format("microphone_decode audio={:.1f}s",
                                                  static_cast<double>(microphone.size()) / kSampleRate));
            !go)
            return std::unexpected(go.error());
        decoder.expect_microphone(windows.size(), microphone_audio_s(windows));
        if (decode_microphone(session_id, db, decoder, microphone, windows, rows) > 0)
            if (auto r = reread(db, session_id, rows); !r) return std::unexpected(r.error());
    }

    // Reached only when no step failed; an earlier return leaves out both the closing log line and
    // the report of the labelling stage.
    decoder.finish();
    return {};
}

}  // namespace

// Errors stand for passes that could not run or were stopped. A session with rows but nothing to
// cluster, or without a speaker model, ends in a normal result, because its transcript is final or
// usable as it is.
Result<FinalRepassResult> run_for_session(const std::string& session_id, transcription::AudioBufferManager& buffers,
                                          db::Database& db, const std::filesystem::path& embedding_model,
                                          const SessionDriverServices& services) {
    const auto short_id = db::short_session_id(session_id);
    qv::log("[final-repass] starting for session {} (window_secs={:.1f})...", short_id, kClusterWindowSecs);

    if (auto go = phase(services, "snapshot_wait"); !go) return std::unexpected(go.error());
    auto snapshot = buffers.take_session_snapshot(session_id, services.stop);
    if (!snapshot) return std::unexpected(snapshot.error());
    std::vector<float>* samples = &snapshot->samples;

    // The user's own words the live lane did not store are decoded from the microphone's copy;
    // it is the whole recording when the system capture failed.
    auto microphone_lane = services.labels_only ? Result<transcription::LaneAudio>(transcription::LaneAudio{})
                                                : buffers.load_microphone_audio(session_id);
    if (!microphone_lane) {
        qv::log("[final-repass] microphone audio of {} unreadable: {}", short_id, microphone_lane.error().describe());
        // Replaces the error with an empty lane, so that the pointer taken below is valid and an
        // unreadable microphone copy does not stop the work on the system audio.
        microphone_lane.emplace();
    }
    std::vector<float>* microphone = &microphone_lane->samples;
    // What the disk could not take is silence in what is decoded; the meeting keeps the figure.
    if (const double unsaved = std::max(snapshot->unsaved_s, microphone_lane->unsaved_s); unsaved > 0.0) {
        // The figure is the larger of the two lanes and not their sum: 2 s lost in one and 5 s in
        // the other give 5 s.
        qv::log("[final-repass] session {}: {:.1f}s of its recording could not be saved; decoded as silence", short_id,
                unsaved);
        // Failing to store the figure is only logged; the pass goes on without it.
        log_if_failed(db::set_session_audio_unsaved(db, session_id, unsaved),
                      fmt::format("[final-repass] session {} unsaved seconds", short_id));
    }
    if (samples->empty() && microphone->empty())
        return std::unexpected(Error(fmt::format("no audio buffer for session {} — final re-pass skipped", session_id)));
    if (samples->empty())
        qv::log("[final-repass] session {} has no system audio; its microphone's {:.1f}s are decoded alone", short_id,
                static_cast<double>(microphone->size()) / kSampleRate);

    // The longer lane sets how far the live rows are expected to reach: 600 s of system audio and
    // 615 s of microphone give 615 s.
    const double audio_secs = static_cast<double>(std::max(samples->size(), microphone->size())) / kSampleRate;
    if (auto go = phase(services, fmt::format("transcript_horizon_wait audio={:.1f}s", audio_secs)); !go)
        return std::unexpected(go.error());
    // A copy, because `services` is const. The stop token always comes from the services, while
    // live_rows_stored replaces the one in the timing only when it is set.
    HorizonTiming horizon = services.horizon;
    horizon.stop = services.stop;
    if (services.live_rows_stored) horizon.live_rows_stored = services.live_rows_stored;
    auto waited = wait_for_transcript_horizon(db, session_id, audio_secs, horizon);
    if (!waited) return std::unexpected(waited.error());
    Rows rows = std::move(*waited);

    // The rows from the wait are used as they stand here: the text was decoded in an earlier pass,
    // and only the labels are missing.
    if (services.labels_only) {
        qv::log("[final-repass] session {} was decoded before; its speakers are labelled now", short_id);
    } else if (auto decoded = decode_transcript(session_id, db, services, *samples, *microphone, rows); !decoded) {
        return std::unexpected(decoded.error());
    }

    // Joins the two earlier filters: system rows with a speaker index other than 0 and a positive
    // duration. Rows inserted by the decode with the pending index -1 pass and get their speaker
    // here.
    std::vector<diarization::SegmentRow> clustering;
    for (const auto& r : rows)
        if (r.audio_source == "system" && r.speaker_index != 0 && r.start_time_seconds < r.end_time_seconds)
            clustering.push_back(clustering_row(r));
    if (clustering.empty()) {
        // No rows at all is an error, while rows without a clusterable one are a finished
        // transcript and give an empty result.
        if (rows.empty())
            return std::unexpected(Error(fmt::format("session {} has no segments — final re-pass skipped", session_id)));
        // Only the user's rows (or none a speaker can be told from): nothing to cluster, and
        // the transcript the decode left is final as it stands.
        qv::log("[final-repass] session {} has no system rows to cluster; its rows stand as they are (rows={})", short_id,
                rows.size());
        return FinalRepassResult{};
    }

    if (embedding_model.empty()) {
        // The transcript stands as decoded; the speakers are labelled once a model is installed.
        qv::log("[final-repass] session {} has no speaker model to label its {} system rows with; the labels wait for "
                "one",
                short_id, clustering.size());
        FinalRepassResult waiting;
        // Tells the caller that the text is done but the labels are not, so that the session can
        // be run later with labels_only and without decoding again.
        waiting.labels_wait = true;
        return waiting;
    }
    if (auto go = phase(services, fmt::format("embedding_model_load rows={}", clustering.size())); !go)
        return std::unexpected(go.error());
    // The decoder and its engine went out of scope with decode_transcript, so this decoder's
    // speech engine and the speaker model are not held at the same time.
    auto model = diarization::EmbeddingModel::new_with_compute_units(embedding_model, diarization::ComputeUnits::All,
                                                                     kEmbeddingThreads);
    if (!model) return std::unexpected(Error(fmt::format("load embedding model: {}", model.error().message())));

    if (auto go = phase(services, fmt::format("final_cluster_start rows={}", clustering.size())); !go)
        return std::unexpected(go.error());
    // The clustering step is supplied by the caller. Without one the pass ends in an error, but
    // the corrected transcript is already in the database.
    if (!services.cluster) return std::unexpected(Error("final re-clustering is not available in this build"));
    // The model is passed by reference and released when this function returns, so the clustering
    // step must not keep hold of it.
    return services.cluster(*model, *samples, clustering, session_id, kClusterWindowSecs, db);
}

}  // namespace qv::repass
