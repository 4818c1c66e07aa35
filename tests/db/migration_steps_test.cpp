// Databases stopped at earlier versions (built from the same migration files) migrate to the
// end with their rows carried over; the runner refuses a history it cannot trust.
#include <gtest/gtest.h>

#include <string>

#include "db/connection.h"
#include "db/migrations.h"
#include "support/temp_home.h"

using namespace quorlen;

namespace {

// Works on one database file under the temp home. A test opens it with at_version(), inserts rows
// in the shape that version had, calls finish() on the same connection and then reads the outcome
// back through text() and count(). Tests of the runner itself skip finish() and hand
// MigrationRunner a list of their own.
class MigrationSteps : public quorlen::testing::TempHomeTest {
protected:
    // The initializer may use temp_home_ because base class members are constructed before those
    // of the derived class.
    std::filesystem::path path_ = temp_home_.root() / "quorlen.db";

    // Opens the file and applies the migrations up to and including `version`.
    db::Connection at_version(int version) {
        auto conn = db::open_database(path_).value();
        // The runner is given a shortened list, so the history ends at `version` and a later run
        // with the full list finds the rest pending. With 40, for example, version 41 is the first
        // one left to apply.
        std::vector<db::Migration> subset;
        for (const auto& m : db::embedded_migrations())
            if (m.version <= version) subset.push_back(m);
        auto applied = db::MigrationRunner(subset).run(conn);
        // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this
        // function has to return the connection.
        EXPECT_TRUE(applied.has_value()) << applied.error();
        return conn;
    }

    // A failing ASSERT leaves only this helper, not the test that called it. The test then runs on
    // against a database that was not fully migrated, so the first failure reported is the one to
    // read.
    static void finish(db::Connection& conn) {
        auto r = db::migrate_database(conn);
        ASSERT_TRUE(r.has_value()) << r.error();
    }

    static std::string text(db::Connection& conn, const std::string& sql) {
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v.has_value()) << sql << ": " << v.error();
        return v && *v ? **v : "<none>";
    }
    // The last embedded migration's version.
    static int last_version() { return db::embedded_migrations().back().version; }
    // The file name of the failing migration with_broken_last adds.
    static std::string broken_name() {
        // Pads the number with zeros to four digits, the form the runner's errors use. If the last
        // version were 61, the digits "62" would get two zeros and the name would be
        // V0062__broken. The min keeps the unsigned subtraction from wrapping once a number has
        // more than four digits.
        std::string digits = std::to_string(last_version() + 1);
        return "V" + std::string(4 - std::min<std::size_t>(4, digits.size()), '0') + digits + "__broken";
    }
    // The embedded migrations and a failing one after them, named broken_name().
    static std::vector<db::Migration> with_broken_last(const std::string& sql) {
        std::vector<db::Migration> list = db::embedded_migrations();
        db::Migration broken;
        broken.version = last_version() + 1;
        broken.name = "broken";
        // Both callers build the list and run it within one expression, so the string passed in is
        // still alive during the run, even if the migration only refers to the text. A caller that
        // kept the list for later would have to keep the string as well.
        broken.sql = sql;
        broken.checksum = db::migration_checksum(broken.name, broken.version, broken.sql);
        list.push_back(broken);
        return list;
    }

    // Returns -1 when the query fails or gives no value. Many callers expect 0, and a missing
    // table or a mistyped query must not pass for an empty result.
    static std::int64_t count(db::Connection& conn, const std::string& sql) {
        auto v = conn.query_int(sql);
        EXPECT_TRUE(v.has_value()) << sql << ": " << v.error();
        return v && *v ? **v : -1;
    }
};

// Stands outside the fixture because fill_note_canvas_store(), a free function, needs it too. As
// in finish(), a failure ends only this helper.
void exec(db::Connection& conn, const std::string& sql) {
    auto r = conn.exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error();
}

}  // namespace

TEST_F(MigrationSteps, RecordedVersionsUpTo40ApplyOnlyTheRest) {
    auto conn = at_version(40);
    auto applied = db::migrations_runner().run(conn).value();
    // The expected number is counted from the embedded list, so a newly added migration does not
    // break the test. The cast is needed because count_if returns a signed number and size() an
    // unsigned one.
    ASSERT_EQ(applied.size(), static_cast<std::size_t>(std::ranges::count_if(
                                  db::embedded_migrations(), [](const db::Migration& m) { return m.version > 40; })));
    EXPECT_EQ(applied.front().version, 41);
    EXPECT_EQ(applied.back().version, last_version());
    // A second run finds every version recorded and applies nothing.
    EXPECT_TRUE(db::migrations_runner().run(conn).value().empty());
}

// An older notes-library store and first-shape meeting rows in a file at version 1.
TEST_F(MigrationSteps, OlderStoreAndFirstShapeRowsAtVersion1) {
    auto conn = at_version(1);
    // Each odd row aims at one rule of the copy: w1 has no name, n2 belongs to a workspace that
    // does not exist, p2 shows a deleted meeting, d1 has no title, a1 has a body of 100 characters
    // and t-orphan has no meeting. The sound rows beside them show that only the odd ones are
    // dropped or given defaults.
    exec(conn, R"(
        CREATE TABLE nl_workspaces (id TEXT PRIMARY KEY, name TEXT, color TEXT, icon TEXT, created_at TEXT, updated_at TEXT);
        CREATE TABLE nl_nodes (id TEXT PRIMARY KEY, workspace_id TEXT, parent_id TEXT, title TEXT, sort_order INTEGER, created_at TEXT, updated_at TEXT);
        CREATE TABLE nl_canvas_positions (id TEXT PRIMARY KEY, node_id TEXT, workspace_id TEXT, meeting_id TEXT, x REAL, y REAL, width REAL, height REAL, z_index INTEGER, created_at TEXT, updated_at TEXT);
        CREATE TABLE nl_documents (id TEXT PRIMARY KEY, workspace_id TEXT, title TEXT, file_path TEXT, mime_type TEXT, size_bytes INTEGER, created_at TEXT, updated_at TEXT);
        INSERT INTO nl_workspaces (id, name) VALUES ('w1', NULL);
        INSERT INTO nl_nodes (id, workspace_id, title, sort_order) VALUES ('n1', 'w1', 'Plans', 3), ('n2', 'w-missing', 'Lost', 0);
        INSERT INTO meetings (id, title) VALUES ('m1', 'Standup');
        INSERT INTO nl_canvas_positions (id, node_id, workspace_id, meeting_id, x, width)
            VALUES ('p1', 'n1', 'w1', 'm1', 40, NULL), ('p2', 'n1', 'w1', 'm-deleted', 0, 0);
        INSERT INTO nl_documents (id, workspace_id, title, file_path) VALUES ('d1', 'w1', NULL, 'a.pdf');
        INSERT INTO actions (id, meeting_id, body, status) VALUES
            ('a1', 'm1', printf('%.100c', 'x'), 'dismissed'),
            ('a2', 'm1', 'Ship it', 'done'),
            ('a3', 'm1', 'Call back', 'open');
        INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms) VALUES ('t-orphan', 'm-gone', 'hi', 0, 1);
        INSERT INTO notes (id, workspace_id, title) VALUES ('host', 'w1', 'Host');
        INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e1', 'host', 'meeting', 'm1');
        INSERT INTO embeddings (id, element_id, model, vector_json) VALUES ('emb1', 'e1', 'mini', '[0.1]');
    )");
    finish(conn);

    EXPECT_EQ(text(conn, "SELECT name FROM workspaces WHERE id = 'w1'"), "Untitled Workspace");
    EXPECT_EQ(text(conn, "SELECT title || '/' || workspace_id || '/' || sort_order FROM notes WHERE id = 'n1'"), "Plans/w1/3");
    // n2 names the workspace w-missing, so it is left out and not moved to another workspace.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM notes WHERE id = 'n2'"), 0);
    // Only the card of the meeting that exists became an element with a position.
    EXPECT_EQ(text(conn, "SELECT element_type || '/' || source_id || '/' || owner_note_id FROM elements WHERE id = 'p1'"),
              "meeting/m1/n1");
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM elements WHERE id = 'p2'"), 0);
    // x was given as 40 and reads back as 40.0 because the column holds real numbers. Width was
    // NULL and height was never set, so they get 320 and 200. The row's own id is a new one of 32
    // characters without capitals, since p1 went to the element.
    EXPECT_EQ(text(conn, "SELECT x || '/' || width || '/' || height || '/' || length(id) || '/' || (id = lower(id)) "
                         "FROM canvas_positions WHERE element_id = 'p1'"),
              "40.0/320.0/200.0/32/1");
    EXPECT_EQ(text(conn, "SELECT title || '/' || file_path FROM documents WHERE id = 'd1'"), "Untitled Document/a.pdf");

    // First-shape actions became tasks.
    EXPECT_EQ(text(conn, "SELECT status || '/' || length(title) || '/' || length(description) || '/' || length(body_text) || "
                         "'/' || created_by || '/' || priority || '/' || sort_order FROM actions WHERE id = 'a1'"),
              "cancelled/80/100/100/llm/medium/0");
    // All three old states are covered: dismissed becomes cancelled, done stays as it is and open
    // becomes pending.
    EXPECT_EQ(text(conn, "SELECT group_concat(id || '=' || status, ',') FROM (SELECT id, status FROM actions ORDER BY id)"),
              "a1=cancelled,a2=done,a3=pending");
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM transcript_lines"), 0);
    // Stored JSON vectors are discarded when vectors become blobs.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM embeddings"), 0);
    // The older store's tables are gone; the names now belong to the empty mirror tables.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM pragma_table_info('nl_nodes') WHERE name = 'level'"), 1);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM nl_nodes"), 0);
    // foreign_key_check gives one row for each broken reference, so a first step without a row
    // means there are none. Foreign keys are off while migrations run, which is why this has to be
    // asked separately.
    EXPECT_FALSE(conn.prepare("PRAGMA foreign_key_check").value().step().value());
}

// Rows written at version 25 survive every later rebuild, and the references of the rebuilt
// tables still work: cascades reach them once foreign keys are on.
TEST_F(MigrationSteps, RowsSurviveTheRebuildsAndCascadesStillReachThem) {
    auto conn = at_version(25);
    // The rows form one chain from workspace to note, element, chunk and tag, so that a rebuild
    // that loses a reference shows up. The element e1 is placed on two notes, n and n2, which
    // matters for the cascade checks at the end.
    exec(conn, R"(
        INSERT INTO workspaces (id, name) VALUES ('w', 'W');
        INSERT INTO notes (id, workspace_id, title) VALUES ('n', 'w', 'N'), ('n2', 'w', 'Other');
        INSERT INTO elements (id, owner_note_id, element_type, source_id, exclude_from_memory) VALUES
            ('e1', 'n', 'note_card', 'c1', 1), ('e2', 'n', 'document', 'd1', 0);
        INSERT INTO canvas_positions (id, element_id, note_id, x) VALUES ('cp1', 'e1', 'n', 12.5), ('cp2', 'e1', 'n2', 1);
        INSERT INTO connections (id, source_element_id, target_element_id, relationship_type, strength)
            VALUES ('c1', 'e1', 'e2', 'semantic_match', 0.7);
        INSERT INTO mem_interests (id, name, display_name, source) VALUES ('i1', 'ml', 'ML', 'user_declared');
        INSERT INTO mem_tags (id, interest_id, name, display_name, source) VALUES ('t1', 'i1', 'rag', 'RAG', 'ai_proposed');
        INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, content_hash)
            VALUES ('ch1', 'e1', 0, 'text', 0, 4, 'h');
        INSERT INTO mem_chunk_tags (chunk_id, tag_id, strength, source) VALUES ('ch1', 't1', 0.0, 'user_corrected');
        INSERT INTO mem_tagging_jobs (id, element_id, job_type) VALUES ('j1', 'e1', 'retag');
    )");
    // Page positions and a recovery journal entry appear before their rebuilds.
    {
        // Runs on the open connection instead of calling at_version(), which would open the file
        // again. Versions up to 25 are already recorded, so only 26 to 42 are applied here.
        std::vector<db::Migration> subset;
        for (const auto& m : db::embedded_migrations())
            if (m.version <= 42) subset.push_back(m);
        ASSERT_TRUE(db::MigrationRunner(subset).run(conn).has_value());
    }
    exec(conn, R"(
        INSERT INTO page_positions (id, element_id, note_id, column_index, order_in_column) VALUES ('pp1', 'e2', 'n', 1, 2);
        INSERT INTO note_recovery_journals (id, note_id, entry) VALUES ('j', 'n', '{}');
    )");
    finish(conn);

    EXPECT_EQ(text(conn, "SELECT exclude_from_memory FROM elements WHERE id = 'e1'"), "1");
    // The connection was inserted without a target_kind. The rebuild has to fill in "element" and
    // leave the note target and the label NULL, which the query shows as "-".
    EXPECT_EQ(text(conn, "SELECT target_kind || '/' || target_element_id || '/' || ifnull(target_note_id, '-') || '/' || "
                         "ifnull(label, '-') || '/' || relationship_type || '/' || strength FROM connections"),
              "element/e2/-/-/semantic_match/0.7");
    EXPECT_EQ(text(conn, "SELECT strength FROM mem_chunk_tags"), "0.0");
    EXPECT_EQ(text(conn, "SELECT job_type FROM mem_tagging_jobs"), "retag");
    EXPECT_EQ(text(conn, "SELECT column_index || '/' || order_in_column FROM page_positions"), "1/2");
    EXPECT_EQ(text(conn, "SELECT note_id FROM note_recovery_journals"), "n");
    EXPECT_FALSE(conn.prepare("PRAGMA foreign_key_check").value().step().value());

    // Hard-deleting the note removes, through the rebuilt tables, everything that hangs on it.
    exec(conn, "DELETE FROM notes WHERE id = 'n'");
    // The position cp2 lies on n2, a note that stays, so canvas_positions is empty only if the
    // cascade also runs through the element e1. In the same way the row in mem_chunk_tags can go
    // only by way of its chunk, because the tag t1 still exists at this point.
    for (const char* table : {"elements", "canvas_positions", "connections", "mem_content_chunks", "mem_chunk_tags",
                              "mem_tagging_jobs", "page_positions"})
        EXPECT_EQ(count(conn, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    // The journal no longer depends on the note.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM note_recovery_journals"), 1);
    // Deleting an interest reaches its tags through the rebuilt interest table.
    exec(conn, "DELETE FROM mem_interests");
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM mem_tags"), 0);
}

namespace {

// The note-canvas store of version 5 (with the columns of version 38), as a file at version 40 holds it.
void fill_note_canvas_store(db::Connection& conn) {
    // Times are in milliseconds. The rows cover the cases the copy tells apart: a note with an
    // empty workspace id, file links to a note, to a local file and to some other kind of target,
    // a payload that is not JSON, and a link whose target element does not exist.
    exec(conn, R"(
        INSERT INTO meetings (id) VALUES ('m1');
        INSERT INTO nl_notes (id, workspace_id, title, created_at, updated_at, trashed_at, note_type, page_column_count,
                              canvas_pan_x, canvas_pan_y, canvas_zoom)
            VALUES ('nA', '', 'Alpha', 1700000000999, 1700000100000, 1700000200500, 'page', 2, 5, 6, 1.5),
                   ('nB', 'ws', 'Beta', 1700000000000, 1700000000000, NULL, 'canvas', NULL, 0, 0, 1);
        INSERT INTO nl_assets (id, relative_path, mime_type, byte_size, created_at)
            VALUES ('as1', 'img/cat.png', 'image/png', 99, 1700000000000);
        INSERT INTO nl_elements (id, note_id, type, x, y, width, height, z_index, payload, created_at, updated_at) VALUES
            ('el-text', 'nA', 'text', 1, 2, 3, 4, 5, '{"content":{"type":"doc","content":[]}}', 1700000000000, 1700000000000),
            ('el-tr', 'nA', 'transcription', 0, 0, 10, 10, 0, '{"meetingId":"m-elsewhere"}', 1700000000000, 1700000000000),
            ('el-img', 'nA', 'image', 0, 0, 10, 10, 0, '{"assetId":"as1"}', 1700000000000, 1700000000000),
            ('el-ev', 'nB', 'event_link', 0, 0, 10, 10, 0, '{"eventId":"ev9","calendarSource":"google"}', 1700000000000, 1700000000000),
            ('el-fl-note', 'nB', 'file_link', 0, 0, 10, 10, 0, '{"displayLabel":"","target":{"kind":"note","noteId":"nA"}}', 1700000000000, 1700000000000),
            ('el-fl-file', 'nB', 'file_link', 0, 0, 10, 10, 0, '{"displayLabel":"Spec","target":{"kind":"local_file","path":"/tmp/s.pdf"}}', 1700000000000, 1700000000000),
            ('el-fl-odd', 'nB', 'file_link', 0, 0, 10, 10, 0, '{"target":{"kind":"url"}}', 1700000000000, 1700000000000),
            ('el-bad', 'nB', 'transcription', 0, 0, 10, 10, 0, 'not json', 1700000000000, 1700000000000);
        INSERT INTO nl_element_links (id, source_element_id, target_kind, target_note_id, target_element_id, label, created_at) VALUES
            ('l-el', 'el-text', 'element', NULL, 'el-img', 'see', 1700000000000),
            ('l-note', 'el-text', 'note', 'nB', NULL, NULL, 1700000000000),
            ('l-missing', 'el-text', 'element', NULL, 'never-copied', NULL, 1700000000000);
    )");
}

}  // namespace

TEST_F(MigrationSteps, NoteCanvasStoreIsCopiedIntoTheContentTables) {
    auto conn = at_version(40);
    fill_note_canvas_store(conn);
    finish(conn);

    // The empty workspace id becomes "unclassified", and milliseconds become text in UTC with the
    // fraction cut off. 1700000000999 reads 22:13:20, where rounding would give 22:13:21, and the
    // trash time 1700000200500 lies 200 seconds later at 22:16:40.
    EXPECT_EQ(text(conn, "SELECT workspace_id || '|' || ifnull(parent_id, '-') || '|' || created_at || '|' || updated_at || '|' || "
                         "deleted_at || '|' || note_type || '|' || page_column_count || '|' || canvas_pan_x || '|' || canvas_zoom "
                         "FROM notes WHERE id = 'nA'"),
              "unclassified|-|2023-11-14 22:13:20|2023-11-14 22:15:00|2023-11-14 22:16:40|page|2|5.0|1.5");
    EXPECT_EQ(text(conn, "SELECT workspace_id FROM notes WHERE id = 'nB'"), "ws");
    EXPECT_EQ(text(conn, "SELECT title || '|' || file_path || '|' || size_bytes FROM documents WHERE id = 'as1'"),
              "img/cat.png|documents/img/cat.png|99");
    // Only the "content" part of the payload becomes the body. The title is empty, and body_text
    // is still NULL after the later backfill, because the document holds no text.
    EXPECT_EQ(text(conn, "SELECT title || '|' || body_json || '|' || ifnull(body_text, '-') FROM note_cards WHERE id = 'el-text'"),
              R"(|{"type":"doc","content":[]}|-)");
    // Sorting by rowid shows the order of insertion, which goes kind by kind and not in the order
    // of the source rows: el-bad follows el-tr although it was inserted last. Its unreadable
    // payload leaves the source id empty but does not cost the element. The meeting m-elsewhere is
    // kept too, although no such meeting exists here.
    EXPECT_EQ(text(conn, "SELECT group_concat(id || '=' || element_type || ':' || source_id, ',') FROM "
                         "(SELECT * FROM elements WHERE id LIKE 'el-%' ORDER BY rowid)"),
              "el-text=note_card:el-text,el-tr=meeting:m-elsewhere,el-bad=meeting:,el-img=document:as1,"
              "el-fl-note=document:el-fl-note,el-fl-file=document:el-fl-file,el-fl-odd=document:el-fl-odd,"
              "el-ev=event_link:ev9");
    EXPECT_EQ(text(conn, "SELECT id || '|' || note_id || '|' || x || '|' || height || '|' || z_index FROM canvas_positions "
                         "WHERE element_id = 'el-text'"),
              "cp_el-text|nA|1.0|4.0|5");
    EXPECT_EQ(text(conn, "SELECT event_id || '|' || raw_json FROM element_event_links WHERE element_id = 'el-ev'"),
              R"(ev9|{"eventId":"ev9","calendarSource":"google"})");
    EXPECT_EQ(text(conn, "SELECT group_concat(id || '=' || title || ':' || ifnull(file_path, '-'), ',') FROM "
                         "(SELECT * FROM documents WHERE id LIKE 'el-fl-%' ORDER BY id)"),
              "el-fl-file=Spec:/tmp/s.pdf,el-fl-note=Linked file:quorlen://note/nA,el-fl-odd=Linked file:-");
    // l-missing is absent because its target was never copied as an element. The other two fill
    // exactly one of the two target columns, according to their kind.
    EXPECT_EQ(text(conn, "SELECT group_concat(id || '=' || target_kind || ':' || ifnull(target_element_id, '-') || ':' || "
                         "ifnull(target_note_id, '-') || ':' || relationship_type, ',') FROM (SELECT * FROM connections ORDER BY id)"),
              "l-el=element:el-img:-:user_defined,l-note=note:-:nB:user_defined");
    // The stored value includes the quotation marks, so a comparison with a bare 1 would not
    // match.
    EXPECT_EQ(text(conn, "SELECT value FROM app_settings WHERE key = 'surface_b_sql_data_copied'"), "\"1\"");
    for (const char* gone : {"nl_notes", "nl_elements", "nl_assets"})
        EXPECT_EQ(count(conn, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + gone + "'"), 0) << gone;
}

TEST_F(MigrationSteps, RunningTheCanvasCopyTwiceAddsNothing) {
    auto conn = at_version(40);
    fill_note_canvas_store(conn);
    const db::Migration* copy = nullptr;
    for (const auto& m : db::embedded_migrations())
        if (m.version == 41) copy = &m;
    ASSERT_NE(copy, nullptr);
    const std::string totals =
        "SELECT (SELECT COUNT(*) FROM notes) || ',' || (SELECT COUNT(*) FROM documents) || ',' || "
        "(SELECT COUNT(*) FROM note_cards) || ',' || (SELECT COUNT(*) FROM elements) || ',' || "
        "(SELECT COUNT(*) FROM canvas_positions) || ',' || (SELECT COUNT(*) FROM element_event_links) || ',' || "
        "(SELECT COUNT(*) FROM connections) || ',' || (SELECT COUNT(*) FROM app_settings)";
    // Runs the SQL directly and not through the runner, which would skip a recorded version and so
    // never run it twice. The second run still needs the nl_ tables as its source, so dropping
    // them has to be left to a later migration.
    exec(conn, std::string(copy->sql));
    const std::string once = text(conn, totals);
    exec(conn, std::string(copy->sql));
    EXPECT_EQ(text(conn, totals), once);
    // The four documents are the asset and the three file links, each of the eight elements has a
    // position, and two of the three links were copied. Notes holds nA, nB and one row this test
    // does not insert.
    EXPECT_EQ(once, "3,4,1,8,8,1,2,3");
}

TEST_F(MigrationSteps, CardBodyTextIsBackfilledAndCut) {
    auto conn = at_version(51);
    exec(conn, R"(
        INSERT INTO note_cards (id, body_json) VALUES
            ('c-words', '{"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Hello"}]},{"type":"text","text":"world"}]}'),
            ('c-none', '{"type":"doc"}'),
            ('c-bad', '{oops');
        INSERT INTO note_cards (id, body_text) VALUES ('c-long', printf('%.600c', 'y'));
        INSERT INTO note_cards (id, body_json, deleted_at) VALUES ('c-dead', '{"text":"gone"}', '2020-01-01');
    )");
    // Counted beforehand because inserting the card may already have been logged; only the
    // difference shows what the backfill adds.
    auto before = count(conn, "SELECT COUNT(*) FROM sync_oplog WHERE entity_id = 'c-words'");
    finish(conn);
    // Text is collected at any depth: "Hello" sits inside a paragraph and "world" directly in the
    // document. The pieces are joined with a space.
    EXPECT_EQ(text(conn, "SELECT body_text FROM note_cards WHERE id = 'c-words'"), "Hello world");
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sync_oplog WHERE entity_id = 'c-words'"), before + 1);
    // Three reasons for no text: a document without any, a body that is not valid JSON, and a
    // deleted card, which is skipped although its JSON does hold text.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM note_cards WHERE id IN ('c-none', 'c-bad', 'c-dead') AND body_text IS NULL"), 3);
    EXPECT_EQ(count(conn, "SELECT length(body_text) FROM note_cards WHERE id = 'c-long'"), 500);
    // The full-text index follows the backfill.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM note_cards_fts WHERE note_cards_fts MATCH 'world'"), 1);
}

// ---- refusals -------------------------------------------------------------------------------

TEST_F(MigrationSteps, UntrustworthyHistoryIsRefusedBeforeAnythingIsApplied) {
    // Each case changes only schema_history, never the tables. The runner reports a "missing
    // migration" when a recorded version is not in its list or when an older one in its list was
    // not recorded, and a "divergent migration" when the version is known but its name or checksum
    // differs.
    struct Case {
        const char* name;
        const char* tamper;  // applied to a file migrated to version 40
        const char* error;
    } cases[] = {
        {"newer build", "INSERT INTO schema_history VALUES (9999, 'future', '2030-01-01T00:00:00+00:00', '1')", "missing migration"},
        {"gap version", "INSERT INTO schema_history VALUES (10, 'gap', '2030-01-01T00:00:00+00:00', '1')", "missing migration"},
        {"unrecorded old version", "DELETE FROM schema_history WHERE version = 5", "missing migration"},
        {"changed text", "UPDATE schema_history SET checksum = '12345' WHERE version = 7", "divergent migration"},
        {"renamed", "UPDATE schema_history SET name = 'other' WHERE version = 7", "divergent migration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new file, or at_version() would meet the history tampered with by the
        // case before. That connection was closed at the end of its loop pass.
        std::filesystem::remove(path_);
        auto conn = at_version(40);
        exec(conn, c.tamper);
        auto r = db::migrate_database(conn);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().find("Database migration failed: "), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        // Leaves out the 9999 that the first case inserts itself. A maximum of 40 then means that
        // no later migration was recorded.
        EXPECT_EQ(count(conn, "SELECT MAX(version) FROM schema_history WHERE version < 9999"), 40);
        // sync_oplog is created after version 40, so its absence shows that the refusal came
        // before the first pending migration and not halfway through.
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sync_oplog'"), 0);
        // Enforcement is switched back on after a failed run as well.
        EXPECT_EQ(count(conn, "PRAGMA foreign_keys"), 1);
    }
}

TEST_F(MigrationSteps, AnEditedTextOfAnAppliedMigrationIsRefused) {
    auto conn = at_version(last_version());
    std::vector<db::Migration> edited = db::embedded_migrations();
    // One added space is enough to change the checksum. Index 6 is version 7, as the expected
    // error shows. The checksum is computed again below, so the edited list agrees with itself and
    // differs only from what the history recorded.
    std::string changed = std::string(edited[6].sql) + " ";
    edited[6].sql = changed;
    edited[6].checksum = db::migration_checksum(edited[6].name, edited[6].version, edited[6].sql);
    auto r = db::MigrationRunner(edited).run(conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("divergent migration: V0007__add_custom_themes"), std::string::npos) << r.error();
}

TEST_F(MigrationSteps, ActionsCopiedByTheirTextAreLinkedToTheirStoreItem) {
    auto conn = at_version(53);
    // Only la1 has a matching copy. a1 and a2 both carry its text and meeting, and the earlier a1
    // wins; a3 was edited, a4 has no meeting, and la3 belongs to another meeting. Emptying
    // sync_oplog last removes whatever these inserts logged, so the count after the migrations
    // covers the migrations alone.
    exec(conn, "INSERT INTO meetings (id, title) VALUES ('m', 'M');"
               "INSERT INTO legacy_actions (id, meeting_id, text, created_at) VALUES ('la1', 'm', 'Send notes', 1),"
               " ('la2', 'm', 'Book room', 2), ('la3', 'other', 'Send notes', 3);"
               "INSERT INTO actions (id, meeting_id, title, description, created_at) VALUES"
               " ('a1', 'm', 'Send notes', 'Send notes', '2026-01-01 10:00:00'),"
               " ('a2', 'm', 'Send notes', 'Send notes', '2026-01-02 10:00:00'),"
               " ('a3', 'm', 'Edited', 'Edited by hand', '2026-01-01 10:00:00'),"
               " ('a4', NULL, 'Send notes', 'Send notes', '2026-01-01 10:00:00');"
               "DELETE FROM sync_oplog;");
    finish(conn);
    EXPECT_EQ(text(conn, "SELECT group_concat(id || '=' || COALESCE(source_action_id, '-'), ' ') FROM "
                         "(SELECT * FROM actions ORDER BY id)"),
              "a1=la1 a2=- a3=- a4=-")
        << "the earliest copy of the meeting's item is linked, nothing else";
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sync_oplog"), 0) << "the link is not sent to paired devices";
    // count() gives -1 without a row, so this also proves that the row is there. The flag is
    // stored in the database, so a value left set would outlast the migration.
    EXPECT_EQ(count(conn, "SELECT suppress FROM sync_ctx"), 0);
}

TEST_F(MigrationSteps, AFailingMigrationIsRolledBackWhole) {
    auto conn = at_version(last_version());
    // The first statement succeeds and the second fails, so the absence of half_done below proves
    // a rollback and not merely an early stop. Everything before this migration is already
    // recorded and must stay.
    auto r = db::MigrationRunner(with_broken_last("CREATE TABLE half_done (id TEXT); INSERT INTO no_such_table VALUES (1);"))
                 .run(conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(broken_name()), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("no such table: no_such_table"), std::string::npos) << r.error();
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'half_done'"), 0);
    EXPECT_EQ(count(conn, "SELECT MAX(version) FROM schema_history"), last_version());
    EXPECT_FALSE(conn.in_transaction());
}

TEST_F(MigrationSteps, ANewDatabaseTakesAllItsMigrationsOrNone) {
    auto conn = db::open_database(path_).value();
    auto r = db::MigrationRunner(with_broken_last("INSERT INTO no_such_table VALUES (1);")).run(conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(broken_name()), std::string::npos) << r.error();
    // The table itself has to exist, or count() would report an error and give -1. Only its rows
    // are undone, together with every table the earlier migrations had created.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM schema_history"), 0) << "the next start begins again";
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'notes'"), 0);
    EXPECT_FALSE(conn.in_transaction());

    // The same connection is used again, which works only if the failed run left neither an open
    // transaction nor half of the schema behind.
    ASSERT_TRUE(db::MigrationRunner(db::embedded_migrations()).run(conn));
    EXPECT_EQ(count(conn, "SELECT MAX(version) FROM schema_history"), last_version());
}

// With foreign keys enforced, SQLite deletes a table's rows before dropping it, and that sets off
// cascades. A rebuild that drops the old table would then take the rows that refer to it along, so
// the runner has to refuse before the first step.
TEST_F(MigrationSteps, RunnerRefusesToRunWithForeignKeysEnforced) {
    auto conn = db::open_database(path_).value();
    exec(conn, "PRAGMA foreign_keys = ON");
    auto r = db::migrations_runner().run(conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'notes'"), 0);
}

TEST(MigrationChecksum, SipHashMatchesTheReferenceVector) {
    // SipHash-2-4 reference: key 00..0f, empty message.
    EXPECT_EQ(db::siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, ""), 0x726fdb47dd0e0e31ULL);
    // Fifteen bytes make one full word of eight and a tail of seven, so both paths of the hash are
    // covered; the empty message reaches only the final block. The two key numbers are the bytes
    // 00 to 0f read with the lowest byte first.
    std::string fifteen;
    for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
    EXPECT_EQ(db::siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, fifteen), 0xa129ca6149be45e5ULL);
    auto parsed = db::parse_migration_name("V0015__onboarding_fields").value();
    EXPECT_EQ(parsed.version, 15);
    EXPECT_EQ(parsed.name, "onboarding_fields");
    // In order: no V, no digits, a single underscore, an empty name, a hyphen in the name, and a
    // letter among the digits.
    for (const char* bad : {"0015__x", "V__x", "V12_x", "V12__", "V12__a-b", "Vx1__a"}) EXPECT_FALSE(db::parse_migration_name(bad)) << bad;
}

// Table rebuilds put the new table in place under its own name, so after every single step no
// foreign key names a table that is gone, and the stored schema never mentions a temporary name.
TEST_F(MigrationSteps, NoStepLeavesAForeignKeyToAMissingTable) {
    auto conn = db::open_database(path_).value();
    std::vector<db::Migration> applied;
    for (const auto& m : db::embedded_migrations()) {
        // The list grows by one migration each time, so every run applies just the newest and the
        // checks below see the schema after that single step. A check at the end alone would miss
        // a reference that a later step repairs.
        applied.push_back(m);
        auto r = db::MigrationRunner(applied).run(conn);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(count(conn,
                        "SELECT COUNT(*) FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
                        "AND f.\"table\" NOT IN (SELECT name FROM sqlite_master WHERE type = 'table')"),
                  0)
            << "after " << m.file_name();
        // The underscore is escaped because LIKE takes it for any single character; unescaped, the
        // pattern would also match a word such as "folder". The doubled backslashes are C++
        // escapes, so SQLite sees one.
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%\\_old%' ESCAPE '\\'"), 0)
            << "after " << m.file_name();
    }
}
