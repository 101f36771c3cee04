/*
 * Decides from a session's cursors whether it still needs a re-pass, and queues and runs the ones
 * that do. The stop, the resume at start and the page's request all end in queue_final_repass,
 * which gives the queue in AppState a start function; that function looks up the speaker model and
 * spawns a worker, and the worker's end gives the turn back to the queue. The worker raises the
 * begun cursor before it decodes and writes the outcome and ended cursors afterwards. RepassRecord
 * turns those numbers into the answers that the resume, the page's state and the audio clean-up
 * share.
 */
#include "session/final_repass_runs.h"

#include <system_error>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "db/sessions.h"
#include "db/state.h"
#include "repass/ensemble_window.h"
#include "repass/final_profile_names.h"
#include "repass/final_repass.h"
#include "repass/final_repass_progress.h"
#include "repass/session_driver.h"
#include "session/app_state.h"
#include "session/live_hand_over.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;
using PeopleLinks = Sender<std::pair<std::int32_t, std::string>>;

// Shortens an id for log lines. The result is a view, so use it while the id it was made from is
// alive.
std::string_view runs_short(std::string_view id) { return truncate_utf8(id, 8); }

// One session's re-pass record, read from its cursors (the layout is in the header).
struct RepassRecord {
    // All zero means no attempt was ever owed or begun; callers use a default record for a session
    // without cursors. Apart from comparing them, nothing resets these numbers: a new attempt
    // makes older outcomes stale by moving begun past them.
    std::int32_t begun = 0, ended = 0, owed = 0, done = 0, failed = 0, labels_owed = 0, labelled = 0;

    static RepassRecord of(const db::SessionCursors& c) {
        return {.begun = c.value(db::kFinalRepassBegunCursor),
                .ended = c.value(db::kFinalRepassEndedCursor),
                .owed = c.value(db::kFinalRepassOwedCursor),
                .done = c.value(db::kFinalRepassDoneCursor),
                .failed = c.value(db::kFinalRepassFailedCursor),
                .labels_owed = c.value(db::kFinalRepassLabelsOwedCursor),
                .labelled = c.value(db::kFinalRepassLabelledCursor)};
    }
    // Owing writes begun + 1 and beginning raises begun to that number, so an attempt that starts
    // clears its own debt. With begun = 2 and owed = 3 it is owed; once begun = 3 it is not.
    bool is_owed() const { return owed > begun; }
    // Attempts in a row that a kill or a crash cut short.
    std::int32_t cut_short() const { return begun > ended ? begun - ended : 0; }
    // Three kills in a row give begun = 3, ended = 0, so cut_short() is 3 and the record is
    // stopped. A new request writes owed = 4, which lifts the stop at once, although the count
    // itself drops to 0 only when an attempt writes its end.
    bool stopped() const { return !is_owed() && cut_short() >= kFinalRepassAttempts; }
    // Both comparisons are needed: failed == begun ties the failure to the latest attempt, and
    // ended == begun says that this attempt's end was fully recorded.
    bool is_failed() const { return begun > 0 && failed == begun && ended == begun; }
    // Decoded by a pass without a speaker model, and labelled by none since; a labelling that
    // failed (its audio gone) is not tried at every start.
    bool labels_pending() const { return labels_owed > labelled && done == labels_owed && !is_failed(); }
    // An end without an outcome's cursor was written before outcomes were kept: done or failed,
    // it is not offered again.
    bool is_done() const { return begun > 0 && ended == begun && failed != begun; }
};

// None stands both for a failed read, which is logged, and for a session without cursors. The
// worker treats the two alike and does the whole decode instead of labelling alone.
std::optional<RepassRecord> read_record(db::Database& db, const std::string& id) {
    auto cursors = db::session_cursors(db, id, db::kFinalRepassCursorPrefix);
    if (!cursors) {
        qv::log("[final-repass] reading the re-pass record of {} failed: {}", runs_short(id),
                cursors.error().describe());
        return std::nullopt;
    }
    // The outer result was the read itself; the inner optional is empty when the session has no
    // re-pass cursors.
    if (!*cursors) return std::nullopt;
    return RepassRecord::of(**cursors);
}

// A failed write is logged and swallowed, so the marks that follow are still tried.
void mark(db::Database& db, const std::string& id, std::string_view kind, std::int32_t value) {
    log_if_failed(db::set_live_cursor(db, id, kind, value),
                  fmt::format("[final-repass] marking the re-pass of {} ({})", runs_short(id), kind));
}

// The attempt's number, or none when it cannot be recorded (it runs all the same).
std::optional<std::int32_t> mark_begun(db::Database& db, const std::string& id) {
    // A session without the cursor counts as 0, so its first attempt is number 1. When the read or
    // the write fails, the caller skips mark_ended too, since it would have no number to write
    // there.
    auto begun = db::get_live_cursor(db, id, db::kFinalRepassBegunCursor);
    if (!begun) {
        qv::log("[final-repass] reading the attempts of {} failed: {}", runs_short(id), begun.error().describe());
        return std::nullopt;
    }
    const std::int32_t attempt = begun->value_or(0) + 1;
    if (auto set = db::set_live_cursor(db, id, db::kFinalRepassBegunCursor, attempt); !set) {
        qv::log("[final-repass] marking the re-pass of {} begun failed: {}", runs_short(id), set.error().describe());
        return std::nullopt;
    }
    return attempt;
}

// Writes the outcome's cursors with the attempt's number, then the end. In the reverse order, a
// kill between the two would leave a failed attempt with ended == begun and failed behind it,
// which is_done() takes for a finished one.
void mark_ended(db::Database& db, const std::string& id, std::int32_t attempt, repass::FinalRepassOutcome outcome) {
    using O = repass::FinalRepassOutcome;
    switch (outcome) {
        case O::Done:
            // A full success also sets labelled, which settles labels owed by an earlier attempt:
            // with labels_owed = 1 and attempt 2 done, labelled = 2 and labels_pending() turns
            // false.
            mark(db, id, db::kFinalRepassDoneCursor, attempt);
            mark(db, id, db::kFinalRepassLabelledCursor, attempt);
            break;
        case O::LabelsWait:
            // The decode counts as done and the labels as owed under one number, because
            // labels_pending() asks for done == labels_owed.
            mark(db, id, db::kFinalRepassDoneCursor, attempt);
            mark(db, id, db::kFinalRepassLabelsOwedCursor, attempt);
            break;
        case O::Failed:
        case O::Died:
            mark(db, id, db::kFinalRepassFailedCursor, attempt);
            break;
        case O::Interrupted:
            // The quit is no fault of the re-pass, so the next attempt is owed right away. Attempt
            // 2 leaves begun = ended = 2 and owed = 3: nothing counts as cut short, and the next
            // start runs it again.
            mark(db, id, db::kFinalRepassOwedCursor, attempt + 1);
            break;
    }
    // Last: until it is written, the attempt reads as cut short.
    mark(db, id, db::kFinalRepassEndedCursor, attempt);
}

// The worker and supervisor of one re-pass, and after a re-pass that ended well the name
// resolution, all on the state's workers (joined at the program's exit). The worker's end, however
// it ends, starts the next re-pass owed. False when the worker's thread cannot start.
bool spawn_final_repass(AppState& state, const std::string& id, const std::optional<fs::path>& model,
                        PeopleLinks people_links, std::shared_ptr<LiveHandOver> hand_over) {
    // The threads below outlive this call, so they hold the state by pointer and keep their own
    // copies of the id and the shared progress.
    AppState* s = &state;
    auto progress = std::make_shared<repass::FinalRepassProgress>(id);
    auto [done_tx, done_rx] = make_channel<repass::FinalRepassDone>(1);
    repass::ProfileNaming naming{state.app_data_dir,
                                 &state.db,
                                 &state.speaker_registry,
                                 std::move(people_links),
                                 &state.events(),
                                 [s] { return s->llm_engine.is_ready(); },
                                 [s] { return std::make_unique<speaker::LlmProfileNameExtractor>(s->llm_engine); }};
    try {
        state.workers.spawn("final-repass-worker", [s, id, model, progress, naming = std::move(naming),
                                                    tx = std::move(done_tx),
                                                    hand_over = std::move(hand_over)](std::stop_token stop) mutable {
            // Gives the turn back on every way out of the worker's body, an exception included. It
            // is declared first and so destroyed last: the end is recorded and the locals are gone
            // before the next re-pass can start. If the thread never starts, no Turn exists and
            // finished() is not called; the false result carries that news.
            struct Turn {
                AppState* s;
                const std::string& id;
                ~Turn() { s->final_repasses.finished(id); }
            } turn{s, id};
            // Stores the progress in the queue's entry, where final_transcript_state reads it, and
            // sends the same values to the page as an event.
            const auto report = [s, id](const repass::FullDecodeProgress& p) {
                s->final_repasses.report(id, p);
                repass::emit_full_decode_progress(&s->events(), id, p);
            };
            // From the meeting's end the page hears where its transcript is.
            report({.stage = repass::RepassStage::Preparing});
            // Must be read before mark_begun below. Take a labelling that failed: done =
            // labels_owed = 1 and failed = ended = begun = 2. Read now, it is failed and gets a
            // full pass; read after begun became 3, it would look as if its labels were still
            // pending.
            const auto record = read_record(s->db, id);
            repass::SessionDriverServices services;
            services.whisper_model = repass::full_decode_reconcile_model_path(s->app_data_dir);
            services.stop = stop;
            services.cluster = repass::ensemble_window_clustering([s] { return s->llm_engine.url(); });
            services.on_full_decode_progress = report;
            // The rows are the live loop's to write until End has handed them over.
            services.live_rows_stored = [s, id, hand_over] {
                // Without a hand-over object, the rows count as stored as soon as the live loop
                // works on another session or on none.
                return hand_over ? hand_over->handed_over() : s->live_loop_session.get() != id;
            };
            // With labels pending the text is already decoded, so this attempt is asked for the
            // labels alone.
            services.labels_only = record && record->labels_pending();
            // An empty path stands for a missing speaker model. The run function refers to
            // services by reference, so services has to stay alive until run_final_repass_worker
            // returns.
            repass::FinalRepassWorkerInputs in{
                id, s->app_data_dir, model.value_or(fs::path()), &s->events(),
                [&services](const std::string& sid, transcription::AudioBufferManager& buffers, db::Database& db,
                            const fs::path& embedding) {
                    return repass::run_for_session(sid, buffers, db, embedding, services);
                },
                [s, id, &naming] {
                    // The resolver runs on its own thread and may outlast this worker, so it takes
                    // copies of naming and id. When that thread cannot start, the re-pass keeps
                    // its outcome and only the name resolution is left out.
                    try {
                        s->workers.spawn("final-profile-name-resolver", [naming, id](std::stop_token) {
                            repass::run_final_profile_name_resolver(naming, id);
                        });
                    } catch (const std::system_error&) {
                    }
                },
                stop};
            const auto attempt = mark_begun(s->db, id);
            const auto outcome = repass::run_final_repass_worker(in, progress, std::move(tx));
            // Without a recorded number nothing is marked, so a session that was owed stays owed
            // and is picked up again at the next start.
            if (attempt) mark_ended(s->db, id, *attempt, outcome);
        });
    } catch (const std::system_error&) {
        return false;
    }
    // Started second because the worker can do without it. Both share the progress object, and the
    // channel's receiving end moves in here.
    try {
        state.workers.spawn("final-repass-supervisor",
                            [s, progress, rx = std::move(done_rx)](std::stop_token stop) mutable {
                                repass::run_final_repass_supervisor(progress, rx, &s->events(), {.stop = stop});
                            });
    } catch (const std::system_error&) {
        // The supervisor only reports; the re-pass runs without it.
    }
    return true;
}

// An unknown program path leaves exe_dir empty, and the search then covers the app data folder
// alone.
std::optional<fs::path> embedding_model(const AppState& state) {
    fs::path exe_dir;
    if (auto exe = current_executable()) exe_dir = exe->parent_path();
    return find_repass_embedding_model(state.app_data_dir, exe_dir);
}

// One re-pass's turn: the speaker model is looked for when it starts, so one installed while it
// waited is used. A test's hook runs in its place and is over when it returns.
bool start_final_repass(AppState& state, const std::string& id, PeopleLinks people_links,
                        std::shared_ptr<LiveHandOver> hand_over) {
    const auto model = embedding_model(state);
    if (!model) qv::log("[final-repass] no embedding model found — the recording is decoded; its speakers wait for one");
    if (!state.hooks.stop.final_repass)
        return spawn_final_repass(state, id, model, std::move(people_links), std::move(hand_over));
    state.hooks.stop.final_repass(state, id, model.value_or(fs::path()), std::move(people_links));
    // No worker was spawned on this path, so no Turn will release the queue; it has to be done
    // here.
    state.final_repasses.finished(id);
    return true;
}

// A failed read and an unknown session both give an empty string, so a missing start time does not
// keep the re-pass out of the queue.
std::string started_at(db::Database& db, const std::string& id) {
    auto info = db::get_session_info(db, id);
    return info && *info ? (*info)->started_at : std::string();
}

void queue_final_repass(AppState& state, const std::string& id, std::string order, PeopleLinks people_links,
                        std::shared_ptr<LiveHandOver> hand_over = nullptr) {
    // The start function moves the links and the hand-over out of itself, so it is good for a
    // single call.
    AppState* s = &state;
    const auto placed = state.final_repasses.add(
        {.session_id = id,
         .order = std::move(order),
         .start = [s, links = std::move(people_links), hand_over = std::move(hand_over)](const std::string& sid) mutable {
             return start_final_repass(*s, sid, std::move(links), std::move(hand_over));
         }});
    // A re-pass that has to wait reports Queued from here, as its worker does not exist yet; the
    // worker reports Preparing itself once it runs.
    if (placed == repass::FinalRepassQueue::Placement::Waiting) {
        qv::log("[final-repass] the re-pass of {} waits for the one running", runs_short(id));
        repass::emit_full_decode_progress(&state.events(), id, {.stage = repass::RepassStage::Queued});
    }
}

}  // namespace

void start_final_repass_after_stop(AppState& state, const std::string& session_id, PeopleLinks people_links,
                                   std::shared_ptr<LiveHandOver> hand_over) {
    // Owed before it is queued: a quit or a kill while it waits leaves it to the next start.
    log_if_failed(owe_final_repass(state.db, session_id),
                  fmt::format("[final-repass] marking the re-pass of {} owed", runs_short(session_id)));
    // Runs even when the debt could not be recorded: the re-pass then still happens in this run of
    // the program.
    queue_final_repass(state, session_id, started_at(state.db, session_id), std::move(people_links),
                       std::move(hand_over));
}

void resume_interrupted_final_repasses(AppState& state) {
    auto sessions = db::sessions_with_cursors(state.db, db::kFinalRepassCursorPrefix);
    // Nothing is queued on a failed read, but the cursors stay as they were, so the next start can
    // find the same sessions.
    if (!sessions) {
        qv::log("[final-repass] looking for re-passes owed failed: {}", sessions.error().describe());
        return;
    }
    // Looked up once for the whole loop, and it only decides about sessions that wait for labels.
    // Owed and cut-short ones are queued without a model too, since their recording can be decoded
    // without one.
    const bool have_model = embedding_model(state).has_value();
    for (const auto& cursors : *sessions) {
        const std::string& id = cursors.session_id;
        const RepassRecord r = RepassRecord::of(cursors);
        // Checked first, so that a session the page asked for again runs even with three or more
        // attempts cut short in a row.
        if (r.is_owed()) {
            qv::log("[final-repass] the re-pass of {} is owed; starting it", runs_short(id));
        } else if (r.cut_short() > 0) {
            if (r.stopped()) {
                qv::log("[final-repass] the re-pass of {} was cut short {} times; not started again", runs_short(id),
                        r.cut_short());
                continue;
            }
            qv::log("[final-repass] the re-pass of {} was cut short; starting it again", runs_short(id));
        } else if (r.labels_pending() && have_model) {
            qv::log("[final-repass] the speakers of {} wait for their labels; labelling them now", runs_short(id));
        } else {
            // Finished and failed re-passes land here, as do waiting labels with no model
            // installed. A failed one needs the page's request to run again.
            continue;
        }
        // A kill before the loop's stop path left the folder without its marker: nothing will
        // write one now.
        (void)state.audio_buffer_manager.with(
            [&](transcription::AudioBufferManager& buffer) { return buffer.seal_abandoned_session(id); });
        // No hand-over is passed, so the worker checks whether the live loop still holds this
        // session. A cut-short re-pass is not marked owed again: its begun cursor already tells
        // the story and rises with the new attempt.
        queue_final_repass(state, id, cursors.started_at, state.speaker_name_tx.get());
    }
}

// Owing twice before an attempt begins writes the same number, so repeated calls add up to one
// re-pass. With begun = 2 each call writes 3.
Status owe_final_repass(db::Database& db, const std::string& session_id) {
    auto begun = db::get_live_cursor(db, session_id, db::kFinalRepassBegunCursor);
    if (!begun) return std::unexpected(begun.error());
    return db::set_live_cursor(db, session_id, db::kFinalRepassOwedCursor, begun->value_or(0) + 1);
}

Result<std::optional<FinalTranscriptState>> final_transcript_state(AppState& state, const std::string& session_id) {
    auto info = db::get_session_info(state.db, session_id);
    if (!info) return std::unexpected(info.error());
    if (!*info) return std::optional<FinalTranscriptState>{};
    FinalTranscriptState out;
    // Lost audio is extra information: when it cannot be read, the state is still answered,
    // without unsaved_s.
    if (auto unsaved = db::session_audio_unsaved(state.db, session_id)) out.unsaved_s = *unsaved;
    else qv::log("[final-repass] {}", unsaved.error().describe());
    if (state.current_session_id.get() == session_id) {
        out.state = "recording";
        return out;
    }
    // The queue is asked before the cursors. A running attempt has begun ahead of ended, just like
    // one a crash cut short, and the cursors alone would report it as "owed".
    if (const auto place = state.final_repasses.place_of(session_id)) {
        if (*place == 0) {
            out.state = "running";
            out.progress = state.final_repasses.progress_of(session_id);
        } else {
            out.state = "waiting";
            out.ahead = *place;
        }
        return out;
    }
    auto cursors = db::session_cursors(state.db, session_id, db::kFinalRepassCursorPrefix);
    if (!cursors) return std::unexpected(cursors.error());
    const RepassRecord r = *cursors ? RepassRecord::of(**cursors) : RepassRecord{};
    // The order matters, as the tests overlap. A stopped record also has cut_short() > 0, and one
    // that waits for labels also passes is_done(), so the narrower state is tested first.
    if (r.stopped()) out.state = "stopped";
    else if (r.is_owed() || r.cut_short() > 0) out.state = "owed";
    else if (r.labels_pending()) out.state = "labels_waiting";
    else if (r.is_failed()) out.state = "failed";
    else if (r.is_done()) out.state = "done";
    else out.state = "none";
    // The earlier returns for recording, running and waiting leave can_start false. Here a
    // finished transcript, labels without a model, or a recording that is no longer held rule a
    // start out.
    const bool startable = out.state != "done" && (out.state != "labels_waiting" || embedding_model(state));
    out.can_start = startable && state.audio_buffer_manager.with(
                                     [&](transcription::AudioBufferManager& b) { return b.holds_audio(session_id); });
    return out;
}

bool recording_still_needed(db::Database& db, const std::string& session_id) {
    auto info = db::get_session_info(db, session_id);
    if (!info) {
        qv::log("[final-repass] reading session {} for the clean-up failed: {}; its audio is kept",
                runs_short(session_id), info.error().describe());
        return true;
    }
    // A deleted session protects no audio, whereas the failed reads around this line answer true,
    // because audio once removed cannot be brought back.
    if (!*info) return false;
    auto cursors = db::session_cursors(db, session_id, db::kFinalRepassCursorPrefix);
    if (!cursors) {
        qv::log("[final-repass] reading the re-pass record of {} for the clean-up failed: {}; its audio is kept",
                runs_short(session_id), cursors.error().describe());
        return true;
    }
    const RepassRecord r = *cursors ? RepassRecord::of(**cursors) : RepassRecord{};
    // is_done() alone is not enough. An interrupted first attempt leaves begun = ended = 1 and
    // owed = 2, which passes is_done() while a re-pass is still due. A session with no record has
    // begun = 0, is not done, and keeps its audio.
    return !(r.is_done() && !r.is_owed() && !r.labels_pending());
}

Status request_final_repass(AppState& state, const std::string& session_id) {
    auto now = final_transcript_state(state, session_id);
    if (!now) return std::unexpected(now.error());
    if (!*now) return failf("Session not found: {}", session_id);
    const std::string& st = (*now)->state;
    if (st == "running" || st == "waiting") return {};
    if (st == "recording") return fail("The meeting is still being recorded; its full transcript is made when it ends");
    if (st == "done") return fail("The full transcript of this meeting is finished already");
    // Tested before can_start, which is false in this case as well and would blame a missing
    // recording instead of the missing model.
    if (st == "labels_waiting" && !embedding_model(state))
        return fail("No speaker model is installed to name the speakers of this meeting with");
    if (!(*now)->can_start)
        return fail("The recording of this meeting is no longer kept, so its full transcript cannot be made again");
    qv::log("[final-repass] the re-pass of {} was asked for; starting it", runs_short(session_id));
    // A folder left without its marker (a disk full at End, a kill) is read as it is: no program
    // writes it any more, so the re-pass need not wait for a marker that never comes.
    (void)state.audio_buffer_manager.with(
        [&](transcription::AudioBufferManager& buffer) { return buffer.seal_abandoned_session(session_id); });
    // Raises owed above begun, which is what lets a stopped or failed session run again. The links
    // are empty and there is no hand-over, as no live meeting stands behind the request.
    start_final_repass_after_stop(state, session_id, {});
    return {};
}

std::optional<fs::path> find_repass_embedding_model(const fs::path& app_data_dir, const fs::path& exe_dir) {
    const fs::path bundled = exe_dir.empty() ? fs::path() : exe_dir / "resources" / "models";
    // The name is the outer loop, so the first model wins wherever it lies: a bundled
    // wespeaker-resnet34.onnx is taken before the CAM++ file in the app data folder.
    for (const char* name : {"wespeaker-resnet34.onnx", "wespeaker_en_voxceleb_CAM++.onnx"}) {
        for (const fs::path& dir : {app_data_dir / "models", bundled}) {
            if (dir.empty()) continue;
            const fs::path path = dir / name;
            std::error_code ec;
            // The error code keeps exists() from throwing, so an unreadable folder counts as one
            // without the model. A path that is not valid UTF-8 is passed over and the search goes
            // on.
            if (fs::exists(path, ec) && is_valid_utf8(path.native())) return path;
        }
    }
    return std::nullopt;
}

}  // namespace qv::session
