/*
 * Both functions share one file-local callback slot: the setter moves the reporter in, and each
 * report calls the slot with the record.
 */
#include "diarization/tokens/centroid_op_report.h"

#include "core/callback_slot.h"

namespace qv::diarization {
namespace {

CallbackSlot<const CentroidOpRecord&> g_centroid_reporter;

}  // namespace

void set_centroid_op_reporter(CentroidOpReporter reporter) { g_centroid_reporter.set(std::move(reporter)); }

void report_centroid_op(const CentroidOpRecord& record) { g_centroid_reporter(record); }

}  // namespace qv::diarization
