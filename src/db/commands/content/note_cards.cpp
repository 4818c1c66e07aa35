// Note card commands.
#include "db/commands/content/note_cards.h"

#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/commands/content/commands.h"
#include "db/commands/content/ingest_hook.h"
#include "db/commands/content/placement.h"
#include "db/row_fields.h"

template <>
struct quorlen::fields::Record<quorlen::content::NoteCardRow> {
    using R = quorlen::content::NoteCardRow;
    static constexpr const char* name = "NoteCardRow";
    // The order matters as well as the names: map_note_card_row reads consecutive columns in this
    // order, so a SELECT that feeds it has to list the columns the same way, as list_page_elements
    // does from column 14 on.
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("title", &R::title), optional("bodyJson", &R::body_json),
        optional("bodyText", &R::body_text), optional("conversationId", &R::conversation_id),
        required("createdAt", &R::created_at), required("updatedAt", &R::updated_at),
        optional("deletedAt", &R::deleted_at)};
};

template <>
struct quorlen::fields::Record<quorlen::content::CreateNoteCardInput> {
    using R = quorlen::content::CreateNoteCardInput;
    static constexpr const char* name = "CreateNoteCardInput";
    // A card can be created from an empty object, since no field is required; insert_note_card
    // stores a missing title as an empty string.
    static constexpr auto list = std::tuple{
        optional("title", &R::title), optional("bodyJson", &R::body_json), optional("bodyText", &R::body_text),
        optional("conversationId", &R::conversation_id)};
};

template <>
struct quorlen::fields::Record<quorlen::content::UpdateNoteCardInput> {
    using R = quorlen::content::UpdateNoteCardInput;
    static constexpr const char* name = "UpdateNoteCardInput";
    // Only the id is required. A field left out means "keep what is stored", which
    // update_note_card carries out with COALESCE.
    static constexpr auto list = std::tuple{
        required("id", &R::id), optional("title", &R::title), optional("bodyJson", &R::body_json),
        optional("bodyText", &R::body_text)};
};

namespace quorlen::content {
namespace {
// A part of a note's canvas, in the canvas's own units.
struct CanvasArea {
    // The area runs from x to x + width and from y to y + height, the same form as a card's box,
    // so touches can compare the two directly.
    double x = 0, y = 0, width = 0, height = 0;
};
}  // namespace
}  // namespace quorlen::content

template <>
struct quorlen::fields::Record<quorlen::content::CanvasArea> {
    using R = quorlen::content::CanvasArea;
    static constexpr const char* name = "CanvasArea";
    // An area needs its four sides, as touches has no meaning for a partial one.
    static constexpr auto list = std::tuple{required("x", &R::x), required("y", &R::y), required("width", &R::width),
                                            required("height", &R::height)};
};

// Lets inv.opt read a CanvasArea from a command argument. It has to be declared before the command
// registration below uses it, and its body is here because the type is local to this file.
template <>
struct quorlen::JsonConvert<quorlen::content::CanvasArea> {
    static quorlen::Result<quorlen::content::CanvasArea> from(const quorlen::Json& v) {
        return quorlen::fields::read_argument<quorlen::content::CanvasArea>(v);
    }
};

namespace quorlen::content {

Json to_json(const NoteCardRow& r) { return db::rows::to_json(r); }

// `c` is the index of the card's first column, which lets a joined SELECT hold a card behind other
// records; list_page_elements passes 14.
Result<NoteCardRow> map_note_card_row(const db::Statement& s, int c) { return db::rows::read<NoteCardRow>(s, c); }

// Does not filter on deleted_at, so a soft-deleted card is still returned, with its deletion time
// set. Failures carry the function's name as their label, which some commands report on its own.
RepoResult<NoteCardRow> get_note_card_by_id(db::Connection& conn, std::string_view id) {
    constexpr const char* label = "get_note_card_by_id";
    auto stmt = conn.prepare(std::string("SELECT ") + kNoteCardColumns + " FROM note_cards WHERE id = ?1");
    if (!stmt) return repo_fail(label, stmt.error());
    stmt->bind(1, id);
    if (auto r = step_row(*stmt); !r) return repo_fail(label, r.error());
    auto row = map_note_card_row(*stmt);
    if (!row) return repo_fail(label, row.error());
    return std::move(*row);
}

// Opens no transaction of its own, so a caller that also adds an element can commit both together.
// The row is read back after the insert, so the caller gets what the table really holds.
RepoResult<NoteCardRow> insert_note_card(db::Connection& conn, const CreateNoteCardInput& in) {
    const std::string id = uuid_v7();
    const std::string now = now_rfc3339();
    // ?6 is used twice, so a new card starts with created_at equal to updated_at.
    auto ins = conn.execute(
        "INSERT INTO note_cards (id, title, body_json, body_text, conversation_id, created_at, updated_at) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?6)",
        id, in.title.value_or(""), in.body_json, in.body_text, in.conversation_id, now);
    if (!ins) return repo_fail("insert_note_card", ins.error());
    return get_note_card_by_id(conn, id);
}

namespace {

struct CardAndElement {
    NoteCardRow card;
    ElementRow element;
};

// A new card and its element on the note, inside the caller's transaction.
Result<CardAndElement> insert_card_element(db::Connection& conn, const CreateNoteCardInput& input,
                                           const std::string& note_id) {
    // The card goes in first because the element stores the card's id as its source_id. If the
    // element fails, the error returns before the caller's commit, so the card is not committed
    // alone.
    auto card = insert_note_card(conn, input);
    if (!card) return fail(card.error().chain());
    auto element = insert_element(conn, CreateElementInput{note_id, "note_card", card->id});
    if (!element) return fail(element.error().chain());
    return CardAndElement{std::move(*card), std::move(*element)};
}

// The element's id travels with the card because the background ingest is keyed by element, while
// the command answers with the card only.
struct CardOnCanvas {
    NoteCardRow card;
    std::string element_id;
};

Result<CardOnCanvas> create_note_card_tx(db::Connection& conn, const CreateNoteCardInput& input,
                                         const std::string& note_id, double x, double y, double w, double h,
                                         std::int64_t z) {
    // Runs before the transaction begins, so its outcome does not depend on whether the inserts
    // below are committed.
    if (auto r = ensure_canvas_board(conn, note_id); !r) return fail(r.error().chain());
    auto tx = QTRY(db::Transaction::begin(conn, "DEFERRED"));
    auto [card, element] = QTRY(insert_card_element(conn, input, note_id));
    // A failed position returns before the commit, so a card and element without their place on
    // the canvas are not committed.
    if (auto p = upsert_canvas_position(conn, UpsertCanvasPositionInput{element.id, note_id, x, y, w, h, z}); !p)
        return fail(p.error().chain());
    QCHECK(tx.commit());
    return CardOnCanvas{std::move(card), element.id};
}

Result<Json> create_with_page_position_inner(db::Connection& conn, const CreateNoteCardInput& input,
                                             const std::string& note_id, std::int32_t column, std::int32_t order,
                                             std::string& element_id, std::string& position_id) {
    // One unsigned comparison checks both ends of the range 0 to 2: a column of -1 becomes
    // 4294967295 and is refused just like 3. It comes before any database work, so a bad column
    // leaves nothing behind.
    if (static_cast<std::uint32_t>(column) > 2) return fail("column_index out of range: " + std::to_string(column));
    if (auto r = ensure_canvas_board(conn, note_id); !r) return fail(r.error().chain());
    auto tx = QTRY(db::Transaction::begin(conn, "DEFERRED"));
    auto [card, element] = QTRY(insert_card_element(conn, input, note_id));
    auto position = insert_page_position(conn, element.id, note_id, column, order);
    if (!position) return fail(position.error().chain());
    QCHECK(tx.commit());
    // The two ids are handed out only after the commit. On an earlier return they keep the
    // caller's values, so the caller must look at the result before using them.
    element_id = element.id;
    position_id = position->id;
    return Json{{"element", to_json(element)}, {"noteCard", to_json(card)}, {"pagePosition", to_json(*position)}};
}

// Each row holds three records side by side: the element in columns 0 to 6, its page position in 7
// to 13 and the note card in 14 to 21. Adding a column to the SELECT shifts the offsets given to
// the row mappers below.
Result<Json> list_page_elements(db::Connection& conn, const std::string& note_id) {
    auto stmt = QTRY(conn.prepare(
        "SELECT e.id, e.owner_note_id, e.element_type, e.source_id, e.created_at, e.updated_at, e.deleted_at, "
        "pp.id, pp.element_id, pp.note_id, pp.column_index, pp.order_in_column, pp.created_at, pp.updated_at, "
        "nc.id, nc.title, nc.body_json, nc.body_text, nc.conversation_id, nc.created_at, nc.updated_at, "
        "nc.deleted_at FROM elements e JOIN page_positions pp ON pp.element_id = e.id LEFT JOIN note_cards nc ON "
        "e.element_type = 'note_card' AND nc.id = e.source_id WHERE pp.note_id = ?1 AND e.deleted_at IS NULL "
        "ORDER BY pp.column_index ASC, pp.order_in_column ASC"));
    stmt.bind(1, note_id);
    Json out = Json::array();
    while (QTRY(stmt.step())) {
        auto element = QTRY(map_element_row(stmt, 0));
        auto position = QTRY(map_page_position_row(stmt, 7));
        Json card = nullptr;
        // The LEFT JOIN leaves the card columns NULL for an element that is not a note card, and
        // noteCard is then null. A soft-deleted card still appears here, as the join does not look
        // at nc.deleted_at.
        if (!stmt.is_null(14)) card = to_json(QTRY(map_note_card_row(stmt, 14)));
        out.push_back(Json{{"element", to_json(element)}, {"pagePosition", to_json(position)}, {"noteCard", card}});
    }
    return out;
}

// What a note shows of each of its cards, once each: the element, its box on the note's canvas
// and its place on the note's page (either may be missing), and a note card's title and body.
// Opening a note of hundreds of cards read these from three lists that repeat the element and
// card records, about twice the bytes, and a browser takes a large answer slowly.
constexpr const char* kCardsOnNoteColumns =
    "SELECT e.id, e.element_type, e.source_id, cp.x, cp.y, cp.width, cp.height, cp.z_index, pp.id, "
    "pp.column_index, pp.order_in_column, nc.id IS NOT NULL AND nc.deleted_at IS NULL, nc.title, nc.body_json, "
    "nc.body_text ";

// Whether a card's box touches the area; a card without a box on the canvas does not.
bool touches(const db::Statement& s, const CanvasArea& a) {
    // Column 3 is cp.x, which is NULL when the LEFT JOIN found no canvas position for the element.
    if (s.is_null(3)) return false;
    const double x = s.get_double(3), y = s.get_double(4), w = s.get_double(5), h = s.get_double(6);
    // The comparisons are strict, so a shared edge does not count. For an area with x 0 and width
    // 100, a box at x 100 lies outside, while one at x 90 with width 20 touches if the vertical
    // spans overlap too.
    return x < a.x + a.width && x + w > a.x && y < a.y + a.height && y + h > a.y;
}

// A card outside `documents_within` (when given) comes without its stored document, marked
// "bodyJsonOmitted": most of a large note's answer is documents of cards nobody sees yet.
// The objects are filled member by member: a braced list builds a temporary pair for every
// member, and for a note of hundreds of cards that was most of the command's time.
Json card_on_note(const db::Statement& s, const std::optional<CanvasArea>& documents_within) {
    // The column numbers here follow kCardsOnNoteColumns: 0 to 2 the element, 3 to 7 the box, 8 to
    // 10 the page place, 11 the live-card flag, 12 to 14 the card. Changing that list means
    // changing these and the ones in touches.
    Json row = Json::object();
    row.emplace("elementId", s.get_text(0));
    row.emplace("elementType", s.get_text(1));
    row.emplace("sourceId", s.get_text(2));
    Json box = nullptr;
    if (!s.is_null(3)) {
        box = Json::object();
        box.emplace("x", s.get_double(3));
        box.emplace("y", s.get_double(4));
        box.emplace("width", s.get_double(5));
        box.emplace("height", s.get_double(6));
        box.emplace("zIndex", s.get_int(7));
    }
    row.emplace("box", std::move(box));
    Json page = nullptr;
    if (!s.is_null(8)) {
        page = Json::object();
        page.emplace("id", s.get_text(8));
        page.emplace("columnIndex", s.get_int(9));
        page.emplace("orderInColumn", s.get_int(10));
    }
    row.emplace("page", std::move(page));
    Json card = nullptr;
    // Column 11 is 1 only when the element has a note card that is not deleted. For another kind
    // of element, or a deleted card, the row is still listed but noteCard is null.
    if (s.get_int(11) != 0) {
        // A card with no stored document is never marked as omitted, so a null bodyJson without
        // the mark means there is nothing to fetch. A card that has only a page place touches no
        // area, so its document is left out whenever an area is given.
        const bool omitted = documents_within && !s.is_null(13) && !touches(s, *documents_within);
        card = Json::object();
        card.emplace("title", s.get_text(12));
        card.emplace("bodyJson", omitted ? Json(nullptr) : json_or_null(s.get_opt_text(13)));
        card.emplace("bodyText", json_or_null(s.get_opt_text(14)));
        // The reader can fetch the document later through list_note_card_documents, using this
        // row's sourceId, which is the card's id, and not its elementId.
        if (omitted) card.emplace("bodyJsonOmitted", true);
    }
    row.emplace("noteCard", std::move(card));
    return row;
}

// The elements on the note's canvas, lowest first, then the note's own elements that have only a
// place on its page, in page order.
Result<Json> list_cards_on_note(db::Connection& conn, const std::string& note_id,
                                const std::optional<CanvasArea>& documents_within) {
    Json out = Json::array();
    // Both passes share one column list, so each FROM clause must supply the aliases e, cp, pp and
    // nc. The canvas pass also takes elements owned by other notes, while the page pass asks for
    // owner_note_id. Its cp.id IS NULL test keeps out what the canvas pass already gave. Equal
    // z_index values are ordered by creation time, with julianday comparing times rather than
    // their text.
    for (const char* rest :
         {"FROM canvas_positions cp JOIN elements e ON e.id = cp.element_id LEFT JOIN page_positions pp ON "
          "pp.element_id = e.id AND pp.note_id = ?1 LEFT JOIN note_cards nc ON e.element_type = 'note_card' AND "
          "nc.id = e.source_id WHERE cp.note_id = ?1 AND e.deleted_at IS NULL ORDER BY cp.z_index ASC, "
          "julianday(cp.created_at) ASC",
          "FROM page_positions pp JOIN elements e ON e.id = pp.element_id LEFT JOIN canvas_positions cp ON "
          "cp.element_id = e.id AND cp.note_id = ?1 LEFT JOIN note_cards nc ON e.element_type = 'note_card' AND "
          "nc.id = e.source_id WHERE pp.note_id = ?1 AND e.owner_note_id = ?1 AND e.deleted_at IS NULL AND cp.id "
          "IS NULL ORDER BY pp.column_index ASC, pp.order_in_column ASC"}) {
        auto stmt = QTRY(conn.prepare(std::string(kCardsOnNoteColumns) + rest));
        // The one bound value serves each ?1 in the clause, in the joins as well as in the WHERE.
        stmt.bind(1, note_id);
        while (QTRY(stmt.step())) out.push_back(card_on_note(stmt, documents_within));
    }
    return out;
}

// The stored documents of these cards (the ones a note's list left out), in no set order; a card
// deleted since is left out.
Result<Json> list_note_card_documents(db::Connection& conn, const std::vector<std::string>& ids) {
    auto stmt = QTRY(conn.prepare(
        "SELECT id, body_json FROM note_cards WHERE id IN (SELECT value FROM json_each(?1)) AND deleted_at IS NULL"));
    // The ids travel as one JSON array that json_each unfolds, so the statement has a single
    // parameter however many there are. An empty list gives an empty answer, and an id given twice
    // yields its card once.
    stmt.bind(1, dump_json(Json(ids)));
    Json out = Json::array();
    while (QTRY(stmt.step())) out.push_back(Json{{"id", stmt.get_text(0)}, {"bodyJson", json_or_null(stmt.get_opt_text(1))}});
    return out;
}

}  // namespace

// Commands that start an ingest hold the connection in an inner block and call
// spawn_background_ingest after it closes, as that call must be made without the DbState lock. The
// other commands keep the lock until they return.
void register_note_card_commands(lib::CommandRegistry& registry) {
    registry.sync("create_note_card", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<CreateNoteCardInput>("input");
        auto note_id = inv.arg<std::string>("noteId");
        auto x = inv.arg<double>("x");
        auto y = inv.arg<double>("y");
        auto w = inv.arg<double>("width");
        auto h = inv.arg<double>("height");
        auto z = inv.arg<std::int64_t>("zIndex");
        // Declared outside the block so that the card and element id outlive the lock.
        CardOnCanvas made;
        {
            auto conn = QTRY(state.conn.lock());
            made = QTRY(create_note_card_tx(*conn, input, note_id, x, y, w, h, z));
        }
        spawn_background_ingest(inv.app(), made.element_id);
        return to_json(made.card);
    });

    registry.sync("get_note_card", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        auto card = get_note_card_by_id(*conn, id);
        // Only the label is passed on; the underlying database error is dropped from the answer.
        if (!card) return fail(card.error().label);
        return to_json(*card);
    });

    registry.sync("update_note_card", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<UpdateNoteCardInput>("input");
        NoteCardRow card;
        // Stays empty when the card has no live element, and then no ingest is started.
        std::optional<std::string> element_id;
        {
            auto conn = QTRY(state.conn.lock());
            auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
            const std::string now = now_rfc3339();
            // A field that was not sent is bound as NULL, and COALESCE keeps the stored value.
            // Sending only a title changes title and updated_at and leaves both bodies as they
            // were; an empty string is not NULL, so it does replace the old text.
            if (!conn->execute("UPDATE note_cards SET title = COALESCE(?2, title), body_json = COALESCE(?3, "
                               "body_json), body_text = COALESCE(?4, body_text), updated_at = ?5 WHERE id = ?1 AND "
                               "deleted_at IS NULL",
                               input.id, input.title, input.body_json, input.body_text, now))
                return fail("update_note_card");
            // Read inside the same transaction, so the answer already shows this update, and a
            // failed read returns before the commit.
            auto read = get_note_card_by_id(*conn, input.id);
            if (!read) return fail(read.error().label);
            card = std::move(*read);
            QCHECK(tx.commit());
            // The lookup comes after the commit, so if it fails the update still stands and the
            // command still answers with the card; only the ingest is skipped.
            auto found = conn->query_text(
                "SELECT id FROM elements WHERE source_id = ?1 AND element_type = 'note_card' AND deleted_at IS NULL",
                card.id);
            if (found && *found) element_id = **found;
        }
        if (element_id) spawn_background_ingest(inv.app(), *element_id);
        return to_json(card);
    });

    registry.sync("delete_note_card", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        // A soft delete: the row stays and the card's element is not touched here. The deleted_at
        // IS NULL test keeps the first deletion time when the command is repeated, and the repeat
        // also answers null.
        if (!conn->execute("UPDATE note_cards SET deleted_at = datetime('now'), updated_at = datetime('now') WHERE id "
                           "= ?1 AND deleted_at IS NULL",
                           id))
            return fail("soft_delete_note_card");
        QCHECK(tx.commit());
        return Json(nullptr);
    });

    registry.sync("create_note_card_with_page_position", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<CreateNoteCardInput>("input");
        auto note_id = inv.arg<std::string>("noteId");
        auto column = inv.arg<std::int32_t>("columnIndex");
        auto order = inv.arg<std::int32_t>("orderInColumn");
        // Logs only whether a title and body were sent, not their text.
        log::info(kPlacementLogTarget,
                  "create_note_card_with_page_position: enter note_id={} column_index={} order_in_column={} "
                  "has_title={} has_body_json={}",
                  note_id, column, order, input.title.has_value(), input.body_json.has_value());
        std::string element_id, position_id;
        Result<Json> result;
        {
            // Checked by hand rather than with QTRY so that a failed lock is logged before it is
            // returned.
            auto conn = state.conn.lock();
            if (!conn) {
                log::error(kPlacementLogTarget, "DbState lock failed error={}", conn.error());
                return fail(conn.error());
            }
            result = create_with_page_position_inner(**conn, input, note_id, column, order, element_id, position_id);
            if (!result) {
                log::error(kPlacementLogTarget,
                           "create_note_card_with_page_position_inner failed note_id={} column_index={} "
                           "order_in_column={} error={}",
                           note_id, column, order, result.error());
                return result;
            }
        }
        log::info(kPlacementLogTarget,
                  "create_note_card_with_page_position: success note_id={} element_id={} position_id={}", note_id,
                  element_id, position_id);
        // Reached only on success, when create_with_page_position_inner has filled in element_id,
        // and after the block above has released the lock.
        spawn_background_ingest(inv.app(), element_id);
        return result;
    });

    registry.sync("list_cards_on_note", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto note_id = inv.arg<std::string>("noteId");
        // Optional: without it each live card comes with its stored document.
        auto documents_within = inv.opt<CanvasArea>("documentsWithin");
        auto conn = QTRY(state.conn.lock());
        return list_cards_on_note(*conn, note_id, documents_within);
    });

    registry.sync("list_note_card_documents", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        // These are note card ids, the sourceId of a list_cards_on_note row.
        auto ids = inv.arg<std::vector<std::string>>("ids");
        auto conn = QTRY(state.conn.lock());
        return list_note_card_documents(*conn, ids);
    });

    registry.sync("list_page_elements", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto note_id = inv.arg<std::string>("noteId");
        auto conn = QTRY(state.conn.lock());
        return list_page_elements(*conn, note_id);
    });
}

}  // namespace quorlen::content

namespace quorlen {

// read_argument works from the field lists at the top of this file, so this definition sits where
// those are visible.
Result<content::CreateNoteCardInput> JsonConvert<content::CreateNoteCardInput>::from(const Json& v) {
    return fields::read_argument<content::CreateNoteCardInput>(v);
}

Result<content::UpdateNoteCardInput> JsonConvert<content::UpdateNoteCardInput>::from(const Json& v) {
    return fields::read_argument<content::UpdateNoteCardInput>(v);
}

}  // namespace quorlen
