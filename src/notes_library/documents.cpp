// Library documents: written notes and attached files, anchored to cards.
#include "notes_library/documents.h"

#include "core/uuid.h"
#include "db/row_fields.h"
#include "notes_library/common.h"
#include "notes_library/records.h"

template <>
struct quorlen::fields::Record<quorlen::notes_library::DocumentRow> {
    using R = quorlen::notes_library::DocumentRow;
    static constexpr const char* name = "DocumentRow";
    // Fourteen entries in the order of the table's columns as nl_create_document writes them. The
    // three anchors, the body and the file details may be missing; the other fields must be
    // present for a row to read.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("workspaceId", &R::workspace_id), optional("nodeId", &R::node_id),
        optional("meetingId", &R::meeting_id), optional("manualNoteId", &R::manual_note_id),
        required("title", &R::title), required("docType", &R::doc_type), optional("body", &R::body),
        optional("filePath", &R::file_path), optional("fileName", &R::file_name),
        optional("fileSize", &R::file_size), optional("mimeType", &R::mime_type),
        required("createdAt", &R::created_at), required("updatedAt", &R::updated_at)};
};

namespace quorlen::notes_library {

// Used both as the row mapper of nl_get_documents and for the single row of nl_get_document_by_id,
// so a document has the same JSON shape in both.
Result<Json> map_document(const db::Statement& s) { return db::rows::read_json<DocumentRow>(s); }

// Goes through the same Record list as map_document, which keeps a newly created document in the
// same shape as one read from the table.
Json to_json(const DocumentRow& d) { return db::rows::to_json(d); }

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
        // All three anchors take part even when absent. With only nodeId given, a document that is
        // also tied to a meeting does not match; with none given, only documents without an anchor
        // do.
        stmt.bind_all(workspace, node, meeting, manual_note);
        // A document that cannot be read is left out of this list, while nl_get_document_by_id
        // reports the failure for the same row.
        return collect_lenient(stmt, map_document);
    });

    registry.sync("nl_get_document_by_id", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        auto stmt = QTRY(prepare(*conn, std::string("SELECT ") + kDocumentColumns + " FROM nl_documents WHERE id = ?1"));
        stmt.bind(1, id);
        // No such document is an ordinary answer, null, and not an error; a failing step still
        // returns its error through QTRY.
        if (!QTRY(stmt.step())) return Json(nullptr);
        return map_document(stmt);
    });

    registry.sync("nl_create_document", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto in = inv.arg<CreateDocumentInput>("input");
        auto conn = QTRY(state.conn.lock());
        const std::string id = uuid_v4();
        const auto now = now_millis();
        // Thirteen values fill fourteen columns: ?13 is used twice, so a new document starts with
        // equal creation and update times. The arguments must stay in the order of
        // kDocumentColumns, since they are bound by position.
        QCHECK(run(*conn,
                   std::string("INSERT INTO nl_documents (") + kDocumentColumns +
                       ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?13)",
                   id, in.workspace_id, in.node_id, in.meeting_id, in.manual_note_id, in.title, in.doc_type, in.body,
                   in.file_path, in.file_name, in.file_size, in.mime_type, now));
        // Answers from the values just written, without a second query. The row is filled by
        // position, so the order here has to follow the members of DocumentRow.
        return to_json(DocumentRow{id, in.workspace_id, in.node_id, in.meeting_id, in.manual_note_id, in.title,
                                   in.doc_type, in.body, in.file_path, in.file_name, in.file_size, in.mime_type, now,
                                   now});
    });

    registry.sync("nl_update_document", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto in = inv.arg<UpdateDocumentInput>("input");
        auto conn = QTRY(state.conn.lock());
        // COALESCE keeps the stored value when the bound one is NULL. A new title without a body
        // changes the title, keeps the body and moves updated_at. An empty text is not NULL and
        // does replace the old one, but this statement cannot set a body back to NULL.
        QCHECK(run(*conn,
                   "UPDATE nl_documents SET title = COALESCE(?2, title), body = COALESCE(?3, body), updated_at = ?4 "
                   "WHERE id = ?1",
                   in.id, in.title, in.body, now_millis()));
        // The count of changed rows is not checked, so an unknown id gives the same null answer as
        // a real update.
        return Json(nullptr);
    });

    registry.sync("nl_delete_document", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("docId");
        auto conn = QTRY(state.conn.lock());
        // Deletes by the document's own id, whichever card it is anchored to; an id without a row
        // is no error.
        QCHECK(run(*conn, "DELETE FROM nl_documents WHERE id = ?1", id));
        return Json(nullptr);
    });
}

}  // namespace quorlen::notes_library
