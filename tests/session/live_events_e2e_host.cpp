// The core side of the live-row events in the browser: the real bridge, headless, over an
// application state on a real SQLite file in a fresh folder. The page's call of
// get_current_session_id commits two live rows through the one door: a row stored whole
// ("transcript:segment") and a row of two voices stored as its spans ("transcript:split"),
// and answers the session id. Serves until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "db/sessions.h"
#include "db/token_features.h"
#include "diarization/oracle.h"
#include "main/dispatcher.h"
#include "session/app_state.h"
#include "session/live_commit.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/temp_dir.h"

namespace {

using qv::transcription::Segment;
using qv::transcription::TokenTiming;

// Passes each event on to the bridge under its own name and with its payload unchanged. It holds a
// reference, so the bridge must outlive it; main takes the bridge from a shell that is created
// first and destroyed later.
class BridgeEvents final : public qv::EventSink {
public:
    explicit BridgeEvents(qv::shell::Bridge& bridge) : bridge_(bridge) {}
    void deliver(std::string_view event, std::string_view payload_json) override { bridge_.emit(event, payload_json); }

private:
    qv::shell::Bridge& bridge_;
};

// Needs at least one token, since front() and back() are undefined on an empty vector, and the
// first text must begin with a space.
Segment row_of(std::vector<TokenTiming> tokens, std::uint32_t seq) {
    Segment s{.sequence_number = seq, .speaker = "Speaker 2", .speaker_index = 2, .audio_source = "system"};
    for (const auto& t : tokens) s.text += t.text;
    // Removes exactly one character, the space before the first word. A first token without that
    // space would lose a letter.
    s.text.erase(0, 1);
    s.start_time_seconds = tokens.front().start;
    s.end_time_seconds = tokens.back().end;
    s.confidence = 0.9;
    s.is_final = true;
    // The text and the times are read from the tokens above, so the move comes after them; the
    // features are then computed on a row that already holds its tokens.
    s.tokens = std::move(tokens);
    qv::transcription::populate_segment_text_features(s);
    return s;
}

// "We can ship it Friday." from one voice, then "Sounds good to me." from another: the feature
// rows that make the span commit cut the row where the voice changes.
qv::Status seed_two_voices(qv::db::Database& db, const std::string& sid, const std::vector<TokenTiming>& tokens) {
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        // The first six tokens, "We" up to ".", go to voice 1 and the remaining four to voice 2.
        const std::int64_t voice = k < 6 ? 1 : 2;
        // The 8 must match the sequence number the command gives to this row, or the features
        // would belong to another row and no voice change would be found.
        qv::db::TokenFeatureRecord r{.session_id = sid, .segment_seq = 8, .token_index = static_cast<std::int32_t>(k),
                                     .t_start = tokens[k].start, .t_end = tokens[k].end, .token_text = tokens[k].text};
        r.segmentation = qv::db::SegmentationWindowStats{.dom_speaker = voice, .frames_in_window = 10};
        std::vector<float> emb(4, 0.05f);
        // The peak sits at index 1 or 2 according to the voice and the other values are 0.05, so
        // the two voices' vectors point in clearly different directions.
        emb[static_cast<std::size_t>(voice)] = 1.0f;
        r.plda_whitened_emb = std::move(emb);
        // Stops at the first failed insert; the command hands the error on as its own answer.
        if (auto st = db.add_token_features(r); !st) return st;
    }
    return {};
}

}  // namespace

int main() {
    qv::test::TempDir dir("live-events-e2e");
    auto db = qv::db::Database::open(dir.path());
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().describe().c_str());
        return 1;
    }
    qv::main::Dispatcher dispatcher(qv::Runtime::global());
    // The shell gets the dispatcher before the command has its body. The body is set further down,
    // before the window opens, so a page finds it ready.
    auto started = qv::shell::Shell::start({.headless = true, .ipc = &dispatcher});
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().describe().c_str());
        return 1;
    }
    auto& shell = **started;
    BridgeEvents events(shell.bridge());
    // The state takes over the database and keeps the event sink, so the events of its commits
    // reach the page through the bridge.
    qv::session::AppState state(
        qv::session::AppState::Parts{.db = std::move(*db), .app_data_dir = dir.path(), .events = &events});
    const std::string sid = qv::new_uuid_v4();
    if (!qv::db::create_session(state.db, sid, std::nullopt)) return 1;
    qv::diarization::oracle::begin_session(sid);

    // Captures main's locals by reference, which holds because shell.run() keeps main from
    // returning while the page makes calls. Both commits finish before the id is returned.
    dispatcher.set_body("get_current_session_id", [&](const qv::commands::Args&) -> qv::Result<qv::commands::Json> {
        // No feature rows are written for sequence number 7, so there is no voice change to cut at
        // and the row stays whole.
        const std::vector<TokenTiming> hello = {{.text = " Hello", .start = 1.5, .end = 1.8, .prob = 0.9f},
                                                {.text = " there.", .start = 1.8, .end = 2.25, .prob = 0.9f}};
        qv::session::commit_segment_span_aware(state, &state.events(), sid, row_of(hello, 7), "system",
                                               qv::session::WriteSource::initial_insert_turn_stream, qv::session::kAnnounceAll);
        const std::vector<TokenTiming> voices = {
            {.text = " We", .start = 10.0, .end = 10.25, .prob = 0.9f},
            {.text = " can", .start = 10.25, .end = 10.5, .prob = 0.9f},
            {.text = " ship", .start = 10.5, .end = 10.8, .prob = 0.9f},
            {.text = " it", .start = 10.8, .end = 10.95, .prob = 0.9f},
            {.text = " Friday", .start = 10.95, .end = 11.4, .prob = 0.9f},
            {.text = ".", .start = 11.4, .end = 11.45, .prob = 0.9f},
            {.text = " Sounds", .start = 11.7, .end = 12.0, .prob = 0.9f},
            {.text = " good", .start = 12.0, .end = 12.2, .prob = 0.9f},
            {.text = " to", .start = 12.2, .end = 12.3, .prob = 0.9f},
            {.text = " me.", .start = 12.3, .end = 12.6, .prob = 0.9f}};
        // The features must be in place before the commit below. If seeding fails, the command
        // answers with the error and does not commit a row that could not be split.
        if (auto st = seed_two_voices(state.db, sid, voices); !st) return std::unexpected(st.error());
        qv::session::commit_segment_span_aware(state, &state.events(), sid, row_of(voices, 8), "system",
                                               qv::session::WriteSource::initial_insert_turn_stream, qv::session::kAnnounceAll);
        return qv::commands::Json(sid);
    });
    if (!shell.open_window(qv::shell::app_config().main_window)) return 1;
    // Reading standard input blocks and shell.run() occupies the main thread, so the wait needs a
    // thread of its own. What is read is thrown away; the end of input ends the loop and asks the
    // shell to quit.
    std::thread stdin_watch([&shell] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        shell.quit();
    });
    shell.run();
    // Waits for the reader, which refers to the shell, before the shell is destroyed. Should run()
    // return for another reason, this still waits until standard input closes.
    stdin_watch.join();
    qv::diarization::oracle::end_session();
    return 0;
}
