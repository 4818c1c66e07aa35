// Tag definitions per workspace, card tags that apply them, and the content that carries them.
#include "core/uuid.h"
#include "db/row_fields.h"
#include "notes_library/common.h"
#include "notes_library/records.h"

namespace quorlen::notes_library {
namespace {

// A tag as the workspace defines it. Cards refer to it by id, so its name and colour are stored
// once.
struct TagDefinitionRow {
    std::string id, workspace_id, name, colour;
    std::int64_t created_at = 0;
};

// A tag on one card, joined with its definition: id is the row in nl_card_tags, tag_id the
// definition. nl_remove_card_tag takes the first, nl_delete_tag_definition the second.
struct CardTagRow {
    std::string id, tag_id, tag_name, tag_colour;
};

}  // namespace
}  // namespace quorlen::notes_library

template <>
struct quorlen::fields::Record<quorlen::notes_library::TagDefinitionRow> {
    using R = quorlen::notes_library::TagDefinitionRow;
    static constexpr const char* name = "TagDefinitionRow";
    // Both statements that read this row list their columns in this order; change all three
    // together.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("workspaceId", &R::workspace_id), required("name", &R::name),
        required("colour", &R::colour), required("createdAt", &R::created_at)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::CardTagRow> {
    using R = quorlen::notes_library::CardTagRow;
    static constexpr const char* name = "CardTagRow";
    // Values are matched by position, not by column name: the query in nl_get_tags_for_card
    // returns ct.id, td.id, td.name and td.colour, which land in id, tagId, tagName and tagColour.
    // Swapping the two ids there would still compile and run.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("tagId", &R::tag_id), required("tagName", &R::tag_name),
        required("tagColour", &R::tag_colour)};
};

namespace quorlen::notes_library {

namespace {

using content::col_opt_text;
using content::col_text;

}  // namespace

// Definitions and their uses on cards live in two tables, nl_tag_definitions and nl_card_tags. The
// handlers below keep them apart: creating a definition tags nothing, and removing a card tag
// leaves the definition in place.
void register_card_tag_commands(lib::CommandRegistry& registry) {
    registry.sync("nl_get_tag_definitions", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto workspace = inv.arg<std::string>("workspaceId");
        auto conn = QTRY(state.conn.lock());
        auto stmt = QTRY(prepare(*conn,
                                 "SELECT id, workspace_id, name, colour, created_at\n"
                                 "FROM nl_tag_definitions WHERE workspace_id = ?1 ORDER BY name"));
        stmt.bind(1, workspace);
        // Lenient reading: a definition that cannot be read is left out and the others are still
        // listed.
        return collect_lenient(stmt, db::rows::read_json<TagDefinitionRow>);
    });

    registry.sync("nl_create_tag_definition", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<CreateTagInput>("input");
        auto conn = QTRY(state.conn.lock());
        const std::string id = uuid_v4();
        const auto now = now_millis();
        // The default colour applies only when the caller gives none, and it matters only for a
        // new row, since the ignored insert below does not recolour an existing definition.
        const std::string colour = input.colour.value_or("#705278");
        QCHECK(run(*conn,
                   "INSERT OR IGNORE INTO nl_tag_definitions (id, workspace_id, name, colour, created_at)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   id, input.workspace_id, input.name, colour, now));
        // A name the workspace already has keeps its stored definition; answering that one
        // (not the identifier of a row that was never written) lets the caller use the answer.
        auto stmt = QTRY(prepare(*conn,
                                 "SELECT id, workspace_id, name, colour, created_at FROM nl_tag_definitions "
                                 "WHERE workspace_id = ?1 AND name = ?2"));
        // Looks the row up by workspace and name rather than by the new id, because the new id is
        // not in the table when the insert was ignored.
        stmt.bind_all(input.workspace_id, input.name);
        QCHECK(content::step_row(stmt));
        return db::rows::read_json<TagDefinitionRow>(stmt);
    });

    registry.sync("nl_delete_tag_definition", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("tagId");
        auto conn = QTRY(state.conn.lock());
        // This statement names only the definition. nl_get_tags_for_card uses an inner join, so a
        // card tag whose definition is gone is not listed there.
        QCHECK(run(*conn, "DELETE FROM nl_tag_definitions WHERE id = ?1", id));
        return Json(nullptr);
    });

    // Ties a tag to a card. The card is given by node, meeting or manual note, each in its own
    // column, and nl_get_tags_for_card later compares all three.
    registry.sync("nl_apply_tag", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<ApplyTagInput>("input");
        auto conn = QTRY(state.conn.lock());
        const std::string id = uuid_v4();
        const auto now = now_millis();
        QCHECK(run(*conn,
                   "INSERT OR IGNORE INTO nl_card_tags\n"
                   "(id, workspace_id, tag_id, node_id, meeting_id, manual_note_id, created_at)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   id, input.workspace_id, input.tag_id, input.node_id, input.meeting_id, input.manual_note_id, now));
        // The input carries only the tag's id, so the name and colour for the answer come from the
        // stored definition.
        auto stmt = QTRY(prepare(*conn, "SELECT id, workspace_id, name, colour, created_at FROM nl_tag_definitions WHERE id = ?1"));
        stmt.bind(1, input.tag_id);
        QCHECK(content::step_row(stmt));
        // Column numbers start at 0 and follow the SELECT above: 0 is id, 2 name and 3 colour; 1
        // and 4 (workspace and creation time) are not needed.
        auto tag_id = QTRY(col_text(stmt, 0));
        auto tag_name = QTRY(col_text(stmt, 2));
        auto tag_colour = QTRY(col_text(stmt, 3));
        return Json{{"id", id}, {"tagId", std::move(tag_id)}, {"tagName", std::move(tag_name)}, {"tagColour", std::move(tag_colour)}};
    });

    registry.sync("nl_remove_card_tag", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("cardTagId");
        auto conn = QTRY(state.conn.lock());
        QCHECK(run(*conn, "DELETE FROM nl_card_tags WHERE id = ?1", id));
        return Json(nullptr);
    });

    // Lists the tags of exactly one card. An argument left out is a condition too: its column must
    // be NULL.
    registry.sync("nl_get_tags_for_card", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto workspace = inv.arg<std::string>("workspaceId");
        auto node = inv.opt<std::string>("nodeId");
        auto meeting = inv.opt<std::string>("meetingId");
        auto manual_note = inv.opt<std::string>("manualNoteId");
        auto conn = QTRY(state.conn.lock());
        // In SQL a comparison with NULL is not true, even NULL = NULL, so each column needs the
        // extra IS NULL branch. With nodeId "n1" alone, a row matches when node_id is "n1" and
        // both meeting_id and manual_note_id are NULL.
        auto stmt = QTRY(prepare(*conn,
                                 "SELECT ct.id, td.id, td.name, td.colour\n"
                                 "FROM nl_card_tags ct\n"
                                 "JOIN nl_tag_definitions td ON td.id = ct.tag_id\n"
                                 "WHERE ct.workspace_id = ?1\n"
                                 "AND ((?2 IS NULL AND ct.node_id IS NULL) OR ct.node_id = ?2)\n"
                                 "AND ((?3 IS NULL AND ct.meeting_id IS NULL) OR ct.meeting_id = ?3)\n"
                                 "AND ((?4 IS NULL AND ct.manual_note_id IS NULL) OR ct.manual_note_id = ?4)"));
        stmt.bind_all(workspace, node, meeting, manual_note);
        return collect_lenient(stmt, db::rows::read_json<CardTagRow>);
    });

    // Finds meetings and notes that carry at least one of the given tags. The two halves of the
    // UNION return the same four columns, and the type text tells them apart. DISTINCT and UNION
    // drop repeats, so a meeting with two of the tags comes out once.
    registry.sync("nl_get_content_by_tags", [](lib::Invocation& inv) -> Result<Json> {
        auto workspace = inv.arg<std::string>("workspaceId");
        auto tags = inv.arg<std::vector<std::string>>("tagIds");
        // No tags match nothing, so the answer is an empty list before the connection is locked.
        if (tags.empty()) return Json::array();
        auto& state = db_state(inv);
        auto conn = QTRY(state.conn.lock());
        std::string list;
        // Builds only placeholders, and the ids themselves are bound later. Numbering starts at 2
        // because ?1 is the workspace: three tags give "?2,?3,?4".
        for (std::size_t i = 0; i < tags.size(); ++i) list += (i ? ",?" : "?") + std::to_string(i + 2);
        // A meeting's summary text is the tldr of its stored summary.
        const std::string sql =
            "SELECT DISTINCT m.id, m.title, s.tldr, 'meeting' as type\nFROM legacy_meetings m\n"
            "JOIN nl_card_tags ct ON ct.meeting_id = m.id\n"
            "LEFT JOIN legacy_summaries s ON s.meeting_id = m.id\n"
            "WHERE ct.workspace_id = ?1 AND ct.tag_id IN (" + list + ")\nUNION\n"
            "SELECT DISTINCT n.id, n.title, n.body, 'note' as type\nFROM nl_manual_notes n\n"
            "JOIN nl_card_tags ct ON ct.manual_note_id = n.id\n"
            "WHERE ct.workspace_id = ?1 AND ct.tag_id IN (" + list + ")";
        auto stmt = QTRY(prepare(*conn, sql));
        stmt.bind(1, workspace);
        // Tag i belongs to parameter i + 2, as in the list above. Both halves of the UNION use the
        // same numbers, so each value is bound once.
        for (std::size_t i = 0; i < tags.size(); ++i) stmt.bind(static_cast<int>(i + 2), tags[i]);
        return collect_lenient(stmt, [](const db::Statement& s) -> Result<Json> {
            Json item;
            item["id"] = QTRY(col_text(s, 0));
            // Column 2 is the tldr for a meeting and the body for a note. The LEFT JOIN keeps a
            // meeting without a stored summary, which gives null here.
            item["summary"] = opt_json(QTRY(col_opt_text(s, 2)));
            item["title"] = QTRY(col_text(s, 1));
            item["type"] = QTRY(col_text(s, 3));
            return item;
        });
    });
}

}  // namespace quorlen::notes_library
