#pragma once
// The schema migrations of quorlen.db: the embedded list ("V0001__initial_schema" ...), their
// checksums, and the runner that applies the pending ones and records each in a history table.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::db {

// The runner's history table (one row per applied migration: version, name, applied_on, checksum).
inline constexpr const char* kMigrationHistoryTable = "schema_history";

struct Migration {
    std::int32_t version = 0;
    std::string name;      // without the "V0001__" part
    std::string_view sql;  // the file's text, unchanged
    std::uint64_t checksum = 0;

    // "V" + four digits + "__" + name, as the file is named.
    std::string file_name() const;
};

// Reads "V{digits}__{name}": a leading V, the version up to the two underscores, then a name of
// letters, digits and underscores.
struct ParsedMigrationName {
    std::int32_t version;
    std::string name;
};
Result<ParsedMigrationName> parse_migration_name(std::string_view file_name);

// SipHash-1-3 (both keys zero) over: name bytes, 0xFF, version as 32-bit little-endian, SQL bytes, 0xFF.
std::uint64_t migration_checksum(std::string_view name, std::int32_t version, std::string_view sql);

// SipHash with c compression and d finalisation rounds.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data);

// The 46 migrations compiled into the program, in ascending version order.
const std::vector<Migration>& embedded_migrations();

// A script that recreates in one step what the listed migrations leave in a new database
// (written at build time from the same files; see tools/schema_snapshot).
struct SchemaSnapshot {
    std::vector<std::string> migrations;  // file names, in version order
    std::string_view sql;
    // The database file the script's schema and rows make (without its triggers), packed as runs
    // of zeros and literal bytes, and what a copy of it still needs: the seeded rows' clock values
    // dated and the triggers made. Empty when the build made none.
    std::string_view packed_image;
    std::size_t image_size = 0;
    std::string_view image_completion_sql;
    // The user_version of a copy of the image not yet completed.
    std::int64_t image_mark = 0;
};


// The snapshot of the embedded migrations.
const SchemaSnapshot& embedded_schema_snapshot();

class MigrationRunner {
public:
    // Without a snapshot every pending migration is applied one after another. With one, a new
    // database (nothing in it yet) whose migration list is exactly the snapshot's is made from
    // the script instead, with the same history rows.
    explicit MigrationRunner(std::vector<Migration> migrations, const SchemaSnapshot* snapshot = nullptr);

    // Applies every pending migration in version order, each in its own transaction together with
    // its history row, and returns those applied now. Stops before applying anything when the
    // history names a version the list lacks, a recorded name or checksum differs, or a listed
    // version at or below the highest recorded one was never applied. The caller switches
    // foreign-key enforcement off first and has no transaction open.
    Result<std::vector<Migration>> run(Connection& conn) const;

    const std::vector<Migration>& migrations() const { return migrations_; }

    // Makes a new database file at `path`, which must not exist, from the snapshot's image: written
    // under a temporary name beside it, made durable, then moved to `path`, so that `path` never
    // holds a part of it. Fails, leaving nothing behind, when this runner's list is not the
    // snapshot's or a step fails; the caller then makes the database the usual way. The copy is
    // completed (dated, given its triggers and its history) by the next run(), in one transaction;
    // until then its user_version carries the snapshot's image mark.
    Status create_from_image(const std::filesystem::path& path) const;

private:
    bool snapshot_fits() const;
    Result<bool> apply_snapshot(Connection& conn) const;
    // Creates the history table when missing and records every migration as applied now, in the
    // caller's transaction.
    Status record_all_applied(Connection& conn) const;
    Status complete_image_copy(Connection& conn) const;

    std::vector<Migration> migrations_;
    const SchemaSnapshot* snapshot_ = nullptr;
};

// The runner over the embedded list, with its snapshot.
MigrationRunner migrations_runner();

// Runs the embedded migrations with foreign-key enforcement off and switches it on afterwards
// (on both paths). A failed re-enable is logged as a warning and does not fail the run.
Status run_migrations(Connection& conn);

namespace detail {
struct EmbeddedMigration {
    const char* file_name;
    const char* sql;
    std::size_t size;
};
extern const EmbeddedMigration kEmbeddedMigrations[];
extern const std::size_t kEmbeddedMigrationCount;
extern const char* const kSchemaSnapshotMigrations[];
extern const std::size_t kSchemaSnapshotMigrationCount;
extern const char* const kSchemaSnapshotSql;
extern const std::size_t kSchemaSnapshotSqlSize;
extern const unsigned char* const kSchemaImagePacked;
extern const std::size_t kSchemaImagePackedSize;
extern const std::size_t kSchemaImageSize;
extern const std::int64_t kSchemaImageMark;
extern const char* const kSchemaImageCompletionSql;
extern const std::size_t kSchemaImageCompletionSqlSize;
}  // namespace detail

}  // namespace quorlen::db
