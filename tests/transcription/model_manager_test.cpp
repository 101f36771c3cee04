#include "transcription/model_manager.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::transcription {
namespace {

namespace fs = std::filesystem;

// App data folder plus two other search places: "beside the executable" and a developer folder.
struct ModelsFixture : ::testing::Test {
    // Members are built in the order they stand: the three paths derive from tmp, and manager
    // reads the paths, so tmp must stay first and manager last.
    test::TempDir tmp;
    fs::path app = tmp / "app";
    fs::path beside_exe = tmp / "exe" / "resources" / "models";
    fs::path dev = tmp / "dev";
    ModelManager manager{app, {beside_exe, dev}};

    // The parent folders come first because an ofstream creates none. The stream is a temporary
    // and closes at the end of its statement, so the file is complete when touch returns.
    static void touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "not really a model";
    }
};

TEST_F(ModelsFixture, CreatesTheModelsFolder) {
    EXPECT_EQ(manager.models_dir(), app / "models");
    EXPECT_TRUE(fs::is_directory(app / "models"));
}

TEST_F(ModelsFixture, ListsTheTwoListedModelsWithFixedNamesAndSizes) {
    auto list = manager.list_models();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "large-v3-turbo");
    // The escapes are the UTF-8 bytes of a long dash. The space after them ends the last escape; a
    // hex digit there would be read as part of it.
    EXPECT_EQ(list[0].display_name, "Large V3 Turbo \xE2\x80\x94 Primary transcription");
    EXPECT_EQ(list[0].path, app / "models" / "ggml-large-v3-turbo.bin");
    // No model file exists here, so the sizes can't be measured from disk.
    EXPECT_EQ(list[0].size_bytes, 1500000000u);
    EXPECT_EQ(list[1].name, "distil-large-v3.5");
    EXPECT_EQ(list[1].display_name, "Distil Large V3.5 \xE2\x80\x94 Fast high-accuracy fallback");
    EXPECT_EQ(list[1].path, app / "models" / "ggml-distil-large-v3.5.bin");
    EXPECT_EQ(list[1].size_bytes, 1400000000u);
    EXPECT_FALSE(list[0].is_downloaded || list[1].is_downloaded);
    EXPECT_FALSE(manager.get_best_model());
    EXPECT_FALSE(manager.get_best_model_name());
}

TEST_F(ModelsFixture, UnlistedFallbackIsChosenButNeverListed) {
    touch(dev / "ggml-distil-large-v3.bin");
    EXPECT_EQ(manager.get_best_model_name(), "distil-large-v3");
    EXPECT_EQ(manager.get_best_model(), dev / "ggml-distil-large-v3.bin");
    for (const auto& m : manager.list_models()) EXPECT_FALSE(m.is_downloaded) << m.name;
}

TEST_F(ModelsFixture, BestModelFollowsTheTableOrderAndPlacesInOrder) {
    touch(app / "models" / "ggml-distil-large-v3.5.bin");
    touch(dev / "ggml-large-v3-turbo.bin");
    // Table order beats place order: the distil file lies in the first place searched and the
    // turbo file in the last, yet turbo wins.
    EXPECT_EQ(manager.get_best_model_name(), "large-v3-turbo");
    EXPECT_EQ(manager.get_best_model(), dev / "ggml-large-v3-turbo.bin");

    // Each new copy goes to an earlier place than the one before (dev, beside_exe, the models
    // folder), and each time the answer moves to it.
    touch(beside_exe / "ggml-large-v3-turbo.bin");
    EXPECT_EQ(manager.find_model_file("ggml-large-v3-turbo.bin"), beside_exe / "ggml-large-v3-turbo.bin");
    touch(app / "models" / "ggml-large-v3-turbo.bin");
    EXPECT_EQ(manager.find_model_file("ggml-large-v3-turbo.bin"), app / "models" / "ggml-large-v3-turbo.bin");
}

TEST_F(ModelsFixture, AccuracyModelCountsOnlyInTheModelsFolder) {
    touch(beside_exe / "ggml-large-v3-turbo.bin");
    EXPECT_EQ(manager.get_best_model(), beside_exe / "ggml-large-v3-turbo.bin");
    EXPECT_TRUE(manager.list_models()[0].is_downloaded);
    EXPECT_EQ(manager.list_models()[0].path, app / "models" / "ggml-large-v3-turbo.bin");
    EXPECT_FALSE(manager.has_accuracy_model());
    // The capture must exist before the call whose warning it counts.
    test::LogCapture logs(true);
    EXPECT_FALSE(manager.ensure_accuracy_model());
    EXPECT_EQ(logs.lines_starting("[models] Accuracy model ggml-large-v3-turbo.bin is missing").size(), 1u);

    touch(app / "models" / "ggml-large-v3-turbo.bin");
    EXPECT_TRUE(manager.has_accuracy_model());
    EXPECT_TRUE(manager.ensure_accuracy_model());
}

TEST_F(ModelsFixture, SymbolicLinksAreFollowed) {
    touch(tmp / "store" / "real.bin");
    fs::create_symlink(tmp / "store" / "real.bin", app / "models" / "ggml-distil-large-v3.5.bin");
    // This target is never created. Turbo is first in the table, so picking distil shows that a
    // dangling link counts as no file.
    fs::create_symlink(tmp / "store" / "gone.bin", app / "models" / "ggml-large-v3-turbo.bin");
    EXPECT_EQ(manager.get_best_model_name(), "distil-large-v3.5");
}

TEST(ModelNames, MapExactlyToFileNames) {
    struct Case {
        const char* name;
        const char* file;   // nullptr: not mapped
    };
    for (auto c : std::initializer_list<Case>{{"large-v3-turbo", "ggml-large-v3-turbo.bin"},
                                              {"ggml-large-v3-turbo.bin", "ggml-large-v3-turbo.bin"},
                                              {"distil-large-v3.5", "ggml-distil-large-v3.5.bin"},
                                              {"ggml-distil-large-v3.5.bin", "ggml-distil-large-v3.5.bin"},
                                              {"distil-large-v3", "ggml-distil-large-v3.bin"},
                                              {"ggml-distil-large-v3.bin", "ggml-distil-large-v3.bin"},
                                              {" large-v3-turbo", nullptr},
                                              {"Large-V3-Turbo", nullptr},
                                              {"large-v3", nullptr},
                                              {"", nullptr}}) {
        auto got = model_file_for_name(c.name);
        if (c.file) EXPECT_EQ(got, c.file) << c.name;
        else EXPECT_FALSE(got) << c.name;
    }
}

TEST(ModelNames, ApprovalNamesTheTwoListedModels) {
    auto fallback = approve_whisper_model("distil-large-v3");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->name, "distil-large-v3");
    EXPECT_EQ(fallback->file_name, "ggml-distil-large-v3.bin");
    auto by_file = approve_whisper_model("ggml-large-v3-turbo.bin");
    ASSERT_TRUE(by_file);
    EXPECT_EQ(by_file->name, "large-v3-turbo");

    // The error is read only after the assertion that there is no value.
    auto refused = approve_whisper_model("x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Whisper model 'x' is not approved. Use large-v3-turbo or distil-large-v3.5.");
    EXPECT_FALSE(approve_whisper_model("large-v3"));
}

TEST(ModelSearch, DefaultPlacesMapToLinuxFolders) {
    fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    {
        // The relative entry and the empty one give no place, so the entry after /opt/a is /opt/c.
        // Further places may follow, hence the lower bound on the size.
        test::ScopedEnv dirs("XDG_DATA_DIRS", "/opt/a:relative/b::/opt/c");
        auto places = default_model_search_dirs();
        ASSERT_GE(places.size(), 3u);
        EXPECT_EQ(places[0], exe_dir / "resources" / "models");
        EXPECT_EQ(places[1], fs::path("/opt/a/com.quorvane.listener/models"));
        EXPECT_EQ(places[2], fs::path("/opt/c/com.quorvane.listener/models"));
    }
    // A null value stands for an unset variable, and the two usual system folders take its place.
    test::ScopedEnv unset("XDG_DATA_DIRS", nullptr);
    auto places = default_model_search_dirs();
    ASSERT_GE(places.size(), 3u);
    EXPECT_EQ(places[1], fs::path("/usr/local/share/com.quorvane.listener/models"));
    EXPECT_EQ(places[2], fs::path("/usr/share/com.quorvane.listener/models"));
}

}  // namespace
}  // namespace qv::transcription
