#pragma once
// The desktop host: one frameless GTK window labelled "main" whose web view shows the embedded
// front end, a tray icon, and the page's calls routed to the command dispatcher.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "core/events.h"
#include "core/result.h"
#include "lib/app.h"
#include "lib/command.h"

namespace quorlen::desktop_host {

// The answer of a custom URI scheme handler.
struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct SchemeHandler {
    std::string scheme;                                          // "nl-image", ...
    std::function<SchemeResponse(const std::string& uri)> handle;  // runs on the main thread
};

class DesktopHost;

struct DesktopHostOptions {
    config::ApplicationContext* context = nullptr;  // required; the host reads it, never changes it
    lib::Dispatcher* dispatcher = nullptr;          // required
    EventBus* events = nullptr;                     // required: events to the page
    std::vector<SchemeHandler> schemes;             // served beside the front end
    // Runs once on the main thread after the window and the tray exist, before the page is
    // served any command. An error stops the program with "Failed to setup app: <error>".
    std::function<Status(DesktopHost&)> setup_hook;
    // Lets the page record from a mock microphone (tests under a virtual display).
    bool mock_capture_devices = false;
    // Called once the page has finished loading (tests).
    std::function<void(DesktopHost&)> on_page_loaded;
    // Called on a thread of its own when SIGTERM or SIGINT arrives, after the event loop was
    // asked to end: the program ends its children there, so that a synchronous command waiting
    // on one lets go of the main thread.
    std::function<void()> on_stop_signal;
};

// True when a graphical display can be opened.
bool display_available();

class DesktopHost final : public lib::HostServices {
public:
    ~DesktopHost() override;

    Status open_url(const std::string& url) override;
    Result<std::optional<std::string>> pick_file(const std::string& title, const std::vector<FileFilter>& filters) override;
    Result<std::optional<std::string>> pick_save_file(const std::string& title, const std::string& suggested_name,
                                                      const std::vector<FileFilter>& filters) override;
    Result<std::optional<std::string>> pick_folder(const std::string& title) override;
    void show_main_window() override;
    Status set_window_theme(std::optional<bool> dark) override;
    void request_exit() override;

    // Runs JavaScript in the page; `done` gets the result as JSON text, or the error (main thread).
    void evaluate(const std::string& script, std::function<void(Result<std::string>)> done);
    // Writes a PNG of the web view's visible area.
    void snapshot_png(const std::string& path, std::function<void(Status)> done);
    // Ends the event loop; run_desktop_host returns `code`.
    void quit(int code);

    struct Impl;

private:
    friend int run_desktop_host(DesktopHostOptions options);
    DesktopHost();
    std::unique_ptr<Impl> impl_;
};

// Opens the window, the tray and the page and runs the event loop on the calling (main) thread
// until the program is asked to end; returns the exit code.
int run_desktop_host(DesktopHostOptions options);

}  // namespace quorlen::desktop_host
