/*
 * Keeps one process-wide reporter in a callback slot and moves each record through to it, so no
 * copy is made here.
 */
#include "diarization/live/utterance_report.h"

#include <utility>

#include "core/callback_slot.h"

namespace qv::diarization {
namespace {

CallbackSlot<UtteranceRecord> g_utterance_reporter;

}  // namespace

void set_utterance_reporter(UtteranceReporter reporter) { g_utterance_reporter.set(std::move(reporter)); }

void report_utterance(UtteranceRecord record) { g_utterance_reporter(std::move(record)); }

}  // namespace qv::diarization
