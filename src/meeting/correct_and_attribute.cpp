#include "meeting/correct_and_attribute.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/people.h"
#include "db/preps.h"
#include "db/segment_edits.h"
#include "db/segments.h"
#include "diarization/live/live_speaker_identity.h"
#include "diarization/oracle.h"
#include "diarization/streaming/plda.h"
#include "diarization/streaming/vbx.h"
#include "meeting/prompts.h"
#include "memory/fact_store.h"
#include "speaker/speaker_registry.h"

namespace qv::meeting {
namespace {

namespace oracle = diarization::oracle;
using diarization::WriteOutcome;
using diarization::WriteSource;
using Rows = std::vector<db::TranscriptSegment>;

// The recent rows only, each sent with its voice-change tags: a longer window lengthens the
// prompt of every pass.
constexpr std::size_t kWindowRows = 30;
// Enough of the known names and the reply to follow a pass in the log.
constexpr std::size_t kLogBytes = 200;
// Every embedding is centred on this mean; from a handful of them it would be mostly the first
// voices heard, and centring on it would blur what sets them apart.
constexpr std::size_t kMeanMinEmbeddings = 11;

Rows ca_rows(db::Database& db, std::string_view session_id) {
    auto rows = db::get_segments(db, session_id);
    return rows ? std::move(*rows) : Rows{};
}

std::string_view ca_strip_repeats(std::string_view s, std::string_view piece, bool front) {
    if (piece.empty()) return s;
    while (front ? s.starts_with(piece) : s.ends_with(piece))
        front ? s.remove_prefix(piece.size()) : s.remove_suffix(piece.size());
    return s;
}

std::string ca_transcript(const Rows& window, const Rows& rows, std::size_t first,
                          const std::vector<diarization::AcousticChange>& changes) {
    std::vector<std::string> lines;
    lines.reserve(window.size());
    for (std::size_t i = 0; i < window.size(); ++i) {
        const auto& row = window[i];
        const std::size_t at = first + i;
        const auto change = std::ranges::find_if(changes, [&](const diarization::AcousticChange& c) {
            return c.time_s >= row.start_time_seconds && c.time_s <= row.end_time_seconds;
        });
        if (change != changes.end())
            lines.push_back(fmt::format("[{}] [VOICE_CHANGE cosine={:.2f} prev=Speaker_{} new=Speaker_{}] {}: {}",
                                        row.sequence_number, change->score, change->from_index + 1,
                                        change->to_index + 1, row.speaker, row.text));
        else if (at > 0 && row.speaker_index != 0 && rows[at - 1].speaker_index < row.speaker_index)
            lines.push_back(fmt::format("[{}] [VOICE_CHANGE whisper_detected] {}: {}", row.sequence_number,
                                        row.speaker, row.text));
        else
            lines.push_back(fmt::format("[{}] {}: {}", row.sequence_number, row.speaker, row.text));
    }
    return join(lines, "\n");
}

std::vector<std::string> ca_known_people(db::Database& db, std::string_view session_id) {
    std::vector<std::string> people;
    if (auto prep = db::get_meeting_prep_by_session(db, session_id)) {
        const auto it = prep->find("people");
        if (it != prep->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            people.push_back(it->get<std::string>());
    }
    memory::LocalFactStore facts(db);
    if (auto entities = facts.list_entities()) people.insert(people.end(), entities->begin(), entities->end());
    if (auto rows = db::get_people(db)) {
        for (const auto& p : *rows) {
            const auto name = p.find("name");
            if (name == p.end() || !name->is_string()) continue;
            std::string entry = name->get<std::string>();
            const auto role = p.find("role");
            if (role != p.end() && role->is_string() && !role->get_ref<const std::string&>().empty())
                entry += fmt::format(" ({})", role->get_ref<const std::string&>());
            people.push_back(std::move(entry));
        }
    }
    std::ranges::sort(people);
    people.erase(std::unique(people.begin(), people.end()), people.end());
    return people;
}

// A 32-bit signed decimal with an optional sign, nothing around it.
std::optional<std::int32_t> ca_parse_i32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool ca_generic_name(std::string_view name) {
    if (name.starts_with("Speaker ") || name.starts_with("Speaker_")) return true;
    const std::string lower = to_lower_ascii(name);
    for (std::string_view word : {"na", "n/a", "none", "null", "empty", "others", "pending", "unknown"})
        if (lower == word) return true;
    return false;
}

// Fixes one row's text through its id; a window with several rows of the number is left alone,
// as the number alone cannot say which of them the model meant.
bool ca_fix_text(const CorrectAttributeApp& app, std::string_view session_id, const Rows& window, std::int32_t seq,
                 std::string_view text) {
    std::vector<const db::TranscriptSegment*> hits;
    for (const auto& row : window)
        if (row.sequence_number == seq) hits.push_back(&row);
    if (hits.size() != 1) {
        qv::log("[diarization-lm] Skipping text fix for seq {}: {} window rows carry it", seq, hits.size());
        return false;
    }
    auto updated = db::update_segment_text_by_id(*app.db, session_id, hits.front()->id, text);
    if (!updated) {
        qv::log("[diarization-lm] Failed to update text for seq {}: {}", seq, updated.error().describe());
        return false;
    }
    qv::log("[diarization-lm] Fixed text for segment {}", seq);
    return true;
}

bool ca_fix_speaker(const CorrectAttributeApp& app, std::string_view session_id, const Rows& window,
                    std::int32_t seq, const std::string& name) {
    const auto row = std::ranges::find(window, seq, &db::TranscriptSegment::sequence_number);
    const std::int32_t fallback = row != window.end() ? row->speaker_index : 1;
    const std::int32_t index = app.registry->resolve_index_for(name, fallback);
    const std::string label = ca_generic_name(name) ? app.registry->label_for(index) : name;
    auto written = oracle::route_update_segment_speaker(*app.db, session_id, seq, label, index,
                                                        WriteSource::llm_correction);
    if (!written) {
        qv::log("[diarization-lm] Failed to update speaker for seq {}: {}", seq, written.error().describe());
        return false;
    }
    if (*written != WriteOutcome::Applied) {
        qv::log("[diarization-lm] Speaker fix for seq {} not applied: {}", seq,
                diarization::write_outcome_name(*written));
        return false;
    }
    qv::log("[diarization-lm] Fixed speaker for segment {} -> {} (index={}, raw-llm={})", seq, label, index, name);
    return true;
}

std::uint32_t ca_apply_reply(const CorrectAttributeApp& app, std::string_view session_id, const Rows& window,
                             std::string_view reply) {
    std::uint32_t count = 0;
    for (std::string_view line : split(reply, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_unicode(line);
        line = ca_strip_repeats(line, "- ", true);
        line = ca_strip_repeats(line, "* ", true);
        line = ca_strip_repeats(line, "**", true);
        line = trim_unicode(ca_strip_repeats(line, "**", false));
        if (line.empty() || iequals_ascii(line, "none")) continue;
        if (!line.starts_with('[') || line.starts_with("```")) continue;
        const std::size_t close = line.find(']');
        if (close == std::string_view::npos) continue;
        const auto seq = ca_parse_i32(trim_unicode(line.substr(1, close - 1)));
        if (!seq) continue;
        const std::string_view command = trim_unicode(line.substr(close + 1));
        const std::string lower = to_lower_ascii(command);
        if (lower.starts_with("text:")) {
            const std::string_view text = trim_unicode(command.substr(5));
            if (!text.empty() && ca_fix_text(app, session_id, window, *seq, text)) ++count;
        } else if (lower.starts_with("speaker:")) {
            const std::string name(trim_unicode(command.substr(8)));
            if (!name.empty() && ca_fix_speaker(app, session_id, window, *seq, name)) ++count;
        }
    }
    return count;
}

// Names from the rows that carry a proper name now, into the registry and onto the index's
// generic rows; the number of rows relabelled.
std::uint32_t ca_propagate_names(const CorrectAttributeApp& app, std::string_view session_id) {
    const Rows rows = ca_rows(*app.db, session_id);
    std::map<std::int32_t, std::string> names;
    for (const auto& row : rows) {
        if (row.speaker_index == 0 || row.speaker.starts_with("Speaker ") || row.speaker.starts_with("Others"))
            continue;
        names.try_emplace(row.speaker_index, row.speaker);
    }
    for (const auto& [index, name] : names) {
        if (app.registry->get(index) == name) continue;
        qv::log("[diarization-lm] Registered speaker: index {} = {}", index, name);
        app.registry->set(index, name);
    }
    std::uint32_t propagated = 0;
    for (const auto& row : rows) {
        const bool generic = (row.speaker.starts_with("Speaker ") && row.speaker.size() > 7) || row.speaker == "Others";
        if (!generic || row.speaker_index == 0) continue;
        const auto name = names.find(row.speaker_index);
        if (name == names.end() || row.speaker == name->second) continue;
        auto written = oracle::route_update_segment_speaker(*app.db, session_id, row.sequence_number, name->second,
                                                            row.speaker_index, WriteSource::llm_correction);
        if (written && *written == WriteOutcome::Applied) ++propagated;
    }
    if (propagated > 0) qv::log("[diarization-lm] Propagated speaker names to {} additional segments", propagated);
    return propagated;
}

std::optional<std::vector<float>> ca_session_mean(const std::vector<diarization::TimedEmbedding>& buffer) {
    if (buffer.size() < kMeanMinEmbeddings) return std::nullopt;
    const std::size_t dim = buffer.front().embedding.size();
    std::vector<float> mean(dim, 0.0f);
    const auto n = static_cast<float>(buffer.size());
    for (const auto& e : buffer) {
        const std::size_t m = std::min(dim, e.embedding.size());
        for (std::size_t i = 0; i < m; ++i) mean[i] += e.embedding[i] / n;
    }
    double norm = 0.0;
    for (float v : mean) norm += static_cast<double>(v) * v;
    qv::log("[seeded-vbx] Session mean computed from {} embeddings (norm={:.3f})", buffer.size(), std::sqrt(norm));
    return mean;
}

}  // namespace

std::optional<std::int64_t> CorrectionDebounce::refuse_or_start() {
    const auto now = clock_.steady_now();
    return last_.with([&](std::optional<std::chrono::steady_clock::time_point>& last) -> std::optional<std::int64_t> {
        if (last) {
            const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *last);
            if (since < kWindow) return since.count();
        }
        last = now;
        return std::nullopt;
    });
}

CorrectionDebounce& CorrectionDebounce::process() {
    static CorrectionDebounce debounce;
    return debounce;
}

FlatEmbeddings flat_copy(const std::vector<diarization::TimedEmbedding>& buffer) {
    FlatEmbeddings out;
    std::size_t total = 0;
    for (const auto& e : buffer) total += e.embedding.size();
    out.values.resize(total);
    out.sizes_and_times.reserve(buffer.size());
    auto to = out.values.begin();
    for (const auto& e : buffer) {
        to = std::copy(e.embedding.begin(), e.embedding.end(), to);
        out.sizes_and_times.emplace_back(e.embedding.size(), e.time);
    }
    return out;
}

std::uint32_t seeded_resegmentation(const CorrectAttributeApp& app, std::string_view session_id) {
    Rows rows = ca_rows(*app.db, session_id);
    // A copy: the diarization thread keeps appending while the files load and VBx runs.
    const FlatEmbeddings flat = app.identity->embedding_history()->with(flat_copy);
    std::vector<diarization::TimedEmbedding> buffer;
    buffer.reserve(flat.sizes_and_times.size());
    std::size_t at = 0;
    for (const auto& [size, time] : flat.sizes_and_times) {
        const auto from = flat.values.begin() + static_cast<std::ptrdiff_t>(at);
        buffer.push_back({.embedding = std::vector<float>(from, from + static_cast<std::ptrdiff_t>(size)), .time = time});
        at += size;
    }
    if (buffer.empty()) return 0;

    diarization::StreamingVbx::Anchors anchors;
    for (const auto& row : rows) {
        if (row.speaker == "Others") continue;
        for (const auto& e : buffer)
            if (e.time >= row.start_time_seconds && e.time <= row.end_time_seconds)
                anchors[row.speaker].push_back(e.embedding);
    }
    if (anchors.empty()) return 0;
    std::vector<std::string> shown;
    for (const auto& [name, list] : anchors) shown.push_back(fmt::format("{}={}", name, list.size()));
    qv::log("[seeded-vbx] Anchors: {}", shown);
    const auto mean = ca_session_mean(buffer);

    const auto xvec = app.models_dir / "xvec_transform.npz", plda_file = app.models_dir / "plda.npz";
    std::error_code ec;
    if (!std::filesystem::exists(xvec, ec) || !std::filesystem::exists(plda_file, ec)) return 0;
    auto plda = diarization::PldaModel::load(xvec, plda_file);
    if (!plda) return 0;
    diarization::StreamingVbx vbx(std::move(*plda));
    diarization::StreamingVbx::TimedEmbeddings timed;
    timed.reserve(buffer.size());
    for (const auto& e : buffer) timed.emplace_back(e.embedding, e.time);
    const auto assigned = vbx.run_seeded(anchors, timed, mean);

    // Each "Others" row takes the last name assigned inside it, and is written once.
    std::map<std::size_t, std::string> decided;
    for (const auto& [t, name] : assigned) {
        const auto row = std::ranges::find_if(rows, [&](const db::TranscriptSegment& r) {
            return r.speaker == "Others" && t >= r.start_time_seconds && t <= r.end_time_seconds;
        });
        if (row != rows.end()) decided[static_cast<std::size_t>(row - rows.begin())] = name;
    }
    std::uint32_t updated = 0;
    for (const auto& [at, name] : decided) {
        const auto& row = rows[at];
        auto written = oracle::route_update_segment_speaker(*app.db, session_id, row.sequence_number, name,
                                                            row.speaker_index, WriteSource::llm_correction);
        if (written && *written == WriteOutcome::Applied) ++updated;
    }
    if (updated > 0) {
        qv::log("[seeded-vbx] Updated {} segment labels", updated);
        app.events->emit("transcript:relabeled", std::to_string(updated));
    }
    return updated;
}

Result<std::uint32_t> correct_and_attribute(const CorrectAttributeApp& app, std::string_view session_id) {
    qv::log("[diarization-lm] === CALLED === session={}", truncate_utf8(session_id, 8));
    if (const auto since = app.debounce->refuse_or_start()) {
        qv::log("[diarization-lm] Skipping — debounce ({}s since last)", *since);
        return 0u;
    }
    if (!app.model_ready()) {
        qv::log("[diarization-lm] Skipping — LLM not ready");
        return 0u;
    }
    auto loaded = db::get_segments(*app.db, session_id);
    if (!loaded) return failf("Failed to load segments: {}", loaded.error().message());
    const Rows& rows = *loaded;
    if (rows.size() <= 2) {
        qv::log("[diarization-lm] Skipping — only {} segments", rows.size());
        return 0u;
    }
    const std::size_t first = rows.size() - std::min(rows.size(), kWindowRows);
    const Rows window(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end());
    qv::log("[diarization-lm] Starting correction pass — {} segments", window.size());

    const auto changes = app.identity->acoustic_changes();
    const std::string transcript = ca_transcript(window, rows, first, changes);
    const auto people = ca_known_people(*app.db, session_id);
    const std::string known = join(people, "\n");
    qv::log("[diarization-lm] {} known people: {}", people.size(), truncate_utf8(known, kLogBytes));

    const auto prompt = meeting::prompts::diarization_lm_correct(transcript, known);
    auto reply = app.ask(prompt.system, prompt.user);
    if (!reply) return failf("LLM call failed: {}", reply.error().message());
    std::string_view cleaned = trim_unicode(*reply);
    cleaned = ca_strip_repeats(cleaned, "```", true);
    cleaned = trim_unicode(ca_strip_repeats(cleaned, "```", false));
    qv::log("[diarization-lm] LLM response ({} chars): {}", cleaned.size(), truncate_utf8(cleaned, kLogBytes));
    if (cleaned.empty() || iequals_ascii(cleaned, "none")) {
        qv::log("[diarization-lm] No corrections needed");
        return 0u;
    }

    std::uint32_t count = ca_apply_reply(app, session_id, window, cleaned);
    count += ca_propagate_names(app, session_id);
    if (count == 0) return 0u;
    qv::log("[diarization-lm] Applied {} corrections to session {}", count, session_id);
    app.events->emit("transcript:corrected", std::to_string(count));
    seeded_resegmentation(app, session_id);
    return count;
}

}  // namespace qv::meeting
