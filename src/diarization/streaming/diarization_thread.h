// The session's "diarization" thread: runs the streaming diarizer over the system-audio lane
// while a meeting records. The audio loop sends it the lane as 16 kHz float samples in chunks of
// any size; the thread cuts them into 8,000-sample steps and sends back, without ever waiting,
// one speaker event per utterance, the change points, the decoded segmentation frames and a
// snapshot of the speaker centroids after each event. The speaker-name resolver sends it people
// links (1-based speaker index, people id), which mark a speaker as a known person.
//
//   starting --models loaded--> running --audio closed / event receiver gone--> stopped
//   starting --a model fails--> failed ("[diarize] Failed to initialize: ..."; the session
//                                       records on without speaker events)
//
// On the way out of running it saves the voices of the linked speakers, once per session
// (persist_voices_on_shutdown). Audio still pending (under one step) and an utterance still open
// are dropped. The only blocking call is the audio receive, which has no time-out; the session
// stop ends the thread by dropping the audio sender.
//
//   workers.spawn("diarization", [s = std::move(setup)](std::stop_token st) mutable {
//       run_diarization_thread(std::move(s), st);
//   });
//
// Thread rule: the thread owns the diarizer and every channel end of its setup; other threads
// reach it only through the channels and the shared embedding list.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/guarded.h"
#include "diarization/streaming/diarize_messages.h"
#include "diarization/streaming/multimodal_fingerprint.h"
#include "diarization/streaming/online_clustering.h"

namespace qv::diarization {

// One step's audio for the identity aggregator's archive, stamped by sample count.
struct AudioTapChunk {
    std::vector<float> samples;   // 8,000
    double end_s = 0.0;           // samples received through the step / 16,000
};

// One utterance for the identity aggregator: its event, mean embedding and fingerprint.
struct IdentityTapItem {
    SpeakerEvent event;
    TimedEmbedding embedding;
    std::optional<MultimodalFingerprint> fingerprint;
};

// (1-based speaker index, people id)
using PeopleLink = std::pair<std::int32_t, std::string>;
using SharedEmbeddings = Guarded<std::vector<TimedEmbedding>>;

// What the session start moves into the thread.
struct DiarizationThreadSetup {
    Receiver<std::vector<float>> audio;
    Receiver<PeopleLink> people_links;
    Sender<ChangePoint> change_points;
    Sender<std::vector<TimedPyannoteFrame>> frames;
    Sender<SpeakerEvent> events;
    Sender<CentroidSnapshot> centroids;
    // Only with an identity aggregator to drain them.
    std::optional<Sender<AudioTapChunk>> audio_tap;
    std::optional<Sender<IdentityTapItem>> identity_tap;
    std::filesystem::path segmentation_model;
    std::filesystem::path embedding_model;
    std::filesystem::path xvec_transform;
    std::filesystem::path plda;
    std::vector<SpeakerCentroid> stored_voices;   // speakers 1, 2, ... in this order
    std::filesystem::path database_dir;           // for the voices saved at the end
    std::string session_id;
    std::optional<std::chrono::steady_clock::time_point> session_start;
    std::shared_ptr<SharedEmbeddings> embeddings;   // shared with the session
    bool vbx = false;                               // both PLDA files were found
};

// The thread body. A stop request (the owner going away) ends it like a closed audio channel.
void run_diarization_thread(DiarizationThreadSetup setup, std::stop_token stop = {});

// Appends to the shared list; once it holds more than 300 entries only the newest 250 stay.
void append_shared_embeddings(SharedEmbeddings& list, std::vector<TimedEmbedding> embeddings);

}  // namespace qv::diarization
