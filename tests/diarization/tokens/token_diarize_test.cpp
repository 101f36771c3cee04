// The identity-signal audit: its switch, the segment profile summaries, the per-centroid
// renderings and the live classification line; with the votes and acceptance threshold it prints.
#include "diarization/tokens/token_diarize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "token_vectors.h"

namespace qv::diarization::token_diarize {
namespace {

// Stands for a measure without a value. The profile and category renderings turn it into NA.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using P = SegmentSignalProfile;
using Vec = std::vector<float>;
using token_vectors::at_cosine;
using token_vectors::axis;
using token_vectors::set_stat;

// The 36 measures in record order.
const std::vector<float P::*> kRecordOrder = {
    &P::voiced_fraction, &P::rms_mean, &P::rms_std, &P::f0_mean, &P::f0_std, &P::spectral_centroid,
    &P::spectral_rolloff, &P::spectral_flatness, &P::zcr_mean, &P::pitch_slope_hz_per_s, &P::energy_slope,
    &P::jitter_pct, &P::shimmer_pct, &P::formant_f1, &P::formant_f2, &P::formant_f3, &P::hnr_db, &P::f2_minus_f1,
    &P::f3_minus_f2, &P::formant_f1_bw, &P::formant_f2_bw, &P::formant_f3_bw, &P::spectral_skewness,
    &P::spectral_kurtosis, &P::cpp_db, &P::h1_h2_db, &P::h1_a3_db, &P::naq, &P::spectral_contrast_mean,
    &P::spectral_crest, &P::formant_f1_intensity, &P::formant_f2_intensity, &P::formant_f3_intensity,
    &P::f0_contour_skewness, &P::f0_derivative_mean, &P::reserved};

// Measure i of the record holds i + 1.
P numbered_profile() {
    P p;
    p.n_frames_aggregated = 50;
    p.voiced_frames = 30;
    p.creaky_frame_count = 3;
    p.voice_break_count = 1;
    float v = 1.0f;
    // A value of its own for each measure means that a summary swapping two fields prints a wrong
    // number: f0_mean, fourth in the record, must come out as 4.000. The four counters above are
    // not among the 36.
    for (auto f : kRecordOrder) p.*f = v++;
    return p;
}

P blank_profile() {
    // Starting from the numbered profile keeps the frame counters, so a profile without measures
    // stays distinct from no profile at all.
    P p = numbered_profile();
    for (auto f : kRecordOrder) p.*f = kNaN;
    return p;
}

// The defaults describe a centroid with one member, no variance and no F0 reference. Tests add
// slot statistics through set_stat; without them the profile distances are unavailable.
TokenCentroid centroid(std::int32_t id, Vec embedding, std::uint64_t members = 1, float var = 0.0f, float f0 = kNaN,
                       std::uint32_t f0_count = 0) {
    TokenCentroid c;
    c.id = id;
    c.embedding = std::move(embedding);
    c.member_count = members;
    c.var = var;
    c.f0 = f0;
    c.f0_count = f0_count;
    return c;
}

std::string field(const std::string& line, const std::string& name) {
    // The leading space and the equals sign keep names from matching inside others: "reports" must
    // not hit category_reports, nor "top" hit top_agg.
    const auto at = line.find(" " + name + "=");
    if (at == std::string::npos) return "(absent)";
    const auto begin = at + name.size() + 2;
    // A value ends at the next space, so it must not contain one itself. For the last field find
    // returns npos, and substr clamps the huge count to the rest of the line.
    return line.substr(begin, line.find(' ', begin) - begin);
}

TEST(TokenDiarizeAudit, ProfileSummariesListEveryMeasureInTheirOwnOrder) {
    const P full = numbered_profile();
    EXPECT_EQ(segment_signal_present_count(&full), 36);
    EXPECT_EQ(segment_signal_missing_summary(&full), "none");
    // The printed order differs from the record's, hence 10.000 right after 5.000:
    // pitch_slope_hz_per_s is tenth in the record. The last name, rate_var, reads the field called
    // reserved.
    EXPECT_EQ(segment_signal_profile_summary(&full),
              "frames=50,voiced=30,creaky=3,breaks=1,voiced_frac=1.000,rms_mean=2.000,rms_std=3.000,f0_mean=4.000,"
              "f0_std=5.000,f0_slope=10.000,f0_deriv=35.000,f0_skew=34.000,energy_slope=11.000,jitter=12.000,"
              "shimmer=13.000,hnr=17.000,cpp=25.000,h1h2=26.000,h1a3=27.000,naq=28.000,f1=14.000,f2=15.000,"
              "f3=16.000,f2_f1=18.000,f3_f2=19.000,f1_bw=20.000,f2_bw=21.000,f3_bw=22.000,f1_int=31.000,"
              "f2_int=32.000,f3_int=33.000,centroid=6.000,rolloff=7.000,flatness=8.000,zcr=9.000,skew=23.000,"
              "kurt=24.000,contrast=29.000,crest=30.000,rate_var=36.000");

    const P blank = blank_profile();
    EXPECT_EQ(segment_signal_present_count(&blank), 0);
    EXPECT_EQ(segment_signal_missing_summary(&blank), "f0,formants,phonation,spectral,energy,voicing,tempo,advanced");
    EXPECT_EQ(segment_signal_profile_summary(&blank),
              "frames=50,voiced=30,creaky=3,breaks=1,voiced_frac=NA,rms_mean=NA,rms_std=NA,f0_mean=NA,f0_std=NA,"
              "f0_slope=NA,f0_deriv=NA,f0_skew=NA,energy_slope=NA,jitter=NA,shimmer=NA,hnr=NA,cpp=NA,h1h2=NA,"
              "h1a3=NA,naq=NA,f1=NA,f2=NA,f3=NA,f2_f1=NA,f3_f2=NA,f1_bw=NA,f2_bw=NA,f3_bw=NA,f1_int=NA,f2_int=NA,"
              "f3_int=NA,centroid=NA,rolloff=NA,flatness=NA,zcr=NA,skew=NA,kurt=NA,contrast=NA,crest=NA,"
              "rate_var=NA");

    // A null profile is accepted and gets texts of its own, different from those of a profile
    // whose measures are all absent.
    EXPECT_EQ(segment_signal_present_count(nullptr), 0);
    EXPECT_EQ(segment_signal_missing_summary(nullptr), "all_profile_missing");
    EXPECT_EQ(segment_signal_profile_summary(nullptr), "none");
}

TEST(TokenDiarizeAudit, AFamilyIsMissingWhenAnyOfItsMembersIs) {
    struct Case {
        float P::*gone;
        const char* want;
    };
    // Families do not follow the field names: energy_slope counts under tempo. spectral_flatness
    // and reserved belong to no family, so losing one lowers the count to 35 while the missing
    // list still says none.
    for (const auto& c : std::vector<Case>{{&P::naq, "advanced"},
                                           {&P::formant_f2, "formants"},
                                           {&P::energy_slope, "tempo"},
                                           {&P::spectral_flatness, "none"},
                                           {&P::reserved, "none"}}) {
        SCOPED_TRACE(c.want);
        P p = numbered_profile();
        // Infinity instead of NaN: a measure has to be finite to count as present.
        p.*c.gone = std::numeric_limits<float>::infinity();
        EXPECT_EQ(segment_signal_missing_summary(&p), c.want);
        EXPECT_EQ(segment_signal_present_count(&p), 35);
    }
}

TEST(TokenDiarizeAudit, TheFragmentViewTakesElevenMeasuresThatAreFinite) {
    P p = numbered_profile();
    // One of the eleven is knocked out, so the expected profile fills ten slots and leaves
    // FormantF2 as constructed.
    p.formant_f2 = kNaN;
    const FragmentProfile f = fragment_view(p);
    FragmentProfile want;
    want[ProfileSlot::F0Mean] = 4.0f;
    want[ProfileSlot::FormantF1] = 14.0f;
    want[ProfileSlot::FormantF3] = 16.0f;
    want[ProfileSlot::JitterPct] = 12.0f;
    want[ProfileSlot::ShimmerPct] = 13.0f;
    want[ProfileSlot::HnrDb] = 17.0f;
    want[ProfileSlot::RmsMean] = 2.0f;
    want[ProfileSlot::SpectralCentroid] = 6.0f;
    want[ProfileSlot::SpectralRolloff] = 7.0f;
    want[ProfileSlot::VoicedFraction] = 1.0f;
    EXPECT_EQ(f.values, want.values);
}

TEST(TokenDiarizeAudit, NormalisedDistancesNeedTwoSamplesAndLogRatiosOne) {
    // One sample is too few for a normalised distance, so each _d field is NA. The log ratio needs
    // only a mean: ln(4 / 2) for jitter and ln(0.1 / 0.05) for rms both give 0.693.
    TokenCentroid young = centroid(1, axis(0));
    set_stat(young, ProfileSlot::JitterPct, 2.0f, 0.0f, 1);
    set_stat(young, ProfileSlot::RmsMean, 0.05f, 0.0f, 1);
    FragmentProfile f;
    f[ProfileSlot::F0Mean] = 120.0f;
    f[ProfileSlot::JitterPct] = 4.0f;
    f[ProfileSlot::RmsMean] = 0.1f;
    EXPECT_EQ(normalized_signal_summary(young, f),
              "f0_d=NA,f1_d=NA,f2_d=NA,f3_d=NA,jitter_d=NA,shimmer_d=NA,hnr_d=NA,rms_d=NA,centroid_d=NA,"
              "rolloff_d=NA,voiced_d=NA,mean_abs_d=NA,max_abs_d=NA,log_jitter=0.693,log_shimmer=NA,log_rms=0.693,"
              "log_centroid=NA,log_rolloff=NA");

    TokenCentroid grown = centroid(1, axis(0));
    // (80 - 100) / 10 = -2. The sign is kept in f0_d, but the mean and the maximum use magnitudes.
    set_stat(grown, ProfileSlot::F0Mean, 100.0f, 0.0f, 3);   // no spread: the 10 Hz floor
    // The spread is the square root of 64 over count minus one, sqrt(64 / 4) = 4, which gives (16
    // - 10) / 4 = 1.5. With the 2.0 of F0 that averages to 1.75, as absent slots are not counted.
    set_stat(grown, ProfileSlot::HnrDb, 10.0f, 64.0f, 5);    // sd 4 over the 2 dB floor
    FragmentProfile g;
    g[ProfileSlot::F0Mean] = 80.0f;
    g[ProfileSlot::HnrDb] = 16.0f;
    g[ProfileSlot::JitterPct] = 1.0f;   // the centroid has no jitter: no ratio
    EXPECT_EQ(normalized_signal_summary(grown, g),
              "f0_d=-2.000,f1_d=NA,f2_d=NA,f3_d=NA,jitter_d=NA,shimmer_d=NA,hnr_d=1.500,rms_d=NA,centroid_d=NA,"
              "rolloff_d=NA,voiced_d=NA,mean_abs_d=1.750,max_abs_d=2.000,log_jitter=NA,log_shimmer=NA,log_rms=NA,"
              "log_centroid=NA,log_rolloff=NA");
}

TEST(TokenDiarizeAudit, CategoryScoresRenderWithTheirVotesAndPermissions) {
    struct Case {
        const char* name;
        // Slots run pitch, formants, phonation, voicing, energy, spectral, speaker_id; NaN marks a
        // category without data.
        std::array<float, 7> scores;
        std::uint8_t present;
        // In the rows that have one, the speaker_id score is (cosine + 1) / 2: 0.7 gives 0.85,
        // 0.92 gives 0.96 and 0 gives 0.50.
        float cosine;
        const char* want;
    };
    // The 0.90 limit is inclusive: in "mostly_agreeing" voicing at 0.90 earns both votes, formants
    // at 0.85 only the lower one and phonation at 0.50 neither, which makes 5 and 4 of seven.
    // "nothing" gets both all_avail permissions because no available category fails.
    // "weak_embedding" gets no embed permission but still holds a majority.
    const std::vector<Case> cases = {
        {"embedding_only", {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, 0.85f}, 1, 0.7f,
         "pitch=NA,formants=NA,phonation=NA,voicing=NA,energy=NA,spectral=NA,speaker_id=0.85,n=1,non_embed_n=0,"
         "weak=speaker_id:0.85,votes80=1/7[embed],votes90=0/7[],perms=embed80|all_avail80"},
        {"nothing", {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}, 0, kNaN,
         "pitch=NA,formants=NA,phonation=NA,voicing=NA,energy=NA,spectral=NA,speaker_id=NA,n=0,non_embed_n=0,"
         "weak=none:0.00,votes80=0/7[],votes90=0/7[],perms=all_avail80|all_avail90"},
        {"mostly_agreeing", {0.95f, 0.85f, 0.5f, 0.9f, 1.0f, kNaN, 0.96f}, 6, 0.92f,
         "pitch=0.95,formants=0.85,phonation=0.50,voicing=0.90,energy=1.00,spectral=NA,speaker_id=0.96,n=6,"
         "non_embed_n=5,weak=phonation:0.50,votes80=5/7[embed|pitch|formants|voicing|energy],"
         "votes90=4/7[embed|pitch|voicing|energy],"
         "perms=embed80|embed_pitch80|embed_formants80|embed_voicing80|majority80|majority90"},
        {"weak_embedding", {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.5f}, 7, 0.0f,
         "pitch=0.90,formants=0.90,phonation=0.90,voicing=0.90,energy=0.90,spectral=0.90,speaker_id=0.50,n=7,"
         "non_embed_n=6,weak=speaker_id:0.50,votes80=6/7[pitch|formants|phonation|voicing|energy|spectral],"
         "votes90=6/7[pitch|formants|phonation|voicing|energy|spectral],perms=majority80|majority90"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(category_scores_summary(CategoryScores{c.scores, c.present}, c.cosine), c.want);
    }
}

TEST(TokenDiarizeAudit, SupportRecordsComeHighestCosineFirstWithStoreOrderOnTies) {
    // The store order follows neither id nor score, so the expected output needs sorting.
    // Centroids 4 and 5 fall out for different reasons: 4 has 64 dimensions, 5 is not in the
    // support set.
    const std::vector<TokenCentroid> cs = {
        centroid(3, at_cosine(0.9f), 1, 0.0f, 180.0f),
        centroid(1, axis(0), 4, 0.1f),                    // F0 unknown
        centroid(2, axis(0), 6, 0.05f, 150.0f, 2),
        centroid(4, axis(0, 64), 2),                      // another space
        centroid(5, axis(0), 9),                          // not support
    };
    const std::set<std::int32_t> support = {1, 2, 3, 4};
    const std::map<std::int32_t, std::uint64_t> rows = {{2, 7}};
    // Gates follow the distance to 140 Hz: 150 is 10 Hz away and keeps 1.000, 180 is 40 Hz away
    // and gets (50 - 40) / 35 = 0.286. Ids without an entry in rows print support_rows=0.
    EXPECT_EQ(support_signal_summary(cs, support, rows, axis(0), 140.0f, true, nullptr),
              "c1{cos=1.000,count=4,support_rows=0,var=0.100,f0=NaN/n0,f0_gate=NA,cats=profile_missing,"
              "norm=profile_missing};"
              "c2{cos=1.000,count=6,support_rows=7,var=0.050,f0=150.0/n2,f0_gate=1.000,cats=profile_missing,"
              "norm=profile_missing};"
              "c3{cos=0.900,count=1,support_rows=0,var=0.000,f0=180.0/n0,f0_gate=0.286,cats=profile_missing,"
              "norm=profile_missing}");
    // Without a segment F0 no gate is shown.
    std::string no_f0 = support_signal_summary(cs, support, rows, axis(0), 140.0f, false, nullptr);
    std::size_t gates_na = 0;
    // The three listed centroids must all show NA, even those with an F0, because the flag rules
    // the gate and not the 140.0 passed beside it.
    for (auto at = no_f0.find("f0_gate=NA"); at != std::string::npos; at = no_f0.find("f0_gate=NA", at + 1)) ++gates_na;
    EXPECT_EQ(gates_na, 3u);

    // An unmatched dimension and an empty support set end in the same text, since both leave no
    // centroid to list.
    EXPECT_EQ(support_signal_summary(cs, support, rows, axis(0, 32), 140.0f, true, nullptr), "none_same_space");
    EXPECT_EQ(support_signal_summary(cs, {}, rows, axis(0), 140.0f, true, nullptr), "none_same_space");

    const P profile = numbered_profile();
    const std::string with = support_signal_summary(cs, {1}, rows, axis(0), 140.0f, true, &profile);
    // Built from the two renderers tested above, so this checks the wiring: the right centroid,
    // here cs[1] with id 1, and the cosine 1.0 passed to both calls.
    EXPECT_EQ(with,
              "c1{cos=1.000,count=4,support_rows=0,var=0.100,f0=NaN/n0,f0_gate=NA,cats=" +
                  category_scores_summary(cs[1].category_scores(fragment_view(profile), 1.0f), 1.0f) +
                  ",norm=" + normalized_signal_summary(cs[1], fragment_view(profile)) + "}");
}

TEST(TokenDiarizeAudit, TheAcceptanceThresholdRelaxesWithMembers) {
    struct Case {
        bool plda;
        std::uint64_t members;
        std::uint32_t seg;
        float want;
        bool intro_line;
    };
    // The rows sit on the edges: segment 20 still has the guard and 21 does not, and 10 members
    // end it even at segment 3. wav2vec2 has no intro level, so 5 and 10 members both need 0.60.
    for (const auto& c : std::vector<Case>{{true, 5, 12, 0.90f, true},
                                           {true, 5, 20, 0.90f, true},
                                           {true, 5, 21, 0.85f, false},
                                           {true, 10, 3, 0.85f, false},
                                           {true, 30, 3, 0.80f, false},
                                           {true, 60, 3, 0.75f, false},
                                           {false, 5, 3, 0.60f, false},
                                           {false, 10, 3, 0.60f, false},
                                           {false, 30, 3, 0.55f, false},
                                           {false, 50, 3, 0.50f, false}}) {
        SCOPED_TRACE(testing::Message() << (c.plda ? "plda" : "wav2vec2") << " n=" << c.members << " seg=" << c.seg);
        test::LogCapture logs(true);
        EXPECT_NEAR(acceptance_threshold(c.plda, c.members, c.seg), c.want, 1e-6);
        const std::string line = "[cluster.intro_guard] seg=" + std::to_string(c.seg) +
                                 " elapsed<~90s: using threshold=0.90 (INTRO) instead of 0.85 (COLD)";
        // Compares the whole log, so a row without the guard must log nothing at all.
        EXPECT_EQ(logs.lines(), c.intro_line ? std::vector<std::string>{line} : std::vector<std::string>{});
    }
}

TEST(TokenDiarizeAudit, VotesPrintAsNameAndValue) {
    const std::vector<SignalVote> votes = {{0.8123f, SignalKind::Wav2vec2Cosine}, {1.0f, SignalKind::F0Gate}};
    EXPECT_EQ(vote_summary(votes), "Wav2vec2Cosine=0.812,F0Gate=1.000");
    EXPECT_EQ(vote_summary({}), "");
}

TEST(TokenDiarizeAudit, TheLiveLineOfAnEmptyStoreSaysSo) {
    TokenCentroidStore store;
    LiveClassifyAudit a{.segment_seq = 3, .duration_s = 1.234, .pool = 4};
    // Absent single values print as NA, while the list of reports is simply empty. Without a
    // profile the line says so three times: as a risk, under missing and in category_reports.
    EXPECT_EQ(live_classify_audit_line(store, a),
              "[identity-signal-audit] stage=live_classify seg=3 prediction=hold_pending_until_repeated_clean_evidence "
              "break_risk=empty_store,low_margin,f0_missing,profile_missing space=plda duration=1.23s pool=4 prev=NA "
              "raw_best=NA raw_best_cos=NA raw_second=NA raw_second_cos=NA top=NA top_agg=NA threshold=NA delta=NA "
              "margin=NA agreement=NA signals_present=0 missing=all_profile_missing f0_seg=NA f0_active=false "
              "profile={none} reports= category_reports=profile_missing");

    const P profile = numbered_profile();
    a.profile = &profile;
    a.space_is_plda = false;
    const std::string line = live_classify_audit_line(store, a);
    // f0_missing stays although this profile has an F0 mean: the risk follows the audit's own
    // segment_f0, which is still unset.
    EXPECT_EQ(field(line, "break_risk"), "empty_store,low_margin,f0_missing");
    EXPECT_EQ(field(line, "space"), "wav2vec2");
    EXPECT_EQ(field(line, "signals_present"), "36");
    // With a profile present the obstacle is now the store, which has no centroid to compare with,
    // so the text changes from profile_missing.
    EXPECT_EQ(field(line, "category_reports"), "none_same_space");
}

TEST(TokenDiarizeAudit, TheLiveLineRanksReportsAndRendersEachCentroid) {
    test::LogCapture logs(true);
    TokenCentroidStore store;
    // Id 2 is stored first, and the reports below also start with it, so c1 leads the line only
    // through ranking. From here on centroids[1] is the centroid with id 1.
    store.centroids.push_back(centroid(2, at_cosine(0.6f), 5, 0.3f));
    store.centroids.push_back(centroid(1, axis(0), 30, 0.1f, 150.0f, 2));
    set_stat(store.centroids[1], ProfileSlot::F0Mean, 150.0f, 0.0f, 4);
    const std::vector<ClusterReport> reports = {
        {{{0.6f, SignalKind::Wav2vec2Cosine}, {1.0f, SignalKind::F0Gate}}, 2, 0.6f, 0.0f},
        {{{0.9f, SignalKind::Wav2vec2Cosine}, {1.0f, SignalKind::F0Gate}}, 1, 0.9f, 1.0f},
    };
    P profile = numbered_profile();
    // Not the same as the 148.0 in segment_f0, so the f0_seg check shows which of the two is
    // printed.
    profile.f0_mean = 150.0f;
    const LiveClassifyAudit a{.segment_seq = 40,
                              .assigned = true,
                              .duration_s = 2.0,
                              .pool = 6,
                              .prev_cluster = 2,
                              .raw_best = ClusterScore{1, 0.9f},
                              .raw_second = ClusterScore{2, kNaN},
                              .reports = reports,
                              .segment_f0 = 148.0f,
                              .f0_active = true,
                              .profile = &profile};
    const std::string line = live_classify_audit_line(store, a);
    EXPECT_EQ(field(line, "prediction"), "project_label_assign_only_until_support_ledger");
    EXPECT_EQ(field(line, "break_risk"), "none_obvious");
    EXPECT_EQ(field(line, "prev"), "2");
    EXPECT_EQ(field(line, "raw_best"), "1");
    EXPECT_EQ(field(line, "raw_best_cos"), "0.900");
    EXPECT_EQ(field(line, "raw_second_cos"), "NA");
    EXPECT_EQ(field(line, "top"), "1");
    EXPECT_EQ(field(line, "top_agg"), "0.900");
    // Centroid 1 has 30 members, so 0.80 applies. delta is 0.900 - 0.800, and margin is the lead
    // over the second report, 0.900 - 0.600.
    EXPECT_EQ(field(line, "threshold"), "0.800");
    EXPECT_EQ(field(line, "delta"), "0.100");
    EXPECT_EQ(field(line, "margin"), "0.300");
    EXPECT_EQ(field(line, "agreement"), "1.00");
    EXPECT_EQ(field(line, "f0_seg"), "148.000");
    EXPECT_EQ(field(line, "f0_active"), "true");
    EXPECT_EQ(field(line, "reports"),
              "c1{agg=0.900,agree=1.00,count=30,var=0.100,f0=150.0/n2,votes=[Wav2vec2Cosine=0.900,F0Gate=1.000]};"
              "c2{agg=0.600,agree=0.00,count=5,var=0.300,f0=NaN/n0,votes=[Wav2vec2Cosine=0.600,F0Gate=1.000]}");
    const FragmentProfile view = fragment_view(profile);
    // Each report's aggregate, 0.9 or 0.6, is used where the support summary uses a cosine, and
    // the centroid is matched by id, not by report position.
    EXPECT_EQ(field(line, "category_reports"),
              "c1{agg=0.900,cats=" + category_scores_summary(store.centroids[1].category_scores(view, 0.9f), 0.9f) +
                  ",norm=" + normalized_signal_summary(store.centroids[1], view) + "};c2{agg=0.600,cats=" +
                  category_scores_summary(store.centroids[0].category_scores(view, 0.6f), 0.6f) +
                  ",norm=" + normalized_signal_summary(store.centroids[0], view) + "}");
    EXPECT_TRUE(logs.lines().empty()) << "no intro guard past segment 20";
}

TEST(TokenDiarizeAudit, TheLiveLineFlagsEveryRiskItSees) {
    test::LogCapture logs(true);
    TokenCentroidStore store;
    // Five members make it cold, and a NaN variance is flagged as high rather than passed over.
    store.centroids.push_back(centroid(1, axis(0), 5, kNaN));
    store.centroids.push_back(centroid(2, axis(1), 1, 0.0f));
    // The two best are 0.02 apart, which raises low_margin, and half agreement raises
    // signal_disagreement.
    const std::vector<ClusterReport> reports = {
        {{{0.88f, SignalKind::Wav2vec2Cosine}}, 1, 0.88f, 0.5f},
        {{{0.86f, SignalKind::Wav2vec2Cosine}}, 2, 0.86f, 0.5f},
        {{}, 7, 0.1f, 0.0f},   // no centroid behind it: zero counts, no category record
    };
    // Segment 12 lies inside the intro, so the threshold is 0.90 and 0.880 misses it by 0.020,
    // close enough for near_threshold. With the F0 vote off, the missing F0 is not listed as a
    // risk.
    const LiveClassifyAudit a{.segment_seq = 12, .reports = reports, .f0_vote_enabled = false};
    const std::string line = live_classify_audit_line(store, a);
    EXPECT_EQ(field(line, "break_risk"),
              "low_margin,near_threshold,signal_disagreement,profile_missing,cold_centroid,high_centroid_variance");
    EXPECT_EQ(field(line, "threshold"), "0.900");
    EXPECT_EQ(field(line, "delta"), "-0.020");
    EXPECT_TRUE(line.ends_with(";c7{agg=0.100,agree=0.00,count=0,var=NaN,f0=NaN/n0,votes=[]} "
                               "category_reports=profile_missing"));
    // The intro guard logs whenever the threshold is worked out for this young centroid, so a
    // second derivation would show as a second line.
    EXPECT_EQ(logs.lines().size(), 1u) << "the threshold is derived once";
}

}  // namespace
}  // namespace qv::diarization::token_diarize
