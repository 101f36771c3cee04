// Reading the trace's files back in its tests: whole files, lines, CSV cells, permission bits.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/fd_io.h"
#include "core/fs.h"

namespace qv::test {

inline std::string read_text(const std::filesystem::path& p) {
    auto text = read_file(p);
    EXPECT_TRUE(text) << p;
    return text ? *text : std::string();
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
    ASSERT_TRUE(write_whole_file(p, text)) << p;
}

// Lines split at line feeds outside quoted cells; the text ends with a line feed.
inline std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (c == '\n' && !quoted) {
            lines.push_back(std::move(line));
            line.clear();
        } else {
            line += c;
        }
    }
    EXPECT_TRUE(line.empty()) << "no line feed after: " << line;
    return lines;
}

// The cells of one CSV line, quotes removed and doubled quotes undone.
inline std::vector<std::string> csv_cells(std::string_view line) {
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            cells.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    return cells;
}

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace qv::test
