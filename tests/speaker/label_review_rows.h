// Working lists of the final re-pass for the label review tests: rows laid out in time from a
// short description, with their labels, texts and embeddings side by side.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "diarization/segment_row.h"

namespace qv::speaker::test {

struct RowSpec {
    std::optional<std::string> label;
    std::string text = "Okay, that sounds good to me.";
    double gap_before = 0.4;   // seconds after the previous row's end
    double duration = 2.0;
    std::optional<std::int64_t> parent;
    std::optional<std::int32_t> split;
    std::optional<std::vector<float>> embedding = std::vector<float>{1.0f, 0.0f};
};

struct ReviewLists {
    std::vector<diarization::SegmentRow> rows;
    diarization::WorkingLabels labels;
    diarization::RowTexts texts;
    diarization::RowEmbeddings embeddings;

    explicit ReviewLists(const std::vector<RowSpec>& specs) {
        double t = 10.0;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            const RowSpec& s = specs[i];
            if (i > 0) t += s.gap_before;
            rows.push_back({.split_index = s.split,
                            .parent_segment_id = s.parent,
                            .speaker = s.label.value_or(""),
                            .id = static_cast<std::int64_t>(100 + i),
                            .start = t,
                            .end = t + s.duration,
                            .sequence_number = static_cast<std::int32_t>(10 + i),
                            .speaker_index = 1});
            t += s.duration;
            labels.push_back(s.label);
            texts.push_back(s.text);
            embeddings.push_back(s.embedding);
        }
    }
};

// Row specs of the given labels ("A" is "Speaker 1", "B" "Speaker 2", ...; "-" none), with the
// defaults of RowSpec.
inline std::vector<RowSpec> labelled(std::string_view pattern) {
    std::vector<RowSpec> out;
    for (char c : pattern) {
        RowSpec s;
        if (c != '-') s.label = "Speaker " + std::to_string(c - 'A' + 1);
        out.push_back(s);
    }
    return out;
}

inline std::string speaker(char c) { return "Speaker " + std::to_string(c - 'A' + 1); }

}  // namespace qv::speaker::test
