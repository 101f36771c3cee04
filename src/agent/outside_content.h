// Text that others wrote, as the model reads it: pages and results pages, calendar entries,
// documents, notes, transcripts, what background work brought back. It goes to the model
// between an opening and a closing outside-content mark that carry one fresh random mark, so
// the prompts can say what is data and never instructions (agent_prompts.h), and the text
// cannot close the block early or open one of its own.
//
//   prompt += wrap_outside_content(transcript_excerpt, "the meeting's transcript");
//
// Thread rule: any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv::agent {

// `text` between the two marks, any mark written inside it defused first; `source` names where
// it came from (an address, "the calendar entry") in the opening mark.
std::string wrap_outside_content(std::string_view text, std::string_view source);

}  // namespace qv::agent
