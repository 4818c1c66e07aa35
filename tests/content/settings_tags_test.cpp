// Tags, key/value settings and profile and voice preferences.
#include <gtest/gtest.h>

#include "content/content_fixture.h"
#include "db/commands/content/commands.h"

using namespace quorlen;
using quorlen::testing::ContentTest;

namespace {
class SettingsCommands : public ContentTest {
protected:
    // gtest builds a new fixture object for each test, so the commands are registered again before
    // every test body.
    SettingsCommands() { add_commands(content::register_commands); }
};
}  // namespace

TEST_F(SettingsCommands, Tags) {
    // Names are unique by exact case, so "b" and "B" coexist. The list is in byte order, B (66), a
    // (97), b (98), which is why tags[0] is "B" below.
    for (const char* name : {"b", "B", "a"}) ok("create_tag", {{"input", {{"workspaceId", "unclassified"}, {"name", name}}}});
    EXPECT_EQ(err("create_tag", {{"input", {{"workspaceId", "unclassified"}, {"name", "b"}}}}), "insert_tag");
    // An unknown workspace gives the same error as a duplicate name, so the text alone doesn't
    // tell the two apart.
    EXPECT_EQ(err("create_tag", {{"input", {{"workspaceId", "nope"}, {"name", "b"}}}}), "insert_tag");
    auto tags = ok("list_tags", {{"workspaceId", "unclassified"}});
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0]["name"], "B");
    EXPECT_EQ(tags[1]["name"], "a");
    EXPECT_TRUE(tags[0]["color"].is_null());
    sql("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e', 'unclassified', 'task_board', 'x')");
    const std::string tag = tags[0]["id"];
    ok("tag_element", {{"elementId", "e"}, {"tagId", tag}});
    // Tagging twice succeeds and leaves one row, as the count below shows. An unknown element is
    // still an error.
    ok("tag_element", {{"elementId", "e"}, {"tagId", tag}});
    EXPECT_EQ(err("tag_element", {{"elementId", "nope"}, {"tagId", tag}}), "tag_element");
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM element_tags"), 1);
    // The pairs of a note come from the elements placed on its canvas.
    EXPECT_EQ(ok("list_element_tags_on_note", {{"noteId", "unclassified"}}), Json::array());
    // The element is owned by this note from the start, yet its tag is listed only once a canvas
    // position exists. Ownership alone doesn't count.
    sql("INSERT INTO canvas_positions (id, element_id, note_id) VALUES ('cp', 'e', 'unclassified')");
    EXPECT_EQ(ok("list_element_tags_on_note", {{"noteId", "unclassified"}}),
              Json::array({{{"elementId", "e"}, {"tagId", tag}}}));
    ok("untag_element", {{"elementId", "e"}, {"tagId", tag}});
    // Removing a pair that is already gone succeeds as well.
    ok("untag_element", {{"elementId", "e"}, {"tagId", tag}});
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM element_tags"), 0);
}

TEST_F(SettingsCommands, RecordAndValueFamilies) {
    // Counting the rows already present keeps the total at the end independent of how many
    // settings the database starts with.
    const size_t seeded = ok("list_settings").size();
    auto row = ok("upsert_setting", {{"input", {{"key", "k"}, {"value", "bare"}}}});
    EXPECT_EQ(row["value"], "bare");
    EXPECT_NE(row["updatedAt"].get<std::string>().find("+00:00"), std::string::npos);
    // The record family stores text as given, while the value family parses it as JSON. The word
    // bare is not JSON, so reading it as a value fails although the record exists.
    EXPECT_FALSE(call("settings_get_value", {{"key", "k"}}));
    EXPECT_EQ(err("get_setting", {{"key", "missing"}}), "get_setting");
    // A missing key is null for the value family, but an error for get_setting.
    EXPECT_TRUE(ok("settings_get_value", {{"key", "missing"}}).is_null());

    ok("settings_set_value", {{"key", "obj"}, {"value", {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}}});
    // The value is stored as compact JSON with its keys sorted at both levels, whatever order the
    // caller wrote them in.
    EXPECT_EQ(ok("get_setting", {{"key", "obj"}})["value"], R"({"a":{"b":null,"y":true},"z":1})");
    ok("settings_set_value", {{"key", "flag"}, {"value", true}});
    EXPECT_EQ(ok("settings_get_value", {{"key", "flag"}}), true);
    // This family writes the 19-character form `YYYY-MM-DD HH:MM:SS`, whereas upsert_setting
    // writes one with an offset. Both forms end up in the same column.
    EXPECT_EQ(ok("get_setting", {{"key", "flag"}})["updatedAt"].get<std::string>().size(), 19u);

    // Seeding fills in absent keys only: flag keeps its stored true, and new is added.
    ok("settings_seed_defaults", {{"defaults", {{"flag", false}, {"new", "x"}}}});
    EXPECT_EQ(ok("settings_get_value", {{"key", "flag"}}), true);
    EXPECT_EQ(ok("settings_get_value", {{"key", "new"}}), "x");
    auto all = ok("list_settings");
    // The four added keys are k, obj, flag and new.
    ASSERT_EQ(all.size(), seeded + 4);
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_LT(all[i - 1]["key"].get<std::string>(), all[i]["key"].get<std::string>());
}

TEST_F(SettingsCommands, ProfileAndVoice) {
    EXPECT_EQ(ok("profile_get"), (Json{{"displayName", ""}, {"archetypeId", "other"}, {"archetypePackVersion", ""}}));
    EXPECT_EQ(ok("voice_get"), (Json{{"defaultPreset", "concise"}, {"askEachTime", false}, {"lastUsedPreset", "concise"}}));
    // An empty archetypeId is stored as it is and doesn't fall back to the default "other".
    auto p = ok("profile_set", {{"input", {{"archetypeId", ""}, {"displayName", "A \"quoted\"\nname\\"}}}});
    EXPECT_EQ(p["archetypeId"], "");
    EXPECT_EQ(p["displayName"], "A \"quoted\"\nname\\");
    // Fields left out of the input keep their stored values, so an empty object changes nothing.
    EXPECT_EQ(ok("profile_set", {{"input", Json::object()}}), p);
    auto v = ok("voice_set", {{"input", {{"askEachTime", true}, {"lastUsedPreset", nullptr}}}});
    EXPECT_EQ(v["askEachTime"], true);
    // The flag is stored as the JSON string "true", quotes included, not as a JSON boolean.
    EXPECT_EQ(*text_of("SELECT value FROM app_settings WHERE key = 'voice.askEachTime'"), "\"true\"");
    // Other writers: a JSON boolean true reads as true, the text TRUE or bare words do not.
    struct Case {
        const char* stored;
        bool ask;
    } cases[] = {{"true", true}, {"\"TRUE\"", false}, {"1", false}, {"bare", false}};
    for (const auto& c : cases) {
        // The stored text is pasted between single quotes, so a new case must not contain one.
        sql(std::string("UPDATE app_settings SET value = '") + c.stored + "' WHERE key = 'voice.askEachTime'");
        EXPECT_EQ(ok("voice_get")["askEachTime"], c.ask) << c.stored;
    }
    auto e = err("voice_set", {{"input", {{"askEachTime", "yes"}}}});
    EXPECT_EQ(e, "invalid args `input` for command `voice_set`: invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(registry.find("profile_set")->kind, lib::CommandKind::Async);
}
