/*
 * Brings a database to the schema this program carries and records each applied migration with a
 * checksum. MigrationRunner::run chooses between three routes: finishing a marked copy of a
 * ready-made image, applying a schema snapshot to an empty database, or running the pending
 * migrations in version order. Before the last two it compares the history table with the carried
 * list and refuses unknown, altered or skipped versions. The runner sorts its migrations on
 * construction, and the rest relies on that order. run needs foreign keys off and no open
 * transaction, which run_migrations arranges in part by switching enforcement off and on around
 * it.
 */
#include "db/migrations.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include "core/log.h"
#include "core/time.h"

namespace quorlen::db {

namespace {

constexpr const char* kLogTarget = "quorlen::db::migrations";

// b must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined; the callers pass
// constants from 13 to 32.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The four words of SipHash's state. The order of the additions, rotations and XORs in round is
// part of the algorithm: any change yields other checksums, and existing databases would then be
// refused as divergent.
struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// Reads exactly eight bytes with the lowest first, whatever the machine's byte order, so a
// checksum is the same on each platform. The bytes 01 02 followed by six zeros give 0x0201.
std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// SipHash with a chosen number of rounds: c_rounds after each 8-byte word and d_rounds at the end.
// The key is mixed into the algorithm's fixed starting constants.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    // The part that divides into whole words; 13 bytes give full = 8 and a tail of 5.
    const std::size_t full = n - n % 8;
    for (std::size_t i = 0; i < full; i += 8) {
        std::uint64_t m = load_le64(p + i);
        s.v3 ^= m;
        for (int r = 0; r < c_rounds; ++r) s.round();
        s.v0 ^= m;
    }
    // The last word carries the length modulo 256 in its top byte and up to seven tail bytes below
    // it. For 13 bytes that is 0x0D in the top byte and p[8] to p[12] in the low 40 bits. When
    // nothing is left over, the word is still mixed in with the length alone.
    std::uint64_t b = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t i = 0; i < n % 8; ++i) b |= static_cast<std::uint64_t>(p[full + i]) << (8 * i);
    s.v3 ^= b;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= b;
    s.v2 ^= 0xff;
    for (int r = 0; r < d_rounds; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Hashes name, 0xFF, the version as four bytes with the lowest first, the SQL and 0xFF again.
// Version 258 contributes 02 01 00 00. The result is stored in users' databases, so this layout,
// like any carried SQL, cannot change without run reporting a divergent migration.
std::uint64_t migration_checksum(std::string_view name, std::int32_t version, std::string_view sql) {
    std::string buffer;
    buffer.reserve(name.size() + sql.size() + 6);
    buffer.append(name);
    buffer.push_back(static_cast<char>(0xFF));
    auto v = static_cast<std::uint32_t>(version);
    for (int i = 0; i < 4; ++i) buffer.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    buffer.append(sql);
    buffer.push_back(static_cast<char>(0xFF));
    return siphash(1, 3, 0, 0, buffer);
}

// Splits V<digits>__<name> at the first double underscore: V0012__add_notes gives version 12 and
// the name add_notes. Whatever does not fit the form is an error that quotes the file name.
Result<ParsedMigrationName> parse_migration_name(std::string_view file_name) {
    auto bad = [&] { return fail("invalid migration name: " + std::string(file_name)); };
    if (file_name.empty() || file_name.front() != 'V') return bad();
    auto sep = file_name.find("__");
    // sep < 2 means that no digit stands between the V and the underscores, as in V__notes.
    if (sep == std::string_view::npos || sep < 2) return bad();
    std::string_view digits = file_name.substr(1, sep - 1);
    // from_chars would accept a minus sign, so the digits are tested first; parsed versions are
    // therefore never negative.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return bad();
    std::int32_t version = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
    // Catches numbers too large for 32 bits, such as 2147483648.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return bad();
    std::string_view name = file_name.substr(sep + 2);
    if (name.empty()) return bad();
    for (char c : name) {
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word) return bad();
    }
    return ParsedMigrationName{version, std::string(name)};
}

std::string Migration::file_name() const {
    // Room for V, a sign, ten digits, two underscores and the terminator, 15 in all, so any 32-bit
    // version fits.
    char digits[16];
    // Four is a minimum width: 7 gives V0007__ and 12345 gives V12345__. snapshot_fits compares
    // this text, so the snapshot's list must use the same padding.
    std::snprintf(digits, sizeof digits, "V%04d__", version);
    return digits + name;
}

// Built on the first call and shared afterwards; initialization of a local static is thread-safe.
// Checksums are computed here once, from the parsed name and version.
const std::vector<Migration>& embedded_migrations() {
    static const std::vector<Migration> list = [] {
        std::vector<Migration> out;
        out.reserve(detail::kEmbeddedMigrationCount);
        for (std::size_t i = 0; i < detail::kEmbeddedMigrationCount; ++i) {
            const auto& e = detail::kEmbeddedMigrations[i];
            auto parsed = parse_migration_name(e.file_name);
            // The list is fixed at build time; a name that does not parse is a build fault.
            if (!parsed) throw std::logic_error(parsed.error());
            Migration m;
            m.version = parsed->version;
            m.name = parsed->name;
            m.sql = std::string_view(e.sql, e.size);
            m.checksum = migration_checksum(m.name, m.version, m.sql);
            out.push_back(std::move(m));
        }
        std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
        return out;
    }();
    return list;
}

const SchemaSnapshot& embedded_schema_snapshot() {
    static const SchemaSnapshot snapshot = [] {
        SchemaSnapshot s;
        for (std::size_t i = 0; i < detail::kSchemaSnapshotMigrationCount; ++i)
            s.migrations.emplace_back(detail::kSchemaSnapshotMigrations[i]);
        // Sizes are passed explicitly, so no terminator is needed; the packed image is binary and
        // may contain zero bytes.
        s.sql = std::string_view(detail::kSchemaSnapshotSql, detail::kSchemaSnapshotSqlSize);
        s.packed_image = std::string_view(reinterpret_cast<const char*>(detail::kSchemaImagePacked),
                                          detail::kSchemaImagePackedSize);
        s.image_size = detail::kSchemaImageSize;
        s.image_completion_sql =
            std::string_view(detail::kSchemaImageCompletionSql, detail::kSchemaImageCompletionSqlSize);
        s.image_mark = detail::kSchemaImageMark;
        return s;
    }();
    return snapshot;
}

// Sorting lets the other methods take back() as the highest version and compare with the snapshot
// position by position. The snapshot is not owned: it must outlive the runner, and null simply
// rules out the snapshot and image routes.
MigrationRunner::MigrationRunner(std::vector<Migration> migrations, const SchemaSnapshot* snapshot)
    : migrations_(std::move(migrations)), snapshot_(snapshot) {
    std::sort(migrations_.begin(), migrations_.end(),
              [](const Migration& a, const Migration& b) { return a.version < b.version; });
}

MigrationRunner migrations_runner() { return MigrationRunner(embedded_migrations(), &embedded_schema_snapshot()); }

// Compares the count and then the file names in version order, so a snapshot that lags behind by
// one migration is not used. The other uses of snapshot_ depend on this having returned true,
// since it also covers null.
bool MigrationRunner::snapshot_fits() const {
    if (!snapshot_ || snapshot_->migrations.size() != migrations_.size()) return false;
    for (std::size_t i = 0; i < migrations_.size(); ++i)
        if (snapshot_->migrations[i] != migrations_[i].file_name()) return false;
    return true;
}

namespace {

struct HistoryRow {
    std::int32_t version;
    std::string name;
    // The 64-bit checksum as decimal text; its upper half would not fit SQLite's signed integers.
    std::string checksum;
};

constexpr std::string_view kCreateHistory =
    "CREATE TABLE IF NOT EXISTS schema_history "
    "(version INT4 PRIMARY KEY, name VARCHAR(255), applied_on VARCHAR(255), checksum VARCHAR(255))";

// Harmless on a database that already has the table, thanks to IF NOT EXISTS.
Status create_history_table(Connection& conn) {
    auto tx = QTRY(Transaction::begin(conn));
    QCHECK(conn.exec(kCreateHistory));
    return tx.commit();
}

Result<std::vector<HistoryRow>> read_history(Connection& conn) {
    auto stmt = QTRY(conn.prepare("SELECT version, name, checksum FROM schema_history ORDER BY version ASC"));
    std::vector<HistoryRow> rows;
    while (QTRY(stmt.step())) {
        rows.push_back(HistoryRow{static_cast<std::int32_t>(stmt.get_int(0)), stmt.get_text(1), stmt.get_text(2)});
    }
    return rows;
}

constexpr std::string_view kInsertHistory =
    "INSERT INTO schema_history (version, name, applied_on, checksum) VALUES (?1, ?2, ?3, ?4)";

}  // namespace

// Makes a new database from the snapshot: false (and nothing changed) when the database holds
// anything besides the history table or the script fails, so the migrations run one by one.
Result<bool> MigrationRunner::apply_snapshot(Connection& conn) const {
    // Filtering by tbl_name also leaves out the index SQLite makes for the history table's primary
    // key, which a filter on name would count as foreign content.
    auto others = QTRY(conn.query_int("SELECT COUNT(*) FROM sqlite_schema WHERE tbl_name <> ?1", kMigrationHistoryTable));
    if (others.value_or(0) != 0) return false;
    auto applied = [&]() -> Status {
        auto tx = QTRY(Transaction::begin(conn));
        QCHECK(conn.exec(snapshot_->sql));
        QCHECK(record_all_applied(conn));
        return tx.commit();
    }();
    if (!applied) {
        // The script switches schema writing on for a moment; a failure must not leave it so.
        (void)conn.exec("PRAGMA writable_schema = RESET");
        log::warn(kLogTarget, "the schema snapshot could not be applied ({}); migrating one by one", applied.error());
        // False sends run on to the ordinary migrations, so a snapshot that fails costs time but
        // does not stop the program.
        return false;
    }
    log::info(kLogTarget, "created the schema at version {} from its snapshot ({} migrations)", migrations_.back().version,
              migrations_.size());
    return true;
}

// Writes a history row for each carried migration, as if they had been run one by one, all with
// the same time. Callers wrap it in their own transaction so that schema and history appear
// together.
Status MigrationRunner::record_all_applied(Connection& conn) const {
    // A copied image has not passed through create_history_table, so the table may have to be made
    // here.
    QCHECK(conn.exec(kCreateHistory));
    const std::string applied_on = now_rfc3339();
    for (const auto& m : migrations_)
        QCHECK(conn.execute(kInsertHistory, m.version, m.name, applied_on, std::to_string(m.checksum)));
    return {};
}

// A copy of the image gets what the script does after the schema and rows: its clock values
// dated now (before the triggers exist, so that none fires), the triggers, the history, and the
// mark cleared, all in one transaction: a copy is either finished or still marked.
Status MigrationRunner::complete_image_copy(Connection& conn) const {
    auto tx = QTRY(Transaction::begin(conn));
    QCHECK(conn.exec(snapshot_->image_completion_sql));
    QCHECK(record_all_applied(conn));
    // user_version is stored in the database header and takes part in the transaction. If the
    // program dies before the commit, the mark is still there and the next run completes the copy
    // again.
    QCHECK(conn.exec("PRAGMA user_version = 0"));
    QCHECK(tx.commit());
    log::info(kLogTarget, "created the schema at version {} from its image ({} migrations)", migrations_.back().version,
              migrations_.size());
    return {};
}

Result<std::vector<Migration>> MigrationRunner::run(Connection& conn) const {
    if (conn.in_transaction()) return fail("migrations must not run inside an open transaction");
    auto fk = QTRY(conn.query_int("PRAGMA foreign_keys"));
    if (fk.value_or(0) != 0) return fail("foreign-key enforcement must be off while migrations run");

    // A mark of 0 has to be excluded, since 0 is the user_version of an ordinary database and
    // would make it pass for an unfinished image.
    if (snapshot_fits() && snapshot_->image_mark != 0) {
        auto version = QTRY(conn.query_int("PRAGMA user_version"));
        if (version.value_or(0) == snapshot_->image_mark) {
            QCHECK_CTX("cannot complete the new database: ", complete_image_copy(conn));
            return migrations_;
        }
    }

    QCHECK_CTX("cannot create the migration history: ", create_history_table(conn));
    auto history = QTRY_CTX("cannot read the migration history: ", read_history(conn));

    // The pointers refer to elements of migrations_, which this const method does not alter.
    std::map<std::int32_t, const Migration*> by_version;
    for (const auto& m : migrations_) by_version[m.version] = &m;

    // Lies below any version a file name can give, so a migration numbered 0 is still accepted as
    // pending.
    std::int32_t current = -1;
    std::map<std::int32_t, bool> applied;
    // Each recorded row must match a carried migration in version, name and checksum. A version
    // unknown here typically comes from a newer program, and continuing on its schema is refused.
    for (const auto& row : history) {
        auto it = by_version.find(row.version);
        if (it == by_version.end())
            return fail("missing migration: the database records version " + std::to_string(row.version) +
                        " (" + row.name + "), which this program does not carry");
        const Migration& m = *it->second;
        if (m.name != row.name || std::to_string(m.checksum) != row.checksum)
            return fail("divergent migration: " + m.file_name() + " differs from the one applied to this database");
        applied[row.version] = true;
        current = std::max(current, row.version);
    }

    std::vector<const Migration*> pending;
    for (const auto& m : migrations_) {
        if (applied.count(m.version)) continue;
        // Pending versions must lie above the highest recorded one. With 1, 2 and 4 recorded, a
        // carried 3 is refused, because it would run on a schema it was not written for.
        if (m.version <= current)
            return fail("missing migration: " + m.file_name() + " was never applied, but version " +
                        std::to_string(current) + " was");
        pending.push_back(&m);
    }

    // The order of the conditions matters: apply_snapshot uses snapshot_ and migrations_.back(),
    // so both must be known to exist before it is called.
    if (history.empty() && !migrations_.empty() && snapshot_fits() &&
        QTRY_CTX("migrations failed: ", apply_snapshot(conn)))
        return migrations_;

    std::vector<Migration> done;
    // A new database takes all its migrations in one transaction: one commit instead of one per
    // migration, and a failure leaves it as empty as it was (the next start begins again).
    std::optional<Transaction> all;
    if (history.empty() && pending.size() > 1)
        all.emplace(QTRY_CTX("migrations failed: ", Transaction::begin(conn)));
    for (const Migration* m : pending) {
        log::info(kLogTarget, "applying migration {}", m->file_name());
        const std::string context = "migration " + m->file_name() + " failed: ";
        std::optional<Transaction> tx;
        // On a database with history each migration commits by itself, so when the third fails the
        // first two stay and the next run resumes at the third.
        if (!all) tx.emplace(QTRY_CTX(context, Transaction::begin(conn)));
        QCHECK_CTX(context, conn.exec(m->sql));
        // The history row goes into the same transaction as the SQL, so a migration is never
        // recorded without its changes or the other way round.
        QCHECK_CTX(context,
                   conn.execute(kInsertHistory, m->version, m->name, now_rfc3339(), std::to_string(m->checksum)));
        if (tx) QCHECK_CTX(context, tx->commit());
        done.push_back(*m);
    }
    if (all) QCHECK_CTX("migrations failed: ", all->commit());
    if (done.empty())
        log::debug(kLogTarget, "schema up to date at version {}", current);
    else
        log::info(kLogTarget, "applied {} migration(s); schema at version {}", done.size(), done.back().version);
    return done;
}

// Enforcement is switched back on before the result is examined, so a failed migration does not
// leave it off. It is off during the run because dropping a table with it on deletes the rows
// first, which can set off cascades in tables that refer to it.
Status run_migrations(Connection& conn) {
    QCHECK(conn.exec("PRAGMA foreign_keys = OFF"));
    auto result = migrations_runner().run(conn);
    if (auto on = conn.exec("PRAGMA foreign_keys = ON;"); !on)
        log::warn("quorlen::db::connection", "failed to re-enable foreign_keys: {}", on.error());
    if (!result) return fail(result.error());
    return {};
}

}  // namespace quorlen::db
