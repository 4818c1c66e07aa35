/*
 * Turns the file path stored on a document row into one the front end can open. The command looks
 * the row up by id and hands the stored text, with the platform's data folder, to the resolver.
 * The resolver sorts it by its first ten characters, so link URIs are refused, asset paths land
 * under the data folder and other text passes through.
 */
#include "commands/note_canvas/assets.h"

#include "commands/note_canvas/commands.h"
#include "core/fs.h"
#include "db/commands/content/sql_util.h"
#include "platform/paths.h"

namespace quorlen::note_canvas {

Result<std::string> resolve_asset_path(const std::string& stored, const Result<std::filesystem::path>& app_data_dir) {
    const std::string_view head = std::string_view(stored).substr(0, 10);
    // Both prefixes are exactly ten characters long, so one cut serves both tests.
    if (stored.size() >= 10 && head == "quorlen://") return fail("synthetic_uri");
    if (stored.size() < 10 || head != "documents/") return stored;
    if (!app_data_dir) return fail("unknown path");
    const auto folder = *app_data_dir / "documents";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    // The rest is a name from the database: it must stay inside the asset folder.
    auto resolved = resolve_inside(folder, stored.substr(10));
    if (!resolved) return fail("invalid_asset_path");
    return resolved->string();
}

void register_asset_commands(lib::CommandRegistry& registry) {
    registry.sync("nc_get_asset_absolute_path", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto asset_id = inv.arg<std::string>("assetId");
        auto conn = QTRY(state.conn.lock());
        auto stmt = QTRY(conn->prepare("SELECT file_path FROM documents WHERE id = ?1"));
        stmt.bind(1, asset_id);
        // A row with a NULL path answers like no row.
        if (!QTRY(stmt.step()) || stmt.is_null(0)) return fail("not_found");
        auto stored = QTRY(content::col_text(stmt, 0));
        return Json(QTRY(resolve_asset_path(stored, platform::app_data_dir())));
    });
}

}  // namespace quorlen::note_canvas
