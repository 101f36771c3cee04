// The speech-model commands through the real bridge with the tiny whisper model installed under
// the approved file names, loaded for real.
#include <fstream>

#include "db/state.h"
#include "recording_fixture.h"

namespace qv::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the model commands against a models folder that holds only what a test puts there, so each
// answer follows from the installed files and the stored setting. SetUp replaces the model manager
// before it reads the folder's path, and both must happen before a command is called. install()
// links the one tiny model under whatever file name a test needs, so switch_model can really load
// it. The commands share the folder, the engine slot and the active-model setting, and the tests
// check that these stay in step.
struct SpeechModelTest : test::RecordingCommandTest {
    fs::path models;
    void SetUp() override {
        RecordingCommandTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(test::generated_file_ready(test::tiny_whisper_model()));
        // Only the app's own folder: nothing the machine has installed elsewhere counts.
        state->model_manager = transcription::ModelManager(state->app_data_dir, {});
        models = state->model_manager.models_dir();
    }
    // A link rather than a copy: removing it later leaves the generated model in place for other
    // tests. create_symlink throws when the name already exists, so a test can install each name
    // once.
    void install(const char* file) { fs::create_symlink(test::tiny_whisper_model(), models / file); }
    std::string name_arg(const std::string& name) { return json{{"modelName", name}}.dump(); }
    bool engine_loaded() {
        return state->transcription_engine.with([](auto& slot) { return slot.has_value(); });
    }
};

TEST_F(SpeechModelTest, ListsTheTwoApprovedModelsWithTheirInstalledState) {
    install("ggml-distil-large-v3.5.bin");
    install("ggml-distil-large-v3.bin");   // accepted by name, never listed
    // The sizes are the listed figures, not measured ones: the tiny file installed as
    // distil-large-v3.5 still shows 1400.
    EXPECT_EQ(call("list_models").body,
              R"([{"name":"large-v3-turbo","display_name":"Large V3 Turbo — Primary transcription","size_mb":1500,)"
              R"("is_downloaded":false},{"name":"distil-large-v3.5","display_name":"Distil Large V3.5 — Fast )"
              R"(high-accuracy fallback","size_mb":1400,"is_downloaded":true}])");
    const std::string folder = json(models.string()).dump();
    // Only the primary model counts here: with both distil files present the answer is still
    // false, and it turns true once the large-v3-turbo file appears.
    EXPECT_EQ(call("ensure_accuracy_model").body, R"({"available":false,"downloading":false,"models_dir":)" + folder + "}");
    install("ggml-large-v3-turbo.bin");
    EXPECT_EQ(call("ensure_accuracy_model").body, R"({"available":true,"downloading":false,"models_dir":)" + folder + "}");
}

TEST_F(SpeechModelTest, DownloadOnlyConfirmsAnInstalledApprovedFile) {
    install("ggml-large-v3-turbo.bin");
    install("ggml-distil-large-v3.bin");
    struct Case {
        std::string name;
        std::string answer;
    };
    // Approval is checked before presence: an unknown name is refused as not approved, while an
    // approved name without its file is reported as not installed. Both a listed name and an
    // accepted file name pass, but a leading space is not trimmed.
    for (const auto& c : std::vector<Case>{
             {"large-v3-turbo", "null"},
             {"ggml-distil-large-v3.bin", "null"},
             {" large-v3-turbo",
              "Download failed: Whisper model ' large-v3-turbo' is not approved. Use large-v3-turbo or distil-large-v3.5."},
             {"tiny.en", "Download failed: Whisper model 'tiny.en' is not approved. Use large-v3-turbo or distil-large-v3.5."},
             {"distil-large-v3.5", "Download failed: Whisper model 'distil-large-v3.5' is not installed."}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("download_model", name_arg(c.name)).body, c.answer);
    }
    // Each of the two confirmed names reports 1.0 at once, with no smaller step before it.
    EXPECT_EQ(events_named("model:download-progress", 2), (std::vector<json>{json(1.0), json(1.0)}));
}

TEST_F(SpeechModelTest, SwitchLoadsTheModelAndRemembersTheNameAsSent) {
    install("ggml-distil-large-v3.5.bin");
    install("ggml-large-v3-turbo.bin");
    EXPECT_EQ(call("get_active_model").body, R"("large-v3-turbo")");

    // The spaces are ignored when the file is looked up but kept in the answer, the setting and
    // the log, which is why two spaces follow the colon.
    EXPECT_EQ(call("switch_model", name_arg(" distil-large-v3.5 ")).body, R"("Switched to model:  distil-large-v3.5 ")");
    EXPECT_TRUE(engine_loaded());
    EXPECT_EQ(db::get_setting(state->db, db::kActiveModelSetting), " distil-large-v3.5 ");
    EXPECT_EQ(call("get_active_model").body, R"(" distil-large-v3.5 ")");
    EXPECT_TRUE(logs.contains("[model] Switching to model:  distil-large-v3.5  (" +
                              (models / "ggml-distil-large-v3.5.bin").string() + ")"));
    EXPECT_TRUE(logs.contains("[model] Switched to:  distil-large-v3.5 "));

    // The stored model removed: the best installed one is named instead.
    fs::remove(models / "ggml-distil-large-v3.5.bin");
    EXPECT_EQ(call("get_active_model").body, R"("large-v3-turbo")");
    EXPECT_EQ(call("switch_model", name_arg("distil-large-v3.5")).body,
              "Model 'distil-large-v3.5' not found or not downloaded");
}

TEST_F(SpeechModelTest, WithNothingInstalledThePrimaryModelIsNamed) {
    EXPECT_EQ(call("get_active_model").body, R"("large-v3-turbo")");
    // A stored name counts only while its file is installed. Here neither model is, so the answer
    // falls back to the primary name.
    ASSERT_TRUE(db::set_setting(state->db, db::kActiveModelSetting, "distil-large-v3.5"));
    EXPECT_EQ(call("get_active_model").body, R"("large-v3-turbo")");
}

TEST_F(SpeechModelTest, AModelThatDoesNotLoadLeavesTheEngineInPlace) {
    install("ggml-large-v3-turbo.bin");
    ASSERT_EQ(call("switch_model", name_arg("large-v3-turbo")).status, 200);
    // The number marks this engine: one loaded in its place would not report 42 afterwards.
    state->transcription_engine.with([](auto& slot) { slot->set_sequence_number(42); });

    // The file exists under an approved name, so the lookup succeeds and the failure comes from
    // loading it.
    std::ofstream(models / "ggml-distil-large-v3.5.bin") << "not a whisper model";
    auto r = call("switch_model", name_arg("distil-large-v3.5"));
    EXPECT_TRUE(r.body.starts_with("Failed to load model 'distil-large-v3.5': ")) << r.body;
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(state->transcription_engine.with([](auto& slot) { return slot->segment_count(); }), 42u);
    // The name is stored only after a successful load, so the setting still names the engine that
    // is in the slot.
    EXPECT_EQ(db::get_setting(state->db, db::kActiveModelSetting), "large-v3-turbo");
}

}  // namespace
}  // namespace qv::commands
