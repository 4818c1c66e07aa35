#pragma once
// A quorlen.db with a few hundred pages of a table and its index after the migrated schema, and
// the damage a disk or a crash does to such a file where a start does not read: the schema and
// the migration history still open, only a check of the whole file notices.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "db/connection.h"

namespace quorlen::testing {

enum class Damage { TablePage, IndexPage, LastPage, CutFile };

inline const char* damage_name(Damage d) {
    switch (d) {
        case Damage::TablePage: return "a table page";
        case Damage::IndexPage: return "an index page";
        case Damage::LastPage: return "the last page";
        case Damage::CutFile: return "a cut file";
    }
    return "?";
}

// Migrates the database in `app_data_dir` (made when missing) and adds the table and its index;
// every change ends up in the main file.
inline void make_filled_database(const std::filesystem::path& app_data_dir) {
    auto opened = db::open_and_migrate(app_data_dir);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(opened->conn.exec(
        "CREATE TABLE filler (id INTEGER PRIMARY KEY, label TEXT, body BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
        "INSERT INTO filler (label, body) SELECT printf('label %05d', i), randomblob(2000) FROM n;"
        "CREATE INDEX filler_label ON filler (label);"));
}

inline void damage_database(const std::filesystem::path& file, Damage kind) {
    std::int64_t page = 0, page_size = 0, pages = 0;
    {
        auto conn = db::Connection::open(file).value();
        const char* object = kind == Damage::IndexPage ? "filler_label" : "filler";
        page = conn.query_int("SELECT rootpage FROM sqlite_schema WHERE name = ?1", object).value().value();
        page_size = conn.query_int("PRAGMA page_size").value().value();
        pages = conn.query_int("PRAGMA page_count").value().value();
    }
    ASSERT_FALSE(std::filesystem::exists(file.string() + "-wal")) << "every change is in the main file";
    if (kind == Damage::CutFile) {
        // The last fifty pages, all of them the table's and the index's.
        std::filesystem::resize_file(file, static_cast<std::uintmax_t>((pages - 50) * page_size));
        return;
    }
    if (kind == Damage::LastPage) page = pages;
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * page_size);
    f << std::string(static_cast<size_t>(page_size), '\x5a');
}

}  // namespace quorlen::testing
