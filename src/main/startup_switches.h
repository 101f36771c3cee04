// The switches the start-up reads from the environment, once, for every library: each value
// trimmed of surrounding white space first. Most are on unless set to "0" or "false" (any case); a few
// are also off when set to an empty value; the pending-cluster switch is on only for "1" or
// "true"; the coordinator mode is a small number.
//
//   QUORVANE_FORCED_ALIGN, QUORVANE_CP_DETECTOR, QUORVANE_CP_BATCH, QUORVANE_CP_FAITHFUL,
//   QUORVANE_COOCCURRENCE_DETECTOR, QUORVANE_LIVE_EMIT    on unless "0"/"false"
//   QUORVANE_WAVE11, QUORVANE_PROV_BUFFER                  on unless empty, "0"/"false"
//   QUORVANE_WAVE11_DRIVES                                 unset: as QUORVANE_WAVE11; else as above
//   QUORVANE_PENDING_CLUSTER                               on only for "1"/"true"
//   QUORVANE_USE_COORDINATOR                               0, 1 or 2
//   QUORVANE_SYSTEM_ROW_MAX_SECS                           a number from 2 to 30, else 10
//   DIAR_DEBUG_LOG                                         the diarizer's debug log, as given
//   QUORVANE_TOKEN_DIAR, QUORVANE_SPLIT_ON_BOUNDARIES,
//   QUORVANE_CP_ATTRIB_OVERRIDE, QUORVANE_TOKEN_MATRIX,
//   QUORVANE_CATEGORY_MERGE                                on unless "0"/"false"
//   QUORVANE_BOUNDARY_SIDECAR                              on only for "1"/"true"
//   QUORVANE_EM_MERGE_THRESH, QUORVANE_TOKEN_EM_MERGE,
//   QUORVANE_CATEGORY_MIN                                  a number, else unset
//   QUORVANE_TURN_STREAM, QUORVANE_MIC_TURN_STREAM         on unless "0"/"false" (untrimmed)
//   QUORVANE_CATCHUP                                       on unless exactly "0"
//   QUORVANE_TURN_STREAM_RMS_MIC                           a number, else 0.02
//   QUORVANE_TURN_STREAM_TAIL_RESCUE_SECS                  a number from 8 to 45, else 24
//   QUORVANE_WHISPER_MODEL                                 an approved model's name, as given
//   QUORVANE_LIVE_EXTRACT_PROBE                            on only for exactly "1"/"true" (any case)
//   QEL_ENCODER_PASS_DELAY_MS                              0 to 600000, else 0
//   QEL_QUIT_HOLD_MS, QEL_STOP_HOLD_MS                     0 to 600000, else 0
//
// The recording session's travel (session::SessionSwitches) is handed to the application state;
// the lower libraries' own records (audio, transcription, diarization, speaker, re-pass, model
// server, core) are read here too, each variable by the rule its record states, and set by
// install_library_switches, with the outside addresses, programs and sign-in clients of shell
// and integrations.
//
// Thread rule: read_startup_switches reads the environment; call it before threads change it.
// install_library_switches only before the threads that read the records start.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_switches.h"
#include "audio/vad.h"
#include "core/switches.h"
#include "diarization/diarization_switches.h"
#include "integrations/calendar_switches.h"
#include "llm/llm_switches.h"
#include "repass/row_views.h"
#include "session/session_switches.h"
#include "speaker/boundary_snap.h"
#include "transcription/engine.h"

namespace qv::main {

// Outside addresses, programs and sign-in clients a user may set, as given (unset: the build's
// own); the program's start-up hands them to the libraries that use them.
struct OutsideSettings {
    // The account service's base address: VITE_QEL_API_BASE, else QEL_API_BASE (shell).
    std::optional<std::string> account_service_base;
    // The update check's address (QEL_UPDATE_ENDPOINT) and the desktop chooser program
    // (QEL_PATH_CHOOSER, trimmed) (shell).
    std::optional<std::string> update_endpoint;
    std::optional<std::string> path_chooser;
    // The page's development server the main window is sent to (QUORVANE_DEV_URL; not UTF-8 is
    // unset) (main).
    std::optional<std::string> dev_url;
    // The calendar providers' hosts and clients (integrations).
    integrations::CalendarSwitches calendar;
};

struct StartupSwitches {
    // What the recording session reads: the state's own record.
    session::SessionSwitches session;
    // The start-up's own: the forced aligner, the live boundary detectors it builds, the
    // diarizer's debug log under the app data folder (untrimmed; empty: off), and whether
    // QUORVANE_WAVE11, QUORVANE_PROV_BUFFER and QUORVANE_FORCED_ALIGN were given at all (each is
    // on when unset, and the start-up log says which: session::switch_origin).
    bool forced_align = true;
    bool cp_detector = true;
    bool cp_batch = true;
    bool cp_faithful = true;
    bool cooccurrence_detector = true;
    bool pending_cluster = false;
    std::string diar_debug_log;
    bool wave11_given = false;
    bool prov_buffer_given = false;
    bool forced_align_given = false;
    // The speech detector's thresholds, handed to its creation.
    audio::VadThresholds vad;
    // QEL_ENCODER_PASS_DELAY_MS (whole milliseconds, 0 to 600000, else 0): every encoder pass of
    // the speech model first waits this long, as a large model's pass takes on a slow machine.
    // Tests and benchmarks stand a small model in for a large one with it.
    std::chrono::milliseconds encoder_pass_delay{0};
    // QEL_QUIT_HOLD_MS (the same range): the quit waits this long once the speech decodes are
    // let go, before the session's threads are joined, as a slow model server's shutdown does.
    // Tests hold a quit at that moment with it.
    std::chrono::milliseconds quit_hold{0};

    // The lower libraries' records, which install_library_switches sets.
    CoreSwitches core;
    audio::AudioSwitches audio;
    transcription::TranscriptionSwitches transcription;
    llm::LlmSwitches llm;
    diarization::DiarizationSwitches diarization;
    speaker::SpeakerSwitches speaker;
    repass::RepassSwitches repass;

    OutsideSettings outside;
};

StartupSwitches read_startup_switches();

// Sets the lower libraries' records (switches<T>()) from `s`, the shell's and integrations'
// outside settings among them.
void install_library_switches(const StartupSwitches& s);

// A switch's value as a number (trimmed, then parsed whole), or none.
std::optional<float> switch_float(const char* name);

// An unsigned 8-bit decimal number with one optional leading "+"; anything else gives 0, and a
// number above 2 gives 2. Nullopt (unset) gives 0.
std::uint8_t parse_coordinator_mode(std::optional<std::string_view> value);

// "OFF — existing pipeline", "Track A — session-end single-decode", ...
std::string_view coordinator_mode_label(std::uint8_t mode);

}  // namespace qv::main
