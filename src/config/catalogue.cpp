/*
 * Builds the table of permissions from which command grants are resolved. Every group maps
 * permission names to the commands they allow or deny, and may add path or URL scopes, named
 * bundles of permissions and a default bundle. Most groups come straight from a command list and a
 * default list through rule_group, while the file system, dialog and opener groups add entries by
 * hand. Bundles refer to their members by name only, so a renamed command or permission has to be
 * changed in each list that mentions it.
 */
#include "config/catalogue.h"

#include <initializer_list>

namespace quorlen::config {

namespace {

using Names = std::initializer_list<const char*>;

// Members are stored as plain names and are not looked up here, so a bundle may be made before the
// permissions it names.
PermissionBundle bundle(std::string identifier, Names members) {
    PermissionBundle b{std::move(identifier), "", {}};
    for (const char* m : members) b.members.emplace_back(m);
    return b;
}

// Fills in only the name and the two command lists. Callers that need a scope set it on the
// returned entry before inserting it.
PermissionEntry permission(std::string identifier, std::vector<std::string> allow, std::vector<std::string> deny) {
    PermissionEntry e;
    e.identifier = std::move(identifier);
    e.commands.allow = std::move(allow);
    e.commands.deny = std::move(deny);
    return e;
}

// The key is copied out before the entry is moved. An entry with the same identifier replaces the
// earlier one, so a special version of a generated permission must be inserted after the generated
// one.
void insert(GroupPermissions& group, PermissionEntry entry) {
    auto key = entry.identifier;
    group.permission_map.insert_or_assign(std::move(key), std::move(entry));
}

// The two permissions of every command: "allow-<cmd>" and "deny-<cmd>", "_" written as "-".
void add_command_permissions(GroupPermissions& group, Names commands) {
    // Only the permission name changes its underscores; the command inside keeps them. "read_dir"
    // gives "allow-read-dir" and "deny-read-dir", both holding "read_dir".
    for (const char* c : commands) {
        insert(group, permission("allow-" + permission_suffix(c), {c}, {}));
        insert(group, permission("deny-" + permission_suffix(c), {}, {c}));
    }
}

// The commands are written with underscores and the default members as finished permission names.
// A command added to the first list gets its two permissions but stays out of the default until
// its "allow-" name is added to the second.
GroupPermissions rule_group(Names commands, Names default_members) {
    GroupPermissions g;
    add_command_permissions(g, commands);
    g.default_set = bundle("default", default_members);
    return g;
}

// The default covers reading names, versions and the bundle type, plus the listener pair. Hiding
// or showing the application, its theme, the dock and the data stores need a permission of their
// own. For "allow-shell-version" to name an entry made here, kShellVersionCommand has to turn into
// "shell-version".
GroupPermissions core_app() {
    return rule_group({"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
                       "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
                       "set_app_theme", "set_dock_visibility", kShellVersionCommand, "version"},
                      {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
                       "allow-register-listener", "allow-remove-listener"});
}

// The default holds the queries about windows, monitors and the cursor, with
// internal_toggle_maximize as the one command in it that changes a window. Creating, closing,
// moving or restyling a window through the other commands has to be granted by name.
GroupPermissions core_window() {
    return rule_group(
        {"available_monitors", "center", "close", "create", "current_monitor", "cursor_position", "destroy",
         "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
         "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
         "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point",
         "outer_position", "outer_size", "primary_monitor", "request_user_attention", "scale_factor",
         "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
         "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
         "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
         "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
         "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
         "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
         "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
         "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
        {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
         "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
         "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
         "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
         "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
         "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-internal-toggle-maximize"});
}

// ---- file system ----

struct BaseDir {
    // Becomes part of permission names such as "scope-home-index", so changing a stem renames
    // every permission and bundle made from it.
    const char* stem;
    std::vector<std::string> variables;
};

// Gives 25 directories. "app" is written out because it stands for five variables at once; each of
// the others has a single variable made from its own stem.
std::vector<BaseDir> fs_base_dirs() {
    std::vector<BaseDir> dirs{{"app", {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}}};
    for (const char* stem : {"appcache", "appconfig", "appdata", "applocaldata", "applog", "audio", "cache", "config",
                             "data", "desktop", "document", "download", "exe", "font", "home", "localdata", "log",
                             "picture", "public", "resource", "runtime", "temp", "template", "video"}) {
        std::string var = "$";
        // Shifts lower-case letters to upper case, so "appdata" becomes "$APPDATA". The arithmetic
        // holds only for a to z, so a stem must not contain digits, hyphens or capitals.
        for (const char* p = stem; *p; ++p) var += static_cast<char>(*p - 'a' + 'A');
        dirs.push_back({stem, {var}});
    }
    return dirs;
}

PermissionEntry scope_permission(std::string identifier, const std::vector<std::string>& variables,
                                 const char* wildcard) {
    PermissionEntry e = permission(std::move(identifier), {}, {});
    std::vector<SortedJson> paths;
    for (const auto& v : variables) {
        paths.push_back(SortedJson{{"path", v}});
        if (wildcard) paths.push_back(SortedJson{{"path", v + wildcard}});
    }
    e.scope.allow = std::move(paths);
    return e;
}

// Works from the parts up: permissions per command, then broader access permissions, then scopes
// per directory, and last the bundles that pair an access with a scope. The overrides of generated
// entries depend on this order.
GroupPermissions fs_group() {
    GroupPermissions g;
    add_command_permissions(
        g, {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read", "read_dir",
            "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "rename",
            "seek", "size", "start_accessing_security_scoped_resource", "stat",
            "stop_accessing_security_scoped_resource", "truncate", "unwatch", "watch", "write", "write_file",
            "write_text_file"});
    // Two allow permissions cover more than their own command.
    g.permission_map["allow-read-text-file-lines"].commands.allow = {"read_text_file_lines", "read_text_file_lines_next"};
    // This replaces the command list of an entry that add_command_permissions has already made.
    // Run earlier, it would be overwritten by the generated entry, and the indexing would create
    // an entry without an identifier.
    g.permission_map["allow-write-file"].commands.allow = {"write_file", "open", "write"};

    // These two hold no commands; they exist under these names because the "deny-default" bundle
    // lists them.
    insert(g, permission("deny-webview-data-linux", {}, {}));
    insert(g, permission("deny-webview-data-windows", {}, {}));

    // The access permissions name commands without any path. This one is "read-files" plus
    // read_dir, watch and unwatch; it does not include size, which "read-meta" has.
    insert(g, permission("read-all", {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
                                      "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch",
                                      "unwatch"},
                         {}));
    insert(g, permission("read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}, {}));
    insert(g, permission("read-files", {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                                        "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"},
                         {}));
    // The same commands as "read-dirs" with size added.
    insert(g, permission("read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}, {}));
    insert(g, permission("write-all", {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate",
                                       "write", "write_file", "write_text_file"},
                         {}));
    // The same commands as "write-all" except mkdir, so it changes files without making
    // directories.
    insert(g, permission("write-files", {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
                                         "write_file", "write_text_file"},
                         {}));
    // The last entry of these two names the directory scope permission they go with.
    insert(g, permission("create-app-specific-dirs", {"mkdir", "scope-app-index"}, {}));
    insert(g, permission("read-app-specific-dirs-recursive",
                         {"read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
                          "exists", "scope-app-recursive"},
                         {}));
    insert(g, permission("scope", {}, {}));

    const auto dirs = fs_base_dirs();
    for (const auto& d : dirs) {
        const std::string id = std::string("scope-") + d.stem;
        insert(g, scope_permission(id, d.variables, "/*"));
        insert(g, scope_permission(id + "-index", d.variables, nullptr));
        insert(g, scope_permission(id + "-recursive", d.variables, "/**"));
    }

    // Six bundles for each directory, each joining one access permission to one scope made by the
    // loop above. "allow-home-read" is "read-all" with "scope-home", and
    // "allow-home-write-recursive" is "write-all" with "scope-home-recursive". The scope names are
    // put together again here, so the suffixes must agree with those above.
    for (const auto& d : dirs) {
        const std::string k = d.stem;
        auto set = [&](const std::string& suffix, const char* access, const std::string& scope) {
            const std::string id = "allow-" + k + suffix;
            g.set_map.insert_or_assign(id, PermissionBundle{id, "", {access, scope}});
        };
        set("-meta", "read-meta", "scope-" + k + "-index");
        set("-meta-recursive", "read-meta", "scope-" + k + "-recursive");
        set("-read", "read-all", "scope-" + k);
        set("-read-recursive", "read-all", "scope-" + k + "-recursive");
        set("-write", "write-all", "scope-" + k);
        set("-write-recursive", "write-all", "scope-" + k + "-recursive");
    }
    // A bundle kept in set_map rather than permission_map. The default bundle names it, so
    // resolving the default means following a bundle inside a bundle.
    g.set_map.insert_or_assign("deny-default", bundle("deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}));

    // By default only the application's own directories are covered, for creating and for reading;
    // the writing permissions are left out.
    g.default_set = bundle("default", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});
    return g;
}

GroupPermissions dialog_group() {
    GroupPermissions g;
    add_command_permissions(g, {"message", "open", "save"});
    // The question and confirmation dialogs have no command of their own: they show a message.
    insert(g, permission("allow-ask", {"message"}, {}));
    // Allowing this also allows plain messages, because a permission works on the command and all
    // three dialogs share it.
    insert(g, permission("allow-confirm", {"message"}, {}));
    // For the same reason, denying "ask" refuses the message command as a whole, just as
    // "deny-message" does.
    insert(g, permission("deny-ask", {}, {"message"}));
    insert(g, permission("deny-confirm", {}, {"message"}));
    g.default_set = bundle("default", {"allow-message", "allow-save", "allow-open"});
    return g;
}

// The command and the addresses are separate permissions: "allow-open-url" lets the call through,
// and "allow-default-urls" supplies the patterns an address is matched against. The default names
// both, since neither is enough alone. open_path is left out of the default.
GroupPermissions opener_group() {
    GroupPermissions g;
    add_command_permissions(g, {"open_path", "open_url", "reveal_item_in_dir"});
    PermissionEntry urls = permission("allow-default-urls", {}, {});
    urls.scope.allow = std::vector<SortedJson>{SortedJson{{"url", "mailto:*"}}, SortedJson{{"url", "tel:*"}},
                                               SortedJson{{"url", "http://*"}}, SortedJson{{"url", "https://*"}}};
    // The scope has to be complete by now, because the entry is moved into the group.
    insert(g, std::move(urls));
    g.default_set = bundle("default", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
    return g;
}

}  // namespace

// "set_icon" becomes "set-icon". Only underscores change, so a capital letter or an existing
// hyphen passes through as it is.
std::string permission_suffix(std::string_view command) {
    std::string out(command);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

// Each group is stored under the name that qualifies its permissions elsewhere, as in
// "core:path:default" for the default of "core:path". A group with a colon in its name is an entry
// of its own, not nested inside "core".
PermissionCatalogue build_permission_catalogue() {
    PermissionCatalogue cat;
    cat.insert_or_assign("autostart", rule_group({"disable", "enable", "is_enabled"},
                                                 {"allow-enable", "allow-disable", "allow-is-enabled"}));
    {
        // This group has no commands. Its default only points to the defaults of the nine "core:"
        // groups added below, so a new core group has to be listed here as well before
        // "core:default" covers it.
        GroupPermissions core;
        core.default_set = bundle("default", {"core:path:default", "core:event:default", "core:window:default",
                                              "core:webview:default", "core:app:default", "core:image:default",
                                              "core:resources:default", "core:menu:default", "core:tray:default"});
        cat.insert_or_assign("core", std::move(core));
    }
    cat.insert_or_assign("core:app", core_app());
    // Here the default covers every command of the group, as it also does for the image, menu,
    // path, resources and tray groups.
    cat.insert_or_assign("core:event", rule_group({"emit", "emit_to", "listen", "unlisten"},
                                                  {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
    cat.insert_or_assign("core:image",
                         rule_group({"from_bytes", "from_path", "new", "rgba", "size"},
                                    {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}));
    // All 22 commands appear in both lists, in different orders, so compare them by name when
    // adding one.
    cat.insert_or_assign(
        "core:menu",
        rule_group({"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                    "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                    "set_checked", "set_enabled", "set_icon", "set_text", "text"},
                   {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
                    "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
                    "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled",
                    "allow-set-enabled", "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp",
                    "allow-set-as-help-menu-for-nsapp", "allow-is-checked", "allow-set-checked", "allow-set-icon"}));
    cat.insert_or_assign(
        "core:path",
        rule_group({"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
                   {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
                    "allow-extname", "allow-basename", "allow-is-absolute"}));
    cat.insert_or_assign("core:resources", rule_group({"close"}, {"allow-close"}));
    cat.insert_or_assign(
        "core:tray",
        rule_group({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
                   {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
                    "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
                    "allow-set-icon-as-template", "allow-set-show-menu-on-left-click"}));
    // Only 4 of the 18 commands are in the default: the list of webviews, their position and size,
    // and the devtools toggle. Creating, closing, moving or zooming a webview and clearing
    // browsing data need their own permission.
    cat.insert_or_assign(
        "core:webview",
        rule_group({"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
                    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
                    "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
                    "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
                    "webview_size"},
                   {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                    "allow-internal-toggle-devtools"}));
    cat.insert_or_assign("core:window", core_window());
    cat.insert_or_assign("dialog", dialog_group());
    cat.insert_or_assign("fs", fs_group());
    cat.insert_or_assign("opener", opener_group());
    // The default reaches only open. Running programs with execute or spawn, writing to their
    // input and killing them each need a grant by name.
    cat.insert_or_assign("shell", rule_group({"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"}));
    // The default allows the whole update path, both as separate steps and as the combined
    // download_and_install command.
    cat.insert_or_assign("updater", rule_group({"check", "download", "download_and_install", "install"},
                                               {"allow-check", "allow-download", "allow-install",
                                                "allow-download-and-install"}));
    return cat;
}

}  // namespace quorlen::config
