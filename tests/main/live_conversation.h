// The generated two-voice conversation through the program's live path and its final re-pass, as
// the rows a user reads: the session loop with the steps the start-up installs, a real SQLite
// file and the audio buffer on disk, a recogniser that says the truth's words where they were
// spoken (timed over the voiced stretches, as a recogniser times them), every 100 ms chunk a
// turn on a manual clock, each chunk kept on disk as the session's writer keeps it; then End (the
// live loop decodes nothing more), and the session's final re-pass as the program's stop runs it
// without a whole-recording decode (the stand-in voice model, the model-server double). Shared by
// the stored rows' test and live_rows_dump.
//
//   auto run = test::run_live_conversation(dir.path());
//   if (run) use(run->stored_score.rate(), run->final_rows);
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/diarization_score.h"

namespace qv::test {

struct LiveConversation {
    std::size_t decodes = 0;
    // "start|end|speaker index|text" by start: as the live path stored them, and after the re-pass.
    std::vector<std::string> live_rows;
    std::vector<std::string> final_rows;
    std::vector<SpeakerTurn> truth;
    std::vector<SpeakerTurn> stored;   // the system rows after the re-pass, labelled by speaker index
    DerScore stored_score;
    // What the live lanes' schedule alone gives (each decode takes no time here): seconds from
    // each 100 ms of speech to the first provisional and the first committed caption covering it.
    std::vector<double> provisional_latency_s;
    std::vector<double> committed_latency_s;
};

// The database and audio go into `dir`. Fails when the generated files are missing or the
// re-pass failed.
Result<LiveConversation> run_live_conversation(const std::filesystem::path& dir);

// Where `window` starts in `audio` (the lane's samples as the intake makes them), in seconds: the
// first place its first 20 ms recur, when they hold sound. A scripted recogniser needs it for a
// decode of audio read back from the disk buffer, which the stop's tail rescue makes.
std::optional<double> window_start_in(std::span<const float> audio, std::span<const float> window);

// The samples of 16-bit capture chunks made from `audio`, as the loop's intake turns them back.
std::vector<float> as_heard(std::span<const float> audio);

}  // namespace qv::test
