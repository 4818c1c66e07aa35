// Library documents: written notes and attached files, anchored to cards.
#include "notes_library/documents.h"

#include "core/uuid.h"
#include "notes_library/common.h"
#include "notes_library/records.h"

namespace quorlen::notes_library {

using content::col_i64;
using content::col_opt_i64;
using content::col_opt_text;
using content::col_text;

Result<Json> map_document(const db::Statement& s) {
    Json d;
    d["id"] = QTRY(col_text(s, 0));
    d["workspaceId"] = QTRY(col_text(s, 1));
    d["nodeId"] = opt_json(QTRY(col_opt_text(s, 2)));
    d["meetingId"] = opt_json(QTRY(col_opt_text(s, 3)));
    d["manualNoteId"] = opt_json(QTRY(col_opt_text(s, 4)));
    d["title"] = QTRY(col_text(s, 5));
    d["docType"] = QTRY(col_text(s, 6));
    d["body"] = opt_json(QTRY(col_opt_text(s, 7)));
    d["filePath"] = opt_json(QTRY(col_opt_text(s, 8)));
    d["fileName"] = opt_json(QTRY(col_opt_text(s, 9)));
    d["fileSize"] = opt_json(QTRY(col_opt_i64(s, 10)));
    d["mimeType"] = opt_json(QTRY(col_opt_text(s, 11)));
    d["createdAt"] = QTRY(col_i64(s, 12));
    d["updatedAt"] = QTRY(col_i64(s, 13));
    return d;
}

void register_document_commands(lib::CommandRegistry& registry) {
    registry.sync("nl_get_documents", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto workspace = inv.arg<std::string>("workspaceId");
        auto node = inv.opt<std::string>("nodeId");
        auto meeting = inv.opt<std::string>("meetingId");
        auto manual_note = inv.opt<std::string>("manualNoteId");
        auto conn = QTRY(state.conn.lock());
        // IS matches a missing argument to NULL, and lets the node's index serve the look-up.
        auto stmt = QTRY(prepare(*conn, std::string("SELECT ") + kDocumentColumns +
                                            " FROM nl_documents WHERE workspace_id = ?1 AND node_id IS ?2"
                                            " AND meeting_id IS ?3 AND manual_note_id IS ?4"
                                            " ORDER BY created_at DESC"));
        stmt.bind_all(workspace, node, meeting, manual_note);
        return collect_lenient(stmt, map_document);
    });

    registry.sync("nl_get_document_by_id", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        auto stmt = QTRY(prepare(*conn, std::string("SELECT ") + kDocumentColumns + " FROM nl_documents WHERE id = ?1"));
        stmt.bind(1, id);
        if (!QTRY(stmt.step())) return Json(nullptr);
        return map_document(stmt);
    });

    registry.sync("nl_create_document", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto in = inv.arg<CreateDocumentInput>("input");
        auto conn = QTRY(state.conn.lock());
        const std::string id = uuid_v4();
        const auto now = now_millis();
        QCHECK(run(*conn,
                   std::string("INSERT INTO nl_documents (") + kDocumentColumns +
                       ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?13)",
                   id, in.workspace_id, in.node_id, in.meeting_id, in.manual_note_id, in.title, in.doc_type, in.body,
                   in.file_path, in.file_name, in.file_size, in.mime_type, now));
        Json d;
        d["id"] = id;
        d["workspaceId"] = in.workspace_id;
        d["nodeId"] = opt_json(in.node_id);
        d["meetingId"] = opt_json(in.meeting_id);
        d["manualNoteId"] = opt_json(in.manual_note_id);
        d["title"] = in.title;
        d["docType"] = in.doc_type;
        d["body"] = opt_json(in.body);
        d["filePath"] = opt_json(in.file_path);
        d["fileName"] = opt_json(in.file_name);
        d["fileSize"] = opt_json(in.file_size);
        d["mimeType"] = opt_json(in.mime_type);
        d["createdAt"] = now;
        d["updatedAt"] = now;
        return d;
    });

    registry.sync("nl_update_document", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto in = inv.arg<UpdateDocumentInput>("input");
        auto conn = QTRY(state.conn.lock());
        QCHECK(run(*conn,
                   "UPDATE nl_documents SET title = COALESCE(?2, title), body = COALESCE(?3, body), updated_at = ?4 "
                   "WHERE id = ?1",
                   in.id, in.title, in.body, now_millis()));
        return Json(nullptr);
    });

    registry.sync("nl_delete_document", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("docId");
        auto conn = QTRY(state.conn.lock());
        QCHECK(run(*conn, "DELETE FROM nl_documents WHERE id = ?1", id));
        return Json(nullptr);
    });
}

}  // namespace quorlen::notes_library
