// Export (golden text), import (checks, overwrite, queueing) and clearing the memory.
#include "core/fs.h"
#include "memory/profile/transfer.h"
#include "profile_fixture.h"

namespace quorlen::memory::profile::testing {
namespace {

class Transfer : public ProfileTest {
protected:
    // A small vocabulary: two interests (one retired), a tag under each, two clusters (one
    // retired), memberships in both. The retired interest's tag stays active only when asked: a
    // document holding it names an interest it does not list.
    void vocabulary(bool orphan_tag = false) {
        set_profile();
        const std::string work = add_interest("work", "Work", 0.7f);
        const std::string old = add_interest("old", "Old");
        const std::string focus = add_tag(work, "focus", "Focus");
        const std::string legacy = add_tag(old, "legacy", "Legacy");
        // add_tag sends no description, so it is written by SQL; its quotation marks make the
        // export escape them.
        exec("UPDATE mem_tags SET description = 'Deep \"focus\"' WHERE id = '" + focus + "'");
        const std::string deep = add_cluster("deep");
        const std::string gone = add_cluster("gone");
        assign(focus, deep, 1.0);
        assign(legacy, deep, 0.5);
        assign(focus, gone, 0.5);
        // Retiring an interest leaves its tags active, so legacy needs its own call below. Without
        // orphan_tag, only focus in deep still joins two active rows; the other two memberships
        // each have a retired end.
        ok("mem_interest_deprecate", Json{{"id", old}});
        ok("mem_cluster_deprecate", Json{{"id", gone}});
        if (!orphan_tag) ok("mem_tag_deprecate", Json{{"id", legacy}});
    }
    std::string exported() { return ok("mem_profile_export").get<std::string>(); }
    // Cuts out the time so that two exports can be compared. The 15 is the length of the search
    // text, up to and including the value's opening quote, so the text must hold the key with
    // exactly one space after the colon.
    static std::string without_time(std::string text) {
        auto at = text.find("\"exportedAt\": \"");
        auto end = text.find('"', at + 15);
        return text.replace(at + 15, end - at - 15, "T");
    }
    // Everything an import may change, as one text.
    std::string snapshot() {
        // Each row becomes one line in a fixed order, so equal data gives equal text. A null
        // description is written as ~, because joining null with || would make the whole row null
        // and hide the tag's name.
        std::string out;
        for (const char* sql : {"SELECT name || weight || source FROM mem_interests ORDER BY name",
                                "SELECT name || COALESCE(description, '~') FROM mem_tags ORDER BY name",
                                "SELECT name || is_active FROM mem_clusters ORDER BY name",
                                "SELECT weight || source FROM mem_tag_clusters ORDER BY weight, source",
                                "SELECT identity_descriptor || primary_domains FROM mem_user_profile",
                                "SELECT key || '=' || value FROM app_settings WHERE key LIKE 'mem.%' ORDER BY key",
                                "SELECT parent_kind FROM embeddings ORDER BY parent_kind"})
            for (const auto& line : column(sql)) out += line + "\n";
        return out;
    }
};

TEST_F(Transfer, ExportMatchesTheGoldenDocument) {
    EXPECT_EQ(err("mem_profile_export"), "No profile found — complete memory setup first");
    vocabulary(true);
    const auto golden = read_file(quorlen::testing::fixtures_dir() / "memory_profile" / "export_golden.json");
    ASSERT_TRUE(golden) << golden.error();
    // The time is replaced on one side only, so the golden file itself must hold T as its
    // exportedAt value.
    EXPECT_EQ(without_time(exported()), *golden);
    EXPECT_TRUE(exported().find("\"exportedAt\": \"20") != std::string::npos);
}

TEST_F(Transfer, ExportClearImportRoundTrip) {
    vocabulary();
    exec("INSERT OR IGNORE INTO notes (id, workspace_id, title) VALUES ('n', 'unclassified', 'N')");
    // e1 is live, e2 gets soft-deleted below and e3 is excluded from memory, so the import should
    // queue jobs for e1 and e2 but not for e3.
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e1', 'n', 'note_card', 'a'), ('e2', 'n', 'note_card', 'b')");
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id, exclude_from_memory) VALUES ('e3', 'n', 'note_card', 'c', 1)");
    exec("UPDATE elements SET deleted_at = '2026-01-01' WHERE id = 'e2'");
    exec("INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, content_hash) VALUES ('c1', 'e1', 0, 'x', 0, 1, 'h')");
    put_vector("mem_chunk", "c1", {1});
    // This vector belongs to the element and not to the memory, so the clear must keep it while
    // removing the chunk's vector.
    exec("INSERT INTO embeddings (id, element_id, parent_kind, parent_id, model, vector) VALUES ('el', 'e1', 'element', 'e1', 'm', x'00000000')");
    exec("INSERT INTO app_settings (key, value) VALUES ('mem.retrieval.extra', 'x'), ('mem.stats.kept', 'y')");
    // A job already running for e1 must be gone after clear and import: the check below expects a
    // single pending job for it.
    exec("INSERT INTO mem_tagging_jobs (id, element_id, status) VALUES ('j1', 'e1', 'running')");
    const std::string document = exported();

    EXPECT_TRUE(ok("mem_clear_all_data").is_null());
    EXPECT_TRUE(ok("mem_profile_get").is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_content_chunks"), 0);
    EXPECT_EQ(column("SELECT parent_kind FROM embeddings"), (std::vector<std::string>{"element"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'mem.%'"), 2) << "settings are kept";
    EXPECT_TRUE(ok("mem_clear_all_data").is_null()) << "clearing an empty memory";

    EXPECT_TRUE(ok("mem_profile_import", Json{{"json", document}, {"overwrite", false}}).is_null());
    EXPECT_EQ(without_time(exported()), without_time(document));
    EXPECT_EQ(column("SELECT element_id || ':' || status || ':' || job_type FROM mem_tagging_jobs ORDER BY element_id"),
              (std::vector<std::string>{"e1:pending:ingest", "e2:pending:ingest"}))
        << "every element not excluded, soft-deleted ones too";
    // Two jobs were queued but the tagger is woken once, per import and not per job.
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(text("SELECT CAST(weight AS TEXT) FROM mem_interests WHERE name = 'work'"), "0.699999988079071");

    EXPECT_EQ(err("mem_profile_import", Json{{"json", document}, {"overwrite", false}}),
              "Profile already exists. Set overwrite=true to replace it.");
    // Added after the first import, this key is not in the document, so an overwriting import must
    // drop it. The mem.stats key shows that other memory settings are left alone.
    exec("INSERT INTO app_settings (key, value) VALUES ('mem.retrieval.extra2', 'x')");
    EXPECT_TRUE(ok("mem_profile_import", Json{{"json", document}, {"overwrite", true}}).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = 'mem.retrieval.extra2'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = 'mem.stats.kept'"), 1);
    // The document lists work alone, since old was retired along with its tag; a second import
    // must replace the row, not add another.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_interests"), 1);
}

TEST_F(Transfer, FailedImportsChangeNothing) {
    vocabulary();
    put_vector("mem_tag", "t", {1});
    const Json doc = js(exported());
    const std::string before = snapshot();
    // Variants built here start from a fresh copy of the valid document, so each one breaks a
    // single thing.
    auto with = [&](const std::function<void(Json&)>& change) {
        Json d = doc;
        change(d);
        return dump_json(d);
    };
    struct Case {
        std::string text;
        std::string prefix;
    };
    // The cases fail at different depths: in parsing, in the version and bounds checks, or at the
    // database constraints. The CHECK cases pass the parser, so whatever was written before the
    // constraint fired must be rolled back.
    const Case cases[] = {
        {with([](Json& d) { d["version"] = 2; }), "Unsupported profile version 2"},
        {with([](Json& d) { d["version"] = 1.0; }), "Invalid profile JSON: invalid type: floating point"},
        {with([](Json& d) { d["version"] = -1; }), "Invalid profile JSON: invalid value: integer `-1`"},
        {with([](Json& d) { d.erase("bounds"); }), "Invalid profile JSON: missing field `bounds` at line 1 column"},
        {with([](Json& d) { d["interests"][0]["description"] = nullptr; }), "Invalid profile JSON: invalid type: null"},
        {with([](Json& d) { d["bounds"]["stageBMode"] = "everywhere"; }), "stage_b_mode must be 'disabled', 'local', or 'cloud'; got 'everywhere'"},
        {with([](Json& d) { d["bounds"]["contextTokensCloud"] = 100; }), "context_tokens_cloud must be between 500 and 128000; got 100"},
        {with([](Json& d) { d["interests"][0]["weight"] = 3; }), "CHECK constraint failed"},
        {with([](Json& d) { d["profile"]["setupMode"] = "later"; }), "CHECK constraint failed"},
        {dump_json(doc) + " x", "Invalid profile JSON: "},
        {R"({"version": 1, "version": 1})", "Invalid profile JSON: "},
    };
    // Overwrite is true so that the existing profile is not what stops the import. The prefix may
    // sit anywhere in the message.
    for (const auto& c : cases) {
        const std::string message = err("mem_profile_import", Json{{"json", c.text}, {"overwrite", true}});
        EXPECT_NE(message.find(c.prefix), std::string::npos) << message;
        EXPECT_EQ(snapshot(), before) << c.prefix;
    }
    EXPECT_EQ(wakes, 0);
}

TEST_F(Transfer, ATagWhoseHomeInterestIsNotListedKeepsARetiredOne) {
    vocabulary(true);
    const std::string document = exported();
    Json shared = js(document);
    for (auto& t : shared["tags"]) t["interestName"] = "nowhere";
    struct Case {
        const char* what;
        std::string text;
        bool overwrite;
        std::function<void()> before;
        std::vector<std::string> interests;  // name:is_active
        std::vector<std::string> homes;      // tag>interest
    };
    const Case cases[] = {
        {"a backup taken while the interest was retired", document, true, nullptr, {"old:0", "work:1"},
         {"focus>work", "legacy>old"}},
        {"two tags naming one missing interest share it", dump_json(shared), true, nullptr, {"nowhere:0", "work:1"},
         {"focus>nowhere", "legacy>nowhere"}},
        {"without overwrite an interest of that name is used", document, false,
         [&] {
             // Without overwrite the profile has to be gone first; then an active old is added, so
             // legacy must join it instead of getting a retired one.
             ok("mem_clear_all_data");
             add_interest("old", "Old");
         },
         {"old:1", "work:1"}, {"focus>work", "legacy>old"}},
    };
    // The cases share one database, so each import starts from what the case before it left.
    for (const auto& c : cases) {
        if (c.before) c.before();
        const Json answer = ok("mem_profile_import", Json{{"json", c.text}, {"overwrite", c.overwrite}});
        EXPECT_TRUE(answer.is_null()) << c.what;
        EXPECT_EQ(column("SELECT name || ':' || is_active FROM mem_interests ORDER BY name"), c.interests) << c.what;
        EXPECT_EQ(column("SELECT t.name || '>' || i.name FROM mem_tags t JOIN mem_interests i ON i.id = t.interest_id "
                         "ORDER BY t.name"),
                  c.homes)
            << c.what;
        // Only the first case restores the state the document was taken from; the second has other
        // text and the third ends with old active.
        if (c.text == document && c.overwrite) {
            EXPECT_EQ(without_time(exported()), without_time(document)) << "the restored backup exports as it was taken";
        }
    }
}

TEST_F(Transfer, ImportSkipsMembershipsThatDoNotFit) {
    vocabulary();
    Json doc = js(exported());
    Json link = doc["tagClusters"][0];
    // Each copy of a valid membership gets one fault: no such cluster, a weight of 1.5, or a
    // source that is not accepted.
    Json unknown = link, heavy = link, wrong = link;
    unknown["clusterName"] = "nobody";
    heavy["weight"] = 1.5;
    wrong["source"] = "someone";
    // The unchanged link goes in as a duplicate, so five entries must come out as one row.
    for (const auto& l : {unknown, heavy, wrong, link}) doc["tagClusters"].push_back(l);
    // An unknown key is ignored and a tag without a description gets null, whereas a document
    // without bounds is refused.
    doc["interests"][0]["futureKey"] = Json::object({{"x", 1}});
    doc["tags"][0].erase("description");
    EXPECT_TRUE(ok("mem_profile_import", Json{{"json", dump_json(doc)}, {"overwrite", true}}).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tag_clusters"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tags WHERE description IS NULL"), 1);
}

TEST_F(Transfer, FailedClearKeepsEverything) {
    vocabulary();
    // The trigger makes deleting the profile fail. ABORT undoes just that one statement, so if
    // other tables were emptied first, only rolling back the whole clear brings them back.
    exec("CREATE TRIGGER refuse BEFORE DELETE ON mem_user_profile BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    const std::string before = snapshot();
    EXPECT_EQ(err("mem_clear_all_data"), "kept");
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace quorlen::memory::profile::testing
