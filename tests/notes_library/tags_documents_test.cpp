// Tag definitions, card tags, content by tags, node tags and documents.
#include "notes_library/library_fixture.h"

using namespace quorlen;
using quorlen::testing::LibraryTest;

namespace {
// The tests often use ids such as "w", "n" or "m" that have no row of their own. That works where
// a command stores the id unchecked, and the foreign key errors below show where it does not.
class LibraryTags : public LibraryTest {};
}  // namespace

TEST_F(LibraryTags, DefinitionsDuplicatesAndCardTags) {
    EXPECT_EQ(ok("nl_get_tag_definitions", {{"workspaceId", "w"}}), Json::array());
    auto lower = ok("nl_create_tag_definition", {{"input", {{"workspaceId", "w"}, {"name", "alpha"}}}});
    EXPECT_EQ(lower["colour"], "#705278");
    // Arguments may also come as an array, read in field order: workspace, name, colour. The empty
    // colour is a given value, so the default does not replace it.
    auto upper = ok("nl_create_tag_definition", {{"input", Json::array({"w", "Zeta", ""})}});
    EXPECT_EQ(upper["colour"], "");
    // The whole stored record comes back, so the new colour "#000" is ignored and the existing
    // definition stays unchanged.
    auto duplicate = ok("nl_create_tag_definition", {{"input", {{"workspaceId", "w"}, {"name", "alpha"}, {"colour", "#000"}}}});
    EXPECT_EQ(duplicate, lower) << "a name the workspace has answers the stored definition";
    // Names are unique per workspace only: this "alpha" is a separate definition in "v", and the
    // list for "w" still has two entries.
    ok("nl_create_tag_definition", {{"input", {{"workspaceId", "v"}, {"name", "alpha"}}}});
    auto defs = ok("nl_get_tag_definitions", {{"workspaceId", "w"}});
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_EQ(defs[0]["name"], "Zeta") << "byte order: capitals first";
    // The text 'x' in created_at makes this row unreadable. The list skips it and keeps its two
    // entries instead of failing as a whole.
    exec("INSERT INTO nl_tag_definitions (id, workspace_id, name, colour, created_at) VALUES ('bad', 'w', 'b', 'c', 'x')");
    EXPECT_EQ(ok("nl_get_tag_definitions", {{"workspaceId", "w"}}).size(), 2u) << "an unreadable row is left out";

    // Merges the card ids into the required fields. With an empty object the tag is stored without
    // any card.
    auto apply = [&](Json extra) {
        Json input{{"workspaceId", "w"}, {"tagId", lower["id"]}};
        input.update(extra);
        return ok("nl_apply_tag", {{"input", input}});
    };
    auto on_node = apply({{"nodeId", "n"}});
    EXPECT_EQ(on_node["tagName"], "alpha");
    apply({{"nodeId", "n"}});
    apply({{"nodeId", "n"}, {"meetingId", "m"}});
    apply(Json::object());
    // Card ids match exactly, and an id left out matches only tags that lack it. Of the four tags
    // applied, two have the node alone, one has node and meeting, and one has no card.
    EXPECT_EQ(ok("nl_get_tags_for_card", {{"workspaceId", "w"}, {"nodeId", "n"}}).size(), 2u)
        << "applied twice, listed twice; the node-and-meeting tag is not the node's alone";
    EXPECT_EQ(ok("nl_get_tags_for_card", {{"workspaceId", "w"}, {"nodeId", "n"}, {"meetingId", "m"}}).size(), 1u);
    EXPECT_EQ(ok("nl_get_tags_for_card", {{"workspaceId", "w"}}).size(), 1u) << "no card ids: tags without a card";
    EXPECT_EQ(err("nl_apply_tag", {{"input", {{"workspaceId", "w"}, {"tagId", "ghost"}}}}), "FOREIGN KEY constraint failed");
    // Removal goes by the card tag's own id and not by the definition's, so the second tag with
    // the same definition on the same node remains.
    ok("nl_remove_card_tag", {{"cardTagId", on_node["id"]}});
    EXPECT_EQ(ok("nl_get_tags_for_card", {{"workspaceId", "w"}, {"nodeId", "n"}}).size(), 1u);
    ok("nl_delete_tag_definition", {{"tagId", lower["id"]}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM nl_card_tags"), 0) << "card tags go with their definition";
}

TEST_F(LibraryTags, ContentByTags) {
    EXPECT_EQ(ok("nl_get_content_by_tags", {{"workspaceId", "none"}, {"tagIds", Json::array()}}), Json::array());
    auto t1 = ok("nl_create_tag_definition", {{"input", {{"workspaceId", "w"}, {"name", "a"}}}})["id"];
    auto t2 = ok("nl_create_tag_definition", {{"input", {{"workspaceId", "w"}, {"name", "b"}}}})["id"];
    auto ws = ok("nl_create_workspace", {{"data", {{"name", "W"}}}})["id"];
    auto note = ok("nl_create_manual_note", {{"data", {{"workspaceId", ws}, {"title", "N"}}}})["id"];
    // m2 has neither a title nor a summary. It is tagged with t1 below, yet it must not appear
    // among the results.
    exec("INSERT INTO legacy_meetings (id, title) VALUES ('m1', 'Meet'), ('m2', NULL);"
         "INSERT INTO legacy_summaries (meeting_id, tldr) VALUES ('m1', 'short');");
    for (const auto& [meeting, tag] : {std::pair{"m1", t1}, {"m1", t2}, {"m2", t1}})
        ok("nl_apply_tag", {{"input", {{"workspaceId", "w"}, {"tagId", tag}, {"meetingId", meeting}}}});
    ok("nl_apply_tag", {{"input", {{"workspaceId", "w"}, {"tagId", t2}, {"manualNoteId", note}}}});
    // The same note is also tagged under another workspace, which the last check of this test
    // uses.
    ok("nl_apply_tag", {{"input", {{"workspaceId", "other"}, {"tagId", t1}, {"manualNoteId", note}}}});

    // m1 carries both tags and t1 is asked for twice, yet the meeting and the note are each listed
    // once.
    auto items = ok("nl_get_content_by_tags", {{"workspaceId", "w"}, {"tagIds", Json::array({t1, t2, t1})}});
    ASSERT_EQ(items.size(), 2u) << dump_json(items);
    // The order of the two items is not fixed, so each is picked out by its type.
    Json meeting = items[0]["type"] == "meeting" ? items[0] : items[1];
    Json manual = items[0]["type"] == "note" ? items[0] : items[1];
    EXPECT_EQ(meeting, (Json{{"id", "m1"}, {"summary", "short"}, {"title", "Meet"}, {"type", "meeting"}}));
    EXPECT_EQ(manual, (Json{{"id", note}, {"summary", nullptr}, {"title", "N"}, {"type", "note"}}));
    EXPECT_EQ(ok("nl_get_content_by_tags", {{"workspaceId", "w"}, {"tagIds", Json::array({"unused"})}}), Json::array());
    // The workspace is matched against the card tag's own workspace. The note was created in a
    // third workspace and t1 was defined in "w", but it is found under "other" because it was
    // tagged there.
    EXPECT_EQ(ok("nl_get_content_by_tags", {{"workspaceId", "other"}, {"tagIds", Json::array({t1})}}).size(), 1u);
}

TEST_F(LibraryTags, NodeTags) {
    auto ws = workspace();
    auto n1 = node(ws, "one");
    auto n2 = node(ws, "two");
    // Exactly one of the two ids must be set. A null counts as not set, but an empty string counts
    // as set, so "" together with "x" is refused as two ids.
    struct Case {
        Json data;
        const char* error;
    } refused[] = {
        {{{"nodeId", n1}}, "Either meeting_id or manual_note_id must be provided"},
        {{{"nodeId", n1}, {"meetingId", nullptr}, {"manualNoteId", nullptr}}, "Either meeting_id or manual_note_id must be provided"},
        {{{"nodeId", n1}, {"meetingId", ""}, {"manualNoteId", "x"}}, "Only one of meeting_id or manual_note_id may be set"},
        {{{"nodeId", "ghost"}, {"meetingId", "m"}}, "FOREIGN KEY constraint failed"},
        {{{"meetingId", "m"}}, "invalid args `data` for command `nl_add_tag`: missing field `nodeId`"},
    };
    for (const auto& c : refused) EXPECT_EQ(err("nl_add_tag", {{"data", c.data}}), c.error) << dump_json(c.data);
    EXPECT_EQ(count("SELECT COUNT(*) FROM nl_tags"), 0);

    // The meeting "m" has no row, so only the node side of a tag is held by a foreign key. The
    // answer to the insert leaves nodeName null, and the listing by meeting fills it in from the
    // node.
    auto tag = ok("nl_add_tag", {{"data", {{"nodeId", n1}, {"meetingId", "m"}}}});
    EXPECT_EQ(tag["manualNoteId"], nullptr);
    EXPECT_EQ(tag["nodeName"], nullptr);
    ok("nl_add_tag", {{"data", {{"nodeId", n1}, {"meetingId", "m"}}}});
    ok("nl_add_tag", {{"data", {{"nodeId", n2}, {"manualNoteId", "note"}}}});
    auto for_meeting = ok("nl_get_tags_for_meeting", {{"meetingId", "m"}});
    ASSERT_EQ(for_meeting.size(), 2u);
    EXPECT_EQ(for_meeting[0]["nodeName"], "one");
    EXPECT_EQ(for_meeting[0]["nodeColour"], "#705278");
    EXPECT_EQ(ok("nl_get_tags_for_node", {{"nodeId", n1}}).size(), 2u);

    // Each requested id gets a key, even one without a node or tags, so a caller can look up any
    // id it asked for.
    auto grouped = ok("nl_get_tags_for_nodes", {{"nodeIds", Json::array({n1, n1, n2, "empty"})}});
    EXPECT_EQ(grouped.size(), 3u) << "one key per distinct id";
    EXPECT_EQ(grouped[n1].size(), 2u) << "a repeated id lists each row once";
    EXPECT_EQ(grouped["empty"], Json::array());
    EXPECT_EQ(ok("nl_get_tags_for_nodes", {{"nodeIds", Json::array()}}), Json::object());

    Json many = Json::array();
    // Each id takes one bound variable, and SQLite's default limit is 32766 in a statement. This
    // list is one over it.
    for (int i = 0; i < 32767; ++i) many.push_back("n" + std::to_string(i));
    auto too_many = err("nl_get_tags_for_nodes", {{"nodeIds", many}});
    // The error quotes the whole SQL text with its thousands of placeholders, so a failure message
    // prints only the first 80 characters.
    EXPECT_TRUE(too_many.starts_with("too many SQL variables in SELECT id, node_id")) << too_many.substr(0, 80);
    EXPECT_NE(too_many.find(" at offset "), std::string::npos);
    many.erase(many.size() - 1);
    EXPECT_EQ(ok("nl_get_tags_for_nodes", {{"nodeIds", many}}).size(), 32766u) << "the limit itself is fine";

    // Two tags still tie n1 to the meeting. This call removes one, and deleting the node takes the
    // other with it.
    ok("nl_remove_tag", {{"tagId", tag["id"]}});
    ok("nl_delete_node", {{"id", n1}});
    EXPECT_EQ(ok("nl_get_tags_for_meeting", {{"meetingId", "m"}}), Json::array());
}

TEST_F(LibraryTags, DocumentsMatchAnchorsExactly) {
    EXPECT_EQ(ok("nl_get_documents", {{"workspaceId", "w"}}), Json::array());
    // The extra fields override the defaults, so a case can replace docType as well as add
    // anchors.
    auto create = [&](Json extra) {
        Json input{{"workspaceId", "w"}, {"title", "t"}, {"docType", "note"}};
        input.update(extra);
        return ok("nl_create_document", {{"input", input}});
    };
    auto loose = create(Json::object());
    EXPECT_EQ(loose["body"], nullptr);
    EXPECT_EQ(loose["fileSize"], nullptr);
    EXPECT_EQ(loose["createdAt"], loose["updatedAt"]);
    // All 14 fields are present in the answer even when unset, and unset ones are null instead of
    // missing.
    EXPECT_EQ(loose.size(), 14u);
    auto on_node = create({{"nodeId", "n"}, {"docType", "whatever"}});
    EXPECT_EQ(on_node["docType"], "whatever");
    // This document has two anchors, so it must show up neither in the list without anchors nor in
    // the list for the node alone.
    create({{"nodeId", "n"}, {"meetingId", "m"}});
    EXPECT_EQ(ok("nl_get_documents", {{"workspaceId", "w"}}), Json::array({loose}));
    EXPECT_EQ(ok("nl_get_documents", {{"workspaceId", "w"}, {"nodeId", "n"}}), Json::array({on_node}));

    // Fields read before the bad one are long enough to live on the heap: nothing read is leaked.
    const std::string long_id = "a workspace id longer than a short string";
    // The first input lacks a title and the second a docType, both after a long id has been read.
    // The third has a fractional file size, which is not accepted as an integer.
    for (const auto& bad : {Json{{"workspaceId", long_id}, {"docType", "note"}}, Json{{"workspaceId", long_id}, {"title", "t"}},
                            Json{{"workspaceId", "w"}, {"title", "t"}, {"docType", "n"}, {"fileSize", 1.5}}})
        EXPECT_TRUE(err("nl_create_document", {{"input", bad}}).starts_with("invalid args `input`")) << dump_json(bad);

    ok("nl_update_document", {{"input", {{"id", loose["id"]}, {"title", "new"}}}});
    auto read = ok("nl_get_document_by_id", {{"id", loose["id"]}});
    EXPECT_EQ(read["title"], "new");
    EXPECT_EQ(read["body"], nullptr);
    EXPECT_TRUE(ok("nl_get_document_by_id", {{"id", "none"}}).is_null());
    // Text in the numeric file_size column makes the row unreadable. The list leaves such a row
    // out, while reading it by id reports the error, so damage shows only when the document is
    // asked for directly.
    exec("UPDATE nl_documents SET file_size = 'big' WHERE id = '" + on_node["id"].get<std::string>() + "'");
    EXPECT_EQ(ok("nl_get_documents", {{"workspaceId", "w"}, {"nodeId", "n"}}), Json::array()) << "unreadable rows are left out";
    EXPECT_EQ(err("nl_get_document_by_id", {{"id", on_node["id"]}}), "Invalid column type Text at index: 10, name: file_size");
    ok("nl_delete_document", {{"docId", loose["id"]}});
    // A deleted document reads as null, just like an id that never existed, and neither is an
    // error.
    EXPECT_TRUE(ok("nl_get_document_by_id", {{"id", loose["id"]}}).is_null());
}
