#pragma once
// Pieces the memory commands share: the note's memory-eligible elements as SQL, and the states.
#include "core/result.h"
#include "db/db_state.h"
#include "lib/command.h"

namespace quorlen::memory {

// The live, not excluded elements owned by the note ?1 or placed on its page or canvas.
inline constexpr const char* kNoteElementsCte =
    "WITH note_elements AS (SELECT e.id AS id, e.updated_at AS el_updated FROM elements e "
    "WHERE e.deleted_at IS NULL AND (e.exclude_from_memory = 0 OR e.exclude_from_memory IS NULL) "
    "AND (e.owner_note_id = ?1 OR e.id IN (SELECT element_id FROM page_positions WHERE note_id = ?1) "
    "OR e.id IN (SELECT element_id FROM canvas_positions WHERE note_id = ?1))) ";

// A query over the note's memory elements: `sql` follows the note_elements WITH clause, bound to
// the note's id as ?1.
inline Result<db::Statement> prepare_note_query(db::Connection& conn, const std::string& note_id, std::string_view sql) {
    auto stmt = QTRY(conn.prepare(std::string(kNoteElementsCte) + std::string(sql)));
    stmt.bind(1, note_id);
    return stmt;
}

// The lock on the database of a memory command (its "db" state).
inline Result<Guarded<db::Connection>::Lock> lock_memory_db(lib::Invocation& inv) {
    return inv.state<db::DbState>("db").conn.lock();
}

void register_tag_vocabulary_commands(lib::CommandRegistry& registry);
void register_exclusion_commands(lib::CommandRegistry& registry);
void register_ingest_commands(lib::CommandRegistry& registry);
void register_chunk_tag_commands(lib::CommandRegistry& registry);
void register_note_tag_commands(lib::CommandRegistry& registry);
void register_retrieval_commands(lib::CommandRegistry& registry);
void register_cloud_key_commands(lib::CommandRegistry& registry);
void register_sample_commands(lib::CommandRegistry& registry);
void register_prompt_commands(lib::CommandRegistry& registry);
void register_adaptive_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::memory
