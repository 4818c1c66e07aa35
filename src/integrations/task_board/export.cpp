// Markdown export of one task or of a whole board: the document is built under the database
// lock, the lock is released, and only then is the user asked where to save it.
#include <gio/gio.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <ctime>
#include <map>
#include <type_traits>

#include "core/fs.h"
#include "core/shared_library.h"
#include "core/utf8.h"
#include "db/db_state.h"
#include "integrations/task_board/export.h"
#include "integrations/task_board/repo.h"
#include "lib/command.h"
#include "llm/rich_text.h"
#include "text/unicode_text.h"

namespace quorlen::task_board {

namespace fs = std::filesystem;
using lib::Invocation;

// Every value is written as a quoted string, numbers and dates included, so no value needs a type
// of its own. Keys are written as they are and must be plain words. The pairs keep the order in
// which the caller gives them.
std::string front_matter(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out = "---\n";
    for (const auto& [key, value] : pairs) {
        std::string escaped;
        for (char c : value) {
            switch (c) {
                // The backslash itself has to be escaped, or a value holding a backslash followed
                // by "n" would read back as a line break.
                case '\\': escaped += "\\\\"; break;
                case '"': escaped += "\\\""; break;
                // A raw line break would end the value's line and break the block.
                case '\n': escaped += "\\n"; break;
                case '\r': escaped += "\\r"; break;
                default: escaped += c;
            }
        }
        out += key + ": \"" + escaped + "\"\n";
    }
    out += "---\n\n";
    return out;
}

// Walks whole characters, not bytes, so letters outside ASCII stay in the name. "Fix: Login  Bug!"
// becomes "fix-login-bug": the colon and the space after it share one hyphen, and the one the "!"
// leaves is trimmed at the end. Text without a letter or digit gives an empty string, for which
// the callers have a fallback word.
std::string slugify(std::string_view text) {
    const std::string lower = text::lower_case(text);
    std::string slug;
    text::for_each_character(lower, [&](UChar32 c, std::string_view piece) {
        // A negative value is no character and must not reach the ICU lookups; it counts as a
        // separator.
        const int type = c >= 0 ? static_cast<int>(u_charType(c)) : static_cast<int>(U_UNASSIGNED);
        const bool keep = c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                                     type == U_LETTER_NUMBER || type == U_OTHER_NUMBER);
        // The check for an empty slug prevents a leading hyphen, and the check of the last
        // character prevents a double one.
        if (keep) slug += piece;
        else if (!slug.empty() && slug.back() != '-') slug += '-';
    });
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug;
}

std::string today_local() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    // The reentrant form fills the caller's own structure, where localtime would share a static
    // one between threads.
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

namespace {

using db::db_of;

std::string heading(int level, const std::string& text) { return std::string(level, '#') + " " + text + "\n\n"; }

// A missing status and one outside the table both print as "?", so an odd activity row never fails
// an export.
std::string status_label(const std::optional<std::string>& s) {
    static const std::map<std::string, std::string> kLabels = {
        {"pending", "To Do"}, {"in_progress", "In Progress"}, {"done", "Done"}, {"cancelled", "Cancelled"}};
    if (!s) return "?";
    auto it = kLabels.find(*s);
    return it == kLabels.end() ? "?" : it->second;
}

std::string priority_label(const std::optional<std::string>& p) {
    static const std::map<std::string, std::string> kLabels = {
        {"low", "Low"}, {"medium", "Medium"}, {"high", "High"}, {"urgent", "Urgent"}};
    if (!p) return "?";
    auto it = kLabels.find(*p);
    return it == kLabels.end() ? "?" : it->second;
}

// The marker brings its own trailing space, so an unknown priority adds nothing to the line, not
// even a gap.
std::string priority_marker(const std::string& p) {
    if (p == "low") return "\U0001F7E2 ";
    if (p == "medium") return "\U0001F7E1 ";
    if (p == "high") return "\U0001F7E0 ";
    if (p == "urgent") return "\U0001F534 ";
    return "";
}

// Turns one activity row into a sentence without its date. For assignee and due date, a null
// toValue means the value was cleared. A removed tag is named by fromValue, an added one by
// toValue. A type not listed here ends as "updated this", so new types can be stored before they
// have a phrase.
std::string activity_phrase(const TaskActivity& a) {
    const std::string actor = a.actor.value_or("Someone");
    const std::string& type = a.activityType;
    auto or_q = [](const std::optional<std::string>& v) { return v.value_or("?"); };
    if (type == "created") return actor + " created this";
    if (type == "status_changed") return actor + " moved this to " + status_label(a.toValue);
    if (type == "priority_changed") return actor + " changed priority to " + priority_label(a.toValue);
    if (type == "assignee_changed")
        return a.toValue ? actor + " assigned to " + *a.toValue : actor + " unassigned this";
    if (type == "due_changed") return a.toValue ? actor + " set due date to " + *a.toValue : actor + " cleared the due date";
    if (type == "title_changed") return actor + " renamed this";
    if (type == "description_changed") return actor + " edited the description";
    if (type == "tag_added") return actor + " added tag " + or_q(a.toValue);
    if (type == "tag_removed") return actor + " removed tag " + or_q(a.fromValue);
    if (type == "subtask_added") return actor + " added a sub-task";
    if (type == "subtask_removed") return actor + " removed a sub-task";
    if (type == "reaction_added") return actor + " reacted with " + or_q(a.toValue);
    if (type == "reaction_removed") return actor + " removed a reaction";
    return actor + " updated this";
}

// Owns its text and name outright, so it stays valid after the connection lock is released.
struct Document {
    std::string text;
    std::string file_name;
};

// Reads everything first and then writes the parts in a fixed order: front matter, title,
// description, body, sub-tasks, activity, reactions. Empty parts leave no heading behind. The
// caller must hold the connection lock for the whole call.
Result<Document> task_document(db::Connection& conn, const std::string& id) {
    auto found = QTRY(get_task(conn, id));
    if (!found) return fail("task " + id + " not found");
    const Task& t = *found;
    auto subtasks = QTRY(list_subtasks(conn, id));
    auto activity = QTRY(list_task_activity(conn, id));
    std::map<std::string, std::int64_t> reaction_counts;
    {
        auto stmt = QTRY(conn.prepare(
            "SELECT id, action_id, reaction, actor, created_at FROM task_reactions WHERE action_id = ?1 ORDER BY created_at"));
        stmt.bind(1, id);
        while (QTRY(stmt.step())) {
            // These columns must hold text, while the actor in column 3 may also be null. A row
            // with another storage type fails the export instead of being converted silently.
            for (int c : {0, 1, 2, 4})
                if (stmt.column_type(c) != SQLITE_TEXT) return fail(stmt.invalid_column_type(c));
            if (!stmt.is_null(3) && stmt.column_type(3) != SQLITE_TEXT) return fail(stmt.invalid_column_type(3));
            ++reaction_counts[stmt.get_text(2)];
        }
    }

    std::vector<std::pair<std::string, std::string>> fm = {{"id", t.id},          {"title", t.title},
                                                           {"status", t.status},  {"priority", t.priority},
                                                           {"created_at", t.createdAt}, {"updated_at", t.updatedAt}};
    if (t.assignee) fm.emplace_back("assignee", *t.assignee);
    if (t.dueDate) fm.emplace_back("due", *t.dueDate);
    if (t.meetingId) fm.emplace_back("meeting_id", *t.meetingId);
    if (t.parentActionId) fm.emplace_back("parent_action_id", *t.parentActionId);
    // The list goes in as one JSON string, whose quotes front_matter then escapes: tags a and b
    // become tags: "[\"a\",\"b\"]".
    if (!t.tags.empty()) {
        Json tags = Json::array();
        for (const auto& tag : t.tags) tags.push_back(tag);
        fm.emplace_back("tags", tags.dump());
    }
    std::string doc = front_matter(fm) + heading(1, t.title);

    // The description is what the task panel edits: Markdown as the user wrote it (lists, bold).
    constexpr const char* kBlank = " \t\r\n\v\f";
    // Only trailing blanks are cut, since leading spaces can carry meaning in Markdown. A
    // description of nothing but blanks counts as absent.
    std::string description;
    if (t.description) {
        const auto last = t.description->find_last_not_of(kBlank);
        if (last != std::string::npos) description = t.description->substr(0, last + 1);
    }
    if (!description.empty()) doc += description + "\n\n";
    if (t.bodyJson) {
        // Parsing without exceptions: text that is not JSON comes back as discarded and the body
        // is skipped. A body that parses but cannot be converted does fail the export.
        Json body = Json::parse(*t.bodyJson, nullptr, false);
        if (!body.is_discarded()) {
            std::string md;
            QCHECK(llm::rich_text_to_markdown(body, md, 0));
            const auto first = md.find_first_not_of(kBlank);
            // A body that only repeats the description is written once.
            const bool repeats = first != std::string::npos &&
                                 md.substr(first, md.find_last_not_of(kBlank) - first + 1) == description;
            // A blank body writes nothing. With the description "Buy milk", a body that renders as
            // "Buy milk\n" is trimmed to the same text and left out.
            if (first != std::string::npos && !repeats) {
                doc += md;
                // Ends the body's last line, so that the next heading starts on a line of its own.
                if (doc.back() != '\n') doc += '\n';
            }
        }
    }
    if (!subtasks.empty()) {
        doc += heading(2, "Sub-tasks");
        for (const auto& s : subtasks) {
            doc += std::string("- [") + (s.status == "done" ? "x" : " ") + "] " + s.title + "\n";
            // The body is a short preview, cut at 80 by first_characters and indented by two
            // spaces so that it belongs to the list item above.
            if (s.bodyText && !s.bodyText->empty()) doc += "  *" + std::string(first_characters(*s.bodyText, 80)) + "*\n";
        }
        doc += "\n";
    }
    if (!activity.empty()) {
        doc += heading(2, "Activity");
        // list_task_activity returns the newest entry first; walking it backwards makes the
        // document read from oldest to newest.
        for (auto it = activity.rbegin(); it != activity.rend(); ++it)
            doc += "- " + it->createdAt + " \u2014 " + activity_phrase(*it) + "\n";
        doc += "\n";
    }
    std::string pieces;
    // Fixes both the order and the choice of reactions; other kinds are counted above but not
    // printed. Two "ack" and one "blocked" give "> :ack: 2 · :blocked: 1".
    for (const char* kind : {"ack", "looking", "blocked", "important"}) {
        auto it = reaction_counts.find(kind);
        if (it == reaction_counts.end() || it->second <= 0) continue;
        if (!pieces.empty()) pieces += " \u00B7 ";
        pieces += ":" + std::string(kind) + ": " + std::to_string(it->second);
    }
    if (!pieces.empty()) doc += "> " + pieces + "\n";

    std::string slug = slugify(t.title);
    // A title without letters or digits falls back to "task", so the suggested name never starts
    // with a hyphen.
    return Document{std::move(doc), (slug.empty() ? "task" : slug) + "-" + today_local() + ".md"};
}

// Writes one checklist line per task, grouped by status. The tasks come from list_tasks_filtered,
// whose order is kept inside each group. The caller must hold the connection lock, as for
// task_document.
Result<Document> board_document(db::Connection& conn, const std::string& id) {
    auto found = QTRY(get_task_board(conn, id));
    if (!found) return fail("board " + id + " not found");
    const TaskBoard& b = *found;
    TaskFilter filter;
    filter.boardId = id;
    auto tasks = QTRY(list_tasks_filtered(conn, filter));
    std::string doc = front_matter({{"board_id", b.id},
                                    {"title", b.name},
                                    {"task_count", std::to_string(tasks.size())},
                                    {"created_at", b.createdAt},
                                    {"updated_at", b.updatedAt}}) +
                      heading(1, b.name);
    if (tasks.empty()) {
        doc += "_No tasks._\n";
    } else {
        doc += "_" + std::to_string(tasks.size()) + " tasks \u00B7 exported " + today_local() + "_\n\n";
        // The query sorts statuses alphabetically, so the order of the sections is set here, with
        // one walk over the list for each status.
        for (const char* status : {"pending", "in_progress", "done", "cancelled"}) {
            bool any = false;
            for (const auto& t : tasks) {
                if (t.status != status) continue;
                // The heading waits for the first matching task, so a status without tasks leaves
                // no empty section.
                if (!any) doc += heading(2, status_label(std::string(status)));
                any = true;
                // A finished, high-priority task assigned to "ops" without a due date gives "- [x]
                // ", the orange marker, the title and " — _ops_".
                doc += std::string("- [") + (t.status == "done" ? "x" : " ") + "] " + priority_marker(t.priority) +
                       t.title + (t.assignee ? " \u2014 _" + *t.assignee + "_" : "") +
                       (t.dueDate ? " (due " + *t.dueDate + ")" : "") + "\n";
            }
            if (any) doc += "\n";
        }
    }
    std::string slug = slugify(b.name);
    // The prefix is always there, so a board name without letters or digits gives "board-board-"
    // and the date.
    return Document{std::move(doc), "board-" + (slug.empty() ? "board" : slug) + "-" + today_local() + ".md"};
}

// GIO, opened on the first export rather than linked: a start never needs the GLib stack.
struct GioLibrary {
    // decltype takes each signature from the GLib headers without calling the function, so the
    // types are checked at compile time and no symbol has to be linked.
    decltype(&::g_bus_get_sync) bus_get_sync = nullptr;
    decltype(&::g_filename_to_uri) filename_to_uri = nullptr;
    decltype(&::g_dbus_connection_call_sync) call_sync = nullptr;
    decltype(&::g_variant_new) variant_new = nullptr;
    decltype(&::g_variant_unref) variant_unref = nullptr;
    decltype(&::g_free) free = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
};

const GioLibrary* gio_library() {
    // The result is kept for the life of the process, a failed load included: a library that was
    // missing on the first export is not tried again.
    static const auto loaded = [] {
        LoadedLibrary<GioLibrary> l;
        void* handle = open_shared_library("libgio-2.0.so.0", l.error);
        if (!handle) return l;
        // Each pointer and its symbol name must be paired by hand below; the compiler cannot
        // notice a name that belongs to another function.
        auto resolve = [&](auto& function, const char* name) { resolve_function(handle, "libgio", name, function, l.error); };
        resolve(l.table.bus_get_sync, "g_bus_get_sync");
        resolve(l.table.filename_to_uri, "g_filename_to_uri");
        resolve(l.table.call_sync, "g_dbus_connection_call_sync");
        resolve(l.table.variant_new, "g_variant_new");
        resolve(l.table.variant_unref, "g_variant_unref");
        resolve(l.table.free, "g_free");
        resolve(l.table.object_unref, "g_object_unref");
        return l;
    }();  // thread-safe, once
    return table_or_null(loaded, nullptr);
}

// Asks the file manager to show the file selected; where none answers, opens its folder.
void reveal_in_folder(lib::HostServices& host, const fs::path& file) {
    bool shown = false;
    const GioLibrary* gio = gio_library();
    // Without the library or a session bus the pointer is null and control drops to the folder
    // fallback at the end.
    if (GDBusConnection* bus = gio ? gio->bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr) {
        // GLib makes a URI only from an absolute path and returns null otherwise, which also leads
        // to the fallback.
        gchar* uri = gio->filename_to_uri(file.c_str(), nullptr, nullptr);
        if (uri) {
            // The "^as" format reads a C array up to its null entry, so the terminator is
            // required.
            const gchar* uris[] = {uri, nullptr};
            // The fresh variant has a floating reference that the call consumes, so only the reply
            // is released here. NO_AUTO_START keeps the bus from launching a file manager just for
            // this, and the call blocks for at most 3000 milliseconds. A null reply covers both an
            // error and a timeout.
            GVariant* reply = gio->call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", gio->variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000,
                nullptr, nullptr);
            if (reply) {
                shown = true;
                gio->variant_unref(reply);
            }
            gio->free(uri);
        }
        // g_bus_get_sync hands out a reference to a shared connection; this gives back ours
        // without closing it for others.
        gio->object_unref(bus);
    }
    // The result is dropped on purpose: the file is already saved, and failing to show it must not
    // turn the export into an error.
    if (!shown) (void)host.open_url(file.parent_path().string());
}

Result<Json> save_document(Invocation& inv, const Document& doc) {
    static const std::vector<lib::HostServices::FileFilter> kFilter{{"Markdown", {"md"}}};
    auto chosen = QTRY(inv.app().host().pick_save_file("", doc.file_name, kFilter));
    // No chosen path means the user closed the dialog. That is a normal outcome, reported as null,
    // and nothing is written.
    if (!chosen) return Json(nullptr);
    // Written beside the target and renamed over it, so a failed write keeps the old file.
    QCHECK(write_file_atomic(*chosen, doc.text));
    // Comes after the write has succeeded, so the file manager is only pointed at a file that
    // exists.
    reveal_in_folder(inv.app().host(), fs::path(*chosen));
    return Json(*chosen);
}

// Builds the document of the `id` argument under the database lock, then saves it without it.
Result<Json> export_document(Invocation& inv, Result<Document> (*build)(db::Connection&, const std::string&)) {
    auto id = inv.arg<std::string>("id");
    Document doc;
    {
        // The guard lives only inside these braces. Moving the save into them would make every
        // command that needs this connection wait for as long as the dialog is open.
        auto conn = QTRY(db_of(inv).conn.lock());
        doc = QTRY(build(*conn, id));
    }
    return save_document(inv, doc);
}

// The two commands differ only in the builder they pass; locking, saving and the reply are shared.
Result<Json> task_export_md(Invocation& inv) { return export_document(inv, task_document); }

Result<Json> task_board_export_md(Invocation& inv) { return export_document(inv, board_document); }

}  // namespace

void register_export_commands(lib::CommandRegistry& registry) {
    registry.sync("task_export_md", task_export_md);
    registry.sync("task_board_export_md", task_board_export_md);
}

}  // namespace quorlen::task_board
