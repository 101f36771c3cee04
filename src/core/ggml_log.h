// ggml's log output, and whisper.cpp's, which goes the same way, as whole lines through
// qv::log: both hand over pieces of lines (CONT continues the previous one), and each thread
// assembles its own. Warnings and errors are shown, the rest only under QUORVANE_DEBUG. The
// first error line of a thread is kept until taken: it names the cause of a failed call, where
// later lines only say that the call failed.
//
//   whisper_log_set(forward_ggml_log, const_cast<char*>("[whisper.cpp]"));   // the tag of each line
//
// Thread rule: every function here may be called from any thread; each works on its own
// thread's line.
#pragma once

#include <ggml.h>

#include <string>
#include <string_view>

namespace qv {

// A ggml_log_callback; `tag` is the line's bracketed tag (a C string that outlives the process's
// logging).
void forward_ggml_log(ggml_log_level level, const char* text, void* tag);

// Sends ggml's own output through forward_ggml_log with the tag "[ggml]" (idempotent). A library
// on ggml that sets its own callback later takes the output from then on.
void route_ggml_logs();

// The calling thread's first error line since the last call (any line still being assembled
// counts), or `fallback` when there was none; clears it.
std::string take_first_ggml_error(std::string_view fallback);
// Forgets the calling thread's first error line, before a call whose failure is to be explained.
void clear_first_ggml_error();

}  // namespace qv
