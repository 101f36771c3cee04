/*
 * Turns the QV_* macros, fixed when this file is compiled, into paths, so callers need only the
 * functions.
 */
#include "support/test_paths.h"

namespace qv::test {

std::filesystem::path test_data_dir() { return QV_TEST_DATA_DIR; }
std::filesystem::path llama_server_path() { return QV_LLAMA_SERVER_PATH; }
std::filesystem::path silero_vad_path() { return QV_SILERO_VAD_PATH; }
std::filesystem::path source_dir() { return QV_SOURCE_DIR; }
std::filesystem::path binary_dir() { return QV_BINARY_DIR; }

}  // namespace qv::test
