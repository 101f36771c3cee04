#include "repass/microphone_decode.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/sample_math.h"
#include "core/log.h"
#include "db/segments.h"
#include "db/telemetry.h"
#include "repass/full_decode_focus.h"
#include "repass/full_decode_rows.h"

namespace qv::repass {

namespace {

// Audio this close to a microphone row belongs to it, so the row's first and last words are not
// decoded twice; a stretch shorter than kMinStretchSecs is not worth a decode of its own.
constexpr double kRowMarginSecs = 0.5;
constexpr double kMinStretchSecs = 1.0;
// Under whisper's 30 s window, so a piece is one decode.
constexpr double kWindowSecs = 28.0;
// A word cut by one window's edge is whole in the next; rows already stored from the first
// window cover the overlap, so it is not inserted twice.
constexpr double kWindowOverlapSecs = 1.0;

std::vector<db::TranscriptSegment> microphone_rows(std::span<const db::TranscriptSegment> rows) {
    std::vector<db::TranscriptSegment> out;
    for (const auto& r : rows)
        if (r.audio_source == db::kMicrophoneLane && r.start_time_seconds < r.end_time_seconds) out.push_back(r);
    return out;
}

}  // namespace

std::vector<MicrophoneWindow> microphone_uncovered_windows(std::span<const float> samples,
                                                           std::span<const db::TranscriptSegment> rows) {
    const double duration = static_cast<double>(samples.size()) / kSampleRate;
    std::vector<std::pair<double, double>> covered;
    for (const auto& r : microphone_rows(rows))
        if (std::isfinite(r.start_time_seconds) && std::isfinite(r.end_time_seconds))
            covered.emplace_back(r.start_time_seconds - kRowMarginSecs, r.end_time_seconds + kRowMarginSecs);
    std::sort(covered.begin(), covered.end());

    std::vector<std::pair<double, double>> stretches;
    double at = 0.0;
    for (const auto& [from, to] : covered) {
        if (from > at) stretches.emplace_back(at, std::min(from, duration));
        at = std::max(at, to);
    }
    if (at < duration) stretches.emplace_back(at, duration);

    std::vector<MicrophoneWindow> out;
    for (const auto& [from, to] : stretches) {
        if (to - from < kMinStretchSecs) continue;
        for (double start = from;;) {
            const double end = std::min(start + kWindowSecs, to);
            const std::size_t a = sample_index(start, samples.size());
            const std::size_t b = sample_index(end, samples.size());
            if (b > a && audio::rms(samples.subspan(a, b - a)) >= kSilenceRms) out.push_back({start, end});
            if (end >= to) break;
            start = end - kWindowOverlapSecs;
        }
    }
    return out;
}

std::size_t decode_uncovered_microphone(const std::string& session_id, db::Database& db, const MicrophoneDecode& decode,
                                        std::span<const float> samples, std::span<const MicrophoneWindow> windows,
                                        std::span<const db::TranscriptSegment> rows, const std::string& user_label) {
    const auto short_id = db::short_session_id(session_id);
    if (windows.empty()) return 0;
    qv::log("[full-decode-reconcile] microphone windows no live row covers={} session={}", windows.size(), short_id);
    std::vector<db::TranscriptSegment> mine = microphone_rows(rows);
    const DecodedRowOwner owner{.audio_source = std::string(db::kMicrophoneLane), .speaker = user_label,
                                .speaker_index = 0};
    std::size_t inserted = 0;
    for (const auto& w : windows) {
        const std::size_t a = sample_index(w.start, samples.size());
        const std::size_t b = sample_index(w.end, samples.size());
        auto decoded = decode(samples.subspan(a, b - a), w.start);
        if (decoded) clamp_to_audio(*decoded, w.start, w.start + static_cast<double>(b - a) / kSampleRate);
        if (!decoded) {
            qv::log("[full-decode-reconcile] microphone decode failed start={:.2f} end={:.2f} session={}: {}", w.start,
                    w.end, short_id, decoded.error().message());
            continue;
        }
        const std::size_t n = insert_uncovered_decoded_rows(session_id, db, mine, *decoded, owner);
        inserted += n;
        if (n == 0) continue;
        // The windows overlap: what one stored is covered for the next.
        if (auto fresh = db::get_segments(db, session_id)) mine = microphone_rows(*fresh);
    }
    qv::log("[full-decode-reconcile] microphone rows inserted={} session={}", inserted, short_id);
    return inserted;
}

}  // namespace qv::repass
