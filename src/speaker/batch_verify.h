// Asks the local model whether candidate speaker boundaries are moments where a different person
// started speaking, judging from the transcript around each one alone. A call sends one request
// per candidate (single mode) or one for all of them (batched mode); the callers pick the batch
// size with a BatchSizeController, which grows while the model answers every case and shrinks
// when it starts to drop them.
//
// Nothing here fails: every problem becomes an "UNSURE" verdict whose reason says what went
// wrong; reasons that begin with a transport prefix (is_failed_check) mean the model never
// judged the case. Requests go through the priority lanes and block the calling thread up to
// 300 s each. The controller belongs to one caller's loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::speaker {

struct SegmentTranscript {
    std::string text;
    double start = 0.0;   // seconds on the recording's clock
    double end = 0.0;
};

struct BoundaryCandidate {
    double t = 0.0;
};

struct BatchVerifyConfig {
    std::span<const SegmentTranscript> segments;   // in time order
    std::string llm_url;                           // the chat-completions endpoint
    std::size_t batch_size = 1;
    std::uint32_t max_tokens = 2048;
    float temperature = 0.0f;
};

struct VerifyVerdict {
    std::string verdict;   // "YES", "NO" or "UNSURE"
    double confidence = 0.0;
    std::string reason;
    std::uint64_t latency_ms = 0;
    bool operator==(const VerifyVerdict&) const = default;
};

struct BatchVerifyResult {
    std::vector<VerifyVerdict> verdicts;   // one per candidate, in candidate order
    std::uint64_t latency_ms = 0;
    std::uint64_t missing = 0;             // candidates the model gave no verdict for
    bool answered = true;                  // false only when a batched request failed in transport
};

BatchVerifyResult verify_boundaries(std::span<const BoundaryCandidate> candidates, const BatchVerifyConfig& config);

// The transcript excerpt around one boundary; "" without segments.
std::string build_user_prompt(std::span<const SegmentTranscript> segments, double t);

// The model's system prompts of the two modes.
extern const std::string_view kSingleVerifySystemPrompt;
extern const std::string_view kBatchVerifySystemPrompt;

// Batch sizes 1, 5, 10, 20: five good batches (accuracy >= 0.9) in a row, at least two since the
// last change, step up; three bad ones step down.
class BatchSizeController {
public:
    std::uint32_t record_batch(float accuracy);
    std::uint32_t current_size() const;
    std::size_t level() const { return level_; }

private:
    std::size_t level_ = 0;
    std::uint32_t consecutive_good_ = 0;
    std::uint32_t consecutive_bad_ = 0;
    std::uint32_t batches_since_change_ = 0;
};

// A reason saying the model never judged the case (transport, a body that is not JSON, no
// transcript).
bool is_failed_check(std::string_view reason);

// One verdict of the verification loop, with the model's belief that the boundary is real:
// the confidence for "YES", 1 - confidence for "NO", 0.5 otherwise; none for a failed check.
struct LoopVerdict {
    std::size_t index = 0;        // position among the loop's items
    std::size_t batch_items = 0;
    const VerifyVerdict* verdict = nullptr;
    std::optional<double> is_real_conf;
};

struct LoopStats {
    std::uint64_t calls = 0;
    std::uint64_t failures = 0;
    std::uint64_t total_ms = 0;   // saturating
    std::uint64_t max_ms = 0;
};

// Verifies `times` in batches that start at one item and follow a fresh BatchSizeController.
// A change of batch size is logged as "<tag>[llm-batch] accuracy gate: ..." with `tag` such as
// "[ensemble]"; every verdict is handed to `on_verdict` in item order.
LoopStats run_verification_loop(std::span<const double> times, std::span<const SegmentTranscript> transcripts,
                                std::string_view llm_url, std::string_view tag,
                                const std::function<void(const LoopVerdict&)>& on_verdict);

}  // namespace qv::speaker
