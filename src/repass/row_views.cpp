/*
 * Turns two sets of pooled speaker vectors into the per-row vectors that clustering compares,
 * adding a second model's vectors when the fusion mode asks for them. build_row_views joins the
 * two pools it is given by row, gets the extra pools from ecapa_pools, fuses each joined row into
 * one vector and spreads the results into tables indexed by row. Trouble with the second model
 * does not reach the caller as an error: the mode drops to wespeaker_only, and fusion_used tells
 * which mode was applied. The other functions turn settings and folders into the mode and the
 * model path that this step needs.
 */
#include "repass/row_views.h"

#include <chrono>

#include <fmt/format.h>

#include "core/log.h"
#include "core/switches.h"
#include "core/text.h"
#include "diarization/diarization_switches.h"
#include "diarization/streaming/embedding_model.h"
#include "llm/model_manager.h"

namespace qv::repass {

namespace fs = std::filesystem;

namespace {

// Both window lengths travel together, so a holder of this struct has the two pools; a failure in
// either extraction gives no struct at all.
struct EcapaPools {
    PoolResult one_s, two_s;
};

// The ECAPA pools of the whole recording, or none after the degrading line.
std::optional<EcapaPools> ecapa_pools(std::span<const diarization::SegmentRow> rows, std::span<const float> samples,
                                      std::span<const fs::path> candidates) {
    auto path = locate_ecapa_model(candidates);
    if (!path) {
        qv::log("[fusion] ECAPA model not found ({}); degrading to WespeakerOnly", path.error().message());
        return std::nullopt;
    }
    // Checked before the model loader is given the path, so a name that is not UTF-8 ends in a log
    // line and the fallback mode.
    if (!is_valid_utf8(path->native())) {
        qv::log("[fusion] ECAPA load failed (model path is not valid UTF-8); degrading to WespeakerOnly");
        return std::nullopt;
    }
    auto model = diarization::EcapaEmbeddingModel::create(*path);
    if (!model) {
        qv::log("[fusion] ECAPA load failed ({}); degrading to WespeakerOnly", model.error().message());
        return std::nullopt;
    }
    const auto started = std::chrono::steady_clock::now();
    // The 1 s run takes 16000 samples, so the recording has to arrive at 16 kHz; nothing here
    // resamples it or checks its rate.
    auto one = model->extract_dense(samples, 16000, 8000);
    if (!one) {
        qv::log("[fusion] ECAPA dense (1s) failed ({}); degrading to WespeakerOnly", one.error().message());
        return std::nullopt;
    }
    auto two = model->extract_dense(samples, 32000, 16000);
    if (!two) {
        qv::log("[fusion] ECAPA dense (2s) failed ({}); degrading to WespeakerOnly", two.error().message());
        return std::nullopt;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    qv::log("[fusion] ECAPA dense: 1s={} windows, 2s={} windows in {} ms", one->embeddings.size(),
            two->embeddings.size(), ms);
    // The length in seconds has to match the sample count used for the extraction: 1.0 goes with
    // 16000 and 2.0 with 32000. The model is a local of this function, so it is released on return
    // and only the pooled vectors outlive the call.
    return EcapaPools{pool_per_segment_with_warmup(rows, one->embeddings, one->midpoints, 1.0, 0.0),
                      pool_per_segment_with_warmup(rows, two->embeddings, two->midpoints, 2.0, 0.0)};
}

// Plain concatenation without scaling: two vectors of 192 values give one of 384. Callers that
// need unit length normalize the result themselves.
std::vector<float> joined_pair(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> v(a);
    v.insert(v.end(), b.begin(), b.end());
    return v;
}

// Serves the log lines; an empty list gives 0 because front() on an empty vector is undefined.
std::size_t first_len(const std::vector<std::vector<float>>& v) { return v.empty() ? 0 : v.front().size(); }

}  // namespace

// Each name returned here is also understood by parse_fusion_mode, so a mode copied from a log
// line selects the same mode again; "wespeaker_only" gets there through the final fallback, not
// through a match.
std::string_view fusion_mode_name(FusionMode mode) {
    switch (mode) {
        case FusionMode::wespeaker_only: return "wespeaker_only";
        case FusionMode::wespeaker_ecapa_concat: return "wespeaker_ecapa_concat";
        case FusionMode::wespeaker_ecapa_l2_concat: return "wespeaker_ecapa_l2_concat";
        case FusionMode::ecapa_only: return "ecapa_only";
    }
    // Reached only by a value outside the enumerators. The switch has no default case, so a
    // compiler can warn when a new mode is given no name.
    return "wespeaker_only";
}

FusionMode parse_fusion_mode(std::optional<std::string_view> value) {
    if (!value || !is_valid_utf8(*value)) return FusionMode::wespeaker_only;
    // "FUSED_L2" becomes "fused_l2" and selects the L2 mode, while " fused" with its leading space
    // matches nothing and ends as wespeaker_only.
    const std::string v = to_lower_ascii(*value);
    if (v == "fused" || v == "concat" || v == "ecapa+wespeaker" || v == "wespeaker_ecapa_concat")
        return FusionMode::wespeaker_ecapa_concat;
    if (v == "fused_l2" || v == "l2_concat" || v == "wespeaker_ecapa_l2_concat")
        return FusionMode::wespeaker_ecapa_l2_concat;
    if (v == "ecapa" || v == "ecapa_only") return FusionMode::ecapa_only;
    return FusionMode::wespeaker_only;
}

ClusteringSwitches ClusteringSwitches::configured() {
    return {.voice_quality = switches<diarization::DiarizationSwitches>().voice_quality,
            .fusion = switches<RepassSwitches>().emb_fusion};
}

std::vector<fs::path> ecapa_model_candidates(const fs::path& app_data_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code overload does not throw when the working folder cannot be told; the two
    // candidates under it are then left out and the others still apply.
    const fs::path cwd = fs::current_path(ec);
    if (!ec) {
        out.push_back(cwd / "resources" / "models" / kEcapaModelFile);
        out.push_back(cwd / "models" / kEcapaModelFile);
    }
    if (auto dev = llm::LlmModelManager::default_fallback_dir()) out.push_back(*dev / kEcapaModelFile);
    // Joining an empty path would give the relative "models/…", which points under the working
    // folder again, so an empty app data folder adds nothing.
    if (!app_data_dir.empty()) out.push_back(app_data_dir / "models" / kEcapaModelFile);
    return out;
}

Result<fs::path> locate_ecapa_model(std::span<const fs::path> candidates) {
    std::string tried;
    for (const auto& p : candidates) {
        // With the error_code overloads an unreadable folder does not throw: its path joins the
        // tried list and the search goes on to the next candidate.
        std::error_code ec;
        (void)fs::status(p, ec);
        if (!ec && fs::exists(p, ec)) return p;
        if (!tried.empty()) tried += ", ";
        tried += p.string();
    }
    return std::unexpected(Error(fmt::format("{} not found in any of: {}", kEcapaModelFile, tried)));
}

RowViews build_row_views(std::span<const diarization::SegmentRow> rows, std::span<const float> samples,
                         const PoolResult& pool_1s, const PoolResult& pool_2s, FusionMode fusion,
                         std::span<const fs::path> ecapa_candidates) {
    RowViews out;
    std::vector<std::vector<float>> one_s, two_s;
    // An inner join in the order of the 1 s pool. A row without a 2 s vector is left out of all
    // three lists at once, so joined_rows[k], one_s[k] and two_s[k] describe the same row. With 1
    // s rows {0, 2, 5} and 2 s rows {0, 5}, joined_rows is {0, 5}.
    for (std::size_t i = 0; i < pool_1s.rows.size(); ++i) {
        const auto* two = pool_2s.find(pool_1s.rows[i]);
        if (!two) continue;
        out.joined_rows.push_back(pool_1s.rows[i]);
        one_s.push_back(pool_1s.vectors[i]);
        two_s.push_back(*two);
    }

    std::optional<EcapaPools> ecapa;
    if (fusion != FusionMode::wespeaker_only) ecapa = ecapa_pools(rows, samples, ecapa_candidates);
    // After this line `ecapa` holds pools whenever the mode is not wespeaker_only, which the
    // dereferences in the else branch rely on.
    if (!ecapa) fusion = FusionMode::wespeaker_only;

    if (fusion == FusionMode::wespeaker_only) {
        out.fused = concat_and_normalize(one_s, two_s);
    } else {
        // The length of the zero vector for a row without an ECAPA pool. It follows the first
        // pooled vector found, and 192 is used only when both pools are empty and all rows get
        // zeros.
        std::size_t dim = 192;
        if (!ecapa->one_s.vectors.empty()) dim = ecapa->one_s.vectors.front().size();
        else if (!ecapa->two_s.vectors.empty()) dim = ecapa->two_s.vectors.front().size();
        std::vector<std::vector<float>> e1, e2;
        std::size_t missing = 0;
        for (std::size_t r : out.joined_rows) {
            const auto* a = ecapa->one_s.find(r);
            const auto* b = ecapa->two_s.find(r);
            if (!a) ++missing;
            // Zeros are stored rather than the row skipped, because e1 and e2 are later read with
            // the same index as one_s and two_s.
            e1.push_back(a ? *a : std::vector<float>(dim, 0.0f));
            e2.push_back(b ? *b : std::vector<float>(dim, 0.0f));
        }
        if (missing > 0)
            qv::log("[fusion] ECAPA pooling missing for {}/{} inner-join segments; zeroed (segment retained via "
                    "WeSpeaker fall-back)",
                    missing, out.joined_rows.size());
        auto ecapa_joined = concat_and_normalize(e1, e2);
        if (fusion == FusionMode::ecapa_only) {
            out.fused = std::move(ecapa_joined);
            qv::log("[fusion] mode=ecapa_only — joined dim={} (pure ECAPA concat 1s+2s)", first_len(out.fused));
        } else if (fusion == FusionMode::wespeaker_ecapa_l2_concat) {
            // Each model's half is normalized before the join, so neither outweighs the other by
            // its raw magnitude, and the joined vector is normalized again: two unit halves have
            // length √2 together, so each is scaled by about 0.707.
            const auto w = concat_and_normalize(one_s, two_s);
            for (std::size_t i = 0; i < w.size(); ++i) {
                auto v = joined_pair(w[i], ecapa_joined[i]);
                normalize_in_place(v);
                out.fused.push_back(std::move(v));
            }
            qv::log("[fusion] mode=wespeaker_ecapa_l2_concat — joined dim={} (WeSpeaker_L2={}d || ECAPA_L2={}d)",
                    first_len(out.fused), first_len(w), first_len(ecapa_joined));
        } else {
            // The raw pairs are gathered for all joined rows first, because z-normalization works
            // per dimension across rows. A row's fused vector therefore depends on the other rows
            // of the recording, unlike in the L2 mode.
            std::vector<std::vector<float>> w_pairs, e_pairs;
            for (std::size_t i = 0; i < one_s.size(); ++i) {
                w_pairs.push_back(joined_pair(one_s[i], two_s[i]));
                e_pairs.push_back(joined_pair(e1[i], e2[i]));
            }
            const auto wz = z_normalize_per_dim(w_pairs);
            const auto ez = z_normalize_per_dim(e_pairs);
            for (std::size_t i = 0; i < wz.size(); ++i) {
                auto v = joined_pair(wz[i], ez[i]);
                normalize_in_place(v);
                out.fused.push_back(std::move(v));
            }
            qv::log("[fusion] mode=wespeaker_ecapa_concat — joined dim={} (WeSpeaker_zn={}d || ECAPA_zn={}d)",
                    first_len(out.fused), first_len(wz), first_len(ez));
        }
    }
    // Taken after the fallback, so it is the mode applied and may differ from the one asked for.
    out.fusion_used = fusion;
    qv::log("[final-repass] joined: {} segments with both 1s+2s pools, dim={} (fusion={})", out.fused.size(),
            first_len(out.fused), fusion_mode_name(fusion));

    // Rows outside the join stay empty in all three tables, even where one pool has them: a row
    // with only a 1 s vector has no view_1s entry either.
    out.joined_view.assign(rows.size(), std::nullopt);
    out.view_1s.assign(rows.size(), std::nullopt);
    out.view_2s.assign(rows.size(), std::nullopt);
    for (std::size_t k = 0; k < out.joined_rows.size() && k < out.fused.size(); ++k) {
        // Pool rows are indexes into `rows`, written through without a bounds check, so both pools
        // have to be built from this same row list.
        const std::size_t r = out.joined_rows[k];
        out.joined_view[r] = out.fused[k];
        out.view_1s[r] = one_s[k];
        out.view_2s[r] = two_s[k];
    }
    return out;
}

}  // namespace qv::repass
