#pragma once
// The placement repository: every placement of content on a note goes through these functions.
// All but link_element_to_note_tx work on a connection whose DbState lock the caller holds, in
// whatever transaction state it is in. Other subsystems (meeting records among them) call them
// to place their elements on notes.
#include <string>
#include <string_view>
#include <vector>

#include "db/commands/content/records.h"
#include "db/commands/content/sql_util.h"
#include "db/db_state.h"

namespace quorlen::content {

inline constexpr const char* kPlacementLogTarget = "quorlen::page_insert";

// Makes sure an active note row with this id exists: a missing one becomes a "Canvas Board" in
// the workspace "unclassified" (recreated when missing), a soft-deleted one is restored.
RepoResult<void> ensure_canvas_board(db::Connection& conn, std::string_view board_id);

RepoResult<ElementRow> insert_element(db::Connection& conn, const CreateElementInput& input);
RepoResult<PagePositionRow> insert_page_position(db::Connection& conn, std::string_view element_id,
                                                 std::string_view note_id, std::int32_t column_index,
                                                 std::int32_t order_in_column);
RepoResult<CanvasPositionRow> upsert_canvas_position(db::Connection& conn, const UpsertCanvasPositionInput& input);
RepoResult<PagePositionRow> repo_update_page_position(db::Connection& conn, const PagePositionUpdate& update);
RepoResult<NoteRow> get_note_by_id(db::Connection& conn, std::string_view note_id);
RepoResult<WorkspaceRow> get_workspace_by_id(db::Connection& conn, std::string_view workspace_id);
RepoResult<std::vector<PagePositionRow>> list_page_positions_for_note(db::Connection& conn, std::string_view note_id);

// Takes the DbState lock itself: gives an existing element a (further) canvas position on a note
// in one transaction. Every failure comes back as one text.
Status link_element_to_note_tx(db::DbState& state, const std::string& element_id, const std::string& note_id,
                               double x, double y, double width, double height, std::int64_t z_index);

}  // namespace quorlen::content
