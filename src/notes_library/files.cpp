// Files of the library: attached copies in nl_attachments, saved images in nl_images.
#include "notes_library/files.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "core/fs.h"
#include "core/log.h"
#include "core/uuid.h"
#include "notes_library/common.h"
#include "notes_library/documents.h"
#include "platform/desktop.h"
#include "platform/paths.h"

namespace quorlen::notes_library {

namespace {

// Turns a caller's file into the program's own copy under the user data folder and hands such
// copies back to the desktop. Attaching copies the source under a fresh identifier and then
// records it as a "file" document in nl_documents; opening reads that row back and passes the
// stored path on only after checking where it really points. Images take a shorter way: their
// bytes go into a folder per workspace and the caller gets an nl-image URL, with no database row.
// The two name helpers work on text alone and never touch the disk.
constexpr const char* kAttachments = "nl_attachments";
constexpr const char* kImages = "nl_images";

// True for "C:" and for "C:notes.txt". The cast is needed because isalpha is undefined for a
// negative char, which a UTF-8 byte can be.
bool has_drive_prefix(std::string_view s) {
    return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

}  // namespace

// For "C:\a\b.tar.gz" the drive prefix goes first, the loop then sees "", "a" and "b.tar.gz", and
// the text after the last dot is "gz". The case of the letters is kept.
std::optional<std::string> file_extension(std::string_view name) {
    if (has_drive_prefix(name)) name.remove_prefix(2);
    std::string_view last;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        // Empty and "." parts don't replace the last real component, so "dir/a.txt/" still gives
        // "txt".
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    // ".." needs its own test: its last dot is at position 1, so it would pass the check below and
    // give an empty extension.
    if (last.empty() || last == "..") return std::nullopt;
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(last.substr(dot + 1));
}

bool is_plain_folder_name(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    // The length 3 is explicit so that the NUL character belongs to the set; built from the bare
    // literal, the view would end before it.
    if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    // On Windows, joining a path with a name such as "D:x" can replace the folder on the left
    // instead of extending it.
    return !has_drive_prefix(id);
}

void register_file_commands(lib::CommandRegistry& registry) {
    registry.sync("nl_attach_file", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto workspace = inv.arg<std::string>("workspaceId");
        auto node = inv.opt<std::string>("nodeId");
        auto meeting = inv.opt<std::string>("meetingId");
        auto manual_note = inv.opt<std::string>("manualNoteId");
        auto source = inv.arg<std::string>("sourcePath");
        auto file_name = inv.arg<std::string>("fileName");
        auto file_size = inv.arg<std::int64_t>("fileSize");
        auto mime_type = inv.arg<std::string>("mimeType");

        const fs::path folder = platform::user_data_dir() / kAttachments;
        QCHECK(ensure_private_dir(folder));
        const std::string id = uuid_v4();
        auto ext = file_extension(file_name);
        // The stored name comes from the identifier, so two attachments called "report.pdf" don't
        // collide. The extension is kept when there is one; "notes." has an empty one and is
        // stored under the bare identifier.
        const fs::path dest = folder / (ext && !ext->empty() ? id + "." + *ext : id);
        // Copied before the lock is taken, so a large file holds up no other command.
        std::error_code ec;
        // With copy_options::none an existing destination is an error and is not overwritten.
        fs::copy_file(source, dest, fs::copy_options::none, ec);
        if (ec) return fail(ec.message());
        (void)make_private(dest);
        const auto now = now_millis();

        auto conn = QTRY(state.conn.lock());
        // Both timestamps come from ?11, and the file name fills title as well as file_name.
        QCHECK(run(*conn,
                   "INSERT INTO nl_documents (id, workspace_id, node_id, meeting_id, manual_note_id, title, doc_type, "
                   "body, file_path, file_name, file_size, mime_type, created_at, updated_at) "
                   "VALUES (?1,?2,?3,?4,?5,?6,'file',NULL,?7,?8,?9,?10,?11,?11)",
                   id, workspace, node, meeting, manual_note, file_name, dest.string(), file_name, file_size, mime_type,
                   now));
        // The reply is built from the values just written, without reading the row back. The
        // initialisers are positional and must follow the member order of DocumentRow.
        return to_json(DocumentRow{id, workspace, node, meeting, manual_note, file_name, "file", std::nullopt,
                                   dest.string(), file_name, file_size, mime_type, now, now});
    });

    registry.sync("nl_open_file", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto doc = inv.arg<std::string>("docId");
        auto conn = QTRY(state.conn.lock());
        auto stmt = QTRY(prepare(*conn, "SELECT doc_type, file_path FROM nl_documents WHERE id = ?1"));
        stmt.bind(1, doc);
        QCHECK(content::step_row(stmt));
        auto path = QTRY(content::col_opt_text(stmt, 1));
        // A document without a path is answered with null before its type is looked at, so a plain
        // note is no error here.
        if (!path) return Json(nullptr);
        // Any document can carry a file path of the caller's choice; only the program's own
        // copies of attached files are handed to the desktop, so nothing else can be started
        // through this command.
        if (stmt.column_type(0) != SQLITE_TEXT || stmt.get_text(0) != "file")
            return fail("Only attached files can be opened");
        std::error_code ec;
        // canonical resolves links and ".." and fails for a path that doesn't exist, so the
        // comparison below works on real locations on both sides.
        const fs::path root = fs::canonical(platform::user_data_dir() / kAttachments, ec);
        if (ec) return fail("The attachments folder cannot be read: " + ec.message());
        const fs::path target = fs::canonical(fs::path(*path), ec);
        if (ec) return fail("The attached file cannot be found: " + ec.message());
        // A link inside the folder that leads elsewhere has been replaced by its target and is
        // refused here, as are the folder itself and anything that isn't a regular file.
        if (!is_inside(root, target) || target == root || !fs::is_regular_file(target))
            return fail("The file lies outside the attachments folder and is not opened");
        // A failure of the desktop handler is only logged; the caller still gets null.
        if (auto opened = platform::open_with_default_handler(target.string()); !opened)
            log::warn(kLog, "could not open an attached file: {}", opened.error());
        return Json(nullptr);
    });

    registry.sync("nl_save_image", [](lib::Invocation& inv) -> Result<Json> {
        auto workspace = inv.arg<std::string>("workspaceId");
        auto file_name = inv.arg<std::string>("fileName");
        auto data = inv.arg<std::vector<std::uint8_t>>("data");
        // The workspace identifier becomes a folder name below, so it has to be checked before it
        // is joined to the path.
        if (!is_plain_folder_name(workspace))
            return fail("Invalid workspace id for the image folder: it must be one plain folder name");
        const fs::path folder = platform::user_data_dir() / kImages / workspace;
        QCHECK(ensure_private_dir(folder));
        const std::string id = uuid_v4();
        // A name without an extension, such as "screenshot", is stored as png.
        const std::string ext = file_extension(file_name).value_or("png");
        const std::string stored = id + "." + ext;
        QCHECK(write_file_atomic(folder / stored,
                                 std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                                 fs::perms::owner_read | fs::perms::owner_write));
        return Json("nl-image://" + workspace + "/" + stored);
    });
}

}  // namespace quorlen::notes_library
