// The lines the user typed into the assistant's chats, for as long as the program runs. The page
// sends earlier turns back as "User: ..." and "Assistant: ..." lines, and an answer of the model
// can hold a line that begins "User: " itself: a history line counts as the user's only when the
// user sent that line. After a restart the earlier turns read as nobody's until the user sends
// them again; what they ask for waits for the user's approval meanwhile. Only what the user typed
// is remembered: a note block's request is, the note text and the contract around it are not.
//
//   remember_user_message(words);               // what the user typed for a run
//   if (user_sent_line(rest_of_history_line)) trail.add_user_addresses(rest_of_history_line);
//
// Thread rule: any thread; one lock.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::agent {

// Newer lines push the oldest out past this many; a chat sends its last 20 turns back.
inline constexpr std::size_t kRememberedUserLines = 2000;

// Every line of `message` (a trailing "\r" dropped).
void remember_user_message(std::string_view message);
bool user_sent_line(std::string_view line);

}  // namespace qv::agent
