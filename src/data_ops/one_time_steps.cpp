/*
 * Moves data an older layout kept in files into the database and a new folder, deletes the
 * leftovers, mends badly stored settings and builds indexes. run_one_time_steps calls the steps in
 * a fixed order and stops at the first one that returns a failure. Most steps guard themselves
 * with a sentinel row in app_settings, written last, so a step cut short runs again and has to
 * tolerate its own earlier results. Cleanup trusts neither sentinel alone: it compares files or
 * looks up rows before deleting, using the same paths and ids that the copy and the drain built.
 */
#include "data_ops/one_time_steps.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/utf8.h"
#include "platform/paths.h"

namespace quorlen::data_ops {

namespace fs = std::filesystem;

namespace {

// Log targets, passed as the first argument of the log calls. view_list_indexes logs under
// kIndexTarget too, so its warnings appear beside those of notes_instant_index.
constexpr const char* kImportTarget = "quorlen_desktop_lib::db::settings_import";
constexpr const char* kCopyTarget = "quorlen_desktop_lib::db::surface_b_data_copy";
constexpr const char* kDrainTarget = "quorlen_desktop_lib::db::recovery_journal_drain";
constexpr const char* kDirsTarget = "quorlen_desktop_lib::db::legacy_dirs_cleanup";
constexpr const char* kMemoTarget = "quorlen_desktop_lib::db::memo_file_cleanup";
constexpr const char* kRepairTarget = "quorlen_desktop_lib::db::settings_json_repair";
constexpr const char* kIndexTarget = "quorlen_desktop_lib::db::notes_instant_index";

std::string with_cause(std::string message, const std::string& cause) { return message + ": " + cause; }

// The value of one app_settings row as text; nullopt for no row, an error or a non-text value.
std::optional<std::string> setting_text(db::Connection& conn, std::string_view key) {
    auto stmt = conn.prepare("SELECT value FROM app_settings WHERE key = ?1");
    if (!stmt) return std::nullopt;
    // SQLite numbers bound parameters from 1 but result columns from 0, hence 1 here and 0 in the
    // reads below.
    stmt->bind(1, key);
    auto row = stmt->step();
    // The row result has two layers: the outer one is empty on an error, the inner value is false
    // when there is no row. The type test keeps a number or blob from being converted to text by
    // the read.
    if (!row || !*row || stmt->column_type(0) != SQLITE_TEXT) return std::nullopt;
    return stmt->get_text(0);
}

// Reads a whole file and fails on a folder, a read error or bytes that are not UTF-8. The failure
// text carries no path, so callers add it to their own message.
Result<std::string> read_utf8(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return fail("Is a directory (os error 21)");
    auto text = read_file(path);
    if (!text) return fail(text.error());
    if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
    return std::move(*text);
}

// Looks at the entry itself, not at what it points to. An error reads as "not a link".
bool is_link(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_symlink(ec);
}

}  // namespace

// Decides whether a stored text already counts as JSON. A bare word such as dark fails, while 42,
// true and "dark" in quotes pass. The drain, the journal check before deletion and the settings
// repair share this one test, so changing it changes what is drained, deleted and rewritten
// together.
bool is_valid_json(std::string_view text) {
    JsonReadOptions options;
    options.allow_bom = false;
    auto value = parse_json(text, options);
    // The walk is held in a std::function because it has to call itself for nested arrays and
    // objects. A text such as 1e999 that was read as infinity is refused here, even deep inside a
    // structure.
    if (!value) return false;
    // A number outside the range of a double is not a JSON value the program can hold.
    std::function<bool(const Json&)> finite = [&](const Json& v) -> bool {
        if (v.is_number_float()) return std::isfinite(v.get<double>());
        if (v.is_structured())
            for (const auto& item : v)
                if (!finite(item)) return false;
        return true;
    };
    return finite(*value);
}

// Builds a JSON string literal from raw text, quotes included: a"b becomes "a\"b". Bytes from 0x20
// up, among them the parts of multi-byte characters, pass through unchanged, so the result is
// valid JSON only for UTF-8 input. settings_json_repair checks that before calling.
std::string wrap_as_json_string(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    // The unsigned copy matters: where char is signed, a byte such as 0xC3 would be negative, pass
    // the test below 0x20 and index outside the hex table.
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// Renders a path for log lines and reasons, with backslashes and quotes escaped: C:\a becomes
// "C:\\a". It is meant for reading and is not used to open files.
std::string quoted(const fs::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A missing row, a non-text value and a failed query all read as "not set". The guarded step then
// does its work again, which is why the steps must bear repetition.
bool sentinel_is_set(db::Connection& conn, std::string_view key) {
    auto value = setting_text(conn, key);
    return value && *value == kSentinelDone;
}

Status set_sentinel(db::Connection& conn, std::string_view key) {
    // The stored text is three characters long, quotes included, which makes it a valid JSON
    // string. settings_json_repair therefore leaves sentinel rows as they are.
    auto done = conn.execute(
        "INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES (?1, '\"1\"', datetime('now'))", key);
    if (!done) return fail(with_cause("write sentinel " + std::string(key), done.error()));
    return {};
}

Result<bool> table_exists(db::Connection& conn, std::string_view name) {
    // Only entries of type table count, so a view or an index of that name gives false. A failed
    // query is returned as an error and not as "absent", which lets memo_file_cleanup tell the two
    // apart.
    auto count = conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name = ?1", name);
    if (!count) return fail(with_cause("query sqlite_master for " + std::string(name), count.error()));
    return count->value_or(0) > 0;
}

// Counts regular files at any depth. A folder that cannot be opened gives 0, the same as an empty
// one; for documents/ that makes legacy_dirs_cleanup refuse rather than delete.
std::uint64_t count_files_recursive(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::uint64_t count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        // This status follows links, so a link to a regular file is counted as a file. An entry
        // whose status cannot be read is left out.
        auto st = fs::status(it->path(), sec);
        if (sec) continue;
        if (fs::is_directory(st)) count += count_files_recursive(it->path());
        else if (fs::is_regular_file(st)) ++count;
    }
    return count;
}

// ---- settings_import -------------------------------------------------------------------------

Status settings_import(db::Connection& conn, const fs::path& app_data_dir) {
    // The step is driven by a pending flag instead of a done sentinel. It runs only when the
    // stored text is exactly true, without quotes; a missing row, another value or a failed query
    // ends it as a success.
    auto pending = conn.query_text("SELECT value FROM app_settings WHERE key = 'migration_v0004_pending' LIMIT 1");
    if (!pending || !*pending || **pending != "true") return {};

    fs::path path = app_data_dir / "settings.json";
    std::error_code ec;
    bool exists = fs::exists(fs::status(path, ec));
    if (!exists) {
        log::info(kImportTarget, "[DB] settings_import: settings.json not found, nothing to import");
    } else {
        auto text = read_utf8(path);
        // A file that exists but cannot be read, or is not UTF-8, fails the step before the flag
        // is cleared, so the import stays pending. Text that is read but is not a JSON object is
        // only logged, and the flag is still cleared below.
        if (!text) return fail(with_cause("Failed to read " + path.string(), text.error()));
        JsonReadOptions strict;
        strict.allow_bom = false;
        auto parsed = parse_json(*text, strict);
        if (!parsed) {
            log::info(kImportTarget, "[DB] settings_import: failed to parse settings.json: {}", parsed.error());
        } else if (!parsed->is_object()) {
            log::info(kImportTarget, "[DB] settings_import: settings.json root is not an object, skipping");
        } else {
            // The map holds pointers into parsed, which must stay alive and unchanged until the
            // loop ends. It also makes the keys go in sorted order.
            std::map<std::string, const Json*> members;
            for (auto it = parsed->begin(); it != parsed->end(); ++it) members[it.key()] = &it.value();
            for (auto& [key, value] : members) {
                // The flag belongs to this step and gets its value from the update at the end, so
                // a copy of it in the file must not be written over the row.
                if (key == "migration_v0004_pending") continue;
                // Values are stored as JSON text, so a string keeps its quotes and passes
                // is_valid_json later. Object members are sorted first to give the text a fixed
                // order.
                std::string encoded = dump_json(sorted_json(*value));
                auto upserted = conn.execute(
                    "INSERT INTO app_settings (key, value, updated_at) VALUES (?1, ?2, datetime('now')) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                    key, encoded);
                // Returning here leaves the flag pending. The next run starts from the first key
                // again, which is harmless because the upsert overwrites the same rows with the
                // same values.
                if (!upserted) return fail(with_cause("Failed to upsert setting '" + key + "'", upserted.error()));
            }
            log::info(kImportTarget, "[DB] settings_import: imported {} key(s) from settings.json", members.size());
        }
    }
    // Comes after all the upserts, so an interrupted import is repeated. It also runs when the
    // file was absent or unusable, which ends the import for good.
    auto cleared = conn.execute(
        "UPDATE app_settings SET value = 'false', updated_at = datetime('now') WHERE key = 'migration_v0004_pending'");
    if (!cleared) return fail(with_cause("Failed to clear migration_v0004_pending sentinel", cleared.error()));
    return {};
}

// ---- surface_b_data_copy ---------------------------------------------------------------------

namespace {

// Tallies for the closing log line. A file whose target already exists is in neither number, and
// neither is a folder that could not be read.
struct CopyCounts {
    std::uint64_t copied = 0;
    std::uint64_t skipped = 0;
};

// Copies the files below folder to the same relative place below dest_root. src_root is handed
// down unchanged through the recursion, since the relative path must be taken from the top:
// assets/a/b.png gives a/b.png and lands at documents/a/b.png. Problems with single files are
// logged and counted, never returned.
CopyCounts copy_dir_recursive_logged(const fs::path& folder, const fs::path& dest_root, const fs::path& src_root) {
    CopyCounts counts;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        log::warn(kCopyTarget, "surface_b_data_copy: read_dir failed for {}: {}", quoted(folder), ec.message());
        return counts;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        // Must come before the folder test, because is_directory follows links and would lead the
        // copy out of the source tree or round in a loop.
        if (is_link(entry)) continue;
        std::error_code tec;
        if (entry.is_directory(tec)) {
            auto sub = copy_dir_recursive_logged(entry.path(), dest_root, src_root);
            counts.copied += sub.copied;
            counts.skipped += sub.skipped;
            continue;
        }
        fs::path rel = entry.path().lexically_relative(src_root);
        // An empty result, or one that begins with "..", means the entry does not lie below
        // src_root, and joining it would place the copy outside dest_root.
        if (rel.empty() || *rel.begin() == "..") {
            log::warn(kCopyTarget, "surface_b_data_copy: strip_prefix failed for {}: prefix not found",
                      quoted(entry.path()));
            ++counts.skipped;
            continue;
        }
        fs::path target = dest_root / rel;
        std::error_code cec;
        fs::create_directories(target.parent_path(), cec);
        if (cec) {
            log::warn(kCopyTarget, "surface_b_data_copy: create_dir_all {}: {}", quoted(target.parent_path()),
                      cec.message());
            ++counts.skipped;
            continue;
        }
        // Whatever already stands at the target wins, which lets a second run pass over the files
        // copied by the first. The status is that of the entry itself, so even a dangling link
        // counts as occupying the name.
        if (fs::exists(fs::symlink_status(target, cec))) continue;
        fs::copy_file(entry.path(), target, fs::copy_options::none, cec);
        if (cec) {
            log::warn(kCopyTarget, "surface_b_data_copy: copy {} \u2192 {} failed: {}", quoted(entry.path()),
                      quoted(target), cec.message());
            ++counts.skipped;
        } else {
            ++counts.copied;
        }
    }
    return counts;
}

}  // namespace

Status surface_b_data_copy(db::Connection& conn, const fs::path& app_data_dir) {
    // Besides saving work, this keeps files that were later removed from documents/ from being
    // copied back out of assets/.
    if (sentinel_is_set(conn, "surface_b_data_copied")) {
        log::debug(kCopyTarget, "surface_b_data_copy: sentinel already set; skipping");
        return {};
    }
    fs::path source = app_data_dir / "assets";
    fs::path dest = app_data_dir / "documents";
    std::error_code ec;
    if (!fs::exists(source, ec)) {
        log::info(kCopyTarget, "surface_b_data_copy: legacy assets dir {} not present; marking complete", quoted(source));
        // With no source folder there is nothing to copy, yet the sentinel is still needed:
        // legacy_dirs_cleanup will not start without it.
        return set_sentinel(conn, "surface_b_data_copied");
    }
    fs::create_directories(dest, ec);
    if (ec) return fail(with_cause("create destination documents dir " + dest.string(), ec.message()));
    auto counts = copy_dir_recursive_logged(source, dest, source);
    log::info(kCopyTarget, "surface_b_data_copy: file copy done ({} copied, {} skipped) from {} to {}", counts.copied,
              counts.skipped, quoted(source), quoted(dest));
    // Set even when some files were skipped, so those are not tried again. They are not lost by
    // it, as legacy_dirs_cleanup keeps a file that has no identical copy.
    return set_sentinel(conn, "surface_b_data_copied");
}

// ---- recovery_journal_drain ------------------------------------------------------------------

namespace {

// The comparison is case-sensitive, so a.jsonl counts and a.JSONL does not.
bool is_journal_file(const fs::path& path) { return path.extension() == ".jsonl"; }

std::string journal_id(const std::string& key, size_t line) { return "rj-drained-" + key + "-" + std::to_string(line); }

// The non-blank lines of a journal text with their 0-based numbers, trimmed.
std::vector<std::pair<size_t, std::string_view>> journal_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. Blank lines are dropped but
    // still numbered: for "a", an empty line and "b" the result is (0, a) and (2, b). The numbers
    // go into the row ids, so the drain and the cleanup must both use this function.
    std::vector<std::pair<size_t, std::string_view>> lines;
    size_t number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto trimmed = trim_unicode_white_space(line);
        if (!trimmed.empty()) lines.emplace_back(number, trimmed);
        ++number;
        // The last line has no newline after it. Stopping here avoids npos + 1, which would wrap
        // to 0 and start over from the beginning.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

void drain_recovery_dir(db::Connection& conn, const fs::path& folder, const char* prefix, std::uint64_t& drained,
                        std::uint64_t& skipped) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        log::warn(kDrainTarget, "recovery_journal_drain: read_dir failed for {}: {}", quoted(folder), ec.message());
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        std::error_code dec;
        if (fs::is_directory(path, dec)) continue;
        if (!is_journal_file(path)) continue;
        std::string stem = path.stem().string();
        if (!is_valid_utf8(stem)) {
            log::warn(kDrainTarget, "recovery_journal_drain: skipping non-utf8 filename {}", quoted(path));
            ++skipped;
            continue;
        }
        std::string key = prefix ? std::string(prefix) + ":" + stem : stem;
        auto text = read_utf8(path);
        if (!text) {
            log::warn(kDrainTarget, "recovery_journal_drain: read {}: {}", quoted(path), text.error());
            ++skipped;
            continue;
        }
        for (auto [number, line] : journal_lines(*text)) {
            // A bad line is dropped on its own and the rest of the file still goes in. The later
            // cleanup will then keep that whole file.
            if (!is_valid_json(line)) {
                log::warn(kDrainTarget, "recovery_journal_drain: malformed JSON at {}:{}", quoted(path), number);
                ++skipped;
                continue;
            }
            // Repeating the drain produces the same ids, so OR IGNORE can pass over rows that are
            // already there instead of failing or replacing them.
            auto inserted = conn.execute(
                "INSERT OR IGNORE INTO note_recovery_journals (id, note_id, entry) VALUES (?1, ?2, ?3)",
                journal_id(key, number), key, line);
            if (!inserted) {
                log::warn(kDrainTarget, "recovery_journal_drain: insert at {}:{}: {}", quoted(path), number,
                          inserted.error());
                ++skipped;
            } else if (*inserted > 0) {
                ++drained;
            }
        }
    }
}

}  // namespace

Status recovery_journal_drain(db::Connection& conn, const fs::path& app_data_dir) {
    if (sentinel_is_set(conn, "recovery_journal_drained")) {
        log::debug(kDrainTarget, "recovery_journal_drain: sentinel already set; skipping");
        return {};
    }
    fs::path folder = app_data_dir / "recovery";
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        log::info(kDrainTarget, "recovery_journal_drain: legacy dir {} not present; marking complete", quoted(folder));
        return set_sentinel(conn, "recovery_journal_drained");
    }
    std::uint64_t drained = 0, skipped = 0;
    drain_recovery_dir(conn, folder, nullptr, drained, skipped);
    // The subfolder gets its own call because the drain does not recurse. Testing for it first
    // avoids a warning when it was never created.
    if (fs::exists(folder / "untitled", ec)) drain_recovery_dir(conn, folder / "untitled", "untitled", drained, skipped);
    log::info(kDrainTarget, "recovery_journal_drain: complete ({} drained, {} skipped)", drained, skipped);
    return set_sentinel(conn, "recovery_journal_drained");
}

// ---- legacy_dirs_cleanup ---------------------------------------------------------------------

namespace {

// Answers whether a file below a legacy folder has been carried over, so that deleting it
// loses nothing; otherwise the reason it is kept.
using CopiedCheck = std::function<std::optional<std::string>(const fs::path&)>;

// Compares sizes first so that files of different length are not read. file_size gives the same
// maximum value for each failure, so two failures would look equal; the test of ec at the end
// turns that into false.
bool same_content(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (!fs::is_regular_file(b, ec) || fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    auto x = read_file(a);
    auto y = read_file(b);
    return x && y && *x == *y;
}

// Deletes a tree from the bottom up and returns true only if the folder itself is gone. One kept
// file keeps its parent folders too, but files beside it that pass the check are still deleted, so
// false can mean partly removed.
bool remove_dir_recursive_logged(const fs::path& folder, const CopiedCheck& not_copied) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        log::warn(kDirsTarget, "legacy_dirs_cleanup: read_dir {}: {}", quoted(folder), ec.message());
        return false;
    }
    bool ok = true;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            log::warn(kDirsTarget, "legacy_dirs_cleanup: dir entry error: {}", ec.message());
            ok = false;
            break;
        }
        const fs::path path = it->path();
        std::error_code sec;
        // Takes the status of the entry itself, so a link to a folder is not entered; the link is
        // removed and its target left alone.
        auto st = fs::symlink_status(path, sec);
        if (fs::is_directory(st)) {
            // The recursive call stands on the left on purpose. With ok first, one earlier failure
            // would short-circuit and leave the remaining subfolders unvisited.
            ok = remove_dir_recursive_logged(path, not_copied) && ok;
            continue;
        }
        // Links skip the check because the copy step did not carry them over, so there is no
        // counterpart to compare with.
        if (!fs::is_symlink(st)) {
            if (auto reason = not_copied(path)) {
                log::warn(kDirsTarget, "legacy_dirs_cleanup: keeping {}: {}", quoted(path), *reason);
                ok = false;
                continue;
            }
        }
        fs::remove(path, sec);
        if (sec) {
            log::warn(kDirsTarget, "legacy_dirs_cleanup: remove_file {}: {}", quoted(path), sec.message());
            ok = false;
        }
    }
    if (!ok) return false;
    fs::remove(folder, ec);
    if (ec) {
        log::warn(kDirsTarget, "legacy_dirs_cleanup: remove_dir {}: {}", quoted(folder), ec.message());
        return false;
    }
    return true;
}

}  // namespace

// Deletes assets/ and recovery/ once their contents are proven to be carried over. Refusals and
// partial failures return success with the sentinel unset, so the start goes on and the next run
// tries again with what is left.
Status legacy_dirs_cleanup(db::Connection& conn, const fs::path& app_data_dir) {
    if (sentinel_is_set(conn, "legacy_dirs_cleaned")) {
        log::debug(kDirsTarget, "legacy_dirs_cleanup: sentinel already set; skipping");
        return {};
    }
    bool surface_b = sentinel_is_set(conn, "surface_b_data_copied");
    bool recovery = sentinel_is_set(conn, "recovery_journal_drained");
    if (!surface_b || !recovery) {
        log::warn(kDirsTarget, "legacy_dirs_cleanup: prerequisite sentinels not set (surface_b={}, recovery={}); skipping",
                  surface_b, recovery);
        return {};
    }
    fs::path assets = app_data_dir / "assets";
    fs::path recovery_dir = app_data_dir / "recovery";
    fs::path documents = app_data_dir / "documents";
    bool all_removed = true;
    std::error_code ec;

    if (fs::exists(assets, ec)) {
        std::uint64_t n = count_files_recursive(assets);
        // A coarse guard ahead of the check of each file: files in assets/ with none in documents/
        // suggest that the copy went wrong as a whole, so nothing is touched. With n at 0, only
        // folders or links can remain and the guard does not apply.
        if (n > 0 && (!fs::exists(documents, ec) || count_files_recursive(documents) == 0)) {
            log::warn(kDirsTarget,
                      "legacy_dirs_cleanup: assets/ has {} files but documents/ is empty; refusing cleanup. Investigate.",
                      n);
            return {};
        }
        // An asset goes only when its copy below documents/ holds the same bytes.
        CopiedCheck asset_copied = [&](const fs::path& file) -> std::optional<std::string> {
            // The same mapping as in the copy step: assets/a/b.png is compared with
            // documents/a/b.png. If the copy has been edited since, the bytes differ and the
            // original is kept.
            fs::path target = documents / file.lexically_relative(assets);
            if (same_content(file, target)) return std::nullopt;
            return "no identical copy at " + quoted(target);
        };
        if (remove_dir_recursive_logged(assets, asset_copied))
            log::info(kDirsTarget, "legacy_dirs_cleanup: removed {}", quoted(assets));
        else
            all_removed = false;
    }

    if (fs::exists(recovery_dir, ec)) {
        // A journal file goes only when every one of its entries is in note_recovery_journals.
        CopiedCheck journal_drained = [&](const fs::path& file) -> std::optional<std::string> {
            // Only the two places the drain reads are accepted, recovery/ itself and
            // recovery/untitled/. A file anywhere else was not drained and is kept.
            fs::path parent = file.parent_path();
            const char* prefix = nullptr;
            if (parent == recovery_dir / "untitled") prefix = "untitled";
            else if (parent != recovery_dir) return "not a journal of a note";
            if (!is_journal_file(file)) return "not a journal file";
            std::string stem = file.stem().string();
            if (!is_valid_utf8(stem)) return "file name is not UTF-8";
            // Must build the key exactly as drain_recovery_dir does, or the lookups by id below
            // would find nothing.
            std::string key = prefix ? std::string(prefix) + ":" + stem : stem;
            auto text = read_utf8(file);
            if (!text) return "unreadable: " + text.error();
            for (auto [number, line] : journal_lines(*text)) {
                if (!is_valid_json(line)) return "line " + std::to_string(number) + " is not JSON";
                auto found = conn.query_int("SELECT COUNT(*) FROM note_recovery_journals WHERE id = ?1",
                                            journal_id(key, number));
                // A failed query counts as missing, so doubt keeps the file. A journal without any
                // non-blank lines passes, as it holds no entries to lose.
                if (!found || found->value_or(0) == 0) return "line " + std::to_string(number) + " was not drained";
            }
            return std::nullopt;
        };
        if (!remove_dir_recursive_logged(recovery_dir, journal_drained)) {
            log::warn(kDirsTarget, "legacy_dirs_cleanup: partial failure; sentinel NOT set, will retry next launch");
            return {};
        }
        log::info(kDirsTarget, "legacy_dirs_cleanup: removed {}", quoted(recovery_dir));
    }

    if (!all_removed) {
        log::warn(kDirsTarget, "legacy_dirs_cleanup: partial failure; sentinel NOT set, will retry next launch");
        return {};
    }
    QCHECK(set_sentinel(conn, "legacy_dirs_cleaned"));
    log::info(kDirsTarget, "legacy_dirs_cleanup: complete");
    return {};
}

// ---- memo_file_cleanup -----------------------------------------------------------------------

Status memo_file_cleanup(db::Connection& conn) {
    if (sentinel_is_set(conn, "memo_db_deleted")) {
        log::debug(kMemoTarget, "memo_file_cleanup: sentinel already set; skipping");
        return {};
    }
    if (!sentinel_is_set(conn, "memo_consolidated")) {
        log::warn(kMemoTarget, "memo_file_cleanup: prerequisite `memo_consolidated` not set; skipping");
        return {};
    }
    bool workspaces = QTRY(table_exists(conn, "nl_workspaces"));
    // The second lookup runs only if the first table exists. A missing table refuses the deletion
    // but returns success, whereas a failed lookup leaves the step as an error.
    bool meetings = workspaces ? QTRY(table_exists(conn, "legacy_meetings")) : false;
    if (!workspaces || !meetings) {
        log::warn(kMemoTarget,
                  "memo_file_cleanup: V0044 mirror tables missing in quorlen.db; refusing to delete memo.db. Investigate.");
        return {};
    }
    fs::path path = platform::user_data_dir() / "memo.db";
    std::error_code ec;
    // Checks the directory entry itself, so a dangling link named memo.db still counts as present
    // and is removed below.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        log::info(kMemoTarget, "memo_file_cleanup: memo.db absent at {}; marking complete", quoted(path));
        return set_sentinel(conn, "memo_db_deleted");
    }
    // The main file goes first. If that fails, the step returns before touching the -wal and -shm
    // files, since the SQLite write-ahead log can hold committed data that the database file does
    // not have yet.
    fs::remove(path, ec);
    if (ec) {
        log::warn(kMemoTarget, "memo_file_cleanup: remove_file {}: {}. Sentinel unset, will retry.", quoted(path),
                  ec.message());
        return {};
    }
    log::info(kMemoTarget, "memo_file_cleanup: removed {}", quoted(path));
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path companion = path.string() + suffix;
        if (!fs::exists(fs::symlink_status(companion, ec))) continue;
        fs::remove(companion, ec);
        // A companion that cannot be removed is only logged and does not hold back the sentinel,
        // so it is not tried again.
        if (ec)
            log::warn(kMemoTarget, "memo_file_cleanup: sidecar remove_file {}: {} (main deletion already succeeded)",
                      quoted(companion), ec.message());
        else
            log::info(kMemoTarget, "memo_file_cleanup: removed sidecar {}", quoted(companion));
    }
    QCHECK(set_sentinel(conn, "memo_db_deleted"));
    log::info(kMemoTarget, "memo_file_cleanup: complete");
    return {};
}

// ---- settings_json_repair --------------------------------------------------------------------

Status settings_json_repair(db::Connection& conn) {
    // Makes stored settings readable as JSON by wrapping bare text in quotes: dark becomes "dark".
    // Values that already parse, such as 42 or false, stay untouched, and so does a value wrapped
    // by an earlier run, so repeating the step does not quote anything twice.
    if (sentinel_is_set(conn, "settings_json_repair_v1")) {
        log::debug(kRepairTarget, "settings_json_repair: sentinel set; skipping");
        return {};
    }
    static constexpr const char* kTargeted[] = {"active_theme_id", "mem.stats.last_adaptive_run", "profile.displayName"};
    // Changes the value of an existing row only; it does not insert a missing key. The context
    // goes before the key in the failure text and tells the named pass from the sweep.
    auto store = [&](const std::string& key, const std::string& wrapped, const char* context) -> Status {
        auto updated =
            conn.execute("UPDATE app_settings SET value = ?1, updated_at = datetime('now') WHERE key = ?2", wrapped, key);
        if (!updated) return fail(with_cause(std::string(context) + key, updated.error()));
        return {};
    };
    for (const char* key : kTargeted) {
        auto value = setting_text(conn, key);
        // Text that is not UTF-8 is left alone, because wrapping copies its bytes and would still
        // not give valid JSON.
        if (!value || !is_valid_utf8(*value) || is_valid_json(*value)) continue;
        QCHECK(store(key, wrap_as_json_string(*value), "settings_json_repair: update "));
        log::info(kRepairTarget, "settings_json_repair: wrapped bare value for `{}`", key);
    }

    std::vector<std::pair<std::string, std::string>> rows;
    {
        // The rows are gathered first, and the block ends the statement before the updates start,
        // so the table is not changed while it is being read.
        auto stmt = conn.prepare("SELECT key, value FROM app_settings");
        if (!stmt) return fail(with_cause("settings_json_repair: prepare sweep", stmt.error()));
        for (;;) {
            auto row = stmt->step();
            if (!row) {
                if (rows.empty()) return fail(with_cause("settings_json_repair: query sweep", row.error()));
                break;
            }
            if (!*row) break;
            if (stmt->column_type(0) != SQLITE_TEXT || stmt->column_type(1) != SQLITE_TEXT) continue;
            std::string key = stmt->get_text(0), value = stmt->get_text(1);
            if (!is_valid_utf8(key) || !is_valid_utf8(value)) continue;
            rows.emplace_back(std::move(key), std::move(value));
        }
    }
    for (const auto& [key, value] : rows) {
        // The named keys were dealt with above, and the step's own sentinel is written separately
        // at the end.
        if (key == "settings_json_repair_v1" ||
            std::find(std::begin(kTargeted), std::end(kTargeted), key) != std::end(kTargeted))
            continue;
        if (is_valid_json(value)) continue;
        QCHECK(store(key, wrap_as_json_string(value), "settings_json_repair: update sweep "));
        log::info(kRepairTarget, "settings_json_repair: swept bare value for `{}`", key);
    }
    QCHECK(set_sentinel(conn, "settings_json_repair_v1"));
    log::info(kRepairTarget, "settings_json_repair: complete");
    return {};
}

// ---- notes_instant_index ---------------------------------------------------------------------

// The note searches list notes newest first by the instant their updated_at text names (both
// stored forms compare by instant), equal instants by id; this index serves that order, so an
// empty query reads a handful of rows instead of sorting every note. It is an index only: the
// searches give the same answers without it, so failing to build it costs speed, not the start.
Status notes_instant_index(db::Connection& conn) {
    // SQLite uses an index on an expression only for queries that contain the same expression, so
    // the searches must order by julianday(updated_at) as written here.
    auto made = conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_notes_updated_instant ON notes (julianday(updated_at) DESC, id)");
    if (!made) log::warn(kIndexTarget, "notes_instant_index: {}; searches go on without it", made.error());
    return {};
}

// ---- view_list_indexes -----------------------------------------------------------------------

// The lists views open with read their first page, or their live rows, in a fixed order; each
// index here serves one such order or filter so that opening a view reads what it shows instead of
// scanning and sorting a table that grows with use. Like the notes' index they change speed, not
// answers: one that cannot be built is logged and the start goes on.
Status view_list_indexes(db::Connection& conn) {
    // The entries with a WHERE clause are partial indexes: SQLite considers one only when the
    // query's own conditions imply that clause. Because of IF NOT EXISTS, changing the columns
    // under an existing name has no effect on a database that already has it; a changed index
    // needs a new name or a drop first.
    static constexpr const char* kIndexes[] = {
        // The Meetings view: newest stored meetings first, one page at a time.
        "CREATE INDEX IF NOT EXISTS idx_legacy_meetings_created_at ON legacy_meetings (created_at)",
        // The start-up look for recordings cut off before their stop: only the rows still marked as
        // recording, so the start does not read every stored meeting.
        "CREATE INDEX IF NOT EXISTS idx_legacy_meetings_recording ON legacy_meetings (id) WHERE status = 'recording'",
        // Past reports, newest first.
        "CREATE INDEX IF NOT EXISTS idx_legacy_reports_created_at ON legacy_reports (created_at)",
        // The task board: live top-level tasks by column, then place in the column.
        "CREATE INDEX IF NOT EXISTS idx_actions_top_live_order ON actions "
        "(parent_action_id, deleted_at, status, sort_order, created_at)",
        // The board's assignee filter: the live tasks' assignees in the order the list shows them.
        "CREATE INDEX IF NOT EXISTS idx_actions_assignee_nocase ON actions (assignee COLLATE NOCASE) "
        "WHERE deleted_at IS NULL",
        // The library: a workspace's tree in its order, its manual notes newest first, a card's files.
        "CREATE INDEX IF NOT EXISTS idx_nl_nodes_workspace_order ON nl_nodes (workspace_id, sort_order, created_at)",
        "CREATE INDEX IF NOT EXISTS idx_nl_manual_notes_workspace_updated ON nl_manual_notes (workspace_id, updated_at)",
        "CREATE INDEX IF NOT EXISTS idx_nl_documents_node ON nl_documents (workspace_id, node_id, created_at)",
    };
    // Each statement stands alone, so one that fails, for instance because its table is missing,
    // does not keep the later ones from being built.
    for (const char* sql : kIndexes)
        if (auto made = conn.exec(sql); !made)
            log::warn(kIndexTarget, "view_list_indexes: {}; lists go on without it", made.error());
    return {};
}

// The order matters. The copy and the drain set the sentinels that legacy_dirs_cleanup asks for,
// so both must come before it. The settings repair follows the import so that its single sweep
// also covers the imported rows. A failure returned by a step ends the run, and the steps after it
// wait for the next one.
Status run_one_time_steps(db::Connection& conn, const fs::path& app_data_dir) {
    QCHECK_CTX("Settings import (V0004) failed: ", settings_import(conn, app_data_dir));
    QCHECK_CTX("Surface B asset copy (V0041) failed: ", surface_b_data_copy(conn, app_data_dir));
    QCHECK_CTX("Recovery journal drain (V0043) failed: ", recovery_journal_drain(conn, app_data_dir));
    QCHECK_CTX("Legacy dirs cleanup failed: ", legacy_dirs_cleanup(conn, app_data_dir));
    QCHECK_CTX("memo.db file cleanup failed: ", memo_file_cleanup(conn));
    QCHECK_CTX("Settings JSON repair failed: ", settings_json_repair(conn));
    QCHECK(notes_instant_index(conn));
    QCHECK(view_list_indexes(conn));
    return {};
}

}  // namespace quorlen::data_ops
