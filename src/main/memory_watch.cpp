/*
 * Gathers collection sizes and memory figures into one report line, then decides from the resident
 * set less the speech model whether to shed. Shedding empties the recording's buffers, asks the
 * heap to give memory back and starts a cool-down. A separate step relieves the heap regardless of
 * any watermark and prints counters, resetting those that cover an interval. The time of the last
 * shed and the shed count are plain fields, so the steps must not run concurrently.
 */
#include "main/memory_watch.h"

#include <chrono>
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "core/page_event_counters.h"
#include "db/agent_tasks.h"
#include "diarization/live/identity_aggregator.h"
#include "llm/llm_rollups.h"
#include "memory/fact_store.h"
#include "session/app_state.h"

namespace qv::main {
namespace {

using session::Guarded;

// A failed query or a negative count is reported as 0, so a database error does not stop the
// report.
std::uint64_t memory_fact_count(db::Database& db) {
    auto n = memory::LocalFactStore(db).count();
    return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// Reads the size while the guard is held, so the container cannot change during the call.
template <class T>
std::uint64_t memory_size_of(const Guarded<T>& slot) {
    return slot.with([](const T& v) { return static_cast<std::uint64_t>(v.size()); });
}


// Reading and zeroing are one atomic step; an increment made by another thread meanwhile lands in
// this interval or the next and is not lost.
std::uint64_t memory_swap(std::atomic<std::uint64_t>& counter) { return counter.exchange(0); }

}  // namespace

MemoryWatch::MemoryWatch(AppState& state, MemoryWatchOptions options)
    : state_(state), options_(std::move(options)) {
    if (!options_.clock) options_.clock = &SystemClock::instance();
}

void MemoryWatch::log_memory_and_maybe_shed() {
    // Both numbers come from one visit under the lock, so they describe the same moment: two
    // changes with 3 and 4 entries print as 2/7.
    const auto [pending, pending_entries] = state_.pending_speaker_changes.with([](const auto& changes) {
        std::uint64_t entries = 0;
        for (const auto& c : changes) entries += c.entries.size();
        return std::pair<std::uint64_t, std::uint64_t>{changes.size(), entries};
    });
    const auto identity = state_.speaker_identity.buffer_counts();
    const auto emb_hist = identity.embeddings;
    const auto acoustic = identity.acoustic_changes;
    const auto tok_gaps = memory_size_of(state_.token_gaps);
    const auto centroids = identity.centroids;
    const auto [card_domains, card_facts] = options_.card_counts();
    const auto facts = memory_fact_count(state_.db);
    const auto open_tasks = db::pending_task_count(state_.db, std::nullopt);
    const std::uint64_t idle_queue = open_tasks && *open_tasks > 0 ? static_cast<std::uint64_t>(*open_tasks) : 0;

    const auto rss_kb = options_.rss_kb();
    // Without a resident set figure there is neither a report line nor a shed on this call.
    if (!rss_kb) return;
    const std::uint64_t rss_mb = *rss_kb / 1024;
    const std::uint64_t model_mb = options_.model_bytes() / (1024 * 1024);
    // The subtraction is unsigned, so a model size at or above the resident set gives 0 instead of
    // wrapping to a huge value that would trigger a shed. With 3000 MB resident and a 1600 MB
    // model, 1400 MB counts, below both watermarks.
    const std::uint64_t working_mb = rss_mb > model_mb ? rss_mb - model_mb : 0;

    // The allocator suffix reports jemalloc's figures; this build uses the system allocator,
    // which has no such figures. In its place: what the watermarks measure when a speech model
    // is loaded.
    const std::string measured =
        model_mb == 0 ? std::string() : fmt::format(" | speech model {} MB, watermarks on the other {} MB", model_mb, working_mb);
    qv::log("[mem] RSS {} MB pending={}/{} emb_hist={} acoustic={} tok_gaps={} centroids={} card_domains={} "
            "card_triggered_facts={} facts={} idle_queue={}{}{}",
            rss_mb, pending, pending_entries, emb_hist, acoustic, tok_gaps, centroids, card_domains, card_facts,
            facts, idle_queue, working_mb > kMemoryLabelAboveMb ? " — above 1.5 GB watermark" : "", measured);

    // The limit is inclusive, so exactly 2500 MB sheds, whereas the report's label needs more than
    // 1500. The messages below print the whole resident set, although the decision uses
    // working_mb.
    if (working_mb < kMemoryShedAtMb) return;
    const auto now = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(options_.clock->system_now().time_since_epoch()).count());
    // A clock set back gives an elapsed time of 0, not a negative one, so the remaining time
    // printed never exceeds 60 s. After a shed at 1000, a call at 1045 logs 15 s remaining and one
    // at 1060 may shed.
    const auto elapsed = std::max<std::int64_t>(0, now - last_shed_at_unix_);
    if (last_shed_at_unix_ != 0 && elapsed < kMemoryShedCooldownS) {
        qv::log("[mem-shed] watermark crossed (RSS {} MB ≥ {} MB) but cool-down active ({}s remaining)", rss_mb,
                kMemoryShedAtMb, kMemoryShedCooldownS - elapsed);
        return;
    }
    shed(rss_mb, now);
}

// The caller has already checked the watermark and the cool-down; this function frees
// unconditionally.
void MemoryWatch::shed(std::uint64_t rss_mb, std::int64_t now) {
    // The archive's records on disk stay; without an aggregator its figures are 0.
    const auto archive = diarization::shed_aggregator_archive(state_.speaker_identity);
    if (archive.shed)
        qv::log("[mem-shed] audio_archive: ram_before={}KB embeddings_before={} → freed {}KB / {} embeddings (disk "
                "preserved: {}KB)",
                archive.ram_before_bytes / 1024, archive.embeddings_before, archive.freed_bytes / 1024,
                archive.freed_embeddings, archive.disk_bytes / 1024);
    const std::uint64_t archive_freed_kb = archive.freed_bytes / 1024, archive_freed_embeddings = archive.freed_embeddings;
    const auto drained = state_.speaker_identity.drain_buffers();
    const auto emb_hist = drained.embeddings;
    const auto frames = drained.frames;
    const auto acoustic = drained.acoustic_changes;
    state_.audio_buffer_manager.with([](transcription::AudioBufferManager& m) { m.gc_old_archives(); });
    if (session::release_idle_transcription_engine(state_))
        qv::log("[mem-shed] speech engine: released between recordings (the next start loads it again)");
    // Runs after the releases above so that the heap can hand back what they have just freed.
    const auto reclaimed = options_.relieve();
    // The cool-down counts from the moment of the decision and starts even if little was freed, so
    // continued pressure does not repeat the work on every report.
    last_shed_at_unix_ = now;
    ++fire_count_;
    qv::log("[mem-shed] FIRED #{} at RSS {} MB ≥ {} MB watermark — freed: audio_archive={}KB ({} embeddings) "
            "emb_hist={} pyannote_frames={} acoustic_changes={} | malloc_trim reclaimed {} bytes | next eligible in {}s",
            fire_count_, rss_mb, kMemoryShedAtMb, archive_freed_kb, archive_freed_embeddings, emb_hist, frames,
            acoustic, reclaimed, kMemoryShedCooldownS);
}

void MemoryWatch::relieve_memory_and_log_counters() {
    qv::log("[reclaim] malloc_trim reclaimed {} bytes", options_.relieve());

    // Each counter is swapped separately, so a call finishing in between may show in one figure
    // now and in another next time. The text says 30s whatever the real interval is; it holds only
    // while the caller keeps that pace.
    const auto gen = memory_swap(llm::ROLLUP_GEN_CALLS);
    const auto stream = memory_swap(llm::ROLLUP_STREAM_CALLS);
    const auto req = memory_swap(llm::ROLLUP_GEN_REQ_KB) + memory_swap(llm::ROLLUP_STREAM_REQ_KB);
    const auto resp = memory_swap(llm::ROLLUP_GEN_RESP_KB) + memory_swap(llm::ROLLUP_STREAM_RESP_KB);
    const auto peak_gen = memory_swap(llm::ROLLUP_PEAK_INFLIGHT_GEN);
    const auto peak_stream = memory_swap(llm::ROLLUP_PEAK_INFLIGHT_STREAM);
    // The current in-flight numbers are loaded, not swapped: they are levels of running calls, and
    // zeroing them would lose track of calls still open.
    qv::log("[llm-summary] last 30s: gen={} stream={} req_total={}KB resp_total={}KB peak_inflight_gen={} "
            "peak_inflight_stream={} current_inflight_gen={} current_inflight_stream={}",
            gen, stream, req, resp, peak_gen, peak_stream, llm::INFLIGHT_GEN.load(), llm::INFLIGHT_STREAM.load());

    qv::log("[emit-summary] last 30s: segment={} relabeled={} corrected={} chat_token={}",
            memory_swap(page_events::EMIT_TRANSCRIPT_SEGMENT), memory_swap(page_events::EMIT_TRANSCRIPT_RELABELED),
            memory_swap(page_events::EMIT_TRANSCRIPT_CORRECTED), memory_swap(page_events::EMIT_CHAT_TOKEN));
}

}  // namespace qv::main
