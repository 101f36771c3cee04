// The generated two-voice conversation labelled twice and scored against its truth: the live rows
// are the streaming diarizer's utterances (each with its streaming speaker), stored in a real
// listener.db; the whole final re-pass runs over them with the stand-in voice model and the
// model-server double. Shared by the labels' quality test and the benchmark.
//
//   auto run = test::label_conversation(dir.path());
//   if (run) use(run->final_score.rate(), run->streaming_score.rate());
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "core/error.h"
#include "support/diarization_score.h"

namespace qv::test {

struct ConversationLabels {
    std::vector<SpeakerTurn> truth;
    std::vector<SpeakerTurn> streaming;     // the utterances with their streaming speakers
    std::vector<SpeakerTurn> final_turns;   // the rows the re-pass labelled, with their final labels
    std::size_t rows = 0;
    DerScore streaming_score;
    DerScore final_score;
};

// The database goes into `dir`. Fails when the generated files are missing, the diarizer found
// fewer than four utterances or the re-pass failed.
Result<ConversationLabels> label_conversation(const std::filesystem::path& dir);

// Per row against the truth's turn it overlaps most: how far its start lies before the turn's
// start and its end after the turn's end (negative: inside), in seconds.
struct RowOverhang {
    double start = 0.0, end = 0.0;
    double before = 0.0, after = 0.0;
};
std::vector<RowOverhang> row_overhangs(std::span<const SpeakerTurn> truth, std::span<const SpeakerTurn> rows);

}  // namespace qv::test
