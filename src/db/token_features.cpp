#include "db/token_features.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>
#include <tuple>

#include "core/time.h"
#include "db/database.h"
#include "db/ddl/token_features.h"
#include "db/row_reads.h"
#include "db/segment_text_features.h"

namespace qv::db {

namespace {

static_assert(ddl::kTokenFeatureColumns.size() == kTokenFeatureColumnCount);
static_assert(ddl::kTokenFeatureColumns[kTokenFeatureCreatedAtIndex].name == "created_at");

using TokenValue = EncodedTokenFeatures::Value;

// The missing-value cell of series and matrices: the quiet NaN with exactly this bit pattern.
const float kTokenMissing = std::bit_cast<float>(std::uint32_t{0x7FC00000});

// Little-endian floats of `bytes`; 1 to 3 trailing bytes are ignored.
FloatRow token_floats(std::string_view bytes) {
    return *decode_le<float>(bytes.substr(0, bytes.size() - bytes.size() % sizeof(float)));
}

// --- encoding ---

TokenValue token_blob(std::optional<std::string> bytes) {
    return bytes ? TokenValue(Blob{std::move(*bytes)}) : TokenValue();
}

template <class T>
TokenValue token_array(const std::vector<T>& values) {
    return token_blob(blob_from_array(std::span<const T>(values)));
}

// "real" and "widened real": the value as it is; SQLite would store a NaN as NULL anyway.
TokenValue token_real(double v) { return std::isnan(v) ? TokenValue() : TokenValue(v); }
TokenValue token_real(std::optional<double> v) { return v ? token_real(*v) : TokenValue(); }

// "finite real": NULL unless present and finite.
TokenValue token_finite(float v) { return std::isfinite(v) ? TokenValue(static_cast<double>(v)) : TokenValue(); }
TokenValue token_finite(OptF32 v) { return v ? token_finite(*v) : TokenValue(); }

TokenValue token_count(std::uint64_t n) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

TokenValue token_flag(bool b) { return std::int64_t{b ? 1 : 0}; }

TokenValue token_matrix(const std::vector<FloatRow>& rows, std::size_t width) {
    return token_blob(blob_from_f32_matrix(rows, width));
}

TokenValue token_gaps(const std::vector<OptF32>& values) { return token_blob(blob_from_opt_f32_vec(values)); }

// --- the INSERT ---

const std::string& token_insert_sql() {
    static const std::string sql = [] {
        std::string names, params;
        for (std::size_t i = 0; i < ddl::kTokenFeatureColumns.size(); ++i) {
            const char* sep = i == 0 ? "" : ", ";
            names += fmt::format("{}{}", sep, ddl::kTokenFeatureColumns[i].name);
            params += fmt::format("{}?{}", sep, i + 1);
        }
        return fmt::format("INSERT OR REPLACE INTO token_features ({}) VALUES ({})", names, params);
    }();
    return sql;
}

Param token_param(const TokenValue& v) {
    return std::visit(
        [](const auto& x) -> Param {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::monostate>) return Param(nullptr);
            else if constexpr (std::is_same_v<X, std::string>) return Param(std::string_view(x));
            else if constexpr (std::is_same_v<X, Blob>) return Param(as_blob(x.bytes));
            else return Param(x);
        },
        v);
}

// --- decoding ---

template <class Rec, class Field>
struct TokenColumn {
    std::string_view name;
    Field Rec::*member;
};

std::string token_column_list(auto const& columns) {
    std::string out;
    for (const auto& c : columns) out += fmt::format("{}{}", out.empty() ? "" : ", ", c.name);
    return out;
}

// A BLOB column: NULL gives nullopt; a value of another storage class is an error.
Result<std::optional<std::string>> token_blob_column(const Statement& row, int col) {
    auto blob = row.get<std::optional<Blob>>(col);
    if (!blob) return std::unexpected(blob.error());
    if (!*blob) return std::optional<std::string>();
    return std::optional<std::string>(std::move((*blob)->bytes));
}

// The embedding only when the BLOB holds exactly `dim` > 0 floats.
Result<std::optional<FloatRow>> token_exact_embedding(const Statement& row, int blob_col, int dim_col) {
    auto blob = token_blob_column(row, blob_col);
    if (!blob) return std::unexpected(blob.error());
    auto dim = row.get<std::optional<std::int64_t>>(dim_col);
    if (!dim) return std::unexpected(dim.error());
    if (!*blob || !*dim || **dim <= 0) return std::optional<FloatRow>();
    const std::string& bytes = **blob;
    if (bytes.size() % sizeof(float) != 0 || bytes.size() / sizeof(float) != static_cast<std::uint64_t>(**dim))
        return std::optional<FloatRow>();
    return std::optional<FloatRow>(token_floats(bytes));
}

// Per-position mean of the finite cells over the complete rows; nullopt when there is no
// complete row or no finite cell at all. A position with no finite cell gets 0.
std::optional<FloatRow> token_matrix_mean(std::string_view bytes, std::size_t width) {
    const std::size_t rows = bytes.size() / (width * sizeof(float));
    if (rows == 0) return std::nullopt;
    FloatRow cells = token_floats(bytes.substr(0, rows * width * sizeof(float)));
    FloatRow sum(width, 0.0f);
    std::vector<std::size_t> count(width, 0);
    bool any = false;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < width; ++c) {
            const float v = cells[r * width + c];
            if (!std::isfinite(v)) continue;
            sum[c] += v;
            ++count[c];
            any = true;
        }
    }
    if (!any) return std::nullopt;
    for (std::size_t c = 0; c < width; ++c) sum[c] = count[c] ? sum[c] / static_cast<float>(count[c]) : 0.0f;
    return sum;
}

// Fields read as optional 64-bit values: NULL gives absent, a number its value.
template <class Rec, std::size_t N>
Status token_read_optional_reals(const Statement& row, int first_col,
                                 const std::array<TokenColumn<Rec, std::optional<double>>, N>& columns, Rec& out) {
    for (std::size_t i = 0; i < N; ++i) {
        auto v = row.get<std::optional<double>>(first_col + static_cast<int>(i));
        if (!v) return std::unexpected(v.error());
        out.*(columns[i].member) = *v;
    }
    return {};
}

// The reader tables, from the lists beside the records (token_features.h).
#define QV_TOKEN_ROW_COLUMN(name) {#name, &TokenFeatureRow::name},
#define QV_TOKEN_BOUNDARY_COLUMN(name) {#name, &TokenFeatures::name},
#define QV_TOKEN_MATRIX_COLUMN(name, column, width) {#column, width, &TokenFeatures::name},
#define QV_TOKEN_MULTIMODAL_COLUMN(name) {#name, &MultimodalTokenRow::name},
#define QV_TOKEN_MEAN_COLUMN(name) {#name, &SegmentSignalMeans::name},

using RowReal = TokenColumn<TokenFeatureRow, std::optional<double>>;
constexpr auto kTokenRowReals = std::to_array<RowReal>({QV_TOKEN_ROW_REALS(QV_TOKEN_ROW_COLUMN)});

using BoundaryScalar = TokenColumn<TokenFeatures, OptF32>;
constexpr auto kBoundaryScalars = std::to_array<BoundaryScalar>({QV_TOKEN_BOUNDARY_SCALARS(QV_TOKEN_BOUNDARY_COLUMN)});

struct BoundaryMatrix {
    std::string_view name;
    std::size_t width;
    std::optional<FloatRow> TokenFeatures::*member;
};
constexpr auto kBoundaryMatrices = std::to_array<BoundaryMatrix>({QV_TOKEN_BOUNDARY_MATRICES(QV_TOKEN_MATRIX_COLUMN)});

using MultimodalReal = TokenColumn<MultimodalTokenRow, std::optional<double>>;
constexpr auto kMultimodalReals =
    std::to_array<MultimodalReal>({QV_TOKEN_MULTIMODAL_REALS(QV_TOKEN_MULTIMODAL_COLUMN)});

using SignalMean = TokenColumn<SegmentSignalMeans, OptF32>;
constexpr auto kSignalMeans = std::to_array<SignalMean>({QV_TOKEN_SIGNAL_MEANS(QV_TOKEN_MEAN_COLUMN)});

#undef QV_TOKEN_ROW_COLUMN
#undef QV_TOKEN_BOUNDARY_COLUMN
#undef QV_TOKEN_MATRIX_COLUMN
#undef QV_TOKEN_MULTIMODAL_COLUMN
#undef QV_TOKEN_MEAN_COLUMN

// A misspelt name in a list would otherwise fail only when its read runs.
constexpr bool token_is_column(std::string_view name) {
    return std::ranges::any_of(ddl::kTokenFeatureColumns, [&](const ddl::ColumnDef& c) { return c.name == name; });
}
constexpr bool token_all_columns(const auto& table) {
    return std::ranges::all_of(table, [](const auto& c) { return token_is_column(c.name); });
}
static_assert(token_all_columns(kTokenRowReals));
static_assert(token_all_columns(kBoundaryScalars));
static_assert(token_all_columns(kBoundaryMatrices));
static_assert(token_all_columns(kMultimodalReals));
static_assert(token_all_columns(kSignalMeans));

Result<TokenFeatures> token_boundary_row(const Statement& row) {
    TokenFeatures out;
    auto times = detail::read_columns<double, double>(row);
    if (!times) return std::unexpected(times.error());
    std::tie(out.t_start, out.t_end) = *times;
    int col = 2;
    for (const auto& c : kBoundaryScalars) {
        auto v = row.get<std::optional<double>>(col++);
        if (!v) return std::unexpected(v.error());
        // Narrowed first, so a value beyond the float range does not come out as infinity.
        if (*v && std::isfinite(static_cast<float>(**v))) out.*(c.member) = static_cast<float>(**v);
    }
    for (const auto& m : kBoundaryMatrices) {
        auto blob = token_blob_column(row, col++);
        if (!blob) return std::unexpected(blob.error());
        if (*blob) out.*(m.member) = token_matrix_mean(**blob, m.width);
    }
    auto wespeaker = token_exact_embedding(row, col, col + 1);
    if (!wespeaker) return std::unexpected(wespeaker.error());
    auto plda = token_exact_embedding(row, col + 2, col + 3);
    if (!plda) return std::unexpected(plda.error());
    out.wespeaker_emb = std::move(*wespeaker);
    out.plda_whitened_emb = std::move(*plda);
    return out;
}

Result<MultimodalTokenRow> token_multimodal_row(const Statement& row) {
    MultimodalTokenRow out;
    auto key = detail::read_columns<std::int32_t, double, double>(row);
    if (!key) return std::unexpected(key.error());
    auto plda = token_exact_embedding(row, 3, 4);
    if (!plda) return std::unexpected(plda.error());
    std::tie(out.segment_seq, out.t_start, out.t_end) = *key;
    out.plda_whitened_emb = std::move(*plda);
    if (auto r = token_read_optional_reals(row, 5, kMultimodalReals, out); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace

// --- encoders ---

std::optional<std::string> blob_from_opt_f32_vec(std::span<const OptF32> values) {
    if (values.empty()) return std::nullopt;
    std::vector<float> cells;
    cells.reserve(values.size());
    for (const auto& v : values) cells.push_back(v.value_or(kTokenMissing));
    return encode_le(std::span<const float>(cells));
}

std::optional<std::string> blob_from_f32_matrix(std::span<const FloatRow> rows, std::size_t width) {
    if (width == 0 || std::all_of(rows.begin(), rows.end(), [](const FloatRow& r) { return r.empty(); }))
        return std::nullopt;
    std::vector<float> cells(rows.size() * width, kTokenMissing);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::size_t n = std::min(rows[r].size(), width);
        std::copy_n(rows[r].begin(), n, cells.begin() + static_cast<std::ptrdiff_t>(r * width));
    }
    return encode_le(std::span<const float>(cells));
}

EncodedTokenFeatures encode_token_features(const TokenFeatureRecord& rec) {
    EncodedTokenFeatures out;
    std::size_t i = 0;
    auto put = [&](TokenValue v) { out.values[i++] = std::move(v); };
    const TokenWindowSummary& a = rec.summary;
    const TokenFrameSeries& s = rec.series;
    const auto& seg = rec.segmentation;
    // A window value is NULL when the window statistics are absent.
    auto window_real = [&](float SegmentationWindowStats::*m) { return seg ? token_real((*seg).*m) : TokenValue(); };
    auto optional_count = [](const std::optional<std::vector<float>>& emb) {
        return emb ? token_count(emb->size()) : TokenValue();
    };
    auto optional_array = [](const std::optional<std::vector<float>>& emb) {
        return emb ? token_array(*emb) : TokenValue();
    };

    put(rec.session_id);
    put(std::int64_t{rec.segment_seq});
    put(std::int64_t{rec.token_index});
    put(token_real(rec.t_start));
    put(token_real(rec.t_end));
    put(rec.token_text);
    put(token_real(rec.token_prob));
    put(token_array(rec.wav2vec2_emb));
    put(token_count(rec.wav2vec2_emb.size()));
    put(token_finite(a.f0_mean));
    put(token_finite(a.f0_std));
    put(token_real(a.rms_mean));
    put(token_real(a.rms_std));
    put(token_real(a.spectral_centroid));
    put(token_real(a.spectral_rolloff));
    put(token_real(a.spectral_flatness));
    put(token_real(a.zcr_mean));
    put(token_real(a.voiced_fraction));
    put(token_count(a.n_frames_aggregated));
    put(TokenValue());   // created_at: read under the lock
    put(token_finite(a.pitch_slope_hz_per_s));
    put(token_finite(a.energy_slope));
    put(token_finite(a.jitter_pct));
    put(token_finite(a.shimmer_pct));
    put(token_finite(rec.vad_posterior));
    put(optional_array(rec.wespeaker_emb));
    put(optional_count(rec.wespeaker_emb));
    put(token_real(rec.wespeaker_time_offset));
    put(window_real(&SegmentationWindowStats::spk_a));
    put(window_real(&SegmentationWindowStats::spk_b));
    put(window_real(&SegmentationWindowStats::spk_c));
    put(window_real(&SegmentationWindowStats::silence));
    put(window_real(&SegmentationWindowStats::overlap_local_ratio));
    put(seg && seg->dom_speaker ? TokenValue(*seg->dom_speaker) : TokenValue());
    put(seg ? TokenValue(seg->frames_in_window) : TokenValue());
    put(token_array(s.frame_midpoints_secs));
    put(token_gaps(s.f0));
    put(token_array(s.rms));
    put(token_array(s.zcr));
    put(token_gaps(s.spectral_centroid));
    put(token_gaps(s.spectral_rolloff));
    put(token_gaps(s.spectral_flatness));
    put(token_array(rec.pyannote_class_series));
    put(token_finite(rec.change_point_drop));
    put(token_real(rec.change_point_time_offset));
    put(token_finite(a.formant_f1));
    put(token_finite(a.formant_f2));
    put(token_finite(a.formant_f3));
    put(token_finite(a.hnr_db));
    put(token_gaps(s.formant_f1));
    put(token_gaps(s.formant_f2));
    put(token_gaps(s.formant_f3));
    put(token_gaps(s.hnr_db));
    put(token_matrix(s.mfcc, kMfccWidth));
    put(token_matrix(s.lpc_coefs, kLpcCoefsWidth));
    put(token_gaps(s.lpc_residual_rms));
    put(token_gaps(s.lpc_residual_flatness));
    put(token_matrix(s.band_energies, kBandEnergiesWidth));
    put(token_finite(rec.speaking_rate_local));
    put(optional_array(rec.plda_whitened_emb));
    put(optional_count(rec.plda_whitened_emb));
    put(token_matrix(s.log_mel, kLogMelWidth));
    put(token_finite(a.spectral_skewness));
    put(token_finite(a.spectral_kurtosis));
    put(token_gaps(s.spectral_skewness));
    put(token_gaps(s.spectral_kurtosis));
    put(token_finite(a.formant_f1_bw));
    put(token_finite(a.formant_f2_bw));
    put(token_finite(a.formant_f3_bw));
    put(token_gaps(s.formant_f1_bw));
    put(token_gaps(s.formant_f2_bw));
    put(token_gaps(s.formant_f3_bw));
    put(token_finite(a.f2_minus_f1));
    put(token_finite(a.f3_minus_f2));
    put(token_finite(a.cpp_db));
    put(token_finite(a.h1_h2_db));
    put(token_finite(a.h1_a3_db));
    put(token_count(a.creaky_frame_count));
    put(token_gaps(s.cpp_db));
    put(token_gaps(s.h1_h2_db));
    put(token_gaps(s.h1_a3_db));
    put(token_matrix(s.chroma, kChromaWidth));
    put(token_finite(rec.speaker_entropy_last5));
    put(token_real(rec.turn_latency_secs));
    put(token_finite(rec.pause_window_mean));
    put(token_finite(rec.pause_window_std));
    put(token_finite(rec.emphasis_score));
    put(token_array(rec.cluster_cosines));
    put(token_array(rec.cluster_ids));
    put(token_finite(rec.valence_proxy));
    put(token_finite(rec.arousal_proxy));
    put(token_finite(rec.question_intonation));
    put(token_finite(rec.overlap_onset_score));
    put(token_flag(rec.is_listener_feedback));
    put(token_finite(a.spectral_crest));
    put(token_gaps(s.spectral_crest));
    put(token_finite(a.f0_contour_skewness));
    put(token_finite(a.f0_derivative_mean));
    put(token_count(a.voice_break_count));
    put(token_finite(rec.speaking_rate_variance));
    put(token_finite(a.naq));
    put(token_gaps(s.naq));
    put(token_finite(a.spectral_contrast_mean));
    put(token_matrix(s.spectral_contrast, kSpectralContrastWidth));
    put(token_finite(a.formant_f1_intensity));
    put(token_finite(a.formant_f2_intensity));
    put(token_finite(a.formant_f3_intensity));
    put(token_gaps(s.formant_f1_intensity));
    put(token_gaps(s.formant_f2_intensity));
    put(token_gaps(s.formant_f3_intensity));
    put(token_real(rec.token_t_end));
    put(token_finite(rec.token_logprob));
    put(token_finite(rec.token_ts_prob));
    put(token_finite(rec.token_ts_prob_sum));
    put(token_flag(rec.is_non_speech_token));
    assert(i == kTokenFeatureColumnCount && "one value per column");
    return out;
}

// --- writer ---

Status Database::add_token_features(const TokenFeatureRecord& record) {
    return add_token_features(encode_token_features(record));
}

Status Database::add_token_features(const EncodedTokenFeatures& encoded) {
    auto st = prepare(token_insert_sql());   // takes the lock until the statement is dropped
    if (!st) return std::unexpected(st.error());
    const std::int64_t created_at = std::max<std::int64_t>(0, epoch_seconds_now());
    for (std::size_t i = 0; i < encoded.values.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        if (i == kTokenFeatureCreatedAtIndex) st->bind(index, created_at);
        else st->bind(index, token_param(encoded.values[i]));
    }
    auto done = st->run();
    if (!done) return std::unexpected(done.error());
    return {};
}

// --- decoder and readers ---

Result<TokenFeatureRow> decode_token_feature_row(const Statement& row) {
    TokenFeatureRow out;
    auto plda = token_blob_column(row, 4);
    if (!plda) return std::unexpected(plda.error());
    auto plda_dim = row.get<std::optional<std::int32_t>>(5);
    if (!plda_dim) return std::unexpected(plda_dim.error());
    if (*plda) {
        FloatRow values = token_floats(**plda);
        if (!*plda_dim || static_cast<std::size_t>(**plda_dim) == values.size())
            out.plda_whitened_emb = std::move(values);
    }
    auto head = detail::read_columns<std::int32_t, double, double, std::string>(row);
    if (!head) return std::unexpected(head.error());
    auto dom = row.get<std::optional<std::int32_t>>(6);
    if (!dom) return std::unexpected(dom.error());
    std::tie(out.token_index, out.t_start, out.t_end, out.token_text) = std::move(*head);
    out.pyannote_dom_speaker = *dom;
    if (auto r = token_read_optional_reals(row, 7, kTokenRowReals, out); !r) return std::unexpected(r.error());
    auto feedback = row.get<bool>(7 + static_cast<int>(kTokenRowReals.size()));
    if (!feedback) return std::unexpected(feedback.error());
    out.is_listener_feedback = *feedback;
    return out;
}

const std::string& token_features_time_range_sql() {
    // The midpoint expression must stay the one idx_token_features_mid is built on.
    static const std::string sql = fmt::format(
        "SELECT {} FROM token_features WHERE session_id = ?1 AND (t_start + t_end) / 2.0 >= ?2 "
        "AND (t_start + t_end) / 2.0 <= ?3 ORDER BY t_start ASC, token_index ASC",
        kTokenFeatureRowColumns);
    return sql;
}

Result<std::vector<TokenFeatureRow>> Database::get_token_features_for_time_range(std::string_view session_id,
                                                                                 double t0, double t1) {
    return query(token_features_time_range_sql(), {session_id, t0, t1}, decode_token_feature_row);
}

Result<std::vector<TokenFeatures>> Database::get_boundary_signal_tokens(std::string_view session_id) {
    static const std::string sql = [] {
        std::string matrices;
        for (const auto& m : kBoundaryMatrices) matrices += fmt::format(", {}", m.name);
        return fmt::format(
            "SELECT t_start, t_end, {}{}, wespeaker_emb, wespeaker_dim, plda_whitened_emb, plda_whitened_dim "
            "FROM token_features WHERE session_id = ?1 ORDER BY t_start ASC, token_index ASC",
            token_column_list(kBoundaryScalars), matrices);
    }();
    return query(sql, {session_id}, token_boundary_row);
}

Result<std::vector<MultimodalTokenRow>> Database::get_multimodal_token_features(std::string_view session_id) {
    static const std::string sql = fmt::format(
        "SELECT segment_seq, t_start, t_end, plda_whitened_emb, plda_whitened_dim, {} FROM token_features "
        "WHERE session_id = ?1 ORDER BY segment_seq ASC, token_index ASC",
        token_column_list(kMultimodalReals));
    return query(sql, {session_id}, token_multimodal_row);
}

Result<std::vector<std::pair<double, std::string>>> Database::get_session_token_starts_and_text(
    std::string_view session_id) {
    return query("SELECT t_start, token_text FROM token_features WHERE session_id = ?1 ORDER BY t_start ASC",
                 {session_id}, [](const Statement& row) -> Result<std::pair<double, std::string>> {
                     auto c = detail::read_columns<double, std::string>(row);
                     if (!c) return std::unexpected(c.error());
                     auto& [t, text] = *c;
                     return std::pair<double, std::string>(t, std::move(text));
                 });
}

Result<std::vector<std::pair<double, double>>> Database::get_segment_token_times(std::string_view session_id,
                                                                                 std::int32_t segment_seq) {
    return query("SELECT t_start, t_end FROM token_features WHERE session_id = ?1 AND segment_seq = ?2 "
                 "ORDER BY token_index ASC",
                 {session_id, segment_seq}, [](const Statement& row) -> Result<std::pair<double, double>> {
                     auto c = detail::read_columns<double, double>(row);
                     if (!c) return std::unexpected(c.error());
                     return std::pair<double, double>(std::get<0>(*c), std::get<1>(*c));
                 });
}

Result<SegmentSignalMeans> Database::get_segment_signal_means(std::string_view session_id,
                                                              std::int32_t segment_seq) {
    static const std::string sql = [] {
        std::string avgs;
        for (const auto& c : kSignalMeans) avgs += fmt::format("{}AVG({})", avgs.empty() ? "" : ", ", c.name);
        return fmt::format("SELECT {} FROM token_features WHERE session_id = ?1 AND segment_seq = ?2", avgs);
    }();
    auto means = query_one(sql, {session_id, segment_seq}, [](const Statement& row) -> Result<SegmentSignalMeans> {
        SegmentSignalMeans out;
        for (std::size_t i = 0; i < kSignalMeans.size(); ++i) {
            auto v = row.get<std::optional<double>>(static_cast<int>(i));
            if (!v) return std::unexpected(v.error());
            if (*v) out.*(kSignalMeans[i].member) = static_cast<float>(**v);
        }
        return out;
    });
    if (!means) return std::unexpected(means.error());
    return means->value_or(SegmentSignalMeans{});   // an aggregate always yields its one row
}

Status Database::update_segment_text_features(std::string_view session_id, std::int32_t sequence_number,
                                              const SegmentTextFeatures& f) {
    auto n = execute(
        "UPDATE segments SET discourse_start_marker = ?1, punct_density = ?2, is_question = ?3, "
        "mean_token_len = ?4, bpe_split_ratio = ?5 WHERE session_id = ?6 AND sequence_number = ?7",
        {f.discourse_start_marker, detail::finite_f32_param(f.punct_density), f.is_question,
         detail::finite_f32_param(f.mean_token_len), detail::finite_f32_param(f.bpe_split_ratio), session_id, sequence_number});
    if (!n) return std::unexpected(n.error());
    return {};
}

Status Database::update_segment_text_features_by_id(std::int64_t id, const SegmentTextFeatures& f) {
    auto n = execute(
        "UPDATE segments SET discourse_start_marker = ?1, punct_density = ?2, is_question = ?3, "
        "mean_token_len = ?4, bpe_split_ratio = ?5 WHERE id = ?6",
        {f.discourse_start_marker, detail::finite_f32_param(f.punct_density), f.is_question,
         detail::finite_f32_param(f.mean_token_len), detail::finite_f32_param(f.bpe_split_ratio), id});
    if (!n) return std::unexpected(n.error());
    return {};
}

}  // namespace qv::db
