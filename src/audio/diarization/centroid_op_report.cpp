/*
 * Keeps one process-wide callback behind a mutex and passes each reported record to it on the
 * reporting thread; with none set, a report does nothing.
 */
#include "audio/diarization/centroid_op_report.h"

#include <memory>
#include <mutex>

namespace qv::audio::diarization {
namespace {

std::mutex g_centroid_reporter_mutex;
std::shared_ptr<const CentroidOpReporter> g_centroid_reporter;

}  // namespace

void set_centroid_op_reporter(CentroidOpReporter reporter) {
    auto next = reporter ? std::make_shared<const CentroidOpReporter>(std::move(reporter)) : nullptr;
    std::lock_guard lock(g_centroid_reporter_mutex);
    g_centroid_reporter = std::move(next);
}

void report_centroid_op(const CentroidOpRecord& record) {
    std::shared_ptr<const CentroidOpReporter> reporter;
    {
        // The lock covers only the pointer copy. The callback runs unlocked, so it may replace the
        // reporter itself, and this copy keeps it alive until it returns.
        std::lock_guard lock(g_centroid_reporter_mutex);
        reporter = g_centroid_reporter;
    }
    if (reporter) (*reporter)(record);
}

}  // namespace qv::audio::diarization
