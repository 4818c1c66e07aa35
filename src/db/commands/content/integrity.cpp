#include "db/commands/content/integrity.h"

#include "core/time.h"
#include "db/commands/content/commands.h"

namespace quorlen::content {

namespace {

struct QueryCheck {
    const char* name;
    // Must be a single SELECT with one text column and no closing semicolon, because
    // collect_orphan_samples also runs it as a subquery inside SELECT COUNT(*).
    const char* sql;
};

// Each query yields one sample line per violating row. Only the three element kinds whose
// source lives in a table of this store are looked up; actions without a meeting are tasks of
// their own; an element placed in its owner page's columns needs no canvas position there.
constexpr QueryCheck kQueryChecks[] = {
    {"orphaned_canvas_positions_no_element",
     "SELECT cp.id || ' (element_id=' || cp.element_id || ')' FROM canvas_positions cp LEFT JOIN elements e ON "
     "e.id = cp.element_id WHERE e.id IS NULL"},
    {"orphaned_canvas_positions_no_note",
     "SELECT cp.id || ' (note_id=' || cp.note_id || ')' FROM canvas_positions cp LEFT JOIN notes n ON n.id = "
     "cp.note_id WHERE n.id IS NULL"},
    {"elements_with_broken_source_id",
     "SELECT e.id || ' (type=' || e.element_type || ', source_id=' || e.source_id || ')' FROM elements e "
     "LEFT JOIN meetings m ON e.element_type = 'meeting' AND m.id = e.source_id "
     "LEFT JOIN note_cards nc ON e.element_type = 'note_card' AND nc.id = e.source_id "
     "LEFT JOIN documents d ON e.element_type = 'document' AND d.id = e.source_id "
     "WHERE e.element_type IN ('meeting', 'note_card', 'document') AND m.id IS NULL AND nc.id IS NULL AND d.id IS "
     "NULL"},
    {"active_elements_missing_owner_canvas_position",
     "SELECT e.id || ' (owner_note_id=' || e.owner_note_id || ')' FROM elements e LEFT JOIN canvas_positions cp ON "
     "cp.element_id = e.id AND cp.note_id = e.owner_note_id WHERE e.deleted_at IS NULL AND cp.id IS NULL AND NOT "
     "EXISTS (SELECT 1 FROM page_positions pp WHERE pp.element_id = e.id AND pp.note_id = e.owner_note_id)"},
    {"orphaned_transcript_lines",
     "SELECT t.id || ' (meeting_id=' || t.meeting_id || ')' FROM transcript_lines t LEFT JOIN meetings m ON m.id = "
     "t.meeting_id WHERE m.id IS NULL"},
    {"orphaned_speakers",
     "SELECT s.id || ' (meeting_id=' || s.meeting_id || ')' FROM speakers s LEFT JOIN meetings m ON m.id = "
     "s.meeting_id WHERE m.id IS NULL"},
    {"orphaned_actions",
     "SELECT a.id || ' (meeting_id=' || a.meeting_id || ')' FROM actions a LEFT JOIN meetings m ON m.id = "
     "a.meeting_id WHERE a.meeting_id IS NOT NULL AND m.id IS NULL"},
    {"orphaned_summaries",
     "SELECT s.id || ' (meeting_id=' || s.meeting_id || ')' FROM summaries s LEFT JOIN meetings m ON m.id = "
     "s.meeting_id WHERE m.id IS NULL"},
    {"orphaned_chat_messages",
     "SELECT c.id || ' (meeting_id=' || c.meeting_id || ')' FROM chat_messages c LEFT JOIN meetings m ON m.id = "
     "c.meeting_id WHERE m.id IS NULL"},
    {"notes_with_missing_workspace",
     "SELECT n.id || ' (workspace_id=' || n.workspace_id || ')' FROM notes n LEFT JOIN workspaces w ON w.id = "
     "n.workspace_id WHERE w.id IS NULL"},
};

// Runs the query twice: once stepping only until the sample limit is reached, once wrapped in a
// count. With 25 violating rows the check holds 10 samples and a violation_count of 25.
Result<IntegrityCheck> collect_orphan_samples(db::Connection& conn, const char* name, const char* sql) {
    IntegrityCheck check;
    check.name = name;
    {
        auto stmt = QTRY(conn.prepare(sql));
        while (check.samples.size() < kIntegritySampleLimit) {
            auto has = stmt.step();
            if (!has || !*has) break;
            // Joining text with a NULL column gives NULL in SQL, so such a row has no line to
            // show. It takes up no sample slot, but the count below still includes it.
            if (stmt.column_type(0) != SQLITE_TEXT) continue;
            check.samples.push_back(stmt.get_text(0));
        }
    }
    auto count = conn.query_int(std::string("SELECT COUNT(*) FROM (") + sql + ") AS _sub");
    // The count comes as a result holding an optional, hence the two dereferences. If it cannot be
    // read, the number of samples stands in, which is at most kIntegritySampleLimit.
    if (count && *count && **count >= 0) check.violation_count = static_cast<std::uint64_t>(**count);
    else check.violation_count = check.samples.size();
    check.passed = check.violation_count == 0;
    return check;
}

Result<IntegrityCheck> run_foreign_key_check(db::Connection& conn) {
    IntegrityCheck check;
    check.name = "pragma_foreign_key_check";
    auto stmt = QTRY(conn.prepare("PRAGMA foreign_key_check"));
    // Every readable violation counts; the samples keep the first ten.
    while (true) {
        auto has = stmt.step();
        if (!has || !*has) break;
        if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_INTEGER ||
            stmt.column_type(2) != SQLITE_TEXT)
            continue;
        ++check.violation_count;
        if (check.samples.size() < kIntegritySampleLimit)
            check.samples.push_back("table=" + stmt.get_text(0) + " rowid=" + std::to_string(stmt.get_int(1)) +
                                    " parent=" + stmt.get_text(2));
    }
    check.passed = check.violation_count == 0;
    return check;
}

Result<IntegrityCheck> run_integrity_check(db::Connection& conn) {
    IntegrityCheck check;
    check.name = "pragma_integrity_check";
    auto stmt = QTRY(conn.prepare("PRAGMA integrity_check"));
    std::vector<std::string> rows;
    while (true) {
        auto has = stmt.step();
        if (!has || !*has) break;
        if (stmt.column_type(0) != SQLITE_TEXT) continue;
        rows.push_back(stmt.get_text(0));
    }
    // SQLite answers a sound database with the single row "ok", and the check then keeps its
    // defaults of passed and zero violations. Otherwise each row describes a problem, and the rows
    // become the samples without the ten-line limit used by the other checks.
    if (rows.size() == 1 && rows[0] == "ok") return check;
    check.passed = false;
    check.violation_count = rows.size();
    check.samples = std::move(rows);
    return check;
}

}  // namespace

Result<IntegrityReport> verify_integrity(db::Connection& conn) {
    IntegrityReport report;
    report.generated_at = now_rfc3339();
    for (const auto& q : kQueryChecks) report.checks.push_back(QTRY(collect_orphan_samples(conn, q.name, q.sql)));
    report.checks.push_back(QTRY(run_foreign_key_check(conn)));
    report.checks.push_back(QTRY(run_integrity_check(conn)));
    for (const auto& c : report.checks) report.all_passed = report.all_passed && c.passed;
    return report;
}

Json to_json(const IntegrityReport& report) {
    Json checks = Json::array();
    for (const auto& c : report.checks)
        checks.push_back(Json{{"name", c.name},
                              {"passed", c.passed},
                              {"violationCount", c.violation_count},
                              {"sampleViolations", c.samples}});
    return Json{{"allPassed", report.all_passed}, {"checks", checks}, {"generatedAt", report.generated_at}};
}

void register_integrity_commands(lib::CommandRegistry& registry) {
    registry.sync("db_verify_integrity", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        IntegrityReport report;
        {
            // The lock lives only in this block; the report is declared outside so that it can be
            // converted after the connection is free.
            auto conn = QTRY(state.conn.lock());
            report = QTRY(verify_integrity(*conn));
        }
        return to_json(report);
    });
}

}  // namespace quorlen::content
