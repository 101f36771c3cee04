/*
 * Decodes a moving audio window repeatedly and turns the tokens that hold up into live segments.
 * Pushed samples advance the window and its start time; tick and flush first run the loudness
 * gate, then decode, filter tokens against the emitted horizon and build at most one segment,
 * whose text feeds the next prompt. The horizon, the previous decode's tokens and the ring of
 * recent tokens are shared state, and tick depends on updating them in order. The free functions
 * at the end work on plain text and remove repeated phrases by comparing normalised words.
 */
#include "transcription/sliding_stream.h"

#include <algorithm>
#include <cmath>

#include "core/code_points.h"
#include "core/text.h"
#include "core/unicode.h"
#include "transcription/engine.h"
#include "audio/sample_math.h"
#include "transcription/token_text.h"
#include "transcription/token_timeline.h"

namespace qv::transcription {
namespace {

// Two decodes agree on a token, and the ring knows a token, within this many seconds.
constexpr double kSlideAgreeS = 0.3;
// A one-word row counts as speech only when the decoder was this sure of it: lower lets words
// decoded from noise through, higher drops real one-word answers.
constexpr double kSlideEvidenceProb = 0.65;

// Inner and trailing punctuation stays, so " Go" equals "go" but "go." does not.
std::string slide_ring_norm(std::string_view text) { return to_lower_utf8(trim_unicode(text)); }

// Mean prob and log-prob, features, and the fixed fields of an emitted live segment.
Segment slide_segment(std::vector<TokenTiming> kept) {
    // Needs at least one token, as it reads front and back; tick and flush return early when
    // nothing was kept.
    Segment s;
    std::string text;
    // Joined without separators, because tokens that start a word bring their own space; only the
    // leading one is trimmed.
    for (const auto& t : kept) text += t.text;
    s.text = std::string(trim_start_unicode(text));
    s.start_time_seconds = kept.front().start;
    s.end_time_seconds = token_end_or_start(kept.back());
    s.confidence = mean_token_prob(kept);
    s.tokens = std::move(kept);
    populate_segment_text_features(s);
    s.speaker = "Speaker";
    s.speaker_index = 0;
    s.sequence_number = 0;
    s.is_final = true;
    return s;
}

// Gives an empty list for a rejected segment. In tick its tokens are already in the ring and the
// horizon has moved, so a rejection does not undo either.
std::vector<Segment> slide_keep_if_speech(Segment s) {
    std::vector<Segment> out;
    if (mic_or_sliding_segment_has_speech_evidence(s)) out.push_back(std::move(s));
    return out;
}

// raw and norm run in parallel: index i is the same word in both. raw holds views, so the source
// text must outlive this struct.
struct SlideWords {
    std::vector<std::string_view> raw;
    std::vector<std::string> norm;
};

SlideWords slide_words(std::string_view text) {
    SlideWords w;
    w.raw = split_unicode_whitespace(text);
    w.norm.reserve(w.raw.size());
    for (auto r : w.raw) w.norm.push_back(norm_word(r));
    return w;
}

// Rebuilds the text with single spaces, whatever whitespace stood between the words before.
std::string slide_join_kept(const SlideWords& w, const std::vector<bool>& removed) {
    std::string out;
    for (std::size_t i = 0; i < w.raw.size(); ++i) {
        if (removed[i]) continue;
        if (!out.empty()) out.push_back(' ');
        out.append(w.raw[i]);
    }
    return out;
}

// Both ranges must lie within the word list; callers check that before calling.
bool slide_same_words(const SlideWords& w, std::size_t a, std::size_t b, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (w.norm[a + k] != w.norm[b + k]) return false;
    return true;
}

}  // namespace

// With 16000, 6.0 and 2.0 the window is 96000 samples and the overlap 32000. The reserve of 128000
// leaves room for slid-out samples to pile up before push_samples has to move anything.
SlidingWhisperStream::SlidingWhisperStream(std::uint64_t sample_rate, double window_s, double overlap_s)
    : window_samples_(static_cast<std::uint64_t>(window_s * static_cast<double>(sample_rate))),
      overlap_samples_(static_cast<std::uint64_t>(overlap_s * static_cast<double>(sample_rate))),
      sample_rate_(sample_rate) {
    buffer_.reserve(window_samples_ + overlap_samples_);
}

void SlidingWhisperStream::push_samples(std::span<const float> samples) {
    // Compacts only when the append would not fit the capacity, so most small pushes just append.
    // head_ returns to 0 with the erase, which keeps window() on the same samples.
    if (head_ > 0 && buffer_.size() + samples.size() > buffer_.capacity()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    const std::size_t length = buffer_.size() - head_;
    if (length > window_samples_) {
        // Start time moves with the dropped samples, so buffer_end_s grows by exactly the audio
        // pushed. At 16 kHz, pushing 1600 samples into a full window drops 1600 and moves the
        // start by 0.1 s.
        std::size_t drop = length - window_samples_;
        head_ += drop;
        buffer_start_s_ += static_cast<double>(drop) / static_cast<double>(sample_rate_);
    }
}

void SlidingWhisperStream::advance_to(double t) {
    const double end = buffer_end_s();
    // Covers NaN and infinity as well as times already reached, before the value is converted to a
    // sample count.
    if (!std::isfinite(t) || !(t > end)) return;
    const auto rate = static_cast<double>(sample_rate_);
    const auto gap = static_cast<std::uint64_t>(std::llround((t - end) * rate));
    const std::uint64_t pad = std::min(gap, window_samples_);
    // Only silence is left in the window once the gap is longer: its time is all that moves.
    push_samples(std::vector<float>(static_cast<std::size_t>(pad), 0.0f));
    // For a 10 s gap at 16 kHz with a 96000-sample window, 96000 zeros are pushed and the other
    // 64000 samples add 4 s to the start, so the end lands on t.
    buffer_start_s_ += static_cast<double>(gap - pad) / rate;
}

double SlidingWhisperStream::buffer_end_s() const {
    return buffer_start_s_ + static_cast<double>(buffered_samples()) / static_cast<double>(sample_rate_);
}

bool SlidingWhisperStream::is_due() const {
    return buffer_end_s() - emitted_until_s_ >=
           static_cast<double>(overlap_samples_) / static_cast<double>(sample_rate_);
}

// On a quiet window the horizon jumps to the buffer's end, so is_due stays false until another
// overlap of audio has arrived.
bool SlidingWhisperStream::passes_speech_gate() {
    if (loud_since(buffer_start_s_)) return true;
    emitted_until_s_ = buffer_end_s();
    return false;
}

bool SlidingWhisperStream::loud_since(double from_s) const {
    const auto w = window();
    const double offset = (from_s - buffer_start_s_) * static_cast<double>(sample_rate_);
    // A time before the window starts the scan at its first sample; one past its end leaves
    // nothing to scan and gives false.
    const std::size_t from = offset > 0.0 ? std::min(static_cast<std::size_t>(offset), w.size()) : 0;
    for (std::size_t at = from; at < w.size(); at += kGateBlock) {
        const std::size_t len = std::min(kGateBlock, w.size() - at);
        // Measured per block, 0.2 s at 16 kHz, so a short word is not averaged away by silence
        // around it. The last block may be shorter.
        if (audio::rms(w.subspan(at, len)) >= rms_gate_) return true;
    }
    return false;
}

bool SlidingWhisperStream::skip_quiet_tick() {
    if (buffered_samples() == 0 || words_waiting_ || loud_since(decoded_end_s_)) return false;
    // The result is ignored on purpose: older loud audio may still be in the window, and then the
    // horizon stays where it is.
    passes_speech_gate();
    return true;
}

// Text and time must both match, so the same word spoken again more than 0.3 s later counts as
// new.
bool SlidingWhisperStream::in_ring(std::string_view norm, double start) const {
    for (const auto& r : recent_tokens_)
        if (std::abs(r.start - start) <= kSlideAgreeS && r.norm == norm) return true;
    return false;
}

void SlidingWhisperStream::remember(const TokenTiming& token) {
    if (recent_tokens_.size() >= kRingCapacity) recent_tokens_.pop_front();
    recent_tokens_.push_back({slide_ring_norm(token.text), token.start});
}

namespace {

// The lambda holds the engine by reference, so the decoder must not outlive it; here it lasts for
// one call.
WindowDecoder slide_engine_decoder(TranscriptionEngine& engine) {
    return [&engine](std::span<const float> samples, std::string_view prompt, double offset) {
        return engine.transcribe_with_prompt(samples, prompt, offset);
    };
}

}  // namespace

Result<std::vector<Segment>> SlidingWhisperStream::tick(TranscriptionEngine& engine) {
    return tick(slide_engine_decoder(engine));
}

Result<std::vector<Segment>> SlidingWhisperStream::flush(TranscriptionEngine& engine) {
    return flush(slide_engine_decoder(engine));
}

Result<std::vector<Segment>> SlidingWhisperStream::tick(const WindowDecoder& decode) {
    if (buffered_samples() == 0 || !passes_speech_gate()) return std::vector<Segment>{};
    auto decoded = decode(window(), prompt_tail_, buffer_start_s_);
    if (!decoded) return std::unexpected(std::move(decoded.error()));

    std::vector<TokenTiming> current;
    for (const auto& seg : *decoded) current.insert(current.end(), seg.tokens.begin(), seg.tokens.end());

    std::vector<TokenTiming> kept;
    for (const auto& tok : current) {
        // The 0.3 s margin admits tokens whose start shifted slightly back between decodes; the
        // ring check below stops those already emitted from coming out twice.
        if (!(tok.start >= emitted_until_s_ - kSlideAgreeS)) continue;
        // Agreement is judged on start time alone, not on text. The first decode has no
        // predecessor, so it keeps nothing.
        bool agreed = std::any_of(prev_tokens_.begin(), prev_tokens_.end(), [&](const TokenTiming& p) {
            return std::abs(p.start - tok.start) <= kSlideAgreeS;
        });
        if (!agreed || in_ring(slide_ring_norm(tok.text), tok.start)) continue;
        kept.push_back(tok);
    }
    // Replaced only after the loop above, which still compares against the older decode.
    prev_tokens_ = std::move(current);
    decoded_end_s_ = buffer_end_s();
    for (const auto& tok : kept) {
        remember(tok);
        // The horizon moves to the latest kept start and never backwards here.
        if (tok.start > emitted_until_s_) emitted_until_s_ = tok.start;
    }
    // Runs after remember and the horizon update, so tokens kept just now are found in the ring
    // and do not count as waiting. A true result makes skip_quiet_tick let the next decode happen
    // even in silence.
    words_waiting_ = std::any_of(prev_tokens_.begin(), prev_tokens_.end(), [&](const TokenTiming& t) {
        return t.start >= emitted_until_s_ - kSlideAgreeS && !in_ring(slide_ring_norm(t.text), t.start);
    });
    // Nothing agreed yet: the horizon stays, so the stream stays due and the next decode can
    // confirm what this one saw.
    if (kept.empty()) return std::vector<Segment>{};

    auto out = slide_keep_if_speech(slide_segment(std::move(kept)));
    update_prompt_tail(out);
    return out;
}

Result<std::vector<Segment>> SlidingWhisperStream::flush(const WindowDecoder& decode) {
    if (buffered_samples() == 0 || !passes_speech_gate()) return std::vector<Segment>{};
    auto decoded = decode(window(), prompt_tail_, buffer_start_s_);
    if (!decoded) return std::unexpected(std::move(decoded.error()));

    std::vector<TokenTiming> kept;
    for (const auto& seg : *decoded)
        for (const auto& tok : seg.tokens)
            if (tok.start >= emitted_until_s_) kept.push_back(tok);
    // Set even when no token was kept, so the audio decoded here no longer counts toward is_due.
    emitted_until_s_ = buffer_end_s();
    if (kept.empty()) return std::vector<Segment>{};
    auto out = slide_keep_if_speech(slide_segment(std::move(kept)));
    update_prompt_tail(out);
    return out;
}

void SlidingWhisperStream::update_prompt_tail(std::span<const Segment> segments) {
    for (const auto& s : segments) {
        std::string_view t = trim_unicode(s.text);
        if (t.empty()) continue;
        if (!prompt_tail_.empty() && prompt_tail_.back() != ' ') prompt_tail_.push_back(' ');
        prompt_tail_.append(t);
    }
    // Cut by characters, not bytes, so a multi-byte character is not split. Only the size of the
    // view is used, and the oldest text is erased from the front.
    std::string_view tail = last_utf8_chars(prompt_tail_, kPromptChars);
    if (tail.size() < prompt_tail_.size()) prompt_tail_.erase(0, prompt_tail_.size() - tail.size());
}

// Punctuation inside a word survives: "(Don't)," becomes "don't". A word made only of punctuation
// gives an empty string.
std::string norm_word(std::string_view word) {
    std::u32string cps = code_points(word);
    auto strip = [](char32_t c) { return is_ascii_punctuation(c) || is_unicode_whitespace(c); };
    std::size_t b = 0, e = cps.size();
    while (b < e && strip(cps[b])) ++b;
    while (e > b && strip(cps[e - 1])) --e;
    // Trimmed characters are single-byte or whitespace; find the byte range by re-walking.
    std::size_t lead_bytes = 0, tail_bytes = 0;
    auto bytes_of = [](char32_t c) -> std::size_t { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; };
    for (std::size_t i = 0; i < b; ++i) lead_bytes += bytes_of(cps[i]);
    for (std::size_t i = e; i < cps.size(); ++i) tail_bytes += bytes_of(cps[i]);
    // Catches a fully stripped word and keeps the length below from wrapping. For "(Yes)," lead is
    // 1 and tail 2 of 6 bytes, leaving "Yes".
    if (lead_bytes + tail_bytes >= word.size()) return {};
    return to_lower_utf8(word.substr(lead_bytes, word.size() - lead_bytes - tail_bytes));
}

bool mic_or_sliding_segment_has_speech_evidence(const Segment& segment) {
    std::size_t alnum = 0;
    for (char32_t c : code_points(segment.text))
        if (is_unicode_alphanumeric(c)) ++alnum;
    // A single letter or digit, or a segment without tokens, is rejected whatever its probability.
    if (alnum < 2 || segment.tokens.empty()) return false;
    // Two tokens with letters or digits are enough on their own; with fewer, the mean over all
    // tokens, punctuation included, must reach the threshold.
    const auto lexical = std::ranges::count_if(segment.tokens, [](const auto& t) { return has_alphanumeric(t.text); });
    // Compared as float, as the probabilities are: a 0.65 token must meet a 0.65 threshold.
    return lexical >= 2 ||
           static_cast<float>(mean_token_prob(segment.tokens)) >= static_cast<float>(kSlideEvidenceProb);
}

std::string collapse_loops_in_text(std::string_view text) {
    SlideWords w = slide_words(text);
    const std::size_t count = w.raw.size();
    if (count < 4) return std::string(text);
    // Longest phrase first, and the first length that removes anything ends the search. For "we
    // can we can we can go", n = 3 would need 9 words of the 7, so n = 2 finds three copies and
    // drops words 2 to 5. Single words are not a phrase length of their own: six times "no"
    // becomes "no no".
    for (std::size_t n = 30; n >= 2; --n) {
        // Short phrases must loop three times before they count as a loop; longer ones twice.
        const std::size_t min_copies = n <= 4 ? 3 : 2;
        if (count < n * min_copies) continue;
        std::vector<bool> removed(count, false);
        bool any = false;
        std::size_t i = 0;
        while (i + n * min_copies <= count) {
            std::size_t copies = 1;
            while (i + (copies + 1) * n <= count && slide_same_words(w, i, i + copies * n, n)) ++copies;
            if (copies >= min_copies) {
                for (std::size_t k = i + n; k < i + copies * n; ++k) removed[k] = true;
                any = true;
                i += copies * n;
            } else {
                ++i;
            }
        }
        if (any) return slide_join_kept(w, removed);
    }
    return std::string(text);
}

std::string collapse_near_repeats_in_text(std::string_view text) {
    SlideWords w = slide_words(text);
    const std::size_t count = w.raw.size();
    // Two copies of the shortest phrase, three words, need at least six.
    if (count < 6) return std::string(text);
    std::vector<bool> removed(count, false);
    bool any = false;
    for (std::size_t j = 0; j < count; ++j) {
        if (removed[j]) continue;
        bool matched = false;
        for (std::size_t n = 12; n >= 3 && !matched; --n) {
            if (j + n > count) continue;
            bool all_empty = true;
            for (std::size_t k = j; k < j + n; ++k) all_empty = all_empty && w.norm[k].empty();
            // Words of pure punctuation all normalise to empty and would match each other, so a
            // phrase needs at least one real word.
            if (all_empty) continue;
            for (std::size_t l = j + n; l <= j + n + 6 && l + n <= count; ++l) {
                bool gap_touched = false;
                for (std::size_t k = j + n; k < l; ++k) gap_touched = gap_touched || removed[k];
                // Stops the search, since a larger l would have the same removed word in its gap.
                if (gap_touched) break;
                bool candidate_touched = false;
                for (std::size_t k = l; k < l + n; ++k) candidate_touched = candidate_touched || removed[k];
                if (candidate_touched) continue;
                if (slide_same_words(w, j, l, n)) {
                    for (std::size_t k = l; k < l + n; ++k) removed[k] = true;
                    any = matched = true;
                    break;
                }
            }
        }
    }
    return any ? slide_join_kept(w, removed) : std::string(text);
}

}  // namespace qv::transcription
