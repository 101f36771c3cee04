/*
 * Turns half-second hops of audio into speaker events by running two ONNX models and an online
 * clustering. process_step pushes a chunk into the rolling window, has segment decode the newest
 * model frames into a speech decision, scores the hop, feeds the embedding stream and hands the
 * hop to the accumulator. When that returns a closed utterance, emit_utterance averages its
 * embeddings, gets a speaker from the clustering and returns the event. The histories of quality
 * and overlap, filled step by step, are what emit_utterance later reads back by time range, so
 * scoring has to come before accumulation. Times derive from the count of pushed samples, which
 * needs session_start set before the first step.
 */
#include "diarization/streaming/streaming_diarizer.h"

#include <onnxruntime_cxx_api.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "audio/acoustic_features.h"
#include "audio/onnx_session.h"
#include "audio/sample_math.h"
#include "core/log.h"
#include "core/switches.h"
#include "core/text.h"
#include "diarization/diar_debug.h"
#include "diarization/diarization_switches.h"

namespace qv::diarization {

namespace {

using SegClock = std::chrono::steady_clock;

// Both models take 16 kHz mono, the rate the capture path resamples to.
constexpr double kSegRate = 16000.0;
// Fixed by the segmentation model: 3 local speakers, at most 2 at once, as powerset classes.
constexpr std::size_t kSegClasses = 7;
constexpr std::size_t kSegFirstFrame = 560;   // the newest ~0.49 s of a 589-frame window
// Output frames of one 10 s window, fixed by the segmentation model.
constexpr std::size_t kSegWindowFrames = 589;
// More threads shorten each hop's model runs but take cores from the transcriber and the language
// model on the same machine; a hop must still finish well inside its 0.5 s.
constexpr int kSegThreads = 4;
constexpr int kSegEmbeddingThreads = 2;
// Keeps the noise floor above zero, so digital silence cannot divide a signal-to-noise score by 0.
constexpr float kSegNoiseFloorMin = 0.00001f;
// With the gate off, the share of good frames is still reported, against the middle of the scale.
constexpr float kSegDefaultGate = 0.5f;
constexpr double kSegRangeMargin = 0.01;   // stream and overlap entries this close outside still count
constexpr double kSegQualityReach = 0.5;   // a step's quality is stamped at its hop's end

// Activity of local speakers 0, 1, 2 in each powerset class.
constexpr std::array<std::array<std::uint8_t, 3>, kSegClasses> kSegActivity{{
    {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1},
}};

// The largest logit's class; a later logit takes over unless the maximum is strictly greater.
std::uint8_t seg_powerset_class(std::span<const float> logits) {
    std::size_t best = 0;
    // Equal logits go to the higher class: with classes 1 and 2 both at 2.0 and the rest lower,
    // best moves from 1 to 2.
    for (std::size_t k = 1; k < kSegClasses; ++k)
        if (!(logits[best] > logits[k])) best = k;
    return static_cast<std::uint8_t>(best);
}

// Ascending, NaN last: a NaN quality must not break the sort.
bool seg_quality_less(float a, float b) {
    // This test comes first so that two NaNs compare as equal; std::sort needs a strict ordering
    // in which no value is less than itself.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Infinities become NaN too, so an unusable value has a single marker.
float seg_finite_or_nan(float v) { return std::isfinite(v) ? v : std::numeric_limits<float>::quiet_NaN(); }

}  // namespace

// ---- RollingBuffer ----------------------------------------------------------------------

bool RollingBuffer::push(std::span<const float> in) {
    const std::size_t n = in.size();
    // A short chunk shifts the old samples left by n and lands at the end. The forward copy suits
    // this overlap because the destination starts before the source. A chunk of 160,000 samples or
    // more replaces the whole window with its own tail.
    if (n < kSamples) {
        std::copy(samples_.begin() + static_cast<std::ptrdiff_t>(n), samples_.end(), samples_.begin());
        std::copy(in.begin(), in.end(), samples_.end() - static_cast<std::ptrdiff_t>(n));
    } else {
        std::copy(in.end() - static_cast<std::ptrdiff_t>(kSamples), in.end(), samples_.begin());
    }
    // Counts every sample received, including those that have left the window, because
    // session_time derives the time from it. With 8,000-sample chunks the fourth push reaches
    // 32,000 and is the first to return true.
    total_pushed_ += n;
    return total_pushed_ >= kReadySamples;
}

// ---- SegmentationResult -----------------------------------------------------------------

float SegmentationResult::total_activity() const {
    float total = 0.0f;
    // A frame with two speakers counts twice, so the sum can reach 2.0. With 29 frames, three
    // single-speaker frames give 3/29 = 0.103 and pass the 0.1 speech limit; two give 0.069 and do
    // not, but two overlapped frames give 4/29 = 0.138.
    for (const auto& s : speakers) total += s.mean_activity;
    return total;
}

std::uint8_t SegmentationResult::dominant_class() const {
    if (classes.empty()) return kNoClass;
    std::array<std::size_t, kSegClasses> counts{};
    // Each class is used as an index without a check, so classes must hold values below 7, as
    // decode_newest_hop produces.
    for (std::uint8_t c : classes) ++counts[c];
    std::size_t best = 0;
    for (std::size_t k = 1; k < kSegClasses; ++k)
        if (counts[k] >= counts[best]) best = k;
    return static_cast<std::uint8_t>(best);
}

SegmentationResult decode_newest_hop(std::span<const float> logits) {
    SegmentationResult r;
    const std::size_t frames = logits.size() / kSegClasses;
    // Requires 3,927 values, which is 561 full frames, so at least frame 560 can be read. Shorter
    // output leaves classes empty, and the result then reports no speech and kNoClass.
    if (logits.size() > kSegFirstFrame * kSegClasses + kSegClasses - 1) {
        std::size_t overlapping = 0;
        // The upper bound keeps subspan inside the output and ignores frames past the 589 of a
        // window. A full window yields 29 frames, 560 to 588.
        for (std::size_t f = kSegFirstFrame; f < std::min(frames, kSegWindowFrames); ++f) {
            const std::uint8_t c = seg_powerset_class(logits.subspan(f * kSegClasses, kSegClasses));
            for (std::size_t s = 0; s < 3; ++s) r.speakers[s].frames.push_back(kSegActivity[c][s]);
            r.classes.push_back(c);
            // Classes 4, 5 and 6 are the ones with two active speakers in kSegActivity.
            if (c >= 4) ++overlapping;
        }
        if (!r.classes.empty())
            r.overlap_ratio = static_cast<float>(overlapping) / static_cast<float>(r.classes.size());
    }
    for (auto& s : r.speakers) {
        std::size_t active = 0;
        for (std::uint8_t v : s.frames) active += v;
        // The divisor is at least 1, so a result without frames gets an activity of 0 rather than
        // 0/0.
        s.mean_activity = static_cast<float>(active) / static_cast<float>(std::max<std::size_t>(s.frames.size(), 1));
    }
    return r;
}

// ---- SegmentationModel ------------------------------------------------------------------

struct SegmentationModel::Impl {
    // Empty until load moves the opened session in.
    Ort::Session session{nullptr};
    std::string input_name;
    std::string output_name;
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::uint64_t calls = 0;
};

SegmentationModel::SegmentationModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defaulted here because Impl is complete only in this file and unique_ptr
// needs that to delete it. A moved-from model holds a null impl_, so run and call_count must not
// be called on it.
SegmentationModel::SegmentationModel(SegmentationModel&&) noexcept = default;
SegmentationModel& SegmentationModel::operator=(SegmentationModel&&) noexcept = default;
SegmentationModel::~SegmentationModel() = default;

Result<SegmentationModel> SegmentationModel::load(const std::filesystem::path& path) {
    // The runtime's memory pattern optimisation is on by default.
    auto session = audio::load_onnx_cpu_session(path, kSegThreads);
    if (!session) return std::unexpected(session.error());
    auto impl = std::make_unique<Impl>();
    impl->session = std::move(*session);
    try {
        // Checked before the names are fetched, since both are read at position 0.
        if (impl->session.GetInputCount() < 1 || impl->session.GetOutputCount() < 1)
            return fail("Load model: the model needs an input and an output");
        Ort::AllocatorWithDefaultOptions alloc;
        // The runtime hands out a name that is freed with its smart pointer at the end of the
        // statement, so the text is copied into a string that lives as long as the session.
        impl->input_name = impl->session.GetInputNameAllocated(0, alloc).get();
        impl->output_name = impl->session.GetOutputNameAllocated(0, alloc).get();
    } catch (const std::exception& e) {
        return failf("Load model: {}", e.what());
    }
    return SegmentationModel(std::move(impl));
}

std::uint64_t SegmentationModel::call_count() const { return impl_->calls; }

// Wraps the window as a tensor without copying it, runs the session and copies the result out. The
// window's memory must therefore stay valid and unchanged until the run returns.
Result<std::vector<float>> SegmentationModel::run(std::span<const float> window) {
    const std::array<std::int64_t, 3> shape{1, 1, static_cast<std::int64_t>(window.size())};
    Ort::Value input{nullptr};
    try {
        // The runtime only reads its inputs.
        input = Ort::Value::CreateTensor<float>(impl_->memory, const_cast<float*>(window.data()), window.size(),
                                                shape.data(), shape.size());
    } catch (const std::exception& e) {
        return failf("Create tensor: {}", e.what());
    }
    // Counted before the run, so a failed inference is included, while a failed tensor creation is
    // not. Calls 1, 2, 3, 50, 100 and so on are profiled.
    const std::uint64_t call = ++impl_->calls;
    const bool profiled = call <= 3 || call % 50 == 0;
    const auto rss_before = profiled ? read_rss_mb() : std::nullopt;
    const auto started = SegClock::now();
    std::vector<Ort::Value> outputs;
    try {
        const char* in_name = impl_->input_name.c_str();
        const char* out_name = impl_->output_name.c_str();
        outputs = impl_->session.Run(Ort::RunOptions{nullptr}, &in_name, &input, 1, &out_name, 1);
    } catch (const std::exception& e) {
        return failf("Inference: {}", e.what());
    }
    std::vector<float> out;
    try {
        auto info = outputs.front().GetTensorTypeAndShapeInfo();
        // The element type is checked before the data is read as float, because the typed pointer
        // would otherwise misread the bytes.
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            return fail("Extract output: the first output is not a float tensor");
        const float* data = outputs.front().GetTensorData<float>();
        // Copied because the tensor's memory belongs to outputs, which is destroyed on return.
        out.assign(data, data + info.GetElementCount());
    } catch (const std::exception& e) {
        return failf("Extract output: {}", e.what());
    }
    if (profiled) {
        // Taken after the copy, so the logged time covers the output handling as well as the
        // inference.
        const double ms = std::chrono::duration<double, std::milli>(SegClock::now() - started).count();
        const auto rss_after = read_rss_mb();
        if (rss_before && rss_after)
            qv::log("[ort-seg] call #{} RSS {}→{} MB (Δ{:+} MB) took {:.1f}ms", call, *rss_before, *rss_after,
                    static_cast<std::int64_t>(*rss_after) - static_cast<std::int64_t>(*rss_before), ms);
        else
            qv::log("[ort-seg] call #{} took {:.1f}ms", call, ms);
    }
    return out;
}

// ---- helpers of a step and of an utterance ----------------------------------------------

float frame_quality(const VoiceQualityFrame& frame) {
    float product = 1.0f;
    // One zero score makes the whole quality zero, and one weak score pulls it down strongly: 1,
    // 1, 1 and 0.0625 give a product of 0.0625 and a quality of 0.5.
    for (float v : {frame.snr_score, frame.class_score, frame.zcr_score, frame.level_score})
        product *= std::isnan(v) ? v : std::clamp(v, 0.0f, 1.0f);
    return std::pow(product, 0.25f);
}

float next_noise_floor(float floor, std::uint32_t updates, float rms) {
    // A louder level raises the floor slowly, while a quieter one is adopted at once. With a floor
    // of 0.001, a level of 0.002 gives 0.0002 + 0.0009 = 0.0011, but a level of 0.0005 gives
    // 0.0005 directly.
    const float r = updates == 0 ? rms : 0.1f * rms + 0.9f * std::min(floor, rms);
    return std::max(r, kSegNoiseFloorMin);
}

UtteranceQuality utterance_quality(const std::deque<std::pair<double, float>>& history, double start, double end,
                                   float threshold) {
    // The extra 0.5 s at the end catches a hop that was cut in the middle: for an utterance split
    // at 7.2, the hop from 7.0 to 7.5 is stamped 7.5 and still counts, as 7.5 <= 7.7.
    std::vector<float> values;
    for (const auto& [t, q] : history)
        if (t >= start && t <= end + kSegQualityReach) values.push_back(q);
    UtteranceQuality out;
    if (values.empty()) return out;
    const auto n = static_cast<float>(values.size());
    float sum = 0.0f;
    std::size_t above = 0;
    for (float v : values) {
        // A NaN quality makes the mean NaN and never counts as above the threshold, though it
        // stays in count. For 0.2, 0.4, 0.6 and 0.8 with threshold 0.5, the results are mean 0.5,
        // share 0.5 and median 0.6.
        sum += v;
        if (v >= threshold) ++above;
    }
    std::sort(values.begin(), values.end(), seg_quality_less);
    out.median = values[values.size() / 2];
    out.frac_above = static_cast<float>(above) / n;
    out.mean = sum / n;
    out.count = static_cast<std::uint32_t>(values.size());
    return out;
}

std::optional<MultimodalFingerprint> utterance_fingerprint(const audio::AcousticFeatures& features) {
    // Pitch decides whether there is a fingerprint at all; the other three features may be
    // unusable and are then stored as NaN in their slots.
    if (!std::isfinite(features.f0_mean) || !(features.f0_mean > 0.0f)) return std::nullopt;
    MultimodalFingerprint fp;
    fp[FingerprintSlot::f0_mean] = features.f0_mean;
    fp[FingerprintSlot::f0_std] = seg_finite_or_nan(features.f0_std);
    fp[FingerprintSlot::spectral_centroid] = seg_finite_or_nan(features.spectral_centroid);
    fp[FingerprintSlot::spectral_flatness] = seg_finite_or_nan(features.spectral_flatness);
    fp.count = 1;
    return fp;
}

bool parse_subutterance_embeddings(std::optional<std::string_view> v) {
    // An unset variable leaves the feature on, as does other text such as "no" or "00".
    return !v || !(*v == "0" || iequals_ascii(*v, "false"));
}

// ---- StreamingDiarizer ------------------------------------------------------------------

StreamingDiarizer::StreamingDiarizer(SegmentationModel segmentation_model, EmbeddingModel embedding)
    : segmentation(std::move(segmentation_model)),
      embedding_model(std::move(embedding)),
      voice_quality_config(switches<DiarizationSwitches>().voice_quality) {}

Result<StreamingDiarizer> StreamingDiarizer::create(const std::filesystem::path& segmentation_model_path,
                                                    const std::filesystem::path& embedding_model_path) {
    qv::log("[diarize] Loading segmentation model from {}", segmentation_model_path.string());
    auto segmentation = SegmentationModel::load(segmentation_model_path);
    if (!segmentation) return std::unexpected(segmentation.error());
    qv::log("[diarize] Segmentation model loaded (ONNX Runtime CPU)");
    auto embedding = EmbeddingModel::new_with_compute_units(embedding_model_path, ComputeUnits::CPUAndNeuralEngine,
                                                            kSegEmbeddingThreads);
    if (!embedding) return std::unexpected(embedding.error());
    return StreamingDiarizer(std::move(*segmentation), std::move(*embedding));
}

Status StreamingDiarizer::enable_vbx(const std::filesystem::path& xvec_transform_path,
                                     const std::filesystem::path& plda_path) {
    auto plda = PldaModel::load(xvec_transform_path, plda_path);
    if (!plda) return std::unexpected(plda.error());
    // Reached only after a successful load, so a failed call keeps an earlier instance; a second
    // successful call replaces it with a fresh one.
    vbx.emplace(std::move(*plda));
    qv::log("[diarize] VBx enabled for seeded pass (retroactive speaker re-labeling)");
    return {};
}

void StreamingDiarizer::seed_voices(std::vector<SpeakerCentroid> voices) {
    if (!clustering.speakers.empty()) return;
    for (auto& v : voices) {
        // Voices are taken in the order given, so those beyond the clustering's limit are dropped
        // from the end of the list.
        if (clustering.speakers.size() >= clustering.max_speakers) break;
        clustering.speakers.push_back(std::move(v));
    }
}

double StreamingDiarizer::session_time() const {
    if (!rolling_buffer.session_start) return 0.0;
    // Five hops of 8,000 samples give 40,000 / 16,000 = 2.5 s, the end of the fifth hop.
    return static_cast<double>(rolling_buffer.total_pushed()) / kSegRate;
}

StepOutput StreamingDiarizer::process_step(std::span<const float> chunk) {
    // The push must precede session_time, which counts this chunk. With 8,000-sample chunks the
    // first three calls only fill the window, so the first step runs at t = 2.0 and the
    // accumulator gets no audio from before 1.5 s.
    if (!rolling_buffer.push(chunk)) return {};
    ++step_count;
    const double t = session_time();
    const double hop_start = t - 0.5;
    const auto window = rolling_buffer.samples();
    const auto hop = window.last(kDiarizerStepSamples);
    const auto rms = static_cast<float>(audio::rms(hop));

    float total_activity = 0.0f;
    bool speech = false;
    // Stays 0, not kNoClass, for a hop too quiet to segment: such a hop counts as nobody speaking
    // and may still move the noise floor.
    std::uint8_t dominant = 0;
    if (rms >= kSilenceRms) {
        auto seg = segment(t, hop_start);
        if (!seg) {
            qv::log("[diarize] Segmentation failed: {}", seg.error().describe());
            // Ends the step before the embedding stream and the accumulator see the hop. Its
            // samples remain in the window and the time has already advanced, so an utterance may
            // hold less audio than its start and end suggest.
            return {};
        }
        total_activity = seg->total_activity();
        speech = seg->speech();
        dominant = seg->dominant_class();
    }

    // Runs on silent hops too, and before the accumulator, so an utterance closed in this step
    // finds this step's quality in the history.
    score_quality(hop, dominant, rms, speech, t);

    stream.advance(kDiarizerStepSamples);
    // Fed before the change detector and emit_utterance read the stream, so both see its state as
    // of this hop.
    stream.tick(embedding_model, window, speech, t);

    if (step_count % 20 == 1)
        qv::log("[diarize] Step {} — activity: {:.0f}%, RMS: {:.4f}, utterance_buf: {:.1f}s, speakers: {}, stream: {}",
                step_count, total_activity * 100.0f, rms,
                static_cast<double>(accumulator.buffered_samples()) / kSegRate, clustering.speakers.size(),
                stream.entries().size());

    // Silent steps count toward the four, though the check itself waits for speech: after a check
    // at step 8 and silence in steps 9 to 12, step 13 checks. The min keeps the unsigned
    // subtraction from wrapping if the last check number is ever above step_count.
    if (speech && step_count - std::min(last_change_check_step, step_count) >= kChangeEverySteps) {
        auto changes = change_detector::detect_from_stream(stream, clustering.speakers, kChangeThreshold, t);
        outgoing_change_points.insert(outgoing_change_points.end(), changes.begin(), changes.end());
        last_change_check_step = step_count;
    }
    // The owner takes the change points after every step, so these are this step's.
    std::vector<double> change_times;
    for (const auto& c : outgoing_change_points) change_times.push_back(c.t);

    auto utterance = accumulator.accumulate(speech, t, hop_start, hop, change_times);
    if (!utterance) return {};
    return emit_utterance(std::move(utterance->samples), utterance->start, utterance->end);
}

Result<SegmentationResult> StreamingDiarizer::segment(double t, double hop_start) {
    auto logits = segmentation.run(rolling_buffer.samples());
    if (!logits) return std::unexpected(logits.error());
    SegmentationResult result = decode_newest_hop(*logits);
    // One entry per successful run, even when no frame was decoded. Hops skipped as silent add
    // none, so they do not dilute an utterance's overlap average.
    overlap_history.emplace_back(t, result.overlap_ratio);
    const std::size_t m = result.classes.size();
    // Spreads the m frames evenly over the hop and stamps each at its centre: with 29 frames the
    // spacing is 0.5/29 = 0.0172 s and the first lies 0.0086 s after hop_start. With m at 0 the
    // division is never reached.
    for (std::size_t i = 0; i < m; ++i)
        outgoing_frames.push_back(
            {hop_start + (0.5 / static_cast<double>(m)) * (static_cast<double>(i) + 0.5), result.classes[i]});
    return result;
}

void StreamingDiarizer::score_quality(std::span<const float> hop, std::uint8_t dominant, float rms, bool speech,
                                      double t) {
    // The quality scorer reads "no class" as -1.
    const auto dominant_class = dominant == SegmentationResult::kNoClass ? std::int8_t{-1}
                                                                         : static_cast<std::int8_t>(dominant);
    // Scored against the floor from earlier hops; the update below comes afterwards, so a hop is
    // not measured against a floor it has just moved.
    const VoiceQualityFrame frame =
        voice_quality::score_frame(hop, dominant_class, std::max(noise_floor, kSegNoiseFloorMin));
    const float quality = frame_quality(frame);
    // Only hops without speech teach the floor. The test for class 0 also excludes a hop whose
    // output had no frames (kNoClass), and the one for a positive level stops digital silence from
    // pulling the floor down.
    if (!speech && dominant == 0 && std::isfinite(rms) && rms > 0.0f) {
        noise_floor = next_noise_floor(noise_floor, noise_floor_updates, rms);
        ++noise_floor_updates;
    }
    // Holds non-finite and ineligible qualities as well, unlike session_quality below. At one
    // entry per 0.5 s, 4,096 entries cover 2,048 s of steps.
    quality_history.emplace_back(t, quality);
    if (quality_history.size() > kQualityHistory) quality_history.pop_front();
    if (frame.eligible && std::isfinite(quality)) session_quality.push(quality);
}

StepOutput StreamingDiarizer::emit_utterance(std::vector<float> samples, double start, double end) {
    const double duration = static_cast<double>(samples.size()) / kSegRate;
    const double mid = (start + end) / 2.0;

    std::vector<std::vector<float>> embeddings;
    std::vector<double> times;
    // Prefers the embeddings the stream already computed for this span; the model runs on the
    // utterance's own samples only when the range is empty. The entries are borrowed pointers,
    // hence the copies below.
    const auto entries = stream.range(start - kSegRangeMargin, end + kSegRangeMargin);
    const bool from_stream = !entries.empty();
    if (from_stream) {
        for (const auto* e : entries) {
            embeddings.push_back(e->embedding);
            times.push_back(e->time);
        }
    } else {
        auto single = embedding_model.extract(samples);
        if (!single) {
            qv::log("[diarize] Embedding failed for {:.1f}s utterance: {}", duration, single.error().describe());
            // Returns before last_speaker and outgoing_fingerprints are touched, so the
            // fingerprints stay matched to the events.
            return {};
        }
        embeddings.push_back(std::move(*single));
        times.push_back(mid);
    }
    const std::string_view source = from_stream ? "stream" : "fallback";
    // Must be computed before the single embeddings are moved into the output further down.
    std::vector<float> mean = average_embeddings(embeddings);

    const float threshold = voice_quality_config.gate_enabled ? voice_quality_config.gate_threshold : kSegDefaultGate;
    const UtteranceQuality quality = utterance_quality(quality_history, start, end, threshold);

    if (diar_debug::enabled()) {
        // Compares each pair, which grows with the square of the count, so it is done only for
        // debug output. The result is reported and has no effect on the assignment.
        float max_pair_dist = 0.0f;
        for (std::size_t i = 0; i < embeddings.size(); ++i)
            for (std::size_t j = i + 1; j < embeddings.size(); ++j)
                if (embeddings[i].size() == embeddings[j].size())
                    max_pair_dist = std::max(max_pair_dist, 1.0f - embedding_dot(embeddings[i], embeddings[j]));
        diar_debug::emit("emit_utterance", {{"start", start},
                                            {"end", end},
                                            {"duration_s", duration},
                                            {"stream_embeddings", embeddings.size()},
                                            {"source", source},
                                            {"max_pair_dist", max_pair_dist},
                                            {"likely_blended", max_pair_dist > 0.25f},
                                            {"vq_median", quality.median},
                                            {"vq_mean", quality.mean},
                                            {"vq_frac_above", quality.frac_above},
                                            {"vq_frame_count", quality.count}});
    }

    auto fingerprint = utterance_fingerprint(audio::AcousticFeatures::extract(samples));
    // last_speaker still names the speaker of the previous event here; it is updated only after
    // the assignment.
    const SpeakerAssignment a = clustering.assign_speaker_with_quality(
        mean, quality.count, fingerprint, quality.median,
        {.quality = voice_quality_config, .session_median = session_quality.current(), .last_speaker = last_speaker});

    std::vector<TimedEmbedding> timed;
    // The mean may be moved only now that the assignment has used it. It goes first, ahead of the
    // per-window embeddings.
    timed.push_back({std::move(mean), mid});
    // The fallback is left out because its one embedding is already the source of the mean. The
    // moves empty the vectors, so nothing below may read their contents.
    if (from_stream && switches<DiarizationSwitches>().subutterance_embeddings)
        for (std::size_t i = 0; i < embeddings.size(); ++i) timed.push_back({std::move(embeddings[i]), times[i]});

    if (a.changed)
        qv::log("[diarize] 🔊 SPEAKER CHANGE → Speaker {} (conf: {:.2f}, utterance: {:.1f}s, windows: {}/{})",
                a.speaker + 1, a.confidence, duration, times.size(), source);
    else if (step_count % 20 == 1)
        qv::log("[diarize] Speaker {} (conf: {:.2f}, utterance: {:.1f}s, windows: {}/{})", a.speaker + 1, a.confidence,
                duration, times.size(), source);
    last_speaker = a.speaker;

    float overlap_sum = 0.0f;
    std::size_t overlap_n = 0;
    // Averages the runs stamped inside the utterance: for 2.0 to 4.0 these are the entries at 2.0,
    // 2.5, 3.0, 3.5 and 4.0. The margin absorbs rounding in the times.
    for (const auto& [t, ratio] : overlap_history) {
        if (t >= start - kSegRangeMargin && t <= end + kSegRangeMargin) {
            overlap_sum += ratio;
            ++overlap_n;
        }
    }
    const float overlap = overlap_n > 0 ? overlap_sum / static_cast<float>(overlap_n) : 0.0f;

    // Pushed even when empty, so that the list keeps one entry per event.
    outgoing_fingerprints.push_back(fingerprint);
    StepOutput out;
    out.events.push_back({.speaker = a.speaker,
                          .start = start,
                          .end = end,
                          .confidence = a.confidence,
                          .overlap_ratio = overlap,
                          .is_change = a.changed});
    out.embeddings = std::move(timed);
    return out;
}

}  // namespace qv::diarization
