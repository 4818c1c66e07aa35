// Tags, key/value settings and profile and voice preferences.
#include <gtest/gtest.h>

#include "content/content_fixture.h"
#include "db/commands/content/commands.h"

using namespace quorlen;
using quorlen::testing::ContentTest;

namespace {
class SettingsCommands : public ContentTest {
protected:
    SettingsCommands() { add_commands(content::register_commands); }
};
}  // namespace

TEST_F(SettingsCommands, Tags) {
    for (const char* name : {"b", "B", "a"}) ok("create_tag", {{"input", {{"workspaceId", "unclassified"}, {"name", name}}}});
    EXPECT_EQ(err("create_tag", {{"input", {{"workspaceId", "unclassified"}, {"name", "b"}}}}), "insert_tag");
    EXPECT_EQ(err("create_tag", {{"input", {{"workspaceId", "nope"}, {"name", "b"}}}}), "insert_tag");
    auto tags = ok("list_tags", {{"workspaceId", "unclassified"}});
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0]["name"], "B");
    EXPECT_EQ(tags[1]["name"], "a");
    EXPECT_TRUE(tags[0]["color"].is_null());
    sql("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e', 'unclassified', 'task_board', 'x')");
    const std::string tag = tags[0]["id"];
    ok("tag_element", {{"elementId", "e"}, {"tagId", tag}});
    ok("tag_element", {{"elementId", "e"}, {"tagId", tag}});
    EXPECT_EQ(err("tag_element", {{"elementId", "nope"}, {"tagId", tag}}), "tag_element");
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM element_tags"), 1);
    ok("untag_element", {{"elementId", "e"}, {"tagId", tag}});
    ok("untag_element", {{"elementId", "e"}, {"tagId", tag}});
    EXPECT_EQ(*int_of("SELECT COUNT(*) FROM element_tags"), 0);
}

TEST_F(SettingsCommands, RecordAndValueFamilies) {
    auto row = ok("upsert_setting", {{"input", {{"key", "k"}, {"value", "bare"}}}});
    EXPECT_EQ(row["value"], "bare");
    EXPECT_NE(row["updatedAt"].get<std::string>().find("+00:00"), std::string::npos);
    EXPECT_FALSE(call("settings_get_value", {{"key", "k"}}));
    EXPECT_EQ(err("get_setting", {{"key", "missing"}}), "get_setting");
    EXPECT_TRUE(ok("settings_get_value", {{"key", "missing"}}).is_null());

    ok("settings_set_value", {{"key", "obj"}, {"value", {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}}});
    EXPECT_EQ(ok("get_setting", {{"key", "obj"}})["value"], R"({"a":{"b":null,"y":true},"z":1})");
    ok("settings_set_value", {{"key", "flag"}, {"value", true}});
    EXPECT_EQ(ok("settings_get_value", {{"key", "flag"}}), true);
    EXPECT_EQ(ok("get_setting", {{"key", "flag"}})["updatedAt"].get<std::string>().size(), 19u);

    ok("settings_seed_defaults", {{"defaults", {{"flag", false}, {"new", "x"}}}});
    EXPECT_EQ(ok("settings_get_value", {{"key", "flag"}}), true);
    EXPECT_EQ(ok("settings_get_value", {{"key", "new"}}), "x");
    auto all = ok("list_settings");
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]["key"], "flag");
}
