// Profile, interest and tag commands: the edge cases of each as tables over one database.
#include "core/log.h"
#include "profile_fixture.h"

namespace quorlen::memory::profile::testing {
namespace {

class VocabularyCommands : public ProfileTest {};

TEST_F(VocabularyCommands, ProfileUpsertAndGet) {
    EXPECT_TRUE(ok("mem_profile_get").is_null());
    // primaryDomains is JSON text inside a string, with a space after the comma, so parsing it and
    // writing it compactly again would show as a difference.
    Json input{{"identityDescriptor", "Analyst"}, {"primaryDomains", R"(["Finance", "Tech"])"}, {"workingStyleHints", "calm"},
               {"stability", 0.8}, {"setupMode", "manual"}};
    Json first = ok("mem_profile_upsert", Json{{"input", input}});
    EXPECT_EQ(first["primaryDomains"], R"(["Finance", "Tech"])") << "the stored text itself";
    // The stability keeps double precision: through a 32-bit float it would print as
    // 0.800000011920929.
    EXPECT_EQ(dump_json(first["stability"]), "0.8");
    EXPECT_EQ(ok("mem_profile_get"), first);

    input.erase("workingStyleHints");
    Json second = ok("mem_profile_upsert", Json{{"input", input}});
    EXPECT_TRUE(second["workingStyleHints"].is_null()) << "an absent hint overwrites the stored one";
    // A second upsert keeps the creation time, and the count below shows that it adds no second
    // row.
    EXPECT_EQ(second["createdAt"], first["createdAt"]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_user_profile"), 1);

    for (auto [key, value] : {std::pair<const char*, Json>{"stability", 1.2}, {"setupMode", "later"}}) {
        Json bad = input;
        bad[key] = value;
        EXPECT_EQ(err("mem_profile_upsert", Json{{"input", bad}}), "upsert_user_profile") << key;
    }
    EXPECT_EQ(ok("mem_profile_get"), second) << "a refused upsert leaves the row";
    // An array in place of the text fails while the arguments are read, so the answer names the
    // type problem and not the database label.
    Json array_domains = input;
    array_domains["primaryDomains"] = Json::array({"x"});
    EXPECT_EQ(err("mem_profile_upsert", Json{{"input", array_domains}}),
              "invalid args `input` for command `mem_profile_upsert`: invalid type: a sequence, expected a string");
}

TEST_F(VocabularyCommands, InterestEdges) {
    Json added = ok("mem_interest_add", Json{{"input", Json{{"name", "Deep Work"}, {"displayName", "Deep Work"},
                                                            {"description", ""}, {"weight", 1}, {"source", "user_declared"}}}});
    EXPECT_EQ(added["name"], "Deep Work") << "names are stored as given";
    EXPECT_EQ(dump_json(added["weight"]), "1.0");
    EXPECT_EQ(added["isActive"], 1);
    // The fixture leaves the embedder unset, so the new row has no vector.
    EXPECT_TRUE(added["embeddingId"].is_null());
    const std::string id = added["id"];

    // One rule is broken per row: a taken name, a weight of 2, a source that interests do not
    // accept. The same user_manual is fine for cluster memberships, so the accepted sources differ
    // between tables.
    const std::pair<Json, std::string> refused[] = {
        {Json{{"name", "Deep Work"}, {"displayName", "x"}, {"description", ""}, {"weight", 1}, {"source", "user_declared"}}, "insert_interest"},
        {Json{{"name", "w2"}, {"displayName", "x"}, {"description", ""}, {"weight", 2}, {"source", "user_declared"}}, "insert_interest"},
        {Json{{"name", "s"}, {"displayName", "x"}, {"description", ""}, {"weight", 1}, {"source", "user_manual"}}, "insert_interest"},
    };
    for (const auto& [input, message] : refused) EXPECT_EQ(err("mem_interest_add", Json{{"input", input}}), message) << dump_json(input);

    Json update{{"displayName", "Focus"}, {"description", "new"}, {"weight", 0.5}};
    // Updating an unknown id is an error, whereas deprecating one below passes silently.
    EXPECT_EQ(err("mem_interest_update", Json{{"id", "nope"}, {"input", update}}), "interest not found after update");
    update["weight"] = 3;
    EXPECT_EQ(err("mem_interest_update", Json{{"id", id}, {"input", update}}), "update_interest");

    // The tag has to exist before its interest is retired, so that the list below can show it
    // still there.
    const std::string tag = add_tag(id, "t1");
    EXPECT_TRUE(ok("mem_interest_deprecate", Json{{"id", "nope"}}).is_null());
    EXPECT_TRUE(ok("mem_interest_deprecate", Json{{"id", id}}).is_null());
    EXPECT_TRUE(ok("mem_interests_list").empty());
    EXPECT_EQ(ok("mem_tags_list").size(), 1u) << "a retired interest's tags stay listed";
    // The shared input still holds the refused 3, so a valid weight is set again before the next
    // update.
    update["weight"] = 0.25;
    EXPECT_EQ(ok("mem_interest_update", Json{{"id", id}, {"input", update}})["isActive"], 0) << "stays retired";
    EXPECT_EQ(err("mem_interest_add", Json{{"input", Json{{"name", "Deep Work"}, {"displayName", "x"}, {"description", ""},
                                                          {"weight", 1}, {"source", "user_declared"}}}}),
              "insert_interest")
        << "a retired name stays taken";
    (void)tag;
}

TEST_F(VocabularyCommands, TagEdges) {
    const std::string home = add_interest("home");
    const std::string other = add_interest("other");
    Json zeta = ok("mem_tag_add", Json{{"input", Json{{"interestId", home}, {"name", "Deep Work"}, {"displayName", "Zeta"},
                                                      {"weight", 2.5}, {"source", "ai_proposed"}}}});
    EXPECT_EQ(zeta["name"], "Deep Work");
    EXPECT_TRUE(zeta["description"].is_null());
    EXPECT_EQ(zeta["useCount"], 0);
    EXPECT_EQ(dump_json(zeta["weight"]), "2.5") << "tag weights have no range";
    EXPECT_EQ(zeta["createdAt"], zeta["updatedAt"]);
    add_tag(other, "alpha_tag", "alpha");

    // Z is byte 0x5A and a is 0x61, so Zeta comes before alpha; an order that ignores case would
    // give the reverse.
    Json names = Json::array();
    for (const auto& t : ok("mem_tags_list")) names.push_back(t["displayName"]);
    EXPECT_EQ(names, Json::array({"Zeta", "alpha"})) << "byte order: capitals first";
    EXPECT_EQ(ok("mem_tags_list", Json{{"interestId", other}}).size(), 1u);
    EXPECT_TRUE(ok("mem_tags_list", Json{{"interestId", "nobody"}}).empty());

    auto add = [&](Json input) { return err("mem_tag_add", Json{{"input", std::move(input)}}); };
    // Deep Work already belongs to home, so tag names are unique across all interests, not just
    // within one.
    EXPECT_EQ(add(Json{{"interestId", other}, {"name", "Deep Work"}, {"displayName", "d"}, {"weight", 1}, {"source", "user_declared"}}), "insert_tag");
    EXPECT_EQ(add(Json{{"interestId", "nope"}, {"name", "n1"}, {"displayName", "d"}, {"weight", 1}, {"source", "user_declared"}}), "insert_tag");
    EXPECT_EQ(add(Json{{"interestId", home}, {"name", "n2"}, {"displayName", "d"}, {"weight", 1}, {"source", "user_manual"}}), "insert_tag");
    // A missing weight is caught while the arguments are read, before the database, hence the full
    // message instead of the label.
    EXPECT_EQ(add(Json{{"interestId", home}, {"name", "n3"}, {"displayName", "d"}, {"source", "user_declared"}}),
              "invalid args `input` for command `mem_tag_add`: missing field `weight`");
    // Zeta and alpha are the two; none of the four refused adds left a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tags"), 2);

    const std::string id = zeta["id"];
    // The tag was added without a description, so one is put there by SQL for the update to clear.
    exec("UPDATE mem_tags SET description = 'old' WHERE id = '" + id + "'");
    Json edited = ok("mem_tag_update", Json{{"id", id}, {"input", Json{{"displayName", "Zed"}, {"weight", 0.5}}}});
    EXPECT_TRUE(edited["description"].is_null()) << "an absent description clears it";
    EXPECT_EQ(err("mem_tag_update", Json{{"id", "nope"}, {"input", Json{{"displayName", "x"}, {"weight", 1}}}}), "tag not found after update");
    EXPECT_TRUE(ok("mem_tag_deprecate", Json{{"id", "nope"}}).is_null());
    ok("mem_tag_deprecate", Json{{"id", id}});
    EXPECT_EQ(ok("mem_tags_list").size(), 1u);
    // A retired tag can still be edited, but the edit does not make it active again.
    EXPECT_EQ(ok("mem_tag_update", Json{{"id", id}, {"input", Json{{"displayName", "Z"}, {"weight", 1}}}})["isActive"], 0);
    // Home is retired by SQL here; a tag added under a retired interest is still accepted and
    // starts active.
    exec("UPDATE mem_interests SET is_active = 0 WHERE id = '" + home + "'");
    EXPECT_EQ(ok("mem_tag_add", Json{{"input", Json{{"interestId", home}, {"name", "late"}, {"displayName", "L"},
                                                    {"weight", 1}, {"source", "user_declared"}}}})["isActive"], 1);
}

TEST_F(VocabularyCommands, RefusedWritesAnswerTheLabelAndLogTheirCause) {
    // These rows are valid, so that the cases below break one constraint at a time: home is the
    // taken name, and the tag and cluster leave the 1.5 weight as the one problem.
    const std::string home = add_interest("home");
    const std::string tag = add_tag(home, "t");
    const std::string cluster = add_cluster("c");
    auto interest = [](const char* name, double weight, const char* source) {
        return Json{{"input", Json{{"name", name}, {"displayName", "x"}, {"description", ""}, {"weight", weight}, {"source", source}}}};
    };
    // The answer is what the caller gets; the cause must appear in the log and not in the answer.
    struct Case {
        const char* command;
        Json args;
        const char* answer;
        const char* cause;
    };
    // The first two cases share command and label, so the log is the one place where a bad source
    // can be told from a taken name.
    const Case cases[] = {
        {"mem_interest_add", interest("s", 1, "bogus"), "insert_interest", "CHECK constraint failed"},
        {"mem_interest_add", interest("home", 1, "user_declared"), "insert_interest", "UNIQUE constraint failed"},
        {"mem_interest_update", Json{{"id", home}, {"input", Json{{"displayName", "x"}, {"description", ""}, {"weight", 3}}}},
         "update_interest", "CHECK constraint failed"},
        {"mem_tag_add", Json{{"input", Json{{"interestId", "nope"}, {"name", "n"}, {"displayName", "d"}, {"weight", 1}, {"source", "user_declared"}}}},
         "insert_tag", "FOREIGN KEY constraint failed"},
        {"mem_profile_upsert", Json{{"input", Json{{"identityDescriptor", ""}, {"primaryDomains", "[]"}, {"stability", 1.2}, {"setupMode", "done"}}}},
         "upsert_user_profile", "CHECK constraint failed"},
        {"mem_cluster_add", Json{{"input", Json{{"name", "k"}, {"displayName", "k"}, {"description", ""}, {"weight", 1}, {"source", "bogus"}}}},
         "cluster_insert", "CHECK constraint failed"},
        {"mem_cluster_assign_tag", Json{{"tagId", tag}, {"clusterId", cluster}, {"weight", 1.5}, {"source", "user_manual"}},
         "tag_cluster_insert", "CHECK constraint failed"},
    };
    for (const auto& c : cases) {
        // Old lines are dropped first, or a line from an earlier case with the same command and
        // label could pass for this one.
        log::clear_recent_lines();
        EXPECT_EQ(err(c.command, c.args), c.answer) << c.command << ": the answer is the label alone";
        // For the first case this gives "mem_interest_add failed: insert_interest: ".
        const std::string expected = std::string(c.command) + " failed: " + c.answer + ": ";
        // Both parts must stand in the same line; a label in one and a cause in another do not
        // count.
        bool logged = false;
        for (const auto& line : log::recent_lines())
            logged = logged || (line.find(expected) != std::string::npos && line.find(c.cause) != std::string::npos);
        EXPECT_TRUE(logged) << c.command << " should log \"" << expected << "...\" with \"" << c.cause << "\"";
    }
}

TEST_F(VocabularyCommands, AddCommandsStoreAVectorBestEffort) {
    // No embedder connected: the rows are added and simply have no vector.
    const std::string plain = add_interest("plain");
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), 0);
    use_test_embedder();
    const std::string interest = add_interest("work", "Work");
    const std::string tag = add_tag(interest, "focus", "Focus");
    const std::string cluster = add_cluster("deep");
    // The text is the display name, a dash and the description. A tag without a description keeps
    // the separator with nothing after it. The interest plain is missing from the list, so
    // connecting an embedder later did not embed the row added before.
    EXPECT_EQ(embedded, (std::vector<std::string>{"Work — d work", "Focus — ", "deep — c deep"}));
    // The 4 is the length of the test embedder's vectors; sorting by kind puts cluster before
    // interest before tag.
    EXPECT_EQ(column("SELECT parent_kind || ':' || parent_id || ':' || dim FROM embeddings ORDER BY parent_kind"),
              (std::vector<std::string>{"mem_cluster:" + cluster + ":4", "mem_interest:" + interest + ":4", "mem_tag:" + tag + ":4"}));
    (void)plain;
}

}  // namespace
}  // namespace quorlen::memory::profile::testing
