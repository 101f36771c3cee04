// The settings page's choice of whisper model. Only the approved model files are ever used and
// nothing is downloaded: "downloading" a model confirms that its file is installed
// ("model:download-progress" 1.0), and switching loads an installed one into the shared speech
// engine and stores the name as the page sent it ("active_model"), which the next session start
// also loads after a restart.
//
//   list_models -> [{name, display_name, size_mb, is_downloaded}, ...]   the two listed models
//   switch_model(" distil-large-v3.5 ") -> "Switched to model:  distil-large-v3.5 "
//   get_active_model -> the stored name while it names an installed model, else the best one
//   ensure_accuracy_model -> {available, downloading: false, models_dir: where the files go}
//
// switch_model loads before it takes the engine's lock, so a long load never holds up the live
// decoding that uses the engine; a model that does not load leaves the old engine in place.
#pragma once

#include "commands/command_body.h"

namespace qv::commands {

Result<Json> list_models(const transcription::ModelManager& models, const Args& args);
Result<Json> download_model(session::AppState& state, const Args& args);
Result<Json> switch_model(session::AppState& state, const Args& args);
Result<Json> get_active_model(session::AppState& state, const Args& args);
Result<Json> ensure_accuracy_model(const transcription::ModelManager& models, const Args& args);

}  // namespace qv::commands
