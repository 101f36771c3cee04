// The re-pass's boundary chain on an hour-long meeting: the three-signal ensemble over 300
// cluster boundaries and adaptive promotion over 60 minutes of audio, against a model-server
// double that answers every request at once. The figures that matter are the time outside the
// model (elapsed minus the summed request time), the requests by batch size, and the growth of
// the peak resident size while promotion reads the session audio.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "db/database.h"
#include "db/sessions.h"
#include "db/token_features.h"
#include "speaker/adaptive_promotion.h"
#include "speaker/ensemble_pipeline.h"
#include "support/fake_llm_server.h"
#include "support/temp_dir.h"

namespace {

namespace sp = qv::speaker;

// N boundaries need N + 1 rows, so the meeting has 301 rows of 3600 / 301, about 11.96 s each.
constexpr int kBoundaries = 300;
constexpr double kMeetingSeconds = 3600.0;
constexpr int kTokensPerRow = 20;
constexpr const char* kSession = "bench-boundary-chain";

// Case ids run from 0 to cases - 1, and each verdict is YES at 0.9, so the reply text is the same
// on every call with the same count.
std::string all_yes(int cases) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < cases; ++i) list.push_back({{"case_id", i}, {"verdict", "YES"}, {"confidence", 0.9}});
    return nlohmann::json{{"verdicts", list}}.dump();
}

// ru_maxrss is a high-water mark, in kilobytes on Linux. It never falls when memory is freed, so a
// difference of two readings shows only growth past the earlier peak.
long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// One meeting: 301 rows of about 12 s with their tokens (a 128-value embedding and voice values
// each) in a real database, and the transcript the model reads.
struct Meeting {
    // Declared before the database because members are destroyed in reverse order: the database
    // closes before its folder goes.
    qv::test::TempDir dir{"bench-boundary"};
    qv::db::Database db = qv::db::Database::open(dir.path()).value();
    qv::test::FakeLlmServer srv;
    std::vector<qv::diarization::SegmentRow> rows;
    qv::diarization::RowEmbeddings embeddings;
    std::vector<sp::SegmentTranscript> transcripts;
    std::vector<double> boundaries;

    Meeting() {
        qv::set_log_to_stderr(false);
        // One fixed reply serves every request, with ids 0 to 19 whatever the request asked, so it
        // holds a verdict for each case only in batches of up to 20.
        srv.set_fallback({.body = qv::test::chat_reply(all_yes(20))});
        (void)qv::db::create_session(db, kSession, "Bench");
        // The fixed seed gives the same embeddings and token values on every run.
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        const double row_len = kMeetingSeconds / (kBoundaries + 1);
        for (int i = 0; i <= kBoundaries; ++i) {
            const double start = i * row_len;
            rows.push_back({.speaker = "Speaker " + std::to_string(i % 3 + 1), .id = i + 1, .start = start,
                            .end = start + row_len, .sequence_number = i});
            std::vector<float> e(128);
            // The shift of 2 gives rows 0, 3, 6 and so on a common direction, with a cosine near 4
            // / 5 between them. The other rows are independent noise with cosines near 0, even
            // where they share a speaker label.
            for (float& x : e) x = noise(rng) + (i % 3 == 0 ? 2.0f : 0.0f);
            embeddings.push_back(e);
            transcripts.push_back({"We talked about the quarterly numbers and what comes next.", start, start + row_len});
            // Row 0 starts the meeting, not a change of speaker, so it adds no boundary.
            if (i > 0) boundaries.push_back(start);
            for (int k = 0; k < kTokensPerRow; ++k) {
                qv::db::TokenFeatureRecord r;
                r.session_id = kSession;
                r.segment_seq = i;
                r.token_index = k;
                r.t_start = start + k * row_len / kTokensPerRow;
                // Tokens start about 0.6 s apart. Tokens 3, 10 and 17 of a row last a tenth of
                // that step and leave a gap of about 0.54 s; the others leave about 0.12 s.
                r.t_end = r.t_start + row_len / kTokensPerRow * (k % 7 == 3 ? 0.1 : 0.8);
                r.token_text = " word";
                // The pitch centres on 120, 150 or 180 by i % 3, so it changes at every boundary.
                r.summary.f0_mean = 120.0f + 30.0f * float(i % 3) + noise(rng);
                r.summary.jitter_pct = 1.0f + 0.1f * noise(rng);
                r.plda_whitened_emb = e;
                (void)db.add_token_features(r);
            }
        }
    }
    std::string url() const { return srv.url() + "/v1/chat/completions"; }
};

Meeting& meeting() {
    // Built on the first call and shared by both benchmarks, so the server's request list keeps
    // growing across them. Callers note the count before a pass to find their own requests.
    static Meeting m;
    return m;
}

// Counts the requests from index `from` on by number of cases: two requests of 20 cases and one of
// 5 give requests_k20 = 2 and requests_k5 = 1.
void report_batches(benchmark::State& state, const qv::test::FakeLlmServer& srv, std::size_t from) {
    std::map<std::size_t, int> by_size;
    const auto requests = srv.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
        const std::string user = requests[i].json()["messages"][1]["content"];
        std::size_t cases = 1;
        // Only a prompt with this opening is counted by its quoted case_id keys; any other request
        // counts as one case.
        if (user.starts_with("Please judge")) {
            cases = 0;
            for (std::size_t at = user.find("\"case_id\""); at != std::string::npos; at = user.find("\"case_id\"", at + 1))
                ++cases;
        }
        ++by_size[cases];
    }
    for (const auto& [size, n] : by_size) state.counters["requests_k" + std::to_string(size)] = n;
}

void BM_EnsembleOf300(benchmark::State& state) {
    Meeting& m = meeting();
    double outside_model_ms = 0.0;
    std::size_t first_request = 0;
    for (auto _ : state) {
        // Overwritten on each pass, so the batch counters describe the last pass alone, as the
        // time outside the model does.
        first_request = m.srv.request_count();
        const auto r = sp::run_ensemble(m.boundaries, m.rows, m.embeddings, m.db, kSession, m.transcripts, m.url());
        if (r.boundary_votes.size() != m.boundaries.size()) return state.SkipWithError("votes missing");
        outside_model_ms = double(r.elapsed_ms) - double(r.llm_total_ms);
        state.counters["llm_calls"] = double(r.llm_calls);
    }
    state.counters["ms_outside_model"] = outside_model_ms;
    report_batches(state, m.srv, first_request);
}
BENCHMARK(BM_EnsembleOf300)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PromotionOverAnHour(benchmark::State& state) {
    Meeting& m = meeting();
    std::vector<float> samples(static_cast<std::size_t>(kMeetingSeconds * 16000));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> voice(-0.3f, 0.3f);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000.0;
        // The first 0.6 s of each 20 s, 9,600 samples, is exact silence.
        samples[i] = std::fmod(t, 20.0) < 0.6 ? 0.0f : voice(rng);   // a pause every 20 s
    }
    // Only the first 100 of the 300 boundaries go in, which reach to about 1,196 s of the hour.
    std::vector<double> ensemble(m.boundaries.begin(), m.boundaries.begin() + 100);
    // Read after the samples are written, so their 220 MiB or so already count in the peak and do
    // not show up as growth.
    const long before = peak_rss_kb();
    double outside_model_ms = 0.0;
    std::size_t first_request = 0;
    for (auto _ : state) {
        first_request = m.srv.request_count();
        const auto r = sp::promote(ensemble, samples, m.rows, m.db, kSession, m.transcripts, m.url());
        // With no candidates the pass would time almost no work, so the run is reported as an
        // error.
        if (r.n_candidates == 0) return state.SkipWithError("no candidates");
        outside_model_ms = double(r.elapsed_ms) - double(r.llm_total_ms);
        state.counters["candidates"] = double(r.n_candidates);
    }
    state.counters["ms_outside_model"] = outside_model_ms;
    state.counters["peak_rss_growth_kB"] = double(peak_rss_kb() - before);
    state.counters["samples_MB"] = double(samples.size() * sizeof(float)) / (1024.0 * 1024.0);
    report_batches(state, m.srv, first_request);
}
BENCHMARK(BM_PromotionOverAnHour)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
