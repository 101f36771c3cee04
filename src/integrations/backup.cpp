#include "integrations/backup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <numeric>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/fs.h"
#include "core/json_parse.h"
#include "core/text.h"
#include "db/database.h"

namespace qv::integrations {
namespace {

// Indents of the pretty-printed document: keys of the top object, rows, and row columns.
constexpr std::string_view kTopIndent = "  ";
constexpr std::string_view kRowIndent = "    ";
constexpr std::string_view kColumnIndent = "      ";

// Provider tokens that metadata of earlier versions may still hold; they never reach a backup.
constexpr std::array<const char*, 2> kLegacyTokenKeys{"access_token", "refresh_token"};

// `s` as a JSON string literal; `s` is valid UTF-8.
void backup_append_string(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void backup_append_text(std::string& out, std::string_view s) {
    if (is_valid_utf8(s)) {
        backup_append_string(out, s);
    } else {
        backup_append_string(out, sanitize_utf8(s));
    }
}

// A REAL keeps a fraction or an exponent in the text, so it reads back as a REAL.
void backup_append_real(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    const auto start = out.size();
    fmt::format_to(std::back_inserter(out), "{}", v);
    if (out.find_first_of(".eE", start) == std::string::npos) out += ".0";
}

// The metadata text of a local_sources row without the legacy token keys; unchanged when it is
// not an object holding one of them.
std::string backup_without_tokens(std::string text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return text;
    bool cut = false;
    for (const char* key : kLegacyTokenKeys) cut |= parsed->erase(key) > 0;
    return cut ? dump_json(*parsed) : text;
}

// One stored value as JSON text.
void sqlite_value(std::string& out, const db::Statement& row, int col, bool cut_tokens) {
    switch (row.column_type(col)) {
        case db::ColumnType::Null: out += "null"; break;
        case db::ColumnType::Integer: fmt::format_to(std::back_inserter(out), "{}", row.int64(col)); break;
        case db::ColumnType::Real: backup_append_real(out, row.real(col)); break;
        case db::ColumnType::Text:
            if (cut_tokens) {
                backup_append_text(out, backup_without_tokens(row.text(col)));
            } else {
                backup_append_text(out, row.text(col));
            }
            break;
        case db::ColumnType::Blob: fmt::format_to(std::back_inserter(out), "\"[{} bytes]\"", row.blob(col).size()); break;
    }
}

// Every row of one of kBackupTables as a JSON array at the depth of a top-level value.
Result<std::string> dump_table(db::Database& db, std::string_view table) {
    auto st = db.prepare(fmt::format("SELECT * FROM {}", table));
    if (!st) return std::unexpected(st.error());
    const int n = st->column_count();
    // Columns in ascending byte order of their names, each with its key text ready.
    std::vector<int> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::vector<std::string> names;
    for (int c = 0; c < n; ++c) names.push_back(st->column_name(c));
    std::sort(order.begin(), order.end(), [&](int a, int b) { return names[a] < names[b]; });
    std::vector<std::string> keys;
    for (int c : order) {
        std::string key(kColumnIndent);
        backup_append_string(key, sanitize_utf8(names[c]));
        key += ": ";
        keys.push_back(std::move(key));
    }
    int token_col = -1;
    if (table == "local_sources") {
        auto it = std::find(names.begin(), names.end(), "metadata_json");
        if (it != names.end()) token_col = static_cast<int>(it - names.begin());
    }

    std::string out = "[";
    bool first = true;
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        out += first ? "\n" : ",\n";
        first = false;
        out += kRowIndent;
        out += "{";
        for (std::size_t i = 0; i < order.size(); ++i) {
            out += i == 0 ? "\n" : ",\n";
            out += keys[i];
            sqlite_value(out, *st, order[i], order[i] == token_col);
        }
        out += "\n";
        out += kRowIndent;
        out += "}";
    }
    if (!first) {
        out += "\n";
        out += kTopIndent;
    }
    out += "]";
    return out;
}

std::string backup_scalar_text(std::string_view s) {
    std::string out;
    backup_append_text(out, s);
    return out;
}

}  // namespace

std::string backup_file_name(SystemTime t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char name[64];
    const std::size_t n = std::strftime(name, sizeof name, "qel-local-backup-%Y%m%d-%H%M%S.json", &tm);
    return std::string(name, n);
}

std::string BackupJson::text() const {
    std::string out;
    for (const auto& piece : pieces) out += piece;
    return out;
}

Result<BackupJson> build_backup_json(db::Database& db, SystemTime exported_at) {
    auto lock = db.lock();
    // Top-level values by key; std::map keeps the keys in ascending byte order.
    std::map<std::string_view, std::string> values;
    values["exported_at"] = backup_scalar_text(to_rfc3339_local(exported_at));
    values["format"] = backup_scalar_text(kBackupFormat);
    values["network"] = "false";
    for (auto table : kBackupTables) {
        auto dump = dump_table(db, table);
        if (!dump) return std::unexpected(dump.error());
        values[table] = std::move(*dump);
    }
    BackupJson doc;
    std::string key = "{\n";
    for (auto& [name, value] : values) {
        key += kTopIndent;
        key += '"';
        key += name;
        key += "\": ";
        doc.pieces.push_back(std::move(key));
        doc.pieces.push_back(std::move(value));
        key = ",\n";
    }
    doc.pieces.push_back("\n}\n");
    return doc;
}

namespace {

// Notes the backup made at `now` on the local_backup source (its place and time in the
// metadata, a completed run).
Result<std::string> backup_record(db::Database& db, SystemTime now, const std::string& where) {
    const nlohmann::json recorded{
        {"last_backup_at", to_rfc3339_local(now)}, {"last_backup_path", where}, {"network", false}};
    const auto& seed = kDefaultSources[4];
    static_assert(kDefaultSources[4].id == kLocalBackup);
    if (auto st = upsert_source(db, kLocalBackup, seed.source_type, seed.display_name, seed.permission_status, "ready",
                                recorded);
        !st)
        return std::unexpected(st.error());
    // The upsert keeps metadata that is already set; the merge puts the latest backup in it.
    if (auto st = merge_source_metadata(db, kLocalBackup, recorded); !st) return std::unexpected(st.error());
    auto run = start_run(db, kLocalBackup, seed.source_type);
    if (!run) return std::unexpected(run.error());
    if (auto st = finish_run(db, *run, "completed", RunCounts{.source_item_count = 1, .imported_count = 1},
                             nlohmann::json::array());
        !st)
        return std::unexpected(st.error());
    return run;
}

}  // namespace

Result<LocalImportResult> export_local_backup_data(db::Database& db, const Clock* clock) {
    auto folder = choose_path(ChooserMode::Folder, "Choose a folder for the local Qel backup");
    if (!folder) return std::unexpected(folder.error());
    const SystemTime now = (clock ? *clock : SystemClock::instance()).system_now();
    const std::string path = (std::filesystem::path(*folder) / backup_file_name(now)).string();

    auto doc = build_backup_json(db, now);
    if (!doc) return std::unexpected(doc.error());
    std::vector<std::string_view> pieces(doc->pieces.begin(), doc->pieces.end());
    // The user's folder: a kill midway must leave no temporary file there.
    if (auto written = write_file_linked(path, pieces); !written) {
        const auto& e = written.error();
        return failf("Failed to write backup: {}", e.code() != 0 ? std::strerror(e.code()) : e.message());
    }
    *doc = BackupJson{};   // the database steps below need none of it

    auto run = backup_record(db, now, path);
    if (!run) return std::unexpected(run.error());
    return LocalImportResult{.run_id = std::move(*run),
                             .source_id = std::string(kLocalBackup),
                             .imported_count = 1,
                             .message = fmt::format("Backup written to {}", path)};
}

Result<BackupDownload> download_local_backup_data(db::Database& db, const Clock* clock) {
    const SystemTime now = (clock ? *clock : SystemClock::instance()).system_now();
    auto doc = build_backup_json(db, now);
    if (!doc) return std::unexpected(doc.error());
    BackupDownload out{.result = {}, .file_name = backup_file_name(now), .text = doc->text()};
    auto run = backup_record(db, now, out.file_name);
    if (!run) return std::unexpected(run.error());
    out.result = LocalImportResult{.run_id = std::move(*run),
                                   .source_id = std::string(kLocalBackup),
                                   .imported_count = 1,
                                   .message = fmt::format("Backup downloaded as {}", out.file_name)};
    return out;
}

}  // namespace qv::integrations
