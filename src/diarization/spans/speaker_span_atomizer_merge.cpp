/*
 * Joins the texts of two token slices into one row text and mends the seam with a period, a space,
 * both or neither.
 */
#include "diarization/spans/speaker_span_atomizer_merge.h"

#include <vector>

#include "core/code_points.h"
#include "diarization/spans/speaker_span_atomizer_shape.h"
#include "diarization/spans/speaker_span_atomizer_text.h"

namespace qv::diarization::speaker_span_atomizer {

std::string reconstruct_text_from_joined_token_slices(std::span<const TokenTiming> left,
                                                      std::span<const TokenTiming> right) {
    std::string l = reconstruct_text_from_tokens(left);
    std::string r = reconstruct_text_from_tokens(right);
    if (l.empty()) return r;
    if (r.empty()) return l;
    // The seam tests look at the tokens on both sides as one list.
    std::vector<TokenTiming> joined(left.begin(), left.end());
    joined.insert(joined.end(), right.begin(), right.end());
    // Index of the first right-hand token in the joined list. The early returns above keep
    // right.front() from being read on an empty slice.
    const std::size_t i = left.size();
    std::string_view l_end = trim_end_unicode(l);
    if (!l_end.ends_with('.') && is_single_letter_initialism_boundary(joined, i, right.front(), right.size()))
        l.push_back('.');
    // Asked after the period went in, so the decision sees the left text as it will stand.
    const bool space = should_insert_repair_join_space(joined, i, right.front(), right.size(), l, r);
    // The right text loses its leading white space so that it cannot double the space added here.
    std::string_view rest = trim_start_unicode(r);
    if (space) l.push_back(' ');
    l.append(rest);
    return l;
}

}  // namespace qv::diarization::speaker_span_atomizer
