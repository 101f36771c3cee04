/*
 * Stores live transcript rows and tells the page, the sync client and the shadow file about them.
 * A row first gets its lane, an over-long system row is then cut into numbered pieces, and each
 * resulting row goes through one span commit whose result decides which announcement follows.
 * Announcements come after a successful commit, and a rejected cut falls back to committing the
 * row whole. The sequence counter in the state is shared with other takers, so it is changed
 * through atomic operations alone. Two helpers at the end work out where a commit is cut and
 * whether speech follows a given time.
 */
#include "session/live_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/sample_math.h"
#include "core/events.h"
#include "core/fd_io.h"
#include "core/fs.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/uuid.h"
#include "db/segments.h"
#include "diarization/spans/speaker_span_live.h"
#include "session/app_state.h"
#include "transcription/sliding_stream.h"
#include "transcription/splitter.h"
#include "transcription/token_text.h"

namespace qv::session {
namespace {

namespace diar = diarization;
using transcription::SplitPoint;

// Looking starts just past t, so the last word's own fade-out is not taken for more speech.
constexpr double kTailSkipS = 0.08;
constexpr std::size_t kTailMinSamples = 3200;   // 0.2 s
constexpr std::size_t kTailBlock = 800;         // 50 ms
// A last block under 25 ms is too short for its loudness to mean anything.
constexpr std::size_t kTailMinBlock = 400;
// The level the audio intake takes as sound for the system lane's activity flag; lower counts hiss as talk.
constexpr double kTailSpeechRms = 0.01;

// The live counter raised to at least `value` (never lowered).
void lc_raise_counter_to(std::atomic<std::int32_t>& counter, std::int32_t value) {
    // A failed exchange reloads current, so the loop tests the newest value again and stops once
    // another taker has raised the counter far enough.
    std::int32_t current = counter.load();
    while (current < value && !counter.compare_exchange_weak(current, value)) {
    }
}

// An f32 as the page would see it from the decision: its own shortest decimal, not the double
// it widens to.
double lc_f32(float v) {
    // Example: 0.9f widens to 0.8999999761581421, while its shortest decimal "0.9" read back as a
    // double gives 0.9. Non-finite values pass straight through, and out keeps the widened value
    // should the conversion fail.
    if (!std::isfinite(v)) return static_cast<double>(v);
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    double out = static_cast<double>(v);
    if (ec == std::errc()) std::from_chars(buf, end, out);
    return out;
}

void lc_escape_into(std::string& out, std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += ch;
        }
    }
}

std::string lc_shadow_line(const Segment& row) {
    std::string line = fmt::format("{{\"cluster\":{},\"start\":{:.3f},\"end\":{:.3f},\"tokens\":{},\"text\":\"",
                                   row.speaker_index, row.start_time_seconds, row.end_time_seconds, row.tokens.size());
    lc_escape_into(line, row.text);
    line += "\"}\n";
    return line;
}

// Appends the lines in one write; gives up silently on any failure.
void lc_write_shadow(const AppState& state, std::string_view session_id, const std::string& lines) {
    // The session id becomes a file name, so it is checked before a path is built from it.
    if (!is_uuid(session_id) || state.app_data_dir.empty()) return;
    const auto path = shadow_file_path(state.app_data_dir, session_id);
    if (!create_private_dir(path.parent_path())) return;
    // Append mode puts the bytes after whatever the file already holds. The mode bits apply when
    // the file is created; an existing file keeps its own.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    log_if_failed(write_all(fd, lines), fmt::format("[live] Appending to {}", path.string()));
    ::close(fd);
}

void lc_sync(AppState& state, std::span<const Segment> rows) {
    state.sync_client.with([&](std::shared_ptr<WorkspaceSync>& client) {
        if (!client) return;
        // "Not connected" is the client's usual answer and is not logged.
        for (const Segment& row : rows)
            if (auto sent = client->send_segment(row); !sent && client->is_connected())
                qv::log("[sync] Sending a row failed: {}", sent.error().describe());
    });
}

nlohmann::ordered_json lc_split_payload(std::string_view session_id, std::uint32_t parent_sequence,
                                        const diar::LiveSpanSplit& split) {
    nlohmann::ordered_json children = nlohmann::ordered_json::array();
    const std::size_t n = std::min({split.children.size(), split.child_ids.size(), split.decisions.size()});
    for (std::size_t i = 0; i < n; ++i) {
        const Segment& child = split.children[i];
        const diar::SpanChildDecision& decision = split.decisions[i];
        std::string_view status = diar::span_status_word(decision.status);
        // A clean span whose speaker is still unknown is not clean to the page yet.
        if (status == "clean" && child.speaker_index < 0) status = "pending_identity";
        // The left boundary names the source when there is one; a child with neither boundary gets
        // null.
        const auto source = decision.boundary_left ? decision.boundary_left : decision.boundary_right;

        nlohmann::ordered_json c = child;   // the nine fields of the row
        // ordered_json keeps insertion order, so the keys reach the page in the order they are set
        // here, and c merely lends its values. Every child carries the parent's sequence number
        // and is told apart by split_index.
        nlohmann::ordered_json j;
        j["id"] = split.child_ids[i];
        j["sequence_number"] = parent_sequence;
        j["split_index"] = i;
        for (const char* key : {"speaker", "speaker_index", "audio_source", "text", "start_time_seconds",
                                "end_time_seconds", "confidence", "is_final"})
            j[key] = std::move(c[key]);
        j["parent_segment_id"] = split.parent_id;
        j["span_status"] = status;
        j["span_boundary_source"] = source ? nlohmann::ordered_json(diar::boundary_source_name(*source))
                                           : nlohmann::ordered_json(nullptr);
        j["span_confidence"] = lc_f32(decision.confidence);
        j["span_evidence_json"] = decision.evidence_json;
        // status may have been changed to pending_identity above, so a child with index -1 ends up
        // pending here even when its span was clean.
        j["speaker_identity_status"] = status == "clean" && child.speaker_index >= 0 ? "assigned" : "pending";
        children.push_back(std::move(j));
    }
    nlohmann::ordered_json payload;
    payload["session_id"] = session_id;
    payload["parent_segment_id"] = split.parent_id;
    payload["parent_sequence_number"] = parent_sequence;
    payload["children"] = std::move(children);
    return payload;
}

// One row through the live span commit, then its announcements; false when nothing was stored.
bool lc_commit_one(AppState& state, EventSink* app, std::string_view session_id, const Segment& row,
                   WriteSource source, CommitAnnouncements announce) {
    // The result is one of three kinds: failed, stored whole, or stored as spans. The rows
    // announced below are the ones the commit returns, not the argument.
    auto out = diar::speaker_span_live::commit_segment(state.db, session_id, row, source);
    if (auto* failed = std::get_if<diar::LiveSpanFailed>(&out)) {
        qv::log("[live-span] commit failed seq={} source={}: {}", row.sequence_number, diar::write_source_name(source),
                failed->error.describe());
        return false;
    }
    if (auto* whole = std::get_if<diar::LiveSpanUnsplit>(&out)) {
        if (app && announce.emit) app->emit("transcript:segment", transcription::segment_to_json_text(whole->row));
        if (announce.sync) lc_sync(state, std::span(&whole->row, 1));
        if (announce.shadow) lc_write_shadow(state, session_id, lc_shadow_line(whole->row));
        return true;
    }
    const auto& split = std::get<diar::LiveSpanSplit>(out);
    if (app && announce.emit) app->emit("transcript:split", dump_json(lc_split_payload(session_id, row.sequence_number, split)));
    if (announce.sync) lc_sync(state, split.children);
    if (announce.shadow) {
        std::string lines;
        for (const Segment& child : split.children) lines += lc_shadow_line(child);
        lc_write_shadow(state, session_id, lines);
    }
    return true;
}

// The bounded children of an over-long system row, numbered; none when it stays whole.
std::vector<Segment> lc_bounded_children(AppState& state, std::string_view session_id, const Segment& row,
                                         double cap) {
    const auto hints = collect_system_row_boundary_hint_times(state.system_row_boundary_hints, session_id,
                                                              row.start_time_seconds, row.end_time_seconds);
    const auto ranges = bounded_system_token_ranges_with_hints(row.tokens, hints, cap);
    std::vector<SplitPoint> points;
    // A split point is the token index where a new piece begins, so the first range needs none:
    // ranges starting at tokens 0, 14 and 30 give the points 14 and 30.
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first != 0 && ranges[i].first < row.tokens.size())
            points.push_back({row.speaker, ranges[i].first, row.speaker_index});
    if (points.empty()) return {};

    // An empty result tells the caller to commit the row whole, so a rejected cut loses no text.
    auto children = transcription::split_segment(row, points);
    if (!children) {
        qv::log("[lane] max-duration split rejected seq={} points={} err={}", row.sequence_number, points.size(),
                children.error().message());
        return {};
    }
    auto& counter = state.next_sequence_number;
    // Raised before numbers are drawn, so that no later piece gets the row's own number or a lower
    // one. With row 40, the counter at 38 and no other taker, the counter goes to 41 and three
    // pieces become 40, 41 and 42.
    lc_raise_counter_to(counter, static_cast<std::int32_t>(row.sequence_number) + 1);
    for (std::size_t i = 0; i < children->size(); ++i) {
        Segment& child = (*children)[i];
        child.sequence_number = i == 0 ? row.sequence_number : static_cast<std::uint32_t>(counter.fetch_add(1));
        child.audio_source = "system";
        // The cut for length lies at a pause, and the pause is no one's speech: a child that ran
        // on to the next one's first word covered the silence between two speakers' turns.
        const TokenTiming& last = child.tokens.back();
        // The end is only ever moved back, and the last piece keeps its own: an earlier piece from
        // 10.0 to 18.0 s whose last token ends at 16.5 s then ends at 16.5 s.
        if (i + 1 < children->size() && std::isfinite(last.end) && last.end > child.start_time_seconds &&
            last.end < child.end_time_seconds)
            child.end_time_seconds = last.end;
    }
    if (children->size() < 2) return {};
    return std::move(*children);
}

}  // namespace

std::filesystem::path shadow_file_path(const std::filesystem::path& app_data_dir, std::string_view session_id) {
    // "shadow_iter41": the folder of the committed live rows' JSON-lines copy, one file a session.
    return app_data_dir / "shadow_iter41" / (std::string(session_id) + ".jsonl");
}

LiveCommitOutcome commit_segment_span_aware(AppState& state, EventSink* app, std::string_view session_id, Segment row,
                                            std::string_view audio_source, WriteSource write_source,
                                            CommitAnnouncements announce) {
    LiveCommitOutcome outcome;
    auto count = [&](bool stored) { ++(stored ? outcome.stored : outcome.failed); };
    const auto named = db::normalize_audio_source(audio_source);
    // An unrecognised source falls back to the speaker index: 0 is the microphone, and other
    // values, -1 included, are system.
    row.audio_source = named ? std::string(*named) : row.speaker_index != 0 ? "system" : "microphone";

    const double cap = state.switches.system_row_max_secs;
    const bool bounded = row.audio_source == "system" && row.speaker_index != 0 && row.tokens.size() >= 2 &&
                         row.end_time_seconds - row.start_time_seconds > cap;
    if (bounded) {
        auto children = lc_bounded_children(state, session_id, row, cap);
        if (!children.empty()) {
            qv::log("[lane] split long system row seq={} into {} bounded rows (cap={:.1f}s)", row.sequence_number,
                    children.size(), cap);
            // A piece that fails does not stop the rest. With two stored and one failed,
            // all_stored() is false.
            for (const Segment& child : children)
                count(lc_commit_one(state, app, session_id, child, write_source, announce));
            return outcome;
        }
    }
    count(lc_commit_one(state, app, session_id, row, write_source, announce));
    return outcome;
}

void flush_buffer_segment_to_db(AppState& state, EventSink* app, std::string_view session_id, Segment row) {
    row.sequence_number = static_cast<std::uint32_t>(state.next_sequence_number.fetch_add(1));
    row.speaker = row.speaker_index == -1 ? "(pending)" : state.speaker_registry.label_for(row.speaker_index);
    row.text = transcription::collapse_loops_in_text(row.text);
    commit_segment_span_aware(state, app, session_id, std::move(row), "system", WriteSource::initial_insert_buffer_flush,
                              kAnnounceAll);
}

double live_commit_trim_time(std::span<const TokenTiming> tokens, std::span<const double> boundary_times,
                             std::size_t index) {
    if (index >= tokens.size()) return 0.0;
    const TokenTiming& t = tokens[index];
    // There may be fewer boundary times than tokens; a missing or non-finite one counts as none.
    const bool has_boundary = index < boundary_times.size() && std::isfinite(boundary_times[index]);
    if (transcription::token_ends_sentence(t)) {
        // For a sentence-ending token from 4.0 to 4.3 s, a boundary at 4.5 s gives 4.5, while one
        // at 3.9 s lies before the token and gives its end, 4.3.
        if (has_boundary && boundary_times[index] > t.start) return boundary_times[index];
        return std::isfinite(t.end) && t.end > t.start ? t.end : t.start;
    }
    return has_boundary ? boundary_times[index] : t.start;
}

bool live_decode_tail_has_speech_after(std::span<const float> samples, double window_start, double t,
                                       double window_end) {
    if (samples.empty() || !std::isfinite(window_start) || !std::isfinite(t) || !std::isfinite(window_end))
        return false;
    if (window_end <= t + 0.2) return false;
    const double offset = t - window_start + kTailSkipS;
    if (!std::isfinite(offset)) return false;
    // A t well before the window gives a negative offset, hence the clamp to the first sample. The
    // bound is tested as a double before the cast to an index. With the window at 10.0 s and t at
    // 12.0 s, looking starts at about sample 33280.
    const double first = std::ceil(std::max(offset, 0.0) * 16000.0);
    if (first >= static_cast<double>(samples.size())) return false;
    const auto tail = samples.subspan(static_cast<std::size_t>(first));
    if (tail.size() < kTailMinSamples) return false;
    for (std::size_t at = 0; at < tail.size(); at += kTailBlock) {
        const auto block = tail.subspan(at, std::min(kTailBlock, tail.size() - at));
        // Only the last block can be short: 3500 samples make four full blocks and a rest of 300,
        // which is skipped.
        if (block.size() < kTailMinBlock) continue;
        if (audio::rms(block) >= kTailSpeechRms) return true;
    }
    return false;
}

}  // namespace qv::session
