/*
 * Asks a language model, from transcript text alone, whether the speaker changes at given times.
 * run_verification_loop cuts the times into batches, and verify_boundaries sends each batch as one
 * joint request or as single ones. Both ways give one verdict per candidate in input order, and
 * trouble of any kind becomes an UNSURE verdict whose reason text tells what happened.
 * is_failed_check later reads that text to tell failed checks from real answers. The share of
 * cases answered in a batch goes to BatchSizeController, which sets the size of the next one.
 */
#include "speaker/batch_verify.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/number.h"
#include "core/quoted_text.h"
#include "core/text.h"
#include "core/unicode.h"
#include "llm/llm_priority.h"
#include "speaker/speaker_label_neighbor_repair_parse.h"

namespace qv::speaker {

// The two modes' system prompts differ only in how the cases come and what the answer holds.
#define QV_VERIFY_JOB                                                                                       \
    " is to decide whether the [BOUNDARY] is a moment when a DIFFERENT person started speaking, or whether " \
    "the same person is still talking.\n"                                                                    \
    "\n"                                                                                                     \
    "Use ONLY the text you see — do not invent speakers or pretend you can hear voices. Reason about what "  \
    "the speech on either side is doing: does it read as one person continuing a thought, or a new person "  \
    "responding/replying/interjecting?\n"                                                                    \
    "\n"                                                                                                     \
    "Respond with EXACTLY ONE JSON object on a single line, no prose around it:\n"                            \
    "\n"
// The key names and the three verdict words asked for in the prompts are the ones verdict_fields
// looks up, so prompt and parser have to change together.
#define QV_VERIFY_SCALE                                                           \
    "- YES = the boundary is a real speaker change.\n"                            \
    "- NO = same speaker continues across the boundary.\n"                        \
    "- UNSURE = text alone is genuinely ambiguous (use sparingly).\n"             \
    "- confidence = your confidence in `verdict` being correct, where 1.0 is\n"   \
    "  certain and 0.0 is no idea. Be calibrated: if you'd say YES but the\n"     \
    "  evidence is thin, use 0.5-0.6.\n"                                          \
    "\n"                                                                          \
    "Do not output anything other than the JSON object."

// The shared job text starts with " is to decide", so the literal in front of it must end in the
// middle of the sentence and without a space.
const std::string_view kSingleVerifySystemPrompt =
    "You are a speaker-change verifier. You will see a short transcript excerpt with a [BOUNDARY] marker "
    "between two adjacent text spans, plus a clock-time `t` for that boundary. Your job" QV_VERIFY_JOB
    "{\"verdict\": \"YES\"|\"NO\"|\"UNSURE\", \"confidence\": 0.0-1.0, \"reason\": \"one short sentence\"}\n"
    "\n" QV_VERIFY_SCALE;

// Asks for an object with a "verdicts" list, because first_object looks for braces and wouldn't
// return a bare array. Any order is allowed since batch_answers matches entries by case_id.
const std::string_view kBatchVerifySystemPrompt =
    "You are a speaker-change verifier. You will receive a JSON list of cases. Each case shows a transcript "
    "excerpt with a `[BOUNDARY at t=X.XXs]` marker between two adjacent text spans, plus a clock-time `t` for "
    "that boundary. Your job, for EACH case," QV_VERIFY_JOB
    "{\"verdicts\": [{\"case_id\": <int>, \"verdict\": \"YES\"|\"NO\"|\"UNSURE\", \"confidence\": 0.0-1.0, "
    "\"reason\": \"<one short sentence>\"} ...]}\n"
    "\n"
    "The list MUST contain one entry per case_id you saw, in any order.\n"
    "\n" QV_VERIFY_SCALE;

#undef QV_VERIFY_JOB
#undef QV_VERIFY_SCALE

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace parse = speaker_label_neighbor_repair::parse;

// A batch of 20 may write 2,048 tokens, minutes on a slow machine, and the re-pass runs after the meeting;
// a shorter limit turns slow answers into failures. One verdict with a short reason fits in 220 tokens.
constexpr std::uint32_t kRequestSeconds = 300;
constexpr std::uint32_t kSingleMaxTokens = 220;
// The batch size steps up this ladder while answers stay accurate and back down when they slip:
// single checks are the safe floor, and the top is the batch of 20 the limit above allows for.
constexpr std::uint32_t kBatchSizes[] = {1, 5, 10, 20};

// Uses the steady clock, so setting the system time during a request can't distort the latency.
std::uint64_t ms_since(Clock::time_point started) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

// Returns the raw response body, or the transport error. Parsing is left to the callers because
// each mode reports an unreadable body differently.
Result<std::string> post_verify_request(const BatchVerifyConfig& config, std::string_view system,
                                        std::string_view user, std::uint32_t max_tokens) {
    const Json body = {
        {"messages", Json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}})},
        {"max_tokens", max_tokens},
        {"temperature", config.temperature},
    };
    return llm::llm_priority::post_json(config.llm_url, dump_json(body), kRequestSeconds);
}

VerifyVerdict unsure(std::string reason, double confidence, std::uint64_t latency_ms) {
    return {.verdict = "UNSURE", .confidence = confidence, .reason = std::move(reason), .latency_ms = latency_ms};
}

// The first balanced {...} of the reply once code fences are gone. Every "}" counts, also one
// before the object, exactly as the depth scan reads the text.
std::optional<std::string> first_object(std::string_view reply) {
    const std::string text = parse::strip_code_fences(reply);
    long depth = 0;
    std::optional<std::size_t> start;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') {
            // Set once, at the outermost brace; inner braces only change the depth. From Sure:
            // {"a":{"b":1}} ok the result is {"a":{"b":1}}. A reply cut off before its last brace
            // never gets back to depth 0 and yields nothing.
            if (depth == 0 && !start) start = i;
            ++depth;
        } else if (text[i] == '}') {
            --depth;
            if (start && depth == 0) return text.substr(*start, i - *start + 1);
        }
    }
    return std::nullopt;
}

// Starts from UNSURE at 0.5 and replaces only fields that are present with the right type.
// {"verdict":" yes ","confidence":1.7} gives YES at 1.0 with an empty reason, while a confidence
// sent as the string "0.9" is ignored and stays 0.5.
VerifyVerdict verdict_fields(const Json& answer, std::uint64_t latency_ms) {
    VerifyVerdict v{.verdict = "UNSURE", .confidence = 0.5, .reason = {}, .latency_ms = latency_ms};
    if (auto it = answer.find("verdict"); it != answer.end() && it->is_string()) {
        const std::string word = to_upper_full(trim_unicode(it->get_ref<const std::string&>()));
        if (word == "YES" || word == "NO" || word == "UNSURE") v.verdict = word;
    }
    if (auto it = answer.find("confidence"); it != answer.end() && it->is_number()) v.confidence = it->get<double>();
    v.confidence = std::clamp(v.confidence, 0.0, 1.0);
    if (auto it = answer.find("reason"); it != answer.end() && it->is_string()) v.reason = it->get<std::string>();
    return v;
}

// Checks one boundary with its own request. Each stage that can fail returns early with its own
// reason: no context, transport, response body, empty reply, no object, unreadable object. The
// caller therefore always gets a verdict and never an error.
VerifyVerdict verify_one(double t, const BatchVerifyConfig& config) {
    const std::string user = build_user_prompt(config.segments, t);
    // The prompt is empty only when there are no segments; no request is sent then, hence the
    // latency of 0.
    if (user.empty()) return unsure("no transcript context — keeping cluster boundary", 1.0, 0);
    const auto started = Clock::now();
    // The smaller limit wins, so a config made for batches doesn't let a single answer run long.
    auto body = post_verify_request(config, kSingleVerifySystemPrompt, user,
                                    std::min(config.max_tokens, kSingleMaxTokens));
    const std::uint64_t latency = ms_since(started);
    if (!body) return unsure(fmt::format("LLM transport error: {}", body.error().message()), 1.0, latency);
    // There are two layers of JSON: the server's response here, and further down the object the
    // model wrote inside its answer text.
    auto outer = parse_ordered_json(*body);
    if (!outer)
        return unsure(fmt::format("response not JSON: {} (resp first 200: {})", outer.error().message(),
                                  truncate_utf8(*body, 200)),
                      1.0, latency);
    const std::string reply = parse::answer_text(*outer);
    if (trim_unicode(reply).empty()) return unsure("empty response", 0.5, latency);
    const auto object = first_object(reply);
    if (!object) return unsure(fmt::format("no JSON found in: {}", truncate_utf8(reply, 100)), 0.5, latency);
    auto answer = parse_ordered_json(*object);
    if (!answer)
        return unsure(fmt::format("JSON parse error: {} (input: {})", answer.error().message(),
                                  truncate_utf8(*object, 200)),
                      0.5, latency);
    return verdict_fields(*answer, latency);
}

// Requests run one after another, so the result's latency is the time for all of them, while each
// verdict keeps its own.
BatchVerifyResult verify_single(std::span<const BoundaryCandidate> candidates, const BatchVerifyConfig& config) {
    const auto started = Clock::now();
    BatchVerifyResult out;
    for (const auto& c : candidates) out.verdicts.push_back(verify_one(c.t, config));
    out.latency_ms = ms_since(started);
    return out;
}

// Builds the case list by hand, one case per line. case_id is the position within this batch,
// starting at 0, which is what batch_answers checks the returned ids against.
std::string batch_user_prompt(std::span<const BoundaryCandidate> candidates,
                              std::span<const SegmentTranscript> segments) {
    std::string user =
        "Please judge the following cases and return the JSON object described in the system prompt.\n\nCASES:\n[\n";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0) user += ",\n";
        // Doubled braces are how fmt writes a literal one. The excerpt goes through dump_json to
        // become a JSON string, since its quotes and line feeds would otherwise break the list.
        user += fmt::format("  {{\"case_id\": {}, \"location_t\": {:.2f}, \"prompt\": {}}}", i, candidates[i].t,
                            dump_json(Json(build_user_prompt(segments, candidates[i].t))));
    }
    user += "\n]\n";
    return user;
}

// Answers by case id, a later answer for one id replacing the earlier; empty when the reply
// holds no readable verdict list.
std::map<std::size_t, Json> batch_answers(std::string_view reply, std::size_t cases) {
    std::map<std::size_t, Json> by_case;
    const auto object = first_object(reply);
    if (!object) return by_case;
    auto answer = parse_ordered_json(*object);
    if (!answer || !answer->is_object()) return by_case;
    auto list = answer->find("verdicts");
    if (list == answer->end() || !list->is_array()) return by_case;
    for (const Json& element : *list) {
        if (!element.is_object()) continue;
        auto id = element.find("case_id");
        // Only whole, non-negative ids below the batch size count; a negative, fractional or text
        // id is skipped. With 3 cases and the ids 0, 2, 2, 7, the map holds 0 and the second entry
        // for 2, and case 1 is later counted as missing.
        if (id == element.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() >= cases) continue;
        // Stores a copy, because the parsed answer it comes from is gone when the function
        // returns.
        by_case[static_cast<std::size_t>(id->get<std::uint64_t>())] = element;
    }
    return by_case;
}

// Sends all candidates in one request and fills in a verdict for each, answered or not. As there
// is only one request, every verdict carries its full latency.
BatchVerifyResult verify_batched(std::span<const BoundaryCandidate> candidates, const BatchVerifyConfig& config) {
    const auto started = Clock::now();
    auto body = post_verify_request(config, kBatchVerifySystemPrompt, batch_user_prompt(candidates, config.segments),
                                    config.max_tokens);
    BatchVerifyResult out;
    out.latency_ms = ms_since(started);
    if (!body) {
        const std::string reason = fmt::format("LLM batch transport error: {}", body.error().message());
        out.verdicts.assign(candidates.size(), unsure(reason, 1.0, out.latency_ms));
        out.missing = candidates.size();
        // Tells run_verification_loop to leave this batch out of the size control: a transport
        // failure says nothing about how many cases the model can handle.
        out.answered = false;
        return out;
    }
    std::string reply;
    std::map<std::size_t, Json> by_case;
    // A body that isn't JSON leaves reply and by_case empty, so the loop below marks each case as
    // missing.
    if (auto outer = parse_ordered_json(*body)) {
        reply = parse::answer_text(*outer);
        by_case = batch_answers(reply, candidates.size());
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (auto it = by_case.find(i); it != by_case.end()) {
            // An entry that exists counts as returned even if its fields are unusable and it ends
            // up as UNSURE; missing counts only absent cases.
            out.verdicts.push_back(verdict_fields(it->second, out.latency_ms));
            continue;
        }
        out.verdicts.push_back(unsure(fmt::format("LLM batch did not return verdict for case {} (resp first 200: {})",
                                                  i, truncate_utf8(reply, 200)),
                                      0.5, out.latency_ms));
        ++out.missing;
    }
    return out;
}

}  // namespace

// Shows the model up to five spans: the anchor, which is the span the boundary stands in front of,
// and two on either side. Without segments the result is empty, which verify_one takes as "no
// context".
std::string build_user_prompt(std::span<const SegmentTranscript> segments, double t) {
    if (segments.empty()) return {};
    // Used when every span starts before t: the marker then goes in front of the last span.
    std::size_t anchor = segments.size() - 1;
    // A start within 0.01 s of t is tried first because times may differ by rounding. With starts
    // 0, 4, 9, 15 and t = 9.004, the search for a start at or after t alone would pick 15; this
    // picks 9, and the window is spans 0 to 3.
    auto near = std::find_if(segments.begin(), segments.end(),
                             [t](const SegmentTranscript& s) { return std::fabs(s.start - t) < 0.01; });
    if (near == segments.end())
        near = std::find_if(segments.begin(), segments.end(), [t](const SegmentTranscript& s) { return s.start >= t; });
    if (near != segments.end()) anchor = static_cast<std::size_t>(near - segments.begin());
    // The indexes are unsigned, so anchor - 2 would wrap to a huge number for anchor 0 or 1.
    const std::size_t first = anchor >= 2 ? anchor - 2 : 0;
    const std::size_t last = std::min(anchor + 2, segments.size() - 1);

    std::string out = "Transcript excerpt (text spans with start/end clock times):\n";
    for (std::size_t i = first; i <= last; ++i) {
        if (i == anchor) out += fmt::format("\n  [BOUNDARY at t={:.2f}s]", t);
        out += fmt::format("\n  t={:.2f}-{:.2f}  {}", segments[i].start, segments[i].end,
                           quoted_text(trim_unicode(segments[i].text)));
    }
    out += fmt::format("\n\nIs the [BOUNDARY at t={:.2f}s] a moment when a DIFFERENT person started speaking?", t);
    return out;
}

// A lone candidate takes the single prompt whatever the batch size, and a batch size of 0 or 1
// checks several candidates one by one. Without candidates no request is made.
BatchVerifyResult verify_boundaries(std::span<const BoundaryCandidate> candidates, const BatchVerifyConfig& config) {
    if (candidates.empty()) return {};
    if (candidates.size() == 1 || config.batch_size < 2) return verify_single(candidates, config);
    return verify_batched(candidates, config);
}

std::uint32_t BatchSizeController::current_size() const { return kBatchSizes[level_]; }

// Moves one step up after five good batches in a row and one step down after three bad ones in a
// row; a result of the other kind resets the streak. From size 5, five good batches lead to 10,
// and three bad ones then lead back to 5.
std::uint32_t BatchSizeController::record_batch(float accuracy) {
    accuracy = std::clamp(accuracy, 0.0f, 1.0f);
    saturating_increment(batches_since_change_);
    // One missing case in 10, or two in 20, is exactly 0.9 and still good. One missing in 5 gives
    // 0.8 and counts as bad.
    if (accuracy >= 0.9f) {
        consecutive_bad_ = 0;
        saturating_increment(consecutive_good_);
        // The last index of kBatchSizes is 3, so stepping up only from level 2 or below keeps
        // current_size() inside the array.
        if (level_ <= 2 && batches_since_change_ >= 2 && consecutive_good_ >= 5) {
            ++level_;
            consecutive_good_ = 0;
            batches_since_change_ = 0;
        }
    } else {
        consecutive_good_ = 0;
        saturating_increment(consecutive_bad_);
        if (level_ > 0 && consecutive_bad_ >= 3) {
            --level_;
            consecutive_bad_ = 0;
            batches_since_change_ = 0;
        }
    }
    return current_size();
}

// Compares the beginnings of the reason texts written in verify_one and verify_batched. Rewording
// one of those without this list would turn a failed check into an ordinary UNSURE answer.
bool is_failed_check(std::string_view reason) {
    return reason.starts_with("LLM batch transport error") || reason.starts_with("LLM transport error") ||
           reason.starts_with("response not JSON") || reason.starts_with("no transcript context");
}

// Calls on_verdict for each time in order, on the calling thread, after the batch it belongs to
// has finished. Failed checks are reported too, without an is_real_conf.
LoopStats run_verification_loop(std::span<const double> times, std::span<const SegmentTranscript> transcripts,
                                std::string_view llm_url, std::string_view tag,
                                const std::function<void(const LoopVerdict&)>& on_verdict) {
    LoopStats stats;
    BatchSizeController controller;
    std::vector<BoundaryCandidate> batch;
    for (std::size_t p = 0; p < times.size();) {
        // The last batch may be smaller than the current size: 12 times at a steady size of 5 go
        // out as 5, 5 and 2. The size is at least 1, so p always advances and the loop ends.
        const std::size_t items = std::min<std::size_t>(controller.current_size(), times.size() - p);
        batch.clear();
        for (std::size_t i = 0; i < items; ++i) batch.push_back({.t = times[p + i]});
        // batch_size is the real number of items, which makes verify_boundaries use single mode
        // exactly when one item is left, matching the token limit chosen below.
        const BatchVerifyConfig config{.segments = transcripts,
                                       .llm_url = std::string(llm_url),
                                       .batch_size = std::max<std::size_t>(items, 1),
                                       .max_tokens = items == 1 ? kSingleMaxTokens : 2048,
                                       .temperature = 0.0f};
        const BatchVerifyResult result = verify_boundaries(batch, config);
        ++stats.calls;
        stats.total_ms = saturating_add(stats.total_ms, result.latency_ms);
        stats.max_ms = std::max(stats.max_ms, result.latency_ms);
        if (result.answered) {
            const float accuracy =
                result.missing == 0 ? 1.0f : static_cast<float>(items - result.missing) / static_cast<float>(items);
            // Called after the batch is done, so a new size takes effect with the next one.
            const std::uint32_t next = controller.record_batch(accuracy);
            if (next != items) log("{}[llm-batch] accuracy gate: K {} → {} (acc={:.3f})", tag, items, next, accuracy);
        }
        for (std::size_t j = 0; j < result.verdicts.size(); ++j) {
            const VerifyVerdict& v = result.verdicts[j];
            // The pointer refers to this round's result, which is destroyed at the end of the
            // round; a callback that wants to keep the verdict has to copy it. index is the
            // position in times, not in the batch.
            LoopVerdict out{.index = p + j, .batch_items = items, .verdict = &v, .is_real_conf = std::nullopt};
            if (is_failed_check(v.reason)) ++stats.failures;
            else out.is_real_conf = v.verdict == "NO" ? 1.0 - v.confidence : v.verdict == "YES" ? v.confidence : 0.5;
            on_verdict(out);
        }
        p += items;
    }
    return stats;
}

}  // namespace qv::speaker
