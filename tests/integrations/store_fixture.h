// A real listener.db with the integrations store created and seeded, and chooser scripts that
// stand in for the desktop's folder dialog (the shell's path_chooser switch).
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "db/database.h"
#include "db_test_support.h"
#include "integrations/store.h"
#include "support/temp_dir.h"

namespace qv::integrations::test_support {

// An executable /bin/sh script at `path` running `body`.
inline std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

struct IntegrationsStore : ::testing::Test {
    test::TempDir dir{"integrations"};
    db::Database db = test::open_db(dir.path());

    void SetUp() override {
        ASSERT_TRUE(ensure_schema(db));
        ASSERT_TRUE(seed_default_sources(db));
    }
    void exec(std::string_view sql) {
        auto done = db.execute_batch(sql);
        ASSERT_TRUE(done) << done.error().message();
    }
    std::string text(std::string_view sql) { return test::text_of(db, sql); }
    std::int64_t number(std::string_view sql) { return test::int_of(db, sql); }
};

}  // namespace qv::integrations::test_support
