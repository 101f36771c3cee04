#include "transcription/forced_align.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/onnx_session.h"
#include "core/log.h"
#include "core/text.h"

namespace qv::transcription {
namespace {

// Fixed by the alignment model: 16 kHz input, one output frame per 20 ms, and vocabulary entry 4
// is its word separator.
constexpr double kAlignSampleRate = 16000.0;
constexpr double kAlignFrameMs = 20.0;
constexpr std::uint32_t kAlignSeparator = 4;
// The vocabulary as one string; a letter's index is its position among the one-character entries.
constexpr std::string_view kAlignLetters = "ETAONIHSRDLUMWCFGYPBVK'XJQZ";
// Fixed by the vocabulary: the letters come right after the separator.
constexpr std::uint32_t kAlignFirstLetter = 5;

// The vocabulary index of a character of text, or nullopt for characters the model cannot spell.
std::optional<std::uint32_t> align_symbol(char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == ' ') return kAlignSeparator;
    if ((c >= 'A' && c <= 'Z') || c == '\'')
        return kAlignFirstLetter + static_cast<std::uint32_t>(kAlignLetters.find(c));
    return std::nullopt;
}

bool align_is_word_char(char c) { return c == '\'' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool align_starts_with_space(std::string_view text) {
    return !text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n');
}

std::string align_shape_text(const std::vector<std::int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// A non-negative double as an index; negative values (and NaN) become 0.
std::size_t align_to_index(double v) { return v > 0.0 ? static_cast<std::size_t>(v) : 0; }

}  // namespace

std::vector<std::uint32_t> build_ctc_target(std::string_view text) {
    std::vector<std::uint32_t> target{kCtcBlank};
    for (char c : text) {
        if (auto s = align_symbol(c)) {
            target.push_back(*s);
            target.push_back(kCtcBlank);
        }
    }
    return target;
}

std::optional<std::vector<std::size_t>> ctc_viterbi_align(std::span<const EmissionRow> emissions,
                                                          std::span<const std::uint32_t> target) {
    const std::size_t T = emissions.size(), S = target.size();
    if (T == 0 || S == 0 || S > 2 * T + 1) return std::nullopt;
    constexpr float kNone = -std::numeric_limits<float>::infinity();
    std::vector<float> dp(T * S, kNone);
    std::vector<std::int64_t> bp(T * S, -1);
    auto at = [S](std::size_t t, std::size_t s) { return t * S + s; };

    dp[at(0, 0)] = emissions[0][target[0]];
    if (S >= 2) dp[at(0, 1)] = emissions[0][target[1]];
    for (std::size_t t = 1; t < T; ++t) {
        for (std::size_t s = 0; s < S; ++s) {
            float best = kNone;
            std::int64_t from = -1;
            const float stay = dp[at(t - 1, s)];
            if (!std::isnan(stay) && stay != kNone) best = stay, from = static_cast<std::int64_t>(s);
            // Ties keep the earlier candidate: staying, then advancing by one.
            if (s >= 1 && dp[at(t - 1, s - 1)] > best) best = dp[at(t - 1, s - 1)], from = static_cast<std::int64_t>(s - 1);
            if (s >= 2 && target[s] != kCtcBlank && target[s] != target[s - 2] && dp[at(t - 1, s - 2)] > best)
                best = dp[at(t - 1, s - 2)], from = static_cast<std::int64_t>(s - 2);
            if (best != kNone) {
                dp[at(t, s)] = best + emissions[t][target[s]];
                bp[at(t, s)] = from;
            }
        }
    }

    std::size_t state = (S >= 2 && dp[at(T - 1, S - 2)] > dp[at(T - 1, S - 1)]) ? S - 2 : S - 1;
    if (dp[at(T - 1, state)] == kNone) return std::nullopt;
    std::vector<std::optional<std::size_t>> first(S);
    for (std::size_t t = T; t-- > 0;) {
        first[state] = t;   // overwritten on the way back: the earliest frame in the state wins
        if (t == 0) break;
        const std::int64_t prev = bp[at(t, state)];
        if (prev < 0) return std::nullopt;
        state = static_cast<std::size_t>(prev);
    }
    std::vector<std::size_t> out(S);
    out[S - 1] = first[S - 1].value_or(T - 1);
    for (std::size_t s = S - 1; s-- > 0;) out[s] = first[s].value_or(out[s + 1]);
    return out;
}

std::vector<WordTiming> extract_word_timings(std::string_view text, std::span<const std::size_t> first_frames) {
    std::vector<WordTiming> words;
    WordTiming current;
    std::size_t first = 0, last = 0;
    auto close = [&] {
        if (current.text.empty()) return;
        current.start = static_cast<double>(first) * kAlignFrameMs / 1000.0;
        current.end = static_cast<double>(last + 1) * kAlignFrameMs / 1000.0;
        words.push_back(std::move(current));
        current = {};
    };
    std::size_t kept = 0;
    for (char c : text) {
        auto symbol = align_symbol(c);
        if (!symbol) continue;
        const std::size_t state = 2 * kept + 1;
        ++kept;
        if (*symbol == kAlignSeparator) {
            close();
            continue;
        }
        if (state >= first_frames.size()) break;
        const std::size_t frame = first_frames[state];
        if (current.text.empty()) first = frame;
        last = frame;
        current.text.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    close();
    return words;
}

std::vector<std::vector<float>> pool_per_word_embeddings(std::span<const float> hidden, std::size_t frames,
                                                         std::size_t dim, std::span<const WordTiming> words) {
    std::vector<std::vector<float>> out;
    out.reserve(words.size());
    for (const auto& w : words) {
        std::vector<float> e(dim, 0.0f);
        const std::size_t lo = std::min(frames == 0 ? 0 : frames - 1, align_to_index(std::floor(w.start * 1000.0 / kAlignFrameMs)));
        const std::size_t hi = std::min(std::max(lo + 1, align_to_index(std::ceil(w.end * 1000.0 / kAlignFrameMs))), frames);
        if (lo < hi && hidden.size() >= hi * dim) {
            for (std::size_t t = lo; t < hi; ++t)
                for (std::size_t d = 0; d < dim; ++d) e[d] += hidden[t * dim + d];
            const float scale = 1.0f / static_cast<float>(hi - lo);
            for (float& v : e) v *= scale;
        }
        float sum_sq = 0.0f;
        for (float v : e) sum_sq += v * v;
        if (sum_sq > 1e-8f) {
            const float norm = std::sqrt(sum_sq);
            for (float& v : e) v /= norm;
        }
        out.push_back(std::move(e));
    }
    return out;
}

Result<ApplyResult> apply_word_timings_to_tokens(std::span<TokenTiming> window_tokens,
                                                 std::span<const WordTiming> words,
                                                 const std::vector<std::vector<float>>* embeddings,
                                                 double window_start_s) {
    // Groups as [begin, end) token ranges; a group starts at a token with leading white space.
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    for (std::size_t i = 0; i < window_tokens.size(); ++i) {
        if (i == 0 || align_starts_with_space(window_tokens[i].text))
            groups.push_back({i, i + 1});
        else
            groups.back().second = i + 1;
    }
    std::erase_if(groups, [&](const auto& g) {
        auto head = trim_start(window_tokens[g.first].text);
        return head.empty() || !align_is_word_char(head[0]);
    });
    if (groups.size() != words.size()) return fail("word-group count mismatch");
    if (embeddings && embeddings->size() != words.size()) return fail("per_word_embedding count mismatch");

    ApplyResult out;
    out.word_ends.assign(window_tokens.size(), window_start_s);
    out.embeddings.assign(window_tokens.size(), {});
    for (std::size_t j = 0; j < words.size(); ++j) {
        for (std::size_t i = groups[j].first; i < groups[j].second; ++i) {
            window_tokens[i].start = window_start_s + words[j].start;
            out.word_ends[i] = window_start_s + words[j].end;
            if (embeddings) out.embeddings[i] = (*embeddings)[j];
        }
        out.applied += groups[j].second - groups[j].first;
    }
    if (!words.empty()) {
        const double last_end = window_start_s + words.back().end;
        for (std::size_t i = out.word_ends.size(); i-- > 0 && out.word_ends[i] < last_end;) out.word_ends[i] = last_end;
    }
    return out;
}

void normalize_window(std::span<float> window) {
    if (window.empty()) return;
    const float n = static_cast<float>(window.size());
    float sum = 0.0f;
    for (float x : window) sum += x;
    const float mean = sum / n;
    float var = 0.0f;
    for (float x : window) var += (x - mean) * (x - mean);
    const float scale = std::sqrt(var / n) + 1e-7f;
    for (float& x : window) x = (x - mean) / scale;
}

std::vector<EmissionRow> log_softmax_emissions(std::span<const float> logits, std::size_t frames, std::size_t vocab) {
    std::vector<EmissionRow> rows(frames);
    for (std::size_t t = 0; t < frames; ++t) {
        const float* row = logits.data() + t * vocab;
        const float top = *std::max_element(row, row + kCtcVocabSize);
        float sum = 0.0f;
        for (std::size_t v = 0; v < kCtcVocabSize; ++v) sum += std::exp(row[v] - top);
        const float log_total = top + std::log(sum);
        for (std::size_t v = 0; v < kCtcVocabSize; ++v) rows[t][v] = row[v] - log_total;
    }
    return rows;
}

// ---- The model session -------------------------------------------------------------------

struct ForcedAligner::Session {
    Ort::Session session{nullptr};
    std::string input_name;
    std::vector<std::string> output_names;
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

ForcedAligner::ForcedAligner(std::unique_ptr<Session> session) : session_(std::move(session)) {}
ForcedAligner::ForcedAligner(ForcedAligner&&) noexcept = default;
ForcedAligner& ForcedAligner::operator=(ForcedAligner&&) noexcept = default;
ForcedAligner::~ForcedAligner() = default;

Result<ForcedAligner> ForcedAligner::load(const std::filesystem::path& model, int intra_op_threads) {
    auto s = std::make_unique<Session>();
    auto session = audio::load_onnx_cpu_session(model, intra_op_threads);
    if (!session) return std::unexpected(session.error());
    s->session = std::move(*session);
    try {
        Ort::AllocatorWithDefaultOptions alloc;
        if (s->session.GetInputCount() < 1) return fail("Load model: the model has no input");
        s->input_name = s->session.GetInputNameAllocated(0, alloc).get();
        for (std::size_t i = 0; i < s->session.GetOutputCount(); ++i)
            s->output_names.emplace_back(s->session.GetOutputNameAllocated(i, alloc).get());
    } catch (const std::exception& e) {
        return failf("Load model: {}", e.what());
    }
    ForcedAligner aligner(std::move(s));
    aligner.output_count_ = aligner.session_->output_names.size();
    aligner.dual_ = aligner.output_count_ > 1;
    qv::log("[forced-align] wav2vec2-base-960h loaded (window {} samples / {:.1f}s, outputs={}{})", kWindowSamples,
            static_cast<double>(kWindowSamples) / kAlignSampleRate, aligner.output_count_,
            aligner.dual_ ? " — dual: CTC logits + encoder hidden states"
                          : " — single: CTC logits only (no per-token speaker embeddings)");
    return aligner;
}

Result<ApplyResult> ForcedAligner::align(std::span<const float> samples, std::vector<TokenTiming>& tokens,
                                         double offset_s) {
    if (tokens.empty()) return ApplyResult{};
    if (samples.size() < kMinSamples) return fail("audio too short for wav2vec2 alignment");

    std::vector<float> window(kWindowSamples, 0.0f);
    double window_start = offset_s;
    if (samples.size() < kWindowSamples) {
        std::copy(samples.begin(), samples.end(), window.begin());
    } else {
        std::copy(samples.end() - kWindowSamples, samples.end(), window.begin());
        window_start = offset_s + static_cast<double>(samples.size() - kWindowSamples) / kAlignSampleRate;
    }
    const double window_end = window_start + static_cast<double>(kWindowSamples) / kAlignSampleRate;

    std::vector<std::size_t> selected;
    std::vector<TokenTiming> copies;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].start >= window_start && tokens[i].start < window_end) {
            selected.push_back(i);
            copies.push_back(tokens[i]);
        }
    }
    if (selected.empty()) return fail("no tokens inside the aligned tail window");

    std::string text;
    for (std::size_t k = 0; k < copies.size(); ++k) {
        if (k > 0 && align_starts_with_space(copies[k].text) && !text.empty() && text.back() != ' ') text.push_back(' ');
        for (char c : copies[k].text)
            if (align_is_word_char(c)) text.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    text = std::string(trim(text));
    if (text.empty()) return fail("no alignable text");

    normalize_window(window);

    auto& s = *session_;
    std::vector<Ort::Value> outputs;
    Ort::Value input{nullptr};
    try {
        const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(kWindowSamples)};
        input = Ort::Value::CreateTensor<float>(s.memory, window.data(), window.size(), shape.data(), shape.size());
    } catch (const std::exception& e) {
        return failf("Create tensor: {}", e.what());
    }
    try {
        const char* in_name = s.input_name.c_str();
        std::vector<const char*> out_names;
        for (auto& n : s.output_names) out_names.push_back(n.c_str());
        outputs = s.session.Run(Ort::RunOptions{nullptr}, &in_name, &input, 1, out_names.data(), out_names.size());
    } catch (const std::exception& e) {
        return failf("Inference: {}", e.what());
    }

    // A float tensor's data and shape, or the reason it is not one.
    auto read_floats = [&](std::size_t index) -> Result<std::pair<std::span<const float>, std::vector<std::int64_t>>> {
        try {
            auto& v = outputs.at(index);
            if (!v.IsTensor()) return failf("output {} is not a tensor", index);
            auto info = v.GetTensorTypeAndShapeInfo();
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
                return failf("output {} is not a 32-bit float tensor", index);
            return std::pair{std::span<const float>(v.GetTensorData<float>(), info.GetElementCount()), info.GetShape()};
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    };
    auto logits = read_floats(0);
    if (!logits) return failf("Extract: {}", logits.error().message());
    const auto& shape = logits->second;
    if (shape.size() != 3 || shape[0] != 1 || shape[2] < static_cast<std::int64_t>(kCtcVocabSize))
        return failf("unexpected wav2vec2 output shape {}; want [1, T, >={}]", align_shape_text(shape), kCtcVocabSize);
    const auto frames = static_cast<std::size_t>(shape[1]);
    const auto emissions = log_softmax_emissions(logits->first, frames, static_cast<std::size_t>(shape[2]));

    const auto target = build_ctc_target(text);
    const auto path = ctc_viterbi_align(emissions, target);
    if (!path) return fail("viterbi: target too long for emission");
    const auto words = extract_word_timings(text, *path);

    std::vector<std::vector<float>> pooled;
    if (dual_ && outputs.size() > 1) {
        auto hidden = read_floats(1);
        if (!hidden) return failf("Extract hidden: {}", hidden.error().message());
        const auto& hs = hidden->second;
        if (hs.size() != 3 || hs[0] != 1)
            return failf("unexpected hidden-state output shape {}; want [1, T, D]", align_shape_text(hs));
        pooled = pool_per_word_embeddings(hidden->first, static_cast<std::size_t>(hs[1]),
                                          static_cast<std::size_t>(hs[2]), words);
    }

    auto applied = apply_word_timings_to_tokens(copies, words, pooled.empty() ? nullptr : &pooled, window_start);
    if (!applied) return failf("fanout: {}", applied.error().message());

    ApplyResult out;
    out.word_ends.assign(tokens.size(), offset_s);
    out.embeddings.assign(tokens.size(), {});
    out.applied = applied->applied;
    for (std::size_t k = 0; k < selected.size(); ++k) {
        tokens[selected[k]].start = copies[k].start;
        out.word_ends[selected[k]] = applied->word_ends[k];
        out.embeddings[selected[k]] = std::move(applied->embeddings[k]);
    }
    return out;
}

}  // namespace qv::transcription
