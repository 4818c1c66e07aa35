#pragma once
// Placing an element on a note: the few note and element operations that a new meeting needs
// (making sure the note exists, the element row, its canvas and page positions). Each works on
// the caller's locked connection and takes its own current time.
#include <cstdint>
#include <string>

#include "db/commands/meeting_records/records_common.h"

namespace quorlen::meeting_records {

// Makes sure a live note `note_id` exists (a "Canvas Board" note in the workspace
// "unclassified" when missing; a soft-deleted one is restored). Runs without a transaction.
StepResult<void> placement_ensure_canvas_board(db::Connection& conn, const std::string& note_id);

// Inserts an element and gives its id. Labels "insert_element", "get_element_by_id".
StepResult<std::string> placement_insert_element(db::Connection& conn, const std::string& owner_note_id,
                                                 const std::string& element_type, const std::string& source_id);

struct CanvasPlacement {
    double x = 0, y = 0, width = 0, height = 0;
    std::int64_t z_index = 0;
};

// Inserts or updates the element's canvas position on the note.
// Labels "upsert_canvas_position", "get_canvas_position".
StepResult<void> placement_upsert_canvas_position(db::Connection& conn, const std::string& element_id,
                                                  const std::string& note_id, const CanvasPlacement& at);

// Inserts or updates the element's page position on the note.
// Labels "insert_page_position", "get_page_position_by_element".
StepResult<void> placement_insert_page_position(db::Connection& conn, const std::string& element_id,
                                                const std::string& note_id, std::int32_t column_index,
                                                std::int32_t order_in_column);

}  // namespace quorlen::meeting_records
