/*
 * Turns the newest transcript rows into a numbered text window, asks the model for fixes and
 * writes its answer back line by line. A run looks up the session's cursor, reads the rows past it
 * plus a little context, builds the prompt, applies the reply, then moves the cursor and emits an
 * event when something changed. The order matters: the cursor moves last, so a run that fails on
 * the way leaves its rows to be sent again. The cursor map is the state runs share, and its lock
 * is held just for the lookup or the update, not for database or model calls.
 */
#include "meeting/background_correction.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include "core/env.h"
#include "core/events.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/segment_edits.h"
#include "db/segments.h"
#include "db/speakers.h"
#include "db/state.h"
#include "diarization/oracle.h"
#include "meeting/prompts.h"

namespace qv::meeting {
namespace {

using diarization::WriteOutcome;
using diarization::WriteSource;
namespace oracle = diarization::oracle;

// About 3000 tokens of the newest rows; the cut moves to a line start so no row goes half.
constexpr std::size_t kCorrectionWindowBytes = 12000;
// Rows already covered that are sent again, so the model sees the context of the new ones.
constexpr std::int32_t kCorrectionContextRows = 3;

// Answers from the map when the session is there, otherwise from the database, and caches what it
// read. A missing or unreadable stored value counts as 0, so such a session starts from its
// beginning.
std::int32_t correction_cursor(const CorrectionApp& app, std::string_view session_id) {
    if (auto known = app.cursors->with([&](auto& map) -> std::optional<std::int32_t> {
            auto it = map.find(session_id);
            if (it == map.end()) return std::nullopt;
            return it->second;
        }))
        return *known;
    // Read without the map's lock; a run that stored its value meanwhile wins.
    auto stored = db::get_live_cursor(*app.db, session_id, db::kLiveCorrectionCursor);
    const std::int32_t read = stored && *stored ? **stored : 0;
    // try_emplace keeps an entry that appeared while the database was being read, and that entry
    // is what gets returned. Assigning here instead could move the cursor back: if another run
    // stored 40 meanwhile and the database still said 25, 40 stands.
    return app.cursors->with([&](auto& map) { return map.try_emplace(std::string(session_id), read).first->second; });
}

void correction_advance_cursor(const CorrectionApp& app, std::string_view session_id, std::int32_t last) {
    app.cursors->with([&](auto& map) {
        auto [it, inserted] = map.try_emplace(std::string(session_id), last);
        // Two runs may finish out of order. If one has stored 52 and a slower one arrives with 48,
        // the entry stays 52.
        if (!inserted) it->second = std::max(it->second, last);
    });
    // A failed write is logged and the run still counts as done, since the map already holds the
    // new value for this process.
    if (auto stored = db::set_live_cursor(*app.db, session_id, db::kLiveCorrectionCursor, last); !stored)
        log("[bg-correction] live cursor persist failed (non-fatal): {}", stored.error().message());
}

// The user's profile name, then each speaker name of the session not already listed.
std::string correction_known_people(db::Database& db, const std::vector<db::SpeakerName>& speakers) {
    std::vector<std::string> names;
    if (auto profile = db::get_user_profile(db)) {
        auto it = std::find_if(profile->begin(), profile->end(), [](const auto& kv) { return kv.first == "name"; });
        if (it != profile->end() && !it->second.empty()) names.push_back(it->second);
    }
    // The linear search keeps the order, profile name first, and drops exact repeats. The
    // comparison is by bytes, so "Dana" and "dana" are both listed.
    for (const auto& [index, name] : speakers)
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    return join(names, ", ");
}

// Drops a prefix the model repeated without a space: "TEXT:TEXT: Hi" gives "Hi". The loop stops at
// the first character that is not the prefix, so "TEXT: TEXT: Hi" gives "TEXT: Hi". The result is
// a view into the same buffer as `text`.
std::string_view correction_strip_prefixes(std::string_view text, std::string_view prefix) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return trim_unicode(text);
}

struct CorrectionLine {
    std::int32_t sequence_number = 0;
    // Points into the model's reply, so the reply must outlive the parsed line.
    std::string_view rest;   // trimmed, longer than 4 bytes
};

// "[N] rest": the leading brackets of the head are dropped, so "[[12]] ..." reads as 12 with the
// rest "] ...".
std::optional<CorrectionLine> correction_parse_line(std::string_view raw) {
    std::string_view line = trim_unicode(raw);
    if (!line.starts_with('[')) return std::nullopt;
    const auto close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Stops before the bracket, so "[12] TEXT: Hi" has the head "[12", and "12" once the opening
    // bracket is gone.
    std::string_view head = line.substr(0, close);
    while (head.starts_with('[')) head.remove_prefix(1);
    auto n = parse_int(trim_unicode(head));
    // Checked before the cast below; a larger number would otherwise be narrowed and could name
    // another row.
    if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    std::string_view rest = trim_unicode(line.substr(close + 1));
    // Counted in bytes after trimming. "[7] ok" ends here, while "[7] TEXT:" passes and is dropped
    // later, when its text turns out empty.
    if (rest.size() <= 4) return std::nullopt;
    return CorrectionLine{static_cast<std::int32_t>(*n), rest};
}

// The session's speakers by lower-cased name, and the highest index among them.
struct CorrectionNames {
    std::map<std::string, std::int32_t, std::less<>> by_name;
    std::int32_t highest = 0;
};

// Works through the reply in order and stops at the first failed write, leaving earlier ones in
// place. Lines that don't parse, name a row outside `rows` or carry neither marker are skipped
// without an error, so chatter around the fixes does no harm. `names` is taken by value because it
// grows as new speakers are added.
Result<std::uint32_t> correction_apply(const CorrectionApp& app, std::string_view session_id,
                                       const std::vector<db::TranscriptSegment>& rows, std::string_view reply,
                                       CorrectionNames names) {
    // The first row read of each sequence number.
    std::unordered_map<std::int32_t, const db::TranscriptSegment*> by_sequence;
    by_sequence.reserve(rows.size());
    // The map stores pointers into `rows`, which must stay unchanged while the reply is applied.
    for (const auto& r : rows) by_sequence.try_emplace(r.sequence_number, &r);
    std::uint32_t count = 0;
    for (std::string_view raw : split(reply, '\n')) {
        auto line = correction_parse_line(raw);
        if (!line) continue;
        auto found = by_sequence.find(line->sequence_number);
        if (found == by_sequence.end()) continue;
        const db::TranscriptSegment* row = found->second;

        if (line->rest.starts_with("TEXT:")) {
            const std::string_view text = correction_strip_prefixes(line->rest, "TEXT:");
            // An empty fix would erase the row's words.
            if (text.empty() || text == row->text) continue;
            // The one row read, not every row of its sequence number: the other lane and the
            // split siblings carry other words.
            if (auto done = db::update_segment_text_by_id(*app.db, session_id, row->id, text); !done)
                return failf("Failed to update segment text: {}", done.error().message());
            ++count;
        } else if (line->rest.starts_with("SPEAKER:")) {
            const std::string_view name = correction_strip_prefixes(line->rest, "SPEAKER:");
            if (name.empty() || name == row->speaker) continue;
            // Lower-cased like the keys of `by_name`, so "dana" finds the index of "Dana" instead
            // of adding a second speaker.
            const std::string key = to_lower_utf8(name);
            std::int32_t index = 0;
            if (auto known = names.by_name.find(key); known != names.by_name.end()) {
                index = known->second;
            } else {
                // New indexes start at 2 even when the session has no speakers: a highest of 0 or
                // 1 gives 2, a highest of 4 gives 5.
                index = std::max(names.highest, 1) + 1;
                if (auto added = db::upsert_speaker(*app.db, session_id, index, name); !added)
                    return failf("Failed to add speaker: {}", added.error().message());
                // Recorded at once, so a later line with the same new name reuses this index and
                // another new name gets the next one.
                names.by_name.emplace(key, index);
                names.highest = index;
            }
            // Through the arbiter, so a label the user set outranks the model's guess.
            auto written = oracle::route_update_segment_speaker(*app.db, session_id, row->sequence_number, name, index,
                                                                WriteSource::llm_correction);
            if (!written) return failf("Failed to update segment speaker: {}", written.error().message());
            // Other outcomes are not errors: the line is passed over and the total reports labels
            // that really changed.
            if (*written == WriteOutcome::Applied) ++count;
        }
    }
    return count;
}

}  // namespace

std::string correction_window_tail(std::string window) {
    if (window.size() <= kCorrectionWindowBytes) return window;
    // A window of 12500 bytes is cut at 500. Bytes of the form 10xxxxxx continue a UTF-8
    // character, so the loop below steps over them and the tail begins on a whole character.
    std::size_t from = window.size() - kCorrectionWindowBytes;
    while (from < window.size() && (static_cast<unsigned char>(window[from]) & 0xC0) == 0x80) ++from;
    if (auto line_break = window.find('\n', from); line_break != std::string::npos) from = line_break + 1;
    return window.substr(from);
}

Result<std::uint32_t> run_background_correction(const CorrectionApp& app, std::string_view session_id) {
    assert(app.db && app.cursors && app.events && app.model_ready && app.ask && "a complete CorrectionApp");
    if (!app.model_ready()) return 0u;

    const std::int32_t cursor = correction_cursor(app, session_id);
    // Subtracts the context rows without overflowing near the smallest 32-bit value. A cursor of
    // 40 gives 37, so rows 38 to 40 go along as context with the new ones.
    const std::int32_t after = cursor >= std::numeric_limits<std::int32_t>::min() + kCorrectionContextRows
                                   ? cursor - kCorrectionContextRows
                                   : std::numeric_limits<std::int32_t>::min();
    auto read = db::get_segments_since(*app.db, session_id, after);
    if (!read || read->empty()) return 0u;
    const std::vector<db::TranscriptSegment>& rows = *read;
    // Takes the back row as the highest number, which relies on the rows arriving in ascending
    // sequence order.
    const std::int32_t last = rows.back().sequence_number;
    // Just context rows came back, so there is nothing new to ask the model about.
    if (last <= cursor) return 0u;

    std::string window;
    for (const auto& r : rows)
        fmt::format_to(std::back_inserter(window), "[{}] {}: {}\n", r.sequence_number, r.speaker, r.text);
    window = correction_window_tail(std::move(window));

    const auto speakers = db::get_session_speakers(*app.db, session_id).value_or(std::vector<db::SpeakerName>{});
    const auto prompt = meeting::prompts::diarization_lm_correct(window, correction_known_people(*app.db, speakers));
    auto reply = app.ask(prompt.system, prompt.user);
    if (!reply) return failf("LLM call failed: {}", reply.error().message());
    // Returns before the cursor moves, so these rows go out again with the next run, together with
    // whatever has been added by then.
    if (to_lower_utf8(trim_unicode(*reply)) == "none") return 0u;

    CorrectionNames names;
    for (const auto& [index, name] : speakers) {
        names.by_name[to_lower_utf8(name)] = index;
        names.highest = std::max(names.highest, index);
    }
    auto count = correction_apply(app, session_id, rows, *reply, std::move(names));
    // An error returns here, ahead of the cursor update, so the next run covers the same rows.
    if (!count) return count;

    // Reached with a count of 0 too, as when each fix matched what was stored. The rows then count
    // as covered, but no event is sent.
    correction_advance_cursor(app, session_id, last);
    if (*count > 0) app.events->emit("transcript:corrected", std::to_string(*count));
    return count;
}

}  // namespace qv::meeting
