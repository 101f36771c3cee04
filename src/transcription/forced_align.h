// Forced alignment of live whisper tokens with a wav2vec2 character model (CTC over upper-case
// English letters, apostrophe and a word separator, one output frame per 20 ms).
//
//   auto aligner = ForcedAligner::load(models_dir / "wav2vec2-base-960h-dual.onnx");
//   auto applied = aligner->align(recent_audio, tokens, recent_audio_start_s);
//   if (!applied) keep whisper's starts (the tokens are untouched on failure)
//
// align() aligns the letters of the tokens that start within the last 3.2 s of the audio, moves
// each aligned token's start to the start of its word and reports each token's word end; a
// "dual" model, whose second output is the encoder's hidden states, also gives each aligned
// token an embedding pooled over its word's frames. The pure steps are declared below for tests.
// Thread rule: one ForcedAligner is used by one thread at a time (the session holds it behind a
// lock); align() keeps no state between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "transcription/segment.h"

namespace qv::transcription {

// Logit columns of the model: "<pad>" (the CTC blank) "<s>" "</s>" "<unk>" "|" then the letters
// by frequency, the apostrophe at 27.
inline constexpr std::size_t kCtcVocabSize = 32;
inline constexpr std::uint32_t kCtcBlank = 0;
using EmissionRow = std::array<float, kCtcVocabSize>;

struct WordTiming {
    std::string text;    // upper-case letters and apostrophes
    double start = 0.0;  // seconds from the start of the aligned window
    double end = 0.0;
};

struct ApplyResult {
    std::vector<double> word_ends;                // per token: end of its word, caller's timeline
    std::vector<std::vector<float>> embeddings;   // per token: empty when none
    std::size_t applied = 0;                      // tokens whose start was replaced
};

class ForcedAligner {
public:
    static constexpr std::size_t kWindowSamples = 51200;   // 3.2 s at 16 kHz
    static constexpr std::size_t kMinSamples = 6400;       // 0.4 s

    // Loads the model on the CPU. The program uses 4 intra-op threads; the benchmark compares
    // others. Errors: "Session builder: {}", "Intra threads: {}", "Opt level: {}", "Load model: {}".
    static Result<ForcedAligner> load(const std::filesystem::path& model, int intra_op_threads = 4);

    ForcedAligner(ForcedAligner&&) noexcept;
    ForcedAligner& operator=(ForcedAligner&&) noexcept;
    ~ForcedAligner();

    // samples: 16 kHz mono; offset_s: timeline time of samples[0]. Rewrites the starts of the
    // aligned tokens in place; on error the tokens are left as they were.
    Result<ApplyResult> align(std::span<const float> samples, std::vector<TokenTiming>& tokens, double offset_s);

    bool dual() const { return dual_; }
    std::size_t output_count() const { return output_count_; }
    std::size_t window_samples() const { return kWindowSamples; }

private:
    struct Session;
    explicit ForcedAligner(std::unique_ptr<Session> session);

    std::unique_ptr<Session> session_;
    std::size_t output_count_ = 0;
    bool dual_ = false;
};

// Blank, l1, blank, l2, ..., ln, blank over the letters (a-z as A-Z), apostrophes and spaces of
// `text`; other characters are skipped.
std::vector<std::uint32_t> build_ctc_target(std::string_view text);

// For each target state, the first emission frame the best CTC path spends in it; nullopt when no
// path fits (no frames, empty target, or more states than 2T + 1).
std::optional<std::vector<std::size_t>> ctc_viterbi_align(std::span<const EmissionRow> emissions,
                                                          std::span<const std::uint32_t> target);

// Words of `text` timed from the path of its CTC target (first_frames).
std::vector<WordTiming> extract_word_timings(std::string_view text, std::span<const std::size_t> first_frames);

// Per word: the L2-normalised mean of its frames of `hidden` (frames x dim, row-major).
std::vector<std::vector<float>> pool_per_word_embeddings(std::span<const float> hidden, std::size_t frames,
                                                         std::size_t dim, std::span<const WordTiming> words);

// Gives the tokens of each word group (a group starts at a token with leading white space) the
// word's times, and its embedding when given. Fails with "word-group count mismatch" or
// "per_word_embedding count mismatch".
Result<ApplyResult> apply_word_timings_to_tokens(std::span<TokenTiming> window_tokens,
                                                 std::span<const WordTiming> words,
                                                 const std::vector<std::vector<float>>* embeddings,
                                                 double window_start_s);

// Steps of align(): zero mean and unit variance over the whole window, padding included.
void normalize_window(std::span<float> window);
// Log-softmax over the first 32 columns of each of `frames` rows of `vocab` logits.
std::vector<EmissionRow> log_softmax_emissions(std::span<const float> logits, std::size_t frames, std::size_t vocab);

}  // namespace qv::transcription
