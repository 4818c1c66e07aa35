/*
 * Reads, lists, rejects and applies rows of mem_suggestions. apply_suggestion reads the row, turns
 * its stored JSON into changes through apply_kind inside one transaction, and marks it approved in
 * that same transaction. apply_kind notes the rows it inserted in a NewRow list, and
 * embed_new_rows gives them vectors only after the commit, so a slow or failing model neither
 * holds the transaction open nor undoes an approval. Both reject_suggestion and the approval
 * update test for the pending status in SQL, which lets one decision win.
 */
#include "memory/suggestions.h"

#include "core/json.h"
#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/db_state.h"
#include "memory/embedding.h"
#include "memory/profile/vectors.h"
#include "memory/vector_store.h"

namespace quorlen::memory {

namespace {

constexpr const char* kSuggestionsLog = "quorlen::memory::adaptive";

// A missing key, a JSON null, another type and data that is no object all read as absent, so
// callers need one fallback. An empty string counts as present.
std::optional<std::string> str_key(const Json& data, const char* key) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A row the transaction added, to be embedded after the commit.
struct NewRow {
    std::string kind;  // parent kind of its vector
    std::string id;
    // Text handed to the model, built from the display name and the description.
    std::string text;
};

// The "general" interest made here gets no vector: it is a catch-all, never a retrieval target.
Result<std::string> resolve_interest(db::Connection& conn, const Json& data) {
    // An id without an active row is no error: the search goes on by name below. Only a failed
    // query ends it here.
    if (auto id = str_key(data, "interest_id")) {
        auto found = conn.query_text("SELECT id FROM mem_interests WHERE id = ?1 AND is_active = 1", *id);
        if (!found) return fail("lookup interest by id");
        if (*found) return **found;
    }
    // interest_id is tried again as a name, so a name placed under that key still resolves. Names
    // match without regard to letter case, against either the name or the display name, and the
    // first key that finds an active row wins.
    for (const char* key : {"interest_id", "interest_name", "interest"}) {
        auto value = str_key(data, key);
        if (!value) continue;
        auto found = conn.query_text(
            "SELECT id FROM mem_interests WHERE is_active = 1 AND (LOWER(name) = LOWER(?1) OR LOWER(display_name) = LOWER(?1)) "
            "LIMIT 1",
            *value);
        if (!found) return fail("lookup interest by name");
        if (*found) return **found;
    }
    // This lookup leaves out is_active, so a retired 'general' row is reused and no second one is
    // inserted.
    auto general = conn.query_text("SELECT id FROM mem_interests WHERE name = 'general' LIMIT 1");
    if (!general) return fail("lookup fallback interest");
    if (*general) return **general;
    auto id = uuid_v4();
    auto now = now_rfc3339();
    const std::string description = "Catch-all topic for tags without a specific topic.";
    // Runs in the caller's transaction: if the tag insert or the approval fails later, this new
    // interest is rolled back with it.
    if (!conn.execute("INSERT INTO mem_interests (id, name, display_name, description, weight, source, is_active, created_at, "
                      "updated_at) VALUES (?1, 'general', 'General', ?2, 0.5, 'ai_proposed', 1, ?3, ?3)",
                      id, description, now))
        return fail("create fallback 'general' interest");
    return id;
}

// Carries out one suggestion on the caller's open transaction and neither commits nor rolls back
// itself; after an error the caller must roll back. Rows that need a vector are appended to added,
// which is to be used only once the commit has succeeded.
Status apply_kind(db::Connection& conn, const std::string& kind, const Json& data, const std::string& now,
                  std::vector<NewRow>& added) {
    auto existing_id = str_key(data, "existing_id").value_or("");
    auto new_display = str_key(data, "new_display_name").value_or("");
    // The suggestion's kind doubles as the error text, so a failed rename reports "rename_tag" and
    // not the database's message.
    auto run = [&](const char* sql, auto&&... args) -> Status {
        if (!conn.execute(sql, args...)) return fail(kind);
        return {};
    };
    if (kind == "deprecate_cluster") return run("UPDATE mem_clusters SET is_active = 0, updated_at = ?1 WHERE id = ?2", now, existing_id);
    if (kind == "deprecate_tag") return run("UPDATE mem_tags SET is_active = 0, updated_at = ?1 WHERE id = ?2", now, existing_id);
    if (kind == "rename_tag")
        return run("UPDATE mem_tags SET display_name = ?1, updated_at = ?2 WHERE id = ?3", new_display, now, existing_id);
    if (kind == "rename_cluster")
        return run("UPDATE mem_clusters SET display_name = ?1, updated_at = ?2 WHERE id = ?3", new_display, now, existing_id);
    if (kind == "add_interest" || kind == "add_cluster" || kind == "add_tag") {
        // Each field falls back to the one before it: without a name the tag becomes "new_tag",
        // and without a display name it shows its name.
        std::string default_name = kind == "add_interest" ? "new_interest" : kind == "add_cluster" ? "new_cluster" : "new_tag";
        auto name = str_key(data, "name").value_or(default_name);
        auto display = str_key(data, "display_name").value_or(name);
        auto description = str_key(data, "description").value_or("");
        auto id = uuid_v4();
        // Holds the number of rows the insert changed: 0 means the INSERT OR IGNORE met an
        // existing row, which still counts as success.
        Result<int> inserted = 0;
        if (kind == "add_tag") {
            // A tag must belong to an interest, so this comes first; an error here returns before
            // the tag is inserted.
            auto interest = QTRY(resolve_interest(conn, data));
            inserted = conn.execute(
                "INSERT OR IGNORE INTO mem_tags (id, interest_id, name, display_name, description, weight, use_count, source, "
                "is_active, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0.5, 0, 'ai_proposed', 1, ?6, ?6)",
                id, interest, name, display, description, now);
        } else {
            // Both tables share the columns used below. The table name is one of two literals and
            // not text from the suggestion, whose values are bound as parameters.
            std::string table = kind == "add_interest" ? "mem_interests" : "mem_clusters";
            inserted = conn.execute("INSERT OR IGNORE INTO " + table +
                                        " (id, name, display_name, description, weight, source, is_active, created_at, "
                                        "updated_at) VALUES (?1, ?2, ?3, ?4, 0.5, 'ai_proposed', 1, ?5, ?5)",
                                    id, name, display, description, now);
        }
        if (!inserted) return fail(kind);
        // An ignored insert (the name exists) added nothing to embed; a row without a display name
        // of its own is left without a vector, as its name alone says too little.
        auto given_display = str_key(data, "display_name");
        if (*inserted > 0 && given_display) {
            // These parent kinds are the keys the vectors are stored under; they differ from the
            // suggestion kinds and from the plural table names.
            std::string parent = kind == "add_interest" ? "mem_interest" : kind == "add_cluster" ? "mem_cluster" : "mem_tag";
            added.push_back({parent, id, profile::vocabulary_vector_text(*given_display, description)});
        }
        return {};
    }
    // Reached before anything was written, and the caller's rollback keeps such a suggestion
    // pending.
    return fail("unknown suggestion kind: " + kind);
}

// Works on rows that are already committed, so its failures are logged and not returned: the
// suggestion stays approved, and a row may be left without a vector. The caller must have released
// the connection, which is locked here again.
void embed_new_rows(const lib::AppHandle& app, db::DbState& db, const std::vector<NewRow>& rows) {
    if (rows.empty()) return;
    auto* state = app.states().get<EmbeddingState>();
    if (!state) {
        log::warn(kSuggestionsLog, "adaptive embed: service unavailable: {}", "the embedding service is not set up");
        return;
    }
    auto model = state->init();
    if (!model) {
        log::warn(kSuggestionsLog, "adaptive embed: service unavailable: {}", model.error());
        return;
    }
    for (const auto& row : rows) {
        // The model runs before the connection is locked, so other database users wait only for
        // the short insert and not for the embedding.
        auto vectors = embed_texts(**model, {row.text});
        if (!vectors || vectors->empty()) {
            log::warn(kSuggestionsLog, "adaptive embed: embed_text failed: {}", vectors ? "no vector" : vectors.error());
            // A failed text costs only its own vector; the remaining rows are still tried.
            continue;
        }
        auto conn = db.conn.lock();
        // Without a connection the remaining rows could not be stored either, so the loop ends.
        if (!conn) return;
        if (auto stored = insert_embedding(**conn, row.kind, row.id, vector_to_bytes(vectors->back())); !stored)
            log::warn(kSuggestionsLog, "adaptive embed: insert_embedding failed: {}", stored.error());
    }
}

}  // namespace

// Reads by position, so the select list must be kSuggestionColumns in its order. Only reviewed_at
// is read as optional: a suggestion not yet decided has none.
MemSuggestion read_suggestion_row(const db::Statement& row) {
    return {row.get_text(0), row.get_text(1), row.get_text(2), row.get_text(3),
            row.get_text(4), row.get_text(5), row.get_opt_text(6)};
}

// The keys are camelCase, unlike the column names, and reviewedAt is written as an explicit null
// so that the key is present for undecided rows too.
Json to_json(const MemSuggestion& s) {
    return Json{{"id", s.id},
                {"kind", s.kind},
                {"dataJson", s.data_json},
                {"rationale", s.rationale},
                {"status", s.status},
                {"proposedAt", s.proposed_at},
                {"reviewedAt", s.reviewed_at ? Json(*s.reviewed_at) : Json(nullptr)}};
}

Result<std::vector<MemSuggestion>> list_suggestions(db::Connection& conn, const std::optional<std::string>& status) {
    std::string sql = std::string("SELECT ") + kSuggestionColumns + " FROM mem_suggestions";
    if (status) sql += " WHERE status = ?1";
    sql += " ORDER BY proposed_at DESC";
    auto stmt = QTRY(conn.prepare(sql));
    // The parameter exists only when the WHERE clause was added, so the bind follows the same
    // condition.
    if (status) stmt.bind(1, *status);
    std::vector<MemSuggestion> rows;
    while (true) {
        auto has = stmt.step();
        if (!has) return fail("list_suggestions collect");
        if (!*has) break;
        rows.push_back(read_suggestion_row(stmt));
    }
    return rows;
}

// An error other than the missing table is passed on with the database's own text.
Result<std::int64_t> pending_suggestion_count(db::Connection& conn) {
    auto count = conn.query_int("SELECT COUNT(*) FROM mem_suggestions WHERE status = 'pending'");
    if (!count) {
        // A database from before the suggestions existed has nothing to review.
        if (count.error().find("no such table") != std::string::npos) return 0;
        return fail(count.error());
    }
    return count->value_or(0);
}

Status reject_suggestion(db::Connection& conn, const std::string& id) {
    // The status test sits in the UPDATE itself, so checking and marking are one step: a second
    // rejection, or one that follows an approval, changes 0 rows and is reported below.
    auto changed = conn.execute("UPDATE mem_suggestions SET status='rejected', reviewed_at=?1 WHERE id=?2 AND status='pending'",
                                now_rfc3339(), id);
    if (!changed) return fail("reject_suggestion");
    if (*changed == 0) return fail("suggestion not found or not pending: " + id);
    return {};
}

Result<std::vector<MemSuggestion>> load_recently_rejected(db::Connection& conn) {
    // reviewed_at holds "T" between date and time and datetime() a space, so the text comparison
    // counts every rejection from the UTC date 30 days back on, whatever its time of day.
    auto stmt = QTRY(conn.prepare(std::string("SELECT ") + kSuggestionColumns +
                                  " FROM mem_suggestions WHERE status = 'rejected' AND reviewed_at >= datetime('now', '-30 days') "
                                  "ORDER BY reviewed_at DESC"));
    std::vector<MemSuggestion> rows;
    // Separates a query that fails on its first step from one that breaks off while rows are being
    // read; the two give different error texts.
    bool first = true;
    while (true) {
        auto has = stmt.step();
        if (!has) return fail(first ? "load_recently_rejected" : "load_recently_rejected collect");
        first = false;
        if (!*has) break;
        rows.push_back(read_suggestion_row(stmt));
    }
    return rows;
}

// Locks the connection twice: once to read the suggestion, then again for the transaction. The
// status can change in between, so the early check only gives a quick, clear error, and the
// conditional update further down decides.
Status apply_suggestion(const lib::AppHandle& app, const std::string& suggestion_id) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("db lock: the database is not open");
    MemSuggestion suggestion;
    {
        auto conn = db->conn.lock();
        if (!conn) return fail(std::string("db lock: ") + conn.error());
        auto stmt = QTRY((*conn)->prepare(std::string("SELECT ") + kSuggestionColumns + " FROM mem_suggestions WHERE id = ?1"));
        stmt.bind(1, suggestion_id);
        auto has = stmt.step();
        if (!has) return fail("read suggestion");
        if (!*has) return fail("suggestion not found: " + suggestion_id);
        suggestion = read_suggestion_row(stmt);
    }
    if (suggestion.status != "pending")
        return fail("suggestion " + suggestion_id + " is not pending (status = " + suggestion.status + ")");
    // Parsed before the transaction begins, so unreadable data leaves the suggestion pending and
    // the vocabulary untouched.
    auto data = parse_json(suggestion.data_json);
    if (!data) return fail("parse suggestion data: " + data.error());

    std::vector<NewRow> added;
    {
        // Declared before the transaction, so it is destroyed after it: the connection stays
        // locked until the transaction has ended.
        auto conn = db->conn.lock();
        if (!conn) return fail(std::string("db lock: ") + conn.error());
        auto tx = db::Transaction::begin(**conn);
        if (!tx) return fail("begin approve transaction");
        auto now = now_rfc3339();
        if (auto done = apply_kind(**conn, suggestion.kind, *data, now, added); !done) {
            tx->rollback();
            return done;
        }
        // Conditional on the status: a rejection that landed between the check above and this
        // transaction wins, and the change is rolled back with it.
        auto marked = (*conn)->execute(
            "UPDATE mem_suggestions SET status='approved', reviewed_at=?1 WHERE id=?2 AND status = 'pending'", now_rfc3339(),
            suggestion_id);
        if (!marked) {
            tx->rollback();
            return fail("mark approved");
        }
        if (*marked == 0) {
            // Read before the rollback and under the same lock, only to name in the error the
            // status that got in first.
            auto current = (*conn)->query_text("SELECT status FROM mem_suggestions WHERE id = ?1", suggestion_id);
            tx->rollback();
            if (current && !*current) return fail("suggestion not found: " + suggestion_id);
            return fail("suggestion " + suggestion_id + " is not pending (status = " +
                        (current && *current ? **current : std::string("unknown")) + ")");
        }
        if (auto committed = tx->commit(); !committed) return fail("commit approve transaction");
    }
    // Caches of scanned tag and cluster vectors must not serve a retired row.
    if (suggestion.kind == "deprecate_tag" || suggestion.kind == "deprecate_cluster") profile::advance_embedding_generation();
    // Placed after the block that held the connection, because embed_new_rows locks it for each
    // row. It does nothing for renames, retirements and ignored inserts, which leave the list
    // empty.
    embed_new_rows(app, *db, added);
    return {};
}

}  // namespace quorlen::memory
