/*
 * Runs a GTK window holding a WebKit view, serves the front end to it over a custom URI scheme and
 * carries JSON calls between page and program. A page message is parsed, answered here when it
 * names a built-in command, otherwise handed to the dispatcher; answers and events return as
 * scripts evaluated in the view. Widget work is funnelled onto the thread that called
 * run_desktop_host, so other threads go through on_main or on_main_wait. Setup runs in a fixed
 * order: options and runtime folder, window, tray, geometry, setup hook, page load, event loop. A
 * guard object undoes the registrations on each return after they are made.
 */
#include "desktop_host/desktop_host.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cairo.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "config/access_grant.h"
#include "config/assets.h"
#include "core/log.h"
#include "platform/paths.h"
#include "platform/stop_signals.h"
#include "settings/settings.h"

namespace quorlen::desktop_host {

namespace {

constexpr const char* kLog = "quorlen::desktop_host";
constexpr const char* kAppScheme = "quorlen";
constexpr const char* kAppOrigin = "quorlen://localhost/";

// Runs `fn` on the GTK main thread (now, when already there).
std::thread::id g_main_thread;

// From another thread this only queues the work and returns at once, so anything `fn` captures by
// reference must outlive the call. On the main thread `fn` has already finished when this returns.
void on_main(std::function<void()> fn) {
    if (std::this_thread::get_id() == g_main_thread) {
        fn();
        return;
    }
    // A C callback carries a single pointer, so the function moves to the heap. GLib calls the
    // destroy notify when the source is removed, which frees the box after the run, or without a
    // run if the source is dropped earlier.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Makes the source one-shot; G_SOURCE_CONTINUE would run `fn` again on each idle pass.
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `fn` on the main thread and waits for its value (for services called from workers).
template <class T>
T on_main_wait(std::function<T()> fn) {
    // Without this shortcut the main thread would block in get() waiting for a callback that only
    // its own loop can run. For the same reason the main thread must not be waiting on a worker
    // that is inside this call.
    if (std::this_thread::get_id() == g_main_thread) return fn();
    // std::function needs a copyable callable and std::promise can only be moved, so the promise
    // is shared instead of captured by value.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    on_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    return future.get();
}

// Quotes and escapes text through the JSON writer, so it can be pasted into a script as a literal:
// a"b becomes "a\"b" and cannot end the string early.
std::string js_string(const std::string& s) { return dump_json(Json(s)); }

}  // namespace

// State behind DesktopHost. The widget pointers are read and written on the main thread only,
// which is why they need no lock; queued work must test them when it runs, not when it is queued.
struct DesktopHost::Impl {
    DesktopHost* self = nullptr;
    DesktopHostOptions options;
    // Null until create_window has built it and again once the "destroy" handler has run; the same
    // holds for `view`.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    AppIndicator* tray = nullptr;
    GtkWidget* tray_menu = nullptr;
    // What run_desktop_host returns after the loop ends. quit() sets it, and the window's
    // "destroy" handler passes it back to quit() so that an earlier code survives.
    int exit_code = 0;
    // True from just before gtk_main() until the first quit(), so gtk_main_quit() is called once
    // at most and not outside a running loop.
    bool loop_running = false;
    // Until this is true, page commands are answered with an error, because the setup hook may not
    // have finished preparing what they rely on.
    bool setup_done = false;
    int event_listener = 0;
    // The last button press in the page: where a window drag starts from.
    int press_button = 1;
    // Root-window coordinates, not positions inside the view, since that is what GTK's move drag
    // takes.
    int press_x = 0, press_y = 0;
    guint32 press_time = 0;
    // Stays empty when the folder could not be made; install_tray then fails, and the cleanup has
    // nothing to remove.
    std::filesystem::path runtime_dir;

    // ---- IPC ----

    void reply(long long id, const Result<Json>& answer) {
        // For id 7 a success reads reply(7,true,<json>) and a failure reply(7,false,"message").
        // The && test turns the script into a no-op on a page that has not defined the receiving
        // object.
        const std::string script = "window.__QUORLEN_IPC__&&window.__QUORLEN_IPC__.reply(" + std::to_string(id) + "," +
                                   (answer ? "true," + dump_json(*answer) : "false," + js_string(answer.error())) + ")";
        // Commands may answer from any thread, and the window may be gone by the time the queued
        // work runs, so `view` is checked inside the callback.
        on_main([this, script] {
            if (view) webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }

    // Looks at the address the view shows now, not where a message came from earlier. No view or
    // no address counts as not local.
    bool page_is_local() const {
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri && std::string_view(uri).starts_with(kAppOrigin);
    }

    // A message needs an integer "id" to be answerable and a text "cmd" to be runnable;
    // {"id":1.5,"cmd":"x"} and {"id":"1","cmd":"x"} are both refused. The object test comes first
    // because the lookups only make sense on an object.
    static bool well_formed(const Result<Json>& message) {
        if (!message || !message->is_object()) return false;
        const auto id = message->find("id");
        const auto cmd = message->find("cmd");
        return id != message->end() && id->is_number_integer() && cmd != message->end() && cmd->is_string();
    }

    // Entry point for each text the page posts. Either a reply is sent under the message's id, or
    // the call goes to the dispatcher with a responder, or, when there is no usable id, the
    // message is logged and dropped.
    void on_message(const std::string& text) {
        // The arguments must not name a key twice, yet such a call still gets its answer: a
        // message the strict reading refuses is read again leniently for the call's id. Byte
        // arguments are read as bytes before the command is known, then settled for it.
        const auto& registry = options.dispatcher->registry();
        auto parsed = parse_json(text, {.allow_duplicate_keys = false,
                                        .byte_members = registry.byte_arg_names(),
                                        .byte_members_of = "args"});
        if (!parsed) {
            // This second parse serves only to find the id. The call is never run from it; the
            // page gets the strict parser's error.
            auto lenient = parse_json(text);
            if (well_formed(lenient)) reply((*lenient)["id"].get<long long>(), fail(parsed.error()));
            else log::warn(kLog, "ignored a malformed message from the page");
            return;
        }
        if (!well_formed(parsed)) {
            log::warn(kLog, "ignored a malformed message from the page");
            return;
        }
        const long long id = (*parsed)["id"].get<long long>();
        const std::string cmd = (*parsed)["cmd"].get<std::string>();
        // Missing arguments become an empty object, so later code can look up members without
        // first testing for null.
        Json args = parsed->contains("args") ? std::move((*parsed)["args"]) : Json::object();
        registry.settle_byte_args(cmd, args);
        // Checked after the id is known, so an early call gets a failure instead of leaving the
        // page waiting for an answer.
        if (!setup_done) {
            reply(id, fail("the application is still starting"));
            return;
        }
        if (config::is_builtin_command(cmd)) {
            // The source carries the page's address only when the page is not local. The ?: ""
            // covers a view without an address, as a std::string must not be built from null.
            config::CallSource source{config::kMainWindowLabel, config::kMainWindowLabel, page_is_local(),
                                      page_is_local() ? "" : std::string(webkit_web_view_get_uri(view) ?: "")};
            // The grant decides before any effect takes place. Built-in commands may thus be
            // allowed to a page that is not local, whereas the dispatcher's commands below never
            // are.
            auto allowed = options.context->authority.grant.check(cmd, source);
            if (!allowed) {
                reply(id, fail(allowed.error()));
                return;
            }
            // A starting value for the variable only; either the call or the handler below
            // replaces it before the reply.
            Result<Json> answer = fail("");
            try {
                answer = builtin(cmd, args);
            } catch (const std::exception& e) {
                // Arguments of the wrong kind (a number for a text, a list for an object).
                answer = fail("invalid args for command " + cmd + ": " + e.what());
            }
            reply(id, answer);
            return;
        }
        // This test must stay ahead of deliver(): nothing after it in this function looks at which
        // page is showing.
        if (!page_is_local()) {
            // Only the program's own pages reach its commands.
            reply(id, fail("Command " + cmd + " not allowed from this page"));
            return;
        }
        lib::CommandCall call;
        call.name = cmd;
        call.args = std::move(args);
        call.window = config::kMainWindowLabel;
        // Captures the id by value because the dispatcher may call this after on_message has
        // returned. reply() moves to the main thread by itself, so the responder can be called
        // from a worker.
        call.respond = [this, id](Result<Json> r) { reply(id, r); };
        options.dispatcher->deliver(std::move(call));
    }

    // ---- built-in commands the front end may call ----

    Result<Json> builtin(const std::string& key, const Json& args) {
        // Splits a key made of a seven-character prefix, a group, '|' and a name. With
        // "window|close" after the prefix, the bar is at 13, so the group is the 6 characters from
        // 7, "window", and the name starts at 14, "close". A key shorter than the prefix makes
        // substr throw, which on_message turns into an error reply.
        auto bar = key.find('|');
        const std::string group = key.substr(7, bar - 7);
        const std::string name = key.substr(bar + 1);
        GtkWindow* w = GTK_WINDOW(window);
        if (group == "window") {
            // Asks for a close the way a title bar button does, so a "delete-event" handler could
            // still refuse it; "destroy" below gives no such chance.
            if (name == "close") { gtk_window_close(w); return Json(nullptr); }
            // Runs the "destroy" handler before returning: `window` and `view` become null and the
            // loop is told to stop. The reply that follows then finds no view and sends nothing.
            if (name == "destroy") { gtk_widget_destroy(window); return Json(nullptr); }
            if (name == "hide") { gtk_widget_hide(window); return Json(nullptr); }
            if (name == "show") { gtk_widget_show(window); return Json(nullptr); }
            if (name == "set_focus") { gtk_window_present(w); return Json(nullptr); }
            if (name == "minimize") { gtk_window_iconify(w); return Json(nullptr); }
            if (name == "maximize") { gtk_window_maximize(w); return Json(nullptr); }
            if (name == "toggle_maximize" || name == "internal_toggle_maximize") {
                if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
                else gtk_window_maximize(w);
                return Json(nullptr);
            }
            if (name == "is_maximized") return Json(static_cast<bool>(gtk_window_is_maximized(w)));
            if (name == "is_visible") return Json(static_cast<bool>(gtk_widget_get_visible(window)));
            if (name == "is_focused") return Json(static_cast<bool>(gtk_window_is_active(w)));
            if (name == "is_decorated") return Json(static_cast<bool>(gtk_window_get_decorated(w)));
            if (name == "is_resizable") return Json(static_cast<bool>(gtk_window_get_resizable(w)));
            if (name == "title") return Json(std::string(gtk_window_get_title(w) ?: ""));
            if (name == "scale_factor") return Json(gtk_widget_get_scale_factor(window));
            // GTK measures in logical pixels while the page is given device pixels: an allocation
            // of 1280 by 800 at scale 2 is reported as 2560 by 1600.
            if (name == "inner_size") {
                const int s = gtk_widget_get_scale_factor(window);
                return Json{{"width", gtk_widget_get_allocated_width(window) * s},
                            {"height", gtk_widget_get_allocated_height(window) * s}};
            }
            // The window manager takes over the drag and needs the button, position and time of
            // the press that began it. They come from the view's "button-press-event" handler,
            // since the page's message carries none of them.
            if (name == "start_dragging") {
                gtk_window_begin_move_drag(w, press_button, press_x, press_y, press_time);
                return Json(nullptr);
            }
        } else if (group == "opener" && name == "open_url") {
            // A missing "url" reads as "", which still goes through the scope check before
            // open_url is reached.
            const std::string url = args.value("url", "");
            QCHECK(config::check_opener_url(options.context->authority.grant, url));
            QCHECK(self->open_url(url));
            return Json(nullptr);
        } else if (group == "shell" && name == "open") {
            const std::string target = args.value("path", "");
            QCHECK(config::check_shell_open_target(target));
            QCHECK(self->open_url(target));
            return Json(nullptr);
        } else if (group == "dialog") {
            // Accepts the dialog settings either nested under "options" or directly as the
            // arguments.
            return dialog(name, args.contains("options") ? args["options"] : args);
        } else if (group == "app") {
            if (name == "version") return Json(options.context->package.version.to_string());
            if (name == "name") return Json(options.context->package.product_name);
            if (name == "identifier") return Json(options.context->configuration.identifier);
            // Reports the WebKitGTK library loaded at run time, not the headers the program was
            // built against.
            if (name == config::kShellVersionCommand)
                return Json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                            "." + std::to_string(webkit_get_micro_version()));
        }
        // Reached for an unknown group and also for an unknown window or app command, because
        // those branches fall through when no name matches.
        return fail(lib::Dispatcher::not_found_text(key));
    }

    // Runs a modal dialog and returns when the user has closed it. "message" gives null; "save"
    // and the pickers give the chosen path, or null on cancel, so a cancel is not an error. A name
    // other than "message" or "save" is treated as an open dialog.
    Result<Json> dialog(const std::string& name, const Json& o) {
        const std::string title = o.value("title", "");
        if (name == "message") {
            // The message is passed as an argument to "%s", not as the format, so a text such as
            // "50% done" is shown as it is.
            GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                                  GTK_BUTTONS_OK, "%s", o.value("message", "").c_str());
            if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
            // Spins a nested main loop, so queued work and further page messages can run while the
            // dialog is open.
            gtk_dialog_run(GTK_DIALOG(d));
            gtk_widget_destroy(d);
            return Json(nullptr);
        }
        std::vector<lib::HostServices::FileFilter> filters;
        // A "filters" value that is not a list is ignored, as are extensions that are not text. A
        // filter entry that is not an object makes value() throw, and on_message reports it as
        // invalid arguments.
        if (o.contains("filters") && o["filters"].is_array())
            for (const auto& f : o["filters"]) {
                lib::HostServices::FileFilter ff{f.value("name", ""), {}};
                if (f.contains("extensions") && f["extensions"].is_array())
                    for (const auto& e : f["extensions"])
                        if (e.is_string()) ff.extensions.push_back(e.get<std::string>());
                filters.push_back(std::move(ff));
            }
        // The page's messages arrive on the main thread, so these pick functions run the chooser
        // directly and do not wait on the loop.
        Result<std::optional<std::string>> picked = name == "save"
            ? self->pick_save_file(title, o.value("defaultPath", ""), filters)
            : (o.value("directory", false) ? self->pick_folder(title) : self->pick_file(title, filters));
        if (!picked) return fail(picked.error());
        return *picked ? Json(**picked) : Json(nullptr);
    }

    // Shared by the three pickers and must run on the main thread. Gives the chosen path, or
    // nothing when the user cancels or the choice has no local file name.
    std::optional<std::string> run_chooser(GtkFileChooserAction action, const std::string& title,
                                           const std::string& suggested, const std::vector<FileFilter>& filters) {
        GtkFileChooserNative* c = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                              window ? GTK_WINDOW(window) : nullptr, action, nullptr, nullptr);
        if (!suggested.empty()) {
            // An absolute suggestion names the starting folder and the file name together.
            const std::filesystem::path p(suggested);
            // "/srv/notes/a.txt" opens the folder /srv/notes with a.txt filled in, and
            // "/srv/notes/" sets just the folder. A relative suggestion such as "a.txt" is used
            // whole as the file name. Only pick_save_file passes a suggestion, and GTK allows a
            // preset name only when saving.
            if (p.is_absolute() && p.has_parent_path()) {
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(c), p.parent_path().c_str());
                if (p.has_filename()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(c), p.filename().c_str());
            } else {
                gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(c), suggested.c_str());
            }
        }
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(c), TRUE);
        for (const auto& f : filters) {
            GtkFileFilter* ff = gtk_file_filter_new();
            // Each extension becomes a glob, so "png" matches "*.png"; the name is just the label
            // shown in the dialog.
            gtk_file_filter_set_name(ff, f.name.c_str());
            // The extension "*" stands for every file, with or without a dot in its name.
            for (const auto& e : f.extensions) gtk_file_filter_add_pattern(ff, e == "*" ? "*" : ("*." + e).c_str());
            // The chooser takes over the filter's floating reference, so there is no unref here.
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(c), ff);
        }
        std::optional<std::string> out;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(c)) == GTK_RESPONSE_ACCEPT) {
            gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(c));
            if (path) out = path;
            g_free(path);
        }
        // The native chooser is a plain object and not a widget; the caller holds its reference
        // and releases it here after reading the path.
        g_object_unref(c);
        return out;
    }
    using FileFilter = lib::HostServices::FileFilter;

    // ---- URI schemes ----

    static void finish(WebKitURISchemeRequest* request, const SchemeResponse& r) {
        // g_bytes_new copies the body. WebKit may read the stream after this function has
        // returned, when the response it came from is already gone.
        GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
        webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [k, v] : r.headers) {
            // The content type is set on the response itself as well as in the header list. The
            // name is compared without regard to case, so a handler may write "content-type".
            if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) webkit_uri_scheme_response_set_content_type(resp, v.c_str());
            soup_message_headers_append(headers, k.c_str(), v.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(request, resp);
        // The request keeps its own references for as long as it reads, so these drops only give
        // up the ones made here.
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Answers requests for the program's own scheme from the front-end assets. An absent policy is
    // passed as "", an absent path as "/", and an asset that cannot be served becomes a plain 404
    // page.
    void serve_app(WebKitURISchemeRequest* request) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        const std::string policy = options.context->configuration.security.content_security_policy.value_or("");
        auto asset = config::serve_asset(*options.context->front_end_assets, policy, path ? path : "/");
        if (!asset) {
            finish(request, {404, {{"Content-Type", "text/plain"}}, "Not found"});
            return;
        }
        SchemeResponse r{200, {{"Content-Type", asset->mime_type}}, std::move(asset->body)};
        // The policy sent is the one serve_asset returned, not the configured text, and the header
        // is left out when it returned none.
        if (asset->content_security_policy) r.headers.emplace_back("Content-Security-Policy", *asset->content_security_policy);
        finish(request, r);
    }

    // ---- window, tray ----

    Status install_tray() {
        // Each failure here is returned to run_desktop_host, which ends the start with exit code
        // 1. The menu is built only after the picture has been written.
        const auto& icon = options.context->window_icon;
        if (!icon) return fail("missing tray icon");
        // The indicator takes its picture from a file: write the icon once into the runtime folder.
        if (runtime_dir.empty()) return fail("cannot create a private folder for the tray icon");
        const auto png = runtime_dir / "quorlen-tray.png";
        // The pixbuf borrows the icon's pixels without copying them, so they must stay in place
        // until the save is done. Rows are width * 4 bytes apart, one byte each for red, green,
        // blue and alpha: a 32-pixel row takes 128.
        GdkPixbuf* pix = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                  static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                  static_cast<int>(icon->width * 4), nullptr, nullptr);
        GError* err = nullptr;
        if (!gdk_pixbuf_save(pix, png.c_str(), "png", &err, nullptr)) {
            std::string msg = err ? err->message : "cannot write the tray icon";
            g_clear_error(&err);
            g_object_unref(pix);
            return fail(msg);
        }
        g_object_unref(pix);

        tray_menu = gtk_menu_new();
        // Each item carries its own copy of the id, freed together with the item. A single handler
        // can then serve the whole menu by reading the id back.
        auto add = [&](const char* id, const char* label) {
            GtkWidget* item = gtk_menu_item_new_with_label(label);
            g_object_set_data_full(G_OBJECT(item), "quorlen-id", g_strdup(id), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer data) {
                                 static_cast<Impl*>(data)->on_tray_menu_event(
                                     static_cast<const char*>(g_object_get_data(G_OBJECT(it), "quorlen-id")));
                             }),
                             this);
            gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu), item);
        };
        add("show", "Show Quorlen");
        add("quit", "Quit");
        // GTK 3 menu items start hidden, so without this the menu would open empty.
        gtk_widget_show_all(tray_menu);
        // The icon is looked up by name in the given folder, so "quorlen-tray" here must match the
        // file name written above without its ".png".
        tray = app_indicator_new_with_path("quorlen", "quorlen-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           runtime_dir.c_str());
        app_indicator_set_menu(tray, GTK_MENU(tray_menu));
        // A new indicator is passive and stays out of the panel until it is made active.
        app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

    void on_tray_menu_event(const std::string& id) {
        if (id == "show") self->show_main_window();
        else if (id == "quit") self->quit(0);
    }

    // Runs after create_window so that saved bounds override the configured size and position.
    // Without saved bounds the window keeps what create_window gave it.
    void apply_icon_and_geometry() {
        if (!window) return;
        if (const auto& icon = options.context->window_icon) {
            GdkPixbuf* pix = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                      static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                      static_cast<int>(icon->width * 4), nullptr, nullptr);
            // The window keeps a reference to the pixbuf, and the pixbuf still points at the
            // icon's own pixels, so the context's icon must stay unchanged while the window uses
            // it.
            gtk_window_set_icon(GTK_WINDOW(window), pix);
            g_object_unref(pix);
        }
        const settings::Settings s = settings::load_settings();
        if (!s.windowBounds) return;
        const auto& b = *s.windowBounds;
        // The limits apply to the saved numbers, before scaling. If one of the four is out of
        // range, position and size are both ignored, so a 399 by 900 entry changes nothing.
        if (b.x < -9999 || b.y < -9999 || b.width < 400 || b.height < 300) return;
        // Saved in device pixels; GTK places windows in logical ones.
        const int scale = std::max(1, gtk_widget_get_scale_factor(window));
        // At scale 2 a saved x of 200 and width of 2560 become 100 and 1280. The scale is held at
        // 1 or more, so the division cannot be by zero.
        gtk_window_move(GTK_WINDOW(window), b.x / scale, b.y / scale);
        gtk_window_resize(GTK_WINDOW(window), static_cast<int>(b.width) / scale, static_cast<int>(b.height) / scale);
    }

    // Builds the view first and the window around it, with the schemes and signal handlers in
    // place before any page is loaded. The handlers get `this` as a raw pointer, so the Impl must
    // outlive the view.
    void create_window() {
        const config::WindowSettings* ws = options.context->configuration.window(config::kMainWindowLabel);
        WebKitWebContext* ctx = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(
            ctx, kAppScheme,
            +[](WebKitURISchemeRequest* r, gpointer data) { static_cast<Impl*>(data)->serve_app(r); }, this, nullptr);
        WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
        // Marks the scheme as a secure origin, which the web platform demands for features such as
        // microphone capture; the next call lets pages make cross-origin requests to it.
        webkit_security_manager_register_uri_scheme_as_secure(sec, kAppScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAppScheme);
        // Iterates by reference because the address of each element is kept by WebKit as callback
        // data. The list in `options` must not grow, shrink or move after this.
        for (auto& handler : options.schemes) {
            webkit_web_context_register_uri_scheme(
                ctx, handler.scheme.c_str(),
                +[](WebKitURISchemeRequest* r, gpointer data) {
                    auto* h = static_cast<SchemeHandler*>(data);
                    finish(r, h->handle(webkit_uri_scheme_request_get_uri(r)));
                },
                &handler, nullptr);
            webkit_security_manager_register_uri_scheme_as_secure(sec, handler.scheme.c_str());
            webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, handler.scheme.c_str());
        }

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        // Gives the page window.webkit.messageHandlers.quorlen. The name must equal the detail
        // after "::" in the signal below, or messages would not reach the handler.
        webkit_user_content_manager_register_script_message_handler(ucm, "quorlen");
        g_signal_connect(ucm, "script-message-received::quorlen",
                         G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                             JSCValue* v = webkit_javascript_result_get_js_value(result);
                             // The page has to post JSON text; an object posted directly is
                             // ignored without a reply.
                             if (!jsc_value_is_string(v)) return;
                             gchar* text = jsc_value_to_string(v);
                             static_cast<Impl*>(data)->on_message(text);
                             g_free(text);
                         }),
                         this);
        // The content manager can only be given when the view is constructed, which is why
        // g_object_new is used here.
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_media_stream(settings, TRUE);
        webkit_settings_set_enable_webaudio(settings, TRUE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        if (options.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
        // Microphone use by the program's own page is allowed; anything else is refused.
        g_signal_connect(view, "permission-request",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* req, gpointer data) -> gboolean {
                             auto* impl = static_cast<Impl*>(data);
                             // Audio must be asked for and video must not: a request for
                             // microphone and camera together is refused as a whole, not cut down
                             // to the microphone.
                             if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req) && impl->page_is_local() &&
                                 webkit_user_media_permission_is_for_audio_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req)) &&
                                 !webkit_user_media_permission_is_for_video_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req)))
                                 webkit_permission_request_allow(req);
                             else
                                 webkit_permission_request_deny(req);
                             // Tells WebKit that the request has been decided here, on either
                             // path.
                             return TRUE;
                         }),
                         this);
        // Links leaving the program's pages open in the system browser, within the opener's scope.
        g_signal_connect(view, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                        gpointer data) -> gboolean {
                             // Other decisions, such as those about a response, are left to
                             // WebKit's default handling.
                             if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                                 type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                                 return FALSE;
                             auto* impl = static_cast<Impl*>(data);
                             WebKitNavigationAction* a =
                                 webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
                             const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
                             // Only navigation in the present view may stay inside. A new-window
                             // request is stopped even for the program's own pages, since this
                             // host shows a single view.
                             if (uri && std::string_view(uri).starts_with(kAppOrigin) &&
                                 type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
                                 return FALSE;
                             webkit_policy_decision_ignore(d);
                             // An address outside the opener's scope is simply dropped: the view
                             // stays where it is and nothing is opened.
                             if (uri && config::check_opener_url(impl->options.context->authority.grant, uri))
                                 (void)impl->self->open_url(uri);
                             return TRUE;
                         }),
                         this);
        // Remembers the press for a later "start_dragging" call. Returning FALSE lets the event go
        // on to the page, which would otherwise get no clicks.
        g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                             auto* impl = static_cast<Impl*>(data);
                             impl->press_button = static_cast<int>(e->button);
                             impl->press_x = static_cast<int>(e->x_root);
                             impl->press_y = static_cast<int>(e->y_root);
                             impl->press_time = e->time;
                             return FALSE;
                         }),
                         this);
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
                             auto* impl = static_cast<Impl*>(data);
                             // Runs after each finished load, so a reload calls the hook again.
                             if (ev == WEBKIT_LOAD_FINISHED && impl->options.on_page_loaded) impl->options.on_page_loaded(*impl->self);
                         }),
                         this);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_set_name(window, config::kMainWindowLabel);
        gtk_window_set_role(GTK_WINDOW(window), config::kMainWindowLabel);
        gtk_window_set_title(GTK_WINDOW(window), ws && ws->title ? ws->title->c_str() : config::kProductName);
        // 1280 by 800 is the fallback when the configuration has no entry for this window.
        gtk_window_set_default_size(GTK_WINDOW(window), ws ? static_cast<int>(ws->width) : 1280,
                                    ws ? static_cast<int>(ws->height) : 800);
        if (ws) {
            gtk_window_set_decorated(GTK_WINDOW(window), ws->decorations);
            gtk_window_set_resizable(GTK_WINDOW(window), ws->resizable);
            // Both minimums are needed; with only one configured, no size hint is set.
            if (ws->minWidth && ws->minHeight) {
                GdkGeometry g{};
                g.min_width = static_cast<int>(*ws->minWidth);
                g.min_height = static_cast<int>(*ws->minHeight);
                gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
            }
            if (ws->center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        }
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* impl = static_cast<Impl*>(data);
                             // The pointers are cleared before quit() so that work still queued
                             // for the window or view sees null and skips. Passing the present
                             // exit code keeps the one an earlier quit() chose.
                             impl->window = nullptr;
                             impl->view = nullptr;
                             impl->self->quit(impl->exit_code);
                         }),
                         this);
        if (!ws || ws->visible) gtk_widget_show_all(window);
        if (ws && ws->focus) gtk_window_present(GTK_WINDOW(window));
    }
};

// The back pointer lets GTK callbacks, which receive the Impl, call the public methods. It is set
// before anything else can use the Impl.
DesktopHost::DesktopHost() : impl_(std::make_unique<Impl>()) { impl_->self = this; }
DesktopHost::~DesktopHost() = default;

// Requires a non-empty DISPLAY or WAYLAND_DISPLAY before trying GTK. With DISPLAY="" and
// WAYLAND_DISPLAY="wayland-0" the second one is enough to go on to gtk_init_check, which has the
// last word and reports failure instead of ending the process.
bool display_available() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!w || !*w)) return false;
    return gtk_init_check(nullptr, nullptr);
}

// Blocks the caller until the launch has been attempted, which is what makes capturing `url` by
// reference valid. Success means that a handler was started, not that the address could be loaded.
Status DesktopHost::open_url(const std::string& url) {
    return on_main_wait<Status>([&]() -> Status {
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
            std::string msg = err ? err->message : "no handler";
            g_clear_error(&err);
            return fail("Failed to open " + url + ": " + msg);
        }
        return {};
    });
}

Result<std::optional<std::string>> DesktopHost::pick_file(const std::string& title, const std::vector<FileFilter>& filters) {
    // The caller waits for as long as the dialog is open. An empty optional inside a successful
    // result means that the user cancelled.
    return on_main_wait<std::optional<std::string>>(
        [&] { return impl_->run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, title, "", filters); });
}

Result<std::optional<std::string>> DesktopHost::pick_save_file(const std::string& title, const std::string& suggested,
                                                               const std::vector<FileFilter>& filters) {
    return on_main_wait<std::optional<std::string>>(
        [&] { return impl_->run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, title, suggested, filters); });
}

Result<std::optional<std::string>> DesktopHost::pick_folder(const std::string& title) {
    return on_main_wait<std::optional<std::string>>(
        [&] { return impl_->run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "", {}); });
}

// Also brings back a hidden window: it is shown first and then raised. The call does not wait when
// made from a worker, and does nothing once the window is destroyed.
void DesktopHost::show_main_window() {
    on_main([this] {
        if (!impl_->window) return;
        gtk_widget_show(impl_->window);
        gtk_window_present(GTK_WINDOW(impl_->window));
    });
}

// GTK's prefer-dark setting: set for a fixed look, reset to follow the desktop's own choice.
Status DesktopHost::set_window_theme(std::optional<bool> dark) {
    return on_main_wait<Status>([&]() -> Status {
        if (!impl_->window) return fail("main window not found");
        // These settings belong to the screen and not to one window, so the choice also affects
        // the program's dialogs.
        GtkSettings* settings = gtk_settings_get_default();
        if (!settings) return fail("no GTK settings for this display");
        // Tests whether a choice was given, not its value: an optional holding false forces the
        // light look, while an empty one drops the override.
        if (dark)
            g_object_set(settings, "gtk-application-prefer-dark-theme", *dark ? TRUE : FALSE, nullptr);
        else
            gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
        return {};
    });
}

void DesktopHost::request_exit() { quit(0); }

// Can be called from any thread and more than once; the last code to arrive before the loop
// returns wins. gtk_main_quit() only marks the loop to end, so the current callback still
// finishes.
void DesktopHost::quit(int code) {
    on_main([this, code] {
        impl_->exit_code = code;
        if (impl_->loop_running) {
            impl_->loop_running = false;
            gtk_main_quit();
        }
    });
}

// Runs a script and hands its value to `done` as JSON text, on the main thread. From a worker,
// `done` comes after this call has returned; with no view it gets an error instead.
void DesktopHost::evaluate(const std::string& script, std::function<void(Result<std::string>)> done) {
    on_main([this, script, done = std::move(done)]() mutable {
        if (!impl_->view) {
            done(fail("no web view"));
            return;
        }
        auto* boxed = new std::function<void(Result<std::string>)>(std::move(done));
        webkit_web_view_evaluate_javascript(
            impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* res, gpointer data) {
                // Takes the box back from the C pointer, so it is freed on the error return as
                // well as after success.
                std::unique_ptr<std::function<void(Result<std::string>)>> cb(
                    static_cast<std::function<void(Result<std::string>)>*>(data));
                GError* err = nullptr;
                JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
                if (!v) {
                    std::string msg = err ? err->message : "evaluation failed";
                    g_clear_error(&err);
                    (*cb)(fail(msg));
                    return;
                }
                gchar* json = jsc_value_to_json(v, 0);
                // Values without a JSON form, such as undefined, give no text and are reported as
                // "null".
                std::string out = json ? json : "null";
                g_free(json);
                g_object_unref(v);
                (*cb)(out);
            },
            boxed);
    });
}

// Saves the visible part of the page, not its full scroll height. `done` is called on the main
// thread after the file has been written or the attempt has failed.
void DesktopHost::snapshot_png(const std::string& path, std::function<void(Status)> done) {
    on_main([this, path, done = std::move(done)]() mutable {
        if (!impl_->view) {
            done(fail("no web view"));
            return;
        }
        // Bundles the path and the callback behind the one pointer WebKit passes along; the
        // unique_ptr in the callback frees it on each path.
        struct Ctx {
            std::string path;
            std::function<void(Status)> done;
        };
        webkit_web_view_get_snapshot(
            impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            +[](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
                GError* err = nullptr;
                cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
                if (!s) {
                    std::string msg = err ? err->message : "snapshot failed";
                    g_clear_error(&err);
                    c->done(fail(msg));
                    return;
                }
                const auto st = cairo_surface_write_to_png(s, c->path.c_str());
                cairo_surface_destroy(s);
                c->done(st == CAIRO_STATUS_SUCCESS ? Status{} : Status(fail(cairo_status_to_string(st))));
            },
            new Ctx{path, std::move(done)});
    });
}

// Must be called on the thread that is to own GTK, and blocks until the loop ends. Returns 1 when
// the start fails, otherwise the code given to quit().
int run_desktop_host(DesktopHostOptions options) {
    if (!options.context || !options.dispatcher || !options.events) {
        log::error(kLog, "the desktop host was started without its context, dispatcher or event bus");
        return 1;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        log::error(kLog, "cannot open the display");
        return 1;
    }
    // Set before the host and the signal watcher exist, because on_main compares against it. With
    // it unset, each call would be queued, and on_main_wait on this thread would wait for itself.
    g_main_thread = std::this_thread::get_id();
    DesktopHost host;
    DesktopHost::Impl& impl = *host.impl_;
    // SIGTERM and SIGINT end the event loop like the tray's "Quit", so that the window, the
    // runtime folder and the program's own state are closed down in order. They are seen off the
    // main thread: a synchronous command there may be waiting on a child, and the children are
    // ended first so that it returns.
    std::function<void()> on_stop_signal = options.on_stop_signal;
    // Declared after `host`, so it is destroyed first and its handler cannot use a host that is
    // gone. It holds its own copy of the callback because `options` is moved from just below.
    platform::StopSignals stop_signals([&host, on_stop_signal] {
        // The quit is queued before the callback runs, so it is already waiting in the loop when a
        // command blocking the main thread returns.
        host.quit(0);
        if (on_stop_signal) on_stop_signal();
    });
    impl.options = std::move(options);
    // A folder of the program's own, made fresh (never one that someone else may have placed there).
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string runtime_template =
        (std::filesystem::path(runtime && *runtime ? runtime : std::filesystem::temp_directory_path().c_str()) /
         "quorlen-XXXXXX")
            .string();
    // g_mkdtemp creates the folder for this user only and replaces the X's inside the string
    // itself, so the template must be a writable buffer and holds the real path afterwards.
    if (g_mkdtemp(runtime_template.data())) impl.runtime_dir = runtime_template;

    // Short synchronous commands run on this thread, one at a time, between GTK events; long
    // ones run in their lanes on the blocking pool, so the window never waits for them.
    impl.options.dispatcher->set_main_executor([](std::function<void()> job) { on_main(std::move(job)); });
    // The host in place before is remembered so that the guard can put it back; this one lives
    // only as long as this function.
    lib::HostServices& previous_host = impl.options.dispatcher->app().host();
    impl.options.dispatcher->app().set_host(host);
    // Declared after `host`, so it runs while the Impl is still alive, on the failing returns as
    // well as the normal one.
    struct Restore {
        DesktopHost::Impl& impl;
        lib::HostServices& previous;
        ~Restore() {
            // New events, jobs and host calls are cut off first, so that they do not reach a
            // window being torn down. Destroying the window then calls quit(), which finds the
            // loop stopped and only stores the code.
            impl.options.events->remove_listener(impl.event_listener);
            impl.options.dispatcher->set_main_executor(nullptr);
            impl.options.dispatcher->app().set_host(previous);
            if (impl.window) gtk_widget_destroy(impl.window);
            std::error_code ec;
            // The error_code form is used because an exception leaving a destructor would end the
            // program; a folder that cannot be removed is left behind.
            if (!impl.runtime_dir.empty()) std::filesystem::remove_all(impl.runtime_dir, ec);
        }
    } restore{impl, previous_host};
    impl.event_listener = impl.options.events->add_listener([&impl](const std::string& name, const Json& payload) {
        // The text is built on the thread that raised the event, so the payload need not live
        // until the queued work runs. An event "saved" with a null payload becomes
        // event("saved",null).
        const std::string script = "window.__QUORLEN_IPC__&&window.__QUORLEN_IPC__.event(" + js_string(name) + "," +
                                   dump_json(payload) + ")";
        on_main([&impl, script] {
            if (impl.view) webkit_web_view_evaluate_javascript(impl.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    });

    impl.create_window();
    if (auto tray = impl.install_tray(); !tray) {
        log::error(kLog, "Failed to setup app: {}", tray.error());
        std::fprintf(stderr, "Failed to setup app: %s\n", tray.error().c_str());
        return 1;
    }
    impl.apply_icon_and_geometry();
    if (impl.options.setup_hook) {
        // The window and tray exist by now but no page has been loaded, so the hook can use the
        // host before the front end makes its first call.
        if (auto r = impl.options.setup_hook(host); !r) {
            std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
            return 1;
        }
    }
    impl.setup_done = true;
    const config::WindowSettings* ws = impl.options.context->configuration.window(config::kMainWindowLabel);
    webkit_web_view_load_uri(impl.view, (std::string(kAppOrigin) + (ws ? ws->url : "index.html")).c_str());

    impl.loop_running = true;
    gtk_main();
    // The code is read before the guard runs, so destroying the window there cannot change what is
    // returned.
    return impl.exit_code;
}

}  // namespace quorlen::desktop_host
