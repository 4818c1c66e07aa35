// Node tags: a meeting or a manual note filed under a node of the tree.
#include <unordered_map>

#include "core/uuid.h"
#include "notes_library/common.h"
#include "notes_library/records.h"

namespace quorlen::notes_library {

namespace {

using content::col_i64;
using content::col_opt_text;
using content::col_text;

// A node tag from columns 0-4; the node's name and colour from 5 and 6 when `with_node`.
Result<Json> map_node_tag(const db::Statement& s, bool with_node) {
    // The JSON has the same seven keys in both modes; without the node, name and colour are null
    // instead of missing. The order of the columns is fixed by the selects that feed this
    // function, so a change there has to be made here too.
    Json t;
    t["id"] = QTRY(col_text(s, 0));
    t["nodeId"] = QTRY(col_text(s, 1));
    // A tag refers to a meeting or to a manual note, so one of these two columns is normally NULL
    // and becomes JSON null.
    t["meetingId"] = opt_json(QTRY(col_opt_text(s, 2)));
    t["manualNoteId"] = opt_json(QTRY(col_opt_text(s, 3)));
    t["createdAt"] = QTRY(col_i64(s, 4));
    t["nodeName"] = with_node ? Json(QTRY(col_text(s, 5))) : Json(nullptr);
    t["nodeColour"] = with_node ? Json(QTRY(col_text(s, 6))) : Json(nullptr);
    return t;
}

}  // namespace

// Registers the commands over nl_tags. The three readers pass their rows through map_node_tag;
// adding a tag builds the same shape by hand.
void register_node_tag_commands(lib::CommandRegistry& registry) {
    registry.sync("nl_get_tags_for_meeting", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto meeting = inv.arg<std::string>("meetingId");
        auto conn = QTRY(state.conn.lock());
        // Node name and colour are fetched along as columns 5 and 6. The inner join also means
        // that a tag whose node has no row in nl_nodes isn't listed.
        auto stmt = QTRY(prepare(*conn,
                                 "SELECT t.id, t.node_id, t.meeting_id, t.manual_note_id, t.created_at,\n"
                                 "n.name, n.colour\nFROM nl_tags t\nJOIN nl_nodes n ON n.id = t.node_id\n"
                                 "WHERE t.meeting_id = ?1"));
        stmt.bind(1, meeting);
        // The flag has to be true only for a select with all seven columns, as here.
        return collect_strict(stmt, [](const db::Statement& s) { return map_node_tag(s, true); });
    });

    registry.sync("nl_get_tags_for_node", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto node = inv.arg<std::string>("nodeId");
        auto conn = QTRY(state.conn.lock());
        // Only the five tag columns are selected, hence the false below: columns 5 and 6 don't
        // exist in this result. Newest tags come first.
        auto stmt = QTRY(prepare(*conn,
                                 "SELECT id, node_id, meeting_id, manual_note_id, created_at\n"
                                 "FROM nl_tags WHERE node_id = ?1 ORDER BY created_at DESC"));
        stmt.bind(1, node);
        return collect_strict(stmt, [](const db::Statement& s) { return map_node_tag(s, false); });
    });

    registry.sync("nl_get_tags_for_nodes", [](lib::Invocation& inv) -> Result<Json> {
        auto ids = inv.arg<std::vector<std::string>>("nodeIds");
        // An empty list is answered with an empty object, without taking the lock or running a
        // query.
        if (ids.empty()) return Json::object();
        auto& state = db_state(inv);
        auto conn = QTRY(state.conn.lock());
        std::string sql = "SELECT id, node_id, meeting_id, manual_note_id, created_at\nFROM nl_tags WHERE node_id IN (";
        // Room for the rest of the statement: n placeholders with their commas take 2n - 1
        // characters, and the closing part fits into the 32.
        sql.reserve(sql.size() + ids.size() * 2 + 32);
        // Three identifiers give "?,?,?". Only placeholders enter the SQL text; the identifiers
        // are bound afterwards.
        for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
        sql += ") ORDER BY created_at DESC";
        auto stmt = QTRY(prepare(*conn, sql));
        // SQLite counts parameters from 1, so ids[0] goes to parameter 1. An identifier given
        // twice is bound twice, but IN still returns each row once.
        for (std::size_t i = 0; i < ids.size(); ++i) stmt.bind(static_cast<int>(i + 1), ids[i]);
        // Grouped in memory: one array per distinct identifier, filled in the statement's order.
        std::unordered_map<std::string, std::size_t> slot_of;
        std::vector<std::string> keys;
        slot_of.reserve(ids.size());
        // For a, b, a the keys become a, b with slots 0 and 1: the second a finds its slot taken
        // and adds no key. keys.size() is read before the push, so a slot is always the index of
        // its key.
        for (const auto& id : ids)
            if (slot_of.try_emplace(id, keys.size()).second) keys.push_back(id);
        // Every key starts with an empty array, so a node without tags still appears in the reply.
        std::vector<Json> lists(keys.size(), Json::array());
        while (QTRY(stmt.step())) {
            auto tag = QTRY(map_node_tag(stmt, false));
            // The reference points into the tag, so the lookup has to be finished before the tag
            // is moved into its list.
            auto it = slot_of.find(tag["nodeId"].get_ref<const std::string&>());
            if (it != slot_of.end()) lists[it->second].push_back(std::move(tag));
        }
        // The keys are distinct, so they go straight into the object's storage instead of
        // through its insert, which searches the keys so far (quadratic for thousands of ids).
        Json out = Json::object();
        // The object type is a vector of key and value pairs underneath, which is why it can be
        // reserved and appended to. Nothing checks for duplicates on this way; the slots above
        // have already removed them.
        auto& entries = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
        entries.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) entries.emplace_back(std::move(keys[i]), std::move(lists[i]));
        return out;
    });

    registry.sync("nl_add_tag", [](lib::Invocation& inv) -> Result<Json> {
        auto input = inv.arg<AddNodeTagInput>("data");
        // Together the two tests demand exactly one target. They run before the lock, so a bad
        // request doesn't wait for the database.
        if (!input.meeting_id && !input.manual_note_id) return fail("Either meeting_id or manual_note_id must be provided");
        if (input.meeting_id && input.manual_note_id) return fail("Only one of meeting_id or manual_note_id may be set");
        auto& state = db_state(inv);
        auto conn = QTRY(state.conn.lock());
        const std::string id = uuid_v4();
        const auto now = now_millis();
        // The target that wasn't given is stored as NULL.
        QCHECK(run(*conn,
                   "INSERT INTO nl_tags (id, node_id, meeting_id, manual_note_id, created_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   id, input.node_id, input.meeting_id, input.manual_note_id, now));
        // Has the same keys as map_node_tag gives without the node, so the caller can treat a new
        // tag like a listed one.
        return Json{{"id", id},
                    {"nodeId", input.node_id},
                    {"meetingId", opt_json(input.meeting_id)},
                    {"manualNoteId", opt_json(input.manual_note_id)},
                    {"createdAt", now},
                    {"nodeName", nullptr},
                    {"nodeColour", nullptr}};
    });

    registry.sync("nl_remove_tag", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("tagId");
        auto conn = QTRY(state.conn.lock());
        QCHECK(run(*conn, "DELETE FROM nl_tags WHERE id = ?1", id));
        return Json(nullptr);
    });
}

}  // namespace quorlen::notes_library
