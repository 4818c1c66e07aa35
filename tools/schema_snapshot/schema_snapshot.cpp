// Build-time tool: applies every migration file to an in-memory database, the way the runner
// applies them to a new one (one transaction, foreign-key enforcement off), and writes a C++
// source holding a script that recreates the result in one step: the schema objects, the rows
// the migrations seed, the full-text indexes' stored state and the AUTOINCREMENT counters.
//
//   quorlen_schema_snapshot <out.cpp> <V0001__name.sql>...
//
// Seeded values that depend on the clock (a DEFAULT (datetime('now')) and the like) are found by
// migrating twice under two different clocks; the script computes those at the time it runs,
// so they read the first start's time as the migrations would have written it. A value that
// differs between the runs and is no recognised clock expression stops the build: the script
// could not reproduce it.
//
// The source also holds the database file the script makes (the image), which a new install
// copies instead of running some two hundred schema statements, and one UPDATE per clock value
// that dates the copy at that moment.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
    std::cerr << "quorlen_schema_snapshot: " << message << "\n";
    std::exit(1);
}

// Julian day numbers in milliseconds, as SQLite's xCurrentTimeInt64 reports them; fractional
// seconds and every field differ between the two so that each time format tells them apart.
constexpr sqlite3_int64 kClockA = 211813502706789LL;  // 2001-02-03 04:05:06.789
constexpr sqlite3_int64 kClockB = 212161627687654LL;  // 2012-01-02 09:08:07.654

sqlite3_int64 g_clock = kClockA;

int fixed_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    *out = g_clock;
    return SQLITE_OK;
}
int fixed_time(sqlite3_vfs*, double* out) {
    *out = static_cast<double>(g_clock) / 86400000.0;
    return SQLITE_OK;
}

sqlite3_vfs g_clock_vfs;

void register_clock_vfs() {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (!base) die("no default VFS");
    g_clock_vfs = *base;
    g_clock_vfs.zName = "quorlen-fixed-clock";
    g_clock_vfs.xCurrentTime = fixed_time;
    if (g_clock_vfs.iVersion >= 2) g_clock_vfs.xCurrentTimeInt64 = fixed_time_int64;
    sqlite3_vfs_register(&g_clock_vfs, 0);
}

struct Db {
    sqlite3* handle = nullptr;
    Db() {
        if (sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "quorlen-fixed-clock") !=
            SQLITE_OK)
            die("cannot open an in-memory database");
    }
    ~Db() { sqlite3_close(handle); }

    void exec(const std::string& sql, const std::string& context) {
        char* err = nullptr;
        if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string text = err ? err : "unknown error";
            sqlite3_free(err);
            die(context + ": " + text);
        }
    }

    // Every row of the query, each column as text (NULL as an empty optional is not needed here:
    // the queries below only read text columns or quote() results, which are never NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            die("cannot read the schema (" + sql + "): " + sqlite3_errmsg(handle));
        std::vector<std::vector<std::string>> out;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = sqlite3_column_text(stmt, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            out.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) die("cannot read the schema (" + sql + "): " + sqlite3_errmsg(handle));
        sqlite3_finalize(stmt);
        return out;
    }
};

struct MigrationFile {
    int version = 0;
    std::string stem;  // "V0001__initial_schema"
    std::string sql;
};

std::vector<MigrationFile> read_migrations(int argc, char** argv) {
    std::vector<MigrationFile> files;
    for (int i = 2; i < argc; ++i) {
        fs::path path = argv[i];
        MigrationFile f;
        f.stem = path.stem().string();
        auto sep = f.stem.find("__");
        if (f.stem.size() < 2 || f.stem[0] != 'V' || sep == std::string::npos || sep < 2)
            die("not a migration file name: " + path.string());
        f.version = std::stoi(f.stem.substr(1, sep - 1));
        std::ifstream in(path, std::ios::binary);
        if (!in) die("cannot read " + path.string());
        std::ostringstream text;
        text << in.rdbuf();
        f.sql = text.str();
        files.push_back(std::move(f));
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
    return files;
}

void migrate(Db& db, const std::vector<MigrationFile>& files) {
    db.exec("PRAGMA foreign_keys = OFF", "cannot switch foreign keys off");
    db.exec("BEGIN", "cannot begin");
    for (const auto& f : files) db.exec(f.sql, f.stem);
    db.exec("COMMIT", "cannot commit");
}

std::string quote_identifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string quote_text(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

struct SchemaObject {
    std::string type, name, tbl_name, sql;
};

struct TableRows {
    std::string name;
    std::vector<std::string> columns;       // as inserted, "rowid" first for rowid tables
    std::vector<std::string> defaults;      // each column's DEFAULT expression ("" when none)
    std::vector<std::vector<std::string>> rows;  // quote()d values
};

std::vector<SchemaObject> schema_objects(Db& db) {
    std::vector<SchemaObject> out;
    for (auto& r : db.rows("SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE sql IS NOT NULL "
                           "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid"))
        out.push_back({r[0], r[1], r[2], r[3]});
    return out;
}

// The rows of every ordinary table (shadow tables of full-text indexes included: their stored
// state is copied rather than rebuilt), in schema order.
std::vector<TableRows> table_rows(Db& db) {
    std::vector<TableRows> out;
    for (auto& t : db.rows("SELECT l.name, l.wr FROM sqlite_schema s JOIN pragma_table_list l ON l.name = s.name "
                           "WHERE s.type = 'table' AND l.schema = 'main' AND l.type IN ('table', 'shadow') "
                           "AND s.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY s.rowid")) {
        TableRows table;
        table.name = t[0];
        const bool rowid_table = t[1] == "0";
        if (rowid_table) {
            table.columns.push_back("rowid");
            table.defaults.push_back("");
        }
        for (auto& c : db.rows("SELECT name, ifnull(dflt_value, '') FROM pragma_table_xinfo(" + quote_text(table.name) +
                               ") WHERE hidden = 0 ORDER BY cid")) {
            table.columns.push_back(c[0]);
            table.defaults.push_back(c[1]);
        }
        std::string select = "SELECT ";
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            if (i) select += ", ";
            select += "quote(" + (table.columns[i] == "rowid" && rowid_table && i == 0 ? std::string("rowid")
                                                                                         : quote_identifier(table.columns[i])) +
                      ")";
        }
        select += " FROM " + quote_identifier(table.name);
        if (rowid_table) select += " ORDER BY rowid";
        table.rows = db.rows(select);
        if (!table.rows.empty()) out.push_back(std::move(table));
    }
    return out;
}

// An expression that yields `a` under clock A and `b` under clock B: the column's default
// first, then the usual ways of writing the current time.
std::string clock_expression(Db& under_a, Db& under_b, const std::string& column_default, const std::string& a,
                             const std::string& b) {
    std::vector<std::string> candidates;
    if (!column_default.empty()) candidates.push_back(column_default);
    for (const char* e : {"datetime('now')", "CURRENT_TIMESTAMP", "date('now')", "time('now')",
                          "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')", "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')",
                          "strftime('%Y-%m-%d %H:%M:%f', 'now')", "strftime('%Y-%m-%dT%H:%M:%f', 'now')",
                          "strftime('%Y-%m-%dT%H:%M:%S', 'now')", "unixepoch('now')", "strftime('%s', 'now')",
                          "CAST(strftime('%s', 'now') AS INTEGER)", "julianday('now')",
                          "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)",
                          "CAST(unixepoch('now') AS INTEGER) * 1000"})
        candidates.push_back(e);
    for (const auto& expr : candidates) {
        std::string q = "SELECT quote(" + expr + ")";
        g_clock = kClockA;
        auto va = under_a.rows(q);
        g_clock = kClockB;
        auto vb = under_b.rows(q);
        if (va.size() == 1 && vb.size() == 1 && va[0][0] == a && vb[0][0] == b) return expr;
    }
    return "";
}

struct Scripts {
    std::string body;      // schema objects (no triggers), seeded rows, AUTOINCREMENT counters
    std::string triggers;  // last, so that no trigger fires on the seeded rows
    std::string dating;    // one UPDATE per clock value, for a copy of the image (whose values are the build's)
    bool writable = false;  // the body writes the schema table itself

    // The whole script for an empty database.
    std::string script() const { return body + triggers + (writable ? "PRAGMA writable_schema = RESET;\n" : ""); }
};

Scripts build_scripts(Db& a, Db& b) {
    const auto objects = schema_objects(a);
    if (objects.size() != schema_objects(b).size()) die("the schema differs between two runs");
    const auto rows_a = table_rows(a);
    const auto rows_b = table_rows(b);
    if (rows_a.size() != rows_b.size()) die("the seeded tables differ between two runs");

    Scripts out;
    std::string& script = out.body;
    bool& writable = out.writable;
    // Tables, virtual tables, indexes and views in the order the migrations left them. A
    // virtual table goes straight into the schema table (as SQLite's own dump does), so that
    // its shadow tables are created once, below, with the stored state copied into them.
    for (const auto& o : objects) {
        if (o.type == "trigger") continue;
        if (o.type == "table" && o.sql.rfind("CREATE VIRTUAL TABLE", 0) == 0) {
            if (!writable) script += "PRAGMA writable_schema = ON;\n";
            writable = true;
            script += "INSERT INTO sqlite_schema (type, name, tbl_name, rootpage, sql) VALUES ('table', " +
                      quote_text(o.name) + ", " + quote_text(o.tbl_name) + ", 0, " + quote_text(o.sql) + ");\n";
            continue;
        }
        script += o.sql + ";\n";
    }
    // Seeded rows, before the triggers exist (the migrations seeded them without those triggers).
    for (std::size_t t = 0; t < rows_a.size(); ++t) {
        const auto& ta = rows_a[t];
        const auto& tb = rows_b[t];
        if (ta.name != tb.name || ta.rows.size() != tb.rows.size()) die("the rows of " + ta.name + " differ between two runs");
        std::string head = "INSERT INTO " + quote_identifier(ta.name) + " (";
        for (std::size_t c = 0; c < ta.columns.size(); ++c) {
            if (c) head += ", ";
            head += c == 0 && ta.columns[c] == "rowid" ? std::string("rowid") : quote_identifier(ta.columns[c]);
        }
        head += ") VALUES (";
        for (std::size_t r = 0; r < ta.rows.size(); ++r) {
            std::string line = head;
            for (std::size_t c = 0; c < ta.columns.size(); ++c) {
                if (c) line += ", ";
                const auto& va = ta.rows[r][c];
                const auto& vb = tb.rows[r][c];
                if (va == vb) {
                    line += va;
                    continue;
                }
                auto expr = clock_expression(a, b, ta.defaults[c], va, vb);
                if (expr.empty())
                    die("column " + ta.columns[c] + " of a row seeded into " + ta.name +
                        " changes from run to run and is no time expression; a new database cannot be made from a script");
                line += expr;
                if (ta.columns[0] != "rowid")
                    die("a clock value is seeded into " + ta.name + ", a table without rowid; the image cannot be dated");
                out.dating += "UPDATE " + quote_identifier(ta.name) + " SET " + quote_identifier(ta.columns[c]) + " = " +
                          expr + " WHERE rowid = " + ta.rows[r][0] + ";\n";
            }
            script += line + ");\n";
        }
    }
    // AUTOINCREMENT counters: the migrations may have left them above the highest rowid.
    auto sequences = a.rows("SELECT quote(name), quote(seq) FROM sqlite_sequence ORDER BY rowid");
    if (!sequences.empty()) {
        script += "DELETE FROM sqlite_sequence;\n";
        for (const auto& s : sequences) script += "INSERT INTO sqlite_sequence (name, seq) VALUES (" + s[0] + ", " + s[1] + ");\n";
    }
    for (const auto& o : objects)
        if (o.type == "trigger") out.triggers += o.sql + ";\n";
    // The schema is reloaded at the end (see script()), so the connection sees the virtual tables
    // added above.
    return out;
}

// The database file the script's body makes, in WAL mode as the program keeps it. A new install
// copies it instead of running the script: a file write costs far less than some two hundred
// schema statements. Its user_version is `mark` until the program has completed the copy.
std::string build_image(const std::string& body, std::int64_t mark, const fs::path& scratch) {
    auto remove_scratch = [&] {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(scratch.string() + suffix);
    };
    remove_scratch();
    {
        sqlite3* handle = nullptr;
        if (sqlite3_open_v2(scratch.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            die("cannot create " + scratch.string());
        char* err = nullptr;
        const std::string sql = "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; PRAGMA foreign_keys = OFF; BEGIN;\n" +
                                body + "PRAGMA user_version = " + std::to_string(mark) +
                                "; COMMIT; PRAGMA wal_checkpoint(TRUNCATE);";
        if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string text = err ? err : "unknown error";
            sqlite3_free(err);
            sqlite3_close(handle);
            die("cannot make the image: " + text);
        }
        if (sqlite3_close(handle) != SQLITE_OK) die("cannot close the image");
    }
    std::ifstream in(scratch, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    remove_scratch();
    if (bytes.str().size() < 4096) die("the image is empty");
    return bytes.str();
}

// The image as runs of zeros and literal bytes: [zeros u32 LE][literal length u32 LE][literal],
// repeated. Most of each page is zeros, so this keeps the program small.
std::string pack_zero_runs(const std::string& bytes) {
    auto put_u32 = [](std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    constexpr std::size_t kMinZeroRun = 16;  // shorter runs stay in the literal
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t zeros = 0;
        while (i + zeros < bytes.size() && bytes[i + zeros] == 0) ++zeros;
        std::size_t start = i + zeros, end = start;
        while (end < bytes.size()) {
            if (bytes[end] != 0) {
                ++end;
                continue;
            }
            std::size_t run = 0;
            while (end + run < bytes.size() && bytes[end + run] == 0 && run < kMinZeroRun) ++run;
            if (run >= kMinZeroRun || end + run == bytes.size()) break;
            end += run;
        }
        put_u32(out, static_cast<std::uint32_t>(zeros));
        put_u32(out, static_cast<std::uint32_t>(end - start));
        out.append(bytes, start, end - start);
        i = end;
    }
    return out;
}

std::string byte_array(const std::string& name, const std::string& bytes) {
    std::string out = "static const unsigned char " + name + "[] = {";
    char hex[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out += "\n    ";
        std::snprintf(hex, sizeof hex, "0x%02x,", static_cast<unsigned char>(bytes[i]));
        out += hex;
    }
    return out + "0x00};\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) die("usage: quorlen_schema_snapshot <out.cpp> <migration.sql>...");
    const auto files = read_migrations(argc, argv);
    register_clock_vfs();

    Db a, b;
    g_clock = kClockA;
    migrate(a, files);
    g_clock = kClockB;
    migrate(b, files);
    const Scripts scripts = build_scripts(a, b);
    const std::string script = scripts.script();

    // The script must itself run cleanly on an empty database.
    {
        Db check;
        check.exec("PRAGMA foreign_keys = OFF; BEGIN;\n" + script + "COMMIT;", "the generated script fails");
    }

    const fs::path target = argv[1];
    // Marks a copy whose dating, triggers and history are still to come; names the migration count
    // so that a copy left unfinished by a program with other migrations is never taken for one of
    // this list.
    const std::int64_t mark = 0x51490000 + static_cast<std::int64_t>(files.size());
    const std::string image = build_image(scripts.body, mark, target.string() + ".image.db");
    // What a copy of the image still needs, in one transaction: its clock values dated, then the
    // triggers (after the dating, which must not fire them).
    const std::string completion = scripts.dating + scripts.triggers;
    const std::string packed = pack_zero_runs(image);

    std::string names;
    for (const auto& f : files) names += "    \"" + f.stem + "\",\n";
    std::string out = "// Generated at build time from src/db/migrations/*.sql by quorlen_schema_snapshot; do not edit.\n"
                      "#include \"db/migrations.h\"\n\n"
                      "namespace quorlen::db::detail {\n"
                      "namespace {\n" +
                      byte_array("script", script) + byte_array("packed_image", packed) +
                      byte_array("image_completion", completion) + "}  // namespace\n\n" +
                      "const char* const kSchemaSnapshotMigrations[] = {\n" + names + "};\n" +
                      "const std::size_t kSchemaSnapshotMigrationCount = " + std::to_string(files.size()) + ";\n" +
                      "const char* const kSchemaSnapshotSql = reinterpret_cast<const char*>(script);\n" +
                      "const std::size_t kSchemaSnapshotSqlSize = " + std::to_string(script.size()) + ";\n" +
                      "const unsigned char* const kSchemaImagePacked = packed_image;\n" +
                      "const std::size_t kSchemaImagePackedSize = " + std::to_string(packed.size()) + ";\n" +
                      "const std::size_t kSchemaImageSize = " + std::to_string(image.size()) + ";\n" +
                      "const std::int64_t kSchemaImageMark = " + std::to_string(mark) + ";\n" +
                      "const char* const kSchemaImageCompletionSql = reinterpret_cast<const char*>(image_completion);\n" +
                      "const std::size_t kSchemaImageCompletionSqlSize = " + std::to_string(completion.size()) + ";\n\n" +
                      "}  // namespace quorlen::db::detail\n";

    const fs::path temp = target.string() + ".tmp";
    {
        std::ofstream o(temp, std::ios::binary);
        o << out;
        if (!o) die("cannot write " + temp.string());
    }
    fs::rename(temp, target);
    return 0;
}
