// The "diarization" thread end to end through its channels, on the real ONNX Runtime with the
// energy segmentation stand-in and the voice embedding stand-in, and a real SQLite file for the
// voices it saves at the end. Each test runs the thread body on a thread of its own and ends it
// the way the session stop does, by dropping the audio sender.
#include "diarization/streaming/diarization_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "db/database.h"
#include "db/sessions.h"
#include "diarization/streaming/plda.h"
#include "support/diarization_score.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::diarization {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kRate = 16000.0;

// A unit vector with a single 1 at index hot, which must be below EMBEDDING_DIM. Two voices with
// different hot indices have a dot product of 0, so they can't be taken for one another.
SpeakerCentroid stored_voice(std::size_t hot, std::string people_id) {
    SpeakerCentroid s;
    s.embedding.assign(EMBEDDING_DIM, 0.0f);
    s.embedding[hot] = 1.0f;
    s.count = 5;
    s.people_id = std::move(people_id);
    return s;
}

// Cuts by seconds: 7.0 to 13.0 gives samples 112,000 to 208,000. The end is clamped to the
// recording, but the start is not, so from_s must lie within it.
std::vector<float> slice(const std::vector<float>& pcm, double from_s, double to_s) {
    const auto a = static_cast<std::ptrdiff_t>(from_s * kRate), b = static_cast<std::ptrdiff_t>(to_s * kRate);
    return {pcm.begin() + a, pcm.begin() + std::min<std::ptrdiff_t>(b, static_cast<std::ptrdiff_t>(pcm.size()))};
}

// Holds the test's ends of all the thread's channels. The jthread is declared last, so it is
// destroyed first: it requests a stop and joins while the channels, the log capture and the
// temporary directory still exist, even when an assertion ends the test early.
struct ThreadTest : ::testing::Test {
    test::TempDir dir{"diarize-thread"};
    test::LogCapture logs{true};
    Sender<std::vector<float>> audio;
    Sender<PeopleLink> links;
    Receiver<ChangePoint> changes;
    Receiver<std::vector<TimedPyannoteFrame>> frames;
    Receiver<SpeakerEvent> events;
    Receiver<CentroidSnapshot> centroids;
    Receiver<AudioTapChunk> tap;
    Receiver<IdentityTapItem> identity;
    std::shared_ptr<SharedEmbeddings> shared = std::make_shared<SharedEmbeddings>();
    // Shared with the thread's lambda, which sets it once the thread body has returned. It lets a
    // test wait with a time limit, which a join can't do.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;

    void SetUp() override {
        for (const auto& f : {test::segmentation_energy_model(), test::voices_embedding_model(),
                              test::conversation_wav(), test::conversation_truth()})
            ASSERT_TRUE(test::generated_file_ready(f));
    }

    // Makes eight new channels, keeps one end of each in the fixture and hands the other to the
    // thread. Call it before sending or receiving, since it replaces the ends held so far. The
    // caller may still change the returned setup before passing it to start.
    DiarizationThreadSetup setup(std::vector<SpeakerCentroid> voices = {}) {
        auto [atx, arx] = make_channel<std::vector<float>>();
        auto [ltx, lrx] = make_channel<PeopleLink>();
        auto [ctx, crx] = make_channel<ChangePoint>();
        auto [ftx, frx] = make_channel<std::vector<TimedPyannoteFrame>>();
        auto [etx, erx] = make_channel<SpeakerEvent>();
        auto [stx, srx] = make_channel<CentroidSnapshot>();
        auto [ttx, trx] = make_channel<AudioTapChunk>();
        auto [itx, irx] = make_channel<IdentityTapItem>();
        audio = std::move(atx);
        links = std::move(ltx);
        changes = std::move(crx);
        frames = std::move(frx);
        events = std::move(erx);
        centroids = std::move(srx);
        tap = std::move(trx);
        identity = std::move(irx);
        return {.audio = std::move(arx),
                .people_links = std::move(lrx),
                .change_points = std::move(ctx),
                .frames = std::move(ftx),
                .events = std::move(etx),
                .centroids = std::move(stx),
                .audio_tap = std::move(ttx),
                .identity_tap = std::move(itx),
                .segmentation_model = test::segmentation_energy_model(),
                .embedding_model = test::voices_embedding_model(),
                .stored_voices = std::move(voices),
                .database_dir = dir.path(),
                .session_id = "sess",
                .session_start = std::chrono::steady_clock::now(),
                .embeddings = shared};
    }
    // Takes over the setup, so the thread's channel ends are no longer held by the test. A
    // receiver can therefore see its channel disconnect when the thread lets go of the sender.
    void start(DiarizationThreadSetup s) {
        // The lambda must be mutable because it moves the setup out of its own capture. The
        // jthread supplies the stop token as the first argument.
        thread = std::jthread([s = std::move(s), done = done](std::stop_token st) mutable {
            run_diarization_thread(std::move(s), st);
            done->store(true);
        });
    }
    // Polls the flag and gives false when the time runs out. A true result means the thread body
    // has returned, so whatever it logs, saves or sends is complete.
    bool ended(std::chrono::seconds within = 120s) {
        return test::wait_until([&] { return done->load(); }, within);
    }
    // What the session stop does: drop the audio sender; the thread then ends by itself.
    void close_audio() {
        // Messages already queued are still processed after this, which is why tests can send
        // everything, close, and then check the results.
        audio.reset();
        ASSERT_TRUE(ended()) << "the thread did not end after its audio channel closed";
    }
    // Splits the recording into messages of the given size, the last one possibly shorter. The
    // size must be above 0, or the loop would not advance. A failed send leaves this helper but
    // not the calling test.
    void send_in(const std::vector<float>& pcm, std::size_t message) {
        for (std::size_t at = 0; at < pcm.size(); at += message)
            ASSERT_TRUE(audio.send({pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                    pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), at + message))}));
    }
    // Takes what is queued right now without waiting. The result is the full output only if the
    // thread has already ended.
    template <class T>
    static std::vector<T> drain(Receiver<T>& rx) {
        std::vector<T> out;
        while (auto v = rx.try_recv()) out.push_back(std::move(*v));
        return out;
    }

    // A session with `rows` clean, assigned system rows for each of the given speaker indices.
    db::Database session_db(std::initializer_list<std::int32_t> indices, std::initializer_list<const char*> people) {
        // The same directory that setup gives the thread as database_dir, so rows written here are
        // what the thread finds when it saves voices.
        auto db = db::Database::open(dir.path());
        EXPECT_TRUE(db);
        EXPECT_TRUE(db::create_session(*db, "sess", "Meeting"));
        for (const char* id : people) EXPECT_TRUE(db->execute("INSERT INTO people (id, name) VALUES (?1, ?1)", {id}));
        // Numbers the segments from 1 across all speakers, so no two rows of the session share a
        // sequence number.
        int seq = 0;
        for (std::int32_t index : indices)
            EXPECT_TRUE(db->execute("INSERT INTO segments (session_id, sequence_number, speaker, speaker_index, "
                                    "audio_source, text, span_status, speaker_identity_status) "
                                    "VALUES ('sess', ?1, 'X', ?2, 'system', 'w', 'clean', 'assigned')",
                                    {++seq, index}));
        return std::move(*db);
    }
};

// Sizes of the audio messages in samples, and the end times in seconds of the tap chunks they
// should produce.
struct StepCase {
    const char* name;
    std::vector<std::size_t> messages;
    std::vector<double> tap_ends;
};

// ThreadTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ThreadSteps : public ThreadTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(ThreadSteps, StepsEvery8000SamplesWhateverTheMessages) {
    start(setup());
    // Silence is enough, since the step depends on the number of samples alone. It also keeps the
    // speaker count in the closing line at 0.
    for (std::size_t n : GetParam().messages) ASSERT_TRUE(audio.send(std::vector<float>(n, 0.0f)));
    close_audio();
    std::vector<double> ends;
    for (const auto& chunk : drain(tap)) {
        EXPECT_EQ(chunk.samples.size(), 8000u);
        ends.push_back(chunk.end_s);
    }
    // Exact comparison of doubles works because the ends are multiples of 0.5, which binary
    // floating point holds exactly.
    EXPECT_EQ(ends, GetParam().tap_ends);
    EXPECT_TRUE(logs.contains("[diarize] No stored voices — cold start"));
    EXPECT_TRUE(logs.contains("[diarize] StreamingDiarizer initialized — processing audio"));
    // What is left under one step is dropped with the thread.
    EXPECT_EQ(logs.lines_starting("[diarize] Audio channel closed, ").size(), 1u);
    EXPECT_TRUE(logs.contains("[diarize] Audio channel closed, 0 speakers detected"));
}

INSTANTIATE_TEST_SUITE_P(Thread, ThreadSteps,
                         ::testing::Values(StepCase{"first_step_on_the_third_of_3000", {3000, 3000, 3000}, {0.5}},
                                           StepCase{"six_of_3000", {3000, 3000, 3000, 3000, 3000, 3000}, {0.5, 1.0}},
                                           StepCase{"one_of_24000", {24000}, {0.5, 1.0, 1.5}},
                                           StepCase{"5000_pending_dropped", {13000}, {0.5}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadTest, PeopleLinksStampSpeakersAndTheirVoicesAreSavedOnce) {
    // Rows for speaker indices 1 and 2 match the two stored voices, and all four people exist so
    // that either link to speaker 2 could be saved.
    auto db = session_db({1, 2}, {"p-a", "p-b", "p-x", "p-y"});
    start(setup({stored_voice(0, "p-a"), stored_voice(1, "p-b")}));
    // The four links cover the sentinel 0, an index past the two known speakers, a valid link and
    // a second link for the same speaker. They are queued before any audio, and the order matters:
    // the last link to speaker 2 must win.
    for (PeopleLink link : {PeopleLink{0, "p-x"}, {3, "p-x"}, {2, "p-x"}, {2, "p-y"}}) ASSERT_TRUE(links.send(link));
    ASSERT_TRUE(audio.send(std::vector<float>(13000, 0.0f)));
    close_audio();
    auto lines = logs.lines_starting("[diarize] ");
    const auto from = std::find(lines.begin(), lines.end(), "[diarize] StreamingDiarizer initialized — processing audio");
    ASSERT_NE(from, lines.end());
    // Drops the lines logged while the models load, so the exact comparison covers just what
    // follows initialization. The assertion above guards this erase against a missing marker line.
    lines.erase(lines.begin(), from);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "[diarize] StreamingDiarizer initialized — processing audio",
                  "[diarize] people-link: dropping speaker_index=0 (must be >= 1; 0=You sentinel)",
                  "[diarize] people-link: speaker_index=3 OOB (current num_speakers=2); name_resolver and clustering "
                  "disagree",
                  "[diarize] people-link: stamped centroid 1 (1-based=2) -> people_id=p-x",
                  "[diarize] people-link: stamped centroid 1 (1-based=2) -> people_id=p-y",
                  "[diarize] Audio channel closed, 2 speakers detected",
                  "[diarize] persisted 2 voice centroid(s) to people table",
              }));
    auto saved = db.query("SELECT id FROM people WHERE voice_centroid IS NOT NULL ORDER BY id", {},
                          [](const db::Statement& row) { return row.text(0); });
    ASSERT_TRUE(saved);
    // Speaker 1 keeps its stored p-a. Speaker 2 went from p-b to p-x to p-y before the save, so
    // p-b and p-x must be left without a voice.
    EXPECT_EQ(*saved, (std::vector<std::string>{"p-a", "p-y"}));
}

// The status is due at 480,000 samples, and the messages stop one short, reach it, then add
// another 30 s. The buffer figures show when it prints: after 59 steps of 8,000 the first message
// leaves 7,999, and one more sample makes 8,000. So the line comes after a message is added and
// before its steps are taken.
TEST_F(ThreadTest, PrintsItsStatusEveryThirtySecondsOfAudio) {
    start(setup());
    for (std::size_t n : {479999, 1, 480000}) ASSERT_TRUE(audio.send(std::vector<float>(n, 0.0f)));
    close_audio();
    const auto lines = logs.lines_starting("[diarize] ");
    // The memory figure differs from run to run, so it is masked before the lines are compared.
    std::vector<std::string> status;
    for (const auto& l : lines)
        if (l.find(" audio | buffer: ") != std::string::npos)
            status.push_back(std::regex_replace(l, std::regex("RSS: \\d+MB"), "RSS: _MB"));
    EXPECT_EQ(status, (std::vector<std::string>{"[diarize] 30s audio | buffer: 8000 | RSS: _MB | speakers: 0",
                                                "[diarize] 60s audio | buffer: 480000 | RSS: _MB | speakers: 0"}));
}

TEST_F(ThreadTest, AGoneEventReceiverStopsTheThreadAtTheNextEvent) {
    auto db = session_db({1, 2}, {"p-a", "p-b"});
    const auto pcm = test::read_wav_pcm16(test::conversation_wav());
    ASSERT_FALSE(pcm.empty());
    // The setup must come first, because it assigns the receivers that the next lines drop.
    auto s = setup({stored_voice(0, "p-a"), stored_voice(1, "p-b")});
    frames = {};   // the loop may drop these without stopping the thread
    changes = {};
    start(std::move(s));
    // The first turn (1.0-5.5 s) closes at the pause after it.
    send_in(slice(pcm, 0.0, 7.0), 4000);
    auto first = events.recv_for(120s);
    ASSERT_TRUE(first) << "no event for the first turn";
    EXPECT_EQ(first->speaker, 0u);
    // The thread has gone past the first event with nobody receiving frames or change points, and
    // it is still running.
    EXPECT_FALSE(done->load());

    // Assigning an empty receiver drops the real one. The thread can notice this only when it next
    // sends an event, so more audio has to follow.
    events = {};
    send_in(slice(pcm, 7.0, 13.0), 4000);
    // The audio sender is still held here, so the thread ended because of the lost receiver and
    // not because its input closed.
    ASSERT_TRUE(ended()) << "the thread ran on without anyone to take its events";
    EXPECT_TRUE(logs.contains("[diarize] Result channel closed, stopping"));
    EXPECT_FALSE(logs.contains("[diarize] Audio channel closed, 2 speakers detected"));
    // Saving the voices isn't tied to the audio closing: this way out does it too, and does it
    // once.
    EXPECT_EQ(logs.lines_starting("[diarize] persisted ").size(), 1u);
    // Its other senders went with it.
    EXPECT_EQ(centroids.try_recv().value().size(), 2u) << "the snapshot of the first event";
    // Queued items are delivered before the disconnect is reported. Exactly one snapshot was
    // waiting, so the event that could not be sent left none behind.
    EXPECT_EQ(centroids.try_recv().error(), RecvError::Disconnected);
    EXPECT_FALSE(audio.send({0.0f}));
}

// Initialization fails before any audio is needed, so the limit is 10 s and the test keeps its
// audio sender. The failure must be logged once, and both the event and audio channels must be
// left disconnected.
TEST_F(ThreadTest, AModelThatDoesNotLoadEndsTheThreadAtOnce) {
    auto s = setup({stored_voice(0, "p-a")});
    s.segmentation_model = dir / "missing.onnx";
    start(std::move(s));
    ASSERT_TRUE(ended(10s));
    const auto failed = logs.lines_starting("[diarize] Failed to initialize: Load model: ");
    EXPECT_EQ(failed.size(), 1u);
    EXPECT_TRUE(logs.lines_starting("[diarize] Audio channel closed").empty());
    EXPECT_EQ(events.try_recv().error(), RecvError::Disconnected);
    EXPECT_FALSE(audio.send({0.0f})) << "what the loop sends it is dropped";
}

TEST(SharedEmbeddingList, KeepsTheNewest250OnceOver300) {
    // Each case appends two batches. 300 entries are kept as they are, but the 301st cuts the list
    // to 250, whether it comes in a later batch or within one large batch. 250 + 50 stops at 300
    // and is not cut.
    for (auto [first, then, want] : {std::tuple{300, 0, 300}, {300, 1, 250}, {0, 301, 250}, {250, 50, 300}}) {
        SharedEmbeddings list;
        std::vector<TimedEmbedding> batch;
        for (int i = 0; i < first; ++i) batch.push_back({{}, static_cast<double>(i)});
        append_shared_embeddings(list, std::move(batch));
        // A moved-from vector has an unspecified content, so it must be cleared before it is
        // filled again.
        batch.clear();
        for (int i = first; i < first + then; ++i) batch.push_back({{}, static_cast<double>(i)});
        append_shared_embeddings(list, std::move(batch));
        const auto v = list.get();
        ASSERT_EQ(v.size(), static_cast<std::size_t>(want)) << first << "+" << then;
        EXPECT_EQ(v.back().time, first + then - 1);
        // Times equal the insertion index, so the ends show which entries survived: for 300 + 1
        // with 250 kept, the front is 51 and the back is 300.
        EXPECT_EQ(v.front().time, first + then - want);
    }
}

// The conversation through the thread: two voices, separated well enough, and every result the
// loop would drain is consistent with the events.
TEST_F(ThreadTest, SeparatesTheTwoVoicesOfAConversation) {
    const auto pcm = test::read_wav_pcm16(test::conversation_wav());
    ASSERT_FALSE(pcm.empty());
    auto truth = test::read_speaker_turns(test::conversation_truth());
    ASSERT_TRUE(truth) << truth.error().message();
    start(setup());
    // Messages of 0.1 s are much shorter than a step, so the thread has to collect five of them
    // before it can process one.
    send_in(pcm, 1600);
    close_audio();
    // Two voices, two speakers: no utterance founds a third.
    std::smatch closed;
    // The match results hold iterators into lines[0], so this vector must outlive their use below.
    const auto lines = logs.lines_starting("[diarize] Audio channel closed, ");
    ASSERT_EQ(lines.size(), 1u);
    const std::regex closed_line(R"(\[diarize\] Audio channel closed, (\d+) speakers detected)");
    ASSERT_TRUE(std::regex_match(lines[0], closed, closed_line));
    EXPECT_EQ(std::stoi(closed[1]), 2);

    const auto got = drain(events);
    // Allows up to two turns fewer than the truth, so a short turn may be missed or joined to its
    // neighbour.
    ASSERT_GE(got.size(), truth->size() - 2);
    std::vector<test::SpeakerTurn> hypothesis;
    // The names are just the thread's speaker numbers. The score pairs them with the names in the
    // truth file, so the two sets of names need not agree.
    for (const auto& e : got) hypothesis.push_back({e.start, e.end, std::to_string(e.speaker), ""});
    const auto der = test::diarization_error_rate(*truth, hypothesis);
    // Scores the part from 30 s on separately. The figure is recorded with the test result but no
    // limit is set on it.
    const auto settled = test::diarization_error_rate(*truth, hypothesis, {.from_s = 30.0});
    RecordProperty("der", std::to_string(der.rate()));
    RecordProperty("der_after_30s", std::to_string(settled.rate()));
    EXPECT_LE(der.rate(), 0.20) << "missed " << der.missed_s << " s, false alarm " << der.false_alarm_s
                                << " s, confusion " << der.confusion_s << " s of " << der.scored_s << " s";
    // Both voices must be paired with a speaker of their own; a low error rate alone would not
    // show that.
    EXPECT_EQ(der.mapping.size(), 2u);

    // One snapshot and one identity-tap item per event; the tap pairs each event with its mean.
    const auto snapshots = drain(centroids);
    ASSERT_EQ(snapshots.size(), got.size());
    ASSERT_GE(snapshots.back().size(), 2u);
    // Snapshot entries number speakers from 1, so the one at index 1 is speaker 2.
    EXPECT_EQ(snapshots.back()[1].speaker, 2);
    const auto items = drain(identity);
    ASSERT_EQ(items.size(), got.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].event.start, got[i].start);
        // The embedding is stamped with the middle of its event: one from 1.0 to 5.5 s would carry
        // 3.25.
        EXPECT_DOUBLE_EQ(items[i].embedding.time, (got[i].start + got[i].end) / 2);
        EXPECT_TRUE(items[i].fingerprint) << "a voiced utterance has a fingerprint";
    }
    // Frames for every segmented step, in time order; the shared list stays bounded.
    const auto frame_lists = drain(frames);
    ASSERT_FALSE(frame_lists.empty());
    // Kept across the lists, so times must rise strictly from one list to the next as well as
    // inside a list. Starting at 0.0 also requires the first frame to lie after time zero.
    double last = 0.0;
    for (const auto& list : frame_lists)
        for (const auto& f : list) {
            EXPECT_GT(f.time, last);
            last = f.time;
        }
    const auto kept = shared->get();
    EXPECT_FALSE(kept.empty());
    EXPECT_LE(kept.size(), 300u);
    // One tap chunk per full step of 8,000 samples; the integer division leaves out a shorter
    // tail, as the thread does.
    EXPECT_EQ(drain(tap).size(), pcm.size() / 8000);
}

}  // namespace
}  // namespace qv::diarization
